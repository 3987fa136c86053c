// USER32 points, rectangles, the cursor, icon and cursor handles, and MapVirtualKeyA on a
// US keyboard layout.
#include "cpu/cpu.h"
#include "win32/user32/user32.h"
#include "guest/win_entry.h"
#include "win32/user32/window_messages.h"
#include "tarsel/log.h"

using namespace vd::native;

namespace {

// Answers small USER32 queries about points, the cursor, handles and key codes. The handlers read
// their arguments with win_arg and finish with win_ret, which takes the answer and the number of
// arguments to pop. Cursor position and visibility go through the event layer, mouse grab and
// capture go straight to SDL, and MapVirtualKeyA works from the constant tables here. The state
// kept is two handle counters and a note of the last unsupported map type logged.
uint32_t g_next_icon = kIconHandleBase;
uint32_t g_next_cursor = kCursorHandleBase;
uint32_t g_last_logged_map_type = 0xFFFFFFFFu;
// Needed beside the last type: without it, a first call with type 0xFFFFFFFF would equal the
// initial value and go unlogged.
bool g_logged_map_type = false;

// Virtual key of each set-1 scan code 0..127.
constexpr uint8_t kVkOfScancode[128] = {
    0,   27,  49,  50,  51,  52,  53,  54,  55,  56,  57,  48,  189, 187, 8,   9,    // 0-15
    81,  87,  69,  82,  84,  89,  85,  73,  79,  80,  219, 221, 13,  17,  65,  83,   // 16-31
    68,  70,  71,  72,  74,  75,  76,  186, 222, 192, 16,  220, 90,  88,  67,  86,   // 32-47
    66,  78,  77,  188, 190, 191, 16,  106, 18,  32,  20,  112, 113, 114, 115, 116,  // 48-63
    117, 118, 119, 120, 121, 144, 145, 103, 104, 105, 109, 100, 101, 102, 107, 97,   // 64-79
    98,  99,  96,  110, 0,   0,   0,   122, 123, 0,   0,   0,   0,   0,   0,   0,    // 80-95
};

struct ExtendedKey {
  uint8_t scancode;  // bit 7 set: E0-prefixed
  uint8_t vk;
};
// Searched by full code with bit 7 included: 156 is 128 + 28 and gives 13, the same virtual key as
// plain code 28.
constexpr ExtendedKey kVkOfScancodeExt[17] = {
    {156, 13}, {157, 17}, {181, 111}, {184, 18}, {199, 36}, {200, 38}, {201, 33}, {203, 37}, {205, 39},
    {207, 35}, {208, 40}, {209, 34},  {210, 45}, {211, 46}, {219, 91}, {220, 92}, {221, 93},
};

struct VkChar {
  uint8_t vk;
  uint8_t ch;
};
constexpr VkChar kVkChar[] = {
    {106, 42}, {107, 43}, {109, 45}, {189, 45}, {110, 46}, {190, 46}, {111, 47}, {191, 47}, {186, 59},
    {187, 61}, {188, 44}, {192, 96}, {219, 91}, {220, 92}, {221, 93}, {222, 39},
};

// Virtual key 0 is no key: it would otherwise match the first unassigned scan code.
uint32_t vk_to_scancode(uint32_t vk) {
  if (vk == 0) return 0;
  // The lowest scan code wins where a key appears twice: virtual key 16 stands at 42 and 54, so
  // the answer is 42.
  for (uint32_t s = 1; s <= 112 && s < 128; ++s)
    if (kVkOfScancode[s] == vk) return s;
  return 0;
}

// Codes below 128 index the table directly, 128 to 255 are searched among the prefixed keys, and
// larger codes give 0. For example, 200 gives 38.
uint32_t scancode_to_vk(uint32_t code) {
  if (code < 128) return kVkOfScancode[code];
  if (code < 256)
    for (const ExtendedKey& e : kVkOfScancodeExt)
      if (e.scancode == code) return e.vk;
  return 0;
}

uint32_t vk_to_char(uint32_t vk) {
  // Letter and digit virtual keys have the same values as their ASCII characters.
  if ((vk >= 'A' && vk <= 'Z') || (vk >= '0' && vk <= '9')) return vk;
  if (vk == 8 || vk == 9 || vk == 13 || vk == 27 || vk == 32) return vk;
  // Numeric keypad digits: 101 - 96 + '0' is 53, the character '5'.
  if (vk >= 96 && vk <= 105) return vk - 96 + '0';
  for (const VkChar& c : kVkChar)
    if (c.vk == vk) return c.ch;
  return 0;
}

// A point passed by pointer, converted in place.
void convert_point(X86pCpu* cpu, int (*convert)(int32_t*, int32_t*), const char* what) {
  uint32_t hwnd = win_arg(cpu, 1), point = win_arg(cpu, 2);
  // Tested before the guest memory is touched; the refusal still pops both arguments.
  if (hwnd != kHwndGuest || !win32_sdl_window() || point == 0) {
    win_ret(cpu, 0, 2);
    return;
  }
  int32_t x = static_cast<int32_t>(win_load32(point, what));
  int32_t y = static_cast<int32_t>(win_load32(point + 4, what));
  convert(&x, &y);
  win_store32(point, static_cast<uint32_t>(x), what);
  win_store32(point + 4, static_cast<uint32_t>(y), what);
  win_ret(cpu, 1, 2);
}

}  // namespace

void imp_USER32_ScreenToClient(X86pCpu* cpu) {
  convert_point(cpu, win32_events_screen_to_client, "ScreenToClient (lpPoint)");
}

void imp_USER32_ClientToScreen(X86pCpu* cpu) {
  convert_point(cpu, win32_events_client_to_screen, "ClientToScreen (lpPoint)");
}

void imp_USER32_PtInRect(X86pCpu* cpu) {
  uint32_t rect = win_arg(cpu, 1);
  // The POINT is passed by value, so it fills two argument slots. The signed casts matter left of
  // or above the origin: 0xFFFFFFFF must compare as -1.
  int32_t x = static_cast<int32_t>(win_arg(cpu, 2)), y = static_cast<int32_t>(win_arg(cpu, 3));
  uint32_t inside = 0;
  if (rect) {
    int32_t r[4];
    for (int i = 0; i < 4; ++i) r[i] = static_cast<int32_t>(win_load32(rect + 4u * i, "PtInRect (lprc)"));
    // Left and top are inside, right and bottom are outside: a rectangle 0, 0, 800, 600 contains
    // (799, 599) but not (800, 599). One of zero width or height contains no point.
    inside = (r[0] <= x && x < r[2] && r[1] <= y && y < r[3]) ? 1 : 0;
  }
  win_ret(cpu, inside, 3);
}

void imp_USER32_ShowCursor(X86pCpu* cpu) {
  int show = win_arg(cpu, 1) != 0;
  win_ret(cpu, static_cast<uint32_t>(win32_events_guest_show_cursor(show)), 1);
}

void imp_USER32_GetCursorPos(X86pCpu* cpu) {
  uint32_t point = win_arg(cpu, 1);
  if (point == 0) {
    win_ret(cpu, 0, 1);
    return;
  }
  int32_t x = 0, y = 0;
  win32_events_get_cursor_pos(&x, &y);
  win_store32(point, static_cast<uint32_t>(x), "GetCursorPos (lpPoint)");
  win_store32(point + 4, static_cast<uint32_t>(y), "GetCursorPos (lpPoint)");
  win_ret(cpu, 1, 1);
}

void imp_USER32_SetCursorPos(X86pCpu* cpu) {
  int32_t x = static_cast<int32_t>(win_arg(cpu, 1)), y = static_cast<int32_t>(win_arg(cpu, 2));
  win_ret(cpu, static_cast<uint32_t>(win32_events_set_cursor_pos(x, y)), 2);
}

void imp_USER32_ClipCursor(X86pCpu* cpu) {
  uint32_t rect = win_arg(cpu, 1);
  // The rectangle's coordinates are not read: a non-null pointer confines the mouse to the window
  // and null releases it.
  if (SDL_Window* w = win32_sdl_window()) SDL_SetWindowMouseGrab(w, rect ? SDL_TRUE : SDL_FALSE);
  win_ret(cpu, 1, 1);
}

void imp_USER32_SetCapture(X86pCpu* cpu) {
  SDL_CaptureMouse(SDL_TRUE);
  win_ret(cpu, 0, 1);
}

void imp_USER32_ReleaseCapture(X86pCpu* cpu) {
  SDL_CaptureMouse(SDL_FALSE);
  win_ret(cpu, 1, 0);
}

// Incremented before use, so the first icon handle is 0xE10001; the module and name arguments are
// not looked at.
void imp_USER32_LoadIconA(X86pCpu* cpu) { win_ret(cpu, ++g_next_icon, 2); }
void imp_USER32_LoadCursorA(X86pCpu* cpu) { win_ret(cpu, ++g_next_cursor, 2); }

void imp_USER32_MapVirtualKeyA(X86pCpu* cpu) {
  uint32_t code = win_arg(cpu, 1), type = win_arg(cpu, 2);
  uint32_t answer = 0;
  switch (type) {
    case 0: answer = vk_to_scancode(code); break;
    case 1:
    case 3: answer = scancode_to_vk(code); break;
    case 2: answer = vk_to_char(code); break;
    default:
      // Suppresses repeats of the same type in a row: types 4, 4, 5, 4 log three lines.
      if (!g_logged_map_type || g_last_logged_map_type != type) {
        vd_log_warn("win32_sdl: MapVirtualKeyA map type %u is not implemented; answering 0, which the caller "
                    "will read as 'no mapping'.\n",
                    type);
        g_logged_map_type = true;
        g_last_logged_map_type = type;
      }
      break;
  }
  win_ret(cpu, answer, 2);
}
