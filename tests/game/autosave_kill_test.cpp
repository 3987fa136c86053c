// The autosave survives kill -9 at any moment: a child runs the real autosave runtime on the
// look-alike (map return, 64 polls in control, capture, publish) in a loop into one folder,
// each save named after a number its bytes follow from, and reports every published number
// on a pipe; the parent kills it with SIGKILL at random moments and starts the next child on
// the same folder, checking the folder after every kill.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "game/autosave.h"
#include "game/campaign_snapshot.h"
#include "game/save_catalog.h"
#include "game/services.h"
#include "game_test_support.h"

extern char** environ;

using namespace gametest;
using namespace vd::save;
namespace fs = std::filesystem;
namespace fx = inputfixture;

namespace {

struct Report {
  uint32_t number, slot;
  int32_t pid;  // the child that published it
};

uint8_t pattern(uint32_t number, uint32_t i) { return uint8_t((number * 131u + i * 7u) ^ (i >> 9)); }
std::string save_name(uint32_t number) { return "kill " + std::to_string(number); }

int active_gate(double) { return 3; }

// --- The child ---

TEST_F(GameTest, DISABLED_AutosaveKillChild) {
  const char* dir = getenv("VD_KILL_DIR");
  const char* fd_text = getenv("VD_KILL_FD");
  const char* start_text = getenv("VD_KILL_START");
  ASSERT_TRUE(dir && fd_text && start_text);
  const int fd = atoi(fd_text);
  vd::native::autosave_runtime_directory_set_for_tests(dir);
  vd::game::gameplay_control_source_set_for_tests(active_gate);
  const uint32_t image = guest_malloc(kCampaignImageBytes);
  ASSERT_NE(image, 0u);
  fx::script_campaign(image, kCampaignImageBytes);
  for (uint32_t n = uint32_t(strtoul(start_text, nullptr, 10));; ++n) {
    uint8_t* p = g_guest_memory_base + image;
    for (uint32_t i = 0; i < kCampaignImageBytes; ++i) p[i] = pattern(n, i);
    const std::string head = "\n[SAVEGAMEBEGIN: " + save_name(n) + "]";
    memcpy(p, head.data(), head.size());
    vd::native::autosave_runtime_map_return(true);
    for (uint32_t i = 0; i < kAutosaveIdlePolls; ++i) vd::native::autosave_runtime_poll(&cpu);
    vd::native::AutosaveRuntimeView v = vd::native::autosave_runtime_view();
    ASSERT_EQ(v.result, uint32_t(kResultSucceeded)) << "errno " << v.error;
    uint32_t slot = 0;
    ASSERT_TRUE(autosave_leaf_slot(v.leaf, &slot));
    Report r{n, slot, int32_t(getpid())};
    ASSERT_EQ(write(fd, &r, sizeof r), ssize_t(sizeof r));
  }
}

// --- The parent ---

// The number a complete autosave file carries, or an explanation of what is wrong with it.
bool check_file(const fs::path& path, uint32_t* number, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (bytes.size() != 128 + 4 + kCampaignImageBytes) {
    *why = path.filename().string() + " has " + std::to_string(bytes.size()) + " bytes";
    return false;
  }
  const std::string header_name(bytes.c_str());
  const std::string prefix = "\n[SAVEGAMEBEGIN: ";
  const size_t close = bytes.find(']', 132);
  if (bytes.compare(132, prefix.size(), prefix) != 0 || close == std::string::npos ||
      bytes.substr(132 + prefix.size(), close - 132 - prefix.size()) != header_name ||
      header_name.rfind("kill ", 0) != 0) {
    *why = path.filename().string() + ": header name \"" + header_name + "\" is not the payload's";
    return false;
  }
  *number = uint32_t(strtoul(header_name.c_str() + 5, nullptr, 10));
  const size_t head = prefix.size() + save_name(*number).size() + 1;
  for (uint32_t i = uint32_t(head); i < kCampaignImageBytes; ++i)
    if (uint8_t(bytes[132 + i]) != pattern(*number, i)) {
      *why = path.filename().string() + ": byte " + std::to_string(i) + " does not follow from " + header_name;
      return false;
    }
  return true;
}

struct Child {
  pid_t pid = -1;
};

Child start_child(const std::string& dir, int write_fd, uint32_t start) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    if (s.rfind("VD_KILL_", 0) != 0) env_text.push_back(s);
  }
  env_text.push_back("VD_KILL_DIR=" + dir);
  env_text.push_back("VD_KILL_FD=" + std::to_string(write_fd));
  env_text.push_back("VD_KILL_START=" + std::to_string(start));
  std::vector<char*> envp;
  for (std::string& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=GameTest.DISABLED_AutosaveKillChild";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execve(self.c_str(), argv, envp.data());
    _exit(127);
  }
  return c;
}

std::string g_partial;

// Takes the complete reports out of the bytes read.
void take(std::vector<Report>* out) {
  while (g_partial.size() >= sizeof(Report)) {
    Report r;
    memcpy(&r, g_partial.data(), sizeof r);
    g_partial.erase(0, sizeof r);
    out->push_back(r);
  }
}

// Reads everything the pipe holds now (the descriptor is non-blocking).
void drain(int fd, std::vector<Report>* out) {
  char buf[512];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    g_partial.append(buf, size_t(n));
  }
  take(out);
}

// Reads reports until `until`, or (pid given) until one of that child has arrived.
void read_reports(int fd, std::vector<Report>* out, std::chrono::steady_clock::time_point until, pid_t pid) {
  auto has_pid = [&] {
    for (auto it = out->rbegin(); it != out->rend(); ++it)
      if (it->pid == pid) return true;
    return false;
  };
  for (;;) {
    drain(fd, out);
    if (pid > 0 && has_pid()) return;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    pollfd p{fd, POLLIN, 0};
    int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) + 1;
    poll(&p, 1, ms);
  }
}

TEST(GameAutosaveKill, KillNineLoopKeepsEveryAutosaveWhole) {
  char tmpl[] = "/tmp/vd_autosave_kill_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::mt19937 random(12345);
  std::vector<Report> reports;
  std::map<uint32_t, uint32_t> reported_in_slot;  // slot -> the highest number reported in it
  constexpr int kKills = 100;
  for (int kill_count = 0; kill_count < kKills; ++kill_count) {
    SCOPED_TRACE(testing::Message() << "kill " << kill_count);
    const uint32_t start = reports.empty() ? 1 : reports.back().number + 1;
    const size_t before = reports.size();
    Child c = start_child(dir, fds[1], start);
    ASSERT_GT(c.pid, 0);
    // The next child publishes: wait (generously) for its first report.
    read_reports(fds[0], &reports, std::chrono::steady_clock::now() + std::chrono::seconds(120), c.pid);
    if (reports.size() <= before || reports.back().pid != c.pid) {
      kill(c.pid, SIGKILL);
      waitpid(c.pid, nullptr, 0);
      FAIL() << "child " << kill_count << " published nothing";
    }
    // Then a random moment.
    auto wait = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random));
    read_reports(fds[0], &reports, std::chrono::steady_clock::now() + wait, 0);
    ASSERT_EQ(kill(c.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(c.pid, &status, 0), c.pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself, status " << status;
    drain(fds[0], &reports);  // everything the dead child wrote is in the pipe now
    for (size_t i = before; i < reports.size(); ++i) reported_in_slot[reports[i].slot] = reports[i].number;

    // Every autosave is whole.
    std::map<uint32_t, uint32_t> held;  // slot -> number
    int temporaries = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      uint32_t slot;
      if (name.rfind(".autosave.tmp.", 0) == 0) {
        ++temporaries;
        continue;
      }
      ASSERT_TRUE(autosave_leaf_slot(name.c_str(), &slot)) << "unexpected file " << name;
      uint32_t number = 0;
      std::string why;
      ASSERT_TRUE(check_file(e.path(), &number, &why)) << why;
      held[slot] = number;
    }
    EXPECT_LE(temporaries, 1) << "only the killed child's temporary file may remain";
    // The last reported save is there byte for byte; every earlier one is there or its slot
    // holds a newer one.
    const Report last = reports.back();
    ASSERT_TRUE(held.count(last.slot));
    EXPECT_EQ(held[last.slot], last.number);
    for (const auto& [slot, number] : reported_in_slot) {
      ASSERT_TRUE(held.count(slot)) << "slot " << slot << " lost its save";
      EXPECT_GE(held[slot], number) << "slot " << slot;
    }
  }
  EXPECT_GE(reports.size(), size_t(kKills));
  printf("%zu autosaves published over %d kills\n", reports.size(), kKills);
  close(fds[0]);
  close(fds[1]);
  fs::remove_all(dir);
}

}  // namespace
