// The console's server: judging a request, routing it, refusing web pages and other users,
// and the server thread's handling of idle, slow and surplus connections and accept errors.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "config/runtime_config.h"
#include "net/control.h"
#include "net/control_request.h"
#include "net/control_server.h"
#include "net/control_client.h"
#include "tarsel/log.h"

namespace {

using namespace vd::native;
using namespace vd::native::testing;
using Clock = std::chrono::steady_clock;

// Log lines of one test.
class LogLines {
 public:
  LogLines() {
    tarsel::set_sink([this](tarsel::Level level, std::string_view line) {
      std::lock_guard<std::mutex> hold(lock_);
      lines_.emplace_back(std::string(level == tarsel::Level::error  ? "E "
                                      : level == tarsel::Level::warn ? "W "
                                                                     : "I ") +
                          std::string(line));
    });
  }
  ~LogLines() { tarsel::set_sink({}); }
  // Lines holding `part`; with a leading "E ", "W " or "I " only those of that level.
  int count(const std::string& part) {
    std::lock_guard<std::mutex> hold(lock_);
    bool level = part.size() > 2 && part[1] == ' ' && (part[0] == 'E' || part[0] == 'W' || part[0] == 'I');
    std::string text = level ? part.substr(2) : part;
    int n = 0;
    for (const std::string& l : lines_)
      n += l.find(text) != std::string::npos && (!level || l[0] == part[0]);
    return n;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

const char* verdict_name(ControlVerdict v) {
  switch (v) {
    case ControlVerdict::incomplete: return "incomplete";
    case ControlVerdict::unparseable: return "unparseable";
    case ControlVerdict::header_too_large: return "too large";
    case ControlVerdict::cross_site: return "cross-site";
    case ControlVerdict::route: return "route";
  }
  return "?";
}

TEST(NetConsole, RequestsAreJudgedOnTheirWholeHeaderBlock) {
  const std::string filler = "X-Filler: " + std::string(8192, 'f') + "\r\n";
  std::string exactly_at_limit = "GET /status HTTP/1.1\r\nX: ";
  exactly_at_limit += std::string(8192 - exactly_at_limit.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(exactly_at_limit.size(), 8192u);
  std::string one_over = exactly_at_limit;
  one_over.insert(30, "b");
  struct Case {
    std::string bytes;
    bool final;
    ControlVerdict verdict;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"GET", true, ControlVerdict::unparseable, "", ""},
      {"GET", false, ControlVerdict::incomplete, "", ""},
      {"GET\r\n\r\n", false, ControlVerdict::unparseable, "", ""},
      {"\r\n", false, ControlVerdict::unparseable, "", ""},
      {"GET /status HTTP/1.1\r\n\r\n", false, ControlVerdict::route, "/status", ""},
      {"GET /status?x=1&y HTTP/1.1\r\n\r\n", false, ControlVerdict::route, "/status", "x=1&y"},
      {"POST /key?name=Return HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false, ControlVerdict::route, "/key",
       "name=Return"},
      {"BREW /status HTTP/1.1\n\n", false, ControlVerdict::route, "/status", ""},
      {"GET /status HTTP/1.1\r\nHost: 127.0.0.1:8420\r\n", false, ControlVerdict::incomplete, "", ""},
      {"GET /status HTTP/1.1\r\nHost: 127.0.0.1:8420\r\n", true, ControlVerdict::route, "/status", ""},
      {"GET /sta", false, ControlVerdict::incomplete, "", ""},
      {"GET /status", true, ControlVerdict::route, "/status", ""},
      {"GET /status\r\nHost: 127.0.0.1:8420\r\n\r\n", false, ControlVerdict::route, "/status", ""},
      {"GET /a?b?c HTTP/1.1\r\n\r\n", false, ControlVerdict::route, "/a", "b?c"},
      {"GET /%73tatus HTTP/1.1\r\n\r\n", false, ControlVerdict::route, "/%73tatus", ""},
      {"GET  /status HTTP/1.1\r\n\r\n", false, ControlVerdict::route, "", ""},
      {"GET /status HTTP/1.1\r\n\r\nbody that follows", false, ControlVerdict::route, "/status", ""},
      {exactly_at_limit, false, ControlVerdict::route, "/status", ""},
      {one_over, false, ControlVerdict::header_too_large, "", ""},
      {one_over, true, ControlVerdict::header_too_large, "", ""},
      {one_over.substr(0, 8192), false, ControlVerdict::incomplete, "", ""},
      {"GET /status HTTP/1.1\r\n" + filler + "\r\n", false, ControlVerdict::header_too_large, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 60) + (c.final ? " (final)" : ""));
    ControlRequest r = control_request_judge(c.bytes, c.final, 8420);
    EXPECT_STREQ(verdict_name(r.verdict), verdict_name(c.verdict));
    if (r.verdict == ControlVerdict::route) {
      EXPECT_EQ(r.path, c.path);
      EXPECT_EQ(r.query, c.query);
    }
  }
}

TEST(NetConsole, WebPagesAreRefusedAndPlainClientsServed) {
  struct Case {
    const char* headers;
    bool refused;
  };
  const Case cases[] = {
      {"", false},
      {"User-Agent: curl/7.88.1\r\nAccept: */*\r\n", false},
      {"Host: 127.0.0.1:8420\r\n", false},
      {"Host: localhost:8420\r\n", false},
      {"host:   LOCALHOST:8420  \r\n", false},
      {"Origin: http://127.0.0.1:8420\r\n", false},
      {"Origin: http://localhost:8420\r\n", false},
      {"Sec-Fetch-Site: same-origin\r\n", false},
      {"Sec-Fetch-Site: none\r\n", false},
      {"User-Agent: Mozilla/5.0 (X11)\r\nSec-Fetch-Site: none\r\n", false},
      {"Sec-Fetch-Site: same-origin\r\nUser-Agent: Mozilla/5.0\r\nHost: 127.0.0.1:8420\r\n", false},
      {"Host: rebind.example:8420\r\n", true},
      {"Host: 127.0.0.1:8421\r\n", true},
      {"Host: 127.0.0.1\r\n", true},
      {"Host: 127.0.0.1:84200\r\n", true},
      {"Host: localhost:8420\r\nHost: evil.example\r\n", true},
      {"Origin: http://example.com\r\n", true},
      {"Origin: null\r\n", true},
      {"Origin: https://127.0.0.1:8420\r\n", true},
      {"Origin: http://127.0.0.1:8420.evil.example\r\n", true},
      {"Sec-Fetch-Site: cross-site\r\n", true},
      {"Sec-Fetch-Site: same-site\r\n", true},
      {"User-Agent: Mozilla/4.0 (compatible)\r\n", true},
      {"User-Agent: mozilla/5.0\r\nHost: 127.0.0.1:8420\r\n", true},
  };
  for (const Case& c : cases) {
    std::string request = std::string("GET /status HTTP/1.1\r\n") + c.headers + "\r\n";
    ControlRequest r = control_request_judge(request, false, 8420);
    EXPECT_EQ(r.verdict, c.refused ? ControlVerdict::cross_site : ControlVerdict::route) << c.headers;
  }
}

TEST(NetConsole, RoutesMatchExactly) {
  const char* routes[] = {"/status",    "/key",    "/ui/key",  "/ui/click", "/pad",     "/touch",
                          "/controls",  "/assignment", "/screenshot", "/input", "/lan",   "/script",
                          "/console",   "/save",   "/menu",    "/party",    "/entities", "/performance/reset",
                          "/performance/probe"};
  for (const char* path : routes) {
    const ControlRoute* route = control_route_find(path);
    ASSERT_NE(route, nullptr) << path;
    EXPECT_STREQ(route->path, path);
  }
  for (const char* path : {"/STATUS", "/status/", "/ui", "", "/", "/performance", "/statu", "/status\r\n"})
    EXPECT_EQ(control_route_find(path), nullptr) << path;
}

TEST(NetConsole, ServesOverASocket) {
  TestServer server;
  const uint16_t port = server.port();

  // Three letters and nothing more: a 400, still counted.
  uint32_t before = control_requests();
  std::string reply = ask(port, "GET", true);
  EXPECT_EQ(status_of(reply), 400);
  EXPECT_EQ(body_of(reply), "unparseable request\n");
  EXPECT_EQ(control_requests(), before + 1);

  // Unknown paths name the path as sent, without the query, then the help.
  for (const char* path : {"/STATUS", "/status/", "/ui", "/nope?x=1"}) {
    reply = ask(port, std::string("GET ") + path + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_of(reply), 404) << path;
    std::string body = body_of(reply);
    std::string named(path);
    named = named.substr(0, named.find('?'));
    EXPECT_EQ(body.rfind("no such endpoint: " + named + "\n  GET /status ", 0), 0u) << body;
    EXPECT_NE(body.find("\n  GET /performance/probe?n=4096  arm the hot-guest-entry-point probe (n=0 disarms)\n"),
              std::string::npos);
    int lines = 0;
    for (char c : body) lines += c == '\n';
    EXPECT_EQ(lines, 21);
  }

  // Any method word is served as GET; a query on /status reaches the status route.
  EXPECT_EQ(ask(port, "POST /nope HTTP/1.1\r\n\r\n"), ask(port, "GET /nope HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(status_of(ask(port, "POST /status HTTP/1.1\r\n\r\n")),
            status_of(ask(port, "GET /status HTTP/1.1\r\n\r\n")));
  reply = ask(port, "GET /status?anything=1&more HTTP/1.1\r\n\r\n");
  EXPECT_NE(status_of(reply), 404);
  EXPECT_NE(status_of(reply), 0);

  // A request that ends right after the path, the client's side shut, is served.
  EXPECT_EQ(status_of(ask(port, "GET /nope", true)), 404);

  // Whatever the client asks, the reply says Connection: close and the server closes.
  int fd = connect_to(port);
  send_text(fd, "GET /nope HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  reply = read_all(fd);  // returns at the server's close
  close(fd);
  EXPECT_NE(reply.find("\r\nConnection: close\r\n\r\n"), std::string::npos);
  EXPECT_EQ(reply.find("keep-alive"), std::string::npos);

  // Too large a header block, and the web page refusals.
  reply = ask(port, "GET /status HTTP/1.1\r\nX-Big: " + std::string(9000, 'b') + "\r\n\r\n");
  EXPECT_EQ(status_of(reply), 400);
  EXPECT_EQ(body_of(reply), "request header too large\n");
  const std::string p = std::to_string(port);
  for (const std::string& headers : {std::string("Origin: http://example.com\r\n"), "Host: rebind.example:" + p + "\r\n",
                                     std::string("Sec-Fetch-Site: cross-site\r\n"),
                                     std::string("User-Agent: Mozilla/5.0\r\n")}) {
    reply = ask(port, "GET /nope HTTP/1.1\r\n" + headers + "\r\n");
    EXPECT_EQ(status_of(reply), 403) << headers;
    EXPECT_EQ(reply.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
    EXPECT_EQ(body_of(reply), "cross-site request refused\n") << headers;
  }
  reply = ask(port, "GET /nope HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nUser-Agent: Mozilla/5.0\r\n"
                    "Sec-Fetch-Site: none\r\n\r\n");
  EXPECT_EQ(status_of(reply), 404);
}

TEST(NetConsole, RequestLineInTwoPiecesIsJudgedWhole) {
  TestServer server;
  int fd = connect_to(server.port());
  send_text(fd, "GET /no");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  send_text(fd, "pe?x=1 HTTP/1.1\r\n\r\n");
  std::string reply = read_all(fd);
  close(fd);
  EXPECT_EQ(status_of(reply), 404);
  EXPECT_EQ(body_of(reply).rfind("no such endpoint: /nope\n", 0), 0u);

  // A peer that goes silent part way has its bytes judged as they stand.
  fd = connect_to(server.port());
  send_text(fd, "GET /nope");
  reply = read_all(fd);
  close(fd);
  EXPECT_EQ(status_of(reply), 404);
}

int g_other_uid_calls = 0;
int other_user(const sockaddr_in&, const sockaddr_in&, uint32_t* uid) {
  ++g_other_uid_calls;
  *uid = uint32_t(geteuid()) + 1;
  return 1;
}
int same_user(const sockaddr_in&, const sockaddr_in&, uint32_t* uid) {
  *uid = uint32_t(geteuid());
  return 1;
}
int no_such_socket(const sockaddr_in&, const sockaddr_in&, uint32_t*) { return 0; }
int no_lookup(const sockaddr_in&, const sockaddr_in&, uint32_t*) { return -1; }

TEST(NetConsole, AnotherUsersConnectionIsClosedUnanswered) {
  struct Case {
    const char* what;
    int (*lookup)(const sockaddr_in&, const sockaddr_in&, uint32_t*);
    bool served;
  };
  const Case cases[] = {
      {"another user", other_user, false},
      {"a socket the kernel does not know", no_such_socket, false},
      {"the same user", same_user, true},
      {"no lookup", no_lookup, true},
  };
  for (const Case& c : cases) {
    LogLines log;
    ControlServerOptions options;
    options.peer_uid = c.lookup;
    TestServer server(options);
    uint32_t before = control_requests();
    for (int i = 0; i < 2; ++i) {
      std::string reply = ask(server.port(), "GET /nope HTTP/1.1\r\n\r\n");
      EXPECT_EQ(status_of(reply), c.served ? 404 : 0) << c.what;
      if (!c.served) {
        EXPECT_EQ(reply, "") << c.what;
      }
    }
    EXPECT_EQ(control_requests(), before + (c.served ? 2 : 0)) << c.what;
    EXPECT_EQ(log.count("W control: the system cannot say which user"), c.lookup == no_lookup ? 1 : 0) << c.what;
  }
  EXPECT_GT(g_other_uid_calls, 0);
}

TEST(NetConsole, KernelNamesTheOwnerOfALoopbackPeer) {
  int listener = control_listen_socket(0);
  ASSERT_GE(listener, 0);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length);
  int client = connect_to(ntohs(local.sin_port));
  ASSERT_GE(client, 0);
  sockaddr_in peer{};
  length = sizeof peer;
  int accepted = accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
  ASSERT_GE(accepted, 0);
  uint32_t uid = 12345;
  int found = control_peer_uid(peer, local, &uid);
  close(accepted);
  close(client);
  close(listener);
  if (found < 0) GTEST_SKIP() << "this system does not answer socket diagnostics";
  EXPECT_EQ(found, 1);
  EXPECT_EQ(uid, uint32_t(geteuid()));
  sockaddr_in gone = peer;
  gone.sin_port = htons(1);  // no socket has this address pair
  EXPECT_EQ(control_peer_uid(gone, local, &uid), 0);
}

// A client run as another user (nobody) gets no reply from the kernel's own lookup; the
// same client as ourselves is answered.
TEST(NetConsole, ClientOfAnotherUserGetsNoReply) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can run a client as another user";
  if (system("command -v setpriv >/dev/null && command -v curl >/dev/null") != 0)
    GTEST_SKIP() << "setpriv and curl are needed";
  TestServer server;
  uint32_t probe_uid = 0;
  {
    // Without socket diagnostics the console serves everyone: nothing to show here.
    int accepted_probe = control_listen_socket(0);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(accepted_probe, reinterpret_cast<sockaddr*>(&local), &length);
    int client = connect_to(ntohs(local.sin_port));
    sockaddr_in peer{};
    length = sizeof peer;
    int accepted = accept(accepted_probe, reinterpret_cast<sockaddr*>(&peer), &length);
    int found = control_peer_uid(peer, local, &probe_uid);
    close(accepted);
    close(client);
    close(accepted_probe);
    if (found < 0) GTEST_SKIP() << "this system does not answer socket diagnostics";
  }
  auto fetch = [&](const char* as) {
    std::string command = std::string(as) + " curl -s -m 10 --noproxy '*' http://127.0.0.1:" + std::to_string(server.port()) +
                          "/nope 2>/dev/null";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[512];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
      pclose(pipe);
    }
    return out;
  };
  EXPECT_EQ(fetch("setpriv --reuid=65534 --regid=65534 --clear-groups"), "");
  EXPECT_EQ(fetch("").rfind("no such endpoint: /nope\n", 0), 0u);
}

TEST(NetConsole, IdleAndSlowClientsAreClosedAtTwoSecondsWhileOthersAreServed) {
  TestServer server;
  auto start = Clock::now();
  int idle = connect_to(server.port());
  int slow = connect_to(server.port());
  ASSERT_GE(idle, 0);
  ASSERT_GE(slow, 0);
  // The slow one sends a byte every 100 ms and never finishes; others are served meanwhile.
  std::thread dribble([&] {
    const char text[] = "GET /nope HTTP/1.1\r\nX: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    for (size_t i = 0; i + 1 < sizeof text; ++i) {
      if (send(slow, text + i, 1, MSG_NOSIGNAL) <= 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  EXPECT_EQ(status_of(ask(server.port(), "GET /nope HTTP/1.1\r\n\r\n")), 404);
  auto served = Clock::now() - start;
  EXPECT_EQ(read_all(idle), "");
  auto idle_closed = Clock::now() - start;
  EXPECT_EQ(read_all(slow), "");
  auto slow_closed = Clock::now() - start;
  dribble.join();
  close(idle);
  close(slow);
  EXPECT_LT(served, idle_closed);
  EXPECT_GE(idle_closed, std::chrono::milliseconds(2000));
  EXPECT_GE(slow_closed, std::chrono::milliseconds(2000));
}

TEST(NetConsole, BeyondSixtyFourConnectionsTheOldestIsClosed) {
  TestServer server;
  std::vector<int> idle;
  for (int i = 0; i < 64; ++i) idle.push_back(connect_to(server.port()));
  // Once the first 64 are held, the 65th takes the oldest's place and is served.
  auto start = Clock::now();
  std::string reply = ask(server.port(), "GET /nope HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_of(reply), 404);
  EXPECT_TRUE(closed_within(idle[0], 60000));
  if (Clock::now() - start < std::chrono::milliseconds(1500)) {
    EXPECT_FALSE(closed_within(idle[63], 0)) << "the newest held connection stays open";
  }
  for (int fd : idle) close(fd);
}

// accept that fails as told a number of times, then accepts.
std::atomic<int> g_failures_left{0};
std::atomic<int> g_failure_errno{0};
std::vector<Clock::time_point> g_failure_times;
int failing_accept(int listen_sock, sockaddr* address, socklen_t* length) {
  if (g_failures_left > 0) {
    --g_failures_left;
    g_failure_times.push_back(Clock::now());
    errno = g_failure_errno;
    return -1;
  }
  return accept4(listen_sock, address, length, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

TEST(NetConsole, AcceptFailuresThatPassPauseAndOthersEndTheThread) {
  for (int error : {ECONNABORTED, EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
    g_failure_times.clear();
    g_failure_errno = error;
    g_failures_left = 3;
    ControlServerOptions options;
    options.accept_connection = failing_accept;
    TestServer server(options);
    EXPECT_EQ(status_of(ask(server.port(), "GET /nope HTTP/1.1\r\n\r\n")), 404) << strerror(error);
    ASSERT_EQ(g_failure_times.size(), 3u);
    for (size_t i = 1; i < g_failure_times.size(); ++i)
      EXPECT_GE(g_failure_times[i] - g_failure_times[i - 1], std::chrono::milliseconds(100)) << strerror(error);
    EXPECT_FALSE(server.ended());
  }
  for (int error : {EINVAL, EBADF, EPERM}) {
    LogLines log;
    g_failure_times.clear();
    g_failure_errno = error;
    g_failures_left = 1;
    ControlServerOptions options;
    options.accept_connection = failing_accept;
    TestServer server(options);
    int fd = connect_to(server.port());
    EXPECT_TRUE(server.wait_ended()) << strerror(error);
    close(fd);
    EXPECT_EQ(log.count(std::string("E ") + "control: accept failed: " + strerror(error) +
                        "; the console serves nothing more"),
              1);
  }
}

TEST(NetConsole, PortOutsideTheRangeOrInUseEndsTheProcess) {
  vd::config::runtime_config_register();
  EXPECT_EXIT(control_start(70000), ::testing::ExitedWithCode(2), "control: port 70000 is outside 1..65535");
  // The runtime variable is held to the same range.
  EXPECT_EXIT(
      {
        vd::config::runtime_config_apply_set_token("control.port=-5");
        control_start(0);
      },
      ::testing::ExitedWithCode(2), "control: port -5 is outside 1..65535");
  int busy = control_listen_socket(0);
  ASSERT_GE(busy, 0);
  sockaddr_in own{};
  socklen_t length = sizeof own;
  getsockname(busy, reinterpret_cast<sockaddr*>(&own), &length);
  unsigned port = ntohs(own.sin_port);
  EXPECT_EXIT(control_start(port), ::testing::ExitedWithCode(2),
              "control: cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use");
  close(busy);
  EXPECT_EQ(control_start(0), 0u);  // no port asked for and none configured: nothing starts
  EXPECT_EQ(control_port(), 0);
}

}  // namespace
