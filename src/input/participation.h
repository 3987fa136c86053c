// Player participation: the first player joins as soon as it can play, another player who
// can play joins by pressing its start button, a player who can no longer play leaves. The
// decisions go to the game's participation manager through its own virtual methods,
// translated to the game's players through the pad manager's seat table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/settings.h"

struct X86pCpu;

namespace vd::input {

// Each mask holds host players 0..3 in its low four bits.
struct PlayerParticipationPolicy {
  uint8_t eligible;
  uint8_t start_held;
  uint8_t join_pending;
  uint8_t leave_pending;
  uint8_t configured;
};

struct PlayerSeatMap {
  int32_t seat[4];      // the controller seat of each of the game's players
  uint32_t local_mask;  // bit s: seat s is a local controller
};

void player_participation_policy_init(PlayerParticipationPolicy* policy);
void player_participation_policy_configure(PlayerParticipationPolicy* policy, uint8_t eligible);
void player_participation_policy_note_start(PlayerParticipationPolicy* policy, unsigned player, int pressed);
// (leave pending & ~eligible) << 8 | (join pending & eligible); both pending masks cleared.
uint32_t player_participation_policy_consume(PlayerParticipationPolicy* policy);

// The process's policy, null until the first participation step made it.
PlayerParticipationPolicy* player_participation_policy();
// A start press or release of a host player, for the process's policy when it is made.
void player_participation_note_start(unsigned player, int pressed);

void read_seat_map(PlayerSeatMap* map, X86pCpu* cpu);
uint32_t player_seats_to_players(const PlayerSeatMap* map, uint32_t seat_mask);
uint32_t player_seats_governed(const PlayerSeatMap* map);

void sync_participation(X86pCpu* cpu, const vd::config::Settings* settings, const int keyboards[4]);
void player_participation_apply(X86pCpu* cpu, uint32_t join, uint32_t leave);
void player_participation_enforce_eligibility(X86pCpu* cpu, uint32_t eligible);
void apply_to_manager(X86pCpu* cpu, uint32_t manager, const PlayerSeatMap* map, uint32_t join_players,
                      uint32_t leave_players);
size_t player_participation_probe_report(X86pCpu* cpu, char* buffer, size_t size);

// Forgets the policy (tests only).
void participation_reset_for_tests();

}  // namespace vd::input
