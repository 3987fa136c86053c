// The control console end to end: vdnative runs a fixture program with --control from a
// scratch directory, and the console is asked over loopback what a tool would ask: /status,
// the reset, screenshots, unknown paths, cross-site requests refused, a peer of another user
// left unanswered, live.json while running and after an interrupt, and the refused ports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net_test_support.h"
#include "tests/net/loopback.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nettest::Reply;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A loopback port nothing listens on just now.
int free_port() { return nettest::free_port(); }

int connect_to(int port) { return nettest::connect_loopback(uint16_t(port), 30); }

// One request sent in pieces (each after the pause before it) and the whole reply.
Reply ask(int port, const std::vector<std::string>& pieces, int pause_ms = 0) {
  const int s = connect_to(port);
  if (s < 0) return {};
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    if (send(s, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) < 0) break;
  }
  const std::string bytes = nettest::read_all(s);
  close(s);
  return nettest::parse_reply(bytes);
}

Reply get(int port, const std::string& target, const std::string& headers = "") {
  return ask(port, {"GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers +
                    "\r\n"});
}

// vdnative running one start-up case from a scratch directory of its own.
class VdnativeRun {
 public:
  VdnativeRun(const std::string& program, std::vector<std::string> options,
              std::vector<std::string> env_extra = {}) {
    char pattern[] = "/tmp/vd-console-XXXXXX";
    dir_ = mkdtemp(pattern) ? pattern : "";
    std::vector<std::string> args = {VD_BINARY_DIR "/vdnative"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--run");
    args.push_back(VD_BINARY_DIR "/startup-cases/" + program);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "VD_LAN_PRESENCE=", 16) != 0 && std::strncmp(*e, "TARSEL_LOG_FILE=", 16) != 0)
        env_text.push_back(*e);
    env_text.push_back("VD_LAN_PRESENCE=0");
    env_text.insert(env_text.end(), env_extra.begin(), env_extra.end());
    env_text.push_back("VD_SAVE_DIR=" + dir_ + "/save");
    env_text.push_back("VD_LOG_DIR=" + dir_ + "/logs");
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~VdnativeRun() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty() && !::testing::Test::HasFailure()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }
  std::string output() const { return slurp(dir_ + "/out.txt"); }
  bool console_missing() const { return output().find("this build has no control console") != std::string::npos; }

  // True once /status answers (false when the run ended first or 60 s passed).
  bool serving(int port) {
    const Clock::time_point until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
      if (exited()) return false;
      if (get(port, "/status").status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool exited() {
    if (ended_) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return ended_;
  }
  // The exit status, waiting up to 60 s.
  int wait() {
    const Clock::time_point until = Clock::now() + std::chrono::seconds(60);
    while (!exited() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ended_ ? status_ : -1;
  }
  int interrupt() {
    kill(pid_, SIGINT);
    return wait();
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = -1;
};

// A request from a process of user 65534: the 1 byte it read, or 0 when it was closed unanswered.
int bytes_for_another_user(int port) {
  const pid_t child = fork();
  if (child == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    const int s = connect_to(port);
    if (s < 0) _exit(3);
    const char request[] = "GET /status HTTP/1.1\r\n\r\n";
    send(s, request, sizeof request - 1, MSG_NOSIGNAL);
    char byte;
    _exit(read(s, &byte, 1) > 0 ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#define START_OR_SKIP(run, port)                                                                   \
  ASSERT_GT((run).pid(), 0);                                                                       \
  if (!(run).serving(port)) {                                                                      \
    if ((run).console_missing()) GTEST_SKIP() << "this build has no control console server yet";   \
    FAIL() << "the console never answered /status\n" << (run).output();                          \
  }

TEST(NetConsoleProgram, Keys) {
  const int port = free_port();
  // A beat every second: its subsystem lines carry the console's paragraph.
  VdnativeRun run("program_keys", {"--no-window", "--control=" + std::to_string(port)}, {"VD_HEARTBEAT=1"});
  START_OR_SKIP(run, port);

  const Reply status = get(port, "/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.header("Content-Type"), "application/json");
  const nlohmann::json j = nlohmann::json::parse(status.body);
  EXPECT_EQ(j["pid"], run.pid());
  EXPECT_EQ(j["renderer_ready"], false);

  EXPECT_EQ(get(port, "/performance/reset").status, 200);
  const Reply shot = get(port, "/screenshot");
  EXPECT_EQ(shot.status, 409);
  EXPECT_EQ(shot.body, "the GPU device does not exist yet, so there is no frame to capture\n");
  const Reply nope = get(port, "/nope?x=1");
  EXPECT_EQ(nope.status, 404);
  EXPECT_EQ(nope.body.rfind("no such endpoint: /nope\n", 0), 0u) << nope.body;

  const std::string p = std::to_string(port);
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"a foreign origin", "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nOrigin: http://example.com\r\n\r\n",
       403},
      {"a rebound host", "GET /status HTTP/1.1\r\nHost: rebind.example:" + p + "\r\n\r\n", 403},
      {"a cross-site fetch", "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: cross-site\r\n\r\n",
       403},
      {"an old browser", "GET /status HTTP/1.1\r\nHost: localhost:" + p + "\r\nUser-Agent: Mozilla/5.0\r\n\r\n", 403},
      {"a browser's own navigation",
       "GET /status HTTP/1.1\r\nHost: localhost:" + p + "\r\nUser-Agent: Mozilla/5.0\r\nSec-Fetch-Site: none\r\n\r\n",
       200},
  };
  for (const Case& c : cases) {
    const Reply r = ask(port, {c.request});
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.head << "\n" << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "cross-site request refused\n") << c.what;
    }
  }
  // A request line in two pieces 100 ms apart is judged whole.
  const Reply pieces = ask(port, {"GET /sta", "tus HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n"}, 100);
  EXPECT_EQ(pieces.status, 200) << pieces.head;
  if (geteuid() == 0) {  // only root can be another user here
    EXPECT_EQ(bytes_for_another_user(port), 0) << "a peer of another user is closed unanswered";
  }

  const std::string live = run.dir() + "/scratch/run/live.json";
  struct stat st;
  ASSERT_EQ(stat(live.c_str(), &st), 0) << run.output();
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((run.dir() + "/scratch/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  nlohmann::json published = nlohmann::json::parse(slurp(live));
  EXPECT_EQ(published["running"], true);
  EXPECT_EQ(published["control_port"], port);
  EXPECT_EQ(published["pid"], run.pid());

  const Clock::time_point until = Clock::now() + std::chrono::seconds(60);
  while (run.output().find("control: port " + p + " served") == std::string::npos && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(run.output().find("control: port " + p + " served"), std::string::npos) << run.output();
  EXPECT_EQ(run.interrupt(), 4) << run.output();
  published = nlohmann::json::parse(slurp(live));
  EXPECT_EQ(published["running"], false);
  EXPECT_EQ(published["pid"], run.pid());
}

TEST(NetConsoleProgram, FramesScreenshot) {
  const int port = free_port();
  VdnativeRun run("program_frames", {"--no-window", "--d3d8", "--control=" + std::to_string(port)});
  START_OR_SKIP(run, port);
  const Reply shot = get(port, "/screenshot");
  ASSERT_EQ(shot.status, 200) << shot.head << shot.body;
  EXPECT_EQ(shot.header("Content-Type"), "image/png");
  const nettest::Image image = nettest::decode_png(shot.body);  // libpng checks the CRCs and Adler-32
  ASSERT_TRUE(image.error.empty()) << image.error;
  ASSERT_GT(image.width, 0u);
  const uint8_t* centre = &image.rgb[(size_t(image.height / 2) * image.width + image.width / 2) * 3];
  EXPECT_EQ(int(centre[0]), 32);
  EXPECT_EQ(int(centre[1]), 64);
  EXPECT_EQ(int(centre[2]), 192);
  const nlohmann::json status = nlohmann::json::parse(get(port, "/status").body);
  EXPECT_EQ(status["renderer_ready"], true);
  EXPECT_EQ(status["control"]["screenshots"], 1);
  EXPECT_EQ(run.interrupt(), 4) << run.output();
}

// A program that never reads the keyboard never services the mailbox.
TEST(NetConsoleProgram, WindowWithoutKeyboardReads) {
  const int port = free_port();
  VdnativeRun run("program_window", {"--no-window", "--control=" + std::to_string(port)});
  START_OR_SKIP(run, port);
  const Clock::time_point start = Clock::now();
  const Reply reset = get(port, "/performance/reset");
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - start).count(), 9.9);
  EXPECT_EQ(reset.status, 504);
  EXPECT_EQ(reset.body, "the guest did not reach an input poll within 10s; the frame-time window was NOT reset.\n");
  EXPECT_EQ(run.interrupt(), 4) << run.output();
}

TEST(NetConsoleProgram, RefusedPorts) {
  {
    VdnativeRun run("program_keys", {"--no-window", "--control=70000"});
    EXPECT_EQ(run.wait(), 2) << run.output();
    EXPECT_NE(run.output().find("--control=70000 is not a port number (1 to 65535)"), std::string::npos)
        << run.output();
  }
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&a), &length), 0);
  const int port = ntohs(a.sin_port);
  VdnativeRun run("program_keys", {"--no-window", "--control=" + std::to_string(port)});
  const int status = run.wait();
  close(taken);
  if (status != 2 && run.console_missing()) GTEST_SKIP() << "this build has no control console server yet";
  EXPECT_EQ(status, 2) << run.output();
  EXPECT_NE(run.output().find("control: cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << run.output();
  {
    VdnativeRun run("program_keys", {"--no-window", "--set", "control.port=70000"});
    EXPECT_EQ(run.wait(), 2) << run.output();
    EXPECT_NE(run.output().find("control: port 70000 is outside 1..65535"), std::string::npos) << run.output();
  }
}

}  // namespace
