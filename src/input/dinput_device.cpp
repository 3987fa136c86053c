// DirectInput device objects: the registry, the vtable and the methods (see
// dinput_device.h). The state reads are in dinput_device_state.cpp.
#include "input/dinput_device.h"

#include <cstdlib>
#include <cstring>

#include "cpu/cpu.h"
#include "input/dinput_common.h"
#include "input/dinput_device_internal.h"
#include "input/host_pads.h"
#include "guest/diag_dump.h"
#include "guest/guest_heap.h"
#include "guest/thunks.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"

namespace vd::input {
namespace {

// Serves keyboard, mouse and gamepad objects that the game calls through a vtable in guest memory.
// A guest object is 8 bytes with the vtable address first; its state lives in a host record, which
// the methods find by looking up the object address in the registry. Creating a system device or a
// pad that is already registered returns the existing object with its count raised. SetDataFormat
// must give a size before Acquire can succeed. A gamepad is bound to a GUID and resolved to a host
// pad again at each use, so it can be lost between two calls.
constexpr char kOwner[] = "IDirectInputDevice8";
// The position is the vtable slot number, shared with kSlots and the unimplemented mask. The names
// also serve as the context of each thunk, so a moved entry would make the log name the wrong
// method.
const char* const VT_NAME[kDeviceVtableSlots] = {
    "QueryInterface",     "AddRef",           "Release",
    "GetCapabilities",    "EnumObjects",      "GetProperty",
    "SetProperty",        "Acquire",          "Unacquire",
    "GetDeviceState",     "GetDeviceData",    "SetDataFormat",
    "SetEventNotification", "SetCooperativeLevel", "GetObjectInfo",
    "GetDeviceInfo",      "RunControlPanel",  "Initialize",
    "CreateEffect",       "EnumEffects",      "GetEffectInfo",
    "GetForceFeedbackState", "SendForceFeedbackCommand", "EnumCreatedEffectObjects",
    "Escape",             "Poll",             "SendDeviceData",
    "EnumEffectsInFile",  "WriteEffectToFile", "BuildActionMap",
    "SetActionMap",       "GetImageInfo",
};

uint32_t g_vtable = 0;
// Holds pointers and not the records themselves, so growing the array does not move a record that
// a method is using. Entries are only appended, and stay until the test reset.
DInputDevice** g_devices = nullptr;
int g_ndevices = 0;
int g_capacity = 0;
bool g_reported = false;
bool g_data_said = false;
bool g_property_said = false;

// DirectInput passes its predefined properties as small integers where a GUID pointer would
// otherwise stand; this is DIPROP_RANGE.
constexpr uint32_t kPropRange = 4;

// A COM method receives its object as the first stack argument. The result is null for an address
// the registry does not know, so callers test it before use.
DInputDevice* self(X86pCpu* cpu) { return dinput_device_registry_find(win_arg(cpu, 1)); }

const char* kind_or_device(const DInputDevice* d) { return d ? dinput_device_kind_name(d->kind) : "device"; }

// Only a gamepad can be lost; the keyboard and mouse give false without being resolved. The
// argument must not be null.
bool pad_lost(const DInputDevice* d) {
  return d->kind == kDeviceGamepad && controller_instance_resolve(&d->pad) < 0;
}

void m_query_interface(X86pCpu* cpu) {
  uint32_t out = win_arg(cpu, 3);
  if (out) win_store32(out, win_arg(cpu, 1), "IDirectInputDevice8::QueryInterface ppvObj");
  // The last number counts the stack arguments including the object itself, as a stdcall method
  // removes its own arguments. It has to match the method's signature on every return path, or the
  // game's stack would be off afterwards.
  win_ret(cpu, kDiOk, 3);
}

void m_add_ref(X86pCpu* cpu) {
  DInputDevice* d = self(cpu);
  win_ret(cpu, d ? static_cast<uint32_t>(++d->refs) : 1, 1);
}

// Reaching 0 destroys nothing: the record and the guest object stay registered. A later creation
// of the same device returns the same address with the count back at 1 and its format and range
// still set.
void m_release(X86pCpu* cpu) {
  DInputDevice* d = self(cpu);
  if (d && d->refs > 0) --d->refs;
  win_ret(cpu, d ? static_cast<uint32_t>(d->refs) : 0, 1);
}

void m_get_capabilities(X86pCpu* cpu) {
  DInputDevice* d = self(cpu);
  uint32_t caps = win_arg(cpu, 2);
  if (!d || !caps) return win_ret(cpu, kEInvalidArg, 2);
  // The defaults describe the mouse; the branches below replace them for the other two kinds.
  uint32_t type = 0x102, axes = 3, buttons = 8, povs = 0;
  if (d->kind == kDeviceGamepad) {
    type = 0x115, axes = 6, povs = 1;
    buttons = static_cast<uint32_t>(dinput_pad_button_count(controller_instance_resolve(&d->pad)));
  } else if (d->kind == kDeviceKeyboard) {
    type = 0x103, axes = 0, buttons = 256, povs = 0;
  }
  const char* what = "IDirectInputDevice8::GetCapabilities lpDIDevCaps";
  // The offsets are those of DIDEVCAPS: flags 4, type 8, axes 12, buttons 16 and POVs 20. The size
  // field at 0 belongs to the caller and is left as it was.
  win_store32(caps + 4, 1, what);
  win_store32(caps + 8, type, what);
  win_store32(caps + 12, axes, what);
  win_store32(caps + 16, buttons, what);
  win_store32(caps + 20, povs, what);
  win_ret(cpu, kDiOk, 2);
}

void m_enum_objects(X86pCpu* cpu) {
  DInputDevice* d = self(cpu);
  uint32_t callback = win_arg(cpu, 2), pv_ref = win_arg(cpu, 3), flags = win_arg(cpu, 4);
  if (!d || !callback) return win_ret(cpu, kEInvalidArg, 4);
  // The keyboard and mouse succeed without the callback being run, so the game sees an empty list
  // and not an error.
  if (d->kind != kDeviceGamepad) {
    if (g_lines.enum_objects.show())
      vd_log_info("DINPUT8: EnumObjects on the %s, which this host does not describe object by object. Nothing is "
                  "offered, and that is reported rather than passed off as an empty device.\n",
                  dinput_device_kind_name(d->kind));
    return win_ret(cpu, kDiOk, 4);
  }
  uint32_t hr = dinput_joystick_enum_objects(cpu, controller_instance_resolve(&d->pad), callback, pv_ref, flags);
  win_ret(cpu, hr, 4);
}

void m_set_property(X86pCpu* cpu) {
  DInputDevice* d = self(cpu);
  uint32_t prop = win_arg(cpu, 2), header = win_arg(cpu, 3);
  // A range for the keyboard, the mouse or an unknown object does not enter here; it falls through
  // to the branch that accepts a property without effect.
  if (prop == kPropRange && header && d && d->kind == kDeviceGamepad) {
    const char* what = "IDirectInputDevice8::SetProperty DIPROPRANGE";
    // The DIPROPHEADER in front takes 16 bytes, which puts lMin at 16 and lMax at 20.
    int32_t lo = static_cast<int32_t>(win_load32(header + 16, what));
    int32_t hi = static_cast<int32_t>(win_load32(header + 20, what));
    if (lo < hi) {
      // Logs the first range and real changes only, so a game that sets the same range repeatedly
      // does not fill the log.
      if (!d->range_set || d->axis_min != lo || d->axis_max != hi)
        vd_log_info("DINPUT8: gamepad %d axis range set to [%d, %d] by the game; every axis it reads is scaled into "
                    "that.\n",
                    controller_instance_resolve(&d->pad), lo, hi);
      d->axis_min = lo;
      d->axis_max = hi;
      d->range_set = 1;
      return win_ret(cpu, kDiOk, 3);
    }
    tarsel_log_warn("vd",
                    "DINPUT8: SetProperty(DIPROP_RANGE) with lMin %d not below lMax %d. Refused rather than stored: an "
                    "inverted range makes every axis read backwards.",
                    lo, hi);
    return win_ret(cpu, kEInvalidArg, 3);
  }
  // A value above 0xFFFF is taken for the address of a real property GUID and not a predefined
  // number, and is accepted without a log line.
  if (prop > 0xFFFF) return win_ret(cpu, kDiOk, 3);
  if (!g_property_said) {
    g_property_said = true;
    vd_log_info("DINPUT8: SetProperty(#%u) is accepted and has NO effect here. Buffer size (#1) and axis mode (#2) "
                "would change what GetDeviceData and GetDeviceState must return; see src/input/dinput_device.\n",
                prop);
  }
  win_ret(cpu, kDiOk, 3);
}

void m_acquire(X86pCpu* cpu) {
  DInputDevice* d = self(cpu);
  if (!d) return win_ret(cpu, kEInvalidArg, 1);
  // Counted before any check, so the total in the report includes refused attempts.
  ++d->acquires;
  // The loss is tested first, so a pad that has gone answers input lost even while its acquired
  // flag is still set, and not the harmless no effect.
  if (pad_lost(d)) return win_ret(cpu, kDiErrInputLost, 1);
  if (d->acquired) return win_ret(cpu, kDiNoEffect, 1);
  // The state size is 0 until SetDataFormat gives one, and without it a state read would not know
  // how many bytes to fill.
  if (d->state_size != 0) {
    d->acquired = 1;
    return win_ret(cpu, kDiOk, 1);
  }
  tarsel_log_warn("vd", "DINPUT8: Acquire on the %s before SetDataFormat.", dinput_device_kind_name(d->kind));
  win_ret(cpu, kEInvalidArg, 1);
}

void m_unacquire(X86pCpu* cpu) {
  if (DInputDevice* d = self(cpu)) d->acquired = 0;
  win_ret(cpu, kDiOk, 1);
}

void m_get_device_state(X86pCpu* cpu) {
  DInputDevice* d = self(cpu);
  uint32_t length = win_arg(cpu, 2), buffer = win_arg(cpu, 3);
  uint32_t hr = d ? dinput_device_get_state(cpu, d, length, buffer) : kEInvalidArg;
  win_ret(cpu, hr, 3);
}

void m_get_device_data(X86pCpu* cpu) {
  DInputDevice* d = self(cpu);
  uint32_t in_out = win_arg(cpu, 4);
  if (!g_data_said) {
    g_data_said = true;
    vd_log_info("DINPUT8: GetDeviceData (buffered input) on the %s -- no buffer was ever configured, so this reports "
                "ZERO events, every time. If the game relies on buffered keys rather than GetDeviceState, that is the "
                "next work item.\n",
                kind_or_device(d));
  }
  // On entry this holds the number of events the game has room for. Left alone, it would be taken
  // as the number delivered, and the game would read events that were never written.
  if (in_out) win_store32(in_out, 0, "IDirectInputDevice8::GetDeviceData pdwInOut");
  win_ret(cpu, kDiOk, 5);
}

void m_set_data_format(X86pCpu* cpu) {
  DInputDevice* d = self(cpu);
  uint32_t format = win_arg(cpu, 2);
  if (!d || !format) return win_ret(cpu, kEInvalidArg, 2);
  const char* what = "IDirectInputDevice8::SetDataFormat lpdf";
  // In DIDATAFORMAT the data size is at 12 and the object count at 16. The object array itself is
  // not read here; the count serves only the log line.
  uint32_t size = win_load32(format + 12, what);
  uint32_t objects = win_load32(format + 16, what);
  // Stored before the zero check, so a refused format also replaces an earlier size, and the next
  // Acquire of a device that is not yet acquired is refused as well.
  d->state_size = size;
  if (size == 0) {
    tarsel_log_warn("vd",
                    "DINPUT8: SetDataFormat on the %s declared a zero-byte state. Refusing: GetDeviceState would then "
                    "fill nothing and the game would read its own stack.",
                    dinput_device_kind_name(d->kind));
    return win_ret(cpu, kEInvalidArg, 2);
  }
  if (g_lines.data_format.show())
    vd_log_info("DINPUT8: the %s data format is %u byte(s) over %u object(s).\n", dinput_device_kind_name(d->kind), size,
                objects);
  win_ret(cpu, kDiOk, 2);
}

void m_set_cooperative_level(X86pCpu* cpu) {
  DInputDevice* d = self(cpu);
  uint32_t flags = win_arg(cpu, 3);
  // Bit 0 is DISCL_EXCLUSIVE. It has to be tested before show(), which counts each time it is
  // called; the other way round, shared requests would be counted as exclusive ones.
  if ((flags & 1) && g_lines.exclusive.show())
    vd_log_info("DINPUT8: SetCooperativeLevel asked for EXCLUSIVE access to the %s (flags 0x%x); this host cannot take "
                "the device from the desktop, so it stays shared.\n",
                kind_or_device(d), flags);
  win_ret(cpu, kDiOk, 3);
}

void m_poll(X86pCpu* cpu) {
  DInputDevice* d = self(cpu);
  if (!d) return win_ret(cpu, kEInvalidArg, 1);
  ++d->polls;
  // Losing the pad also drops the acquisition, so when the pad returns, Poll answers not acquired
  // until the game calls Acquire again. This is the usual DirectInput recovery sequence.
  if (pad_lost(d)) {
    d->acquired = 0;
    return win_ret(cpu, kDiErrInputLost, 1);
  }
  if (!d->acquired) return win_ret(cpu, kDiErrNotAcquired, 1);
  // The keyboard and mouse need no polling, which DirectInput reports as the success code
  // DI_NOEFFECT and not as an error.
  win_ret(cpu, d->kind == kDeviceGamepad ? kDiOk : kDiNoEffect, 1);
}

[[noreturn]] void m_unimplemented(X86pCpu*) {
  // The context is the slot's name given when the thunk was made, which lets one handler serve all
  // unfilled slots and still say which method was called.
  const char* name = static_cast<const char*>(x86_callback_ctx());
  vd_log_error("\n*** DINPUT8: IDirectInputDevice8::%s was called, and is not implemented.\n    The keyboard and mouse "
               "are served; this is the method the game wants NEXT, and that name IS the work item.\n    See "
               "src/input/dinput_device and issue #32.\n",
               name ? name : "(unknown slot)");
  x86_diag_dump();
  abort();
}

// Lists slots 0 to 13 only; the rest are null. Poll, slot 25, is put in by make_vtable. A null
// entry ends up at the aborting handler.
const HostImportFn kSlots[kDeviceVtableSlots] = {
    m_query_interface, m_add_ref,          m_release,       m_get_capabilities, m_enum_objects,
    nullptr,           m_set_property,     m_acquire,       m_unacquire,        m_get_device_state,
    m_get_device_data, m_set_data_format,  nullptr,         m_set_cooperative_level,
};

// Built with the first device and then shared by all of them. Running out of guest memory here
// aborts, so a return always means that g_vtable is set.
bool make_vtable() {
  if (g_vtable) return true;
  uint32_t vt = guest_malloc(4 * kDeviceVtableSlots);
  if (!vt) {
    vd_log_error("DINPUT8: no guest memory for the device vtable\n");
    abort();
  }
  for (int i = 0; i < kDeviceVtableSlots; ++i) {
    HostImportFn fn = nullptr;
    // A bit in the mask wins over a table entry, and a slot left without a function gets the
    // aborting handler. No vtable slot therefore holds a null address for the game to jump to.
    if (!(kDeviceUnimplementedSlots & (1u << i))) fn = i == 25 ? m_poll : kSlots[i];
    if (!fn) fn = reinterpret_cast<HostImportFn>(m_unimplemented);
    uint32_t thunk = x86_native_callback(fn, kOwner, VT_NAME[i], const_cast<char*>(VT_NAME[i]));
    win_store32(vt + 4u * i, thunk, "DirectInput device vtable");
  }
  g_vtable = vt;
  return true;
}

// The capacity goes 8, 16, 32 and so on. When realloc fails, the old array is still valid and
// neither the pointer nor the counts have changed, so the registry stays usable and the caller
// keeps ownership of the record.
bool registry_append(DInputDevice* d) {
  if (g_ndevices == g_capacity) {
    int capacity = g_capacity ? 2 * g_capacity : 8;
    void* grown = realloc(g_devices, sizeof(DInputDevice*) * capacity);
    if (!grown) return false;
    g_devices = static_cast<DInputDevice**>(grown);
    g_capacity = capacity;
  }
  g_devices[g_ndevices++] = d;
  return true;
}

uint32_t device_alloc(uint32_t kind, const uint8_t* guid) {
  make_vtable();
  uint32_t object = guest_malloc(8);
  if (!object) {
    vd_log_error("DINPUT8: no guest memory for a device\n");
    return 0;
  }
  // Zeroed memory is the starting state: not acquired, no range set, all counters 0 and a state
  // size of 0, which makes Acquire refuse until SetDataFormat has run.
  DInputDevice* d = static_cast<DInputDevice*>(calloc(1, sizeof(DInputDevice)));
  if (!d || !registry_append(d)) {
    // Covers both failures, since free accepts null. The guest object can be given back because
    // its address has not been handed out yet.
    free(d);
    guest_free(object);
    vd_log_error("DINPUT8: no host memory for another device\n");
    return 0;
  }
  // A COM caller takes the vtable address from the first word of the object, so it must be at
  // offset 0.
  win_store32(object, g_vtable, "DirectInput device object");
  win_store32(object + 4, 0, "DirectInput device object");
  d->kind = kind;
  d->object = object;
  d->refs = 1;
  // Axes span 0 to 65535 until the game sets a range of its own.
  d->axis_min = 0;
  d->axis_max = 0xFFFF;
  if (kind == kDeviceGamepad) {
    // The GUID has to be bound before the resolve below, which works from it. The pad number found
    // there is only logged, not stored as the device's identity.
    controller_instance_bind(&d->pad, guid);
    int pad = controller_instance_resolve(&d->pad);
    const char* name = dinput_pad_name(pad);
    vd_log_info("DINPUT8: a native gamepad device at 0x%08x for pad %d (\"%s\")\n", object, pad, name ? name : "?");
  } else {
    vd_log_info("DINPUT8: a native %s device at 0x%08x%s\n", dinput_device_kind_name(kind), object,
                dinput_system_available() ? " (SDL-backed)"
                : kind == kDeviceKeyboard
                    ? " -- with no SDL video subsystem up, so no host key reaches it; injected keys (VD_INPUT_SCRIPT, "
                      "VD_INPUT_FIFO, the control console) still do"
                    : " -- with no SDL video subsystem up, so it will report nothing pressed");
  }
  return object;
}

}  // namespace

DeviceLines g_lines;

const char* dinput_device_kind_name(uint32_t kind) {
  switch (kind) {
    case kDeviceKeyboard:
      return "keyboard";
    case kDeviceMouse:
      return "mouse";
    case kDeviceGamepad:
      return "gamepad";
    default:
      return "(unknown)";
  }
}

// There is one keyboard and one mouse object, however often they are created. A gamepad is refused
// because its kind alone does not say which pad is meant.
uint32_t dinput_device_new(uint32_t kind) {
  if (kind != kDeviceKeyboard && kind != kDeviceMouse) return 0;
  if (DInputDevice* d = dinput_device_registry_find_system(kind)) {
    ++d->refs;
    return d->object;
  }
  return device_alloc(kind, nullptr);
}

uint32_t dinput_device_new_pad(const uint8_t guid[16]) {
  // The pad must be connected now, even if a device for its GUID is already registered.
  if (!guid || dinput_pad_for_guid(guid) < 0) return 0;
  if (DInputDevice* d = dinput_device_registry_find_controller(guid)) {
    ++d->refs;
    return d->object;
  }
  return device_alloc(kDeviceGamepad, guid);
}

DInputDevice* dinput_device_registry_find(uint32_t object) {
  if (object == 0) return nullptr;
  for (int i = 0; i < g_ndevices; ++i)
    if (g_devices[i]->object == object) return g_devices[i];
  return nullptr;
}

DInputDevice* dinput_device_registry_find_system(uint32_t kind) {
  // Several gamepads can be registered, so the first of that kind would be an arbitrary one; they
  // are looked up by GUID instead.
  if (kind == kDeviceGamepad) return nullptr;
  for (int i = 0; i < g_ndevices; ++i)
    if (g_devices[i]->kind == kind) return g_devices[i];
  return nullptr;
}

DInputDevice* dinput_device_registry_find_controller(const uint8_t guid[16]) {
  for (int i = 0; i < g_ndevices; ++i)
    if (g_devices[i]->kind == kDeviceGamepad && controller_instance_matches(&g_devices[i]->pad, guid))
      return g_devices[i];
  return nullptr;
}

int dinput_device_registry_count() { return g_ndevices; }

DInputDevice* dinput_device_registry_at(int i) { return i >= 0 && i < g_ndevices ? g_devices[i] : nullptr; }

// Frees the host records, so pointers obtained from the registry are invalid afterwards. The
// vtable address is merely forgotten, which makes the next device build a new one.
void dinput_device_reset_for_tests() {
  for (int i = 0; i < g_ndevices; ++i) free(g_devices[i]);
  free(g_devices);
  g_devices = nullptr;
  g_ndevices = g_capacity = 0;
  g_vtable = 0;
  g_reported = g_data_said = g_property_said = false;
  g_lines = DeviceLines{};
  dinput_device_state_reset_for_tests();
}

namespace detail {
// Tests and sets the flag in one step: the first caller gets true, and later reports print nothing
// until the test reset.
bool device_report_once() {
  if (g_reported) return false;
  g_reported = true;
  return true;
}
}  // namespace detail

}  // namespace vd::input

using namespace vd::input;

void dinput_device_report() {
  if (!detail::device_report_once()) return;
  int n = dinput_device_registry_count();
  if (n == 0) {
    vd_log_info("  dinput devices: none was ever created.\n");
    return;
  }
  vd_log_info("  dinput devices:\n");
  for (int i = 0; i < n; ++i) {
    const DInputDevice* d = dinput_device_registry_at(i);
    // The three counters also include failed Polls and Acquires, so this means that none of these
    // calls came at all, not that none succeeded.
    bool untouched = d->reads == 0 && d->polls == 0 && d->acquires == 0;
    vd_log_info("        %-9s %u byte state, %s, %lu state read(s), %lu Poll(s), %lu Acquire(s)%s\n",
                dinput_device_kind_name(d->kind), d->state_size, d->acquired ? "acquired" : "NOT acquired",
                static_cast<unsigned long>(d->reads), static_cast<unsigned long>(d->polls),
                static_cast<unsigned long>(d->acquires),
                untouched ? "  -- the game never touched this device after creating it" : "");
  }
  if (uint64_t blind = dinput_system_blind_reads())
    vd_log_info("        %lu of those read a device with no SDL video subsystem up: no host input was in them, only "
                "injected keys.\n",
                static_cast<unsigned long>(blind));
  struct Counted {
    const RepeatLine& line;
    const char* what;
  };
  const Counted counted[] = {
      {g_lines.size_mismatch, "GetDeviceState size mismatch(es)"},
      {g_lines.data_format, "SetDataFormat line(s)"},
      {g_lines.enum_objects, "EnumObjects call(s) on the keyboard or mouse"},
      {g_lines.exclusive, "EXCLUSIVE cooperative level request(s)"},
      {g_lines.small_pad_state, "pad state read(s) smaller than DIJOYSTATE"},
  };
  // Only the occurrences past the first 3 are listed: 10 seen gives 7 more, while 3 or fewer print
  // no line.
  for (const Counted& c : counted)
    if (uint64_t more = c.line.counted())
      vd_log_info("        %lu more %s, not logged one by one.\n", static_cast<unsigned long>(more), c.what);
}
