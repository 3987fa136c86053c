// Stand-ins for the start-up's calls into subsystems not built yet. Each is weak, so the
// subsystem's own definition replaces it; each does nothing, or refuses where going on
// would claim work that was not done.
#include <cstdio>

#include "native/startup_package.h"
#include "native/startup_services.h"
#include "tarsel/log.h"

#define VD_WEAK __attribute__((weak))

// Stand-in: no control console yet; a requested port is refused by name and the run goes on
// without it.
VD_WEAK uint32_t control_start(uint32_t port) {
  if (port != 0)
    vd_log_error("control: this build has no control console; port %u was NOT opened.\n", unsigned(port));
  return 0;
}
VD_WEAK void vd::native::live_session_set_directory(const char*) {}
VD_WEAK int vd::native::live_session_start(uint32_t, const char*) {
  vd_log_error("control: this build has no live session; \"live.json\" was NOT written.\n");
  return 0;
}
VD_WEAK const char* vd::native::live_session_overlay() { return nullptr; }

// Stand-in: no input recording yet. The default recording of a plain run records nothing
// (said once); a recording asked for by path is refused.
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

// Stand-in: no DirectInput, DirectSound or scripted input yet; nothing is published.
VD_WEAK void dinput_report() {}
VD_WEAK void dinput8_install() {}
VD_WEAK void dinput8_report() {}
VD_WEAK void dinput_script_start() {}
VD_WEAK void dinput_pad_virtual_from_env() {}
VD_WEAK void vd::native::dsound_install() {}

// Stand-in: no presentation layer yet; the boot display mode is the window's default.
VD_WEAK void vd::presentation::display_mode_seed_boot() {}

// Stand-in: no renderer yet.
VD_WEAK int gpu_host_selftest() {
  vd_log_info("SKIP gpu: this build has no GPU renderer, so none of its self-tests could run.\n");
  return 77;
}
VD_WEAK int qvvk_context_arm() {
  vd_log_error("qvVk: this build has no engine-renderer replacement; --vk was NOT armed.\n");
  return 1;
}

// Stand-in: no host Direct3D 8 yet; d3d8.dll!Direct3DCreate8 stays an unanswered import.
VD_WEAK void d3d8_permissive(int) {}
VD_WEAK void d3d8_frame_table_install_signal() {}
VD_WEAK void vd::d3d8::d3d8_host_enable() {
  vd_log_error("d3d8: this build has no host Direct3D 8; the game stops at its Direct3DCreate8.\n");
}
VD_WEAK int vd::d3d8::d3d8_host_selftest() {
  vd_log_error("d3d8: this build has no host Direct3D 8; its self-test could NOT run.\n");
  return 1;
}

// Stand-in: no first-run setup screen yet, so nothing can be chosen.
VD_WEAK int vd::native::install_setup_choose() {
  vd_log_error("vdnative: no PC installation was selected; exiting.\n");
  return 1;
}
