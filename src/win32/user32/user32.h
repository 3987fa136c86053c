// USER32 outside the message loop: the one guest window backed by one SDL window, what the
// game asks about it and the screen, the cursor, message boxes and MapVirtualKeyA. Window
// handles other than the fixed ones below are answered with the Win32 failure value.
//
// The window's size and mode come from the host settings, never from the game's request.
// In a --no-window run the window is made hidden and stays hidden, and message boxes
// answer their default button without showing anything.
#pragma once

#include <SDL2/SDL.h>

#include <cstddef>
#include <cstdint>

#include "guest/host_imports.h"

struct X86pCpu;

inline constexpr uint32_t kHwndDesktop = 0x10000;
inline constexpr uint32_t kHwndGuest = 0x10004;
inline constexpr uint32_t kHdcScreen = 0x10008;
inline constexpr uint32_t kIconHandleBase = 0x00E10000;
inline constexpr uint32_t kCursorHandleBase = 0x00E20000;
// The most buttons a host dialog shows.
inline constexpr int kDialogButtonMax = 8;

// The SDL window while the guest window is live, else null.
SDL_Window* win32_sdl_window();
// Set by start-up for --no-window before any window exists.
void win32_sdl_hide_windows(int hidden);
// Set by start-up instead when no window could be seen (no display, or a video driver that
// shows nothing): the windows are hidden as for --no-window, but nobody asked for silence.
void win32_sdl_hide_windows_no_display();
int win32_sdl_windows_hidden();
// 1 when the windows are hidden because --no-window asked for it.
int win32_sdl_windows_hidden_on_request();
// A modal message box: the chosen id, or the default id when nothing can be shown.
int win32_sdl_dialog(const char* title, const char* text, const char* const* labels, const int* ids, int count,
                     int default_id);

namespace vd::native {
// The USER32 table (41 rows).
const HostImport* user32_import_table(size_t* count);
// Destroys a live window and forgets the window state (tests only).
void user32_reset_for_tests();
}  // namespace vd::native

#define VD_USER32_ENTRY(name) void imp_USER32_##name(X86pCpu* cpu);
VD_USER32_ENTRY(CreateWindowExA)
VD_USER32_ENTRY(DestroyWindow)
VD_USER32_ENTRY(ShowWindow)
VD_USER32_ENTRY(UpdateWindow)
VD_USER32_ENTRY(SetWindowPos)
VD_USER32_ENTRY(MoveWindow)
VD_USER32_ENTRY(SetWindowTextA)
VD_USER32_ENTRY(IsWindow)
VD_USER32_ENTRY(GetClientRect)
VD_USER32_ENTRY(GetWindowRect)
VD_USER32_ENTRY(AdjustWindowRect)
VD_USER32_ENTRY(GetWindowLongA)
VD_USER32_ENTRY(SetWindowLongA)
VD_USER32_ENTRY(SetClassLongA)
VD_USER32_ENTRY(DefWindowProcA)
VD_USER32_ENTRY(RegisterClassA)
VD_USER32_ENTRY(UnregisterClassA)
VD_USER32_ENTRY(GetDesktopWindow)
VD_USER32_ENTRY(GetParent)
VD_USER32_ENTRY(GetMenu)
VD_USER32_ENTRY(EnableWindow)
VD_USER32_ENTRY(GetDC)
VD_USER32_ENTRY(ReleaseDC)
VD_USER32_ENTRY(GetSystemMetrics)
VD_USER32_ENTRY(ScreenToClient)
VD_USER32_ENTRY(ClientToScreen)
VD_USER32_ENTRY(PtInRect)
VD_USER32_ENTRY(ShowCursor)
VD_USER32_ENTRY(GetCursorPos)
VD_USER32_ENTRY(SetCursorPos)
VD_USER32_ENTRY(ClipCursor)
VD_USER32_ENTRY(SetCapture)
VD_USER32_ENTRY(ReleaseCapture)
VD_USER32_ENTRY(LoadIconA)
VD_USER32_ENTRY(LoadCursorA)
VD_USER32_ENTRY(MessageBoxA)
VD_USER32_ENTRY(MapVirtualKeyA)
#undef VD_USER32_ENTRY

