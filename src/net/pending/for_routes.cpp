// Stand-ins for the mailbox posts the routes make, until the mailbox is built: every post
// answers -1 (the guest did not take the command). Each is weak, so the real definition
// replaces it.
#include <cstddef>
#include <cstdint>

#include "net/control.h"

#define VD_WEAK __attribute__((weak))

namespace vd::native {

VD_WEAK int control_command_key(const char*, double, char*, size_t) { return -1; }
VD_WEAK int control_command_pad(const char*, double, double, char*, size_t) { return -1; }
VD_WEAK int control_command_touch(double, double, int, char*, size_t) { return -1; }
VD_WEAK int control_command_assignment(uint32_t, double, char*, size_t) { return -1; }
VD_WEAK int control_command_guest_read(void (*)(void*), void*) { return -1; }

}  // namespace vd::native
