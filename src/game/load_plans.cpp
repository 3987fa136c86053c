// The main-menu plan, the continue transaction and the load-game list and window.
#include "game/load_plans.h"

#include <cstring>

#include "game/save_catalog.h"

namespace vd::save {

// Works out what the host's menus show and which requests they accept, from plain values and
// caller-owned structs, with no state of its own between calls. For the load-game screen a plan
// lists the rows, a window is initialised from it, and moves, selections and look-ups then take
// both, because the window holds positions within that plan. The continue transaction is a
// one-shot flag: armed first, cleared by a failed read, consumed by the next acknowledgement.
void continue_menu_plan(bool continue_available, bool join_available, ContinueMenuPlan* out) {
  if (!out) return;
  struct Row {
    uint32_t label, command;
  } rows[8];
  size_t n = 0;
  if (join_available) rows[n++] = {kLabelJoin, kCommandJoin};
  if (continue_available) rows[n++] = {kLabelContinue, kCommandContinue};
  const bool added = n > 0;
  for (uint32_t game = 0; game < kMenuRows; ++game) rows[n++] = {game + 1, game};
  auto drop = [&](uint32_t command) {
    for (size_t i = 0; i < n; ++i)
      if (rows[i].command == command) {
        memmove(&rows[i], &rows[i + 1], (n - i - 1) * sizeof(Row));
        --n;
        return;
      }
  };
  // Rows are dropped by command, not by position, since the added rows shift the others. With both
  // added, eight rows lose online and review, which leaves commands 7, 6, 0, 1, 2, 4; with one
  // added, review stays.
  if (added) drop(kCommandOnline);
  if (n > kMenuRows) drop(kCommandReview);
  memset(out, 0, sizeof *out);
  for (uint32_t i = 0; i < kMenuRows; ++i) {
    out->texts[i] = rows[i].label;
    out->commands[i] = rows[i].command;
    if (i >= 1 && rows[i].label == kLabelKestrum) out->kestrum_position = i;
  }
  out->valid = 1;
  out->online_replaced = out->commands[5] != kCommandOnline ? 1 : 0;
}

bool continue_leaf_slot(const char* file_name, uint32_t* slot) {
  if (!file_name || !slot) return false;
  uint32_t autosave;
  if (autosave_leaf_slot(file_name, &autosave)) {
    *slot = 0;
    return true;
  }
  // The length test comes first so that the digit and suffix lie inside the string: 8 + 1 + 5
  // characters, as in saveslot3.save. On failure slot is left untouched.
  if (strlen(file_name) == 14 && strncmp(file_name, "saveslot", 8) == 0 && file_name[8] >= '0' &&
      file_name[8] <= '9' && strcmp(file_name + 9, ".save") == 0) {
    *slot = uint32_t(file_name[8] - '0');
    return true;
  }
  return false;
}

void continue_transaction_begin(ContinueTransaction* t) {
  if (t) t->armed = 1;
}
void continue_transaction_reader_result(ContinueTransaction* t, bool ok) {
  if (t && !ok) t->armed = 0;
}
bool continue_transaction_take_success_ack(ContinueTransaction* t, uint32_t kind, uint32_t status) {
  if (!t) return false;
  // The flag is read before it is cleared, so a repeated acknowledgement returns false; one of
  // another kind or status uses the transaction up as well.
  const bool ack = t->armed && kind == 3 && status == 1;
  t->armed = 0;
  return ack;
}

void load_game_menu_plan(uint32_t slot_bits, uint32_t autosave_count, LoadGameMenuPlan* out) {
  if (!out) return;
  memset(out, 0, sizeof *out);
  for (int32_t slot = 0; slot < 10; ++slot)
    if (slot_bits & (1u << slot)) out->entries[out->count++] = {0, slot, -1};
  const uint32_t autosaves = autosave_count < kAutosaveSlots ? autosave_count : kAutosaveSlots;
  for (uint32_t j = 0; j < autosaves; ++j) out->entries[out->count++] = {1, -1, int32_t(j)};
}

void load_game_menu_window_init(const LoadGameMenuPlan* plan, LoadGameMenuWindow* window) {
  if (!plan || !window) return;
  window->first = 0;
  window->focus = plan->count > 0 ? 0 : kNoFocus;
}

bool load_game_menu_window_move(const LoadGameMenuPlan* plan, LoadGameMenuWindow* window, int64_t delta) {
  if (!plan || !window || window->focus >= plan->count || delta == 0) return false;
  const int64_t count = int64_t(plan->count);
  int64_t target;
  // Large deltas are settled before the addition, which they could overflow. The window then
  // scrolls just far enough: with 15 entries, first 0 and focus 9, a delta of 1 gives focus 10 and
  // first 1.
  if (delta >= count) target = count - 1;
  else if (delta <= -count) target = 0;
  else target = int64_t(window->focus) + delta;
  if (target < 0) target = 0;
  if (target > count - 1) target = count - 1;
  if (uint64_t(target) == window->focus) return false;
  window->focus = uint64_t(target);
  if (window->focus < window->first) window->first = window->focus;
  else if (window->focus >= window->first + kLoadGameWindowRows) window->first = window->focus - (kLoadGameWindowRows - 1);
  return true;
}

uint64_t load_game_menu_window_count(const LoadGameMenuPlan* plan, const LoadGameMenuWindow* window) {
  if (!plan || !window || window->first >= plan->count) return 0;
  uint64_t left = plan->count - window->first;
  return left < kLoadGameWindowRows ? left : kLoadGameWindowRows;
}

bool load_game_menu_window_select(const LoadGameMenuPlan* plan, LoadGameMenuWindow* window, uint64_t row) {
  if (!plan || !window || window->first >= plan->count) return false;
  if (row >= load_game_menu_window_count(plan, window)) return false;
  // False here means no change, so a caller cannot tell an already focused row from one out of
  // range.
  if (window->focus == window->first + row) return false;
  window->focus = window->first + row;
  return true;
}

uint64_t load_game_menu_window_focus(const LoadGameMenuPlan* plan, const LoadGameMenuWindow* window) {
  if (!plan || !window || window->focus >= plan->count) return kNoFocus;
  if (window->focus < window->first || window->focus >= window->first + load_game_menu_window_count(plan, window))
    return kNoFocus;
  return window->focus - window->first;
}

bool load_game_menu_window_entry(const LoadGameMenuPlan* plan, const LoadGameMenuWindow* window, uint64_t row,
                                 LoadGameEntry* out) {
  if (!plan || !window || !out || row >= load_game_menu_window_count(plan, window)) return false;
  *out = plan->entries[window->first + row];
  return true;
}

}  // namespace vd::save
