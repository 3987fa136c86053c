// The guest message queue and the mouse record: posting, filtered taking, coalesced moves,
// button state, the window flags behind the OS cursor policy, and the pointer mapping
// between window and game coordinates.
#include "win32/user32/window_messages.h"

#include <cstring>

#include "win32/user32/window_services.h"

namespace vd::native {

// Keeps one record holding both the message queue, a plain array filled from the front, and the
// pointer state beside it. Motion and button calls update the held-button bits first, then build a
// message from them and append it, or overwrite the newest entry when that is a move. Taking can
// remove from the middle and closes the gap, so arrival order survives. The state setters store
// flags that the cursor visibility test reads later. Nothing here locks, so callers must not
// overlap.
Win32Mouse g_mouse;

namespace {
// With this cap the 64-bit products in map_axis and unmap_axis stay below 2^48, and game - 1 fits
// a signed result.
constexpr uint32_t kGameExtentMax = 0x8000;
// Keeps every unmapped window coordinate inside int32_t, since the fitted rectangle lies within
// the window.
constexpr uint32_t kWindowExtentMax = 0x7FFFFFFF;
}  // namespace

int win32_message_post(Win32Mouse* mouse, const Win32Message* message) {
  if (!mouse || !message) return 0;
  if (mouse->count >= kWin32QueueCapacity) return 0;
  mouse->queue[mouse->count++] = *message;
  return 1;
}

int win32_message_post_quit(Win32Mouse* mouse) {
  if (!mouse) return 0;
  // A quit still waiting counts as success without using a second slot; the flag is set only after
  // a post succeeds, so a failed one can be tried again.
  if (mouse->quit_posted) return 1;
  Win32Message quit{0, kWmQuit, 0, 0, 0, 0, 0};
  if (!win32_message_post(mouse, &quit)) return 0;
  mouse->quit_posted = 1;
  return 1;
}

int win32_message_take(Win32Mouse* mouse, uint32_t hwnd_filter, uint32_t first, uint32_t last, int remove,
                       Win32Message* out) {
  if (!mouse || !out) return 0;
  const bool any_range = first == 0 && last == 0;
  for (uint64_t i = 0; i < mouse->count; ++i) {
    const Win32Message& m = mouse->queue[i];
    // WM_QUIT passes whatever the filters say, but gets no priority: a matching message queued
    // before it is returned first.
    bool match = m.message == kWmQuit;
    if (!match) {
      bool hwnd_ok = hwnd_filter == 0 || (hwnd_filter == 0xFFFFFFFFu ? m.hwnd == 0 : m.hwnd == hwnd_filter);
      bool range_ok = any_range || (first <= m.message && m.message <= last);
      match = hwnd_ok && range_ok;
    }
    if (!match) continue;
    *out = m;
    if (remove) {
      // The message was copied out first because m refers to this slot, which the move overwrites.
      // With 5 queued and i = 1, the 3 later messages shift down one place.
      memmove(&mouse->queue[i], &mouse->queue[i + 1], (mouse->count - i - 1) * sizeof(Win32Message));
      --mouse->count;
      // Reads the copy, since m may now show the next message. Clearing the flag lets a later quit
      // be queued; a peek without removal leaves it set.
      if (out->message == kWmQuit) mouse->quit_posted = 0;
    }
    return 1;
  }
  return 0;
}

namespace {

// Window to game on one axis.
int32_t map_axis(int32_t coordinate, uint32_t origin, uint32_t extent, uint32_t game) {
  // Points in the bars beside the picture clamp to its edge. For a 640-wide game shown 1440 wide
  // at origin 240, window x 100 gives 0, 1700 gives 639, and 960 gives 720 * 640 / 1440 = 320.
  int64_t d = int64_t(coordinate) - int64_t(origin);
  if (d <= 0) return 0;
  if (d >= int64_t(extent)) return static_cast<int32_t>(game - 1);
  return static_cast<int32_t>(uint64_t(d) * game / extent);
}

// Game to window on one axis: the window pixel under the game pixel's centre.
int32_t unmap_axis(int32_t coordinate, uint32_t origin, uint32_t extent, uint32_t game) {
  int64_t c = coordinate < 0 ? 0 : coordinate;
  if (c > int64_t(game) - 1) c = int64_t(game) - 1;
  // Doubling keeps the half-pixel centre in integers. With the same sizes, game x 320 gives 641 *
  // 1440 / 1280 = 721, so window x 961, which map_axis turns back into 320.
  uint64_t scaled = (2 * uint64_t(c) + 1) * extent / (2 * uint64_t(game));
  if (scaled > extent - 1) scaled = extent - 1;
  return static_cast<int32_t>(uint64_t(origin) + scaled);
}

}  // namespace

int win32_mouse_map_point(int32_t x, int32_t y, uint32_t window_width, uint32_t window_height, uint32_t game_width,
                          uint32_t game_height, int32_t* out_x, int32_t* out_y) {
  if (game_width > kGameExtentMax || game_height > kGameExtentMax || !out_x || !out_y) return 0;
  vd::presentation::AspectRect r{};
  if (!vd::presentation::aspect_fit(window_width, window_height, game_width, game_height, &r)) return 0;
  *out_x = map_axis(x, r.x, r.width, game_width);
  *out_y = map_axis(y, r.y, r.height, game_height);
  return 1;
}

int win32_mouse_unmap_point(int32_t x, int32_t y, uint32_t window_width, uint32_t window_height,
                            uint32_t game_width, uint32_t game_height, int32_t* out_x, int32_t* out_y) {
  if (game_width > kGameExtentMax || game_height > kGameExtentMax || !out_x || !out_y) return 0;
  if (window_width > kWindowExtentMax || window_height > kWindowExtentMax) return 0;
  vd::presentation::AspectRect r{};
  if (!vd::presentation::aspect_fit(window_width, window_height, game_width, game_height, &r)) return 0;
  *out_x = unmap_axis(x, r.x, r.width, game_width);
  *out_y = unmap_axis(y, r.y, r.height, game_height);
  return 1;
}

int win32_mouse_motion(Win32Mouse* mouse, uint32_t hwnd, int32_t x, int32_t y, int32_t screen_x, int32_t screen_y,
                       uint32_t time, uint32_t buttons, uint32_t keys) {
  if (!mouse) return 0;
  // The caller's set replaces the held buttons outright, unlike win32_mouse_button, which changes
  // one bit.
  mouse->buttons = buttons & (kMkLButton | kMkRButton | kMkMButton);
  Win32Message m{hwnd,
                 kWmMouseMove,
                 keys | mouse->buttons,
                 win32_mouse_pack_point(x, y),
                 time,
                 static_cast<uint32_t>(screen_x),
                 static_cast<uint32_t>(screen_y)};
  // Only the newest entry may be overwritten: a button or focus message in between forces a new
  // one, so a press keeps its place among the moves. This path needs no free slot and so works on
  // a full queue.
  if (mouse->count > 0) {
    Win32Message& newest = mouse->queue[mouse->count - 1];
    if (newest.message == kWmMouseMove && newest.hwnd == hwnd) {
      newest = m;
      return 1;
    }
  }
  return win32_message_post(mouse, &m);
}

namespace {
struct ButtonMessages {
  uint32_t down, up, bit;
};
constexpr ButtonMessages kButtonMessages[] = {
    {kWmLButtonDown, kWmLButtonUp, kMkLButton},  // kWin32MouseLeft
    {kWmRButtonDown, kWmRButtonUp, kMkRButton},  // kWin32MouseRight
    {kWmMButtonDown, kWmMButtonUp, kMkMButton},  // kWin32MouseMiddle
};
}  // namespace

int win32_mouse_button(Win32Mouse* mouse, uint32_t hwnd, int button, int down, int32_t x, int32_t y,
                       int32_t screen_x, int32_t screen_y, uint32_t time, uint32_t keys) {
  if (!mouse || button < 0 || button > 2) return 0;
  // The table is indexed by Win32MouseButton, so its rows must stay in that enum's order.
  const ButtonMessages& b = kButtonMessages[button];
  // The bit changes before the message is built, so a press reports its own button and a release
  // does not: a left press with Shift held carries 0x5, its release 0x4.
  if (down)
    mouse->buttons |= b.bit;
  else
    mouse->buttons &= ~b.bit;
  Win32Message m{hwnd,
                 down ? b.down : b.up,
                 keys | mouse->buttons,
                 win32_mouse_pack_point(x, y),
                 time,
                 static_cast<uint32_t>(screen_x),
                 static_cast<uint32_t>(screen_y)};
  return win32_message_post(mouse, &m);
}

void win32_mouse_window_state(Win32Mouse* mouse, int hidden, int focused, int inside) {
  if (!mouse) return;
  mouse->hidden = hidden != 0;
  mouse->focused = focused != 0;
  mouse->inside = inside != 0;
}

void win32_mouse_overlay(Win32Mouse* mouse, int on) {
  if (mouse) mouse->overlay = on != 0;
}

void win32_mouse_modal(Win32Mouse* mouse, int on) {
  if (mouse) mouse->modal = on != 0;
}

int win32_mouse_os_cursor_visible(const Win32Mouse* mouse) {
  // A hidden window answers 0 before the other flags are looked at.
  if (!mouse || mouse->hidden) return 0;
  return (!mouse->focused || !mouse->inside || mouse->overlay || mouse->modal) ? 1 : 0;
}

int win32_mouse_guest_show_cursor(Win32Mouse* mouse, int show) {
  if (!mouse) return 0;
  // Starts at 0 and has no limits, so one hide gives -1 and a following show gives 0.
  mouse->guest_cursor_count += show ? 1 : -1;
  return mouse->guest_cursor_count;
}

}  // namespace vd::native
