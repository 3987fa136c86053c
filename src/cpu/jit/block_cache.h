// Translated-block cache, chain slots and leaf sites.
//
// The block cache maps a guest EIP to its translated host code: an open-addressing table
// (at most half full until it reaches its maximum), a direct-mapped front table that
// translated code reads itself, and a bitmap of the 64 KiB guest pages holding code.
// Chain slots are the patchable exits of blocks; leaf sites are one-entry caches for
// indirect CALL targets answered by host leaf functions. Translated code addresses the
// chain record and the leaf sites by the fixed field offsets below.
#pragma once
#include <cstddef>
#include <cstdint>

struct X86pCpu;
struct X86pTableSite;
struct X86pTableSites;

// A host function that may run a guest routine in place: 1 when it did the whole call.
typedef int (*X86pJitLeafFn)(X86pCpu* cpu);
typedef X86pJitLeafFn (*X86pJitLeafResolver)(uint32_t target, void* user);

inline constexpr uint64_t kBlockEmptyKey = ~0ull;
inline constexpr uint32_t kBlockFlagGuarded = 1;
// The block's first instructions overwrite every flag before anything can read them.
inline constexpr uint32_t kBlockFlagFlagsDeadAtEntry = 2;
// The block's guest bytes are compared with those it was made from on every entry.
inline constexpr uint32_t kBlockFlagChecked = 4;
inline constexpr uint32_t kFrontEntries = 8192;
inline constexpr uint32_t kPageBitmapBytes = 8192;
inline constexpr uint64_t kBlockHashMultiplier = 0x9E3779B97F4A7C15ull;

struct X86pBlockEntry {
  uint64_t key;
  void* host;
  uint32_t guest_length;
  uint16_t flags;
  uint16_t guest_back;  // guest bytes the block also covers before its key (a JMP followed back)
  uint32_t plan;          // the block's register-cache plan (see x86p_jit_translation)
  uint32_t loaded_entry;  // offset of its entry with that plan's registers already set, 0: none
  uint32_t site_plan;     // the plan of every cache register a table site's entry expects set
  uint32_t site_entry;    // offset of that entry, 0: none
};
static_assert(sizeof(X86pBlockEntry) == 40);

struct X86pFrontEntry {
  uint64_t key;
  void* host;
};
static_assert(sizeof(X86pFrontEntry) == 16);

struct X86pBlockCache {
  X86pBlockEntry* entries;
  X86pFrontEntry* front;
  uint64_t capacity;
  uint64_t max_capacity;
  uint64_t mask;
  uint32_t shift;
  uint64_t held;
  uint64_t block_limit;
  uint64_t lookups;
  uint64_t hits;
  uint64_t misses;
  uint64_t inserts;
  uint64_t insert_refusals;
  uint64_t invalidations;
  uint64_t blocks_dropped;
  uint64_t flushes;
  uint64_t probe_total;
  uint64_t probe_max;
  uint64_t front_hits;
  uint64_t refused_to_dispatcher;
  uint64_t front_refusals;
  uint64_t unscanned_invalidations;
  uint64_t table_growths;
  uint8_t page_bitmap[kPageBitmapBytes];
};

struct X86pBlockTableLayout {
  X86pBlockEntry* entries;
  uint64_t mask;
  uint32_t stride;
  uint32_t host_offset;
  uint64_t multiplier;
  uint32_t shift;
};

X86pBlockCache* jc_block_cache_create(uint64_t block_limit);
void jc_block_cache_destroy(X86pBlockCache* c);
uint64_t jc_block_hash(uint64_t x);
inline uint32_t jc_front_index(uint32_t eip) { return (eip >> 2) & (kFrontEntries - 1); }
inline uint64_t jc_block_home(const X86pBlockCache* c, uint32_t eip) {
  return (uint64_t(eip) * kBlockHashMultiplier) >> c->shift;
}
// Full lookup (front table, home slot, probe); refuse_guarded for the pre-intercept lookup.
void* jc_block_lookup(X86pBlockCache* c, uint32_t eip, int refuse_guarded);
void* jc_block_lookup_slow(X86pBlockCache* c, uint32_t eip, uint64_t home, int refuse_guarded);
// The block covers the guest bytes [eip - guest_back, eip + guest_length).
int jc_block_insert(X86pBlockCache* c, uint32_t eip, void* host, uint32_t guest_length, uint32_t guest_back = 0);
int jc_block_guard(X86pBlockCache* c, uint32_t eip);
// Sets block flag bits on the block at eip, and reads them (0 when there is no block).
int jc_block_set_flags(X86pBlockCache* c, uint32_t eip, uint32_t flags);
uint32_t jc_block_flags(const X86pBlockCache* c, uint32_t eip);
// The block's register-cache plan and loaded entry (both 0 when there is no block).
int jc_block_set_plan(X86pBlockCache* c, uint32_t eip, uint32_t plan, uint32_t loaded_entry);
void jc_block_plan(const X86pBlockCache* c, uint32_t eip, uint32_t* plan, uint32_t* loaded_entry);
// The entry a jump through a table whose cache registers are all set by `site_plan` may take
// (X86pJitTranslation::site_entry_offset; both 0 when there is none).
// With a full plan: the entry takes cache registers ahead of the record (a target's), or
// the jump passes them so (a table site's, which then links only to such an entry).
inline constexpr uint32_t kPlanTakesAhead = 1u << 21;
// With a plan: the exit leaves guest ST(0) on the host x87 stack (r15 current, the record
// behind it), and the entry takes it so; a slot whose plan says so links only to such an
// entry (see x87_exit_keep_top).
inline constexpr uint32_t kPlanX87Top = 1u << 22;
// The same for guest ST(0) and ST(1); both bits: ST(0) to ST(2).
inline constexpr uint32_t kPlanX87Top2 = 1u << 23;
inline constexpr uint32_t kPlanX87Kept = kPlanX87Top | kPlanX87Top2;
int jc_block_set_site_entry(X86pBlockCache* c, uint32_t eip, uint32_t site_plan, uint32_t site_entry);
void jc_block_site_entry(const X86pBlockCache* c, uint32_t eip, uint32_t* site_plan, uint32_t* site_entry);
uint64_t jc_block_invalidate_range(X86pBlockCache* c, uint64_t start, uint64_t end);
void jc_block_flush(X86pBlockCache* c);
uint64_t jc_block_count(const X86pBlockCache* c);
void jc_block_stats(const X86pBlockCache* c, uint64_t out[15]);
void jc_block_stats_report(const X86pBlockCache* c, char* text, size_t size);
void jc_block_table_layout(const X86pBlockCache* c, X86pBlockTableLayout* out);

// Chain record. Translated code reaches these fields at fixed displacements.
struct X86pChainSlot {
  uint64_t key;  // linked guest EIP, all ones when unlinked
  void* target;
};

// A direct exit's patchable jump: the rel32 field of a jmp in a block's code, reached
// for writing at `write_at` and running at `write_at + exec_delta`. Linking the slot
// points the jump straight at the target block; unlinking puts `unlinked` back (the
// jump then falls to the slot's memory test). `eip` is the exit's fixed guest target.
struct X86pChainSite {
  uint8_t* write_at;
  int64_t exec_delta;
  int32_t unlinked;
  uint32_t eip;
  uint32_t patched;
  uint32_t plan;  // the register-cache plan the exit set up for its target, 0: none
  X86pTableSite* table;  // a jump through a table: its site cache (linking fills it)
};

struct X86pJitChain {
  uint64_t transfer_budget;
  uint32_t stop_eip;
  uint32_t last_target;
  uint32_t pending_slot;
  uint32_t pad;
  X86pFrontEntry* front;
  uint64_t capacity;
  uint64_t claimed;
  // Patch sites, one per slot; code written while `patchable` is set (the writable view
  // of the code region is `exec_delta` before the executable one) gets patchable jumps.
  X86pChainSite* sites;
  int64_t exec_delta;
  uint32_t patchable;
  uint32_t pad2;
  uint64_t patched_now;
  uint64_t patches_made;
  // The site caches of jumps through tables: emptied wherever the slots are unlinked.
  X86pTableSites* tables;
  X86pChainSlot slots[];
};

inline constexpr int32_t kChainBudgetDisp = 0;
inline constexpr int32_t kChainStopDisp = 8;
inline constexpr int32_t kChainLastTargetDisp = 12;
inline constexpr int32_t kChainPendingDisp = 16;
// In the pending slot word (slot + 1): the exit left its lazy flags unstored on the way
// into its target, so the slot may be linked only to a block that overwrites them first.
inline constexpr uint32_t kChainPendingFlagsDead = 0x80000000u;
// In the slot word an indirect JMP or CALL hands the front-table routine (never in the
// pending slot word): the routine, on finding the target in the front table, links the
// slot to that target's chain entry itself, so that a call site whose target changes (a
// callback set anew) takes its slot again from the next call on.
inline constexpr uint32_t kChainSlotRelink = 0x40000000u;
inline constexpr uint64_t kChainMaxSlots = 0x7FFFFBF;
static_assert(kChainMaxSlots < kChainSlotRelink, "slot numbers stay below the relink bit");
inline constexpr uint64_t kChainNoSlot = ~0ull;

X86pJitChain* x86p_jit_chain_create(uint64_t slots);
void x86p_jit_chain_destroy(X86pJitChain* ch);
uint64_t x86p_jit_chain_claim(X86pJitChain* ch);
void x86p_jit_chain_link(X86pJitChain* ch, uint64_t slot, uint32_t eip, void* host);
void x86p_jit_chain_unlink_all(X86pJitChain* ch);
// Closes a slot until the next unlink: its key matches no target and reads as linked, so
// that a RET's slot (see kExitReturn) no longer waits for a first target to link to.
void x86p_jit_chain_close(X86pJitChain* ch, uint64_t slot);
inline constexpr uint64_t kChainClosedKey = 1ull << 32;
// Code being written at writable address `at` for the next translation is patchable when
// `patchable`, running `exec_delta` bytes further on.
void x86p_jit_chain_set_patchable(X86pJitChain* ch, int patchable, int64_t exec_delta);
// Records the rel32 field of a direct exit for `slot` with fixed guest target `eip`.
void x86p_jit_chain_note_site(X86pJitChain* ch, uint64_t slot, uint8_t* write_at, uint32_t eip);
// Records that the direct exit of `slot` sets the target's cache registers by `plan`.
void x86p_jit_chain_note_plan(X86pJitChain* ch, uint64_t slot, uint32_t plan);
uint32_t x86p_jit_chain_plan(const X86pJitChain* ch, uint64_t slot);
// Slots whose jumps are patched straight to their targets right now, and ever.
uint64_t x86p_jit_chain_patched(const X86pJitChain* ch);
uint64_t x86p_jit_chain_patches_made(const X86pJitChain* ch);
void x86p_jit_chain_reset(X86pJitChain* ch);
void x86p_jit_chain_rewind(X86pJitChain* ch, uint64_t mark);
uint64_t x86p_jit_chain_claimed(const X86pJitChain* ch);
uint64_t x86p_jit_chain_capacity(const X86pJitChain* ch);
void x86p_jit_chain_set_front(X86pJitChain* ch, X86pFrontEntry* front);
X86pFrontEntry* x86p_jit_chain_front(const X86pJitChain* ch);
X86pJitChain* x86p_jit_chain_base(X86pJitChain* ch);
X86pJitChain* x86p_jit_chain_run(X86pJitChain* ch);
int64_t x86p_jit_chain_slot_disp(uint64_t slot);
void* x86p_jit_chain_slot(void* base, uint64_t slot);

// The exit of `slot` is a jump through a table with site cache `site` (see X86pTableSite).
void x86p_jit_chain_note_table(X86pJitChain* ch, uint64_t slot, X86pTableSite* site);
X86pTableSite* x86p_jit_chain_table(const X86pJitChain* ch, uint64_t slot);
// The table site pool emptied by x86p_jit_chain_unlink_all and reset by x86p_jit_chain_reset.
void x86p_jit_chain_set_tables(X86pJitChain* ch, X86pTableSites* tables);

// Table sites: the cache of one jump through a table (JMP [table + index*scale]), entry i
// for index value i: {guest target, host entry of its block}. The jump compares the target
// it read from the table with the key of its index's entry and, when they are the same,
// goes straight to that entry's host address; otherwise it takes the front table (index
// past the entries, or the site's fills spent) or leaves for the engine, which fills the
// entry as it links the exit's slot. Keyed by the target itself, an entry is right for
// whatever the table holds now; entries are emptied with every unlink, as slot links are.
inline constexpr uint32_t kTableSiteEntries = 64;
inline constexpr uint32_t kTableSiteMaxFills = 2 * kTableSiteEntries;
struct X86pTableSite {
  uint64_t keys[kTableSiteEntries];  // guest EIP, all ones when empty
  void* hosts[kTableSiteEntries];    // the block's chain entry
  uint32_t fills;      // entries filled since the site was last emptied
  uint32_t index_reg;  // the guest register that indexes the table
  uint32_t filled;     // on the pool's list of sites to empty
  uint32_t pad;
};
inline constexpr int32_t kTableSiteHostsDisp = int32_t(kTableSiteEntries * sizeof(uint64_t));
inline constexpr int32_t kTableSiteFillsDisp = 2 * kTableSiteHostsDisp;
struct X86pTableSites {
  X86pTableSite* sites;
  uint64_t capacity;
  uint64_t claimed;
  uint32_t* filled_list;  // numbers of the sites with entries since the last emptying
  uint64_t filled_count;
  uint64_t claim_refusals;
  uint64_t fills;
};
X86pTableSites* x86p_jit_table_sites_create(uint64_t capacity);
void x86p_jit_table_sites_destroy(X86pTableSites* p);
// A site with every entry empty, or null when all are handed out.
X86pTableSite* x86p_jit_table_sites_claim(X86pTableSites* p, uint32_t index_reg);
uint64_t x86p_jit_table_sites_mark(const X86pTableSites* p);
void x86p_jit_table_sites_rewind(X86pTableSites* p, uint64_t mark);
// Every entry of every site emptied (claims kept).
void x86p_jit_table_sites_clear(X86pTableSites* p);
void x86p_jit_table_sites_reset(X86pTableSites* p);
// Entry `index` (when below kTableSiteEntries) set to {eip, host}; 1 when set.
int x86p_jit_table_site_fill(X86pTableSites* p, X86pTableSite* site, uint32_t index, uint32_t eip, void* host);
// Fills no more entries of `site` until the sites are next emptied: its misses take the
// front table (a jump whose flags are stored on its ways out met a target that reads them).
int x86p_jit_table_site_close(X86pTableSites* p, X86pTableSite* site);

// Leaf sites.
struct X86pLeafSites;
struct X86pLeafSite {
  uint32_t target;
  uint32_t fills;
  X86pJitLeafFn leaf;
  X86pLeafSites* owner;
};
inline constexpr int32_t kLeafSiteTargetDisp = 0;
inline constexpr int32_t kLeafSiteFillsDisp = 4;
inline constexpr int32_t kLeafSiteLeafDisp = 8;
inline constexpr uint32_t kLeafSiteMaxFills = 4;

struct X86pLeafSites {
  X86pLeafSite* sites;
  uint64_t capacity;
  uint64_t claimed;
  X86pJitLeafResolver resolver;
  void* resolver_user;
  uint64_t live_claims;
  uint64_t claim_refusals;
  uint64_t fills;
  uint64_t fills_found;
  uint64_t exhausted;
};

X86pLeafSites* x86p_jit_leaf_sites_create(uint64_t capacity, X86pJitLeafResolver resolver, void* user);
void x86p_jit_leaf_sites_destroy(X86pLeafSites* p);
X86pLeafSite* x86p_jit_leaf_sites_claim(X86pLeafSites* p);
uint64_t x86p_jit_leaf_sites_mark(const X86pLeafSites* p);
void x86p_jit_leaf_sites_rewind(X86pLeafSites* p, uint64_t mark);
void x86p_jit_leaf_sites_reset(X86pLeafSites* p);
// Called from translated code on a site miss; the two trailing values are ignored.
X86pJitLeafFn x86p_jit_leaf_site_fill(X86pLeafSite* site, uint32_t target, uint64_t unused1, uint64_t unused2);
void x86p_jit_leaf_sites_stats(const X86pLeafSites* p, uint64_t out[5]);
