// The game-console channel between a route on its own thread and the test thread acting as
// the guest's input poll, which hands each command to the look-alike game's console; and
// /script's files in the overlay directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "game/game_test_support.h"
#include "net/console_channel.h"
#include "net/control_routes.h"
#include "route_test_support.h"
#include "win32/paths/guest_paths.h"

using namespace gametest;
using routetest::call;
using routetest::Reply;
namespace fs = std::filesystem;
namespace fx = inputfixture;

namespace {

// The lambda handed to script_overlay_set_for_tests captures nothing, so the path it returns lives
// at namespace scope. It returns c_str(), so the string must not be changed while a route may
// still be using the pointer.
std::string g_overlay;

struct NetConsoleChannel : GameTest {
  void SetUp() override {
    GameTest::SetUp();
    LookAlike::clear_log();
    // 1 is the console's accepting answer, so a test that says nothing else gets status 200; an
    // answer of 0 turns the same request into a 409.
    LookAlike::answer(fx::kQueueCommand, 1);
  }
  void TearDown() override { vd::control::script_overlay_set_for_tests(nullptr); }

  // Runs the route on a thread of its own while this thread polls the channel as the guest
  // does at its input polls (or stays silent), until the route has answered.
  Reply serve(const std::function<void(int)>& route, bool guest_polls = true) {
    // launch::async is required: a deferred task would never report ready, and the loop below
    // would spin for ever. Capturing route by reference is sound because get() is reached before
    // this function returns.
    auto reply = std::async(std::launch::async, [&] { return call(route); });
    // The 1 ms wait paces the simulated polls. With guest_polls false the loop only waits, so the
    // route has to finish by itself, through a refusal or its timeout.
    while (reply.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
      if (guest_polls) vd::native::control_console_pump(&cpu);
    return reply.get();
  }
  Reply console(const std::string& query, bool guest_polls = true) {
    return serve([&](int sock) { vd::native::control_console_route(sock, query.c_str()); }, guest_polls);
  }
  static void wait_until_waiting() {
    // The 60 s limit only keeps a broken channel from hanging the run; normally the loop ends as
    // soon as the first command is pending.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!vd::native::control_console_waiting() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(vd::native::control_console_waiting());
  }
};

TEST_F(NetConsoleChannel, ACommandIsQueuedOnTheGamesConsoleAtTheGuestsPoll) {
  // 127 characters is the longest command the queue holds; the next test sends 128 and gets 413.
  const std::string longest(127, 'c');
  struct Case {
    std::string query, command;
    uint32_t console_answer;
    int status;
    std::string body;
  } cases[] = {
      {"command=openmenu+online", "openmenu online", 1, 200,
       "queued \"openmenu online\"; the console runs it at its next safe point and ignores a command it does not "
       "know\n"},
      {"command=say%20%22hi%22", "say \"hi\"", 1, 200,
       "queued \"say \"hi\"\"; the console runs it at its next safe point and ignores a command it does not know\n"},
      {"command=" + longest, longest, 1, 200,
       "queued \"" + longest + "\"; the console runs it at its next safe point and ignores a command it does not "
                               "know\n"},
      {"command=quit", "quit", 0, 409, "the console refused \"quit\": it is shutting down\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // The log is cleared each round so that the count of 1 below belongs to this case alone. The
    // refused quit counts 1 as well, since that refusal comes from the game's console after the
    // command was delivered.
    LookAlike::clear_log();
    LookAlike::answer(fx::kQueueCommand, c.console_answer);
    Reply r = console(c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(LookAlike::calls(fx::kQueueCommand), 1u);
    EXPECT_EQ(LookAlike::text(fx::kCommandText), c.command);
  }
}

TEST_F(NetConsoleChannel, ARefusedRequestNeverReachesTheChannel) {
  const std::string too_long(128, 'c');
  struct Case {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"", 400, "no command. Use /console?command=openmenu+online\n"},
      {"command=", 400, "no command. Use /console?command=openmenu+online\n"},
      {"commands=quit", 400, "no command. Use /console?command=openmenu+online\n"},
      {"command=" + too_long, 413, "\"" + too_long + "\" is 128 characters; the console queue holds 127\n"},
  };
  // The key must match in full: "commands=quit" is answered like a missing command. The guest
  // keeps polling during these requests, so the zero count afterwards is not the result of a
  // silent guest.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = console(c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  Reply large = console("command=" + too_long);
  EXPECT_EQ(large.reason, "Content Too Large");
  EXPECT_EQ(LookAlike::calls(fx::kQueueCommand), 0u);
  // One more poll after the routes have answered would deliver a command that a refused request
  // had left behind.
  vd::native::control_console_pump(&cpu);
  EXPECT_EQ(LookAlike::calls(fx::kQueueCommand), 0u) << "an idle channel gives the game nothing";
}

TEST_F(NetConsoleChannel, WhileTheGuestIsSilentASecondCallIsRefusedAndTheFirstTimesOutWithdrawn) {
  // Taken before the first request starts, so the measured time covers its whole wait. The check
  // for at least 9.9 s leaves 0.1 s of slack below the 10 s timeout.
  const auto start = std::chrono::steady_clock::now();
  auto first = std::async(std::launch::async, [] {
    return call([](int sock) { vd::native::control_console_route(sock, "command=first"); });
  });
  // Without this wait the second request could take the channel first, and the two expected
  // answers would change places.
  wait_until_waiting();
  // No polling here: a poll would deliver the first command, and neither the 409 nor the later 504
  // would happen.
  Reply second = console("command=second", false);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "an earlier console command is still waiting for the guest's input poll\n");
  Reply late = first.get();
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(late.status, 504);
  EXPECT_EQ(late.reason, "Gateway Timeout");
  EXPECT_EQ(late.body, "the guest did not reach an input poll within 10s; \"first\" was not run\n");
  EXPECT_GE(waited, 9.9);
  vd::native::control_console_pump(&cpu);
  EXPECT_EQ(LookAlike::calls(fx::kQueueCommand), 0u) << "the withdrawn command never reaches the game";
  // A third command going through shows that the timeout also freed the channel for new requests.
  Reply third = console("command=third");
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(LookAlike::text(fx::kCommandText), "third");
}

struct NetConsoleChannelScripts : NetConsoleChannel {
  fs::path root;
  void SetUp() override {
    NetConsoleChannel::SetUp();
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/net_scripts_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    // Neither run nor overlay is created here. The route has to make the whole path, and a test
    // can put a plain file at run to block it.
    g_overlay = (root / "run" / "overlay").string();
    vd::control::script_overlay_set_for_tests([] { return g_overlay.c_str(); });
  }
  void TearDown() override {
    // The base class drops the overlay hook before the directory it names is removed.
    NetConsoleChannel::TearDown();
    fs::remove_all(root);
  }
  Reply script(const std::string& query) {
    return serve([&](int sock) { vd::control::script_route(sock, query.c_str()); });
  }
  static std::string content(const fs::path& path) {
    // Binary mode keeps the bytes exact, so comparisons include the newline the route adds:
    // "text=x%3D1" is stored as "x=1" and a newline. A missing file reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(NetConsoleChannelScripts, EachScriptIsANumberedFileTheGameFindsAndRuns) {
  const fs::path directory = fs::path(g_overlay) / "scripts" / "vd" / "control";
  EXPECT_EQ(vd::control::script_directory(g_overlay.c_str()), directory.string());
  Reply first = script("text=x%3D1");
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body,
            "queued \"runscript vd/control/1\"; the console runs it at its next safe point and ignores a command it "
            "does not know\n");
  EXPECT_EQ(LookAlike::text(fx::kCommandText), "runscript vd/control/1");
  EXPECT_EQ(content(directory / "1.py"), "x=1\n");
  struct stat st;
  ASSERT_EQ(stat((directory / "1.py").c_str(), &st), 0);
  // The mask drops the file type bits, leaving 0600: read and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The game's opens go through a cached listing: one taken before the next file exists must
  // not hide it once the script runs.
  EXPECT_EQ(host_dir_lookup(directory.c_str(), "2.py", 4), nullptr);
  Reply second = script("text=spawn(%22orc%22)%0Aprint(1)");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(LookAlike::text(fx::kCommandText), "runscript vd/control/2");
  EXPECT_EQ(content(directory / "2.py"), "spawn(\"orc\")\nprint(1)\n");
  // The upper-case request finds the file without regard to case, and the lookup returns the name
  // as spelled on disk.
  const char* found = host_dir_lookup(directory.c_str(), "2.PY", 4);
  ASSERT_NE(found, nullptr) << "the listing was dropped before the game was told to run the file";
  EXPECT_STREQ(found, "2.py");

  // A file name that is a symbolic link is not followed.
  const fs::path elsewhere = root / "elsewhere.txt";
  { std::ofstream(elsewhere) << "keep"; }
  // Numbers 1 and 2 are used, so the next script would be written to 3.py, exactly where the link
  // sits.
  fs::create_symlink(elsewhere, directory / "3.py");
  LookAlike::clear_log();
  Reply linked = script("text=y%3D2");
  EXPECT_EQ(linked.status, 500);
  EXPECT_EQ(linked.body, "cannot write " + (directory / "3.py").string() + ": " + strerror(ELOOP) + "\n");
  EXPECT_EQ(content(elsewhere), "keep");
  EXPECT_EQ(LookAlike::calls(fx::kQueueCommand), 0u) << "nothing is run";
  Reply next = script("text=z%3D3");
  EXPECT_EQ(LookAlike::text(fx::kCommandText), "runscript vd/control/4") << "the failed number stays used";
  EXPECT_EQ(next.status, 200);
}

TEST_F(NetConsoleChannelScripts, ABadRequestOrAnOverlayThatCannotBeMadeRunsNothing) {
  Reply empty = script("text=");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "no script. Use /script?text=spawn(...) with URL-encoded code\n");
  EXPECT_EQ(script("").status, 400);
  // The overlay's parent is a file.
  { std::ofstream(root / "run") << "not a directory"; }
  // A path component that is a plain file makes directory creation fail with ENOTDIR, whose text
  // the reply repeats.
  Reply blocked = script("text=x%3D1");
  EXPECT_EQ(blocked.status, 500);
  EXPECT_EQ(blocked.reason, "Internal Server Error");
  EXPECT_EQ(blocked.body, "cannot create " + g_overlay + "/scripts/vd/control: " + strerror(ENOTDIR) + "\n");
  EXPECT_EQ(LookAlike::calls(fx::kQueueCommand), 0u);
  // A null path stands for a run with no overlay. The cast gives the lambda the return type const
  // char*, where a bare nullptr would deduce std::nullptr_t.
  vd::control::script_overlay_set_for_tests([] { return static_cast<const char*>(nullptr); });
  Reply none = script("text=x%3D1");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.body, "cannot create the script directory: this run has no live session overlay\n");
}

}  // namespace
