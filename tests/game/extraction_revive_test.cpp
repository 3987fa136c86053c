// The extraction-pad revive: prices, plans and offers; the poll over a scripted game in the
// three modes; and the game's methods and the get-up end override on the look-alike.
#include "game/extraction_revive.h"

#include <cmath>
#include <map>

#include "game/autosave.h"
#include "game/services.h"
#include "game_test_support.h"
#include "guest/boundary.h"

using namespace gametest;
using namespace vd::extraction;
using Mode = vd::config::ExtractionRevive;
namespace fx = inputfixture;

namespace {

// Checks the extraction-pad revive at three depths: the price, plan, offer and pad functions on
// plain values, then the poll, then the game's methods on guest memory. The poll tests drive an
// ExtractionRevive through ScriptedGame, which writes the calls it receives into one string, so
// the order of reads and writes can be compared. Prompt traffic is collected in the globals
// g_prompt and g_requests, which carry over from test to test unless cleared. The guest tests lay
// out entities, actors and characters in look-alike memory and share the one object
// extraction_revive() returns, so their SetUp resets it first.
TEST(GameRevive, PricesPlansAndOffers) {
  // The expected prices are twice the square of the level with a floor of 200: level 10 gives 200,
  // 11 gives 2 * 121 = 242, 12 gives 2 * 144 = 288, and -11 costs the same as 11. Level 32767
  // gives 2147352578, which still fits, while -32768 would give 2147483648, one more than int32_t
  // holds, so it stops at 2147483647.
  struct Price {
    int32_t level, cost;
  } prices[] = {{0, 200}, {10, 200}, {11, 242}, {12, 288}, {-11, 242}, {32767, 2147352578}, {-32768, 2147483647}};
  for (const Price& p : prices) EXPECT_EQ(revive_cost(p.level), p.cost) << p.level;

  // The cost is the sum of the single prices, as in 242 + 288 = 530 for levels 11 and 12. A purse
  // equal to the cost is enough, but not when the sum has been capped: five heroes of level 32767
  // cost 10736762890, shown as 2147483647, and stay too dear for a purse of that same amount. A
  // sum that wrapped at 32 bits would come out as 2146828298 and look affordable.
  struct Case {
    std::vector<int32_t> levels;
    int32_t money;
    int32_t status, cost;
    const char* text;
  } cases[] = {
      {{11, 12}, 450, kPlanTooDear, 530, "Revive 2 fallen heroes: 530 (not enough money, you have 450)"},
      {{5}, 150, kPlanTooDear, 200, "Revive 1 fallen hero: 200 (not enough money, you have 150)"},
      {{10}, 200, kPlanAffordable, 200, "Revive 1 fallen hero: 200"},
      {{10, 11}, 5000, kPlanAffordable, 442, "Revive 2 fallen heroes: 442"},
      {{}, 100, kPlanNone, 0, ""},
      // Five heroes of level 32,767 cost more than a 32-bit sum holds: never affordable.
      {{32767, 32767, 32767, 32767, 32767}, 2147483647, kPlanTooDear, 2147483647,
       "Revive 5 fallen heroes: 2147483647 (not enough money, you have 2147483647)"},
      {{32767}, 2147352578, kPlanAffordable, 2147352578, "Revive 1 fallen hero: 2147352578"},
      {{10}, -5, kPlanTooDear, 200, "Revive 1 fallen hero: 200 (not enough money, you have -5)"},
  };
  for (const Case& c : cases) {
    RevivePlan p = plan_revive(c.levels, c.money);
    EXPECT_EQ(p.status, c.status) << c.text;
    EXPECT_EQ(p.count, int32_t(c.levels.size()));
    EXPECT_EQ(p.cost, c.cost) << c.text;
    // The purse travels inside the plan because offer_text gets nothing but the plan and has to
    // print "you have ...".
    EXPECT_EQ(p.money, c.money);
    EXPECT_EQ(offer_text(p), c.text);
  }
}

// The pad is a box whose edges count as inside: 120 either way in x and y, 72 either way in z.
// Around (100, 200, 50) the corner (220, 80, 122) is therefore on the pad, though it is about 170
// away in the plane, so a round distance test would fail this row. The rows just past an edge,
// such as 220.01 or 122.1, are off.
TEST(GameRevive, StandingOnAPad) {
  const PadPosition pad{100, 200, 50};
  // Comparisons with a NaN are false, so the box test has to be phrased as "inside when the
  // comparison holds"; the opposite phrasing would put a NaN position on the pad.
  const float nan = std::nanf("");
  struct Case {
    float x, y, z;
    bool on;
  } cases[] = {{100, 200, 50, true},    {220, 80, 122, true},  {-20, 320, -22, true}, {220.01f, 200, 50, false},
               {100, 79.9f, 50, false}, {100, 200, 122.1f, false}, {100, 200, -22.1f, false},
               {nan, 200, 50, false},   {100, nan, 50, false}, {100, 200, nan, false}};
  for (const Case& c : cases) EXPECT_EQ(stands_on_pad(c.x, c.y, c.z, pad), c.on) << c.x << " " << c.y << " " << c.z;
}

// --- The poll over a scripted game ---

struct ScriptedGame final : ReviveGame {
  std::vector<ReviveHero> heroes;
  // One pad at the origin, where hero() places a hero unless told otherwise, so a test starts with
  // its heroes on the pad and moves the hero or the pad to change that.
  std::vector<PadPosition> pad_list{{0, 0, 0}};
  std::vector<vd::native::HeroRecord> roster_list;
  bool roster_ok = true;
  int32_t purse = 0;
  // Records party reads and the methods that change something, in call order. Reads of the pads,
  // the purse and the roster leave no trace here, so an expected string does not mention them.
  std::string calls;
  // Returns a copy, so a caller holding an earlier list does not see what bring_back changes and
  // has to read the party again.
  std::vector<ReviveHero> party() override {
    calls += "party ";
    return heroes;
  }
  std::vector<PadPosition> pads() override { return pad_list; }
  int32_t money() override { return purse; }
  void set_money(int32_t m) override {
    calls += "money=" + std::to_string(m) + " ";
    purse = m;
  }
  // Heroes are matched by character, not by entity. A character outside the party, such as 99 in
  // the free-mode test, is recorded in the trace but changes no hero.
  void bring_back(uint32_t c) override {
    calls += "back:" + std::to_string(c) + " ";
    for (ReviveHero& h : heroes)
      if (h.character == c) h.fallen = false;
  }
  void restore_first(uint32_t e) override { calls += "r1:" + std::to_string(e) + " "; }
  void restore_second(uint32_t e) override { calls += "r2:" + std::to_string(e) + " "; }
  // The fraction is part of the trace because the modes differ in it: free revives end with 1.0,
  // paid ones with 0.5.
  void complete_revive(uint32_t e, float f) override {
    char t[32];
    snprintf(t, sizeof t, "done:%u@%.1f ", e, f);
    calls += t;
  }
  // The list and the failure address are filled in on success too, so the return value alone tells
  // the poll whether the roster counts.
  bool roster(std::vector<vd::native::HeroRecord>* out, uint32_t* failed_at) override {
    *out = roster_list;
    *failed_at = 0xBAD0;
    return roster_ok;
  }
  // The three identities come from separate tens, so a mixed-up id shows in the trace: hero 0 is
  // entity 10, actor 20, character 30. The returned reference points into a vector and is invalid
  // after the next hero() call, which may move the storage; the tests index heroes instead.
  ReviveHero& hero(uint32_t n, bool fallen, int32_t level, float x = 0) {
    ReviveHero h;
    h.entity = 10 + n;
    h.actor = 20 + n;
    h.character = 30 + n;
    h.fallen = fallen;
    h.level = level;
    h.x = x;
    heroes.push_back(h);
    return heroes.back();
  }
};

// The prompt callbacks have no context parameter and their lambdas capture nothing, so what they
// record has to live at namespace scope.
std::string g_prompt;
int g_requests = 0;
const vd::game::RevivePromptSource kPrompt = {
    [](const char* text, int affordable) { g_prompt += std::string("offer(") + text + "," + std::to_string(affordable) + ") "; },
    [] { g_prompt += "withdraw "; },
    [] {
      // Asking takes the request: with g_requests at 1 the first question answers 1 and the next
      // one 0. A count left over would be served in a later poll.
      if (g_requests == 0) return 0;
      --g_requests;
      return 1;
    },
    [](const char* text) { g_prompt += std::string("announce(") + text + ") "; },
};

struct GameRevivePoll : ::testing::Test {
  fixture::LogCapture log;
  ExtractionRevive revive;
  ScriptedGame game;
  double now = 10;
  void SetUp() override {
    g_prompt.clear();
    g_requests = 0;
    // The prompt source and the autosave state are not members of this fixture and would outlive a
    // test, so both are set afresh here and TearDown takes the source away again.
    vd::game::revive_prompt_source_set_for_tests(&kPrompt);
    vd::native::autosave_runtime_reset_for_tests();
  }
  void TearDown() override { vd::game::revive_prompt_source_set_for_tests(nullptr); }
  // Advances the clock after polling, so two calls in a row are exactly one 0.25 s interval apart.
  // A test that subtracts 0.2 first makes the next poll come 0.05 s after the last.
  void poll(Mode mode, int gate = 3) {
    revive.poll_with(game, mode, gate, now);
    now += 0.25;
  }
};

TEST_F(GameRevivePoll, OffModeLogsTheStepAndArmsAnAutosaveOnly) {
  game.hero(0, false, 5, 500);  // away from the pad
  game.hero(1, true, 9, 0);     // on it
  // An entry placed by hand, so that the count of 0 at the end proves the off mode clears the list
  // and did not merely find it empty.
  revive.set_getting_up(77, true);
  poll(Mode::off);
  EXPECT_TRUE(log.has("[extraction] hero 2 steps onto a pad at (0, 0, 0)")) << log.text();
  vd::native::AutosaveRuntimeView v = vd::native::autosave_runtime_view();
  // Off stops reviving, not autosaving: the step alone leaves an extraction-pad checkpoint
  // pending.
  EXPECT_TRUE(v.policy.is_pending);
  EXPECT_EQ(v.policy.pending.kind, uint32_t(vd::save::kCheckpointExtractionPad));
  // Still standing there is not a new step, so the log line must not come a second time.
  poll(Mode::off);
  EXPECT_EQ(log.count("steps onto"), 1);
  game.heroes[1].x = 1000;
  poll(Mode::off);
  // The second party member was logged as hero 2 when stepping on; the line for leaving carries 0
  // instead.
  EXPECT_TRUE(log.has("[extraction] hero 0 left a pad at (0, 0, 0)"));
  EXPECT_EQ(g_prompt.find("offer"), std::string::npos);
  EXPECT_EQ(game.calls.find("back"), std::string::npos) << "nothing is revived";
  EXPECT_EQ(revive.getting_up_count(), 0u) << "the setting off forgets the list";
}

TEST_F(GameRevivePoll, FreeModeRevivesOnTheStepOnly) {
  game.hero(0, true, 5, 0);
  game.hero(1, false, 5, 0);
  vd::native::HeroRecord in_party, fallen_other, standing_other;
  in_party.character = 30;
  in_party.fallen = true;
  fallen_other.character = 99;
  fallen_other.fallen = true;
  standing_other.character = 98;
  // Of the three records two are fallen, but character 30 belongs to hero 0 and is already revived
  // with the party. Its record still says fallen, so a membership check has to keep it from being
  // brought back twice.
  game.roster_list = {in_party, fallen_other, standing_other};
  game.pad_list = {{500, 500, 0}};
  poll(Mode::free);  // not on a pad yet
  EXPECT_EQ(game.calls, "party ");
  game.pad_list = {{0, 0, 0}};
  game.calls.clear();
  poll(Mode::free);
  // The first read finds the step and the second feeds the revive. The fallen hero is brought
  // back, gets the first restore and is completed; then both heroes get both restores, and last
  // comes character 99 from the roster. The 3 in the log line is the length of the whole roster.
  EXPECT_EQ(game.calls, "party party back:30 r1:10 done:10@1.0 r1:10 r2:10 r1:11 r2:11 back:99 ");
  EXPECT_TRUE(log.has("[extraction] free: restored 2 party heroes (1 revived), revived 1 of 3 other characters"))
      << log.text();
  EXPECT_TRUE(revive.is_getting_up(10));
  EXPECT_FALSE(revive.is_getting_up(11));
  // Reviving hangs on the step, not on standing there: both polls read the party once and do
  // nothing more, and the list entry stays because the hero has not left the pad.
  game.heroes[0].fallen = true;  // fallen again while standing there: no second revive
  game.calls.clear();
  poll(Mode::free);
  poll(Mode::free);
  EXPECT_EQ(game.calls, "party party ");
  EXPECT_TRUE(revive.is_getting_up(10));
  game.pad_list = {{500, 500, 0}};
  poll(Mode::free);
  EXPECT_EQ(revive.getting_up_count(), 0u) << "away from every pad the list is forgotten";
  // A roster that cannot be read is said, and the party is still restored.
  game.roster_ok = false;
  // Bringing the pad back under the heroes counts as a new step after the poll away from it, which
  // is what lets the revive run again.
  game.pad_list = {{0, 0, 0}};
  poll(Mode::free);
  EXPECT_TRUE(log.has("[extraction:error] free: the character table read failed at 0x0000bad0")) << log.text();
  EXPECT_EQ(g_prompt.find("offer"), std::string::npos);
}

TEST_F(GameRevivePoll, PaidModeOffersAndServesTheRequest) {
  game.hero(0, true, 5, 0);
  // A level 5 hero costs the floor price of 200, so 150 is too little. The offer is still shown,
  // with its affordable argument at 0.
  game.purse = 150;
  poll(Mode::paid);
  EXPECT_EQ(g_prompt, "offer(Revive 1 fallen hero: 200 (not enough money, you have 150),0) ");
  g_prompt.clear();
  g_requests = 1;
  now -= 0.2;  // a taken request does not wait for the interval
  poll(Mode::paid);
  EXPECT_EQ(g_prompt, "announce(Not enough money: reviving costs 200, you have 150) ");
  EXPECT_TRUE(log.has("[extraction] paid: refused, cost 200 money 150"));
  // A refusal announces the reason and leaves the purse alone.
  EXPECT_EQ(game.purse, 150);

  game.purse = 200;  // exactly enough
  g_prompt.clear();
  poll(Mode::paid);
  EXPECT_EQ(g_prompt, "offer(Revive 1 fallen hero: 200,1) ");
  g_prompt.clear();
  game.calls.clear();
  g_requests = 1;
  poll(Mode::paid);
  EXPECT_EQ(g_prompt, "announce(Revived 1 for 200) ");
  // The money is taken before anybody is revived. Compared with the free mode there is no second
  // party read, no second restore and no roster pass, and the fraction is 0.5.
  EXPECT_EQ(game.calls, "party money=0 back:30 r1:10 done:10@0.5 ");
  EXPECT_TRUE(log.has("[extraction] paid: revived 1 for 200, money 200 -> 0"));
  // Nobody fallen: withdrawn.
  g_prompt.clear();
  // The scripted bring_back cleared the fallen flag, so this poll plans for nobody and the prompt
  // goes away.
  poll(Mode::paid);
  EXPECT_EQ(g_prompt, "withdraw ");
}

TEST_F(GameRevivePoll, PaidModeNeverTurnsAHugePriceIntoMoney) {
  for (uint32_t n = 0; n < 5; ++n) game.hero(n, true, 32767, 0);
  game.purse = 2000000000;
  poll(Mode::paid);
  EXPECT_EQ(g_prompt, "offer(Revive 5 fallen heroes: 2147483647 (not enough money, you have 2000000000),0) ");
  g_requests = 1;
  poll(Mode::paid);
  EXPECT_EQ(game.purse, 2000000000);
  // Searching the trace catches a write that happens to leave the purse at the same amount, which
  // the check above would miss.
  EXPECT_EQ(game.calls.find("money="), std::string::npos);
}

TEST_F(GameRevivePoll, TheGateAndTheIntervalHoldThePollBack) {
  game.hero(0, true, 5, 0);
  game.purse = 1000;
  // A gate of 1 stops the poll before it reads the party; the other polls use the default of 3.
  // The prompt is still withdrawn, so no old offer stays on screen.
  poll(Mode::paid, 1);  // not in control: withdrawn, nothing read
  EXPECT_EQ(g_prompt, "withdraw ");
  EXPECT_EQ(game.calls, "");
  poll(Mode::paid);
  EXPECT_EQ(game.calls, "party ");
  now -= 0.2;  // 0.05 s after the last poll
  poll(Mode::paid);
  EXPECT_EQ(game.calls, "party ") << "the regular poll waits 0.25 s of guest time";
  now += 0.2;
  poll(Mode::paid);
  EXPECT_EQ(game.calls, "party party ");
  g_prompt.clear();
  poll(Mode::free);  // not paid: the prompt is withdrawn
  // A "starts with" check: the withdrawal must come first, and whatever may follow it is left
  // open.
  EXPECT_EQ(g_prompt.rfind("withdraw ", 0), 0u);
  g_prompt.clear();
  game.heroes[0].x = 1000;  // off the pad
  poll(Mode::paid);
  EXPECT_EQ(g_prompt, "withdraw ");
}

// --- The game's methods on the look-alike ---

struct GameReviveGuest : GameTest {
  void SetUp() override {
    // The base SetUp comes first: it starts the engine on first use, zeroes the scratch area and
    // puts the look-alike's data back, and the steps after it build on that.
    GameTest::SetUp();
    ASSERT_GE(extraction_revive_registered(), 0);
    extraction_revive_reset_for_tests();
    fx::clear_save_log();
  }
  // A party member behind `handle`: entity (class of the look-alike), actor and character.
  uint32_t member(uint32_t handle, bool fallen, uint16_t level, float x, float y, float z) {
    // The methods under test follow this chain: handle to entity, entity + 0x7F0 to actor, actor +
    // 0xC0 to character. The level is a 16-bit word in the actor, the fallen flag a byte in the
    // character and the position three floats in the entity. The words at +0x284 and +0x314
    // contain the handle, so a logged argument can be traced to its member: handle 1 gives 0x2841.
    uint32_t entity = alloc(0x800), actor = alloc(0x100), character = alloc(0x20);
    put32(entity, at(fx::kReviveEntityVtable));
    putf(entity + 0x20, x);
    putf(entity + 0x24, y);
    putf(entity + 0x28, z);
    put32(entity + 0x284, 0x2840 + handle);
    put32(entity + 0x314, 0x3140 + handle);
    put32(entity + 0x7F0, actor);
    put32(actor + 0xC0, character);
    put16(actor + 0x10, level);
    put32(character, at(fx::kCharacterVtable));
    put8(character + 8, fallen ? 1 : 0);
    LookAlike::set(fx::kHandleEntities + 4 * handle, entity);
    return entity;
  }
};

TEST_F(GameReviveGuest, ThePartyIsReadThroughTheGamesMethods) {
  uint32_t e1 = member(1, true, 12, 1, 2, 3);
  member(2, false, 0xFFFF, 4, 5, 6);  // level -1 (a signed 16-bit value)
  LookAlike::set(fx::kHandleEntities + 4 * 3, 0);  // a member without entity is dropped
  uint32_t e4 = member(4, false, 7, 0, 0, 0);
  put32(e4 + 0x7F0, 0);  // ... and one without actor
  member(5, true, 3, 0, 0, 0);
  member(6, true, 3, 0, 0, 0);
  fx::set_party({1, 2, 3, 4, 5}, 7);  // the count says seven: only five are read
  LookAlike::set(fx::kHandleEntities + 4 * 6, 0);
  GuestReviveGame game(&cpu);
  std::vector<ReviveHero> party = game.party();
  // Of the five handles read, 3 has no entity and 4 has no actor, which leaves 1, 2 and 5 in party
  // order.
  ASSERT_EQ(party.size(), 3u);
  EXPECT_EQ(party[0].entity, e1);
  EXPECT_TRUE(party[0].fallen);
  EXPECT_EQ(party[0].level, 12);
  EXPECT_EQ(party[0].z, 3.0f);
  EXPECT_EQ(party[1].level, -1);
  EXPECT_FALSE(party[1].fallen);
  EXPECT_TRUE(party[2].fallen);
  // Five look-ups, not seven, show that the count is cut to the five places; handle 3 is looked up
  // as well, although it yields no hero.
  EXPECT_EQ(fx::save_calls(fx::kEntityOfHandle), 5u);
  ASSERT_EQ(fx::save_log(fx::kPartyList).size(), 1u);
  const fx::Call list = fx::save_log(fx::kPartyList)[0];
  EXPECT_EQ(list.ecx, at(fx::kGameObjectAddress));
  EXPECT_EQ(list.arg[1], 0xFFFFFFFFu);
  EXPECT_EQ(list.arg[2], 0u);

  LookAlike::set(fx::kMoneyObjectAddress + 8, 450);
  EXPECT_EQ(game.money(), 450);
  game.set_money(120);
  EXPECT_EQ(LookAlike::word(fx::kMoneyObjectAddress + 8), 120u);
}

TEST_F(GameReviveGuest, APaidReviveCallsTheGamesRevive) {
  // A recognisable word, so the second argument of the revive call can be shown to come from this
  // address.
  LookAlike::set(fx::kReviveArgumentWord, 0xA5A5);
  uint32_t e = member(1, true, 10, 0, 0, 0);
  fx::set_party({1}, 1);
  GuestReviveGame game(&cpu);
  ExtractionRevive& r = extraction_revive();
  g_requests = 1;
  vd::game::revive_prompt_source_set_for_tests(&kPrompt);
  LookAlike::set(fx::kMoneyObjectAddress + 8, 500);
  // The pads come from the entity table: one "xtraction_point" entity at the origin.
  const uint32_t pool = img(vd::native::kEntityTextPool), table = img(vd::native::kEntityTable);
  put32(pool + 4 + 4 * 1, 0);
  put_text(pool + 0x4008, "xtraction_point_01");
  uint32_t pad = alloc(0x40);
  put32(pad + 0x14, 1);
  put32(table + 4, pad);
  r.poll_with(game, Mode::paid, 3, 1.0);
  // Taken away before the checks, because a failing ASSERT returns at once and this fixture has no
  // TearDown to do it.
  vd::game::revive_prompt_source_set_for_tests(nullptr);
  // A level 10 hero costs 200, so 500 becomes 300.
  EXPECT_EQ(LookAlike::word(fx::kMoneyObjectAddress + 8), 300u);
  EXPECT_EQ(get8(get32(get32(e + 0x7F0) + 0xC0) + 8), 0) << "the character was brought back";
  ASSERT_EQ(fx::save_log(fx::kRestoreFirst).size(), 1u);
  EXPECT_EQ(fx::save_log(fx::kRestoreFirst)[0].arg[0], 0x2841u);
  ASSERT_EQ(fx::save_log(fx::kCompleteRevive).size(), 1u);
  fx::Call c = fx::save_log(fx::kCompleteRevive)[0];
  EXPECT_EQ(c.ecx, e);
  float fraction;
  // The call log keeps arguments as 32-bit words, so the float is recovered by copying its bits;
  // converting the number would give a different value. That is also why argument 2 is missing
  // from the list compared below.
  memcpy(&fraction, &c.arg[2], 4);
  EXPECT_EQ(std::vector<uint32_t>({c.arg[0], c.arg[1], c.arg[3], c.arg[4]}), std::vector<uint32_t>({0, 0xA5A5, 1, 0}));
  EXPECT_EQ(fraction, 0.5f);
}

TEST_F(GameReviveGuest, PadsAreTheExtractionPointEntities) {
  const uint32_t pool = img(vd::native::kEntityTextPool), table = img(vd::native::kEntityTable);
  // The name has to begin with "xtraction_point". A suffix is fine, one letter fewer is not, and
  // "extraction_point" fails although it contains the text further in.
  const char* names[] = {"xtraction_point", "xtraction_point_b", "xtraction_poin", "extraction_point", "barrel"};
  uint32_t offset = 0;
  for (uint32_t i = 0; i < 5; ++i) {
    put32(pool + 4 + 4 * (i + 1), offset);
    put_text(pool + 0x4008 + offset, names[i]);
    offset += uint32_t(strlen(names[i])) + 1;
    uint32_t e = alloc(0x40);
    put32(e + 0x14, i + 1);
    // The x coordinate is the index of the name, so the two results can be recognised as the first
    // two entities.
    putf(e + 0x20, float(i));
    put32(table + 4 + 4 * i, e);
  }
  put32(table + 0xC3C, 7);
  vd::native::LiveGuestMemory view;
  std::vector<PadPosition> pads = extraction_pad_positions(view);
  ASSERT_EQ(pads.size(), 2u);
  EXPECT_EQ(pads[0].x, 0.0f);
  EXPECT_EQ(pads[1].x, 1.0f);
}

TEST_F(GameReviveGuest, TheGetUpEndFinishesOnlyOurRevives) {
  ExtractionRevive& r = extraction_revive();
  const uint32_t ours = alloc(0x800), other = alloc(0x800);
  r.set_getting_up(ours, true);
  // Listing the same entity twice must keep one entry, or a single removal would leave it listed.
  r.set_getting_up(ours, true);
  EXPECT_EQ(r.getting_up_count(), 1u);
  // The rows share one list and depend on their order: the other entity's progress passes through
  // as 0.25, ours is raised to 1.0, and our entry goes in the last row, when the game leaves 0 as
  // the next state.
  struct Case {
    uint32_t entity;
    uint32_t next;  // what the game leaves in +0x60C
    float progress_seen;
    bool listed_after;
  } cases[] = {{other, 0, 0.25f, true}, {ours, 1, 1.0f, true}, {ours, 0, 1.0f, false}};
  for (const Case& c : cases) {
    fx::clear_save_log();
    LookAlike::set(fx::kGetUpNext, c.next);
    // Each row works on its own copy of the CPU record, so the pushed arguments do not add up in
    // the fixture's stack pointer.
    X86pCpu copy = cpu;
    copy.ecx = c.entity;
    copy.esp -= 8;
    put32(copy.esp, 7);
    putf(copy.esp + 4, 0.25f);
    const uint32_t esp = copy.esp;
    x86_guest_call_args(&copy, at(fx::kGetUpEndRoutine), 8);
    // The routine removes its own two argument words; an override that did not would leave the
    // caller's stack 8 bytes off.
    EXPECT_EQ(copy.esp, esp + 8);
    ASSERT_EQ(fx::save_log(fx::kGetUpEnd).size(), 1u);
    float seen;
    uint32_t bits = fx::save_log(fx::kGetUpEnd)[0].arg[1];
    memcpy(&seen, &bits, 4);
    EXPECT_EQ(seen, c.progress_seen);
    EXPECT_EQ(r.is_getting_up(ours), c.listed_after);
  }
}

TEST_F(GameReviveGuest, WithoutACpuThePromptIsWithdrawn) {
  // This fixture does not clear the prompt record, so the test does it itself.
  g_prompt.clear();
  vd::game::revive_prompt_source_set_for_tests(&kPrompt);
  extraction_revive_poll(nullptr, 1.0);
  vd::game::revive_prompt_source_set_for_tests(nullptr);
  EXPECT_EQ(g_prompt, "withdraw ");
}

}  // namespace
