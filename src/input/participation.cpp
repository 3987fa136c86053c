// Player participation: the policy over the host's four players, the pad manager's seat
// table and the calls into the game's participation manager.
#include "input/participation.h"

#include <cstring>

#include "cpu/cpu.h"
#include "input/game_addresses.h"
#include "input/players.h"
#include "input/text_put.h"
#include "tarsel/log.h"

namespace vd::input {

namespace {

// Turns start presses and device availability into join and leave calls on the game's own
// participation manager. Presses only set bits in g_participation; sync_participation then works
// out who is eligible, configures the policy, consumes the pending bits, applies them and finally
// enforces eligibility. The policy's masks count host players, which are taken as controller
// seats, so both apply steps translate them through a freshly read seat map before changing the
// manager. Guest pointers are fetched anew for each step, and a zero pointer means that step does
// nothing.
PlayerParticipationPolicy g_participation;
bool g_have_participation = false;

// The participation manager, or 0 when the game has none (or no vtable) yet.
uint32_t participation_manager(X86pCpu* cpu) {
  uint32_t routine = game::mapped(game::kParticipationManager);
  if (!cpu || !routine) return 0;
  uint32_t manager = game::call_cdecl(cpu, routine, {}).eax;
  uint32_t vtable = 0;
  if (!manager || !game::read32(manager, &vtable) || !vtable) return 0;
  return manager;
}

// Virtual method at `offset` of the object's vtable; 0 when unreadable.
uint32_t method(uint32_t object, uint32_t offset) {
  uint32_t vtable = 0, fn = 0;
  if (!game::read32(object, &vtable) || !vtable || !game::read32(vtable + offset, &fn)) return 0;
  return fn;
}

uint32_t pad_manager(X86pCpu* cpu) {
  uint32_t routine = game::mapped(game::kPadManager);
  return cpu && routine ? game::call_cdecl(cpu, routine, {}).eax : 0;
}

bool is_active(X86pCpu* cpu, uint32_t manager, uint32_t player) {
  uint32_t fn = method(manager, game::kPartIsActive);
  // The result is a bool in the low byte of EAX, so the upper bits are masked off as they may hold
  // leftovers. A method that cannot be read counts as inactive.
  return fn && (game::call_thiscall(cpu, fn, manager, {player}).eax & 0xFF) != 0;
}

}  // namespace

void player_participation_policy_init(PlayerParticipationPolicy* policy) {
  if (policy) *policy = {};
}

void player_participation_policy_configure(PlayerParticipationPolicy* policy, uint8_t eligible) {
  if (!policy) return;
  const uint8_t c = eligible & 0xF, b = policy->eligible;
  const bool was_configured = policy->configured;
  // Drops the held bit of players whose eligibility changed, so a start button already down counts
  // as a new press at its next note. Going from 0b0011 to 0b0101 gives 0b0110, which clears
  // players 1 and 2.
  policy->start_held &= uint8_t(~(c ^ b));
  policy->join_pending &= c;
  if (c != b || !was_configured) {
    // Marks all ineligible players, not just those that changed; the same example gives 0b1010.
    // Those who are not active are skipped later by apply_to_manager.
    policy->leave_pending |= uint8_t(c ^ 0xF);
    // Player 0's join is queued once per gain of eligibility, so an unchanged mask does not queue
    // it again at each sync.
    if ((c & 1) && (!was_configured || !(b & 1))) policy->join_pending |= 1;
  }
  policy->eligible = c;
  policy->configured = 1;
}

void player_participation_policy_note_start(PlayerParticipationPolicy* policy, unsigned player, int pressed) {
  if (!policy || player >= 4) return;
  const uint8_t bit = uint8_t(1u << player);
  if (pressed) {
    // Only the press edge joins, since pad reads note the button's level each time. This test must
    // come before the held bit is set below, or no press would count.
    if (player != 0 && (policy->eligible & bit) && !(policy->start_held & bit)) policy->join_pending |= bit;
    policy->start_held |= bit;
  } else {
    policy->start_held &= uint8_t(~bit);
  }
}

uint32_t player_participation_policy_consume(PlayerParticipationPolicy* policy) {
  if (!policy) return 0;
  // Leaves land in bits 8 to 11 and joins in bits 0 to 3: leave 0b1010 with join 0b0001 gives
  // 0xA01. Masking both with the current eligible bits keeps a player from being in both sets.
  uint32_t r = uint32_t(policy->leave_pending & ~policy->eligible & 0xF) << 8 |
               uint32_t(policy->join_pending & policy->eligible & 0xF);
  policy->join_pending = 0;
  policy->leave_pending = 0;
  return r;
}

PlayerParticipationPolicy* player_participation_policy() { return g_have_participation ? &g_participation : nullptr; }

void player_participation_note_start(unsigned player, int pressed) {
  player_participation_policy_note_start(player_participation_policy(), player, pressed);
}

void read_seat_map(PlayerSeatMap* map, X86pCpu* cpu) {
  if (!map) return;
  *map = {{0, 1, 2, 3}, 0xF};
  uint32_t manager = pad_manager(cpu);
  // Without a pad manager the identity map stands, with all four seats local.
  if (!manager) return;
  map->local_mask = 0;
  uint32_t count = 0;
  game::read32(manager + game::kPadLocalCount, &count);
  for (unsigned i = 0; i < 4; ++i) {
    uint32_t seat = uint32_t(map->seat[i]);
    // A seat that cannot be read keeps its identity value.
    game::read32(manager + game::kPadSeats + 4 * i, &seat);
    map->seat[i] = int32_t(seat);
  }
  // The signed comparison makes a negative count yield no local seats, and remote starts at 1 so
  // that an unreadable flag also leaves the seat out.
  for (unsigned i = 0; i < 4 && int32_t(i) < int32_t(count); ++i) {
    uint8_t remote = 1;
    if (game::read8(manager + game::kPadSeatRemote + i, &remote) && remote == 0) map->local_mask |= 1u << i;
  }
}

// Inverts the map: input bits are seats, output bits are game players. With seats {1, 0, 2, 3} and
// seats 0 and 1 local, seat mask 0x1 matches game player 1 and returns 0x2. A seat number is
// range-checked before it is used as a shift count, and seats that are not local drop out.
uint32_t player_seats_to_players(const PlayerSeatMap* map, uint32_t seat_mask) {
  if (!map) return 0;
  uint32_t seats = seat_mask & map->local_mask, players = 0;
  for (unsigned i = 0; i < 4; ++i)
    if (map->seat[i] >= 0 && map->seat[i] <= 3 && ((seats >> map->seat[i]) & 1u)) players |= 1u << i;
  return players;
}

uint32_t player_seats_governed(const PlayerSeatMap* map) { return player_seats_to_players(map, 0xF); }

void apply_to_manager(X86pCpu* cpu, uint32_t manager, const PlayerSeatMap* map, uint32_t join_players,
                      uint32_t leave_players) {
  if (!cpu || !manager || !map) return;
  bool changed = false;
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t bit = 1u << i;
    if (!((join_players | leave_players) & bit)) continue;
    // The manager's current state picks the call, so a repeated request does nothing: an active
    // player is not added again, nor an inactive one removed.
    bool active = is_active(cpu, manager, i);
    uint32_t fn = 0;
    if (active && (leave_players & bit))
      fn = method(manager, game::kPartRemove);
    else if (!active && (join_players & bit))
      fn = method(manager, game::kPartAdd);
    if (!fn) continue;
    game::call_thiscall(cpu, fn, manager, {i});
    changed = true;
  }
  if (!changed) return;
  // Runs once after the whole batch of adds and removes, and not at all when none was called.
  if (uint32_t fn = method(manager, game::kPartReconcile)) game::call_thiscall(cpu, fn, manager, {});
  vd_log_info(
      "PLAYER-PARTICIPATION: retail reconcile; game players join=0x%02x leave=0x%02x; player->controller %d "
      "%d %d %d, local controllers 0x%x.\n",
      join_players, leave_players, map->seat[0], map->seat[1], map->seat[2], map->seat[3], map->local_mask);
}

void player_participation_apply(X86pCpu* cpu, uint32_t join, uint32_t leave) {
  if ((join == 0 && leave == 0) || !cpu) return;
  uint32_t manager = participation_manager(cpu);
  if (!manager) return;
  PlayerSeatMap map;
  read_seat_map(&map, cpu);
  apply_to_manager(cpu, manager, &map, player_seats_to_players(&map, join), player_seats_to_players(&map, leave));
}

// Works from the manager's live state instead of the pending bits, so it also removes an active
// player whom no queued leave covers.
void player_participation_enforce_eligibility(X86pCpu* cpu, uint32_t eligible) {
  uint32_t manager = participation_manager(cpu);
  if (!manager) return;
  PlayerSeatMap map;
  read_seat_map(&map, cpu);
  // Game players at a local seat that is not eligible. With the identity map and eligible 0x5 this
  // is 0xF & ~0x5 = 0xA; players at remote seats are left alone.
  uint32_t candidates = player_seats_governed(&map) & ~player_seats_to_players(&map, eligible);
  uint32_t leave = 0;
  for (uint32_t i = 0; i < 4; ++i)
    if ((candidates >> i & 1u) && is_active(cpu, manager, i)) leave |= 1u << i;
  if (leave) apply_to_manager(cpu, manager, &map, 0, leave);
}

void sync_participation(X86pCpu* cpu, const vd::config::Settings* settings, const int keyboards[4]) {
  if (!g_have_participation) {
    player_participation_policy_init(&g_participation);
    g_have_participation = true;
  }
  uint8_t eligible = 0;
  for (unsigned p = 0; p < 4; ++p) {
    // A transient assignment or a configured controller is enough by itself; whether its pad
    // resolves at the moment is not asked here.
    bool can_play = (keyboards && keyboards[p] >= 0) || transient_controller_has_assignment(p) ||
                    (settings && vd::config::settings_player_controller(settings, p) != nullptr);
    if (can_play) eligible |= uint8_t(1u << p);
  }
  player_participation_policy_configure(&g_participation, eligible);
  // Must follow configure, because consume masks the pending bits with the eligible set stored
  // there.
  uint32_t r = player_participation_policy_consume(&g_participation);
  player_participation_apply(cpu, r & 0xFF, (r >> 8) & 0xFF);
  player_participation_enforce_eligibility(cpu, eligible);
}

size_t player_participation_probe_report(X86pCpu* cpu, char* buffer, size_t size) {
  if (!buffer || !cpu || size == 0) return 0;
  size_t at = 0;
  buffer[0] = '\0';
  if (!game::game_mapped()) {
    text_put(buffer, size, &at, "\nretail participation manager: not constructed; joined state unreadable\n");
    text_put(buffer, size, &at, "pad manager: not constructed; no player input state read\n");
    return at;
  }
  if (uint32_t manager = participation_manager(cpu)) {
    uint32_t mask = 0, n = 0;
    for (uint32_t i = 0; i < 4; ++i)
      if (is_active(cpu, manager, i)) mask |= 1u << i, ++n;
    auto state = [&](int i) { return (mask >> i & 1u) ? "active" : "inactive"; };
    text_put(buffer, size, &at,
             "\nretail participation manager 0x%08x: joined mask 0x%x (%u active); P1 %s, P2 %s, P3 %s, P4 %s\n",
             manager, mask, n, state(0), state(1), state(2), state(3));
  } else {
    text_put(buffer, size, &at, "\nretail participation manager: not constructed; joined state unreadable\n");
  }
  uint32_t pads = pad_manager(cpu);
  if (!pads) {
    text_put(buffer, size, &at, "pad manager: not constructed; no player input state read\n");
    return at;
  }
  uint32_t count_fn = method(pads, game::kPadPlayerCount);
  if (!count_fn) {
    text_put(buffer, size, &at, "pad manager 0x%08x: player count unreadable\n", pads);
    return at;
  }
  uint32_t n = game::call_thiscall(cpu, count_fn, pads, {}).eax;
  text_put(buffer, size, &at, "pad manager 0x%08x: %u player input object(s)\n", pads, n);
  uint32_t object_fn = method(pads, game::kPadPlayerObject);
  // Walks at most four players, whatever count the game returned.
  for (uint32_t p = 0; p < (n < 4 ? n : 4); ++p) {
    uint32_t object = object_fn ? game::call_thiscall(cpu, object_fn, pads, {p}).eax : 0;
    if (!object) {
      text_put(buffer, size, &at, "  player %u: no input object\n", p);
      continue;
    }
    uint32_t mask_fn = method(object, game::kPlayerLogicalMask);
    uint32_t mask = mask_fn ? game::call_thiscall(cpu, mask_fn, object, {}).eax : 0;
    text_put(buffer, size, &at, "  player %u object 0x%08x logical mask 0x%08x physical:", p, object, mask);
    unsigned nonzero = 0;
    for (uint32_t k = 0; k < game::kPlayerPhysicalCount; ++k) {
      float v = 0;
      uint32_t bits = 0;
      if (!game::read32(object + game::kPlayerPhysical + 4 * k, &bits)) continue;
      // The guest word holds a float, so its bits are copied over unchanged instead of converted
      // from an integer.
      memcpy(&v, &bits, 4);
      if (v == 0) continue;
      ++nonzero;
      text_put(buffer, size, &at, " [%u]=%.3f", k, double(v));
    }
    text_put(buffer, size, &at, "%s\n", nonzero ? "" : " 0 of 30 floats non-zero");
  }
  return at;
}

void participation_reset_for_tests() {
  g_participation = {};
  g_have_participation = false;
}

}  // namespace vd::input
