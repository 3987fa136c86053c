// Bridge into the guest engine's class registry: host-defined engine classes whose vtables
// live in guest memory and whose slots are thunks to host functions, rebinding of abstract
// engine metas to such classes, instance creation, and the toolkit host classes need:
// module bases, exports and relocation of linked engine addresses, host-to-guest calls
// (cdecl, stdcall, thiscall) on a private guest stack, slot bodies, native vtables whose
// unwritten slots stop the run by name (or, in permissive mode, return 0), and the ZEK
// probe (--zek-probe). Everything runs on the guest thread holding the guest lock.
//
// The private call stack: a 256 KiB guest-heap block per guest thread, taken at its first
// call and kept; each call takes its arguments at the current top and moves the top 8 KiB
// below them while it runs, so a nested call (a callback into the host that calls guest
// code again) lies below. One block per thread, because the guest lock can change hands
// during a call and a shared block would then be written by two threads at once.
#pragma once
#include <cstdint>

struct X86pCpu;

struct ZekClass;
typedef void (*ZekInitializeFn)(ZekClass* cls);

struct ZekClass {
  const char* name;
  uint32_t instance_size;
  uint32_t abstract;
  const char* parent_module;
  const char* parent_register_export;  // null: the linked addresses below are used
  const char* parent_meta_export;
  uint32_t parent_register_linked;
  uint32_t parent_meta_linked;
  uint32_t meta_slot;  // guest dword the registry fills with the meta; made by registration
  uint32_t vtable;
  uint32_t vtable_slots;
  ZekInitializeFn initialize;
};

inline constexpr uint32_t kZekLinkedBase = 0x10000000;
inline constexpr uint32_t kZekCallStackBytes = 0x40000;
inline constexpr uint32_t kZekCallStackTopOffset = 0x3FFC0;
inline constexpr uint32_t kZekNestedGap = 0x2000;
inline constexpr int kZekVtableMax = 8;
inline constexpr uint32_t kMetaIsAbstract = 0x1A;
inline constexpr uint32_t kMetaResolver = 0x3C;
inline constexpr uint32_t kMetaInstanceSize = 0x48;

extern const char kZekRegisterExport[];
extern const char kZekCreateInstanceExport[];
extern const char kQvObjectRegisterExport[];
extern const char kQvObjectMetaExport[];

// --- Modules ---
uint32_t zek_module_base(const char* module);
uint32_t zek_export(const char* module, const char* name);
// As zek_export; a missing result stops the run.
uint32_t zek_export_req(const char* module, const char* name);
uint32_t zek_lifted(const char* module, uint32_t linked);
// A guest-heap copy of the text; no guest memory stops the run.
uint32_t zek_guest_str(const char* text);

// --- Host-to-guest calls (the callee's EAX) ---
uint32_t zek_call_cdecl(uint32_t fn, const uint32_t* args, int count);
uint32_t zek_call_stdcall(uint32_t fn, const uint32_t* args, int count);
uint32_t zek_call_this(uint32_t fn, uint32_t object, const uint32_t* args, int count);

// --- Slot bodies ---
void zek_ret(X86pCpu* cpu, uint32_t value, int arg_count);
void qv_ret0(X86pCpu* cpu);
void qv_ret1(X86pCpu* cpu);
void qv_true1(X86pCpu* cpu);

// --- Native vtables ---
uint32_t qvvk_vtable_new(const char* class_name, int slots);
uint32_t qvvk_vtable_set(uint32_t vtable, int slot, void (*fn)(X86pCpu*), const char* class_name,
                         const char* slot_name, void* context);
void qvvk_vtable_fill_unimplemented(uint32_t vtable, const char* class_name, int slots, const int8_t* arg_counts);
void qvvk_vtable_permissive(int on);
void qvvk_vtable_permissive_report();

// --- Registry ---
int zek_register_class(ZekClass* cls);
int zek_bind_implementation(uint32_t abstract_meta_slot, ZekClass* cls);
uint32_t zek_create_instance(uint32_t meta, uint32_t pool);

// --- Probe ---
int qvvk_zek_probe_arm();
int qvvk_zek_probe_result();
// Runs the probe now (what the first-call trigger does): the number of failures.
int qvvk_zek_probe();

namespace vd::native {
// The private call stack's current top (0 before the first call).
uint32_t zek_call_stack_top();
// Forgets the bridge's state (tests only; guest memory is not released).
void class_registry_reset_for_tests();
}  // namespace vd::native
