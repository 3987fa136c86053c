// Guest memory as this area's overrides of the game's routines use it: the game's linked
// addresses moved with the mapped Vordo.exe (the same address when it sits at its linked
// base), reads that answer 0 where the memory cannot be read, and float stores through the
// write watch.
#pragma once

#include <cstdint>
#include <cstring>

#include "cpu/guest_memory.h"
#include "guest/modules.h"
#include "guest/win_entry.h"

namespace vd::presentation::game_memory {

inline constexpr uint32_t kLinkedBase = 0x400000;

inline uint32_t image_base() { return x86_module_base("Vordo.exe"); }
inline uint32_t linked(uint32_t address) {
  const uint32_t base = image_base();
  return base ? base + (address - kLinkedBase) : address;
}
inline uint32_t read32(uint32_t address) {
  uint32_t v = 0;
  guest_memory_try_read(address, &v, 4);
  return v;
}
inline uint8_t read8(uint32_t address) {
  uint8_t v = 0;
  guest_memory_try_read(address, &v, 1);
  return v;
}
inline float readf(uint32_t address) {
  float f = 0;
  guest_memory_try_read(address, &f, 4);
  return f;
}
inline void storef(uint32_t address, float f, const char* what) {
  uint32_t bits;
  memcpy(&bits, &f, 4);
  win_store32(address, bits, what);
}

}  // namespace vd::presentation::game_memory
