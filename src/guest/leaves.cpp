// JIT leaves: the override-leaf table with its 16 fixed entry functions, leaf-safe thunks,
// the engine's leaf resolver, the guard against leaves that would run guest code, and the
// exit report.
#include "guest/leaves.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "config/overrides.h"
#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "cpu/jit/jit_engine.h"
#include "guest/services.h"
#include "guest/overrides.h"
#include "guest/thunks.h"
#include "tarsel/cvar.h"
#include "tarsel/log.h"

namespace {

// Lets translated blocks call host functions in place. The engine's resolver,
// x86_override_leaf_at, maps a call target to an entry function: a numbered slot for an override,
// a thunk or fast-path leaf, or a wrapper for an import stub. The slot, thunk and fast-path
// entries take the target from cpu->eip and publish it in t_leaf_target while the host function
// runs, so that x86_override_leaf_forbid can end the process if that function reaches a path
// closed to leaves. Completed calls are counted per override row or thunk slot, and the exit
// report prints the counts.
struct OverrideLeaf {
  const char* module;
  uint32_t linked;
  X86OverrideLeafFn fn;
  uint64_t completed;
  uint64_t declined;
};

// A row's index is its identity: kLeafSlots[i] calls whatever stands in g_leaf[i]. Rows are
// therefore appended and not moved or removed one by one.
OverrideLeaf g_leaf[kOverrideLeafMax];
int g_nleaf = 0;
uint8_t g_thunk_leaf[kThunkMax];
int g_nthunk_leaf = 0;
uint64_t g_thunk_completed[kThunkMax];
int g_engines = 0;
// Kept per thread, so a leaf on one host thread does not make x86_override_leaf_forbid abort on
// another. 0 means no leaf is running.
thread_local uint32_t t_leaf_target = 0;

// There is no range check: an address below kThunkBase would wrap in the unsigned subtraction, so
// callers must know they hold a thunk address. kThunkBase + 3 * kThunkStride gives slot 3.
int thunk_slot(uint32_t address) { return static_cast<int>((address - kThunkBase) / kThunkStride); }

// The engine calls a leaf with the CPU record alone, which leaves no way to pass a table row. One
// instance per row carries the index in its type instead.
template <int I>
int leaf_slot(X86pCpu* cpu) {
  OverrideLeaf& leaf = g_leaf[I];
  t_leaf_target = cpu->eip;
  int done = leaf.fn(cpu);
  t_leaf_target = 0;
  if (done)
    leaf.completed++;
  else
    leaf.declined++;
  // Any nonzero answer from the override becomes 1.
  return done ? 1 : 0;
}

template <int... I>
constexpr std::array<X86pJitLeafFn, sizeof...(I)> make_slots(std::integer_sequence<int, I...>) {
  return {&leaf_slot<I>...};
}
// Element i is leaf_slot<i>, and the array grows with kOverrideLeafMax, so each row that
// registration can hand out has an entry function.
constexpr auto kLeafSlots = make_slots(std::make_integer_sequence<int, kOverrideLeafMax>{});

int thunk_leaf(X86pCpu* cpu) {
  // Saved first because a completed call may leave eip elsewhere, while the counter below still
  // needs the thunk's address.
  uint32_t thunk = cpu->eip;
  t_leaf_target = thunk;
  int done = x86_native_thunk_call(thunk, cpu);
  t_leaf_target = 0;
  if (done) g_thunk_completed[thunk_slot(thunk)]++;  // a thunk in use
  return done;
}

int fastpath_leaf(X86pCpu* cpu) {
  uint32_t thunk = cpu->eip;
  t_leaf_target = thunk;
  int done = vd::native::x86_import_fastpath_dispatch(cpu);
  t_leaf_target = 0;
  // The range test protects the array index, since thunk_slot does not check its argument.
  if (done && x86_is_thunk_addr(thunk)) g_thunk_completed[thunk_slot(thunk)]++;
  return done;
}

// The range test must come first; it keeps the index inside g_thunk_leaf.
bool thunk_marked(uint32_t thunk) { return x86_is_thunk_addr(thunk) && g_thunk_leaf[thunk_slot(thunk)]; }

// The thunk behind an FF 25 import stub at the address, or 0.
uint32_t stub_thunk(uint32_t stub) {
  uint8_t bytes[8];
  // All eight bytes must be readable, although the stub uses six: FF 25 and a 32-bit slot address.
  if (!guest_memory_try_read(stub, bytes, sizeof bytes)) return 0;
  if (bytes[0] != 0xFF || bytes[1] != 0x25) return 0;
  uint32_t slot;
  // The operand sits at offset 2, so it is copied out rather than read through a cast pointer.
  // Bytes FF 25 10 20 40 00 give slot 0x00402010, and the word stored there is the thunk's
  // address.
  memcpy(&slot, bytes + 2, 4);
  uint32_t thunk = 0;
  if (slot == 0 || !guest_memory_try_read(slot, &thunk, 4)) return 0;
  return x86_is_thunk_addr(thunk) ? thunk : 0;
}

X86pJitLeafFn thunk_leaf_for(uint32_t thunk) {
  // The fast path wins when a thunk is also marked. If it then declines a call, the marked body is
  // not tried as a leaf.
  if (vd::native::x86_import_fastpath_leaf_safe(thunk)) return fastpath_leaf;
  if (thunk_marked(thunk)) return thunk_leaf;
  return nullptr;
}

int import_stub_leaf(X86pCpu* cpu) {
  uint32_t stub = cpu->eip;
  // The import slot is read again on each call, so a slot rewritten after the block was translated
  // leads to its present thunk, or to a decline when that thunk has no leaf.
  uint32_t thunk = stub_thunk(stub);
  X86pJitLeafFn leaf = thunk ? thunk_leaf_for(thunk) : nullptr;
  if (!leaf) return 0;
  // Both thunk leaves find their target in eip, so it must name the thunk and not the stub.
  cpu->eip = thunk;
  if (leaf(cpu)) return 1;
  // A declining leaf must leave the record as it found it, and the change of eip was made here.
  cpu->eip = stub;
  return 0;
}

// "%s!%s" for a thunk, "%s!0x%08x" for an override, else "0x%08x".
void describe(uint32_t address, char* out, size_t size) {
  const char* owner = nullptr;
  const char* name = x86_thunk_name(address, &owner);
  const char* module = nullptr;
  uint32_t linked = 0;
  if (name)
    snprintf(out, size, "%s!%s", owner ? owner : "?", name);
  else if (x86_override_at(address, &module, &linked))
    snprintf(out, size, "%s!0x%08x", module, linked);
  else
    snprintf(out, size, "0x%08x", address);
}

// Appends to a fixed buffer, cutting where it is full.
void append(char* buffer, size_t size, size_t* used, const char* format, ...) __attribute__((format(printf, 4, 5)));
void append(char* buffer, size_t size, size_t* used, const char* format, ...) {
  // Stops once only the terminator's byte is left.
  if (*used + 1 >= size) return;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer + *used, size - *used, format, args);
  va_end(args);
  // vsnprintf returns the length it wanted, not the length it wrote. With size 512, 500 used and
  // 40 wanted, used becomes 511 and later calls return at once.
  if (n > 0) *used = std::min(size - 1, *used + static_cast<size_t>(n));
}

}  // namespace

int x86_register_override_leaf(const char* module, uint32_t linked_address, X86OverrideLeafFn fn) {
  const char* name = module ? module : "(null)";
  for (int i = 0; i < g_nleaf; i++) {
    if (g_leaf[i].linked == linked_address && strcmp(g_leaf[i].module, name) == 0) {
      vd_log_error("x86_register_override_leaf: %s 0x%08x registered twice; not continuing.\n", name, linked_address);
      abort();
    }
  }
  if (g_nleaf >= kOverrideLeafMax) {
    vd_log_error("x86_register_override_leaf: the table holds %d and is full; %s 0x%08x has no leaf. Raise "
                 "VD_MAX_OVERRIDE_LEAVES and add its slot.\n",
                 kOverrideLeafMax, name, linked_address);
    abort();
  }
  // Only the name pointer is kept, so the text must outlive the table.
  g_leaf[g_nleaf] = {name, linked_address, fn, 0, 0};
  return ++g_nleaf;
}

const char* x86_register_thunk_leaf(uint32_t thunk_address) {
  const char* owner = nullptr;
  const char* name = x86_thunk_name(thunk_address, &owner);
  // The thunk needs a native body before it can be marked, so binding comes before this call.
  if (!name || !x86_native_body_at(thunk_address)) {
    vd_log_error("x86_register_thunk_leaf: 0x%08x is no bound thunk; not continuing.\n", thunk_address);
    abort();
  }
  int slot = thunk_slot(thunk_address);
  if (g_thunk_leaf[slot]) {
    vd_log_error("x86_register_thunk_leaf: %s!%s registered twice; not continuing.\n", owner ? owner : "?", name);
    abort();
  }
  g_thunk_leaf[slot] = 1;
  g_nthunk_leaf++;
  return name;
}

int x86_thunk_leaf_marked(uint32_t thunk_address) { return thunk_marked(thunk_address) ? 1 : 0; }

void x86_override_leaf_forbid(const char* reason) {
  if (t_leaf_target == 0) return;
  char what[128];
  describe(t_leaf_target, what, sizeof what);
  vd_log_error("\n*** the JIT leaf for %s %s. A leaf runs inside the translated block that called it, and anything "
               "that can run guest code or let another thread in can retire that block; not continuing.\n",
               what, reason ? reason : "");
  abort();
}

X86pJitLeafFn x86_override_leaf_at(uint32_t address, void*) {
  if (x86_is_thunk_addr(address)) return thunk_leaf_for(address);
  const char* module = nullptr;
  uint32_t linked = 0;
  // An address with a first-call trigger is not reported as an override, so it gets no override
  // leaf.
  if (x86_override_at(address, &module, &linked)) {
    for (int i = 0; i < g_nleaf; i++)
      if (g_leaf[i].linked == linked && strcmp(g_leaf[i].module, module) == 0) return kLeafSlots[i];
    // An override without a leaf ends the search here; the address is not examined as an import
    // stub.
    return nullptr;
  }
  uint32_t thunk = stub_thunk(address);
  // The wrapper is returned rather than the thunk's own leaf, because eip will hold the stub's
  // address at the call.
  if (thunk && thunk_leaf_for(thunk)) return import_stub_leaf;
  return nullptr;
}

int x86_override_leaves_install(X86pJitEngine* engine, char* message, size_t message_size) {
  if (!tarsel_cvar_flag("jit.leaves", 1)) return 1;
  const char* stackcheck = vd::config::config_override_get(vd::config::ConfigOverride::VD_STACKCHECK);
  // Leaves left out on purpose still count as success. An empty VD_STACKCHECK is the same as an
  // unset one.
  if (stackcheck && *stackcheck) return 1;
  if (!x86p_jit_engine_set_leaves(engine, x86_override_leaf_at, nullptr, message, message_size)) return 0;
  g_engines++;
  return 1;
}

void x86_override_leaves_report() {
  char leaves[512];
  size_t used = 0;
  leaves[0] = 0;
  for (int i = 0; i < g_nleaf; i++)
    append(leaves, sizeof leaves, &used, "%s %s!0x%08x %llu of %llu", i ? ";" : "", g_leaf[i].module,
           g_leaf[i].linked, static_cast<unsigned long long>(g_leaf[i].completed),
           static_cast<unsigned long long>(g_leaf[i].completed + g_leaf[i].declined));
  vd_log_info("OVERRIDE LEAVES: %d registered, installed on %d JIT engine(s); calls completed in place of calls "
              "offered:%s\n",
              g_nleaf, g_engines, g_nleaf ? leaves : " none");

  uint64_t total = 0;
  int busy = 0;
  int order[kThunkMax];
  for (int s = 0; s < kThunkMax; s++) {
    total += g_thunk_completed[s];
    if (g_thunk_completed[s]) order[busy++] = s;
  }
  // Busiest first. The list below stops at eight thunks, while total and busy cover them all.
  std::sort(order, order + busy, [](int a, int b) { return g_thunk_completed[a] > g_thunk_completed[b]; });
  char busiest[640];
  used = 0;
  busiest[0] = 0;
  for (int k = 0; k < busy && k < 8; k++) {
    char what[128];
    describe(kThunkBase + kThunkStride * static_cast<uint32_t>(order[k]), what, sizeof what);
    append(busiest, sizeof busiest, &used, "%s %s %llu", k ? ";" : "", what,
           static_cast<unsigned long long>(g_thunk_completed[order[k]]));
  }
  vd_log_info("THUNK LEAVES: %d registered plus the leaf-safe fast-path imports; %llu call(s) completed in place "
              "across %d thunk(s)%s%s\n",
              g_nthunk_leaf, static_cast<unsigned long long>(total), busy, busy ? ", busiest:" : "", busiest);
}

uint32_t vd::native::x86_leaf_running() { return t_leaf_target; }

void vd::native::x86_override_leaf_counts(int index, uint64_t* completed, uint64_t* declined) {
  // An index outside the registered rows reads as zero for both counters.
  bool ok = index >= 0 && index < g_nleaf;
  if (completed) *completed = ok ? g_leaf[index].completed : 0;
  if (declined) *declined = ok ? g_leaf[index].declined : 0;
}

uint64_t vd::native::x86_thunk_leaf_completed(uint32_t thunk_address) {
  return x86_is_thunk_addr(thunk_address) ? g_thunk_completed[thunk_slot(thunk_address)] : 0;
}

void vd::native::leaves_clear_for_tests() {
  // Old override rows stay in memory but are out of reach, and registering again overwrites them
  // with zero counters.
  g_nleaf = 0;
  g_nthunk_leaf = 0;
  g_engines = 0;
  memset(g_thunk_leaf, 0, sizeof g_thunk_leaf);
  memset(g_thunk_completed, 0, sizeof g_thunk_completed);
}
