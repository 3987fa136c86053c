// The synthetic pad (see synthetic_pad.h).
#include "input/synthetic_pad.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "input/host_pads.h"
#include "guest/guest_clock.h"
#include "tarsel/cvar.h"
#include "tarsel/log.h"

namespace vd::input {
namespace {

// Drives one SDL virtual joystick by control name and hands its input to the host pad table
// through a refresh after attach and detach. A set writes the control, notes how often the reader
// has polled it and may store a deadline; a release compares that note with the current count and
// either lifts the control at once or leaves it pending. The per-frame tick finishes what is due:
// pending controls that have since been read, then expired deadlines, then a scheduled attach or
// unplug. Everything shares the globals below, and sets and releases do nothing without an open
// joystick handle.
constexpr int kButtons = 10;
constexpr int kAxes = 6;
constexpr int kMappingSize = 600;
constexpr uint32_t kProbeLines = 3;

// The position in this table is the virtual joystick's button number, and the same text goes into
// the controller mapping as "name:bN" and into SDL's name lookup. Reordering is therefore harmless
// only because the mapping is built from the table, but a name SDL does not know would break the
// read-back.
const char* const g_vbtn_name[kButtons] = {"a",    "b",         "x",          "y",            "back",
                                           "start", "leftstick", "rightstick", "leftshoulder", "rightshoulder"};
// The order must match a0 to a5 in the mapping text of virtual_attach, which spells the axes out
// by hand. The triggers must also stay at 4 and 5, since the attach sets those two indices to rest
// directly.
const char* const g_vaxis_name[kAxes] = {"leftx", "lefty", "rightx", "righty", "lefttrigger", "righttrigger"};
struct Direction {
  const char* name;
  uint8_t hat;
};
// These four share hat 0, and their bits 1, 2, 4 and 8 are the h0.1, h0.2, h0.4 and h0.8 of the
// mapping text.
constexpr Direction kDirections[4] = {{"up", SDL_HAT_UP}, {"right", SDL_HAT_RIGHT}, {"down", SDL_HAT_DOWN},
                                      {"left", SDL_HAT_LEFT}};

// An id of 0 is no proof that the pad is missing, as SDL 2 may give 0 to a real joystick. Code
// that needs to know tests g_virt_attached; code that needs to press something tests g_virt_js,
// which can be null while the pad is attached.
uint32_t g_virt_id = 0;
SDL_Joystick* g_virt_js = nullptr;
bool g_virt_attached = false;
char g_virtual_persistent_id[64] = "";

// Deadlines are guest-clock seconds, with 0 meaning none. The count arrays hold the reader's poll
// count at the moment of the press, so an equal count later means that nobody has looked yet. A
// pending flag marks a release that was asked for but is waiting for that look.
double g_vbtn_until[kButtons];
uint32_t g_vbtn_reads_at_set[kButtons];
int32_t g_vbtn_release_pending[kButtons];
int16_t g_vaxis_value[kAxes];
double g_vaxis_until[kAxes];
uint32_t g_vaxis_reads_at_set[kAxes];
int32_t g_vaxis_release_pending[kAxes];
double g_vhat_until = 0;
uint32_t g_vhat_reads_at_set = 0;
int32_t g_vhat_release_pending = 0;

// Frame numbers for the scheduled attach and unplug; -1 means nothing is scheduled, and the tick
// puts it back to -1 once the frame is reached.
int32_t g_virt_at_frame = -1;
int32_t g_virt_detach_at = -1;

uint64_t g_vpad_presses = 0, g_vpad_axis_sets = 0, g_vbtn_clears = 0, g_vpad_releases_deferred = 0;
uint32_t g_vbtn_landed = 0, g_vbtn_straight_through = 0, g_vbtn_held_lines = 0;
uint64_t g_refreshes = 0, g_reported_press = 0;
uint32_t g_reports = 0;
bool said = false;
uint64_t g_probe_lines = 0;

// Sticks rest at 0, but a trigger's range starts at its released end, so a raw 0 there would read
// as half pulled.
int16_t rest_value(int axis) { return axis_is_trigger(axis) ? static_cast<int16_t>(trigger_raw(0.0f)) : 0; }

int find_name(const char* const* names, int n, const char* name) {
  for (int i = 0; i < n; ++i)
    if (strcmp(names[i], name) == 0) return i;
  return -1;
}

int find_direction(const char* name) {
  for (int i = 0; i < 4; ++i)
    if (strcmp(kDirections[i].name, name) == 0) return i;
  return -1;
}

// SDL's device index of the synthetic joystick, -1 when it is not listed.
int device_index() {
  int n = SDL_NumJoysticks();
  for (int i = 0; i < n; ++i)
    if (SDL_JoystickGetDeviceInstanceID(i) == static_cast<SDL_JoystickID>(g_virt_id)) return i;
  return -1;
}

// SDL's virtual setters only store the new value; the update carries it into the state that the
// joystick and gamepad getters return. Without this call after a set, the read-backs would show
// the old state.
void update() {
  SDL_JoystickUpdate();
  SDL_GameControllerUpdate();
}

unsigned long long thread_id() { return static_cast<unsigned long long>(SDL_ThreadID()); }

bool set_button(int i, bool down) { return SDL_JoystickSetVirtualButton(g_virt_js, i, down ? 1 : 0) == 0; }

// The cached value changes only when SDL accepts the new one, because release_axis uses the cache
// to decide whether the axis is away from rest.
bool set_axis(int i, int16_t v) {
  if (SDL_JoystickSetVirtualAxis(g_virt_js, i, v) != 0) return false;
  g_vaxis_value[i] = v;
  return true;
}

// Resets the bookkeeping alone and sends nothing to SDL. The cached trigger values say "at rest"
// afterwards, which becomes true on a new pad only when virtual_attach sets axes 4 and 5.
void clear_controls() {
  memset(g_vbtn_until, 0, sizeof g_vbtn_until);
  memset(g_vbtn_reads_at_set, 0, sizeof g_vbtn_reads_at_set);
  memset(g_vbtn_release_pending, 0, sizeof g_vbtn_release_pending);
  for (int a = 0; a < kAxes; ++a) g_vaxis_value[a] = rest_value(a);
  memset(g_vaxis_until, 0, sizeof g_vaxis_until);
  memset(g_vaxis_reads_at_set, 0, sizeof g_vaxis_reads_at_set);
  memset(g_vaxis_release_pending, 0, sizeof g_vaxis_release_pending);
  g_vhat_until = 0;
  g_vhat_reads_at_set = 0;
  g_vhat_release_pending = 0;
}

// Ends in one of three states: not attached after an early return, attached but unopened with
// g_virt_js null, or attached and open. The order matters: attach, add the mapping, open the
// joystick, set the triggers to rest, and only then refresh the host pad table.
void virtual_attach() {
  if (!dinput_pad_subsystem_start()) {
    vd_log_error("DINPUT-PAD: VD_VIRTUAL_PAD is set but SDL's gamepad subsystem would not start (%s). NO pad is "
                 "attached.\n",
                 SDL_GetError());
    return;
  }
  SDL_VirtualJoystickDesc desc;
  SDL_zero(desc);
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  desc.naxes = kAxes;
  desc.nbuttons = 11;
  desc.nhats = 1;
  desc.vendor_id = kSyntheticPadVendor;
  desc.product_id = kSyntheticPadProduct;
  desc.name = kSyntheticPadName;
  int index = SDL_JoystickAttachVirtualEx(&desc);
  if (index < 0) {
    vd_log_error("DINPUT-PAD: VD_VIRTUAL_PAD is set but SDL_AttachVirtualJoystick failed (%s). NO pad is attached "
                 "-- the run continues WITHOUT one rather than pretending.\n",
                 SDL_GetError());
    return;
  }
  // Set before the open is tried, so a pad that cannot be opened still counts as attached, is not
  // attached a second time and can be unplugged later.
  g_virt_attached = true;

  // SDL knows 045E:028E and would map it in its own button order; this mapping, added
  // before anything opens the controller, is the one in force.
  char guid_text[64];
  SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(index), guid_text, sizeof guid_text);
  char mapping[kMappingSize];
  // snprintf returns the length it wanted, even when it had to cut the text, so `at` can pass the
  // buffer's end. The checks against kMappingSize keep the remaining size from going below zero
  // and wrapping. Button 0 adds "a:b0,", button 1 adds "b:b1,".
  int at = snprintf(mapping, sizeof mapping, "%s,VD Virtual Pad,", guid_text);
  for (int i = 0; i < kButtons && at < kMappingSize; ++i)
    at += snprintf(mapping + at, sizeof mapping - at, "%s:b%d,", g_vbtn_name[i], i);
  if (at < kMappingSize)
    snprintf(mapping + at, sizeof mapping - at,
             "dpup:h0.1,dpright:h0.2,dpdown:h0.4,dpleft:h0.8,leftx:a0,lefty:a1,rightx:a2,righty:a3,lefttrigger:a4,"
             "righttrigger:a5,");
  int added = SDL_GameControllerAddMapping(mapping);
  vd_log_info("DINPUT-PAD: mapping offered (%zu bytes) -> %s\n", strlen(mapping),
              added < 0 ? SDL_GetError() : added == 1 ? "added" : "updated existing");

  // The id outlives the index, so it is taken here, while the index returned by the attach still
  // holds.
  g_virt_id = static_cast<uint32_t>(SDL_JoystickGetDeviceInstanceID(index));
  g_virt_js = SDL_JoystickOpen(index);
  clear_controls();
  if (!g_virt_js) {
    vd_log_error("DINPUT-PAD: the synthetic pad attached but could NOT be opened (%s), so nothing can press its "
                 "buttons. It will enumerate and read as all-zero forever.\n",
                 SDL_GetError());
  } else {
    // Must come before the refresh below, or the pad could enter the host table with both triggers
    // half pulled.
    set_axis(4, rest_value(4));
    set_axis(5, rest_value(5));
    SDL_JoystickUpdate();
    vd_log_info("DINPUT-PAD: synthetic triggers set to their REST value %d (a fresh virtual axis reads 0, which SDL "
                "reports as a trigger held half down)\n",
                trigger_raw(0.0f));
  }
  dinput_pad_refresh();

  // Looked up again because the refresh may have come after a change in the device list. The
  // mapping string that SDL returns belongs to the caller, hence the SDL_free below.
  index = device_index();
  char* in_force = index >= 0 ? SDL_GameControllerMappingForDeviceIndex(index) : nullptr;
  vd_log_info("DINPUT-PAD: SDL_IsGamepad=%d; the mapping IN FORCE is: %s\n",
              index >= 0 && SDL_IsGameController(index) ? 1 : 0, in_force ? in_force : "(none)");
  if (in_force) SDL_free(in_force);
  vd_log_info("DINPUT-PAD: attached on thread %llu\n", thread_id());
  vd_log_info("DINPUT-PAD: VD_VIRTUAL_PAD -- a SYNTHETIC gamepad is attached. Nothing in this run's controller "
              "behaviour came from real hardware, and this line is here so that cannot be mistaken.\n");
}

// Closes the handle before removing the device, and clears g_virt_id only after device_index has
// used it. Deadlines and pending flags are left as they are: virtual_expire ignores them while the
// handle is null, and the next attach clears them.
void virtual_detach() {
  if (g_virt_js) SDL_JoystickClose(g_virt_js);
  g_virt_js = nullptr;
  int index = device_index();
  if (index >= 0) SDL_JoystickDetachVirtual(index);
  g_virt_id = 0;
  g_virt_attached = false;
  dinput_pad_refresh();
}

// Writes a log line for the first two immediate releases and changes no control; the caller lifts
// the button itself afterwards.
void release_button_now(int i, int taken_back) {
  if (g_vbtn_straight_through < 2) {
    ++g_vbtn_straight_through;
    vd_log_info("DINPUT-PAD: releasing button %d (\"%s\") straight away -- taken back %d, SDL reports it down %d, "
                "read %lu time(s) against %lu at the press.\n",
                i, g_vbtn_name[i], taken_back, SDL_JoystickGetButton(g_virt_js, i),
                static_cast<unsigned long>(dinput_pad_button_read_count(i)),
                static_cast<unsigned long>(g_vbtn_reads_at_set[i]));
  }
}

// Runs in two passes. Controls with a pending release go as soon as their read count has moved;
// after that, whatever has passed its deadline goes, read or not. The first pass zeroes the
// deadline, so the second cannot release the same control twice. SDL is updated once at the end,
// and only if something changed.
void virtual_expire() {
  if (!g_virt_js) return;
  double now = guest_clock_now_s();
  bool changed = false;
  for (int i = 0; i < kButtons; ++i) {
    if (!g_vbtn_release_pending[i] || dinput_pad_button_read_count(i) == g_vbtn_reads_at_set[i]) continue;
    g_vbtn_release_pending[i] = 0;
    g_vbtn_until[i] = 0;
    // Read before the button is lifted, so that the log shows what the reader could have seen.
    int was = SDL_JoystickGetButton(g_virt_js, i);
    set_button(i, false);
    changed = true;
    if (g_vbtn_landed < 2) {
      ++g_vbtn_landed;
      vd_log_info("DINPUT-PAD: letting button %d (\"%s\") go -- it has now been read %lu time(s), %lu at the press, "
                  "and SDL reported it %d.\n",
                  i, g_vbtn_name[i], static_cast<unsigned long>(dinput_pad_button_read_count(i)),
                  static_cast<unsigned long>(g_vbtn_reads_at_set[i]), was);
    }
  }
  for (int a = 0; a < kAxes; ++a) {
    if (!g_vaxis_release_pending[a] || dinput_pad_axis_read_count(a) == g_vaxis_reads_at_set[a]) continue;
    g_vaxis_release_pending[a] = 0;
    g_vaxis_until[a] = 0;
    set_axis(a, rest_value(a));
    changed = true;
  }
  // The d-pad is one hat with one deadline, so both reasons for letting go are tested together.
  if ((g_vhat_release_pending && dinput_pad_pov_read_count() != g_vhat_reads_at_set) ||
      (g_vhat_until != 0 && now >= g_vhat_until)) {
    g_vhat_release_pending = 0;
    g_vhat_until = 0;
    SDL_JoystickSetVirtualHat(g_virt_js, 0, SDL_HAT_CENTERED);
    changed = true;
  }
  // Covers timed presses and pending releases that nobody read. A press at 10.0 s with a hold of
  // 0.5 has the deadline 10.5; a tick at 10.52 lifts it and logs 0.020 s late. g_vbtn_clears
  // counts these button releases only, not those of axes or the hat.
  for (int i = 0; i < kButtons; ++i) {
    if (g_vbtn_until[i] == 0 || now < g_vbtn_until[i]) continue;
    double late = now - g_vbtn_until[i];
    g_vbtn_until[i] = 0;
    g_vbtn_release_pending[i] = 0;
    set_button(i, false);
    ++g_vbtn_clears;
    changed = true;
    if (g_vbtn_clears <= 4)
      vd_log_info("DINPUT-PAD: releasing button %d, %.3fs past its deadline (clear #%lu)\n", i, late,
                  static_cast<unsigned long>(g_vbtn_clears));
  }
  for (int a = 0; a < kAxes; ++a) {
    if (g_vaxis_until[a] == 0 || now < g_vaxis_until[a]) continue;
    g_vaxis_until[a] = 0;
    g_vaxis_release_pending[a] = 0;
    set_axis(a, rest_value(a));
    changed = true;
  }
  if (changed) update();
}

// Turns a hold into a deadline for buttons and the d-pad. With now at 12.0, a hold of -1 gives 0
// (down until released), 0 gives 12.3 and 2 gives 14.0.
double release_time(double now, double hold) {
  if (hold < 0) return 0;
  return hold == 0 ? now + kSyntheticReleaseDelay : now + hold;
}

// Release of an axis that waits for the reader; 1 released or held, 0 refused.
int release_axis(int a, double now) {
  // Waits only if the axis is away from rest and unread since it was set. The deadline then
  // guarantees an end even if no reader comes, as long as the tick keeps running.
  if (g_vaxis_value[a] != rest_value(a) && dinput_pad_axis_read_count(a) == g_vaxis_reads_at_set[a]) {
    g_vaxis_release_pending[a] = 1;
    g_vaxis_until[a] = now + kSyntheticReleaseDelay;
    ++g_vpad_releases_deferred;
    return 1;
  }
  if (!set_axis(a, rest_value(a))) return 0;
  g_vaxis_until[a] = 0;
  update();
  return 1;
}

// Looks the name up among buttons, then directions, then axes. Returns 1 when the control was
// lifted or its release is pending, and 0 for a null or unknown name, a missing handle or a
// refusal by SDL. now_for_buttons skips the wait for buttons and the d-pad, but an axis still
// waits for its reader.
int release(const char* name, bool now_for_buttons) {
  if (!g_virt_js || !name) return 0;
  double now = guest_clock_now_s();
  int i = find_name(g_vbtn_name, kButtons, name);
  if (i >= 0) {
    bool down = SDL_JoystickGetButton(g_virt_js, i) != 0;
    // Only a button that is down and unread is held back. One that was already read, or is already
    // up, goes through the immediate path below.
    if (!now_for_buttons && down && dinput_pad_button_read_count(i) == g_vbtn_reads_at_set[i]) {
      g_vbtn_release_pending[i] = 1;
      g_vbtn_until[i] = now + kSyntheticReleaseDelay;
      ++g_vpad_releases_deferred;
      if (g_vbtn_held_lines < 2) {
        ++g_vbtn_held_lines;
        vd_log_info("DINPUT-PAD: holding button %d (\"%s\") for its reader; it has been read %lu time(s), %lu at the "
                    "press.\n",
                    i, g_vbtn_name[i], static_cast<unsigned long>(dinput_pad_button_read_count(i)),
                    static_cast<unsigned long>(g_vbtn_reads_at_set[i]));
      }
      return 1;
    }
    release_button_now(i, now_for_buttons ? 1 : 0);
    if (!set_button(i, false)) return 0;
    g_vbtn_release_pending[i] = 0;
    g_vbtn_until[i] = 0;
    update();
    return 1;
  }
  // Whichever direction is named, the whole hat is centred: releasing "left" while "up" is held
  // lets "up" go.
  if (find_direction(name) >= 0) {
    bool centred = SDL_JoystickGetHat(g_virt_js, 0) == SDL_HAT_CENTERED;
    if (!now_for_buttons && !centred && dinput_pad_pov_read_count() == g_vhat_reads_at_set) {
      g_vhat_release_pending = 1;
      g_vhat_until = now + kSyntheticReleaseDelay;
      ++g_vpad_releases_deferred;
      return 1;
    }
    g_vhat_release_pending = 0;
    g_vhat_until = 0;
    if (SDL_JoystickSetVirtualHat(g_virt_js, 0, SDL_HAT_CENTERED) != 0) return 0;
    update();
    return 1;
  }
  int a = find_name(g_vaxis_name, kAxes, name);
  if (a >= 0) return release_axis(a, now);
  return 0;
}

const char* down_text(int v) { return v ? "DOWN" : "UP"; }

}  // namespace

int dinput_pad_virtual_attach() {
  if (!g_virt_attached) virtual_attach();
  return g_virt_attached ? 1 : 0;
}

int dinput_pad_virtual_attach_for_touch() {
  if (g_virt_attached) return 1;
  vd_log_info("DINPUT-PAD: attaching a SYNTHETIC gamepad because the on-screen touch controls publish through one. "
              "This pad is the touch overlay, not hardware.\n");
  virtual_attach();
  return g_virt_attached ? 1 : 0;
}

// Expiry runs first, so controls that are due are lifted before an unplug. The >= test still fires
// when the exact frame was skipped, and each schedule is cleared before it is acted on, so a
// failed attach is not retried. If the unplug frame comes before the attach frame, it is used up
// with no pad present and the later attach stays in force.
void dinput_pad_virtual_tick(uint64_t frames) {
  virtual_expire();
  if (g_virt_at_frame != -1 && frames >= static_cast<uint64_t>(g_virt_at_frame)) {
    g_virt_at_frame = -1;
    dinput_pad_virtual_attach();
  }
  if (g_virt_detach_at != -1 && frames >= static_cast<uint64_t>(g_virt_detach_at)) {
    g_virt_detach_at = -1;
    if (g_virt_attached) {
      vd_log_info("DINPUT-PAD: VD_VIRTUAL_PAD -- UNPLUGGING the synthetic pad at frame %lu.\n",
                  static_cast<unsigned long>(frames));
      virtual_detach();
    }
  }
}

int dinput_pad_virtual_set(const char* name, float value, double hold, char* reason, size_t size) {
  // A caller may pass no buffer; the scratch one lets the code below write its text without
  // checking each time.
  char scratch[8];
  if (!reason || size == 0) {
    reason = scratch;
    size = sizeof scratch;
  }
  if (!name) name = "";
  snprintf(reason, size, "(no reason recorded for \"%s\" -- a code path returned without saying anything)", name);
  if (!g_virt_js) {
    snprintf(reason, size,
             "this run has no synthetic pad to press (VD_VIRTUAL_PAD is unset, or the pad attached but could not be "
             "opened). A REAL controller is driven by the hardware, not from here.");
    return 0;
  }
  if (!said) {
    said = true;
    vd_log_info("DINPUT-PAD: press handle %p on thread %llu -- id %u (attached as %u), connected=%d, virtual=%d, %d "
                "button(s), %d axis(es)\n",
                static_cast<void*>(g_virt_js), thread_id(),
                static_cast<unsigned>(SDL_JoystickInstanceID(g_virt_js)), static_cast<unsigned>(g_virt_id),
                SDL_JoystickGetAttached(g_virt_js) ? 1 : 0, device_index() >= 0 && SDL_JoystickIsVirtual(device_index()),
                SDL_JoystickNumButtons(g_virt_js), SDL_JoystickNumAxes(g_virt_js));
  }
  double now = guest_clock_now_s();
  // The slot gives access to the gamepad handle held by the host pad table, so the read-backs
  // below test the path through the mapping and not just the joystick.
  int slot = dinput_pad_virtual_slot();
  int i = find_name(g_vbtn_name, kButtons, name);
  if (i >= 0) {
    if (!set_button(i, true)) {
      snprintf(reason, size, "SDL refused button %d (%s): %s", i, name, SDL_GetError());
      return 0;
    }
    // The value argument plays no part for buttons; they are simply down. The read count is noted
    // after SDL took the press, and clearing the pending flag cancels an earlier deferred release,
    // which would otherwise end this new press at its first read.
    g_vbtn_until[i] = release_time(now, hold);
    g_vbtn_reads_at_set[i] = dinput_pad_button_read_count(i);
    g_vbtn_release_pending[i] = 0;
    ++g_vpad_presses;
    update();
    int stored = SDL_JoystickGetButton(g_virt_js, i);
    // Counts each button press but logs only the first three. The second open is matched by its
    // own close, so SDL's reference count returns to what it was and g_virt_js stays open.
    if (++g_probe_lines <= kProbeLines) {
      int index = device_index();
      SDL_Joystick* fresh = index >= 0 ? SDL_JoystickOpen(index) : nullptr;
      const char* fresh_text = fresh ? down_text(SDL_JoystickGetButton(fresh, i)) : "UNOPENABLE";
      if (fresh) SDL_JoystickClose(fresh);
      vd_log_info("DINPUT-PAD: probe -- %d joystick(s) attached; stored handle %p reads %s, a FRESH open of id %u "
                  "reads %s\n",
                  SDL_NumJoysticks(), static_cast<void*>(g_virt_js), down_text(stored),
                  static_cast<unsigned>(g_virt_id), fresh_text);
    }
    SDL_GameControllerButton b = SDL_GameControllerGetButtonFromString(name);
    int got = b == SDL_CONTROLLER_BUTTON_INVALID ? -1 : dinput_pad_open_gamepad_button(slot, b);
    snprintf(reason, size, "joystick button %d set (joystick itself reads %s); gamepad \"%s\" (enum %d) now reads %s",
             i, down_text(stored), name, static_cast<int>(b),
             got < 0   ? "UNREADABLE -- no open gamepad for the synthetic pad's slot"
             : got > 0 ? "DOWN"
                       : "UP -- SDL did NOT take it through the mapping");
    return 1;
  }
  int d = find_direction(name);
  if (d >= 0) {
    // Replaces the hat's whole value, so pressing "right" while "up" is held gives right alone,
    // not a diagonal.
    if (SDL_JoystickSetVirtualHat(g_virt_js, 0, kDirections[d].hat) != 0) {
      snprintf(reason, size, "SDL refused hat direction %s: %s", name, SDL_GetError());
      return 0;
    }
    g_vhat_until = release_time(now, hold);
    g_vhat_reads_at_set = dinput_pad_pov_read_count();
    g_vhat_release_pending = 0;
    update();
    snprintf(reason, size, "virtual d-pad direction %s is down", name);
    return 1;
  }
  int a = find_name(g_vaxis_name, kAxes, name);
  if (a >= 0) {
    // Values are clamped to -1..1, and a trigger also treats negatives as 0. A trigger spreads
    // 0..1 over the full range: 0 gives -32768, 0.5 gives 0 (from -0.5, cut toward zero) and 1
    // gives 32767. A stick at 0.5 gives 16383, and at -1 gives -32767.
    float v = value < -1.0f ? -1.0f : value > 1.0f ? 1.0f : value;
    int raw = axis_is_trigger(a) ? static_cast<int>((v > 0 ? v : 0.0f) * 65535.0f - 32768.0f)
                                 : static_cast<int>(v * 32767.0f);
    if (!set_axis(a, static_cast<int16_t>(raw))) {
      snprintf(reason, size, "SDL refused axis %d (%s): %s", a, name, SDL_GetError());
      return 0;
    }
    // Unlike buttons, an axis with a hold of 0 gets no deadline and stays where it was put until
    // it is set again or released.
    g_vaxis_until[a] = hold > 0 ? now + hold : 0;
    g_vaxis_reads_at_set[a] = dinput_pad_axis_read_count(a);
    g_vaxis_release_pending[a] = 0;
    ++g_vpad_axis_sets;
    update();
    int joystick = SDL_JoystickGetAxis(g_virt_js, a);
    SDL_GameControllerAxis ax = SDL_GameControllerGetAxisFromString(name);
    int pad_value = ax == SDL_CONTROLLER_AXIS_INVALID ? 0 : dinput_pad_open_gamepad_axis(slot, ax);
    snprintf(reason, size, "axis %d set to %d; joystick reads %d, gamepad \"%s\" reads %d%s", a, raw, joystick, name,
             pad_value, joystick == 0 && raw != 0 ? "  <-- the set did NOT land" : "");
    return 1;
  }
  // The same length rule as for the mapping: once the text no longer fits, `at` reaches the size
  // and the remaining names are left out.
  int at = snprintf(reason, size, "\"%s\" is not a button or axis on this pad. Buttons: ", name);
  for (int b = 0; b < kButtons && at >= 0 && static_cast<size_t>(at) < size; ++b)
    at += snprintf(reason + at, size - at, "%s ", g_vbtn_name[b]);
  if (at >= 0 && static_cast<size_t>(at) < size)
    snprintf(reason + at, size - at, "| axes: leftx lefty rightx righty lefttrigger righttrigger");
  return 0;
}

int dinput_pad_virtual_release(const char* name) { return release(name, false); }

int dinput_pad_virtual_release_now(const char* name) { return release(name, true); }

uint32_t dinput_pad_virtual_joystick_id() { return g_virt_id; }

// The attached test comes first because a detached pad's id is 0, which could match another
// joystick.
int dinput_pad_virtual_slot() { return g_virt_attached ? dinput_pad_for_joystick_id(g_virt_id) : -1; }

// Null means that the pad has no identity of its own to report. Otherwise the pointer is to the
// static buffer, whose text changes with the next synthetic_pad_set_identity.
const char* dinput_pad_virtual_identity_override(uint32_t joystick_id) {
  if (!g_virt_attached || joystick_id != g_virt_id || !g_virtual_persistent_id[0]) return nullptr;
  return g_virtual_persistent_id;
}

// Any of the pointers may be null. Presses count buttons only, so d-pad directions appear in none
// of these totals.
void dinput_pad_virtual_counts(uint64_t* presses, uint64_t* axis_sets, uint64_t* deadline_clears) {
  if (presses) *presses = g_vpad_presses;
  if (axis_sets) *axis_sets = g_vpad_axis_sets;
  if (deadline_clears) *deadline_clears = g_vbtn_clears;
}

uint64_t dinput_pad_virtual_deferred_releases() { return g_vpad_releases_deferred; }

// After five button presses this returns 2, the presses beyond the three that were logged.
uint64_t dinput_pad_virtual_probe_lines_counted() {
  return g_probe_lines > kProbeLines ? g_probe_lines - kProbeLines : 0;
}

void dinput_pad_virtual_schedule(int32_t* attach_at, int32_t* detach_at) {
  if (attach_at) *attach_at = g_virt_at_frame;
  if (detach_at) *detach_at = g_virt_detach_at;
}

// Returns the lowest button that is down or awaiting its release, or -1 when there is none or no
// open pad; axes and the d-pad are not considered. It logs at most four times, and only when the
// press count has changed since the last report, so several presses between two calls share one
// line.
int dinput_pad_virtual_report_reader_view() {
  ++g_refreshes;
  if (!g_virt_js) return -1;
  int button = -1;
  for (int i = 0; i < kButtons && button < 0; ++i)
    if (SDL_JoystickGetButton(g_virt_js, i) || g_vbtn_release_pending[i]) button = i;
  if (g_vpad_presses != g_reported_press && g_reports < 4) {
    g_reported_press = g_vpad_presses;
    ++g_reports;
    if (button < 0) {
      vd_log_info("DINPUT-PAD: reader view -- refresh %lu on thread %llu, the first after press %lu, and NO synthetic "
                  "button is down or awaiting a reader. The press was gone before this thread looked.\n",
                  static_cast<unsigned long>(g_refreshes), thread_id(), static_cast<unsigned long>(g_vpad_presses));
    } else {
      SDL_GameControllerButton b = SDL_GameControllerGetButtonFromString(g_vbtn_name[button]);
      vd_log_info("DINPUT-PAD: reader view -- refresh %lu on thread %llu, the first after press %lu: button %d "
                  "(\"%s\") reads %d as a joystick button and %d through the game's own gamepad handle; release "
                  "pending %d.\n",
                  static_cast<unsigned long>(g_refreshes), thread_id(), static_cast<unsigned long>(g_vpad_presses),
                  button, g_vbtn_name[button], SDL_JoystickGetButton(g_virt_js, button),
                  dinput_pad_open_gamepad_button(dinput_pad_virtual_slot(), b), g_vbtn_release_pending[button]);
    }
  }
  return button;
}

// The detach must come first, as it needs the handle and id that the next lines wipe.
void synthetic_pad_reset_for_tests() {
  if (g_virt_attached) virtual_detach();
  g_virt_id = 0;
  g_virt_js = nullptr;
  g_virt_attached = false;
  g_virtual_persistent_id[0] = 0;
  clear_controls();
  g_virt_at_frame = g_virt_detach_at = -1;
  g_vpad_presses = g_vpad_axis_sets = g_vbtn_clears = g_vpad_releases_deferred = 0;
  g_vbtn_landed = g_vbtn_straight_through = g_vbtn_held_lines = 0;
  g_refreshes = g_reported_press = 0;
  g_reports = 0;
  said = false;
  g_probe_lines = 0;
}

namespace detail {
// Keeps at most 63 characters; null empties the text, which turns the identity override off.
void synthetic_pad_set_identity(const char* text) {
  snprintf(g_virtual_persistent_id, sizeof g_virtual_persistent_id, "%s", text ? text : "");
}
void synthetic_pad_set_schedule(int32_t attach_at, int32_t detach_at) {
  g_virt_at_frame = attach_at;
  g_virt_detach_at = detach_at;
}
}  // namespace detail

}  // namespace vd::input

// Empty text or a leading '0' means no pad, a leading 'f' gives frame numbers, and anything else
// attaches at once. The identity is stored before that, so it is in place when the attach
// refreshes the pad table.
void dinput_pad_virtual_from_env() {
  const char* value = tarsel_cvar_text("virtual_pad");
  if (!value || !value[0] || value[0] == '0') return;
  const char* id = tarsel_cvar_text("virtual_pad_id");
  if (id && id[0]) {
    vd::input::detail::synthetic_pad_set_identity(id);
    char shown[64];
    snprintf(shown, sizeof shown, "%s", id);
    vd_log_info("DINPUT-PAD: VD_VIRTUAL_PAD_ID -- the synthetic pad will report persistent id \"%s\". SYNTHETIC: this "
                "identity comes from the environment, not from hardware.\n",
                shown);
  }
  if (value[0] != 'f') {
    vd::input::dinput_pad_virtual_attach();
    return;
  }
  // "f120-600" attaches at frame 120 and unplugs at 600; "f120" leaves the unplug at -1. An attach
  // frame that is negative or too large becomes 0, while a too large unplug frame is capped at
  // INT32_MAX. Nothing happens until dinput_pad_virtual_tick sees the frame count.
  char* end = nullptr;
  long attach_at = strtol(value + 1, &end, 10);
  long detach_at = -1;
  if (end && *end == '-') detach_at = strtol(end + 1, nullptr, 10);
  if (attach_at < 0 || attach_at > INT32_MAX) attach_at = 0;
  if (detach_at > INT32_MAX) detach_at = INT32_MAX;
  vd::input::detail::synthetic_pad_set_schedule(static_cast<int32_t>(attach_at), static_cast<int32_t>(detach_at < 0 ? -1 : detach_at));
  vd_log_info("DINPUT-PAD: VD_VIRTUAL_PAD -- a SYNTHETIC gamepad will be attached at frame %d%s. Nothing in this run's "
              "controller behaviour comes from real hardware.\n",
              static_cast<int>(attach_at), detach_at >= 0 ? " and unplugged again later" : "");
}
