// Guest address space: one 4 GiB host reservation (plus a never-accessible guard page) in
// which guest address A lives at host base + A, a state byte per 4 KiB guest page, host
// protection that follows the guest pages, one remap observer told of every map, protect
// and release before the page states change, and page-tested reads for addresses that come
// from the guest.
//
// Page state byte: bit 7 mapped, bits 0-2 guest protection (1 read, 2 write, 4 execute).
// Ranges need not be page-aligned: every operation works on the whole pages it touches.
#pragma once

#include <cstdint>

inline constexpr uint32_t kGuestPageSize = 4096;
inline constexpr uint32_t kGuestPageCount = 0x100000;
inline constexpr uint8_t kGuestPageMapped = 0x80;
inline constexpr uint8_t kGuestProtRead = 1;
inline constexpr uint8_t kGuestProtWrite = 2;
inline constexpr uint8_t kGuestProtExec = 4;
// guest_memory_run reports the layout only below this address.
inline constexpr uint32_t kGuestRunLimit = 0x35000000;

enum GuestMemoryRemapCause : uint32_t {
  kGuestRemapMap = 0,
  kGuestRemapProtect = 1,
  kGuestRemapRelease = 2,
};

struct GuestMemoryWindow {
  uint8_t* host_base;
  uint32_t size;               // 0xFFFFFFFF
  const uint8_t* page_access;  // null: page state is not given to the CPU core's view
  uint32_t page_access_shift;  // 0
  uint32_t guard_bytes;        // the host page size
};

struct GuestMemoryRemapCounts {
  uint64_t calls[3];  // by GuestMemoryRemapCause
  uint64_t pages[3];
};

struct GuestRegionUse {
  uint64_t highest_touched_end;  // guest address just past the last page ever mapped; 0 none
  uint32_t touched_pages;        // pages ever mapped
  uint32_t mapped_pages;         // pages mapped now
};

typedef void (*GuestMemoryRemapObserver)(uint32_t start, uint32_t length);

// Host pointer to guest address 0; null until the arena exists.
extern uint8_t* g_guest_memory_base;

namespace vd::native {
struct GuestArena {
  uint8_t* base;
  uint32_t host_page_size;
  uint32_t guard_bytes;
};
// Reserves 4 GiB + one host page with no access. 0 filled; -1 (logged, errno set).
int guest_arena_acquire(GuestArena* arena);
}  // namespace vd::native

int guest_memory_init();
GuestMemoryWindow guest_memory_window();
int guest_memory_host_address(const void* host, uint32_t* guest_out);

int guest_memory_map_fixed(uint32_t address, uint64_t size, int protection);
int guest_memory_map_any(uint32_t low, uint32_t high, uint64_t alignment, uint64_t size, int protection,
                         uint32_t* address_out);
int guest_memory_protect(uint32_t address, uint64_t size, int protection);
int guest_memory_release(uint32_t address, uint64_t size);

// Page-tested access: every page of the range mapped with the needed bit (read: 0x81,
// write: 0x82). A zero size, a range past 4 GiB or a null buffer fails; nothing is copied.
bool guest_memory_is_readable(uint32_t address, uint64_t size);
bool guest_memory_is_writable(uint32_t address, uint64_t size);
int guest_memory_try_read(uint32_t address, void* destination, uint64_t length);
int guest_memory_try_write(uint32_t address, const void* source, uint64_t length);

// The page tables behind those tests, for the in-page forms below (read only; written by
// guest_memory.cpp alone).
namespace guest_memory_tables {
extern uint8_t g_pages[kGuestPageCount];
extern uint8_t g_watched[kGuestPageCount];
}  // namespace guest_memory_tables

// The same tests for a range inside one guest page, inlined for host code on hot paths:
// true when the full test would answer true with nothing to do (for a write: the page holds
// no translated code to open). false means only "ask the full test". A range inside one
// page is 1 to 4096 bytes that end in the page they start in (so never past 4 GiB).
__attribute__((always_inline)) inline bool guest_memory_in_one_page(uint32_t address, uint32_t size) {
  return size - 1 < kGuestPageSize && (address & (kGuestPageSize - 1)) <= kGuestPageSize - size;
}
// One guest page (by number) readable; writable with nothing to do (no translated code).
__attribute__((always_inline)) inline bool guest_memory_page_readable(uint32_t page) {
  const uint8_t need = kGuestPageMapped | kGuestProtRead;
  return (__atomic_load_n(&guest_memory_tables::g_pages[page], __ATOMIC_RELAXED) & need) == need;
}
__attribute__((always_inline)) inline bool guest_memory_page_writable(uint32_t page) {
  const uint8_t need = kGuestPageMapped | kGuestProtWrite;
  return (__atomic_load_n(&guest_memory_tables::g_pages[page], __ATOMIC_RELAXED) & need) == need &&
         __atomic_load_n(&guest_memory_tables::g_watched[page], __ATOMIC_RELAXED) == 0;
}
__attribute__((always_inline)) inline bool guest_memory_readable_in_page(uint32_t address, uint32_t size) {
  return guest_memory_in_one_page(address, size) && guest_memory_page_readable(address / kGuestPageSize);
}
__attribute__((always_inline)) inline bool guest_memory_writable_in_page(uint32_t address, uint32_t size) {
  return guest_memory_in_one_page(address, size) && guest_memory_page_writable(address / kGuestPageSize);
}
// Both at once, with one look at the page's state.
__attribute__((always_inline)) inline bool guest_memory_read_writable_in_page(uint32_t address, uint32_t size) {
  const uint32_t page = address / kGuestPageSize;
  const uint8_t need = kGuestPageMapped | kGuestProtRead | kGuestProtWrite;
  return guest_memory_in_one_page(address, size) &&
         (__atomic_load_n(&guest_memory_tables::g_pages[page], __ATOMIC_RELAXED) & need) == need &&
         __atomic_load_n(&guest_memory_tables::g_watched[page], __ATOMIC_RELAXED) == 0;
}
// The in-page form first, then the full test.
inline bool guest_memory_readable_quick(uint32_t address, uint32_t size) {
  return guest_memory_readable_in_page(address, size) || guest_memory_is_readable(address, size);
}
inline bool guest_memory_writable_quick(uint32_t address, uint32_t size) {
  return guest_memory_writable_in_page(address, size) || guest_memory_is_writable(address, size);
}

// base + address without a page test; null with errno EFAULT for address 0, a size of
// 2^32 or more, or a range that passes 2^32.
void* guest_memory_span(uint32_t address, uint64_t size);

uint32_t guest_memory_run(uint32_t address, int* mapped_out);
GuestRegionUse guest_memory_region_use(uint32_t low, uint32_t high);
// The state byte of the page holding the address (read without the lock).
uint8_t guest_memory_page_state(uint32_t address);
// Moves on with every change of any page's state (map, protect, release): a page test
// made at one generation still holds while the generation is the same.
uint64_t guest_memory_state_generation();

void guest_memory_set_remap_observer(GuestMemoryRemapObserver observer);
GuestMemoryRemapCounts guest_memory_remap_counts();
const char* guest_memory_remap_cause_name(uint32_t cause);

// Write detection over translated code. A page whose bytes some translated block was made
// from is watched: while it is, its host page loses write access even where the guest may
// write, so the first write to it faults. The fault (guest_memory_code_write_fault, from the
// SIGSEGV handler) and the host-side checked writes (guest_memory_is_writable and
// guest_memory_try_write open the pages they pass) tell the code-write observer the page,
// which drops the page's blocks, and then give the page its own protection back; the write
// then goes ahead. Mapping, protecting or releasing a range ends its watch (the remap
// observer drops the blocks there).
typedef void (*GuestCodeWriteObserver)(uint32_t start, uint32_t length);
void guest_memory_set_code_write_observer(GuestCodeWriteObserver observer);
// Watches every mapped page of the range (blocks were made from its bytes).
void guest_memory_watch_code(uint32_t address, uint64_t size);
// Whether the page holding the address is watched.
bool guest_memory_code_watched(uint32_t address);
// Ends the watch on the range's watched pages, telling the observer first.
void guest_memory_open_code(uint32_t address, uint64_t size);
// For the SIGSEGV handler: 1 when a write to host address `host` faulted only because its
// guest page is watched and the guest may write it; the page is then open again and the
// faulting store may run again. 0 for every other fault. Async-signal-safe.
int guest_memory_code_write_fault(const void* host);
struct GuestCodeWriteCounts {
  uint64_t faults;         // writes of translated code that faulted and went on
  uint64_t host_opens;     // watched pages opened by host-side checked writes
  uint64_t pages_watched;  // pages ever watched
  uint64_t watched_now;    // pages watched now
};
GuestCodeWriteCounts guest_memory_code_write_counts();

// Reads through the kernel's guarded copy of this process's memory: an unmapped or
// inaccessible address fails instead of faulting. Guest address 0 always fails.
int x86_peek(uint32_t address, void* buffer, uint64_t size);
int x86_peek32(uint32_t address, uint32_t* value);
