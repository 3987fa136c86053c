// The LAN session director over a scripted game: both scripts to "started", every failure
// text, the press retries, the 60 s step deadline, the 45 s start with fewer players, the
// request rules, the autosave the host script writes before it leaves the campaign, and the
// /lan route.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "cpu/cpu.h"
#include "game/autosave_notice.h"
#include "net/control_routes.h"
#include "net/lan_test_support.h"
#include "net/session_director.h"
#include "tools/fixture-game/test_support.h"

namespace {

using lantest::ScriptedGame;
using vd::lan::SessionDirector;

// Built anew by gtest for each test. `game` and `director` are references into `s`, so `s` has to
// stay declared before them. `t` is the guest clock that run_until moves on; it starts at 100
// rather than 0 and keeps its value between calls, so one test can run a script in stages against
// a single timeline.
struct NetLanDirector : ::testing::Test {
  X86pCpu cpu{};
  fixture::LogCapture log;
  lantest::ScriptedDirector s;
  ScriptedGame& game = *s.game;
  SessionDirector& director = s.director;
  double t = 100.0;

  // Polls every `step` seconds until `done` or `limit` seconds of guest time passed.
  bool run_until(const std::function<bool()>& done, double limit = 200.0, double step = 0.25) {
    // `end` is taken from `t` on entry, so the limit counts from this call and not from the start
    // of the test. When `done` holds, the return skips the increment: `t` still names the poll
    // that satisfied it, and a following call polls that same time again.
    for (const double end = t + limit; t < end; t += step) {
      director.poll(&cpu, t);
      if (done()) return true;
    }
    return false;
  }
  // True once the script has ended either way. The rfind with position 0 is a prefix test, so any
  // reason after "failed: " matches.
  bool settled() {
    const std::string st = director.status();
    return st == "started" || st.rfind("failed: ", 0) == 0;
  }
};

TEST_F(NetLanDirector, HostScriptRunsToStarted) {
  game.menu = "";  // in the campaign
  game.players = 2;
  // With both expected players present and Ready, the start step has nothing to wait for and the
  // run stays far below the 45 s wait.
  game.everyone_ready = true;
  ASSERT_TRUE(director.request(SessionDirector::kHost, 2));
  EXPECT_TRUE(director.hosting());
  ASSERT_TRUE(run_until([&] { return settled(); }));
  EXPECT_EQ(director.status(), "started");
  // The script is polled many times over, so counts of exactly one show that a finished step is
  // not run again on later polls.
  EXPECT_EQ(game.captures, 1);
  EXPECT_EQ(game.saves, 1);
  EXPECT_EQ(game.host_info_resets, 1);
  EXPECT_EQ(game.installs, 1);
  EXPECT_EQ(game.title_text, "LAN game in progress");
  // The block handed out for the title has to be the one given back; a leak or a wrong pointer
  // would show here.
  EXPECT_EQ(game.freed_title, game.title_block);
  EXPECT_EQ(game.commands, (std::vector<std::string>{"mainmenuexit 1", "openmenu online"}));
  EXPECT_EQ(game.presses,
            (std::vector<std::string>{"text_ready", "text_hostgame", "text_inviteslots", "text_startgame"}));
  EXPECT_TRUE(log.has("lan: re-forming this game as a LAN lobby (11 steps)"));
  EXPECT_TRUE(log.has("lan: front end menu \"\" -> \"main\""));
  EXPECT_TRUE(log.has("lan: pressed \"text_ready\" on menu \"online\""));
  EXPECT_TRUE(log.has("lan: the captured campaign is the hosted save (mode 5)"));
  EXPECT_TRUE(log.has("lan: all 2 players are Ready; starting"));
  EXPECT_TRUE(log.has("lan: the lobby started the game"));
  // Reaching "started" also clears the role, so hosting() is true only between the accepted
  // request and the end of the script.
  EXPECT_FALSE(director.running());
  EXPECT_FALSE(director.hosting());
}

TEST_F(NetLanDirector, JoinScriptRunsToStartedThroughThePopup) {
  game.menu = "pause";
  // With the popup up, the leave step presses its mainMenuExit() entry instead of queueing
  // "mainmenuexit 1", which is why the command list below holds a single entry.
  game.popup = true;
  ASSERT_TRUE(director.request(SessionDirector::kJoin, 0));
  EXPECT_FALSE(director.hosting());
  // The join script cannot finish by itself: its last step waits for the host. The test therefore
  // stops on that step's status and not on settled().
  ASSERT_TRUE(run_until([&] { return director.status() == "wait-start (step 10 of 10)"; }));
  EXPECT_TRUE(log.has("lan: joining the LAN game this machine finds (10 steps)"));
  EXPECT_TRUE(log.has("lan: chose the popup's mainMenuExit()"));
  EXPECT_EQ(game.commands, (std::vector<std::string>{"openmenu online"})) << "the popup took it to the main menu";
  EXPECT_EQ(game.presses, (std::vector<std::string>{"mainMenuExit()", "text_ready", "text_joingame", "text_mapname",
                                                    "text_list", "text_readygame"}));
  // The predicate is never true, so this simply lets 120 s pass, twice the deadline that other
  // steps have. The false result is expected and ignored.
  run_until([] { return false; }, 120.0);
  EXPECT_EQ(director.status(), "wait-start (step 10 of 10)") << "waiting for the host never times out";
  // Opening the "loading" menu stands in for the host starting the game and is what completes
  // wait-start.
  game.open("loading");
  ASSERT_TRUE(run_until([&] { return settled(); }));
  EXPECT_EQ(director.status(), "started");
}

TEST_F(NetLanDirector, LeaveQueuesTheExitOncePerStep) {
  game.menu = "pause";
  // The console still accepts the command, but no menu change follows it, so the menu stays on
  // "pause" until the step's deadline.
  game.command_opens.erase("mainmenuexit 1");  // the game never gets there
  ASSERT_TRUE(director.request(SessionDirector::kJoin, 0));
  ASSERT_TRUE(run_until([&] { return settled(); }));
  // About 240 polls fit in the 60 s at 0.25 s each, yet the exit is queued once. Repeating it on
  // each poll would fill this list.
  EXPECT_EQ(game.commands, (std::vector<std::string>{"mainmenuexit 1"}));
  // The text names the step, its argument and the menu that was open when time ran out.
  EXPECT_EQ(director.status(), "failed: leave \"\" did not complete within 60s; the menu is \"pause\"");
}

TEST_F(NetLanDirector, FailuresStopTheScriptWithTheirReason) {
  // One row per failure. `arrange` changes the scripted game after its menu is set to "main" and
  // before the request, so it can override that menu too.
  struct Case {
    const char* what;
    SessionDirector::Role role;
    std::function<void(ScriptedGame&)> arrange;
    // A null status marks the one row whose failure has to be provoked during the run; the loop
    // below does that, and the expected text is spelled out there.
    const char* status;
  } cases[] = {
      {"capture", SessionDirector::kHost, [](ScriptedGame& g) { g.capture_ok = false; },
       "failed: the running campaign could not be serialized"},
      {"autosave", SessionDirector::kHost, [](ScriptedGame& g) { g.save_ok = false; },
       "failed: the running campaign could not be saved before re-forming it"},
      {"console", SessionDirector::kHost, [](ScriptedGame& g) { g.console_ok = false; },
       "failed: the console refused \"mainmenuexit 1\""},
      {"offline", SessionDirector::kHost, [](ScriptedGame& g) { g.online_ok = false; },
       "failed: the net manager is not online"},
      {"no title block", SessionDirector::kHost, [](ScriptedGame& g) { g.title_ok = false; },
       "failed: no guest memory for the lobby title"},
      {"host menu closes", SessionDirector::kHost,
       [](ScriptedGame& g) {
         // The lobby is complete, so the script does press "text_startgame". That press then opens
         // "main" without starting the game, which is the case under test.
         g.players = 2;
         g.everyone_ready = true;
         g.start_works = false;
         g.press_opens[{"host", "text_startgame"}] = "main";
       },
       "failed: the host menu closed before the game started"},
      {"join console", SessionDirector::kJoin,
       [](ScriptedGame& g) {
         // From "main" the join script's leave step completes without a command, so the refused
         // command would be "openmenu online". Starting on "pause" makes the exit the first one
         // queued.
         g.menu = "pause";
         g.console_ok = false;
       },
       "failed: the console refused \"mainmenuexit 1\""},
      {"join menu closes before Ready", SessionDirector::kJoin,
       [](ScriptedGame& g) {
         // The press is accepted but does not make the player Ready, and it closes the join menu
         // at the same time.
         g.ready_works = false;
         g.press_opens[{"join", "text_readygame"}] = "games_list";
       },
       "failed: the join menu closed before this player was Ready"},
      {"host cancels its lobby", SessionDirector::kJoin,
       [](ScriptedGame& g) {
         // The player already counts as Ready, so the script gets as far as wait-start, where the
         // loop can take the join menu away.
         g.local_ready = true;
         g.press_opens[{"games_list", "text_list"}] = "join";
       },
       nullptr},
  };
  for (const Case& c : cases) {
    // A separate director and game for each row, so no state from an earlier failure carries over.
    // The log is the fixture's and collects the lines of all rows.
    lantest::ScriptedDirector fresh;
    fresh.game->menu = "main";
    c.arrange(*fresh.game);
    ASSERT_TRUE(fresh.director.request(c.role, 2)) << c.what;
    for (double now = 0; now < 300; now += 0.5) {
      // The status is read before the poll so that the menu can be switched first; the poll that
      // follows is then the one that finds the join menu gone.
      const std::string before = fresh.director.status();
      if (!c.status && before == "wait-start (step 10 of 10)") fresh.game->open("campaign_lobby");
      fresh.director.poll(&cpu, now);
      // Stopping at the first failure leaves its text in place for the checks. The 300 s limit
      // covers several 60 s deadlines.
      if (fresh.director.status().rfind("failed: ", 0) == 0) break;
    }
    EXPECT_EQ(fresh.director.status(),
              c.status ? std::string(c.status)
                       : std::string("failed: the join menu closed to \"campaign_lobby\" before the host started"))
        << c.what;
    EXPECT_FALSE(fresh.director.running()) << c.what;
    if (std::string(c.what) == "offline") {
      EXPECT_EQ(fresh.game->presses, (std::vector<std::string>{"text_ready", "text_hostgame"}))
          << "steps 1-8 done, the install failed";
    }
    if (std::string(c.what) == "autosave") {
      // An empty list proves the order: the save comes before "mainmenuexit 1". If the exit came
      // first, a failed save would lose the campaign.
      EXPECT_TRUE(fresh.game->commands.empty()) << "the campaign is not left when it could not be saved";
    }
  }
  // Nine rows and nine lines, so each failure is logged exactly once.
  EXPECT_EQ(log.count("lan: the session script stopped: "), 9);
}

TEST_F(NetLanDirector, PressRetriesEveryFourSecondsAndTimesOutAtSixty) {
  game.menu = "main";
  // The menu is reached but the item is not shown yet, which the director has to treat as a reason
  // to retry and not as a failure.
  game.hidden.insert("text_ready");
  ASSERT_TRUE(director.request(SessionDirector::kJoin, 0));
  // Leave and the command complete at t = 100; await "online" at the next poll.
  run_until([] { return false; }, 10.0, 0.5);
  EXPECT_EQ(director.status(), "press text_ready (step 4 of 10)");
  // The polls run from 100 to 109.5 and the press step begins shortly after 100. Attempts 4 s
  // apart, for example at 100.5, 104.5 and 108.5, fit in two or three times.
  const int missing = log.count("lan: menu \"online\" has no item \"text_ready\" yet");
  EXPECT_GE(missing, 2);
  EXPECT_LE(missing, 3);
  game.hidden.clear();
  // Five seconds is longer than the 4 s between attempts, so the next attempt falls inside this
  // window wherever the last one was.
  run_until([&] { return !game.presses.empty(); }, 5.0, 0.5);
  EXPECT_EQ(game.presses, std::vector<std::string>{"text_ready"}) << "pressed at the first attempt once shown";
  // The item is there now but pressing it leads nowhere: the step fails 60 s after it began.
  lantest::ScriptedDirector stuck;
  stuck.game->menu = "online";
  // Without these entries a press is recorded but changes no menu, so the step keeps pressing
  // until its deadline.
  stuck.game->press_opens.clear();
  ASSERT_TRUE(stuck.director.request(SessionDirector::kHost, 2));
  double failed_at = 0;
  // `failed_at` also ends the loop, with zero meaning no failure yet. That works because a failure
  // cannot come on the poll at time 0.
  for (double now = 0; now < 100 && !failed_at; now += 0.5) {
    stuck.director.poll(&cpu, now);
    if (stuck.director.status().rfind("failed", 0) == 0) failed_at = now;
  }
  EXPECT_EQ(stuck.director.status(),
            "failed: press \"text_ready\" did not complete within 60s; the menu is \"online\"");
  // The clock starts at 0 and the step begins a few polls later at most, so a 60 s deadline lands
  // just past 60.
  EXPECT_GT(failed_at, 60.0);
  EXPECT_LE(failed_at, 62.0);
  // Attempts at 0, 4, 8 and so on up to 60 s after the step began make 60 / 4 + 1 = 16, so the one
  // on the 60 s mark is still made.
  EXPECT_EQ(stuck.game->presses.size(), 16u) << "at once and then every 4 s";
}

TEST_F(NetLanDirector, StartWaitsFortyFiveSecondsForTheExpectedPlayers) {
  game.menu = "";
  game.players = 2;
  game.everyone_ready = true;
  // Three players are expected but two are there, both Ready, so the step has to sit out the 45 s
  // wait.
  ASSERT_TRUE(director.request(SessionDirector::kHost, 3));
  ASSERT_TRUE(run_until([&] { return director.current_kind() == vd::lan::kStartStep; }));
  // run_until left `t` at the poll in which the start step became current, so the wait is measured
  // from the step and not from the request.
  const double began = t;
  // The 100 s limit leaves room for the 45 s wait, so a late start fails on the bounds below and
  // not by running out of polls.
  ASSERT_TRUE(run_until([&] { return game.started; }, 100.0));
  EXPECT_GE(t - began, 45.0);
  EXPECT_LT(t - began, 47.0);
  EXPECT_TRUE(log.has("lan: 2 of 3 expected players came within 45 s; starting with them"));
  run_until([&] { return settled(); });
  EXPECT_EQ(director.status(), "started");

  // A third player arriving in time starts the game at once.
  lantest::ScriptedDirector full;
  full.game->menu = "";
  full.game->players = 2;
  full.game->everyone_ready = true;
  ASSERT_TRUE(full.director.request(SessionDirector::kHost, 3));
  double now = 0;
  for (; now < 30 && full.director.current_kind() != vd::lan::kStartStep; now += 0.25) full.director.poll(&cpu, now);
  // The third player is added only after the start step is reached, so the step has really begun
  // with too few players before the count becomes right.
  full.game->players = 3;
  const double start_step = now;
  for (; now < 60 && !full.game->started; now += 0.25) full.director.poll(&cpu, now);
  // Two seconds is far below 45, so the start can only have come from the player count and not
  // from the wait running out.
  EXPECT_LT(now - start_step, 2.0);
  EXPECT_TRUE(log.has("lan: all 3 players are Ready; starting"));
}

TEST_F(NetLanDirector, SatisfiedStepsCompleteInOnePoll) {
  game.menu = "main";
  ASSERT_TRUE(director.request(SessionDirector::kJoin, 0));
  game.command_opens["openmenu online"] = "online";
  // A single poll carries the script through two steps and stops at the third, so a poll is not
  // limited to one step.
  director.poll(&cpu, 0);
  EXPECT_EQ(director.status(), "await online (step 3 of 10)")
      << "leave completes at once on the main menu, the command as soon as it is queued";
}

TEST_F(NetLanDirector, RequestsAndExpectedPlayers) {
  EXPECT_EQ(director.status(), "idle");
  EXPECT_FALSE(director.hosting());
  ASSERT_TRUE(director.request(SessionDirector::kHost, 1));
  EXPECT_EQ(director.expected_players(), 2u) << "fewer than 3 expect 2";
  EXPECT_FALSE(director.request(SessionDirector::kJoin, 0)) << "a request is pending";
  // The role is already set while the request waits for its first poll, and the refused join has
  // not changed it.
  EXPECT_TRUE(director.hosting());
  director.expect_players(4);
  director.expect_players(3);
  EXPECT_EQ(director.expected_players(), 4u) << "never lowered";
  game.menu = "";
  // The first poll turns the pending request into a running script. Both states refuse a new
  // request, and the test checks them separately.
  director.poll(&cpu, 0);
  EXPECT_TRUE(director.running());
  EXPECT_FALSE(director.request(SessionDirector::kHost, 5)) << "a script runs";
  // The refused request leaves the running script and its role as they were.
  EXPECT_TRUE(director.hosting());
}

TEST_F(NetLanDirector, ANestedPollDoesNothing) {
  // Calls back into the director from the middle of the command step. Without a guard in poll(),
  // the inner call could work on the same unfinished step and queue its command again.
  struct Reentrant : ScriptedGame {
    SessionDirector* director = nullptr;
    X86pCpu* cpu = nullptr;
    bool queue_command(X86pCpu* c, const std::string& text) override {
      director->poll(cpu, 0);  // the game's input loop re-entered from inside a step
      return ScriptedGame::queue_command(c, text);
    }
  };
  // The raw pointer is kept for the checks while the unique_ptr inside `d` owns the object, so
  // `game` is valid only as long as `d` lives. `director` and `cpu` are filled in afterwards
  // because the director needs its game first.
  auto* game = new Reentrant;
  SessionDirector d{std::unique_ptr<vd::lan::SessionGame>(game)};
  game->director = &d;
  game->cpu = &cpu;
  game->menu = "main";
  ASSERT_TRUE(d.request(SessionDirector::kJoin, 0));
  d.poll(&cpu, 0);
  // One entry shows that the inner poll left the step alone; the status below shows that the outer
  // poll still moved on normally.
  EXPECT_EQ(game->commands, std::vector<std::string>{"openmenu online"});
  EXPECT_EQ(d.status(), "await online (step 3 of 10)");
}

// --- The autosave written before the campaign is left ---

std::vector<uint8_t> campaign_image(const std::string& name) {
  // The image has the full size of a campaign image. The header that names the save is copied over
  // its front and the rest stays 'z'. For "Kestrum Gate" the header takes 30 bytes, counting the
  // leading newline; no terminator is copied.
  std::vector<uint8_t> image(vd::save::kCampaignImageBytes, 'z');
  const std::string head = "\n[SAVEGAMEBEGIN: " + name + "]";
  memcpy(image.data(), head.data(), head.size());
  return image;
}

TEST_F(NetLanDirector, TheCampaignIsSavedAsTheNextAutosave) {
  // mkdtemp writes the real name over the X characters, so this must be a writable array, and
  // `dir` may be read from it only after the call.
  char pattern[] = "/tmp/vd-lan-autosave-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  const std::vector<uint8_t> image = campaign_image("Kestrum Gate");
  ASSERT_TRUE(vd::lan::lan_autosave_write(image.data(), image.size(), dir.c_str()));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "autosave0.save"));
  EXPECT_EQ(vd::save::autosave_notice().text(), "Autosaved");
  EXPECT_TRUE(log.has("lan: the running campaign is saved as autosave0.save before it is re-formed"));
  ASSERT_TRUE(vd::lan::lan_autosave_write(image.data(), image.size(), dir.c_str()));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "autosave1.save")) << "the next slot";

  // An image that names no save, and a publish that cannot replace its file, both fail.
  const std::vector<uint8_t> nameless(vd::save::kCampaignImageBytes, 0);
  // Its size is right, so the missing header is the reason for the refusal.
  EXPECT_FALSE(vd::lan::lan_autosave_write(nameless.data(), nameless.size(), dir.c_str()));
  std::filesystem::remove_all(dir);
  // A file cannot be renamed over a directory, and the child "x" keeps the directory from being
  // empty. Slots 0 to 4 are all blocked, so the write fails whichever one it picks.
  for (int slot = 0; slot < 5; ++slot)
    std::filesystem::create_directories(dir / ("autosave" + std::to_string(slot) + ".save") / "x");
  EXPECT_FALSE(vd::lan::lan_autosave_write(image.data(), image.size(), dir.c_str()));
  EXPECT_EQ(vd::save::autosave_notice().text(), "Autosave failed");
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// One request to the /lan route over a socket pair: the whole reply.
std::string route(const char* query) {
  // The route gets one end as its client connection and the test reads the other. Nothing reads
  // while the route writes, which works because these replies are short enough for the socket
  // buffer.
  int pair[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  vd::native::lan_session_route(pair[0], query);
  // Closing the route's end gives the reader an end of file; with it open, the last read would
  // block.
  close(pair[0]);
  std::string reply;
  char buffer[512];
  for (ssize_t n; (n = read(pair[1], buffer, sizeof buffer)) > 0;) reply.append(buffer, size_t(n));
  close(pair[1]);
  return reply;
}

// Returns what follows the first blank line, or an empty string when the reply has none. The 4
// skips the two line ends.
std::string body(const std::string& reply) {
  const size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

TEST(NetLanDirectorRoute, StatusRequestsAndConflicts) {
  // The process's director and coordinator, which nothing here polls.
  std::string r = route("");
  // The order of the requests matters from here on: they share one process-wide director, and the
  // status has to be read before a request is left with it.
  EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
  EXPECT_EQ(body(r), "presence not started\ndirector: idle\n");
  r = route("join=1&host=0");
  EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
  EXPECT_EQ(body(r), "requested: this game re-forms as a LAN lobby\n") << "host wins, whatever its value";
  EXPECT_TRUE(vd::lan::session_director().hosting());
  // The request above is still pending because nothing polls the director, and that is enough for
  // the conflict.
  r = route("join=1");
  EXPECT_EQ(r.rfind("HTTP/1.1 409 Conflict\r\n", 0), 0u) << r;
  // The status inside the conflict text stays "idle", since a pending request does not become a
  // script until the first poll.
  EXPECT_EQ(body(r), "a lobby script is already running: idle\n");
  // An unknown parameter is answered like an empty query, with the status, and is no conflict even
  // while a request is pending.
  EXPECT_EQ(body(route("other=1")), "presence not started\ndirector: idle\n");
}

}  // namespace
