// Command-line reading (see options.h). Options are compared in a fixed order and the
// first match wins, which matters where one option is a prefix of another.
#include "app/options.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "config/overrides.h"
#include "tarsel/log.h"

namespace vd::native {
namespace {

// The usage text, one log line each: printed by --help and -h, and after an unknown option.
constexpr const char* kUsageLines[] = {
    "usage: vdnative [options] [installation-dir]",
    "  Known: --no-window --appimage --unbounded --control[=port] --record-input[=path] --run --selftest "
    "--zek-probe --vk --vk-selftest --vk-permissive",
    "         --d3d8 --d3d8-selftest --d3d8-permissive --dialog-selftest",
    "         --fault-selftest --fault-selftest-child=N --override-selftest",
    "         --set NAME=VALUE (repeatable runtime CVar override)",
    "         --env NAME=VALUE (repeatable diagnostic override)",
    "         --help, -h (this text)",
};

// The text goes in as an argument to "%s", so a percent sign in a usage line prints as it stands.
void usage(int level) {
  for (const char* line : kUsageLines) tarsel_log(level, "vd", "%s", line);
}

// atoi without its undefined overflow: decimal, clamped to int, no number reads as 0.
int decimal(const char* text) {
  // strtol stops at the first character that is no digit, so "7abc" gives 7. Where long is wider
  // than int the clamps below do the work: "4294967296" becomes INT_MAX instead of wrapping to 0.
  long n = strtol(text, nullptr, 10);
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

// strncmp stops at the end of a short arg, so nothing past its NUL is read. A match also proves
// that arg[strlen(prefix)] exists, which the fixed offsets in the parser rely on.
bool starts_with(const char* arg, const char* prefix) { return strncmp(arg, prefix, strlen(prefix)) == 0; }

// A TCP port in plain decimal, 1 to 65535; false for anything else.
bool port_number(const char* text, uint32_t* port) {
  // strtol would skip blanks and accept a sign, so the first character must already be a digit;
  // empty text fails here too. Five characters at most keep the number within 99999, far from
  // overflow.
  if (text[0] < '0' || text[0] > '9' || strlen(text) > 5) return false;
  char* end = nullptr;
  long n = strtol(text, &end, 10);
  // A leftover character refuses "80x", and the range test refuses "0" and "70000". *port is
  // written after all tests have passed.
  if (*end != 0 || n < 1 || n > 65535) return false;
  *port = static_cast<uint32_t>(n);
  return true;
}

// Ties a switch to the record field it sets. The pointer to member lets one loop set whichever int
// field the matching row names.
struct FlagOption {
  const char* name;
  int VDNativeOptions::*field;
};

// Exact-match switches, in matching order (after --no-window, --appimage, --unbounded,
// --control and --record-input).
constexpr FlagOption kModeFlags[] = {
    {"--selftest", &VDNativeOptions::selftest},
    {"--run", &VDNativeOptions::run},
    {"--zek-probe", &VDNativeOptions::zek_probe},
    {"--vk", &VDNativeOptions::vk},
    {"--vk-selftest", &VDNativeOptions::vk_selftest},
    {"--vk-permissive", &VDNativeOptions::vk_permissive},
    {"--d3d8", &VDNativeOptions::d3d8},
    {"--d3d8-selftest", &VDNativeOptions::d3d8_selftest},
    {"--d3d8-permissive", &VDNativeOptions::d3d8_permissive},
    {"--dialog-selftest", &VDNativeOptions::dialog_selftest},
    {"--override-selftest", &VDNativeOptions::override_selftest},
    {"--fault-selftest", &VDNativeOptions::fault_selftest},
};

// The two permissive switches are left out, so "--d3d8-permissive" alone still gets the no-mode
// defaults. The child number counts from 0 up, because the parser starts it at -1.
bool has_mode_option(const VDNativeOptions& o) {
  return o.run || o.selftest || o.zek_probe || o.vk || o.vk_selftest || o.d3d8 || o.d3d8_selftest ||
         o.dialog_selftest || o.fault_selftest || o.override_selftest || o.fault_selftest_child >= 0;
}

}  // namespace

int apply_env_override(const char* text) {
  if (!text) {
    tarsel_log_error("vd", "vdnative: --env wants NAME=VALUE, got '%s'.\n", "(nothing)");
    return 0;
  }
  const char* eq = strchr(text, '=');
  // The first '=' splits the text, so "A=b=c" is name A with value "b=c". An empty name is refused
  // here, while "A=" goes on with an empty value.
  if (!eq || eq == text) {
    tarsel_log_error("vd", "vdnative: --env wants NAME=VALUE, got '%s'.\n", text);
    return 0;
  }
  size_t name_len = static_cast<size_t>(eq - text);
  // Must come before the memcpy: name holds kEnvNameLimit characters and the NUL, so 63 fit and 64
  // are refused.
  if (name_len > static_cast<size_t>(kEnvNameLimit)) {
    tarsel_log_error("vd", "vdnative: --env name is too long: '%s'.\n", text);
    return 0;
  }
  char name[kEnvNameLimit + 1];
  memcpy(name, text, name_len);
  name[name_len] = '\0';
  vd::config::ConfigOverride which;
  if (!vd::config::config_override_from_name(name, &which)) {
    tarsel_log_error("vd", "vdnative: --env '%s' is not one of the overrides this port knows, so nothing would have been armed.\n",
                     name);
    return 0;
  }
  // Success is 0 here, the reverse of this function's own result of 1.
  if (vd::config::config_override_set(which, eq + 1, 1) != 0) {
    tarsel_log_error("vd", "vdnative: --env '%s' could not be set.\n", name);
    return 0;
  }
  tarsel_log_info("vd", "vdnative: --env %s=%s\n", name, eq + 1);
  return 1;
}

int vdnative_options_parse(int argc, char** argv, VDNativeOptions* options) {
  VDNativeOptions& o = *options;
  o = VDNativeOptions{};
  o.window = 1;
  // The reset above leaves 0, which would count as a real child number and so as a mode option.
  o.fault_selftest_child = -1;

  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "--no-window") == 0) {
      o.window = 0;
      continue;
    }
    if (strcmp(arg, "--appimage") == 0) {
      o.packaged = 1;
      continue;
    }
    if (strcmp(arg, "--unbounded") == 0) {
      o.unbounded = 1;
      continue;
    }
    if (starts_with(arg, "--control")) {
      o.control_port = kDefaultControlPort;
      // Index 9 is the character just after "--control". Without '=' there, the default port set
      // above stays.
      if (arg[9] == '=' && !port_number(arg + 10, &o.control_port)) {
        tarsel_log_error("vd", "vdnative: --control=%s is not a port number (1 to 65535).\n", arg + 10);
        return 2;
      }
      continue;
    }
    if (starts_with(arg, "--record-input")) {
      // For "--record-input=" arg + 15 is the closing NUL, so it means the same as the bare form.
      // The record keeps a pointer into argv, which must outlive it.
      o.record_input = arg[14] == '=' ? arg + 15 : "";
      continue;
    }
    bool matched = false;
    // Whole strings are compared, so "--fault-selftest" does not swallow
    // "--fault-selftest-child=3", which is tested after the loop.
    for (const FlagOption& flag : kModeFlags) {
      if (strcmp(arg, flag.name) == 0) {
        o.*flag.field = 1;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (starts_with(arg, "--fault-selftest-child=")) {
      o.fault_selftest_child = decimal(arg + 23);
      continue;
    }
    if (strcmp(arg, "--env") == 0) {
      if (i + 1 >= argc) {
        tarsel_log_error("vd", "vdnative: --env wants NAME=VALUE after it.\n");
        return 2;
      }
      // The next argument is taken as the assignment even when it begins with '-'. Assignments
      // already applied stay in force if a later argument is refused.
      if (!apply_env_override(argv[++i])) return 2;
      continue;
    }
    if (starts_with(arg, "--env=")) {
      if (!apply_env_override(arg + 6)) return 2;
      continue;
    }
    if (strcmp(arg, "--set") == 0) {
      if (i + 1 >= argc) {
        tarsel_log_error("vd", "vdnative: --set wants NAME=VALUE after it.\n");
        return 2;
      }
      ++i;  // the assignment is applied with the runtime variables
      continue;
    }
    if (starts_with(arg, "--set=")) continue;
    // Help ends the reading at once: later arguments are not looked at and the no-mode defaults
    // are not filled in.
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      usage(1);
      o.help = 1;
      return 0;
    }
    // Has to follow every option test, since whatever gets past it is taken as the installation
    // directory.
    if (arg[0] == '-') {
      tarsel_log_error("vd", "vdnative: unknown option '%s'. Refusing rather than treating it as the install directory.",
                       arg);
      usage(1);
      return 2;
    }
    if (o.install_dir) {
      tarsel_log_error("vd", "vdnative: two installation directories, '%s' and '%s'; give one.\n", o.install_dir, arg);
      return 2;
    }
    o.install_dir = arg;
  }

  // Runs after the whole line is read, so the order of arguments does not matter. A recording path
  // already given is kept; a null one becomes "", the default place.
  if (!has_mode_option(o)) {
    o.d3d8 = 1;
    o.run = 1;
    o.first_run_setup = 1;
    if (!o.record_input) o.record_input = "";
  }
  return 0;
}

int vdnative_options_uses_project_env(const VDNativeOptions* options) {
  return options && !options->packaged ? 1 : 0;
}

}  // namespace vd::native
