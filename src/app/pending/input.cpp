// Stand-ins for DirectInput, the pads, scripted input and input recording (src/input) until it
// is built: the start-up's calls and the heartbeat's counters and reports, by name. Each is
// weak, so the real definition replaces it: nothing is published, the default recording of a
// plain run records nothing (said once) and a recording asked for by path is refused. The issue
// that builds the area deletes this file.
#include "app/heartbeat_services.h"
#include "app/startup_package.h"
#include "app/startup_services.h"
#include "tarsel/log.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK void vd::input::input_record_set_directory(const char*) {}

VD_WEAK int vd::input::input_record_start(const char* path) {
  if (path && path[0]) {
    vd_log_error("input: this build cannot record input; '%s' was NOT written.\n", path);
    return 0;
  }
  vd_log_info("input: this build cannot record input yet; this run is NOT recorded.\n");
  return 1;
}

VD_WEAK const char* vd::input::input_record_path() { return nullptr; }

VD_WEAK void dinput_report() {}

VD_WEAK void dinput8_install() {}

VD_WEAK void dinput8_report() {}

VD_WEAK void dinput_script_start() {}

VD_WEAK void dinput_pad_virtual_from_env() {}

VD_WEAK void dinput_pad_poll_report() {}

VD_WEAK void dinput_device_report() {}

VD_WEAK void dinput_pad_report() {}

VD_WEAK void vd::input::tessary_controller_report() {}

VD_WEAK void vd::input::input_record_report() {}

VD_WEAK void vd::native::stick_axis_report() {}
