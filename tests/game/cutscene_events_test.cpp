// The cutscene event player run natively over look-alike structures: validation over the
// generator's valid and faulty players, the update loop, the insertion watch and the
// ownership window's claiming and stepping.
#include "game/cutscene_events.h"

#include "cutscene_world.h"
#include "guest/guest_calls.h"

using namespace gametest;
namespace fx = inputfixture;
namespace cs = inputfixture::cutscene;
namespace nv = vd::native;
using Entries = std::vector<std::pair<float, uint32_t>>;

namespace {

// Checks the native event player over guest structures: a heap of times and event ids, bitmaps and
// an in-flight count that must agree before anything runs. The update records the player it was
// called on, so tests call play() before starting an insertion watch. An insertion is simulated by
// staging the complete player state that the game's body will write, and the watch finds the new
// event from the change. The watch is given the address of a window local to the test, so it must
// be ended before that window goes out of scope.
struct GameCutsceneEvents : GameTest {
  EventWorld events;
  EventWorld staged{kWorldBase + 0xC0000};
  inputfixture::Placement placement() const override { return inputfixture::Placement::kAtLinkedBase; }
  void SetUp() override {
    GameTest::SetUp();
    map_world();
    cs::clear_log();
  }
  static std::vector<uint32_t> transcript() {
    std::vector<uint32_t> ids;
    for (const fx::Call& c : LookAlike::log()) ids.push_back(c.id);
    return ids;
  }
  // The guest call takes 32-bit words, so the limit is passed as the bits of the float.
  void play(float limit) { vd::guest::GuestCall::thiscall(&cpu, nv::kEventPlayerUpdate, events.player, {fbits(limit)}); }
  // The game inserts: its body writes the staged player.
  void insert(std::initializer_list<std::pair<float, uint32_t>> after) {
    // Takes the full heap as it should look after the call, not just the new entry. The words 0x11
    // and 0x22 passed below do not choose the event; the staged state does.
    staged.set(after);
    cs::stage_insertion(staged.player, 0, 40816);
    vd::guest::GuestCall::thiscall(&cpu, nv::kEventInsert, events.player, {0x11, 0x22});
  }
  // A negative value stands for no executing event. Otherwise the id is that of an event taken off
  // the heap but not yet finished, which still counts as in flight.
  bool valid(int executing = -1) {
    return nv::validate_events_with_inflight(events.player, executing < 0 ? nv::kEventNone : uint32_t(executing))
        .has_value();
  }
};

// Hands the context back through the opaque pointer so a test can see what was asked, and treats a
// nonzero context as owned.
int owned_when_nonzero(void* opaque, uint32_t context) {
  *static_cast<uint32_t*>(opaque) = context;
  return context != 0;
}

TEST_F(GameCutsceneEvents, ValidationOverValidAndFaultyPlayers) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  events.set({});
  EXPECT_TRUE(valid());
  // A valid heap need not be sorted: 2 and 1.5 are both children of the root 1, and neither is
  // smaller than it. Id 1124 is the highest one allowed.
  events.set({{1, 3}, {2, 1124}, {1.5f, 40}});
  EXPECT_TRUE(valid());
  events.set({{1, 3}, {2, 3}});
  EXPECT_FALSE(valid()) << "a repeated event";
  // Comparisons with NaN are false, so an ordering test alone could let such a time through.
  events.set({{1, 3}, {nan, 4}});
  EXPECT_FALSE(valid()) << "a NaN time";
  events.set({{2, 3}, {1, 4}});
  EXPECT_FALSE(valid()) << "a heap-order break";
  events.set({{1, 3}, {2, 4}});
  // Bit 0 belongs to event 0, which is not scheduled, so the mirror now names an event that the
  // heap lacks.
  put32(events.mirror(), get32(events.mirror()) | 1);
  EXPECT_FALSE(valid()) << "the mirror bitmap disagrees";
  events.set({{1, 3}, {2, 4}});
  put32(events.inflight(), 3);
  EXPECT_FALSE(valid()) << "an in-flight count off by one";
  // Two scheduled events plus the executing event 9 give an in-flight count of 3. Without naming
  // event 9, the expected count would be 2.
  events.set({{1, 3}, {2, 4}}, 9);
  EXPECT_TRUE(valid(9)) << "the executing event counts in flight";
  EXPECT_FALSE(valid()) << "without it the count is one too many";
  events.set({{1, 3}, {2, 9}}, 9);
  EXPECT_FALSE(valid(9)) << "the executing event is also scheduled";
  events.set({{1, 3}});
  // An entry is a 4-byte time followed by the event id, so offset 4 overwrites the id of the first
  // entry.
  put32(events.entries() + 4, 1125);
  EXPECT_FALSE(valid()) << "event 1125";
  events.set({});
  put32(events.count(), 1126);
  EXPECT_FALSE(valid()) << "more than 1125 entries";
  EXPECT_FALSE(nv::validate_events_with_inflight(0, nv::kEventNone));
}

TEST_F(GameCutsceneEvents, ThePlayerRunsDueEventsInTimeOrder) {
  events.set({{1, 3}, {2, 7}, {1.5f, 5}, {4, 8}});
  play(1.0f);
  EXPECT_TRUE(LookAlike::log().empty()) << "a limit equal to the first time runs nothing";
  EXPECT_EQ(nv::cutscene_event_player_captured_owner(), events.player);
  // Times 1, 1.5 and 2 are below 3, so events 3, 5 and 7 run in that order, although the array
  // holds 7 before 5. Event 8 at time 4 stays. Every run is followed by the game's event done,
  // with the same id, before the next one starts.
  play(3.0f);
  EXPECT_EQ(transcript(), (std::vector<uint32_t>{fx::kRunEvent, fx::kEventDone, fx::kRunEvent, fx::kEventDone,
                                                 fx::kRunEvent, fx::kEventDone}));
  const std::vector<fx::Call> runs = cs::log(fx::kRunEvent), done = cs::log(fx::kEventDone);
  const uint32_t order[] = {3, 5, 7};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(runs[i].ecx, events.record(order[i]));
    EXPECT_EQ(done[i].ecx, events.player);
    EXPECT_EQ(done[i].arg[0], order[i]);
  }
  EXPECT_EQ(events.heap_entries(), (Entries{{4, 8}}));
  EXPECT_TRUE(valid()) << "the game's event done cleared the bitmaps and the count";

  cs::clear_log();
  // One event is left, so a count of 2 breaks validation. The limit of 10 would otherwise let
  // event 8 run, which shows that the check comes before the loop.
  put32(events.inflight(), 2);
  play(10.0f);
  EXPECT_TRUE(LookAlike::log().empty()) << "an invalid player runs nothing";
}

TEST_F(GameCutsceneEvents, OneInsertionIsRecordedAsOwnedOrUnowned) {
  nv::CutsceneEventOwnershipWindow window;
  uint32_t asked = 0xFFFFFFFF;
  events.set({{1, 3}});
  // A limit of 0 runs nothing; the call is made so that this player becomes the captured one
  // before the watch starts.
  play(0.0f);
  ASSERT_EQ(nv::cutscene_event_player_watch_insertions(&window, owned_when_nonzero, &asked), 1);
  EXPECT_TRUE(window.active);
  const uint32_t faults = nv::cutscene_event_player_insertion_faults();

  put32(nv::kCurrentContextGlobal, 0x2002F2F4);
  insert({{1, 3}, {2, 7}});
  EXPECT_EQ(asked, 0x2002F2F4u) << "the predicate is asked about the current context";
  EXPECT_EQ(cs::calls(fx::kInsertEvent), 1u);
  EXPECT_EQ(nv::cutscene_event_player_insertion_faults(), faults);
  EXPECT_TRUE(window.active);
  // Bit masks are split into 32-bit words: event 7 is bit 7 of word 0, and event 40 is bit 8 of
  // word 1. Event 3 was scheduled before the watch began, so it is marked unowned.
  EXPECT_TRUE(window.owned[0] & (1u << 7));
  EXPECT_FALSE(window.unowned[0] & (1u << 7));
  EXPECT_TRUE(window.unowned[0] & (1u << 3));

  put32(nv::kCurrentContextGlobal, 0);
  insert({{1, 3}, {2, 7}, {3, 40}});
  EXPECT_FALSE(window.owned[1] & (1u << 8));
  EXPECT_TRUE(window.unowned[1] & (1u << 8)) << "an unowned insertion";
  EXPECT_EQ(nv::cutscene_event_player_insertion_faults(), faults);

  EXPECT_EQ(nv::cutscene_event_player_window_claim_new(&window), 1) << "event 7 is newly owned";
  EXPECT_EQ(nv::cutscene_event_player_window_claim_new(&window), 0) << "and claimed once";
  nv::cutscene_event_player_unwatch_insertions(&window);
}

TEST_F(GameCutsceneEvents, TwoEventsAtOnceAreAFaultThatDeactivatesTheWindow) {
  nv::CutsceneEventOwnershipWindow window;
  uint32_t asked = 0;
  events.set({{1, 3}});
  play(0.0f);
  ASSERT_EQ(nv::cutscene_event_player_watch_insertions(&window, owned_when_nonzero, &asked), 1);
  const uint32_t faults = nv::cutscene_event_player_insertion_faults();
  // Events 7 and 8 are both new after a single call, so the change cannot be credited to one
  // insertion. It counts as one fault.
  insert({{1, 3}, {2, 7}, {2, 8}});
  EXPECT_EQ(nv::cutscene_event_player_insertion_faults(), faults + 1);
  EXPECT_FALSE(window.active);

  // A player that fails validation before the call: nothing is inserted.
  window = {};
  events.set({{1, 3}});
  ASSERT_EQ(nv::cutscene_event_player_watch_insertions(&window, owned_when_nonzero, &asked), 1);
  // The count is spoiled after the watch has started, so the failure is met by the insertion
  // itself and adds the second fault.
  put32(events.inflight(), 5);
  cs::clear_log();
  insert({{1, 3}, {2, 7}});
  EXPECT_EQ(cs::calls(fx::kInsertEvent), 0u) << "the body did not run";
  EXPECT_EQ(nv::cutscene_event_player_insertion_faults(), faults + 2);
  EXPECT_FALSE(window.active);
  nv::cutscene_event_player_unwatch_insertions(&window);
}

TEST_F(GameCutsceneEvents, AnInsertionOnAnotherPlayerDeactivatesTheWindow) {
  nv::CutsceneEventOwnershipWindow window;
  uint32_t asked = 0;
  events.set({{1, 3}});
  play(0.0f);
  ASSERT_EQ(nv::cutscene_event_player_watch_insertions(&window, owned_when_nonzero, &asked), 1);
  EventWorld other{kWorldBase + 0xD0000};
  other.set({{1, 5}});
  const uint32_t faults = nv::cutscene_event_player_insertion_faults();
  staged.set({{1, 5}, {2, 6}});
  cs::stage_insertion(staged.player, 0, 40816);
  // Called directly because the insert() helper works on the fixture's own player. The game's body
  // still runs here, unlike after failed validation, and the captured owner moves to the other
  // player.
  vd::guest::GuestCall::thiscall(&cpu, nv::kEventInsert, other.player, {0x11, 0x22});
  EXPECT_EQ(nv::cutscene_event_player_insertion_faults(), faults + 1);
  EXPECT_FALSE(window.active);
  EXPECT_EQ(other.heap_entries(), (Entries{{1, 5}, {2, 6}})) << "the game's insertion still ran";
  EXPECT_EQ(nv::cutscene_event_player_captured_owner(), other.player);
  nv::cutscene_event_player_unwatch_insertions(&window);
}

TEST_F(GameCutsceneEvents, OwnedEventsAreSteppedEarliestFirst) {
  nv::CutsceneEventOwnershipWindow window;
  uint32_t asked = 0;
  events.set({{5, 3}});
  play(0.0f);
  ASSERT_EQ(nv::cutscene_event_player_watch_insertions(&window, owned_when_nonzero, &asked), 1);
  put32(nv::kCurrentContextGlobal, 1);
  insert({{2, 9}, {5, 3}});
  // Event 4 gets the same time as event 9 but stands later in the array, so the tie goes to 9.
  insert({{2, 9}, {5, 3}, {2, 4}});
  // Ownership was recorded when the events were inserted, so stepping works after the context has
  // gone back to zero.
  put32(nv::kCurrentContextGlobal, 0);
  uint32_t next = 0;
  EXPECT_EQ(nv::cutscene_event_player_next_owned(&window, &next), 1);
  EXPECT_EQ(next, 9u) << "equal times: the first in heap order";
  cs::clear_log();
  EXPECT_EQ(nv::cutscene_event_player_step_owned(&cpu, &window), 1);
  EXPECT_EQ(transcript(), (std::vector<uint32_t>{fx::kRunEvent, fx::kEventDone}));
  EXPECT_EQ(cs::log(fx::kRunEvent)[0].ecx, events.record(9));
  EXPECT_EQ(nv::cutscene_event_player_step_owned(&cpu, &window), 1);
  EXPECT_EQ(cs::log(fx::kRunEvent)[1].ecx, events.record(4));
  EXPECT_EQ(nv::cutscene_event_player_step_owned(&cpu, &window), 0) << "event 3 is not owned";
  // Asking for an event that is not owned gives -1, distinct from the 0 that means no owned event
  // is left to step. Event 3 stays on the heap in both cases.
  EXPECT_EQ(nv::cutscene_event_player_step_owned_slot(&cpu, &window, 3), -1);
  EXPECT_EQ(events.heap_entries(), (Entries{{5, 3}}));
  EXPECT_FALSE(nv::cutscene_event_player_executing_owned());
  nv::cutscene_event_player_unwatch_insertions(&window);
}

}  // namespace
