// The event layer: the attached guest window, the SDL event pump that runs inside every
// PeekMessageA and GetMessageA on the guest thread, the OS cursor policy, and the window
// procedures DispatchMessageA calls.
//
// Each SDL event is offered, in order, to the touch runtime's source and lifecycle notes,
// then the settings overlay, the revive prompt and the touch runtime; the first that takes
// it ends its road. Quit and focus changes become WM_QUIT and WM_ACTIVATE before that;
// mouse events nobody took become mouse messages. Keys never become messages; F9 arms the
// Direct3D 8 frame table.
#include <cstring>

#include "guest/win_entry.h"
#include "win32/user32/window_messages.h"
#include "win32/user32/window_services.h"
#include "tarsel/log.h"

namespace vd::native {
namespace {

SDL_Window* g_window = nullptr;
uint32_t g_hwnd = 0;
int g_hidden = 0;
uint32_t g_registered_wndproc = 0;
uint32_t g_wndproc = 0;
int g_cursor_hidden = 0;
WinOnce g_key_report;

void cursor_call(bool show) {
  if (SDL_ShowCursor(show ? SDL_ENABLE : SDL_DISABLE) < 0) {
    vd_log_error("win32 events: SDL could not %s the OS cursor: %s\n", show ? "show" : "hide", SDL_GetError());
    win_stop();
  }
  g_cursor_hidden = show ? 0 : 1;
}

void apply_cursor_policy() {
  if (g_window && !g_hidden) {
    bool visible = win32_mouse_os_cursor_visible(&g_mouse) != 0;
    if (visible && g_cursor_hidden)
      cursor_call(true);
    else if (!visible && !g_cursor_hidden)
      cursor_call(false);
  } else if (g_cursor_hidden) {
    cursor_call(true);
  }
}

void set_overlay_from_ui() { win32_mouse_overlay(&g_mouse, vd::ui::ui_captures_input() ? 1 : 0); }

void drain_touch_pointers() {
  vd::input::TouchPointer pointer{};
  while (vd::input::touch_runtime_take_pointer(&pointer)) {
    win32_pointer_translate_touch(&pointer, &g_mouse, g_hwnd);
    pointer = {};
  }
}

// Quit and focus: true when the event goes no further.
bool post_window_state(const SDL_Event& e) {
  if (e.type == SDL_QUIT || (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE)) {
    if (!win32_message_post_quit(&g_mouse)) {
      vd_log_error("win32 events: ordered queue filled while posting WM_QUIT\n");
      win_stop();
    }
    return true;
  }
  if (e.type != SDL_WINDOWEVENT) return false;
  switch (e.window.event) {
    case SDL_WINDOWEVENT_ENTER:
    case SDL_WINDOWEVENT_LEAVE:
      win32_mouse_window_state(&g_mouse, g_hidden, g_mouse.focused, e.window.event == SDL_WINDOWEVENT_ENTER);
      break;
    case SDL_WINDOWEVENT_FOCUS_GAINED:
    case SDL_WINDOWEVENT_FOCUS_LOST: {
      bool gained = e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED;
      win32_mouse_window_state(&g_mouse, g_hidden, gained, g_mouse.inside);
      // SDL2 time stamps are already milliseconds.
      Win32Message m{g_hwnd, kWmActivate, gained ? 1u : 0u, 0, e.window.timestamp, 0, 0};
      if (!win32_message_post(&g_mouse, &m)) {
        vd_log_error("win32 events: ordered queue filled while posting %s; refusing to discard input\n",
                     "WM_ACTIVATE");
        win_stop();
      }
      break;
    }
    default:
      break;
  }
  return false;
}

void offer_event(const SDL_Event& e) {
  if (post_window_state(e)) return;
  vd::input::touch_runtime_note_source(&e);
  vd::input::touch_runtime_lifecycle_event(&e);
  drain_touch_pointers();
  if (vd::ui::ui_handle_event(&e)) {
    if (vd::ui::ui_captures_input()) {
      vd::input::touch_runtime_cancel();
      drain_touch_pointers();
    }
    set_overlay_from_ui();
    apply_cursor_policy();
    return;
  }
  if (vd::input::revive_prompt_event(&e)) return;
  bool touch_took = vd::input::touch_runtime_event(&e);
  drain_touch_pointers();
  if (touch_took) return;
  set_overlay_from_ui();
  switch (e.type) {
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      win32_pointer_translate_mouse(&e, &g_mouse, g_hwnd);
      break;
    case SDL_KEYDOWN:
      if (e.key.repeat) break;
      if (g_key_report.first())
        vd_log_info("win32 events: event loop receives keys (first 0x%08x); F9 arms the frame table\n",
                    static_cast<uint32_t>(e.key.keysym.sym));
      if (e.key.keysym.sym == SDLK_F9) d3d8_frame_table_arm();
      break;
    default:
      break;
  }
  apply_cursor_policy();
}

}  // namespace

void pump_sdl() {
  vd::native::refresh_touch_menu();
  drain_touch_pointers();
  SDL_Event e;
  while (SDL_PollEvent(&e)) offer_event(e);
  set_overlay_from_ui();
  apply_cursor_policy();
}

void win32_events_window(SDL_Window* window, uint32_t hwnd, int hidden) {
  if (window) {
    g_window = window;
    win32_pointer_window(window);
    vd::input::touch_runtime_window(window);
    g_hwnd = hwnd;
    g_hidden = hidden != 0;
    uint32_t flags = SDL_GetWindowFlags(window);
    win32_mouse_window_state(&g_mouse, g_hidden, (flags & SDL_WINDOW_INPUT_FOCUS) != 0,
                             (flags & SDL_WINDOW_MOUSE_FOCUS) != 0);
    set_overlay_from_ui();
    apply_cursor_policy();
    return;
  }
  vd::input::touch_runtime_cancel();
  win32_pointer_window(nullptr);
  win32_mouse_window_state(&g_mouse, 0, 0, 0);
  g_window = nullptr;  // before the policy, which then shows a cursor this layer hid
  apply_cursor_policy();
  g_hwnd = 0;
}

void win32_events_hide_window(int hidden) {
  g_hidden = hidden != 0;
  win32_mouse_window_state(&g_mouse, g_hidden, g_mouse.focused, g_mouse.inside);
  apply_cursor_policy();
}

void win32_events_modal(int on) {
  win32_mouse_modal(&g_mouse, on);
  apply_cursor_policy();
}

void win32_events_register_wndproc(uint32_t address) { g_registered_wndproc = address; }
uint32_t win32_events_registered_wndproc() { return g_registered_wndproc; }
void win32_events_set_wndproc(uint32_t address) { g_wndproc = address; }
uint32_t win32_events_wndproc() { return g_wndproc; }

int win32_events_guest_show_cursor(int show) { return win32_mouse_guest_show_cursor(&g_mouse, show); }
int win32_events_client_to_screen(int32_t* x, int32_t* y) { return win32_pointer_client_to_screen(x, y); }
int win32_events_screen_to_client(int32_t* x, int32_t* y) { return win32_pointer_screen_to_client(x, y); }
int win32_events_get_cursor_pos(int32_t* x, int32_t* y) { return win32_pointer_get_cursor_pos(x, y); }
int win32_events_set_cursor_pos(int32_t x, int32_t y) { return win32_pointer_set_cursor_pos(x, y); }

void win32_events_reset_for_tests() {
  memset(&g_mouse, 0, sizeof g_mouse);
  g_registered_wndproc = 0;
  g_wndproc = 0;
  g_key_report = WinOnce{};
}

}  // namespace vd::native
