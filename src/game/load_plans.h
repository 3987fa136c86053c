// Two pure planners for the main-menu and load-game overrides:
// - the six rows of the main menu once the host adds its Continue and LAN Join rows, and
//   the one-shot continue transaction;
// - the load-game list (the game's save slots in slot order, then the autosaves newest
//   first; at most 15 entries) and its ten-row window.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vd::save {

// Label indexes: 0 "Continue", 1 "new game", 2 "load game", 3 "kestrum", 4 "review",
// 5 "options", 6 "Play Online", 7 the LAN Join label. Command indexes: 0 to 5 the game's six
// rows in their order, 6 Continue, 7 LAN Join.
inline constexpr uint32_t kMenuRows = 6;
inline constexpr uint32_t kLabelContinue = 0, kLabelKestrum = 3, kLabelJoin = 7;
inline constexpr uint32_t kCommandReview = 3, kCommandOnline = 5, kCommandContinue = 6, kCommandJoin = 7;

struct ContinueMenuPlan {
  uint32_t texts[kMenuRows];
  uint32_t commands[kMenuRows];
  uint32_t valid;
  uint32_t kestrum_position;
  uint32_t online_replaced;
};

void continue_menu_plan(bool continue_available, bool join_available, ContinueMenuPlan* out);
// An autosave name: slot 0; "saveslot" + digit + ".save": the digit; else false.
bool continue_leaf_slot(const char* file_name, uint32_t* slot);

struct ContinueTransaction {
  uint32_t armed;
};
void continue_transaction_begin(ContinueTransaction* t);
void continue_transaction_reader_result(ContinueTransaction* t, bool ok);
// Whether the acknowledgement (kind 3, status 1) ends an armed continue; always disarms.
bool continue_transaction_take_success_ack(ContinueTransaction* t, uint32_t kind, uint32_t status);

inline constexpr size_t kLoadGameEntriesMax = 15;
inline constexpr uint64_t kLoadGameWindowRows = 10;
inline constexpr uint64_t kNoFocus = ~0ull;

struct LoadGameEntry {
  uint32_t kind;     // 0 a game save slot, 1 an autosave
  int32_t slot;      // 0-9, -1 for an autosave
  int32_t autosave;  // rank in the newest-first autosave list, -1 for a slot
};

struct LoadGameMenuPlan {
  LoadGameEntry entries[kLoadGameEntriesMax];
  uint64_t count;
};

struct LoadGameMenuWindow {
  uint64_t first;
  uint64_t focus;  // kNoFocus when none
};

void load_game_menu_plan(uint32_t slot_bits, uint32_t autosave_count, LoadGameMenuPlan* out);
void load_game_menu_window_init(const LoadGameMenuPlan* plan, LoadGameMenuWindow* window);
bool load_game_menu_window_move(const LoadGameMenuPlan* plan, LoadGameMenuWindow* window, int64_t delta);
bool load_game_menu_window_select(const LoadGameMenuPlan* plan, LoadGameMenuWindow* window, uint64_t row);
uint64_t load_game_menu_window_count(const LoadGameMenuPlan* plan, const LoadGameMenuWindow* window);
uint64_t load_game_menu_window_focus(const LoadGameMenuPlan* plan, const LoadGameMenuWindow* window);
bool load_game_menu_window_entry(const LoadGameMenuPlan* plan, const LoadGameMenuWindow* window, uint64_t row,
                                 LoadGameEntry* out);

}  // namespace vd::save
