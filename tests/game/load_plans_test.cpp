// The main-menu plan, the continue transaction and the load-game list and window.
#include "game/load_plans.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vd::save;

namespace {

// Indexed by the text ids in a main-menu plan, so that rows can be compared by label. These ids
// are not the commands: "new game" is text 1 but command 0, and "Continue" is text 0 but command
// 6.
const char* const kLabel[] = {"Continue", "new game", "load game", "kestrum", "review", "options", "Play Online", "Join"};

std::vector<std::string> labels(const ContinueMenuPlan& p) {
  std::vector<std::string> out;
  for (uint32_t t : p.texts) out.push_back(kLabel[t]);
  return out;
}

// Each layout has six rows. Continue or Join alone goes on top and costs Play Online its row; with
// both, review goes as well. The rows added on top push kestrum from position 2 to 3 or 4.
TEST(GameContinue, TheFourMainMenuLayouts) {
  using V = std::vector<std::string>;
  struct Case {
    bool continue_available, join_available;
    V rows;
    std::vector<uint32_t> commands;
    uint32_t kestrum;
    bool online_replaced;
  } cases[] = {
      {false, false, V{"new game", "load game", "kestrum", "review", "options", "Play Online"}, {0, 1, 2, 3, 4, 5}, 2,
       false},
      {true, false, V{"Continue", "new game", "load game", "kestrum", "review", "options"}, {6, 0, 1, 2, 3, 4}, 3, true},
      {false, true, V{"Join", "new game", "load game", "kestrum", "review", "options"}, {7, 0, 1, 2, 3, 4}, 3, true},
      {true, true, V{"Join", "Continue", "new game", "load game", "kestrum", "options"}, {7, 6, 0, 1, 2, 4}, 4, true},
  };
  for (const Case& c : cases) {
    ContinueMenuPlan p;
    // Filled with junk first, so that a field the plan fails to write shows up as 0xEE bytes and
    // not as a lucky zero.
    memset(&p, 0xEE, sizeof p);
    continue_menu_plan(c.continue_available, c.join_available, &p);
    EXPECT_EQ(labels(p), c.rows);
    EXPECT_EQ(std::vector<uint32_t>(p.commands, p.commands + 6), c.commands);
    EXPECT_EQ(p.valid, 1u);
    EXPECT_EQ(p.kestrum_position, c.kestrum);
    EXPECT_EQ(bool(p.online_replaced), c.online_replaced);
  }
  // A null plan must be accepted; returning without a crash is the check.
  continue_menu_plan(true, true, nullptr);
}

TEST(GameContinue, LeafSlotsAndTheTransaction) {
  struct Case {
    const char* name;
    bool ok;
    uint32_t slot;
  } cases[] = {{"autosave3.save", true, 0}, {"saveslot7.save", true, 7}, {"saveslot0.save", true, 0},
               {"saveslot10.save", false, 0}, {"autosave5.save", false, 0}, {"saveslot7.sav", false, 0},
               {"SaveSlot7.save", false, 0}, {"", false, 0}};
  for (const Case& c : cases) {
    // 99 is no valid slot, so an expected 0 must have been written by the call. That matters for
    // autosave3.save, which answers slot 0 and not 3.
    uint32_t slot = 99;
    EXPECT_EQ(continue_leaf_slot(c.name, &slot), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(slot, c.slot) << c.name;
    }
  }
  uint32_t slot;
  EXPECT_FALSE(continue_leaf_slot(nullptr, &slot));

  ContinueTransaction t{};
  EXPECT_FALSE(continue_transaction_take_success_ack(&t, 3, 1));  // nothing armed
  continue_transaction_begin(&t);
  EXPECT_FALSE(continue_transaction_take_success_ack(&t, 3, 0));  // a failed load disarms it too
  EXPECT_FALSE(continue_transaction_take_success_ack(&t, 3, 1));
  // The accepted path, in order: arm, report that the reader succeeded, acknowledge with 3 and 1.
  // The acknowledgement uses up the arming, so repeating it is refused.
  continue_transaction_begin(&t);
  continue_transaction_reader_result(&t, true);
  EXPECT_TRUE(continue_transaction_take_success_ack(&t, 3, 1));
  EXPECT_FALSE(continue_transaction_take_success_ack(&t, 3, 1));  // one shot
  continue_transaction_begin(&t);
  continue_transaction_reader_result(&t, false);
  EXPECT_FALSE(continue_transaction_take_success_ack(&t, 3, 1));
  continue_transaction_begin(&t);
  EXPECT_FALSE(continue_transaction_take_success_ack(&t, 2, 1));
  EXPECT_FALSE(continue_transaction_take_success_ack(nullptr, 3, 1));
}

// Slots come first in rising order, one per set bit, then autosaves by rank. 0b1001 with 7
// autosaves gives slots 0 and 3 and ranks 0 to 4. The longest list is 10 + 5 = 15 entries.
TEST(GameLoadMenu, TheListHoldsSlotsThenAtMostFiveAutosaves) {
  struct Case {
    uint32_t bits, autosaves;
    std::vector<std::pair<int, int>> entries;  // slot or -1, autosave rank or -1
  } cases[] = {
      {0b1001, 7, {{0, -1}, {3, -1}, {-1, 0}, {-1, 1}, {-1, 2}, {-1, 3}, {-1, 4}}},
      {0, 0, {}},
      {0x3FF, 5, {{0, -1}, {1, -1}, {2, -1}, {3, -1}, {4, -1}, {5, -1}, {6, -1}, {7, -1}, {8, -1}, {9, -1},
                  {-1, 0}, {-1, 1}, {-1, 2}, {-1, 3}, {-1, 4}}},
      {0xFC00 | 0b100, 1, {{2, -1}, {-1, 0}}},  // bits above the ten slots count nothing
  };
  for (const Case& c : cases) {
    LoadGameMenuPlan p;
    load_game_menu_plan(c.bits, c.autosaves, &p);
    ASSERT_EQ(p.count, c.entries.size());
    for (size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(p.entries[i].kind, c.entries[i].first < 0 ? 1u : 0u);
      EXPECT_EQ(p.entries[i].slot, c.entries[i].first);
      EXPECT_EQ(p.entries[i].autosave, c.entries[i].second);
    }
  }
}

TEST(GameLoadMenu, TheWindowOverFifteenEntries) {
  LoadGameMenuPlan p;
  load_game_menu_plan(0x3FF, 5, &p);
  LoadGameMenuWindow w;
  load_game_menu_window_init(&p, &w);
  EXPECT_EQ(w.first, 0u);
  EXPECT_EQ(w.focus, 0u);
  // The steps share one window, so each starts where the last one ended and their order matters. A
  // move shifts the window just enough to hold the focus: 12 from entry 0 gives first = 12 - 9 =
  // 3. first stops at 15 - 10 = 5, and a call that changes nothing returns false.
  struct Step {
    const char* op;
    int64_t value;
    bool result;
    uint64_t first, focus, visible_focus, count;
  } steps[] = {
      {"move", 12, true, 3, 12, 9, 10},   {"move", -100, true, 0, 0, 0, 10}, {"move", -1, false, 0, 0, 0, 10},
      {"move", 0, false, 0, 0, 0, 10},    {"move", 9, true, 0, 9, 9, 10},    {"move", 1, true, 1, 10, 9, 10},
      {"move", 100, true, 5, 14, 9, 10},  {"move", 1, false, 5, 14, 9, 10},  {"select", 0, true, 5, 5, 0, 10},
      {"select", 0, false, 5, 5, 0, 10},  {"select", 10, false, 5, 5, 0, 10}, {"select", 9, true, 5, 14, 9, 10},
      {"move", -6, true, 5, 8, 3, 10},    {"move", -4, true, 4, 4, 0, 10},
      {"move", INT64_MAX, true, 5, 14, 9, 10}, {"move", INT64_MIN, true, 0, 0, 0, 10},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.op << " " << s.value);
    // move takes a signed distance and stops at the ends of the list, even for INT64_MAX and
    // INT64_MIN, where plain arithmetic could overflow. select takes a visible row: with first 5,
    // row 0 means entry 5, and row 10 is refused.
    bool r = std::string(s.op) == "move" ? load_game_menu_window_move(&p, &w, s.value)
                                         : load_game_menu_window_select(&p, &w, uint64_t(s.value));
    EXPECT_EQ(r, s.result);
    EXPECT_EQ(w.first, s.first);
    EXPECT_EQ(w.focus, s.focus);
    EXPECT_EQ(load_game_menu_window_focus(&p, &w), s.visible_focus);
    EXPECT_EQ(load_game_menu_window_count(&p, &w), s.count);
  }
  LoadGameEntry e;
  w = {5, 5};
  // Visible row 9 is entry 5 + 9 = 14; after the ten slots that is autosave rank 4.
  ASSERT_TRUE(load_game_menu_window_entry(&p, &w, 9, &e));
  EXPECT_EQ(e.kind, 1u);
  EXPECT_EQ(e.autosave, 4);
  EXPECT_FALSE(load_game_menu_window_entry(&p, &w, 10, &e));
  w = {0, 12};  // focus outside the window
  EXPECT_EQ(load_game_menu_window_focus(&p, &w), kNoFocus);
}

TEST(GameLoadMenu, TheWindowOverFewOrNoEntries) {
  LoadGameMenuPlan empty;
  load_game_menu_plan(0, 0, &empty);
  LoadGameMenuWindow w;
  load_game_menu_window_init(&empty, &w);
  // An empty list has no entry 0 to point at, so the focus needs a marker of its own.
  EXPECT_EQ(w.focus, kNoFocus);
  EXPECT_FALSE(load_game_menu_window_move(&empty, &w, 1));
  EXPECT_FALSE(load_game_menu_window_select(&empty, &w, 0));
  EXPECT_EQ(load_game_menu_window_count(&empty, &w), 0u);
  EXPECT_EQ(load_game_menu_window_focus(&empty, &w), kNoFocus);

  LoadGameMenuPlan three;
  load_game_menu_plan(0b11, 1, &three);
  load_game_menu_window_init(&three, &w);
  EXPECT_EQ(load_game_menu_window_count(&three, &w), 3u);
  EXPECT_FALSE(load_game_menu_window_select(&three, &w, 3));
  EXPECT_TRUE(load_game_menu_window_select(&three, &w, 2));
  EXPECT_EQ(load_game_menu_window_focus(&three, &w), 2u);
  w.first = 3;  // past the end
  // The count is what remains from first on, at most ten: 3 - 0 = 3 before, 3 - 3 = 0 here.
  EXPECT_EQ(load_game_menu_window_count(&three, &w), 0u);
  EXPECT_FALSE(load_game_menu_window_select(&three, &w, 0));
  EXPECT_FALSE(load_game_menu_window_move(nullptr, &w, 1));
  EXPECT_EQ(load_game_menu_window_count(&three, nullptr), 0u);
  EXPECT_EQ(load_game_menu_window_focus(nullptr, &w), kNoFocus);
}

}  // namespace
