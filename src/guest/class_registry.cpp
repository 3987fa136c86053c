// Bridge into the guest engine's class registry; see class_registry.h.
#include "guest/class_registry.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/boundary.h"
#include "guest/engine_glue.h"
#include "guest/guest_heap.h"
#include "guest/modules.h"
#include "guest/overrides.h"
#include "guest/pe_loader.h"
#include "guest/thunks.h"
#include "guest/win_entry.h"
#include "guest/write_watch.h"
#include "tarsel/log.h"

// Lets host classes live in the guest engine's class registry. A class gets a vtable in guest
// memory, with implemented slots set first and the empty ones then made to report their index.
// Registration wraps host functions as guest callbacks, passes them in one guest call and reads
// success from a guest word that the engine fills in. Calls into the guest run on a private stack
// per host thread, laid out so that they can nest. The probe takes a small class through this
// whole path and counts the mismatches.
const char kZekRegisterExport[] =
    "?qvZekRegister@Core@Qor@@YAPAV__internalFunctionList@12@_NPAPAVqvMetaObject@12@P6APAV312@XZP6APAV412@XZ3PBDHP6"
    "APAXXZP6AXXZ6PAP6AXXZ@Z";
const char kZekCreateInstanceExport[] = "?createInstance@qvMetaObject@Core@Qor@@QBEPAVqvObject@23@PAVqvMemoryPool@23@@Z";
const char kQvObjectRegisterExport[] = "?zekRegisterInternal@qvObject@Core@Qor@@SAPAV__internalFunctionList@23@XZ";
const char kQvObjectMetaExport[] = "?getClassMeta@qvObject@Core@Qor@@SAPAVqvMetaObject@23@XZ";

namespace {

constexpr char kCore[] = "libQVCore.dll";
constexpr int kProbeSlots = 64;
constexpr uint32_t kProbeInstanceSize = 0x10;
constexpr uint32_t kProbeNotRun = 0xFFFFFFFFu;

// One record per empty vtable slot, reached through the callback context; this is how a single
// handler can tell the slots apart.
struct UnimplementedSlot {
  const char* class_name;
  int32_t slot;
  int32_t arg_count;  // -1 when unknown
  uint32_t ignored;
};

// The private call stack of the guest thread running on this host thread: its block's top
// and the current top (0 before the first call). Each guest thread runs on its own host
// thread, so no two guest threads ever share one block.
thread_local uint32_t t_call_top = 0;
thread_local uint32_t t_call_sp = 0;
int g_nvt = 0;
int g_permissive = 0;
// Set while zek_register_class resolves the parent and makes its guest call; starting a second
// registration in that time stops the run.
ZekClass* g_registering = nullptr;
UnimplementedSlot* g_recs = nullptr;
int g_nrecs = 0;
// Global because the callbacks made for it keep its address as their context after the probe has
// returned.
ZekClass g_probe;
uint32_t g_probe_rc = kProbeNotRun;
int g_ctor_ran = 0;

[[noreturn]] void stop() { win_stop(); }

// Stops the run when the address is not writable, so callers need no check of their own. The watch
// check comes first, while the old value is still in memory.
void store_word(uint32_t address, uint32_t value) {
  vd_write_watch_store_check(address, value);
  if (!guest_memory_try_write(address, &value, 4)) {
    vd_log_error("zek: guest word 0x%08x is not writable.\n", address);
    x86_diag_dump();
    stop();
  }
}

// An unreadable address gives 0, just like a stored 0; callers that look for a pointer treat both
// as missing.
uint32_t load_word(uint32_t address) {
  uint32_t value = 0;
  if (!guest_memory_try_read(address, &value, 4)) return 0;
  return value;
}

// Ignores case, as Windows does with DLL names.
X86Module* find_module(const char* name) {
  if (!name) return nullptr;
  for (X86Module* m = x86_modules(); m; m = m->next)
    if (strcasecmp(m->name, name) == 0) return m;
  return nullptr;
}

[[noreturn]] void missing_export(const char* module, const char* name) {
  vd_log_error("zek: %s does not export\n    %s\n  Registration cannot proceed on a NULL function pointer: libQVCore "
               "would store it and call it much later, and the crash would name neither this symbol nor this "
               "file.\n",
               module, name);
  stop();
}

// A thread's first call allocates the block, with 0 as the sign that there is none yet. The stack
// grows downwards, so it starts at an offset into the block and uses the room below.
uint32_t call_stack_top() {
  if (t_call_sp == 0) {
    uint32_t block = guest_malloc(kZekCallStackBytes);
    if (block == 0) {
      vd_log_error("zek: cannot allocate a guest stack for host-to-guest calls\n");
      stop();
    }
    t_call_top = block + kZekCallStackTopOffset;
    t_call_sp = t_call_top;
  }
  return t_call_sp;
}

// Runs the callee on a fresh CPU record, with args[0] at the lowest address. For two arguments and
// a top of 0x1000, ESP is 0xFF8, args[0] goes to 0xFF8 and args[1] to 0xFFC. callee_pops must
// match the target's convention, as it decides where ESP is expected after the return. The result
// is EAX.
uint32_t call_guest(uint32_t fn, bool thiscall, uint32_t object, const uint32_t* args, int count, bool callee_pops) {
  if (count < 0) count = 0;
  X86pCpu cpu;
  x86p_cpu_reset(&cpu);
  if (thiscall) cpu.ecx = object;
  uint32_t top = call_stack_top();
  cpu.esp = top - 4u * uint32_t(count);
  // The guest may call back into the host, which may call the guest again. That inner call starts
  // kZekNestedGap below these arguments, so the frames of this call have to fit in the gap. The
  // old top is put back after the return.
  t_call_sp = cpu.esp - kZekNestedGap;
  for (int i = 0; i < count; i++) store_word(cpu.esp + 4u * uint32_t(i), args[i]);
  if (callee_pops)
    x86_guest_call_args(&cpu, fn, 4u * uint32_t(count));
  else
    x86_guest_call(&cpu, fn);
  t_call_sp = top;
  return cpu.eax;
}

// The class is the context that was given to x86_native_callback, so the same hook functions serve
// several classes.
ZekClass* hook_class() {
  auto* cls = static_cast<ZekClass*>(x86_callback_ctx());
  if (!cls) {
    vd_log_error("zek: an ZEK hook ran with no class context. The callback was registered without one, so there is "
                 "no way to know which class the engine is asking about.\n");
    stop();
  }
  return cls;
}

// Reads the slot at call time, so it gives 0 until the engine has filled it in. Adding 4 to ESP
// pops the return address; there are no arguments to pop.
void hook_get_class_meta_safe(X86pCpu* cpu) {
  ZekClass* cls = hook_class();
  cpu->eax = load_word(cls->meta_slot);
  cpu->esp += 4;
}

void hook_retrieve_vtable(X86pCpu* cpu) {
  cpu->eax = hook_class()->vtable;
  cpu->esp += 4;
}

void hook_register_initialize(X86pCpu* cpu) {
  ZekClass* cls = hook_class();
  if (cls->initialize) cls->initialize(cls);
  cpu->eax = 0;
  cpu->esp += 4;
}

// Shared body of the empty slots. It can return only in permissive mode with a known argument
// count, since popping the wrong number of bytes would shift the guest's ESP; otherwise the run
// stops with the slot's number.
void unimplemented(X86pCpu* cpu) {
  auto* rec = static_cast<UnimplementedSlot*>(x86_callback_ctx());
  if (g_permissive && rec && rec->arg_count >= 0) {
    // The first ignored call of a slot is logged, and later ones are just counted for the report.
    if (rec->ignored++ == 0)
      vd_log_warn("qvVk: PERMISSIVE -- slot %d (%s) ignored, returning 0 and popping %d argument(s).\n", rec->slot,
                  rec->class_name, rec->arg_count);
    zek_ret(cpu, 0, rec->arg_count);
    return;
  }
  if (g_permissive && rec)
    vd_log_error("\n*** slot %d cannot be ignored even in permissive mode: its argument count is unknown, and "
                 "guessing it would shift the guest stack.\n",
                 rec->slot);
  vd_log_error("\n*** %s: the engine dispatched vtable SLOT %d, which this host class does not implement.\n    "
               "Implement it, or -- if it should be inherited -- copy the parent vtable's entry for that slot.\n",
               rec ? rec->class_name : "(a native ZEK class)", rec ? rec->slot : -1);
  x86_diag_dump();
  stop();
}

// --- The probe's bodies ---

void probe_slot0(X86pCpu* cpu) {
  g_ctor_ran++;
  zek_ret(cpu, cpu->ecx, 1);
}

void probe_get_class_meta(X86pCpu* cpu) {
  cpu->eax = load_word(g_probe.meta_slot);
  cpu->esp += 4;
}

int probe_trigger() {
  g_probe_rc = uint32_t(qvvk_zek_probe());
  return 1;
}

}  // namespace

// --- Modules ---

uint32_t zek_module_base(const char* module) {
  X86Module* m = find_module(module);
  return m ? *m->base : 0;
}

// Gives 0 for a module that is not loaded, a null name or a name that is not exported. Export
// tables hold offsets from the load base, hence the sum.
uint32_t zek_export(const char* module, const char* name) {
  uint32_t base = zek_module_base(module);
  if (base == 0 || !name) return 0;
  uint32_t rva = pe_export_rva(base, name);
  return rva ? base + rva : 0;
}

uint32_t zek_export_req(const char* module, const char* name) {
  uint32_t address = zek_export(module, name);
  if (address == 0) missing_export(module, name);
  return address;
}

// Moves an address from the linked layout to the loaded one: linked base + 0x1234 becomes load
// base + 0x1234. An address below the linked base gives 0, as the subtraction would wrap.
uint32_t zek_lifted(const char* module, uint32_t linked) {
  if (linked < kZekLinkedBase) return 0;
  uint32_t base = zek_module_base(module);
  if (base == 0) return 0;
  return base + (linked - kZekLinkedBase);
}

// text must not be null. The length includes the ending zero, and one that does not fit 32 bits
// leads to the same stop as a failed allocation.
uint32_t zek_guest_str(const char* text) {
  size_t n = strlen(text) + 1;
  uint32_t copy = n <= 0xFFFFFFFFu ? guest_malloc(uint32_t(n)) : 0;
  if (copy == 0 || !guest_memory_try_write(copy, text, n)) {
    vd_log_error("zek: no guest memory for the string \"%s\"\n", text);
    stop();
  }
  return copy;
}

// --- Calls ---

uint32_t zek_call_cdecl(uint32_t fn, const uint32_t* args, int count) {
  return call_guest(fn, false, 0, args, count, false);
}

uint32_t zek_call_stdcall(uint32_t fn, const uint32_t* args, int count) {
  return call_guest(fn, false, 0, args, count, true);
}

// The object goes in ECX and the callee pops the arguments, as 32-bit MSVC member functions do.
uint32_t zek_call_this(uint32_t fn, uint32_t object, const uint32_t* args, int count) {
  return call_guest(fn, true, object, args, count, true);
}

// --- Slot bodies ---

void zek_ret(X86pCpu* cpu, uint32_t value, int arg_count) {
  cpu->eax = value;
  // Pops the return address and the arguments, 12 bytes for two arguments. A count of -1 would add
  // 0 and leave the return address in place, so unimplemented lets only known counts through.
  cpu->esp += 4u * uint32_t(arg_count) + 4u;
}
void qv_ret0(X86pCpu* cpu) { zek_ret(cpu, 0, 0); }
void qv_ret1(X86pCpu* cpu) { zek_ret(cpu, 0, 1); }
void qv_true1(X86pCpu* cpu) { zek_ret(cpu, 1, 1); }

// --- Native vtables ---

uint32_t qvvk_vtable_new(const char* class_name, int slots) {
  if (g_nvt >= kZekVtableMax) {
    vd_log_error("zek: more than %d native vtables\n", kZekVtableMax);
    stop();
  }
  // A count of 0 or less still gets one word, so there is an address to return.
  uint32_t bytes = slots > 0 ? 4u * uint32_t(slots) : 4u;
  uint32_t vt = guest_malloc(bytes);
  void* host = vt ? guest_memory_span(vt, bytes) : nullptr;
  if (!host) {
    vd_log_error("zek: no guest memory for a %d-slot vtable (%s)\n", slots, class_name);
    stop();
  }
  // qvvk_vtable_fill_unimplemented takes a zero word for a slot that is not set yet.
  memset(host, 0, bytes);
  g_nvt++;
  return vt;
}

// slot must lie within the count given to qvvk_vtable_new, as the address is simply computed: slot
// 5 is 20 bytes in. fn finds context through x86_callback_ctx, so it has to live as long as the
// thunk may be called.
uint32_t qvvk_vtable_set(uint32_t vtable, int slot, void (*fn)(X86pCpu*), const char* class_name,
                         const char* slot_name, void* context) {
  uint32_t thunk = x86_native_callback(fn, class_name, slot_name, context);
  store_word(vtable + 4u * uint32_t(slot), thunk);
  return thunk;
}

// Call this after the implemented slots are set, since it fills the words that are still zero.
// arg_counts needs one entry per slot; when it is null the counts become -1, and permissive mode
// cannot pass those slots.
void qvvk_vtable_fill_unimplemented(uint32_t vtable, const char* class_name, int slots, const int8_t* arg_counts) {
  if (slots < 0) slots = 0;
  auto* recs = static_cast<UnimplementedSlot*>(calloc(size_t(slots ? slots : 1), sizeof(UnimplementedSlot)));
  if (!recs) {
    vd_log_error("zek: out of memory\n");
    stop();
  }
  g_recs = recs;  // only the last vtable's slots are reported
  g_nrecs = slots;
  int filled = 0;
  for (int i = 0; i < slots; i++) {
    if (load_word(vtable + 4u * uint32_t(i)) != 0) continue;
    recs[i] = {class_name, i, arg_counts ? int32_t(arg_counts[i]) : -1, 0};
    qvvk_vtable_set(vtable, i, unimplemented, class_name, "<unimplemented slot>", &recs[i]);
    filled++;
  }
  vd_log_info("  %s: %d of %d vtable slots implemented, %d left reporting by index\n", class_name, slots - filled,
              slots, filled);
}

void qvvk_vtable_permissive(int on) { g_permissive = on ? 1 : 0; }

void qvvk_vtable_permissive_report() {
  if (!g_permissive || !g_recs) return;
  vd_log_info("\nqvVk: PERMISSIVE MODE ignored these slots -- the frame below was produced WITHOUT them:\n");
  // Slots ignored 3 times and once give 2 distinct slots and 4 calls.
  int distinct = 0;
  unsigned long calls = 0;
  for (int i = 0; i < g_nrecs; i++) {
    if (g_recs[i].ignored == 0) continue;
    vd_log_info("        slot %3d  x%lu\n", g_recs[i].slot, (unsigned long)g_recs[i].ignored);
    distinct++;
    calls += g_recs[i].ignored;
  }
  if (distinct == 0)
    vd_log_info("        (none -- every slot the engine asked for was implemented)\n");
  else
    vd_log_info("      %d distinct slot(s), %lu call(s). Anything drawn is missing whatever these do.\n", distinct,
                calls);
}

// --- Registry ---

int zek_register_class(ZekClass* cls) {
  if (g_registering) {
    vd_log_error("zek: %s cannot be registered while %s is mid-registration -- the hooks libQVCore calls back carry "
                 "no class identity, so this must be sequential.\n",
                 cls->name, g_registering->name);
    stop();
  }
  uint32_t reg = zek_export(kCore, kZekRegisterExport);
  if (reg == 0) missing_export(kCore, kZekRegisterExport);
  cls->meta_slot = guest_malloc(4);
  if (cls->meta_slot == 0) return 0;
  // Cleared first, so that a non-zero word after the guest call shows that the engine filled it
  // in.
  store_word(cls->meta_slot, 0);
  uint32_t name = zek_guest_str(cls->name);
  g_registering = cls;
  uint32_t parent_register = 0, parent_meta = 0;
  // The parent's hooks are found by export name or, when no name is given, by linked address. A
  // missing export stops the run, while an address that cannot be mapped returns 0, with
  // g_registering cleared so that another registration can start.
  if (cls->parent_register_export) {
    parent_register = zek_export(cls->parent_module, cls->parent_register_export);
    if (parent_register == 0) missing_export(cls->parent_module, cls->parent_register_export);
    parent_meta = zek_export(cls->parent_module, cls->parent_meta_export);
    if (parent_meta == 0) missing_export(cls->parent_module, cls->parent_meta_export);
  } else {
    parent_register = zek_lifted(cls->parent_module, cls->parent_register_linked);
    parent_meta = zek_lifted(cls->parent_module, cls->parent_meta_linked);
    if (parent_register == 0 || parent_meta == 0) {
      vd_log_error("zek: cannot map %s's parent hooks (linked 0x%08x / 0x%08x) -- is the module loaded?\n  "
                   "Registration on a NULL parent would be accepted here and fail much later inside libQVCore.\n",
                   cls->name, cls->parent_register_linked, cls->parent_meta_linked);
      g_registering = nullptr;
      return 0;
    }
  }
  // The hooks keep cls as their context, so it must stay alive at the same address after this
  // function returns.
  uint32_t meta_safe = x86_native_callback(hook_get_class_meta_safe, cls->name, "getClassMetaSafe", cls);
  uint32_t vtable_hook =
      cls->abstract ? 0 : x86_native_callback(hook_retrieve_vtable, cls->name, "retrieveVTablePointer", cls);
  uint32_t init_hook = x86_native_callback(hook_register_initialize, cls->name, "zekRegisterInitialize", cls);
  // This is the export's own parameter order, args[0] being its first. The abstract flag takes a
  // full 32-bit word like the others.
  const uint32_t args[11] = {cls->abstract ? 1u : 0u, cls->meta_slot, parent_register, parent_meta, meta_safe, name,
                             cls->instance_size,      vtable_hook,    init_hook,       0,           0};
  zek_call_cdecl(reg, args, 11);
  // Cleared before the result is judged, so a failed registration does not block the next one.
  g_registering = nullptr;
  uint32_t meta = load_word(cls->meta_slot);
  if (meta != 0) {
    vd_log_info("  zek: registered %-22s meta=0x%08x size=0x%-4x %s\n", cls->name, meta, cls->instance_size,
                cls->abstract ? "(abstract)" : "");
    return 1;
  }
  vd_log_error("zek: qvZekRegister returned without filling in %s's meta slot.\n  The class is NOT registered. "
               "Nothing downstream of this may be treated as working.\n",
               cls->name);
  return 0;
}

// Makes an abstract engine class resolve to a host class by replacing the resolver in its meta
// object. The first argument is the address of the slot that holds the meta, not the meta itself.
// Both classes must be registered first, or a slot still reads 0 and nothing is bound.
int zek_bind_implementation(uint32_t abstract_meta_slot, ZekClass* cls) {
  uint32_t abstract_meta = load_word(abstract_meta_slot);
  uint32_t ours = cls->meta_slot ? load_word(cls->meta_slot) : 0;
  if (abstract_meta == 0 || ours == 0) {
    vd_log_error("zek: cannot bind -- abstract meta %s, our meta %s\n", abstract_meta ? "ok" : "NULL",
                 ours ? "ok" : "NULL");
    return 0;
  }
  uint32_t thunk = x86_native_callback(hook_get_class_meta_safe, cls->name, "getClassMetaSafe(bound)", cls);
  store_word(abstract_meta + kMetaResolver, thunk);
  vd_log_info("  zek: abstract meta 0x%08x now resolves to %s\n", abstract_meta, cls->name);
  return 1;
}

// Calls the export with meta as the object and pool as the one argument; the local's address
// serves as a one-element list.
uint32_t zek_create_instance(uint32_t meta, uint32_t pool) {
  uint32_t create = zek_export(kCore, kZekCreateInstanceExport);
  if (create == 0) missing_export(kCore, kZekCreateInstanceExport);
  return zek_call_this(create, meta, &pool, 1);
}

// --- Probe ---

int qvvk_zek_probe_arm() {
  // The result is 0 when armed and 1 when not, the reverse of zek_register_class.
  uint32_t create = zek_export(kCore, kZekCreateInstanceExport);
  if (create == 0) {
    vd_log_error("probe: libQVCore does not export createInstance; cannot arm\n");
    return 1;
  }
  x86_at_first_call(create, probe_trigger,
                    "the engine's first createInstance -- proof that pools and ZEK are up, which is when a host "
                    "class may register");
  vd_log_info("probe: armed on qvMetaObject::createInstance 0x%08x\n", create);
  return 0;
}

// Gives -1 until the armed probe has run, then its number of failures, 0 being a pass.
int qvvk_zek_probe_result() { return int(g_probe_rc); }

// Returns the number of failures. A failed registration or a null object ends it early, as the
// later checks would have no object to read.
int qvvk_zek_probe() {
  // Slots grouped by result and by how many arguments their body pops; a wrong group would shift
  // the engine's stack when the slot is called.
  static const int kRet0[] = {0, 2, 8, 9, 10, 12, 13, 14, 15, 16};
  static const int kRet1[] = {1, 3, 4, 7, 11, 17, 18};
  static const int kTrue1[] = {5, 6};
  vd_log_info("\n=== ZEK host-class probe (C008: is the mechanism EXERCISED?) ===\n");
  g_probe = ZekClass{};
  g_probe.name = "qvVkProbe";
  g_probe.instance_size = kProbeInstanceSize;
  g_probe.parent_module = kCore;
  g_probe.parent_register_export = kQvObjectRegisterExport;
  g_probe.parent_meta_export = kQvObjectMetaExport;
  g_probe.vtable_slots = kProbeSlots;
  uint32_t vt = qvvk_vtable_new(g_probe.name, kProbeSlots);
  g_probe.vtable = vt;
  qvvk_vtable_set(vt, 0, probe_slot0, g_probe.name, "slot0", nullptr);
  qvvk_vtable_set(vt, 20, probe_get_class_meta, g_probe.name, "getClassMeta", nullptr);
  for (int s : kRet0) qvvk_vtable_set(vt, s, qv_ret0, g_probe.name, "qvObject:<ret>", nullptr);
  for (int s : kRet1) qvvk_vtable_set(vt, s, qv_ret1, g_probe.name, "qvObject:<ret 4>", nullptr);
  for (int s : kTrue1) qvvk_vtable_set(vt, s, qv_true1, g_probe.name, "qvObject:<return true>", nullptr);
  // Slots 0 to 18 and slot 20 are set by now, 20 of the 64, so the other 44 get the reporter.
  // Without argument counts, reaching one of them stops the run even in permissive mode.
  qvvk_vtable_fill_unimplemented(vt, g_probe.name, kProbeSlots, nullptr);
  if (!zek_register_class(&g_probe)) {
    vd_log_info("  FAIL  registration did not complete\n");
    return 1;
  }
  int fails = 0;
  uint32_t meta = load_word(g_probe.meta_slot);
  vd_log_info("  ok    meta object allocated            0x%08x\n", meta);
  // The size went in as args[6] of the register call, so reading it back checks that the engine
  // took the arguments in that order.
  uint32_t size = load_word(meta + kMetaInstanceSize);
  if (size == kProbeInstanceSize) {
    vd_log_info("  ok    meta+0x48 instance size       0x%x\n", size);
  } else {
    vd_log_info("  FAIL  meta+0x48 instance size       0x%08x, want 0x%x\n", size, kProbeInstanceSize);
    fails++;
  }
  uint8_t is_abstract = 0;
  guest_memory_try_read(meta + kMetaIsAbstract, &is_abstract, 1);
  if (is_abstract == 0) {
    vd_log_info("  ok    meta+0x1a isAbstract          0\n");
  } else {
    vd_log_info("  FAIL  meta+0x1a isAbstract          %u, want 0 (createInstance refuses an abstract meta)\n",
                unsigned(is_abstract));
    fails++;
  }
  uint32_t object = zek_create_instance(meta, 0);
  if (object == 0) {
    vd_log_info("  FAIL  createInstance returned NULL -- libQVCore declined to construct the class\n");
    return fails + 1;
  }
  vd_log_info("  ok    createInstance returned         0x%08x\n", object);
  // The first word of an object is its vtable pointer, so a match shows that the engine used the
  // address from hook_retrieve_vtable.
  uint32_t vptr = load_word(object);
  if (vptr == vt) {
    vd_log_info("  ok    object vptr == our vtable      0x%08x\n", vptr);
  } else {
    vd_log_info("  FAIL  object vptr 0x%08x, want our vtable 0x%08x\n        libQVCore built something, but not with "
                "our vtable, so dispatch would not reach this host at all.\n",
                vptr, vt);
    fails++;
  }
  vd_log_info("  info  host vtable slots dispatched during construction: %d\n", g_ctor_ran);
  vd_log_info("  %s\n", fails == 0 ? "PROBE PASSED -- libQVCore constructs a host-defined class" : "PROBE FAILED");
  return fails;
}

namespace vd::native {

// Where the next guest call on this thread starts; 0 before its first one.
uint32_t zek_call_stack_top() { return t_call_sp; }

void class_registry_reset_for_tests() {
  // These two are thread-local, so the reset reaches just the calling thread, whose next guest
  // call allocates a new block.
  t_call_sp = 0;
  t_call_top = 0;
  g_nvt = 0;
  g_permissive = 0;
  g_registering = nullptr;
  g_recs = nullptr;  // still the context of the slots made with it, so never freed
  g_nrecs = 0;
  g_probe = ZekClass{};
  g_probe_rc = kProbeNotRun;
  g_ctor_ran = 0;
}

}  // namespace vd::native
