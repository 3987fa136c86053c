// The LAN coordinator, the game's NAT negotiation and its peer login (see coordinator.h).
#include "net/coordinator.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <cstring>
#include <random>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "game/services.h"
#include "guest/boundary.h"
#include "guest/guest_calls.h"
#include "guest/guest_call.h"
#include "guest/guest_heap.h"
#include "guest/win_entry.h"
#include "net/control_routes.h"
#include "tarsel/cvar.h"
#include "tarsel/log.h"
#include "win32/ws2_32/host_socket.h"

namespace vd::lan {

// Lets the guest game find, host and join games on the local network. Four of the game's routines
// are replaced at start-up by overrides that lead into the process's one Coordinator, and each
// input poll drives the rest: the session director first, then the facts about the local game, the
// exchange with the other copies, the NAT answers, the join requests, the menu row and the status
// text. The NAT override only queues work, which the next poll takes up. The NAT state and the
// status text each have their own mutex.
constexpr size_t kMapNameMax = 128;
constexpr uint32_t kMapNameOffset = 0x1E0;

namespace {

using namespace vd::net::presence;
using vd::guest::GuestCall;

constexpr const char* kGameTitle = "Vordo Saga II";
constexpr size_t kDisplayNameMax = 64;
// Guest addresses of the replaced routines. kMainMenuExit also serves to run the game's own body
// from within its override.
constexpr uint32_t kNatBegin = 0x63B970, kNatCancel = 0x63BA10, kPeerLogin = 0x62F070, kMainMenuExit = 0x49FB00;

// Each half falls back to std::random_device on its own if getrandom does not fill it. Draws of 1
// and 2 give 0x0000000100000002.
uint64_t random_peer_id() {
  uint32_t draw[2] = {0, 0};
  for (uint32_t& d : draw)
    if (getrandom(&d, sizeof d, 0) != sizeof d) d = std::random_device{}();
  return uint64_t(draw[0]) << 32 | draw[1];
}

// Falls back to the game's title when the host name cannot be had or is empty, so the result is
// never empty.
std::string machine_name() {
  char buffer[vd::native::kWinsockHostNameMax] = {};
  if (!vd::native::winsock_host_name(buffer, sizeof buffer) || !buffer[0]) return kGameTitle;
  std::string name(buffer);
  if (name.size() > kDisplayNameMax) name.resize(kDisplayNameMax);
  return name;
}

// v starts at 0 because the result of the read is not checked: callers get a plain word and no
// sign of failure.
uint32_t read_word(uint32_t address) {
  uint32_t v = 0;
  guest_memory_try_read(address, &v, 4);
  return v;
}

std::string dotted(const Endpoint& e) {
  char text[32];
  snprintf(text, sizeof text, "%u.%u.%u.%u:%u", e.address[0], e.address[1], e.address[2], e.address[3], e.port);
  return text;
}

}  // namespace

// Each bad variable is logged and leaves its own default standing, so a mistyped port does not
// also lose the broadcast address. A port of 70000, for example, keeps 5166.
PresenceSettings presence_settings_from_runtime() {
  PresenceSettings s;
  s.on = tarsel_cvar_flag("lan.presence", 1) != 0;
  const int32_t port = tarsel_cvar_number("lan.port", kPresencePort);
  if (port > 0 && port <= 0xFFFF) {
    s.port = uint16_t(port);
  } else {
    vd_log_warn("lan: lan.port=%d is not a UDP port; using %u", port, kPresencePort);
  }
  const char* text = tarsel_cvar_text("lan.broadcast");
  in_addr address{};
  if (text && inet_pton(AF_INET, text, &address) == 1) {
    s.destination = ntohl(address.s_addr);
  } else {
    vd_log_warn("lan: lan.broadcast=%s is not an IPv4 address; using 255.255.255.255", text ? text : "");
  }
  return s;
}

// --- NAT negotiation ---

void NatNegotiation::begin(X86pCpu* cpu) {
  // At entry esp points at the return address, so the first argument is at esp + 4. The fourth, at
  // esp + 16, is not used.
  const uint32_t socket = read_word(cpu->esp + 4), cookie = read_word(cpu->esp + 8),
                 side = read_word(cpu->esp + 12), callback = read_word(cpu->esp + 20),
                 user_data = read_word(cpu->esp + 24);
  sockaddr_in bound{};
  int error = 0;
  if (vd::native::winsock_getsockname(socket, &bound, &error) != 0) {
    vd_log_error("lan natneg: socket %u has no name (WSA error %u)", socket, unsigned(error));
    win_ret_cdecl(cpu, 2);
    return;
  }
  uint32_t address = bound.sin_addr.s_addr;  // network order: its bytes are in dotted order
  // A socket bound to any address has no address a partner could reach, so the first local one is
  // offered in its place. The port still comes from the socket.
  if (address == 0) {
    uint32_t addresses[8] = {};
    const int n = addresses_ ? addresses_(addresses, 8) : vd::native::winsock_local_addresses(addresses, 8);
    if (n < 1) {
      vd_log_error("lan natneg: this machine has no LAN address to offer");
      win_ret_cdecl(cpu, 2);
      return;
    }
    address = addresses[0];
  }
  Begun b{cookie, uint8_t(side), {}};
  memcpy(b.local.address, &address, 4);
  b.local.port = ntohs(bound.sin_port);
  vd_log_info("lan natneg: cookie %08x, side %u, offering %s", cookie, unsigned(b.side), dotted(b.local).c_str());
  {
    // Only queued here, because the pairing table needs the poll's time. The cookie keys the
    // game's socket and callback until the outcome arrives or cancel removes them.
    std::lock_guard<std::mutex> hold(mutex_);
    sides_[cookie] = GameSide{socket, callback, user_data};
    begun_.push_back(b);
  }
  win_ret_cdecl(cpu, 0);
}

void NatNegotiation::cancel(X86pCpu* cpu) {
  const uint32_t cookie = read_word(cpu->esp + 4);
  {
    // The cookie goes from all three places, as the negotiation may still be queued or already be
    // in the table. Left in begun_, it would start at the next poll.
    std::lock_guard<std::mutex> hold(mutex_);
    sides_.erase(cookie);
    std::erase_if(begun_, [cookie](const Begun& b) { return b.cookie == cookie; });
    table_.cancel(cookie);
  }
  // Pops the return address as a plain ret would. The arguments stay on the stack for the caller
  // to remove, as cdecl has it.
  cpu->esp += 4;
}

size_t NatNegotiation::negotiations() {
  std::lock_guard<std::mutex> hold(mutex_);
  return sides_.size();
}

// New pairings enter the table before the received messages, so a message that arrives in the same
// poll as its begin finds its pairing. Outcomes are collected under the mutex and completed after
// it.
void NatNegotiation::poll(X86pCpu* cpu, double t, const std::vector<Rendezvous>& received, Presence& presence) {
  std::vector<std::pair<RendezvousTable::Outcome, GameSide>> taken;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const Begun& b : begun_) table_.begin(b.cookie, b.side, b.local, t);
    begun_.clear();
    for (const Rendezvous& r : received) table_.heard(r);
    for (const Rendezvous& r : table_.due(t)) presence.send_rendezvous(r);
    for (const RendezvousTable::Outcome& o : table_.take_outcomes(t)) {
      auto it = sides_.find(o.cookie);
      // An outcome whose cookie is no longer registered has no callback to answer and is dropped.
      // Erasing the entry before the callback runs means one begin is answered at most once.
      if (it == sides_.end()) continue;
      taken.emplace_back(o, it->second);
      sides_.erase(it);
    }
  }
  // The game's callback may cancel or begin again: it runs with the mutex released.
  for (const auto& [outcome, side] : taken) complete(cpu, outcome, side);
}

// Hands the game the result through its own callback: 0 with the partner's address when paired, 1
// with an address of zeros when not, followed by the socket and user data given to begin.
void NatNegotiation::complete(X86pCpu* cpu, const RendezvousTable::Outcome& outcome, const GameSide& side) {
  vd::guest::GuestBlock block = vd::guest::GuestBlock::allocate(16);
  if (!block.get()) {
    vd_log_error("lan natneg: no guest memory to answer cookie %08x", outcome.cookie);
    return;
  }
  sockaddr_in partner{};
  partner.sin_family = AF_INET;
  if (outcome.paired) {
    vd_log_info("lan natneg: cookie %08x paired with %s", outcome.cookie, dotted(outcome.partner).c_str());
    memcpy(&partner.sin_addr.s_addr, outcome.partner.address, 4);
    partner.sin_port = htons(outcome.partner.port);
  } else {
    vd_log_info("lan natneg: cookie %08x: no partner answered within %.0f s", outcome.cookie, kPairingSeconds);
  }
  uint8_t bytes[16];
  vd::native::winsock_sockaddr_from_host(&partner, bytes);
  if (guest_memory_try_write(block.get(), bytes, sizeof bytes) != 1) {
    vd_log_error("lan natneg: no guest memory to answer cookie %08x", outcome.cookie);
    return;
  }
  const uint32_t args[4] = {outcome.paired ? 0u : 1u, side.socket, block.get(), side.user_data};
  GuestCall::cdecl_call(cpu, side.callback, 4, args);
}

// --- Coordinator ---

Coordinator::Coordinator(SessionDirector& director, std::optional<uint64_t> peer_id)
    : host_name(machine_name), presence_(peer_id ? *peer_id : random_peer_id()), director_(director) {}

// Returns a copy made under the lock, as the control server thread calls this while the guest
// thread may be replacing the text.
std::string Coordinator::status() {
  std::lock_guard<std::mutex> hold(status_lock_);
  return status_;
}

// Runs once: the flag is set before anything can fail, so a port that cannot be opened is not
// tried again at every poll.
void Coordinator::start_presence() {
  presence_started_ = true;
  // The host name starts the socket layer: read here, at the first poll, never earlier.
  display_name_ = host_name ? host_name() : kGameTitle;
  if (display_name_.empty()) display_name_ = kGameTitle;
  if (display_name_.size() > kDisplayNameMax) display_name_.resize(kDisplayNameMax);
  const PresenceSettings s = settings ? settings() : PresenceSettings{};
  if (!s.on) {
    vd_log_info("lan: presence is off: lan.presence=0");
    return;
  }
  if (presence_.start(s.port, s.destination))
    vd_log_info("lan: presence on UDP %u as \"%s\"", unsigned(s.port), display_name_.c_str());
  else
    vd_log_warn("lan: presence is off: %s", presence_.socket().error().c_str());
}

// Logs an error when it changes, not at every poll. Once the error clears, the remembered text
// becomes empty too, so the same error coming back is logged again.
void Coordinator::report_socket_error() {
  const std::string& error = presence_.socket().error();
  if (error == reported_error_) return;
  reported_error_ = error;
  if (!error.empty()) vd_log_error("lan: presence socket: %s", error.c_str());
}

void Coordinator::poll(X86pCpu* cpu, double t) {
  last_poll_ = t;
  if (!presence_started_) {
    start_presence();
    // A socket that failed to open was reported with presence's own line.
    reported_error_ = presence_.socket().error();
  }
  // Comes first so that the menu, the player count and the director's state read below belong to
  // this poll.
  director_.poll(cpu, t);

  LocalFacts facts;
  facts.map = map_;
  facts.lobby_open = director_.current_kind() == kStartStep;
  const uint32_t players = director_.game().player_count(cpu);
  // Capped because the field has 8 bits: 300 players would otherwise wrap to 44.
  facts.session_players = uint8_t(players > 255 ? 255 : players);
  const std::string& menu = director_.current_menu();
  // The role outlives the menu that set it, since the game leaves that menu when play starts.
  // follow_lost_host clears it when the session has no players.
  if (menu == "host") role_ = 1;
  else if (menu == "join") role_ = 2;
  facts.client = role_ == 2;
  follow_lost_host(facts, t);
  // Set after follow_lost_host, which may have just started a pending join.
  facts.busy = director_.running() || pending_join_.has_value();
  const std::optional<Announce> local = local_announce(facts, display_name_);
  const Presence::Heard heard = presence_.poll(t, local);
  report_socket_error();
  nat_.poll(cpu, t, heard.rendezvous, presence_);
  answer_join_requests(heard.join_requests, facts, local);
  follow_pending_join(t);
  refresh_label(cpu);
  const std::string text = describe(facts, local);
  // The text is built before the lock is taken, so a reader waits only for the assignment.
  std::lock_guard<std::mutex> hold(status_lock_);
  status_ = text;
}

void Coordinator::answer_join_requests(const std::vector<uint64_t>& ids, const LocalFacts& facts,
                                       const std::optional<Announce>& local) {
  if (ids.empty()) return;
  if (director_.hosting()) {
    // Waiting copies repeat their request, so joiners_ is a set and only a new id raises the
    // number. With a base of 1 and one joiner known, a second id makes the lobby wait for 3.
    const size_t before = joiners_.size();
    joiners_.insert(ids.begin(), ids.end());
    if (joiners_.size() == before) return;
    director_.expect_players(uint32_t(joiners_.size()) + base_players_);
    vd_log_info("lan: %zu more player(s) asked to join; the lobby now waits for %u", joiners_.size() - before,
                director_.expected_players());
    return;
  }
  if (local) {
    // A network game counts the players already in it; otherwise this player is the only one. Ids
    // A, A and B are two distinct joiners, so a base of 1 gives a total of 3.
    const uint32_t base = local->state == kStateNetworkGame ? facts.session_players : 1;
    const std::set<uint64_t> distinct(ids.begin(), ids.end());
    const uint32_t total = base + uint32_t(distinct.size());
    // When the director declines, nothing is stored, so a repeated request is treated as new.
    if (!director_.request(SessionDirector::kHost, total)) return;
    base_players_ = base;
    joiners_ = distinct;
    vd_log_info("lan: %zu player(s) asked to join; re-forming this %s as a LAN lobby for %u", distinct.size(),
                state_name(local->state), total);
    return;
  }
  vd_log_info("lan: a join request arrived while this game is not joinable; ignored");
}

const Peer* Coordinator::joinable_peer() const {
  for (const Peer& p : presence_.peers().peers())
    if (p.announce.players < kJoinablePlayersBelow) return &p;
  return nullptr;
}

// Looks the peer up afresh, as the game on the menu row may have gone since it was drawn. Setting
// next_request_ to the last poll's time makes the first request due at the next poll.
void Coordinator::join_chosen() {
  const Peer* p = joinable_peer();
  if (!p) {
    vd_log_info("lan: Join chosen, but no LAN game is announced any more");
    return;
  }
  pending_join_ = Host{p->id, p->announce.name};
  requests_enabled_ = true;
  pending_since_ = last_poll_;
  next_request_ = last_poll_;
  vd_log_info("lan: joining \"%s\" (%s)", p->announce.name.c_str(), state_name(p->announce.state));
}

void Coordinator::follow_pending_join(double t) {
  if (!pending_join_) return;
  const Peer* host = presence_.peers().find(pending_join_->id);
  if (host && host->announce.state == kStateLobby) {
    // If the director declines, the join stays pending and is tried again at each poll while the
    // lobby is announced.
    if (director_.request(SessionDirector::kJoin, 0)) {
      vd_log_info("lan: \"%s\" has its lobby open; joining", pending_join_->name.c_str());
      joined_host_ = pending_join_;
      pending_join_.reset();
    }
    return;
  }
  // Reached only while the host shows no open lobby. A wait of exactly 90 s still goes on;
  // anything longer gives up.
  if (t - pending_since_ > kJoinAbandonSeconds) {
    vd_log_error("lan: \"%s\" did not open its lobby within %.0f s; the join is abandoned",
                 pending_join_->name.c_str(), kJoinAbandonSeconds);
    pending_join_.reset();
    return;
  }
  if (requests_enabled_ && t >= next_request_) {
    next_request_ = t + kJoinRequestEverySeconds;
    presence_.request_join(pending_join_->id);
  }
}

// Acts only when the session has no players. The facts are copied into end before the role and the
// choice flag are cleared, so one session's end does not colour the next.
void Coordinator::follow_lost_host(const LocalFacts& facts, double t) {
  if (facts.session_players != 0) return;
  SessionEnd end;
  end.map = facts.map;
  end.was_client = role_ == 2;
  end.had_host = joined_host_.has_value();
  end.busy = pending_join_.has_value() || director_.running();
  end.left_by_choice = left_by_choice_;
  if (left_by_choice_ && role_ == 2 && joined_host_)
    vd_log_info("lan: left \"%s\" by choice; not rejoining", joined_host_->name.c_str());
  role_ = 0;
  left_by_choice_ = false;
  if (!should_follow_host(end)) return;
  // Relies on should_follow_host accepting only an end with had_host set, since joined_host_ is
  // read just below. Requests stay off: this copy waits for the host's next lobby and does not ask
  // for one.
  pending_join_ = joined_host_;
  requests_enabled_ = false;
  pending_since_ = t;
  vd_log_info("lan: lost \"%s\" mid-game; rejoining when its lobby opens", joined_host_->name.c_str());
}

void Coordinator::refresh_label(X86pCpu* cpu) {
  if (pending_join_) join_label_ = "Joining " + pending_join_->name + "...";
  else if (const Peer* p = joinable_peer()) join_label_ = "Join " + p->announce.name;
  else join_label_.clear();
  // Compared with the label last put on the menu, which is updated only while the main menu is
  // active. A change made during play therefore stays outstanding until the player is back there.
  if (join_label_ == applied_label_) return;
  if (director_.game().active_menu(cpu) != "main") return;  // tried again at the next poll
  applied_label_ = join_label_;
  director_.game().refresh_main_menu(cpu);
}

std::string Coordinator::describe(const LocalFacts& facts, const std::optional<Announce>& local) const {
  std::string s = "presence: ";
  s += local ? state_name(local->state) : "not announced";
  s += "; " + std::to_string(presence_.peers().peers().size()) + " LAN game(s) heard";
  if (!join_label_.empty()) s += "; row \"" + join_label_ + "\"";
  s += "\nfacts: map \"" + facts.map + "\", client " + (facts.client ? "1" : "0") + ", session players " +
       std::to_string(facts.session_players);
  return s;
}

// Must run while the session still has its players, hence before the game's own exit code. With no
// session there is nothing to leave and the flag stays as it is.
void Coordinator::left_by_choice(X86pCpu* cpu) {
  if (director_.game().player_count(cpu) != 0) left_by_choice_ = true;
}

Coordinator& coordinator() {
  // Never deleted, so threads that still run while the process exits do not meet a destroyed
  // object.
  static Coordinator* c = new Coordinator(session_director());
  return *c;
}

// --- The game's routines ---

void nat_begin_override(X86pCpu* cpu) { coordinator().nat().begin(cpu); }
void nat_cancel_override(X86pCpu* cpu) { coordinator().nat().cancel(cpu); }

namespace {
bool g_login_logged = false;
}

void peer_login_reset_for_tests() { g_login_logged = false; }

// Calls the game's callback before returning, so the login has already succeeded when the caller
// goes on. The second argument is not used, and without a callback the routine just returns.
void peer_login_override(X86pCpu* cpu) {
  const uint32_t peer = read_word(cpu->esp + 4), callback = read_word(cpu->esp + 12),
                 user_data = read_word(cpu->esp + 16);
  if (!g_login_logged) {
    g_login_logged = true;
    vd_log_info("lan login: the online service's peer login is not attempted; the connect completes through the "
                "game's callback 0x%08x as a success, for LAN play",
                callback);
  }
  if (callback) {
    const uint32_t args[4] = {peer, 1, 0, user_data};
    GuestCall::cdecl_call(cpu, callback, 4, args);
  }
  cpu->esp += 4;
}

void main_menu_exit_script(X86pCpu* cpu) {
  // The choice is noted first, as the game's own body may end the session and take the player
  // count with it.
  coordinator().left_by_choice(cpu);
  x86_guest_body(cpu, "Vordo.exe", kMainMenuExit);
}

namespace {
// Runs during static initialization and only stores function pointers; the coordinator itself is
// built at its first use.
[[maybe_unused]] const int g_registered = [] {
  x86_register_override("Vordo.exe", kNatBegin, nat_begin_override);
  x86_register_override("Vordo.exe", kNatCancel, nat_cancel_override);
  x86_register_override("Vordo.exe", kPeerLogin, peer_login_override);
  x86_register_override("Vordo.exe", kMainMenuExit, main_menu_exit_script);
  return 4;
}();
}  // namespace

}  // namespace vd::lan

// --- Entry points of the control pump and the game bridges ---

namespace vd::native {

void lan_session_poll(X86pCpu* cpu, double t) {
  if (cpu) vd::lan::coordinator().poll(cpu, t);
}

void lan_session_map_loaded(uint32_t loader, int succeeded) {
  if (!succeeded || !loader) return;
  char name[vd::lan::kMapNameMax + 1] = {};
  // Reads byte by byte so that nothing past the terminator is touched, and an unreadable byte ends
  // the name. The buffer has one zeroed byte more than the loop can fill, so a name of 128
  // characters is still terminated.
  for (size_t i = 0; i < vd::lan::kMapNameMax; ++i) {
    if (guest_memory_try_read(loader + vd::lan::kMapNameOffset + uint32_t(i), &name[i], 1) != 1) name[i] = 0;
    if (!name[i]) break;
  }
  vd::lan::coordinator().map_loaded(name);
}

// The pointer is into the coordinator's own string, so it holds only until the label next changes.
const char* lan_session_join_label() { return vd::lan::coordinator().join_label(); }

void lan_join_command(X86pCpu* cpu) {
  vd::lan::coordinator().join_chosen();
  if (cpu) cpu->esp += 4;
}

}  // namespace vd::native
