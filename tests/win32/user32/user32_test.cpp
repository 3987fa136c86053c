// USER32 outside the message loop, called the way the guest calls it: every table entry's
// stack pop, the one window and its handles, window longs and procedures, rectangles and
// points, metrics, message boxes in a run with no screen, and MapVirtualKeyA.
#include "win32/user32/user32.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "win32/kernel32/kernel32_process.h"
#include "win32/kernel32/kernel32_test_support.h"
#include "win32/gdi32/gdi32.h"
#include "guest/host_imports.h"
#include "win32/ole32/ole32.h"
#include "win32/user32/window_messages.h"
#include "win32/user32/window_services.h"
#include "win32/user32/window_test_support.h"

using namespace vd::native;
using k32test::GuestCall;
using k32test::LogCapture;

namespace {

// Each test starts with no window and a game size of 800 by 600. That size differs on purpose from
// the 640 by 480 that create() asks for, so a test can tell which of the two was used.
struct User32 : ::testing::Test {
  GuestCall g;
  void SetUp() override {
    wintest::sdl_video_once();
    wintest::reset_window_state();
    wintest::set_game_size(800, 600);
  }
  // A window left open would make the next creation a second live window, which stops the run.
  void TearDown() override { wintest::reset_window_state(); }

  // Creates the guest's window through the import and returns its handle, 0 for the title meaning
  // a null pointer. Twelve arguments and the return address make the pop of 4 + 48 = 52 bytes.
  uint32_t create(uint32_t title = 0) {
    g.call(imp_USER32_CreateWindowExA, {0, 0, title, 0, 0, 0, 640, 480, 0, 0, 0, 0});
    EXPECT_EQ(g.esp_delta(), 52u);
    return g.eax();
  }
  // Returns eax only; the stack pop of the same call can still be read from esp_delta()
  // afterwards.
  uint32_t call(HostImportFn fn, std::initializer_list<uint32_t> args) {
    g.call(fn, args);
    return g.eax();
  }
  // Reads left, top, right and bottom as four consecutive signed 32-bit values, so a window placed
  // left of or above the origin would compare as negative.
  std::vector<int32_t> rect(uint32_t a) const {
    std::vector<int32_t> r;
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<int32_t>(GuestCall::get32(a + 4u * i)));
    return r;
  }
};

// --- The table ---

enum : uint32_t {
  // Guest addresses exist only once a test runs, so the constant table holds these markers and the
  // test swaps them by value. A marker must therefore never equal a real argument used in a row.
  kBuf = 0xF0000001,  // 64 writable zero bytes
  kText,              // "vd"
  kWndClass,          // a WNDCLASSA naming a window procedure
};

// The field is 64 bits wide so that -1 lies outside the guest's answers: a guest 0xFFFFFFFF would
// be stored as 4294967295.
constexpr int64_t kAny = -1;  // the answer is checked elsewhere

// The expected pop comes from words, while args only fills the stack. The two are written
// separately, so a wrong count in one shows up against the other.
struct Row {
  const char* name;
  int words;
  std::vector<uint32_t> args;
  int64_t answer = kAny;
};

// Rows do not build on each other: the test resets the window state before each one, so an answer
// such as 0 from GetWindowLongA means that no procedure has been set yet.
const Row kRows[] = {
    {"PeekMessageA", 5, {kBuf, 0, 0, 0, 1}},  // a real display may have queued focus
    {"GetMessageA", 4, {kBuf, 0, 0, 0}, 0},
    {"TranslateMessage", 1, {kBuf}, 0},
    {"DispatchMessageA", 1, {kBuf}, 0},
    {"CreateWindowExA", 12, {0, kText, kText, 0, 0, 0, 640, 480, 0, 0, 0, 0}, kHwndGuest},
    {"DestroyWindow", 1, {kHwndGuest}, 1},
    {"ShowWindow", 2, {kHwndGuest, 5}, 1},
    {"UpdateWindow", 1, {kHwndGuest}, 1},
    {"SetWindowPos", 7, {kHwndGuest, 0, 10, 20, 320, 240, 0}, 1},
    {"MoveWindow", 6, {kHwndGuest, 10, 20, 320, 240, 1}, 1},
    {"SetWindowTextA", 2, {kHwndGuest, kText}, 1},
    {"IsWindow", 1, {kHwndGuest}, 1},
    {"GetClientRect", 2, {kHwndGuest, kBuf}, 1},
    {"GetWindowRect", 2, {kHwndGuest, kBuf}, 1},
    {"AdjustWindowRect", 3, {kBuf, 0, 0}, 1},
    {"GetWindowLongA", 2, {kHwndGuest, 0xFFFFFFFC}, 0},
    {"SetWindowLongA", 3, {kHwndGuest, 0xFFFFFFEB, 5}, 0},
    {"SetClassLongA", 3, {kHwndGuest, 0, 0}, 0},
    {"DefWindowProcA", 4, {kHwndGuest, 0x10, 0, 0}, 0},
    {"RegisterClassA", 1, {kWndClass}, 1},
    {"UnregisterClassA", 2, {kText, 0}, 1},
    {"GetDesktopWindow", 0, {}, kHwndDesktop},
    {"GetParent", 1, {kHwndGuest}, 0},
    {"GetMenu", 1, {kHwndGuest}, 0},
    {"EnableWindow", 2, {kHwndGuest, 1}, 0},
    {"GetDC", 1, {0}, kHdcScreen},
    {"ReleaseDC", 2, {0, kHdcScreen}, 1},
    {"GetSystemMetrics", 1, {0}},
    {"ScreenToClient", 2, {kHwndGuest, kBuf}, 1},
    {"ClientToScreen", 2, {kHwndGuest, kBuf}, 1},
    {"PtInRect", 3, {kBuf, 1, 1}, 0},
    {"ShowCursor", 1, {1}},
    {"GetCursorPos", 1, {kBuf}, 1},
    {"SetCursorPos", 2, {1, 1}},
    {"ClipCursor", 1, {0}, 1},
    {"SetCapture", 1, {kHwndGuest}, 0},
    {"ReleaseCapture", 0, {}, 1},
    {"LoadIconA", 2, {0, 32512}},
    {"LoadCursorA", 2, {0, 32512}},
    {"MessageBoxA", 4, {0, kText, kText, 0}, 1},
    {"MapVirtualKeyA", 2, {16, 0}, 42},
};

// Table and rows are checked against each other in both directions. A row without an entry stops
// at the lookup, and an entry without a row fails the comparison of the two name sets at the end,
// so a new import needs a row here and a new count below.
TEST_F(User32, EveryEntryPopsItsReturnAddressAndExactlyItsArguments) {
  size_t n = 0;
  const HostImport* table = user32_import_table(&n);
  std::set<std::string> names;
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(table[i].ordinal, 0u);
    // insert() reports false for a name already present, which catches an import listed twice.
    EXPECT_TRUE(names.insert(table[i].name).second) << table[i].name;
  }
  EXPECT_EQ(n, 41u);
  std::set<std::string> tested;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    tested.insert(row.name);
    const HostImport* entry = nullptr;
    for (size_t i = 0; i < n; ++i)
      if (std::string(table[i].name) == row.name) entry = &table[i];
    ASSERT_NE(entry, nullptr);
    // Rows such as DestroyWindow, RegisterClassA and MoveWindow change the window state, so each
    // row starts from a fresh one.
    wintest::reset_window_state();
    // The row for CreateWindowExA must make the window itself, because a second live window would
    // stop the run.
    if (std::string(row.name) != "CreateWindowExA") { ASSERT_EQ(create(), kHwndGuest); }
    // With windows hidden the box is answered at once; with a screen it could wait for a click.
    if (std::string(row.name) == "MessageBoxA") win32_sdl_hide_windows(1);
    // A quit message is queued first so that GetMessageA has something to return. It is also the
    // message for which the answer is 0, as the row expects.
    if (std::string(row.name) == "GetMessageA") win32_message_post_quit(&g_mouse);
    // Forty bytes hold the ten 32-bit fields of a WNDCLASSA, and the window procedure is the
    // second, at offset 4.
    uint32_t buf = g.alloc(64), text = g.str("vd"), wndclass = g.alloc(40);
    GuestCall::put32(wndclass + 4, 0x00401000);
    std::vector<uint32_t> args = row.args;
    for (uint32_t& a : args) a = a == kBuf ? buf : a == kText ? text : a == kWndClass ? wndclass : a;
    std::vector<uint32_t> v(args.begin(), args.end());
    // The frame is laid out by hand because the argument count is known only at run time, whereas
    // GuestCall::call takes a braced list. The return address lies at esp and argument i at esp +
    // 4 + 4 * i, so with twelve arguments esp starts 48 bytes lower than with none.
    uint32_t esp = k32test::kStackBase + k32test::kStackSize - 256 - 4 * static_cast<uint32_t>(v.size());
    GuestCall::put32(esp, k32test::kReturnAddress);
    for (size_t i = 0; i < v.size(); ++i) GuestCall::put32(esp + 4 + 4 * static_cast<uint32_t>(i), v[i]);
    g.cpu.esp = esp;
    entry->fn(&g.cpu);
    // For PeekMessageA with its 5 words the callee must raise esp by 4 + 20 = 24.
    EXPECT_EQ(g.cpu.esp - esp, 4u + 4u * static_cast<uint32_t>(row.words));
    if (row.answer != kAny) { EXPECT_EQ(g.cpu.eax, static_cast<uint32_t>(row.answer)); }
  }
  EXPECT_EQ(tested, names);
}

TEST_F(User32, TheFamilyPublishesUser32Gdi32AndOle32) {
  // The registry is shared by the process, so it is emptied before the count and again at the end;
  // otherwise tables registered elsewhere would be added to the 3 tables and 53 entries expected
  // here.
  host_imports_clear_for_tests();
  host_imports_register_user32();
  host_imports_register_gdi32();
  host_imports_register_ole32();
  uint32_t tables = 0, entries = 0;
  host_imports_report(&tables, &entries);
  EXPECT_EQ(tables, 3u);
  EXPECT_EQ(entries, 41u + 8u + 4u);
  const char* dll = nullptr;
  // The lookup disregards the case of the DLL name and hands back the spelling of the table, not
  // that of the caller.
  const HostImport* e = host_import_find("user32.DLL", "PeekMessageA", 0, &dll);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->fn, imp_USER32_PeekMessageA);
  EXPECT_STREQ(dll, "USER32.dll");
  EXPECT_NE(host_import_find("GDI32.dll", "CreateDIBSection", 0, nullptr), nullptr);
  EXPECT_NE(host_import_find("OLE32.dll", "CoCreateInstance", 0, nullptr), nullptr);
  host_imports_clear_for_tests();
}

TEST_F(User32, DisableThreadLibraryCallsAnswersOne) {
  EXPECT_EQ(call(imp_KERNEL32_DisableThreadLibraryCalls, {0x10000000}), 1u);
  EXPECT_EQ(g.esp_delta(), 8u);
}

// --- The window ---

TEST_F(User32, TheWindowTakesItsSizeFromTheSettingsAndItsTitleFromTheGuest) {
  ASSERT_EQ(create(), kHwndGuest);
  SDL_Window* w = win32_sdl_window();
  ASSERT_NE(w, nullptr);
  // The window was created with a null title, for which the host puts in its own.
  EXPECT_STREQ(SDL_GetWindowTitle(w), "vdnative");
  int width = 0, height = 0;
  SDL_GetWindowSize(w, &width, &height);
  // The guest asked for 640 by 480 in create(); the size from the settings wins.
  EXPECT_EQ(width, 800);
  EXPECT_EQ(height, 600);
  EXPECT_EQ(call(imp_USER32_SetWindowTextA, {kHwndGuest, g.str("Vordo Saga II")}), 1u);
  EXPECT_STREQ(SDL_GetWindowTitle(w), "Vordo Saga II");
  EXPECT_EQ(call(imp_USER32_DestroyWindow, {kHwndGuest}), 1u);
  EXPECT_EQ(win32_sdl_window(), nullptr);
  // Destroying the window frees the single slot, so a later creation succeeds and this time takes
  // the title passed with it.
  ASSERT_EQ(create(g.str("titled")), kHwndGuest);  // a new window after the old one went
  EXPECT_STREQ(SDL_GetWindowTitle(win32_sdl_window()), "titled");
}

TEST_F(User32, ASecondLiveWindowStopsTheRun) {
  ASSERT_EQ(create(), kHwndGuest);
  // The death check runs the second creation in a child process, so the parent keeps its one
  // window and goes on to TearDown.
  EXPECT_DEATH(create(), "a second window was requested; this layer backs the guest's HWNDs with exactly one");
}

// ShowWindow still answers 1 here, so the guest carries on as if it had been shown, while both the
// SDL flag and the mouse state keep saying hidden.
TEST_F(User32, AWindowlessRunKeepsItsWindowHidden) {
  win32_sdl_hide_windows(1);
  LogCapture log;
  ASSERT_EQ(create(), kHwndGuest);
  EXPECT_EQ(log.count("win32_sdl: HIDDEN window 800x600 (windowed) on SDL video driver"), 1);
  EXPECT_EQ(log.count("SETTINGS:"), 0);  // a hidden window's mode is left alone
  SDL_Window* w = win32_sdl_window();
  EXPECT_TRUE(SDL_GetWindowFlags(w) & SDL_WINDOW_HIDDEN);
  EXPECT_EQ(call(imp_USER32_ShowWindow, {kHwndGuest, 5}), 1u);
  EXPECT_TRUE(SDL_GetWindowFlags(w) & SDL_WINDOW_HIDDEN);
  EXPECT_EQ(g_mouse.hidden, 1);
}

// The mouse state has to follow the window: hidden goes to 1 with SW_HIDE (0) and back to 0 with
// SW_SHOW (5). A handle that is not the guest window is answered with 0.
TEST_F(User32, ShowWindowHidesForSwHideAndShowsOtherwise) {
  ASSERT_EQ(create(), kHwndGuest);
  SDL_Window* w = win32_sdl_window();
  EXPECT_EQ(call(imp_USER32_ShowWindow, {kHwndGuest, 0}), 1u);
  EXPECT_TRUE(SDL_GetWindowFlags(w) & SDL_WINDOW_HIDDEN);
  EXPECT_EQ(g_mouse.hidden, 1);
  EXPECT_EQ(call(imp_USER32_ShowWindow, {kHwndGuest, 5}), 1u);
  EXPECT_FALSE(SDL_GetWindowFlags(w) & SDL_WINDOW_HIDDEN);
  EXPECT_EQ(g_mouse.hidden, 0);
  EXPECT_EQ(call(imp_USER32_ShowWindow, {0x1234, 5}), 0u);
}

TEST_F(User32, HandlesAreValidOnlyWhileTheirWindowLives) {
  // One call with its expected answers in three phases: before the window exists, while it lives,
  // and after it was destroyed.
  struct Case {
    HostImportFn fn;
    std::vector<uint32_t> args;
    uint32_t before, live, after;
  };
  // The desktop and the screen DC do not depend on the window, so their answers are equal in all
  // three phases. SetWindowPos answers 1 even for an unknown handle, unlike MoveWindow, which
  // answers 0 without a live window.
  const Case cases[] = {
      {imp_USER32_IsWindow, {kHwndDesktop}, 1, 1, 1},
      {imp_USER32_IsWindow, {kHwndGuest}, 0, 1, 0},
      {imp_USER32_IsWindow, {0x1234}, 0, 0, 0},
      {imp_USER32_GetDC, {0}, kHdcScreen, kHdcScreen, kHdcScreen},
      {imp_USER32_GetDC, {kHwndDesktop}, kHdcScreen, kHdcScreen, kHdcScreen},
      {imp_USER32_GetDC, {kHwndGuest}, 0, kHdcScreen, 0},
      {imp_USER32_GetDC, {0x1234}, 0, 0, 0},
      {imp_USER32_DestroyWindow, {0x1234}, 0, 0, 0},
      {imp_USER32_MoveWindow, {kHwndGuest, 0, 0, 100, 100, 0}, 0, 1, 0},
      {imp_USER32_SetWindowPos, {0x1234, 0, 0, 0, 100, 100, 0}, 1, 1, 1},
      {imp_USER32_GetDesktopWindow, {}, kHwndDesktop, kHwndDesktop, kHwndDesktop},
  };
  LogCapture log;
  auto run = [&](int phase) {
    for (const Case& c : cases) {
      // The registers are cleared so that a handle or a 1 left in eax by the previous case cannot
      // pass for this one's answer.
      g.cpu = X86pCpu{};
      std::vector<uint32_t> a = c.args;
      // A braced argument list cannot be built from a vector, so each argument count in the table
      // has its own branch. A row with another count needs a new branch, or no call is made for
      // it.
      switch (a.size()) {
        case 0: g.call(c.fn, {}); break;
        case 1: g.call(c.fn, {a[0]}); break;
        case 6: g.call(c.fn, {a[0], a[1], a[2], a[3], a[4], a[5]}); break;
        case 7: g.call(c.fn, {a[0], a[1], a[2], a[3], a[4], a[5], a[6]}); break;
      }
      uint32_t want = phase == 0 ? c.before : phase == 1 ? c.live : c.after;
      EXPECT_EQ(g.eax(), want) << "phase " << phase << " arg " << (a.empty() ? 0 : a[0]);
    }
  };
  run(0);
  ASSERT_EQ(create(), kHwndGuest);
  run(1);
  EXPECT_EQ(call(imp_USER32_DestroyWindow, {kHwndGuest}), 1u);
  // The handle went stale with the first destroy, so repeating the call is refused.
  EXPECT_EQ(call(imp_USER32_DestroyWindow, {kHwndGuest}), 0u);
  run(2);
  // The table asks for the DC of 0x1234 once in each of the three phases, hence at least three
  // lines.
  EXPECT_GE(log.count("GetDC for an HWND this layer does not know (0x00001234) -- returning NULL"), 3);
}

// The procedure follows a path: RegisterClassA stores it, creating the window makes it the current
// one, and index -4 (0xFFFFFFFC) then reads or replaces it, a replacement answering the old value.
// Messages go to the procedure that win32_events_wndproc() reports, so both views must agree.
TEST_F(User32, WindowLongsAndTheWindowProcedure) {
  LogCapture log;
  uint32_t wc = g.alloc(40);
  GuestCall::put32(wc + 4, 0x00401000);
  EXPECT_EQ(call(imp_USER32_RegisterClassA, {wc}), 1u);
  EXPECT_EQ(win32_events_wndproc(), 0u);  // adopted only by the window
  ASSERT_EQ(create(), kHwndGuest);
  EXPECT_EQ(call(imp_USER32_GetWindowLongA, {kHwndGuest, 0xFFFFFFFC}), 0x00401000u);
  EXPECT_EQ(win32_events_wndproc(), 0x00401000u);
  EXPECT_EQ(call(imp_USER32_SetWindowLongA, {kHwndGuest, 0xFFFFFFFC, 0x00402000}), 0x00401000u);
  EXPECT_EQ(win32_events_wndproc(), 0x00402000u);
  // Every tracked index keeps its own value, whatever the hWnd.
  const int32_t indices[] = {-21, -16, -20, -6, -8, -12};
  for (int32_t i : indices) {
    // Each index gets its own value, for example 100 - 21 = 79 for -21 and 84 for -16. The answer
    // is the previous value, still 0 on this first write.
    EXPECT_EQ(call(imp_USER32_SetWindowLongA, {0x1234, static_cast<uint32_t>(i), 100u + i}), 0u);
  }
  // Read back only after all the writes, so two indices sharing one slot would show up as a wrong
  // value.
  for (int32_t i : indices) EXPECT_EQ(call(imp_USER32_GetWindowLongA, {0, static_cast<uint32_t>(i)}), 100u + i);
  // The writes above must not have touched the window procedure, which is reached through the same
  // call.
  EXPECT_EQ(call(imp_USER32_GetWindowLongA, {kHwndGuest, 0xFFFFFFFC}), 0x00402000u);
  // Other indices store nothing and answer 0.
  EXPECT_EQ(call(imp_USER32_SetWindowLongA, {kHwndGuest, 4, 7}), 0u);
  EXPECT_EQ(call(imp_USER32_GetWindowLongA, {kHwndGuest, 4}), 0u);
  EXPECT_EQ(log.count("GetWindowLongA index 4 is not one this host tracks"), 1);
  // Unregistering drops both the procedure in use and the one remembered for the next window.
  EXPECT_EQ(call(imp_USER32_UnregisterClassA, {0, 0}), 1u);
  EXPECT_EQ(win32_events_wndproc(), 0u);
  EXPECT_EQ(win32_events_registered_wndproc(), 0u);
}

// Once the settings' window mode is applied to the shown window, the game's moves and
// resizes are answered but change nothing.
TEST_F(User32, WindowModesOwnTheShownWindowsGeometry) {
  uint32_t r = g.alloc(16);
  ASSERT_EQ(create(), kHwndGuest);
  // This is the precondition for the rest of the test: creating a shown window has already applied
  // the settings' mode.
  ASSERT_TRUE(vd::presentation::window_settings_owns_geometry());
  EXPECT_EQ(call(imp_USER32_GetClientRect, {kHwndGuest, r}), 1u);
  const std::vector<int32_t> client = rect(r);
  EXPECT_EQ(client, (std::vector<int32_t>{0, 0, 800, 600})) << "the settings' size";
  // The guest gets 1 for both calls, as if they had worked, and only the client rectangle read
  // afterwards shows that they had no effect.
  EXPECT_EQ(call(imp_USER32_MoveWindow, {kHwndGuest, 30, 40, 320, 200, 1}), 1u);
  EXPECT_EQ(call(imp_USER32_SetWindowPos, {kHwndGuest, 0, 70, 80, 400, 300, 0}), 1u);
  EXPECT_EQ(call(imp_USER32_GetClientRect, {kHwndGuest, r}), 1u);
  EXPECT_EQ(rect(r), client);
}

TEST_F(User32, RectanglesOfTheDesktopAndTheWindow) {
  uint32_t r = g.alloc(16);
  SDL_DisplayMode mode{};
  // The expected desktop size is asked of SDL because it differs from one display to another.
  ASSERT_EQ(SDL_GetDesktopDisplayMode(0, &mode), 0);
  EXPECT_EQ(call(imp_USER32_GetClientRect, {kHwndDesktop, r}), 1u);
  EXPECT_EQ(rect(r), (std::vector<int32_t>{0, 0, mode.w, mode.h}));
  EXPECT_EQ(call(imp_USER32_GetWindowRect, {kHwndDesktop, r}), 1u);
  EXPECT_EQ(rect(r), (std::vector<int32_t>{0, 0, mode.w, mode.h}));
  // A hidden window keeps the game's own geometry: the settings' window mode is applied to a
  // shown one only (WindowModesOwnTheShownWindowsGeometry).
  win32_sdl_hide_windows(1);
  ASSERT_EQ(create(), kHwndGuest);
  EXPECT_EQ(call(imp_USER32_MoveWindow, {kHwndGuest, 30, 40, 320, 200, 1}), 1u);
  EXPECT_EQ(call(imp_USER32_GetClientRect, {kHwndGuest, r}), 1u);
  EXPECT_EQ(rect(r), (std::vector<int32_t>{0, 0, 320, 200}));
  EXPECT_EQ(call(imp_USER32_GetWindowRect, {kHwndGuest, r}), 1u);
  // The far corner is position plus size: 30 + 320 = 350 and 40 + 200 = 240. No border or caption
  // is added, so the window and client rectangles have the same extent.
  EXPECT_EQ(rect(r), (std::vector<int32_t>{30, 40, 350, 240}));
  // SWP_NOMOVE keeps the position, SWP_NOSIZE the size.
  EXPECT_EQ(call(imp_USER32_SetWindowPos, {kHwndGuest, 0, 70, 80, 400, 300, 0x2}), 1u);
  EXPECT_EQ(call(imp_USER32_GetWindowRect, {kHwndGuest, r}), 1u);
  // With the move suppressed the corner stays at 30, 40 and only the new size counts: 30 + 400 =
  // 430, 40 + 300 = 340.
  EXPECT_EQ(rect(r), (std::vector<int32_t>{30, 40, 430, 340}));
  EXPECT_EQ(call(imp_USER32_SetWindowPos, {kHwndGuest, 0, 70, 80, 10, 10, 0x1}), 1u);
  EXPECT_EQ(call(imp_USER32_GetWindowRect, {kHwndGuest, r}), 1u);
  // With the resize suppressed the 10 by 10 is ignored and the 400 by 300 from the previous call
  // remains: 70 + 400 = 470, 80 + 300 = 380.
  EXPECT_EQ(rect(r), (std::vector<int32_t>{70, 80, 470, 380}));
  // An unknown window: 0 and nothing written.
  memset(g_guest_memory_base + r, 0x5A, 16);
  EXPECT_EQ(call(imp_USER32_GetClientRect, {0x1234, r}), 0u);
  EXPECT_EQ(call(imp_USER32_GetWindowRect, {0x1234, r}), 0u);
  EXPECT_EQ(GuestCall::get32(r), 0x5A5A5A5Au);
  // With no frame around the client area there is nothing to adjust: the call succeeds and leaves
  // the fill pattern in the rectangle as it was.
  EXPECT_EQ(call(imp_USER32_AdjustWindowRect, {r, 0, 0}), 1u);
  EXPECT_EQ(GuestCall::get32(r), 0x5A5A5A5Au);
}

TEST_F(User32, PointsMoveByTheWindowPositionOnly) {
  uint32_t p = g.alloc(8);
  GuestCall::put32(p, 5);
  GuestCall::put32(p + 4, 6);
  EXPECT_EQ(call(imp_USER32_ClientToScreen, {kHwndGuest, p}), 0u);  // no window yet
  ASSERT_EQ(create(), kHwndGuest);
  // The position is set to unequal values, so a mix-up of the axes would be seen: 5 + 100 = 105
  // and 6 + 50 = 56. The way back must restore 5 and 6 exactly.
  SDL_SetWindowPosition(win32_sdl_window(), 100, 50);
  EXPECT_EQ(call(imp_USER32_ClientToScreen, {kHwndGuest, p}), 1u);
  EXPECT_EQ(GuestCall::get32(p), 105u);
  EXPECT_EQ(GuestCall::get32(p + 4), 56u);
  EXPECT_EQ(call(imp_USER32_ScreenToClient, {kHwndGuest, p}), 1u);
  EXPECT_EQ(GuestCall::get32(p), 5u);
  EXPECT_EQ(GuestCall::get32(p + 4), 6u);
  // A null point and the desktop's handle are both refused; conversion works for the guest window
  // only.
  EXPECT_EQ(call(imp_USER32_ScreenToClient, {kHwndGuest, 0}), 0u);
  EXPECT_EQ(call(imp_USER32_ScreenToClient, {kHwndDesktop, p}), 0u);
  // The cursor: SDL's pointer in the window, in game coordinates, plus the position.
  EXPECT_EQ(call(imp_USER32_GetCursorPos, {0}), 0u);
  int mx = 0, my = 0;
  SDL_GetMouseState(&mx, &my);
  EXPECT_EQ(call(imp_USER32_GetCursorPos, {p}), 1u);
  int32_t gx = 0, gy = 0;
  // Where the pointer happens to be is outside the test's control, so the expected point is
  // derived from SDL's state with the layer's own mapping. Window and game size are equal here.
  ASSERT_EQ(win32_mouse_map_point(mx, my, 800, 600, 800, 600, &gx, &gy), 1);
  EXPECT_EQ(GuestCall::get32(p), static_cast<uint32_t>(100 + gx));
  EXPECT_EQ(GuestCall::get32(p + 4), static_cast<uint32_t>(50 + gy));
}

TEST_F(User32, SetCursorPosAnswersWhetherSdlCouldMoveThePointer) {
  ASSERT_EQ(create(), kHwndGuest);
  SDL_SetWindowPosition(win32_sdl_window(), 100, 50);
  // SDL's dummy driver cannot warp the pointer; a real display can.
  const bool can_warp = std::string(SDL_GetCurrentVideoDriver()) != "dummy";
  // Screen position 500, 350 less the window's 100, 50 gives 400, 300, the middle of the game.
  EXPECT_EQ(call(imp_USER32_SetCursorPos, {100 + 400, 50 + 300}), can_warp ? 1u : 0u);
  EXPECT_EQ(g.esp_delta(), 12u);
  // Far outside the game: clamped to its last pixel, never refused.
  EXPECT_EQ(call(imp_USER32_SetCursorPos, {0x7FFF0000, 0x7FFF0000}), can_warp ? 1u : 0u);
}

TEST_F(User32, ACoordinateOutsideThe32BitRangeStopsTheRun) {
  ASSERT_EQ(create(), kHwndGuest);
  SDL_SetWindowPosition(win32_sdl_window(), 100, 50);
  uint32_t p = g.alloc(8);
  // 0x7FFFFFF0 is 2147483632, and adding the window's 100 passes the largest signed value,
  // 2147483647. The run stops instead of handing the guest a wrapped coordinate.
  GuestCall::put32(p, 0x7FFFFFF0);
  EXPECT_DEATH(call(imp_USER32_ClientToScreen, {kHwndGuest, p}),
               "horizontal cursor coordinate is outside the guest 32-bit range");
}

TEST_F(User32, PtInRectIncludesLeftAndTopOnly) {
  uint32_t r = g.alloc(16);
  const int32_t box[4] = {0, 0, 10, 10};
  memcpy(g_guest_memory_base + r, box, 16);
  struct Case {
    int32_t x, y;
    uint32_t inside;
  };
  // The right and bottom edges are outside: in a box from 0 to 10 the point 9, 9 is the last one
  // inside. The -1 cases travel as 0xFFFFFFFF and must be compared as signed numbers.
  const Case cases[] = {{0, 0, 1}, {9, 9, 1}, {10, 5, 0}, {5, 10, 0}, {-1, 5, 0}, {5, -1, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(call(imp_USER32_PtInRect, {r, static_cast<uint32_t>(c.x), static_cast<uint32_t>(c.y)}), c.inside)
        << c.x << "," << c.y;
  // A null rectangle contains no point and must not be read.
  EXPECT_EQ(call(imp_USER32_PtInRect, {0, 1, 1}), 0u);
}

TEST_F(User32, MetricsOfTheScreen) {
  LogCapture log;
  SDL_DisplayMode mode{};
  ASSERT_EQ(SDL_GetCurrentDisplayMode(0, &mode), 0);
  // Indices 0 and 16 give the screen width, 1 and 17 the height. The caption and frame metrics 4,
  // 32 and 33 are 0, in line with window rectangles that have no border. Index 99 gets 0 too, but
  // with a log line.
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0, uint32_t(mode.w)}, {16, uint32_t(mode.w)}, {1, uint32_t(mode.h)}, {17, uint32_t(mode.h)},
      {4, 0},                {32, 0},                {33, 0},              {99, 0},
  };
  for (auto [index, want] : cases) EXPECT_EQ(call(imp_USER32_GetSystemMetrics, {index}), want) << index;
  EXPECT_EQ(log.count("GetSystemMetrics(99) is not one this host answers"), 1);
}

TEST_F(User32, MetricsWithoutADisplayModeAreTheBuiltInScreen) {
  // A fresh process: quitting SDL video in a fork would close the parent's display connection.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child quits SDL video first, so no display mode can be read and the metrics fall back to
  // 800 by 600. The verdict comes back as the exit code.
  EXPECT_EXIT(
      {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        GuestCall c;
        c.call(imp_USER32_GetSystemMetrics, {0});
        uint32_t w = c.eax();
        c.call(imp_USER32_GetSystemMetrics, {1});
        exit(w == 800 && c.eax() == 600 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The desktop rectangle has no such fallback: the same lack of a display stops the run.
  EXPECT_DEATH(
      {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        GuestCall c;
        c.call(imp_USER32_GetClientRect, {kHwndDesktop, c.alloc(16)});
      },
      "no display -- SDL cannot report a desktop size, and this layer will not invent one");
}

// Only differences are compared, because the counters may already have been advanced by other
// tests. The cursor load between the two icon loads shows that neither kind uses up the other's
// numbers, and the upper 16 bits tell the kinds apart.
TEST_F(User32, IconAndCursorHandlesCountOnTheirOwn) {
  uint32_t i1 = call(imp_USER32_LoadIconA, {0, 1});
  uint32_t c1 = call(imp_USER32_LoadCursorA, {0, 1});
  uint32_t i2 = call(imp_USER32_LoadIconA, {0, 1});
  EXPECT_EQ(i2, i1 + 1);
  EXPECT_EQ(i1 & 0xFFFF0000u, kIconHandleBase);
  EXPECT_EQ(c1 & 0xFFFF0000u, kCursorHandleBase);
  EXPECT_EQ(call(imp_USER32_LoadCursorA, {0, 1}), c1 + 1);
}

// The count starts at 0 and the answer is its new value: two hides give -1 and -2, a show brings
// it back to -1, all seen as unsigned here. SDL's own cursor setting must stay as it was found.
TEST_F(User32, ShowCursorCountsForTheGuestOnly) {
  int before = SDL_ShowCursor(SDL_QUERY);
  EXPECT_EQ(call(imp_USER32_ShowCursor, {0}), 0xFFFFFFFFu);
  EXPECT_EQ(call(imp_USER32_ShowCursor, {0}), 0xFFFFFFFEu);
  EXPECT_EQ(call(imp_USER32_ShowCursor, {1}), 0xFFFFFFFFu);
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), before);
}

// --- Message boxes ---

TEST_F(User32, MessageBoxesInARunWithNoScreenAnswerTheirDefault) {
  win32_sdl_hide_windows(1);
  struct Case {
    uint32_t style;
    uint32_t answer;
    const char* label;
  };
  // The low four bits choose the buttons and the rest is ignored here: 0x134 is Yes/No with an
  // icon and a default-button flag, and answers 7 just as 0x4 does. Where a box offers a refusal,
  // that is the answer: Cancel (2) or No (7); a lone OK gives 1.
  const Case cases[] = {
      {0x0, 1, "OK"}, {0x10, 1, "OK"}, {0x1, 2, "Cancel"}, {0x4, 7, "No"}, {0x5, 2, "Cancel"}, {0x134, 7, "No"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(call(imp_USER32_MessageBoxA, {0, g.str("body"), g.str("caption"), c.style}), c.answer) << c.style;
    EXPECT_EQ(g.esp_delta(), 20u);
    EXPECT_EQ(log.count(std::string("NOT SHOWN: this run is --no-window. Answering \"") + c.label + "\""), 1)
        << c.style;
    EXPECT_EQ(log.count("*** caption body"), 1);
    EXPECT_EQ(log.count("raised from 0x00401234"), 1);
  }
  LogCapture log;
  EXPECT_EQ(call(imp_USER32_MessageBoxA, {0, 0, 0, 0}), 1u);
  EXPECT_EQ(log.count("*** Vordo Saga II (no text)"), 1);
}

// These button sets are stopped even in a run with no screen, so the guest never receives an
// answer made up for buttons the layer does not offer.
TEST_F(User32, MessageBoxStylesThatOfferOtherButtonsStopTheRun) {
  win32_sdl_hide_windows(1);
  for (uint32_t style : {0x2u, 0x3u, 0x6u, 0xFu})
    EXPECT_DEATH(call(imp_USER32_MessageBoxA, {0, 0, 0, style}), "MessageBoxA button style 0x[0-9a-f] is not implemented")
        << style;
}

TEST_F(User32, DialogsOfNoneOrTooManyButtonsAreRefused) {
  const char* labels[9] = {"a", "b", "c", "d", "e", "f", "g", "h", "i"};
  const int ids[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  win32_sdl_hide_windows(1);
  // Eight buttons is the upper limit and still works; nine and none stop the run. With windows
  // hidden the last argument, the fallback id, is what comes back.
  EXPECT_EQ(win32_sdl_dialog("t", "x", labels, ids, 8, 8), 8);
  EXPECT_EQ(win32_sdl_dialog("t", "x", labels, ids, 2, 9), 9);  // a default no button has: "(unnamed)"
  EXPECT_DEATH(win32_sdl_dialog("t", "x", labels, ids, 9, 1), "a dialog with 9 buttons is not something");
  EXPECT_DEATH(win32_sdl_dialog("t", "x", labels, ids, 0, 1), "a dialog with 0 buttons is not something");
}

TEST_F(User32, ADialogSdlCannotShowAnswersTheFallback) {
  if (getenv("DISPLAY") || getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "a display could show the box and wait";
  LogCapture log;
  const char* labels[2] = {"Yes", "No"};
  const int ids[2] = {6, 7};
  // Windows are not hidden here, so showing the box is really tried. The fallback 7 differs from
  // the first button's 6, which proves that the failure path chose it.
  EXPECT_EQ(win32_sdl_dialog("t", "x", labels, ids, 2, 7), 7);
  EXPECT_EQ(log.count("SDL could not show it"), 1);
  EXPECT_EQ(log.count("Answering the fallback (7) rather than blocking"), 1);
  EXPECT_EQ(g_mouse.modal, 0);  // set only while the box is up
}

// --- MapVirtualKeyA ---

TEST_F(User32, MapVirtualKeyOnAUsLayout) {
  struct Case {
    uint32_t code, type, answer;
  };
  // Type 0 turns a virtual key into a scan code, 1 and 3 a scan code into a virtual key, and 2 a
  // virtual key into a character. Extended scan codes carry 0x80 on top of the base code: 0x48 +
  // 0x80 = 0xC8 for the up arrow, 0x1C + 0x80 = 0x9C for the keypad's Enter. Codes without a key,
  // or beyond one byte such as 0x100, give 0. For type 2 the keypad digits lie 48 above their
  // characters, so 105 gives 57, the digit 9.
  const Case cases[] = {
      {16, 0, 42},     // VK_SHIFT: the left one
      {38, 0, 0},      // VK_UP: extended keys are not searched
      {27, 0, 1},      {48, 0, 11},  {65, 0, 30},  {123, 0, 88}, {0, 0, 0},  // no key, not the first unassigned code
      {0xC8, 1, 38},   // E0 48: up arrow
      {0x1E, 1, 65},   {0x39, 1, 32}, {0x57, 1, 122}, {0x54, 1, 0}, {0xDD, 1, 93}, {0x9C, 1, 13},
      {0x80, 1, 0},    {0x100, 1, 0},
      {0x2A, 3, 16},   {0x36, 3, 16},  // no left/right distinction
      {0xDE, 2, 39},   {65, 2, 65},   {48, 2, 48},  {96, 2, 48},  {105, 2, 57}, {106, 2, 42},
      {109, 2, 45},    {189, 2, 45},  {110, 2, 46}, {111, 2, 47}, {186, 2, 59}, {192, 2, 96},
      {32, 2, 32},     {8, 2, 8},     {112, 2, 0},  {97 + 'a' - 'a', 2, 49},
  };
  for (const Case& c : cases)
    EXPECT_EQ(call(imp_USER32_MapVirtualKeyA, {c.code, c.type}), c.answer) << c.code << " type " << c.type;
}

TEST_F(User32, UnsupportedMapTypesAreLoggedWhenTheTypeChanges) {
  LogCapture log;
  // A line is logged whenever the type differs from the last one reported. In 4, 4, 5, 5, 4 that
  // happens at the first, third and fifth call, which makes two lines for type 4 and one for type
  // 5.
  for (uint32_t type : {4u, 4u, 5u, 5u, 4u}) EXPECT_EQ(call(imp_USER32_MapVirtualKeyA, {65, type}), 0u);
  EXPECT_EQ(log.count("MapVirtualKeyA map type 4 is not implemented"), 2);
  EXPECT_EQ(log.count("MapVirtualKeyA map type 5 is not implemented"), 1);
}

}  // namespace
