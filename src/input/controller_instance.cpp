// Pad device bindings (see controller_instance.h).
#include "input/controller_instance.h"

#include <cstring>

#include "input/host_pads.h"

namespace vd::input {

// Keeps a copied 16-byte GUID and looks the host pad up afresh on each resolve, so no pad index
// goes stale; null arguments bind nothing, match nothing and resolve to -1.
void controller_instance_bind(ControllerInstance* instance, const uint8_t guid[16]) {
  if (instance && guid) memcpy(instance->guid, guid, 16);
}

int controller_instance_matches(const ControllerInstance* instance, const uint8_t guid[16]) {
  return instance && guid && memcmp(instance->guid, guid, 16) == 0 ? 1 : 0;
}

int controller_instance_resolve(const ControllerInstance* instance) {
  return instance ? dinput_pad_for_guid(instance->guid) : -1;
}

}  // namespace vd::input
