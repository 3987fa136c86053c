// Guest heap: boundary-tagged blocks in one guest arena, 149 segregated LIFO free lists
// with an occupancy bitmap, immediate merging of free neighbours.
#include "guest/guest_heap.h"

#include <cstdlib>
#include <cstring>

#include "cpu/guest_memory.h"
#include "guest/diag_dump.h"
#include "tarsel/log.h"

namespace {

// Carves one fixed guest arena into adjoining blocks and recycles them through lists sorted by
// size. A block starts with a tag word and a size word; a free one also keeps its two list links
// in the payload and a copy of its size in the last four bytes. guest_malloc unlinks a block and
// splits off what is left over, while guest_free joins the block with free neighbours before
// listing it again. List heads and the bitmap live in host memory, but tags, sizes and links are
// in memory the guest can write, so they are checked before use and damage ends the process.
constexpr uint32_t kHeader = 8;
// A free block needs 8 bytes for links and 4 for the size copy; 12 rounds up to 16 in steps of 8.
constexpr uint32_t kMinPayload = 16;
constexpr uint32_t kSmallLimit = 1024;  // payloads up to here have a class of their own
constexpr uint32_t kMinArena = 0x10000;
// Payload sizes are multiples of 8, which leaves the low three bits of the size word free. Bit 0
// says that the block just before this one is free.
constexpr uint32_t kPrevFree = 1;
constexpr uint32_t kSizeMask = ~7u;

uint32_t g_base = 0;
uint32_t g_size = 0;
uint32_t g_bin[kGuestHeapClasses];
// One bit for each class, set exactly while that class's list is not empty.
uint64_t g_binmap[3];

uint32_t g_live = 0;
uint32_t g_used = 0;
uint32_t g_highwater = 0;
uint32_t g_exhaustion_reported = 0;

// Computed in 64 bits, since an arena that reaches the top of the guest address space would wrap
// to 0 in 32.
uint64_t arena_end() { return uint64_t(g_base) + g_size; }

uint32_t load(uint32_t address) {
  uint32_t v;
  memcpy(&v, g_guest_memory_base + address, 4);
  return v;
}
void store(uint32_t address, uint32_t value) { memcpy(g_guest_memory_base + address, &value, 4); }

uint32_t tag_of(uint32_t h) { return load(h); }
uint32_t payload_of(uint32_t h) { return load(h + 4) & kSizeMask; }
uint32_t next_link(uint32_t h) { return load(h + 8); }
uint32_t prev_link(uint32_t h) { return load(h + 12); }

// Every check of the hot paths is inlined; only its failure leaves them.
[[noreturn, gnu::cold, gnu::noinline]] void fatal(const char* message, uint32_t pointer) {
  vd_log_error("guest_heap: %s (guest pointer 0x%08x)\n", message, pointer);
  x86_diag_dump();
  abort();
}

// Up to 1024 each multiple of 8 has its own class: 16 gives 0, 24 gives 1 and 1024 gives 126.
// Beyond that a class covers a power of two: 1032 to 2040 gives 127, and 2048 starts 128. The
// largest 32-bit size gives 148, the last of the 149.
int size_class(uint32_t payload) {
  if (payload <= kSmallLimit) return int(payload / 8) - 2;
  return (31 - __builtin_clz(payload)) + 117;
}

void bin_set(int c) { g_binmap[c / 64] |= 1ull << (c % 64); }
void bin_clear(int c) { g_binmap[c / 64] &= ~(1ull << (c % 64)); }

// The lowest non-empty class above c, or -1.
int bin_above(int c) {
  for (int w = (c + 1) / 64; w < 3; ++w) {
    uint64_t bits = g_binmap[w];
    // Only the first word examined can hold classes at or below c. For c = 10 the mask clears bits
    // 0 to 10; later words are used whole.
    if (w == (c + 1) / 64) bits &= ~0ull << ((c + 1) % 64);
    if (bits) return w * 64 + __builtin_ctzll(bits);
  }
  return -1;
}

// A block header address the arena could hold: inside it, 8-aligned, room for a free
// block's header and links.
[[gnu::always_inline]] inline bool plausible_header(uint32_t h) {
  return h >= g_base && uint64_t(h) + kHeader + kMinPayload <= arena_end() && (h - g_base) % 8 == 0;
}

// A free-list link read from guest memory: 0, or a free block's header.
[[gnu::always_inline]] inline void check_link(uint32_t link, uint32_t from) {
  if (link != 0 && (!plausible_header(link) || tag_of(link) != kGuestHeapTagFree)) {
    fatal("a free list link is damaged", from + kHeader);
  }
}

// The payload size of the free block at h as guest memory holds it: at least the least
// payload and inside the arena, or the heap stops (a damaged size word would pick a size
// class outside the table or reach past the arena).
[[gnu::always_inline]] inline uint32_t free_payload(uint32_t h) {
  uint32_t s = payload_of(h);
  if (s < kMinPayload || uint64_t(h) + kHeader + s > arena_end()) {
    fatal("a free block's size word is damaged", h + kHeader);
  }
  return s;
}

[[gnu::always_inline]] inline void unlink_block(uint32_t h) {
  uint32_t next = next_link(h);
  uint32_t prev = prev_link(h);
  // Both links are checked before any write, because they serve as store addresses just below.
  check_link(next, h);
  check_link(prev, h);
  // The class is derived from the size word, so a block must be unlinked before its size changes,
  // or the wrong list would be edited.
  int c = size_class(free_payload(h));
  if (prev) {
    store(prev + 8, next);
  } else {
    // A block without a predecessor must be the head of its class; anything else means that its
    // size or links are damaged.
    if (g_bin[c] != h) fatal("a free block is not where its list says", h + kHeader);
    g_bin[c] = next;
  }
  if (next) store(next + 12, prev);
  if (g_bin[c] == 0) bin_clear(c);
}

// Makes [h, h + 8 + s) one free block at the head of its list and tells the block after it.
[[gnu::always_inline]] inline void make_free(uint32_t h, uint32_t s) {
  store(h, kGuestHeapTagFree);
  // Stores the size with kPrevFree clear. That is right because neighbouring free blocks are
  // merged, so the block before a free one is in use.
  store(h + 4, s);
  // This copy in the block's last four bytes lets guest_free step back from the next block to this
  // header.
  store(h + 4 + s, s);
  int c = size_class(s);
  uint32_t old = g_bin[c];
  store(h + 8, old);
  store(h + 12, 0);
  if (old) store(old + 12, h);
  g_bin[c] = h;
  bin_set(c);
  uint64_t after = uint64_t(h) + kHeader + s;
  // The following block learns that its predecessor is free. A block that ends at the arena's end
  // has no follower to tell.
  if (after < arena_end()) store(uint32_t(after) + 4, load(uint32_t(after) + 4) | kPrevFree);
}

uint32_t fail(uint32_t requested) {
  ++g_exhaustion_reported;
  if (g_exhaustion_reported == 1) {
    vd_log_error("\n*** the guest heap is EXHAUSTED: %u bytes requested, and the arena is %u bytes at 0x%08x.\n    %lu "
                 "allocation(s) live, high-water %u bytes. The guest gets NULL from malloc, which is honest -- but a "
                 "game\n    that asks for more than it was given usually means the arena is too small, not that the "
                 "game is wrong.\n    Reported once; every later failure is silent.\n",
                 requested, g_size, g_base, static_cast<unsigned long>(g_live), g_highwater);
  }
  return 0;
}

// The allocated block of a payload address: its header, after the checks that every use
// of a caller's pointer needs.
[[gnu::always_inline]] inline uint32_t allocated_header(uint32_t p, bool for_realloc) {
  // The range is tested first, so that the header read below stays inside the arena.
  if (uint64_t(p) < uint64_t(g_base) + kHeader || p >= arena_end()) {
    fatal(for_realloc ? "realloc of a pointer outside the guest heap" : "free of a pointer outside the guest heap", p);
  }
  uint32_t h = p - kHeader;
  uint32_t tag = (h - g_base) % 8 == 0 ? tag_of(h) : 0;
  if (tag != kGuestHeapTagAllocated) {
    if (for_realloc) fatal("realloc of a pointer this heap never returned", p);
    if (tag == kGuestHeapTagFree) fatal("double free", p);
    fatal("free of a pointer this heap never returned (bad header)", p);
  }
  if (uint64_t(p) + payload_of(h) > arena_end() || payload_of(h) < kMinPayload) {
    fatal("the block's size word runs past the arena (damaged header)", p);
  }
  return h;
}

}  // namespace

int guest_heap_init(uint32_t base, uint32_t size) {
  if (size % 8 != 0 || size < kMinArena) return -1;
  if (guest_memory_map_fixed(base, size, kGuestProtRead | kGuestProtWrite) != 0) {
    vd_log_error("guest_heap: could not place a %u-byte arena at 0x%08x; guest allocations have nowhere to live\n",
                 size, base);
    return -1;
  }
  // The globals are set only after the mapping succeeded, so a failed call leaves the heap as it
  // was.
  g_base = base;
  g_size = size;
  memset(g_bin, 0, sizeof g_bin);
  memset(g_binmap, 0, sizeof g_binmap);
  // The whole arena starts as one free block: 0x10000 bytes give a payload of 0xFFF8, the rest
  // being its header.
  make_free(base, size - kHeader);
  return 0;
}

uint32_t guest_malloc(uint32_t n) {
  if (g_size == 0) fatal("malloc before the arena was created", 0);
  if (n > g_size) return fail(n);
  // Rounds up to a multiple of 8: a request for 20 bytes becomes 24, and one for 0 is raised to
  // the least payload of 16 below.
  uint32_t f = uint32_t((uint64_t(n) + 7) & kSizeMask);
  if (f < kMinPayload) f = kMinPayload;
  int c = size_class(f);
  uint32_t h = 0;
  if (f <= kSmallLimit) {
    // A small class holds a single size, so its head fits without a search. Larger classes mix
    // sizes and are searched for the first block that is big enough.
    h = g_bin[c];
  } else {
    // A list cannot hold more blocks than fit in the arena: more means a damaged link loop.
    uint32_t steps = g_size / (kHeader + kMinPayload);
    for (uint32_t at = g_bin[c]; at != 0; at = next_link(at)) {
      check_link(at, at);
      if (steps-- == 0) fatal("a free list link is damaged", at + kHeader);
      if (payload_of(at) >= f) {
        h = at;
        break;
      }
    }
  }
  if (h == 0) {
    // Any block in a higher class is larger than f, so the head of the nearest such list can be
    // taken without comparing sizes.
    int above = bin_above(c);
    if (above < 0) return fail(f);
    h = g_bin[above];
  }
  check_link(h, h);
  // Must run while the block's size word and links are still intact, before the split rewrites
  // them.
  unlink_block(h);
  store(h, kGuestHeapTagAllocated);
  uint32_t t = payload_of(h);
  // 24 is a header plus the least payload, the smallest remainder that can be a block. With f =
  // 40, a 64-byte payload splits and leaves 16, while a 56-byte one is handed out whole.
  if (uint64_t(t) >= uint64_t(f) + 24) {
    store(h + 4, f);
    make_free(h + kHeader + f, t - f - kHeader);
  } else {
    f = t;
    store(h + 4, t);
    uint64_t after = uint64_t(h) + kHeader + t;
    // The follower's flag must be cleared here, or freeing that block later would read live data
    // as the size of a free neighbour.
    if (after < arena_end()) store(uint32_t(after) + 4, load(uint32_t(after) + 4) & ~kPrevFree);
  }
  ++g_live;
  // Counts the header and the payload actually given, not the bytes requested; guest_free
  // subtracts the same amount.
  g_used += f + kHeader;
  if (g_used > g_highwater) g_highwater = g_used;
  return h + kHeader;
}

void guest_free(uint32_t p) {
  if (p == 0) return;
  uint32_t h = allocated_header(p, false);
  uint32_t s = payload_of(h);
  // Read now because make_free rewrites the size word without the flag.
  bool prev_free = (load(h + 4) & kPrevFree) != 0;
  if (g_live) --g_live;
  g_used = g_used >= s + kHeader ? g_used - (s + kHeader) : 0;
  // Marked free even if the block is about to merge into its predecessor, so a repeated free is
  // reported as a double free while this word is not yet overwritten.
  store(h, kGuestHeapTagFree);

  uint64_t after = uint64_t(p) + s;
  if (after + kHeader <= arena_end() && tag_of(uint32_t(after)) == kGuestHeapTagFree) {
    uint32_t next = uint32_t(after);
    if (payload_of(next) < kMinPayload || after + kHeader + payload_of(next) > arena_end())
      fatal("free found a corrupt neighbour after this block", p);
    // The neighbour leaves its list before the merge. Unlinking does not touch its size word, so
    // the size can still be added afterwards.
    unlink_block(next);
    s += payload_of(next) + kHeader;
  }
  if (!prev_free) {
    make_free(h, s);
    return;
  }
  // A block before this one takes at least 24 bytes, so a header closer to the base cannot have
  // one.
  if (h < uint64_t(g_base) + kHeader + kMinPayload) fatal("free found a corrupt neighbour before this block", p);
  // p - 12 is the last word before this block's header, where a free predecessor keeps its size
  // copy.
  uint32_t prev_payload = load(p - 12) & kSizeMask;
  uint64_t prev = uint64_t(p) - 16 - prev_payload;
  // The copied size is only a claim. It must lead to an aligned free header inside the arena, and
  // that header's own size must end exactly at h.
  if (prev_payload < kMinPayload || uint64_t(p) < 16 + uint64_t(prev_payload) || prev < g_base ||
      (prev - g_base) % 8 != 0 || tag_of(uint32_t(prev)) != kGuestHeapTagFree ||
      prev + kHeader + payload_of(uint32_t(prev)) != h) {
    fatal("free found a corrupt neighbour before this block", p);
  }
  unlink_block(uint32_t(prev));
  // The freed block's header becomes payload too: 16 bytes before and 32 here merge into 56.
  make_free(uint32_t(prev), prev_payload + kHeader + s);
}

uint32_t guest_realloc(uint32_t p, uint32_t n) {
  if (p == 0) return guest_malloc(n);
  if (n == 0) {
    guest_free(p);
    return 0;
  }
  uint32_t h = allocated_header(p, true);
  uint32_t old = payload_of(h);
  // Shrinking keeps the pointer and the whole block, so no bytes go back to the heap.
  if (old >= n) return p;
  // The new block is taken before the old one is released. If that fails, 0 is returned and the
  // old block stays valid with its contents.
  uint32_t q = guest_malloc(n);
  if (q == 0) return 0;
  // Copies the full old payload, which is smaller than n here and so fits. The bytes past it are
  // left as the new block holds them.
  memmove(g_guest_memory_base + q, g_guest_memory_base + p, old);
  guest_free(p);
  return q;
}

uint32_t guest_heap_base() { return g_base; }

// Tests the arena's range only, so headers and free blocks count as contained. Either output
// pointer may be null.
int guest_heap_contains(uint32_t address, uint32_t* base_out, uint32_t* size_out) {
  if (g_size == 0 || address < g_base || address >= arena_end()) return 0;
  if (base_out) *base_out = g_base;
  if (size_out) *size_out = g_size;
  return 1;
}

namespace {
// Walks the blocks from the base; fn(header, tag, payload) returns false to stop.
template <typename Fn>
void walk(Fn fn) {
  if (g_size == 0) return;
  uint64_t h = g_base;
  while (h + kHeader <= arena_end()) {
    uint32_t tag = tag_of(uint32_t(h));
    // Without a known tag the next header cannot be located, so the walk ends quietly and its
    // callers see only the blocks up to there.
    if (tag != kGuestHeapTagAllocated && tag != kGuestHeapTagFree) return;
    uint32_t payload = payload_of(uint32_t(h));
    if (!fn(uint32_t(h), tag, payload)) return;
    uint64_t next = h + kHeader + payload;
    if (next <= h) return;
    h = next;
  }
}
}  // namespace

int guest_heap_addr_is_live(uint32_t address) {
  int live = 0;
  walk([&](uint32_t h, uint32_t tag, uint32_t payload) {
    if (address < h) return false;
    if (uint64_t(address) < uint64_t(h) + kHeader + payload) {
      // Header bytes and free blocks are not live, but padding that guest_malloc added to a
      // request is.
      live = tag == kGuestHeapTagAllocated && address >= h + kHeader;
      return false;
    }
    return true;
  });
  return live;
}

// Sums payloads only, so the headers are in neither total. A fresh 0x10000-byte arena reports 0
// allocated, 0xFFF8 free and one block.
void guest_heap_stats(uint32_t* allocated_bytes, uint32_t* free_bytes, uint32_t* blocks) {
  uint32_t allocated = 0, free_total = 0, count = 0;
  walk([&](uint32_t, uint32_t tag, uint32_t payload) {
    (tag == kGuestHeapTagAllocated ? allocated : free_total) += payload;
    ++count;
    return true;
  });
  if (allocated_bytes) *allocated_bytes = allocated;
  if (free_bytes) *free_bytes = free_total;
  if (blocks) *blocks = count;
}

void guest_heap_report() {
  // Guards the division for a report made before the arena exists.
  double percent = g_size ? 100.0 * double(g_highwater) / double(g_size) : 0.0;
  vd_log_info("  guest heap: %u of %u bytes in use, high-water %u (%.0f%% of the arena), %lu live allocation(s)\n",
              g_used, g_size, g_highwater, percent, static_cast<unsigned long>(g_live));
}

GuestHeapCounters guest_heap_counters() { return {g_live, g_used, g_highwater, g_exhaustion_reported}; }
