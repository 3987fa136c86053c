// Guest heap: the one arena of guest memory from which host code hands the game COM
// objects, vtables, buffers, thread-local blocks and call scratch (start-up places
// 192 MiB at 0x27000000). Boundary-tagged blocks with segregated free lists, all
// bookkeeping inside the arena except the list heads, their bitmap and the counters.
//
// Guest-visible block layout: an 8-byte header (tag 0x55EDB10C allocated / 0xF2EEB10C
// free; size word = payload bytes, a multiple of 8 and at least 16, with bit 0 set when the
// block before is free), then the 8-aligned payload. A free block keeps its next and
// previous list links in payload words 0 and 1 and repeats its size word in the payload's
// last word. Neighbouring free blocks are always merged.
//
// Strict: freeing a pointer the heap never returned, a double free or a damaged neighbour
// or list link ends the process with a message and the engine diagnostic dump. Running out
// of space is reported once and answered with 0. No lock of its own: callers hold the
// guest lock or run during start-up.
#pragma once

#include <cstdint>

inline constexpr uint32_t kGuestHeapBase = 0x27000000;
inline constexpr uint32_t kGuestHeapSize = 0x0C000000;
inline constexpr uint32_t kGuestHeapTagAllocated = 0x55EDB10C;
inline constexpr uint32_t kGuestHeapTagFree = 0xF2EEB10C;
inline constexpr int kGuestHeapClasses = 149;

// 0, or -1 (size not a multiple of 8 or under 0x10000: silently; the range cannot be
// mapped: after a message). The arena becomes one free block; the counters are kept.
int guest_heap_init(uint32_t base, uint32_t size);
uint32_t guest_malloc(uint32_t size);
void guest_free(uint32_t address);
uint32_t guest_realloc(uint32_t address, uint32_t size);

uint32_t guest_heap_base();
int guest_heap_contains(uint32_t address, uint32_t* base_out, uint32_t* size_out);
// 1 when the address lies anywhere in the payload of an allocated block.
int guest_heap_addr_is_live(uint32_t address);
void guest_heap_stats(uint32_t* allocated_bytes, uint32_t* free_bytes, uint32_t* blocks);
// The exit report line (info level).
void guest_heap_report();

struct GuestHeapCounters {
  uint32_t live;        // live allocations
  uint32_t used;        // payload + header bytes of allocated blocks
  uint32_t highwater;   // most bytes ever in use
  uint32_t failures;    // failed allocations
};
GuestHeapCounters guest_heap_counters();

namespace vd::guest {

// Owns one guest heap block and frees it when destroyed (0 = empty).
class GuestBlock {
 public:
  GuestBlock() = default;
  explicit GuestBlock(uint32_t address) : address_(address) {}
  static GuestBlock allocate(uint32_t size) { return GuestBlock(guest_malloc(size)); }
  ~GuestBlock() { reset(); }
  GuestBlock(const GuestBlock&) = delete;
  GuestBlock& operator=(const GuestBlock&) = delete;
  GuestBlock(GuestBlock&& other) noexcept : address_(other.release()) {}
  GuestBlock& operator=(GuestBlock&& other) noexcept {
    if (this != &other) {
      reset();
      address_ = other.release();
    }
    return *this;
  }

  uint32_t get() const { return address_; }
  explicit operator bool() const { return address_ != 0; }
  // Gives the block up without freeing it.
  uint32_t release() {
    uint32_t a = address_;
    address_ = 0;
    return a;
  }
  void reset(uint32_t address = 0) {
    if (address_ != 0 && address_ != address) guest_free(address_);
    address_ = address;
  }

 private:
  uint32_t address_ = 0;
};

}  // namespace vd::guest
