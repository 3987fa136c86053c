// The LAN coordinator: copies of it (and plain presence endpoints standing in for other
// machines) meeting over the loopback broadcast address 127.255.255.255 on a free port,
// each over a scripted game; the game's NAT negotiation and peer login on the look-alike
// Vordo.exe with a logging callback. Nothing leaves this machine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "game/game_test_support.h"
#include "net/coordinator.h"
#include "tests/net/loopback.h"
#include "net/lan_test_support.h"
#include "win32/ws2_32/host_socket.h"

namespace {

using namespace vd::net::presence;
using vd::lan::Coordinator;
using vd::lan::SessionDirector;

// Written in host byte order: the top byte 0x7F is the 127 and the three 0xFF bytes complete the
// address. Every presence endpoint here takes it in this form.
constexpr uint32_t kLoopbackBroadcast = 0x7FFFFFFF;

uint16_t free_port() { return nettest::free_port(SOCK_DGRAM); }

// A plain socket on the port that sees every datagram sent there, decoded.
struct Witness {
  // Owned by the witness and closed in its destructor.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // Grows for the witness's whole life and is not cleared, so count() gives running totals. A test
  // that wants to know about a period compares two counts.
  std::vector<Message> seen;
  explicit Witness(uint16_t port) {
    const int on = 1;
    // Must be set before bind: the port is shared with the presence sockets of the same test, and
    // a second bind without it would be refused.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    // The address stays zero, which is the wildcard, so datagrams sent to the broadcast address
    // reach this socket too.
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  }
  ~Witness() { close(fd); }
  void drain() {
    uint8_t buffer[64];
    // MSG_DONTWAIT makes recv return -1 once the queue is empty, which ends the loop instead of
    // blocking the test. Datagrams that do not decode are dropped without being counted.
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
      if (std::optional<Message> m = decode(buffer, size_t(n))) seen.push_back(*m);
  }
  // Drains first, so everything that has arrived by now is included. A message's kind is its
  // variant index plus one: the alternative at index 0 is kind 1.
  size_t count(uint64_t sender, uint8_t kind) {
    drain();
    size_t n = 0;
    for (const Message& m : seen) n += m.sender == sender && m.body.index() + 1 == kind;
    return n;
  }
};

// One copy of the host: a coordinator over a scripted game, presence on the test's port.
struct Copy {
  // Declared before the two members below because both depend on it: `game` refers into it and the
  // coordinator is built over its director. Members are destroyed in reverse, so the coordinator
  // goes first.
  lantest::ScriptedDirector d;
  lantest::ScriptedGame& game = *d.game;
  Coordinator c;
  // `id` is the sender id under which other endpoints see this copy, so copies that meet in one
  // test need different ids. `on` false stands for presence switched off in the settings.
  Copy(uint64_t id, const std::string& name, uint16_t port, bool on = true) : c(d.director, id) {
    // Both callbacks are replaced after construction but before the first poll, which is when
    // presence starts. They capture by value, so they do not depend on the constructor's arguments
    // staying alive.
    c.settings = [port, on] { return vd::lan::PresenceSettings{on, port, kLoopbackBroadcast}; };
    c.host_name = [name] { return name; };
  }
};


// All copies in a test write to the one log, so a line that two copies each print counts as 2. A
// port chosen per test gives each test its own place to meet.
struct NetLanCoordinator : ::testing::Test {
  X86pCpu cpu{};
  fixture::LogCapture log;
  uint16_t port = free_port();
  // Guest time in seconds, shared by all the copies and endpoints of a test. Successive runs carry
  // on from where it stands, so no coordinator sees time go backwards.
  double t = 10.0;

  // Polls the copies (and runs `each`) every 0.1 s of guest time, 1 ms of real time apart,
  // until `done` or `limit` guest seconds passed.
  bool run(std::vector<Coordinator*> copies, const std::function<bool()>& done, double limit = 30.0,
           const std::function<void()>& each = [] {}) {
    // The end is fixed from the time at entry: a limit of 2.0 gives about 20 rounds, or some 20 ms
    // of real time. When `done` holds, the return comes before the step, so the next run polls
    // again at the same `t`.
    for (const double end = t + limit; t < end; t += 0.1) {
      each();
      for (Coordinator* c : copies) c->poll(&cpu, t);
      if (done()) return true;
      // Datagrams travel through real sockets, so real time has to pass as well as guest time for
      // them to arrive.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Asked once more after the last sleep, for a condition such as a witness count that can come
    // true without another poll.
    return done();
  }
};

// Another endpoint announces on the same port throughout, so hearing zero games shows that no
// datagram was taken in, not that none was sent.
TEST_F(NetLanCoordinator, PresenceOffIsLoggedOnceAndHearsNothing) {
  Copy a(1, "alpha", port, false);
  a.c.map_loaded("act1/a");
  Presence other(2);
  ASSERT_TRUE(other.start(port, kLoopbackBroadcast));
  // A condition that is never true makes run() use up its whole limit. The other tests use the
  // same form to let time pass before checking that nothing happened.
  run({&a.c}, [] { return false; }, 2.0, [&] { other.poll(t, Announce{1, 1, "other"}); });
  EXPECT_EQ(log.count("lan: presence is off: lan.presence=0"), 1);
  EXPECT_EQ(a.c.status(), "presence: playing; 0 LAN game(s) heard\nfacts: map \"act1/a\", client 0, session players 0");
  EXPECT_EQ(a.c.join_label(), nullptr);
  EXPECT_EQ(a.game.menu_refreshes, 0);
}

// Linux shares a UDP port only if both sockets set SO_REUSEADDR, so a holder without it makes the
// coordinator's bind fail whatever option that side uses.
TEST_F(NetLanCoordinator, APortThatCannotBeBoundLeavesPresenceOff) {
  const int holder = socket(AF_INET, SOCK_DGRAM, 0);  // bound without SO_REUSEADDR
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  Copy a(1, "alpha", port);
  a.c.map_loaded("act1/a");
  run({&a.c}, [] { return false; }, 1.0);
  // 10048 is Winsock's WSAEADDRINUSE. About ten polls ran, so a count of 1 also shows that the
  // failure is not reported again on each poll.
  EXPECT_EQ(log.count("lan: presence is off: bind: Winsock error 10048"), 1);
  EXPECT_FALSE(log.has("lan: presence socket:")) << "the failed open is reported once";
  // rfind with position 0 can match only at the start, so this is a prefix test; the facts on the
  // second line are left unchecked.
  EXPECT_EQ(a.c.status().rfind("presence: playing; 0 LAN game(s) heard", 0), 0u) << a.c.status();
  close(holder);
}

// Built without the Copy helper, because that replaces host_name, and the default source is what
// is tested here.
TEST_F(NetLanCoordinator, TheDisplayNameIsTheMachinesHostName) {
  lantest::ScriptedDirector d;
  Coordinator c(d.director, 7);  // its own host name source
  c.settings = [this] { return vd::lan::PresenceSettings{true, port, kLoopbackBroadcast}; };
  char name[256] = {};
  // One byte less than the array is offered, so the zeroed last byte ends the string even if the
  // name is cut short.
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  // The announced name keeps at most 64 characters of the host name, and an empty one falls back
  // to the game's title in the check below.
  const std::string expected = std::string(name).substr(0, 64);
  c.poll(&cpu, t);
  EXPECT_TRUE(log.has("lan: presence on UDP " + std::to_string(port) + " as \"" +
                      (expected.empty() ? "Vordo Saga II" : expected) + "\"")) << log.text();
}

// Follows one join from end to end: the guest hears the host and asks, the host re-forms its
// campaign as a lobby, the guest's script enters it, and both scripts run until the game has
// started.
TEST_F(NetLanCoordinator, TwoCopiesReFormAndJoin) {
  Copy host(0xA1, "alpha", port), guest(0xB2, "beta", port);
  host.c.map_loaded("act1/forest");
  // The row is pushed to the menu only while the main menu is open, so without this the refresh
  // count below would stay at 0.
  guest.game.menu = "main";
  ASSERT_TRUE(run({&host.c, &guest.c}, [&] { return guest.c.join_label() != nullptr; }));
  EXPECT_TRUE(log.has("lan: presence on UDP " + std::to_string(port) + " as \"alpha\""));
  EXPECT_STREQ(guest.c.join_label(), "Join alpha");
  EXPECT_EQ(guest.game.menu_refreshes, 1) << "the main menu shows the row";
  EXPECT_EQ(guest.c.status(),
            "presence: not announced; 1 LAN game(s) heard; row \"Join alpha\"\nfacts: map \"\", client 0, session "
            "players 0");

  guest.c.join_chosen();
  EXPECT_TRUE(log.has("lan: joining \"alpha\" (playing)"));
  // The request crosses the loopback, and the host's own poll starts its director. One asker plus
  // the host makes the lobby for 2 in the log line.
  ASSERT_TRUE(run({&host.c, &guest.c}, [&] { return host.d.director.hosting(); }));
  EXPECT_TRUE(log.has("lan: 1 player(s) asked to join; re-forming this playing as a LAN lobby for 2"));
  EXPECT_STREQ(guest.c.join_label(), "Joining alpha...");
  // The label changed from "Join" to "Joining", and that change refreshes the menu a second time.
  EXPECT_EQ(guest.game.menu_refreshes, 2);

  // The host's script reaches its start step and announces the lobby; the guest walks in.
  ASSERT_TRUE(run({&host.c, &guest.c}, [&] { return guest.c.joined_host().has_value(); }));
  EXPECT_EQ(host.d.director.current_kind(), vd::lan::kStartStep);
  EXPECT_TRUE(log.has("lan: \"alpha\" has its lobby open; joining"));
  EXPECT_FALSE(guest.c.pending_join());
  // The host's script stays at its start step until the session holds the expected 2 players and
  // all are ready.
  host.game.players = 2;
  host.game.everyone_ready = true;
  ASSERT_TRUE(run({&host.c, &guest.c}, [&] { return host.d.director.status() == "started"; }));
  // The guest has no start step of its own; its last step waits until the game opens the loading
  // menu, which the test does next.
  ASSERT_TRUE(run({&host.c, &guest.c}, [&] { return guest.d.director.status() == "wait-start (step 10 of 10)"; }));
  guest.game.open("loading");
  ASSERT_TRUE(run({&host.c, &guest.c}, [&] { return guest.d.director.status() == "started"; }));
  // One line from each copy, in the shared log.
  EXPECT_EQ(log.count("lan: the lobby started the game"), 2);
}

// The peer is first heard properly, then the port is flooded with damaged variants of its own
// announcement. The peer list and the status must come through unchanged.
TEST_F(NetLanCoordinator, AFloodOfMalformedDatagramsChangesNothing) {
  Copy a(0xA1, "alpha", port);
  Presence peer(0x9E);
  ASSERT_TRUE(peer.start(port, kLoopbackBroadcast));
  // Has to be repeated during each run that expects the peer to stay, since a silent peer is
  // forgotten after 3.5 s.
  auto announce = [&] { peer.poll(t, Announce{kStateLobby, 1, "peer-lobby"}); };
  ASSERT_TRUE(run({&a.c}, [&] { return a.c.presence().peers().peers().size() == 1; }, 30.0, announce));
  const std::string heard = "presence: not announced; 1 LAN game(s) heard; row \"Join peer-lobby\"";
  EXPECT_EQ(a.c.status().rfind(heard, 0), 0u) << a.c.status();

  const std::vector<uint8_t> good = encode({0x9E, Announce{kStateLobby, 1, "peer-lobby"}});
  std::vector<std::vector<uint8_t>> bad;
  // Every proper prefix, from the empty datagram up to one byte short; the complete message is
  // left out because it would be valid.
  for (size_t n = 0; n < good.size(); ++n) bad.emplace_back(good.begin(), good.begin() + ptrdiff_t(n));
  // Returns a copy of the valid datagram with one byte replaced, so each case below has a single
  // reason to be refused.
  auto changed = [&](size_t at, uint8_t v) {
    std::vector<uint8_t> b = good;
    b[at] = v;
    return b;
  };
  bad.push_back(changed(0, 'X'));
  bad.push_back(changed(4, 2));
  bad.push_back(changed(5, 0));
  bad.push_back(changed(5, 4));
  bad.push_back(changed(16, 33));
  // The whole valid message with one byte too many: a decoder that ignored trailing data would
  // accept it.
  bad.push_back(good), bad.back().push_back(0);
  // The largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP header.
  bad.emplace_back(65507, 0xFF);
  // The coordinator is not polled during the rounds, so the datagrams pile up in its socket and
  // the next polls meet them in bulk.
  for (int round = 0; round < 150; ++round)
    for (const std::vector<uint8_t>& b : bad) peer.socket().broadcast(b);
  // Shows that the sends went through; otherwise the test could pass because nothing reached the
  // port.
  EXPECT_EQ(peer.socket().error(), "");
  run({&a.c}, [] { return false; }, 2.0, announce);
  EXPECT_EQ(a.c.presence().peers().peers().size(), 1u);
  EXPECT_EQ(a.c.presence().peers().find(0x9E)->announce.name, "peer-lobby");
  EXPECT_EQ(a.c.status().rfind(heard, 0), 0u) << a.c.status();

  // Silent: forgotten 3.5 s later, and the row goes.
  const double silent = t;
  ASSERT_TRUE(run({&a.c}, [&] { return a.c.presence().peers().peers().empty(); }, 10.0));
  // The 3.5 s of silence plus up to five polling steps of 0.1 s.
  EXPECT_LE(t - silent, 4.0);
  EXPECT_EQ(a.c.join_label(), nullptr);
  EXPECT_EQ(a.c.status().rfind("presence: not announced; 0 LAN game(s) heard\n", 0), 0u) << a.c.status();
}

// The lobby's size is the host plus the distinct ids that asked. Repeated requests from one id
// must not raise it, neither within one poll nor after the lobby has been sized.
TEST_F(NetLanCoordinator, JoinRequestsSizeTheLobby) {
  Copy a(0xA1, "alpha", port);
  a.c.map_loaded("act2/city");
  Presence c(0xC), d(0xD), e(0xE);
  for (Presence* p : {&c, &d, &e}) ASSERT_TRUE(p->start(port, kLoopbackBroadcast));
  Witness w(port);
  // The socket is opened by this poll. Requests sent before it would find nobody listening.
  a.c.poll(&cpu, t);  // presence starts
  ASSERT_TRUE(c.request_join(0xA1));
  ASSERT_TRUE(d.request_join(0xA1));
  ASSERT_TRUE(d.request_join(0xA1));
  // Runs with no coordinator at all: the witness waits until the three datagrams have reached the
  // port, so that the single poll after this finds them together.
  ASSERT_TRUE(run({}, [&] { return w.count(0xC, kJoinRequestKind) + w.count(0xD, kJoinRequestKind) == 3; }));
  a.c.poll(&cpu, t);  // all three in one poll
  // Three requests but two askers, as one asked twice: 2 + 1 host = 3.
  EXPECT_TRUE(log.has("lan: 2 player(s) asked to join; re-forming this playing as a LAN lobby for 3"));
  EXPECT_EQ(a.d.director.expected_players(), 3u);
  ASSERT_TRUE(e.request_join(0xA1));
  ASSERT_TRUE(c.request_join(0xA1));  // already counted
  // Only the new asker counts, so the size goes from 3 to 4 and not to 5.
  ASSERT_TRUE(run({&a.c}, [&] { return a.d.director.expected_players() == 4; }));
  EXPECT_TRUE(log.has("lan: 1 more player(s) asked to join; the lobby now waits for 4"));
  // Gives the repeated request time to arrive; had it been counted, a second "more player(s)" line
  // would be in the log.
  run({&a.c}, [] { return false; }, 1.0);
  EXPECT_EQ(log.count("more player(s) asked to join"), 1);
}

TEST_F(NetLanCoordinator, ARequestWhileBusyIsIgnoredAndFullGamesAreNotOffered) {
  Copy a(0xA1, "alpha", port);
  a.c.map_loaded("act1/a");
  a.game.menu = "pause";
  a.game.command_opens.clear();  // the join script stays at its first step
  // Asked of the director directly instead of through join_chosen, so this copy is busy with a
  // script while a map is loaded.
  ASSERT_TRUE(a.d.director.request(SessionDirector::kJoin, 0));
  Presence full(0xF), open(0x0E), asker(0xC);
  for (Presence* p : {&full, &open, &asker}) ASSERT_TRUE(p->start(port, kLoopbackBroadcast));
  // Two peers, not three: the asker only sends a request and never announces itself.
  ASSERT_TRUE(run({&a.c}, [&] { return a.c.presence().peers().peers().size() == 2; }, 30.0, [&] {
    full.poll(t, Announce{kStateNetworkGame, 4, "full"});
    open.poll(t, Announce{kStateNetworkGame, 3, "open"});
  }));
  EXPECT_STREQ(a.c.join_label(), "Join open") << "a game of 4 is not joinable";
  EXPECT_EQ(a.game.menu_refreshes, 0) << "the row waits for the main menu";
  ASSERT_TRUE(asker.request_join(0xA1));
  ASSERT_TRUE(run({&a.c}, [&] { return log.has("lan: a join request arrived while this game is not joinable; ignored"); }));
  EXPECT_TRUE(a.c.status().rfind("presence: not announced; 2 LAN game(s) heard", 0) == 0) << a.c.status();
}

// Joins a lobby that `alpha` announces and plays on with `players` in the session.
void join_and_play(NetLanCoordinator& f, Copy& b, Presence& alpha) {
  b.game.menu = "main";
  auto announce = [&] { alpha.poll(f.t, Announce{kStateLobby, 1, "alpha"}); };
  ASSERT_TRUE(f.run({&b.c}, [&] { return b.c.join_label() != nullptr; }, 30.0, announce));
  b.c.join_chosen();
  b.game.players = 2;  // the host's session, seen from its lobby on
  // The limit is longer than elsewhere because the whole join script has to run up to its last
  // step.
  ASSERT_TRUE(f.run({&b.c}, [&] { return b.d.director.status() == "wait-start (step 10 of 10)"; }, 60.0, announce));
  b.game.open("loading");
  ASSERT_TRUE(f.run({&b.c}, [&] { return b.d.director.status() == "started"; }));
  b.c.map_loaded("act1/forest");
  // An empty menu name closes the loading menu, leaving the guest in the map.
  b.game.open("");
  // The host plays its network game now.
  ASSERT_TRUE(f.run({&b.c}, [&] {
    const Peer* host = b.c.presence().peers().find(alpha.id());
    return host && host->announce.state == kStateNetworkGame &&
           b.c.status().find("client 1, session players 2") != std::string::npos;
  }, 30.0, [&] { alpha.poll(f.t, Announce{kStateNetworkGame, 2, "alpha"}); }));
}

// Both halves end with the session dropping from 2 players to 0. What tells them apart is whether
// left_by_choice was called before the poll that sees the drop.
TEST_F(NetLanCoordinator, ALostHostIsFollowedAndOneLeftByChoiceIsNot) {
  Presence alpha(0xA1);
  ASSERT_TRUE(alpha.start(port, kLoopbackBroadcast));
  Witness w(port);
  {
    Copy b(0xB2, "beta", port);
    join_and_play(*this, b, alpha);
    b.game.players = 0;  // the host's game ended under us
    b.c.poll(&cpu, t);
    EXPECT_TRUE(log.has("lan: lost \"alpha\" mid-game; rejoining when its lobby opens")) << log.text();
    ASSERT_TRUE(b.c.pending_join());
    EXPECT_FALSE(b.c.requests_enabled());
    // Requests from the first join are already in the total, so the check after the wait compares
    // against this baseline.
    const size_t requests = w.count(0xB2, kJoinRequestKind);
    // Long enough for two requests at the usual one every 2 s, and for the silent alpha to be
    // forgotten at 3.5 s. The pending join has to outlast that.
    run({&b.c}, [] { return false; }, 5.0);
    EXPECT_EQ(w.count(0xB2, kJoinRequestKind), requests) << "it only waits for the host's next lobby";
    ASSERT_TRUE(run({&b.c}, [&] { return !b.c.pending_join(); }, 30.0,
                    [&] { alpha.poll(t, Announce{kStateLobby, 1, "alpha"}); }));
    // The first join and the rejoin.
    EXPECT_EQ(log.count("lan: \"alpha\" has its lobby open; joining"), 2);
  }
  // The first half logged a "mid-game" line, which would spoil the check for its absence at the
  // end.
  log.clear();
  {
    Copy b(0xB3, "beta", port);
    join_and_play(*this, b, alpha);
    vd::lan::coordinator();  // (the process's copy is not involved)
    // Has to come before the players drop to 0; the same drop without it is treated as a lost host
    // and followed.
    b.c.left_by_choice(&cpu);
    b.game.players = 0;
    b.c.poll(&cpu, t);
    EXPECT_TRUE(log.has("lan: left \"alpha\" by choice; not rejoining"));
    EXPECT_FALSE(b.c.pending_join());
    EXPECT_FALSE(log.has("mid-game"));
  }
}

// Alpha keeps announcing that it is playing and never a lobby, so the join can end only through
// the coordinator's own time limit.
TEST_F(NetLanCoordinator, APendingJoinIsAbandonedAfterNinetySeconds) {
  Copy b(0xB2, "beta", port);
  Presence alpha(0xA1);
  ASSERT_TRUE(alpha.start(port, kLoopbackBroadcast));
  Witness w(port);
  auto announce = [&] { alpha.poll(t, Announce{kStatePlaying, 1, "alpha"}); };
  ASSERT_TRUE(run({&b.c}, [&] { return b.c.join_label() != nullptr; }, 30.0, announce));
  b.c.join_chosen();
  const double since = t;
  // The run's limit of 120 s lies beyond the 90 s under test, so it cannot be what ends the wait.
  ASSERT_TRUE(run({&b.c}, [&] { return !b.c.pending_join(); }, 120.0, announce));
  EXPECT_GT(t - since, 90.0);
  // With polls 0.1 s apart, the first one past 90 s comes well before 90.3.
  EXPECT_LT(t - since, 90.3);
  EXPECT_TRUE(log.has("lan: \"alpha\" did not open its lobby within 90 s; the join is abandoned"));
  const size_t requests = w.count(0xB2, kJoinRequestKind);
  // 90 / 2 = 45, and one more if a request goes out at both ends of the period.
  EXPECT_GE(requests, 45u) << "one every 2 s";
  EXPECT_LE(requests, 46u);
}

// --- NAT negotiation and the peer login, on the look-alike ---

struct NetLanCoordinatorGuest : gametest::GameTest {
  uint16_t port = free_port();
  double t = 10.0;
  // Guest address of a routine in the look-alike that logs its calls. It is handed to the host
  // code as the game's completion callback.
  uint32_t callback = 0;

  void SetUp() override {
    GameTest::SetUp();
    callback = inputfixture::at(inputfixture::LookAlike::pop_method(0));
    inputfixture::LookAlike::clear_log();
  }
  // A routine called as the game calls it: cdecl arguments above a return address.
  template <typename F>
  void call(F&& routine, std::initializer_list<uint32_t> args) {
    const uint32_t entry = cpu.esp;
    // Room for the arguments and a return address. With 3 arguments and ESP at E, the return
    // address goes to E-16 and the arguments to E-12, E-8 and E-4.
    uint32_t at = cpu.esp - 4 * uint32_t(args.size()) - 4;
    cpu.esp = at;
    gametest::put32(at, 0x00401000);
    // The address moves up before each write, so the first argument lands just above the return
    // address, as cdecl lays it out.
    for (uint32_t a : args) gametest::put32(at += 4, a);
    routine(&cpu);
    EXPECT_EQ(cpu.esp, entry - 4 * uint32_t(args.size())) << "only the return address is popped";
    // Under cdecl the caller removes the arguments, so the test does it here and the next call
    // starts from the same ESP.
    cpu.esp = entry;
  }
  void call(Coordinator& c, void (vd::lan::NatNegotiation::*method)(X86pCpu*), std::initializer_list<uint32_t> args) {
    call([&](X86pCpu* p) { (c.nat().*method)(p); }, args);
  }
  // Bound to the wildcard address and port 0, so the system picks the port and the socket's name
  // holds no usable address. The negotiation has to take the address from its address source.
  uint32_t any_address_socket() {
    int error = 0;
    const int s = vd::native::winsock_socket_open(AF_INET, vd::native::kWinsockDatagram, 0, &error);
    EXPECT_GT(s, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    EXPECT_EQ(vd::native::winsock_bind(uint32_t(s), &any, &error), 0);
    return uint32_t(s);
  }
  std::vector<inputfixture::Call> callbacks() { return inputfixture::LookAlike::log(inputfixture::LookAlike::pop_stub(0)); }
  // The four cdecl arguments the last callback was entered with (its stack, read before
  // another call reuses it).
  std::vector<uint32_t> last_callback_args() {
    const std::vector<inputfixture::Call> calls = callbacks();
    if (calls.empty()) return {};
    std::vector<uint32_t> args;
    // At entry ESP points at the return address, so argument i is at ESP + 4 + 4 * i.
    for (uint32_t i = 0; i < 4; ++i) args.push_back(gametest::get32(calls.back().esp + 4 + 4 * i));
    return args;
  }
};

int lan_address(uint32_t* out, int) {
  const uint8_t a[4] = {10, 1, 2, 3};
  memcpy(out, a, 4);
  return 1;
}
// Reports that the machine has no address, which makes begin refuse.
int no_address(uint32_t*, int) { return 0; }

TEST_F(NetLanCoordinatorGuest, NatOnAnAnyAddressSocketPairsAcrossTwoCopies) {
  Copy a(0xA1, "alpha", port), b(0xB2, "beta", port);
  a.c.nat().address_source_set_for_tests(lan_address);
  b.c.nat().address_source_set_for_tests(lan_address);
  const uint32_t sa = any_address_socket(), sb = any_address_socket();
  sockaddr_in bound{};
  int error = 0;
  // The system chose the port, so it is read back to build the expected log lines.
  ASSERT_EQ(vd::native::winsock_getsockname(sb, &bound, &error), 0);
  const unsigned port_b = ntohs(bound.sin_port);

  // Begin twice with one cookie: the second callback and user data replace the first.
  auto nat_begin = [&](Coordinator& c, uint32_t s, uint32_t side, uint32_t user) {
    call(c, &vd::lan::NatNegotiation::begin, {s, 0xABCD, side, 0, callback, user});
    EXPECT_EQ(cpu.eax, 0u);
  };
  nat_begin(a.c, sa, 0, 0x1111);
  nat_begin(a.c, sa, 0, 0x2222);
  nat_begin(b.c, sb, 1, 0x3333);
  EXPECT_TRUE(log.has("lan natneg: cookie 0000abcd, side 1, offering 10.1.2.3:" + std::to_string(port_b)));
  std::vector<std::vector<uint32_t>> completed;
  // A loop of its own instead of run(): the callback count is compared around each single poll, so
  // the arguments are read before the next callback can overwrite the stack.
  for (double end = t + 30; t < end && completed.size() < 2; t += 0.05) {
    for (Coordinator* c : {&a.c, &b.c}) {
      const size_t before = callbacks().size();
      c->poll(&cpu, t);
      if (callbacks().size() > before) completed.push_back(last_callback_args());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(completed.size(), 2u);
  std::set<uint32_t> users;
  for (const std::vector<uint32_t>& args : completed) {
    EXPECT_EQ(args[0], 0u) << "paired";
    // The user data tells whose completion this is: 0x3333 was given only to b, and the rest
    // belong to a.
    EXPECT_EQ(args[1], args[3] == 0x3333 ? sb : sa) << "the game's socket";
    EXPECT_NE(args[2], 0u) << "the partner's address";
    users.insert(args[3]);
  }
  // 0x1111 is missing because the second begin with that cookie replaced it. The set also shows
  // that each copy completed, not one of them twice.
  EXPECT_EQ(users, (std::set<uint32_t>{0x2222, 0x3333}));
  EXPECT_TRUE(log.has("lan natneg: cookie 0000abcd paired with 10.1.2.3:" + std::to_string(port_b)));
  EXPECT_EQ(a.c.nat().negotiations(), 0u);
  // Six more seconds of polling, in which a finished negotiation must not call back again.
  for (int i = 0; i < 20; ++i, t += 0.3) a.c.poll(&cpu, t), b.c.poll(&cpu, t);
  EXPECT_EQ(callbacks().size(), 2u) << "each negotiation completes once";
}

TEST_F(NetLanCoordinatorGuest, NegotiationsWithoutAPartnerOrASocketName) {
  Copy a(0xA1, "alpha", port);
  a.c.nat().address_source_set_for_tests(lan_address);
  const uint32_t s = any_address_socket();
  call(a.c, &vd::lan::NatNegotiation::begin, {s, 7, 0, 0, callback, 0x44});
  // Begun like the first and cancelled before any poll, so the one callback seen later can only
  // belong to cookie 7.
  call(a.c, &vd::lan::NatNegotiation::begin, {s, 8, 0, 0, callback, 0x45});
  // A recognisable value, to show that cancel returns nothing to the game and does not disturb the
  // register.
  cpu.eax = 0x5A5A;
  call(a.c, &vd::lan::NatNegotiation::cancel, {8});
  EXPECT_EQ(cpu.eax, 0x5A5Au) << "cancel leaves EAX";
  const double began = t;
  // Stops at the first callback; 12 s leaves room beyond the 10 s a partner is given.
  for (; t < began + 12 && callbacks().empty(); t += 0.1) a.c.poll(&cpu, t);
  ASSERT_EQ(callbacks().size(), 1u) << "the cancelled one is never completed";
  EXPECT_GE(t - began, 9.9);
  const std::vector<uint32_t> args = last_callback_args();
  EXPECT_EQ(args[0], 1u) << "not paired";
  EXPECT_EQ(args[1], s);
  EXPECT_EQ(args[3], 0x44u);
  EXPECT_TRUE(log.has("lan natneg: cookie 00000007: no partner answered within 10 s"));

  // 999 is not an open socket, so asking for its name fails with Winsock's 10038, WSAENOTSOCK.
  // begin then returns 2 instead of 0 and registers nothing.
  call(a.c, &vd::lan::NatNegotiation::begin, {999, 9, 0, 0, callback, 0});
  EXPECT_EQ(cpu.eax, 2u);
  EXPECT_TRUE(log.has("lan natneg: socket 999 has no name (WSA error 10038)"));
  a.c.nat().address_source_set_for_tests(no_address);
  // The same good socket as before, so the missing address is the only reason left for the
  // refusal.
  call(a.c, &vd::lan::NatNegotiation::begin, {s, 10, 0, 0, callback, 0});
  EXPECT_EQ(cpu.eax, 2u);
  EXPECT_TRUE(log.has("lan natneg: this machine has no LAN address to offer"));
  EXPECT_EQ(a.c.nat().negotiations(), 0u);
}

TEST_F(NetLanCoordinatorGuest, TheGameCallbackRunsOutsideTheNegotiationLock) {
  // The callback is the game's cancel, which the host answers: it takes the lock again.
  vd::lan::Coordinator& process = vd::lan::coordinator();
  process.nat().address_source_set_for_tests(lan_address);
  const uint32_t s = any_address_socket();
  const uint32_t cancel = inputfixture::at(0x63BA10);
  // The callback receives the result as its first argument, where cancel expects a cookie. The
  // failed result 1 therefore names no negotiation, and the call only exercises the lock.
  call(process, &vd::lan::NatNegotiation::begin, {s, 21, 0, 0, cancel, 0});
  // Polls the negotiation alone, on a clock of its own from 0, until the 10 s without a partner
  // have completed it.
  for (double now = 0; now < 11 && process.nat().negotiations(); now += 0.5)
    process.nat().poll(&cpu, now, {}, process.presence());
  EXPECT_EQ(process.nat().negotiations(), 0u);
  // The cookie 21 is printed in hex, as 15.
  EXPECT_TRUE(log.has("lan natneg: cookie 00000015: no partner answered within 10 s"));
}

TEST_F(NetLanCoordinatorGuest, ThePeerLoginCompletesAsASuccess) {
  // The "not attempted" line is logged once per process; without the reset an earlier login would
  // make the count below come out as 0.
  vd::lan::peer_login_reset_for_tests();
  cpu.eax = 0x77;
  call(vd::lan::peer_login_override, {0x1234, 0, callback, 0x55});
  // The first argument and the user data come back unchanged around the fixed 1 and 0 that report
  // success.
  EXPECT_EQ(last_callback_args(), (std::vector<uint32_t>{0x1234, 1, 0, 0x55}));
  call(vd::lan::peer_login_override, {0x1235, 0, callback, 0x56});
  EXPECT_EQ(last_callback_args(), (std::vector<uint32_t>{0x1235, 1, 0, 0x56}));
  call(vd::lan::peer_login_override, {0x1236, 0, 0, 0x57});  // no callback: nothing to call
  // Still the value set before the first login, so none of the three calls touched EAX.
  EXPECT_EQ(cpu.eax, 0x77u);
  EXPECT_EQ(callbacks().size(), 2u);
  EXPECT_EQ(log.count("lan login: the online service's peer login is not attempted"), 1);
  char expected[128];
  snprintf(expected, sizeof expected, "completes through the game's callback 0x%08x as a success", callback);
  EXPECT_TRUE(log.has(expected));
}

}  // namespace
