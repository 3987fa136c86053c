// Block-entry profile and chain census: open-addressed tables keyed by guest EIP.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cpu/jit/jit_engine.h"

namespace {

// Counts how often guest addresses are hit, and how many block entries come from a source block
// whose noted successors include the address entered. Both tables probe linearly over a
// power-of-two number of slots, with kEmptyKey marking a free one, so that single address can
// never be a key. New keys stop at half the slots, which leaves a free slot for every probe to end
// on. Nothing here takes a lock, so callers sharing a table must order their own calls.
inline constexpr uint32_t kEmptyKey = 0xFFFFFFFFu;

// Doubling before rounding up lets the half-full limit still admit the number asked for: 100
// becomes 200, then 256 slots with 128 usable. Requests under 64 get 128 slots, and the 64-bit
// product cannot wrap before the cap of 2^30 applies.
uint32_t table_slots(uint32_t asked) {
  uint64_t want = 2ull * std::max<uint64_t>(asked, 64);
  if (want > (1ull << 30)) want = 1ull << 30;
  uint64_t n = 1;
  while (n < want) n <<= 1;
  return uint32_t(n);
}

// Callers keep only the low bits, so the shift folds the product's better mixed high bits into
// them.
inline uint32_t hash_eip(uint32_t eip) {
  uint32_t h = eip * 0x9E3779B9u;
  return h ^ (h >> 15);
}

}  // namespace

X86pJitProfile* x86p_jit_profile_create(uint32_t slots) {
  uint32_t n = table_slots(slots);
  X86pJitProfile* p = static_cast<X86pJitProfile*>(calloc(1, sizeof(X86pJitProfile)));
  if (!p) return nullptr;
  p->keys = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * n));
  p->hits = static_cast<uint64_t*>(calloc(n, sizeof(uint64_t)));
  if (!p->keys || !p->hits) {
    // The record came zeroed from calloc and free accepts null, so destroy copes with either array
    // missing.
    x86p_jit_profile_destroy(p);
    return nullptr;
  }
  // Filling with 0xFF bytes makes each key equal kEmptyKey; another marker value would need
  // another fill.
  memset(p->keys, 0xFF, sizeof(uint32_t) * n);
  p->mask = n - 1;
  p->key_limit = n / 2;
  return p;
}

void x86p_jit_profile_destroy(X86pJitProfile* p) {
  if (!p) return;
  free(p->keys);
  free(p->hits);
  free(p);
}

void x86p_jit_profile_hit(X86pJitProfile* p, uint32_t eip) {
  if (!p) return;
  p->total++;
  if (eip == kEmptyKey) {
    p->dropped++;
    return;
  }
  for (uint32_t s = hash_eip(eip) & p->mask;; s = (s + 1) & p->mask) {
    if (p->keys[s] == eip) {
      if (p->hits[s] != ~0ull) p->hits[s]++;
      return;
    }
    if (p->keys[s] == kEmptyKey) {
      // Past the limit, addresses already in the table go on counting. A new one is dropped on
      // each hit, so dropped counts hits and not distinct addresses.
      if (p->distinct >= p->key_limit) {
        p->dropped++;
        return;
      }
      p->keys[s] = eip;
      p->hits[s] = 1;
      p->distinct++;
      return;
    }
  }
}

// Sorts a copy, leaving the table as it was. The caller's array must hold n entries; the result is
// how many were written, 0 also when the copy cannot be allocated.
uint32_t x86p_jit_profile_top(const X86pJitProfile* p, X86pJitProfileEntry* out, uint32_t n) {
  if (!p || !out || n == 0 || p->distinct == 0) return 0;
  std::vector<X86pJitProfileEntry> all;
  try {
    all.reserve(p->distinct);
    for (uint32_t s = 0; s <= p->mask; s++)
      if (p->keys[s] != kEmptyKey) all.push_back({p->keys[s], p->hits[s]});
  } catch (...) {
    return 0;
  }
  std::sort(all.begin(), all.end(), [](const X86pJitProfileEntry& a, const X86pJitProfileEntry& b) {
    // Equal counts fall back to the lower address, so the order does not depend on slot positions.
    return a.hits != b.hits ? a.hits > b.hits : a.eip < b.eip;
  });
  uint32_t k = std::min<uint32_t>(n, uint32_t(all.size()));
  std::copy(all.begin(), all.begin() + k, out);
  return k;
}

uint64_t x86p_jit_profile_total_hits(const X86pJitProfile* p) { return p ? p->total : 0; }
uint32_t x86p_jit_profile_distinct(const X86pJitProfile* p) { return p ? p->distinct : 0; }
uint64_t x86p_jit_profile_dropped_keys(const X86pJitProfile* p) { return p ? p->dropped : 0; }

X86pJitChainCensus* x86p_jit_chain_census_create(uint32_t slots) {
  uint32_t n = table_slots(slots);
  X86pJitChainCensus* c = static_cast<X86pJitChainCensus*>(calloc(1, sizeof(X86pJitChainCensus)));
  if (!c) return nullptr;
  c->table = static_cast<X86pJitCensusEntry*>(calloc(n, sizeof(X86pJitCensusEntry)));
  if (!c->table) {
    free(c);
    return nullptr;
  }
  for (uint32_t i = 0; i < n; i++) c->table[i].key = kEmptyKey;
  c->mask = n - 1;
  c->key_limit = n / 2;
  return c;
}

void x86p_jit_chain_census_destroy(X86pJitChainCensus* c) {
  if (!c) return;
  free(c->table);
  free(c);
}

// Returns the slot holding eip or the free slot where it would go, so callers must check the key
// before trusting the rest.
static X86pJitCensusEntry* census_find(const X86pJitChainCensus* c, uint32_t eip) {
  for (uint32_t s = hash_eip(eip) & c->mask;; s = (s + 1) & c->mask) {
    if (c->table[s].key == eip || c->table[s].key == kEmptyKey) return &c->table[s];
  }
}

void x86p_jit_chain_census_note_block(X86pJitChainCensus* c, uint32_t eip, const uint32_t* successors,
                                      uint32_t count, uint32_t not_recorded) {
  if (!c || eip == kEmptyKey) return;
  c->not_recorded += not_recorded;
  X86pJitCensusEntry* e = census_find(c, eip);
  if (e->key == kEmptyKey) {
    if (c->keys_used >= c->key_limit) {
      c->dropped++;
      return;
    }
    e->key = eip;
    c->keys_used++;
  }
  // Noting a block again replaces its earlier successors; a null list leaves it with none.
  e->count = 0;
  for (uint32_t i = 0; i < count && i < 6 && successors; i++) e->successors[e->count++] = successors[i];
}

void x86p_jit_chain_census_note_entry(X86pJitChainCensus* c, uint32_t source, uint32_t entered, int known) {
  if (!c) return;
  c->entries++;
  X86pJitCensusEntry* e = known && source != kEmptyKey ? census_find(c, source) : nullptr;
  // A source without successors counts as unrecorded. Entries that are neither unrecorded nor
  // chainable had a list that lacked the address entered.
  if (!e || e->key == kEmptyKey || e->count == 0) {
    c->unrecorded++;
    return;
  }
  for (uint32_t i = 0; i < e->count; i++)
    if (e->successors[i] == entered) {
      c->chainable++;
      return;
    }
}

uint64_t x86p_jit_chain_census_entries(const X86pJitChainCensus* c) { return c ? c->entries : 0; }
uint64_t x86p_jit_chain_census_chainable(const X86pJitChainCensus* c) { return c ? c->chainable : 0; }
uint64_t x86p_jit_chain_census_unrecorded(const X86pJitChainCensus* c) { return c ? c->unrecorded : 0; }
uint64_t x86p_jit_chain_census_overflowed(const X86pJitChainCensus* c) { return c ? c->not_recorded : 0; }
uint64_t x86p_jit_chain_census_blocks(const X86pJitChainCensus* c) { return c ? c->keys_used : 0; }
uint64_t x86p_jit_chain_census_dropped_keys(const X86pJitChainCensus* c) { return c ? c->dropped : 0; }
