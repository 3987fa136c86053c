// Guest memory view: bounds, page-access bytes and sparse maps behind every checked access.
#include "cpu/mem_view.h"

#include <cstdlib>
#include <cstring>

#include "cpu/guest_memory.h"

namespace {

// Turns guest address ranges into host pointers once bounds and permissions have been checked.
// span_at takes its answer from a sparse map, from a view's page bytes or from the guest arena's
// page states, and the x86p_mem functions build on it. Byte reads and writes first look for one
// contiguous host range; failing that, they prove the whole range and then move it span by span.
// The copy and fill helpers return 0 before touching memory when their direct route does not
// apply. The sparse functions keep entries sorted by guest start and free of overlaps, which the
// lookups depend on.
constexpr uint64_t kSpaceEnd = 1ull << 32;
constexpr uint64_t kSparseFirstCapacity = 16;

// One observer serves every view in the process. While it is set, the copy and fill helpers refuse
// to run, since only x86p_mem_write_bytes reports to it.
X86pWriteObserver g_write_observer = nullptr;
void* g_write_observer_user = nullptr;

uint64_t min3(uint64_t a, uint64_t b, uint64_t c) {
  uint64_t m = a < b ? a : b;
  return m < c ? m : c;
}

// Index of the entry holding the address, or -1.
int64_t sparse_find(const X86pSparseMap* map, uint32_t address) {
  // With entries starting at 0x1000 and 0x3000, address 0x2000 moves hi to 1, then lo to 1, so
  // entry 0 is the only candidate. The search relies on the entries being sorted and disjoint.
  uint64_t lo = 0, hi = map->count;  // first entry with a start above the address
  while (lo < hi) {
    uint64_t mid = (lo + hi) / 2;
    if (map->entries[mid].guest_start > address)
      hi = mid;
    else
      lo = mid + 1;
  }
  if (lo == 0) return -1;
  const X86pSparseEntry& e = map->entries[lo - 1];
  // The candidate starts at or below the address, so the subtraction cannot wrap. An address in
  // the gap after the entry fails here.
  if (uint64_t(address) - e.guest_start >= e.length) return -1;
  return int64_t(lo - 1);
}

// The accessible span at one address: how many bytes from it (at most length) allow the
// access, and their host address.
uint32_t span_at(const X86pMem* mem, uint32_t address, uint32_t length, uint32_t access, uint8_t** host_out) {
  // Access is a two-bit mask, so values from 4 up are refused. A result of 0 stands both for bad
  // arguments and for an address that denies the access.
  if (!mem || access >= 4 || length == 0) return 0;
  if (mem->sparse) return x86p_sparse_span_access(mem->sparse, address, length, access, host_out);
  if (mem->size == 0 || address < mem->guest_base) return 0;
  uint64_t offset = uint64_t(address) - mem->guest_base;
  if (offset >= mem->size) return 0;
  // Three limits apply: the end of the view, the request and the end of the 32-bit space. The
  // result never exceeds length, so the narrowing at the return loses nothing.
  uint64_t n = min3(mem->size - offset, length, kSpaceEnd - address);
  if (mem->page_access) {
    uint32_t shift = mem->page_access_shift;
    uint64_t page_bytes = 1ull << shift;
    uint64_t page = offset >> shift;
    // Rounds up so that a partial last page counts: size 0x2800 with shift 12 gives 3 pages. Pages
    // are numbered from guest_base, not from guest address 0.
    uint64_t pages = (uint64_t(mem->size) + page_bytes - 1) >> shift;
    auto allows = [&](uint64_t p) {
      uint8_t b = mem->page_access[p];
      // A zero byte denies the page even when the caller asks for access 0.
      return b != 0 && (b & access) == access;
    };
    if (!allows(page)) return 0;
    // The first page contributes only what lies after the offset: 0x1F00 in 4 KiB pages gives
    // 0x100. Each further allowed page adds a full page, and the excess over n is cut off
    // afterwards.
    uint64_t run = page_bytes - (offset & (page_bytes - 1));
    for (uint64_t p = page + 1; run < n && p < pages && allows(p); p++) run += page_bytes;
    if (run < n) n = run;
  } else if (mem->host_base == g_guest_memory_base && mem->guest_base == 0 && g_guest_memory_base) {
    // The view over the whole guest arena carries no page bytes (translated code relies on
    // the host protection and the guard page), so the accesses made here on the guest's
    // behalf test the arena's own page states: an unmapped or inaccessible page is a failed
    // access the caller reports as the guest's fault, not a fault in host code.
    // The state bytes are read in place (as guest_memory_page_state does): this test runs
    // for every string instruction and host-side access the guest asks for.
    const uint32_t want = kGuestPageMapped | access;
    auto allows = [&](uint64_t a) {
      const uint8_t state =
          __atomic_load_n(&guest_memory_tables::g_pages[uint32_t(a) / kGuestPageSize], __ATOMIC_RELAXED);
      // The mapped bit is part of the wanted mask, so an unmapped page fails even for access 0.
      return (state & want) == want;
    };
    if (!allows(address)) return 0;
    uint64_t run = kGuestPageSize - (address & (kGuestPageSize - 1));
    for (uint64_t a = uint64_t(address) + run; run < n && allows(a); a += kGuestPageSize) run += kGuestPageSize;
    if (run < n) n = run;
  }
  // A view with neither page bytes nor the arena's base gets here on bounds alone. The pointer is
  // written only on success, and callers that just count bytes pass null.
  if (host_out) *host_out = mem->host_base + offset;
  return uint32_t(n);
}

// Bytes covered by consecutive spans from the address, stopping at the first gap or 2^32.
uint64_t covered(const X86pMem* mem, uint32_t address, uint32_t length, uint32_t access) {
  uint64_t done = 0;
  while (done < length) {
    // The 64-bit sum keeps a range from wrapping to address 0. In a view that reaches the top,
    // 0xFFFFFFF0 with length 0x20 covers 0x10 bytes and then stops.
    uint64_t at = uint64_t(address) + done;
    if (at >= kSpaceEnd) break;
    uint32_t n = span_at(mem, uint32_t(at), uint32_t(length - done), access, nullptr);
    if (n == 0) break;
    done += n;
  }
  return done;
}

// The host range of a whole guest range in one piece, or null.
uint8_t* one_piece(const X86pMem* mem, uint32_t address, uint32_t length, uint32_t access) {
  uint8_t* host = nullptr;
  // A sparse view needs the resolver because span_at ends at the first entry's edge, while one
  // mapping may be split into several entries that still adjoin in host memory. The caller must
  // have ruled out a null mem.
  if (mem->sparse) return x86p_sparse_resolve(mem->sparse, address, length, access, &host) ? host : nullptr;
  return span_at(mem, address, length, access, &host) == length ? host : nullptr;
}

// Capacity goes 16, 32, 64 and so on. On failure the map is unchanged, as realloc keeps the old
// block; on success earlier pointers into entries are stale.
bool sparse_grow(X86pSparseMap* map) {
  uint64_t cap = map->capacity == 0 ? kSparseFirstCapacity : map->capacity * 2;
  // The first test catches the doubling wrapping around, the second the byte count doing so.
  if (cap < map->capacity || cap > UINT64_MAX / sizeof(X86pSparseEntry)) return false;
  void* grown = realloc(map->entries, cap * sizeof(X86pSparseEntry));
  if (!grown) return false;
  map->entries = static_cast<X86pSparseEntry*>(grown);
  map->capacity = cap;
  return true;
}

// Cuts [start, start + length) out of the map (unmap) or gives it a new access (protect).
int sparse_change(X86pSparseMap* map, uint32_t start, uint32_t length, bool protect, uint32_t access) {
  // The result is built in a new array that replaces the old one only at the end, so each failure
  // leaves the map as it was.
  if (!map || access >= 4 || length == 0) return 0;
  uint64_t end = uint64_t(start) + length;
  if (end > kSpaceEnd) return 0;
  // Protection needs the whole range mapped, so this walk rejects a gap before anything is built.
  // Unmapping skips the walk and accepts gaps.
  if (protect) {
    uint64_t at = start;
    while (at < end) {
      int64_t i = sparse_find(map, uint32_t(at));
      if (i < 0) return 0;
      uint64_t entry_end = uint64_t(map->entries[i].guest_start) + map->entries[i].length;
      at = entry_end < end ? entry_end : end;
    }
  }
  // Two extra slots are enough: entries are disjoint, so at most one crosses each end of the
  // range. The worst case is a range strictly inside one entry, which turns 1 entry into 3.
  uint64_t slots = map->count + 2;
  if (slots < map->count || slots > UINT64_MAX / sizeof(X86pSparseEntry)) return 0;
  auto* out = static_cast<X86pSparseEntry*>(malloc(slots * sizeof(X86pSparseEntry)));
  if (!out) return 0;
  uint64_t n = 0;
  for (uint64_t i = 0; i < map->count; i++) {
    const X86pSparseEntry& e = map->entries[i];
    uint64_t e_start = e.guest_start, e_end = e_start + e.length;
    if (e_end <= start || e_start >= end) {
      out[n++] = e;
      continue;
    }
    // Protecting 0x2000 to 0x3000 in an entry from 0x1000 to 0x4000 gives three pieces of 0x1000
    // bytes, with host offsets 0, 0x1000 and 0x2000. Going left, middle, right keeps the output
    // sorted.
    if (e_start < start) {
      X86pSparseEntry piece = e;
      piece.length = uint32_t(start - e_start);
      out[n++] = piece;
    }
    if (protect) {
      uint64_t lo = e_start > start ? e_start : start;
      uint64_t hi = e_end < end ? e_end : end;
      X86pSparseEntry piece = e;
      piece.guest_start = uint32_t(lo);
      piece.length = uint32_t(hi - lo);
      piece.host = e.host + (lo - e_start);
      // Only the access changes. The piece keeps the mapping_id copied from its entry, which lets
      // x86p_sparse_resolve join the pieces again.
      piece.access = access;
      out[n++] = piece;
    }
    if (e_end > end) {
      X86pSparseEntry piece = e;
      piece.guest_start = uint32_t(end);
      piece.length = uint32_t(e_end - end);
      piece.host = e.host + (end - e_start);
      out[n++] = piece;
    }
  }
  // The old array can go only now, because the loop reads its entries by reference.
  free(map->entries);
  map->entries = out;
  map->count = n;
  map->capacity = slots;
  return 1;
}

}  // namespace

// Reports the first span only. In a sparse view a short result can mean that another entry
// continues the range, so callers must ask again from where it ended.
uint32_t x86p_mem_span(const X86pMem* mem, uint32_t address, uint32_t length, uint32_t access, uint8_t** host_out) {
  return span_at(mem, address, length, access, host_out);
}

// Unlike x86p_mem_span, this continues across adjoining sparse entries even when their host memory
// is apart.
uint32_t x86p_mem_readable_span(const X86pMem* mem, uint32_t address, uint32_t length) {
  return uint32_t(covered(mem, address, length, kX86pAccessRead));
}

int x86p_mem_accessible(const X86pMem* mem, uint32_t address, uint32_t length, uint32_t access) {
  if (!mem || length == 0 || access >= 4 || uint64_t(address) + length > kSpaceEnd) return 0;
  return covered(mem, address, length, access) == length ? 1 : 0;
}

// Can fail on a range that is fully readable but lies in separate host pieces; x86p_mem_read_bytes
// handles that case. On failure host_out is left alone.
int x86p_mem_resolve(const X86pMem* mem, uint32_t address, uint32_t length, uint8_t** host_out) {
  if (!mem || length == 0 || !host_out) return 0;
  uint8_t* host = one_piece(mem, address, length, kX86pAccessRead);
  if (!host) return 0;
  *host_out = host;
  return 1;
}

int x86p_mem_ok(const X86pMem* mem, uint32_t address, uint32_t size) {
  if (size != 1 && size != 2 && size != 4) return 0;
  return x86p_mem_accessible(mem, address, size, kX86pAccessRead);
}

int x86p_mem_read_bytes(const X86pMem* mem, uint32_t address, void* destination, uint32_t length) {
  if (!mem || !destination || length == 0) return 0;
  if (uint8_t* host = one_piece(mem, address, length, kX86pAccessRead)) {
    memcpy(destination, host, length);
    return 1;
  }
  // Proving the whole range first means a refused read leaves the destination unwritten. It also
  // rules out passing 2^32, so address + done below cannot wrap.
  if (!x86p_mem_accessible(mem, address, length, kX86pAccessRead)) return 0;
  auto* out = static_cast<uint8_t*>(destination);
  uint32_t done = 0;
  while (done < length) {
    uint8_t* host = nullptr;
    uint32_t n = span_at(mem, address + done, length - done, kX86pAccessRead, &host);
    if (n == 0) return 0;  // cannot happen after the proof above
    memcpy(out + done, host, n);
    done += n;
  }
  return 1;
}

int x86p_mem_write_bytes(const X86pMem* mem, uint32_t address, const void* source, uint32_t length) {
  if (!mem || !source || length == 0) return 0;
  uint8_t* whole = one_piece(mem, address, length, kX86pAccessWrite);
  if (!whole && !x86p_mem_accessible(mem, address, length, kX86pAccessWrite)) return 0;
  // Runs after the range is proven and before any byte changes: refused writes are not reported,
  // and the old contents are still in place during the call. A split write is reported once, as a
  // whole.
  if (g_write_observer) g_write_observer(address, length, g_write_observer_user);
  if (whole) {
    memcpy(whole, source, length);
    return 1;
  }
  auto* in = static_cast<const uint8_t*>(source);
  uint32_t done = 0;
  while (done < length) {
    uint8_t* host = nullptr;
    uint32_t n = span_at(mem, address + done, length - done, kX86pAccessWrite, &host);
    if (n == 0) return 0;
    memcpy(host, in + done, n);
    done += n;
  }
  return 1;
}

void x86p_mem_set_write_observer(X86pWriteObserver observer, void* user) {
  g_write_observer = observer;
  // Removing the observer also drops the user pointer, so no stale one is kept.
  g_write_observer_user = observer ? user : nullptr;
}

// A return of 0 is not necessarily a guest fault: an observer, a sparse view or an overlap gives
// it too. Nothing has been copied then.
int x86p_mem_copy_disjoint(const X86pMem* mem, uint32_t destination, uint32_t source, uint32_t length) {
  if (!mem || g_write_observer || mem->sparse || length == 0) return 0;
  uint8_t* src = nullptr;
  uint8_t* dst = nullptr;
  if (span_at(mem, source, length, kX86pAccessRead, &src) != length) return 0;
  if (span_at(mem, destination, length, kX86pAccessWrite, &dst) != length) return 0;
  uint64_t s = source, d = destination;
  // Overlap test on half-open ranges, in 64 bits so the sums cannot wrap. For source 0x100 and
  // destination 0x108, length 8 is copied and length 0x10 is refused.
  if (s < d + length && d < s + length) return 0;
  memcpy(dst, src, length);
  return 1;
}

int x86p_mem_copy_elements(const X86pMem* mem, uint32_t destination, uint32_t source, uint32_t element_size,
                           uint32_t count) {
  if (!mem || g_write_observer || mem->sparse || count == 0) return 0;
  if (element_size != 1 && element_size != 2 && element_size != 4) return 0;
  const uint64_t total = uint64_t(element_size) * count;
  // A total of 2^32, such as 0x40000000 elements of 4 bytes, would become 0 in the 32-bit length.
  if (total >= kSpaceEnd) return 0;
  const uint32_t length = uint32_t(total);
  uint8_t* src = nullptr;
  uint8_t* dst = nullptr;
  if (span_at(mem, source, length, kX86pAccessRead, &src) != length) return 0;
  if (span_at(mem, destination, length, kX86pAccessWrite, &dst) != length) return 0;
  // Element by element upwards, each read before its write: a destination above an
  // overlapping source sees the elements already written, as the guest's copy does. Below
  // the source, or apart from it, that is what memmove does.
  if (dst <= src || dst >= src + length) {
    memmove(dst, src, length);
    return 1;
  }
  // With 1-byte elements A B C D E, source at 0, destination at 1 and count 4, the result is A A A
  // A A, where memmove would give A A B C D.
  for (uint32_t at = 0; at < length; at += element_size) {
    uint32_t element = 0;
    memcpy(&element, src + at, element_size);
    memcpy(dst + at, &element, element_size);
  }
  return 1;
}

int x86p_mem_fill(const X86pMem* mem, uint32_t address, const void* pattern, uint32_t element_size, uint32_t count) {
  if (!mem || count == 0 || !pattern) return 0;
  if (element_size != 1 && element_size != 2 && element_size != 4) return 0;
  uint64_t total = uint64_t(element_size) * count;
  if (total >= kSpaceEnd || g_write_observer || mem->sparse) return 0;
  uint8_t* dst = nullptr;
  if (span_at(mem, address, uint32_t(total), kX86pAccessWrite, &dst) != total) return 0;
  const auto* p = static_cast<const uint8_t*>(pattern);
  bool uniform = true;
  // A 1-byte element skips this loop and is always uniform, so it takes the memset route.
  for (uint32_t i = 1; i < element_size; i++) uniform = uniform && p[i] == p[0];
  if (uniform) {
    memset(dst, p[0], total);
    return 1;
  }
  memcpy(dst, p, element_size);
  uint64_t filled = element_size;
  while (filled < total) {
    // Doubles the filled part each round: 5 elements of 4 bytes grow as 4, 8, 16, 20. The source
    // is the filled prefix and n never exceeds it, so memcpy sees no overlap, and filled stays a
    // multiple of the element size, which keeps the pattern in step.
    uint64_t n = filled < total - filled ? filled : total - filled;
    memcpy(dst + filled, dst, n);
    filled += n;
  }
  return 1;
}

int x86p_mem_read(const X86pMem* mem, uint32_t address, uint32_t size, uint32_t* value) {
  if (!value || (size != 1 && size != 2 && size != 4)) return 0;
  // Bytes beyond size stay zero, so short reads are zero-extended. Assembling by shifts gives
  // little-endian order on any host: 78 56 34 12 reads as 0x12345678.
  uint8_t bytes[4] = {0, 0, 0, 0};
  if (!x86p_mem_read_bytes(mem, address, bytes, size)) return 0;
  *value = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
  return 1;
}

int x86p_mem_write(const X86pMem* mem, uint32_t address, uint32_t size, uint32_t value) {
  if (size != 1 && size != 2 && size != 4) return 0;
  // Only the low size bytes are stored: 0x12345678 with size 2 writes 78 56.
  uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
  return x86p_mem_write_bytes(mem, address, bytes, size);
}

// Zeroed memory is already a valid empty map: the first insertion sees capacity 0 and allocates.
X86pSparseMap* x86p_sparse_create() { return static_cast<X86pSparseMap*>(calloc(1, sizeof(X86pSparseMap))); }

void x86p_sparse_destroy(X86pSparseMap* map) {
  if (!map) return;
  // Frees the table only; the host memory its entries point to is not released here.
  free(map->entries);
  free(map);
}

int x86p_sparse_range_available(const X86pSparseMap* map, uint32_t start, uint32_t length) {
  if (!map || length == 0) return 0;
  uint64_t end = uint64_t(start) + length;
  if (end > kSpaceEnd) return 0;
  for (uint64_t i = 0; i < map->count; i++) {
    uint64_t s = map->entries[i].guest_start, e = s + map->entries[i].length;
    // Half-open comparison, so a range that merely touches an entry is still available.
    if (s < end && start < e) return 0;
  }
  return 1;
}

int x86p_sparse_map(X86pSparseMap* map, uint32_t start, uint8_t* host, uint32_t length) {
  return x86p_sparse_map_access(map, start, host, length, 3);
}

int x86p_sparse_map_access(X86pSparseMap* map, uint32_t start, uint8_t* host, uint32_t length, uint32_t access) {
  if (!map || access >= 4 || length == 0 || !host) return 0;
  if (uint64_t(start) + length > kSpaceEnd || map->last_mapping_id == UINT64_MAX) return 0;
  // Using length - 1 lets a host range end exactly at the top of the address space.
  if (reinterpret_cast<uintptr_t>(host) + (length - 1) < reinterpret_cast<uintptr_t>(host)) return 0;
  uint64_t at = 0;  // first entry with a start above the new one
  while (at < map->count && map->entries[at].guest_start <= start) at++;
  if (at > 0) {
    // As entries are sorted and disjoint, checking the neighbour on each side is enough to exclude
    // overlap with all of them.
    const X86pSparseEntry& prev = map->entries[at - 1];
    if (uint64_t(prev.guest_start) + prev.length > start) return 0;
  }
  // This entry starts above the new one, so the subtraction cannot wrap. With start 0x1000 and the
  // next entry at 0x3000, length 0x2000 fits and 0x2001 does not.
  if (at < map->count && uint64_t(map->entries[at].guest_start) - start < length) return 0;
  if (map->count == map->capacity && !sparse_grow(map)) return 0;
  memmove(map->entries + at + 1, map->entries + at, (map->count - at) * sizeof(X86pSparseEntry));
  // Each mapping gets its own id, so two mappings that happen to adjoin in both guest and host
  // memory are still not treated as one piece.
  map->last_mapping_id++;
  map->entries[at] = X86pSparseEntry{start, length, host, access, 0, map->last_mapping_id};
  map->count++;
  return 1;
}

int x86p_sparse_unmap(X86pSparseMap* map, uint32_t start, uint32_t length) {
  if (!map || length == 0) return 0;
  for (uint64_t i = 0; i < map->count; i++) {
    // Matches one entry exactly. After a protect has split a mapping, its original range no longer
    // matches; x86p_sparse_unmap_range removes it regardless of the splits.
    if (map->entries[i].guest_start == start && map->entries[i].length == length) {
      memmove(map->entries + i, map->entries + i + 1, (map->count - i - 1) * sizeof(X86pSparseEntry));
      map->count--;
      return 1;
    }
  }
  return 0;
}

uint32_t x86p_sparse_span(const X86pSparseMap* map, uint32_t address, uint32_t length, uint8_t** host_out) {
  return x86p_sparse_span_access(map, address, length, kX86pAccessRead, host_out);
}

uint32_t x86p_sparse_span_access(const X86pSparseMap* map, uint32_t address, uint32_t length, uint32_t access,
                                 uint8_t** host_out) {
  if (!map || length == 0 || access >= 4) return 0;
  int64_t i = sparse_find(map, address);
  if (i < 0) return 0;
  const X86pSparseEntry& e = map->entries[i];
  if ((e.access & access) != access) return 0;
  // Stops at the end of this entry even when the next one continues the range.
  uint64_t left = uint64_t(e.guest_start) + e.length - address;
  if (host_out) *host_out = e.host + (address - e.guest_start);
  return uint32_t(left < length ? left : length);
}

int x86p_sparse_resolve(const X86pSparseMap* map, uint32_t address, uint32_t length, uint32_t access,
                        uint8_t** host_out) {
  if (!map || length == 0 || access >= 4 || !host_out) return 0;
  if (uint64_t(address) + length > kSpaceEnd) return 0;
  int64_t i = sparse_find(map, address);
  if (i < 0) return 0;
  const X86pSparseEntry* e = &map->entries[i];
  uint8_t* host = e->host + (address - e->guest_start);
  uint64_t end = uint64_t(address) + length;
  for (;;) {
    // Tested for every entry on the way, since pieces of one mapping may differ in access after a
    // protect.
    if ((e->access & access) != access) return 0;
    uint64_t e_end = uint64_t(e->guest_start) + e->length;
    if (e_end >= end) break;
    if (uint64_t(i) + 1 >= map->count) return 0;
    const X86pSparseEntry* next = &map->entries[i + 1];
    // The next entry must adjoin in guest and host memory and share the mapping id. Otherwise one
    // pointer could not serve the whole range as a single mapping.
    if (next->guest_start != e_end || next->mapping_id != e->mapping_id || next->host != e->host + e->length)
      return 0;
    e = next;
    i++;
  }
  *host_out = host;
  return 1;
}

int x86p_sparse_guest_address(const X86pSparseMap* map, const void* host, uint32_t length, uint32_t* guest_out) {
  if (!guest_out || length == 0 || !host || !map) return 0;
  uintptr_t h = reinterpret_cast<uintptr_t>(host);
  if (h + length < h) return 0;
  int64_t found = -1;
  for (uint64_t i = 0; i < map->count; i++) {
    uintptr_t s = reinterpret_cast<uintptr_t>(map->entries[i].host);
    if (h >= s && h + length <= s + map->entries[i].length) {
      // The same host memory may be mapped at several guest addresses. No single answer exists
      // then, which is why the scan goes on after the first match.
      if (found >= 0) return 0;  // ambiguous
      found = int64_t(i);
    }
  }
  if (found < 0) return 0;
  *guest_out = map->entries[found].guest_start + uint32_t(h - reinterpret_cast<uintptr_t>(map->entries[found].host));
  return 1;
}

int x86p_sparse_protect(X86pSparseMap* map, uint32_t start, uint32_t length, uint32_t access) {
  return sparse_change(map, start, length, true, access);
}

int x86p_sparse_unmap_range(X86pSparseMap* map, uint32_t start, uint32_t length) {
  // Succeeds even when nothing in the range was mapped.
  return sparse_change(map, start, length, false, 0);
}

int x86p_sparse_host_in_use(const X86pSparseMap* map, const void* host, uint64_t length) {
  if (!map || !host || length == 0) return 0;
  uintptr_t h = reinterpret_cast<uintptr_t>(host);
  if (h + length < h) return 0;
  for (uint64_t i = 0; i < map->count; i++) {
    uintptr_t s = reinterpret_cast<uintptr_t>(map->entries[i].host);
    // Two ranges overlap when either one starts inside the other, so a single shared byte counts
    // as in use.
    if ((s >= h && s < h + length) || (h >= s && h < s + map->entries[i].length)) return 1;
  }
  return 0;
}
