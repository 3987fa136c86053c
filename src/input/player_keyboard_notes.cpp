// The players' note of each keyboard read: which keyboard players last used the keyboard,
// and new presses of their start keys for participation. In a file of its own, so that a
// test of the keyboard read can stand in for it.
#include <cstring>

#include "input/input_services.h"
#include "input/participation.h"
#include "input/players.h"

namespace vd::input {

namespace {
constexpr unsigned kStartRow = 17;  // "Pause"
}

void player_input_note_keyboard_state(const uint8_t* state, uint32_t length) {
  detail::PlayerState& s = detail::player_state();
  if (!s.have_last || !state) return;
  for (unsigned p = 0; p < kPlayers; ++p) {
    if (s.keyboard[p] < 0) continue;
    for (unsigned row = 0; row < 42; ++row) {
      uint32_t device, key;
      detail::player_row_key(s.keyboard[p], row, &device, &key);
      if (device == 1 && key != 0 && key < length && (state[key] & 0x80)) {
        s.source_gamepad[p] = 0;
        break;
      }
    }
  }
  if (player_participation_policy()) {
    uint32_t device[kPlayers] = {}, key[kPlayers] = {};
    for (unsigned p = 0; p < kPlayers; ++p)
      if (s.keyboard[p] >= 0) detail::player_row_key(s.keyboard[p], kStartRow, &device[p], &key[p]);
    for (unsigned p = 0; p < kPlayers; ++p) {
      if (s.keyboard[p] < 0 || device[p] != 1 || key[p] >= length || key[p] >= 256) continue;
      bool down = state[key[p]] & 0x80;
      if (!down) {
        player_participation_note_start(p, 0);
        continue;
      }
      if (s.last_keyboard_state[key[p]] & 0x80) continue;  // held
      bool shared = false;
      for (unsigned q = 0; q < kPlayers; ++q)
        if (q != p && s.keyboard[q] >= 0 && device[q] == 1 && key[q] == key[p]) shared = true;
      if (!shared) player_participation_note_start(p, 1);
    }
  }
  uint32_t keep = length < 256 ? length : 256;
  memcpy(s.last_keyboard_state, state, keep);
}

}  // namespace vd::input
