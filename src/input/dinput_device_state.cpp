// DirectInput device state: GetDeviceState's body, the keyboard, mouse and pad layouts, and
// the pad's objects (see dinput_device.h).
#include <cstdio>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "input/controller_sample.h"
#include "input/dinput_common.h"
#include "input/dinput_device.h"
#include "input/dinput_device_internal.h"
#include "input/host_pads.h"
#include "input/input_services.h"
#include "input/input_source.h"
#include "input/synthetic_pad.h"
#include "guest/guest_clock.h"
#include "guest/guest_heap.h"
#include "guest/win_entry.h"
#include "win32/user32/window_services.h"
#include "tarsel/log.h"

namespace vd::input {

// The presented-frame count a read stamps: the renderer's, unless a test put its own.
FrameSource g_frames_source = gpu_frames_presented;

// A null source puts the renderer's counter back, so this setter never leaves the pointer null;
// dinput_device_get_state calls it unchecked.
void dinput_frames_source_set_for_tests(FrameSource source) {
  g_frames_source = source ? source : gpu_frames_presented;
}

namespace {

// The size of DirectInput 8's DIDEVICEOBJECTINSTANCEA. The fields offer_object fills end at byte
// 292 (name at 32, 260 long); the 24 bytes after them stay zero.
constexpr uint32_t kObjectInstanceSize = 316;

// One total and one flag for keyboard and mouse together: whichever is read blind first gets the
// single log line, and later blind reads only count.
uint64_t g_blind_reads = 0;
bool g_blind_said = false;
uint32_t g_object_record = 0;

void blind_read(const char* kind) {
  ++g_blind_reads;
  if (g_blind_said) return;
  g_blind_said = true;
  if (strcmp(kind, "keyboard") == 0)
    vd_log_info("DINPUT8: the keyboard state was read with no SDL video subsystem up, so no host key is in it; only "
                "injected keys (VD_INPUT_SCRIPT, VD_INPUT_FIFO, the control console) are pressed in it.\n  Reported "
                "once; the total is in the exit report.\n");
  else
    vd_log_info("DINPUT8: the %s state was read with no SDL video subsystem up, so it reads as NOTHING PRESSED.\n  That "
                "is indistinguishable from a working device nobody is touching, which is why it is said here rather "
                "than left as a block of zeros.\n  Reported once; the total is in the exit report.\n",
                kind);
}

int32_t centre_of(int32_t minimum, int32_t maximum) { return minimum + (maximum - minimum) / 2; }

// The type packs the object's kind in its low byte and its instance number above that: 0x302 is
// axis (2) number 3. The filter holds the bits compared with the flags given to EnumObjects.
struct PadObject {
  const char* name;
  uint8_t guid_low;  // the first byte of {A36D02xx-C9F3-11CF-BFC7-444553540000}
  uint32_t offset;
  uint32_t type;
  uint32_t filter;
};
// Table order is the order of the callbacks. The offsets are those of DIJOYSTATE and must agree
// with where the state reads put each value: axes from byte 0, the hat at 32.
constexpr PadObject kPadObjects[] = {
    {"X Axis", 0xE0, 0, 0x002, 2},      {"Y Axis", 0xE1, 4, 0x102, 2},      {"Z Axis", 0xE2, 8, 0x202, 2},
    {"X Rotation", 0xF4, 12, 0x302, 2}, {"Y Rotation", 0xF5, 16, 0x402, 2}, {"Z Rotation", 0xE3, 20, 0x502, 2},
    {"Hat Switch", 0xF2, 32, 0x010, 0x10},
};
constexpr uint8_t kButtonGuidLow = 0xF0;

// A GUID's first field is stored low byte first, so A36D02E0 becomes E0 02 6D A3 and only byte 0
// differs between object types.
void object_guid(uint8_t low, uint8_t out[16]) {
  static const uint8_t kRest[15] = {0x02, 0x6D, 0xA3, 0xF3, 0xC9, 0xCF, 0x11, 0xBF,
                                    0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00};
  out[0] = low;
  memcpy(out + 1, kRest, 15);
}

// 1 to go on, 0 after the callback stopped.
int offer_object(X86pCpu* cpu, uint32_t callback, uint32_t pv_ref, const char* name, uint8_t guid_low,
                 uint32_t offset, uint32_t type) {
  uint8_t record[kObjectInstanceSize] = {};
  uint32_t words[2] = {kObjectInstanceSize, 0};
  memcpy(record, &words[0], 4);
  object_guid(guid_low, record + 4);
  memcpy(record + 20, &offset, 4);
  memcpy(record + 24, &type, 4);
  snprintf(reinterpret_cast<char*>(record + 32), 260, "%s", name);
  // Every object goes through the same guest record, so its contents last only until the next
  // offer; a callback that wants to keep them has to copy them.
  win_copy_out(g_object_record, record, sizeof record, "IDirectInputDevice8::EnumObjects instance");
  return dinput_call_enum_callback(cpu, callback, g_object_record, pv_ref) != 0;
}

}  // namespace

int dinput_system_available() { return input_source().video_up() ? 1 : 0; }

uint64_t dinput_system_blind_reads() { return g_blind_reads; }

// The buffer is zeroed before the video check, so a blind read still yields a complete state with
// no key down.
void dinput_system_keyboard_state(uint8_t* state, uint32_t length) {
  memset(state, 0, length);
  InputSource& source = input_source();
  if (!source.video_up()) return blind_read("keyboard");
  if (source.may_pump()) source.pump();
  int count = 0;
  const uint8_t* keys = source.keyboard(&count);
  if (!keys) return;
  // A key needs its scancode inside SDL's array and its code inside the buffer. Escape (41) sets
  // state[1]; Right Ctrl (0x9D) is dropped from a 128-byte buffer.
  for (const DikPair& p : DIK_MAP)
    if (p.scancode < count && keys[p.scancode] && p.dik < length) state[p.dik] = 0x80;
}

void dinput_system_mouse_state(uint8_t* state, uint32_t length) {
  memset(state, 0, length);
  InputSource& source = input_source();
  if (!source.video_up()) return blind_read("mouse");
  if (source.may_pump()) source.pump();
  int dx = 0, dy = 0;
  uint32_t buttons = source.relative_mouse(&dx, &dy);
  if (length >= 4) memcpy(state, &dx, 4);
  if (length >= 8) memcpy(state + 4, &dy, 4);
  // Host bits are left 1, middle 2, right 4, while DIMOUSESTATE orders its bytes left, right,
  // middle; hence bit 4 goes to byte 13 and bit 2 to byte 14. Bytes 8 to 11, the wheel, stay 0.
  if ((buttons & 1) && length >= 13) state[12] = 0x80;
  if ((buttons & 4) && length >= 14) state[13] = 0x80;
  if ((buttons & 2) && length >= 15) state[14] = 0x80;
}

// A buffer under 80 bytes is still zeroed, but the 0 returned tells the caller that no pad state
// is in it.
int joystick_write_neutral(uint8_t* state, uint32_t length, int32_t minimum, int32_t maximum) {
  if (!state) return 0;
  memset(state, 0, length);
  if (length < kPadStateMinimum) return 0;
  int32_t c = centre_of(minimum, maximum);
  for (int i = 0; i < 8; ++i) memcpy(state + 4 * i, &c, 4);
  // A POV of 0 means pushed up, so a hat at rest needs all ones.
  uint32_t centred = 0xFFFFFFFFu;
  memcpy(state + 32, &centred, 4);
  return 1;
}

int dinput_joystick_state(int pad, int32_t minimum, int32_t maximum, uint8_t* state, uint32_t length) {
  dinput_pad_refresh_state();
  // The resting state goes in first, so a failed capture leaves a centred pad, and the function
  // still returns 1.
  if (!joystick_write_neutral(state, length, minimum, maximum)) return 0;
  DirectInputControllerSample sample;
  if (directinput_controller_capture(pad, minimum, maximum, &sample)) {
    directinput_controller_write(sample, state, length);
    tessary_controller_observe(pad, sample, minimum, maximum);
  }
  return 1;
}

int joystick_active(const uint8_t* state, uint32_t length, int32_t minimum, int32_t maximum) {
  if (!state || length <= 48) return 0;
  int32_t c = centre_of(minimum, maximum);
  // The dead band is a tenth of the full range on each side. With -1000..1000 it is 200: an axis
  // at 200 is at rest, one at 201 is active. The comparison is done in 64 bits so that centre plus
  // band cannot overflow.
  int32_t band = (maximum - minimum) / 10;
  for (int a = 0; a < 6; ++a) {
    int32_t v;
    memcpy(&v, state + 4 * a, 4);
    if (static_cast<int64_t>(v) < static_cast<int64_t>(c) - band || static_cast<int64_t>(v) > static_cast<int64_t>(c) + band)
      return 1;
  }
  uint32_t pov;
  memcpy(&pov, state + 32, 4);
  if (pov != 0xFFFFFFFFu) return 1;
  // Only the 32 buttons of DIJOYSTATE, bytes 48 to 79, count as activity, even in a 176-byte
  // state.
  uint32_t end = length < 80 ? length : 80;
  for (uint32_t i = 48; i < end; ++i)
    if (state[i] & 0x80) return 1;
  return 0;
}

// All refusals come before the buffer is touched and before the read is counted, so a failed call
// leaves the game's memory as it was.
uint32_t dinput_device_get_state(X86pCpu* cpu, DInputDevice* d, uint32_t length, uint32_t buffer) {
  if (!d || buffer == 0) return kEInvalidArg;
  if (!d->acquired) return kDiErrNotAcquired;
  const char* kind = dinput_device_kind_name(d->kind);
  if (length != d->state_size) {
    if (g_lines.size_mismatch.show())
      tarsel_log_warn("vd",
                      "DINPUT8: GetDeviceState on the %s asked for %u bytes but its data format declared %u. Refusing "
                      "rather than writing a state whose fields land somewhere else.",
                      kind, length, d->state_size);
    return kEInvalidArg;
  }
  // DIJOYSTATE (80 bytes) is DIJOYSTATE2's prefix and is filled as far as it reaches;
  // anything shorter cannot hold the axes, the POVs and the buttons.
  if (d->kind == kDeviceGamepad && length < kPadStateMinimum) {
    if (g_lines.small_pad_state.show())
      tarsel_log_warn("vd",
                      "DINPUT8: a %u-byte joystick state is smaller than the 80 bytes DIJOYSTATE needs for axes, POVs "
                      "and buttons. Refused; nothing is written.",
                      length);
    return kEInvalidArg;
  }
  int pad = -1;
  if (d->kind == kDeviceGamepad) {
    pad = controller_instance_resolve(&d->pad);
    if (pad < 0) {
      // A pad that no longer resolves loses its acquisition, so this read reports the loss once
      // and later ones report not acquired until the device is acquired again.
      d->acquired = 0;
      return kDiErrInputLost;
    }
  }
  ++d->reads;
  if (d->kind == kDeviceKeyboard) {
    dinput_pad_virtual_tick(g_frames_source());
    dinput8_hotplug_pump(cpu);
  }
  win_clear(buffer, length, "IDirectInputDevice8::GetDeviceState lpvData");
  uint8_t* state = g_guest_memory_base + buffer;
  // While the UI has the input, keyboard and mouse stay all zero and injected keys are skipped
  // too. A pad needs the neutral state instead, since zero on a 0..65535 axis would be a full
  // push.
  if (vd::ui::ui_captures_input()) {
    if (d->kind == kDeviceGamepad) joystick_write_neutral(state, length, d->axis_min, d->axis_max);
  } else if (d->kind == kDeviceGamepad) {
    dinput_joystick_state(pad, d->axis_min, d->axis_max, state, length);
    if (joystick_active(state, length, d->axis_min, d->axis_max)) player_input_note_gamepad_activity(pad);
    player_input_note_gamepad_state(pad, state, length);
  } else if (d->kind == kDeviceKeyboard) {
    dinput_system_keyboard_state(state, length);
    // Injected keys must come after the host keys, because dinput_system_keyboard_state zeroes the
    // buffer and would erase them.
    dinput_script_apply(cpu, state, length);
    player_input_note_keyboard_state(state, length);
  } else {
    dinput_system_mouse_state(state, length);
  }
  // The recorder gets the final buffer, so it holds what the game sees, including the blank or
  // neutral state left while the UI captures input.
  uint64_t frame = g_frames_source();
  double now = guest_clock_elapsed_s();
  if (d->kind == kDeviceKeyboard)
    input_record_keyboard(state, length, frame, now);
  else if (d->kind == kDeviceMouse)
    input_record_mouse(state, length, frame, now);
  else
    input_record_gamepad(pad < 0 ? 0 : pad, dinput_pad_persistent_id(pad), state, length, frame, now);
  return kDiOk;
}

uint32_t dinput_joystick_enum_objects(X86pCpu* cpu, int pad, uint32_t callback, uint32_t pv_ref, uint32_t flags) {
  if (!g_object_record) g_object_record = guest_malloc(kObjectInstanceSize);
  if (!g_object_record) return kEOutOfMemory;
  auto wanted = [flags](uint32_t filter) { return flags == 0 || (flags & filter) != 0; };
  for (const PadObject& o : kPadObjects) {
    // An object that the flags exclude is passed over without a callback; flags of 0 select
    // everything.
    if (!wanted(o.filter)) continue;
    if (!offer_object(cpu, callback, pv_ref, o.name, o.guid_low, o.offset, o.type)) return kDiOk;
  }
  if (!wanted(4)) return kDiOk;
  int buttons = dinput_pad_button_count(pad);
  for (int i = 0; i < buttons; ++i) {
    char name[32];
    snprintf(name, sizeof name, "Button %d", i);
    // Button 5 is offered at offset 53 with type 0x504. A callback that stops the walk still makes
    // the whole call a success.
    if (!offer_object(cpu, callback, pv_ref, name, kButtonGuidLow, 48u + i, 0x100u * i + 4)) return kDiOk;
  }
  return kDiOk;
}

void dinput_device_state_reset_for_tests() {
  g_blind_reads = 0;
  g_blind_said = false;
  // Only the address is dropped; the next enumeration allocates a new record.
  g_object_record = 0;
}

}  // namespace vd::input
