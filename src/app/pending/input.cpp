// Stand-ins for the controller-manager mirror and the stick-axis override (src/input) until
// they are built: the heartbeat's reports, by name. Each is weak, so the real definition
// replaces it. The issues that build them delete these.
#include "app/heartbeat_services.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK void vd::input::tessary_controller_report() {}

VD_WEAK void vd::native::stick_axis_report() {}
