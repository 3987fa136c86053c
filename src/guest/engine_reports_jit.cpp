// The JIT diagnostic switches applied to each new engine (jit.map, jit.cache, jit.profile,
// jit.chain, jit.watch/jit.watchn, jit.peek/jit.peekn), the translation map they write, the
// entry-watch report, the chain census and hot-block ranking, the guest-memory inspectors
// and the report of a dispatch target that has no body.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "cpu/jit/jit_engine.h"
#include "guest/diag_dump.h"
#include "guest/engine_reports.h"
#include "guest/modules.h"
#include "guest/threads.h"
#include "guest/thunks.h"
#include "tarsel/cvar.h"
#include "tarsel/log.h"

namespace vd::native {
namespace {

// Switches JIT diagnostics on for an engine and turns what they gather into log lines.
// x86_engine_jit_diag_configure reads the cvars and hands map_translation and watch_report to the
// engine as callbacks; the profile and the chain census gather inside the engine and are read back
// by the report functions. The inspectors read guest memory through x86_peek32, so an unreadable
// address ends in a message. x86_report_missing_body joins the address lookups for a dispatch
// target without a body. The map file and the watch counter are shared by all engines.
constexpr uint32_t kHotBlocksListed = 40;
// Bounds both inspectors: 256 words make 32 rows of eight, so a huge count cannot flood the log.
constexpr uint32_t kInspectWordsMax = 256;
// Also the fallback when jit.watchn is zero or negative, since the limit is passed on unsigned and
// -1 would become a huge one.
constexpr uint32_t kDefaultWatchReports = 4;
constexpr uint32_t kDefaultPeekWords = 16;

// Opened by the first engine configured with jit.map and kept for later ones; null means no map is
// being written.
FILE* g_map = nullptr;
// Numbers the reports across all engines, while the jit.watchn limit is handed to each engine
// separately.
uint64_t g_watch_hits = 0;

// Keeps a null pointer from reaching the %s conversions in the reports.
const char* name_or_unnamed(uint32_t address) {
  const char* n = x86_native_name_at(address);
  return n ? n : "unnamed";
}

// A line holds the host start and length in hex, then a name made from the guest address: host
// 0x7f0000001000, length 0x40 and guest 0x00401000 give "7f0000001000 40 guest_00401000".
void map_translation(void*, uint32_t guest, const void* host, uint64_t length) {
  if (!g_map) return;
  // The longest line is 16 + 1 + 16 + 1 + 14 + 1 = 49 characters, so 64 bytes hold it with its
  // terminator.
  char line[64];
  int n = snprintf(line, sizeof line, "%llx %zx guest_%08x\n", (unsigned long long)reinterpret_cast<uintptr_t>(host),
                   static_cast<size_t>(length), guest);
  // A short write is only logged; the next translation is still tried.
  if (n <= 0 || fwrite(line, 1, static_cast<size_t>(n), g_map) != static_cast<size_t>(n))
    tarsel_log_error("engine", "jit.map: a write failed; the map is incomplete from guest 0x%08x on", guest);
}

// The value of `last` counts only if has_previous is nonzero, so otherwise it is not printed.
void watch_report(void*, uint32_t eip, uint32_t last, int has_previous, X86pCpu* cpu) {
  ++g_watch_hits;
  tarsel_log_info("engine", "jit.watch: entry %lu to guest 0x%08x (%s)", (unsigned long)g_watch_hits, eip,
                  name_or_unnamed(eip));
  if (has_previous)
    tarsel_log_info("engine", "jit.watch:   came from block 0x%08x (%s)", last, name_or_unnamed(last));
  else
    tarsel_log_info("engine", "jit.watch:   NO previous block -- this is the first block this run entered");
  tarsel_log_info("engine", "jit.watch:   eax=%08x ecx=%08x edx=%08x ebx=%08x", cpu->eax, cpu->ecx, cpu->edx,
                  cpu->ebx);
  tarsel_log_info("engine", "jit.watch:   esp=%08x ebp=%08x esi=%08x edi=%08x", cpu->esp, cpu->ebp, cpu->esi,
                  cpu->edi);
  // Sixty-four words are 256 bytes from esp upward; return addresses among them are shown with
  // their module, which gives a rough call chain.
  guest_inspect_stack(cpu->esp, 64, "jit.watch:  ");
  // Looked up at each hit, not at configure time. Zero means no peek, so address 0 cannot be
  // chosen.
  uint32_t peek = static_cast<uint32_t>(tarsel_cvar_number("jit.peek", 0));
  if (peek) {
    int32_t n = tarsel_cvar_number("jit.peekn", kDefaultPeekWords);
    guest_inspect_words(peek, n <= 0 ? kDefaultPeekWords : static_cast<uint32_t>(n), "jit.peek:  ");
  }
  const char* name = nullptr;
  uint32_t thunk = 0;
  double ago = 0;
  if (guest_thread_last_crossing(&name, &thunk, &ago))
    tarsel_log_info("engine", "jit.watch:   this thread last crossed into %s (thunk 0x%08x), %.3fs ago", name, thunk,
                    ago);
  else
    tarsel_log_info("engine",
                    "jit.watch:   this thread has never crossed the host boundary, so it has only ever run compiled "
                    "guest code");
}

}  // namespace

// Applies the switches in a fixed order and returns false if the map cannot be opened or the
// engine refuses the profile or the census. Settings made before the failure stay on the engine,
// so false does not mean an untouched engine.
bool x86_engine_jit_diag_configure(X86pJitEngine* engine, char* message, size_t message_size) {
  const char* map = tarsel_cvar_text("jit.map");
  // Mode "w" truncates, so the file is opened once; a second engine finds g_map set and its lines
  // go to the same stream.
  if (map && map[0] && !g_map) {
    g_map = fopen(map, "w");
    if (!g_map) {
      snprintf(message, message_size, "jit.map=%s could not be opened for writing", map);
      return false;
    }
    // Line buffering passes each finished line to the system at its newline, so the map survives
    // an end through _exit, which flushes no stdio buffers. setvbuf has to come before the first
    // write to the stream.
    setvbuf(g_map, nullptr, _IOLBF, 0);
  }
  // Tested apart from the opening, because each engine needs its own callback even when the file
  // is already open.
  if (map && map[0]) {
    x86p_jit_engine_set_translate_watch(engine, map_translation, nullptr);
    tarsel_log_info("engine", "jit.map=%s: every translation's host range is written there", map);
  }
  if (!tarsel_cvar_flag("jit.cache", 1)) {
    x86p_jit_engine_set_cache(engine, 0);
    tarsel_log_info("engine", "jit.cache=off: block cache disabled");
  }
  // The number is both switch and size: a positive value arms the histogram and is passed on as
  // its table size.
  int32_t profile = tarsel_cvar_number("jit.profile", 0);
  if (profile > 0) {
    if (!x86p_jit_engine_set_profile(engine, 1, static_cast<uint32_t>(profile), message, message_size)) return false;
    tarsel_log_info("engine", "jit.profile=%ld: block-entry histogram armed; the hottest blocks print at shutdown",
                    (long)profile);
  }
  int32_t chain = tarsel_cvar_number("jit.chain", 0);
  if (chain > 0) {
    if (!x86p_jit_engine_set_chain_census(engine, 1, static_cast<uint32_t>(chain), message, message_size))
      return false;
    tarsel_log_info("engine",
                    "jit.chain=%ld: the runtime chain census is armed; how many dispatches went to an address the "
                    "block just left already knew prints at shutdown",
                    (long)chain);
  }
  int32_t watch = tarsel_cvar_number("jit.watch", 0);
  if (watch > 0) {
    int32_t n = tarsel_cvar_number("jit.watchn", kDefaultWatchReports);
    if (n <= 0) n = kDefaultWatchReports;
    // The cvar's value is the guest address itself, so 0 cannot be watched. The limit goes to the
    // engine; watch_report has no check of its own.
    x86p_jit_engine_set_entry_watch(engine, static_cast<uint32_t>(watch), static_cast<uint64_t>(n), watch_report,
                                    nullptr);
    tarsel_log_info("engine",
                    "jit.watch=0x%08lx: the first %ld entries to that guest address report the block they came from and "
                    "the register file",
                    (unsigned long)static_cast<uint32_t>(watch), (long)n);
  }
  return true;
}

// Ranks blocks by entry count, not by time spent, so a short block entered often can stand above a
// costlier one. A null profile prints nothing, while an armed but empty one gets a message.
void x86_engine_report_hot_blocks_from(X86pJitProfile* profile, const char* prefix) {
  if (!profile) return;
  uint64_t total = x86p_jit_profile_total_hits(profile);
  uint32_t distinct = x86p_jit_profile_distinct(profile);
  // Also keeps the percentages below from dividing by zero.
  if (distinct == 0 || total == 0) {
    tarsel_log_info("engine",
                    "%sJIT hot blocks: the histogram is armed and has recorded no block entry at all, so nothing here "
                    "has executed translated code",
                    prefix);
    return;
  }
  X86pJitProfileEntry top[kHotBlocksListed];
  uint32_t n = x86p_jit_profile_top(profile, top, kHotBlocksListed);
  uint64_t dropped = x86p_jit_profile_dropped_keys(profile);
  // True when more than half of the entries were dropped: of 100 entries, 51 dropped gives 51 > 49
  // and the warning, 50 gives 50 > 50 and the normal heading.
  if (dropped > total - dropped)
    tarsel_log_info("engine",
                    "%sJIT hot blocks: NOT A RANKING -- %llu of %llu entrie(s) were dropped because the %u-slot table "
                    "was full, so a block first entered after it filled is absent whatever it costs. Raise jit.profile "
                    "past the block count to rank this run. The %u block(s) the table did hold follow",
                    prefix, (unsigned long long)dropped, (unsigned long long)total, distinct, n);
  else
    tarsel_log_info("engine", "%sJIT hot blocks: %u distinct, %llu entries total, %llu key(s) dropped, top %u follows",
                    prefix, distinct, (unsigned long long)total, (unsigned long long)dropped, n);
  // Shares are of all entries, not of the listed ones: 250 hits out of 1000 print as 25.0%, and
  // the column need not add up to 100.
  for (uint32_t i = 0; i < n; ++i)
    tarsel_log_info("engine", "%s%2u. 0x%08x %-40s %10llu %5.1f%%", prefix, i + 1, top[i].eip,
                    name_or_unnamed(top[i].eip), (unsigned long long)top[i].hits,
                    100.0 * double(top[i].hits) / double(total));
}

// Covers the pool's primary engine only; without a pool, a primary engine or a profile nothing is
// printed.
void x86_engine_report_hot_blocks(X86EngineJitPool* pool, const char* prefix) {
  X86pJitEngine* e = pool ? x86_engine_jit_pool_primary(pool) : nullptr;
  if (e) x86_engine_report_hot_blocks_from(x86p_jit_engine_profile(e), prefix);
}

// Looks up primary engine and census in turn and stops silently at the first null.
void x86_engine_report_chain_census(X86EngineJitPool* pool, const char* prefix) {
  X86pJitEngine* e = pool ? x86_engine_jit_pool_primary(pool) : nullptr;
  X86pJitChainCensus* c = e ? x86p_jit_engine_chain_census(e) : nullptr;
  if (!c) return;
  uint64_t entries = x86p_jit_chain_census_entries(c);
  if (entries == 0) {
    tarsel_log_info("engine",
                    "%sJIT chaining: the census is armed and counted no block entry at all, so this run says nothing "
                    "about chaining",
                    prefix);
    return;
  }
  // Both counts are set against the same total: 600 chainable and 100 unrecorded of 1000 entries
  // print as 60.0% and 10.0%. A large unrecorded share weakens the first figure, as those entries
  // had no predecessor to compare with.
  uint64_t chainable = x86p_jit_chain_census_chainable(c), unrecorded = x86p_jit_chain_census_unrecorded(c);
  tarsel_log_info("engine",
                  "%sJIT chaining: %llu of %llu dispatch(es) went to an address the previous block already knew "
                  "(%.1f%%); %llu had no recorded predecessor (%.1f%%) -- a backend that emits no constant successors "
                  "reports every entry here; %u block(s) recorded, %llu key(s) dropped, %llu successor(s) past the "
                  "per-block cap",
                  prefix, (unsigned long long)chainable, (unsigned long long)entries,
                  100.0 * double(chainable) / double(entries), (unsigned long long)unrecorded,
                  100.0 * double(unrecorded) / double(entries), static_cast<unsigned>(x86p_jit_chain_census_blocks(c)),
                  (unsigned long long)x86p_jit_chain_census_dropped_keys(c),
                  (unsigned long long)x86p_jit_chain_census_overflowed(c));
}

void guest_inspect_words(uint32_t address, uint32_t count, const char* prefix) {
  if (count == 0) count = 1;
  if (count > kInspectWordsMax) count = kInspectWordsMax;
  uint32_t first = 0;
  // Probed before the heading, so an unreadable start gives one plain message.
  if (!x86_peek32(address, &first)) {
    tarsel_log_info("engine", "%s 0x%08x is not readable guest memory, so there is nothing to show there", prefix,
                    address);
    return;
  }
  tarsel_log_info("engine", "%s %u word(s) at 0x%08x:", prefix, count, address);
  // With count 10, the row at 0 shows words 0 to 7, and the row at 8 shows words 8 and 9 followed
  // by six zeros.
  for (uint32_t row = 0; row < count; row += 8) {
    uint32_t w[8] = {};
    // An unreadable first word ends the whole dump, even if later rows could be read.
    if (!x86_peek32(address + row * 4, &w[0])) {
      tarsel_log_info("engine", "%s   +%02x: not readable", prefix, row * 4);
      return;
    }
    // Once a word is past the count or unreadable, the rest of the row is printed as zeros without
    // being read, so a trailing 00000000 does not prove a zero in guest memory.
    bool readable = true;
    for (uint32_t i = 1; i < 8; ++i) {
      if (!readable || row + i >= count || !x86_peek32(address + (row + i) * 4, &w[i])) {
        readable = false;
        w[i] = 0;
      }
    }
    tarsel_log_info("engine", "%s   +%02x: %08x %08x %08x %08x %08x %08x %08x %08x", prefix, row * 4, w[0], w[1], w[2],
                    w[3], w[4], w[5], w[6], w[7]);
  }
}

void guest_inspect_stack(uint32_t address, uint32_t count, const char* prefix) {
  // Clamped here as well, because the naming loop and the closing line use count themselves.
  if (count == 0) count = 1;
  if (count > kInspectWordsMax) count = kInspectWordsMax;
  guest_inspect_words(address, count, prefix);
  uint32_t named = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t word = 0;
    // Naming stops at the first unreadable word, while the row dump may still go on to a later
    // row.
    if (!x86_peek32(address + 4 * i, &word)) break;
    const char* module = nullptr;
    uint32_t linked = 0;
    uint32_t first = 0;
    // A word inside a module is named directly. Otherwise it is followed one step as a pointer,
    // and if the word found there lies in a module it is reported as an object with a vtable. That
    // goes by shape alone: data that merely starts with a module address looks the same.
    if (x86_guest_addr_of(word, &module, &linked)) {
      ++named;
      tarsel_log_info("engine", "%s   +%02x %08x -> %s + 0x%08x", prefix, i * 4, word, module, linked);
    } else if (x86_peek32(word, &first) && x86_guest_addr_of(first, &module, &linked)) {
      ++named;
      tarsel_log_info("engine", "%s   +%02x %08x -> an object whose first word is %s + 0x%08x, so it carries a vtable",
                      prefix, i * 4, word, module, linked);
    }
  }
  tarsel_log_info("engine",
                  "%s %u of %u word(s) could be named; the rest are data, and they are printed above whether or not "
                  "they could be",
                  prefix, named, count);
}

void x86_report_where(uint32_t address) {
  const char* dll = nullptr;
  const char* poison = x86_poison_name(address, &dll);
  const char* module = nullptr;
  uint32_t linked = 0;
  // The import lookup comes first, so its more exact answer wins over a module match.
  if (poison) {
    vd_log_error(
        "  that address is an UNBOUND IMPORT: %s!%s\n  it was reached as a call target, so something took its address "
        "from the IAT\n",
        dll ? dll : "?", poison);
  } else if (x86_guest_addr_of(address, &module, &linked)) {
    vd_log_error("  mapped 0x%08x is in %s (guest 0x%08x)\n", address, module, linked);
  } else {
    vd_log_error(
        "  address is in NO registered module -- either it is host memory or a module was never linked in\n");
  }
}

// Takes the word at esp as the return address, which holds as long as esp has not moved since the
// call.
void x86_report_missing_body(X86pCpu* cpu, uint32_t address) {
  vd_log_error("x86_dispatch: no executable guest body at 0x%08x\n", address);
  x86_report_where(address);
  uint32_t ret = 0;
  if (cpu && x86_peek32(cpu->esp, &ret)) {
    const char* name = x86_native_name_at(ret);
    const char* module = nullptr;
    uint32_t linked = 0;
    // Goes from the most exact answer to the least: a named body, an offset in a module, then
    // neither.
    if (name)
      vd_log_error("  dispatched from 0x%08x -- %s\n", ret, name);
    else if (x86_guest_addr_of(ret, &module, &linked))
      vd_log_error("  dispatched from 0x%08x, inside %s (guest 0x%08x) but not at a body this host can name\n", ret,
                   module, linked);
    else
      vd_log_error(
          "  the return address on the guest stack is 0x%08x, which is in no module either -- so the STACK is suspect, "
          "not just the target\n",
          ret);
  }
  x86_diag_dump();
  const char* module = nullptr;
  uint32_t linked = 0;
  // Repeats the target as a closing banner after the dump, but only when it lies in a module.
  if (x86_guest_addr_of(address, &module, &linked)) {
    vd_log_error("\n*** r86idov declined a mapped guest dispatch target.\n");
    vd_log_error("    %-18s 0x%08x\n", module, linked);
    vd_log_error("*** dispatch cannot continue\n");
  }
}

}  // namespace vd::native
