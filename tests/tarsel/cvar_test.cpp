// Runtime variables: parsing, layers, the file, the environment and overrides.
#include "tarsel/cvar.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tarsel/config.h"
#include "tarsel/log.h"

namespace fs = std::filesystem;
using tarsel::cvar::Layer;
using tarsel::cvar::Var;

namespace {

// Gives each test an empty registry and an empty directory of its own. The variables are mostly
// locals of the test bodies, so they are already destroyed when TearDown resets the registry.
class Cvar : public testing::Test {
 protected:
  void SetUp() override {
    tarsel::cvar::reset_for_test();
    // The process id keeps test processes running at the same time apart. Removing the directory
    // first clears what an earlier process with the same id may have left.
    dir_ = fs::path(testing::TempDir()) / ("vd_cvar_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    tarsel::cvar::reset_for_test();
    fs::remove_all(dir_);
  }
  // Each call writes the same runtime.conf, so a second call replaces the first text. The stream
  // is a temporary that closes at the end of its statement, so the text is on disk before the path
  // is returned.
  std::string file(const std::string& text) {
    std::string path = (dir_ / "runtime.conf").string();
    std::ofstream(path) << text;
    return path;
  }
  fs::path dir_;
};

TEST_F(Cvar, ParseBool) {
  struct Case {
    const char* text;
    bool ok;
    bool value;
  } cases[] = {
      {" yes\r", true, true}, {"ON", true, true}, {"1", true, true}, {"true", true, true},
      {"off", true, false},  {"0", true, false}, {"FALSE", true, false}, {"", true, false},
      {"   ", true, false},  {"2", false, false}, {"y", false, false}, {"enable", false, false},
  };
  for (const Case& c : cases) {
    // Starting from the opposite of the expected value means an accepted text has to write the
    // result, and a refused one has to leave it as it was.
    bool out = !c.value;
    bool before = out;
    EXPECT_EQ(tarsel::cvar::detail::parse(c.text, out), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.value : before) << c.text;
  }
}

// Unlike config::number, this parser takes the whole text or nothing: "12abc" and "0x" are refused
// instead of giving 12 and 0. Numbers beyond 32 bits are still accepted here and clamped; refusing
// them happens in Var::apply.
TEST_F(Cvar, ParseNumberAndDouble) {
  struct Case {
    const char* text;
    bool ok;
    long value;
  } cases[] = {
      {"0x10", true, 16}, {"010", true, 8}, {"-5", true, -5}, {"  42 ", true, 42},
      {"12abc", false, 0}, {"", false, 0}, {"0x", false, 0}, {"99999999999", true, 2147483647},
      {"-99999999999", true, -2147483647L - 1},
  };
  for (const Case& c : cases) {
    // No row expects 77, so finding it afterwards proves that a refused text left the output
    // alone.
    long out = 77;
    EXPECT_EQ(tarsel::cvar::detail::parse(c.text, out), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.value : 77) << c.text;
  }
  double d = 0;
  EXPECT_TRUE(tarsel::cvar::detail::parse(" 1.5 ", d));
  EXPECT_EQ(d, 1.5);
  EXPECT_FALSE(tarsel::cvar::detail::parse("1.5x", d));
  EXPECT_EQ(tarsel::cvar::detail::format(1.5), "1.5");
  EXPECT_EQ(tarsel::cvar::detail::format(2.0), "2");
  EXPECT_EQ(tarsel::cvar::detail::format(0.0), "0");
  EXPECT_EQ(tarsel::cvar::detail::format(-7L), "-7");
  EXPECT_EQ(tarsel::cvar::detail::format(true), "true");
  std::string s;
  // Text is trimmed at its ends only; the blank between the words stays.
  EXPECT_TRUE(tarsel::cvar::detail::parse("  a b  ", s));
  EXPECT_EQ(s, "a b");
}

TEST_F(Cvar, LayersRiseAndBadValuesKeepThePrevious) {
  Var<long> quantum("quantum", 20000);
  tarsel::cvar::register_var(quantum);
  EXPECT_EQ(quantum.layer(), Layer::default_value);
  quantum.apply("50", Layer::file);
  EXPECT_EQ(quantum.value(), 50);
  quantum.apply("7", Layer::override_value);
  EXPECT_EQ(quantum.value(), 7);
  // The file value is remembered although the override hides it: value() stays 7 while
  // dump_persistable() gives 60, which is what a saved file would hold.
  quantum.apply("60", Layer::file);
  EXPECT_EQ(quantum.value(), 7) << "a file value never lowers an override";
  EXPECT_EQ(quantum.layer(), Layer::override_value);
  EXPECT_EQ(quantum.dump_persistable(), "60") << "only file values persist";
  testing::internal::CaptureStderr();
  // The layer would be high enough to replace the 7, so only the failed parse can keep it.
  quantum.apply("lots", Layer::override_value);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(quantum.value(), 7);
  EXPECT_EQ(err, "tarsel::cvar: 'lots' is not a valid value for 'quantum'; keeping the previous one\n");
}

TEST_F(Cvar, BadValueReachesTheLogWhileASinkIsInstalled) {
  Var<bool> cache("jit.cache", true);
  tarsel::cvar::register_var(cache);
  std::string sunk;
  // The sink captures a local string by reference, so it has to be removed before the test
  // returns.
  tarsel::set_sink([&](tarsel::Level, std::string_view line) { sunk += line; });
  testing::internal::CaptureStderr();
  tarsel::cvar::set_arg("jit.cache", "maybe");
  std::string err = testing::internal::GetCapturedStderr();
  tarsel::set_sink(nullptr);
  EXPECT_TRUE(cache.value());
  EXPECT_NE(sunk.find("[config:warn] tarsel::cvar: 'maybe' is not a valid value for 'jit.cache'"), std::string::npos)
      << sunk;
  EXPECT_EQ(err, "") << "the sink writes standard error itself";
}

TEST_F(Cvar, PrecedenceDefaultFileEnvironmentSet) {
  struct Case {
    const char* file;  // null: no file line
    const char* env;   // null: unset
    const char* set;   // null: no override
    long expected;
  } cases[] = {
      {nullptr, nullptr, nullptr, 20000}, {"50", nullptr, nullptr, 50}, {"50", "100", nullptr, 100},
      {"50", "100", "7", 7},              {nullptr, nullptr, "7", 7},   {nullptr, "100", nullptr, 100},
      {"50", nullptr, "7", 7},
  };
  for (const Case& c : cases) {
    // Without the reset, the override of one row would reach the next: the row with only the
    // environment value 100 follows one that set 7.
    tarsel::cvar::reset_for_test();
    tarsel::cvar::set_prefix("VD_");
    if (c.env)
      setenv("VD_QUANTUM", c.env, 1);
    else
      unsetenv("VD_QUANTUM");
    // The environment is read through the config cache, so the cache has to be dropped after the
    // variable changes and before register_var, which is when the value is taken.
    tarsel::config::reset_cache();
    // The override arrives before registration, as a --set for a later-registered name.
    if (c.set) tarsel::cvar::set_arg("quantum", c.set);
    Var<long> quantum("quantum", 20000);
    tarsel::cvar::register_var(quantum);
    // The file is loaded last although it ranks lowest above the default. With file 50,
    // environment 100 and set 7 the answer is still 7, so rank decides and not the order of
    // arrival.
    if (c.file) tarsel::cvar::load_file(file(std::string("quantum = ") + c.file + "\n"));
    EXPECT_EQ(tarsel_cvar_number("quantum", -1), c.expected)
        << (c.file ? c.file : "-") << " " << (c.env ? c.env : "-") << " " << (c.set ? c.set : "-");
  }
  unsetenv("VD_QUANTUM");
  tarsel::config::reset_cache();
}

TEST_F(Cvar, EnvironmentNameAndEmptyEnvironmentValue) {
  tarsel::cvar::set_prefix("VD_");
  // Letters are raised to upper case, and dots and dashes both become underscores, so names that
  // differ only in those two characters share one environment variable.
  EXPECT_EQ(tarsel::cvar::environment_name("jit.inline_dispatch"), "VD_JIT_INLINE_DISPATCH");
  EXPECT_EQ(tarsel::cvar::environment_name("a-b.c"), "VD_A_B_C");
  setenv("VD_HUD_TRACE", "", 1);
  tarsel::config::reset_cache();
  Var<bool> trace("hud.trace", true);
  tarsel::cvar::register_var(trace);
  EXPECT_FALSE(trace.value());
  // The environment has no layer of its own: its values land in the override layer, the same one
  // that set_arg uses.
  EXPECT_EQ(trace.layer(), Layer::override_value);
  unsetenv("VD_HUD_TRACE");
  tarsel::config::reset_cache();
}

TEST_F(Cvar, FileLines) {
  Var<long> hotep("hotep", 0);
  Var<std::string> map("jit.map", "");
  Var<long> peekn("jit.peekn", 16);
  tarsel::cvar::register_var(hotep);
  tarsel::cvar::register_var(map);
  tarsel::cvar::register_var(peekn);
  // Lines are split at their first equals sign, which is why jit.map receives "b = c". A hash
  // starts a comment only at the beginning of a line, after optional blanks, so "8 # remark"
  // reaches the number parser whole and is refused.
  std::string path = file(
      "# a comment\n"
      "   # indented comment\n"
      "hotep = 8 # remark\n"
      "= skipped\n"
      "no equals here\n"
      "jit.map = b = c\n"
      "jit.peekn = 3\r\n"
      "jit.peekn = 4\n"
      "later.name = kept\n");
  testing::internal::CaptureStderr();
  tarsel::cvar::load_file(path);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(hotep.value(), 0) << "a remark after a value is part of the value";
  EXPECT_EQ(map.value(), "b = c");
  EXPECT_EQ(peekn.value(), 4) << "the later line wins";
  EXPECT_NE(err.find("'8 # remark' is not a valid value for 'hotep'"), std::string::npos) << err;
  EXPECT_NE(err.find(": ignoring line without '=': no equals here\n"), std::string::npos) << err;
  // A line with an equals sign but no name is dropped without a complaint, unlike a line with no
  // equals sign.
  EXPECT_EQ(err.find("skipped"), std::string::npos) << err;

  // An unmatched name waits for its variable.
  Var<std::string> later("later.name", "");
  // The value was read before this variable existed. Registration picks it up and still marks it
  // as a file value.
  tarsel::cvar::register_var(later);
  EXPECT_EQ(later.value(), "kept");
  EXPECT_EQ(later.layer(), Layer::file);
  tarsel::cvar::load_file((dir_ / "missing.conf").string());  // silently nothing
}

TEST_F(Cvar, FilesThatAreNotRegularOrNeverEndAreNotTakenWhole) {
  Var<long> peekn("jit.peekn", 16);
  tarsel::cvar::register_var(peekn);
  // A FIFO would block a plain open until a writer came; a device never ends.
  std::string fifo = (dir_ / "fifo.conf").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    testing::internal::CaptureStderr();
    tarsel::cvar::load_file(path);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "tarsel::cvar: " + path + ": not read (not a regular file)\n");
  }
  // A regular file larger than the cap: only whole lines of its first 4 MiB count, and the
  // complaints stop after twenty with a count of the rest.
  std::string big = (dir_ / "big.conf").string();
  {
    std::ofstream out(big);
    out << "jit.peekn = 3\n";
    std::string junk(1023, 'j');
    // Each junk line is 1023 characters and a newline, so 5120 of them make 5 MiB and push the
    // last assignment past the cap.
    for (int i = 0; i < 5 * 1024; ++i) out << junk << "\n";
    out << "jit.peekn = 9\n";  // past the cap: never read
  }
  testing::internal::CaptureStderr();
  tarsel::cvar::load_file(big);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(peekn.value(), 3);
  EXPECT_NE(err.find("big.conf: larger than 4 MiB; only the lines in its first 4 MiB are read\n"), std::string::npos);
  size_t shown = 0;
  for (size_t at = err.find("ignoring line without '='"); at != std::string::npos;
       at = err.find("ignoring line without '='", at + 1))
    ++shown;
  EXPECT_EQ(shown, 19u) << "the size note is the first of twenty";
  // The first line takes 14 bytes, leaving room for 4095 whole junk lines of 1024 bytes within
  // 4194304. With the size note that makes 4096 complaints, and 4096 less the twenty shown is
  // 4076.
  EXPECT_NE(err.find("big.conf: 4076 more complaint(s) about this file not shown\n"), std::string::npos)
      << err.substr(err.size() > 300 ? err.size() - 300 : 0);
  // The cap is per file: the next file complains again.
  testing::internal::CaptureStderr();
  tarsel::cvar::load_file(file("no equals\n"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ignoring line without '='"), std::string::npos);
}

TEST_F(Cvar, NumbersOutsideTheRangeAreRefusedNotClamped) {
  Var<long> phys("phys_mb", 512);
  // The third argument is the lowest value accepted. It also replaces the lower bound in the range
  // message, which then reads 0 to 2147483647.
  Var<long> quantum("quantum", 20000, 0);
  tarsel::cvar::register_var(phys);
  tarsel::cvar::register_var(quantum);
  // The bounds are those of 32 bits even where long is wider: 0x100000000 is 4294967296 and is
  // refused, while both end values are accepted. The text of 24 nines would not fit 64 bits
  // either.
  struct Case {
    Var<long>* var;
    const char* text;
    long value;           // after the apply
    const char* message;  // null: accepted silently
  } const cases[] = {
      {&phys, "99999999999999", 512, "'99999999999999' is out of the range of 'phys_mb' (-2147483648 to 2147483647)"},
      {&phys, "-99999999999999", 512, "is out of the range of 'phys_mb'"},
      {&phys, "0x100000000", 512, "is out of the range of 'phys_mb'"},
      {&phys, "999999999999999999999999", 512, "is out of the range of 'phys_mb'"},
      {&phys, "2147483647", 2147483647, nullptr},
      {&phys, "-2147483648", -2147483647L - 1, nullptr},
      {&quantum, "4294967296", 20000, "'4294967296' is out of the range of 'quantum' (0 to 2147483647)"},
  };
  for (Layer layer : {Layer::file, Layer::override_value}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      testing::internal::CaptureStderr();
      c.var->apply(c.text, layer);
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(c.var->value(), c.value);
      if (c.message) EXPECT_NE(err.find(c.message), std::string::npos) << err;
      else EXPECT_EQ(err, "");
      // Puts the default back so that the next row starts from it, since refused rows expect 512
      // or 20000. It must use the same layer, because a file value could not displace an override.
      c.var->apply(std::to_string(c.var->default_value()), layer);
    }
  }
}

TEST_F(Cvar, AFileWhoseEveryVariableIsRegisteredReportsUnknownNames) {
  Var<long> phys("phys_mb", 512);
  Var<long> peekn("jit.peekn", 16);
  tarsel::cvar::register_var(phys);
  tarsel::cvar::register_var(peekn);
  std::string text = "phys_mb = 99999999999999\njit.peekn = 3\nno.such = 1\n";
  for (int i = 0; i < 30; ++i) text += "unknown" + std::to_string(i) + " = 1\n";
  std::string path = file(text);
  // A library whose variables may register later says nothing of names it does not know.
  testing::internal::CaptureStderr();
  tarsel::cvar::load_file(path);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("no variable named"), std::string::npos) << err;
  EXPECT_NE(err.find("out of the range of 'phys_mb'"), std::string::npos) << err;

  std::string sunk;
  // One newline is added for each warning, so counting newlines at the end counts the warnings.
  tarsel::set_sink([&](tarsel::Level level, std::string_view line) {
    if (level == tarsel::Level::warn) sunk += std::string(line) + "\n";
  });
  // The second argument says that the variables are all registered by now, so a name without one
  // is reported instead of just being kept for later.
  tarsel::cvar::load_file(path, true);
  tarsel::set_sink(nullptr);
  EXPECT_EQ(phys.value(), 512);
  EXPECT_EQ(peekn.value(), 3);
  EXPECT_NE(sunk.find("[config:warn] tarsel::cvar: " + path + ": line 3: there is no variable named 'no.such'; the "
                      "line is ignored\n"),
            std::string::npos)
      << sunk;
  EXPECT_NE(sunk.find("line 4: there is no variable named 'unknown0'"), std::string::npos) << sunk;
  EXPECT_NE(sunk.find("line 21: there is no variable named 'unknown17'"), std::string::npos) << "twenty in all";
  EXPECT_EQ(sunk.find("'unknown18'"), std::string::npos) << sunk;
  // The range error and no.such use two of the twenty complaints, leaving eighteen for unknown0 to
  // unknown17. The other twelve of the thirty are only counted, in one extra warning.
  EXPECT_NE(sunk.find(path + ": 12 more complaint(s) about this file not shown"), std::string::npos) << sunk;
  EXPECT_EQ(std::count(sunk.begin(), sunk.end(), '\n'), 21) << "one warn line each, twenty at most, then the count";
}

TEST_F(Cvar, AnIntegerWithALowestValueRefusesSmallerOnes) {
  Var<long> quantum("quantum", 20000, 0);
  tarsel::cvar::register_var(quantum);
  // The rows build on each other: a refused text keeps the value of the row before, so "-0x1"
  // leaves the 0 and "-2147483648" leaves the 7. Numbers that fit 32 bits but lie below the
  // minimum are reported as not valid, not as out of range.
  struct Case {
    const char* text;
    long value;  // after the apply
    bool refused;
  } cases[] = {{"-5", 20000, true}, {"0", 0, false}, {"-0x1", 0, true}, {"7", 7, false}, {"-2147483648", 7, true}};
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    quantum.apply(c.text, Layer::override_value);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(quantum.value(), c.value) << c.text;
    EXPECT_EQ(err.find("is not a valid value for 'quantum'") != std::string::npos, c.refused) << c.text << err;
  }
  EXPECT_EQ(tarsel_cvar_number("quantum", 1), 7);
}

TEST_F(Cvar, SaveFileWritesFileValuesSorted) {
  Var<long> b("b.num", 1);
  Var<bool> a("a.flag", false);
  tarsel::cvar::register_var(b);
  tarsel::cvar::register_var(a);
  // The file supplies b.num and a name that no variable has. Both must be written again, so that
  // saving does not lose settings whose variable was not registered.
  tarsel::cvar::load_file(file("zz.unknown = 5\nb.num = 9\n"));
  // An override is not saved: a.flag is true while running but is written as false, its default,
  // because no file gave it a value.
  tarsel::cvar::set_arg("a.flag", "on");
  std::string out = (dir_ / "saved.conf").string();
  ASSERT_TRUE(tarsel::cvar::save_file(out));
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(),
            "# tarsel::cvar runtime configuration. Layers: default < this file < environment < --set.\n"
            "a.flag = false\nb.num = 9\nzz.unknown = 5\n");
  // The temporary file beside the target must not remain after a successful save.
  EXPECT_FALSE(fs::exists(out + ".tmp"));
  EXPECT_FALSE(tarsel::cvar::save_file((dir_ / "no-dir" / "x.conf").string()));
}

TEST_F(Cvar, UnregisterKeepsAFileValueForTheNextRegistration) {
  {
    Var<long> first("jit.blocks", 0);
    tarsel::cvar::register_var(first);
    // No file is loaded in this test. What unregister_var keeps is the persistable text, here the
    // default 0 and not the 64, and the next registration receives it as a file value.
    first.apply("64", Layer::override_value);
    tarsel::cvar::unregister_var(first);
    EXPECT_FALSE(first.registered());
  }
  Var<long> second("jit.blocks", 0);
  tarsel::cvar::register_var(second);
  tarsel::cvar::register_var(second);  // again: harmless
  EXPECT_EQ(second.layer(), Layer::file);
  EXPECT_EQ(second.value(), 0) << "the persisted text is the file value, not the override";
  // The lookup returns the registered object itself and not a copy, so a variable has to outlive
  // its registration. Names are matched with their letter case.
  EXPECT_EQ(tarsel::cvar::find("jit.blocks"), &second);
  EXPECT_EQ(tarsel::cvar::find("JIT.BLOCKS"), nullptr);
}

TEST_F(Cvar, FlatReadersWorkThroughText) {
  Var<long> one("n.one", 1);
  Var<long> big("n.big", 5);
  Var<bool> flag("b.flag", true);
  Var<std::string> text("t.text", "hello");
  for (tarsel::cvar::VarBase* v : std::initializer_list<tarsel::cvar::VarBase*>{&one, &big, &flag, &text})
    tarsel::cvar::register_var(*v);
  // The readers parse the text of a variable, whatever its type. The number 1 prints as "1", which
  // is also a valid flag; 5 is not one, so n.big gives the fallback. In the same way "true" is no
  // number, so b.flag gives -3.
  EXPECT_EQ(tarsel_cvar_flag("n.one", 0), 1);
  EXPECT_EQ(tarsel_cvar_flag("n.big", 7), 1) << "fallback reduced to 0 or 1";
  EXPECT_EQ(tarsel_cvar_number("b.flag", -3), -3);
  EXPECT_EQ(tarsel_cvar_flag("b.flag", 0), 1);
  EXPECT_STREQ(tarsel_cvar_text("t.text"), "hello");
  const char* before = tarsel_cvar_text("t.text");
  // This compares the two addresses, not the characters.
  EXPECT_EQ(before, tarsel_cvar_text("t.text")) << "the text is stable between reads";
  size_t count = 0;
  tarsel::cvar::enumerate([&](tarsel::cvar::VarBase&) { ++count; });
  EXPECT_EQ(count, 4u);
}

// Each statement runs in a child process, so the abort and the two variables named dup do not
// touch the registry of this process. Registering the same object twice is harmless; a second
// object under a taken name is fatal.
TEST_F(Cvar, FatalMisuseAborts) {
  EXPECT_DEATH(tarsel_cvar_number("nosuch", 0), "tarsel_cvar: 'nosuch' is not a registered CVar");
  // The expected message is a regular expression, so the parentheses printed for a null name are
  // escaped.
  EXPECT_DEATH(tarsel_cvar_text(nullptr), "tarsel_cvar: '\\(null\\)' is not a registered CVar");
  EXPECT_DEATH(
      {
        static Var<long> a("dup", 0);
        static Var<long> b("dup", 0);
        tarsel::cvar::register_var(a);
        tarsel::cvar::register_var(b);
      },
      "two CVars are both named 'dup'");
}

}  // namespace
