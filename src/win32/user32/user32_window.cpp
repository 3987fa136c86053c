// The guest window: CreateWindowExA makes the one SDL window (size and mode from the host
// settings), DestroyWindow tears it down, and the window queries, longs, classes, device
// context and screen metrics answer from it. Also the USER32 table and the publishers of
// the three DLLs of this family.
#include <cstring>
#include <string>

#include "config/overrides.h"
#include "config/settings.h"
#include "cpu/cpu.h"
#include "win32/user32/user32.h"
#include "guest/win_entry.h"
#include "win32/user32/window_messages.h"
#include "win32/user32/window_services.h"
#include "tarsel/log.h"

using namespace vd::native;

namespace {

// Keeps the state of the one guest window and answers USER32 calls from it. RegisterClassA leaves
// the window procedure with the event layer; CreateWindowExA then makes the SDL window, marks it
// live and activates that procedure, and DestroyWindow tears the window down. Calls that act on
// the window check the handle with is_live_guest before using g_win. The hide flags must be set
// before creation, which picks the SDL flags from them. The handler table at the end is what gets
// registered for USER32.dll.
SDL_Window* g_win = nullptr;
int g_win_live = 0;
int g_hide_windows = 0;
int g_hidden_no_display = 0;  // hidden for want of a display, not by --no-window

// The tracked window longs, in slot order.
constexpr int32_t kGwlIndex[] = {-21 /*USERDATA*/, -4 /*WNDPROC*/,    -16 /*STYLE*/, -20 /*EXSTYLE*/,
                                 -6 /*HINSTANCE*/, -8 /*HWNDPARENT*/, -12 /*ID*/};
// The position of -4 in kGwlIndex; it must change if that array is reordered.
constexpr int kGwlWndproc = 1;
uint32_t g_gwl[7] = {};

// Maps a Win32 index to its place in g_gwl: -4 gives 1 and -16 gives 2. An untracked index gives
// -1, which callers must test before indexing.
int gwl_slot(int32_t index) {
  for (int i = 0; i < 7; ++i)
    if (kGwlIndex[i] == index) return i;
  return -1;
}

// The handle value is a constant, so it says nothing about whether the window still exists; the
// live flag rejects it before creation and after destruction.
bool is_live_guest(uint32_t hwnd) { return hwnd == kHwndGuest && g_win_live; }

// Writes the guest RECT as four 32-bit words in the order left, top, right, bottom.
void put_rect(uint32_t address, int32_t left, int32_t top, int32_t right, int32_t bottom, const char* what) {
  const int32_t words[4] = {left, top, right, bottom};
  for (int i = 0; i < 4; ++i) win_store32(address + 4u * i, static_cast<uint32_t>(words[i]), what);
}

void desktop_size(int* w, int* h) {
  SDL_DisplayMode mode{};
  // The tests run left to right, so the display calls are made only once SDL video is up.
  if (!SDL_WasInit(SDL_INIT_VIDEO) || SDL_GetNumVideoDisplays() < 1 || SDL_GetDesktopDisplayMode(0, &mode) != 0) {
    vd_log_error("win32_sdl: no display -- SDL cannot report a desktop size, and this layer will not invent one\n");
    win_stop();
  }
  *w = mode.w;
  *h = mode.h;
}

// Asks for a Vulkan window (the GPU layer presents through Vulkan). A video driver that
// makes no Vulkan windows (SDL's dummy and offscreen drivers) gets a plain one, said once.
SDL_Window* create_sdl_window(const char* title, int width, int height, uint32_t flags) {
  SDL_Window* w = SDL_CreateWindow(title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width, height,
                                   flags | SDL_WINDOW_VULKAN);
  if (w) return w;
  // Copied into a string at once, because another SDL call can overwrite the buffer SDL_GetError
  // returns.
  std::string vulkan_error = SDL_GetError();
  w = SDL_CreateWindow(title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width, height, flags);
  if (!w) {
    vd_log_error("win32_sdl: SDL_CreateWindow failed: %s\n", vulkan_error.c_str());
    return nullptr;
  }
  vd_log_info("win32_sdl: no Vulkan window on this video driver (%s); the window is a plain one, so the GPU "
              "layer cannot present into it\n",
              vulkan_error.c_str());
  return w;
}

}  // namespace

// Tied to the live flag, so callers can use a null result as the test for "no guest window".
SDL_Window* win32_sdl_window() { return g_win_live ? g_win : nullptr; }

void win32_sdl_hide_windows(int hidden) {
  g_hide_windows = hidden != 0;
  // A plain hide request counts as --no-window, so an earlier no-display mark is dropped.
  g_hidden_no_display = 0;
  win32_events_hide_window(g_hide_windows);
}

void win32_sdl_hide_windows_no_display() {
  // Must come before the mark is set, since this call clears it.
  win32_sdl_hide_windows(1);
  g_hidden_no_display = 1;
}

int win32_sdl_windows_hidden() { return g_hide_windows; }

int win32_sdl_windows_hidden_on_request() { return g_hide_windows && !g_hidden_no_display; }

void vd::native::user32_reset_for_tests() {
  if (g_win_live) {
    // The event layer lets go of the window before it is destroyed. The hide flags are not reset
    // here.
    win32_events_window(nullptr, 0, 0);
    SDL_DestroyWindow(g_win);
  }
  g_win = nullptr;
  g_win_live = 0;
  memset(g_gwl, 0, sizeof g_gwl);
}

void imp_USER32_CreateWindowExA(X86pCpu* cpu) {
  uint32_t name = win_arg(cpu, 3);
  if (g_win_live) {
    vd_log_error("win32_sdl: a second window was requested; this layer backs the guest's HWNDs with exactly one\n");
    win_stop();
  }
  const vd::config::Settings& settings = vd::config::settings_store();
  int width = static_cast<int>(settings.width), height = static_cast<int>(settings.height);
  SDL_SetHint(SDL_HINT_ORIENTATIONS, "LandscapeLeft LandscapeRight");
  std::string title = name ? win_string(name, "CreateWindowExA (lpWindowName)") : std::string("vdnative");
  // Read once, so the creation flags, the event layer, the presentation step and the log line
  // agree on whether the window is hidden.
  const int hidden = g_hide_windows;
  SDL_Window* window =
      create_sdl_window(title.c_str(), width, height, hidden ? SDL_WINDOW_HIDDEN : SDL_WINDOW_RESIZABLE);
  if (!window) {
    // A failed call must still pop its twelve arguments: under stdcall the callee cleans the
    // stack, and a wrong count would leave the guest's ESP off.
    win_ret(cpu, 0, 12);
    return;
  }
  g_win = window;
  g_win_live = 1;
  {
    // The inner scope ends the icon object's life as soon as it has been applied.
    vd::ui::WindowIcon icon;
    icon.apply(window);
  }
  // Takes the procedure that RegisterClassA stored. It goes into the slot so GetWindowLongA(-4)
  // reports it, and to the event layer because DispatchMessageA fetches it from there.
  g_gwl[kGwlWndproc] = win32_events_registered_wndproc();
  win32_events_set_wndproc(g_gwl[kGwlWndproc]);
  win32_events_window(window, kHwndGuest, hidden);
  // Presentation settings are skipped for a hidden window. If applying them fails, the reason is
  // logged and the guest still gets its handle.
  if (!hidden) {
    char reason[256] = "";
    if (!vd::presentation::window_settings_apply(window, settings, reason, sizeof reason))
      vd_log_info("SETTINGS: could not apply requested presentation mode (%s). The existing window remains "
                  "active.\n",
                  reason);
  }
  const char* driver = SDL_GetCurrentVideoDriver();
  const char* display = vd::config::config_override_get(vd::config::ConfigOverride::DISPLAY);
  vd_log_info("win32_sdl: %swindow %dx%d (%s) on SDL video driver \"%s\"%s%s\n", hidden ? "HIDDEN " : "", width,
              height, vd::config::window_mode_name(settings.window_mode), driver ? driver : "(none)",
              display ? "  DISPLAY=" : "", display ? display : "");
  win_ret(cpu, kHwndGuest, 12);
}

void imp_USER32_DestroyWindow(X86pCpu* cpu) {
  uint32_t hwnd = win_arg(cpu, 1);
  if (!is_live_guest(hwnd)) {
    win_ret(cpu, 0, 1);
    return;
  }
  // The users of the window are shut down first: the UI's GPU side, then the device's hold on the
  // window, then the event layer. The SDL window goes last, while g_win is still valid.
  vd::ui::ui_gpu_shutdown();
  gpu_device_attach_window(nullptr);  // the swapchain goes before its window
  win32_events_window(nullptr, 0, 0);
  SDL_DestroyWindow(g_win);
  g_win = nullptr;
  g_win_live = 0;
  win_ret(cpu, 1, 1);
}

void imp_USER32_ShowWindow(X86pCpu* cpu) {
  uint32_t hwnd = win_arg(cpu, 1), show = win_arg(cpu, 2);
  if (!is_live_guest(hwnd)) {
    win_ret(cpu, 0, 2);
    return;
  }
  // The host's hide setting beats the guest's request: in a --no-window run, a show value of 5
  // still hides the window.
  const bool hide = g_hide_windows || show == 0;  // SW_HIDE
  // SDL2's show and hide cannot fail.
  if (hide)
    SDL_HideWindow(g_win);
  else
    SDL_ShowWindow(g_win);
  win32_events_hide_window(hide);
  win_ret(cpu, 1, 2);
}

void imp_USER32_UpdateWindow(X86pCpu* cpu) { win_ret(cpu, 1, 1); }

void imp_USER32_SetWindowPos(X86pCpu* cpu) {
  uint32_t hwnd = win_arg(cpu, 1);
  int32_t x = static_cast<int32_t>(win_arg(cpu, 3)), y = static_cast<int32_t>(win_arg(cpu, 4));
  int32_t cx = static_cast<int32_t>(win_arg(cpu, 5)), cy = static_cast<int32_t>(win_arg(cpu, 6));
  uint32_t flags = win_arg(cpu, 7);
  // When the host settings own the geometry, the request is dropped but still answered with 1, so
  // the guest carries on as if it had worked.
  if (is_live_guest(hwnd) && !vd::presentation::window_settings_owns_geometry()) {
    // The flag bits suppress rather than request: flags 0 moves and resizes, 0x1 moves, 0x2
    // resizes, and 0x3 does neither.
    if (!(flags & 0x2)) SDL_SetWindowPosition(g_win, x, y);    // SWP_NOMOVE
    if (!(flags & 0x1)) SDL_SetWindowSize(g_win, cx, cy);      // SWP_NOSIZE
  }
  win_ret(cpu, 1, 7);
}

void imp_USER32_MoveWindow(X86pCpu* cpu) {
  uint32_t hwnd = win_arg(cpu, 1);
  int32_t x = static_cast<int32_t>(win_arg(cpu, 2)), y = static_cast<int32_t>(win_arg(cpu, 3));
  int32_t w = static_cast<int32_t>(win_arg(cpu, 4)), h = static_cast<int32_t>(win_arg(cpu, 5));
  if (!is_live_guest(hwnd)) {
    win_ret(cpu, 0, 6);
    return;
  }
  // Unlike SetWindowPos, a wrong handle has already been answered with 0 above; a request
  // overruled by the host settings still counts as success.
  if (!vd::presentation::window_settings_owns_geometry()) {
    SDL_SetWindowPosition(g_win, x, y);
    SDL_SetWindowSize(g_win, w, h);
  }
  win_ret(cpu, 1, 6);
}

void imp_USER32_SetWindowTextA(X86pCpu* cpu) {
  uint32_t hwnd = win_arg(cpu, 1), text = win_arg(cpu, 2);
  if (is_live_guest(hwnd) && text) SDL_SetWindowTitle(g_win, win_string(text, "SetWindowTextA (lpString)").c_str());
  win_ret(cpu, 1, 2);
}

void imp_USER32_IsWindow(X86pCpu* cpu) {
  uint32_t hwnd = win_arg(cpu, 1);
  win_ret(cpu, (hwnd == kHwndDesktop || is_live_guest(hwnd)) ? 1u : 0u, 1);
}

void imp_USER32_GetClientRect(X86pCpu* cpu) {
  uint32_t hwnd = win_arg(cpu, 1), rect = win_arg(cpu, 2);
  int w = 0, h = 0;
  if (hwnd == kHwndDesktop) {
    desktop_size(&w, &h);
  } else if (is_live_guest(hwnd)) {
    // Client coordinates start at the window's own corner, so the caller writes 0, 0 and this size
    // as the rectangle.
    SDL_GetWindowSize(g_win, &w, &h);
  } else {
    win_ret(cpu, 0, 2);
    return;
  }
  put_rect(rect, 0, 0, w, h, "GetClientRect (lpRect)");
  win_ret(cpu, 1, 2);
}

void imp_USER32_GetWindowRect(X86pCpu* cpu) {
  uint32_t hwnd = win_arg(cpu, 1), rect = win_arg(cpu, 2);
  int x = 0, y = 0, w = 0, h = 0;
  if (hwnd == kHwndDesktop) {
    desktop_size(&w, &h);
  } else if (is_live_guest(hwnd)) {
    SDL_GetWindowPosition(g_win, &x, &y);
    SDL_GetWindowSize(g_win, &w, &h);
  } else {
    win_ret(cpu, 0, 2);
    return;
  }
  // A RECT holds edges, not a size: an 800x600 window at (100, 50) gives 100, 50, 900, 650.
  put_rect(rect, x, y, x + w, y + h, "GetWindowRect (lpRect)");
  win_ret(cpu, 1, 2);
}

// Reports success and leaves the rectangle as it was, so window and client sizes stay equal. This
// matches the zero caption and frame sizes in GetSystemMetrics.
void imp_USER32_AdjustWindowRect(X86pCpu* cpu) { win_ret(cpu, 1, 3); }

void imp_USER32_GetWindowLongA(X86pCpu* cpu) {
  int32_t index = static_cast<int32_t>(win_arg(cpu, 2));
  int slot = gwl_slot(index);
  // Told apart from a tracked slot that holds 0 by the warning, since the guest receives 0 in both
  // cases.
  if (slot < 0) {
    vd_log_warn("win32_sdl: GetWindowLongA index %d is not one this host tracks -- returning 0, which may be "
                "wrong\n",
                index);
    win_ret(cpu, 0, 2);
    return;
  }
  win_ret(cpu, g_gwl[slot], 2);
}

void imp_USER32_SetWindowLongA(X86pCpu* cpu) {
  int32_t index = static_cast<int32_t>(win_arg(cpu, 2));
  uint32_t value = win_arg(cpu, 3);
  int slot = gwl_slot(index);
  if (slot < 0) {
    win_ret(cpu, 0, 3);
    return;
  }
  // Saved before the write because the caller is owed the old value, which a guest that replaces
  // the window procedure needs to call the previous one.
  uint32_t previous = g_gwl[slot];
  g_gwl[slot] = value;
  // The slot and the event layer hold separate copies. Without this call, DispatchMessageA would
  // go on calling the old procedure.
  if (slot == kGwlWndproc) win32_events_set_wndproc(value);
  win_ret(cpu, previous, 3);
}

void imp_USER32_SetClassLongA(X86pCpu* cpu) { win_ret(cpu, 0, 3); }
void imp_USER32_DefWindowProcA(X86pCpu* cpu) { win_ret(cpu, 0, 4); }

void imp_USER32_RegisterClassA(X86pCpu* cpu) {
  uint32_t wndclass = win_arg(cpu, 1);
  // lpfnWndProc is the second 32-bit field of WNDCLASSA, hence the offset of 4. It is stored here
  // as the registered procedure; CreateWindowExA makes it the active one.
  win32_events_register_wndproc(win_load32(wndclass + 4, "RegisterClassA (lpWndClass->lpfnWndProc)"));
  win_ret(cpu, 1, 1);
}

void imp_USER32_UnregisterClassA(X86pCpu* cpu) {
  // Clears both the registered and the active procedure, so DispatchMessageA finds none and
  // answers 0 rather than calling into the guest.
  win32_events_register_wndproc(0);
  win32_events_set_wndproc(0);
  win_ret(cpu, 1, 2);
}

void imp_USER32_GetDesktopWindow(X86pCpu* cpu) { win_ret(cpu, kHwndDesktop, 0); }
void imp_USER32_GetParent(X86pCpu* cpu) { win_ret(cpu, 0, 1); }
void imp_USER32_GetMenu(X86pCpu* cpu) { win_ret(cpu, 0, 1); }
void imp_USER32_EnableWindow(X86pCpu* cpu) { win_ret(cpu, 0, 2); }

void imp_USER32_GetDC(X86pCpu* cpu) {
  uint32_t hwnd = win_arg(cpu, 1);
  // A null handle stands for the whole screen in Win32. The three accepted cases share one fixed
  // handle, so ReleaseDC has nothing to free.
  if (hwnd == 0 || hwnd == kHwndDesktop || is_live_guest(hwnd)) {
    win_ret(cpu, kHdcScreen, 1);
    return;
  }
  vd_log_error("win32_sdl: GetDC for an HWND this layer does not know (0x%08x) -- returning NULL, as Win32 does\n",
               hwnd);
  win_ret(cpu, 0, 1);
}

void imp_USER32_ReleaseDC(X86pCpu* cpu) { win_ret(cpu, 1, 2); }

void imp_USER32_GetSystemMetrics(X86pCpu* cpu) {
  uint32_t index = win_arg(cpu, 1);
  SDL_DisplayMode mode{};
  // Without a usable display mode the size falls back to 800x600, whereas desktop_size logs an
  // error and calls win_stop.
  const bool have_mode =
      SDL_WasInit(SDL_INIT_VIDEO) && SDL_GetNumVideoDisplays() > 0 && SDL_GetCurrentDisplayMode(0, &mode) == 0;
  uint32_t answer = 0;
  switch (index) {
    case 0:   // SM_CXSCREEN
    case 16:  // SM_CXFULLSCREEN
      answer = have_mode ? static_cast<uint32_t>(mode.w) : 800;
      break;
    case 1:   // SM_CYSCREEN
    case 17:  // SM_CYFULLSCREEN
      answer = have_mode ? static_cast<uint32_t>(mode.h) : 600;
      break;
    case 4:   // SM_CYCAPTION
    case 32:  // SM_CXFRAME
    case 33:  // SM_CYFRAME
      // These zeros are real answers; the default case gives the same value but logs a warning.
      answer = 0;
      break;
    default:
      vd_log_warn("win32_sdl: GetSystemMetrics(%u) is not one this host answers -- returning 0, which may be "
                  "wrong\n",
                  index);
      break;
  }
  win_ret(cpu, answer, 1);
}


namespace {

// Builds the import name and the handler from one token, so a row cannot pair a name with another
// function.
#define VD_ROW(name) {#name, 0, imp_USER32_##name}
const HostImport g_table[] = {
    VD_ROW(PeekMessageA),     VD_ROW(GetMessageA),      VD_ROW(TranslateMessage), VD_ROW(DispatchMessageA),
    VD_ROW(CreateWindowExA),  VD_ROW(DestroyWindow),    VD_ROW(ShowWindow),       VD_ROW(UpdateWindow),
    VD_ROW(SetWindowPos),     VD_ROW(MoveWindow),       VD_ROW(SetWindowTextA),   VD_ROW(IsWindow),
    VD_ROW(GetClientRect),    VD_ROW(GetWindowRect),    VD_ROW(AdjustWindowRect), VD_ROW(GetWindowLongA),
    VD_ROW(SetWindowLongA),   VD_ROW(SetClassLongA),    VD_ROW(DefWindowProcA),   VD_ROW(RegisterClassA),
    VD_ROW(UnregisterClassA), VD_ROW(GetDesktopWindow), VD_ROW(GetParent),        VD_ROW(GetMenu),
    VD_ROW(EnableWindow),     VD_ROW(GetDC),            VD_ROW(ReleaseDC),        VD_ROW(GetSystemMetrics),
    VD_ROW(ScreenToClient),   VD_ROW(ClientToScreen),   VD_ROW(PtInRect),         VD_ROW(ShowCursor),
    VD_ROW(GetCursorPos),     VD_ROW(SetCursorPos),     VD_ROW(ClipCursor),       VD_ROW(SetCapture),
    VD_ROW(ReleaseCapture),   VD_ROW(LoadIconA),        VD_ROW(LoadCursorA),      VD_ROW(MessageBoxA),
    VD_ROW(MapVirtualKeyA),
};
#undef VD_ROW
// Adding or removing a row fails to compile until this number is changed as well; user32.h states
// the same count in a comment.
static_assert(sizeof g_table / sizeof g_table[0] == 41);

}  // namespace

const HostImport* vd::native::user32_import_table(size_t* count) {
  // The count is optional, and the returned table is static, so the caller must not free it.
  if (count) *count = sizeof g_table / sizeof g_table[0];
  return g_table;
}

// The publisher of USER32.
void host_imports_register_user32() {
  size_t n = 0;
  // This call fills n, so it has to come before the registration that passes n on.
  const HostImport* t = user32_import_table(&n);
  host_imports_register("USER32.dll", t, n);
}
