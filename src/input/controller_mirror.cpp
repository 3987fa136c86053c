// The controller-manager model, the adapter that publishes DirectInput samples into it and
// reads them back, and the process's bridge that the DirectInput reads feed.
#include "input/controller_mirror.h"

#include <algorithm>
#include <cmath>

#include "input/host_pads.h"
#include "input/input_services.h"
#include "tarsel/cvar.h"
#include "tarsel/log.h"

namespace tessary::input {

// Turns DirectInput pad samples into a slot-based controller model and, when verifying, rebuilds
// axes, pov and buttons from that model to compare them with the sample. An observation first
// follows changes in the four pads' device ids, then connects the pad's device if needed,
// publishes a fresh state and compares. The adapter remembers which device it published for a pad,
// while the manager owns the slots and sends connection events back through the adapter to an
// optional sink. One bridge, made on first use, holds the adapter and the counters that the report
// prints.
void ControllerState::setPressed(uint32_t button, bool down) {
  if (button >= kButtons) return;
  if (down) buttons_ |= 1u << button;
  else buttons_ &= ~(1u << button);
}

void ControllerState::setPressure(uint32_t button, float value) {
  if (button >= kButtons) return;
  pressure_[button] = std::clamp(value, 0.0f, 1.0f);
}

// Unlike pressures, the coordinates are stored unclamped; the adapter passes values that unit()
// has already limited to -1..1.
void ControllerState::setStick(uint32_t n, float x, float y) {
  if (n > 1) return;
  sticks_[n] = {x, y};
}

// Takes the lowest free slot. The result is 0 on success, 2 for device 0 or a device already
// connected, and 3 when no slot is free. The returned pointer refers to the slot itself, which a
// later connect may reuse for another device.
ConnectResult ControllerManager::connect(const DeviceDescriptor& descriptor) {
  if (descriptor.device == 0 || find(descriptor.device)) return {2, nullptr};
  for (unsigned s = 0; s < kSlots; ++s) {
    Controller& c = controllers_[s];
    if (c.connected) continue;
    // Disconnecting clears only the connected flag, so the previous occupant's buttons and sticks
    // must be wiped here.
    c = Controller{};
    c.slot = SlotId(s);
    c.device = descriptor.device;
    c.word = descriptor.word;
    c.connected = true;
    ++connected_;
    // Sent last, so the observer sees a filled-in record and the new count.
    notify(ConnectionChange::connected, c);
    return {0, &c};
  }
  return {3, nullptr};
}

const Controller* ControllerManager::find(DeviceId device) const {
  for (const Controller& c : controllers_)
    if (c.connected && c.device == device) return &c;
  return nullptr;
}

Controller* ControllerManager::findMutable(DeviceId device) {
  for (Controller& c : controllers_)
    if (c.connected && c.device == device) return &c;
  return nullptr;
}

bool ControllerManager::disconnect(DeviceId device) {
  Controller* c = findMutable(device);
  if (!c) return false;
  c->connected = false;
  --connected_;
  // The slot already counts as free when the observer runs, but the record still holds the slot
  // number and device id the event needs.
  notify(ConnectionChange::disconnected, *c);
  return true;
}

bool ControllerManager::updateDescriptor(const DeviceDescriptor& descriptor) {
  Controller* c = findMutable(descriptor.device);
  if (!c) return false;
  c->word = descriptor.word;
  return true;
}

bool ControllerManager::publish(DeviceId device, const ControllerState& state) {
  Controller* c = findMutable(device);
  if (!c) return false;
  c->state = state;
  return true;
}

void ControllerManager::disconnectAll() {
  for (Controller& c : controllers_)
    if (c.connected) disconnect(c.device);
}

const Controller* ControllerManager::controllerAt(uint64_t n) const {
  // Counts down over connected controllers only: with slots 0 and 2 in use, n = 1 gives the one in
  // slot 2.
  for (const Controller& c : controllers_)
    if (c.connected && n-- == 0) return &c;
  return nullptr;
}

const Controller* ControllerManager::controllerInSlot(SlotId slot) const {
  return slot < kSlots && controllers_[slot].connected ? &controllers_[slot] : nullptr;
}

void ControllerManager::notify(ConnectionChange change, const Controller& controller) {
  if (observer_) observer_->onConnectionEvent(ConnectionEvent{change, controller});
}

}  // namespace tessary::input

namespace vordo::input {

using tessary::input::ControllerState;
using vd::input::DirectInputControllerSample;

namespace {

constexpr uint16_t kPadDescriptorWord = 0x0107;
// Sample button bit i is model button kModelButton[i].
constexpr uint32_t kModelButton[10] = {14, 13, 15, 12, 10, 11, 0, 3, 1, 2};
// Indices 4 to 9 are those kModelButton leaves unused, so sample buttons, pov directions and
// triggers fill 0 to 15 without sharing a bit.
constexpr uint32_t kPovUp = 4, kPovRight = 5, kPovDown = 6, kPovLeft = 7;
constexpr uint32_t kLeftTrigger = 8, kRightTrigger = 9;

// The answer when a sample cannot be published or its device is not found. The 1 and 0 are fixed,
// not measured values.
ControllerComparison contract() { return {ControllerComparison::contract, 0, 1, 0}; }

struct Range {
  double half;
  int64_t centre;
};

Range range_of(int32_t minimum, int32_t maximum) {
  int64_t span = int64_t(maximum) - int64_t(minimum);
  return {double(span) / 2.0, int64_t(minimum) + span / 2};
}

// The clamp absorbs the rounded centre: in 0..65535 the value 65535 gives 32768 / 32767.5, just
// above 1. An empty range yields 0 rather than a division by zero.
float unit(int32_t value, const Range& r) {
  if (r.half <= 0) return 0.0f;
  return float(std::clamp((double(value) - double(r.centre)) / r.half, -1.0, 1.0));
}

// Inverse of unit(): for 0..65535 a component of 1 gives 32767.5, rounded to 32768, plus the
// centre 32767, which is 65535 again.
int64_t rebuilt(double component, const Range& r) {
  return std::llround(std::clamp(component, -1.0, 1.0) * r.half) + r.centre;
}

}  // namespace

// The manager is handed this adapter as its observer, so the adapter must stay at the same address
// while the manager is in use.
QvControllerManagerAdapter::QvControllerManagerAdapter(QvControllerManagerSettings settings,
                                                       GuestConnectionSink* sink)
    : settings_(settings), sink_(sink), manager_(this) {}

bool QvControllerManagerAdapter::synchronize(int pad, tessary::input::DeviceId device) {
  if (pad < 0 || pad > 3) return false;
  // An unchanged device causes no connection event; the manager is still asked whether it holds
  // the device.
  if (published_[pad] == device) return device == 0 || manager_.find(device) != nullptr;
  if (published_[pad]) manager_.disconnect(published_[pad]);
  // Cleared before connecting, so a failed connect leaves the pad unpublished and the next sample
  // tries again. The old device went first to free its slot for the new one.
  published_[pad] = 0;
  if (device == 0) return true;
  if (manager_.connect({device, kPadDescriptorWord}).result != 0) return false;
  published_[pad] = device;
  return true;
}

void QvControllerManagerAdapter::disconnectHostSlot(int pad) {
  if (pad < 0 || pad > 3 || !published_[pad]) return;
  manager_.disconnect(published_[pad]);
  // Forgetting the id makes a later sample from the same device connect anew instead of passing as
  // unchanged.
  published_[pad] = 0;
}

ControllerComparison QvControllerManagerAdapter::publish(int pad, const DirectInputControllerSample& sample,
                                                         int32_t minimum, int32_t maximum) {
  if (pad < 0 || pad > 3 || sample.device_id == 0 || minimum >= maximum) return contract();
  if (!synchronize(pad, sample.device_id)) return contract();
  // Built from scratch for each sample, so nothing held in the previous one lingers.
  ControllerState state;
  for (uint32_t i = 0; i < 10; ++i) {
    bool down = (sample.buttons >> i) & 1u;
    state.setPressed(kModelButton[i], down);
    state.setPressure(kModelButton[i], down ? 1.0f : 0.0f);
  }
  const uint32_t pov = sample.pov;
  // The pov is an angle in hundredths of a degree, and a diagonal presses two directions: 4500 is
  // up and right. A value that is not one of the eight listed angles, such as the centred
  // 0xFFFFFFFF, presses none.
  state.setPressed(kPovUp, pov == 0 || pov == 4500 || pov == 31500);
  state.setPressed(kPovRight, pov == 4500 || pov == 9000 || pov == 13500);
  state.setPressed(kPovDown, pov == 13500 || pov == 18000 || pov == 22500);
  state.setPressed(kPovLeft, pov == 22500 || pov == 27000 || pov == 31500);
  Range r = range_of(minimum, maximum);
  if (r.half > 0) {
    state.setStick(0, unit(sample.axes[0], r), unit(sample.axes[1], r));
    // Axes 2 and 5 are not stored: the comparison derives 2 from the triggers and expects 5 at the
    // centre.
    state.setStick(1, unit(sample.axes[3], r), unit(sample.axes[4], r));
  }
  state.setPressure(kLeftTrigger, sample.left_trigger);
  state.setPressure(kRightTrigger, sample.right_trigger);
  // Strictly greater: at the bridge's threshold of 0.5, a trigger at exactly 0.5 is not pressed.
  state.setPressed(kLeftTrigger, sample.left_trigger > settings_.trigger_threshold);
  state.setPressed(kRightTrigger, sample.right_trigger > settings_.trigger_threshold);
  if (!manager_.publish(sample.device_id, state)) return contract();
  // Without verification this match means only that publishing worked; the bridge does not count
  // it.
  if (!settings_.verify) return {ControllerComparison::match, 0, 0, 0};
  return compareAgainstDirectInput(sample.device_id, sample, minimum, maximum);
}

ControllerComparison QvControllerManagerAdapter::compareAgainstDirectInput(
    tessary::input::DeviceId device, const DirectInputControllerSample& sample, int32_t minimum,
    int32_t maximum) const {
  const tessary::input::Controller* c = manager_.find(device);
  if (!c) return contract();
  const ControllerState& s = c->state;
  Range r = range_of(minimum, maximum);
  // Axis 2 is left minus right trigger: in 0..65535, left 1.0 and right 0.25 give 0.75, which
  // rebuilds to 24576 + 32767 = 57343. Two equal pulls cancel to the centre.
  int64_t axes[6] = {
      rebuilt(s.stick(0).x, r),
      rebuilt(s.stick(0).y, r),
      rebuilt(double(s.pressure(kLeftTrigger)) - double(s.pressure(kRightTrigger)), r),
      rebuilt(s.stick(1).x, r),
      rebuilt(s.stick(1).y, r),
      r.centre,
  };
  // A difference of 1 is accepted for rounding on the way through the model. The first axis
  // further off is returned, before pov and buttons are looked at.
  for (uint8_t a = 0; a < 6; ++a)
    if (std::llabs(axes[a] - int64_t(sample.axes[a])) > 1)
      return {ControllerComparison::axis, a, int64_t(sample.axes[a]), axes[a]};
  bool up = s.pressed(kPovUp), right = s.pressed(kPovRight), down = s.pressed(kPovDown), left = s.pressed(kPovLeft);
  uint32_t pov = 0xFFFFFFFFu;
  // Diagonals are tested first, since a single-direction test would also hold for them. With no
  // direction pressed, pov keeps the centred value.
  if (up && right) pov = 4500;
  else if (up && left) pov = 31500;
  else if (down && right) pov = 13500;
  else if (down && left) pov = 22500;
  else if (up) pov = 0;
  else if (down) pov = 18000;
  else if (right) pov = 9000;
  else if (left) pov = 27000;
  if (pov != sample.pov) return {ControllerComparison::pov, 0, int64_t(sample.pov), int64_t(pov)};
  // Runs the button table backwards: model button 14 sets bit 0. A sample bit above 9 has no model
  // button and therefore shows up as a mismatch.
  uint32_t bits = 0;
  for (uint32_t i = 0; i < 10; ++i)
    if (s.pressed(kModelButton[i])) bits |= 1u << i;
  if (bits != sample.buttons) return {ControllerComparison::buttons, 0, int64_t(sample.buttons), int64_t(bits)};
  return {ControllerComparison::match, 0, 0, 0};
}

void QvControllerManagerAdapter::onConnectionEvent(const tessary::input::ConnectionEvent& event) {
  if (sink_) sink_->onConnection(uint8_t(event.change), event.controller.slot, event.controller.device);
}

}  // namespace vordo::input

namespace vd::input {

namespace {

// The mismatch line is logged for the first few per pad, then only counted.
constexpr uint64_t kMismatchLinesPerPad = 3;

// The seen ids follow the device inventory, while the adapter tracks what was published; the two
// differ until a new pad's first sample. With verification on, comparisons equals matches plus
// mismatches.
struct TessaryControllerBridge {
  bool verify;
  vordo::input::QvControllerManagerAdapter adapter;
  uint32_t seen[4] = {};
  uint64_t observations = 0, comparisons = 0, matches = 0, mismatches = 0, connects = 0, disconnects = 0;
  uint64_t lines[4] = {};
  uint64_t unlogged = 0;
  explicit TessaryControllerBridge(bool v) : verify(v), adapter({v, 0.5f}) {}
};

// Lives to the end of the process, past the end-of-run reports.
TessaryControllerBridge* g_bridge = nullptr;

TessaryControllerBridge& bridge() {
  // The flag is read once, when the bridge is first needed; later changes have no effect on an
  // existing bridge.
  if (!g_bridge) g_bridge = new TessaryControllerBridge(tarsel_cvar_flag("tessary.input.verify", 1) != 0);
  return *g_bridge;
}

void follow_inventory(TessaryControllerBridge& b) {
  for (int pad = 0; pad < 4; ++pad) {
    uint32_t now = dinput_pad_device_id(pad);
    if (now == b.seen[pad]) continue;
    // A change from device 5 to 7 counts one disconnect and one connect. Only the departure
    // reaches the adapter here; the new device is connected when its first sample is published.
    if (b.seen[pad]) {
      b.adapter.disconnectHostSlot(pad);
      ++b.disconnects;
    }
    if (now) ++b.connects;
    b.seen[pad] = now;
  }
}

const char* kind_name(uint8_t kind) {
  switch (kind) {
    case vordo::input::ControllerComparison::axis: return "axis";
    case vordo::input::ControllerComparison::pov: return "pov";
    case vordo::input::ControllerComparison::buttons: return "buttons";
    case vordo::input::ControllerComparison::contract: return "contract";
    default: return "unknown";
  }
}

}  // namespace

void tessary_controller_observe(int pad, const DirectInputControllerSample& sample, int32_t minimum,
                                int32_t maximum) {
  TessaryControllerBridge& b = bridge();
  if (pad < 0 || pad > 3) return;
  // Done before publishing, so pads that have left give up their slots before this one may need
  // one.
  follow_inventory(b);
  ++b.observations;
  vordo::input::ControllerComparison c = b.adapter.publish(pad, sample, minimum, maximum);
  if (!b.verify) return;
  ++b.comparisons;
  if (c.kind == vordo::input::ControllerComparison::match) {
    ++b.matches;
    return;
  }
  ++b.mismatches;
  // The old count is tested, so counts 0, 1 and 2 are logged and the pad's fourth mismatch is the
  // first to go to unlogged.
  if (b.lines[pad]++ < kMismatchLinesPerPad) {
    tarsel_log_error("tessary.input", "DirectInput A/B mismatch on pad %d %s[%u]: retained=%lld shared=%lld", pad,
                     kind_name(c.kind), unsigned(c.index), static_cast<long long>(c.retained),
                     static_cast<long long>(c.shared));
  } else {
    ++b.unlogged;
  }
}

// Lets arrivals and departures be noticed without a pad sample.
void tessary_controller_sync_inventory() { follow_inventory(bridge()); }

void tessary_controller_report() {
  // Creates the bridge if nothing has used it yet, in which case the report shows zeros.
  TessaryControllerBridge& b = bridge();
  tarsel_log_info("tessary.input",
                  "shared qvControllerManager adapter: %llu observation(s), A/B %s, %llu comparison(s), %llu match, "
                  "%llu mismatch, %llu connect transition(s), %llu disconnect transition(s)",
                  static_cast<unsigned long long>(b.observations), b.verify ? "enabled" : "disabled",
                  static_cast<unsigned long long>(b.comparisons), static_cast<unsigned long long>(b.matches),
                  static_cast<unsigned long long>(b.mismatches), static_cast<unsigned long long>(b.connects),
                  static_cast<unsigned long long>(b.disconnects));
  if (b.unlogged)
    tarsel_log_info("tessary.input",
                    "shared qvControllerManager adapter: %llu A/B mismatch line(s) not logged beyond the first %llu "
                    "per pad",
                    static_cast<unsigned long long>(b.unlogged), static_cast<unsigned long long>(kMismatchLinesPerPad));
}

void tessary_controller_reset_for_tests() {
  // The next use builds a new bridge, which reads the flag again and starts with zero counters and
  // no published pads.
  delete g_bridge;
  g_bridge = nullptr;
}

}  // namespace vd::input
