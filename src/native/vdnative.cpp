// vdnative_main: the process entry. The start-up runs in a fixed order: packaged-product
// detection, the command line, the project ".env", the run log, the SDL host set-up, the
// runtime variables, then the installation and the guest. Each step either succeeds or
// ends the run with its status: 0 success, 1 failure, 2 refused or bad usage, 77 nothing
// to run.
#include <stdlib.h>

#include "config/config_dir.h"
#include "config/overrides.h"
#include "config/project_env.h"
#include "config/runtime_config.h"
#include "diagnostics/run_log.h"
#include "native/fault.h"
#include "native/host_setup.h"
#include "native/options.h"
#include "native/report_box.h"
#include "native/user32.h"
#include "tarsel/log.h"

namespace vd::native {
namespace {

constexpr int kStatusFailure = 1;
constexpr int kStatusRefused = 2;
constexpr int kStatusNothingToRun = 77;

// Kept for the whole run.
VDNativeOptions g_options;

}  // namespace
}  // namespace vd::native

int vdnative_main(int argc, char** argv) {
  using namespace vd::native;
  // Interrupts are taken by one waiting thread: block them before any thread exists, so
  // every later thread inherits the mask.
  vd::fault::block_interrupts();
  vd::fault::start_interrupt_waiter();
  android_log_stdio();

  int status = vdnative_options_parse(argc, argv, &g_options);
  if (status != 0) return status;

  if (vdnative_options_uses_project_env(&g_options) && load_project_env(argc > 0 ? argv[0] : nullptr) < 0)
    return kStatusRefused;

  vd::diagnostics::Startup::begin(vd::config::config_directory());

  if (!sdl_host_setup(g_options.window)) return kStatusFailure;

  vd::config::runtime_config_init(argc, argv);

  // Self-test modes end the run.
  if (g_options.fault_selftest_child >= 0) return vd::fault::selftest_child(g_options.fault_selftest_child);
  if (g_options.fault_selftest) return vd::fault::fault_selftest();
  if (g_options.dialog_selftest) {
    win32_sdl_hide_windows(1);
    return report_box_selftest();
  }

  const char* install_dir = g_options.install_dir;
  if (!install_dir) install_dir = vd::config::config_override_get(vd::config::ConfigOverride::GAME_PC_DIR);
  if (!install_dir || !install_dir[0]) {
    vd_log_info(
        "SKIP vdnative: no install directory given and GAME_PC_DIR is unset, so there is nothing to map. NOTHING was "
        "checked.\n");
    return kStatusNothingToRun;
  }

  // The guest module list is not linked into this build yet, so there is nothing to map.
  vd_log_error("vdnative: NO module was registered -- this binary would check nothing\n");
  return kStatusFailure;
}
