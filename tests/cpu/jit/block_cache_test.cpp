// Block cache sizing, lookups through the front table, guards, range invalidation,
// chain slots, table sites and leaf sites.
#include "cpu/jit/block_cache.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Makes up a host code address from a number; the tests compare such pointers and never follow
// them.
void* host(uintptr_t v) { return reinterpret_cast<void*>(v); }

// The expected sizes fit a table kept at most half full: a limit of 2097152 blocks allows 4194304
// slots, and the initial 8192 slots take 4096 blocks before growing.
TEST(BlockCache, SizingAndGrowth) {
  X86pBlockCache* c = jc_block_cache_create(2097152);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->max_capacity, 4194304u);
  EXPECT_EQ(c->capacity, 8192u);
  for (uint32_t i = 0; i < 4096; i++) ASSERT_EQ(jc_block_insert(c, 0x400000 + 16 * i, host(0x1000 + i), 16), 1);
  EXPECT_EQ(c->capacity, 8192u);
  // Block 4097 crosses the half and doubles the table once.
  ASSERT_EQ(jc_block_insert(c, 0x900000, host(1), 4), 1);
  EXPECT_EQ(c->capacity, 16384u);
  EXPECT_EQ(c->table_growths, 1u);
  // Growth has to carry every earlier block over, so each one is looked up again.
  for (uint32_t i = 0; i < 4096; i++) ASSERT_EQ(jc_block_lookup(c, 0x400000 + 16 * i, 1), host(0x1000 + i));
  jc_block_cache_destroy(c);
  EXPECT_EQ(jc_block_cache_create(0), nullptr);
}

TEST(BlockCache, LimitReplaceAndGuard) {
  X86pBlockCache* c = jc_block_cache_create(1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->capacity, 8u);
  EXPECT_EQ(jc_block_insert(c, 0x1000, host(1), 4), 1);
  // The limit counts blocks, not slots: seven of the eight slots are free, yet a second address is
  // refused and counted.
  EXPECT_EQ(jc_block_insert(c, 0x2000, host(2), 4), 0);
  EXPECT_EQ(c->insert_refusals, 1u);
  EXPECT_EQ(jc_block_guard(c, 0x1000), 1);
  // The last argument selects a refusing lookup, which treats a guarded block as absent. It leaves
  // the address with a null host in the front table, so the repeat below is answered from there
  // and counted in front_refusals.
  EXPECT_EQ(jc_block_lookup(c, 0x1000, 1), nullptr);  // refusing: negative front entry
  EXPECT_EQ(c->front[jc_front_index(0x1000)].key, 0x1000u);
  EXPECT_EQ(c->front[jc_front_index(0x1000)].host, nullptr);
  EXPECT_EQ(jc_block_lookup(c, 0x1000, 1), nullptr);
  EXPECT_EQ(c->front_refusals, 1u);
  // The negative front entry left above must not hide the block from an accepting lookup.
  EXPECT_EQ(jc_block_lookup(c, 0x1000, 0), host(1)) << "accepting lookups still find a guarded block";
  jc_block_cache_destroy(c);
  c = jc_block_cache_create(4);
  jc_block_insert(c, 0x1000, host(1), 4);
  jc_block_guard(c, 0x1000);
  // Inserting an address already present replaces its block, so the count stays at 1.
  EXPECT_EQ(jc_block_insert(c, 0x1000, host(3), 8), 1);
  EXPECT_EQ(jc_block_count(c), 1u);
  EXPECT_EQ(jc_block_lookup(c, 0x1000, 1), host(3)) << "re-insert clears the guard";
  jc_block_cache_destroy(c);
}

TEST(BlockCache, FrontTableSharing) {
  X86pBlockCache* c = jc_block_cache_create(64);
  jc_block_insert(c, 0x00401000, host(1), 4);
  jc_block_insert(c, 0x00409000, host(2), 4);
  // The two addresses are 0x8000 apart and share one front entry, so each can displace the other.
  EXPECT_EQ(jc_front_index(0x00401000), 0x400u);
  EXPECT_EQ(jc_front_index(0x00409000), 0x400u);
  EXPECT_EQ(jc_block_lookup(c, 0x00401000, 1), host(1));
  // The first lookup fills the front entry and only the second is a front hit, hence the count of
  // 1 below.
  EXPECT_EQ(jc_block_lookup(c, 0x00401000, 1), host(1));
  EXPECT_EQ(c->front_hits, 1u);
  EXPECT_EQ(jc_block_lookup(c, 0x00409000, 1), host(2));
  EXPECT_EQ(c->front[0x400].key, 0x00409000u);
  // A refusing miss leaves a negative entry that the insert removes.
  EXPECT_EQ(jc_block_lookup(c, 0x5000, 1), nullptr);
  EXPECT_EQ(c->front[jc_front_index(0x5000)].key, 0x5000u);
  // If the negative entry outlived the insert, refusing lookups would go on missing a block that
  // now exists.
  jc_block_insert(c, 0x5000, host(5), 1);
  EXPECT_NE(c->front[jc_front_index(0x5000)].key, 0x5000u);
  EXPECT_EQ(jc_block_lookup(c, 0x5000, 1), host(5));
  jc_block_cache_destroy(c);
}

TEST(BlockCache, RangeInvalidation) {
  X86pBlockCache* c = jc_block_cache_create(1024);
  // The block covers 0x40FFF0 up to but not including 0x410010 and so crosses a 64 KiB boundary.
  // Both pages, 0x40 and 0x41, need their bit, or an invalidation in the second page would skip
  // the block.
  jc_block_insert(c, 0x40FFF0, host(1), 0x20);
  EXPECT_TRUE(c->page_bitmap[0x40 >> 3] & (1 << (0x40 & 7)));
  EXPECT_TRUE(c->page_bitmap[0x41 >> 3] & (1 << (0x41 & 7)));
  // No block touches pages 0x50 to 0x5F, so the bitmap alone answers and the table is not scanned.
  EXPECT_EQ(jc_block_invalidate_range(c, 0x500000, 0x600000), 0u);
  EXPECT_EQ(c->unscanned_invalidations, 1u);
  // Range ends are exclusive: this range is the single byte 0x41000F, the block's last.
  EXPECT_EQ(jc_block_invalidate_range(c, 0x41000F, 0x410010), 1u) << "one overlapping byte drops the block";
  EXPECT_EQ(jc_block_count(c), 0u);
  // An empty range drops nothing.
  EXPECT_EQ(jc_block_invalidate_range(c, 5, 5), 0u);
  EXPECT_EQ(c->invalidations, 2u);
  jc_block_cache_destroy(c);
}

TEST(BlockCache, InvalidationKeepsProbeChainsReachable) {
  X86pBlockCache* c = jc_block_cache_create(4096);
  // Fill densely so that many entries sit past their home slot.
  for (uint32_t i = 0; i < 3000; i++) jc_block_insert(c, i * 4, host(i + 1), 4);
  // Blocks 0 to 1999 fill the range exactly; block 2000 starts at its exclusive end, 8000, and
  // must stay.
  EXPECT_EQ(jc_block_invalidate_range(c, 0, 2000 * 4), 2000u);
  for (uint32_t i = 0; i < 3000; i++) {
    // Removing an entry can cut the probe path to entries placed after it, so survivors must still
    // be found as well as the dropped ones gone. The i + 1 keeps block 0's pointer from being
    // null, which would look like a miss.
    void* want = i < 2000 ? nullptr : host(i + 1);
    ASSERT_EQ(jc_block_lookup(c, i * 4, 0), want) << i;
  }
  jc_block_flush(c);
  EXPECT_EQ(jc_block_count(c), 0u);
  // A flush clears the page bits too: the range that held every block now counts as unscanned, the
  // first to do so in this test.
  EXPECT_EQ(jc_block_invalidate_range(c, 0, 0x10000), 0u);
  EXPECT_EQ(c->unscanned_invalidations, 1u);
  char line[512];
  jc_block_stats_report(c, line, sizeof line);
  EXPECT_NE(strstr(line, "block cache: "), nullptr);
  jc_block_cache_destroy(c);
}

TEST(Chain, ClaimRewindLink) {
  X86pJitChain* ch = x86p_jit_chain_create(2);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(x86p_jit_chain_claim(ch), 0u);
  EXPECT_EQ(x86p_jit_chain_claim(ch), 1u);
  EXPECT_EQ(x86p_jit_chain_claim(ch), kChainNoSlot);
  x86p_jit_chain_link(ch, 1, 0x1234, host(9));
  EXPECT_EQ(ch->slots[1].key, 0x1234u);
  // Rewinding to 1 gives back slot 1 and keeps slot 0. The next claim hands out slot 1 again, and
  // its old link must be gone.
  x86p_jit_chain_rewind(ch, 1);
  EXPECT_EQ(x86p_jit_chain_claim(ch), 1u);
  EXPECT_EQ(ch->slots[1].key, kBlockEmptyKey);
  x86p_jit_chain_link(ch, 0, 0x10, host(1));
  ch->pending_slot = 2;
  // Unlinking empties the slots and the pending one but keeps them claimed; only the reset below
  // returns them.
  x86p_jit_chain_unlink_all(ch);
  EXPECT_EQ(ch->slots[0].key, kBlockEmptyKey);
  EXPECT_EQ(ch->pending_slot, 0u);
  EXPECT_EQ(x86p_jit_chain_claimed(ch), 2u);
  x86p_jit_chain_reset(ch);
  EXPECT_EQ(x86p_jit_chain_claimed(ch), 0u);
  // Slots are 16 bytes each, so slot 1 lies 16 bytes into the array.
  EXPECT_EQ(x86p_jit_chain_slot_disp(1), int64_t(offsetof(X86pJitChain, slots) + 16));
  x86p_jit_chain_destroy(ch);
  EXPECT_EQ(x86p_jit_chain_create(0), nullptr);
  // That many 16-byte slots take 0x7FFFFC00 bytes, 1 KiB short of 2 GiB, and creation must refuse.
  EXPECT_EQ(x86p_jit_chain_create(0x7FFFFC0), nullptr);
}

// A direct exit's jump field: linking its slot to the exit's own target writes the
// displacement seen from the executable view; any unlink, rewind or reset puts the
// unlinked displacement back; a link to another EIP, a far target or code written while
// not patchable leaves the field alone.
TEST(Chain, PatchedDirectJumps) {
  X86pJitChain* ch = x86p_jit_chain_create(4);
  ASSERT_NE(ch, nullptr);
  alignas(8) uint8_t code[64] = {};
  // Stands for the distance from the writable view of the code to its executable view. Nothing
  // runs there; the chain must allow for it when it computes displacements.
  constexpr int64_t kDelta = 0x1000;
  auto field = [&](int at) {
    int32_t v;
    memcpy(&v, code + at, 4);
    return v;
  };
  auto exec = [&](int at) { return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(code) + kDelta + at); };
  // A marker that is never passed to the chain, so the chain must save it from the field itself to
  // be able to put it back.
  const int32_t kUnlinked = 7;
  memcpy(code + 1, &kUnlinked, 4);
  memcpy(code + 11, &kUnlinked, 4);
  x86p_jit_chain_set_patchable(ch, 1, kDelta);
  ASSERT_EQ(x86p_jit_chain_claim(ch), 0u);
  x86p_jit_chain_note_site(ch, 0, code + 1, 0x401000);
  ASSERT_EQ(x86p_jit_chain_claim(ch), 1u);
  x86p_jit_chain_note_site(ch, 1, code + 11, 0x402000);
  // Patching is turned off before slot 2 notes its site, so the later link to that slot's own
  // target still leaves field 21 at 0.
  x86p_jit_chain_set_patchable(ch, 0, 0);
  ASSERT_EQ(x86p_jit_chain_claim(ch), 2u);
  x86p_jit_chain_note_site(ch, 2, code + 21, 0x403000);  // not patchable: ignored

  x86p_jit_chain_link(ch, 0, 0x401000, exec(40));
  // The displacement counts from the end of the four-byte field: the field at 1 ends at 5, so
  // target 40 gives 35.
  EXPECT_EQ(field(1), 40 - 5);
  EXPECT_EQ(ch->slots[0].key, 0x401000u);
  x86p_jit_chain_link(ch, 1, 0x409999, exec(40));
  EXPECT_EQ(field(11), kUnlinked) << "a slot linked to another EIP keeps its memory test";
  x86p_jit_chain_link(ch, 2, 0x403000, exec(40));
  EXPECT_EQ(field(21), 0);
  EXPECT_EQ(x86p_jit_chain_patched(ch), 1u);
  x86p_jit_chain_link(ch, 0, 0x401000, exec(50));
  EXPECT_EQ(field(1), 50 - 5) << "relinking repoints the jump";
  EXPECT_EQ(x86p_jit_chain_patched(ch), 1u);

  x86p_jit_chain_unlink_all(ch);
  EXPECT_EQ(field(1), kUnlinked);
  EXPECT_EQ(x86p_jit_chain_patched(ch), 0u);
  // The first link and the relink each count as a patch made, while the number patched at one time
  // never passed 1.
  EXPECT_EQ(x86p_jit_chain_patches_made(ch), 2u);

  // The site noted for slot 1 survives the unlink, so linking it to its own target now patches.
  // The field ends at 15 and the target is 0, giving a backward jump of -15.
  x86p_jit_chain_link(ch, 1, 0x402000, exec(0));
  EXPECT_EQ(field(11), -15);
  x86p_jit_chain_rewind(ch, 1);
  EXPECT_EQ(field(11), kUnlinked) << "a rewound slot gives its jump back";
  EXPECT_EQ(x86p_jit_chain_patched(ch), 0u);

  // The target is 2^40 bytes away, beyond a signed 32-bit displacement. The slot still takes the
  // link, so only the direct jump is lost.
  x86p_jit_chain_link(ch, 0, 0x401000, reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(code) + (1ull << 40)));
  EXPECT_EQ(field(1), kUnlinked) << "a target out of rel32 reach stays behind the slot";
  EXPECT_EQ(ch->slots[0].key, 0x401000u);
  x86p_jit_chain_link(ch, 0, 0x401000, exec(30));
  EXPECT_EQ(field(1), 30 - 5);
  x86p_jit_chain_reset(ch);
  EXPECT_EQ(field(1), kUnlinked);
  EXPECT_EQ(x86p_jit_chain_claimed(ch), 0u);
  x86p_jit_chain_destroy(ch);
}

int g_leaf_calls;
int leaf_a(X86pCpu*) { return 1; }
// Only 0x1000 has a leaf; a null return tells the site that its target has none.
X86pJitLeafFn resolve(uint32_t target, void*) {
  g_leaf_calls++;
  return target == 0x1000 ? leaf_a : nullptr;
}

// Table sites: entries fill by index only below the site's size and only on a site that is
// still claimed; every unlink of the chain empties them all, a reset hands them out again.
TEST(TableSites, FillEmptyWithTheChainRewind) {
  X86pTableSites* p = x86p_jit_table_sites_create(2);
  X86pJitChain* ch = x86p_jit_chain_create(4);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(ch, nullptr);
  // Ties the pool to the chain, so that the chain's unlink and reset below also act on the table
  // sites.
  x86p_jit_chain_set_tables(ch, p);
  X86pTableSite* a = x86p_jit_table_sites_claim(p, 2);
  X86pTableSite* b = x86p_jit_table_sites_claim(p, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Both sites are taken, so the claim returns null and is counted as refused.
  EXPECT_EQ(x86p_jit_table_sites_claim(p, 1), nullptr);
  EXPECT_EQ(p->claim_refusals, 1u);
  EXPECT_EQ(a->index_reg, 2u);
  uint64_t slot = x86p_jit_chain_claim(ch);
  x86p_jit_chain_note_table(ch, slot, a);
  EXPECT_EQ(x86p_jit_chain_table(ch, slot), a);
  struct Fill {
    X86pTableSite* site;
    uint32_t index;
    int stored;
  };
  // The cases sit on both sides of the bound: the last valid index is stored, while the one after
  // it and the largest 32-bit index are refused. Refused fills do not count, so site a ends with
  // 2.
  const Fill fills[] = {{a, 0, 1}, {a, kTableSiteEntries - 1, 1}, {a, kTableSiteEntries, 0}, {b, 7, 1}, {a, ~0u, 0}};
  for (const Fill& f : fills)
    EXPECT_EQ(x86p_jit_table_site_fill(p, f.site, f.index, 0x401000 + f.index, host(0x9000)), f.stored) << f.index;
  EXPECT_EQ(a->keys[0], 0x401000u);
  EXPECT_EQ(a->fills, 2u);
  x86p_jit_chain_unlink_all(ch);
  for (X86pTableSite* s : {a, b}) {
    for (uint64_t key : s->keys) EXPECT_EQ(key, kBlockEmptyKey);
    EXPECT_EQ(s->fills, 0u);
  }
  // A site given back by a failed translation is not filled; claimed again it is empty.
  ASSERT_EQ(x86p_jit_table_site_fill(p, b, 3, 0x402000, host(0x9000)), 1);
  // Rewinding to 1 keeps site a and gives back b. The pointer to b is still valid memory, so the
  // fill has to check the claim rather than the pointer.
  x86p_jit_table_sites_rewind(p, 1);
  EXPECT_EQ(x86p_jit_table_site_fill(p, b, 4, 0x402000, host(0x9000)), 0);
  EXPECT_EQ(x86p_jit_table_sites_claim(p, 5), b);
  EXPECT_EQ(b->keys[3], kBlockEmptyKey);
  x86p_jit_chain_reset(ch);
  EXPECT_EQ(x86p_jit_table_sites_mark(p), 0u);
  x86p_jit_chain_destroy(ch);
  x86p_jit_table_sites_destroy(p);
  EXPECT_EQ(x86p_jit_table_sites_create(0), nullptr);
}

TEST(LeafSites, ClaimFillRewind) {
  // A pool without a resolver is refused, since its sites could not look up a leaf.
  EXPECT_EQ(x86p_jit_leaf_sites_create(4, nullptr, nullptr), nullptr);
  X86pLeafSites* p = x86p_jit_leaf_sites_create(2, resolve, nullptr);
  ASSERT_NE(p, nullptr);
  X86pLeafSite* a = x86p_jit_leaf_sites_claim(p);
  X86pLeafSite* b = x86p_jit_leaf_sites_claim(p);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(x86p_jit_leaf_sites_claim(p), nullptr);
  // The first three targets, 0x2000 to 0x2002, have no leaf; the fourth, 0x1000, resolves to
  // leaf_a. Failed fills must not stop a site from taking a leaf later.
  for (int i = 0; i < 4; i++) x86p_jit_leaf_site_fill(a, i == 3 ? 0x1000 : 0x2000 + i, 0, 0);
  EXPECT_EQ(a->leaf, leaf_a);
  uint64_t st[5];
  x86p_jit_leaf_sites_stats(p, st);
  // Entry 0 is the sites now claimed, which falls to 1 after the rewind. Entry 1 matches the one
  // refused claim and entry 2 the four fills.
  EXPECT_EQ(st[0], 2u);
  EXPECT_EQ(st[1], 1u);
  EXPECT_EQ(st[2], 4u);
  EXPECT_EQ(st[3], 1u);
  EXPECT_EQ(st[4], 1u);
  x86p_jit_leaf_sites_rewind(p, 1);
  EXPECT_EQ(x86p_jit_leaf_sites_mark(p), 1u);
  x86p_jit_leaf_sites_stats(p, st);
  EXPECT_EQ(st[0], 1u);
  x86p_jit_leaf_sites_destroy(p);
}

}  // namespace
