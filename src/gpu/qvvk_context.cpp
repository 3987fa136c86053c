// The substitution of the engine's visual context: arming on createInstance, the class
// record, the seeded vtable, registration and rebinding, and the slot utilities.
#include "gpu/qvvk_context.h"

#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/class_registry.h"
#include "guest/overrides.h"
#include "guest/write_watch.h"
#include "tarsel/log.h"

namespace vd::gpu {
namespace {

// Puts a host-implemented class in the place of the engine's visual context. qvvk_context_arm
// hangs a trigger on the engine's createInstance, and the trigger runs qvvk_context_install. That
// waits for the engine's class metas, builds a vtable from the parent's, adds the host's slot
// bodies, registers the class and binds the abstract classes to it. g_vk is the shared record, and
// its vtable must be set before any slot is installed. The other functions serve slot bodies:
// guest loads and stores, float arguments and fields, status returns and calls into the engine's
// own code.
constexpr char kCoreModule[] = "libQVCore.dll";

// Registration, binding and slot installation all receive this record's address, so it has static
// storage and must not move.
ZekClass g_vk{};
bool g_installed = false;
bool g_once[kOnceCount] = {};
QvvkFrameCalls g_calls{};

// The trigger body: asked again at every createInstance until it answers done.
int install_trampoline() { return qvvk_context_install(); }

// Copies the parent vtable (pure entries left 0) and clears the device slots.
void seed_vtable(uint32_t vtable, uint32_t parent, uint32_t pure) {
  int inherited = 0, still_pure = 0;
  for (int i = 0; i < kQvvkSlots; i++) {
    uint32_t entry = qvvk_load(parent + 4u * uint32_t(i));
    // An entry equal to the pure-virtual handler has no body worth inheriting, so it is counted
    // and not copied.
    if (entry == pure) {
      still_pure++;
      continue;
    }
    qvvk_store(vtable + 4u * uint32_t(i), entry);
    inherited++;
  }
  // Has to follow the copy, which would otherwise put the parent's device-touching bodies back.
  // The inherited count above still includes the slots cleared here.
  for (int slot : kQvvkDeviceSlots) qvvk_store(vtable + 4u * uint32_t(slot), 0);
  vd_log_info("  vtable seeded from qvDx8VisualContext 0x%08x: %d inherited, %d device-touching slots removed, %d "
              "still pure\n",
              parent, inherited, kQvvkDeviceSlotCount, still_pure);
}

// Reads the meta from its slot at each call and does not keep a value from install time.
void get_class_meta(X86pCpu* cpu) { zek_ret(cpu, qvvk_load(g_vk.meta_slot), 0); }

}  // namespace

// An unreadable address gives 0, the same as a stored 0; pass ok when the two must be told apart.
// ok may be null.
uint32_t qvvk_load(uint32_t address, bool* ok) {
  uint32_t value = 0;
  bool readable = guest_memory_try_read(address, &value, 4) != 0;
  if (ok) *ok = readable;
  return readable ? value : 0;
}

// The write watch sees the address and value before the write is tried, so it is told of stores
// that then fail. Returns 1 only when the value was written.
int qvvk_store(uint32_t address, uint32_t value) {
  vd_write_watch_store_check(address, value);
  return guest_memory_try_write(address, &value, 4) ? 1 : 0;
}

// Turns an address as linked in the graphics module into the address where it is loaded.
// qvvk_super treats a result of 0 as a module that is not loaded.
uint32_t qvvk_gfx(uint32_t linked) { return zek_lifted(kQvvkGfxModule, linked); }

// Answers true once for each valid id until the test reset, which lets a caller log something a
// single time. An id out of range answers false.
bool qvvk_first(QvvkOnce which) {
  if (which < 0 || which >= kOnceCount || g_once[which]) return false;
  g_once[which] = true;
  return true;
}

QvvkFrameCalls& qvvk_frame_calls_mut() { return g_calls; }
const QvvkFrameCalls& qvvk_frame_calls() { return g_calls; }
ZekClass* qvvk_class() { return &g_vk; }

// Resets host state only: a vtable already built in guest memory and any bindings already made are
// not undone.
void qvvk_reset_for_tests() {
  g_vk = ZekClass{};
  g_installed = false;
  memset(g_once, 0, sizeof g_once);
  g_calls = QvvkFrameCalls{};
}

}  // namespace vd::gpu

using namespace vd::gpu;

int qvvk_context_arm() {
  uint32_t create = zek_export(kCoreModule, kZekCreateInstanceExport);
  if (create == 0) {
    vd_log_error("qvVk: libQVCore does not export createInstance; cannot arm the substitution.\n");
    return 1;
  }
  x86_at_first_call(create, install_trampoline,
                    "the engine's first createInstance -- when pools and ZEK are up, which is when qvVisualContext "
                    "may be rebound");
  vd_log_info("qvVk: substitution armed on qvMetaObject::createInstance 0x%08x\n", create);
  return 0;
}

int qvvk_context_install() {
  // Once the substitution has been started, later calls stop here, so the class is not built or
  // registered twice.
  if (g_installed) return 1;
  if (zek_module_base(kQvvkGfxModule) == 0) {
    vd_log_warn("qvVk: %s is not loaded; nothing was substituted.\n", kQvvkGfxModule);
    return 1;
  }
  bool mapped = false;
  uint32_t dx8_meta = qvvk_load(qvvk_gfx(qvvk_linked::kDx8VisualContextMeta), &mapped);
  // An unreadable or zero meta means the engine has not registered the class yet. g_installed is
  // still false on this path and the next, so a later call looks again.
  if (!mapped || dx8_meta == 0) return 0;
  uint32_t visual_meta = qvvk_load(qvvk_gfx(qvvk_linked::kVisualContextMeta));
  if (visual_meta == 0) return 0;

  // Set before the work starts, so a failure further down is final and is not repeated at the next
  // createInstance.
  g_installed = true;
  vd_log_info("\n=== qvVkVisualContext: substituting the renderer ===\n\n");
  vd_log_info("  qvVisualContext meta            0x%08x\n", visual_meta);

  uint32_t parent = qvvk_gfx(qvvk_linked::kDx8Vtable);
  uint32_t pure = qvvk_gfx(qvvk_linked::kPureVirtual);
  uint8_t probe = 0;
  // Probes the first and last byte of the parent table as well as the pure-virtual handler.
  // qvvk_load turns unreadable memory into 0, so without this an unmapped table would be copied as
  // empty entries.
  if (parent == 0 || pure == 0 || !guest_memory_try_read(parent, &probe, 1) ||
      !guest_memory_try_read(parent + 4u * kQvvkSlots - 1, &probe, 1) || !guest_memory_try_read(pure, &probe, 1)) {
    vd_log_error("qvVk: cannot map qvDx8VisualContext's vtable\n");
    return 1;
  }

  uint32_t vtable = qvvk_vtable_new(kQvvkClassName, kQvvkSlots);
  g_vk = ZekClass{};
  g_vk.name = kQvvkClassName;
  g_vk.instance_size = kQvvkInstanceSize;
  g_vk.abstract = 0;
  g_vk.parent_module = kQvvkGfxModule;
  // The parent's functions are given as linked addresses together with the module name, while
  // vtable below is an address in guest memory.
  g_vk.parent_register_linked = qvvk_linked::kParentRegister;
  g_vk.parent_meta_linked = qvvk_linked::kParentMeta;
  g_vk.vtable = vtable;
  g_vk.vtable_slots = kQvvkSlots;
  seed_vtable(vtable, parent, pure);

  // Host bodies go in after seeding, which would overwrite them, and before the unimplemented
  // slots are filled, so that the filler comes last.
  qvvk_slot(20, get_class_meta, "getClassMeta");
  qvvk_install_lifecycle();
  qvvk_install_frame();
  qvvk_vtable_fill_unimplemented(vtable, kQvvkClassName, kQvvkSlots, kQvvkSlotArgs);

  if (!zek_register_class(&g_vk)) {
    vd_log_error("qvVk: registration failed; NOTHING was substituted.\n");
    return 1;
  }

  static const struct {
    const char* name;
    uint32_t meta_slot;
  } kAbstract[] = {{"qvVisualContext", qvvk_linked::kVisualContextMeta},
                   {"qvDxVisualContext", qvvk_linked::kDxVisualContextMeta},
                   {"qvDx8VisualContext", qvvk_linked::kDx8VisualContextMeta}};
  int rebound = 0;
  for (const auto& a : kAbstract) {
    uint32_t slot = qvvk_gfx(a.meta_slot);
    // Each class is judged by itself: one whose meta is still 0 is skipped and the others are
    // still bound. A single success is enough to go on.
    if (qvvk_load(slot) != 0 && zek_bind_implementation(slot, &g_vk)) {
      vd_log_info("  %-20s -> qvVkVisualContext\n", a.name);
      rebound++;
    } else {
      vd_log_info("  %-20s not registered yet -- NOT rebound\n", a.name);
    }
  }
  if (rebound == 0) {
    vd_log_warn("qvVk: nothing was rebound; the engine will build its DirectX context as before.\n");
    return 1;
  }
  vd_log_info("  qvVisualContext now resolves to qvVkVisualContext.\n  From here the engine dispatches into this host, "
              "and every slot it needs that is\n  unimplemented reports its INDEX -- that list IS the renderer's work "
              "queue.\n\n");
  return 0;
}

// Takes the table from g_vk, so it may only be used once qvvk_context_install has stored the
// vtable there.
void qvvk_slot(int slot, void (*body)(X86pCpu*), const char* slot_name) {
  qvvk_vtable_set(g_vk.vtable, slot, body, kQvvkClassName, slot_name, &g_vk);
}

// Meant for the entry of a slot body, where esp points at the return address: argument 0 is at esp
// + 4 and argument 2 at esp + 12. The bits are copied, not converted, so 0x3F800000 reads as 1.0.
float qvvk_argf(const X86pCpu* cpu, int index) {
  uint32_t bits = qvvk_load(cpu->esp + 4u + 4u * uint32_t(index));
  float value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

float qvvk_fieldf(uint32_t object, uint32_t offset) {
  uint32_t bits = qvvk_load(object + offset);
  float value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

namespace {
// Two loads: the linked location holds a pointer, and the status value is what it points to. A
// null pointer gives 0.
uint32_t status_through(uint32_t pointer_linked) {
  uint32_t pointer = qvvk_load(qvvk_gfx(pointer_linked));
  return pointer ? qvvk_load(pointer) : 0;
}
}  // namespace

uint32_t qvvk_status_ok() { return status_through(qvvk_linked::kStatusOkPointer); }
uint32_t qvvk_status_fail() { return status_through(qvvk_linked::kStatusFailPointer); }

// The status goes to the caller's memory at out, and the value returned is out itself. A null out
// skips the store, but the call still returns.
void qvvk_ret_status(X86pCpu* cpu, uint32_t out, uint32_t status, int arg_count) {
  if (out != 0) qvvk_store(out, status);
  zek_ret(cpu, out, arg_count);
}

// Calls the engine's body by its linked address and not through the vtable, so a slot that
// replaced the body can still reach the original. It passes on the same ecx and copies the
// arguments from the guest stack. Too many arguments or an unloaded module gives 0 without a call,
// and a negative count is taken as none.
uint32_t qvvk_super(X86pCpu* cpu, uint32_t linked, int arg_count) {
  if (arg_count > kQvvkSuperMaxArgs) {
    vd_log_error("qvVk: qvvk_super(0x%08x) with %d arguments, more than it can forward. Refusing rather than "
                 "truncating.\n",
                 linked, arg_count);
    return 0;
  }
  uint32_t body = qvvk_gfx(linked);
  if (body == 0) {
    vd_log_error("qvVk: cannot map the engine body at linked 0x%08x -- %s is not loaded. The slot that super-called "
                 "it has no answer to give.\n",
                 linked, kQvvkGfxModule);
    return 0;
  }
  uint32_t args[kQvvkSuperMaxArgs] = {};
  int count = arg_count < 0 ? 0 : arg_count;
  for (int i = 0; i < count; i++) args[i] = qvvk_load(cpu->esp + 4u + 4u * uint32_t(i));
  return zek_call_this(body, cpu->ecx, args, count);
}
