// The start-up end to end: the vdnative binary run on the look-alike installation and on
// its variants (each differs in one module), checked by exit status and by the message
// that names why the run ended.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tools/fixture-game/test_support.h"

// Runs the built vdnative binary as a child process and judges it from outside, by exit status and
// combined output. run() builds the environment and arguments, spawns the child, reads its output
// to the end and then collects the status. The parameterised StartupCli test walks the kCases
// table through it; the later tests call it directly and look further, at a count in the output, a
// written picture or a crash report. The installations come from the build directory, so they have
// to be there before the tests run.
extern char** environ;

namespace {

std::string binary() { return std::string(VD_BINARY_DIR) + "/vdnative"; }
std::string game() { return std::string(VD_BINARY_DIR) + "/fixture-game"; }
std::string variant(const char* name) { return std::string(VD_BINARY_DIR) + "/startup-cases/" + name; }

struct RunResult {
  // Stays -1 when the pipe or the spawn fails, a value that no finished child can produce.
  int status = -1;
  std::string out;
};

// Runs the binary with the arguments and, on top of a scrubbed environment, the extra
// NAME=VALUE entries; stdout and stderr together.
RunResult run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
  // Static, so the runs of one test process share the same home and log folder unless a test
  // overrides them.
  static const std::filesystem::path scratch = fixture::make_temp_dir("vd-startup");
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    std::string entry = *e;
    // The names include '=', so HOME= does not catch a longer name that merely begins with HOME.
    // Dropping these keeps the caller's own installation, log settings and display out of the
    // result.
    for (const char* drop : {"GAME_PC_DIR=", "TARSEL_LOG_FILE=", "TARSEL_DEBUG=", "VD_LOG_DIR=", "HOME=", "APPDATA=",
                             "SDL_VIDEODRIVER="})
      if (entry.rfind(drop, 0) == 0) entry.clear();
    if (!entry.empty()) env.push_back(entry);
  }
  env.push_back("HOME=" + scratch.string());
  env.push_back("VD_LOG_DIR=" + (scratch / "logs").string());
  env.push_back("SDL_VIDEODRIVER=dummy");
  for (const std::string& e : extra_env) {  // an extra entry replaces a default of its name
    // The '=' is kept so that only whole names match. An extra entry must contain one: without it
    // npos + 1 wraps to 0, and the empty name matches and erases every entry.
    const std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](const std::string& have) { return have.rfind(name, 0) == 0; });
    env.push_back(e);
  }

  std::vector<std::string> argv_s = {binary()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  // The pointers are taken only once the string vectors are complete, since a later push_back
  // could move the strings.
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  RunResult r;
  if (pipe(fds) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or read() below would never see the end of the output
  // after the child exits.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return r;
  }
  // The pipe is drained before waitpid: a child with more output than the pipe holds would block
  // on its write, and waiting first would hang both.
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  // A child killed by a signal gets 128 plus the signal's number, as shells report it: SIGABRT (6)
  // becomes 134, which cannot be mistaken for the statuses 0 to 3, 42 or 77 expected here.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

struct Case {
  const char* label;
  std::vector<std::string> args;
  std::vector<std::string> env;
  int status;
  std::vector<const char*> says;
};

class StartupCli : public ::testing::TestWithParam<Case> {};

TEST_P(StartupCli, EndsWithItsStatusAndSaysWhy) {
  const Case& c = GetParam();
  RunResult r = run(c.args, c.env);
  EXPECT_EQ(r.status, c.status) << r.out;
  for (const char* text : c.says) EXPECT_NE(r.out.find(text), std::string::npos) << "missing: " << text << "\n" << r.out;
  // Reads the second argument, so a self-test row has to put --selftest right after --no-window.
  // The text must be there exactly when the row expects status 0.
  if (c.args.size() > 1 && c.args[1] == "--selftest")
    EXPECT_EQ(r.out.find("Established:") != std::string::npos, c.status == 0) << "only a passed battery establishes";
}

// The rows show what the statuses stand for: 77 nothing to run, 2 a refused command line, 1 a
// start-up or self-test that failed, 3 a missing slot or an override outside the image. A program
// that calls ExitProcess passes its own number on, 42 here, while one that returns gives 0
// although eax is 0xbe. In the short_ret row RET 8 should move esp by 4 + 8 = 12 (0xc), and the
// broken body moves it by 8.
const Case kCases[] = {
    {"no_directory", {"--no-window"}, {}, 77, {"SKIP vdnative: no install directory given and GAME_PC_DIR is unset"}},
    {"empty_directory_ignores_env",
     {"--no-window", ""},
     {"GAME_PC_DIR=" + game()},
     77,
     {"nothing to map"}},
    {"unknown_option", {"--bogus", game()}, {}, 2, {"unknown option '--bogus'. Refusing"}},
    {"two_renderers",
     {"--no-window", "--d3d8", "--vk", game()},
     {},
     2,
     {"  init libQVCore.dll", "--d3d8 and --vk are two different renderers for the same engine. Pick one"}},
    {"tls_callback",
     {"--no-window", "--run", variant("tls_callback")},
     {},
     1,
     {"declares TLS callback", "Vordo.exe cannot be prepared for its static TLS"}},
    {"import_cycle",
     {"--no-window", "--run", variant("cycle")},
     {},
     1,
     {"modules initialised; the rest import each other in a cycle, which this cannot order",
      "module initialisation failed -- globals are not built"}},
    {"entry_returns_zero",
     {"--no-window", "--run", variant("entry_zero")},
     {},
     1,
     {"  init sx.dll", "returned eax=0x00000000", "module initialisation failed"}},
    {"missing_module",
     {"--no-window", "--run", variant("missing")},
     {},
     1,
     {"pe_map: cannot open", "symrd80.dll"}},
    {"module_file_in_another_case",
     {"--no-window", "--run", variant("upper_case")},
     {},
     0,
     {"/LIBQVMATH.DLL relocated 0x10000000 -> ", "mapped libQVMath.dll ", "run: returned eax=0x000000be"}},
    {"vk_stops_at_an_unimplemented_slot",
     {"--no-window", "--vk", variant("vk")},
     {},
     3,
     {"qvVisualContext now resolves to qvVkVisualContext.",
      "the engine dispatched vtable SLOT 35, which this host class does not implement."}},
    {"vk_without_the_engine_export",
     {"--no-window", "--vk", game()},
     {},
     1,
     {"qvVk: libQVCore does not export createInstance; cannot arm the substitution."}},
    {"vk_never_called",
     {"--no-window", "--vk", variant("vk_idle")},
     {},
     0,
     {"qvVk: substitution armed on qvMetaObject::createInstance 0x", "trigger NEVER FIRED: 0x",
      "(the engine's first createInstance -- when pools and ZEK are up, which is when qvVisualContext may be "
      "rebound)"}},
    {"vk_with_d3d8",
     {"--no-window", "--vk", "--d3d8", variant("vk")},
     {},
     2,
     {"--d3d8 and --vk are two different renderers for the same engine. Pick one"}},
    {"program_returns",
     {"--no-window", "--run", game()},
     {},
     0,
     {"modules: initialising (dependencies first)", "skip Vordo.exe", "run: Vordo.exe entry 0x",
      "run: returned eax=0x000000be", "unresolved and poisoned (using one faults by name)"}},
    {"program_exits", {"--no-window", "--run", variant("exit")}, {}, 42, {"the guest called ExitProcess(42)"}},
    {"installation_from_env", {"--no-window", "--run"}, {"GAME_PC_DIR=" + game()}, 0, {"run: returned eax=0x000000be"}},
    {"battery",
     {"--no-window", "--selftest", game()},
     {},
     0,
     {"SELFTEST passed: all", "battery: 0 of", "Established: the original image maps"}},
    {"override_selftest",
     {"--no-window", "--override-selftest", game()},
     {},
     0,
     {"vdnative --override-selftest: PASSED (0 of 4 case(s) failed)"}},
    {"override_outside_the_image",
     {"--no-window", "--override-selftest", variant("small_exe")},
     {},
     3,
     {"is outside Vordo.exe's image (0x00400000 + 0x7000)",
      "Refusing to run: a silently absent override looks exactly like a working build."}},
    {"battery_catches_a_broken_body",
     {"--no-window", "--selftest", variant("short_ret")},
     {},
     1,
     {"SELFTEST passed: all", "    FAIL  esp delta (RET 8 = 4+8)            got 0x00000008, want 0x0000000c",
      "battery: 1 of"}},
    {"zek_probe_without_the_engine_export",
     {"--no-window", "--zek-probe", game()},
     {},
     1,
     {"probe: libQVCore does not export createInstance; cannot arm"}},
};

// The label becomes the end of the test's name, so it must be unique and hold letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, StartupCli, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });

// The override self-test counts the overrides this build registers; the game bridges' menu
// Start and world-map footer overrides are among them, so a linker that dropped their
// registrations shows as a count below 15.
TEST(StartupOverrides, TheGameBridgesOverridesAreLive) {
  RunResult r = run({"--no-window", "--override-selftest", game()});
  EXPECT_EQ(r.status, 0) << r.out;
  // The count follows directly after this text, trailing space included, and atoi stops at the
  // space behind it. With no number there atoi gives 0, which fails the lower bound.
  const std::string passed = "vdnative --override-selftest: PASSED (0 of 4 case(s) failed). ";
  const size_t at = r.out.find(passed);
  ASSERT_NE(at, std::string::npos) << r.out;
  const int live = atoi(r.out.c_str() + at + passed.size());
  EXPECT_NE(r.out.find(" registered override(s) are live in this build.", at), std::string::npos) << r.out;
  EXPECT_GE(live, 15) << r.out;
}

// The vk installation's program drives the substituted visual context through three red
// frames; in permissive mode the run reaches its own ExitProcess(0), and the last frame,
// written by VD_SHOT, is all red.
TEST(StartupVk, PermissiveRunDrawsTheEnginesClearColour) {
  const std::filesystem::path dir = fixture::make_temp_dir("vd-vk-shot");
  const std::string shot = (dir / "vk.ppm").string();
  RunResult r = run({"--no-window", "--vk", "--vk-permissive", variant("vk")}, {"VD_SHOT=" + shot, "VD_SHOT_EVERY=1"});
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char* text : {"qvVk: substitution armed on qvMetaObject::createInstance 0x",
                           "98 device-touching slots removed", "qvVisualContext now resolves to qvVkVisualContext.",
                           "slot  35  x1"})
    EXPECT_NE(r.out.find(text), std::string::npos) << "missing: " << text << "\n" << r.out;
  FILE* f = fopen(shot.c_str(), "rb");
  ASSERT_NE(f, nullptr) << r.out;
  std::string bytes;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  fclose(f);
  // A binary PPM: magic, width and height, greatest sample value, then raw RGB bytes. The header
  // is 15 bytes, so the file must be 15 + 800 * 600 * 3 = 1440015 bytes long. The exact size also
  // keeps bytes[i + 2] in range in the loop below.
  const std::string header = "P6\n800 600\n255\n";
  ASSERT_EQ(bytes.compare(0, header.size(), header), 0) << bytes.substr(0, 20);
  ASSERT_EQ(bytes.size(), header.size() + 800u * 600u * 3u);
  // Counting gives one failure instead of up to 480000. The red byte is cast because char may be
  // signed, where 255 would read as -1.
  size_t not_red = 0;
  for (size_t i = header.size(); i < bytes.size(); i += 3)
    if (uint8_t(bytes[i]) != 255 || bytes[i + 1] != 0 || bytes[i + 2] != 0) not_red++;
  EXPECT_EQ(not_red, 0u);
}

}  // namespace

namespace {

// A strict --vk run stops at the engine's first unimplemented slot; its crash report begins
// with what the run log says of that stop: the message, then the trace with the crossings
// that led there, and only then the crash line. Every line has the log's prefix, the crash
// line too.
TEST(StartupVk, TheStopsCrashReportBeginsWithItsReasonAndTrace) {
  // A log folder of its own, so the crash file found below can only be from this run.
  const std::filesystem::path dir = fixture::make_temp_dir("vd-vk-crash");
  RunResult r = run({"--no-window", "--vk", variant("vk")}, {"VD_LOG_DIR=" + (dir / "logs").string()});
  // The process ends with exit status 3 although the report says SIGABRT; death by the signal
  // itself would have given 134.
  ASSERT_EQ(r.status, 3) << r.out;
  std::string crash;
  for (const auto& e : std::filesystem::directory_iterator(dir / "logs"))
    if (e.path().filename().string().rfind("crash-", 0) == 0) {
      std::ifstream in(e.path());
      crash.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  const size_t message = crash.find("the engine dispatched vtable SLOT 35, which this host class does not implement.");
  const size_t trace = crash.find("[TRACE] last 18 of 18 crossings");
  const size_t last = crash.find("[TRACE]   endDraw");
  const size_t line = crash.find("*** CRASH SIGABRT (6)");
  ASSERT_NE(message, std::string::npos) << crash;
  // When the first line break of the file is also the first one after the message starts, no other
  // line can stand before the message.
  EXPECT_EQ(crash.find('\n'), crash.find('\n', message)) << "the message is the first line\n" << crash;
  EXPECT_EQ(crash.find("setNativeWindowHandle(0x"), std::string::npos) << "only the stop's own lines\n" << crash;
  ASSERT_NE(trace, std::string::npos) << crash;
  ASSERT_NE(last, std::string::npos) << crash;
  ASSERT_NE(line, std::string::npos) << crash;
  EXPECT_LT(message, trace);
  EXPECT_LT(last, line);
  // A time stamp with milliseconds, then a channel tag without spaces, then a space. An empty line
  // inside the report fails the match as well.
  const std::regex prefix(R"(^\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z\] \[[^\] ]*\] )");
  std::istringstream lines(crash);
  for (std::string text; std::getline(lines, text);) EXPECT_TRUE(std::regex_search(text, prefix)) << text;
  EXPECT_NE(crash.find("[vd:error] *** CRASH SIGABRT (6)"), std::string::npos) << crash;
  for (const std::string& text : {std::string("SLOT 35"), std::string("[TRACE] last 18")})
    EXPECT_NE(r.out.find(text), std::string::npos) << "the run log says it too\n" << r.out;
}

}  // namespace
