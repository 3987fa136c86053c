// LAN presence: the datagrams through which copies of the host on one local network find
// each other (Announce: who I am and what my game is doing; JoinRequest: open your game as
// a lobby for me; Rendezvous: the addresses a NAT negotiation needs), the table of heard
// peers, the per-cookie rendezvous bookkeeping, the rules that turn the local game's facts
// into an Announce, and the presence endpoint that polls all of it once per guest input
// poll. Nothing here has a thread of its own or a lock.
//
// Datagram (little-endian, at most 64 bytes): "VDLN", version 1, kind, the sender's 64-bit
// peer id, then the body by kind: Announce state (1 playing, 2 lobby, 3 network game),
// players, name length 0-32, name; JoinRequest target id; Rendezvous cookie, side, IPv4
// address (first byte first), port (little-endian), answered 0/1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "net/broadcast_socket.h"

namespace vd::net::presence {

inline constexpr uint8_t kAnnounceKind = 1;
inline constexpr uint8_t kJoinRequestKind = 2;
inline constexpr uint8_t kRendezvousKind = 3;
inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kDatagramMax = 64;
inline constexpr size_t kNameMax = 32;
inline constexpr size_t kPeerMax = 64;
inline constexpr int kReceivesPerPoll = 64;
inline constexpr double kPeerTimeoutSeconds = 3.5;
inline constexpr double kAnnouncePeriodSeconds = 1.0;
inline constexpr double kPairingSeconds = 10.0;
inline constexpr double kRendezvousResendSeconds = 0.25;

inline constexpr uint8_t kStatePlaying = 1, kStateLobby = 2, kStateNetworkGame = 3;
// "playing", "lobby", "network game", else "unknown".
const char* state_name(uint8_t state);

struct Announce {
  uint8_t state = 0;
  uint8_t players = 0;
  std::string name;
  bool operator==(const Announce&) const = default;
};
struct JoinRequest {
  uint64_t target = 0;
  bool operator==(const JoinRequest&) const = default;
};
struct Endpoint {
  uint8_t address[4] = {0, 0, 0, 0};  // first byte first
  uint16_t port = 0;                   // host order
  bool operator==(const Endpoint&) const = default;
};
struct Rendezvous {
  uint32_t cookie = 0;
  uint8_t side = 0;
  Endpoint endpoint;
  uint8_t answered = 0;
  bool operator==(const Rendezvous&) const = default;
};
using Body = std::variant<Announce, JoinRequest, Rendezvous>;
struct Message {
  uint64_t sender = 0;
  Body body;
  bool operator==(const Message&) const = default;
};

// The datagram; a name over 32 bytes is cut at a UTF-8 character boundary.
std::vector<uint8_t> encode(const Message& message);
// The message when the bytes are exactly one well-formed datagram.
std::optional<Message> decode(const uint8_t* bytes, size_t length);
inline std::optional<Message> decode(const std::vector<uint8_t>& bytes) { return decode(bytes.data(), bytes.size()); }
// How many bytes of the name an Announce carries.
size_t name_cut(const std::string& name);

struct Peer {
  uint64_t id = 0;
  Announce announce;
  double heard_at = 0;
};

// The peers heard, in order of first hearing, one per id, at most kPeerMax.
class PeerTable {
 public:
  // Whether the table changed: a new peer, or a known one whose Announce differs.
  bool heard(uint64_t id, const Announce& announce, double t);
  // Drops every peer last heard more than 3.5 s before t: whether any went.
  bool expire(double t);
  const Peer* find(uint64_t id) const;
  const std::vector<Peer>& peers() const { return peers_; }

 private:
  std::vector<Peer> peers_;
};

// The local game as the coordinator sees it at one poll.
struct LocalFacts {
  std::string map;
  bool client = false;
  bool lobby_open = false;
  bool busy = false;
  uint8_t session_players = 0;
};
// The game's session as it emptied.
struct SessionEnd {
  std::string map;
  bool was_client = false;
  bool had_host = false;
  bool busy = false;
  bool left_by_choice = false;
};

// "act..." (longer than 2 characters) or "briefing/..." (longer than 8), any ASCII case.
bool is_campaign_map(const std::string& name);
std::optional<Announce> local_announce(const LocalFacts& facts, const std::string& display_name);
bool should_follow_host(const SessionEnd& end);

// One pairing per cookie between this instance's side of a NAT negotiation and the other's.
class RendezvousTable {
 public:
  struct Pairing {
    uint8_t side = 0;
    Endpoint local;
    double deadline = 0;
    double next_send = 0;
    Endpoint partner;
    bool partner_heard = false;
    bool outcome_reported = false;
    bool partner_answered = false;
    bool answered_sent = false;
  };
  struct Outcome {
    uint32_t cookie = 0;
    Endpoint partner;
    bool paired = false;
  };

  void begin(uint32_t cookie, uint8_t side, const Endpoint& local, double t);
  void cancel(uint32_t cookie);
  void heard(const Rendezvous& message);
  std::vector<Rendezvous> due(double t);
  std::vector<Outcome> take_outcomes(double t);

  const Pairing* find(uint32_t cookie) const;
  size_t size() const { return pairings_.size(); }

 private:
  std::map<uint32_t, Pairing> pairings_;
};

class Presence {
 public:
  struct Heard {
    bool changed = false;
    std::vector<uint64_t> join_requests;
    std::vector<Rendezvous> rendezvous;
  };

  explicit Presence(uint64_t id) : id_(id) {}

  // Opens the socket on the port, broadcasting to `destination` (host byte order).
  bool start(uint16_t port, uint32_t destination = INADDR_BROADCAST);
  bool send(const Body& body);
  // Up to 64 datagrams without waiting.
  void receive(double t, Heard& heard);
  // Receive, expire, announce (when one is given). An empty Heard while the socket is closed.
  Heard poll(double t, const std::optional<Announce>& local);
  bool request_join(uint64_t target) { return send(JoinRequest{target}); }
  bool send_rendezvous(const Rendezvous& message) { return send(message); }

  uint64_t id() const { return id_; }
  const PeerTable& peers() const { return peers_; }
  PeerTable& peers() { return peers_; }
  const BroadcastSocket& socket() const { return socket_; }
  BroadcastSocket& socket() { return socket_; }
  const std::optional<Announce>& last_announce() const { return last_announce_; }

 private:
  uint64_t id_;
  BroadcastSocket socket_;
  PeerTable peers_;
  std::optional<Announce> last_announce_;
  double next_announce_ = 0;
};

}  // namespace vd::net::presence
