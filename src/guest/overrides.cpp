// Override registry with its owned-address set and filter, and the first-call triggers.
#include "guest/overrides.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/modules.h"
#include "tarsel/log.h"

// Binds host functions to guest entry points. Registration records a module and linked address;
// x86_overrides_resolve, run once the modules are mapped, turns each into a mapped address and
// enters it in a hash set and a bit filter. Look-ups test the filter, then probe the set for the
// row index. First-call triggers are a separate list searched by address, and an address with a
// trigger is hidden from x86_override_at.
uint32_t g_override_bloom[kOverrideFilterWords];
int g_overrides_resolved = 0;

namespace {

// The module text is kept by pointer, which is also its key in the module memo, so it must stay
// valid and unchanged.
struct Override {
  const char* module;
  uint32_t linked;
  uint32_t mapped;  // 0 until resolved
  X86OverrideFn fn;
};

// A trigger is finished only when fired is set; running is true just while its function is on the
// stack.
struct Trigger {
  uint32_t address;
  X86TriggerFn fn;
  const char* label;
  bool fired;
  bool running;
};

Override g_override[kOverrideMax];
int g_noverride = 0;
// Open-addressed set in which 0 marks an empty slot, so address 0 cannot be owned.
// g_owned_override holds the row index for the same slot.
uint32_t g_owned[kOwnedSlots];
uint8_t g_owned_override[kOwnedSlots];
Trigger g_trig[kTriggerMax];
int g_ntrig = 0;
vd::native::ModuleNameMemo g_module_memo;

// The product wraps at 32 bits and its low eight bits are dropped before the reduction: address
// 0x1000 gives 0x179B1000, then 0x179B10, then the remainder by kOwnedSlots.
uint32_t home_slot(uint32_t address) { return ((address * 0x179B1u) >> 8) % kOwnedSlots; }

// Probes from the home slot: the slot holding the address, or -1 when an empty slot ends
// the probe first.
int owned_find(uint32_t address) {
  uint32_t s = home_slot(address);
  for (int n = 0; n < kOwnedSlots; n++, s = (s + 1) % kOwnedSlots) {
    if (g_owned[s] == address) return static_cast<int>(s);
    // An empty slot ends the search because insertion would have used it; this holds as long as
    // single entries are not removed.
    if (g_owned[s] == 0) return -1;
  }
  return -1;
}

// An address already owned keeps its earlier override.
void owned_insert(uint32_t address, int index) {
  uint32_t s = home_slot(address);
  for (int n = 0; n < kOwnedSlots; n++, s = (s + 1) % kOwnedSlots) {
    if (g_owned[s] == address) return;
    if (g_owned[s] == 0) {
      g_owned[s] = address;
      // The index is stored in one byte, so kOverrideMax must not exceed 256.
      g_owned_override[s] = static_cast<uint8_t>(index);
      uint32_t bit = x86_override_filter_bit(address);
      // The filter bit must be set along with the slot, or x86_override_owner would reject the
      // address before probing. Bit 37 is bit 5 of word 1.
      g_override_bloom[bit / 32] |= 1u << (bit % 32);
      return;
    }
  }
  vd_log_error("x86rt: owned-address set full at %d, addr 0x%08x\n", kOwnedSlots, address);
  abort();
}

X86Module* module_named(const char* name) {
  // The memo matches the pointer, so equal text at another address walks the list once and gets
  // its own entry. Failures are not stored, so a module registered later can still be found.
  X86Module* m = vd::native::module_name_memo_get(&g_module_memo, name);
  if (m) return m;
  for (m = x86_modules(); m; m = m->next) {
    // This comparison is case-sensitive, unlike x86_module_base.
    if (m->name && strcmp(m->name, name) == 0) {
      vd::native::module_name_memo_put(&g_module_memo, name, m);
      return m;
    }
  }
  return nullptr;
}

}  // namespace

int x86_override_resolve_check(const char* module, uint32_t linked_address, uint32_t* mapped_out, char* message,
                               size_t message_size) {
  char scratch[8];
  // Gives snprintf a place to write when the caller wants no message.
  if (!message || message_size == 0) {
    message = scratch;
    message_size = sizeof scratch;
  }
  X86Module* m = module ? module_named(module) : nullptr;
  if (!m) {
    snprintf(message, message_size,
             "module %s is NOT mapped -- either the name is wrong or it was not linked into this build",
             module ? module : "(null)");
    return 1;
  }
  uint32_t base = m->base ? *m->base : 0;
  // An unmapped module gets size 0, so the range test below refuses it.
  uint32_t size = base ? m->image_size : 0;
  uint32_t linked_base = base ? m->linked_base : 0;
  // The lower bound is tested first so that the unsigned subtraction cannot wrap.
  if (size == 0 || linked_address < linked_base || linked_address - linked_base >= size) {
    snprintf(message, message_size, "0x%08x is outside %s's image (0x%08x + 0x%x)", linked_address, module,
             linked_base, size);
    return 1;
  }
  // Linked at 0x10000000 and mapped at 0x20000000, 0x10001500 becomes 0x20001500. On failure
  // mapped_out is left untouched.
  if (mapped_out) *mapped_out = linked_address - linked_base + base;
  return 0;
}

int x86_register_override(const char* module, uint32_t linked_address, X86OverrideFn fn) {
  if (!module || !*module) {
    vd_log_error("x86_register_override: 0x%08x registered with no module name. An override is only meaningful "
                 "against the module that owns the entry point.\n",
                 linked_address);
    abort();
  }
  for (int i = 0; i < g_noverride; i++) {
    if (g_override[i].linked == linked_address && strcmp(g_override[i].module, module) == 0) {
      vd_log_error("x86_register_override: %s 0x%08x registered TWICE; the new function replaces the old. An "
                   "override declared in two files is a defect -- naming it here.\n",
                   module, linked_address);
      // Only the function changes. The row keeps its index and mapped address, so an existing
      // entry in the owned set now leads to the new function.
      g_override[i].fn = fn;
      return g_noverride;
    }
  }
  if (g_noverride >= kOverrideMax) {
    vd_log_error("x86_register_override: the table holds %d and is full; %s 0x%08x is NOT registered. Raise "
                 "VD_MAX_OVERRIDES rather than letting an override silently not fire.\n",
                 kOverrideMax, module, linked_address);
    abort();
  }
  int index = g_noverride++;
  g_override[index] = {module, linked_address, 0, fn};
  // The resolve pass will not visit this row any more, so it is bound at once or the process ends.
  if (g_overrides_resolved) {
    char why[256];
    uint32_t mapped = 0;
    if (x86_override_resolve_check(module, linked_address, &mapped, why, sizeof why) != 0) {
      vd_log_error("x86_register_override: %s 0x%08x is registered after the resolve pass and cannot be resolved "
                   "now: %s\n",
                   module, linked_address, why);
      abort();
    }
    g_override[index].mapped = mapped;
    owned_insert(mapped, index);
  }
  return g_noverride;
}

void x86_overrides_resolve() {
  int failures = 0;
  for (int i = 0; i < g_noverride; i++) {
    char why[256];
    uint32_t mapped = 0;
    if (x86_override_resolve_check(g_override[i].module, g_override[i].linked, &mapped, why, sizeof why) != 0) {
      vd_log_error("x86_overrides_resolve: override for %s 0x%08x could not be resolved: %s\n", g_override[i].module,
                   g_override[i].linked, why);
      failures++;
      // Carries on so that one run reports every override that fails, then aborts after the loop.
      continue;
    }
    g_override[i].mapped = mapped;
    owned_insert(mapped, i);
  }
  if (failures) {
    vd_log_error("x86_overrides_resolve: %d of %d override(s) could not be resolved. Refusing to run: a silently "
                 "absent override looks exactly like a working build.\n",
                 failures, g_noverride);
    abort();
  }
  // Set only after all rows are bound; from here on registration resolves new rows itself.
  g_overrides_resolved = 1;
  vd_log_info("overrides: %d native override(s) bound to a mapped address\n", g_noverride);
}

int x86_override_count() { return g_noverride; }

int x86_override_is_bound(const char* module, uint32_t linked_address, X86OverrideFn fn) {
  if (!g_overrides_resolved || !module) return 0;
  for (int i = 0; i < g_noverride; i++)
    if (g_override[i].linked == linked_address && g_override[i].fn == fn && g_override[i].mapped != 0 &&
        strcmp(g_override[i].module, module) == 0)
      return 1;
  return 0;
}

uint32_t x86_override_mapped_ep(int index) {
  if (index < 0 || index >= g_noverride) return 0;
  return g_override[index].mapped;
}

int vd::native::x86_override_owner(uint32_t address) {
  // Address 0 must be refused here, because owned_find would take an empty slot for a match. The
  // filter turns most other addresses away cheaply, and owned_find settles its false hits.
  if (address == 0 || !x86_override_filter_test(address)) return -1;
  int s = owned_find(address);
  return s < 0 ? -1 : g_owned_override[s];
}

int vd::native::x86_override_call(uint32_t address, X86pCpu* cpu) {
  int index = x86_override_owner(address);
  // A row without a function answers 0, the same as an address with no override.
  if (index < 0 || !g_override[index].fn) return 0;
  g_override[index].fn(cpu);
  return 1;
}

int x86_override_at(uint32_t address, const char** module_out, uint32_t* linked_out) {
  int index = vd::native::x86_override_owner(address);
  // The trigger test hides the address from callers such as the leaf resolver, while
  // x86_override_call still reaches its override.
  if (index < 0 || vd::native::x86_trigger_on(address)) return 0;
  if (module_out) *module_out = g_override[index].module;
  if (linked_out) *linked_out = g_override[index].linked;
  return 1;
}

// --- First-call triggers ---

int x86_at_first_call(uint32_t address, X86TriggerFn fn, const char* label) {
  if (g_ntrig >= kTriggerMax) {
    vd_log_error("x86_at_first_call: no room for a trigger on 0x%08x\n", address);
    abort();
  }
  // Several triggers may share an address; they run in registration order.
  g_trig[g_ntrig++] = {address, fn, label ? label : "", false, false};
  return g_ntrig;
}

int x86_triggers_report() {
  int never = 0;
  for (int i = 0; i < g_ntrig; i++) {
    if (g_trig[i].fired) continue;
    never++;
    vd_log_warn("trigger NEVER FIRED: 0x%08x (%s) -- the guest never called that address, so the host code waiting "
                "on it did not run.\n",
                g_trig[i].address, g_trig[i].label);
  }
  return never;
}

void vd::native::x86_triggers_run(uint32_t address) {
  // The count is read on each turn, so a trigger added by a running one for the same address is
  // reached in this pass.
  for (int i = 0; i < g_ntrig; i++) {
    Trigger& t = g_trig[i];
    // The running test keeps a trigger from starting again when its own function leads back to
    // this address.
    if (t.address != address || t.fired || t.running || !t.fn) continue;
    t.running = true;
    // A zero result leaves the trigger armed, and it is tried again on the next call to the
    // address.
    if (t.fn()) t.fired = true;
    t.running = false;
  }
}

bool vd::native::x86_trigger_on(uint32_t address) {
  for (int i = 0; i < g_ntrig; i++)
    if (g_trig[i].address == address) return true;
  return false;
}

void vd::native::overrides_clear_for_tests() {
  g_noverride = 0;
  g_overrides_resolved = 0;
  g_ntrig = 0;
  memset(g_owned, 0, sizeof g_owned);
  memset(g_override_bloom, 0, sizeof g_override_bloom);
  // Without this a later test could get a module from an earlier list through the same name
  // pointer. The stored values can stay, since they are reached only through a key.
  for (auto& k : g_module_memo.keys) k.store(nullptr);
}
