// The game's four players: which host pad and keyboard profile each one has (a transient
// assignment of this run, else the settings), the game's binding tables rewritten through
// its own binding routine whenever that changes, each player's last input source and the
// start presses that participation reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/settings.h"
#include "input/controller_instance.h"

struct X86pCpu;

namespace vd::input {

inline constexpr unsigned kPlayers = 4;

struct BindingRow {
  const char* storage_key;
  const char* display_label;
};
extern const BindingRow ROWS[42];
const char* input_binding_row_storage_key(unsigned row);
const char* input_binding_row_display_label(unsigned row);

// The three binding sets of a player: controller objects p, p + 4 and p + 12.
void input_binding_sets_for_player(unsigned player, unsigned out[3]);

// Binding table access (controller object index c, 0..15).
uint32_t input_bindings_object_at(unsigned c, char* reason, size_t reason_size);
uint32_t input_bindings_object(char* reason, size_t reason_size);
int input_bindings_read(uint32_t object, unsigned row, unsigned slot, uint32_t* device, uint32_t* value);
void input_bindings_write(X86pCpu* cpu, uint32_t object, unsigned row, unsigned slot, uint32_t device,
                          uint32_t value);
int input_bindings_write_player(X86pCpu* cpu, unsigned player, unsigned row, unsigned slot, uint32_t device,
                                uint32_t value);
int input_binding_row_of_action(X86pCpu* cpu, unsigned action);

// Players.
void player_input_sync(X86pCpu* cpu);
int player_input_uses_gamepad(unsigned player);
int player_input_pad_is_active_source(int pad);
int player_input_resolved_pad(unsigned player);
int player_input_game_keyboard_binding(unsigned row, uint32_t* device, uint32_t* value);

// Transient assignments of this run.
struct TransientAssignment {
  int32_t active;
  ControllerInstance pad;
  char persistent_id[64];
};
int transient_controller_assign(int pad, unsigned player);
int transient_controller_move(unsigned from, unsigned to);
void transient_controller_clear_player(unsigned player);
void transient_controller_reset();
int transient_controller_has_assignment(unsigned player);
int transient_controller_resolve(unsigned player);
int transient_controller_player_for_pad(int pad);
const char* transient_controller_id(unsigned player);

// Forgets every sync, note and assignment (tests only).
void players_reset_for_tests();

namespace detail {
// What the last sync resolved, shared with the keyboard notes.
struct PlayerState {
  bool have_last;
  vd::config::Settings last;
  int pad[kPlayers];
  int slot[kPlayers];
  int keyboard[kPlayers];
  int source_gamepad[kPlayers];
  uint8_t last_keyboard_state[256];
  bool have_base;
  uint32_t base_device[42];
  uint32_t base_value[42];
};
PlayerState& player_state();
// The key of a row for a keyboard profile: the profile's key when set, else the game's own
// keyboard binding; device 0 or 1.
void player_row_key(int profile, unsigned row, uint32_t* device, uint32_t* key);
}  // namespace detail

}  // namespace vd::input

namespace vd::native {
struct XboxDefault {
  uint8_t row;
  uint8_t code;
};
extern const XboxDefault DEFAULTS[22];
const XboxDefault* xbox_default_bindings(unsigned* count);
}  // namespace vd::native
