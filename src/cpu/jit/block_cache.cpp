// Block cache (hash table + front table + page bitmap), chain slots and leaf sites.
#include "cpu/jit/block_cache.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Maps guest code addresses to translated host code and keeps the per-site records that lead from
// one block to another. A lookup tries a direct-mapped front table, then a linearly probed hash
// table; inserting, guarding or dropping a block clears its front entry, which would otherwise
// answer first. A bitmap of 64 KiB guest pages lets an invalidation skip the table scan. Chain,
// table and leaf sites are handed out in order from fixed arrays, rolled back to a mark by rewind
// and given up together by reset. Dropping blocks leaves chain and table sites alone;
// x86p_jit_chain_unlink_all empties those. No lock is taken here.
inline constexpr uint64_t kInitialCapacity = 8192;
inline constexpr uint64_t kMinCapacity = 8;

// Fresh malloc memory must pass through here before use. The key alone marks a slot empty, and its
// value must lie outside 32 bits, since lookups compare the key with eip before they test for
// empty.
void clear_entries(X86pBlockEntry* e, uint64_t n) {
  for (uint64_t i = 0; i < n; i++) {
    e[i].key = kBlockEmptyKey;
    e[i].host = nullptr;
    e[i].guest_length = 0;
    e[i].flags = 0;
    e[i].guest_back = 0;
    e[i].plan = 0;
    e[i].loaded_entry = 0;
    e[i].site_plan = 0;
    e[i].site_entry = 0;
  }
}

void clear_front(X86pFrontEntry* f) {
  for (uint32_t i = 0; i < kFrontEntries; i++) {
    f[i].key = kBlockEmptyKey;
    f[i].host = nullptr;
  }
}

uint32_t log2_of(uint64_t pow2) {
  uint32_t n = 0;
  while ((1ull << n) < pow2) n++;
  return n;
}

// cap must be a power of two, or the mask would miss slots. 8192 slots give mask 0x1FFF and shift
// 51, and a 64-bit value shifted right by 51 leaves 13 bits, just enough for a slot number.
void set_capacity(X86pBlockCache* c, uint64_t cap) {
  c->capacity = cap;
  c->mask = cap - 1;
  c->shift = 64 - log2_of(cap);
}

// Addresses with the same front index share one entry, so it is cleared only while it still holds
// this key. That also forgets a remembered refusal.
inline void drop_front(X86pBlockCache* c, uint64_t key) {
  X86pFrontEntry& f = c->front[jc_front_index(uint32_t(key))];
  if (f.key == key) {
    f.key = kBlockEmptyKey;
    f.host = nullptr;
  }
}

// Replaces whatever address held the slot. A null host is a remembered refusal: jc_block_lookup
// answers null from it when refuse_guarded is set and goes on to the table otherwise.
inline void write_front(X86pBlockCache* c, uint32_t eip, void* host) {
  X86pFrontEntry& f = c->front[jc_front_index(eip)];
  f.key = eip;
  f.host = host;
}

// Ends a lookup at a slot holding `eip`.
void* found(X86pBlockCache* c, X86pBlockEntry& e, uint32_t eip, int refuse_guarded) {
  // The block exists but this caller may not have it, so the lookup counts as refused, neither hit
  // nor miss.
  if ((e.flags & kBlockFlagGuarded) && refuse_guarded) {
    c->refused_to_dispatcher++;
    write_front(c, eip, nullptr);
    return nullptr;
  }
  c->hits++;
  // A guarded host stays out of the front table: a front hit returns its host without looking at
  // flags, so it would reach callers that refuse guarded blocks.
  if (!(e.flags & kBlockFlagGuarded)) write_front(c, eip, e.host);
  return e.host;
}

// Only a refusing caller's miss is remembered in the front table. Repeats of it then count as
// refusals rather than misses, until an insert at eip or another address in the same front slot
// replaces the entry.
void* missed(X86pBlockCache* c, uint32_t eip, int refuse_guarded) {
  c->misses++;
  if (refuse_guarded) write_front(c, eip, nullptr);
  return nullptr;
}

// Doubles the table. On a failed allocation the old table stays in use unchanged. Growth moves the
// entries, so an X86pBlockEntry pointer must not be kept across it; front entries hold host
// pointers and stay valid.
bool grow(X86pBlockCache* c) {
  uint64_t ncap = c->capacity * 2;
  X86pBlockEntry* ne = static_cast<X86pBlockEntry*>(malloc(ncap * sizeof(X86pBlockEntry)));
  if (!ne) return false;
  clear_entries(ne, ncap);
  X86pBlockEntry* old = c->entries;
  uint64_t ocap = c->capacity;
  // The new mask and shift must be set before the loop, because jc_block_home reads them from the
  // cache to place each entry.
  set_capacity(c, ncap);
  for (uint64_t i = 0; i < ocap; i++) {
    if (old[i].key == kBlockEmptyKey) continue;
    uint64_t s = jc_block_home(c, uint32_t(old[i].key));
    while (ne[s].key != kBlockEmptyKey) s = (s + 1) & c->mask;
    ne[s] = old[i];
  }
  free(old);
  c->entries = ne;
  c->table_growths++;
  return true;
}

// Sets one bit per 64 KiB page the block touches; page 0x1234 is bit 4 of byte 0x246. A zero
// length still marks the page of its first byte. Bits are cleared only by a flush, so a set bit
// means "may hold blocks" and a clear one means "holds none".
void mark_pages(X86pBlockCache* c, uint32_t eip, uint32_t length) {
  uint64_t first = eip >> 16;
  uint64_t last = (uint64_t(eip) + (length ? length : 1) - 1) >> 16;
  if (last - first >= 65536) {
    memset(c->page_bitmap, 0xFF, sizeof c->page_bitmap);
    return;
  }
  for (uint64_t p = first; p <= last; p++) {
    // A block running past 4 GiB gives page 0x10000, which wraps to page 0 and stays inside the
    // bitmap.
    uint64_t pp = p & 0xFFFF;
    c->page_bitmap[pp >> 3] |= uint8_t(1u << (pp & 7));
  }
}

bool page_marked(const X86pBlockCache* c, uint64_t p) { return c->page_bitmap[p >> 3] & (1u << (p & 7)); }

}  // namespace

uint64_t jc_block_hash(uint64_t x) { return x * kBlockHashMultiplier; }

// n is the most blocks the cache will hold. The final capacity is the first power of two, from 8
// up, that reaches 2n - 1: 5000 blocks need 9999 and get 16384, but the table starts at 8192 and
// grows on demand. The upper bound on n keeps the doubling from overflowing. Null for a bad n or a
// failed allocation.
X86pBlockCache* jc_block_cache_create(uint64_t n) {
  if (n == 0 || n > (1ull << 61)) return nullptr;
  uint64_t maxcap = kMinCapacity;
  while (maxcap < 2 * n - 1) maxcap <<= 1;
  X86pBlockCache* c = static_cast<X86pBlockCache*>(calloc(1, sizeof(X86pBlockCache)));
  if (!c) return nullptr;
  uint64_t cap = maxcap < kInitialCapacity ? maxcap : kInitialCapacity;
  c->entries = static_cast<X86pBlockEntry*>(malloc(cap * sizeof(X86pBlockEntry)));
  c->front = static_cast<X86pFrontEntry*>(malloc(kFrontEntries * sizeof(X86pFrontEntry)));
  if (!c->entries || !c->front) {
    free(c->entries);
    free(c->front);
    free(c);
    return nullptr;
  }
  clear_entries(c->entries, cap);
  clear_front(c->front);
  set_capacity(c, cap);
  c->max_capacity = maxcap;
  c->block_limit = n;
  return c;
}

void jc_block_cache_destroy(X86pBlockCache* c) {
  if (!c) return;
  free(c->entries);
  free(c->front);
  free(c);
}

// Continues a lookup whose home slot held some other address. That slot counts as the first probe,
// so the walk starts one past it and visits each remaining slot at most once.
void* jc_block_lookup_slow(X86pBlockCache* c, uint32_t eip, uint64_t home, int refuse_guarded) {
  uint64_t probes = 1;
  uint64_t s = home;
  void* answer = nullptr;
  bool done = false;
  while (probes < c->capacity) {
    s = (s + 1) & c->mask;
    probes++;
    X86pBlockEntry& e = c->entries[s];
    if (e.key == eip) {
      answer = found(c, e, eip, refuse_guarded);
      done = true;
      break;
    }
    if (e.key == kBlockEmptyKey) {
      answer = missed(c, eip, refuse_guarded);
      done = true;
      break;
    }
  }
  if (!done) c->misses++;
  c->probe_total += probes;
  if (probes > c->probe_max) c->probe_max = probes;
  return answer;
}

// The front entry settles the lookup if it holds a host, or a refusal this caller accepts.
// Otherwise the home slot is tried here and longer probe runs go to jc_block_lookup_slow.
void* jc_block_lookup(X86pBlockCache* c, uint32_t eip, int refuse_guarded) {
  if (!c) return nullptr;
  c->lookups++;
  X86pFrontEntry& f = c->front[jc_front_index(eip)];
  if (f.key == eip) {
    if (f.host) {
      c->hits++;
      c->front_hits++;
      return f.host;
    }
    // A caller that accepts guarded blocks cannot use a remembered refusal, since the table may
    // hold a guarded block for eip; it falls through to the table.
    if (refuse_guarded) {
      c->refused_to_dispatcher++;
      c->front_refusals++;
      return nullptr;
    }
  }
  uint64_t home = jc_block_home(c, eip);
  X86pBlockEntry& e = c->entries[home];
  if (e.key == eip) {
    c->probe_total++;
    if (c->probe_max < 1) c->probe_max = 1;
    return found(c, e, eip, refuse_guarded);
  }
  if (e.key == kBlockEmptyKey) {
    c->probe_total++;
    if (c->probe_max < 1) c->probe_max = 1;
    return missed(c, eip, refuse_guarded);
  }
  return jc_block_lookup_slow(c, eip, home, refuse_guarded);
}

// Stores or replaces the block at eip, which covers guest bytes from eip - guest_back up to eip +
// guest_length. guest_back must fit its 16-bit field and must not reach below address 0. Returns 0
// with nothing stored on bad arguments, at the block limit or when growth fails.
int jc_block_insert(X86pBlockCache* c, uint32_t eip, void* host, uint32_t guest_length, uint32_t guest_back) {
  if (!c || !host || guest_back > 0xFFFFu || guest_back > eip) return 0;
  if (c->held >= c->block_limit) {
    c->insert_refusals++;
    return 0;
  }
  // Keeps the table at most half full, so probe runs stay short and end at an empty slot. With
  // 8192 slots and 4096 blocks held, 8192 < 8194 and the table doubles first. At max_capacity the
  // block limit keeps the same bound.
  if (c->capacity < 2 * c->held + 2 && c->capacity < c->max_capacity && !grow(c)) {
    c->insert_refusals++;
    return 0;
  }
  uint64_t s = jc_block_home(c, eip);
  bool stored = false;
  for (uint64_t i = 0; i < c->capacity; i++, s = (s + 1) & c->mask) {
    X86pBlockEntry& e = c->entries[s];
    if (e.key == kBlockEmptyKey || e.key == eip) {
      if (e.key == kBlockEmptyKey) c->held++;
      e.key = eip;
      e.host = host;
      e.guest_length = guest_length;
      // A replacement also starts without flags, plan or site entry, so jc_block_guard and the
      // setters have to run after the insert.
      e.flags = 0;
      e.guest_back = uint16_t(guest_back);
      e.plan = 0;
      e.loaded_entry = 0;
      e.site_plan = 0;
      e.site_entry = 0;
      stored = true;
      break;
    }
  }
  if (!stored) {
    c->insert_refusals++;
    return 0;
  }
  // Marks from the first covered byte, not from eip. Eip 0x20010 with guest_back 0x20 and length
  // 0x10 covers 0x1FFF0 to 0x2001F, so pages 1 and 2 are both marked.
  mark_pages(c, eip - guest_back, guest_length + guest_back);
  // The front entry may hold the replaced host or a remembered miss; either would hide the new
  // block.
  drop_front(c, eip);
  c->inserts++;
  return 1;
}

// The table entry of the block at eip, or null.
static X86pBlockEntry* find_entry(X86pBlockCache* c, uint32_t eip) {
  if (!c || c->held == 0) return nullptr;
  uint64_t s = jc_block_home(c, eip);
  for (uint64_t i = 0; i < c->capacity; i++, s = (s + 1) & c->mask) {
    X86pBlockEntry& e = c->entries[s];
    // An empty slot proves the key absent, because removal closes the gaps it makes in a probe
    // run.
    if (e.key == kBlockEmptyKey) return nullptr;
    if (e.key == eip) return &e;
  }
  return nullptr;
}

// The front entry has to go too: it may hold the host from before the guard and would keep handing
// it to callers that refuse guarded blocks.
int jc_block_guard(X86pBlockCache* c, uint32_t eip) {
  X86pBlockEntry* e = find_entry(c, eip);
  if (!e) return 0;
  e->flags |= kBlockFlagGuarded;
  drop_front(c, eip);
  return 1;
}

// Adds flags and clears none. Unlike jc_block_guard it leaves the front entry in place, so
// guarding a block belongs to that call.
int jc_block_set_flags(X86pBlockCache* c, uint32_t eip, uint32_t flags) {
  X86pBlockEntry* e = find_entry(c, eip);
  if (!e) return 0;
  e->flags |= flags;
  return 1;
}

int jc_block_set_plan(X86pBlockCache* c, uint32_t eip, uint32_t plan, uint32_t loaded_entry) {
  X86pBlockEntry* e = find_entry(c, eip);
  if (!e) return 0;
  e->plan = plan;
  e->loaded_entry = loaded_entry;
  return 1;
}

// Zeros stand both for "no block here" and for "no plan set".
void jc_block_plan(const X86pBlockCache* c, uint32_t eip, uint32_t* plan, uint32_t* loaded_entry) {
  const X86pBlockEntry* e = find_entry(const_cast<X86pBlockCache*>(c), eip);
  *plan = e ? e->plan : 0;
  *loaded_entry = e ? e->loaded_entry : 0;
}

int jc_block_set_site_entry(X86pBlockCache* c, uint32_t eip, uint32_t site_plan, uint32_t site_entry) {
  X86pBlockEntry* e = find_entry(c, eip);
  if (!e) return 0;
  e->site_plan = site_plan;
  e->site_entry = site_entry;
  return 1;
}

void jc_block_site_entry(const X86pBlockCache* c, uint32_t eip, uint32_t* site_plan, uint32_t* site_entry) {
  const X86pBlockEntry* e = find_entry(const_cast<X86pBlockCache*>(c), eip);
  *site_plan = e ? e->site_plan : 0;
  *site_entry = e ? e->site_entry : 0;
}

uint32_t jc_block_flags(const X86pBlockCache* c, uint32_t eip) {
  const X86pBlockEntry* e = find_entry(const_cast<X86pBlockCache*>(c), eip);
  return e ? e->flags : 0;
}

// Drops every block that overlaps [start, end) and returns how many. The bounds are 64-bit so that
// end can be 0x100000000, just past the last guest byte.
uint64_t jc_block_invalidate_range(X86pBlockCache* c, uint64_t start, uint64_t end) {
  if (!c || start >= end) return 0;
  c->invalidations++;
  uint64_t first = start >> 16, last = (end - 1) >> 16;
  // A wider range touches every page, so the bitmap could not narrow it and the table is scanned
  // at once.
  if (last - first <= 0xFFFF) {
    bool any = false;
    for (uint64_t p = first; p <= last && !any; p++) any = page_marked(c, p & 0xFFFF);
    if (!any) {
      c->unscanned_invalidations++;
      return 0;
    }
  }
  uint64_t removed = 0;
  for (uint64_t s = 0; s < c->capacity;) {
    X86pBlockEntry& e = c->entries[s];
    // Overlap is tested on the block's whole extent. The block covering 0x1FFF0 to 0x2001F falls
    // to a write at 0x1FFF8 even though its key is 0x20010.
    if (e.key == kBlockEmptyKey || !(e.key - e.guest_back < end && start < e.key + e.guest_length)) {
      s++;
      continue;
    }
    drop_front(c, e.key);
    // Backward-shift deletion keeps every remaining entry reachable from its home slot.
    uint64_t hole = s;
    c->entries[hole].key = kBlockEmptyKey;
    c->entries[hole].host = nullptr;
    c->entries[hole].guest_length = 0;
    c->entries[hole].flags = 0;
    c->entries[hole].guest_back = 0;
    // Walks the rest of the probe run up to the next empty slot and pulls back entries that the
    // hole would cut off from their home slot.
    for (uint64_t j = (hole + 1) & c->mask; c->entries[j].key != kBlockEmptyKey; j = (j + 1) & c->mask) {
      uint64_t home = jc_block_home(c, uint32_t(c->entries[j].key));
      // Stays when home lies cyclically in (hole, j].
      bool stays = ((j - home) & c->mask) < ((j - hole) & c->mask);
      if (stays) continue;
      // With the hole at 5 and an entry at 7, home 6 gives 1 < 2 and it stays; home 5 gives 2 < 2,
      // false, so it moves into 5 and slot 7 becomes the new hole.
      c->entries[hole] = c->entries[j];
      c->entries[j].key = kBlockEmptyKey;
      c->entries[j].host = nullptr;
      c->entries[j].guest_length = 0;
      c->entries[j].flags = 0;
      c->entries[j].guest_back = 0;
      hole = j;
    }
    c->held--;
    removed++;
    // Examine slot s again: an entry may have moved into it.
  }
  c->blocks_dropped += removed;
  return removed;
}

// Forgets every block but keeps the grown capacity and the counters. The bitmap may be cleared
// here because no block is left that needs its bits.
void jc_block_flush(X86pBlockCache* c) {
  if (!c) return;
  clear_entries(c->entries, c->capacity);
  clear_front(c->front);
  memset(c->page_bitmap, 0, sizeof c->page_bitmap);
  c->held = 0;
  c->flushes++;
}

uint64_t jc_block_count(const X86pBlockCache* c) { return c ? c->held : 0; }

// The position in the array is the contract with readers, so the order must not change. A null
// cache reads as all zeros.
void jc_block_stats(const X86pBlockCache* c, uint64_t out[15]) {
  if (!out) return;
  if (!c) {
    memset(out, 0, 15 * sizeof(uint64_t));
    return;
  }
  const uint64_t v[15] = {c->lookups,      c->hits,        c->misses,        c->inserts,
                          c->insert_refusals, c->invalidations, c->blocks_dropped, c->flushes,
                          c->probe_total,  c->probe_max,   c->front_hits,    c->refused_to_dispatcher,
                          c->front_refusals, c->unscanned_invalidations, c->table_growths};
  memcpy(out, v, sizeof v);
}

void jc_block_stats_report(const X86pBlockCache* c, char* text, size_t size) {
  if (!text || size == 0) return;
  if (!c) {
    snprintf(text, size, "block cache: none");
    return;
  }
  if (c->lookups == 0) {
    snprintf(text, size, "block cache: %zu block(s) held, NO LOOKUPS -- nothing was asked of it", size_t(c->held));
    return;
  }
  // The hit rate leaves out refused lookups: 1000 lookups with 200 refused and 760 hits report
  // 95.0%, while the printed pair still shows 760/1000.
  int64_t asked = int64_t(c->lookups) - int64_t(c->refused_to_dispatcher);
  double hit = asked > 0 ? double(c->hits) * 100.0 / double(asked) : 0.0;
  // Lookups settled by the front table probe nothing and are left out of the mean: 1000 lookups
  // less 600 front hits and 150 front refusals leave 250, and 300 probes over them give 1.20.
  int64_t probed = int64_t(c->lookups) - int64_t(c->front_hits) - int64_t(c->front_refusals);
  double mean = probed != 0 ? double(c->probe_total) / double(probed) : 0.0;
  snprintf(text, size,
           "block cache: %.1f%% hit (%llu/%llu lookups, %llu from the front cache), %zu held, %llu insert(s), "
           "%llu refused, %llu table growth(s), %llu lookup(s) refused to the dispatcher, %llu invalidation(s) "
           "(%llu unscanned) dropping %llu block(s), %llu flush(es), table probe mean %.2f max %llu",
           hit, (unsigned long long)c->hits, (unsigned long long)c->lookups, (unsigned long long)c->front_hits,
           size_t(c->held), (unsigned long long)c->inserts, (unsigned long long)c->insert_refusals,
           (unsigned long long)c->table_growths, (unsigned long long)c->refused_to_dispatcher,
           (unsigned long long)c->invalidations, (unsigned long long)c->unscanned_invalidations,
           (unsigned long long)c->blocks_dropped, (unsigned long long)c->flushes, mean,
           (unsigned long long)c->probe_max);
}

// A snapshot for code that probes the table itself. Growth frees the entries and changes mask and
// shift, so the layout must be fetched again after any insert that grew the table.
void jc_block_table_layout(const X86pBlockCache* c, X86pBlockTableLayout* out) {
  if (!out) return;
  memset(out, 0, sizeof *out);
  if (!c) return;
  out->entries = c->entries;
  out->mask = c->mask;
  out->stride = sizeof(X86pBlockEntry);
  out->host_offset = offsetof(X86pBlockEntry, host);
  out->multiplier = kBlockHashMultiplier;
  out->shift = c->shift;
}

// ---- chain slots ----

X86pJitChain* x86p_jit_chain_create(uint64_t n) {
  if (n == 0 || n > kChainMaxSlots) return nullptr;
  X86pJitChain* ch = static_cast<X86pJitChain*>(calloc(1, sizeof(X86pJitChain) + n * sizeof(X86pChainSlot)));
  if (!ch) return nullptr;
  ch->sites = static_cast<X86pChainSite*>(calloc(n, sizeof(X86pChainSite)));
  if (!ch->sites) {
    free(ch);
    return nullptr;
  }
  ch->capacity = n;
  return ch;
}

// The table sites and the front table are only borrowed and are not freed here. Patched exits are
// left as they are.
void x86p_jit_chain_destroy(X86pJitChain* ch) {
  if (!ch) return;
  free(ch->sites);
  free(ch);
}

static void site_write(X86pChainSite* s, int32_t rel) { memcpy(s->write_at, &rel, sizeof rel); }

// Puts back the displacement the exit had when it was noted, so it goes through its slot again.
// This writes into the code, which must still be present and writable.
static void site_unpatch(X86pJitChain* ch, uint64_t slot) {
  X86pChainSite* s = &ch->sites[slot];
  if (!s->patched) return;
  site_write(s, s->unlinked);
  s->patched = 0;
  ch->patched_now--;
}

// Applies to sites noted from now on; each site copies exec_delta when it is noted.
void x86p_jit_chain_set_patchable(X86pJitChain* ch, int patchable, int64_t exec_delta) {
  if (!ch) return;
  ch->patchable = patchable ? 1 : 0;
  ch->exec_delta = exec_delta;
}

// Call after the exit's code is written and before its slot is linked: the four bytes now at
// write_at are saved as the displacement to restore later.
void x86p_jit_chain_note_site(X86pJitChain* ch, uint64_t slot, uint8_t* write_at, uint32_t eip) {
  if (!ch || slot >= ch->claimed || !ch->patchable) return;
  X86pChainSite* s = &ch->sites[slot];
  s->write_at = write_at;
  s->exec_delta = ch->exec_delta;
  memcpy(&s->unlinked, write_at, sizeof s->unlinked);
  s->eip = eip;
  s->patched = 0;
}

void x86p_jit_chain_note_plan(X86pJitChain* ch, uint64_t slot, uint32_t plan) {
  if (ch && slot < ch->claimed) ch->sites[slot].plan = plan;
}

uint32_t x86p_jit_chain_plan(const X86pJitChain* ch, uint64_t slot) {
  return (ch && slot < ch->claimed) ? ch->sites[slot].plan : 0;
}

uint64_t x86p_jit_chain_patched(const X86pJitChain* ch) { return ch ? ch->patched_now : 0; }
uint64_t x86p_jit_chain_patches_made(const X86pJitChain* ch) { return ch ? ch->patches_made : 0; }

uint64_t x86p_jit_chain_claim(X86pJitChain* ch) {
  if (!ch || ch->claimed >= ch->capacity) return kChainNoSlot;
  uint64_t n = ch->claimed++;
  ch->slots[n].key = kBlockEmptyKey;
  ch->slots[n].target = nullptr;
  // Wipes the record a former holder of this index left, including its plan and table. A patched
  // site must be unpatched before its index is handed out again, or patched_now would stay too
  // high; rewind and reset do that.
  ch->sites[n] = X86pChainSite{};
  return n;
}

void x86p_jit_chain_link(X86pJitChain* ch, uint64_t slot, uint32_t eip, void* host) {
  if (!ch || slot >= ch->capacity) return;
  // Any earlier direct jump is undone first. Otherwise a slot relinked to another block would keep
  // jumping to the old one, and patched_now would count the site twice.
  if (slot < ch->claimed) site_unpatch(ch, slot);
  ch->slots[slot].key = eip;
  ch->slots[slot].target = host;
  if (slot >= ch->claimed) return;
  // A direct exit whose fixed target is this block jumps straight there when the
  // displacement fits; otherwise it keeps going through the slot.
  X86pChainSite* s = &ch->sites[slot];
  if (!s->write_at || s->eip != eip || !host) return;
  // The displacement counts from the byte after its own four, at the address where the code runs.
  // With write_at 0x1000, exec_delta 0x10000 and host 0x12000, from is 0x11004 and rel is 0xFFC.
  int64_t from = reinterpret_cast<int64_t>(s->write_at) + s->exec_delta + 4;
  int64_t rel = reinterpret_cast<int64_t>(host) - from;
  if (rel < INT32_MIN || rel > INT32_MAX) return;
  site_write(s, int32_t(rel));
  s->patched = 1;
  ch->patched_now++;
  ch->patches_made++;
}

// The closed key stays until the slot is linked or claimed again or x86p_jit_chain_unlink_all
// empties it.
void x86p_jit_chain_close(X86pJitChain* ch, uint64_t slot) {
  if (!ch || slot >= ch->claimed) return;
  site_unpatch(ch, slot);
  ch->slots[slot].key = kChainClosedKey;
  ch->slots[slot].target = nullptr;
}

// Breaks every link but keeps the claims, so existing exits can be linked again. Needed once
// blocks have gone, since slots and patched jumps may still lead to them.
void x86p_jit_chain_unlink_all(X86pJitChain* ch) {
  if (!ch) return;
  for (uint64_t i = 0; i < ch->claimed; i++) {
    ch->slots[i].key = kBlockEmptyKey;
    ch->slots[i].target = nullptr;
    if (ch->patched_now) site_unpatch(ch, i);
  }
  ch->pending_slot = 0;
  // Table sites lead to blocks as links do: any of them may be gone.
  x86p_jit_table_sites_clear(ch->tables);
}

// Unlinking has to come first: it walks the claimed slots, and with claimed already 0 the patched
// exits would stay patched.
void x86p_jit_chain_reset(X86pJitChain* ch) {
  if (!ch) return;
  x86p_jit_chain_unlink_all(ch);
  ch->claimed = 0;
  x86p_jit_table_sites_reset(ch->tables);
}

void x86p_jit_chain_note_table(X86pJitChain* ch, uint64_t slot, X86pTableSite* site) {
  if (ch && slot < ch->claimed) ch->sites[slot].table = site;
}

X86pTableSite* x86p_jit_chain_table(const X86pJitChain* ch, uint64_t slot) {
  return (ch && slot < ch->claimed) ? ch->sites[slot].table : nullptr;
}

void x86p_jit_chain_set_tables(X86pJitChain* ch, X86pTableSites* tables) {
  if (ch) ch->tables = tables;
}

// Gives back the slots claimed since mark, as when the code using them is abandoned. Their keys
// and targets stay until the next claim empties them.
void x86p_jit_chain_rewind(X86pJitChain* ch, uint64_t mark) {
  if (!ch || mark >= ch->claimed) return;
  for (uint64_t i = mark; i < ch->claimed; i++) site_unpatch(ch, i);
  ch->claimed = mark;
}

uint64_t x86p_jit_chain_claimed(const X86pJitChain* ch) { return ch ? ch->claimed : 0; }
uint64_t x86p_jit_chain_capacity(const X86pJitChain* ch) { return ch ? ch->capacity : 0; }
void x86p_jit_chain_set_front(X86pJitChain* ch, X86pFrontEntry* front) {
  if (ch) ch->front = front;
}
X86pFrontEntry* x86p_jit_chain_front(const X86pJitChain* ch) { return ch ? ch->front : nullptr; }
X86pJitChain* x86p_jit_chain_base(X86pJitChain* ch) { return ch; }
X86pJitChain* x86p_jit_chain_run(X86pJitChain* ch) { return ch; }
int64_t x86p_jit_chain_slot_disp(uint64_t slot) {
  return int64_t(offsetof(X86pJitChain, slots) + slot * sizeof(X86pChainSlot));
}
// Does no range check; slot must be below the capacity.
void* x86p_jit_chain_slot(void* base, uint64_t slot) {
  return static_cast<uint8_t*>(base) + x86p_jit_chain_slot_disp(slot);
}

// ---- table sites ----

namespace {
void empty_table_site(X86pTableSite* s) {
  for (uint32_t i = 0; i < kTableSiteEntries; i++) {
    s->keys[i] = kBlockEmptyKey;
    s->hosts[i] = nullptr;
  }
  s->fills = 0;
  s->filled = 0;
}
}  // namespace

// The capacity bound keeps every site index within the 32-bit entries of filled_list. The array
// never moves, so a claimed pointer stays valid until destroy.
X86pTableSites* x86p_jit_table_sites_create(uint64_t capacity) {
  if (capacity == 0 || capacity > (1ull << 24)) return nullptr;
  X86pTableSites* p = static_cast<X86pTableSites*>(calloc(1, sizeof(X86pTableSites)));
  if (!p) return nullptr;
  // Sites are made empty as they are claimed: untouched ones cost no memory.
  p->sites = static_cast<X86pTableSite*>(calloc(capacity, sizeof(X86pTableSite)));
  p->filled_list = static_cast<uint32_t*>(calloc(capacity, sizeof(uint32_t)));
  if (!p->sites || !p->filled_list) {
    // calloc left whichever pointer is missing null, so destroy can free the half-built object.
    x86p_jit_table_sites_destroy(p);
    return nullptr;
  }
  p->capacity = capacity;
  return p;
}

void x86p_jit_table_sites_destroy(X86pTableSites* p) {
  if (!p) return;
  free(p->sites);
  free(p->filled_list);
  free(p);
}

X86pTableSite* x86p_jit_table_sites_claim(X86pTableSites* p, uint32_t index_reg) {
  if (!p) return nullptr;
  if (p->claimed >= p->capacity) {
    p->claim_refusals++;
    return nullptr;
  }
  X86pTableSite* s = &p->sites[p->claimed++];
  empty_table_site(s);
  s->index_reg = index_reg;
  return s;
}

uint64_t x86p_jit_table_sites_mark(const X86pTableSites* p) { return p ? p->claimed : 0; }

void x86p_jit_table_sites_rewind(X86pTableSites* p, uint64_t mark) {
  if (!p || mark >= p->claimed) return;
  // A site handed out again is emptied by its claim; one on the list stays there harmlessly.
  p->claimed = mark;
}

// Empties only the sites written since the last clear, so the cost follows the fills and not the
// claims. Closed sites are listed too, and open again here.
void x86p_jit_table_sites_clear(X86pTableSites* p) {
  if (!p) return;
  for (uint64_t i = 0; i < p->filled_count; i++) empty_table_site(&p->sites[p->filled_list[i]]);
  p->filled_count = 0;
}

void x86p_jit_table_sites_reset(X86pTableSites* p) {
  if (!p) return;
  x86p_jit_table_sites_clear(p);
  p->claimed = 0;
}

// A claimed site joins the list of those to empty on the next clear the first time it is
// written; false for a site not claimed or a full list.
static bool table_site_listed(X86pTableSites* p, X86pTableSite* site) {
  uint64_t n = uint64_t(site - p->sites);
  if (n >= p->claimed) return false;
  if (!site->filled) {
    // After a rewind a site can be claimed and filled again and so be listed twice; emptying it
    // twice does no harm, but the list can then fill up before every site is on it.
    if (p->filled_count >= p->capacity) return false;
    site->filled = 1;
    p->filled_list[p->filled_count++] = uint32_t(n);
  }
  return true;
}

// Sets the fill count to its maximum without erasing entries already present. The site must be
// listed so that the next clear resets the count.
int x86p_jit_table_site_close(X86pTableSites* p, X86pTableSite* site) {
  if (!p || !site || !table_site_listed(p, site)) return 0;
  site->fills = kTableSiteMaxFills;
  return 1;
}

// Writes the entry at index whatever the fill count is; the limit is not tested here. Returns 0
// and leaves the entry alone on a bad index, a null host or an unclaimed site.
int x86p_jit_table_site_fill(X86pTableSites* p, X86pTableSite* site, uint32_t index, uint32_t eip, void* host) {
  if (!p || !site || index >= kTableSiteEntries || !host || !table_site_listed(p, site)) return 0;
  site->keys[index] = eip;
  site->hosts[index] = host;
  site->fills++;
  p->fills++;
  return 1;
}

// ---- leaf sites ----

X86pLeafSites* x86p_jit_leaf_sites_create(uint64_t capacity, X86pJitLeafResolver resolver, void* user) {
  if (capacity == 0 || !resolver || capacity > (1ull << 40)) return nullptr;
  X86pLeafSites* p = static_cast<X86pLeafSites*>(calloc(1, sizeof(X86pLeafSites)));
  if (!p) return nullptr;
  p->sites = static_cast<X86pLeafSite*>(calloc(capacity, sizeof(X86pLeafSite)));
  if (!p->sites) {
    free(p);
    return nullptr;
  }
  p->capacity = capacity;
  // The resolver is required at creation because x86p_jit_leaf_site_fill calls it without a test.
  // user is passed back to it untouched.
  p->resolver = resolver;
  p->resolver_user = user;
  return p;
}

void x86p_jit_leaf_sites_destroy(X86pLeafSites* p) {
  if (!p) return;
  free(p->sites);
  free(p);
}

X86pLeafSite* x86p_jit_leaf_sites_claim(X86pLeafSites* p) {
  if (!p) return nullptr;
  if (p->claimed >= p->capacity) {
    p->claim_refusals++;
    return nullptr;
  }
  X86pLeafSite* s = &p->sites[p->claimed++];
  s->target = 0;
  s->fills = 0;
  s->leaf = nullptr;
  // A fill receives only the site, and finds the resolver and the counters through this pointer.
  s->owner = p;
  p->live_claims++;
  return s;
}

uint64_t x86p_jit_leaf_sites_mark(const X86pLeafSites* p) { return p ? p->claimed : 0; }

// With 10 sites claimed and mark 7, three claims are taken back. The sites keep their contents
// until they are claimed again.
void x86p_jit_leaf_sites_rewind(X86pLeafSites* p, uint64_t mark) {
  if (!p || mark > p->claimed) return;
  p->live_claims -= p->claimed - mark;
  p->claimed = mark;
}

void x86p_jit_leaf_sites_reset(X86pLeafSites* p) {
  if (!p) return;
  p->claimed = 0;
  p->live_claims = 0;
}

// Resolves target and records the answer in the site. A null answer is stored and returned as
// well, so the caller must be ready for null. site must come from a claim, which sets its owner.
X86pJitLeafFn x86p_jit_leaf_site_fill(X86pLeafSite* site, uint32_t target, uint64_t, uint64_t) {
  X86pLeafSites* p = site->owner;
  X86pJitLeafFn leaf = p->resolver(target, p->resolver_user);
  site->target = target;
  site->leaf = leaf;
  // Equality counts each site once, as it reaches the limit; later fills still work and do not
  // count it again.
  if (++site->fills == kLeafSiteMaxFills) p->exhausted++;
  p->fills++;
  if (leaf) p->fills_found++;
  return leaf;
}

void x86p_jit_leaf_sites_stats(const X86pLeafSites* p, uint64_t out[5]) {
  if (!out) return;
  if (!p) {
    memset(out, 0, 5 * sizeof(uint64_t));
    return;
  }
  out[0] = p->live_claims;
  out[1] = p->claim_refusals;
  out[2] = p->fills;
  out[3] = p->fills_found;
  out[4] = p->exhausted;
}
