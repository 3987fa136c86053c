// The command line: one VDNativeOptions record, read once at start-up and kept for the
// whole run. `--env NAME=VALUE` is applied to the process environment while reading;
// `--set NAME=VALUE` is stepped over here and applied with the runtime variables.
#pragma once

#include <stdint.h>

namespace vd::native {

struct VDNativeOptions {
  const char* install_dir;       // the argument not beginning with "-" (one at most); null when none
  const char* record_input;      // null: no recording; "": the default place
  int window;                    // 0 with --no-window
  int unbounded;                 // --unbounded
  uint32_t control_port;         // --control[=port]; 0 off
  int first_run_setup;           // set only by the defaults of a line without a mode option
  int packaged;                  // --appimage, or a detected packaged product
  int selftest;                  // --selftest
  int run;                       // --run
  int zek_probe;                 // --zek-probe
  int vk;                        // --vk
  int vk_selftest;               // --vk-selftest
  int vk_permissive;             // --vk-permissive
  int d3d8;                      // --d3d8
  int d3d8_selftest;             // --d3d8-selftest
  int d3d8_permissive;           // --d3d8-permissive
  int dialog_selftest;           // --dialog-selftest
  int override_selftest;         // --override-selftest
  int fault_selftest;            // --fault-selftest
  int fault_selftest_child;      // --fault-selftest-child=N; -1 none
  int help;                      // --help or -h: the usage text was printed, the run ends with 0
};

constexpr uint32_t kDefaultControlPort = 8420;
// Longest NAME an `--env` may give.
constexpr int kEnvNameLimit = 63;

// Resets `options`, reads argv[1..], applies `--env`, then the no-mode defaults.
// 0 to go on (with `help` set: the usage text is printed, end with status 0), 2 to end the
// run with status 2 (bad usage, said in one line: an unknown option, `--set` or `--env` with
// nothing after it, a `--control=` that is no port, a second installation directory).
int vdnative_options_parse(int argc, char** argv, VDNativeOptions* options);

// One "NAME=VALUE" environment override: 1 applied, 0 refused (with a message).
int apply_env_override(const char* text);

// 1 when the project ".env" should be read (a record that is not a packaged product).
int vdnative_options_uses_project_env(const VDNativeOptions* options);

}  // namespace vd::native
