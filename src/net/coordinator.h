// The LAN coordinator: once per guest input poll it announces the local game through
// presence, listens to the other copies on the local network, re-forms a running campaign
// as a LAN lobby when others ask to join, joins an announced game from the main menu's
// LAN row, follows a host lost in mid-game back into its next lobby, answers the game's NAT
// negotiation through presence rendezvous, and keeps the status text of the control
// console's /lan route. The game's online peer login completes locally as a success.
//
// Everything runs on the guest thread (the input poll and the overridden routines) but the
// status text, which the control server thread reads under its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/presence.h"
#include "net/session_director.h"

struct X86pCpu;

namespace vd::lan {

inline constexpr uint16_t kPresencePort = 5166;
inline constexpr double kJoinAbandonSeconds = 90.0;
inline constexpr double kJoinRequestEverySeconds = 2.0;
inline constexpr uint8_t kJoinablePlayersBelow = 4;

// The game's NAT negotiations in flight, answered through presence rendezvous.
class NatNegotiation {
 public:
  struct Begun {
    uint32_t cookie;
    uint8_t side;
    vd::net::presence::Endpoint local;
  };
  struct GameSide {
    uint32_t socket;
    uint32_t callback;
    uint32_t user_data;
  };
  // This machine's IPv4 addresses (network order) for a socket bound to any address: the
  // count written (the host socket layer's unless a test sets its own).
  typedef int (*AddressSource)(uint32_t* addresses, int capacity);

  // The overridden begin: EAX 0 begun, 2 not.
  void begin(X86pCpu* cpu);
  void cancel(X86pCpu* cpu);
  // Pairings started, rendezvous heard and sent, outcomes completed (the game's callback
  // called outside the mutex).
  void poll(X86pCpu* cpu, double t, const std::vector<vd::net::presence::Rendezvous>& received,
            vd::net::presence::Presence& presence);

  void address_source_set_for_tests(AddressSource source) { addresses_ = source; }
  size_t negotiations();

 private:
  void complete(X86pCpu* cpu, const vd::net::presence::RendezvousTable::Outcome& outcome, const GameSide& side);

  std::mutex mutex_;
  std::vector<Begun> begun_;
  std::map<uint32_t, GameSide> sides_;
  vd::net::presence::RendezvousTable table_;
  AddressSource addresses_ = nullptr;
};

// How presence is to run: read from the runtime variables lan.presence, lan.port and
// lan.broadcast unless a test gives its own.
struct PresenceSettings {
  bool on = true;
  uint16_t port = kPresencePort;
  uint32_t destination = 0xFFFFFFFF;  // host order
};
PresenceSettings presence_settings_from_runtime();

class Coordinator {
 public:
  struct Host {
    uint64_t id = 0;
    std::string name;
  };

  // The director it drives; the peer id from the system's random source unless given.
  explicit Coordinator(SessionDirector& director, std::optional<uint64_t> peer_id = std::nullopt);

  void poll(X86pCpu* cpu, double t);
  void join_chosen();
  void left_by_choice(X86pCpu* cpu);
  void map_loaded(const std::string& map) { map_ = map; }
  std::string status();
  // The main menu's LAN row, null while there is nothing to join.
  const char* join_label() const { return join_label_.empty() ? nullptr : join_label_.c_str(); }

  vd::net::presence::Presence& presence() { return presence_; }
  NatNegotiation& nat() { return nat_; }
  SessionDirector& director() { return director_; }
  const std::optional<Host>& pending_join() const { return pending_join_; }
  const std::optional<Host>& joined_host() const { return joined_host_; }
  bool requests_enabled() const { return requests_enabled_; }

  std::function<PresenceSettings()> settings = presence_settings_from_runtime;
  // The machine's host name (or the game's title) unless a test gives its own.
  std::function<std::string()> host_name;

 private:
  void start_presence();
  void report_socket_error();
  void answer_join_requests(const std::vector<uint64_t>& ids, const vd::net::presence::LocalFacts& facts,
                            const std::optional<vd::net::presence::Announce>& local);
  void follow_pending_join(double t);
  void follow_lost_host(const vd::net::presence::LocalFacts& facts, double t);
  void refresh_label(X86pCpu* cpu);
  std::string describe(const vd::net::presence::LocalFacts& facts,
                       const std::optional<vd::net::presence::Announce>& local) const;
  const vd::net::presence::Peer* joinable_peer() const;

  vd::net::presence::Presence presence_;
  NatNegotiation nat_;
  SessionDirector& director_;
  std::string display_name_;
  std::string map_;
  uint8_t role_ = 0;  // 0 none, 1 host, 2 client
  bool presence_started_ = false;
  double last_poll_ = 0;
  std::optional<Host> pending_join_;
  bool requests_enabled_ = false;
  double pending_since_ = 0;
  double next_request_ = 0;
  std::set<uint64_t> joiners_;
  uint32_t base_players_ = 0;
  std::optional<Host> joined_host_;
  bool left_by_choice_ = false;
  std::string join_label_;
  std::string applied_label_;
  std::string reported_error_;
  std::mutex status_lock_;
  std::string status_ = "presence not started";
};

// The process's coordinator, driving the process's director.
Coordinator& coordinator();

// The overridden routines of the game (registered at start-up; exposed for tests).
void nat_begin_override(X86pCpu* cpu);
void nat_cancel_override(X86pCpu* cpu);
void peer_login_override(X86pCpu* cpu);
void main_menu_exit_script(X86pCpu* cpu);
// Forgets that the login was logged (tests).
void peer_login_reset_for_tests();

}  // namespace vd::lan
