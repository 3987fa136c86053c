// Stand-ins for scripted input and input recording (src/input) until they are built: the
// start-up's calls and the heartbeat's reports, by name. Each is weak, so the real
// definition replaces it: no script runs, the default recording of a plain run records
// nothing (said once) and a recording asked for by path is refused. The issues that build
// them delete these.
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

VD_WEAK void dinput_script_start() {}

VD_WEAK void vd::input::input_record_report() {}
