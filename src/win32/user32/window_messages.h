// Guest window messages: the one process-wide queue of Win32 messages (64 entries, oldest
// first), the mouse and window state that goes with it, the pointer mapping between the
// host window and the game's client area, and the event layer that drains SDL's events
// into the queue inside PeekMessageA / GetMessageA on the guest thread.
//
// Coordinates: window coordinates are SDL's (relative to the window's top-left); game
// (client) coordinates are pixels of the game resolution, whose picture fills the aspect
// fit of that resolution inside the window; screen coordinates, as the guest sees them,
// are game coordinates plus the window's desktop position (never scaled).
//
// Keys never become messages (the game reads them through DirectInput); only quit, focus,
// mouse and touch-pointer input reach the queue. The queue never drops input: a producer
// that finds it full stops the run, except a mouse move that coalesces into the newest
// queued move.
#pragma once

#include <SDL2/SDL.h>

#include <cstdint>

struct X86pCpu;

namespace vd::input {
struct TouchPointer;
}

namespace vd::native {

inline constexpr int kWin32QueueCapacity = 64;

inline constexpr uint32_t kWmActivate = 0x0006;
inline constexpr uint32_t kWmQuit = 0x0012;
inline constexpr uint32_t kWmMouseMove = 0x0200;
inline constexpr uint32_t kWmLButtonDown = 0x0201;
inline constexpr uint32_t kWmLButtonUp = 0x0202;
inline constexpr uint32_t kWmRButtonDown = 0x0204;
inline constexpr uint32_t kWmRButtonUp = 0x0205;
inline constexpr uint32_t kWmMButtonDown = 0x0207;
inline constexpr uint32_t kWmMButtonUp = 0x0208;

inline constexpr uint32_t kMkLButton = 0x1;
inline constexpr uint32_t kMkRButton = 0x2;
inline constexpr uint32_t kMkShift = 0x4;
inline constexpr uint32_t kMkControl = 0x8;
inline constexpr uint32_t kMkMButton = 0x10;

// The Win32 MSG layout, seven words.
struct Win32Message {
  uint32_t hwnd;  // 0 for WM_QUIT
  uint32_t message;
  uint32_t wparam;
  uint32_t lparam;
  uint32_t time;  // milliseconds
  uint32_t pt_x;  // screen coordinates
  uint32_t pt_y;
};
static_assert(sizeof(Win32Message) == 28);

struct Win32Mouse {
  Win32Message queue[kWin32QueueCapacity];
  uint64_t count;
  uint32_t buttons;  // MK_ bits of the buttons held
  int32_t quit_posted;
  int32_t hidden;
  int32_t focused;
  int32_t inside;
  int32_t overlay;
  int32_t modal;
  int32_t guest_cursor_count;
};

enum Win32MouseButton : int { kWin32MouseLeft = 0, kWin32MouseRight = 1, kWin32MouseMiddle = 2 };

// Read afresh for every pointer conversion.
struct MouseGeometry {
  int32_t x, y;                       // the window's desktop position
  int32_t width, height;              // window size, both > 0
  uint32_t game_width, game_height;   // the settings' video size
};

// The one instance.
extern Win32Mouse g_mouse;

inline uint32_t win32_mouse_pack_point(int32_t x, int32_t y) {
  return (static_cast<uint32_t>(y) << 16) | (static_cast<uint32_t>(x) & 0xFFFF);
}

// --- Queue (a null record or message gives 0) ---
int win32_message_post(Win32Mouse* mouse, const Win32Message* message);
// Appends WM_QUIT once: 1 (also when one is already queued), 0 when the queue is full.
int win32_message_post_quit(Win32Mouse* mouse);
// The first message, oldest first, that is WM_QUIT or matches both filters (hwnd 0: any;
// 0xFFFFFFFF: only hwnd 0; else that hwnd; range first..last unless both are 0). 1 found.
int win32_message_take(Win32Mouse* mouse, uint32_t hwnd_filter, uint32_t first, uint32_t last, int remove,
                       Win32Message* out);

// --- Mouse record ---
// Window to game and game to window; 0 when refused (game extent above 0x8000, a null
// output, no aspect fit; unmapping also a window extent above 0x7FFFFFFF).
int win32_mouse_map_point(int32_t x, int32_t y, uint32_t window_width, uint32_t window_height, uint32_t game_width,
                          uint32_t game_height, int32_t* out_x, int32_t* out_y);
int win32_mouse_unmap_point(int32_t x, int32_t y, uint32_t window_width, uint32_t window_height,
                            uint32_t game_width, uint32_t game_height, int32_t* out_x, int32_t* out_y);
// Posts, or updates the newest queued move of the same hwnd: 1, 0 when the queue is full.
int win32_mouse_motion(Win32Mouse* mouse, uint32_t hwnd, int32_t x, int32_t y, int32_t screen_x, int32_t screen_y,
                       uint32_t time, uint32_t buttons, uint32_t keys);
int win32_mouse_button(Win32Mouse* mouse, uint32_t hwnd, int button, int down, int32_t x, int32_t y,
                       int32_t screen_x, int32_t screen_y, uint32_t time, uint32_t keys);
void win32_mouse_window_state(Win32Mouse* mouse, int hidden, int focused, int inside);
void win32_mouse_overlay(Win32Mouse* mouse, int on);
void win32_mouse_modal(Win32Mouse* mouse, int on);
// Should the OS cursor show (the game draws its own while it has focus and the pointer).
int win32_mouse_os_cursor_visible(const Win32Mouse* mouse);
// The guest's ShowCursor counter after the change; the OS cursor does not follow it.
int win32_mouse_guest_show_cursor(Win32Mouse* mouse, int show);

// --- Pointer layer (conversions read the MouseGeometry; each stops the run when no window
// is attached or a coordinate leaves the signed 32-bit range) ---
void win32_pointer_window(SDL_Window* window);
int win32_pointer_client_to_screen(int32_t* x, int32_t* y);
int win32_pointer_screen_to_client(int32_t* x, int32_t* y);
int win32_pointer_get_cursor_pos(int32_t* x, int32_t* y);
int win32_pointer_set_cursor_pos(int32_t x, int32_t y);
void win32_pointer_translate_mouse(const SDL_Event* event, Win32Mouse* mouse, uint32_t hwnd);
void win32_pointer_translate_touch(const vd::input::TouchPointer* pointer, Win32Mouse* mouse, uint32_t hwnd);

// --- Event layer ---
// Attaches (window non-null) or detaches the guest window.
void win32_events_window(SDL_Window* window, uint32_t hwnd, int hidden);
void win32_events_hide_window(int hidden);
void win32_events_modal(int on);
void win32_events_register_wndproc(uint32_t address);
uint32_t win32_events_registered_wndproc();
void win32_events_set_wndproc(uint32_t address);
uint32_t win32_events_wndproc();
int win32_events_guest_show_cursor(int show);
int win32_events_client_to_screen(int32_t* x, int32_t* y);
int win32_events_screen_to_client(int32_t* x, int32_t* y);
int win32_events_get_cursor_pos(int32_t* x, int32_t* y);
int win32_events_set_cursor_pos(int32_t x, int32_t y);
// Drains SDL's events into the queue (the pump of PeekMessageA and GetMessageA).
void pump_sdl();

// Forgets the queue, the pointer state and the window procedures (tests only).
void win32_events_reset_for_tests();

}  // namespace vd::native

// The message-loop entry points (stdcall).
void imp_USER32_PeekMessageA(X86pCpu* cpu);
void imp_USER32_GetMessageA(X86pCpu* cpu);
void imp_USER32_TranslateMessage(X86pCpu* cpu);
void imp_USER32_DispatchMessageA(X86pCpu* cpu);
