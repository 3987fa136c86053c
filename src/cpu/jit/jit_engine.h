// The execution engine: runs guest code from the CPU record's EIP for a budget of block
// executions through translated, cached and chained blocks, with the runtime's hooks
// (intercept, dispatch, boundary, run stop, leaves), a block profile, a chain census and
// statistics, and stops with one of twelve run statuses.
#pragma once
#include <cstddef>
#include <cstdint>

#include "cpu/jit/block_cache.h"
#include "cpu/jit/jit_translate.h"

struct X86pCpu;
struct X86pMem;
struct X86pJitStorage;

enum X86pJitRunStatus : int {
  kRunBudget = 0,
  kRunDecodeFailed = 1,
  kRunUnsupported = 2,
  kRunFetchFault = 3,
  kRunMemoryFault = 4,
  kRunDivideError = 5,
  kRunSoftwareInterrupt = 6,
  kRunGeneralProtection = 7,
  kRunBoundRange = 8,
  kRunTranslationFailed = 9,
  kRunOutOfCode = 10,
  kRunIntercepted = 11,
};

// The 57 engine counters, in report order.
struct X86pJitEngineStats {
  uint64_t blocks_entered, repeats, translations, instructions, conditions, conditions_inline,
      conditions_no_predecessor, x87_loads, x87_loads_inline, x87_stores, x87_stores_inline, x87_compares,
      x87_compares_inline, simd, simd_host, exits, exits_known_successor, backward_exits, own_entry_exits,
      refusals, range_invalidations, bytes_invalidated, blocks_invalidated, evictions, blocks_evicted, full_flushes,
      code_bytes_used, code_chunks, compactions, compaction_refusals, direct_exits, compactions_pending,
      compaction_stopped, code_capacity, block_records, evictions_full_kind1, evictions_full_kind2,
      evictions_full_other, ceilings_learned, ceilings_retired, intercept_calls, blocks_guarded, cache_lookups,
      cache_hits, front_hits, cache_probe_total, lookups_refused, chained_transfers, chain_links, slot_exits,
      exits_without_slot, leaf_calls, leaf_sites, leaf_fills, leaf_fills_found, leaf_sites_exhausted,
      leaf_claims_refused;
};
inline constexpr size_t kJitStatCount = 57;
static_assert(sizeof(X86pJitEngineStats) == kJitStatCount * 8);

typedef int (*X86pJitInterceptFn)(X86pCpu* cpu, void* user, void* frame);
typedef int (*X86pJitDispatchFn)(X86pCpu* cpu, void* user, void* frame);
typedef uint32_t (*X86pJitRunStopFn)(void* frame);
typedef void (*X86pJitEntryWatchFn)(void* user, uint32_t eip, uint32_t last_eip, int entered_before, X86pCpu* cpu);
typedef void (*X86pJitTranslateWatchFn)(void* user, uint32_t eip, const void* host, uint64_t size);

struct X86pJitProfile {
  uint32_t* keys;
  uint64_t* hits;
  uint32_t mask;
  uint32_t key_limit;
  uint32_t distinct;
  uint64_t total;
  uint64_t dropped;
};
struct X86pJitProfileEntry {
  uint32_t eip;
  uint64_t hits;
};

struct X86pJitCensusEntry {
  uint32_t key;
  uint32_t successors[6];
  uint32_t count;
};
static_assert(sizeof(X86pJitCensusEntry) == 32);
struct X86pJitChainCensus {
  X86pJitCensusEntry* table;
  uint32_t mask;
  uint32_t key_limit;
  uint32_t keys_used;
  uint64_t entries;
  uint64_t chainable;
  uint64_t unrecorded;
  uint64_t not_recorded;
  uint64_t dropped;
};

struct X86pJitEngine;

// Write detection over translated code. `writable` answers whether the guest may write a
// page of [start, end): the guest may then store into the bytes of the very block that
// runs, so a block made from such pages ends after each instruction that may write memory
// (the next instruction starts a block of its own, translated again should the store have
// changed it). `cached` is told the guest range of every block put in the cache, so that
// writes there can be caught and the blocks dropped (x86p_jit_engine_invalidate).
// `checked` (may be null) answers whether blocks from a page of [start, end) are to have
// their guest bytes compared on every entry instead: pages written again and again, where
// catching each write would cost a fault and a translation. Such blocks are entered only
// through the engine, end after each store, are not told to `cached`, and a block whose
// bytes changed is dropped and translated again before it runs.
struct X86pJitCodeWatch {
  int (*writable)(void* user, uint32_t start, uint32_t end);
  void (*cached)(void* user, uint32_t start, uint32_t end);
  void* user;
  int (*checked)(void* user, uint32_t start, uint32_t end);
};
struct X86pJitCheckedCounts {
  uint64_t translations;  // blocks translated to be checked on entry
  uint64_t entries;       // entries that compared a block's bytes
  uint64_t stale;         // entries that found them changed (the block made again)
};
X86pJitCheckedCounts x86p_jit_engine_checked_counts(const X86pJitEngine* e);
// The guest bytes a block may span from its start: jumps followed forward plus its
// instructions.
inline constexpr uint32_t kJitBlockSpanLimit = kFollowJumpSpan + kBlockMaxInsns * 15;

// Whether the instruction may store into guest memory (or may, for all the decoder says).
int x86p_jit_insn_may_write(const X86pInsn* in);

struct X86pJitEngine;

X86pJitEngine* x86p_jit_engine_create(const X86pMem* mem, uint64_t code_bytes, uint64_t block_limit, char* msg,
                                      size_t msg_size);
void x86p_jit_engine_destroy(X86pJitEngine* e);
void x86p_jit_engine_set_intercept(X86pJitEngine* e, X86pJitInterceptFn fn, void* user);
void x86p_jit_engine_set_dispatch(X86pJitEngine* e, X86pJitDispatchFn fn, void* user);
void x86p_jit_engine_set_boundary(X86pJitEngine* e, X86pJitBoundaryFn fn, void* user);
int x86p_jit_engine_set_run_stop(X86pJitEngine* e, X86pJitRunStopFn fn, char* msg, size_t msg_size);
int x86p_jit_engine_set_leaves(X86pJitEngine* e, X86pJitLeafResolver fn, void* user, char* msg, size_t msg_size);
void x86p_jit_engine_set_cache(X86pJitEngine* e, int on);
int x86p_jit_engine_set_profile(X86pJitEngine* e, int on, uint32_t slots, char* msg, size_t msg_size);
int x86p_jit_engine_set_chain_census(X86pJitEngine* e, int on, uint32_t slots, char* msg, size_t msg_size);
// Null: off (the default).
void x86p_jit_engine_set_code_watch(X86pJitEngine* e, const X86pJitCodeWatch* watch);
void x86p_jit_engine_set_translate_watch(X86pJitEngine* e, X86pJitTranslateWatchFn fn, void* user);
void x86p_jit_engine_set_entry_watch(X86pJitEngine* e, uint32_t eip, uint64_t reports, X86pJitEntryWatchFn fn,
                                     void* user);
X86pJitProfile* x86p_jit_engine_profile(X86pJitEngine* e);
X86pJitChainCensus* x86p_jit_engine_chain_census(X86pJitEngine* e);
// The engine's chain record (null when chaining is off), for its link counts.
const X86pJitChain* x86p_jit_engine_chain(const X86pJitEngine* e);
uint32_t x86p_jit_engine_last_block_entry(const X86pJitEngine* e);
const char* x86p_jit_engine_mechanism(void);
const char* x86p_jit_engine_compaction_refusal_reason(const X86pJitEngine* e);
const char* x86p_jit_run_status_name(int status);

int x86p_jit_engine_run(X86pJitEngine* e, X86pCpu* cpu, void* frame, uint64_t budget, char* msg, size_t msg_size);
void x86p_jit_engine_invalidate(X86pJitEngine* e, uint32_t start, uint32_t end);
int x86p_jit_engine_invalidate_all(X86pJitEngine* e, char* msg, size_t msg_size);
// Safe to call from another thread while a run is in progress: every counter is read
// atomically (a snapshot, not a consistent set).
void x86p_jit_engine_stats(const X86pJitEngine* e, X86pJitEngineStats* out);
void x86p_jit_engine_stats_add(X86pJitEngineStats* total, const X86pJitEngineStats* s);

X86pJitProfile* x86p_jit_profile_create(uint32_t slots);
void x86p_jit_profile_destroy(X86pJitProfile* p);
void x86p_jit_profile_hit(X86pJitProfile* p, uint32_t eip);
uint32_t x86p_jit_profile_top(const X86pJitProfile* p, X86pJitProfileEntry* out, uint32_t n);
uint64_t x86p_jit_profile_total_hits(const X86pJitProfile* p);
uint32_t x86p_jit_profile_distinct(const X86pJitProfile* p);
uint64_t x86p_jit_profile_dropped_keys(const X86pJitProfile* p);
X86pJitChainCensus* x86p_jit_chain_census_create(uint32_t slots);
void x86p_jit_chain_census_destroy(X86pJitChainCensus* c);
void x86p_jit_chain_census_note_block(X86pJitChainCensus* c, uint32_t eip, const uint32_t* successors,
                                      uint32_t count, uint32_t not_recorded);
void x86p_jit_chain_census_note_entry(X86pJitChainCensus* c, uint32_t source, uint32_t entered, int source_known);
uint64_t x86p_jit_chain_census_entries(const X86pJitChainCensus* c);
uint64_t x86p_jit_chain_census_chainable(const X86pJitChainCensus* c);
uint64_t x86p_jit_chain_census_unrecorded(const X86pJitChainCensus* c);
uint64_t x86p_jit_chain_census_overflowed(const X86pJitChainCensus* c);
uint64_t x86p_jit_chain_census_blocks(const X86pJitChainCensus* c);
uint64_t x86p_jit_chain_census_dropped_keys(const X86pJitChainCensus* c);
