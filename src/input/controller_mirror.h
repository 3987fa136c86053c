// A native model of the engine's controller manager (four slots with button bits,
// pressures and two sticks, and a connection observer), fed with every DirectInput pad
// sample through the adapter and, in verify mode, read back and compared with the sample.
// The mirror feeds nothing back into the game.
#pragma once

#include <cstdint>

#include "input/controller_sample.h"

namespace tessary::input {

using DeviceId = uint32_t;
using SlotId = uint8_t;

struct ButtonIndex {
  uint32_t index;
  bool valid;
};

class ControllerState {
 public:
  static constexpr uint32_t kButtons = 32;
  struct Stick {
    float x, y;
  };
  uint32_t buttons() const { return buttons_; }
  bool pressed(uint32_t button) const { return button < kButtons && ((buttons_ >> button) & 1u); }
  static ButtonIndex buttonIndex(uint32_t button) { return {button, button < kButtons}; }
  float pressure(uint32_t button) const { return button < kButtons ? pressure_[button] : 0.0f; }
  Stick stick(uint32_t n) const { return n <= 1 ? sticks_[n] : Stick{0, 0}; }
  void setPressed(uint32_t button, bool down);
  void setPressure(uint32_t button, float value);
  void setStick(uint32_t n, float x, float y);

 private:
  uint32_t buttons_ = 0;
  float pressure_[kButtons] = {};
  Stick sticks_[2] = {};
};

struct DeviceDescriptor {
  DeviceId device;
  uint16_t word;
};

struct Controller {
  SlotId slot = 0;
  DeviceId device = 0;
  uint16_t word = 0;
  ControllerState state;
  bool connected = false;
};

enum class ConnectionChange : uint8_t { connected = 0, disconnected = 1 };

struct ConnectionEvent {
  ConnectionChange change;
  Controller controller;
};

class ConnectionObserver {
 public:
  virtual ~ConnectionObserver() = default;
  virtual void onConnectionEvent(const ConnectionEvent& event) = 0;
};

struct ConnectResult {
  uint8_t result;  // 0 connected, 2 refused (id 0 or already connected), 3 full
  Controller* controller;
};

class ControllerManager {
 public:
  static constexpr unsigned kSlots = 4;
  explicit ControllerManager(ConnectionObserver* observer = nullptr) : observer_(observer) {}
  ConnectResult connect(const DeviceDescriptor& descriptor);
  const Controller* find(DeviceId device) const;
  Controller* findMutable(DeviceId device);
  bool disconnect(DeviceId device);
  bool updateDescriptor(const DeviceDescriptor& descriptor);
  bool publish(DeviceId device, const ControllerState& state);
  void disconnectAll();
  uint64_t size() const { return connected_; }
  const Controller* controllerAt(uint64_t n) const;
  const Controller* controllerInSlot(SlotId slot) const;
  void notify(ConnectionChange change, const Controller& controller);
  void setObserver(ConnectionObserver* observer) { observer_ = observer; }

 private:
  Controller controllers_[kSlots];
  uint64_t connected_ = 0;
  ConnectionObserver* observer_;
};

}  // namespace tessary::input

namespace vordo::input {

struct QvControllerManagerSettings {
  bool verify = true;
  float trigger_threshold = 0.5f;
};

// Where connection events go when the game's own manager listens (none in this program).
class GuestConnectionSink {
 public:
  virtual ~GuestConnectionSink() = default;
  virtual void onConnection(uint8_t change, tessary::input::SlotId slot, tessary::input::DeviceId device) = 0;
};

struct ControllerComparison {
  enum Kind : uint8_t { match = 0, axis = 1, pov = 2, buttons = 3, contract = 4 };
  uint8_t kind;
  uint8_t index;
  int64_t retained;  // the DirectInput value
  int64_t shared;    // the value rebuilt from the model
};

class QvControllerManagerAdapter : public tessary::input::ConnectionObserver {
 public:
  explicit QvControllerManagerAdapter(QvControllerManagerSettings settings, GuestConnectionSink* sink = nullptr);
  ~QvControllerManagerAdapter() override = default;
  ControllerComparison publish(int pad, const vd::input::DirectInputControllerSample& sample, int32_t minimum,
                               int32_t maximum);
  bool synchronize(int pad, tessary::input::DeviceId device);
  ControllerComparison compareAgainstDirectInput(tessary::input::DeviceId device,
                                                 const vd::input::DirectInputControllerSample& sample,
                                                 int32_t minimum, int32_t maximum) const;
  void disconnectHostSlot(int pad);
  const tessary::input::ControllerManager& controllers() const { return manager_; }
  void onConnectionEvent(const tessary::input::ConnectionEvent& event) override;

 private:
  QvControllerManagerSettings settings_;
  GuestConnectionSink* sink_;
  tessary::input::ControllerManager manager_;
  uint32_t published_[4] = {};
};

}  // namespace vordo::input

namespace vd::input {

void tessary_controller_sync_inventory();
void tessary_controller_report();
// Forgets the bridge, so the next use makes it anew (tests only).
void tessary_controller_reset_for_tests();

}  // namespace vd::input
