// Guest memory view of the CPU core: which guest addresses exist, where their bytes live
// on the host and, optionally, which of them may be read or written. Every access the core
// makes outside translated code goes through these checks and fails instead of touching a
// byte the view marks inaccessible. Translated code addresses memory as host base + guest
// address and relies on the guard region the view announces.
//
// Access requests: 1 read, 2 write, 3 both; 4 or more is refused. Results are 1/0.
#pragma once

#include <cstdint>

#include "cpu/guest_memory.h"

inline constexpr uint32_t kX86pAccessRead = 1;
inline constexpr uint32_t kX86pAccessWrite = 2;

struct X86pSparseEntry {
  uint32_t guest_start;
  uint32_t length;
  uint8_t* host;
  uint32_t access;  // 0-3
  uint32_t reserved;
  uint64_t mapping_id;
};

// Separately allocated host ranges, sorted by guest start, never overlapping.
struct X86pSparseMap {
  X86pSparseEntry* entries;
  uint64_t count;
  uint64_t capacity;
  uint64_t last_mapping_id;
};

struct X86pMem {
  uint8_t* host_base;          // host address of the byte at guest base
  uint32_t guest_base;         // first guest address covered
  uint32_t size;               // guest bytes covered (0: every access fails)
  X86pSparseMap* sparse;       // when set, every lookup goes through it
  const uint8_t* page_access;  // one byte per view page (0 none, bit 0 read, bit 1 write); null: all
  uint8_t page_access_shift;   // log2 of the view page size
  uint32_t guard_bytes;        // inaccessible bytes after the view's end (0: none)
};

typedef void (*X86pWriteObserver)(uint32_t address, uint32_t length, void* user);

// The bytes from the address on, at most length, that allow the access and lie in one host
// piece, and the host address of the first (0: the first byte does not allow it). A sparse
// map answers one entry's part.
uint32_t x86p_mem_span(const X86pMem* mem, uint32_t address, uint32_t length, uint32_t access, uint8_t** host_out);
// The same, answered inline for a range inside one page of the view over the whole guest
// arena (the view translated code runs with); anything else asks x86p_mem_span.
inline uint32_t x86p_mem_span_quick(const X86pMem* mem, uint32_t address, uint32_t length, uint32_t access,
                                    uint8_t** host_out) {
  if (mem && !mem->sparse && !mem->page_access && mem->guest_base == 0 && mem->host_base &&
      mem->host_base == g_guest_memory_base && length != 0 && access < 4 && address < mem->size &&
      length <= mem->size - address && length <= kGuestPageSize - (address & (kGuestPageSize - 1))) {
    const uint8_t want = static_cast<uint8_t>(kGuestPageMapped | access);
    const uint8_t state =
        __atomic_load_n(&guest_memory_tables::g_pages[address / kGuestPageSize], __ATOMIC_RELAXED);
    if ((state & want) == want) {
      if (host_out) *host_out = mem->host_base + address;
      return length;
    }
  }
  return x86p_mem_span(mem, address, length, access, host_out);
}
uint32_t x86p_mem_readable_span(const X86pMem* mem, uint32_t address, uint32_t length);
int x86p_mem_accessible(const X86pMem* mem, uint32_t address, uint32_t length, uint32_t access);
int x86p_mem_resolve(const X86pMem* mem, uint32_t address, uint32_t length, uint8_t** host_out);
int x86p_mem_ok(const X86pMem* mem, uint32_t address, uint32_t size);
int x86p_mem_read_bytes(const X86pMem* mem, uint32_t address, void* destination, uint32_t length);
int x86p_mem_write_bytes(const X86pMem* mem, uint32_t address, const void* source, uint32_t length);
void x86p_mem_set_write_observer(X86pWriteObserver observer, void* user);
// One host copy for REP MOVS; refuses (0, nothing touched) when an observer is installed,
// with a sparse map, for overlapping ranges or ranges not accessible in one span.
int x86p_mem_copy_disjoint(const X86pMem* mem, uint32_t destination, uint32_t source, uint32_t length);
// REP MOVS with DF clear over host memory: count elements of 1, 2 or 4 bytes copied upwards
// one after the other, so an overlapping destination above the source repeats what was
// just written. Same refusals as x86p_mem_copy_disjoint except overlap.
int x86p_mem_copy_elements(const X86pMem* mem, uint32_t destination, uint32_t source, uint32_t element_size,
                           uint32_t count);
// One host fill of count copies of an element of 1, 2 or 4 bytes for REP STOS; same refusals.
int x86p_mem_fill(const X86pMem* mem, uint32_t address, const void* pattern, uint32_t element_size, uint32_t count);
// size 1, 2 or 4, little-endian, zero-extended.
int x86p_mem_read(const X86pMem* mem, uint32_t address, uint32_t size, uint32_t* value);
int x86p_mem_write(const X86pMem* mem, uint32_t address, uint32_t size, uint32_t value);

X86pSparseMap* x86p_sparse_create();
void x86p_sparse_destroy(X86pSparseMap* map);
int x86p_sparse_range_available(const X86pSparseMap* map, uint32_t start, uint32_t length);
int x86p_sparse_map(X86pSparseMap* map, uint32_t start, uint8_t* host, uint32_t length);
int x86p_sparse_map_access(X86pSparseMap* map, uint32_t start, uint8_t* host, uint32_t length, uint32_t access);
int x86p_sparse_unmap(X86pSparseMap* map, uint32_t start, uint32_t length);
uint32_t x86p_sparse_span(const X86pSparseMap* map, uint32_t address, uint32_t length, uint8_t** host_out);
uint32_t x86p_sparse_span_access(const X86pSparseMap* map, uint32_t address, uint32_t length, uint32_t access,
                                 uint8_t** host_out);
int x86p_sparse_resolve(const X86pSparseMap* map, uint32_t address, uint32_t length, uint32_t access,
                        uint8_t** host_out);
int x86p_sparse_guest_address(const X86pSparseMap* map, const void* host, uint32_t length, uint32_t* guest_out);
int x86p_sparse_protect(X86pSparseMap* map, uint32_t start, uint32_t length, uint32_t access);
int x86p_sparse_unmap_range(X86pSparseMap* map, uint32_t start, uint32_t length);
int x86p_sparse_host_in_use(const X86pSparseMap* map, const void* host, uint64_t length);
