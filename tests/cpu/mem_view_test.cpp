// Guest memory view: bounds of the flat view, page-access bytes, the write observer, block
// copy and fill refusals, and sparse maps with cut and protected ranges.
#include "cpu/mem_view.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A view of 4 pages of 256 bytes over a host buffer, guest base 0x1000.
struct PagedView {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(1024, 0xEE);
  uint8_t access[4] = {3, 3, 1, 0};
  X86pMem mem{bytes.data(), 0x1000, 1024, nullptr, access, 8, 0};
};

TEST(MemView, FlatViewBounds) {
  // The system's view: base 0, size 0xFFFFFFFF, no page bytes. Only bounds are tested here,
  // so host base may be anything the reads never reach.
  std::vector<uint8_t> tail(8, 0);
  tail[3] = 0x34;
  tail[4] = 0x12;
  X86pMem mem{tail.data() - 0xFFFFFFF8ull, 0, 0xFFFFFFFF, nullptr, nullptr, 0, 4096};
  uint32_t v = 0;
  EXPECT_EQ(x86p_mem_read(&mem, 0xFFFFFFFF, 1, &v), 0);
  EXPECT_EQ(x86p_mem_read(&mem, 0xFFFFFFFC, 4, &v), 0);
  EXPECT_EQ(x86p_mem_read(&mem, 0xFFFFFFFB, 4, &v), 1);
  EXPECT_EQ(x86p_mem_read(&mem, 0xFFFFFFFB, 2, &v), 1);
  EXPECT_EQ(v, 0x1234u);
  EXPECT_EQ(x86p_mem_read(&mem, 0xFFFFFFFB, 3, &v), 0);
  EXPECT_EQ(x86p_mem_ok(&mem, 0xFFFFFFFB, 4), 1);
  EXPECT_EQ(x86p_mem_ok(&mem, 0xFFFFFFFB, 3), 0);
  EXPECT_EQ(x86p_mem_readable_span(&mem, 0xFFFFFFFC, 16), 3u);
  EXPECT_EQ(x86p_mem_write(&mem, 0xFFFFFFF8, 1, 0xAB), 1);
  EXPECT_EQ(tail[0], 0xAB);
  X86pMem empty{tail.data(), 0, 0, nullptr, nullptr, 0, 0};
  EXPECT_EQ(x86p_mem_read(&empty, 0, 1, &v), 0);
  EXPECT_EQ(x86p_mem_read(nullptr, 0, 1, &v), 0);
}

TEST(MemView, PageAccessBytes) {
  PagedView pv;
  X86pMem* m = &pv.mem;
  struct Case {
    uint32_t address, length, access;
    int ok;
  } cases[] = {
      {0x1000, 512, 3, 1},   // two read-write pages
      {0x11F0, 32, 1, 1},    // read-write into read-only, reading
      {0x11F0, 32, 2, 0},    // ... writing
      {0x12F0, 32, 1, 0},    // read-only into no-access
      {0x1300, 1, 0, 0},     // a page byte of 0 refuses even no access bits
      {0x0FFF, 2, 1, 0},     // starts below the view
      {0x13FF, 1, 0, 0},     // last byte, no access page
      {0x1000, 0, 1, 0},     // empty
      {0x1000, 4, 4, 0},     // unknown request
  };
  for (const Case& c : cases)
    EXPECT_EQ(x86p_mem_accessible(m, c.address, c.length, c.access), c.ok) << std::hex << c.address;
  EXPECT_EQ(x86p_mem_readable_span(m, 0x1080, 0x1000), 0x280u);

  // A read that runs into an unreadable page copies nothing.
  uint8_t out[64];
  memset(out, 0x11, sizeof out);
  EXPECT_EQ(x86p_mem_read_bytes(m, 0x12E0, out, 64), 0);
  EXPECT_EQ(out[0], 0x11);
  // A read over two differently protected pages takes two spans but is one success.
  pv.bytes[0xFF] = 1;
  pv.bytes[0x100] = 2;
  EXPECT_EQ(x86p_mem_read_bytes(m, 0x10FF, out, 2), 1);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
  // A write that would reach the read-only page writes nothing.
  const uint8_t src[4] = {1, 2, 3, 4};
  EXPECT_EQ(x86p_mem_write_bytes(m, 0x11FE, src, 4), 0);
  EXPECT_EQ(pv.bytes[0x1FE], 0xEE);
  uint8_t* host = nullptr;
  EXPECT_EQ(x86p_mem_resolve(m, 0x1100, 0x180, &host), 1);
  EXPECT_EQ(host, pv.bytes.data() + 0x100);
  EXPECT_EQ(x86p_mem_resolve(m, 0x1100, 0x300, &host), 0);
}

struct ObserverCalls {
  int calls = 0;
  uint32_t address = 0, length = 0;
};
void observe(uint32_t address, uint32_t length, void* user) {
  auto* o = static_cast<ObserverCalls*>(user);
  o->calls++;
  o->address = address;
  o->length = length;
}

TEST(MemView, WriteObserverAndBlockRefusals) {
  PagedView pv;
  X86pMem* m = &pv.mem;
  ObserverCalls seen;
  x86p_mem_set_write_observer(observe, &seen);
  const uint8_t src[4] = {1, 2, 3, 4};
  EXPECT_EQ(x86p_mem_write_bytes(m, 0x10FE, src, 4), 1);
  EXPECT_EQ(x86p_mem_write_bytes(m, 0x11FE, src, 4), 0);  // refused: not called
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.address, 0x10FEu);
  EXPECT_EQ(seen.length, 4u);
  EXPECT_EQ(x86p_mem_copy_disjoint(m, 0x1000, 0x1080, 16), 0);
  uint32_t pattern = 0;
  EXPECT_EQ(x86p_mem_fill(m, 0x1000, &pattern, 4, 4), 0);
  x86p_mem_set_write_observer(nullptr, nullptr);

  EXPECT_EQ(x86p_mem_copy_disjoint(m, 0x1000, 0x1008, 16), 0);  // overlapping
  EXPECT_EQ(x86p_mem_copy_disjoint(m, 0x1008, 0x1000, 16), 0);
  EXPECT_EQ(x86p_mem_copy_disjoint(m, 0x1200, 0x1000, 16), 0);  // destination read-only
  EXPECT_EQ(x86p_mem_copy_disjoint(m, 0x1000, 0x1300, 16), 0);  // source no access
  EXPECT_EQ(x86p_mem_copy_disjoint(m, 0x1000, 0x1000, 0), 0);
  for (int i = 0; i < 16; i++) pv.bytes[0x200 + i] = uint8_t(i);
  EXPECT_EQ(x86p_mem_copy_disjoint(m, 0x1010, 0x1200, 16), 1);
  EXPECT_EQ(pv.bytes[0x10], 0);
  EXPECT_EQ(pv.bytes[0x1F], 15);
}

TEST(MemView, Fill) {
  PagedView pv;
  X86pMem* m = &pv.mem;
  const uint8_t same[2] = {0xAB, 0xAB};
  EXPECT_EQ(x86p_mem_fill(m, 0x1000, same, 2, 100), 1);
  EXPECT_EQ(pv.bytes[199], 0xAB);
  EXPECT_EQ(pv.bytes[200], 0xEE);
  const uint8_t mixed[2] = {0x01, 0x02};
  EXPECT_EQ(x86p_mem_fill(m, 0x1100, mixed, 2, 5), 1);
  const uint8_t want[11] = {1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 0xEE};
  EXPECT_EQ(memcmp(pv.bytes.data() + 0x100, want, 11), 0);
  const uint8_t dword[4] = {1, 2, 3, 4};
  EXPECT_EQ(x86p_mem_fill(m, 0x1040, dword, 4, 7), 1);
  for (int i = 0; i < 28; i++) EXPECT_EQ(pv.bytes[0x40 + i], i % 4 + 1);
  EXPECT_EQ(x86p_mem_fill(m, 0x11F0, dword, 4, 8), 0);  // reaches the read-only page
  EXPECT_EQ(pv.bytes[0x1F0], 0xEE);
  EXPECT_EQ(x86p_mem_fill(m, 0x1000, dword, 3, 1), 0);
  EXPECT_EQ(x86p_mem_fill(m, 0x1000, dword, 4, 0), 0);
  EXPECT_EQ(x86p_mem_fill(m, 0x1000, nullptr, 4, 1), 0);
}

TEST(MemViewSparse, MapProtectResolve) {
  X86pSparseMap* map = x86p_sparse_create();
  ASSERT_NE(map, nullptr);
  std::vector<uint8_t> host(0x4000, 0);
  ASSERT_EQ(x86p_sparse_map(map, 0x1000, host.data(), 0x2000), 1);
  EXPECT_EQ(x86p_sparse_map(map, 0x2FFF, host.data() + 0x3000, 0x10), 0);  // overlaps the end
  EXPECT_EQ(x86p_sparse_map(map, 0x0800, host.data() + 0x3000, 0x801), 0);  // overlaps the start
  EXPECT_EQ(x86p_sparse_range_available(map, 0x3000, 0x100), 1);
  EXPECT_EQ(x86p_sparse_range_available(map, 0x2FFF, 0x100), 0);
  ASSERT_EQ(x86p_sparse_protect(map, 0x1800, 0x800, 1), 1);
  ASSERT_EQ(map->count, 3u);
  EXPECT_EQ(map->entries[0].mapping_id, map->entries[1].mapping_id);
  EXPECT_EQ(map->entries[1].mapping_id, map->entries[2].mapping_id);
  EXPECT_EQ(map->entries[1].host, host.data() + 0x800);
  EXPECT_EQ(map->entries[1].access, 1u);
  uint8_t* h = nullptr;
  EXPECT_EQ(x86p_sparse_resolve(map, 0x1000, 0x2000, 1, &h), 1);
  EXPECT_EQ(h, host.data());
  EXPECT_EQ(x86p_sparse_resolve(map, 0x1000, 0x2000, 2, &h), 0);
  EXPECT_EQ(x86p_sparse_span_access(map, 0x1700, 0x1000, 2, &h), 0x100u);
  EXPECT_EQ(x86p_sparse_span(map, 0x1900, 0x1000, &h), 0x700u);
  EXPECT_EQ(h, host.data() + 0x900);
  EXPECT_EQ(x86p_sparse_protect(map, 0x2800, 0x1000, 3), 0);  // not wholly mapped

  // The view goes through the map: a write that meets the read-only piece writes nothing.
  X86pMem mem{nullptr, 0, 0, map, nullptr, 0, 0};
  const uint8_t src[4] = {9, 9, 9, 9};
  EXPECT_EQ(x86p_mem_write_bytes(&mem, 0x17FE, src, 4), 0);
  EXPECT_EQ(host[0x7FE], 0);
  EXPECT_EQ(x86p_mem_write_bytes(&mem, 0x17F0, src, 4), 1);
  EXPECT_EQ(host[0x7F0], 9);
  uint32_t v = 0;
  EXPECT_EQ(x86p_mem_read(&mem, 0x17F0, 4, &v), 1);
  EXPECT_EQ(v, 0x09090909u);
  EXPECT_EQ(x86p_mem_fill(&mem, 0x1000, src, 1, 4), 0);  // no fast fill through a sparse map

  uint32_t guest = 0;
  EXPECT_EQ(x86p_sparse_guest_address(map, host.data() + 0x1804, 4, &guest), 1);
  EXPECT_EQ(guest, 0x2804u);
  EXPECT_EQ(x86p_sparse_host_in_use(map, host.data() + 0x1FFF, 1), 1);
  EXPECT_EQ(x86p_sparse_host_in_use(map, host.data() + 0x2000, 0x100), 0);
  x86p_sparse_destroy(map);
  x86p_sparse_destroy(nullptr);
}

TEST(MemViewSparse, AdjacentMappingsStaySeparate) {
  X86pSparseMap* map = x86p_sparse_create();
  std::vector<uint8_t> host(0x2000, 0);
  ASSERT_EQ(x86p_sparse_map(map, 0x1000, host.data(), 0x1000), 1);
  ASSERT_EQ(x86p_sparse_map(map, 0x2000, host.data() + 0x1000, 0x1000), 1);
  uint8_t* h = nullptr;
  EXPECT_EQ(x86p_sparse_resolve(map, 0x1800, 0x1000, 1, &h), 0);
  X86pMem mem{nullptr, 0, 0, map, nullptr, 0, 0};
  uint8_t buf[0x1000];
  EXPECT_EQ(x86p_mem_read_bytes(&mem, 0x1800, buf, sizeof buf), 1);  // span by span
  // The same host range under two guest ranges has no single guest address.
  ASSERT_EQ(x86p_sparse_map(map, 0x8000, host.data(), 0x100), 1);
  uint32_t guest = 0;
  EXPECT_EQ(x86p_sparse_guest_address(map, host.data() + 8, 4, &guest), 0);
  x86p_sparse_destroy(map);
}

TEST(MemViewSparse, UnmapExactAndByRange) {
  X86pSparseMap* map = x86p_sparse_create();
  std::vector<uint8_t> host(0x10000, 0);
  // More entries than the first capacity, to make the array grow.
  for (uint32_t i = 0; i < 20; i++) ASSERT_EQ(x86p_sparse_map(map, 0x10000 * (i + 1), host.data() + i * 0x800, 0x800), 1);
  EXPECT_EQ(map->count, 20u);
  EXPECT_EQ(map->last_mapping_id, 20u);
  EXPECT_EQ(x86p_sparse_unmap(map, 0x10000, 0x400), 0);  // length differs
  EXPECT_EQ(x86p_sparse_unmap(map, 0x10000, 0x800), 1);
  EXPECT_EQ(map->count, 19u);
  // Partly mapped range: cuts the tail of one entry and the head of the next.
  EXPECT_EQ(x86p_sparse_unmap_range(map, 0x20400, 0x10200), 1);
  ASSERT_EQ(map->count, 19u);
  EXPECT_EQ(map->entries[0].guest_start, 0x20000u);
  EXPECT_EQ(map->entries[0].length, 0x400u);
  EXPECT_EQ(map->entries[1].guest_start, 0x30600u);
  EXPECT_EQ(map->entries[1].length, 0x200u);
  EXPECT_EQ(map->entries[1].host, host.data() + 0x800 * 2 + 0x600);
  EXPECT_EQ(x86p_sparse_unmap_range(map, 0xFFFFFF00, 0x200), 0);  // passes 4 GiB
  x86p_sparse_destroy(map);
}

}  // namespace
