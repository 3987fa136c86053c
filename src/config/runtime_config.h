// The host's 54 runtime variables, brought to life once at start-up:
// default < "vdnative-runtime.conf" in the configuration directory < VD_ environment
// (e.g. VD_QUANTUM for quantum) < `--set NAME=VALUE` on the command line.
// Read them with tarsel_cvar_flag / tarsel_cvar_number / tarsel_cvar_text, never before
// runtime_config_init has run.
#pragma once

#include <string>

namespace vd::config {

constexpr const char* kRuntimeConfigFile = "vdnative-runtime.conf";
constexpr int kRuntimeVariableCount = 56;

// Registers every variable, reads the file, applies every --set; a --set that names no
// variable (or is no NAME=VALUE) ends the process with status 2 after all were tried.
void runtime_config_init(int argc, char** argv);

// The steps of runtime_config_init, for the start-up and its tests.
void runtime_config_register();
// The file path used (empty when there is no configuration directory).
std::string runtime_config_file_path();
// Applies the --set tokens of argv; returns how many failed.
int runtime_config_apply_args(int argc, char** argv);
bool runtime_config_apply_set_token(const char* token);

}  // namespace vd::config
