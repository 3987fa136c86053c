// Player participation: the policy's join and leave requests, the seat table and the calls
// into the look-alike's participation manager, which keeps an active byte per game player.
#include "lookalike_test_support.h"

// The synthetic pad's identity override, as `virtual_pad_id` sets it.
namespace vd::input::detail {
void synthetic_pad_set_identity(const char* text);
}

using namespace vd::input;
using inputfixture::at;
using inputfixture::kPads;
using inputtest::GameInput;
using inputtest::LookAlike;

namespace {

using Participation = GameInput;

// The consumed word packs two player masks: joins in the low bits and leaves from bit 8 up, with
// bit n standing for host player n. Reading it clears the requests, so each change or press is
// handed out once.
TEST(ParticipationPolicy, ConfigureJoinsTheFirstPlayerAndAStartPressJoinsAnother) {
  PlayerParticipationPolicy p;
  player_participation_policy_init(&p);
  player_participation_policy_configure(&p, 0x1);
  // Eligible mask 0x1 asks player 0 to join and the other three to leave, 0xF & ~0x1 = 0xE,
  // although none of them had joined through this policy.
  EXPECT_EQ(player_participation_policy_consume(&p), (0xEu << 8) | 0x1u);
  EXPECT_EQ(player_participation_policy_consume(&p), 0u) << "one-shot";
  player_participation_policy_configure(&p, 0x1);
  EXPECT_EQ(player_participation_policy_consume(&p), 0u) << "nothing changed";

  player_participation_policy_configure(&p, 0x5);  // host player 2 became eligible: no join yet
  // Mask 0x5 leaves out players 1 and 3, so 0xA is asked to leave. Player 0 was eligible before,
  // so its join is not repeated, and player 2 has to press start first.
  EXPECT_EQ(player_participation_policy_consume(&p), 0xAu << 8);
  player_participation_policy_note_start(&p, 2, 1);
  player_participation_policy_note_start(&p, 2, 1);  // held
  EXPECT_EQ(player_participation_policy_consume(&p), 0x4u);
  player_participation_policy_note_start(&p, 2, 1);
  EXPECT_EQ(player_participation_policy_consume(&p), 0u) << "a held start is no new press";
  // Player 2 releases start, so the press on the next line is the only thing that could produce a
  // request here.
  player_participation_policy_note_start(&p, 2, 0);
  player_participation_policy_note_start(&p, 0, 1);
  EXPECT_EQ(player_participation_policy_consume(&p), 0u) << "the first player never joins by start";
  player_participation_policy_note_start(&p, 1, 1);
  EXPECT_EQ(player_participation_policy_consume(&p), 0u) << "player 1 is not eligible";
  // Player 7 is outside the four players. The held mask must not gain a bit above the low four, or
  // a stray index would leave state behind.
  player_participation_policy_note_start(&p, 7, 1);
  EXPECT_EQ(p.start_held & 0xF0, 0);
  // A null policy is accepted by both calls: configuring does nothing visible and consuming
  // reports no request.
  player_participation_policy_configure(nullptr, 1);
  EXPECT_EQ(player_participation_policy_consume(nullptr), 0u);
}

// A map gives the seat of each game player, and its mask says which seats are local. The
// translation sets bit p when the seat of game player p is both requested and local.
TEST(ParticipationSeats, TheSeatTableTranslatesHostPlayersToGamePlayers) {
  struct Case {
    // The local mask is indexed by seat, not by game player. In the third case player 1 is inside
    // 0x3, but its seat 2 is not, so the result is 0. In the last case seats 7 and -1 match no
    // requested bit, which leaves players 0 and 3, or 0x9.
    PlayerSeatMap map;
    uint32_t seats, players;
  } cases[] = {
      {{{0, 1, 2, 3}, 0xF}, 0x4, 0x4},
      {{{0, 2, 1, 3}, 0xF}, 0x4, 0x2},  // game player 1 sits at seat 2
      {{{0, 2, 1, 3}, 0x3}, 0x4, 0x0},  // seat 2 is not local
      {{{0, 7, -1, 3}, 0xF}, 0xF, 0x9},
  };
  for (const Case& c : cases) EXPECT_EQ(player_seats_to_players(&c.map, c.seats), c.players);
  PlayerSeatMap m{{0, 1, 2, 3}, 0x5};
  // Seats equal players in this map, so the result is just the local mask 0x5. The case does not
  // show whether the bits count seats or players.
  EXPECT_EQ(player_seats_governed(&m), 0x5u);
  EXPECT_EQ(player_seats_to_players(nullptr, 0xF), 0u);
}

TEST_F(Participation, TheFirstStepAddsPlayer0RemovesTheOthersAndReconcilesOnce) {
  LookAlike::construct_controllers();
  // Players 1 to 3 start active and player 0 does not, so both halves of the first request, join
  // 0x1 and leave 0xE, have work to do: one add and three removes.
  for (unsigned p = 1; p < 4; ++p) LookAlike::set_active(p, true);
  settings().keyboard_owner[0] = 0;
  player_input_sync(&cpu);
  EXPECT_TRUE(LookAlike::active(0));
  for (unsigned p = 1; p < 4; ++p) EXPECT_FALSE(LookAlike::active(p)) << p;
  EXPECT_EQ(LookAlike::calls(inputfixture::kAdd), 1u);
  EXPECT_EQ(LookAlike::calls(inputfixture::kRemove), 3u);
  // Four changes are followed by a single reconcile, so it belongs to the whole step and not to
  // each add or remove.
  EXPECT_EQ(LookAlike::calls(inputfixture::kReconcile), 1u);
  // The routine is a thiscall, so ECX must hold the participation manager for each query.
  for (const auto& c : LookAlike::log(inputfixture::kIsActive)) EXPECT_EQ(c.ecx, at(inputfixture::kParticipation));
  EXPECT_EQ(log.count("PLAYER-PARTICIPATION: retail reconcile; game players join=0x01 leave=0x0e; player->controller "
                      "0 1 2 3, local controllers 0xf."),
            1);
  // The request was consumed by the first step, so a second one with unchanged settings logs
  // nothing more.
  player_input_sync(&cpu);
  EXPECT_EQ(log.count("PLAYER-PARTICIPATION"), 1);
}

TEST_F(Participation, ASettingsPadMakesItsPlayerEligibleAndItsStartButtonJoinsIt) {
  // Settings refer to a pad by its persistent id. The identity is set before the pad is attached
  // and the list refreshed, so that the look-up below can turn the id into a slot.
  vd::input::detail::synthetic_pad_set_identity("bench-pad-2");
  ASSERT_EQ(dinput_pad_virtual_attach(), 1);
  dinput_pad_refresh();
  int pad = dinput_pad_for_persistent_id("bench-pad-2");
  ASSERT_GE(pad, 0);
  LookAlike::construct_controllers();
  settings().keyboard_owner[0] = 0;
  snprintf(settings().controllers[0].id, sizeof settings().controllers[0].id, "bench-pad-2");
  // The owner field picks the player. The index of the settings entry is neither a player nor a
  // pad slot: entry 0 belongs to player 2 here.
  settings().controllers[0].owner = 2;
  player_input_sync(&cpu);
  EXPECT_EQ(player_input_resolved_pad(2), pad);
  EXPECT_FALSE(LookAlike::active(2)) << "eligible, not joined";
  // The first step also added player 0 and reconciled. Clearing the log keeps those calls out of
  // the counts below.
  LookAlike::clear_log();

  uint8_t state[272] = {};
  state[55] = 0x80;  // start
  // Noting the state only records the press. The add happens in the sync that follows, which
  // consumes the request.
  player_input_note_gamepad_state(pad, state, sizeof state);
  player_input_sync(&cpu);
  EXPECT_TRUE(LookAlike::active(2));
  EXPECT_EQ(LookAlike::calls(inputfixture::kAdd), 1u);
  EXPECT_EQ(LookAlike::calls(inputfixture::kReconcile), 1u);

  // A release and a new press give the policy a fresh edge, unlike a button that is merely held.
  // The game already has player 2 active, so neither an add nor a reconcile follows.
  state[55] = 0;
  player_input_note_gamepad_state(pad, state, sizeof state);
  state[55] = 0x80;
  player_input_note_gamepad_state(pad, state, sizeof state);
  player_input_sync(&cpu);
  EXPECT_EQ(LookAlike::calls(inputfixture::kAdd), 1u) << "already active";
  EXPECT_EQ(LookAlike::calls(inputfixture::kReconcile), 1u);
}

TEST_F(Participation, AJoinOfHostPlayer2AddsTheGamePlayerAtItsSeat) {
  // The seat words lie four bytes apart, game player p at kPads + 4 + 4 * p. Swapping the middle
  // two makes host player and game player differ.
  LookAlike::set(kPads + 8, 2);   // game player 1 at seat 2
  LookAlike::set(kPads + 12, 1);  // game player 2 at seat 1
  LookAlike::set_active(0, true);
  PlayerSeatMap map;
  read_seat_map(&map, &cpu);
  EXPECT_EQ(map.seat[1], 2);
  EXPECT_EQ(map.local_mask, 0xFu);
  // The masks passed in count host players, which are seats. Bit 2 is seat 2, where game player 1
  // sits, so the add must go to player 1 and not to player 2.
  player_participation_apply(&cpu, 0x4, 0);
  EXPECT_TRUE(LookAlike::active(1));
  EXPECT_FALSE(LookAlike::active(2));
  // Further joins of an active player change nothing.
  player_participation_apply(&cpu, 0x4, 0);
  EXPECT_EQ(LookAlike::calls(inputfixture::kAdd), 1u);
  EXPECT_EQ(LookAlike::calls(inputfixture::kReconcile), 1u);
}

TEST_F(Participation, APlayerWhoLostItsLastDeviceIsDroppedAtTheNextStep) {
  LookAlike::construct_controllers();
  settings().keyboard_owner[0] = 0;
  // Players 0 and 2 each get a keyboard, so both are eligible. Only player 0 joins by itself,
  // hence the explicit activation of player 2 after the sync.
  settings().keyboard_owner[2] = 2;
  player_input_sync(&cpu);
  LookAlike::set_active(2, true);  // joined earlier by its start key
  // It loses its keyboard while the game has no participation manager: the leave request
  // is consumed and lost.
  uint32_t manager = LookAlike::word(inputfixture::kAnswers + 4 * inputfixture::kPartManager);
  LookAlike::answer(inputfixture::kPartManager, 0);
  settings().keyboard_owner[2] = -1;
  player_input_sync(&cpu);
  EXPECT_TRUE(LookAlike::active(2));
  LookAlike::answer(inputfixture::kPartManager, manager);
  LookAlike::clear_log();
  // No request is left to consume here, so the removal has to come from comparing the players
  // active in the game with those still eligible.
  player_input_sync(&cpu);
  EXPECT_FALSE(LookAlike::active(2)) << "dropped at the next step all the same";
  EXPECT_TRUE(LookAlike::active(0));
  // One more step checks that the drop is not repeated: the count stays at one remove since the
  // log was cleared.
  player_input_sync(&cpu);
  EXPECT_EQ(LookAlike::calls(inputfixture::kRemove), 1u);
}

TEST_F(Participation, WithoutTheManagerNothingIsCalledOrLogged) {
  LookAlike::answer(inputfixture::kPartManager, 0);
  LookAlike::construct_controllers();
  settings().keyboard_owner[0] = 0;
  player_input_sync(&cpu);
  EXPECT_EQ(LookAlike::calls(inputfixture::kIsActive), 0u);
  EXPECT_FALSE(log.has("PLAYER-PARTICIPATION"));
  // A manager without a vtable is no manager either.
  LookAlike::answer(inputfixture::kPartManager, at(inputfixture::kParticipation + 0x40));
  // The join request for player 0 would query its active state if the manager were accepted, so a
  // zero count shows that it was refused beforehand.
  player_participation_apply(&cpu, 1, 0);
  EXPECT_EQ(LookAlike::calls(inputfixture::kIsActive), 0u);
  // No pad manager: seats 0..3, all local.
  LookAlike::answer(inputfixture::kPadManager, 0);
  PlayerSeatMap map;
  read_seat_map(&map, &cpu);
  EXPECT_EQ(map.local_mask, 0xFu);
  EXPECT_EQ(map.seat[3], 3);
}

TEST_F(Participation, TheProbeTextNamesTheJoinedPlayersAndThePadManager) {
  LookAlike::set_active(0, true);
  LookAlike::set_active(2, true);
  char text[2048];
  size_t n = player_participation_probe_report(&cpu, text, sizeof text);
  // The string is built from the returned length, so that value must be the number of characters
  // written.
  std::string t(text, n);
  char want[160];
  // The summary numbers players from one: mask 0x5 is players 0 and 2, printed as P1 and P3. The
  // list of input objects further down counts from zero.
  snprintf(want, sizeof want,
           "retail participation manager 0x%08x: joined mask 0x5 (2 active); P1 active, P2 inactive, P3 active, P4 "
           "inactive",
           at(inputfixture::kParticipation));
  EXPECT_NE(t.find(want), std::string::npos) << t;
  snprintf(want, sizeof want, "pad manager 0x%08x: 0 player input object(s)", at(kPads));
  EXPECT_NE(t.find(want), std::string::npos) << t;

  // The game now reports two players, but no input object exists for either, so the report must
  // say so for each one.
  LookAlike::answer(inputfixture::kPlayerCount, 2);
  n = player_participation_probe_report(&cpu, text, sizeof text);
  t.assign(text, n);
  EXPECT_NE(t.find("  player 0: no input object\n  player 1: no input object\n"), std::string::npos) << t;
  // Without a CPU record, or with no room in the buffer, the report has length 0.
  EXPECT_EQ(player_participation_probe_report(nullptr, text, sizeof text), 0u);
  EXPECT_EQ(player_participation_probe_report(&cpu, text, 0), 0u);
}

}  // namespace
