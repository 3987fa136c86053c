// Players and the game's binding table: pad and keyboard resolution per player, the rewrite
// of the game's binding rows through its own binding routine, transient assignments, the
// pad notes and the queries of the overlay and the prompt glyphs.
#include "input/players.h"

#include <cstdio>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "input/controller_slots.h"
#include "input/game_addresses.h"
#include "input/host_pads.h"
#include "input/input_services.h"
#include "input/participation.h"
#include "tarsel/log.h"

using vd::config::Settings;

namespace vd::native {

// Resolves which pad and keyboard profile each of four players owns and publishes the result into
// the game's binding table through the game's own routine. player_input_sync is the centre: it
// saves the game's keyboard bindings once, claims pads for transient assignments and then for
// settings, and rewrites the rows when something changed. It also drives the participation step,
// changed or not. The outcome is kept in g_state, which the pad notes, keyboard notes and
// ownership queries read; those queries report no pad until the first publication. The tables here
// tie binding rows to pad codes and labels.
const XboxDefault DEFAULTS[22] = {
    {0, 4},   {1, 3},   {2, 2},   {3, 1},   {4, 21},  {5, 22},  {6, 24},  {7, 23},  {8, 6},   {9, 5},   {10, 26},
    {12, 20}, {13, 19}, {14, 18}, {15, 17}, {16, 30}, {17, 28}, {18, 27}, {19, 10}, {20, 9},  {21, 8},  {22, 7},
};

const XboxDefault* xbox_default_bindings(unsigned* count) {
  if (count) *count = 22;
  return DEFAULTS;
}

}  // namespace vd::native

namespace vd::input {

// The position in this table is the game's binding row number, so the order must not change: row
// 17, "Pause", is the one whose key and button feed participation.
const BindingRow ROWS[42] = {
    {"Forward", "Move Forward"},       {"Backward", "Move Backward"},   {"MoveLeft", "Move Left"},
    {"MoveRight", "Move Right"},       {"LowAttack", "Attack / Power 1"}, {"HighAttack", "Smash / Power 2"},
    {"Jump", "Jump / Xtreme"},         {"Guard", "Use / Boost"},        {"Power", "Use Powers"},
    {"Ally", "Energy Pack"},           {"TargetLock", "Health Pack"},   {"Solo", "Call Allies"},
    {"NextHero", "Chr.Up"},            {"PreviousHero", "Chr. Down"},   {"DecreaseHeroAggr", "Chr. Left"},
    {"IncreaseHeroAggr", "Chr. Right"}, {"MapToggle", "Map Toggle"},    {"Pause", "Start / Pause"},
    {"Stats", "Stats Menu"},           {"CameraUp", "Camera Up"},       {"CameraDown", "Camera Down"},
    {"CameraLeft", "Camera Left"},     {"CameraRight", "Camera Right"}, {"SreenGrab", "Screenshot"},
    {"Talk", "Talk"},                  {"Walk", "Walk"},                {"SwtHero", "Switch Chr."},
    {"AttackObject", "Attack Obj."},   {"RotateCamera", "Rotate Cam."}, {"BindPower", "Bind Power"},
    {"UseQuickPower", "Quick Power"},  {"QuickPower01", "Power 1"},     {"QuickPower02", "Power 2"},
    {"QuickPower03", "Power 3"},       {"QuickPower04", "Power 4"},     {"QuickPower05", "Power 5"},
    {"QuickPower06", "Power 6"},       {"QuickPower07", "Power 7"},     {"QuickPower08", "Power 8"},
    {"QuickPower09", "Power 9"},       {"QuickPower10", "Power 10"},    {"QuickPower11", "Power 11"},
};

const char* input_binding_row_storage_key(unsigned row) { return row < 42 ? ROWS[row].storage_key : nullptr; }
const char* input_binding_row_display_label(unsigned row) { return row < 42 ? ROWS[row].display_label : nullptr; }

// A player's bindings live in three of the game's controllers: player 1 uses 1, 5 and 13. The
// player number is not checked here; input_bindings_write_player does that before calling.
void input_binding_sets_for_player(unsigned player, unsigned out[3]) {
  out[0] = player;
  out[1] = player + 4;
  out[2] = player + 12;
}

namespace {

// Session-only pad ownership, indexed by player. Pads are remembered by instance guid, not by host
// index, so the index is looked up again at each sync.
TransientAssignment g_assignment[kPlayers];
// The game's original bindings plus the last published settings, pads, slots and keyboards. The
// keyboard notes reach it through detail::player_state.
detail::PlayerState g_state;

void reason_put(char* reason, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void reason_put(char* reason, size_t size, const char* format, ...) {
  // Callers that want no explanation pass a null buffer.
  if (!reason || size == 0) return;
  va_list args;
  va_start(args, format);
  vsnprintf(reason, size, format, args);
  va_end(args);
}

// The pad code of a row's pad binding, 0 when the row has none.
uint32_t default_code(unsigned row) {
  // Row 11 and the rows from 23 up are not in the table and give 0, which player_input_sync turns
  // into an empty pad binding.
  for (const auto& d : vd::native::DEFAULTS)
    if (d.row == row) return d.code;
  return 0;
}

bool pad_guid(int pad, uint8_t guid[16]) {
  static const uint8_t kZero[16] = {};
  return dinput_pad_instance_guid(pad, guid) && memcmp(guid, kZero, 16) != 0;
}

}  // namespace

namespace detail {

PlayerState& player_state() { return g_state; }

// Resolves a row's key from the last published settings, not the live store, so the keyboard notes
// agree with what was written to the game. Device 0 with key 0 means no key.
void player_row_key(int profile, unsigned row, uint32_t* device, uint32_t* key) {
  *device = 0;
  *key = 0;
  if (profile < 0 || profile >= int(vd::config::kKeyboardProfileCount) || row >= 42) return;
  const vd::config::KeyboardProfile& k = g_state.last.profiles[profile];
  // An override with key 0 is a deliberate unbinding and does not fall back to the game's own key.
  // The fallback accepts a base binding only when its device is 1, the keyboard.
  if (k.overridden[row]) {
    *device = k.binding[row] ? 1 : 0;
    *key = k.binding[row];
  } else if (g_state.have_base && g_state.base_device[row] == 1) {
    *device = 1;
    *key = g_state.base_value[row];
  }
}

}  // namespace detail

// --- Binding table ---

uint32_t input_bindings_object_at(unsigned c, char* reason, size_t reason_size) {
  // Filled in first so that the buffer holds valid text on each path; success leaves this text in
  // place.
  reason_put(reason, reason_size, "(no reason recorded)");
  if (c >= game::kControllerCount) {
    reason_put(reason, reason_size, "controller %u does not exist: the game keeps %u", c, game::kControllerCount);
    return 0;
  }
  // The table holds 4-byte pointers to controllers, and the binding object lies inside the
  // controller at a fixed offset.
  uint32_t entry = game::mapped(game::kControllerTable + 4 * c);
  if (!entry) {
    reason_put(reason, reason_size, "Vordo.exe is not mapped, so the binding table has no address yet");
    return 0;
  }
  uint32_t controller = 0;
  if (!game::read32(entry, &controller) || controller == 0) {
    reason_put(reason, reason_size,
               "the game has not constructed controller %u yet ([0x%08x] is 0) -- too early, not unbound", c, entry);
    return 0;
  }
  uint32_t object = controller + game::kBindingObject;
  // Checks the whole span of rows at once, so an object is handed out only if all its bindings can
  // be read.
  if (!guest_memory_is_readable(object, game::kBindingRows * game::kBindingRowBytes)) {
    reason_put(reason, reason_size, "controller %u's binding object at 0x%08x is not readable guest memory", c,
               object);
    return 0;
  }
  return object;
}

uint32_t input_bindings_object(char* reason, size_t reason_size) {
  return input_bindings_object_at(0, reason, reason_size);
}

int input_bindings_read(uint32_t object, unsigned row, unsigned slot, uint32_t* device, uint32_t* value) {
  if (!object || row >= game::kBindingRows || slot >= game::kBindingSlots) return 0;
  uint32_t at = object + row * game::kBindingRowBytes + slot * game::kBindingSlotBytes;
  uint32_t d = 0, v = 0;
  // Both words are read before either output is stored, so a failed read leaves the caller's
  // values untouched.
  if (!game::read32(at + game::kBindingDevice, &d) || !game::read32(at + game::kBindingValue, &v)) return 0;
  if (device) *device = d;
  if (value) *value = v;
  return 1;
}

// Goes through the game's routine instead of storing to guest memory directly. Row and slot are
// passed on unchecked, so the caller must keep them in range.
void input_bindings_write(X86pCpu* cpu, uint32_t object, unsigned row, unsigned slot, uint32_t device,
                          uint32_t value) {
  if (!cpu || !object) return;
  uint32_t routine = game::mapped(game::kBindingWrite);
  if (!routine) return;
  game::call_thiscall(cpu, routine, object, {row, slot, device, value});
}

int input_bindings_write_player(X86pCpu* cpu, unsigned player, unsigned row, unsigned slot, uint32_t device,
                                uint32_t value) {
  if (player >= kPlayers) return 0;
  unsigned sets[3];
  input_binding_sets_for_player(player, sets);
  int written = 0;
  for (unsigned c : sets) {
    uint32_t object = input_bindings_object_at(c, nullptr, 0);
    // A controller the game has not constructed yet is skipped; the return value counts the sets
    // that were written, 0 to 3.
    if (!object) continue;
    input_bindings_write(cpu, object, row, slot, device, value);
    ++written;
  }
  return written;
}

int input_binding_row_of_action(X86pCpu* cpu, unsigned action) {
  if (!cpu || action >= game::kActionCount) return -1;
  uint32_t routine = game::mapped(game::kRowOfAction);
  if (!routine) return -1;
  X86pCpu out = game::call_cdecl(cpu, routine, {action});
  // A result outside the table is reported as -1, so callers can use a non-negative result as a
  // row index.
  return out.eax < game::kBindingRows ? int(out.eax) : -1;
}

// --- Sync ---

void player_input_sync(X86pCpu* cpu) {
  if (!cpu) return;
  dinput_pad_refresh();
  detail::PlayerState& s = g_state;
  // The base must be captured before the first write below, because publishing overwrites slot 0
  // and the game's own keys could no longer be read back. If any row fails, have_base stays false
  // and the next sync starts over from row 0.
  if (!s.have_base) {
    uint32_t object = input_bindings_object(nullptr, 0);
    if (!object) return;
    for (unsigned row = 0; row < game::kBindingRows; ++row)
      if (!input_bindings_read(object, row, 0, &s.base_device[row], &s.base_value[row])) return;
    s.have_base = true;
  }
  const Settings& settings = vd::config::settings_store();

  int pad[kPlayers], slot[kPlayers], keyboard[kPlayers];
  bool claimed[kHostPadMax] = {};
  for (unsigned p = 0; p < kPlayers; ++p) pad[p] = -1;
  // Transient assignments claim first and so win over settings. If player 2 holds pad 0
  // transiently and player 0's settings also name pad 0, player 2 gets it and player 0 ends with
  // -1.
  for (unsigned p = 0; p < kPlayers; ++p) {
    if (!g_assignment[p].active) continue;
    int q = controller_instance_resolve(&g_assignment[p].pad);
    if (q >= 0 && q < kHostPadMax && !claimed[q]) {
      pad[p] = q;
      claimed[q] = true;
    }
  }
  for (unsigned p = 0; p < kPlayers; ++p) {
    // A player with a transient assignment does not fall back to the configured controller, even
    // when the assigned pad did not resolve.
    if (g_assignment[p].active) continue;
    int q = dinput_pad_for_persistent_id(vd::config::settings_player_controller(&settings, p));
    if (q >= 0 && q < kHostPadMax && !claimed[q]) {
      pad[p] = q;
      claimed[q] = true;
    }
  }
  for (unsigned p = 0; p < kPlayers; ++p) {
    // A pad may be owned before the game has a slot for it. The slot is then -1, and its later
    // arrival makes the comparison below fail and triggers a rewrite.
    slot[p] = pad[p] >= 0 ? dinput8_controller_slot_for_host_pad(pad[p]) : -1;
    keyboard[p] = vd::config::settings_player_keyboard(&settings, p);
    // Player 0 keeps its keyboard beside a transient pad; the other players give theirs up.
    if (p > 0 && g_assignment[p].active) keyboard[p] = -1;
  }

  // Compares raw bytes, padding included. This works because the copies below are made with
  // memcpy, which carries the padding along.
  bool same = s.have_last && memcmp(&settings, &s.last, sizeof settings) == 0 &&
              memcmp(pad, s.pad, sizeof pad) == 0 && memcmp(slot, s.slot, sizeof slot) == 0 &&
              memcmp(keyboard, s.keyboard, sizeof keyboard) == 0;
  if (same) {
    // Participation still has to run when no binding changed, since start presses and the
    // manager's state move independently of ownership.
    sync_participation(cpu, &settings, keyboard);
    return;
  }

  for (unsigned p = 0; p < kPlayers; ++p) {
    // Releases start for a player whose device changed: later notes follow the new device, so the
    // old one's release might not arrive and the held bit would block the next join.
    if (s.have_last && (pad[p] != s.pad[p] || keyboard[p] != s.keyboard[p])) player_participation_note_start(p, 0);
    const int profile = keyboard[p];
    for (unsigned row = 0; row < game::kBindingRows; ++row) {
      uint32_t kd = 0, kv = 0;
      // Without a profile both values stay 0, which clears the player's keyboard bindings in slot
      // 0.
      if (profile >= 0 && profile < int(vd::config::kKeyboardProfileCount)) {
        const vd::config::KeyboardProfile& k = settings.profiles[profile];
        if (k.overridden[row]) {
          kd = k.binding[row] ? 1 : 0;
          kv = k.binding[row];
        } else {
          kd = s.base_device[row];
          kv = s.base_value[row];
        }
      }
      input_bindings_write_player(cpu, p, row, 0, kd, kv);
      uint32_t code = default_code(row);
      uint32_t pd = 0, pv = 0;
      if (slot[p] >= 0 && code != 0) {
        // Pad devices are numbered from 3 in the binding table. For game slot 1, row 4 is written
        // as device 4 with code 21; without a game slot or a code the binding is cleared.
        pd = uint32_t(slot[p]) + 3;
        pv = code;
      }
      input_bindings_write_player(cpu, p, row, 1, pd, pv);
    }
    // With just one kind of device the active source is forced. With both, the last used one is
    // kept.
    if (pad[p] >= 0 && keyboard[p] < 0) s.source_gamepad[p] = 1;
    if (pad[p] < 0 && keyboard[p] >= 0) s.source_gamepad[p] = 0;
  }

  memcpy(&s.last, &settings, sizeof settings);
  memcpy(s.pad, pad, sizeof pad);
  memcpy(s.slot, slot, sizeof slot);
  memcpy(s.keyboard, keyboard, sizeof keyboard);
  s.have_last = true;

  sync_participation(cpu, &settings, keyboard);
  vd_log_info("PLAYER-INPUT: published resolved ownership for four players (host pads %d,%d,%d,%d; guest slots "
              "%d,%d,%d,%d); each physical pad is claimed by at most one player.\n",
              pad[0], pad[1], pad[2], pad[3], slot[0], slot[1], slot[2], slot[3]);
}

// --- Pad notes ---

void player_input_note_gamepad_activity(int pad) {
  if (!g_state.have_last || pad < 0) return;
  // Requires a game slot, because a pad the game cannot see must not become the active source. The
  // keyboard notes switch the flag back.
  for (unsigned p = 0; p < kPlayers; ++p)
    if (g_state.pad[p] == pad && g_state.slot[p] >= 0) g_state.source_gamepad[p] = 1;
}

void player_input_note_gamepad_state(int pad, const uint8_t* state, uint32_t length) {
  // The start button: the pad code of row 17's pad binding, as its button byte.
  constexpr uint32_t kStartByte = 48 + (28 - 21);
  // The start byte is 48 + 7 = 55, so a state must be at least 56 bytes long to contain it.
  if (!state || length <= kStartByte || !g_state.have_last || pad < 0) return;
  // Passes on the button's level at each read and leaves edge detection to the policy. Unlike the
  // activity note it asks for no game slot, so such a pad's press still counts.
  for (unsigned p = 0; p < kPlayers; ++p)
    if (g_state.pad[p] == pad) player_participation_note_start(p, (state[kStartByte] & 0x80) ? 1 : 0);
}

// --- Queries ---

int player_input_uses_gamepad(unsigned player) {
  if (player >= kPlayers || !g_state.have_last || g_state.slot[player] < 0) return 0;
  // A player without a keyboard uses the pad by default; otherwise the device used last decides.
  return g_state.keyboard[player] < 0 || g_state.source_gamepad[player];
}

int player_input_pad_is_active_source(int pad) {
  if (!g_state.have_last || pad < 0) return 0;
  // Returning at the first match is enough, because sync lets at most one player claim a pad.
  for (unsigned p = 0; p < kPlayers; ++p)
    if (g_state.pad[p] == pad && g_state.slot[p] >= 0) return g_state.keyboard[p] < 0 || g_state.source_gamepad[p];
  return 0;
}

int player_input_resolved_pad(unsigned player) {
  return player < kPlayers && g_state.have_last ? g_state.pad[player] : -1;
}

// Returns the binding the game had before the first publication, not the one now in its table.
int player_input_game_keyboard_binding(unsigned row, uint32_t* device, uint32_t* value) {
  if (!g_state.have_base || row >= game::kBindingRows || !device || !value) return 0;
  *device = g_state.base_device[row];
  *value = g_state.base_value[row];
  return 1;
}

// --- Transient assignments ---

int transient_controller_assign(int pad, unsigned player) {
  uint8_t guid[16];
  if (player >= kPlayers || !pad_guid(pad, guid)) return 0;
  // Copied before the loop, which may clear this very entry, so that the swap at the end still has
  // the old pad.
  TransientAssignment previous = g_assignment[player];
  int holder = -1;
  for (unsigned q = 0; q < kPlayers; ++q) {
    if (g_assignment[q].active && controller_instance_matches(&g_assignment[q].pad, guid)) {
      g_assignment[q] = {};
      holder = int(q);
    }
  }
  TransientAssignment& a = g_assignment[player];
  a = {};
  a.active = 1;
  controller_instance_bind(&a.pad, guid);
  const char* id = dinput_pad_persistent_id(pad);
  snprintf(a.persistent_id, sizeof a.persistent_id, "%s", id && *id ? id : "session-controller");
  // Swaps pads when the new one belonged to someone else. If player 0 has pad A, player 1 has pad
  // B, and B is assigned to player 0, player 1 receives A. If nobody held the pad, the previous
  // assignment is simply dropped.
  if (previous.active && holder >= 0 && holder != int(player)) g_assignment[holder] = previous;
  return 1;
}

int transient_controller_move(unsigned from, unsigned to) {
  // The target must be free, so a move never displaces another player; moving a player onto itself
  // also fails.
  if (from >= kPlayers || to >= kPlayers || !g_assignment[from].active || g_assignment[to].active) return 0;
  g_assignment[to] = g_assignment[from];
  g_assignment[from] = {};
  return 1;
}

void transient_controller_clear_player(unsigned player) {
  if (player < kPlayers) g_assignment[player] = {};
}

void transient_controller_reset() {
  for (auto& a : g_assignment) a = {};
}

int transient_controller_has_assignment(unsigned player) { return player < kPlayers && g_assignment[player].active; }

int transient_controller_resolve(unsigned player) {
  // A result of -1 can mean no assignment or one whose pad does not resolve;
  // transient_controller_has_assignment tells the two apart.
  if (!transient_controller_has_assignment(player)) return -1;
  return controller_instance_resolve(&g_assignment[player].pad);
}

int transient_controller_player_for_pad(int pad) {
  uint8_t guid[16];
  if (!pad_guid(pad, guid)) return -1;
  // Matches by guid, so it finds the owner even if the pad's host index differs from the one it
  // was assigned under.
  for (unsigned p = 0; p < kPlayers; ++p)
    if (g_assignment[p].active && controller_instance_matches(&g_assignment[p].pad, guid)) return int(p);
  return -1;
}

const char* transient_controller_id(unsigned player) {
  // The pointer refers to the assignment table itself, so its text changes when the player is
  // reassigned or cleared.
  return transient_controller_has_assignment(player) ? g_assignment[player].persistent_id : nullptr;
}

void players_reset_for_tests() {
  transient_controller_reset();
  g_state = {};
}

}  // namespace vd::input
