// Reads of one guest word or byte for the game bridges' own bookkeeping: 0 where the memory
// cannot be read.
#pragma once

#include <cstdint>

#include "cpu/guest_memory.h"

namespace vd::game::peek {

inline uint32_t word(uint32_t address) {
  uint32_t v = 0;
  return guest_memory_try_read(address, &v, 4) == 1 ? v : 0;
}

inline uint8_t byte(uint32_t address) {
  uint8_t v = 0;
  return guest_memory_try_read(address, &v, 1) == 1 ? v : 0;
}

}  // namespace vd::game::peek
