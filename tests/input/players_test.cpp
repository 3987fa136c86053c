// Players, pad assignment and the game's binding tables, against the look-alike game: the
// rows each player's three binding sets get, when a sync rewrites them, transient
// assignments and the notes of keyboard and pad reads.
#include "lookalike_test_support.h"

#include "tarsel/cvar.h"

// The synthetic pad's identity override, as `virtual_pad_id` sets it.
namespace vd::input::detail {
void synthetic_pad_set_identity(const char* text);
}

using namespace vd::input;
using inputfixture::at;
using inputfixture::kBindWrite;
using inputtest::GameInput;
using inputtest::LookAlike;
using inputtest::TestPad;

namespace {

// Fixture for the binding tests. Device 1 is the keyboard, and each row has a keyboard slot 0 and
// a pad slot 1.
struct PlayerInput : GameInput {
  // Controllers built, the game's own keyboard binding of row r in controller 0 = DIK r + 2.
  void build_controllers() {
    LookAlike::construct_controllers();
    // The offset of 2 gives each row its own recognisable key, which later tests compute by hand:
    // row 4 has key 6, row 17 has key 19 and row 41 has key 43. The controllers must be
    // constructed first, since their binding objects hold these values.
    for (unsigned row = 0; row < 42; ++row) LookAlike::set_binding(0, row, 0, 1, row + 2);
  }
  // The pad in game slot 0 (the game enumerated it).
  void enumerate() {
    // The host pad list is refreshed before the game walks it, so a pad attached just before can
    // get a game slot.
    dinput_pad_refresh();
    game_enumerates();
  }
};

TEST_F(PlayerInput, NothingIsWrittenBeforeTheGameBuildsController0) {
  settings().keyboard_owner[0] = 0;
  player_input_sync(&cpu);
  EXPECT_EQ(LookAlike::calls(kBindWrite), 0u);
  EXPECT_FALSE(log.has("PLAYER-INPUT"));
  // The clean set-up names no pad for player 0, and -1 is the answer for a player without one.
  EXPECT_EQ(player_input_resolved_pad(0), -1);
  uint32_t device, value;
  // The copy of the game's own keyboard bindings does not exist until controller 0 does, so the
  // query fails with 0.
  EXPECT_EQ(player_input_game_keyboard_binding(0, &device, &value), 0);
  // A null CPU record must simply be tolerated; the call only has to return.
  player_input_sync(nullptr);
}

TEST_F(PlayerInput, APadOnlyPlayerGetsTheDefaultPadRowsAndNoKeyboardRows) {
  TestPad a;
  enumerate();
  build_controllers();
  // Player 1's sets carry stale keyboard rows that the sync must clear.
  for (unsigned c : {1u, 5u, 13u}) LookAlike::set_binding(c, 4, 0, 1, 0x1E);
  // The fixture clears all keyboard owners, so this transient assignment is the only device player
  // 1 has.
  ASSERT_EQ(transient_controller_assign(a.slot(), 1), 1);
  player_input_sync(&cpu);
  // Four players times 42 rows, two slots and three sets makes 1008 writes. Empty entries are
  // written too, which is how the stale keyboard rows get cleared.
  EXPECT_EQ(LookAlike::calls(kBindWrite), 4u * 42 * 2 * 3);
  // Player p owns controllers p, 4 + p and 12 + p, which gives 1, 5 and 13 for player 1.
  for (unsigned c : {1u, 5u, 13u}) {
    unsigned pad_rows = 0;
    for (unsigned row = 0; row < 42; ++row) {
      EXPECT_EQ(LookAlike::binding_device(c, row, 0), 0u) << "controller " << c << " row " << row;
      EXPECT_EQ(LookAlike::binding_value(c, row, 0), 0u);
      // A pad is named in the tables by its game slot plus 3, not by its host slot.
      if (LookAlike::binding_device(c, row, 1) == 3u) ++pad_rows;  // game slot 0 + 3
    }
    EXPECT_EQ(pad_rows, 22u);
    EXPECT_EQ(LookAlike::binding_value(c, 0, 1), 4u) << "forward is Y-";
    EXPECT_EQ(LookAlike::binding_value(c, 17, 1), 28u) << "pause is start";
    // Row 11 has no pad default, so its pad slot stays unbound.
    EXPECT_EQ(LookAlike::binding_device(c, 11, 1), 0u);
  }
  // Every write went to a binding object of the mapped image, ECX = the object.
  for (const auto& w : LookAlike::log(kBindWrite)) {
    // ECX carries the object in the game's calling convention. The bounds are the binding objects
    // of the first and last of the 16 controllers.
    ASSERT_GE(w.ecx, at(LookAlike::binding(0)));
    ASSERT_LE(w.ecx, at(LookAlike::binding(15)));
  }
  // The line lists host pad slots and the slots the game gave them separately. Both are 0 here
  // only because a single pad is attached and enumerated.
  EXPECT_EQ(log.count("PLAYER-INPUT: published resolved ownership for four players (host pads -1,0,-1,-1; guest slots "
                      "-1,0,-1,-1)"),
            1);
  // With no keyboard to compete, the pad counts as the source in use before any activity has been
  // noted.
  EXPECT_EQ(player_input_uses_gamepad(1), 1);
  EXPECT_EQ(player_input_pad_is_active_source(a.slot()), 1);

  LookAlike::clear_log();
  log.clear();
  player_input_sync(&cpu);
  EXPECT_EQ(LookAlike::calls(kBindWrite), 0u) << "nothing changed";
  EXPECT_FALSE(log.has("PLAYER-INPUT"));
}

TEST_F(PlayerInput, KeyboardRowsComeFromTheProfileOrTheGamesOwnBinding) {
  build_controllers();
  settings().keyboard_owner[0] = 0;
  vd::config::KeyboardProfile& k = settings().profiles[0];
  // An override flag with value 0 means deliberately unbound. Without the flag, the row would fall
  // back to the game's key 6.
  k.overridden[4] = 1;
  k.binding[4] = 0;  // set, unbound
  k.overridden[5] = 1;
  k.binding[5] = 0x39;
  player_input_sync(&cpu);
  // Row 4 is overridden to nothing and row 5 to 0x39. Rows 6 and 41 have no override and keep the
  // game's keys, 6 + 2 = 8 and 41 + 2 = 43.
  struct Row {
    unsigned row;
    uint32_t device, value;
  } rows[] = {{4, 0, 0}, {5, 1, 0x39}, {6, 1, 8}, {41, 1, 43}};
  for (unsigned c : {0u, 4u, 12u})
    for (const Row& r : rows) {
      EXPECT_EQ(LookAlike::binding_device(c, r.row, 0), r.device) << "controller " << c << " row " << r.row;
      EXPECT_EQ(LookAlike::binding_value(c, r.row, 0), r.value);
      EXPECT_EQ(LookAlike::binding_device(c, r.row, 1), 0u);
    }
  // Controllers 8..11 are the game's own.
  EXPECT_EQ(LookAlike::calls(kBindWrite), 4u * 42 * 2 * 3);
  uint32_t device, value;
  // The sync has just emptied row 4 in controller 0 itself, so the original key 6 can only come
  // from a copy taken before the write. Without that copy, clearing an override later could not
  // bring the key back.
  ASSERT_EQ(player_input_game_keyboard_binding(4, &device, &value), 1);
  EXPECT_EQ(value, 6u) << "the copy of the game's binding is kept";
  // Rows run from 0 to 41, so 42 is the first one refused.
  EXPECT_EQ(player_input_game_keyboard_binding(42, &device, &value), 0);
  EXPECT_EQ(player_input_uses_gamepad(0), 0);

  // A settings change rewrites all four players once.
  LookAlike::clear_log();
  k.binding[5] = 0x1C;
  player_input_sync(&cpu);
  // One changed key costs the full 1008 writes, because a change republishes all players and not
  // just the row concerned.
  EXPECT_EQ(LookAlike::calls(kBindWrite), 4u * 42 * 2 * 3);
  EXPECT_EQ(LookAlike::binding_value(4, 5, 0), 0x1Cu);
}

TEST_F(PlayerInput, TwoPlayersNamingOnePadLeaveItToTheLowerOne) {
  tarsel::cvar::set_arg("virtual_pad_id", "");
  vd::input::detail::synthetic_pad_set_identity("bench-pad-1");
  ASSERT_EQ(dinput_pad_virtual_attach(), 1);
  dinput_pad_refresh();
  int pad = dinput_pad_for_persistent_id("bench-pad-1");
  ASSERT_GE(pad, 0);
  build_controllers();
  snprintf(settings().controllers[0].id, sizeof settings().controllers[0].id, "bench-pad-1");
  settings().controllers[0].owner = 2;
  snprintf(settings().controllers[1].id, sizeof settings().controllers[1].id, "bench-pad-1");
  // A second entry gives the same pad id to another player. One pad can feed only one player, and
  // the lower player number, 2, wins.
  settings().controllers[1].owner = 3;
  settings().keyboard_owner[3] = 3;
  player_input_sync(&cpu);
  EXPECT_EQ(player_input_resolved_pad(2), pad);
  EXPECT_EQ(player_input_resolved_pad(3), -1);
  // Losing the pad costs player 3 only its pad. Its keyboard still fills slot 0 of controller 3.
  EXPECT_EQ(LookAlike::binding_device(3, 6, 0), 1u) << "player 3 keeps its keyboard rows";
}

TEST_F(PlayerInput, AGoneTransientPadIsNotReplacedByTheSettingsPad) {
  build_controllers();
  {
    // The inner scope ends the pad's life, so the sync after it meets an assignment whose pad is
    // gone.
    TestPad a;
    dinput_pad_refresh();
    ASSERT_EQ(transient_controller_assign(a.slot(), 2), 1);
    player_input_sync(&cpu);
    EXPECT_EQ(player_input_resolved_pad(2), a.slot());
  }
  player_input_sync(&cpu);
  EXPECT_EQ(player_input_resolved_pad(2), -1);
  // Having an assignment and resolving it are separate questions: the first still says yes, while
  // the second finds no attached pad and gives -1.
  EXPECT_EQ(transient_controller_has_assignment(2), 1) << "the assignment stays for the pad's return";
  EXPECT_EQ(transient_controller_resolve(2), -1);
}

TEST_F(PlayerInput, TransientAssignmentsSwapMoveAndClear) {
  TestPad p0, p1, p2, p3;
  dinput_pad_refresh();
  ASSERT_EQ(transient_controller_assign(p0.slot(), 0), 1);
  // Players 0 and 1 both hold a pad now, which the swap needs: an assignment takes a held pad and
  // hands the taker's old one to the previous holder.
  ASSERT_EQ(transient_controller_assign(p3.slot(), 1), 1);
  // Player 1 takes player 0's pad: player 0 gets player 1's old pad.
  ASSERT_EQ(transient_controller_assign(p0.slot(), 1), 1);
  EXPECT_EQ(transient_controller_resolve(1), p0.slot());
  EXPECT_EQ(transient_controller_resolve(0), p3.slot());
  EXPECT_EQ(transient_controller_player_for_pad(p0.slot()), 1);
  // A player without a previous pad takes one: the holder loses it.
  ASSERT_EQ(transient_controller_assign(p3.slot(), 2), 1);
  // Player 2 had no pad to give in exchange for the one player 0 held, so player 0 ends up with
  // none.
  EXPECT_EQ(transient_controller_has_assignment(0), 0);
  EXPECT_EQ(transient_controller_resolve(2), p3.slot());
  EXPECT_NE(transient_controller_id(2), nullptr);
  // A move needs a target without a pad. Unlike an assignment it does not swap, and a refusal
  // returns 0.
  EXPECT_EQ(transient_controller_move(2, 1), 0) << "player 1 holds one";
  EXPECT_EQ(transient_controller_move(2, 3), 1);
  EXPECT_EQ(transient_controller_has_assignment(2), 0);
  EXPECT_EQ(transient_controller_resolve(3), p3.slot());
  EXPECT_EQ(transient_controller_move(0, 2), 0) << "player 0 holds none";
  transient_controller_clear_player(3);
  EXPECT_EQ(transient_controller_id(3), nullptr);
  EXPECT_EQ(transient_controller_player_for_pad(p3.slot()), -1);
  // Players are numbered 0 to 3, so player 4 is refused although the pad is attached.
  EXPECT_EQ(transient_controller_assign(p1.slot(), 4), 0);
  EXPECT_EQ(transient_controller_assign(7, 0), 0) << "no pad there";
  transient_controller_reset();
  // Player 1 still held the first pad since the swap, so this shows that the reset really removed
  // something.
  EXPECT_EQ(transient_controller_has_assignment(1), 0);
  // An out-of-range player resolves to -1, the same answer as a player without a pad.
  EXPECT_EQ(transient_controller_resolve(9), -1);
}

TEST_F(PlayerInput, ASharedStartKeyRequestsNoJoinAndAnOwnOneDoes) {
  build_controllers();
  settings().keyboard_owner[0] = 0;
  settings().keyboard_owner[1] = 1;
  settings().keyboard_owner[3] = 3;
  player_input_sync(&cpu);
  PlayerParticipationPolicy* policy = player_participation_policy();
  ASSERT_NE(policy, nullptr);
  uint8_t keys[256] = {};
  // An all-released read comes first, so that the next one is a real change from up to down.
  player_input_note_keyboard_state(keys, sizeof keys);
  keys[19] = 0x80;  // row 17's default key (the game's DIK 19)
  player_input_note_keyboard_state(keys, sizeof keys);
  EXPECT_EQ(policy->join_pending, 0) << "players 1 and 3 share the default start key";

  settings().profiles[3].overridden[17] = 1;
  settings().profiles[3].binding[17] = 0x1C;
  // The changed profile takes effect through the sync. Until then the start key in use for player
  // 3 would still be the shared one.
  player_input_sync(&cpu);
  uint8_t none[256] = {};
  player_input_note_keyboard_state(none, sizeof none);
  // The shared key is released, so player 1 has no part in this read and only the separate key
  // 0x1C of player 3 is down.
  keys[19] = 0;
  keys[0x1C] = 0x80;
  player_input_note_keyboard_state(keys, sizeof keys);
  // No sync runs after the press, so the request is still pending and can be read directly. Bit 3
  // alone is set.
  EXPECT_EQ(policy->join_pending, 1u << 3);
  player_input_note_keyboard_state(keys, sizeof keys);
  // The held mask follows the key's level, while a join is requested on the change from up to
  // down. The bit must stay set over repeated reads, or the next one would look like a new press.
  EXPECT_EQ(policy->start_held & (1u << 3), 1u << 3) << "held, not pressed again";
}

TEST_F(PlayerInput, PadReadsMakeThePadTheSourceAndPressStart) {
  TestPad a;
  enumerate();
  build_controllers();
  // Player 0 gets both a keyboard and a pad, so the source in use depends on which was active
  // last.
  settings().keyboard_owner[0] = 0;
  ASSERT_EQ(transient_controller_assign(a.slot(), 0), 1);
  player_input_sync(&cpu);
  EXPECT_EQ(player_input_uses_gamepad(0), 0) << "the first player keeps its keyboard and used it last";
  player_input_note_gamepad_activity(a.slot());
  EXPECT_EQ(player_input_uses_gamepad(0), 1);
  uint8_t keys[256] = {};
  // Row 0 falls back to the game's own key, 0 + 2, so this is a bound key of player 0 and takes
  // the source back from the pad.
  keys[2] = 0x80;  // row 0's key
  player_input_note_keyboard_state(keys, sizeof keys);
  EXPECT_EQ(player_input_uses_gamepad(0), 0);
  EXPECT_EQ(player_input_pad_is_active_source(a.slot()), 0);
  EXPECT_EQ(player_input_pad_is_active_source(5), 0);

  uint8_t state[272] = {};
  state[55] = 0x80;
  player_input_note_gamepad_state(a.slot(), state, sizeof state);
  EXPECT_EQ(player_participation_policy()->start_held & 1, 1);
  state[55] = 0;
  // A size of 55 covers offsets 0 to 54 only. A start byte that was not delivered must leave the
  // held bit as it was and not count as a release.
  player_input_note_gamepad_state(a.slot(), state, 55);  // the byte lies outside
  EXPECT_EQ(player_participation_policy()->start_held & 1, 1);
  // With the full size the zero byte is seen, and the held bit is cleared.
  player_input_note_gamepad_state(a.slot(), state, sizeof state);
  EXPECT_EQ(player_participation_policy()->start_held & 1, 0);
}

TEST_F(PlayerInput, BindingObjectsAreRefusedWithTheirReason) {
  char reason[160];
  // The game keeps controllers 0 to 15, so 16 is refused by its index before any table entry
  // matters.
  EXPECT_EQ(input_bindings_object_at(16, reason, sizeof reason), 0u);
  EXPECT_STREQ(reason, "controller 16 does not exist: the game keeps 16");
  EXPECT_EQ(input_bindings_object_at(3, reason, sizeof reason), 0u);
  char want[160];
  // Table entries are four bytes wide, so controller 3 is at offset 12. A null entry is reported
  // as too early, so that it is not mistaken for an empty binding.
  snprintf(want, sizeof want,
           "the game has not constructed controller 3 yet ([0x%08x] is 0) -- too early, not unbound",
           at(inputfixture::kControllerTable + 12));
  EXPECT_STREQ(reason, want);
  // A non-null pointer to unmapped memory must be caught as well. The binding object lies 0x18
  // into the controller, hence the address 0x7fff0018 in the reason.
  LookAlike::set(inputfixture::kControllerTable + 12, 0x7FFF0000);
  EXPECT_EQ(input_bindings_object_at(3, reason, sizeof reason), 0u);
  EXPECT_STREQ(reason, "controller 3's binding object at 0x7fff0018 is not readable guest memory");
  LookAlike::construct_controllers();
  EXPECT_EQ(input_bindings_object_at(3, reason, sizeof reason), at(LookAlike::binding(3)));
  uint32_t d, v;
  // The reads are refused one bad argument at a time: row 42, then slot 4, then a null object.
  // Each returns 0.
  EXPECT_EQ(input_bindings_read(at(LookAlike::binding(3)), 42, 0, &d, &v), 0);
  EXPECT_EQ(input_bindings_read(at(LookAlike::binding(3)), 0, 4, &d, &v), 0);
  EXPECT_EQ(input_bindings_read(0, 0, 0, &d, &v), 0);
  EXPECT_EQ(input_bindings_write_player(&cpu, 4, 0, 0, 1, 1), 0);
  // The result is the number of sets written. Player 2 has controllers 2, 6 and 14, and the next
  // line checks the last of them.
  EXPECT_EQ(input_bindings_write_player(&cpu, 2, 0, 0, 1, 0x10), 3);
  EXPECT_EQ(LookAlike::binding_value(14, 0, 0), 0x10u);
}

TEST_F(PlayerInput, TheGameAnswersTheRowOfAnAction) {
  EXPECT_EQ(input_binding_row_of_action(&cpu, 17), 17);
  EXPECT_EQ(input_binding_row_of_action(&cpu, 45), -1) << "an action without a row";
  EXPECT_EQ(input_binding_row_of_action(&cpu, 52), -1);
  EXPECT_EQ(input_binding_row_of_action(nullptr, 3), -1);
  auto calls = LookAlike::log(inputfixture::kRowOfAction);
  // Four actions were asked about, but only two calls reached the game's routine. The others are
  // refused beforehand, and the one without a CPU record has to be among them.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].arg[0], 17u);
}

TEST(PlayerInputTables, RowsAndDefaults) {
  EXPECT_STREQ(input_binding_row_storage_key(23), "SreenGrab");
  EXPECT_STREQ(input_binding_row_display_label(17), "Start / Pause");
  EXPECT_EQ(input_binding_row_storage_key(42), nullptr);
  unsigned n = 0;
  const vd::native::XboxDefault* d = vd::native::xbox_default_bindings(&n);
  ASSERT_EQ(n, 22u);
  // The defaults stay within rows 0 to 22 and skip row 11, which leaves 22 possible rows for the
  // 22 entries.
  for (unsigned i = 0; i < n; ++i) {
    EXPECT_NE(d[i].row, 11);
    EXPECT_LT(d[i].row, 23);
  }
  unsigned sets[3];
  // The sets of player p are p, 4 + p and 12 + p. Controllers 8 to 11 are left out, as the game
  // uses those itself.
  input_binding_sets_for_player(2, sets);
  EXPECT_EQ(sets[0], 2u);
  EXPECT_EQ(sets[1], 6u);
  EXPECT_EQ(sets[2], 14u);
}

}  // namespace
