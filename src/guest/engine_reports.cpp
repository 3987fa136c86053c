// Engine reports: the live JIT snapshot (requested by the heartbeat, printed by the guest
// thread at its next pass through the engine glue) and the end-of-run JIT totals, both on
// the log channel "engine" at info level.
#include "guest/engine_reports.h"

#include <atomic>

#include "cpu/guest_memory.h"
#include "guest/modules.h"
#include "tarsel/log.h"

namespace vd::native {
namespace {

// 1 while a snapshot is wanted and not yet taken. The requester sets it and the thread that prints
// clears it, both by exchange, so neither needs a lock.
std::atomic<int32_t> g_report_request{0};

// A percentage, with 0.0 for an empty whole so that a counter still at zero prints as a number:
// share(1, 4) is 25.0 and share(0, 0) is 0.0.
double share(uint64_t part, uint64_t whole) { return whole ? 100.0 * double(part) / double(whole) : 0.0; }

// The module-sharing line and the last refused gathering.
void module_sharing(X86EngineJitPool* pool, const X86pJitEngineStats& s, const char* prefix) {
  // The three cases keep a zero from being misread: nothing translated, translated but not
  // gathered, and gathered. Testing translations first matters, because a run without blocks also
  // has zero compactions and would otherwise be reported as holding one module per block.
  if (s.translations == 0)
    tarsel_log_info("engine", "%sJIT modules: no block was translated, so this run says nothing about module sharing",
                    prefix);
  else if (s.compactions == 0)
    tarsel_log_info("engine",
                    "%sJIT modules: none of the %llu translated block(s) were gathered, so this run holds one module per "
                    "block (%llu gathering(s) refused)",
                    prefix, (unsigned long long)s.translations, (unsigned long long)s.compaction_refusals);
  else
    tarsel_log_info("engine",
                    "%sJIT modules: %llu translated block(s) were gathered into %llu shared module(s), %llu gathering(s) "
                    "refused; %llu block(s) waiting for a batch and %llu engine(s) have stopped gathering for good; "
                    "%llu exit(s) call a block of their own module directly",
                    prefix, (unsigned long long)s.translations, (unsigned long long)s.compactions,
                    (unsigned long long)s.compaction_refusals, (unsigned long long)s.compactions_pending,
                    (unsigned long long)s.compaction_stopped, (unsigned long long)s.direct_exits);
  // The counts come from the pool's statistics but the text of the refusal comes from the primary
  // engine. It is printed when that engine exists, gives a nonempty reason and the statistics
  // count at least one refusal.
  X86pJitEngine* primary = x86_engine_jit_pool_primary(pool);
  const char* reason = primary ? x86p_jit_engine_compaction_refusal_reason(primary) : nullptr;
  if (reason && reason[0] && s.compaction_refusals)
    tarsel_log_info("engine", "%s  the last refused gathering: %s", prefix, reason);
}

}  // namespace

// Returns the previous state of the flag: 1 means an earlier request is still waiting, so no guest
// thread has taken it since, and 0 means this call raised it. Repeated requests before a pass
// collapse into one report.
int x86_engine_report_request() { return g_report_request.exchange(1) != 0 ? 1 : 0; }

// Called with the pool and the caller's count of native hand-backs, which is printed as given. The
// other JIT figures in the lines below come from one copy of the statistics, so they can be
// compared with each other, while the remap counts are read separately.
void x86_engine_report_live_if_requested(X86EngineJitPool* pool, uint64_t handed_back) {
  // The relaxed load keeps the usual case, no request, down to a plain read. It decides nothing
  // final, since the exchange below does that. A null pool returns before the exchange, so the
  // request stays pending for a later call.
  if (g_report_request.load(std::memory_order_relaxed) == 0 || !pool) return;
  // Several guest threads may have seen the flag set. The exchange hands the old 1 to one of them,
  // and the others get 0 and leave, so a request is printed once.
  if (g_report_request.exchange(0) == 0) return;
  X86pJitEngineStats s{};
  x86_engine_jit_pool_stats(pool, &s);
  uint64_t entered = s.blocks_entered;
  // Two figures are derived here. Translation attempts are translations plus refusals, and
  // underivable conditions are what remains after the inline ones and those without a predecessor:
  // 100 conditions with 90 inline and 6 unrecorded leave 4. The argument order has to follow the
  // format text exactly, as each value is cast to match its specifier.
  tarsel_log_info(
      "engine",
      "[HB] JIT: %llu blocks entered (%llu re-entered the block just left, %.1f%%; %llu by a chained exit, %.1f%%, "
      "over %llu link(s)), %llu translated (%llu instructions); %lu native hand-backs; %llu refusals of %llu "
      "translation attempts; %llu cache flushes, %llu bytes code; %llu of %llu condition(s) lowered inline (%llu "
      "unrecorded predecessor, %llu underivable kind); %llu exit(s), %llu with a known successor, %llu backward, %llu "
      "to the block's own entry; %llu of %llu x87 load(s) widened in the block; %llu of %llu SIMD instruction(s) "
      "emitted as host SIMD; %llu of %llu x87 store(s) narrowed in the block; product fallback unavailable",
      (unsigned long long)entered, (unsigned long long)s.repeats, share(s.repeats, entered),
      (unsigned long long)s.chained_transfers, share(s.chained_transfers, entered), (unsigned long long)s.chain_links,
      (unsigned long long)s.translations, (unsigned long long)s.instructions, (unsigned long)handed_back,
      (unsigned long long)s.refusals, (unsigned long long)(s.translations + s.refusals),
      (unsigned long long)s.full_flushes, (unsigned long long)s.code_bytes_used, (unsigned long long)s.conditions_inline,
      (unsigned long long)s.conditions, (unsigned long long)s.conditions_no_predecessor,
      (unsigned long long)(s.conditions - s.conditions_inline - s.conditions_no_predecessor),
      (unsigned long long)s.exits, (unsigned long long)s.exits_known_successor, (unsigned long long)s.backward_exits,
      (unsigned long long)s.own_entry_exits, (unsigned long long)s.x87_loads_inline, (unsigned long long)s.x87_loads,
      (unsigned long long)s.simd_host, (unsigned long long)s.simd, (unsigned long long)s.x87_stores_inline,
      (unsigned long long)s.x87_stores);
  X86pJitEngine* primary = x86_engine_jit_pool_primary(pool);
  // The loop hint appears when at least half the entries re-entered the block just left: 500 of
  // 1000 qualifies, 499 does not. The test on entered comes first because 0 * 2 >= 0 would hold in
  // a run that has entered nothing.
  if (entered && primary && s.repeats * 2 >= entered) {
    uint32_t last = x86p_jit_engine_last_block_entry(primary);
    const char* name = x86_native_name_at(last);
    tarsel_log_info("engine",
                    "[HB] the primary engine's last block entry was 0x%08x (%s). With %.1f%% of entries re-entering "
                    "the block just left, that is where this run is looping; --set jit.watch=0x%08x reports its "
                    "register file.",
                    last, name ? name : "unnamed", share(s.repeats, entered), last);
  }
  module_sharing(pool, s, "[HB] ");
  GuestMemoryRemapCounts remaps = guest_memory_remap_counts();
  char causes[128] = "";
  size_t used = 0;
  // snprintf returns the length the text would have had, so used can pass the buffer size after a
  // cut: 100 used plus a piece of 40 gives 140. The loop condition then stops before sizeof causes
  // - used could wrap to a huge size. The buffer stays terminated, and the line below prints the
  // shortened list.
  for (uint32_t c = 0; c < 3 && used < sizeof causes; ++c) {
    int n = snprintf(causes + used, sizeof causes - used, "%s%s %llu/%llu pg", c ? ", " : "",
                     guest_memory_remap_cause_name(c), (unsigned long long)remaps.calls[c],
                     (unsigned long long)remaps.pages[c]);
    if (n < 0) break;
    used += static_cast<size_t>(n);
  }
  tarsel_log_info("engine",
                  "[HB] this port invalidated: %llu call(s) over %llu guest byte(s) dropped %llu block(s); asked by %s",
                  (unsigned long long)s.range_invalidations, (unsigned long long)s.bytes_invalidated,
                  (unsigned long long)s.blocks_invalidated, causes);
  // Both branches give the same arena figures, with sizes shifted right by 10 to turn bytes into
  // KiB. The verdict on the arena size and the two lines on causes and ceilings make sense after a
  // real eviction, so a count of zero takes the shorter form.
  if (s.evictions) {
    tarsel_log_info("engine",
                    "[HB] the engine evicted: %llu time(s) dropping %llu block(s) of %llu translated -- the code arena "
                    "is too small for the working set by exactly that much (holding %llu KiB of %llu KiB in %llu "
                    "chunk(s) across %llu block record(s), %llu whole-cache flush(es))",
                    (unsigned long long)s.evictions, (unsigned long long)s.blocks_evicted,
                    (unsigned long long)s.translations, (unsigned long long)(s.code_bytes_used >> 10),
                    (unsigned long long)(s.code_capacity >> 10), (unsigned long long)s.code_chunks,
                    (unsigned long long)s.block_records, (unsigned long long)s.full_flushes);
    tarsel_log_info("engine",
                    "[HB]   asked for by: %llu the byte budget, %llu the module slots, %llu the live-module ceiling the "
                    "engine has shown",
                    (unsigned long long)s.evictions_full_kind1, (unsigned long long)s.evictions_full_kind2,
                    (unsigned long long)s.evictions_full_other);
    tarsel_log_info("engine",
                    "[HB]   the engine's refusals put %llu ceiling(s) in force, %llu of which did not survive the "
                    "back-off",
                    (unsigned long long)s.ceilings_learned, (unsigned long long)s.ceilings_retired);
  } else {
    tarsel_log_info("engine",
                    "[HB] the engine evicted: %llu time(s), %llu block(s), of %llu translated; %llu KiB of %llu KiB in "
                    "%llu chunk(s), %llu block record(s), %llu whole-cache flush(es)",
                    (unsigned long long)s.evictions, (unsigned long long)s.blocks_evicted,
                    (unsigned long long)s.translations, (unsigned long long)(s.code_bytes_used >> 10),
                    (unsigned long long)(s.code_capacity >> 10), (unsigned long long)s.code_chunks,
                    (unsigned long long)s.block_records, (unsigned long long)s.full_flushes);
  }
  // Refused lookups are taken out of the base of both hit rates: 1000 lookups with 200 refused and
  // 600 hits print as 600 of 800, 75.00%. The strict comparison keeps that unsigned difference
  // from wrapping and from being zero.
  if (s.cache_lookups > s.lookups_refused)
    tarsel_log_info("engine",
                    "[HB] block cache: %llu of %llu lookup(s) hit (%.2f%%), %llu answered by the front cache (%.2f%%), "
                    "%llu more refused to ask first; intercept asked %llu time(s) for %llu block(s) entered, %llu "
                    "translation(s) guarded",
                    (unsigned long long)s.cache_hits, (unsigned long long)(s.cache_lookups - s.lookups_refused),
                    share(s.cache_hits, s.cache_lookups - s.lookups_refused), (unsigned long long)s.front_hits,
                    share(s.front_hits, s.cache_lookups - s.lookups_refused), (unsigned long long)s.lookups_refused,
                    (unsigned long long)s.intercept_calls, (unsigned long long)entered,
                    (unsigned long long)s.blocks_guarded);
  else
    tarsel_log_info("engine", "[HB] block cache: no lookups yet");
  x86_engine_report_chain_census(pool, "[HB] ");
  x86_engine_x87_census_report("[HB] ");
  x86_engine_report_hot_blocks(pool, "[HB] ");
}

// Joins two sources: the page watch of guest memory, which counts stores and host writes that hit
// translated code, and the primary engine, which counts blocks checked on entry. It fetches the
// pool itself, so it needs no argument. The two are read one after the other and need not describe
// the same instant.
void x86_engine_code_write_report() {
  GuestCodeWriteCounts written = guest_memory_code_write_counts();
  X86pJitCheckedCounts checked = x86p_jit_engine_checked_counts(x86_engine_jit_pool_primary(x86_engine_pool()));
  tarsel_log_info("engine",
                  "JIT code writes: %llu guest store(s) over translated code caught by the page watch, %llu page(s) "
                  "opened by host writes, their blocks dropped; %llu page(s) watched now, %llu ever; %llu block(s) "
                  "from pages written again and again checked on entry (%llu entries, %llu found changed)",
                  (unsigned long long)written.faults, (unsigned long long)written.host_opens,
                  (unsigned long long)written.watched_now, (unsigned long long)written.pages_watched,
                  (unsigned long long)checked.translations, (unsigned long long)checked.entries,
                  (unsigned long long)checked.stale);
}

// Prints nothing for a null pool. Each section has its own case for a zero total, where the
// section reports a share, so that "never translated" is not mistaken for "none lowered inline".
void x86_engine_report_jit_totals(X86EngineJitPool* pool) {
  if (!pool) return;
  X86pJitEngineStats s{};
  x86_engine_jit_pool_stats(pool, &s);
  tarsel_log_info("engine", "JIT: %llu block(s) entered (%llu translated, %llu instructions), %llu refusal(s), %llu "
                  "flush(es), %zu KiB code (%s)",
                  (unsigned long long)s.blocks_entered, (unsigned long long)s.translations,
                  (unsigned long long)s.instructions, (unsigned long long)s.refusals,
                  (unsigned long long)s.full_flushes, static_cast<size_t>(s.code_bytes_used >> 10),
                  x86p_jit_engine_mechanism());
  // The conditions that were not inlined split into two groups that add up to the number calling
  // the evaluator. With 100 conditions, 90 inline and 6 without a predecessor, the line shows 10
  // calls, made of 6 and 4.
  if (s.conditions == 0)
    tarsel_log_info("engine", "JIT conditions: none translated, so this run says nothing about condition lowering");
  else
    tarsel_log_info("engine",
                    "JIT conditions: %llu of %llu lowered inline (%.1f%%), %llu call the shared evaluator (%llu of "
                    "those had no recorded predecessor, %llu had one no derivation covers)",
                    (unsigned long long)s.conditions_inline, (unsigned long long)s.conditions,
                    share(s.conditions_inline, s.conditions), (unsigned long long)(s.conditions - s.conditions_inline),
                    (unsigned long long)s.conditions_no_predecessor,
                    (unsigned long long)(s.conditions - s.conditions_inline - s.conditions_no_predecessor));
  // The percentages for known, backward and own-entry exits all use the total number of exits.
  // With 200 exits, 150 known and 30 backward, the backward share prints as 15.0%, not as 20% of
  // the known ones. The average per block has its own guard against zero translations.
  if (s.exits == 0)
    tarsel_log_info("engine", "JIT exits: none counted, so this build's backend does not report where its blocks go");
  else
    tarsel_log_info("engine",
                    "JIT exits: %llu from %llu block(s) (%.2f each); %llu have a successor the translator already "
                    "knows (%.1f%%), of which %llu are backward -- a guest loop paying a dispatch per iteration "
                    "(%.1f%%) -- and %llu name the block's own entry (%.1f%%)",
                    (unsigned long long)s.exits, (unsigned long long)s.translations,
                    s.translations ? double(s.exits) / double(s.translations) : 0.0,
                    (unsigned long long)s.exits_known_successor, share(s.exits_known_successor, s.exits),
                    (unsigned long long)s.backward_exits, share(s.backward_exits, s.exits),
                    (unsigned long long)s.own_entry_exits, share(s.own_entry_exits, s.exits));
  tarsel_log_info("engine",
                  "JIT leaves: %llu direct CALL(s) call a leaf; %llu indirect CALL(s) have a site (%llu more found the "
                  "pool spent), whose %llu target answer(s) named %llu leaf/leaves, %llu site(s) out of answers",
                  (unsigned long long)s.leaf_calls, (unsigned long long)s.leaf_sites,
                  (unsigned long long)s.leaf_claims_refused, (unsigned long long)s.leaf_fills,
                  (unsigned long long)s.leaf_fills_found, (unsigned long long)s.leaf_sites_exhausted);
  x86_engine_code_write_report();
  // One row of the x87 table, so that three kinds of instruction share the same two messages. The
  // verb completes the line with counts and the noun the line for a kind that was not translated.
  struct Family {
    const char* name;
    const char* verb;
    const char* noun;
    // inline_count is a part of all, and the loop relies on that: all - inline_count is unsigned
    // and is printed as the number that call out of the module.
    uint64_t all, inline_count;
  };
  const Family families[] = {
      {"x87 loads", "widened in the block", "widening", s.x87_loads, s.x87_loads_inline},
      {"x87 stores", "narrowed in the block", "narrowing", s.x87_stores, s.x87_stores_inline},
      {"x87 compares", "ordered in the block", "ordering", s.x87_compares, s.x87_compares_inline},
  };
  for (const Family& f : families) {
    if (f.all == 0)
      tarsel_log_info("engine", "JIT %s: none translated, so this run says nothing about the inline %s", f.name, f.noun);
    else
      tarsel_log_info("engine", "JIT %s: %llu of %llu %s (%.1f%%), %llu call out of the module", f.name,
                      (unsigned long long)f.inline_count, (unsigned long long)f.all, f.verb,
                      share(f.inline_count, f.all), (unsigned long long)(f.all - f.inline_count));
  }
  // SIMD stays outside the table because its sentences are worded differently, but the arithmetic
  // is the same: the total less the host-emitted count gives the calls out of the module.
  if (s.simd == 0)
    tarsel_log_info("engine", "JIT SIMD: none translated, so this run says nothing about the host-SIMD lowering");
  else
    tarsel_log_info("engine", "JIT SIMD: %llu of %llu emitted as host SIMD (%.1f%%), %llu call out of the module",
                    (unsigned long long)s.simd_host, (unsigned long long)s.simd, share(s.simd_host, s.simd),
                    (unsigned long long)(s.simd - s.simd_host));
  // The empty prefix marks the end-of-run form. The live snapshot passes "[HB] " to these same
  // four reports, so a change in their wording shows in both places.
  module_sharing(pool, s, "");
  x86_engine_report_chain_census(pool, "");
  x86_engine_x87_census_report("");
  x86_engine_report_hot_blocks(pool, "");
}

// The entry point declared in engine_glue_services.h for the layers around the glue. It adds
// nothing of its own, so a null pool is handled by the function it forwards to.
void x86_engine_report_totals(X86EngineJitPool* pool) { x86_engine_report_jit_totals(pool); }

}  // namespace vd::native
