// The host runtime-variable table and its start-up: defaults, precedence, --set handling.
#include "config/runtime_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tarsel/config.h"
#include "tarsel/cvar.h"
#include "tarsel/log.h"

namespace fs = std::filesystem;

namespace {

// Runs the start-up with these arguments in a fresh configuration directory holding
// `conf` (when not null).
class RuntimeConfig : public testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::path(testing::TempDir()) / ("vd_rtcfg_" + std::to_string(getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_ / "vordo");
    // Steers the start-up into the scratch directory. VD_QUANTUM is cleared because it outranks
    // the file, and the cache is reset last, once the environment is settled.
    setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
    unsetenv("VD_QUANTUM");
    tarsel::config::reset_cache();
  }
  void TearDown() override { fs::remove_all(home_); }

  // Each call truncates the file, so the last text stands, and the temporary stream is closed
  // before the start-up reads it.
  void conf(const std::string& text) { std::ofstream(home_ / "vordo" / "vdnative-runtime.conf") << text; }

  static void init(std::vector<std::string> args) {
    args.insert(args.begin(), "vdnative");
    // Keeps the argument strings alive after the call. When this vector grows, the inner vectors
    // are moved and keep their heap storage, so pointers taken into the strings by earlier calls
    // stay good. The argv array itself lasts only until init returns.
    static std::vector<std::vector<std::string>> keep;
    keep.push_back(args);
    std::vector<char*> argv;
    for (std::string& a : keep.back()) argv.push_back(a.data());
    // The list ends with a null pointer as it does for main; the count passed below leaves it out.
    argv.push_back(nullptr);
    vd::config::runtime_config_init(static_cast<int>(keep.back().size()), argv.data());
  }

  fs::path home_;
};

TEST_F(RuntimeConfig, DefaultsOfTheTable) {
  init({});
  struct Flag {
    const char* name;
    int value;
  } flags[] = {{"hud.verify", 0},  {"jit.cache", 1},       {"jit.leaves", 1},     {"sg.attr_stack", 1},
               {"math.invert_verify", 0}, {"engine.import_fastpath", 1}, {"lan.presence", 1}, {"x87.double", 1},
               {"x87.census", 0},  {"tessary.input.verify", 1}, {"native_fmv", 1}, {"prompt_glyphs", 1},
               {"files", 0},       {"unpaced", 0},           {"unbounded", 0}};
  // The second argument is the opposite of the expected value, so a call that merely handed it
  // back would fail the check. The numbers below use -1 for the same reason, as no row expects it.
  for (const Flag& f : flags) EXPECT_EQ(tarsel_cvar_flag(f.name, 1 - f.value), f.value) << f.name;
  struct Number {
    const char* name;
    int32_t value;
  } numbers[] = {{"jit.profile", 0}, {"jit.watchn", 4}, {"control.port", 0}, {"lan.port", 5166}, {"jit.peekn", 16},
                 {"jit.blocks", 0},  {"hotep", 0},      {"quantum", 20000},  {"phys_mb", 512}};
  for (const Number& n : numbers) EXPECT_EQ(tarsel_cvar_number(n.name, -1), n.value) << n.name;
  for (const char* t : {"jit.map", "live.directory", "text_scale", "boot_map", "peek", "spin", "virtual_pad",
                        "virtual_pad_id", "guest_watch", "write_watch"})
    EXPECT_STREQ(tarsel_cvar_text(t), "") << t;
  // Counts the whole table, so a new variable fails here even if no row above names it. The name
  // list in BadTokensEndTheRunAfterAllWereTried has to grow with this number.
  size_t count = 0;
  tarsel::cvar::enumerate([&](tarsel::cvar::VarBase&) { ++count; });
  EXPECT_STREQ(tarsel_cvar_text("lan.broadcast"), "255.255.255.255");
  EXPECT_EQ(count, 56u);
}

TEST_F(RuntimeConfig, PrecedenceOfFileEnvironmentAndSet) {
  struct Case {
    const char* file;
    const char* env;
    std::vector<std::string> args;
    int32_t quantum;
  } cases[] = {
      {nullptr, nullptr, {}, 20000},
      {"quantum = 50\n", nullptr, {}, 50},
      {"quantum = 50\n", "100", {}, 100},
      {"quantum = 50\n", "100", {"--set", "quantum=7"}, 7},
      {nullptr, nullptr, {"--set=quantum=0"}, 0},
      {nullptr, nullptr, {"--set", "quantum=3", "--set=quantum=9"}, 9},
      {nullptr, nullptr, {"--set"}, 20000},
  };
  // The file beats the default, the environment beats the file and --set beats both: 50 in the
  // file, 100 in the environment and 7 from --set give 7. Of two --set tokens the later one wins,
  // so 3 then 9 gives 9, and a final --set with nothing after it changes nothing.
  for (const Case& c : cases) {
    // Each row runs in a child, so its variables and environment end with it. The file on disk
    // does not, which is why a row without one writes an empty text over the previous row's.
    EXPECT_EXIT(
        {
          conf(c.file ? c.file : "");
          if (c.env) setenv("VD_QUANTUM", c.env, 1);
          tarsel::config::reset_cache();
          init(c.args);
          _exit(tarsel_cvar_number("quantum", -1) == c.quantum ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << (c.file ? c.file : "-") << (c.env ? c.env : "-") << c.args.size();
  }
}

// A known name with an unusable value is reported and keeps its default of 1, while an unknown
// name or a malformed token ends the run with code 2.
TEST_F(RuntimeConfig, BadValueIsReportedAndTheRunGoesOn) {
  EXPECT_EXIT(
      {
        init({"--set", "jit.cache=maybe"});
        _exit(tarsel_cvar_flag("jit.cache", 0) == 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "'maybe' is not a valid value for 'jit.cache'");
}

// Registers the table and applies the arguments itself, because runtime_config_init would exit on
// the bad token before the values could be looked at. It ends the process, so it must run inside a
// death test. The bad token stands between two good ones to show that neither is lost.
void good_tokens_survive_a_bad_one() {
  std::string seen;
  tarsel::set_sink([&](tarsel::Level, std::string_view l) { seen += l; });
  std::vector<std::string> args = {"vdnative", "--set", "quantum=1", "--set", "bad", "--set", "hotep=2"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  vd::config::runtime_config_register();
  int failures = vd::config::runtime_config_apply_args(static_cast<int>(args.size()), argv.data());
  bool ok = failures == 1 && tarsel_cvar_number("quantum", 0) == 1 && tarsel_cvar_number("hotep", 0) == 2 &&
            seen.find("[config:error] --set expects NAME=VALUE, got 'bad'") != std::string::npos;
  tarsel::set_sink(nullptr);
  _exit(ok ? 0 : 1);
}

TEST_F(RuntimeConfig, FileLinesNamingNoVariableOrOutOfRangeAreReported) {
  // The first line is beyond the range, so phys_mb stays at 512; the second is applied; the third
  // names nothing and is reported with its line number. Both faults are warnings, and neither
  // stops the start-up.
  conf("phys_mb = 99999999999999\nquantum = 100\nno.such.variable = 1\n");
  // In a child: the values the file sets stay set for the rest of a process.
  EXPECT_EXIT(
      {
        std::vector<std::string> warns;
        tarsel::set_sink([&](tarsel::Level level, std::string_view line) {
          if (level == tarsel::Level::warn) warns.emplace_back(line);
        });
        init({});
        tarsel::set_sink(nullptr);
        bool ok = tarsel_cvar_number("phys_mb", 0) == 512 && tarsel_cvar_number("quantum", 0) == 100 &&
                  warns.size() == 2 &&
                  warns[0].find("'99999999999999' is out of the range of 'phys_mb'") != std::string::npos &&
                  warns[1].find("line 3: there is no variable named 'no.such.variable'") != std::string::npos;
        for (const std::string& w : warns) fprintf(stderr, "%s\n", w.c_str());
        _exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(RuntimeConfig, BadTokensEndTheRunAfterAllWereTried) {
  std::string all_names;
  {
    // The error message lists the known names sorted and separated by single blanks, so this list
    // has to be in the same order.
    std::vector<std::string> names = {
        "audio.adpcm_verify", "audio.channel_poll", "audio.channel_poll_verify", "boot_map", "control.port",
        "engine.import_fastpath", "files", "gfx.vtx_builder_verify", "gfx.vtx_swizzle_verify", "gpu.host_timing",
        "guest_watch", "hotep", "hud.trace", "hud.verify", "jit.blocks", "jit.cache", "jit.chain", "jit.code_mb",
        "jit.inline_dispatch", "jit.leaves", "jit.map", "jit.peek", "jit.peekn", "jit.profile", "jit.watch",
        "jit.watchn", "lan.broadcast", "lan.port", "lan.presence", "live.directory", "math.invert", "math.invert_verify", "math.matrix",
        "math.matrix_verify", "math.skin", "math.skin_verify", "native_fmv", "peek", "phys_mb", "present_luma",
        "prompt_glyphs", "quantum", "sg.attr_stack", "sg.attr_stack_verify", "sg.box_cull", "sg.box_cull_verify",
        "spin", "tessary.input.verify", "text_scale", "unbounded", "unpaced", "virtual_pad", "virtual_pad_id",
        "write_watch", "x87.census", "x87.double"};
    ASSERT_EQ(names.size(), 56u);
    for (const std::string& n : names) all_names += (all_names.empty() ? "" : " ") + n;
  }
  // The name ends at the first '=' and its case counts. The word after --set is taken as it
  // stands, so "--set=quantum=5" there is read as a setting called "--set".
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--set", "nosuch=1"}, "--set nosuch: no such setting. The player settings in vdnative.conf are a different "
                              "system and are not reachable here. Known: " + all_names},
      {{"--set", "QUANTUM=1"}, "--set QUANTUM: no such setting"},
      {{"--set", "--set=quantum=5"}, "--set --set: no such setting"},
      {{"--set", "=1"}, "--set expects NAME=VALUE, got '=1'"},
      {{"--set=quantum"}, "--set expects NAME=VALUE, got 'quantum'"},
  };
  for (const Case& c : cases) {
    std::string pattern;
    for (char ch : c.message) {
      // EXPECT_EXIT takes a regular expression, so special characters are escaped to match
      // literally: "jit.map" becomes "jit\.map".
      if (strchr(".^$|()[]{}*+?\\", ch)) pattern += '\\';
      pattern += ch;
    }
    EXPECT_EXIT(init(c.args), testing::ExitedWithCode(2), pattern);
  }
  // Good tokens around a bad one are still applied before the exit.
  EXPECT_EXIT(good_tokens_survive_a_bad_one(), testing::ExitedWithCode(0), "");
}

TEST_F(RuntimeConfig, FileComesFromTheConfigurationDirectory) {
  EXPECT_EQ(vd::config::runtime_config_file_path(), (home_ / "vordo" / "vdnative-runtime.conf").string());
  EXPECT_EXIT(
      {
        conf("hotep = 12\nunknown.name = 1\n");
        init({});
        _exit(tarsel_cvar_number("hotep", 0) == 12 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("HOME");
        init({});  // no configuration directory: defaults only
        _exit(tarsel_cvar_number("quantum", 0) == 20000 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
