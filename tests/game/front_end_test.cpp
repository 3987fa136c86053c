// The front end, net session and campaign snapshot bridges against the look-alike game's
// front end, console, popup manager, game object and session data.
#include "cpu/guest_memory.h"
#include "game/campaign_snapshot.h"
#include "game/front_end.h"
#include "game_test_support.h"
#include "guest/guest_heap.h"
#include "guest/write_watch.h"

using namespace gametest;
using vd::retail::FrontEnd;
using vd::retail::NetSession;
namespace fx = inputfixture;

namespace {

// Runs the front end, net session and campaign snapshot bridges against the look-alike game. A
// test lays out objects in guest memory, sets what the game's routines will answer, calls the
// bridge and then compares the look-alike's call log, where ecx is the object a method was called
// on. The fixture notes the number of live guest heap blocks in SetUp and demands the same number
// in TearDown, so a bridge that keeps a block fails its test. GameFrontEndSession adds builders
// for the lists and entries that the session code walks.
struct GameFrontEnd : GameTest {
  uint32_t live_before = 0;
  void SetUp() override {
    GameTest::SetUp();
    LookAlike::clear_log();
    // Taken after the base SetUp, which may start the engine, so blocks that the start itself
    // allocates are not charged to the test.
    live_before = guest_heap_counters().live;
  }
  // Every path gives back the guest blocks it took and leaves the caller's record alone.
  void TearDown() override { EXPECT_EQ(guest_heap_counters().live, live_before) << "a guest block was not freed"; }
  // A menu needs just two things here: the class pointer in its first word and the name stored
  // inline at +0x0C, ending in NUL.
  uint32_t menu_named(const std::string& name) {
    uint32_t m = alloc(0x100);
    put32(m, at(0x69F274));  // "CMenuHost", whose slot 1 focuses an item
    put_text(m + 0x0C, name);
    return m;
  }
  // Compares the general registers with a copy made before the calls. A bridge that ran guest code
  // on the caller's own record would leave changed registers behind.
  void expect_cpu_untouched(const X86pCpu& before) {
    EXPECT_EQ(memcmp(before.regs, cpu.regs, sizeof cpu.regs), 0) << "the guest calls ran on copies";
  }
};

TEST_F(GameFrontEnd, TheActiveMenuIsTheFrontEndsSlot132) {
  X86pCpu before = cpu;
  // Longer than the bridge's limit, so the 70 letters must come back as 64.
  uint32_t m = menu_named(std::string(70, 'M'));
  LookAlike::answer(fx::kActiveMenu, m);
  EXPECT_EQ(FrontEnd::active_menu_object(&cpu), m);
  EXPECT_EQ(FrontEnd::active_menu(&cpu), std::string(64, 'M')) << "bounded to 64 characters";
  auto slot = LookAlike::log(fx::kActiveMenu);
  // One entry from active_menu_object and one from active_menu, which asks the game again and does
  // not remember the first answer.
  ASSERT_EQ(slot.size(), 2u);
  EXPECT_EQ(slot[0].ecx, at(fx::kInputSingleton));
  LookAlike::answer(fx::kActiveMenu, 0);
  EXPECT_EQ(FrontEnd::active_menu(&cpu), "");
  // The log is emptied so that the count of 0 below speaks for the case without a front end alone.
  LookAlike::clear_log();
  LookAlike::answer(fx::kSingleton, 0);
  EXPECT_EQ(FrontEnd::active_menu_object(&cpu), 0u);
  EXPECT_EQ(LookAlike::calls(fx::kActiveMenu), 0u) << "no front end, no slot call";
  expect_cpu_untouched(before);
}

TEST_F(GameFrontEnd, ACommandIsHandedToTheConsoleAsAGuestString) {
  X86pCpu before = cpu;
  // The answer is judged by its low byte, as a guest bool in AL: 0x101 is accepted and 0xFF00 is
  // refused although the whole word is not zero.
  struct Case {
    std::string text;
    uint32_t answer;
    bool accepted;
  } cases[] = {{"runscript menus/new_game", 1, true}, {"", 0x101, true}, {"rejected", 0xFF00, false}};
  for (const Case& c : cases) {
    LookAlike::clear_log();
    // Old text is put there first, so for the empty command a match proves that an empty string
    // arrived and not that the console saw nothing.
    LookAlike::set_text(fx::kCommandText, "stale");
    LookAlike::answer(fx::kQueueCommand, c.answer);
    EXPECT_EQ(FrontEnd::queue_command(&cpu, c.text), c.accepted) << c.text;
    EXPECT_EQ(LookAlike::text(fx::kCommandText), c.text) << "the console saw the text, an empty one as a single NUL";
    auto q = LookAlike::log(fx::kQueueCommand);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].ecx, at(fx::kConsoleObject));
    EXPECT_NE(q[0].arg[0], 0u);
    // Checked after each command; TearDown alone would not say which of them kept its block.
    EXPECT_EQ(guest_heap_counters().live, live_before) << "freed when the call returned";
  }
  LookAlike::clear_log();
  LookAlike::answer(fx::kConsole, 0);
  EXPECT_FALSE(FrontEnd::queue_command(&cpu, "no console"));
  EXPECT_EQ(LookAlike::calls(fx::kQueueCommand), 0u);
  expect_cpu_untouched(before);
}

TEST_F(GameFrontEnd, FocusNeedsTheItemTheActiveMenuFinds) {
  uint32_t m = menu_named("CMenuHost");
  LookAlike::answer(fx::kActiveMenu, m);
  // Two answers in order: the first look-up finds an item, the second finds none. The log is not
  // cleared in between, so the call counts below are running totals.
  LookAlike::answer_queue(fx::kFindItem, {0x00C0FFEE, 0});
  EXPECT_TRUE(FrontEnd::focus(&cpu, "btnHost"));
  EXPECT_EQ(LookAlike::text(fx::kItemNameText), "btnHost");
  auto focus = LookAlike::log(fx::kFocusItem);
  ASSERT_EQ(focus.size(), 1u);
  EXPECT_EQ(focus[0].ecx, m);
  EXPECT_EQ(focus[0].arg[0], 0x00C0FFEEu);
  EXPECT_EQ(LookAlike::log(fx::kFindItem)[0].ecx, m);
  EXPECT_FALSE(FrontEnd::focus(&cpu, "btnMissing")) << "the look-up answers 0 now";
  EXPECT_EQ(LookAlike::calls(fx::kFocusItem), 1u) << "focus unchanged";
  LookAlike::answer(fx::kActiveMenu, 0);
  EXPECT_FALSE(FrontEnd::focus(&cpu, "btnHost"));
  EXPECT_EQ(LookAlike::calls(fx::kFindItem), 2u) << "no active menu, no look-up";
}

TEST_F(GameFrontEnd, APopupOptionIsChosenByItsExactAction) {
  const uint32_t p = at(fx::kPopups);
  // The popup manager keeps the current index at +0x403C and its blocks 0x1560 bytes apart; an
  // index of 3 or more falls back to the first block. Inside a block the open flag, a signed
  // option count and the 128-byte action texts have fixed places. The second and third texts
  // differ only in case, so a comparison that ignores case could not tell them apart.
  auto layout = [&](uint32_t k, uint8_t open, int8_t count) {
    put32(p + 0x403C, k);
    uint32_t b = k < 3 ? p + 0x1560 * k : p;
    put8(b + 0x1575, open);
    put8(b + 0x1570, uint8_t(count));
    put_text(b + 0x919, "mainMenuHost()");
    put_text(b + 0x919 + 128, "mainMenuExit()");
    put_text(b + 0x919 + 256, "mainmenuexit()");
    return b;
  };
  // The action texts are present in every row, so the open flag and the count have to be respected
  // for the refusals to hold. A count of -2 is stored as the byte 0xFE; read as unsigned it would
  // be 254 and the first option would be found.
  struct Case {
    const char* what;
    uint32_t k;
    uint8_t open;
    int8_t count;
    std::string action;
    bool chosen;
    int32_t option;  // -1: none asked
  } cases[] = {
      {"the second option", 1, 1, 3, "mainMenuExit()", true, 1},
      {"an index of 3 or more is the first block", 7, 1, 3, "mainMenuHost()", true, 0},
      {"no popup open", 1, 0, 3, "mainMenuExit()", false, -1},
      {"differs only in case", 0, 1, 1, "MAINMENUHOST()", false, -1},
      {"no options", 0, 1, 0, "mainMenuHost()", false, -1},
      {"a negative count", 0, 1, -2, "mainMenuHost()", false, -1},
      {"a prefix is not the action", 0, 1, 3, "mainMenu", false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts the image's data back, so an open flag or count written by the previous row cannot
    // decide this one.
    LookAlike::get().reset();
    LookAlike::clear_log();
    layout(c.k, c.open, c.count);
    LookAlike::answer(fx::kChooseOption, 1);
    EXPECT_EQ(FrontEnd::focus_popup_option(&cpu, c.action), c.chosen);
    auto chosen = LookAlike::log(fx::kChooseOption);
    ASSERT_EQ(chosen.size(), c.option < 0 ? 0u : 1u);
    if (c.option >= 0) {
      EXPECT_EQ(chosen[0].arg[0], uint32_t(c.option));
      EXPECT_EQ(chosen[0].ecx, p);
    }
  }
  LookAlike::answer(fx::kChooseOption, 0x100);  // AL clear
  layout(0, 1, 1);
  // The option is found and asked for, but the game's refusal is what the caller gets back.
  EXPECT_FALSE(FrontEnd::focus_popup_option(&cpu, "mainMenuHost()"));
  LookAlike::answer(fx::kPopupManager, 0);
  EXPECT_FALSE(FrontEnd::focus_popup_option(&cpu, "mainMenuHost()"));
}

struct GameFrontEndSession : GameFrontEnd {
  // A list of nodes (next at +8, entry at +16) over the entries.
  uint32_t list(const std::vector<uint32_t>& entries) {
    // Built from the last entry to the first, so each node can point at the one already made. No
    // entries give a head of 0, and a zero entry still gets its node.
    uint32_t head = 0;
    for (size_t k = entries.size(); k-- > 0;) {
      uint32_t node = alloc(0x20);
      put32(node + 8, head);
      put32(node + 16, entries[k]);
      head = node;
    }
    return head;
  }
  uint32_t player(bool ready) {
    uint32_t p = alloc(0x40);
    // Bit 0x04 means ready. Bit 0x01 is set for both kinds of player, so testing the whole byte
    // for nonzero would call everybody ready.
    put8(p + 0x1C, ready ? 0x04 | 0x01 : 0x01);
    return p;
  }
  uint32_t game(uint8_t joinable) {
    uint32_t g = alloc(0x20);
    put8(g + 0x11, joinable);
    return g;
  }
};

TEST_F(GameFrontEndSession, TheOnlineObjectAndItsListedGames) {
  const uint32_t o = at(fx::kOnlineObject);
  put8(o, 1);
  // Four nodes but two joinable games: the empty entry is passed over, 0 does not count, and 2
  // counts just as 1 does.
  put32(o + 0x2208, list({game(1), 0, game(0), game(2)}));
  NetSession s(&cpu);
  EXPECT_EQ(s.online_object(), o);
  EXPECT_TRUE(s.online());
  EXPECT_EQ(s.joinable_listed_games(), 2u);
  // The same session object now answers differently, so the flag is read on each question while
  // the object's address is fetched once, when the session is made.
  put8(o, 0);
  EXPECT_FALSE(s.online());
  LookAlike::answer(fx::kOnline, 0);
  NetSession none(&cpu);
  EXPECT_FALSE(none.online());
  EXPECT_EQ(none.joinable_listed_games(), 0u);
  EXPECT_EQ(LookAlike::calls(fx::kOnline), 2u) << "one call per session made";
}

TEST_F(GameFrontEndSession, PlayersAreReadyOnlyWhenEnoughOfThemAreAllReady) {
  // The stored count, not the length of the list, is held against the minimum: three ready players
  // with a count of 1 fail a minimum of 2. An empty entry spoils readiness, and nobody at all is
  // enough for a minimum of 0.
  struct Case {
    std::vector<int> players;  // 1 ready, 0 not, -1 an empty entry
    uint32_t count, minimum;
    bool all_ready;
  } cases[] = {
      {{1, 1}, 2, 2, true},  {{1, 1}, 2, 3, false}, {{1, 0}, 2, 1, false},
      {{1, -1}, 2, 1, false}, {{}, 0, 0, true},      {{1, 1, 1}, 1, 2, false},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> entries;
    for (int p : c.players) entries.push_back(p < 0 ? 0 : player(p == 1));
    put32(img(0x6532C4), list(entries));
    put32(img(0x6532D0), c.count);
    NetSession s(&cpu);
    EXPECT_EQ(s.player_count(), c.count);
    EXPECT_EQ(s.all_ready(c.minimum), c.all_ready) << c.players.size() << " players, minimum " << c.minimum;
  }
  EXPECT_FALSE(NetSession::ready(0));
}

TEST_F(GameFrontEndSession, TheLocalPlayerTheStartedFlagAndTheTwoWrites) {
  LookAlike::answer(fx::kLocalPlayer, player(true));
  NetSession s(&cpu);
  EXPECT_TRUE(s.local_player_ready());
  EXPECT_EQ(LookAlike::log(fx::kLocalPlayer)[0].ecx, img(0x653058));
  // Changed under the same session, which shows that the local player is looked up at each call.
  LookAlike::answer(fx::kLocalPlayer, 0);
  EXPECT_FALSE(s.local_player_ready());
  EXPECT_FALSE(s.game_started());
  // Any nonzero byte means started, hence a 3 and not a 1.
  put8(img(0x6534A4), 3);
  EXPECT_TRUE(s.game_started());

  // The watched address is a global. It is set right before the write and reset afterwards, so
  // writes by other tests are not counted.
  vd_write_watch_addr = img(0x653437);
  uint32_t hits = x86_write_watch_hits();
  s.set_game_mode(2);
  EXPECT_EQ(get8(img(0x653437)), 2);
  EXPECT_EQ(x86_write_watch_hits(), hits + 1) << "the write is reported to the write watch";
  vd::native::write_watch_reset_for_tests();

  s.reset_host_info();
  auto reset = LookAlike::log(fx::kResetHostInfo);
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0].ecx, img(0x6533FC));
}

TEST_F(GameFrontEnd, TwoCapturesShareOneBlockWithItsTrailer) {
  vd::native::CampaignSnapshot* snapshot = vd::native::campaign_snapshot_create();
  ASSERT_TRUE(vd::native::campaign_snapshot_capture(snapshot, &cpu));
  const uint32_t block = vd::native::campaign_snapshot_address(snapshot);
  ASSERT_NE(block, 0u);
  // The snapshot holds one block from now until it is deleted at the end.
  EXPECT_EQ(guest_heap_counters().live, live_before + 1);
  EXPECT_EQ(get32(block), 0x504D4143u) << "the game wrote its campaign";
  // The trailer follows the campaign data: a capture counter at +0x2FBFC and the block's own
  // address at +0x2FC00.
  EXPECT_EQ(get32(block + 0x2FBFC), 1u);
  EXPECT_EQ(get32(block + 0x2FC00), block);
  auto serialise = LookAlike::log(fx::kSerialise);
  ASSERT_EQ(serialise.size(), 1u);
  EXPECT_EQ(serialise[0].ecx, at(fx::kGameObjectAddress));
  EXPECT_EQ(serialise[0].arg[0], block);

  // Dirt in the campaign data and at two places in the trailer. The second capture has to clear
  // all three, while the counter goes on from 1 to 2.
  put32(block + 0x1000, 0xDEAD);
  put8(block + 0x2FC04, 9);
  put8(block + 0x2FC70, 9);
  ASSERT_TRUE(snapshot->capture(&cpu));
  EXPECT_EQ(snapshot->buffer, block) << "the block is reused";
  EXPECT_EQ(guest_heap_counters().live, live_before + 1);
  EXPECT_EQ(get32(block + 0x1000), 0u) << "zeroed before the game writes";
  EXPECT_EQ(get8(block + 0x2FC04), 0);
  EXPECT_EQ(get8(block + 0x2FC70), 0);
  EXPECT_EQ(get32(block + 0x2FBFC), 2u);

  LookAlike::answer(fx::kGameObject, 0);
  EXPECT_FALSE(snapshot->capture(&cpu));
  // After a failure no address is handed out, so a caller cannot take an older campaign for a new
  // one. The block itself stays in buffer for the next attempt.
  EXPECT_EQ(vd::native::campaign_snapshot_address(snapshot), 0u) << "after a failed capture";
  EXPECT_EQ(snapshot->buffer, block);
  EXPECT_FALSE(vd::native::campaign_snapshot_capture(nullptr, &cpu));
  EXPECT_FALSE(vd::native::campaign_snapshot_capture(snapshot, nullptr));
  EXPECT_EQ(vd::native::campaign_snapshot_address(nullptr), 0u);
  delete snapshot;  // frees the block
}

TEST_F(GameFrontEnd, ASaveObjectWithoutASerialiserCapturesNothing) {
  vd::save::CampaignSnapshot snapshot;
  // First the method's slot in the class table is emptied, then the object's class pointer. Each
  // has to be checked before it is followed, and neither case may reach the serialiser.
  put32(at(fx::kGameObjectVtable) + 0x208, 0);
  EXPECT_FALSE(snapshot.capture(&cpu));
  put32(at(fx::kGameObjectAddress), 0);
  EXPECT_FALSE(snapshot.capture(&cpu));
  EXPECT_EQ(LookAlike::calls(fx::kSerialise), 0u);
}

}  // namespace
