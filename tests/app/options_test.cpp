// Command-line reading: option matching order, no-mode defaults and --env.
#include "app/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tools/fixture-game/test_support.h"

using vd::native::VDNativeOptions;

namespace {

// Feeds made-up command lines to the option parser and checks its status, the record it filled and
// the log text. The tests go through parse(), which keeps the argument strings alive because the
// record points into them. Tables of cases run in loops, and the tests of refusals open a
// LogCapture before parsing so that each case sees its own messages. Status 0 is acceptance and 2
// is refusal.
struct Parsed {
  int result;
  VDNativeOptions o;
};

// Takes the arguments without the program name, which it puts in front itself. The count passed on
// leaves out the closing null pointer, as for main().
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "vdnative");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  static std::vector<std::vector<std::string>> keep;  // the record points into argv
  Parsed p;
  p.result = vd::native::vdnative_options_parse(static_cast<int>(args.size()), argv.data(), &p.o);
  // Moving the vector hands over its buffer, so the strings stay at their addresses and the
  // pointers in p.o remain valid; a copy would leave them dangling. The list is static and grows
  // with each call.
  keep.push_back(std::move(args));
  return p;
}

using fixture::LogCapture;

TEST(Options, NoArgumentsGetTheNoModeDefaults) {
  Parsed p = parse({});
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.o.d3d8, 1);
  EXPECT_EQ(p.o.run, 1);
  EXPECT_EQ(p.o.first_run_setup, 1);
  // Null and empty differ here: null means no recording was asked for, while the empty string
  // stands for a recording without a given path.
  ASSERT_NE(p.o.record_input, nullptr);
  EXPECT_STREQ(p.o.record_input, "");
  EXPECT_EQ(p.o.window, 1);
  EXPECT_EQ(p.o.control_port, 0u);
  // Zero is a legal child number, as --fault-selftest-child=0 below shows, so -1 marks the option
  // as absent.
  EXPECT_EQ(p.o.fault_selftest_child, -1);
  EXPECT_EQ(p.o.install_dir, nullptr);
}

TEST(Options, EachOptionSetsItsField) {
  struct Case {
    std::vector<std::string> args;
    int VDNativeOptions::*field;
    int value;
    bool mode;  // a mode option suppresses the defaults
  } cases[] = {
      {{"--no-window"}, &VDNativeOptions::window, 0, false},
      {{"--appimage"}, &VDNativeOptions::packaged, 1, false},
      {{"--unbounded"}, &VDNativeOptions::unbounded, 1, false},
      {{"--selftest"}, &VDNativeOptions::selftest, 1, true},
      {{"--run"}, &VDNativeOptions::run, 1, true},
      {{"--zek-probe"}, &VDNativeOptions::zek_probe, 1, true},
      {{"--vk"}, &VDNativeOptions::vk, 1, true},
      {{"--vk-selftest"}, &VDNativeOptions::vk_selftest, 1, true},
      {{"--vk-permissive"}, &VDNativeOptions::vk_permissive, 1, false},
      {{"--d3d8"}, &VDNativeOptions::d3d8, 1, true},
      {{"--d3d8-selftest"}, &VDNativeOptions::d3d8_selftest, 1, true},
      {{"--d3d8-permissive"}, &VDNativeOptions::d3d8_permissive, 1, false},
      {{"--dialog-selftest"}, &VDNativeOptions::dialog_selftest, 1, true},
      {{"--override-selftest"}, &VDNativeOptions::override_selftest, 1, true},
      {{"--fault-selftest"}, &VDNativeOptions::fault_selftest, 1, true},
      {{"--fault-selftest-child=0"}, &VDNativeOptions::fault_selftest_child, 0, true},
      {{"--fault-selftest-child=4"}, &VDNativeOptions::fault_selftest_child, 4, true},
      {{"--fault-selftest-child=x"}, &VDNativeOptions::fault_selftest_child, 0, true},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.args);
    ASSERT_EQ(p.result, 0) << c.args[0];
    EXPECT_EQ(p.o.*c.field, c.value) << c.args[0];
    // first_run_setup comes with the no-mode defaults, so it shows whether they were applied:
    // --no-window leaves it 1, --vk makes it 0.
    EXPECT_EQ(p.o.first_run_setup, c.mode ? 0 : 1) << c.args[0];
    // --run sets run itself, so the check for 0 cannot hold for it; that it keeps the other
    // defaults out is checked after the loop through d3d8.
    if (c.mode && c.field != &VDNativeOptions::run) {
      EXPECT_EQ(p.o.run, 0) << c.args[0];
      EXPECT_EQ(p.o.record_input, nullptr) << c.args[0];
    }
  }
  Parsed run = parse({"--run"});
  EXPECT_EQ(run.o.d3d8, 0) << "--run alone adds nothing";
}

TEST(Options, ControlPortAndRecordingPath) {
  struct Case {
    const char* arg;
    uint32_t port;
  } ports[] = {{"--control", 8420}, {"--control=9000", 9000}, {"--controlx", 8420}, {"--control=65535", 65535}};
  for (const Case& c : ports) {
    Parsed p = parse({c.arg});
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(p.o.control_port, c.port) << c.arg;
  }
  // --run is a mode and keeps the defaults out, so the empty string must come from --record-input
  // itself. The third parse has no mode, so there the defaults are applied on top of the path.
  Parsed dflt = parse({"--record-input", "--run"});
  EXPECT_STREQ(dflt.o.record_input, "");
  Parsed path = parse({"--record-input=/tmp/rec.bin", "--run"});
  EXPECT_STREQ(path.o.record_input, "/tmp/rec.bin");
  Parsed kept = parse({"--record-input=/tmp/r"});
  EXPECT_STREQ(kept.o.record_input, "/tmp/r") << "the defaults keep a given path";
}

TEST(Options, InstallDirectoryAndSetAreNotOptions) {
  // --set takes the next token, --set=... carries its own, and the one token left over becomes the
  // directory. None of these is a mode, so first_run_setup stays 1.
  Parsed p = parse({"--set", "quantum=0", "--set=jit.cache=0", "/games/two"});
  ASSERT_EQ(p.result, 0);
  EXPECT_STREQ(p.o.install_dir, "/games/two");
  EXPECT_EQ(p.o.first_run_setup, 1);
  // An empty argument counts as a directory that was given; null would mean that none was.
  Parsed empty = parse({""});
  ASSERT_NE(empty.o.install_dir, nullptr);
  EXPECT_STREQ(empty.o.install_dir, "");
  Parsed set_option = parse({"--set", "--bogus"});
  EXPECT_EQ(set_option.result, 0) << "the token after --set is consumed whatever it looks like";
}

TEST(Options, UnknownOptionsAreRefused) {
  // These names have to match in full: --runx is not --run, and --no-window takes no value. A lone
  // "-" is an unknown option too, not a directory.
  for (const char* arg : {"--bogus", "-", "-x", "--no-window=1", "--runx", "--env-x"}) {
    LogCapture log;
    Parsed p = parse({arg});
    EXPECT_EQ(p.result, 2) << arg;
    EXPECT_NE(log.text().find(std::string("[vd:error] vdnative: unknown option '") + arg + "'. Refusing"), std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("--env NAME=VALUE (repeatable diagnostic override)"), std::string::npos);
  }
}

TEST(Options, BadUsageEndsWithStatusTwoAndOneLine) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } const cases[] = {
      {{"--set"}, "vdnative: --set wants NAME=VALUE after it."},
      {{"--run", "--set"}, "vdnative: --set wants NAME=VALUE after it."},
      {{"--env"}, "vdnative: --env wants NAME=VALUE after it."},
      {{"--control=abc"}, "vdnative: --control=abc is not a port number (1 to 65535)."},
      {{"--control="}, "vdnative: --control= is not a port number"},
      {{"--control=0"}, "vdnative: --control=0 is not a port number"},
      {{"--control=65536"}, "vdnative: --control=65536 is not a port number"},
      {{"--control=-1"}, "vdnative: --control=-1 is not a port number"},
      {{"--control=80x"}, "vdnative: --control=80x is not a port number"},
      {{"--control= 80"}, "vdnative: --control= 80 is not a port number"},
      {{"--control=4294967297"}, "vdnative: --control=4294967297 is not a port number"},
      {{"/games/one", "/games/two"}, "vdnative: two installation directories, '/games/one' and '/games/two'; give one."},
      {{"", "/games/two"}, "vdnative: two installation directories, '' and '/games/two'"},
      {{"/games/one", "--set", "quantum=0", "/games/two"}, "vdnative: two installation directories"},
  };
  // 4294967297 is 2^32 + 1 and would become 1 if it were cut to 32 bits before the range check;
  // 65536 would become 0 in 16 bits. Both must be refused by their full value.
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += "'" + a + "' ";
    SCOPED_TRACE(line);
    LogCapture log;
    Parsed p = parse(c.args);
    EXPECT_EQ(p.result, 2);
    const std::string text = log.text();
    EXPECT_NE(text.find(std::string("[vd:error] ") + c.message), std::string::npos) << text;
    EXPECT_EQ(log.count("[vd"), 1) << "one line: " << text;
  }
}

TEST(Options, EnvOverrides) {
  struct Case {
    std::vector<std::string> args;
    int result;
    const char* value;    // of VD_SHOT afterwards (null: unset)
    const char* message;  // expected in the log (null: none)
  } cases[] = {
      {{"--env", "VD_SHOT=a"}, 0, "a", "[vd] vdnative: --env VD_SHOT=a"},
      {{"--env=VD_SHOT=b=c"}, 0, "b=c", "--env VD_SHOT=b=c"},
      {{"--env", "VD_SHOT="}, 0, nullptr, "--env VD_SHOT="},
      {{"--env"}, 2, "old", "--env wants NAME=VALUE after it."},
      {{"--env", "VD_SHOT"}, 2, "old", "--env wants NAME=VALUE, got 'VD_SHOT'."},
      {{"--env==x"}, 2, "old", "--env wants NAME=VALUE, got '=x'."},
      {{"--env", "vd_shot=1"}, 2, "old", "--env 'vd_shot' is not one of the overrides this port knows"},
      {{"--env", "TARSEL_DEBUG=all"}, 2, "old", "--env 'TARSEL_DEBUG' is not one of the overrides"},
      {{"--env", std::string(64, 'N') + "=1"}, 2, "old", "--env name is too long"},
      {{"--env", std::string(63, 'N') + "=1"}, 2, "old", "is not one of the overrides"},
  };
  // The name ends at the first '=', so VD_SHOT=b=c gives "b=c", and an empty value removes the
  // variable. A name of 63 characters passes the length check and fails as unknown; 64 is too
  // long.
  for (const Case& c : cases) {
    // Starting from "old" shows that a refused option leaves the variable alone, and keeps one
    // case from reading the value set by the one before.
    setenv("VD_SHOT", "old", 1);
    LogCapture log;
    Parsed p = parse(c.args);
    EXPECT_EQ(p.result, c.result) << c.args.back();
    const char* now = getenv("VD_SHOT");
    if (c.value)
      EXPECT_STREQ(now, c.value) << c.args.back();
    else
      EXPECT_EQ(now, nullptr) << c.args.back();
    if (c.message)
      EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
    else
      EXPECT_TRUE(log.text().empty()) << log.text();
  }
  unsetenv("VD_SHOT");
}

TEST(Options, ProjectEnvOnlyOutsideAPackage) {
  Parsed plain = parse({});
  Parsed packaged = parse({"--appimage"});
  EXPECT_EQ(vd::native::vdnative_options_uses_project_env(&plain.o), 1);
  EXPECT_EQ(vd::native::vdnative_options_uses_project_env(&packaged.o), 0);
  EXPECT_EQ(vd::native::vdnative_options_uses_project_env(nullptr), 0);
}

}  // namespace
