// The touch pad and the touch input source.
#include "touch/touch_pad.h"

#include <atomic>

#include "config/settings.h"
#include "input/host_pads.h"
#include "input/players.h"
#include "input/synthetic_pad.h"
#include "tarsel/log.h"
#include "touch/finger_events.h"
#include "touch/touch_census.h"

namespace vd::input {

namespace {

// Both latches stay set for the rest of the run and only reset_for_tests clears them. They record
// that an attempt was made, not that it worked, so a failed attach or a refused assignment is not
// tried again.
bool g_attach_attempted = false;
bool g_claim_attempted = false;
// Read by the end-of-run report, which the heartbeat thread may print.
std::atomic<int> g_host_devices{-1};
std::atomic<int> g_host_capable{-1};
std::atomic<bool> g_source_touch{false};

uint32_t g_own_pad = 0;

// The initialisers are positional and must keep the field order of TouchPadCalls. Several fields
// share the type int (*)(), so two of them swapped would still compile.
const TouchPadCalls kDeviceCalls = {
    dinput_pad_virtual_attach_for_touch, dinput_pad_virtual_joystick_id, dinput_pad_virtual_slot,
    dinput_pad_virtual_set, dinput_pad_virtual_release, dinput_pad_virtual_release_now, dinput_pad_poll_counts,
    transient_controller_has_assignment, transient_controller_assign, dinput_pad_for_persistent_id,
    host_touch_devices, host_touch_capable};
const TouchPadCalls* g_calls = &kDeviceCalls;

}  // namespace

const TouchPadCalls& touch_pad_calls() { return *g_calls; }
// Only the pointer is kept, so a test's table must outlive every call made through it.
void touch_pad_set_calls_for_tests(const TouchPadCalls* calls) { g_calls = calls ? calls : &kDeviceCalls; }

namespace {

void attach() {
  // Set before the call, so a failure also uses up the single attempt.
  g_attach_attempted = true;
  if (g_calls->attach_for_touch()) {
    // Shifted by one so that 0 can mean no pad: joystick instance 0 is stored as 1, and
    // from_own_pad then matches events whose which is 0.
    touch_source_set_own_pad(g_calls->joystick_id() + 1);
    touch_census()->pad_attached.bump();
    return;
  }
  touch_census()->pad_missing.bump();
  vd_log_error("touch: no synthetic gamepad could be attached, so the on-screen controls cannot reach gameplay in "
               "this run\n");
}

// SDL2 numbers joysticks from 0: the own pad is kept as its instance id + 1, 0 for none.
bool from_own_pad(uint32_t which) { return g_own_pad != 0 && which + 1 == g_own_pad; }

}  // namespace

namespace touch_pad {

// Runs at every set_window with a window, resizes included, so the host figures are refreshed each
// time while the latch keeps the attach to one.
void prepare_for_host() {
  g_host_devices = g_calls->host_devices();
  g_host_capable = g_calls->host_capable();
  const uint8_t mode = vd::config::settings_store().touch_controls;
  // Mode 2 attaches whatever the host reports; other non-zero modes need at least one touch
  // device. With mode 1 and 0 devices nothing is attached here and the latch stays clear, so
  // ensure can still attach later.
  if (mode == 0 || (mode != 2 && g_host_devices.load() <= 0) || g_attach_attempted) return;
  attach();
}

void ensure() {
  if (!g_attach_attempted) attach();
}

// Claims player one unless somebody else has it. The three early returns leave the latch clear, so
// a later call looks again; only a real assignment attempt is final.
void claim_player_one() {
  if (g_claim_attempted) return;
  TouchCensus* c = touch_census();
  if (g_calls->has_assignment(0)) {
    c->player_one_held_by_chosen.bump();
    return;
  }
  const char* reserved = vd::config::settings_player_controller(&vd::config::settings_store(), 0);
  // A saved controller blocks the claim only while its id resolves to a pad index of 0 or more. A
  // negative result lets the touch pad take the place.
  if (reserved && reserved[0] && g_calls->pad_for_persistent_id(reserved) >= 0) {
    c->player_one_reserved.bump();
    return;
  }
  int slot = g_calls->slot();
  if (slot < 0) {
    c->player_one_no_slot.bump();
    return;
  }
  g_claim_attempted = true;
  if (g_calls->assign(slot, 0)) {
    c->player_one_claimed.bump();
  } else {
    c->player_one_refused.bump();
    vd_log_warn("touch: could not assign the touch pad (slot %d) to player 1; touch will not reach gameplay\n", slot);
  }
}

int host_devices() { return g_host_devices.load(); }
int host_capable() { return g_host_capable.load(); }

void reset_for_tests() {
  g_attach_attempted = g_claim_attempted = false;
  g_host_devices = -1;
  g_host_capable = -1;
}

}  // namespace touch_pad

// Updates the source from one event; types without a case, such as key or button releases, leave
// it as it was. Mouse, key and pad input only ever end touch, and finger events only ever start
// it.
void touch_source_note(const SDL_Event* e) {
  if (!e) return;
  switch (e->type) {
    case SDL_FINGERDOWN:
    case SDL_FINGERUP:
    case SDL_FINGERMOTION:
      g_source_touch = true;
      return;
    case SDL_KEYDOWN:
      g_source_touch = false;
      return;
    case SDL_MOUSEMOTION:
      // SDL can turn touches into mouse events marked SDL_TOUCH_MOUSEID. Without this test a
      // finger's own emulated mouse motion would end touch play.
      if (e->motion.which != SDL_TOUCH_MOUSEID) g_source_touch = false;
      return;
    case SDL_MOUSEBUTTONDOWN:
      if (e->button.which != SDL_TOUCH_MOUSEID) g_source_touch = false;
      return;
    case SDL_JOYAXISMOTION:
      // Only a deflection beyond about half the axis range counts, so stick drift does not end
      // touch play: 16383 is ignored, 16384 switches. The synthetic stick is excluded because
      // touch itself moves it.
      if (!from_own_pad(static_cast<uint32_t>(e->jaxis.which)) && (e->jaxis.value < -16383 || e->jaxis.value > 16383))
        g_source_touch = false;
      return;
    case SDL_CONTROLLERAXISMOTION:
      if (!from_own_pad(static_cast<uint32_t>(e->caxis.which)) && (e->caxis.value < -16383 || e->caxis.value > 16383))
        g_source_touch = false;
      return;
    case SDL_JOYHATMOTION:
      if (!from_own_pad(static_cast<uint32_t>(e->jhat.which))) g_source_touch = false;
      return;
    case SDL_JOYBUTTONDOWN:
      if (!from_own_pad(static_cast<uint32_t>(e->jbutton.which))) g_source_touch = false;
      return;
    case SDL_CONTROLLERBUTTONDOWN:
      if (!from_own_pad(static_cast<uint32_t>(e->cbutton.which))) g_source_touch = false;
      return;
    default:
      // The type comes from a function call and so cannot be a case label. A cancelled finger
      // still counts as touch input.
      if (e->type == finger_canceled_event_type()) g_source_touch = true;
      return;
  }
}

// Relaxed order is enough because no other data is published through this flag.
int touch_source_is_touch() { return g_source_touch.load(std::memory_order_relaxed) ? 1 : 0; }
void touch_source_set_own_pad(uint32_t id) { g_own_pad = id; }
void touch_source_reset() {
  g_source_touch = false;
  g_own_pad = 0;
}

}  // namespace vd::input
