// The DirectInput key codes of SDL scancodes, searched in table order.
#include "input/dinput_device.h"

#include <SDL2/SDL.h>

namespace vd::input {

const DikPair DIK_MAP[kDikMapSize] = {
    {41, 0x01},  // Escape
    {30, 0x02},  // 1
    {31, 0x03},  // 2
    {32, 0x04},  // 3
    {33, 0x05},  // 4
    {34, 0x06},  // 5
    {35, 0x07},  // 6
    {36, 0x08},  // 7
    {37, 0x09},  // 8
    {38, 0x0A},  // 9
    {39, 0x0B},  // 0
    {45, 0x0C},  // -
    {46, 0x0D},  // =
    {42, 0x0E},  // Backspace
    {43, 0x0F},  // Tab
    {20, 0x10},  // Q
    {26, 0x11},  // W
    {8, 0x12},  // E
    {21, 0x13},  // R
    {23, 0x14},  // T
    {28, 0x15},  // Y
    {24, 0x16},  // U
    {12, 0x17},  // I
    {18, 0x18},  // O
    {19, 0x19},  // P
    {47, 0x1A},  // [
    {48, 0x1B},  // ]
    {40, 0x1C},  // Return
    {224, 0x1D},  // Left Ctrl
    {4, 0x1E},  // A
    {22, 0x1F},  // S
    {7, 0x20},  // D
    {9, 0x21},  // F
    {10, 0x22},  // G
    {11, 0x23},  // H
    {13, 0x24},  // J
    {14, 0x25},  // K
    {15, 0x26},  // L
    {51, 0x27},  // ;
    {52, 0x28},  // '
    {53, 0x29},  // grave accent
    {225, 0x2A},  // Left Shift
    {49, 0x2B},  // backslash
    {29, 0x2C},  // Z
    {27, 0x2D},  // X
    {6, 0x2E},  // C
    {25, 0x2F},  // V
    {5, 0x30},  // B
    {17, 0x31},  // N
    {16, 0x32},  // M
    {54, 0x33},  // ,
    {55, 0x34},  // .
    {56, 0x35},  // /
    {229, 0x36},  // Right Shift
    {85, 0x37},  // Keypad *
    {226, 0x38},  // Left Alt
    {44, 0x39},  // Space
    {57, 0x3A},  // CapsLock
    {58, 0x3B},  // F1
    {59, 0x3C},  // F2
    {60, 0x3D},  // F3
    {61, 0x3E},  // F4
    {62, 0x3F},  // F5
    {63, 0x40},  // F6
    {64, 0x41},  // F7
    {65, 0x42},  // F8
    {66, 0x43},  // F9
    {67, 0x44},  // F10
    {83, 0x45},  // Numlock
    {71, 0x46},  // ScrollLock
    {95, 0x47},  // Keypad 7
    {96, 0x48},  // Keypad 8
    {97, 0x49},  // Keypad 9
    {86, 0x4A},  // Keypad -
    {92, 0x4B},  // Keypad 4
    {93, 0x4C},  // Keypad 5
    {94, 0x4D},  // Keypad 6
    {87, 0x4E},  // Keypad +
    {89, 0x4F},  // Keypad 1
    {90, 0x50},  // Keypad 2
    {91, 0x51},  // Keypad 3
    {98, 0x52},  // Keypad 0
    {99, 0x53},  // Keypad .
    {68, 0x57},  // F11
    {69, 0x58},  // F12
    {88, 0x9C},  // Keypad Enter
    {228, 0x9D},  // Right Ctrl
    {84, 0xB5},  // Keypad /
    {230, 0xB8},  // Right Alt
    {74, 0xC7},  // Home
    {82, 0xC8},  // Up
    {75, 0xC9},  // PageUp
    {80, 0xCB},  // Left
    {79, 0xCD},  // Right
    {77, 0xCF},  // End
    {81, 0xD0},  // Down
    {78, 0xD1},  // PageDown
    {73, 0xD2},  // Insert
    {76, 0xD3},  // Delete
    {227, 0xDB},  // Left GUI
    {231, 0xDC},  // Right GUI
    {101, 0xDD},  // Application
};

uint32_t dinput_system_dik(int scancode) {
  for (const DikPair& p : DIK_MAP)
    if (p.scancode == scancode) return p.dik;
  return 0;
}

const char* dinput_system_dik_name(uint32_t dik) {
  for (const DikPair& p : DIK_MAP)
    if (p.dik == dik) return SDL_GetScancodeName(static_cast<SDL_Scancode>(p.scancode));
  return nullptr;
}

}  // namespace vd::input
