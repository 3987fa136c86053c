// The runtime-variable table and its start-up (see runtime_config.h).
#include "config/runtime_config.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "config/config_dir.h"
#include "tarsel/cvar.h"
#include "tarsel/log.h"

namespace vd::config {
namespace {

using tarsel::cvar::Var;
using Flag = Var<bool>;
using Number = Var<long>;
using Text = Var<std::string>;

// In table order; constructed during static initialisation, registered at start-up.
Flag hud_verify("hud.verify", false);
Flag hud_trace("hud.trace", false);
Flag jit_cache("jit.cache", true);
Flag jit_inline_dispatch("jit.inline_dispatch", true);
Flag jit_leaves("jit.leaves", true);
Flag audio_adpcm_verify("audio.adpcm_verify", false);
Flag gfx_vtx_swizzle_verify("gfx.vtx_swizzle_verify", false);
Flag gfx_vtx_builder_verify("gfx.vtx_builder_verify", false);
Flag sg_attr_stack("sg.attr_stack", true);
Flag sg_attr_stack_verify("sg.attr_stack_verify", false);
Flag sg_box_cull("sg.box_cull", true);
Flag sg_box_cull_verify("sg.box_cull_verify", false);
Flag math_skin("math.skin", true);
Flag math_skin_verify("math.skin_verify", false);
Flag math_matrix("math.matrix", true);
Flag math_matrix_verify("math.matrix_verify", false);
Flag math_invert("math.invert", true);
Flag math_invert_verify("math.invert_verify", false);
Flag audio_channel_poll("audio.channel_poll", true);
Flag audio_channel_poll_verify("audio.channel_poll_verify", false);
Flag engine_import_fastpath("engine.import_fastpath", true);
Number jit_profile("jit.profile", 0);
Number jit_chain("jit.chain", 0);
Number jit_watch("jit.watch", 0);
Number jit_watchn("jit.watchn", 4);
Text jit_map("jit.map", "");
Number control_port("control.port", 0);
Flag lan_presence("lan.presence", true);
Text lan_broadcast("lan.broadcast", "255.255.255.255");
Number lan_port("lan.port", 5166);
Text live_directory("live.directory", "");
Number jit_peek("jit.peek", 0, 0);  // a guest address
Number jit_peekn("jit.peekn", 16);
Flag x87_census("x87.census", false);
Flag x87_double("x87.double", true);
Flag gpu_host_timing("gpu.host_timing", false);
Number jit_blocks("jit.blocks", 0);
Number jit_code_mb("jit.code_mb", 0);
Number hotep("hotep", 0);
Number present_luma("present_luma", 0);
Flag tessary_input_verify("tessary.input.verify", true);
Flag native_fmv("native_fmv", true);
Flag prompt_glyphs("prompt_glyphs", true);
Text text_scale("text_scale", "");
Text boot_map("boot_map", "");
Text peek("peek", "");
Flag files("files", false);
Flag unpaced("unpaced", false);
Flag unbounded("unbounded", false);
Number quantum("quantum", 20000, 0);  // read as unsigned
Number phys_mb("phys_mb", 512);
Text spin("spin", "");
Text virtual_pad("virtual_pad", "");
Text virtual_pad_id("virtual_pad_id", "");
Text guest_watch("guest_watch", "");
Text write_watch("write_watch", "");

// The start-up walks this table to register variables, so a variable defined above but not listed
// here stays unregistered, and its `--set` is refused as an unknown name.
tarsel::cvar::VarBase* const kRuntimeVariables[] = {
    &hud_verify, &hud_trace, &jit_cache, &jit_inline_dispatch, &jit_leaves, &audio_adpcm_verify,
    &gfx_vtx_swizzle_verify, &gfx_vtx_builder_verify, &sg_attr_stack, &sg_attr_stack_verify, &sg_box_cull,
    &sg_box_cull_verify, &math_skin, &math_skin_verify, &math_matrix, &math_matrix_verify, &math_invert,
    &math_invert_verify, &audio_channel_poll, &audio_channel_poll_verify, &engine_import_fastpath, &jit_profile,
    &jit_chain, &jit_watch, &jit_watchn, &jit_map, &control_port, &lan_presence, &lan_broadcast, &lan_port, &live_directory, &jit_peek,
    &jit_peekn, &x87_census, &x87_double, &gpu_host_timing, &jit_blocks, &jit_code_mb, &hotep, &present_luma,
    &tessary_input_verify, &native_fmv, &prompt_glyphs, &text_scale, &boot_map, &peek, &files, &unpaced,
    &unbounded, &quantum, &phys_mb, &spin, &virtual_pad, &virtual_pad_id, &guest_watch, &write_watch,
};
// Adding or removing a variable means changing its definition, its table entry and
// kRuntimeVariableCount together; a table of any other length does not compile.
static_assert(sizeof kRuntimeVariables / sizeof kRuntimeVariables[0] == kRuntimeVariableCount);

// Asks the registry instead of the table above, so nothing is found until runtime_config_register
// has run. The comparison is exact, including case.
bool name_is_registered(const std::string& name) {
  bool found = false;
  // The callback has no way to stop the enumeration, so the result is gathered in a flag.
  tarsel::cvar::enumerate([&](tarsel::cvar::VarBase& var) {
    if (var.name() == name) found = true;
  });
  return found;
}

// Builds the list from the registry at the time of the error and sorts it, so the message needs no
// upkeep when variables are added.
void report_unknown_name(const std::string& name) {
  std::vector<std::string> names;
  tarsel::cvar::enumerate([&](tarsel::cvar::VarBase& var) { names.push_back(var.name()); });
  std::sort(names.begin(), names.end());
  std::string known;
  for (const std::string& n : names) {
    if (!known.empty()) known += ' ';
    known += n;
  }
  tarsel_log_error("config",
                   "--set %s: no such setting. The player settings in vdnative.conf are a different system and are "
                   "not reachable here. Known: %s",
                   name.c_str(), known.c_str());
}

}  // namespace

// The prefix is set before the first registration, so it is in place for every variable of the
// table.
void runtime_config_register() {
  tarsel::cvar::set_prefix("VD_");
  for (tarsel::cvar::VarBase* var : kRuntimeVariables) tarsel::cvar::register_var(*var);
}

std::string runtime_config_file_path() {
  const char* dir = config_directory();
  // A null directory must not reach the std::string constructor; the empty text tells
  // runtime_config_init to skip the file.
  return dir ? std::string(dir) + "/" + kRuntimeConfigFile : std::string();
}

// Splits at the first "=", so the value may itself contain one. "quantum=5000" has its "=" at
// offset 7, which gives the name "quantum" and the value "5000"; "boot_map=" sets an empty value.
bool runtime_config_apply_set_token(const char* token) {
  const char* eq = token ? strchr(token, '=') : nullptr;
  // A null token, a token without "=" and one with nothing before the "=" all end here, before the
  // registry is consulted.
  if (!eq || eq == token) {
    tarsel_log_error("config", "--set expects NAME=VALUE, got '%s'", token ? token : "");
    return false;
  }
  std::string name(token, static_cast<size_t>(eq - token));
  // The name is checked before set_arg, so that a misspelt setting is reported with the known
  // names and counted as a failure.
  if (!name_is_registered(name)) {
    report_unknown_name(name);
    return false;
  }
  tarsel::cvar::set_arg(name, eq + 1);
  return true;
}

// Goes on after a failed token, so one run reports every bad setting. Other arguments are passed
// over without complaint, and argv[0], the program name, is not looked at.
int runtime_config_apply_args(int argc, char** argv) {
  int failures = 0;
  for (int i = 1; i < argc; ++i) {
    const char* token = nullptr;
    if (strcmp(argv[i], "--set") == 0) {
      if (i + 1 >= argc) continue;
      // The increment consumes the token, so it is not examined again as an option: for `--set
      // quantum=100 --set=files=1` the first pass uses arguments 1 and 2, and the next starts at
      // 3.
      token = argv[++i];
    } else if (strncmp(argv[i], "--set=", 6) == 0) {
      // Skips the six characters of "--set=", leaving "files=1" from "--set=files=1".
      token = argv[i] + 6;
    } else {
      continue;
    }
    if (!runtime_config_apply_set_token(token)) ++failures;
  }
  return failures;
}

// The order matters: registration comes first because name_is_registered and the strict file load
// depend on it, and the command line comes after the file so that its values are applied last.
void runtime_config_init(int argc, char** argv) {
  runtime_config_register();
  // Without a configuration directory there is no file to read; the run goes on.
  std::string path = runtime_config_file_path();
  // Every variable is registered by now, so a line naming another is a mistake to report.
  if (!path.empty()) tarsel::cvar::load_file(path, true);
  // Every token has been tried and its error logged by the time the process ends here.
  if (runtime_config_apply_args(argc, argv) > 0) exit(2);
}

}  // namespace vd::config
