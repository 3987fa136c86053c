// LAN presence: the datagram codec, the peer table, the local Announce rules, the
// rendezvous bookkeeping, and two endpoints in this process meeting over the loopback
// broadcast address 127.255.255.255 on a free port (nothing leaves the machine).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "net/broadcast_socket.h"
#include "net/presence.h"
#include "tests/net/loopback.h"

namespace {

using namespace vd::net::presence;
using vd::net::BroadcastSocket;
using vd::net::Subnet;
using Bytes = std::vector<uint8_t>;

// In host byte order, like the subnet addresses and masks later in this file.
constexpr uint32_t kLoopbackBroadcast = 0x7FFFFFFF;

// Builds the 14 bytes in front of a body by hand, so the tests pin the layout independently of
// encode(): magic at 0 to 3, version at 4, kind at 5, sender at 6 to 13 with the low byte first.
// kSender gives 88 77 66 55 44 33 22 11.
Bytes header(uint8_t kind, uint64_t sender) {
  Bytes b = {'V', 'D', 'L', 'N', 1, kind};
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(sender >> (8 * i)));
  return b;
}
// `a` is taken by value, so the shared constants can be passed in and stay unchanged.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const uint64_t kSender = 0x1122334455667788ull;
// State at offset 14, player count at 15, name length at 16 and the name from 17, in 21 bytes. The
// malformed cases patch these offsets by number.
const Bytes kAnnounceBytes = cat(header(1, kSender), {2, 3, 4, 'h', 'o', 's', 't'});
// The target id 0x0102030405060708 goes out with its low byte first, so 08 leads. The datagram is
// 22 bytes.
const Bytes kJoinBytes = cat(header(2, kSender), {8, 7, 6, 5, 4, 3, 2, 1});
// Cookie at 14 to 17 and port at 23 to 24 with the low byte first, side at 18, the address at 19
// to 22 in dotted order, and the answered flag at 25, which makes 26 bytes.
const Bytes kRendezvousBytes = cat(header(3, kSender), {0x78, 0x56, 0x34, 0x12, 1, 192, 168, 1, 9, 0x34, 0x12, 1});

TEST(NetLanPresence, CodecTable) {
  // Matches kRendezvousBytes field by field; its cookie and port have unequal bytes, so a swapped
  // byte order would show.
  Rendezvous r{0x12345678, 1, {{192, 168, 1, 9}, 0x1234}, 1};
  struct Case {
    const char* what;
    Message message;
    Bytes bytes;
  } cases[] = {
      {"announce", {kSender, Announce{2, 3, "host"}}, kAnnounceBytes},
      {"join request", {kSender, JoinRequest{0x0102030405060708ull}}, kJoinBytes},
      {"rendezvous", {kSender, r}, kRendezvousBytes},
      {"announce, empty name, 255 players", {1, Announce{3, 255, ""}}, cat(header(1, 1), {3, 255, 0})},
      {"rendezvous, side 7, not answered", {1, Rendezvous{1, 7, {{10, 0, 0, 1}, 80}, 0}},
       cat(header(3, 1), {1, 0, 0, 0, 7, 10, 0, 0, 1, 80, 0, 0})},
  };
  // Both directions are compared with the fixed bytes, so an encoder and decoder that share the
  // same mistake still fail. The rows with 255 players and side 7 show that the codec passes those
  // values through without a range check.
  for (const Case& c : cases) {
    EXPECT_EQ(encode(c.message), c.bytes) << c.what;
    const std::optional<Message> back = decode(c.bytes);
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(*back, c.message) << c.what;
  }
}

TEST(NetLanPresence, MalformedDatagramsDecodeToNothing) {
  // Takes its own copy, so each row is a valid datagram with a single byte changed and fails for
  // that reason alone.
  auto with = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  // The 33-byte name is really present in its row, so the limit of 32 has to reject it and not a
  // missing tail. The next row covers the tail: it claims 5 name bytes and carries 1.
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"bad magic", with(kJoinBytes, 0, 'X')},
      {"version 2", with(kJoinBytes, 4, 2)},
      {"kind 0", with(kJoinBytes, 5, 0)},
      {"kind 4", with(kJoinBytes, 5, 4)},
      {"a trailing byte", cat(kJoinBytes, {0})},
      {"one byte short", Bytes(kJoinBytes.begin(), kJoinBytes.end() - 1)},
      {"name length 33", cat(header(1, 1), cat({1, 1, 33}, Bytes(33, 'a')))},
      {"name length past the end", cat(header(1, 1), {1, 1, 5, 'a'})},
      {"state 0", with(kAnnounceBytes, 14, 0)},
      {"state 4", with(kAnnounceBytes, 14, 4)},
      {"answered 2", with(kRendezvousBytes, 25, 2)},
      {"header only", header(1, 1)},
  };
  for (const Case& c : cases) EXPECT_FALSE(decode(c.bytes)) << c.what;
}

TEST(NetLanPresence, NameCutsAtCharacterBoundaries) {
  const std::string two = "\xC3\xA9";  // é
  // `sent` is the number of name bytes expected on the wire: at most 32, and fewer when the cut
  // would split a character. For example, 31 letters and a two-byte character put that character
  // at bytes 32 and 33, so it is dropped whole and 31 remain.
  struct Case {
    const char* what;
    std::string name;
    size_t sent;
  } cases[] = {
      {"40 ASCII characters", std::string(40, 'n'), 32},
      {"exactly 32", std::string(32, 'n'), 32},
      {"33rd byte inside a two-byte character", std::string(31, 'n') + two, 31},
      {"a two-byte character ending at 32", std::string(30, 'n') + two + "x", 32},
      {"a four-byte character across the cut", std::string(30, 'n') + "\xF0\x9F\x98\x80", 30},
      {"nothing but continuation bytes after the first", "\xF0" + std::string(40, '\x80'), 0},
  };
  for (const Case& c : cases) {
    const Bytes b = encode({9, Announce{1, 1, c.name}});
    // 14 header bytes plus state, players and length make the 17 in front of the name.
    ASSERT_EQ(b.size(), 17 + c.sent) << c.what;
    EXPECT_EQ(b[16], c.sent) << c.what;
    const std::optional<Message> back = decode(b);
    ASSERT_TRUE(back) << c.what;
    // The receiver gets an exact prefix of the name; nothing marks that it was shortened.
    EXPECT_EQ(std::get<Announce>(back->body).name, c.name.substr(0, c.sent)) << c.what;
  }
}

// A decoded datagram is exactly one message: encoding it gives back its bytes.
void expect_round_trip(const Bytes& b) {
  const std::optional<Message> m = decode(b);
  // Rejection is an acceptable result, so the check applies just to input that decodes. This
  // catches a decoder that ignores a byte, since that byte would not survive the way back.
  if (m) {
    ASSERT_EQ(encode(*m), b);
  }
}

TEST(NetLanPresence, DecodeFuzz) {
  // The added fourth datagram carries a full 32-byte name, which makes it the longest Announce at
  // 17 + 32 = 49 bytes.
  for (const Bytes& valid : {kAnnounceBytes, kJoinBytes, kRendezvousBytes, encode({5, Announce{1, 4, std::string(32, 'x')}})}) {
    // Cuts the datagram at each length from empty to complete, so a read past the end would happen
    // here under a memory checker.
    for (size_t n = 0; n <= valid.size(); ++n) expect_round_trip(Bytes(valid.begin(), valid.begin() + ptrdiff_t(n)));
    // Tries all 256 values at each position, one byte at a time; for the 26-byte rendezvous that
    // is 6656 inputs.
    for (size_t at = 0; at < valid.size(); ++at)
      for (int v = 0; v < 256; ++v) {
        Bytes b = valid;
        b[at] = uint8_t(v);
        expect_round_trip(b);
      }
  }
  // A fixed seed, so a failing input comes up again on the next run.
  std::mt19937 random(20261227);
  Bytes b;
  for (int i = 0; i < 1000000; ++i) {
    // Lengths from 0 to 80, well past the longest valid datagram of 49 bytes.
    b.resize(random() % 81);
    for (uint8_t& x : b) x = uint8_t(random());
    // Mostly random, but often with the magic and version so that the kinds are reached.
    if (b.size() >= 6 && (i & 1)) {
      memcpy(b.data(), "VDLN", 4);
      b[4] = 1;
      // Yields 0 to 4: the three valid kinds and the invalid one on either side of them.
      b[5] = uint8_t(random() % 5);
    }
    expect_round_trip(b);
  }
}

TEST(NetLanPresence, PeerTableKeepsAndExpires) {
  PeerTable table;
  // heard() returns true when the table's contents changed, by a new peer or a different Announce,
  // and false when only the time was renewed.
  EXPECT_TRUE(table.heard(1, {1, 1, "a"}, 10.0));
  EXPECT_TRUE(table.heard(2, {2, 1, "b"}, 10.0));
  EXPECT_TRUE(table.heard(3, {2, 1, "c"}, 10.0));
  EXPECT_FALSE(table.heard(1, {1, 1, "a"}, 11.0)) << "an unchanged Announce only renews the peer";
  EXPECT_FALSE(table.heard(2, {2, 1, "b"}, 10.9));
  EXPECT_FALSE(table.heard(3, {2, 1, "c"}, 11.0));
  // Peer 2 was last heard at 10.9 and has been silent for 3.5 s here, which is not yet too long.
  EXPECT_FALSE(table.expire(14.4));
  EXPECT_TRUE(table.expire(14.5)) << "peer 2, silent for 3.6 s, goes";
  ASSERT_EQ(table.peers().size(), 2u) << "peers 1 and 3, silent for exactly 3.5 s, are kept";
  // Removal keeps the order of the remaining peers, so peer 3 moves up behind peer 1.
  EXPECT_EQ(table.peers()[0].id, 1u);
  EXPECT_EQ(table.peers()[1].id, 3u);
  EXPECT_TRUE(table.heard(3, {2, 2, "c"}, 14.6)) << "a changed player count";
  EXPECT_EQ(table.find(3)->announce.players, 2);
  EXPECT_EQ(table.find(2), nullptr);
}

TEST(NetLanPresence, AFloodOfIdsLeavesSixtyFour) {
  PeerTable table;
  // All arrive at the same time, so none can expire in between. A full table refuses new ids and
  // does not evict old ones, so ids 1 to 64 stay and a flood cannot push out known peers.
  for (uint64_t id = 1; id <= 10000; ++id) table.heard(id, {1, 1, "x"}, 1.0);
  ASSERT_EQ(table.peers().size(), kPeerMax);
  EXPECT_EQ(table.peers().front().id, 1u);
  EXPECT_EQ(table.peers().back().id, 64u);
  EXPECT_TRUE(table.heard(64, {2, 1, "x"}, 1.0)) << "a known peer is still heard";
  // By now the peers have been silent for 9 s, so the table empties.
  table.expire(10.0);
  EXPECT_TRUE(table.heard(10001, {1, 1, "x"}, 10.0)) << "room again once the flood expired";
}

TEST(NetLanPresence, LocalAnnounceAndFollowRules) {
  // The facts are positional: map, client, lobby open, busy and the network player count. In the
  // first row the map, the client flag and the busy flag would each rule out an Announce by
  // themselves, yet the open lobby still gives one.
  struct Case {
    const char* what;
    LocalFacts facts;
    std::optional<Announce> want;
  } cases[] = {
      {"lobby open wins over everything", {"menu", true, true, true, 2}, Announce{2, 2, "me"}},
      {"busy", {"act1/a", false, false, true, 0}, std::nullopt},
      {"not a campaign map", {"frontend", false, false, false, 0}, std::nullopt},
      {"network game host", {"act2/b", false, false, false, 3}, Announce{3, 3, "me"}},
      {"network game client", {"act2/b", true, false, false, 3}, std::nullopt},
      {"solo campaign", {"Briefing/x", false, false, false, 0}, Announce{1, 1, "me"}},
  };
  // The states that come out are 1 for a solo campaign, 2 for an open lobby and 3 for a network
  // game this machine hosts. A solo game has a network count of 0 but announces 1 player.
  for (const Case& c : cases) EXPECT_EQ(local_announce(c.facts, "me"), c.want) << c.what;

  // A campaign map starts with "act" or with "briefing/", in either letter case. The slash is
  // required, so "briefing" alone does not count, and "xact1" shows that the match is at the
  // start.
  struct Map {
    const char* name;
    bool campaign;
  } maps[] = {{"act", true}, {"ACT1", true}, {"ac", false}, {"briefing/", true}, {"BRIEFING/a", true},
              {"briefing", false}, {"briefingx", false}, {"", false}, {"xact1", false}, {"Act2/map", true}};
  for (const Map& m : maps) EXPECT_EQ(is_campaign_map(m.name), m.campaign) << m.name;

  // The one combination that follows the host. The variants below reset to it and change a single
  // field, so each condition is shown to be necessary by itself.
  const SessionEnd follow{"act1/a", true, true, false, false};
  EXPECT_TRUE(should_follow_host(follow));
  SessionEnd e = follow;
  e.left_by_choice = true;
  EXPECT_FALSE(should_follow_host(e));
  e = follow, e.busy = true;
  EXPECT_FALSE(should_follow_host(e));
  e = follow, e.was_client = false;
  EXPECT_FALSE(should_follow_host(e));
  e = follow, e.had_host = false;
  EXPECT_FALSE(should_follow_host(e));
  e = follow, e.map = "mainmenu";
  EXPECT_FALSE(should_follow_host(e));
}

const Endpoint kHostEnd{{10, 0, 0, 1}, 6500}, kGuestEnd{{10, 0, 0, 2}, 6501};

TEST(NetLanPresence, PairingBetweenTwoTables) {
  // The two tables stand for two machines, and the test carries the datagrams between them by
  // hand. Both sides use cookie 7 and differ in the side number.
  RendezvousTable host, guest;
  host.begin(7, 0, kHostEnd, 0.0);
  guest.begin(7, 1, kGuestEnd, 0.1);
  std::vector<Rendezvous> h = host.due(0.0);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0], (Rendezvous{7, 0, kHostEnd, 0}));
  EXPECT_TRUE(host.due(0.2).empty()) << "re-sent only every 0.25 s";
  guest.heard(h[0]);
  // A broadcast also comes back to its sender. Had this been taken as the partner's, its answered
  // flag of 1 would have ended the pairing too early.
  guest.heard(Rendezvous{7, 1, kHostEnd, 1});  // its own side: ignored
  EXPECT_FALSE(guest.find(7)->partner_answered);
  std::vector<Rendezvous> g = guest.due(0.15);  // immediate once the partner is heard
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0], (Rendezvous{7, 1, kGuestEnd, 1}));
  // The pairing is reported as soon as the partner's endpoint is known, without waiting for the
  // partner to confirm that it heard this side.
  std::vector<RendezvousTable::Outcome> out = guest.take_outcomes(0.15);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].paired);
  EXPECT_EQ(out[0].partner, kHostEnd);
  EXPECT_EQ(guest.size(), 1u) << "stays until the partner's answer arrives";
  host.heard(g[0]);
  // Only 0.16 s after the host's first send, so this is not the periodic resend: hearing the
  // partner makes an answer due at once.
  h = host.due(0.16);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].answered, 1);
  // The host has heard an answered datagram and has just sent its own, so its entry can go
  // together with the report.
  out = host.take_outcomes(0.16);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].partner, kGuestEnd);
  EXPECT_EQ(host.size(), 0u) << "answered both ways: finished";
  guest.heard(h[0]);
  // 0.85 s after the last send a resend would be overdue; none comes because the partner's answer
  // ended the exchange.
  EXPECT_TRUE(guest.due(1.0).empty());
  EXPECT_TRUE(guest.take_outcomes(1.0).empty()) << "reported once";
  EXPECT_EQ(guest.size(), 0u);
}

TEST(NetLanPresence, UnansweredPairingTimesOutOnceAfterTenSeconds) {
  RendezvousTable t;
  t.begin(3, 0, kHostEnd, 5.0);
  // Two pairings begin together and one is cancelled, so the single outcome further down also
  // shows that a cancelled pairing is not reported as a timeout.
  t.begin(4, 0, kHostEnd, 5.0);
  t.cancel(4);
  t.heard(Rendezvous{99, 1, kGuestEnd, 1});  // an unknown cookie changes nothing
  int sent = 0;
  // Stops just short of 15.0, the 5.0 start plus the ten seconds, so no outcome may appear inside
  // the loop.
  for (double now = 5.0; now < 14.99; now += 0.05) {
    sent += int(t.due(now).size());
    EXPECT_TRUE(t.take_outcomes(now).empty()) << now;
  }
  // About 40 sends fit in 10 s at 0.25 s apart. The lower bound leaves room for rounding that
  // moves some of them to the next 0.05 s poll.
  EXPECT_GE(sent, 35);
  const std::vector<RendezvousTable::Outcome> out = t.take_outcomes(15.0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].cookie, 3u);
  EXPECT_FALSE(out[0].paired);
  EXPECT_EQ(out[0].partner, Endpoint{});
  EXPECT_EQ(t.size(), 0u);
  EXPECT_TRUE(t.take_outcomes(16.0).empty());
}

// A UDP port nothing on this machine is bound to right now.
uint16_t free_port() { return nettest::free_port(SOCK_DGRAM); }

// Polls until `done` holds or a generous deadline passes (the sends are on loopback).
template <typename F>
bool poll_until(F done) {
  // Uses the real clock, because delivery between sockets takes real time, while the times passed
  // to Presence::poll are made up by the tests and stand still meanwhile.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last try, for a condition that came true during the final sleep.
  return done();
}

// Two endpoints with different sender ids share one port, so each also receives what it sends
// itself and must tell it apart by the id.
struct NetLanPresenceLoopback : ::testing::Test {
  uint16_t port = free_port();
  Presence a{0xA}, b{0xB};
  void SetUp() override {
    // The subnet source is shared by the whole process, so it is put back before the sockets open
    // and again in TearDown, which gtest runs even when a test stops at a failed ASSERT.
    vd::net::subnet_source_set_for_tests(nullptr);
    ASSERT_TRUE(a.start(port, kLoopbackBroadcast)) << a.socket().error();
    ASSERT_TRUE(b.start(port, kLoopbackBroadcast)) << b.socket().error();
  }
  void TearDown() override { vd::net::subnet_source_set_for_tests(nullptr); }
};

TEST_F(NetLanPresenceLoopback, TwoEndpointsHearEachOther) {
  a.poll(0.0, Announce{1, 1, "alpha"});
  Presence::Heard hb;
  // The time passed in stays 0.0 however often this runs, so no peer expires and no periodic
  // Announce goes out while the datagram is on its way.
  ASSERT_TRUE(poll_until([&] {
    hb = b.poll(0.0, Announce{2, 1, "beta"});
    return b.peers().find(0xA) != nullptr;
  }));
  EXPECT_EQ(b.peers().find(0xA)->announce, (Announce{1, 1, "alpha"}));
  EXPECT_EQ(b.peers().find(0xB), nullptr) << "its own datagrams are dropped";
  ASSERT_TRUE(poll_until([&] { return a.poll(0.0, Announce{1, 1, "alpha"}), a.peers().find(0xB) != nullptr; }));

  // Two requests from one sender, one for someone else, and a rendezvous, heard in one poll.
  ASSERT_TRUE(b.request_join(0xA));
  ASSERT_TRUE(b.request_join(0xA));
  ASSERT_TRUE(b.request_join(0xC));
  ASSERT_TRUE(b.send_rendezvous(Rendezvous{5, 1, kGuestEnd, 0}));
  Presence::Heard ha;
  ASSERT_TRUE(poll_until([&] {
    // An endpoint with nothing to announce still receives. The results are gathered across polls
    // because the datagrams may not all be there at the first one.
    Presence::Heard h = a.poll(0.5, std::nullopt);
    ha.join_requests.insert(ha.join_requests.end(), h.join_requests.begin(), h.join_requests.end());
    ha.rendezvous.insert(ha.rendezvous.end(), h.rendezvous.begin(), h.rendezvous.end());
    return !ha.rendezvous.empty();
  }));
  // One entry: the repeated request is merged and the one addressed to 0xC is left out.
  EXPECT_EQ(ha.join_requests, std::vector<uint64_t>{0xB});
  EXPECT_EQ(ha.rendezvous, std::vector<Rendezvous>{(Rendezvous{5, 1, kGuestEnd, 0})});
}

TEST_F(NetLanPresenceLoopback, PeriodicAndImmediateAnnounces) {
  // `b` itself is never polled in this test. Its poll would consume the datagrams that the test
  // wants to count one by one.
  BroadcastSocket& listener = b.socket();
  std::vector<Announce> got;
  auto drain = [&] {
    // Larger than the longest Announce of 49 bytes, so none is cut short.
    uint8_t buffer[64];
    while (std::optional<size_t> n = listener.receive(buffer, sizeof buffer)) {
      std::optional<Message> m = decode(buffer, *n);
      if (m && m->sender == 0xA) got.push_back(std::get<Announce>(m->body));
    }
  };
  a.poll(0.0, Announce{1, 1, "alpha"});  // first: at once
  a.poll(0.5, Announce{1, 1, "alpha"});  // unchanged, not yet due
  a.poll(1.0, Announce{1, 1, "alpha"});  // periodic
  a.poll(1.2, Announce{3, 2, "alpha"});  // changed: at once
  a.poll(1.3, std::nullopt);             // nothing to announce
  a.poll(1.4, Announce{3, 2, "alpha"});  // after a poll without one: at once
  ASSERT_TRUE(poll_until([&] { return drain(), got.size() >= 4; }));
  // The wait above ends at four datagrams; this pause lets an unwanted fifth arrive, which the
  // comparison would then reveal.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  drain();
  const std::vector<Announce> want = {{1, 1, "alpha"}, {1, 1, "alpha"}, {3, 2, "alpha"}, {3, 2, "alpha"}};
  EXPECT_EQ(got, want);
}

TEST_F(NetLanPresenceLoopback, ADatagramFromOffTheLocalSubnetsIsDropped) {
  // A plain socket on the same port shows that the datagrams were delivered. Without it, an empty
  // peer table could just mean that nothing had arrived yet.
  const int witness = socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  // Must come before bind, since both endpoints already hold the port.
  setsockopt(witness, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  ASSERT_EQ(bind(witness, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  int witnessed = 0;
  vd::net::subnet_source_set_for_tests([] { return std::vector<Subnet>{{0x0A000001, 0xFF000000}}; });
  a.poll(0.0, Announce{1, 1, "alpha"});
  ASSERT_TRUE(a.request_join(0xB));
  // Every socket on the port gets its copy at once: when a plain one has both, so has b.
  ASSERT_TRUE(poll_until([&] {
    uint8_t buffer[64];
    while (recv(witness, buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++witnessed;
    // Two are expected, the Announce and the join request.
    return witnessed >= 2;
  }));
  Presence::Heard h = b.poll(0.1, std::nullopt);
  EXPECT_EQ(b.peers().peers().size(), 0u);
  EXPECT_TRUE(h.join_requests.empty());

  vd::net::subnet_source_set_for_tests([] { return std::vector<Subnet>{{0x7F000001, 0xFF000000}}; });
  // 1.2 s after the first Announce, so the unchanged one is due again; at 1.0 s or less of spacing
  // the peer check below might have nothing to find.
  a.poll(1.2, Announce{1, 1, "alpha"});  // periodic again
  ASSERT_TRUE(a.request_join(0xB));
  Presence::Heard joined;
  ASSERT_TRUE(poll_until([&] {
    Presence::Heard x = b.poll(1.3, std::nullopt);
    if (!x.join_requests.empty()) joined = x;
    return !joined.join_requests.empty();
  }));
  // The Announce was sent ahead of the request, so it has been heard by the time the request is.
  EXPECT_NE(b.peers().find(0xA), nullptr);
  close(witness);
}

TEST(NetLanPresence, SocketFailureAndOverLongDatagrams) {
  const uint16_t port = free_port();
  BroadcastSocket s;
  ASSERT_TRUE(s.open(port, kLoopbackBroadcast));
  // Something bound to the port without SO_REUSEADDR keeps a second socket off it.
  const int blocker = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(free_port());
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  BroadcastSocket t;
  EXPECT_FALSE(t.open(ntohs(a.sin_port)));
  // 10048 is Winsock's number for an address already in use, so the error text uses Winsock
  // numbering although the test itself uses POSIX sockets.
  EXPECT_EQ(t.error(), "bind: Winsock error 10048");
  EXPECT_FALSE(t.is_open());
  // A socket that failed to open refuses to send and reports it through the result.
  EXPECT_FALSE(t.broadcast(kJoinBytes));
  close(blocker);

  // The largest UDP payload over IPv4: 65535 minus 20 bytes of IP header and 8 of UDP header.
  Bytes big(65507, 'x');
  ASSERT_TRUE(s.broadcast(big));
  uint8_t buffer[64];
  std::optional<size_t> n;
  ASSERT_TRUE(poll_until([&] { return (n = s.receive(buffer, sizeof buffer)).has_value(); }));
  // A longer datagram is reported as buffer size plus one, 64 + 1 here, whatever its real length.
  // The caller can thus tell it from one that fills the buffer exactly, and must not use the
  // result as a count of bytes to read.
  EXPECT_EQ(*n, 65u) << "one above the buffer";
  // An over-long datagram is not a socket error, so the error text stays empty.
  EXPECT_EQ(s.error(), "");
}

}  // namespace
