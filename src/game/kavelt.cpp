// The behaviour-script scheduler: context runner, context heap and player.
#include "game/kavelt.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "game/guest_peek.h"
#include "guest/boundary.h"
#include "guest/diag_dump.h"
#include "guest/guest_calls.h"
#include "guest/modules.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"

namespace vd::native {

namespace {

using vd::guest::GuestCall;

// Runs script contexts taken from a time-ordered heap in guest memory. The player override
// validates the heap, removes its top entry and hands the context to the runner, which walks the
// script's nodes, calls their handlers and assigns results to variables. A finished context goes
// back to its pool; one that stops early keeps a resume node for a later run. The cutscene
// functions share this path but pick the entry by predicate or by context.
constexpr const char* kModule = "Vordo.exe";
constexpr uint32_t kLinkedBase = 0x400000;

bool read32(uint32_t address, uint32_t* v) { return guest_memory_try_read(address, v, 4) == 1; }
using vd::game::peek::word;
// Turns a linked address into a mapped one: 0x4D59E0 becomes the base plus 0xD59E0. Answers 0
// while the module is not mapped, so callers can test for that.
uint32_t exe(uint32_t linked) {
  const uint32_t base = x86_module_base(kModule);
  return base ? base + (linked - kLinkedBase) : 0;
}

// The runner's calls run below its argument block (ESP − 64): the callee's own frame never
// overwrites the arguments the handler is reading.
X86pCpu below_block(const X86pCpu* cpu) {
  X86pCpu low = *cpu;
  // Aligns down to 16 and stays at least 16 bytes below the argument block: an ESP of 0x100C gives
  // 0xFB0, while the block starts at 0xFCC.
  low.esp = (cpu->esp - 64 - 16) & ~15u;
  return low;
}

uint32_t script_manager(const X86pCpu* cpu) {
  const uint32_t target = exe(kScriptManagerRoutine);
  return target ? GuestCall::thiscall(cpu, target, 0, {}) : 0;
}

uint32_t float_bits(float f) {
  uint32_t v;
  memcpy(&v, &f, 4);
  return v;
}

// The variable object that an argument word names in the context's variable map, or 0.
uint32_t variable_argument(const X86pCpu* low, uint32_t context, uint32_t key_slot, uint32_t value) {
  const uint32_t root = word(context + 12);
  if (root == kVariableMapEmpty) return 0;
  // Map nodes are 16 bytes from context + 24, with children at +0 and +4 and the key at +8; node 2
  // has its key at context + 64. The root is compared here, so the search starts at a child.
  const uint32_t root_key = word(context + 24 + 16 * root + 8);
  uint32_t node = root;
  if (value != root_key) {
    const uint32_t start = word(context + 24 + 16 * root + (value < root_key ? 0 : 4));
    win_store32(key_slot, value, "the variable-map search key");
    node = GuestCall::thiscall(low, exe(kVariableMapSearch), context + 8, {key_slot, start});
  }
  if (node == kVariableMapEmpty) return 0;
  return word(context + 368 + 4 * node);
}

}  // namespace

// Writes the new count, then just the entries whose time bits or id changed. Entries past the new
// end keep their old words, since the count already excludes them.
void timed_heap_store(uint32_t entries, uint32_t count_address, const std::vector<TimedEntry>& before,
                      const std::vector<TimedEntry>& after, const char* what) {
  win_store32(count_address, uint32_t(after.size()), what);
  for (size_t i = 0; i < after.size(); ++i) {
    const bool same = i < before.size() && float_bits(before[i].time) == float_bits(after[i].time) &&
                      before[i].id == after[i].id;
    if (same) continue;
    win_store32(entries + 8 * uint32_t(i), float_bits(after[i].time), what);
    win_store32(entries + 8 * uint32_t(i) + 4, after[i].id, what);
  }
}

uint32_t kavelt_current_context() {
  const uint32_t global = exe(kCurrentContextGlobal);
  return global ? word(global) : 0;
}

uint32_t kavelt_context_run(X86pCpu* cpu, uint32_t context) {
  const uint32_t global = exe(kCurrentContextGlobal);
  if (!global || !cpu || !context) return 0;
  // Kept so that a run started from inside another context's handler gives that context back as
  // the current one.
  const uint32_t saved = word(global);
  win_store32(global, context, "the current script context");
  const uint32_t script = word(context + 4);
  uint32_t node = word(context);
  if (node) {
    // Cleared before the walk: a context that then runs to its last node still has 0 here, which
    // is how the end of this function tells it finished.
    win_store32(context, 0, "a script context's resume node");
  } else {
    node = script ? word(script) : 0;
  }
  const uint32_t esp = cpu->esp;
  // Seven argument words fill the block up to the count at ESP − 36. The name pair reuses the
  // seventh argument and the count, so it must be written after the handler returns.
  const uint32_t block = esp - 64, count_slot = esp - 36, key_slot = esp - 32, pair = esp - 40;
  const X86pCpu low = below_block(cpu);
  while (node) {
    const uint32_t handler = word(node + 40);
    if (!handler) {
      node = word(node + 44);
      continue;
    }
    const uint32_t count = word(node + 36);
    // An eighth argument would land on the count word at block + 28, so a larger node ends the
    // program before its arguments are written.
    if (count > kMaxNodeArguments) {
      tarsel_log_error("vd", "KAVELT: node 0x%08x has %u arguments; retail 004d8b30 provides storage for at most %u\n",
                       node, count, kMaxNodeArguments);
      x86_diag_dump();
      abort();
    }
    for (uint32_t k = 0; k < count; ++k) {
      const uint32_t value = word(node + 8 + 4 * k);
      const uint32_t variable = variable_argument(&low, context, key_slot, value);
      win_store32(block + 4 * k, variable ? variable : value, "a script node's argument");
    }
    win_store32(count_slot, count, "a script node's argument count");
    const uint32_t result = GuestCall::cdecl_call(&low, handler, 1, &block);

    const uint32_t name = word(node);
    uint8_t first = 0;
    if (name && guest_memory_try_read(name, &first, 1) == 1 && first != 0 && script) {
      win_store32(pair, name, "a script result's name");
      win_store32(pair + 4, word(node + 4), "a script result's name");
      const uint32_t index = GuestCall::thiscall(&low, exe(kNameLookup), script + 4, {pair, word(script + 8)});
      const uint32_t key = index == kVariableMapEmpty ? 0 : word(script + 428 + 8 * index);
      const uint32_t root = word(context + 12);
      if (root != kVariableMapEmpty) {
        win_store32(key_slot, key, "the variable-map search key");
        const uint32_t found = GuestCall::thiscall(&low, exe(kVariableMapSearch), context + 8, {key_slot, root});
        const uint32_t variable = found == kVariableMapEmpty ? 0 : word(context + 368 + 4 * found);
        const uint32_t assign = variable ? word(word(variable) + 24) : 0;
        if (assign) GuestCall::thiscall(&low, assign, variable, {result});
      }
    }

    uint32_t next = word(node + 44);
    bool stop = false;
    // The low byte stops the walk after this node. With no successor nothing is saved, so the
    // context counts as finished.
    if (word(node + 52) & 0xFF) {
      if (next) win_store32(context, next, "a script context's resume node");
      stop = true;
    } else if (word(node + 52) >> 8 & 0xFF) {
      // The second byte makes the node a branch: the result's test answering 1 keeps the successor
      // at +44, while another answer, no result or no test takes the one at +48.
      const uint32_t test = result ? word(word(result) + 16) : 0;
      if (!test || GuestCall::thiscall(&low, test, result, {}) != 1) next = word(node + 48);
    }
    // Freed after the assignment and the test, which still use the result. The pool has 1,556
    // slots of 12 bytes; slot 40 has its in-use bit in word 1, bit 8. A result outside the pool is
    // left alone.
    if (result) {
      const uint32_t manager = script_manager(&low);
      const uint32_t pool = manager + kManagerResultPool, offset = result - pool;
      if (manager && result >= pool && offset % kResultSize == 0 && offset < kResultPoolBytes) {
        const uint32_t slot = offset / kResultSize;
        if (word(manager + kManagerResultInUse + 4 * (slot / 32)) >> (slot % 32) & 1)
          GuestCall::thiscall(&low, exe(kFreeResult), pool, {slot});
      }
    }
    if (stop) break;
    node = next;
  }
  win_store32(global, saved, "the current script context");
  const uint32_t resume = word(context);
  // Clears the low byte so that a resume node such as 0x12345601 cannot be taken for the finished
  // answer 1.
  return resume == 0 ? 1 : (resume & 0xFFFFFF00u);
}

std::optional<ValidatedHeap> validate_heap(uint32_t heap) {
  if (heap <= 0x3A07F) return std::nullopt;
  ValidatedHeap v;
  v.heap = heap;
  v.manager = heap - kManagerHeap;
  if (!read32(heap + kHeapCount, &v.count) || v.count > kContextSlots) return std::nullopt;
  const uint32_t pool = v.manager + kManagerContextPool;
  bool seen[kContextSlots] = {};
  for (uint32_t i = 0; i < v.count; ++i) {
    uint32_t time_bits = 0, slot = 0, context = 0;
    if (!read32(heap + kHeapEntries + 8 * i, &time_bits) || !read32(heap + kHeapEntries + 8 * i + 4, &slot))
      return std::nullopt;
    float time;
    memcpy(&time, &time_bits, 4);
    // A slot must lie within the table and appear once, and a NaN time is refused because it has
    // no place in an ordering.
    if (slot >= kContextSlots || seen[slot] || std::isnan(time)) return std::nullopt;
    seen[slot] = true;
    if (!read32(heap + 4 * slot, &context)) return std::nullopt;
    const uint32_t offset = context - pool;
    // The largest offset inside 30 contexts of 1,476 bytes is 44,279. A context below the pool
    // wraps to a large unsigned offset, so the one test covers both ends.
    if (offset > 44279 || offset % kContextSize != 0) return std::nullopt;
    v.entries.push_back({time, slot});
    v.contexts.push_back(context);
  }
  return v;
}

int execute_entry(X86pCpu* cpu, const ValidatedHeap& heap, uint32_t i) {
  if (i >= heap.count) return -1;
  const uint32_t context = word(heap.heap + 4 * heap.entries[i].id);
  if (context != heap.contexts[i]) return -1;
  const float time = heap.entries[i].time;
  std::vector<TimedEntry> after = heap.entries;
  // The entry leaves the guest heap before its script runs, so guest code called by the script
  // sees the heap without it.
  timed_heap_remove(after, i);
  timed_heap_store(heap.heap + kHeapEntries, heap.heap + kHeapCount, heap.entries, after, "the script context heap");

  const X86pCpu low = below_block(cpu);
  int result = 1;
  if ((kavelt_context_run(cpu, context) & 0xFF) == 1) {
    GuestCall::thiscall(&low, exe(kFinishContext), context, {});
    const uint32_t manager = script_manager(&low);
    // A different manager means the pool computed from it would not match this context, so the
    // release is skipped and the caller is told to stop.
    if (manager != heap.manager) {
      GuestCall::thiscall(&low, exe(kAfterHeapStep), heap.heap, {float_bits(time)});
      return -1;
    }
    const uint32_t pool = manager + kManagerContextPool;
    GuestCall::thiscall(&low, exe(kReleaseContext), pool, {(context - pool) / kContextSize});
    result = 2;
  }
  GuestCall::thiscall(&low, exe(kAfterHeapStep), heap.heap, {float_bits(time)});
  return result;
}

namespace {

std::optional<ValidatedHeap> manager_heap(X86pCpu* cpu) {
  const uint32_t manager = script_manager(cpu);
  if (!manager) return std::nullopt;
  std::optional<ValidatedHeap> heap = validate_heap(manager + kManagerHeap);
  if (!heap || heap->manager != manager) return std::nullopt;
  return heap;
}

// The earliest entry among those the predicate accepts (the first in heap order among
// equal times); -1 when none.
int earliest(const ValidatedHeap& heap, CutscenePredicate predicate, void* opaque) {
  int best = -1;
  for (uint32_t i = 0; i < heap.count; ++i) {
    if (predicate && !predicate(opaque, heap.contexts[i])) continue;
    if (best < 0 || heap.entries[i].time < heap.entries[best].time) best = int(i);
  }
  return best;
}

}  // namespace

int kavelt_player_next_owned(X86pCpu* cpu, CutscenePredicate predicate, void* opaque, uint32_t* out_context) {
  if (!cpu || !predicate || !out_context) return -1;
  std::optional<ValidatedHeap> heap = manager_heap(cpu);
  if (!heap) return -1;
  const int best = earliest(*heap, predicate, opaque);
  if (best < 0) return 0;
  *out_context = heap->contexts[best];
  return 1;
}

// Validates the heap again and searches by context, since an index found earlier may have moved.
// Answers 0 when the context is not in the heap.
int kavelt_player_step_context(X86pCpu* cpu, uint32_t context) {
  if (!cpu || !context) return -1;
  std::optional<ValidatedHeap> heap = manager_heap(cpu);
  if (!heap) return -1;
  for (uint32_t i = 0; i < heap->count; ++i)
    if (heap->contexts[i] == context) return execute_entry(cpu, *heap, i);
  return 0;
}

int kavelt_player_step_owned(X86pCpu* cpu, CutscenePredicate predicate, void* opaque) {
  uint32_t context = 0;
  const int found = kavelt_player_next_owned(cpu, predicate, opaque, &context);
  if (found <= 0) return found;
  return kavelt_player_step_context(cpu, context);
}

void override_004d8b30(X86pCpu* cpu) { win_ret(cpu, kavelt_context_run(cpu, cpu->ecx), 0); }

void override_004d9640(X86pCpu* cpu) {
  const uint32_t heap_address = cpu->ecx;
  uint32_t limit_bits = 0;
  if (read32(cpu->esp + 4, &limit_bits)) {
    float limit;
    memcpy(&limit, &limit_bits, 4);
    for (;;) {
      // Validated anew on each pass, because the script just run may have added or removed
      // entries.
      std::optional<ValidatedHeap> heap = validate_heap(heap_address);
      // Heap order puts the earliest time at entry 0. An entry due exactly at the limit waits, and
      // a NaN limit runs nothing.
      if (!heap || heap->count == 0 || !(limit > heap->entries[0].time)) break;
      const int step = execute_entry(cpu, *heap, 0);
      if (step != 1 && step != 2) break;
    }
  }
  cpu->esp += 8;
}

}  // namespace vd::native

// Registered before main runs; resolved once the game is mapped.
static const int kContextRunRegistered =
    x86_register_override("Vordo.exe", vd::native::kKaveltContextRun, vd::native::override_004d8b30);
static const int kPlayerUpdateRegistered =
    x86_register_override("Vordo.exe", vd::native::kKaveltPlayerUpdate, vd::native::override_004d9640);
