// Host gamepads (see host_pads.h).
#include "input/host_pads.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "input/synthetic_pad.h"
#include "tarsel/log.h"

namespace vd::input {

// Keeps a fixed table of gamepad slots in step with SDL's device list and answers button, axis and
// hat reads in the form a DirectInput game expects. dinput_pad_refresh fills and empties the
// slots; the lookups and reads go through one check of the slot and return a neutral answer for an
// empty one. Reads see the state SDL last latched, so dinput_pad_refresh_state has to run before a
// round of polling. Counted reads feed the poll report, while the uncounted twins leave those
// figures alone. The state is plain globals without a lock.
const int kPadButtonMap[kHostPadButtons] = {
    SDL_CONTROLLER_BUTTON_A,         SDL_CONTROLLER_BUTTON_B,          SDL_CONTROLLER_BUTTON_X,
    SDL_CONTROLLER_BUTTON_Y,         SDL_CONTROLLER_BUTTON_LEFTSHOULDER, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER,
    SDL_CONTROLLER_BUTTON_BACK,      SDL_CONTROLLER_BUTTON_START,      SDL_CONTROLLER_BUTTON_LEFTSTICK,
    SDL_CONTROLLER_BUTTON_RIGHTSTICK,
};

namespace {

constexpr uint64_t kFnvOffset = 0x14650FB0739D0383ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;
constexpr uint32_t kInstanceMix[4] = {0x9E3779B9u, 0x24234424u, 0xAA0F0E8Fu, 0x2FFAD8FAu};
constexpr float kLeftDeadZone = 7849.0f / 32767.0f;   // 0.23953978
constexpr float kRightDeadZone = 8689.0f / 32767.0f;  // 0.26517534
constexpr char kSessionPrefix[] = "sdl-session-";

// The index into this table is the pad number callers use. A record counts only while in_use is
// set, and it owns its SDL handle until the slot is emptied.
HostPad g_pad[kHostPadMax];
uint64_t g_generation = 0;
int g_scanned = 0;
uint64_t g_opens = 0;
uint64_t g_closes = 0;
bool g_start_failure_said = false;
uint64_t g_no_slot_lines = 0;
uint64_t g_open_failures = 0;
bool g_reported = false;

uint32_t g_btn_reads = 0, g_btn_down = 0, g_btn_unreadable = 0, g_btn_no_pad = 0;
uint32_t g_axis_reads = 0, g_axis_offcentre = 0, g_pad_pumps = 0;
uint32_t g_btn_reads_by_index[kHostPadButtons];
uint32_t g_axis_reads_by_index[kHostPadAxes];
uint32_t g_pov_reads = 0;

// Takes the running hash as input, so several fields can be chained into one value. Persistent ids
// are built from it: a change to the constants or to the xor-then-multiply order would give the
// same pad a different id.
uint64_t fnv(uint64_t h, const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= kFnvPrime;
  }
  return h;
}

// The length leaves out the terminating zero, so just the 12 prefix characters are compared.
bool is_session_id(const char* id) { return strncmp(id, kSessionPrefix, sizeof kSessionPrefix - 1) == 0; }

// The gate for pad numbers coming from callers: null for an index out of range and for a free slot
// alike.
const HostPad* used(int pad) {
  if (pad < 0 || pad >= kHostPadMax || !g_pad[pad].in_use) return nullptr;
  return &g_pad[pad];
}

void copy_text(char* out, size_t size, const char* text) {
  snprintf(out, size, "%s", text ? text : "");
}

// Fills a free slot from SDL's device at `index`; false when the open failed.
bool arrive(int slot, int index, SDL_JoystickID id) {
  // Opened before the slot is touched, so a failure leaves the slot free and the next refresh
  // tries the device again.
  SDL_GameController* handle = SDL_GameControllerOpen(index);
  if (!handle) {
    // The counter keeps rising after the log lines stop, which lets dinput_pad_report give the
    // full total at the end.
    if (++g_open_failures <= kPadRepeatLines)
      tarsel_log_warn("vd",
                      "DINPUT-PAD: SDL_OpenGamepad(%u) failed (%s); this pad is NOT enumerated rather than "
                      "enumerated and dead.",
                      static_cast<unsigned>(id), SDL_GetError());
    return false;
  }
  HostPad& p = g_pad[slot];
  memset(&p, 0, sizeof p);
  p.in_use = 1;
  p.handle = handle;
  p.joystick_id = static_cast<uint32_t>(id);
  uint16_t vendor = SDL_JoystickGetDeviceVendor(index);
  uint16_t product = SDL_JoystickGetDeviceProduct(index);
  dinput_pad_make_product_guid(vendor, product, p.product_guid);
  const char* name = SDL_GameControllerNameForIndex(index);
  copy_text(p.name, sizeof p.name, name && name[0] ? name : "Gamepad");
  SDL_JoystickGUID guid = SDL_JoystickGetDeviceGUID(index);
  const char* override_id = dinput_pad_virtual_identity_override(p.joystick_id);
  if (override_id) {
    copy_text(p.persistent_id, sizeof p.persistent_id, override_id);
  } else {
    dinput_pad_make_instance_guid(guid.data, p.joystick_id, p.instance_guid);
    dinput_pad_make_persistent_id(SDL_GameControllerGetSerial(handle), SDL_GameControllerPath(handle), p.name,
                                  guid.data, p.joystick_id, vendor, product, p.persistent_id,
                                  sizeof p.persistent_id);
  }
  p.button_count = kHostPadButtons;
  p.xbox_glyphs = dinput_pad_type_uses_xbox_glyphs(SDL_GameControllerGetType(handle));
  ++g_opens;
  // Raised only after the record is complete, so a caller that sees the new generation finds a
  // filled slot.
  ++g_generation;
  vd_log_info("DINPUT-PAD: pad %d connected -- \"%s\" (vendor 0x%04x product 0x%04x). Presented to the game as an "
              "Xbox 360 DirectInput pad: 6 axes, 10 buttons, 1 POV.\n",
              slot, p.name, vendor, product);
  return true;
}

// The axis value before scaling, -32767..32767 (Z: LT - RT); 0 for Rz.
int32_t raw_axis(int pad, const HostPad& p, int axis) {
  if (axis == 2) {
    // Both triggers share one axis, so they cancel out: left alone gives up to 32767, right alone
    // down to -32767, and both fully pressed give 0. dinput_pad_trigger_pressure reads them apart.
    return SDL_GameControllerGetAxis(p.handle, SDL_CONTROLLER_AXIS_TRIGGERLEFT) -
           SDL_GameControllerGetAxis(p.handle, SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
  }
  if (axis == 5) return 0;
  bool right = axis == 3 || axis == 4;
  SDL_GameControllerAxis ax = right ? SDL_CONTROLLER_AXIS_RIGHTX : SDL_CONTROLLER_AXIS_LEFTX;
  SDL_GameControllerAxis ay = right ? SDL_CONTROLLER_AXIS_RIGHTY : SDL_CONTROLLER_AXIS_LEFTY;
  float x = SDL_GameControllerGetAxis(p.handle, ax) / 32767.0f;
  float y = SDL_GameControllerGetAxis(p.handle, ay) / 32767.0f;
  // Input on the virtual slot skips the dead zone, so a requested stick value arrives unshrunk.
  if (pad != dinput_pad_virtual_slot()) {
    float dz = right ? kRightDeadZone : kLeftDeadZone;
    // The dead zone is a circle over both stick axes, which is why x and y are read even though
    // one is returned. A small sideways drift therefore survives when the stick is pushed far the
    // other way.
    float r = hypotf(x, y);
    if (r <= dz) {
      x = y = 0.0f;
    } else {
      // Rescales the length so that it starts at 0 on the edge of the dead zone and reaches 1 at
      // full tilt, keeping the direction. Left stick x = 0.6, y = 0: (0.6 - 0.2395) / 0.7605 gives
      // about 0.474. A corner reading of (1, 1) has length 1.414, is capped at 1 and becomes about
      // (0.707, 0.707). r is above dz here, so the division cannot meet zero.
      float s = (fminf(r, 1.0f) - dz) / (1.0f - dz) / r;
      x *= s;
      y *= s;
    }
  }
  float component = (axis == 0 || axis == 3) ? x : y;
  return static_cast<int32_t>(lroundf(component * 32767.0f));
}

int32_t read_axis(int pad, int axis, int32_t minimum, int32_t maximum, bool counted) {
  int32_t centre = minimum + (maximum - minimum) / 2;
  const HostPad* p = used(pad);
  // A missing pad or an unknown axis reads as centred, so the game sees a stick at rest rather
  // than one pushed to the minimum.
  if (!p || !p->handle || axis < 0 || axis > 5) return centre;
  int32_t v = raw_axis(pad, *p, axis);
  // Counted after the dead zone and before scaling, so a stick resting slightly off centre does
  // not show up as movement.
  if (counted && v != 0) ++g_axis_offcentre;
  // SDL's range has one extra step on the negative side; folding -32768 into -32767 makes both
  // ends equally far from the centre.
  if (v < -32766) v = -32767;
  int64_t span = static_cast<int64_t>(maximum) - minimum;
  // Maps -32767..32767 onto the caller's range around its centre. For -1000..1000 the span is
  // 2000: 32767 gives 1000, 16384 gives 500 and -32767 gives -1000. The product is taken in 64
  // bits because a wide range would overflow 32.
  return static_cast<int32_t>(centre + static_cast<int64_t>(v) * span / 65534);
}

// Answers in DirectInput's hat units, hundredths of a degree clockwise from up, with 0xFFFFFFFF
// for a centred hat. A missing pad also reads as centred.
uint32_t read_pov(int pad) {
  const HostPad* p = used(pad);
  if (!p || !p->handle) return 0xFFFFFFFFu;
  bool up = SDL_GameControllerGetButton(p->handle, SDL_CONTROLLER_BUTTON_DPAD_UP);
  bool down = SDL_GameControllerGetButton(p->handle, SDL_CONTROLLER_BUTTON_DPAD_DOWN);
  bool left = SDL_GameControllerGetButton(p->handle, SDL_CONTROLLER_BUTTON_DPAD_LEFT);
  bool right = SDL_GameControllerGetButton(p->handle, SDL_CONTROLLER_BUTTON_DPAD_RIGHT);
  // The order of the tests settles opposite directions held together: up with down gives 0, and
  // left with right gives 9000.
  if (up && !left && !right) return 0;
  if (up && right) return 4500;
  if (right && !up && !down) return 9000;
  if (right && down) return 13500;
  if (down && !left && !right) return 18000;
  if (left && down) return 22500;
  if (left && !up && !down) return 27000;
  if (up && left) return 31500;
  return 0xFFFFFFFFu;
}

}  // namespace

// --- Identity ---

void dinput_pad_make_product_guid(uint16_t vendor, uint16_t product, uint8_t out[16]) {
  static const uint8_t kTail[8] = {'P', 'I', 'D', 'V', 'I', 'D', 0, 0};
  // The first four bytes are vendor then product, low byte first: vendor 0x1234 and product 0x5678
  // give 34 12 78 56.
  out[0] = static_cast<uint8_t>(vendor);
  out[1] = static_cast<uint8_t>(vendor >> 8);
  out[2] = static_cast<uint8_t>(product);
  out[3] = static_cast<uint8_t>(product >> 8);
  memset(out + 4, 0, 4);
  memcpy(out + 8, kTail, 8);
}

void dinput_pad_make_instance_guid(const uint8_t sdl_guid[16], uint32_t joystick_id, uint8_t out[16]) {
  for (int w = 0; w < 4; ++w) {
    uint32_t word;
    memcpy(&word, sdl_guid + 4 * w, 4);
    // SDL gives identical pads the same GUID, so the joystick id is mixed in to tell them apart.
    // The first multiplier is odd, so two different ids always differ in the first word. Id 0
    // leaves SDL's GUID unchanged.
    word ^= joystick_id * kInstanceMix[w];
    memcpy(out + 4 * w, &word, 4);
  }
}

void dinput_pad_make_persistent_id(const char* serial, const char* path, const char* name,
                                   const uint8_t sdl_guid[16], uint32_t joystick_id, uint16_t vendor,
                                   uint16_t product, char* out, size_t size) {
  const char* kind = "session";
  const char* source = name ? name : "";
  // Prefers the serial number, then the device path. The name is hashed only when both are missing
  // or empty, and the id then counts as valid for this session only.
  if (serial && serial[0]) {
    kind = "serial";
    source = serial;
  } else if (path && path[0]) {
    kind = "path";
    source = path;
  }
  bool session = strcmp(kind, "session") == 0;
  // The joystick id changes between connections, so it enters the hash only for session ids, where
  // it separates two pads of the same name. For the other kinds a zero keeps the result
  // repeatable.
  uint32_t k = session ? joystick_id : 0;
  // Split by hand, low byte first, so the hash does not depend on the host's byte order.
  uint8_t kbytes[4] = {static_cast<uint8_t>(k), static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k >> 16),
                       static_cast<uint8_t>(k >> 24)};
  uint64_t h = kFnvOffset;
  h = fnv(h, kind, strlen(kind));
  h = fnv(h, source, strlen(source));
  h = fnv(h, sdl_guid, 16);
  h = fnv(h, kbytes, 4);
  // The session form must keep starting with kSessionPrefix, because is_session_id recognises such
  // ids by that text alone. The hash is printed as 16 hex digits.
  snprintf(out, size, session ? "sdl-session-%04x-%04x-%016llx" : "sdl-%04x-%04x-%016llx", vendor, product,
           static_cast<unsigned long long>(h));
}

// --- Inventory ---

int dinput_pad_subsystem_start() {
  // Makes repeated calls cheap, so dinput_pad_refresh can call this each time and still recover if
  // an earlier start failed.
  if (SDL_WasInit(SDL_INIT_GAMECONTROLLER) == SDL_INIT_GAMECONTROLLER) return 1;
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  return SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0 ? 1 : 0;
}

// Arrivals are handled before departures. A pad replugged between two refreshes has a new joystick
// id, so with the old record in slot 0 and slot 1 free it moves to slot 1, and slot 0 is emptied
// afterwards. A slot freed here can be given out from the next refresh on.
void dinput_pad_refresh() {
  if (!dinput_pad_subsystem_start()) {
    if (!g_start_failure_said) {
      g_start_failure_said = true;
      vd_log_error("DINPUT-PAD: SDL_INIT_GAMEPAD failed (%s). NO pad can be enumerated in this run -- that is the "
                   "subsystem missing, not an empty USB port.\n",
                   SDL_GetError());
    }
    return;
  }
  SDL_GameControllerUpdate();
  int n = SDL_NumJoysticks();
  if (n < 0) return;
  // SDL's list of controllers: device index and joystick id.
  int count = 0;
  for (int i = 0; i < n; ++i)
    if (SDL_IsGameController(i)) ++count;
  for (int i = 0; i < n; ++i) {
    if (!SDL_IsGameController(i)) continue;
    SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(i);
    // A device that already has a slot is skipped, so a connected pad keeps its number for as long
    // as it stays connected.
    if (id < 0 || dinput_pad_for_joystick_id(static_cast<uint32_t>(id)) >= 0) continue;
    int slot = -1;
    // Takes the lowest free slot.
    for (int s = 0; s < kHostPadMax && slot < 0; ++s)
      if (!g_pad[s].in_use) slot = s;
    if (slot < 0) {
      if (++g_no_slot_lines <= kPadRepeatLines)
        tarsel_log_warn("vd",
                        "DINPUT-PAD: a %d-th pad appeared and there is no slot for it. The game supports four "
                        "players; the limit here is DINPUT_PAD_MAX in dinput_pad.",
                        count);
      continue;
    }
    arrive(slot, i, id);
  }
  for (int s = 0; s < kHostPadMax; ++s) {
    HostPad& p = g_pad[s];
    if (!p.in_use) continue;
    bool present = false;
    // Matched by joystick id, since SDL's device indexes shift when another device comes or goes.
    for (int i = 0; i < n && !present; ++i)
      present = SDL_IsGameController(i) && SDL_JoystickGetDeviceInstanceID(i) == static_cast<SDL_JoystickID>(p.joystick_id);
    if (present) continue;
    // The handle lives only in this record, so it must be closed before the record is cleared.
    // Copies handed out by dinput_pad_handle are dead from here on.
    if (p.handle) SDL_GameControllerClose(p.handle);
    vd_log_info("DINPUT-PAD: pad %d disconnected -- \"%s\".\n", s, p.name);
    memset(&p, 0, sizeof p);
    ++g_closes;
    ++g_generation;
  }
  // Set only after a full pass. After a failed start or a failed device count, dinput_pad_count
  // tries the scan again.
  g_scanned = 1;
}

// Rises by one for each connect and each disconnect, so a caller that remembers the last value can
// tell whether its view of the pads is out of date.
uint64_t dinput_pad_generation() { return g_generation; }

int dinput_pad_count() {
  if (!g_scanned) dinput_pad_refresh();
  int n = 0;
  for (const HostPad& p : g_pad) n += p.in_use ? 1 : 0;
  return n;
}

// Three answers: 0 for no pad in the slot, 1 for a pad without a handle, 2 for a readable pad. The
// output is written only with 2, and the slot keeps ownership of the handle.
int dinput_pad_handle(int pad, SDL_GameController** out) {
  const HostPad* p = used(pad);
  if (!p) return 0;
  if (!p->handle) return 1;
  if (out) *out = p->handle;
  return 2;
}

int dinput_pad_instance_guid(int pad, uint8_t out[16]) {
  const HostPad* p = used(pad);
  if (!p) return 0;
  memcpy(out, p->instance_guid, 16);
  return 1;
}

int dinput_pad_product_guid(int pad, uint8_t out[16]) {
  const HostPad* p = used(pad);
  if (!p) return 0;
  memcpy(out, p->product_guid, 16);
  return 1;
}

// The pointer leads into the slot itself, so its text changes when the pad leaves and another
// takes the slot. Copy it to keep it.
const char* dinput_pad_name(int pad) {
  const HostPad* p = used(pad);
  return p ? p->name : nullptr;
}

const char* dinput_pad_persistent_id(int pad) {
  const HostPad* p = used(pad);
  return p ? p->persistent_id : nullptr;
}

int dinput_pad_persistent_id_is_stable(int pad) {
  const HostPad* p = used(pad);
  return p && !is_session_id(p->persistent_id) ? 1 : 0;
}

// Session ids are refused even on an exact match, because they contain a joystick id that means
// nothing in a later run. It searches the current slots without starting a scan.
int dinput_pad_for_persistent_id(const char* text) {
  if (!text || !text[0]) return -1;
  for (int s = 0; s < kHostPadMax; ++s) {
    const HostPad& p = g_pad[s];
    if (p.in_use && !is_session_id(p.persistent_id) && strcmp(p.persistent_id, text) == 0) return s;
  }
  return -1;
}

int dinput_pad_for_guid(const uint8_t guid[16]) {
  if (!guid) return -1;
  for (int s = 0; s < kHostPadMax; ++s)
    if (g_pad[s].in_use && memcmp(g_pad[s].instance_guid, guid, 16) == 0) return s;
  return -1;
}

int dinput_pad_for_joystick_id(uint32_t id) {
  for (int s = 0; s < kHostPadMax; ++s)
    if (g_pad[s].in_use && g_pad[s].joystick_id == id) return s;
  return -1;
}

// SDL2 numbers joysticks from 0, so the device id is SDL's instance id + 1: 0 stays "no pad".
uint32_t dinput_pad_device_id(int pad) {
  const HostPad* p = used(pad);
  return p ? p->joystick_id + 1 : 0;
}

int dinput_pad_button_count(int pad) {
  const HostPad* p = used(pad);
  return p ? p->button_count : 0;
}

int dinput_pad_uses_xbox_glyphs(int pad) {
  const HostPad* p = used(pad);
  return p ? p->xbox_glyphs : 0;
}

int dinput_pad_type_uses_xbox_glyphs(int sdl_controller_type) {
  return sdl_controller_type == SDL_CONTROLLER_TYPE_XBOX360 || sdl_controller_type == SDL_CONTROLLER_TYPE_XBOXONE;
}

int dinput_pad_describe(int pad, const char** name_out, int* buttons_out, int* glyphs_out) {
  const HostPad* p = used(pad);
  if (!p) return 0;
  if (name_out) *name_out = p->name;
  if (buttons_out) *buttons_out = p->button_count;
  if (glyphs_out) *glyphs_out = p->xbox_glyphs;
  return 1;
}

void dinput_pad_device_counts(uint64_t* opens_out, uint64_t* closes_out) {
  if (opens_out) *opens_out = g_opens;
  if (closes_out) *closes_out = g_closes;
}

// --- Reading ---

int dinput_pad_refresh_state() {
  ++g_pad_pumps;
  // Button and axis reads return what SDL latched at its last update, so without this call a press
  // would stay invisible to them.
  SDL_GameControllerUpdate();
  return dinput_pad_virtual_report_reader_view();
}

// Each call counts as a read, even with a bad pad or index. An empty slot and a pad without a
// handle then go to separate counters, which the poll report uses to explain why presses are
// missing.
int dinput_pad_button(int pad, int i) {
  ++g_btn_reads;
  if (i >= 0 && i < kHostPadButtons) ++g_btn_reads_by_index[i];
  const HostPad* p = used(pad);
  if (!p) {
    ++g_btn_no_pad;
    return 0;
  }
  if (i < 0 || i >= kHostPadButtons) return 0;
  if (!p->handle) {
    ++g_btn_unreadable;
    return 0;
  }
  // The game's button number is translated to SDL's here: index 4, for example, is the left
  // shoulder.
  if (!SDL_GameControllerGetButton(p->handle, static_cast<SDL_GameControllerButton>(kPadButtonMap[i]))) return 0;
  ++g_btn_down;
  return 1;
}

int dinput_pad_button_uncounted(int pad, int i) {
  const HostPad* p = used(pad);
  if (!p || !p->handle || i < 0 || i >= kHostPadButtons) return 0;
  return SDL_GameControllerGetButton(p->handle, static_cast<SDL_GameControllerButton>(kPadButtonMap[i])) ? 1 : 0;
}

int32_t dinput_pad_axis(int pad, int axis, int32_t minimum, int32_t maximum) {
  ++g_axis_reads;
  if (axis >= 0 && axis < kHostPadAxes) ++g_axis_reads_by_index[axis];
  return read_axis(pad, axis, minimum, maximum, true);
}

int32_t dinput_pad_axis_uncounted(int pad, int axis, int32_t minimum, int32_t maximum) {
  return read_axis(pad, axis, minimum, maximum, false);
}

uint32_t dinput_pad_pov(int pad) {
  ++g_pov_reads;
  return read_pov(pad);
}

uint32_t dinput_pad_pov_uncounted(int pad) { return read_pov(pad); }

float dinput_pad_trigger_pressure(int pad, int t) {
  const HostPad* p = used(pad);
  if (!p || !p->handle || (t != 0 && t != 1)) return 0.0f;
  int16_t v = SDL_GameControllerGetAxis(p->handle, t == 0 ? SDL_CONTROLLER_AXIS_TRIGGERLEFT
                                                          : SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
  // Pressure runs from 0 to 1, and negative readings count as released: 16384 gives about 0.5.
  return v > 0 ? v / 32767.0f : 0.0f;
}

// Takes SDL's own button numbers, so it also reaches buttons outside kPadButtonMap, such as the
// D-pad. -1 means the pad or number cannot be read, as opposed to 0 for not pressed.
int dinput_pad_open_gamepad_button(int pad, int sdl_button) {
  const HostPad* p = used(pad);
  if (!p || !p->handle || sdl_button < 0 || sdl_button >= SDL_CONTROLLER_BUTTON_MAX) return -1;
  return SDL_GameControllerGetButton(p->handle, static_cast<SDL_GameControllerButton>(sdl_button)) ? 1 : 0;
}

// Gives SDL's raw value without a dead zone. An unreadable pad returns 0, the same as a centred
// stick.
int dinput_pad_open_gamepad_axis(int pad, int sdl_axis) {
  const HostPad* p = used(pad);
  if (!p || !p->handle || sdl_axis < 0 || sdl_axis >= SDL_CONTROLLER_AXIS_MAX) return 0;
  return SDL_GameControllerGetAxis(p->handle, static_cast<SDL_GameControllerAxis>(sdl_axis));
}

uint32_t dinput_pad_button_read_count(int i) {
  return i >= 0 && i < kHostPadButtons ? g_btn_reads_by_index[i] : 0;
}

uint32_t dinput_pad_axis_read_count(int i) { return i >= 0 && i < kHostPadAxes ? g_axis_reads_by_index[i] : 0; }

uint32_t dinput_pad_pov_read_count() { return g_pov_reads; }

// The values are assigned by position, so the order here must follow the fields of
// VDPadPollCounts; a swap would still compile because the counters share one type.
void dinput_pad_poll_counts(VDPadPollCounts* out) {
  if (!out) return;
  *out = {g_btn_reads, g_btn_down, g_btn_unreadable, g_btn_no_pad, g_axis_reads, g_axis_offcentre, g_pad_pumps};
}

// Stretches a pressure of 0..1 over the signed 16-bit range: 0 gives -32768, 0.5 gives 0 and 1
// gives 32767.
int trigger_raw(float p) { return static_cast<int>(p * 65535.0f - 32768.0f); }

// --- Touch ---

int host_touch_devices() { return SDL_GetNumTouchDevices(); }

int host_touch_capable() { return host_touch_devices() > 0 ? 1 : 0; }

void host_pads_reset_for_tests() {
  // Handles are closed before the table is wiped, since the wipe would lose them. The SDL
  // subsystem itself stays running.
  for (HostPad& p : g_pad)
    if (p.in_use && p.handle) SDL_GameControllerClose(p.handle);
  memset(g_pad, 0, sizeof g_pad);
  g_generation = 0;
  g_scanned = 0;
  g_opens = g_closes = 0;
  g_start_failure_said = false;
  g_no_slot_lines = g_open_failures = 0;
  g_reported = false;
  g_btn_reads = g_btn_down = g_btn_unreadable = g_btn_no_pad = 0;
  g_axis_reads = g_axis_offcentre = g_pad_pumps = 0;
  memset(g_btn_reads_by_index, 0, sizeof g_btn_reads_by_index);
  memset(g_axis_reads_by_index, 0, sizeof g_axis_reads_by_index);
  g_pov_reads = 0;
}

namespace detail {
// True on the first call only, so dinput_pad_report prints once however many exit paths reach it.
bool pad_report_once() {
  if (g_reported) return false;
  g_reported = true;
  return true;
}
uint64_t pad_no_slot_lines() { return g_no_slot_lines; }
uint64_t pad_open_failures() { return g_open_failures; }
}  // namespace detail

}  // namespace vd::input

using namespace vd::input;

void dinput_pad_report() {
  if (!detail::pad_report_once()) return;
  int n = 0;
  for (int s = 0; s < kHostPadMax; ++s) n += dinput_pad_name(s) ? 1 : 0;
  uint64_t opens = 0, closes = 0;
  dinput_pad_device_counts(&opens, &closes);
  if (n == 0) {
    // The connect total separates a run that lost its pads from one that never had any.
    vd_log_info("  gamepads: NONE connected%s\n",
                opens ? " now (some were, earlier in this run)"
                      : " and none ever was -- either nothing is plugged in, or SDL's gamepad subsystem never came "
                        "up (that is reported by name when it happens)");
  } else {
    vd_log_info("  gamepads: %d connected (%lu connect(s), %lu disconnect(s) this run)\n", n,
                static_cast<unsigned long>(opens), static_cast<unsigned long>(closes));
    for (int s = 0; s < kHostPadMax; ++s) {
      const char* name = nullptr;
      int buttons = 0, glyphs = 0;
      if (!dinput_pad_describe(s, &name, &buttons, &glyphs)) continue;
      vd_log_info("         pad %d  \"%s\"  %d button(s), presented as an Xbox 360 DirectInput pad; prompts: %s\n", s,
                  name, buttons, glyphs ? "Xbox glyphs" : "game text");
    }
  }
  // Printed only when some lines were held back during the run; the number also includes those
  // already logged.
  if (uint64_t lines = detail::pad_no_slot_lines(); lines > kPadRepeatLines)
    vd_log_info("         a pad beyond the %d slots was turned away %lu time(s) in all.\n", kHostPadMax,
                static_cast<unsigned long>(lines));
  if (uint64_t fails = detail::pad_open_failures(); fails > kPadRepeatLines)
    vd_log_info("         SDL refused to open a pad %lu time(s) in all.\n", static_cast<unsigned long>(fails));
  if (uint64_t probes = dinput_pad_virtual_probe_lines_counted())
    vd_log_info("         %lu more synthetic-pad probe line(s) were counted, not logged.\n",
                static_cast<unsigned long>(probes));
}

// Can be called repeatedly, unlike dinput_pad_report; the figures are totals since the start or
// the last reset.
void dinput_pad_poll_report() {
  VDPadPollCounts c{};
  dinput_pad_poll_counts(&c);
  vd_log_info("  pad: the game read a button %lu time(s); %lu of those came back DOWN, %lu could not answer at all. "
              "Axes read %lu time(s), %lu off centre. SDL state refreshed %lu time(s).\n",
              static_cast<unsigned long>(c.button_reads), static_cast<unsigned long>(c.buttons_down),
              static_cast<unsigned long>(c.unreadable), static_cast<unsigned long>(c.axis_reads),
              static_cast<unsigned long>(c.axis_offcentre), static_cast<unsigned long>(c.pumps));
  if (c.no_pad)
    vd_log_info("       %lu read(s) asked a slot that holds no device at all. The game is polling a pad index this "
                "port has nothing in.\n",
                static_cast<unsigned long>(c.no_pad));
  if (c.unreadable)
    vd_log_info("       %lu read(s) went to a pad SDL never handed this port a gamepad handle for. Those cannot report "
                "a press however hard it is held; a joystick probe reading DOWN beside them is the tell.\n",
                static_cast<unsigned long>(c.unreadable));
  // The pump counter rises only in dinput_pad_refresh_state, so this tests whether the polling
  // path itself refreshed SDL.
  if (c.button_reads && !c.pumps)
    vd_log_info("       The game polled but SDL's pad state was NEVER refreshed, so every read returned whatever SDL "
                "last latched -- which is nothing. This is the defect dinput_pad_refresh_state exists to fix; it is "
                "not being called.\n");
  // Zero reads is tested first, because with no reads the down count is zero as well and would
  // point to the wrong cause.
  if (!c.button_reads)
    vd_log_info("       ZERO reads: the game is not polling the pad at all, so no press could reach it whatever the "
                "hardware does.\n");
  else if (!c.buttons_down)
    vd_log_info("       Reads happen but NONE was ever down: either nothing pressed anything, or the press is not "
                "reaching SDL's gamepad state (a virtual pad needs SDL_SetJoystickVirtual*; a real one needs its "
                "events pumped).\n");
  uint64_t presses = 0, sets = 0, clears = 0;
  dinput_pad_virtual_counts(&presses, &sets, &clears);
  vd_log_info("       %lu synthetic press(es) and %lu axis set(s) were requested; %lu press(es) were released by the "
              "expiry tick, and %lu release(s) waited for the game to read the press first.\n",
              static_cast<unsigned long>(presses), static_cast<unsigned long>(sets),
              static_cast<unsigned long>(clears), static_cast<unsigned long>(dinput_pad_virtual_deferred_releases()));
}
