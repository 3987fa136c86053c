// LAN presence (see presence.h).
#include "net/presence.h"

#include <algorithm>
#include <cstring>

namespace vd::net::presence {
namespace {

// Turns presence messages into datagrams and back, and keeps what was heard from other instances.
// Presence::poll drives the socket: received bytes pass through decode, Announces update the
// PeerTable, and join requests and rendezvous messages go back to the caller in Heard.
// RendezvousTable is separate from Presence: it takes messages through heard, hands out those to
// send through due, and reports results through take_outcomes. Time comes in as the argument t, in
// seconds, so the calls of one object must share a clock.
constexpr uint8_t kMagic[4] = {'V', 'D', 'L', 'N'};
// Magic 4, version 1, kind 1, sender 8; the body starts right after.
constexpr size_t kHeaderBytes = 14;

void put_le(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

uint64_t get_le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

// Only the text is folded to lower case, so the prefix must be given in lower case.
bool starts_with_ci(const std::string& text, const char* prefix) {
  const size_t n = strlen(prefix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

const char* state_name(uint8_t state) {
  switch (state) {
    case kStatePlaying: return "playing";
    case kStateLobby: return "lobby";
    case kStateNetworkGame: return "network game";
    default: return "unknown";
  }
}

size_t name_cut(const std::string& name) {
  if (name.size() <= kNameMax) return name.size();
  for (size_t n = kNameMax; n >= 1; --n)
    if ((uint8_t(name[n]) & 0xC0) != 0x80) return n;
  return 0;
}

// The field order and widths must mirror decode. The longest result is an Announce with a full
// name, 14 + 3 + 32 = 49 bytes, which fits kDatagramMax.
std::vector<uint8_t> encode(const Message& message) {
  std::vector<uint8_t> out(kMagic, kMagic + 4);
  out.push_back(kVersion);
  out.push_back(0);  // the kind, below
  put_le(out, message.sender, 8);
  if (const auto* a = std::get_if<Announce>(&message.body)) {
    out[5] = kAnnounceKind;
    const size_t n = name_cut(a->name);
    out.push_back(a->state);
    out.push_back(a->players);
    out.push_back(uint8_t(n));
    out.insert(out.end(), a->name.begin(), a->name.begin() + ptrdiff_t(n));
  } else if (const auto* j = std::get_if<JoinRequest>(&message.body)) {
    out[5] = kJoinRequestKind;
    put_le(out, j->target, 8);
  } else {
    const auto& r = std::get<Rendezvous>(message.body);
    out[5] = kRendezvousKind;
    put_le(out, r.cookie, 4);
    out.push_back(r.side);
    out.insert(out.end(), r.endpoint.address, r.endpoint.address + 4);
    put_le(out, r.endpoint.port, 2);
    out.push_back(r.answered);
  }
  return out;
}

// Each length check comes before the reads it covers, so short input is refused without touching
// bytes past its end.
std::optional<Message> decode(const uint8_t* bytes, size_t length) {
  if (!bytes || length < 4 || memcmp(bytes, kMagic, 4) != 0) return std::nullopt;
  if (length < 6 || bytes[4] != kVersion) return std::nullopt;
  if (length < kHeaderBytes) return std::nullopt;
  Message m;
  m.sender = get_le(bytes + 6, 8);
  const uint8_t* body = bytes + kHeaderBytes;
  const size_t room = length - kHeaderBytes;
  size_t used = 0;
  switch (bytes[5]) {
    case kAnnounceKind: {
      if (room < 3) return std::nullopt;
      const size_t n = body[2];
      // The name length comes from the sender, so it is held against both the limit and the bytes
      // that really arrived.
      if (n > kNameMax || room < 3 + n) return std::nullopt;
      if (body[0] < kStatePlaying || body[0] > kStateNetworkGame) return std::nullopt;
      m.body = Announce{body[0], body[1], std::string(reinterpret_cast<const char*>(body + 3), n)};
      used = 3 + n;
      break;
    }
    case kJoinRequestKind:
      if (room < 8) return std::nullopt;
      m.body = JoinRequest{get_le(body, 8)};
      used = 8;
      break;
    case kRendezvousKind: {
      if (room < 12 || body[11] > 1) return std::nullopt;
      Rendezvous r;
      r.cookie = uint32_t(get_le(body, 4));
      r.side = body[4];
      memcpy(r.endpoint.address, body + 5, 4);
      r.endpoint.port = uint16_t(get_le(body + 9, 2));
      r.answered = body[11];
      m.body = r;
      used = 12;
      break;
    }
    default: return std::nullopt;
  }
  // Trailing bytes make the datagram invalid: a join request with 9 body bytes is refused although
  // its first 8 would parse.
  if (used != room) return std::nullopt;
  return m;
}

bool PeerTable::heard(uint64_t id, const Announce& announce, double t) {
  for (Peer& p : peers_) {
    if (p.id != id) continue;
    // The time is refreshed even when the Announce is unchanged; otherwise a steady peer would
    // expire.
    p.heard_at = t;
    if (p.announce == announce) return false;
    p.announce = announce;
    return true;
  }
  // A flood of new ids must not grow the list the guest thread searches at every poll.
  if (peers_.size() >= kPeerMax) return false;
  peers_.push_back({id, announce, t});
  return true;
}

bool PeerTable::expire(double t) {
  const size_t before = peers_.size();
  std::erase_if(peers_, [t](const Peer& p) { return t - p.heard_at > kPeerTimeoutSeconds; });
  return peers_.size() != before;
}

// The pointer goes into the vector, so a later heard or expire may invalidate it.
const Peer* PeerTable::find(uint64_t id) const {
  for (const Peer& p : peers_)
    if (p.id == id) return &p;
  return nullptr;
}

bool is_campaign_map(const std::string& name) {
  return (name.size() > 2 && starts_with_ci(name, "act")) || (name.size() > 8 && starts_with_ci(name, "briefing/"));
}

// The order of the tests decides: an open lobby is announced even while busy. A client in a
// session announces nothing, and a session count of 0 is sent as one player.
std::optional<Announce> local_announce(const LocalFacts& facts, const std::string& display_name) {
  if (facts.lobby_open) return Announce{kStateLobby, facts.session_players, display_name};
  if (facts.busy || !is_campaign_map(facts.map)) return std::nullopt;
  if (facts.session_players != 0) {
    if (facts.client) return std::nullopt;
    return Announce{kStateNetworkGame, facts.session_players, display_name};
  }
  return Announce{kStatePlaying, 1, display_name};
}

bool should_follow_host(const SessionEnd& end) {
  return end.was_client && end.had_host && !end.busy && !end.left_by_choice && is_campaign_map(end.map);
}

void RendezvousTable::begin(uint32_t cookie, uint8_t side, const Endpoint& local, double t) {
  Pairing p;
  p.side = side;
  p.local = local;
  p.deadline = t + kPairingSeconds;
  p.next_send = t;
  // Beginning again with a cookie in use replaces its pairing, with all flags cleared and a new
  // deadline.
  pairings_[cookie] = p;
}

void RendezvousTable::cancel(uint32_t cookie) { pairings_.erase(cookie); }

void RendezvousTable::heard(const Rendezvous& message) {
  auto it = pairings_.find(message.cookie);
  // A message carrying our own side is not from the partner; our own broadcast, for example, would
  // look like this.
  if (it == pairings_.end() || it->second.side == message.side) return;
  Pairing& p = it->second;
  if (!p.partner_heard) {
    p.partner = message.endpoint;
    p.partner_heard = true;
    p.next_send = -1e300;  // answer at once
  }
  // The partner sets this flag once it has heard us, so it is latched separately from having heard
  // the partner.
  if (message.answered == 1) p.partner_answered = true;
}

// Resends each pairing every 0.25 s until both sides have confirmed. One side sends answered 0,
// the other replies with 1, and the first then sends 1 itself and falls silent. Returned messages
// count as sent, so the caller must send them. The deadline is not tested here; take_outcomes
// removes late pairings.
std::vector<Rendezvous> RendezvousTable::due(double t) {
  std::vector<Rendezvous> out;
  for (auto& [cookie, p] : pairings_) {
    if (p.answered_sent && p.partner_answered) continue;
    if (t < p.next_send) continue;
    out.push_back({cookie, p.side, p.local, uint8_t(p.partner_heard ? 1 : 0)});
    p.next_send = t + kRendezvousResendSeconds;
    if (p.partner_heard) p.answered_sent = true;
  }
  return out;
}

std::vector<RendezvousTable::Outcome> RendezvousTable::take_outcomes(double t) {
  std::vector<Outcome> out;
  for (auto it = pairings_.begin(); it != pairings_.end();) {
    Pairing& p = it->second;
    bool remove = false;
    if (p.partner_heard) {
      if (!p.outcome_reported) {
        out.push_back({it->first, p.partner, true});
        p.outcome_reported = true;
      }
      // A reported pairing stays until both confirmations are through or the deadline passes, so
      // that due can still answer a partner that has not heard us.
      remove = t >= p.deadline || (p.answered_sent && p.partner_answered);
    } else if (t >= p.deadline) {
      out.push_back({it->first, Endpoint{}, false});
      remove = true;
    }
    it = remove ? pairings_.erase(it) : std::next(it);
  }
  return out;
}

const RendezvousTable::Pairing* RendezvousTable::find(uint32_t cookie) const {
  auto it = pairings_.find(cookie);
  return it == pairings_.end() ? nullptr : &it->second;
}

bool Presence::start(uint16_t port, uint32_t destination) { return socket_.open(port, destination); }

bool Presence::send(const Body& body) {
  if (!socket_.is_open()) return false;
  return socket_.broadcast(encode(Message{id_, body}));
}

void Presence::receive(double t, Heard& heard) {
  uint8_t buffer[kDatagramMax];
  // The cap bounds the work of one poll under a flood; what is left waits for the next one.
  for (int i = 0; i < kReceivesPerPoll; ++i) {
    const std::optional<size_t> got = socket_.receive(buffer, sizeof buffer);
    if (!got) return;
    if (*got > sizeof buffer) continue;  // over-long: skipped, still counted
    const std::optional<Message> m = decode(buffer, *got);
    // Broadcasts can come back to their sender, so messages with our own id are dropped.
    if (!m || m->sender == id_) continue;
    if (const auto* a = std::get_if<Announce>(&m->body)) {
      if (peers_.heard(m->sender, *a, t)) heard.changed = true;
    } else if (const auto* j = std::get_if<JoinRequest>(&m->body)) {
      // Repeated requests from one sender are listed once per Heard.
      if (j->target == id_ && std::find(heard.join_requests.begin(), heard.join_requests.end(), m->sender) ==
                                  heard.join_requests.end())
        heard.join_requests.push_back(m->sender);
    } else {
      heard.rendezvous.push_back(std::get<Rendezvous>(m->body));
    }
  }
}

Presence::Heard Presence::poll(double t, const std::optional<Announce>& local) {
  Heard heard;
  if (!socket_.is_open()) return heard;
  receive(t, heard);
  // Expiry follows receiving, so a peer whose Announce was waiting in the socket is refreshed
  // before its age is tested.
  if (peers_.expire(t)) heard.changed = true;
  if (local) {
    const bool differs = !last_announce_ || !(*last_announce_ == *local);
    // A change goes out at once and restarts the period: sent at 10.0 and changed at 10.2, the
    // next repeat is due at 11.2.
    if (differs || t >= next_announce_) {
      send(*local);
      next_announce_ = t + kAnnouncePeriodSeconds;
    }
  }
  // Storing an absent Announce too makes the next one count as different, so it is sent without
  // waiting for the period.
  last_announce_ = local;
  return heard;
}

}  // namespace vd::net::presence
