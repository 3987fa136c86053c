// The binding of a DirectInput pad device object to its host pad: the instance GUID the
// object was made for. A pad that leaves resolves to -1; the same pad back (same joystick
// id, so the same instance GUID) resolves again.
#pragma once

#include <cstdint>

namespace vd::input {

struct ControllerInstance {
  uint8_t guid[16];
};

void controller_instance_bind(ControllerInstance* instance, const uint8_t guid[16]);
int controller_instance_matches(const ControllerInstance* instance, const uint8_t guid[16]);
// The host pad with that instance GUID, -1 for none or a null instance.
int controller_instance_resolve(const ControllerInstance* instance);

}  // namespace vd::input
