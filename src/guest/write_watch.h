// Write watch: host stores into guest memory on the guest's behalf report a store to the one
// watched address before making it. Every such store site tests the address inline
// (vd_write_watch_store_check) and calls the hook only on a match; the hook only observes:
// it never changes, skips or delays the store. Stores made by translated guest code are not
// watched. Armed by the runtime variable "write_watch": ADDRESS (the first 8 stores, then
// only stores of zero or of the game's /GS cookie) or ADDRESS:VALUE (every store of VALUE).
#pragma once

#include <cstdint>

// The guest dword holding the game's /GS cookie (in the game executable's data).
inline constexpr uint32_t kProcessCookieAddress = 0x6F38F8;
inline constexpr uint32_t kWriteWatchPlainReports = 8;

// The watched guest address; 0 means off.
extern uint32_t vd_write_watch_addr;
void vd_write_watch_fire(uint32_t address, uint32_t value);

inline void vd_write_watch_store_check(uint32_t address, uint32_t value) {
  if (vd_write_watch_addr != 0 && vd_write_watch_addr == address) vd_write_watch_fire(address, value);
}

// Arms the watch from the text of "write_watch" (nothing for a null or empty text).
void x86_write_watch_arm(const char* text);
// Calls of the hook, and lines written.
uint32_t x86_write_watch_hits();
uint32_t x86_write_watch_reported();

namespace vd::native {
// Disarms and zeroes the counters (tests only).
void write_watch_reset_for_tests();
}  // namespace vd::native
