// Thunk table, native exports, the thunk call with its boundary bookkeeping, and the fatal
// reports for a refused import and a broken x87 model.
#include "guest/thunks.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "cpu/x87.h"
#include "diagnostics/run_log.h"
#include "guest/diag_dump.h"
#include "guest/engine_glue_services.h"
#include "guest/guest_clock.h"
#include "guest/modules.h"
#include "guest/overrides.h"
#include "guest/threads_internal.h"
#include "tarsel/log.h"

// Gives host functions synthetic addresses that guest code can call, and carries out those calls.
// Imports, callbacks and published exports all end up in g_thunk, where the slot number alone
// fixes the address. A call maps the address back to its slot, runs the host function on the guest
// CPU, then records the crossing in the ring, the probe counters and the thread record.
// g_sample_ep, g_cpu_current and g_callback_ctx are set before the host function runs, and the
// missing-import report uses the current CPU to find its caller.
uint32_t g_sample_ep = 0;
X86pCpu* g_cpu_current = nullptr;
void* vd::native::g_callback_ctx = nullptr;

namespace {

// The text pointers are stored without copying, so the strings must outlive the table. context is
// null for imports and exports.
struct Thunk {
  HostImportFn fn;
  const char* owner;
  const char* name;
  void* context;
};

struct NativeExport {
  const char* dll;
  const char* name;
  uint32_t address;
};

// Slots are handed out in order and none is freed outside the test reset, so an address given to
// the guest keeps its meaning.
Thunk g_thunk[kThunkMax];
int g_nthunk = 0;
NativeExport g_nexport[kNativeExportMax];
int g_nnexport = 0;

BoundaryCrossing g_ring[kBoundaryRingSize];
uint64_t g_ring_n = 0;
// Where the newest entry sits (entries written - 1, mod the ring size), kept beside the
// count so the hot path needs no division.
constexpr uint32_t kRingSize = kBoundaryRingSize;
// Starting at the last index makes the first write wrap to entry 0.
uint32_t g_ring_newest = kRingSize - 1;

uint32_t thunk_address(int slot) { return kThunkBase + kThunkStride * static_cast<uint32_t>(slot); }

// A slot holding the same function under the same published DLL text is shared.
uint32_t thunk_for_entry(const HostImport* entry, const char* published_dll) {
  // Requiring a null context keeps a callback registered with its own context from being shared.
  // The owner is compared by pointer, not by spelling. The entry name is not compared, so two
  // names for one function under one DLL text report the name registered first.
  for (int i = 0; i < g_nthunk; i++)
    if (g_thunk[i].fn == entry->fn && g_thunk[i].context == nullptr && g_thunk[i].owner == published_dll)
      return thunk_address(i);
  // A full table returns 0 to the caller here, whereas x86_native_callback aborts. Entries that
  // can share a slot were already found above.
  if (g_nthunk >= kThunkMax) return 0;
  g_thunk[g_nthunk] = {entry->fn, published_dll, entry->name, nullptr};
  return thunk_address(g_nthunk++);
}

// Passing a null pointer to a %s conversion is undefined, so error messages route doubtful names
// through this.
const char* text_or_null(const char* s) { return s ? s : "(null)"; }

// The newest entry's address with its module base, and its two stack words, each compared as
// one 64-bit word.
inline uint64_t word_pair(const uint32_t* first) {
  uint64_t v;
  // Copying the bytes avoids reading two 32-bit fields through a 64-bit pointer, which the
  // aliasing rules forbid.
  memcpy(&v, first, 8);
  return v;
}
// word_pair reads 8 bytes from the first field, so the second must follow it directly. Reordering
// the struct would make the comparisons look at the wrong data.
static_assert(offsetof(BoundaryCrossing, module_base) == offsetof(BoundaryCrossing, address) + 4 &&
              offsetof(BoundaryCrossing, esp_after) == offsetof(BoundaryCrossing, esp_before) + 4);

// Folds a crossing into the newest entry when address and both stack words match. Three identical
// calls in a row leave one entry with repeats at 2, so a polling loop does not push older history
// out of the ring.
inline void note_ring(const char* name, uint32_t address, uint32_t esp_before, uint32_t esp_after) {
  // Without this check, the first crossing after a reset could be merged into an entry left from
  // before it.
  if (g_ring_n > 0) {
    BoundaryCrossing& last = g_ring[g_ring_newest];
    // The first field is the low half on a little-endian host. Comparing the address pair with a
    // bare address therefore also demands a module base of 0. For esp_before 0x1000 and esp_after
    // 0x1008 the second value is 0x0000100800001000.
    if (word_pair(&last.address) == address && word_pair(&last.esp_before) == (uint64_t(esp_after) << 32 | esp_before) &&
        last.caller == 0) {
      last.repeats++;
      return;
    }
  }
  g_ring_newest = g_ring_newest + 1 == kRingSize ? 0 : g_ring_newest + 1;
  g_ring[g_ring_newest] = {name, address, 0, esp_before, esp_after, 0, 0};
  g_ring_n++;
}

}  // namespace

// --- Thunks and native exports ---

uint32_t x86_native_thunk(const char* dll, const char* name) {
  if (!dll || !name) return 0;
  const char* published = nullptr;
  const HostImport* entry = host_import_find(dll, name, 0, &published);
  // A listed import without a host function counts as not found.
  if (!entry || !entry->fn) return 0;
  return thunk_for_entry(entry, published);
}

// Unlike the lookup by name, a null name is allowed here, because the ordinal can identify the
// import.
uint32_t x86_native_thunk_at(const char* dll, const char* name, uint32_t ordinal) {
  if (!dll) return 0;
  const char* published = nullptr;
  const HostImport* entry = host_import_find(dll, name, ordinal, &published);
  if (!entry || !entry->fn) return 0;
  return thunk_for_entry(entry, published);
}

// Takes a new slot on every call, even for a function already registered, so each registration
// keeps its own context. Bad arguments and a full table abort, so the caller need not check for 0.
uint32_t x86_native_callback(HostImportFn fn, const char* owner, const char* name, void* context) {
  if (!fn || !owner || !name) {
    vd_log_error("x86_native_callback: refusing to register an unnamed or NULL callback (fn=%p owner=%s name=%s)\n",
                 reinterpret_cast<void*>(fn), text_or_null(owner), text_or_null(name));
    abort();
  }
  if (g_nthunk >= kThunkMax) {
    vd_log_error(
        "x86_native_callback: the %d-entry synthetic address table is full; %s::%s cannot be given a guest "
        "address. Raise THUNK_MAX.\n",
        kThunkMax, owner, name);
    abort();
  }
  g_thunk[g_nthunk] = {fn, owner, name, context};
  // The address is computed from the old count, which is the slot just filled, before the count
  // moves on.
  return thunk_address(g_nthunk++);
}

int x86_native_export(const char* dll, const char* name, HostImportFn fn) {
  // Checked before x86_native_callback so that no thunk slot is used up for an export that cannot
  // be recorded. Null arguments are left for that call to reject.
  if (g_nnexport >= kNativeExportMax) {
    vd_log_error("x86_native_export: the %d-entry table is full; %s!%s cannot be published.\n", kNativeExportMax,
                 text_or_null(dll), text_or_null(name));
    abort();
  }
  uint32_t address = x86_native_callback(fn, dll, name, nullptr);
  g_nexport[g_nnexport++] = {dll, name, address};
  // Returns the number of exports published so far, not the new address.
  return g_nnexport;
}

// DLL names match without regard to case and export names match exactly. The earliest registration
// wins, and 0 means not published.
uint32_t x86_native_export_addr(const char* dll, const char* name) {
  if (!dll || !name) return 0;
  for (int i = 0; i < g_nnexport; i++)
    if (strcasecmp(g_nexport[i].dll, dll) == 0 && strcmp(g_nexport[i].name, name) == 0) return g_nexport[i].address;
  return 0;
}

// One published export is enough for a DLL to count as implemented.
int x86_native_module_implemented(const char* dll) {
  if (!dll) return 0;
  for (int i = 0; i < g_nnexport; i++)
    if (strcasecmp(g_nexport[i].dll, dll) == 0) return 1;
  return 0;
}

void x86_native_export_report() {
  if (g_nnexport == 0) {
    vd_log_info("  native exports: none registered -- no module is offered to LoadLibraryA beyond the ones this host "
                "maps.\n");
    return;
  }
  vd_log_info("  native exports (resolvable by LoadLibraryA + GetProcAddress):\n");
  for (int i = 0; i < g_nnexport; i++)
    vd_log_info("        %-14s %-24s 0x%08x\n", g_nexport[i].dll, g_nexport[i].name, g_nexport[i].address);
}

const char* x86_thunk_name(uint32_t address, const char** owner_out) {
  if (!x86_is_thunk_addr(address)) return nullptr;
  // The division drops the remainder, so an address inside a slot's stride names that slot as
  // well. On a null return owner_out is left untouched.
  int slot = static_cast<int>((address - kThunkBase) / kThunkStride);
  if (slot >= g_nthunk) return nullptr;
  if (owner_out) *owner_out = g_thunk[slot].owner;
  return g_thunk[slot].name;
}

int x86_native_body_at(uint32_t address) {
  // An address in the thunk range is settled here and is not looked up among the overrides.
  if (x86_is_thunk_addr(address)) {
    int slot = static_cast<int>((address - kThunkBase) / kThunkStride);
    return slot < g_nthunk && g_thunk[slot].fn ? 1 : 0;
  }
  // A miss in the filter settles the answer without the owner lookup. A hit still needs that
  // lookup to confirm it.
  if (!x86_override_filter_test(address)) return 0;
  return vd::native::x86_override_owner(address) >= 0 ? 1 : 0;
}

int x86_thunk_count() { return g_nthunk; }
int x86_thunk_capacity() { return kThunkMax; }
// Counts ring entries written, so repeats folded into an existing entry do not raise it.
uint64_t x86_crossings() { return g_ring_n; }

// Index 0 is the oldest entry still held. With a ring of N entries and N + 3 written, first is 3:
// k = 0 reads slot 3, and k = N - 1 reads slot 2, the newest.
bool x86_boundary_ring_entry(int k, BoundaryCrossing* out) {
  uint64_t held = g_ring_n < kBoundaryRingSize ? g_ring_n : kBoundaryRingSize;
  if (k < 0 || static_cast<uint64_t>(k) >= held || !out) return false;
  uint64_t first = g_ring_n - held;
  *out = g_ring[(first + static_cast<uint64_t>(k)) % kBoundaryRingSize];
  return true;
}

// --- Calling ---

namespace {

// The slot of a thunk in use with a host function, or null. An address below the table wraps
// to a slot far past the slots in use.
inline const Thunk* bound_thunk(uint32_t address, uint32_t* slot) {
  *slot = (address - kThunkBase) / kThunkStride;
  if (*slot >= static_cast<uint32_t>(g_nthunk) || !g_thunk[*slot].fn) return nullptr;
  return &g_thunk[*slot];
}
static_assert(kThunkMax <= vd::native::kThunkProbeSlots, "every thunk slot has its probe counters");

// The host function inside the hot-entry probe's span, with its time.
__attribute__((noinline, cold)) uint64_t timed_call(const Thunk& t, X86pCpu* cpu) {
  x86_probe_span_push();
  // The clock is read directly around the host function, so the probe's own span handling stays
  // out of the measured time.
  uint64_t start = vd::native::x86_thunk_probe_clock_ns();
  t.fn(cpu);
  uint64_t ns = vd::native::x86_thunk_probe_clock_ns() - start;
  x86_probe_host_import_end();
  return ns;
}

__attribute__((noinline, cold)) void stackcheck_line(const Thunk& t, uint32_t address, uint32_t esp_before,
                                                    uint32_t esp_after) {
  x86_stackcheck_write("IMPORT:%s %08x %08x %08x\n", t.name ? t.name : "?", address, esp_before, esp_after);
}

}  // namespace

// Returns 0 with nothing changed when the address has no bound thunk, so the caller can try
// something else. The crossing is recorded after the host function returns, so a nested crossing
// enters the ring before the one that encloses it.
int x86_native_thunk_call(uint32_t address, X86pCpu* cpu) {
  uint32_t slot;
  const Thunk* t = bound_thunk(address, &slot);
  if (!t) return 0;
  // Saved now because the host function may move the guest stack pointer, and the ring needs both
  // values.
  uint32_t esp_before = cpu->esp;
  g_sample_ep = address;
  g_cpu_current = cpu;
  // Host functions can lead to further thunk calls. Saving and restoring the context lets an outer
  // callback still find its own after an inner one returns.
  void* saved_ctx = vd::native::g_callback_ctx;
  vd::native::g_callback_ctx = t->context;
  uint64_t ns = 0;
  if (__builtin_expect(x86_hotep_armed(), 0))
    ns = timed_call(*t, cpu);
  else
    t->fn(cpu);
  vd::native::g_callback_ctx = saved_ctx;
  // ns stays 0 when the probe was not armed, so the call is noted without a time.
  vd::native::x86_thunk_probe_note(slot, ns);
  guest_thread_note_crossing(t->name, address);
  note_ring(t->name, address, esp_before, cpu->esp);
  if (__builtin_expect(x86_stackcheck_writing(), 0)) stackcheck_line(*t, address, esp_before, cpu->esp);
  return 1;
}

// Tries the thunk table first and then the overrides, and returns 0 if neither handles the
// address. Triggers run before both, whatever the outcome.
int x86_native_call_at(uint32_t address, X86pCpu* cpu) {
  vd::native::x86_triggers_run(address);
  if (x86_native_thunk_call(address, cpu)) return 1;
  // Thunk calls get past this point without resolved overrides. Any other address must not, since
  // an override waiting there would be missed.
  if (x86_override_count() > 0 && !g_overrides_resolved) {
    vd_log_error("x86_native_call_at: guest code is running before x86_overrides_resolve(); %d override(s) would be "
                 "silently skipped.\n",
                 x86_override_count());
    abort();
  }
  uint32_t esp_before = cpu->esp;
  if (!vd::native::x86_override_call(address, cpu)) return 0;
  if (x86_stackcheck_writing()) {
    const char* module = nullptr;
    uint32_t linked = 0;
    // An override is logged by module and linked address, which do not depend on where the image
    // was loaded. An address in no module writes no line.
    if (x86_guest_addr_of(address, &module, &linked))
      x86_stackcheck_write("%s %08x %08x %08x\n", module, linked, esp_before, cpu->esp);
  }
  return 1;
}

// Stand-by until start-up defines its own.
__attribute__((weak)) const char* x86_poison_name(uint32_t, const char**) { return nullptr; }

// --- Fatal reports ---

void x86_missing_import(const char* dll, const char* name) {
  vd_log_error("x86_missing_import: %s!%s is not implemented natively.\n  This is the native import surface -- every "
               "import is answered by the host itself.\n",
               text_or_null(dll), text_or_null(name));
  X86pCpu* cpu = g_cpu_current;
  uint32_t caller = 0;
  if (!cpu) {
    vd_log_error("  no guest CPU is current, so the caller cannot be named -- this was reached from host code, not "
                 "from a guest body\n");
  } else if (!x86_peek32(cpu->esp, &caller)) {
    vd_log_error("  the word at the guest ESP is 0x%08x, which is in no module -- so the caller cannot be named and "
                 "the STACK is suspect too\n",
                 caller);
  } else if (const char* export_name = x86_native_name_at(caller)) {
    vd_log_error("  asked for by 0x%08x -- %s\n", caller, export_name);
  } else {
    const char* module = nullptr;
    uint32_t linked = 0;
    if (x86_guest_addr_of(caller, &module, &linked))
      vd_log_error("  asked for by 0x%08x, inside %s (guest 0x%08x) but not at a body this host can name\n", caller,
                   module, linked);
    else
      vd_log_error("  the word at the guest ESP is 0x%08x, which is in no module -- so the caller cannot be named and "
                   "the STACK is suspect too\n",
                   caller);
  }
  // The dump has to come before abort, which does not return.
  x86_diag_dump();
  abort();
}

// Names the host code that called the report (its return address).
static void log_host_caller(const void* return_address) {
  vd::diagnostics::HostCodeLocation where{};
  if (vd::diagnostics::host_code_location(return_address, &where))
    vd_log_error("  the body that did it:  %s %s 0x%llx\n", "llvm-symbolizer --relative-address --obj",
                 where.module, static_cast<unsigned long long>(where.offset));
  else
    vd_log_error("  (no loaded image holds the return address 0x%llx, so it cannot be turned into an offset here)\n",
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(return_address)));
}

// Must stay out of line: if it were inlined, the return address would be that of an outer function
// and the report would name the wrong body.
__attribute__((noinline)) void x87_fault(const char* reason) {
  const void* caller = __builtin_return_address(0);
  vd_log_error("x87_fault: %s\n  This is the MODELLED x87 stack, so it is a translation defect, not a guest bug: some "
               "body pushed or popped a different number of times than the original.\n",
               reason ? reason : "(no reason)");
  log_host_caller(caller);
  x86_diag_dump();
  abort();
}

long double x87_require_st0(X86pCpu* cpu, const char* reason) {
  long double value = 0;
  // x87_fault aborts, so the return below is reached only with a value read from the top of the
  // stack.
  if (!cpu || !x86p_x87_get(&cpu->x87, 0, &value)) x87_fault(reason);
  return value;
}

// Resets the counts and leaves the old table contents in place, since lookups stop at the counts.
// Addresses given out earlier will be assigned again to new thunks and must not be kept.
void vd::native::thunks_clear_for_tests() {
  g_nthunk = 0;
  g_nnexport = 0;
  g_ring_n = 0;
  g_ring_newest = kRingSize - 1;
  vd::native::g_callback_ctx = nullptr;
  g_sample_ep = 0;
  g_cpu_current = nullptr;
}
