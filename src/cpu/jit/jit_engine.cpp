// JIT engine: creation, hooks, the run loop, invalidation and statistics.
#include "cpu/jit/jit_engine.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cpu/alu.h"
#include "cpu/jit/code_storage.h"
#include "cpu/cpu.h"
#include "cpu/decoder.h"
#include "cpu/jit/jit_codegen.h"
#include "cpu/jit/jit_conventions.h"
#include "cpu/jit/jit_segment.h"
#include "cpu/mem_view.h"

namespace {

// Counter numbers (0-based) of X86pJitEngineStats.
enum Stat : int {
  kBlocksEntered = 0, kRepeats, kTranslations, kInstructions, kConditions, kConditionsInline, kConditionsNoPred,
  kX87Loads, kX87LoadsInline, kX87Stores, kX87StoresInline, kX87Compares, kX87ComparesInline, kSimd, kSimdHost,
  kExits, kExitsKnown, kBackwardExits, kOwnEntryExits, kRefusals, kRangeInvalidations, kBytesInvalidated,
  kBlocksInvalidated, kEvictions, kBlocksEvicted, kFullFlushes, kCodeBytesUsed, kCodeChunks, kCompactions,
  kCompactionRefusals, kDirectExits, kCompactionsPending, kCompactionStopped, kCodeCapacity, kBlockRecords,
  kEvictFull1, kEvictFull2, kEvictFullOther, kCeilingsLearned, kCeilingsRetired, kInterceptCalls, kBlocksGuarded,
  kCacheLookups, kCacheHits, kFrontHits, kCacheProbeTotal, kLookupsRefused, kChainedTransfers, kChainLinks,
  kSlotExits, kExitsWithoutSlot, kLeafCalls, kLeafSites, kLeafFills, kLeafFillsFound, kLeafSitesExhausted,
  kLeafClaimsRefused,
};

inline constexpr size_t kTranslateMessage = 512;
inline constexpr uint64_t kTableSitesMax = 4096;

const char* const kRunStatusNames[] = {
    "budget exhausted",
    "decode failed",
    "unsupported instruction",
    "fetch fault",
    "memory fault",
    "divide error",
    "software interrupt",
    "general-protection fault (a ring-3 process may not do that)",
    "bound range exceeded",
    "translation failed",
    "out of code memory",
    "intercepted by consumer",
};

void say(char* msg, size_t size, const char* fmt, ...) {
  if (!msg || size == 0) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, size, fmt, ap);
  va_end(ap);
}

}  // namespace

struct X86pJitEngine {
  const X86pMem* mem;
  X86pJitStorage* storage;
  X86pBlockCache* cache;
  // Written only by the running thread, read by report threads: relaxed atomics.
  std::atomic<uint64_t> stats[kJitStatCount];
  X86pJitInterceptFn intercept;
  void* intercept_user;
  X86pJitDispatchFn dispatch;
  void* dispatch_user;
  X86pJitBoundaryFn boundary;
  void* boundary_user;
  X86pJitLeafResolver leaf_resolver;
  void* leaf_user;
  X86pLeafSites* leaf_sites;
  X86pTableSites* table_sites;
  uint64_t block_limit;
  X86pJitRunStopFn run_stop;
  uint32_t host_state;
  // The stop address the chain links were made under: links never lead to the stop
  // address, so a slot hit needs no stop test; a run with another stop address drops them.
  uint32_t linked_stop;
  bool linked_stop_known;
  X86pJitChain* chain;
  uint64_t chain_entry_offset;
  uint32_t caching_disabled;
  X86pJitProfile* profile;
  X86pJitChainCensus* census;
  uint32_t last_block_eip;
  bool entered_before;
  X86pJitEntryWatchFn entry_watch;
  void* entry_watch_user;
  uint32_t watched_eip;
  uint64_t reports_left;
  X86pJitTranslateWatchFn translate_watch;
  void* translate_watch_user;
  // Blocks whose own loop or inner loop found the x87 state at its head other than assumed
  // (exits kExitPlainLoop, kExitPlainInner): translated without such assumptions from then
  // on.
  std::unordered_set<uint32_t> plain_loops, plain_inner;
  // Blocks whose x87 fast paths a control word other than the host's made leave
  // (kExitX87Careful): translated from then on to test the precision control each time.
  std::unordered_set<uint32_t> x87_careful;
  // Inner loop heads of blocks whose branch back does not test the run's stop address: a
  // run that stops at one drops the blocks there first.
  std::unordered_set<uint32_t> stop_heads;
  X86pJitCodeWatch code_watch;
  // The guest bytes each block checked on entry was made from.
  std::unordered_map<uint32_t, std::vector<uint8_t>> checked_bytes;
  std::vector<uint8_t> checked_now;
  X86pJitCheckedCounts checked;
};

namespace {

inline void bump(X86pJitEngine* e, int k, uint64_t by = 1) {
  e->stats[k].store(e->stats[k].load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}
inline uint64_t stat(const X86pJitEngine* e, int k) { return e->stats[k].load(std::memory_order_relaxed); }

void say_unsupported(const X86pJitEngine* e, uint32_t eip, char* msg, size_t size) {
  uint8_t bytes[kX86pMaxInsnBytes];
  uint32_t n = jit_fetch(e->mem, eip, bytes);
  X86pInsn in;
  uint32_t len = n ? x86p_decode(bytes, n, &in) : 0;
  if (len == 0 || len > n) {
    say(msg, size, "unsupported instruction at %08X: bytes could not be decoded", eip);
    return;
  }
  char hex[3 * kX86pMaxInsnBytes + 1];
  size_t at = 0;
  for (uint32_t i = 0; i < len; i++) at += snprintf(hex + at, sizeof hex - at, i ? " %02x" : "%02x", bytes[i]);
  if (x86p_jit_is_deliberate_trap(&in, bytes, len)) {
    say(msg, size, "the guest executed %s, a deliberate trap, at %08X (bytes %s)", in.mnemonic, eip, hex);
    return;
  }
  say(msg, size,
      "unsupported instruction at %08X: %s bytes %s -- outside the instruction set the recompiler runs (README.md "
      "lists every instruction that stops a run)",
      eip, in.mnemonic ? in.mnemonic : "?", hex);
}

void add_translation_stats(X86pJitEngine* e, const X86pJitTranslation& t) {
  bump(e, kTranslations);
  bump(e, kInstructions, t.instruction_count);
  bump(e, kConditions, t.conditions);
  bump(e, kConditionsInline, t.conditions_inline);
  bump(e, kConditionsNoPred, t.conditions_no_predecessor);
  bump(e, kX87Loads, t.x87_loads);
  bump(e, kX87LoadsInline, t.x87_loads_inline);
  bump(e, kX87Stores, t.x87_stores);
  bump(e, kX87StoresInline, t.x87_stores_inline);
  bump(e, kX87Compares, t.x87_compares);
  bump(e, kX87ComparesInline, t.x87_compares_inline);
  bump(e, kSimd, t.simd);
  bump(e, kSimdHost, t.simd_host);
  bump(e, kExits, t.exits);
  bump(e, kExitsKnown, t.exits_known_successor);
  bump(e, kBackwardExits, t.backward_exits);
  bump(e, kOwnEntryExits, t.own_entry_exits);
  bump(e, kSlotExits, t.slot_exits);
  bump(e, kExitsWithoutSlot, t.exits_without_slot);
  bump(e, kLeafCalls, t.leaf_calls);
  bump(e, kLeafSites, t.leaf_sites);
}

// The boundary a block is translated under where its pages were looked at: the one the
// engine has, and every address just after an instruction that may write memory, along
// the path the translator takes from the block's start (blocks made from guest-writable
// pages), or every address from the end of that path's bytes on (blocks whose path was
// found on pages the guest cannot write: a translation that went further could reach a
// page nobody looked at; the translator never goes back before the block's start).
struct StoreStops {
  X86pJitBoundaryFn inner;
  void* inner_user;
  uint32_t count;
  uint32_t after[kJoinedBlockMaxInsns + kFollowCalls];
  uint64_t end;  // the byte after the last instruction of the path
  bool bounded;  // claim every address from `end` on
};

int store_stop_boundary(uint32_t guest, void* user) {
  const StoreStops* s = static_cast<const StoreStops*>(user);
  if (s->bounded && guest >= s->end) return 1;
  for (uint32_t i = 0; i < s->count; i++)
    if (s->after[i] == guest) return 1;
  return s->inner ? s->inner(guest, s->inner_user) : 0;
}

// The instruction at `at`, from the bytes that can be fetched there (a translation may end
// at the last byte of mapped memory).
bool decode_guest(const X86pMem* mem, uint32_t at, X86pInsn* in) {
  uint8_t bytes[kX86pMaxInsnBytes];
  uint32_t n = jit_fetch(mem, at, bytes);
  uint32_t len = n ? x86p_decode(bytes, n, in) : 0;
  return len != 0 && len <= n;
}

// Walks the instructions a translation from eip may take in (the fall-through path, direct
// jumps forward within the span the translator follows, the taken side of a branch it lays
// out, see jit_lays_out_taken, and direct calls on into their callees within their span, see
// jit_call_in_span) and notes the address after each one that may write memory (for a call,
// its return address and its callee: no call is followed into a stop).
void find_store_stops(const X86pMem* mem, uint32_t eip, StoreStops* s) {
  s->count = 0;
  s->end = eip;
  s->bounded = false;
  uint32_t addr = eip, calls = 0;
  for (uint32_t i = 0; i < kJoinedBlockMaxInsns; i++) {
    X86pInsn in;
    if (calls && addr == eip) return;  // the path loops in place
    if (!decode_guest(mem, addr, &in)) return;
    uint32_t next = addr + in.length;
    if (uint64_t(addr) + in.length > s->end) s->end = uint64_t(addr) + in.length;
    if (x86p_jit_insn_may_write(&in)) s->after[s->count++] = next;
    const X86pOperand& o = in.operands[0];
    if (in.kind == kX86pKindCall && calls < kFollowCalls &&
        jit_call_in_span(eip, addr, in, kFollowBackSpan)) {
      calls++;
      addr = next + o.immediate;
      s->after[s->count++] = addr;
      continue;
    }
    if (in.kind == kX86pKindJmp && in.operand_count >= 1 && o.type == kX86pOpImm && o.imm_signed) {
      uint32_t target = next + o.immediate;
      if (target > next && target - eip <= kFollowJumpSpan) {
        addr = target;
        continue;
      }
      return;
    }
    if (jit_lays_out_taken(mem, eip, addr, in)) {
      addr = next + o.immediate;  // the translation goes on at the taken side
      continue;
    }
    switch (in.kind) {
      case kX86pKindJmp: case kX86pKindCall: case kX86pKindRet: case kX86pKindCallFar: case kX86pKindJmpFar:
      case kX86pKindRetf: case kX86pKindLoop: case kX86pKindLoope: case kX86pKindLoopne: case kX86pKindIretd:
      case kX86pKindUnsupported:
        return;
      default: break;
    }
    addr = next;
  }
}

// How far before eip (at most kFollowBackSpan bytes, whole guest pages down from eip's)
// the code is neither writable nor checked on entry.
uint32_t back_span_at(const X86pJitCodeWatch& cw, uint32_t eip) {
  constexpr uint32_t kPage = 4096;
  uint32_t lo = eip;
  while (eip - lo < kFollowBackSpan && lo > 0) {
    uint32_t from = (lo - 1) & ~(kPage - 1);
    if (eip - from > kFollowBackSpan) from = eip - kFollowBackSpan;
    if ((cw.writable && cw.writable(cw.user, from, lo)) || (cw.checked && cw.checked(cw.user, from, lo))) break;
    lo = from;
  }
  return eip - lo;
}

// Whether a block translated at `eip` ends after each of its stores: as the engine
// decides it when it translates one there (see x86p_jit_engine_run).
int target_ends_after_stores(void* user, uint32_t eip) {
  const X86pJitEngine* e = static_cast<const X86pJitEngine*>(user);
  const X86pJitCodeWatch& cw = e->code_watch;
  if (cw.checked && cw.checked(cw.user, eip, eip + kJitBlockSpanLimit)) return 1;
  if (!cw.writable) return 0;
  StoreStops stops;
  find_store_stops(e->mem, eip, &stops);
  uint64_t reach = stops.end + kX86pMaxInsnBytes;
  return cw.writable(cw.user, eip, reach > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(reach)) ? 1 : 0;
}

// Storage eviction callback; this storage never calls it.
void forget_evicted(void* engine, uint32_t start, uint32_t end) {
  X86pJitEngine* e = static_cast<X86pJitEngine*>(engine);
  bump(e, kBlocksEvicted, jc_block_invalidate_range(e->cache, start, end));
  x86p_jit_chain_unlink_all(e->chain);
}

}  // namespace

int x86p_jit_insn_may_write(const X86pInsn* in) {
  if (!in) return 0;
  bool memory = false;
  for (uint32_t k = 0; k < in->operand_count && k < kX86pMaxOperands; k++)
    if (in->operands[k].type == kX86pOpMem) memory = true;
  switch (in->kind) {
    case kX86pKindPush: case kX86pKindCall: case kX86pKindCallFar: case kX86pKindPushfd: case kX86pKindPushad:
    case kX86pKindEnter:
      return 1;
    case kX86pKindString: return in->string_op == 0 || in->string_op == 1;  // MOVS, STOS
    case kX86pKindLea: case kX86pKindNop: case kX86pKindJmp: case kX86pKindJcc: return 0;
    case kX86pKindX87: case kX86pKindXchg: case kX86pKindSimd: return memory;
    case kX86pKindAlu:
      if (in->operation == kAluCmp || in->operation == kAluTest) return 0;
      break;
    default: break;
  }
  return in->operand_count >= 1 && in->operands[0].type == kX86pOpMem;
}

const char* x86p_jit_run_status_name(int status) {
  return status >= 0 && status <= 11 ? kRunStatusNames[status] : "unknown run status";
}

X86pJitEngine* x86p_jit_engine_create(const X86pMem* mem, uint64_t code_bytes, uint64_t block_limit, char* msg,
                                      size_t msg_size) {
  if (!mem) {
    say(msg, msg_size, "no guest memory");
    return nullptr;
  }
  if (mem->sparse) {
    say(msg, msg_size, "sparse guest memory requires the WebAssembly backend");
    return nullptr;
  }
  if (code_bytes < kStorageMinCapacity) {
    say(msg, msg_size, "code region of %zu bytes is below the %u a single block may need", size_t(code_bytes),
        unsigned(kStorageMinCapacity));
    return nullptr;
  }
  X86pJitEngine* e = new (std::nothrow) X86pJitEngine();
  if (!e) {
    say(msg, msg_size, "out of memory");
    return nullptr;
  }
  for (auto& s : e->stats) s.store(0, std::memory_order_relaxed);
  e->mem = mem;
  char inner[256] = "";
  e->storage = x86p_jit_storage_create(code_bytes, block_limit, inner, sizeof inner);
  if (!e->storage) {
    say(msg, msg_size, "code memory (%s): %s", jc_code_mechanism(), inner);
    delete e;
    return nullptr;
  }
  e->cache = jc_block_cache_create(block_limit);
  if (!e->cache) {
    say(msg, msg_size, "block cache of %zu entries could not be created", size_t(block_limit));
    x86p_jit_engine_destroy(e);
    return nullptr;
  }
  const uint64_t per_block = x86p_jit_chain_slots_per_block();
  e->chain = block_limit <= kChainMaxSlots / per_block ? x86p_jit_chain_create(per_block * block_limit) : nullptr;
  if (!e->chain) {
    say(msg, msg_size, "chain slots for %zu blocks could not be created", size_t(block_limit));
    x86p_jit_engine_destroy(e);
    return nullptr;
  }
  x86p_jit_chain_set_front(e->chain, e->cache->front);
  // Jumps through tables beyond these many sites take the front table alone.
  e->table_sites = x86p_jit_table_sites_create(block_limit < kTableSitesMax ? block_limit : kTableSitesMax);
  if (!e->table_sites) {
    say(msg, msg_size, "table sites for %zu blocks could not be created", size_t(block_limit));
    x86p_jit_engine_destroy(e);
    return nullptr;
  }
  x86p_jit_chain_set_tables(e->chain, e->table_sites);
  e->chain_entry_offset = x86p_jit_chain_entry_offset();
  e->block_limit = block_limit;
  e->host_state = x86p_jit_host_state();
  return e;
}

void x86p_jit_engine_destroy(X86pJitEngine* e) {
  if (!e) return;
  jc_block_cache_destroy(e->cache);
  x86p_jit_storage_destroy(e->storage);
  x86p_jit_chain_destroy(e->chain);
  x86p_jit_profile_destroy(e->profile);
  x86p_jit_chain_census_destroy(e->census);
  x86p_jit_leaf_sites_destroy(e->leaf_sites);
  x86p_jit_table_sites_destroy(e->table_sites);
  delete e;
}

void x86p_jit_engine_set_intercept(X86pJitEngine* e, X86pJitInterceptFn fn, void* user) {
  if (!e) return;
  e->intercept = fn;
  e->intercept_user = user;
}

void x86p_jit_engine_set_dispatch(X86pJitEngine* e, X86pJitDispatchFn fn, void* user) {
  if (!e) return;
  e->dispatch = fn;
  e->dispatch_user = user;
}

void x86p_jit_engine_set_boundary(X86pJitEngine* e, X86pJitBoundaryFn fn, void* user) {
  if (!e) return;
  e->boundary = fn;
  e->boundary_user = user;
}

int x86p_jit_engine_set_run_stop(X86pJitEngine* e, X86pJitRunStopFn fn, char* msg, size_t msg_size) {
  if (!e) {
    say(msg, msg_size, "null engine");
    return 0;
  }
  if (fn) {
    if (e->intercept && !e->boundary) {
      say(msg, msg_size,
          "the intercept contract needs a boundary predicate: without one, no block could be told apart from an "
          "interception point");
      return 0;
    }
    if (jc_block_count(e->cache) > 0) {
      say(msg, msg_size,
          "the intercept contract must be installed before the first translation: %zu block(s) were cached "
          "without being checked against the boundary predicate",
          size_t(jc_block_count(e->cache)));
      return 0;
    }
  }
  e->run_stop = fn;
  return 1;
}

int x86p_jit_engine_set_leaves(X86pJitEngine* e, X86pJitLeafResolver fn, void* user, char* msg, size_t msg_size) {
  if (!e) {
    say(msg, msg_size, "no JIT engine");
    return 0;
  }
  if (jc_block_count(e->cache) > 0) {
    say(msg, msg_size, "%zu block(s) are already cached, translated under the previous leaf resolver",
        size_t(jc_block_count(e->cache)));
    return 0;
  }
  if (fn) {
    X86pLeafSites* p = x86p_jit_leaf_sites_create(2 * e->block_limit, fn, user);
    if (!p) {
      say(msg, msg_size, "leaf sites for %zu blocks could not be created", size_t(e->block_limit));
      return 0;
    }
    x86p_jit_leaf_sites_destroy(e->leaf_sites);
    e->leaf_sites = p;
  } else {
    x86p_jit_leaf_sites_destroy(e->leaf_sites);
    e->leaf_sites = nullptr;
  }
  e->leaf_resolver = fn;
  e->leaf_user = user;
  return 1;
}

void x86p_jit_engine_set_cache(X86pJitEngine* e, int on) {
  if (e) e->caching_disabled = on ? 0 : 1;
}

int x86p_jit_engine_set_profile(X86pJitEngine* e, int on, uint32_t slots, char* msg, size_t msg_size) {
  if (!e) {
    say(msg, msg_size, "no JIT engine");
    return 0;
  }
  if (!on) {
    x86p_jit_profile_destroy(e->profile);
    e->profile = nullptr;
    return 1;
  }
  if (!e->profile && !(e->profile = x86p_jit_profile_create(slots))) {
    say(msg, msg_size, "block profile of %u slots could not be created", slots);
    return 0;
  }
  return 1;
}

int x86p_jit_engine_set_chain_census(X86pJitEngine* e, int on, uint32_t slots, char* msg, size_t msg_size) {
  if (!e) {
    say(msg, msg_size, "no JIT engine");
    return 0;
  }
  if (!on) {
    x86p_jit_chain_census_destroy(e->census);
    e->census = nullptr;
    return 1;
  }
  if (!e->census && !(e->census = x86p_jit_chain_census_create(slots))) {
    say(msg, msg_size, "chain census of %u slots could not be created", slots);
    return 0;
  }
  return 1;
}

void x86p_jit_engine_set_code_watch(X86pJitEngine* e, const X86pJitCodeWatch* watch) {
  if (!e) return;
  e->code_watch = watch ? *watch : X86pJitCodeWatch{};
}

X86pJitCheckedCounts x86p_jit_engine_checked_counts(const X86pJitEngine* e) {
  return e ? e->checked : X86pJitCheckedCounts{};
}

void x86p_jit_engine_set_translate_watch(X86pJitEngine* e, X86pJitTranslateWatchFn fn, void* user) {
  if (!e) return;
  e->translate_watch = fn;
  e->translate_watch_user = user;
}

void x86p_jit_engine_set_entry_watch(X86pJitEngine* e, uint32_t eip, uint64_t reports, X86pJitEntryWatchFn fn,
                                     void* user) {
  if (!e) return;
  if (reports && fn) {
    e->watched_eip = eip;
    e->reports_left = reports;
    e->entry_watch = fn;
    e->entry_watch_user = user;
  } else {
    e->watched_eip = 0;
    e->reports_left = 0;
    e->entry_watch = nullptr;
    e->entry_watch_user = nullptr;
  }
}

X86pJitProfile* x86p_jit_engine_profile(X86pJitEngine* e) { return e ? e->profile : nullptr; }
X86pJitChainCensus* x86p_jit_engine_chain_census(X86pJitEngine* e) { return e ? e->census : nullptr; }
const X86pJitChain* x86p_jit_engine_chain(const X86pJitEngine* e) { return e ? e->chain : nullptr; }
uint32_t x86p_jit_engine_last_block_entry(const X86pJitEngine* e) { return e ? e->last_block_eip : 0; }
const char* x86p_jit_engine_mechanism(void) { return x86p_jit_storage_mechanism(); }
const char* x86p_jit_engine_compaction_refusal_reason(const X86pJitEngine* e) {
  return e ? x86p_jit_storage_compaction_refusal_reason(e->storage) : "";
}

void x86p_jit_engine_invalidate(X86pJitEngine* e, uint32_t start, uint32_t end) {
  if (!e) return;
  bump(e, kRangeInvalidations);
  bump(e, kBytesInvalidated, uint32_t(end - start));
  uint64_t dropped = jc_block_invalidate_range(e->cache, start, end);
  x86p_jit_storage_invalidate(e->storage, start, end);
  if (dropped && e->chain) x86p_jit_chain_unlink_all(e->chain);
  bump(e, kBlocksInvalidated, dropped);
}

int x86p_jit_engine_invalidate_all(X86pJitEngine* e, char* msg, size_t msg_size) {
  if (!e) {
    say(msg, msg_size, "no JIT engine");
    return 0;
  }
  jc_block_flush(e->cache);
  x86p_jit_chain_reset(e->chain);
  x86p_jit_leaf_sites_reset(e->leaf_sites);
  if (jc_block_count(e->cache) != 0) {
    say(msg, msg_size, "%zu block(s) survived a cache flush; refusing to reuse their code arena",
        size_t(jc_block_count(e->cache)));
    return 0;
  }
  x86p_jit_storage_reset(e->storage);
  e->checked_bytes.clear();
  bump(e, kFullFlushes);
  return 1;
}

void x86p_jit_engine_stats(const X86pJitEngine* e, X86pJitEngineStats* out) {
  if (!out) return;
  uint64_t* v = reinterpret_cast<uint64_t*>(out);
  memset(v, 0, sizeof *out);
  if (!e) return;
  for (size_t k = 0; k < kJitStatCount; k++) v[k] = stat(e, int(k));
  const X86pJitStorage* s = e->storage;
  v[kCodeBytesUsed] = x86p_jit_storage_used(s);
  v[kCodeChunks] = x86p_jit_storage_chunks(s);
  v[kCompactions] = x86p_jit_storage_compactions(s);
  v[kCompactionRefusals] = x86p_jit_storage_compaction_refusals(s);
  v[kDirectExits] = x86p_jit_storage_direct_exits(s);
  v[kCompactionsPending] = x86p_jit_storage_compaction_pending(s);
  v[kCompactionStopped] = x86p_jit_storage_compaction_stopped(s);
  v[kCodeCapacity] = x86p_jit_storage_capacity(s);
  v[kBlockRecords] = x86p_jit_storage_block_records(s);
  v[kCeilingsLearned] = x86p_jit_storage_ceilings_learned();
  v[kCeilingsRetired] = x86p_jit_storage_ceilings_retired(s);
  uint64_t cs[15];
  jc_block_stats(e->cache, cs);
  v[kCacheLookups] = cs[0];
  v[kCacheHits] = cs[1];
  v[kFrontHits] = cs[10];
  v[kCacheProbeTotal] = cs[8];
  v[kLookupsRefused] = cs[11];
  uint64_t ls[5];
  x86p_jit_leaf_sites_stats(e->leaf_sites, ls);
  v[kLeafFills] = ls[2];
  v[kLeafFillsFound] = ls[3];
  v[kLeafSitesExhausted] = ls[4];
  v[kLeafClaimsRefused] = ls[1];
}

void x86p_jit_engine_stats_add(X86pJitEngineStats* total, const X86pJitEngineStats* s) {
  if (!total || !s) return;
  uint64_t* t = reinterpret_cast<uint64_t*>(total);
  const uint64_t* a = reinterpret_cast<const uint64_t*>(s);
  for (size_t k = 0; k < kJitStatCount; k++) t[k] += a[k];
}

int x86p_jit_engine_run(X86pJitEngine* e, X86pCpu* cpu, void* frame, uint64_t budget, char* msg, size_t msg_size) {
  if (!e || !cpu) {
    say(msg, msg_size, "null argument");
    return kRunTranslationFailed;
  }
  // A run nested in a block's call out (a host leaf running guest code) reuses the slot
  // where that block parked its transfer budget: the block gets its own back.
  struct KeepParked {
    X86pCpu* cpu;
    uint64_t value;
    uint32_t stop;
    ~KeepParked() {
      cpu->jit_budget = value;
      cpu->jit_stop = stop;
    }
  } keep{cpu, cpu->jit_budget, cpu->jit_stop};
  // Code over a view of the whole arena addresses guest memory through this thread's GS
  // base (jit_segment.h); a nested run over another view gives the outer one its own back.
  struct KeepSegment {
    uint64_t base, previous;
    ~KeepSegment() { x86p_jit_segment_leave(base, previous); }
  } segment{0, 0};
  if (e->mem) segment.base = x86p_jit_segment_base_for(reinterpret_cast<uint64_t>(e->mem->host_base),
                                                         e->mem->guest_base, e->mem->size);
  if (segment.base) segment.previous = x86p_jit_segment_enter(segment.base);
  uint32_t hs = x86p_jit_host_state();
  if (hs != e->host_state) {
    if (!x86p_jit_engine_invalidate_all(e, msg, msg_size)) return kRunOutOfCode;
    e->host_state = hs;
  }
  bool stop_known = e->run_stop && !e->caching_disabled;
  uint32_t stop = stop_known ? e->run_stop(frame) : 0;
  cpu->jit_stop = stop;
  if (e->stop_heads.erase(stop)) x86p_jit_engine_invalidate(e, stop, stop + 1);
  bool chaining = stop_known && e->chain && !e->profile && !e->census && !e->entry_watch;
  if (chaining && (!e->linked_stop_known || e->linked_stop != stop)) {
    x86p_jit_chain_unlink_all(e->chain);
    e->linked_stop = stop;
    e->linked_stop_known = true;
  }
  uint64_t executed = 0;
  uint32_t pending = 0;  // slot + 1
  uint64_t pending_flushes = 0;
  uint32_t prev_block = 0;
  bool have_prev = false;
  int attempts = 0;
  char tmsg[kTranslateMessage];
  X86pBlockCache* cache = e->cache;
  // Links the slot the last block left by to the block at eip, when no flush came between.
  auto link_pending = [&](uint32_t at, void* block) {
    uint32_t slot = pending & ~kChainPendingFlagsDead;
    // An exit that left its flags unstored links only to a block that overwrites them.
    bool fits = !(pending & kChainPendingFlagsDead) || (jc_block_flags(cache, at) & kBlockFlagFlagsDeadAtEntry);
    // A jump through a table whose flags wait for its ways out met a target that reads
    // them: its site fills no more (its misses store the flags and take the front table).
    // A RET whose flags wait for its ways out (or any such exit) met a target that reads
    // them: its slot is closed, so that the RET takes the front table from now on.
    if (chaining && slot && !fits && slot <= e->chain->claimed) {
      if (X86pTableSite* site = x86p_jit_chain_table(e->chain, slot - 1))
        x86p_jit_table_site_close(e->table_sites, site);
      else if (stat(e, kFullFlushes) == pending_flushes)
        x86p_jit_chain_close(e->chain, slot - 1);
    }
    if (chaining && slot && fits && stat(e, kFullFlushes) == pending_flushes && slot <= e->chain->claimed) {
      // Past the block's own loads when the exit set up the block's registers itself.
      uint32_t plan, loaded;
      jc_block_plan(cache, at, &plan, &loaded);
      uint32_t slot_plan = x86p_jit_chain_plan(e->chain, slot - 1);
      bool same_plan = loaded && plan == slot_plan;
      uint64_t entry = same_plan ? loaded : e->chain_entry_offset;
      // An exit that leaves x87 state on the host stack enters only a block that takes it
      // so; elsewhere it stays unlinked (its way to the engine writes the state back).
      if ((slot_plan & kPlanX87Kept) && !same_plan) return;
      // A jump through a table fills its site cache's entry for the index it jumped by.
      // Past every load where the jump has the block's cache registers all set already.
      if (X86pTableSite* site = x86p_jit_chain_table(e->chain, slot - 1)) {
        uint32_t site_plan, site_entry, from = x86p_jit_chain_plan(e->chain, slot - 1);
        jc_block_site_entry(cache, at, &site_plan, &site_entry);
        // A jump that passes registers ahead of the record goes only to an entry that
        // takes them so; one that meets any other block takes the front table from now on.
        bool fits = site_entry && from && (site_plan & ~kPlanTakesAhead) == (from & ~kPlanTakesAhead) &&
                    (!(from & kPlanTakesAhead) || (site_plan & kPlanTakesAhead));
        if (fits || !(from & kPlanTakesAhead))
          x86p_jit_table_site_fill(e->table_sites, site, cpu->regs[site->index_reg], at,
                                   static_cast<uint8_t*>(block) + (fits ? site_entry : e->chain_entry_offset));
        else
          x86p_jit_table_site_close(e->table_sites, site);
      } else
        x86p_jit_chain_link(e->chain, slot - 1, at, static_cast<uint8_t*>(block) + entry);
      bump(e, kChainLinks);
    }
  };

  for (;;) {
    if (executed >= budget) return kRunBudget;
    uint32_t eip = cpu->eip;
    void* host = nullptr;
    if (stop_known && eip != stop) host = jc_block_lookup(cache, eip, 1);
    if (host) {
      link_pending(eip, host);
    } else {
      if (e->intercept) {
        bump(e, kInterceptCalls);
        bool claimed = e->intercept(cpu, e->intercept_user, frame);
        while (claimed) {
          if (!e->dispatch || e->dispatch(cpu, e->dispatch_user, frame)) return kRunIntercepted;
          executed++;
          pending = 0;
          if (executed >= budget) return kRunBudget;
          eip = cpu->eip;
          if (stop_known && eip != stop) host = jc_block_lookup(cache, eip, 1);
          if (host) break;
          bump(e, kInterceptCalls);
          claimed = e->intercept(cpu, e->intercept_user, frame);
        }
      }
      eip = cpu->eip;
      if (!host && !e->caching_disabled) host = jc_block_lookup(cache, eip, 0);
      if (host && (jc_block_flags(cache, eip) & kBlockFlagChecked)) {
        // Made from a page written again and again: run only over the bytes it was made from.
        e->checked.entries++;
        auto saved = e->checked_bytes.find(eip);
        bool same = saved != e->checked_bytes.end();
        if (same) {
          size_t n = saved->second.size();
          e->checked_now.resize(n);
          same = jit_read_guest(e->mem, eip, e->checked_now.data(), uint32_t(n)) &&
                 memcmp(e->checked_now.data(), saved->second.data(), n) == 0;
        }
        if (!same) {
          e->checked.stale++;
          x86p_jit_engine_invalidate(e, eip, eip + 1);
          host = nullptr;
          pending = 0;
        }
      }
      if (!host) {
        // Translate. A failed attempt may be retried once after a flush.
        bool failed = false;
        bool flushed_ok = true;
        if (e->chain && e->chain->claimed + x86p_jit_chain_slots_per_block() > e->chain->capacity)
          flushed_ok = x86p_jit_engine_invalidate_all(e, tmsg, sizeof tmsg);
        while (flushed_ok && x86p_jit_storage_room(e->storage)) {
          uint64_t used = x86p_jit_storage_used(e->storage);
          if (x86p_jit_storage_evict(e->storage, forget_evicted, e)) {
            bump(e, kEvictions);
            bump(e, kEvictFullOther);
            if (x86p_jit_storage_used(e->storage) < used) continue;
          }
          flushed_ok = x86p_jit_engine_invalidate_all(e, tmsg, sizeof tmsg);
          break;
        }
        X86pJitTranslation t;
        if (!flushed_ok) {
          failed = true;
        } else {
          uint64_t chain_mark = x86p_jit_chain_claimed(e->chain);
          uint64_t leaf_mark = x86p_jit_leaf_sites_mark(e->leaf_sites);
          uint64_t table_mark = x86p_jit_table_sites_mark(e->table_sites);
          X86pJitLeafContext lc = {e->boundary,    e->boundary_user, e->chain,
                                   e->leaf_resolver, e->leaf_user,    e->leaf_sites,
                                   (e->plain_loops.count(eip) ? 1 : 0) | (e->plain_inner.count(eip) ? 2 : 0) |
                                       (e->x87_careful.count(eip) ? 4 : 0),
                                   1, stop, 0, 0};
          if (cpu->flags.kind >= 1 && cpu->flags.kind <= 8)
            lc.entry_flags_word = uint16_t(cpu->flags.kind | (cpu->flags.width << 8));
          // Blocks made from pages the guest may write end after each store. Only the pages
          // the block's path covers count (plus one instruction's bytes past its end): the
          // translation is held to that path's bytes, so that code near the end of a
          // read-only section is not taken for code on the writable page after it.
          StoreStops stops;
          const X86pJitCodeWatch& cw = e->code_watch;
          bool checked = cw.checked && cw.checked(cw.user, eip, eip + kJitBlockSpanLimit);
          lc.target_boundary = lc.boundary;
          lc.target_boundary_user = lc.boundary_user;
          if (cw.checked || cw.writable) {
            lc.target_store_stops = target_ends_after_stores;
            lc.target_store_stops_user = e;
          }
          if (checked || cw.writable) {
            stops.inner = lc.boundary;
            stops.inner_user = lc.boundary_user;
            // A new round of walks: the guest code may have changed since the last
            // translation. (The walks of the targets a translation looks at share its round.)
            jit_walks_begin();
            find_store_stops(e->mem, eip, &stops);
            uint64_t reach = stops.end + kX86pMaxInsnBytes;
            uint32_t until = reach > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(reach);
            if (!checked && !cw.writable(cw.user, eip, until)) {
              stops.count = 0;
              stops.bounded = true;
            }
            lc.boundary = store_stop_boundary;
            lc.boundary_user = &stops;
          }
          // A JMP followed back takes in bytes before eip: only those of the pages below it
          // that nobody writes or checks on entry (the stops and the entry check cover eip on).
          lc.back_span = checked ? 0 : back_span_at(cw, eip);
          tmsg[0] = 0;
          int st = x86p_jit_storage_translate(e->storage, e->mem, eip, &lc, &t, tmsg, sizeof tmsg);
          if (st != 0) {
            x86p_jit_chain_rewind(e->chain, chain_mark);
            x86p_jit_leaf_sites_rewind(e->leaf_sites, leaf_mark);
            x86p_jit_table_sites_rewind(e->table_sites, table_mark);
            switch (st) {
              case 1: say(msg, msg_size, "%s", tmsg); return kRunFetchFault;
              case 2: say(msg, msg_size, "%s", tmsg); return kRunDecodeFailed;
              case 3:
                bump(e, kRefusals);
                say_unsupported(e, eip, msg, msg_size);
                return kRunUnsupported;
              case 4: failed = true; break;
              default: say(msg, msg_size, "%s", tmsg); return kRunTranslationFailed;
            }
          } else if (!jc_block_insert(cache, eip, t.host_code, t.guest_length, t.guest_back)) {
            if (!x86p_jit_engine_invalidate_all(e, tmsg, sizeof tmsg)) {
              failed = true;
            } else {
              if (++attempts >= 2) {
                say(msg, msg_size, "block cache and code region cannot hold a single block");
                return kRunOutOfCode;
              }
              pending = 0;
              continue;
            }
          } else {
            if (checked) {
              std::vector<uint8_t>& bytes = e->checked_bytes[eip];
              bytes.resize(t.guest_length ? t.guest_length : 1);
              checked = jit_read_guest(e->mem, eip, bytes.data(), uint32_t(bytes.size()));
            }
            if (checked) {
              // Compared on every entry, so entered only through the engine.
              jc_block_guard(cache, eip);
              jc_block_set_flags(cache, eip, kBlockFlagChecked);
              e->checked.translations++;
            } else if (cw.cached) {
              cw.cached(cw.user, eip - t.guest_back, eip + (t.guest_length ? t.guest_length : 1));
            }
            if (t.inner_head) e->stop_heads.insert(t.inner_head);
            for (uint32_t head : t.call_heads)
              if (head) e->stop_heads.insert(head);
            if (t.flags_dead_at_entry) jc_block_set_flags(cache, eip, kBlockFlagFlagsDeadAtEntry);
            jc_block_set_plan(cache, eip, t.plan_signature, t.loaded_entry_offset);
            jc_block_set_site_entry(cache, eip, t.site_plan, t.site_entry_offset);
            if (e->run_stop && e->boundary && e->boundary(eip, e->boundary_user)) {
              jc_block_guard(cache, eip);
              bump(e, kBlocksGuarded);
            }
            if (e->translate_watch) e->translate_watch(e->translate_watch_user, eip, t.host_code, t.host_size);
            add_translation_stats(e, t);
            if (e->census)
              x86p_jit_chain_census_note_block(e->census, eip, t.successors, t.successor_count,
                                               t.successors_not_recorded);
            host = t.host_code;
            // A slot whose target was only now translated is linked at once: later trips
            // may find the block through the front table and never come back here.
            // (Never to the stop address, nor to a block the intercept must see first.)
            if (stop_known && eip != stop && !(jc_block_flags(cache, eip) & kBlockFlagGuarded)) link_pending(eip, host);
          }
        }
        if (failed) {
          if (++attempts >= 2) {
            say(msg, msg_size, "%s", tmsg);
            return kRunOutOfCode;
          }
          pending = 0;
          continue;
        }
      }
    }

    // Run the block at eip.
    attempts = 0;
    if (e->entry_watch && e->reports_left && eip == e->watched_eip) {
      e->reports_left--;
      e->entry_watch(e->entry_watch_user, eip, e->entered_before ? e->last_block_eip : 0, e->entered_before, cpu);
    }
    uint64_t transfers = 0;
    uint32_t code;
    auto block = reinterpret_cast<uint32_t (*)(X86pCpu*, uint64_t)>(host);
    if (e->chain) {
      X86pJitChain* ch = e->chain;
      uint64_t left = budget - executed;
      // A block at the stop address makes no chained transfer (its loop in place has no
      // stop test of its own): every arrival there goes through the engine.
      uint64_t limit = chaining && eip != stop
                           ? (left < x86p_jit_chain_transfer_limit() ? left : x86p_jit_chain_transfer_limit())
                           : 1;
      ch->transfer_budget = limit;
      ch->stop_eip = stop_known ? stop : 0;
      ch->last_target = eip;
      ch->pending_slot = 0;
      code = block(cpu, limit);
      uint64_t remaining = ch->transfer_budget;
      transfers = limit - remaining - (remaining == 0 ? 1 : 0);
    } else {
      code = block(cpu, 1);
    }
    if (e->entered_before && eip == e->last_block_eip) bump(e, kRepeats);
    e->last_block_eip = transfers ? e->chain->last_target : eip;
    e->entered_before = true;
    bump(e, kChainedTransfers, transfers);
    bump(e, kBlocksEntered, transfers + 1);
    pending = e->chain ? e->chain->pending_slot : 0;
    if (pending) pending_flushes = stat(e, kFullFlushes);
    if (e->profile) x86p_jit_profile_hit(e->profile, eip);
    if (e->census) {
      x86p_jit_chain_census_note_entry(e->census, prev_block, eip, have_prev);
      prev_block = eip;
      have_prev = true;
    }
    if (e->caching_disabled && !x86p_jit_engine_invalidate_all(e, msg, msg_size)) return kRunOutOfCode;
    executed += transfers + 1;
    switch (code) {
      case 0: break;
      case 1:
        bump(e, kRefusals);
        say_unsupported(e, cpu->eip, msg, msg_size);
        return kRunUnsupported;
      case 2: say(msg, msg_size, "guest memory fault at %08X", cpu->eip); return kRunMemoryFault;
      case 3: say(msg, msg_size, "guest divide error at %08X", cpu->eip); return kRunDivideError;
      case 4: say(msg, msg_size, "guest software interrupt at %08X", cpu->eip); return kRunSoftwareInterrupt;
      case 5: say(msg, msg_size, "guest general-protection fault at %08X", cpu->eip); return kRunGeneralProtection;
      case 6: say(msg, msg_size, "guest bound range exceeded at %08X", cpu->eip); return kRunBoundRange;
      case kExitPlainLoop:
        // The block's own loop found the x87 state at its head other than it assumes, before
        // anything ran: dropped and translated again without (the code returned already).
        e->plain_loops.insert(cpu->eip);
        x86p_jit_engine_invalidate(e, cpu->eip, cpu->eip + 1);
        pending = 0;
        break;
      case kExitPlainInner:
        // The same at the inner loop head of the block left last: the run goes on there.
        e->plain_inner.insert(e->last_block_eip);
        x86p_jit_engine_invalidate(e, e->last_block_eip, e->last_block_eip + 1);
        pending = 0;
        break;
      case kExitX87Careful:
        // An x87 slow path of the block left last found the state other than its fast path
        // assumes (a 53-bit precision control, say), at the instruction after it, with the
        // record current: that block is translated again to test for it, and the run goes
        // on here.
        if (e->x87_careful.insert(e->last_block_eip).second)
          x86p_jit_engine_invalidate(e, e->last_block_eip, e->last_block_eip + 1);
        pending = 0;
        break;
      default: say(msg, msg_size, "translated block returned invalid exit %u", code); return kRunTranslationFailed;
    }
  }
}
