// Guest thread stacks: every stack, the main thread's and each created thread's, is as large
// as the program image's header asks (SizeOfStackReserve; a thread's own larger size wins)
// and has a no-access guard page just below it, so a thread that runs off its stack faults
// there instead of writing over whatever lies below. The stacks are noted here so that the
// fault report can name the thread whose guard page was hit.
#pragma once

#include <cstdint>

namespace vd::native {

inline constexpr uint32_t kGuestStackGuardBytes = 4096;
// Created threads' stacks are mapped here, at 64 KiB boundaries.
inline constexpr uint32_t kThreadStackArenaLow = 0x35000000;
inline constexpr uint32_t kThreadStackArenaHigh = 0x40000000;
// The main stack keeps its top at 0x26100000 and grows down into the VirtualAlloc window:
// at most this much of it.
inline constexpr uint32_t kMainStackReserveMax = 0x01000000;
inline constexpr uint32_t kStackReserveGranularity = 0x10000;
inline constexpr int kGuestStackRecords = 32;

// The reserve the program image asks (0: none read), and the size every stack gets from it:
// rounded up to 64 KiB, 0x40000 when no image asked.
void guest_stack_set_image_reserve(uint32_t bytes);
uint32_t guest_stack_image_reserve();
// Reads SizeOfStackReserve from the PE headers of the image mapped at base; 0 when unreadable.
uint32_t guest_stack_reserve_of_image(uint32_t base);

// Maps a stack of `bytes` (a multiple of 4096) with its guard page below it in the
// thread-stack arena; the stack's lowest address, 0 when there is no room.
uint32_t guest_stack_map(uint32_t bytes);
// Unmaps a stack from guest_stack_map (its guard page too).
void guest_stack_unmap(uint32_t low, uint32_t bytes);

// Notes a stack [low, low + bytes) of a thread for the fault report; forget drops it.
void guest_stack_note(uint32_t low, uint32_t bytes, uint32_t tid, bool is_main);
void guest_stack_forget(uint32_t low);

struct GuestStackOwner {
  uint32_t tid;
  int is_main;
  uint32_t low;
  uint32_t high;
};
// Whether the guest address lies in the guard page of a noted stack, and whose it is.
// Async-signal-safe (a fixed table read without a lock).
bool guest_stack_guard_hit(uint32_t address, GuestStackOwner* out);
// Whether [address, address + length) reaches into a noted stack or its guard page, and whose.
bool guest_stack_overlaps(uint32_t address, uint64_t length, GuestStackOwner* out);

// Forgets the image reserve and every noted stack (tests only).
void guest_stacks_reset_for_tests();

}  // namespace vd::native
