// The DirectInput roots and their device enumeration (see dinput_roots.h).
#include "input/dinput_roots.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "input/dinput_common.h"
#include "input/dinput_device.h"
#include "input/host_pads.h"
#include "input/input_services.h"
#include "guest/diag_dump.h"
#include "guest/guest_heap.h"
#include "guest/host_imports.h"
#include "guest/modules.h"
#include "guest/thunks.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"

namespace vd::input {
namespace {

constexpr uint32_t kPadDevType = 0x10115;
constexpr uint32_t kClassGameCtrl = 4;

// Each root is made once, on the first successful create, and then handed to every later caller.
// Both addresses are 0 until needed.
struct Root {
  uint32_t object = 0;
  uint32_t instance = 0;  // the one DIDEVICEINSTANCEA handed to callbacks
  uint64_t creates = 0;
};
Root g_di7;
Root g_di8;

// One distinct EnumDevices call, keyed by type, flags and callback. Repeats only raise calls, so
// offered_first keeps the number from the first one.
struct Signature7 {
  uint32_t type, flags, callback;
  uint32_t calls;
  int32_t offered_first;
};
Signature7 g_enum7[kEnumSignatureMax];
int g_nenum7 = 0;

// As Signature7, but with first, last and total kept apart, because the number of connected pads
// can change between calls. No pad at first and two on the next call gives first 0, last 2, total
// 2.
struct Signature8 {
  uint32_t devclass, flags, callback;
  uint32_t calls;
  uint32_t total;
  int32_t first, last;
};
Signature8 g_enum8[kEnumSignatureMax];
int g_nenum8 = 0;

// Indexed directly by kind, so only keyboard (1) and mouse (2) may be counted here; a gamepad's 3
// would lie past the end.
uint64_t g_handed[3];  // DirectInput 7 devices handed out, by kind

// A live reference to the count, the second word of the guest object. The object must already
// exist, as nothing here checks the address.
uint32_t& count_word(uint32_t object) { return *reinterpret_cast<uint32_t*>(g_guest_memory_base + object + 4); }

// The caller chooses the text for an unnamed callback: the log lines pass a phrase, the exit
// reports an empty string.
const char* callback_name(uint32_t callback, const char* none) {
  const char* name = x86_native_name_at(callback);
  return name ? name : none;
}

const char* type_name7(uint32_t type) {
  static const char* const kNames[5] = {"ALL", "DEVICE", "MOUSE", "KEYBOARD", "JOYSTICK"};
  // Only the low byte is the device type in DirectInput 7; higher bytes carry the subtype. So
  // 0x303 is named KEYBOARD.
  return (type & 0xFF) <= 4 ? kNames[type & 7] : "(unknown)";
}

const char* class_name8(uint32_t devclass) {
  static const char* const kNames[5] = {"ALL", "DEVICE", "POINTER", "KEYBOARD", "GAMECTRL"};
  // The whole value is compared, unlike in type_name7: DirectInput 8 takes either a class (0 to 4)
  // or a device type here, and its device types start above 4.
  return devclass <= 4 ? kNames[devclass] : "(device type, not a class)";
}

// --- Methods common to both roots ---

void m_query_interface(X86pCpu* cpu) {
  uint32_t out = win_arg(cpu, 3);
  if (out) win_store32(out, win_arg(cpu, 1), "IDirectInput::QueryInterface ppvObj");
  win_ret(cpu, kDiOk, 3);
}

void m_add_ref(X86pCpu* cpu) {
  uint32_t object = win_arg(cpu, 1);
  // Argument 1 is the object itself, and the count given to win_ret includes it; that is why a
  // method with no parameters of its own returns with 1.
  uint32_t n = win_load32(object + 4, "IDirectInput::AddRef this") + 1;
  win_store32(object + 4, n, "IDirectInput::AddRef this");
  win_ret(cpu, n, 1);
}

void m_release(X86pCpu* cpu) {
  uint32_t object = win_arg(cpu, 1);
  uint32_t n = win_load32(object + 4, "IDirectInput::Release this");
  // The count stops at 0 instead of wrapping. Reaching 0 frees nothing, so the root's address
  // stays usable and a later create hands out the same object.
  if (n > 0) --n;
  win_store32(object + 4, n, "IDirectInput::Release this");
  win_ret(cpu, n, 1);
}

void m_run_control_panel(X86pCpu* cpu) { win_ret(cpu, kDiOk, 3); }
void m_initialize(X86pCpu* cpu) { win_ret(cpu, kDiOk, 3); }

[[noreturn]] void m_unimplemented7(X86pCpu*) {
  // The slot's name arrives as the callback context that build attached to the thunk, which lets
  // one body serve several slots and still say which was called.
  const char* name = static_cast<const char*>(x86_callback_ctx());
  vd_log_error("\n*** DINPUT: IDirectInput7::%s was called, and is not implemented.\n    EnumDevices reports no "
               "devices, so nothing should have a device to ask about --\n    reaching this means that assumption is "
               "wrong. See src/input/dinput_roots.\n",
               name ? name : "(unknown slot)");
  x86_diag_dump();
  abort();
}

[[noreturn]] void m_unimplemented8(X86pCpu*) {
  // Serves three slots of the version 8 vtable; the context names the one that was reached before
  // the process is stopped.
  const char* name = static_cast<const char*>(x86_callback_ctx());
  vd_log_error("\n*** DINPUT8: IDirectInput8::%s was called, and is not implemented.\n    EnumDevices reports no "
               "devices, so nothing should have a device to ask about --\n    reaching this means the game wants one "
               "anyway, and THAT is the work item.\n    See src/input/dinput_roots and issue #32.\n",
               name ? name : "(unknown slot)");
  x86_diag_dump();
  abort();
}

// The instance record of a root, made on first need; 0 when the heap has none.
uint32_t instance_record(Root& root) {
  // A failed allocation leaves 0 behind, so the next enumeration tries again.
  if (!root.instance) root.instance = guest_malloc(kDeviceInstanceSize);
  return root.instance;
}

void fill_instance(uint32_t record, const uint8_t instance[16], const uint8_t product[16], uint32_t type,
                   const char* name) {
  // The record is built on the host and copied out whole, so fields not set here are zero and
  // nothing from the previous device remains. The layout is DIDEVICEINSTANCEA's: GUIDs at 4 and
  // 20, type at 36, names at 40 and 300. Each name is cut to 259 characters and a terminator.
  uint8_t r[kDeviceInstanceSize] = {};
  uint32_t size = kDeviceInstanceSize;
  memcpy(r, &size, 4);
  memcpy(r + 4, instance, 16);
  memcpy(r + 20, product, 16);
  memcpy(r + 36, &type, 4);
  snprintf(reinterpret_cast<char*>(r + 40), 260, "%s", name);
  snprintf(reinterpret_cast<char*>(r + 300), 260, "%s", name);
  win_copy_out(record, r, sizeof r, "IDirectInput::EnumDevices instance");
}

// --- IDirectInput7 ---

uint32_t create_device(uint32_t guid, uint32_t out, uint32_t outer, const char* method) {
  if (!out) return kEInvalidArg;
  // The result is cleared before the other checks, so every failure after this point leaves the
  // game a null device. A null out is refused first because there would be nowhere to store it.
  win_store32(out, 0, "IDirectInput7::CreateDevice lplpDevice");
  if (outer || !guid) return kEInvalidArg;
  uint32_t kind = dinput_guid_kind(guid);
  if (kind == 0) {
    uint8_t g[16];
    win_copy_in(g, guid, 16, "IDirectInput7::CreateDevice rguid");
    // The first GUID field lies low byte first in memory, so its bytes are printed from 3 down to
    // 0 to read in the usual order.
    vd_log_info("DINPUT: %s for {%02X%02X%02X%02X-...} -- not the system keyboard or mouse, and this host enumerates "
                "nothing else, so there is no device to open.\n",
                method, g[3], g[2], g[1], g[0]);
    return kDiErrDeviceNotReg;
  }
  uint32_t device = dinput_device_new(kind);
  if (!device) return kEOutOfMemory;
  // The message appears only for the first device of each kind; later ones are just counted.
  if (g_handed[kind]++ == 0)
    vd_log_info("DINPUT: %s handed the engine the system %s at 0x%08x -- the DirectInput 7 path now serves the same "
                "devices as the DirectInput 8 one.\n",
                method, kind == kDeviceKeyboard ? "keyboard" : "mouse", device);
  win_store32(out, device, "IDirectInput7::CreateDevice lplpDevice");
  return kDiOk;
}

void m7_create_device(X86pCpu* cpu) {
  // All the work is in create_device. The two methods differ only in where their arguments lie.
  win_ret(cpu, create_device(win_arg(cpu, 2), win_arg(cpu, 3), win_arg(cpu, 4), "CreateDevice"), 4);
}

void m7_create_device_ex(X86pCpu* cpu) {
  // CreateDeviceEx has an interface id as argument 3, which moves the out pointer and the outer
  // object one place along from CreateDevice.
  win_ret(cpu, create_device(win_arg(cpu, 2), win_arg(cpu, 4), win_arg(cpu, 5), "CreateDeviceEx"), 5);
}

void m7_enum_devices(X86pCpu* cpu) {
  uint32_t type = win_arg(cpu, 2), callback = win_arg(cpu, 3), pv_ref = win_arg(cpu, 4), flags = win_arg(cpu, 5);
  if (!callback) return win_ret(cpu, kEInvalidArg, 5);
  // Only the low byte selects what is offered, while the signature search below compares the whole
  // value; two types that differ in the higher bytes offer the same devices but get separate
  // entries.
  uint32_t t = type & 0xFF;
  int offered = 0;
  // The record is fetched only for requests that can match: all, mouse or keyboard. A joystick
  // request, or a heap with no room, ends with nothing offered and still returns success.
  uint32_t record = (t == 0 || t == 2 || t == 3) ? instance_record(g_di7) : 0;
  if (record) {
    bool go_on = true;
    if (t == 0 || t == 3) {
      fill_instance(record, kGuidSysKeyboard, kGuidSysKeyboard, 0x303, "Keyboard");
      // The keyboard comes first, and a zero from the callback ends the enumeration before the
      // mouse. The device that was refused still counts: type 0 offers 2 devices if the callback
      // goes on and 1 if it stops at the keyboard.
      go_on = dinput_call_enum_callback(cpu, callback, record, pv_ref) != 0;
      ++offered;
    }
    if (go_on && (t == 0 || t == 2)) {
      fill_instance(record, kGuidSysMouse, kGuidSysMouse, 0x102, "Mouse");
      dinput_call_enum_callback(cpu, callback, record, pv_ref);
      ++offered;
    }
  }
  for (int i = 0; i < g_nenum7; ++i) {
    Signature7& s = g_enum7[i];
    // The bookkeeping comes after the callbacks, so it can only affect the log and the report, not
    // what the game was offered.
    if (s.type == type && s.flags == flags && s.callback == callback) {
      ++s.calls;
      return win_ret(cpu, kDiOk, 5);
    }
  }
  // With the table full, a new signature is neither stored nor logged, but its callbacks have
  // already run as usual.
  if (g_nenum7 == kEnumSignatureMax) return win_ret(cpu, kDiOk, 5);
  g_enum7[g_nenum7++] = {type, flags, callback, 1, offered};
  vd_log_info("DINPUT: EnumDevices(devType=%u %s, flags=0x%x) offered %d device(s) to the callback at 0x%08x (%s).\n",
              type, type_name7(type), flags, offered, callback, callback_name(callback, "in no body this host can name"));
  if (offered == 0)
    vd_log_info("  NONE matched that device class. This host serves the system keyboard and mouse only, so a request "
                "for joysticks finds nothing -- and that is a missing subsystem, not an empty machine. See issue "
                "#32.\n");
  win_ret(cpu, kDiOk, 5);
}

void m7_get_device_status(X86pCpu* cpu) {
  uint32_t guid = win_arg(cpu, 2);
  if (!guid) return win_ret(cpu, kEInvalidArg, 2);
  // Only the system keyboard and mouse count as attached on this root; any other GUID gets
  // kDiNoEffect, which is not an error code.
  win_ret(cpu, dinput_guid_kind(guid) ? kDiOk : kDiNoEffect, 2);
}

// --- IDirectInput8 ---

void m8_create_device(X86pCpu* cpu) {
  uint32_t guid = win_arg(cpu, 2), out = win_arg(cpu, 3), outer = win_arg(cpu, 4);
  if (!out) return win_ret(cpu, kEInvalidArg, 4);
  // Cleared early, so each later refusal, whether for a bad argument, an unknown GUID or lack of
  // memory, leaves a null device.
  win_store32(out, 0, "IDirectInput8::CreateDevice lplpDevice");
  if (!guid || outer) return win_ret(cpu, kEInvalidArg, 4);
  uint32_t kind = dinput_guid_kind(guid);
  uint8_t g[16];
  // The system lookup takes the guest address, but the pad lookups and the text formatter need the
  // 16 bytes on the host, hence the copy.
  win_copy_in(g, guid, 16, "IDirectInput8::CreateDevice rguid");
  uint32_t device = 0;
  if (kind) {
    // System GUIDs are tried first; only a GUID that is neither keyboard nor mouse is matched
    // against the connected pads.
    device = dinput_device_new(kind);
  } else if (dinput_pad_for_guid(g) >= 0) {
    device = dinput_device_new_pad(g);
  } else {
    char text[48];
    dinput_guid_text(g, text, sizeof text);
    vd_log_info("DINPUT8: CreateDevice(%s) -- not the system keyboard or mouse, and no enumerated device can match it "
                "because EnumDevices reports none.\n",
                text);
    return win_ret(cpu, kDiErrDeviceNotReg, 4);
  }
  // Both ways of making a device end here, and 0 from either is reported as lack of memory.
  if (!device) return win_ret(cpu, kEOutOfMemory, 4);
  win_store32(out, device, "IDirectInput8::CreateDevice lplpDevice");
  win_ret(cpu, kDiOk, 4);
}

void m8_enum_devices(X86pCpu* cpu) {
  uint32_t devclass = win_arg(cpu, 2), callback = win_arg(cpu, 3), pv_ref = win_arg(cpu, 4), flags = win_arg(cpu, 5);
  if (!callback) return win_ret(cpu, kEInvalidArg, 5);
  uint32_t return_address = win_return_address(cpu);
  // The inventory is brought up to date before it is counted, so that n describes the pads the
  // loop below is about to offer.
  dinput_pad_refresh();
  int n = dinput_pad_count();
  // Done before the loop, so a game controller enumeration is noted even when no pad is connected
  // and the callback never runs.
  if (devclass == kClassGameCtrl) {
    dinput8_controller_slots_set_manager(pv_ref);
    dinput8_hotplug_note_game_enumeration(callback, pv_ref, return_address);
  }
  int offered = 0;
  // Pads are offered for class 0 (all) and for game controllers. The system keyboard and mouse are
  // not enumerated on this root, even for class 0, though CreateDevice opens them by GUID.
  if (devclass == 0 || devclass == kClassGameCtrl) {
    uint32_t record = n > 0 ? instance_record(g_di8) : 0;
    // Slots can have gaps, so the loop walks slot numbers and stops once n pads were offered. With
    // pads in slots 0 and 2, n is 2: slot 1 has no GUID and is skipped, and the loop ends after
    // slot 2.
    for (int pad = 0; record && pad < kHostPadMax && offered < n; ++pad) {
      uint8_t instance[16], product[16];
      if (!dinput_pad_instance_guid(pad, instance) || !dinput_pad_product_guid(pad, product)) continue;
      const char* name = dinput_pad_name(pad);
      fill_instance(record, instance, product, kPadDevType, name ? name : "Gamepad");
      // Counted before the call, so the pad at which the callback stops is included.
      ++offered;
      if (dinput_call_enum_callback(cpu, callback, record, pv_ref) == 0) break;
    }
  }
  // Reported only after the loop, when the number offered is known; it can be below n if the
  // callback stopped early.
  if (devclass == kClassGameCtrl) dinput8_hotplug_enumerated(dinput_pad_generation(), n, offered);
  for (int i = 0; i < g_nenum8; ++i) {
    Signature8& s = g_enum8[i];
    // All three values must match; a known signature is updated silently, so the log line below
    // appears once per signature.
    if (s.devclass == devclass && s.flags == flags && s.callback == callback) {
      ++s.calls;
      s.last = offered;
      s.total += static_cast<uint32_t>(offered);
      return win_ret(cpu, kDiOk, 5);
    }
  }
  if (g_nenum8 == kEnumSignatureMax) return win_ret(cpu, kDiOk, 5);
  // The first call sets total, first and last alike to what it offered.
  g_enum8[g_nenum8++] = {devclass, flags, callback, 1, static_cast<uint32_t>(offered), offered, offered};
  const char* who = callback_name(callback, "in no body this host can name");
  if (offered >= 1)
    vd_log_info("DINPUT8: EnumDevices(class=%u %s, flags=0x%x) offered %d device(s) to the callback at 0x%08x (%s).\n",
                devclass, class_name8(devclass), flags, offered, callback, who);
  else
    vd_log_info("DINPUT8: EnumDevices(class=%u %s, flags=0x%x) found NO device to offer.\n  The protocol works -- the "
                "callback at 0x%08x (%s) would run once per device -- so this is an empty device list, not a missing "
                "one. For a gamepad class, plug one in; see src/input/host_pads.\n",
                devclass, class_name8(devclass), flags, callback, who);
  win_ret(cpu, kDiOk, 5);
}

void m8_get_device_status(X86pCpu* cpu) {
  uint32_t guid = win_arg(cpu, 2);
  if (!guid) return win_ret(cpu, kEInvalidArg, 2);
  if (dinput_guid_kind(guid)) return win_ret(cpu, kDiOk, 2);
  // Refreshed here so that a pad plugged in or pulled out since the last look gets a current
  // answer. The system devices are answered above and do not need it.
  dinput_pad_refresh();
  uint8_t g[16];
  win_copy_in(g, guid, 16, "IDirectInput8::GetDeviceStatus rguid");
  win_ret(cpu, dinput_pad_for_guid(g) >= 0 ? kDiOk : kDiNoEffect, 2);
}

// --- Vtables and objects ---

struct Slot {
  const char* name;
  HostImportFn fn;
};

// The guest calls by position, so the order must stay that of the IDirectInput7 interface, with
// CreateDeviceEx in the last slot.
const Slot kSlots7[kDirectInput7Slots] = {
    {"QueryInterface", m_query_interface},   {"AddRef", m_add_ref},
    {"Release", m_release},                  {"CreateDevice", m7_create_device},
    {"EnumDevices", m7_enum_devices},        {"GetDeviceStatus", m7_get_device_status},
    {"RunControlPanel", m_run_control_panel}, {"Initialize", m_initialize},
    {"FindDevice", m_unimplemented7},        {"CreateDeviceEx", m7_create_device_ex},
};

// Parallel to impl below: entry i of both describes slot i, so the two must be changed together
// and kept in interface order.
const char* const VT_NAME[kDirectInput8Slots] = {
    "QueryInterface",  "AddRef",     "Release",    "CreateDevice",           "EnumDevices",     "GetDeviceStatus",
    "RunControlPanel", "Initialize", "FindDevice", "EnumDevicesBySemantics", "ConfigureDevices",
};
const HostImportFn impl[kDirectInput8Slots] = {
    m_query_interface,   m_add_ref,      m_release,        m8_create_device, m8_enum_devices, m8_get_device_status,
    m_run_control_panel, m_initialize,   m_unimplemented8, m_unimplemented8, m_unimplemented8,
};

// The vtable of n slots from the two tables.
uint32_t build(const char* owner, const char* const* names, const HostImportFn* fns, int n) {
  // Guest pointers are 32 bits wide, so each slot takes 4 bytes whatever the host's pointer size.
  uint32_t vt = guest_malloc(4u * n);
  if (!vt) return 0;
  for (int i = 0; i < n; ++i) {
    // The name is passed twice, as the label and as the callback context that the unimplemented
    // bodies read back. The pointer is kept beyond this call, so names must be string literals or
    // live as long; the array that holds them need not.
    uint32_t thunk = x86_native_callback(fns[i], owner, names[i], const_cast<char*>(names[i]));
    win_store32(vt + 4u * i, thunk, "DirectInput root vtable");
  }
  return vt;
}

uint32_t make_root7() {
  const char* names[kDirectInput7Slots];
  HostImportFn fns[kDirectInput7Slots];
  // Splits the table of pairs into the two separate arrays that build takes. They can be locals
  // because build copies the pointers out of them.
  for (int i = 0; i < kDirectInput7Slots; ++i) names[i] = kSlots7[i].name, fns[i] = kSlots7[i].fn;
  uint32_t vt = build("IDirectInput7", names, fns, kDirectInput7Slots);
  // The object is allocated only when the vtable exists, so one check covers both failures.
  // Neither is survivable, since create has no path for a missing root.
  uint32_t object = vt ? guest_malloc(8) : 0;
  if (!object) {
    vd_log_error("DINPUT: no guest memory for the IDirectInput7 object\n");
    abort();
  }
  win_store32(object, vt, "IDirectInput7 object");
  // This first reference is the host's own. create adds one for the caller, so the count is 2
  // after the first successful call.
  win_store32(object + 4, 1, "IDirectInput7 object");
  return object;
}

uint32_t make_root8() {
  uint32_t vt = build("IDirectInput8", VT_NAME, impl, kDirectInput8Slots);
  uint32_t object = vt ? guest_malloc(8) : 0;
  if (!object) {
    vd_log_error("DINPUT8: no guest memory for the IDirectInput8 object\n");
    abort();
  }
  win_store32(object, vt, "IDirectInput8 object");
  // The count starts at 1 as in make_root7, with the caller's reference added by create.
  win_store32(object + 4, 1, "IDirectInput8 object");
  return object;
}

// The shared body of both entry points.
void create(X86pCpu* cpu, Root& root, bool eight) {
  uint32_t version = win_arg(cpu, 2), out = win_arg(cpu, 4), outer = win_arg(cpu, 5);
  const char* what = eight ? "DirectInput8Create ppvOut" : "DirectInputCreateEx ppvOut";
  // Aggregation is refused before a root is made or counted, and the caller's pointer is cleared
  // where there is one.
  if (outer) {
    if (out) win_store32(out, 0, what);
    return win_ret(cpu, kEInvalidArg, 5);
  }
  bool first = root.object == 0;
  // Only the first call builds the vtable and object; later ones hand out the same address
  // whatever version they ask for, as the version is only logged.
  if (first) root.object = eight ? make_root8() : make_root7();
  if (root.creates++ == 0) {
    if (eight)
      vd_log_info("DINPUT8: DirectInput8Create(version=0x%x) -> a native IDirectInput8 at 0x%08x. Input is no longer "
                  "disabled wholesale; connected gamepads are enumerated.\n",
                  version, root.object);
    else
      vd_log_info("DINPUT: DirectInputCreateEx(version=0x%x) -> a native IDirectInput7 at 0x%08x; its keyboard and "
                  "mouse read SDL's input, its pads the connected gamepads.\n",
                  version, root.object);
  }
  if (out) win_store32(out, root.object, what);
  // Each successful call adds a reference to the shared object: after three calls with no release
  // the count is 4, the host's own included.
  win_store32(root.object + 4, count_word(root.object) + 1, what);
  win_ret(cpu, kDiOk, 5);
}

const HostImport kDinputTable[] = {{"DirectInputCreateEx", 0, imp_DINPUT_DirectInputCreateEx}};
const HostImport kDinput8Table[] = {{"DirectInput8Create", 0, imp_DINPUT8_DirectInput8Create}};

}  // namespace

// Both return 0 until the matching create function has succeeded once.
uint32_t dinput7_root() { return g_di7.object; }
uint32_t dinput8_root() { return g_di8.object; }

void dinput_roots_reset_for_tests() {
  // Forgets the addresses without freeing guest memory, so the next create builds a new vtable and
  // object. The signature arrays keep their old contents, but with the counts at 0 these are never
  // read.
  g_di7 = Root{};
  g_di8 = Root{};
  g_nenum7 = g_nenum8 = 0;
  memset(g_handed, 0, sizeof g_handed);
}

}  // namespace vd::input

using namespace vd::input;

void imp_DINPUT_DirectInputCreateEx(X86pCpu* cpu) { create(cpu, g_di7, false); }

void imp_DINPUT8_DirectInput8Create(X86pCpu* cpu) { create(cpu, g_di8, true); }

void host_imports_register_dinput() { host_imports_register("DINPUT.dll", kDinputTable, 1); }

void host_imports_register_dinput8() { host_imports_register("DINPUT8.dll", kDinput8Table, 1); }

void dinput8_install() { x86_native_export("DINPUT8.DLL", "DirectInput8Create", imp_DINPUT8_DirectInput8Create); }

void dinput_report() {
  if (g_nenum7 == 0) {
    vd_log_info("  dinput: EnumDevices was never called, so no device list was even asked for.\n");
    return;
  }
  vd_log_info("  dinput: %d distinct EnumDevices call(s):\n", g_nenum7);
  for (int i = 0; i < g_nenum7; ++i) {
    // Entries appear in the order in which they were first seen. The offered number belongs to the
    // first call alone, while x gives how many calls matched.
    const Signature7& s = g_enum7[i];
    vd_log_info("        devType %u %-9s flags 0x%-4x  x%-5lu  offered %d  callback 0x%08x %s\n", s.type,
                type_name7(s.type), s.flags, static_cast<unsigned long>(s.calls), s.offered_first, s.callback,
                callback_name(s.callback, ""));
  }
}

void dinput8_report() {
  if (g_di8.creates == 0) {
    vd_log_info("  dinput8: DirectInput8Create was never called.\n");
    return;
  }
  if (g_nenum8 == 0) {
    vd_log_info("  dinput8: %lu DirectInput8Create call(s), and EnumDevices was never reached.\n",
                static_cast<unsigned long>(g_di8.creates));
    return;
  }
  vd_log_info("  dinput8: %lu DirectInput8Create call(s); %d distinct EnumDevices signature(s); %lu controller "
              "inventory generation admission(s):\n",
              static_cast<unsigned long>(g_di8.creates), g_nenum8,
              static_cast<unsigned long>(dinput8_hotplug_admissions()));
  for (int i = 0; i < g_nenum8; ++i) {
    // A first and last that differ mean the same request was offered a different number of pads at
    // different times; total sums over all its calls.
    const Signature8& s = g_enum8[i];
    vd_log_info("        class %u %-9s flags 0x%-4x  x%-5lu  offered %lu total (first %d, last %d)  callback 0x%08x "
                "%s\n",
                s.devclass, class_name8(s.devclass), s.flags, static_cast<unsigned long>(s.calls),
                static_cast<unsigned long>(s.total), s.first, s.last, s.callback, callback_name(s.callback, ""));
  }
}
