// Guest thread stacks with guard pages (see guest_stacks.h).
#include "guest/guest_stacks.h"

#include <atomic>

#include "cpu/guest_memory.h"
#include "guest/pe_image.h"
#include "guest/threads.h"

namespace vd::native {
namespace {

// A non-zero low marks the record as taken; the other fields count only after an acquire load of
// low has returned non-zero.
struct StackRecord {
  std::atomic<uint32_t> low;  // 0: free
  uint32_t high;
  uint32_t tid;
  int is_main;
};

StackRecord g_stacks[kGuestStackRecords];
uint32_t g_image_reserve = 0;

// The 64-bit sum cannot wrap for 32-bit sizes. The cap 0xFFFF0000 is the largest 64 KiB multiple a
// uint32_t holds; with a 64 KiB step 0x12345 becomes 0x20000.
uint32_t round_up(uint64_t value, uint64_t to) {
  uint64_t r = (value + to - 1) / to * to;
  return r > 0xFFFF0000u ? 0xFFFF0000u : uint32_t(r);
}

}  // namespace

void guest_stack_set_image_reserve(uint32_t bytes) { g_image_reserve = bytes; }

uint32_t guest_stack_image_reserve() {
  return g_image_reserve ? round_up(g_image_reserve, kStackReserveGranularity) : kDefaultGuestStack;
}

uint32_t guest_stack_reserve_of_image(uint32_t base) {
  PeGuestImage image(base);
  uint32_t reserve = 0;
  if (!image.valid() || !image.header32(kPeSizeOfStackReserve, &reserve)) return 0;
  return reserve;
}

uint32_t guest_stack_map(uint32_t bytes) {
  uint32_t at = 0;
  uint64_t total = uint64_t(bytes) + kGuestStackGuardBytes;
  if (bytes == 0 || guest_memory_map_any(kThreadStackArenaLow, kThreadStackArenaHigh, kStackReserveGranularity, total,
                                         kGuestProtRead | kGuestProtWrite, &at) != 0)
    return 0;
  if (guest_memory_protect(at, kGuestStackGuardBytes, 0) != 0) {
    guest_memory_release(at, total);
    return 0;
  }
  // The guard page comes first in the mapping, so one placed at 0x35000000 gives a stack low of
  // 0x35001000. guest_stack_unmap subtracts the page again and needs the same byte count.
  return at + kGuestStackGuardBytes;
}

void guest_stack_unmap(uint32_t low, uint32_t bytes) {
  if (low < kGuestStackGuardBytes || bytes == 0) return;
  guest_memory_release(low - kGuestStackGuardBytes, uint64_t(bytes) + kGuestStackGuardBytes);
}

void guest_stack_note(uint32_t low, uint32_t bytes, uint32_t tid, bool is_main) {
  for (StackRecord& r : g_stacks) {
    uint32_t free_slot = 0;
    if (r.low.load(std::memory_order_acquire) != 0) continue;
    r.high = low + bytes;
    r.tid = tid;
    r.is_main = is_main ? 1 : 0;
    // low is stored last, with release order, so a reader that sees it also sees the fields above.
    // With no record free, the stack stays unnoted.
    if (r.low.compare_exchange_strong(free_slot, low, std::memory_order_release)) return;
  }
}

void guest_stack_forget(uint32_t low) {
  for (StackRecord& r : g_stacks)
    if (r.low.load(std::memory_order_acquire) == low) r.low.store(0, std::memory_order_release);
}

bool guest_stack_guard_hit(uint32_t address, GuestStackOwner* out) {
  for (const StackRecord& r : g_stacks) {
    uint32_t low = r.low.load(std::memory_order_acquire);
    // The first test skips free records and keeps the subtraction from wrapping.
    if (low < kGuestStackGuardBytes || address >= low || address < low - kGuestStackGuardBytes) continue;
    if (out) *out = GuestStackOwner{r.tid, r.is_main, low, r.high};
    return true;
  }
  return false;
}

bool guest_stack_overlaps(uint32_t address, uint64_t length, GuestStackOwner* out) {
  for (const StackRecord& r : g_stacks) {
    uint32_t low = r.low.load(std::memory_order_acquire);
    if (low < kGuestStackGuardBytes) continue;
    // Both ranges are half-open and the sum is 64-bit, so it cannot wrap at 4 GiB. With low
    // 0x35001000, 0x100 bytes at 0x34FFFF00 stop just short of the guard page; 0x101 bytes reach
    // it.
    if (address < r.high && uint64_t(address) + length > low - kGuestStackGuardBytes) {
      if (out) *out = GuestStackOwner{r.tid, r.is_main, low, r.high};
      return true;
    }
  }
  return false;
}

void guest_stacks_reset_for_tests() {
  g_image_reserve = 0;
  for (StackRecord& r : g_stacks) r.low.store(0);
}

}  // namespace vd::native
