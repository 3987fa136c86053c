// The boundary probes: hot-entry probe and timing spans, import counters and the
// heartbeat's ranking of them, the register dump, the boundary-ring dump, the entry-point
// count report and the stack check file. See probes.h.
#include "guest/probes.h"

#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "config/overrides.h"
#include "cpu/cpu.h"
#include "guest/modules.h"
#include "guest/thunks.h"
#include "tarsel/log.h"

namespace vd::native {
// Running totals, indexed by import thunk slot. Readers never clear them; each reader keeps its
// own snapshot and works with differences.
uint32_t g_calls[kThunkProbeSlots];
uint64_t g_ns[kThunkProbeSlots];
// 0 means disarmed. Any other value is both the arm flag and the number of table slots in use,
// because x86_hotep_count takes its hash modulo this.
uint32_t g_hotep_cap = 0;
FILE* g_sc_out = nullptr;
int g_sc_armed = 0;
}  // namespace vd::native
using vd::native::g_hotep_cap;
using vd::native::g_sc_armed;
using vd::native::g_sc_out;

namespace {

uint32_t g_hotep_collisions = 0;
// Three parallel arrays sharing one slot index: the entry point, its call count and its summed
// self time. A key of 0 marks a free slot.
uint32_t g_hotep_key[kHotepCapacity];
uint32_t g_hotep_n[kHotepCapacity];
uint64_t g_hotep_ns[kHotepCapacity];

// Counts open spans, including those nested too deep to be recorded, so it can exceed
// kSpanDepthMax while the arrays below hold only the first 64 levels.
int g_span_depth = 0;
uint64_t g_span_start[kSpanDepthMax];
uint64_t g_span_child[kSpanDepthMax];
uint64_t g_guest_body_ns = 0;
uint64_t g_host_import_ns = 0;
// Values of the two totals at the last x86_probe_time_delta call, subtracted there to give the
// time since.
uint64_t g_guest_body_then = 0;
uint64_t g_host_import_then = 0;

uint32_t g_sc_records = 0;

struct EpcRecord {
  uint32_t entry_point;
  uint32_t count;
};
EpcRecord g_epc[kEpcountMax];
// -1 until the first report has read the list; 0 afterwards means that no entry points were named.
int g_epc_n = -1;

// Self time of the span closed now (0 for an unmatched or unrecorded span).
uint64_t span_close() {
  if (g_span_depth <= 0) return 0;
  int d = --g_span_depth;
  // A span beyond the recorded depth has no start time. Its depth is still popped, so the outer
  // spans keep matching, and its time stays in the self time of the deepest recorded span.
  if (d >= kSpanDepthMax) return 0;
  uint64_t elapsed = vd::native::x86_thunk_probe_clock_ns() - g_span_start[d];
  // Self time leaves out directly nested spans. If an outer span runs from 100 to 200 and an inner
  // one from 130 to 170, the inner close adds 40 to the outer's child time and the outer's self
  // time is 100 - 40 = 60.
  uint64_t self = elapsed > g_span_child[d] ? elapsed - g_span_child[d] : 0;
  // The parent is charged the whole elapsed time, not the self time, because grandchildren are
  // already inside it.
  if (d >= 1) g_span_child[d - 1] += elapsed;
  return self;
}

}  // namespace

// --- Hot-entry probe and spans ---

// The cap is read and written whole (atomically): the guest thread counts while the console's
// server thread arms or disarms the probe.
void x86_hotep_arm(const char* decimal) {
  if (!decimal) {
    __atomic_store_n(&g_hotep_cap, 0u, __ATOMIC_RELAXED);
    g_hotep_collisions = 0;
    return;
  }
  unsigned long n = strtoul(decimal, nullptr, 10);
  // Clamped before the narrowing cast, so an oversized number becomes 4096 and slot indexes stay
  // inside the tables. Text without a leading number parses as 0, which disarms the probe.
  if (n > kHotepCapacity) n = kHotepCapacity;
  __atomic_store_n(&g_hotep_cap, static_cast<uint32_t>(n), __ATOMIC_RELAXED);
  g_hotep_collisions = 0;
  if (n) vd_log_info("[HOTEP] armed for the top %u guest entry points.\n", unsigned(n));
}

uint32_t x86_hotep_collisions() { return g_hotep_collisions; }

void x86_hotep_count(uint32_t entry_point, uint64_t ns) {
  // Loaded once, so the zero test and the modulo below use the same value; a disarm between two
  // loads could otherwise divide by zero.
  const uint32_t cap = __atomic_load_n(&g_hotep_cap, __ATOMIC_RELAXED);
  if (cap == 0) return;
  // The multiplication spreads nearby addresses over the table. Entry point 1 with a cap of 4096
  // gives 0x9E3779B1 >> 8 = 0x9E3779, which lands in slot 0x779.
  uint32_t slot = ((entry_point * 0x9E3779B1u) >> 8) % cap;
  if (g_hotep_key[slot] == 0) {
    g_hotep_key[slot] = entry_point;
    g_hotep_n[slot] = 1;
    g_hotep_ns[slot] = ns;
  } else if (g_hotep_key[slot] == entry_point) {
    g_hotep_n[slot]++;
    g_hotep_ns[slot] += ns;
  } else if (g_hotep_collisions < kHotepCollisionCap) {
    g_hotep_collisions++;
  }
}

uint32_t x86_hotep_sorted(uint32_t* entry_points, uint64_t* ns, uint32_t* calls, uint32_t max) {
  if (g_hotep_cap == 0 || max == 0) return 0;
  uint32_t n = 0;
  // Scans the full capacity, not just the current cap, so entries stored under an earlier, larger
  // cap are still ranked.
  for (uint32_t slot = 0; slot < kHotepCapacity; ++slot) {
    if (g_hotep_key[slot] == 0) continue;
    uint64_t t = g_hotep_ns[slot];
    if (n == max && t <= ns[n - 1]) continue;
    // Insertion into a descending list; when it is full, the last entry is overwritten. With max 2
    // and times 50 and 30 held, a 40 starts at index 1, does not pass the 50 and replaces the 30.
    // Equal times keep slot order.
    uint32_t at = n < max ? n : max - 1;
    while (at > 0 && ns[at - 1] < t) {
      entry_points[at] = entry_points[at - 1];
      ns[at] = ns[at - 1];
      calls[at] = calls[at - 1];
      --at;
    }
    entry_points[at] = g_hotep_key[slot];
    ns[at] = t;
    calls[at] = g_hotep_n[slot];
    if (n < max) ++n;
  }
  return n;
}

int x86_probe_span_push() {
  if (g_span_depth < kSpanDepthMax) {
    g_span_start[g_span_depth] = vd::native::x86_thunk_probe_clock_ns();
    // Cleared on each push, since the level may still hold child time from an earlier span of the
    // same depth.
    g_span_child[g_span_depth] = 0;
  }
  return ++g_span_depth;
}

void x86_probe_guest_body_end(uint32_t entry_point) {
  uint64_t self = span_close();
  g_guest_body_ns += self;
  x86_hotep_count(entry_point, self);
}

void x86_probe_host_import_end() { g_host_import_ns += span_close(); }
void x86_probe_host_import_span_end() { x86_probe_host_import_end(); }

void x86_probe_time_delta(uint64_t* host_import_ns, uint64_t* guest_body_ns) {
  uint64_t host = g_host_import_ns, guest = g_guest_body_ns;
  // While disarmed the result is 0, but the baselines below still advance, so the first reading
  // after arming does not include time from before the previous call.
  if (host_import_ns) *host_import_ns = g_hotep_cap ? host - g_host_import_then : 0;
  if (guest_body_ns) *guest_body_ns = g_hotep_cap ? guest - g_guest_body_then : 0;
  g_host_import_then = host;
  g_guest_body_then = guest;
}

// --- Import counters ---

uint64_t vd::native::x86_thunk_probe_clock_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened to 64 bits before multiplying, since seconds times 1000000000 does not fit in 32 bits.
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

vd::native::X86ThunkProbe* vd::native::x86_thunk_probe_create() {
  // The braces zero the snapshots, so a new probe's first ranking covers the totals so far. The
  // result is null when allocation fails, which x86_thunk_probe_top accepts.
  return new (std::nothrow) X86ThunkProbe{};
}

void vd::native::x86_thunk_probe_destroy(X86ThunkProbe* probe) { delete probe; }

// Ranks imports by what changed since this probe's previous call, then takes a new snapshot. The
// output arrays need room for max entries, and only the returned number are filled. A null probe
// or a max of 0 returns early, leaving the snapshot and by_time untouched.
uint32_t vd::native::x86_thunk_probe_top(X86ThunkProbe* probe, const char** dlls, const char** names,
                                          uint32_t* calls, uint64_t* ns, uint32_t max, int* by_time) {
  if (!probe || max == 0) return 0;
  int in_use = x86_thunk_count();
  if (in_use > kThunkProbeSlots) in_use = kThunkProbeSlots;
  uint32_t ranked = 0;
  if (in_use > 0) {
    bool any_time = false;
    for (int s = 0; s < in_use; ++s) {
      probe->key[s] = g_ns[s] - probe->ns_then[s];
      if (probe->key[s]) any_time = true;
    }
    // When no slot gained any time, the ranking falls back to call counts, and by_time tells the
    // caller which measure was used.
    if (!any_time)
      for (int s = 0; s < in_use; ++s) probe->key[s] = g_calls[s] - probe->calls_then[s];
    if (by_time) *by_time = any_time ? 1 : 0;
    uint32_t cap = max < static_cast<uint32_t>(in_use) ? max : static_cast<uint32_t>(in_use);
    for (int s = 0; s < in_use; ++s) {
      uint64_t k = probe->key[s];
      if (k == 0) continue;
      // A full list admits only a strictly larger key. cap is at least 1 here, so ranked - 1 is a
      // valid index.
      if (ranked == cap && k <= probe->key[probe->ranked[ranked - 1]]) continue;
      uint32_t at = ranked < cap ? ranked : cap - 1;
      while (at > 0 && probe->key[probe->ranked[at - 1]] < k) {
        probe->ranked[at] = probe->ranked[at - 1];
        --at;
      }
      probe->ranked[at] = static_cast<uint32_t>(s);
      if (ranked < cap) ++ranked;
    }
    for (uint32_t i = 0; i < ranked; ++i) {
      uint32_t s = probe->ranked[i];
      const char* owner = nullptr;
      const char* name = x86_thunk_name(kThunkBase + kThunkStride * s, &owner);
      dlls[i] = owner;
      names[i] = name;
      // The unsigned difference stays right across one wrap of the 32-bit counter: from 0xFFFFFFFE
      // to 3 gives 5.
      calls[i] = g_calls[s] - probe->calls_then[s];
      ns[i] = g_ns[s] - probe->ns_then[s];
    }
  } else if (by_time) {
    *by_time = 0;
  }
  // All slots are copied, not just the ranked ones, so an import left out of this list does not
  // carry its old activity into the next interval.
  memcpy(probe->calls_then, g_calls, sizeof g_calls);
  memcpy(probe->ns_then, g_ns, sizeof g_ns);
  return ranked;
}

void vd::native::probes_reset_for_tests() {
  memset(g_calls, 0, sizeof g_calls);
  memset(g_ns, 0, sizeof g_ns);
  memset(g_hotep_key, 0, sizeof g_hotep_key);
  memset(g_hotep_n, 0, sizeof g_hotep_n);
  memset(g_hotep_ns, 0, sizeof g_hotep_ns);
  g_hotep_cap = g_hotep_collisions = 0;
  g_span_depth = 0;
  g_guest_body_ns = g_host_import_ns = g_guest_body_then = g_host_import_then = 0;
  // Makes the next x86_epcount_report read its list again.
  g_epc_n = -1;
  probes_peek_forget();
}

const char* x86_crossings_what() {
  return "host-boundary crossings only: a guest-to-guest call inside a compiled block crosses nothing and is invisible "
         "here";
}

// --- Stack check ---

void x86_stackcheck_write(const char* format, ...) {
  if (!g_sc_armed || !g_sc_out) return;
  va_list args;
  va_start(args, format);
  vfprintf(g_sc_out, format, args);
  va_end(args);
  g_sc_records++;
}

void x86_stackcheck_arm(int on) {
  // Once the file is open, arming only flips the flag; opening it again with "w" would erase the
  // rows already recorded.
  if (g_sc_out || on == 0) {
    g_sc_armed = on;
    if (!on && g_sc_out) {
      // The file stays open for a later arming, so buffered rows are pushed out here.
      fflush(g_sc_out);
      vd_log_info(
          "VD_STACKCHECK: %lu dispatched call(s) recorded. A count of 0 means the armed window contained no dispatched "
          "call, NOT that every delta was right.\n",
          (unsigned long)g_sc_records);
    }
    return;
  }
  const char* path = vd::config::config_override_get(vd::config::ConfigOverride::VD_STACKCHECK);
  if (!path || !path[0]) return;
  g_sc_out = fopen(path, "w");
  if (!g_sc_out) {
    vd_log_error("VD_STACKCHECK=%s could not be opened for writing; NOTHING will be recorded.\n", path);
    return;
  }
  vd_log_info("VD_STACKCHECK=%s: recording the esp delta of every dispatched call while armed.\n", path);
  // Set only after a successful open, so after a failure the probe stays disarmed and a later call
  // tries again.
  g_sc_armed = on;
}

// --- Register dump, ring dump, entry-point counts ---

void x86_regs_dump() {
  const X86pCpu* cpu = g_cpu_current;
  if (!cpu) {
    vd_log_info("[REGS] no CPU has crossed the host boundary yet, so there is no register file to show.\n");
    return;
  }
  vd_log_info("[REGS] eax %08x  ecx %08x  edx %08x  ebx %08x\n[REGS] esp %08x  ebp %08x  esi %08x  edi %08x\n",
              cpu->eax, cpu->ecx, cpu->edx, cpu->ebx, cpu->esp, cpu->ebp, cpu->esi, cpu->edi);
  X86Module* m = x86_module_for(g_sample_ep);
  const char* exact = x86_native_name_at(g_sample_ep);
  vd_log_info("[REGS] current dispatched body 0x%08x%s%s%s%s\n", g_sample_ep, m ? " in " : "",
              m && m->name ? m->name : "", exact ? ": " : "", exact ? exact : "");
  vd_log_info(
      "[REGS] (the register file of the last body to cross the boundary; guest-to-guest calls share it, so these are "
      "live -- but a body that saved a register to its own C locals is not reflected here)\n");
}

// Per thread, so a dump at one level does not change the level of a dump on another thread. The
// peek report prints at this level too.
thread_local int g_x86_dump_level = 3;

namespace {
__attribute__((format(printf, 1, 2))) void dump_line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vd_log_message(g_x86_dump_level, format, args);
  va_end(args);
}
}  // namespace

// The previous level is put back afterwards, so a dump nested in another leaves the outer one's
// level intact.
void x86_ring_dump_at(int level) {
  const int was = g_x86_dump_level;
  g_x86_dump_level = level;
  x86_ring_dump();
  g_x86_dump_level = was;
}

void x86_ring_dump() {
  uint64_t written = 0;
  BoundaryCrossing e{};
  int held = 0;
  while (held < kBoundaryRingSize && x86_boundary_ring_entry(held, &e)) ++held;
  written = static_cast<uint64_t>(held);
  if (held == 0) {
    dump_line("[TRACE] the boundary ring is EMPTY: nothing crossed between guest and host before this point.\n");
    return;
  }
  uint64_t total = x86_crossings();
  // The ring keeps only the latest crossings, so the header shows both numbers: 8 entries held
  // after 500 crossings reads "last 8 of 500".
  if (total > written) written = total;
  dump_line(
      "[TRACE] last %lu of %lu crossings (esp in -> out; a delta that is not 4+4N for a stdcall import is the bug):\n",
      (unsigned long)held, (unsigned long)written);
  for (int k = 0; k < held; ++k) {
    if (!x86_boundary_ring_entry(k, &e)) break;
    char place[256];
    const char* mod_name = nullptr;
    uint32_t linked = 0;
    if (e.module_base) {
      X86Module* m = x86_module_for(e.module_base);
      // The lookup is by address, so the module found counts only if its base is exactly the
      // recorded one.
      if (m && m->base && *m->base == e.module_base) {
        // Here the recorded address is a linked one and the name lookup takes a mapped one. With
        // linked base 0x10000000 and module base 0x20000000, 0x10001234 becomes 0x20001234.
        // Unsigned wraparound keeps this right when the module sits below its linked base.
        uint32_t at = e.module_base - m->linked_base + e.address;
        const char* ex = x86_native_name_at(at);
        snprintf(place, sizeof place, "%s!0x%08x %s", m->name, e.address, ex ? ex : "(unnamed)");
      } else {
        snprintf(place, sizeof place, "0x%08x (linked ep; no module has base 0x%08x)", e.address, e.module_base);
      }
    } else if (x86_guest_addr_of(e.address, &mod_name, &linked)) {
      const char* ex = x86_native_name_at(e.address);
      snprintf(place, sizeof place, "%s!0x%08x %s", mod_name, linked, ex ? ex : "(unnamed)");
    } else if (e.address >= kThunkBase && e.address < 0xC8000) {
      const char* owner = nullptr;
      const char* name = x86_thunk_name(e.address, &owner);
      if (name)
        snprintf(place, sizeof place, "0x%08x (the host import thunk for %s!%s -- not a caller)", e.address,
                 owner ? owner : "?", name);
      else
        snprintf(place, sizeof place, "0x%08x (no registered module)", e.address);
    } else {
      snprintf(place, sizeof place, "0x%08x (no registered module)", e.address);
    }
    char caller[128] = "";
    if (e.caller) {
      const char* cm = nullptr;
      uint32_t cl = 0;
      if (x86_guest_addr_of(e.caller, &cm, &cl))
        snprintf(caller, sizeof caller, "  <- 0x%08x in %s", cl, cm);
      else
        snprintf(caller, sizeof caller, "  <- 0x%08x", e.caller);
    }
    char repeat[32] = "";
    // repeats counts the extra occurrences, so a value of 2 prints as "x3 identical".
    if (e.repeats > 0) snprintf(repeat, sizeof repeat, "  x%u identical", e.repeats + 1);
    // The unsigned difference is cast to int to show its sign: 0x0010FF00 to 0x0010FF0C prints
    // +12, which fits 4+4N with N = 2.
    dump_line("[TRACE]   %-22s esp %08x -> %08x  (%+d)  %s%s%s\n", e.name ? e.name : "?", e.esp_before, e.esp_after,
              static_cast<int>(e.esp_after - e.esp_before), place, caller, repeat);
  }
}

void x86_epcount_report() {
  if (g_epc_n < 0) {
    g_epc_n = 0;
    const char* list = vd::config::config_override_get(vd::config::ConfigOverride::VD_EPCOUNT);
    if (list && list[0]) {
      char text[256];
      // strtok_r writes into its input, so the setting is split in a local copy, cut at 255
      // characters.
      snprintf(text, sizeof text, "%s", list);
      char* save = nullptr;
      // Base 0 accepts hexadecimal and decimal alike: "0x401000,4198400" gives two records for the
      // same address. Entries after the eighth are ignored.
      for (char* tok = strtok_r(text, ",", &save); tok && g_epc_n < kEpcountMax; tok = strtok_r(nullptr, ",", &save))
        g_epc[g_epc_n++] = EpcRecord{static_cast<uint32_t>(strtoul(tok, nullptr, 0)), 0};
      vd_log_info(
          "[EPC] counting entries to %d entry point(s) at the dispatcher. A body with a DIRECT caller is a plain C call "
          "and is invisible here; these are counted only when dispatched.\n",
          g_epc_n);
    }
  }
  if (g_epc_n <= 0) return;
  unsigned long total = 0;
  for (int i = 0; i < g_epc_n; ++i) total += g_epc[i].count;
  vd_log_info("[EPC] %lu dispatched call(s) in this run:\n", total);
  for (int i = 0; i < g_epc_n; ++i)
    vd_log_info("[EPC]   0x%08x  %lu entr%s\n", g_epc[i].entry_point, (unsigned long)g_epc[i].count,
                g_epc[i].count == 1 ? "y" : "ies");
}
