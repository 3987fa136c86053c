// The pointer layer: the guest window's geometry read afresh for every conversion, client
// and screen points, the guest's cursor position, and the translation of SDL mouse events
// and touch-runtime pointer records into queued mouse messages.
#include <climits>

#include "config/settings.h"
#include "guest/win_entry.h"
#include "win32/user32/window_messages.h"
#include "win32/user32/window_services.h"
#include "tarsel/log.h"

namespace vd::native {
namespace {

// Converts points between the desktop, the window and the game picture, and turns SDL mouse events
// and touch records into queued messages. Each conversion starts from mouse_geometry, so a moved
// or resized window takes effect at once and no size is cached. Input is mapped to game pixels,
// given a screen position by adding the window's offset, and handed to the motion and button
// functions with the current modifier keys. A window must be attached through win32_pointer_window
// first; missing geometry, a failed mapping or a full queue ends the run.
SDL_Window* g_pointer_window = nullptr;

MouseGeometry mouse_geometry() {
  if (!g_pointer_window) {
    vd_log_error("win32 pointer: cursor coordinates require an attached guest window\n");
    win_stop();
  }
  MouseGeometry g{};
  // SDL2 cannot fail these for a live window; the size test below catches what it can.
  SDL_GetWindowPosition(g_pointer_window, &g.x, &g.y);
  SDL_GetWindowSize(g_pointer_window, &g.width, &g.height);
  // Later code casts these sizes to unsigned, where a negative value would become a huge extent.
  if (g.width <= 0 || g.height <= 0) {
    vd_log_error("win32 pointer: guest window has invalid size %dx%d\n", g.width, g.height);
    win_stop();
  }
  const vd::config::Settings& s = vd::config::settings_store();
  g.game_width = s.width;
  g.game_height = s.height;
  return g;
}

// Works in 64 bits so that overflow is seen rather than wrapped: 2147483647 plus an offset of 10
// stops the run. The axis name serves only the log line.
int32_t offset_checked(int32_t value, int32_t offset, bool add, const char* axis) {
  int64_t r = add ? int64_t(value) + offset : int64_t(value) - offset;
  if (r < INT32_MIN || r > INT32_MAX) {
    vd_log_error("win32 pointer: %s cursor coordinate is outside the guest 32-bit range\n", axis);
    win_stop();
  }
  return static_cast<int32_t>(r);
}

struct MappedPoint {
  int32_t x, y;                // game
  int32_t screen_x, screen_y;  // game + window position
};

MappedPoint map_point(int32_t x, int32_t y) {
  MouseGeometry g = mouse_geometry();
  MappedPoint p{};
  if (!win32_mouse_map_point(x, y, uint32_t(g.width), uint32_t(g.height), g.game_width, g.game_height, &p.x, &p.y)) {
    vd_log_error("win32 pointer: cannot map (%d,%d) from window %ux%u to game %ux%u\n", x, y, uint32_t(g.width),
                 uint32_t(g.height), g.game_width, g.game_height);
    win_stop();
  }
  // The window offset is added to the game pixel unscaled: game x 320 in a window at desktop x 100
  // gives screen x 420, however large the picture is drawn.
  p.screen_x = offset_checked(p.x, g.x, true, "horizontal");
  p.screen_y = offset_checked(p.y, g.y, true, "vertical");
  return p;
}

uint32_t current_keys() {
  // Sampled when the message is built, not when the input happened; either Shift or either Ctrl
  // key sets its bit.
  SDL_Keymod mod = SDL_GetModState();
  uint32_t keys = 0;
  if (mod & KMOD_SHIFT) keys |= kMkShift;
  if (mod & KMOD_CTRL) keys |= kMkControl;
  return keys;
}

// A touch record's float coordinate truncated toward zero, kept inside the 32-bit range.
int32_t truncate_coordinate(float v) {
  // Only NaN differs from itself, and casting it to an integer would be undefined.
  if (!(v == v)) return 0;
  if (v <= float(INT32_MIN)) return INT32_MIN;
  // float(INT32_MAX) rounds up to 2147483648, so the test must be >= for the cast below to stay in
  // range.
  if (v >= float(INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(v);
}

// Callers rely on this not returning: the run ends instead of losing input.
[[noreturn]] void queue_full(const char* what) {
  vd_log_error("win32 pointer: ordered queue filled while posting %s; refusing to discard it\n", what);
  win_stop();
}

}  // namespace

void win32_pointer_window(SDL_Window* window) { g_pointer_window = window; }

// Converts in place by adding the window position, without scaling or clamping, so points outside
// the picture stay outside.
int win32_pointer_client_to_screen(int32_t* x, int32_t* y) {
  if (!x || !y) return 0;
  MouseGeometry g = mouse_geometry();
  *x = offset_checked(*x, g.x, true, "horizontal");
  *y = offset_checked(*y, g.y, true, "vertical");
  return 1;
}

int win32_pointer_screen_to_client(int32_t* x, int32_t* y) {
  if (!x || !y) return 0;
  MouseGeometry g = mouse_geometry();
  *x = offset_checked(*x, g.x, false, "horizontal");
  *y = offset_checked(*y, g.y, false, "vertical");
  return 1;
}

int win32_pointer_get_cursor_pos(int32_t* x, int32_t* y) {
  if (!x || !y) return 0;
  int mx = 0, my = 0;
  // SDL gives the position as of its last event pump, relative to the focused window. map_point
  // then clamps it, so a pointer over the bars reads as the picture's nearest edge.
  SDL_GetMouseState(&mx, &my);
  MappedPoint p = map_point(mx, my);
  *x = p.screen_x;
  *y = p.screen_y;
  return 1;
}

int win32_pointer_set_cursor_pos(int32_t x, int32_t y) {
  // Goes from screen to client to window to desktop. With a 1920x1080 window at (100,50) and a
  // 640x480 game, (420,290) becomes client (320,240), window (961,541), desktop (1061,591).
  // Targets outside the picture land on its edge.
  int32_t cx = x, cy = y;
  win32_pointer_screen_to_client(&cx, &cy);
  MouseGeometry g = mouse_geometry();
  int32_t wx = 0, wy = 0;
  if (!win32_mouse_unmap_point(cx, cy, uint32_t(g.width), uint32_t(g.height), g.game_width, g.game_height, &wx,
                               &wy)) {
    vd_log_error("win32 pointer: cannot map game cursor to window coordinates\n");
    win_stop();
  }
  wx = offset_checked(wx, g.x, true, "horizontal");
  wy = offset_checked(wy, g.y, true, "vertical");
  // A refused warp is returned to the caller as 0 instead of stopping the run.
  return SDL_WarpMouseGlobal(wx, wy) == 0 ? 1 : 0;
}

void win32_pointer_translate_mouse(const SDL_Event* event, Win32Mouse* mouse, uint32_t hwnd) {
  if (!event || !mouse) return;
  if (event->type == SDL_MOUSEMOTION) {
    MappedPoint p = map_point(event->motion.x, event->motion.y);
    uint32_t buttons = 0;
    // A motion event carries the whole set of held buttons, so the mask is rebuilt from nothing
    // each time.
    if (event->motion.state & SDL_BUTTON_LMASK) buttons |= kMkLButton;
    if (event->motion.state & SDL_BUTTON_RMASK) buttons |= kMkRButton;
    if (event->motion.state & SDL_BUTTON_MMASK) buttons |= kMkMButton;
    if (!win32_mouse_motion(mouse, hwnd, p.x, p.y, p.screen_x, p.screen_y, event->motion.timestamp, buttons,
                            current_keys()))
      queue_full("mouse event");
    return;
  }
  if (event->type != SDL_MOUSEBUTTONDOWN && event->type != SDL_MOUSEBUTTONUP) return;
  int button;
  // SDL numbers middle before right while the guest enum has right first, so the value can't be
  // passed through. Other buttons return before any geometry is needed.
  switch (event->button.button) {
    case SDL_BUTTON_LEFT: button = kWin32MouseLeft; break;
    case SDL_BUTTON_MIDDLE: button = kWin32MouseMiddle; break;
    case SDL_BUTTON_RIGHT: button = kWin32MouseRight; break;
    default: return;
  }
  MappedPoint p = map_point(event->button.x, event->button.y);
  if (!win32_mouse_button(mouse, hwnd, button, event->type == SDL_MOUSEBUTTONDOWN, p.x, p.y, p.screen_x,
                          p.screen_y, event->button.timestamp, current_keys()))
    queue_full("mouse event");
}

void win32_pointer_translate_touch(const vd::input::TouchPointer* pointer, Win32Mouse* mouse, uint32_t hwnd) {
  if (!pointer || !mouse || pointer->kind == 0) return;
  MappedPoint p{};
  // Client coordinates skip the mapping and its clamping, so they may lie outside the picture;
  // window coordinates take the same path as the mouse.
  if (pointer->client) {
    MouseGeometry g = mouse_geometry();
    p.x = truncate_coordinate(pointer->x);
    p.y = truncate_coordinate(pointer->y);
    p.screen_x = offset_checked(p.x, g.x, true, "horizontal");
    p.screen_y = offset_checked(p.y, g.y, true, "vertical");
  } else {
    p = map_point(truncate_coordinate(pointer->x), truncate_coordinate(pointer->y));
  }
  uint32_t keys = current_keys();
  // The move goes first so that the guest sees the pointer arrive before the press. Passing
  // mouse->buttons back leaves the held set as it was.
  if (!win32_mouse_motion(mouse, hwnd, p.x, p.y, p.screen_x, p.screen_y, pointer->time_ms, mouse->buttons, keys))
    queue_full("touch pointer");
  // Touch drives only the left button, and a negative change ends with the move. A press or
  // release may need two free slots, one if the move coalesces.
  if (pointer->button_change >= 0 &&
      !win32_mouse_button(mouse, hwnd, kWin32MouseLeft, pointer->button_change != 0, p.x, p.y, p.screen_x,
                          p.screen_y, pointer->time_ms, keys))
    queue_full("touch pointer");
}

}  // namespace vd::native
