// Write watch: host stores into guest memory on the guest's behalf report a store to the one
// watched address before making it. Every such store site tests the address inline
// (vd_write_watch_store_check) and calls the hook only on a match; the hook only observes.
#pragma once

#include <cstdint>

// The watched guest address; 0 means off.
extern uint32_t vd_write_watch_addr;
void vd_write_watch_fire(uint32_t address, uint32_t value);

inline void vd_write_watch_store_check(uint32_t address, uint32_t value) {
  if (vd_write_watch_addr != 0 && vd_write_watch_addr == address) vd_write_watch_fire(address, value);
}
