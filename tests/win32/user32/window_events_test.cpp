// The SDL event pump as the guest sees it: SDL events pushed, then PeekMessageA and
// GetMessageA called on a CPU record, and the guest messages read back from guest memory.
// The overlays, the touch runtime and the frame table are replaced by recording fakes so
// the order in which an event is offered can be observed.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "win32/kernel32/kernel32_test_support.h"
#include "guest/dll_boundary.h"
#include "guest/threads.h"
#include "win32/winmm/winmm.h"
#include "guest/thunks.h"
#include "win32/user32/user32.h"
#include "win32/user32/window_messages.h"
#include "win32/user32/window_services.h"
#include "win32/user32/window_test_support.h"

using namespace vd::native;
using k32test::GuestCall;

// --- Fakes of the neighbours (they replace the weak stand-ins) ---
namespace fake {
bool ui_consumes = false, ui_captures = false, revive_consumes = false, touch_consumes = false;
std::deque<vd::input::TouchPointer> pointers;
std::vector<std::string> offered;
int arms = 0, cancels = 0;
uint32_t call_target = 0, call_words[4] = {};
void reset() {
  ui_consumes = ui_captures = revive_consumes = touch_consumes = false;
  pointers.clear();
  offered.clear();
  arms = cancels = 0;
  call_target = 0;
}
}  // namespace fake

bool vd::ui::ui_handle_event(const SDL_Event*) {
  fake::offered.push_back("ui");
  return fake::ui_consumes;
}
bool vd::ui::ui_captures_input() { return fake::ui_captures; }
bool vd::input::revive_prompt_event(const SDL_Event*) {
  fake::offered.push_back("revive");
  return fake::revive_consumes;
}
bool vd::input::touch_runtime_event(const SDL_Event*) {
  fake::offered.push_back("touch");
  return fake::touch_consumes;
}
void vd::input::touch_runtime_cancel() { ++fake::cancels; }
int vd::input::touch_runtime_take_pointer(vd::input::TouchPointer* out) {
  if (fake::pointers.empty()) return 0;
  *out = fake::pointers.front();
  fake::pointers.pop_front();
  return 1;
}
void d3d8_frame_table_arm() { ++fake::arms; }

// A window procedure reached through a native callback thunk: records its four stdcall
// arguments (above the return address) and pops them.
void fake_wndproc(X86pCpu* cpu) {
  ++fake::call_target;
  for (int i = 0; i < 4; ++i) fake::call_words[i] = GuestCall::get32(cpu->esp + 4u + 4u * i);
  cpu->eax = 0x77;
  cpu->esp += 4 + 16;
}

namespace {

struct Pump : ::testing::Test {
  GuestCall g;
  uint32_t msg = 0;
  int wx = 0, wy = 0;

  void SetUp() override {
    wintest::sdl_video_once();
    wintest::reset_window_state();
    fake::reset();
    SDL_SetModState(KMOD_NONE);
    wintest::set_game_size(640, 480);
    g.call(imp_USER32_CreateWindowExA, {0, 0, 0, 0, 0, 0, 640, 480, 0, 0, 0, 0});
    ASSERT_EQ(g.eax(), kHwndGuest);
    SDL_GetWindowPosition(win32_sdl_window(), &wx, &wy);
    wintest::flush_sdl_events();
    msg = g.alloc(28);
  }
  void TearDown() override { wintest::reset_window_state(); }

  static void push(const SDL_Event& e) {
    SDL_Event copy = e;
    ASSERT_EQ(SDL_PushEvent(&copy), 1) << SDL_GetError();
  }
  static SDL_Event window_event(uint8_t what) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = what;
    return e;
  }
  static SDL_Event motion(int x, int y, uint32_t state = 0) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = x;
    e.motion.y = y;
    e.motion.state = state;
    return e;
  }
  static SDL_Event button(bool down, uint8_t which, int x, int y) {
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.button = which;
    e.button.x = x;
    e.button.y = y;
    return e;
  }
  static SDL_Event key(SDL_Keycode sym, bool repeat = false) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.sym = sym;
    e.key.repeat = repeat ? 1 : 0;
    return e;
  }

  // PeekMessageA with PM_REMOVE: 1 and the message, or 0.
  int peek(Win32Message* out, uint32_t hwnd = 0, uint32_t first = 0, uint32_t last = 0, uint32_t remove = 1) {
    g.call(imp_USER32_PeekMessageA, {msg, hwnd, first, last, remove});
    EXPECT_EQ(g.esp_delta(), 24u);
    if (g.eax() == 1) *out = read_msg();
    return static_cast<int>(g.eax());
  }
  Win32Message read_msg() const {
    Win32Message m{};
    memcpy(&m, g_guest_memory_base + msg, sizeof m);
    return m;
  }
  std::vector<uint32_t> drain() {
    std::vector<uint32_t> v;
    Win32Message m{};
    while (peek(&m)) v.push_back(m.message);
    return v;
  }
};

TEST_F(Pump, AnEmptyQueueAnswersZeroAndLeavesTheMessageAlone) {
  memset(g_guest_memory_base + msg, 0xAB, 28);
  Win32Message m{};
  EXPECT_EQ(peek(&m), 0);
  for (int i = 0; i < 28; ++i) ASSERT_EQ(g_guest_memory_base[msg + i], 0xAB);
  // A null lpMsg is "do not write": the message is still taken.
  push(motion(1, 1));
  g.call(imp_USER32_PeekMessageA, {0, 0, 0, 0, 1});
  EXPECT_EQ(g.eax(), 1u);
  EXPECT_EQ(g_mouse.count, 0u);
}

TEST_F(Pump, QuitRequestsQueueOneWmQuitAtATime) {
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  push(quit);
  push(quit);
  push(window_event(SDL_WINDOWEVENT_CLOSE));
  g.call(imp_USER32_GetMessageA, {msg, 0, 0, 0});
  EXPECT_EQ(g.eax(), 0u);
  EXPECT_EQ(g.esp_delta(), 20u);
  Win32Message m = read_msg();
  EXPECT_EQ(m.message, kWmQuit);
  EXPECT_EQ(m.hwnd, 0u);
  EXPECT_EQ(g_mouse.count, 0u);  // the three requests made one message
  EXPECT_TRUE(fake::offered.empty());  // quit goes no further
  push(quit);
  g.call(imp_USER32_GetMessageA, {msg, 0, 0, 0});
  EXPECT_EQ(g.eax(), 0u);
  EXPECT_EQ(read_msg().message, kWmQuit);
}

TEST_F(Pump, FocusChangesBecomeWmActivate) {
  push(window_event(SDL_WINDOWEVENT_FOCUS_GAINED));
  push(window_event(SDL_WINDOWEVENT_ENTER));
  Win32Message m{};
  ASSERT_EQ(peek(&m), 1);
  EXPECT_EQ(m.hwnd, kHwndGuest);
  EXPECT_EQ(m.message, kWmActivate);
  EXPECT_EQ(m.wparam, 1u);
  EXPECT_EQ(m.lparam, 0u);
  EXPECT_EQ(g_mouse.focused, 1);
  EXPECT_EQ(g_mouse.inside, 1);
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);  // the game draws its own now
  push(window_event(SDL_WINDOWEVENT_FOCUS_LOST));
  ASSERT_EQ(peek(&m), 1);
  EXPECT_EQ(m.message, kWmActivate);
  EXPECT_EQ(m.wparam, 0u);
  EXPECT_EQ(g_mouse.focused, 0);
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
  // Focus and pointer back, then the window goes: the cursor this layer hid comes back.
  push(window_event(SDL_WINDOWEVENT_FOCUS_GAINED));
  ASSERT_EQ(peek(&m), 1);
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
  g.call(imp_USER32_DestroyWindow, {kHwndGuest});
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
}

TEST_F(Pump, MouseEventsArriveInGameAndScreenCoordinates) {
  wintest::set_game_size(320, 240);  // the window stays 640x480: half scale
  push(motion(101, 51, SDL_BUTTON_RMASK));
  push(button(true, SDL_BUTTON_LEFT, 200, 100));
  push(button(true, SDL_BUTTON_MIDDLE, 200, 100));
  push(button(false, SDL_BUTTON_RIGHT, 639, 479));
  push(button(true, SDL_BUTTON_X1, 0, 0));  // not a Win32 button
  Win32Message m{};
  ASSERT_EQ(peek(&m), 1);
  EXPECT_EQ(m.message, kWmMouseMove);
  EXPECT_EQ(m.hwnd, kHwndGuest);
  EXPECT_EQ(m.wparam, kMkRButton);
  EXPECT_EQ(m.lparam, win32_mouse_pack_point(50, 25));
  EXPECT_EQ(m.pt_x, static_cast<uint32_t>(50 + wx));
  EXPECT_EQ(m.pt_y, static_cast<uint32_t>(25 + wy));
  ASSERT_EQ(peek(&m), 1);
  EXPECT_EQ(m.message, kWmLButtonDown);
  EXPECT_EQ(m.wparam, kMkLButton | kMkRButton);
  EXPECT_EQ(m.lparam, win32_mouse_pack_point(100, 50));
  ASSERT_EQ(peek(&m), 1);
  EXPECT_EQ(m.message, kWmMButtonDown);
  ASSERT_EQ(peek(&m), 1);
  EXPECT_EQ(m.message, kWmRButtonUp);
  EXPECT_EQ(m.wparam, kMkLButton | kMkMButton);
  EXPECT_EQ(m.lparam, win32_mouse_pack_point(319, 239));
  EXPECT_EQ(peek(&m), 0);
}

TEST_F(Pump, ShiftAndControlJoinTheButtonsInWParam) {
  SDL_SetModState(static_cast<SDL_Keymod>(KMOD_LSHIFT | KMOD_RCTRL));
  push(motion(10, 10, SDL_BUTTON_LMASK));
  Win32Message m{};
  ASSERT_EQ(peek(&m), 1);
  EXPECT_EQ(m.wparam, 0x1u | 0x4u | 0x8u);
  SDL_SetModState(KMOD_NONE);
}

TEST_F(Pump, MovesBetweenPollsCoalesce) {
  push(motion(1, 1));
  push(motion(2, 2));
  push(motion(3, 4));
  push(button(true, SDL_BUTTON_LEFT, 3, 4));
  push(motion(5, 5, SDL_BUTTON_LMASK));
  EXPECT_EQ(drain(), (std::vector<uint32_t>{kWmMouseMove, kWmLButtonDown, kWmMouseMove}));
}

TEST_F(Pump, TheFirstOverlayThatTakesAnEventEndsItsRoad) {
  struct Case {
    bool ui, revive, touch;
    std::vector<std::string> offered;
    bool message;
  };
  const Case cases[] = {
      {false, false, false, {"ui", "revive", "touch"}, true},
      {true, false, false, {"ui"}, false},
      {false, true, false, {"ui", "revive"}, false},
      {false, false, true, {"ui", "revive", "touch"}, false},
  };
  for (const Case& c : cases) {
    fake::reset();
    fake::ui_consumes = c.ui;
    fake::revive_consumes = c.revive;
    fake::touch_consumes = c.touch;
    push(button(true, SDL_BUTTON_LEFT, 5, 5));
    Win32Message m{};
    EXPECT_EQ(peek(&m), c.message ? 1 : 0);
    EXPECT_EQ(fake::offered, c.offered);
    g_mouse.buttons = 0;
  }
}

TEST_F(Pump, AnOverlayThatCapturesInputCancelsTouchAndShowsTheCursor) {
  push(window_event(SDL_WINDOWEVENT_FOCUS_GAINED));
  push(window_event(SDL_WINDOWEVENT_ENTER));
  Win32Message m{};
  ASSERT_EQ(peek(&m), 1);
  ASSERT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
  fake::ui_consumes = true;
  fake::ui_captures = true;
  push(key(SDLK_F2));
  EXPECT_EQ(peek(&m), 0);
  EXPECT_EQ(fake::cancels, 1);
  EXPECT_EQ(g_mouse.overlay, 1);
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
  fake::ui_consumes = false;
  fake::ui_captures = false;
  EXPECT_EQ(peek(&m), 0);  // the pump's last step reads the overlay again
  EXPECT_EQ(g_mouse.overlay, 0);
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
}

TEST_F(Pump, F9ArmsTheFrameTableOnlyWhenNobodyTookIt) {
  k32test::LogCapture log;
  push(key(SDLK_a));
  push(key(SDLK_F9, true));  // a repeat
  Win32Message m{};
  EXPECT_EQ(peek(&m), 0);  // keys never become messages
  EXPECT_EQ(fake::arms, 0);
  fake::ui_consumes = true;
  push(key(SDLK_F9));
  EXPECT_EQ(peek(&m), 0);
  EXPECT_EQ(fake::arms, 0);
  fake::ui_consumes = false;
  push(key(SDLK_F9));
  EXPECT_EQ(peek(&m), 0);
  EXPECT_EQ(fake::arms, 1);
  EXPECT_EQ(log.count("event loop receives keys (first 0x00000061)"), 1);  // once, naming the first key
}

TEST_F(Pump, TouchPointerRecordsBecomeMovesAndLeftButtons) {
  wintest::set_game_size(320, 240);
  struct Case {
    int32_t change;
    std::vector<uint32_t> messages;
    uint32_t last_wparam;
  };
  const Case cases[] = {
      {-1, {kWmMouseMove}, 0},
      {+1, {kWmMouseMove, kWmLButtonDown}, kMkLButton},
      {0, {kWmMouseMove, kWmLButtonUp}, 0},
  };
  for (const Case& c : cases) {
    fake::pointers.push_back({1, 100.9f, 60.2f, c.change, 1234, 0});  // window coordinates
    std::vector<uint32_t> got;
    Win32Message m{};
    while (peek(&m)) {
      got.push_back(m.message);
      EXPECT_EQ(m.lparam, win32_mouse_pack_point(50, 30));
      EXPECT_EQ(m.time, 1234u);
      EXPECT_EQ(m.wparam, m.message == kWmMouseMove ? (c.change == 0 ? kMkLButton : 0) : c.last_wparam);
    }
    EXPECT_EQ(got, c.messages) << c.change;
  }
  // Client coordinates are game coordinates already; a record of kind 0 is no record.
  fake::pointers.push_back({0, 5, 5, 1, 0, 0});
  fake::pointers.push_back({1, 7.5f, 8.5f, -1, 0, 1});
  Win32Message m{};
  ASSERT_EQ(peek(&m), 1);
  EXPECT_EQ(m.lparam, win32_mouse_pack_point(7, 8));
  EXPECT_EQ(m.pt_x, static_cast<uint32_t>(7 + wx));
  EXPECT_EQ(peek(&m), 0);
}

TEST_F(Pump, GetMessageKeepsPollingUntilInputArrives) {
  std::thread later([] {
    SDL_Delay(30);
    SDL_Event e = motion(3, 3);
    SDL_PushEvent(&e);
  });
  g.call(imp_USER32_GetMessageA, {msg, 0, 0, 0});
  later.join();
  EXPECT_EQ(g.eax(), 1u);
  EXPECT_EQ(read_msg().message, kWmMouseMove);
}

TEST_F(Pump, GetMessageWaitsWithTheGuestLockReleased) {
  // The test's thread is the main guest thread and holds the lock once, as in a run (an
  // earlier GetMessageA of this process may have taken it already on its way out).
  GuestThread* self = guest_thread_self_record();
  if (!self || self->lock_depth == 0) guest_lock();
  self = guest_thread_self_record();
  ASSERT_NE(self, nullptr);
  ASSERT_EQ(self->lock_depth, 1);
  std::atomic<bool> saw_release{false};
  std::thread watcher([&] {
    // While the guest thread waits for input it must be in a blocking call without the lock
    // (looked for for a minute at most: it is seen as soon as the wait has begun).
    for (const uint64_t until = SDL_GetTicks64() + 60000; !saw_release && SDL_GetTicks64() < until;) {
      const volatile GuestThread* t = self;
      if (t->state == kThreadBlocking && t->lock_depth == 0) saw_release = true;
      SDL_Delay(1);
    }
    SDL_Event e = motion(4, 4);
    SDL_PushEvent(&e);
  });
  g.call(imp_USER32_GetMessageA, {msg, 0, 0, 0});
  watcher.join();
  EXPECT_TRUE(saw_release);
  EXPECT_EQ(g.eax(), 1u);
  EXPECT_EQ(self->lock_depth, 1);  // taken back before returning to the guest
}

// A multimedia timer's guest callback: the input it produces ends the wait.
int g_timer_calls = 0;
uint32_t timer_callback(uint32_t, const uint32_t* args, int count) {
  ++g_timer_calls;
  EXPECT_EQ(count, 5);
  EXPECT_EQ(args[2], 0x55u);  // dwUser
  SDL_Event e{};
  e.type = SDL_MOUSEBUTTONDOWN;
  e.button.button = SDL_BUTTON_LEFT;
  SDL_PushEvent(&e);
  return 0;
}

TEST_F(Pump, MultimediaTimersRunWhileGetMessageWaits) {
  winmm_reset_for_tests();
  win_set_guest_caller_for_tests(timer_callback);
  g_timer_calls = 0;
  g.call(imp_WINMM_timeSetEvent, {5, 1, 0x00405000, 0x55, 0});  // one-shot, 5 ms
  ASSERT_NE(g.eax(), 0u);
  g.call(imp_USER32_GetMessageA, {msg, 0, 0, 0});
  win_set_guest_caller_for_tests(nullptr);
  EXPECT_EQ(g_timer_calls, 1);
  EXPECT_EQ(g.eax(), 1u);
  EXPECT_EQ(read_msg().message, kWmLButtonDown);
  winmm_reset_for_tests();
}

TEST_F(Pump, GetMessageSkipsWhatTheFilterRefusesUntilSomethingMatches) {
  push(button(true, SDL_BUTTON_LEFT, 1, 1));
  std::thread later([] {
    SDL_Delay(20);
    SDL_Event e = button(false, SDL_BUTTON_LEFT, 1, 1);
    SDL_PushEvent(&e);
  });
  g.call(imp_USER32_GetMessageA, {msg, kHwndGuest, kWmLButtonUp, kWmLButtonUp});
  later.join();
  EXPECT_EQ(g.eax(), 1u);
  EXPECT_EQ(read_msg().message, kWmLButtonUp);
  EXPECT_EQ(g_mouse.count, 1u);  // the button-down stays queued
}

TEST_F(Pump, DispatchCallsTheWindowProcedureWithTheMessageWords) {
  const uint32_t lp = g.alloc(28);
  const uint32_t words[7] = {kHwndGuest, kWmLButtonDown, 1, 0x00050006, 9, 0, 0};
  memcpy(g_guest_memory_base + lp, words, sizeof words);
  g.call(imp_USER32_DispatchMessageA, {lp});
  EXPECT_EQ(g.eax(), 0u);  // no window procedure yet
  EXPECT_EQ(fake::call_target, 0u);
  static const uint32_t wndproc = x86_native_callback(fake_wndproc, "window test", "WndProc", nullptr);
  win32_events_set_wndproc(wndproc);
  g.call(imp_USER32_DispatchMessageA, {lp});
  EXPECT_EQ(g.eax(), 0x77u);
  EXPECT_EQ(g.esp_delta(), 8u);
  EXPECT_EQ(fake::call_target, 1u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(fake::call_words[i], words[i]) << i;
  fake::call_target = 0;
  g.call(imp_USER32_DispatchMessageA, {0});
  EXPECT_EQ(g.eax(), 0u);
  EXPECT_EQ(fake::call_target, 0u);
  g.call(imp_USER32_TranslateMessage, {lp});
  EXPECT_EQ(g.eax(), 0u);
  EXPECT_EQ(g.esp_delta(), 8u);
  EXPECT_EQ(g_mouse.count, 0u);
}

// The game's own loop: PeekMessageA with PM_REMOVE, TranslateMessage, DispatchMessageA,
// until WM_QUIT; closing the window ends it, and the window can then be destroyed.
TEST_F(Pump, AMessageLoopEndsAtWmQuitWhenTheWindowIsClosed) {
  int turns = 0, dispatched = 0;
  for (;;) {
    ASSERT_LT(turns, 1000) << "the loop never saw WM_QUIT";
    if (++turns == 5) {
      push(motion(2, 2));
      push(window_event(SDL_WINDOWEVENT_CLOSE));
    }
    Win32Message m{};
    if (!peek(&m)) continue;
    if (m.message == kWmQuit) break;
    g.call(imp_USER32_TranslateMessage, {msg});
    g.call(imp_USER32_DispatchMessageA, {msg});
    ++dispatched;
  }
  EXPECT_GE(turns, 6);       // the move is taken first, WM_QUIT on a later turn
  EXPECT_GE(dispatched, 1);
  g.call(imp_USER32_DestroyWindow, {kHwndGuest});
  EXPECT_EQ(g.eax(), 1u);
  EXPECT_EQ(win32_sdl_window(), nullptr);
}

using PumpDeath = Pump;

TEST_F(PumpDeath, TheSixtyFifthButtonMessageStopsTheRun) {
  EXPECT_DEATH(
      {
        for (int i = 0; i < 65; ++i) push(button(i % 2 == 0, SDL_BUTTON_LEFT, 1, 1));
        Win32Message m{};
        peek(&m, kHwndGuest, 0x300, 0x300);  // takes nothing, so all 65 must fit
      },
      "win32 pointer: ordered queue filled while posting mouse event; refusing to discard it");
}

TEST_F(PumpDeath, AQuitIntoAFullQueueStopsTheRun) {
  EXPECT_DEATH(
      {
        for (int i = 0; i < 64; ++i) push(button(i % 2 == 0, SDL_BUTTON_LEFT, 1, 1));
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        push(quit);
        Win32Message m{};
        peek(&m, kHwndGuest, 0x300, 0x300);
      },
      "ordered queue filled while posting WM_QUIT");
}

TEST_F(PumpDeath, MouseInputWithoutAWindowStopsTheRun) {
  g.call(imp_USER32_DestroyWindow, {kHwndGuest});
  EXPECT_DEATH(
      {
        push(motion(1, 1));
        Win32Message m{};
        peek(&m);
      },
      "cursor coordinates require an attached guest window");
}

}  // namespace
