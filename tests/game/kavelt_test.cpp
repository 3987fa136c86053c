// The behaviour-script scheduler run natively over look-alike structures: the context
// runner's transcripts, the heap validation over valid and faulty heaps, the player and the
// owned-context interface.
#include "game/kavelt.h"

#include "cutscene_world.h"
#include "game/cutscene_player.h"
#include "guest/guest_calls.h"
#include "tarsel/log.h"

using namespace gametest;
namespace fx = inputfixture;
namespace cs = inputfixture::cutscene;
using vd::native::kavelt_context_run;

namespace {

// The cutscene player's overrides run in every build of the game bridges (its release of a
// context asks the script manager for the pool first); linked here whatever else this
// program pulls in, so the transcripts below are those of the whole runtime.
__attribute__((used)) const auto kCutscenePlayerLinked = &vd::native::cutscene_player_ops;

// Exercises the native script scheduler from the inside out: one context's run, the check of the
// time heap, the player that runs what is due, and the calls for contexts owned by a caller. Tests
// build nodes, scripts and contexts in ScriptWorld and NodeSpace, run them, and compare the order
// of the game routines reached. Inside a run a node's arguments are looked up among the context's
// variables, its handler is called, and the result may be assigned to a named variable and given
// back to the pool. The fixture's default answers make look-ups miss; a test queues the hits it
// wants.
struct GameKavelt : GameTest {
  ScriptWorld world;
  NodeSpace nodes;
  // At the linked base guest addresses need no moving, so the tests can use plain ones such as
  // 0x787730. The first test to start the engine fixes the placement for the whole executable.
  inputfixture::Placement placement() const override { return inputfixture::Placement::kAtLinkedBase; }
  void SetUp() override {
    GameTest::SetUp();
    // The order matters: the base SetUp prepares guest memory before the world is mapped into it,
    // and the log is cleared last so that no setup call shows up in a transcript.
    map_world();
    cs::answer(fx::kScriptManager, world.manager);
    // 0x3FFFFFFF is the answer for "not found". With it an argument reaches the handler as its own
    // value, and a name finds no entry.
    cs::answer(fx::kVariableSearch, 0x3FFFFFFF);
    cs::answer(fx::kNameLookup, 0x3FFFFFFF);
    cs::clear_log();
  }
  // Reduces the log to routine ids in call order; the arguments are checked separately where they
  // matter.
  static std::vector<uint32_t> transcript() {
    std::vector<uint32_t> ids;
    for (const fx::Call& c : LookAlike::log()) ids.push_back(c.id);
    return ids;
  }
  NodeSpace::Node handled(std::vector<uint32_t> args = {}) {
    NodeSpace::Node n;
    n.args = std::move(args);
    n.handler = fx::kNodeHandlerRoutine;
    return n;
  }
  // A context in slot `slot` running one script from `first`.
  uint32_t context_running(uint32_t first, uint32_t slot = 0) { return world.make_context(slot, nodes.script(first)); }
};

TEST_F(GameKavelt, SevenArgumentsReachAHandlerWithA256ByteFrameIntact) {
  // Seven is the most the block holds: seven argument words, then the argument count in the
  // eighth, which is why the expected list ends with one more 7.
  const uint32_t k = context_running(nodes.node(handled({11, 22, 33, 44, 55, 66, 77})));
  // A made-up current context, present before the run, so that restoring it can be told from
  // clearing it.
  put32(0x787730, 0xABCD0000);
  EXPECT_EQ(kavelt_context_run(&cpu, k), 1u) << "no resume node: the context finished";
  EXPECT_EQ(cs::node_args(0), (std::vector<uint32_t>{11, 22, 33, 44, 55, 66, 77, 7}));
  ASSERT_EQ(transcript(), (std::vector<uint32_t>{fx::kNodeHandler})) << log.text();
  const fx::Call call = cs::log(fx::kNodeHandler)[0];
  EXPECT_EQ(call.arg[0], cpu.esp - 64) << "the block sits at ESP - 64";
  // The handler's own frame grows downwards from its stack pointer. Started above the block, it
  // would overwrite the arguments it is about to read.
  EXPECT_LT(call.esp, cpu.esp - 64) << "the handler is called from below the block";
  EXPECT_EQ(get32(0x787730), 0xABCD0000u) << "the current context is restored";
}

TEST_F(GameKavelt, EightArgumentsStopTheRunWithTheMessage) {
  const uint32_t k = context_running(nodes.node(handled({1, 2, 3, 4, 5, 6, 7, 8})));
  // An eighth argument would land on the count word, so the run has to stop instead. The statement
  // runs in a child process, so changing the log sink there does not touch this one; the message
  // is matched against what the child writes to stderr.
  EXPECT_DEATH(
      {
        tarsel::set_sink({});
        kavelt_context_run(&cpu, k);
      },
      "KAVELT: node 0x[0-9a-f]{8} has 8 arguments; retail 004d8b30 provides storage for at most 7");
}

TEST_F(GameKavelt, SkippedNodesAndTheCurrentContextDuringTheWalk) {
  NodeSpace::Node skipped;
  skipped.next = nodes.node(handled({5}));
  const uint32_t k = context_running(nodes.node(skipped));
  EXPECT_EQ(kavelt_context_run(&cpu, k), 1u);
  EXPECT_EQ(transcript(), (std::vector<uint32_t>{fx::kNodeHandler})) << "a node without a handler is skipped";
  // No context answers 0, whereas a context without a script answers 1, that is, finished.
  EXPECT_EQ(kavelt_context_run(&cpu, 0), 0u);
  EXPECT_EQ(world.make_context(1, 0), world.context(1));
  EXPECT_EQ(kavelt_context_run(&cpu, world.context(1)), 1u) << "no script: finished at once";
}

TEST_F(GameKavelt, ArgumentsThatTheVariableMapFindsBecomeTheirVariables) {
  const uint32_t k = context_running(nodes.node(handled({100, 50, 150, 7})));
  // Root node 2 (key 100, children 4 and 6) with its variable; node 4's variable; node 6 without.
  put32(k + 12, 2);
  put32(k + 24 + 16 * 2, 4);
  put32(k + 24 + 16 * 2 + 4, 6);
  put32(k + 24 + 16 * 2 + 8, 100);
  put32(k + 368 + 4 * 2, 0x7A000002);
  put32(k + 368 + 4 * 4, 0x7A000004);
  // Four arguments but three answers: 100 equals the root's key and is settled without a search.
  // The answers belong to 50, 150 and 7 in that order.
  cs::answer_queue(fx::kVariableSearch, {4, 6, 0x3FFFFFFF});
  kavelt_context_run(&cpu, k);
  const std::vector<uint32_t> block = cs::node_args(0);
  EXPECT_EQ(std::vector<uint32_t>(block.begin(), block.begin() + 4),
            (std::vector<uint32_t>{0x7A000002, 0x7A000004, 150, 7}))
      << "the root by its key, node 4 by the search, node 6 has no variable, 7 not found";
  // The count stays in the eighth word even when fewer than seven arguments come before it.
  EXPECT_EQ(block[7], 4u);
  const std::vector<fx::Call> searches = cs::log(fx::kVariableSearch);
  ASSERT_EQ(searches.size(), 3u);
  // Both 50 and 7 are below the root's key of 100 and start at its left child 4; 150 is above and
  // starts at the right child 6.
  const uint32_t starts[] = {4, 6, 4};
  const uint32_t keys[] = {50, 150, 7};
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(searches[i].ecx, k + 8);
    EXPECT_EQ(searches[i].arg[0], cpu.esp - 32);
    EXPECT_EQ(searches[i].arg[1], starts[i]) << "below the key: left child; above: right";
    EXPECT_EQ(cs::search_key(i), keys[i]);
  }
}

TEST_F(GameKavelt, ANamedResultIsAssignedToItsVariable) {
  const uint32_t variable = nodes.object(6, LookAlike::pop_method(4));
  const uint32_t result = 0x7B000000;
  NodeSpace::Node named = handled({1});
  named.name = nodes.text("hp");
  named.name_word = 0x77;
  NodeSpace::Node unnamed = handled({2});
  unnamed.name = nodes.text("");
  named.next = nodes.node(unnamed);
  const uint32_t script = nodes.script(nodes.node(named), 0x5151);
  const uint32_t k = world.make_context(0, script);
  // The name's answer of 3 selects this entry, whose key 0x4444 is then searched in the context's
  // map. That search answers 5, and the variable of node 5 receives the result.
  put32(script + 428 + 8 * 3, 0x4444);
  put32(k + 12, 9);
  // The root's key differs from both arguments and from 0x4444, so none of them is settled at the
  // root and each search shows in the transcript.
  put32(k + 24 + 16 * 9 + 8, 0x1111);
  put32(k + 368 + 4 * 5, variable);
  cs::answer(fx::kNodeHandler, result);
  cs::answer_queue(fx::kNameLookup, {3});
  cs::answer_queue(fx::kVariableSearch, {5});
  kavelt_context_run(&cpu, k);
  // The first node searches for its argument, runs, looks up its name, searches for the key and
  // assigns. The second goes from its handler straight to the script manager. That call ends each
  // node, after the assignment, so a result is not given back before its variable has received it.
  EXPECT_EQ(transcript(), (std::vector<uint32_t>{fx::kVariableSearch, fx::kNodeHandler, fx::kNameLookup,
                                                 fx::kVariableSearch, LookAlike::pop_stub(4), fx::kScriptManager,
                                                 fx::kVariableSearch, fx::kNodeHandler, fx::kScriptManager}))
      << "the empty name assigns nothing";
  const fx::Call lookup = cs::log(fx::kNameLookup)[0];
  EXPECT_EQ(lookup.ecx, script + 4);
  EXPECT_EQ(lookup.arg[0], cpu.esp - 40);
  EXPECT_EQ(lookup.arg[1], 0x5151u);
  EXPECT_EQ(cs::lookup_name(0), named.name);
  const fx::Call search = cs::log(fx::kVariableSearch)[1];
  EXPECT_EQ(search.arg[1], 9u) << "the result's key is searched from the root";
  EXPECT_EQ(cs::search_key(1), 0x4444u);
  const fx::Call assign = LookAlike::log(LookAlike::pop_stub(4))[0];
  EXPECT_EQ(assign.ecx, variable);
  EXPECT_EQ(assign.arg[0], result);
}

TEST_F(GameKavelt, WaitAndTestFlagsChooseTheNextNode) {
  // A wait with a next node: resumes there.
  NodeSpace::Node after = handled({9});
  NodeSpace::Node waiting = handled({1});
  waiting.wait = true;
  waiting.next = nodes.node(after);
  const uint32_t k = context_running(nodes.node(waiting));
  const uint32_t resumed = kavelt_context_run(&cpu, k);
  // A waiting context returns its resume node with the low byte cleared, so a caller that looks at
  // the low byte sees 0 for waiting and 1 for finished.
  EXPECT_EQ(resumed, waiting.next & 0xFFFFFF00u);
  // The first word of the context keeps the whole resume node, and the next run starts there and
  // not at the script's beginning.
  EXPECT_EQ(get32(k), waiting.next);
  EXPECT_EQ(cs::calls(fx::kNodeHandler), 1u);
  EXPECT_EQ(kavelt_context_run(&cpu, k), 1u) << "the second run starts at the resume node";
  EXPECT_EQ(get32(k), 0u);
  EXPECT_EQ(cs::node_args(1)[0], 9u);

  // A wait whose next node is 0 finishes the context though it waited.
  NodeSpace::Node last = handled();
  // With no next node there is nothing to resume, so the wait flag does not keep the context
  // alive.
  last.wait = true;
  EXPECT_EQ(kavelt_context_run(&cpu, world.make_context(1, nodes.script(nodes.node(last)))), 1u);

  // A test whose result object answers 0 continues at N + 48, 1 at N + 44.
  for (uint32_t answer : {0u, 1u}) {
    SCOPED_TRACE(answer);
    cs::clear_log();
    // The handler returns this object, and the runner then asks one of its methods, which answers
    // 0 or 1 for the branch.
    const uint32_t result = nodes.object(4, LookAlike::pop_method(0));
    cs::answer(fx::kNodeHandler, result);
    LookAlike::answer(LookAlike::pop_stub(0), answer);
    NodeSpace::Node test = handled();
    test.test = true;
    test.next = nodes.node(handled({44}));
    test.alternative = nodes.node(handled({48}));
    kavelt_context_run(&cpu, world.make_context(2, nodes.script(nodes.node(test))));
    EXPECT_EQ(LookAlike::log(LookAlike::pop_stub(0))[0].ecx, result);
    EXPECT_EQ(cs::node_args(1)[0], answer ? 44u : 48u);
    // The result object was made for this round, so the handler goes back to answering 0.
    cs::answer(fx::kNodeHandler, 0);
  }
}

TEST_F(GameKavelt, ResultsAreFreedOnlyWhenPooledAndInUse) {
  // A result is given back when it lies exactly on one of the slots 0 to 1555 and that slot is in
  // use. The other rows each break one condition: not in use, 4 bytes off a slot, one slot past
  // the end, and 12 bytes before the start.
  struct Case {
    const char* what;
    uint32_t result;
    bool in_use;
    int freed_slot;
  } cases[] = {
      {"pooled, in use", world.result(37), true, 37},
      {"the last slot", world.result(1555), true, 1555},
      {"pooled, free", world.result(37), false, -1},
      {"inside the pool but not on a slot", world.result(37) + 4, true, -1},
      {"past the pool", world.result(1556), true, -1},
      {"below the pool", world.result(0) - 12, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cs::clear_log();
    world.set_result_in_use(37, c.in_use);
    world.set_result_in_use(1555, c.in_use);
    // Marked as in use so that the slot past the pool can be refused by the range check alone, not
    // because it looks free.
    world.set_result_in_use(1556, true);
    cs::answer(fx::kNodeHandler, c.result);
    kavelt_context_run(&cpu, context_running(nodes.node(handled())));
    const std::vector<fx::Call> freed = cs::log(fx::kFreeResult);
    // The manager is asked even when nothing is freed, since its pool is needed to judge the
    // result.
    EXPECT_EQ(cs::calls(fx::kScriptManager), 1u);
    if (c.freed_slot < 0) {
      EXPECT_TRUE(freed.empty());
    } else {
      ASSERT_EQ(freed.size(), 1u);
      EXPECT_EQ(freed[0].ecx, world.manager + 0x5DB8);
      // The pool's routine takes a slot number, so the runner has to turn the address back into an
      // index.
      EXPECT_EQ(freed[0].arg[0], uint32_t(c.freed_slot));
    }
  }
}

TEST_F(GameKavelt, HeapValidationOverValidAndFaultyHeaps) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (uint32_t s = 0; s < 30; ++s) world.make_context(s, 0);
  struct Case {
    const char* what;
    // Each entry is a time and a context slot, 8 bytes from +268, with the number of entries at
    // +512. Thirty entries end at +508, just before that count. A repeated slot would run one
    // context twice, and a NaN time has no place in an order, so either makes the whole heap
    // invalid.
    std::vector<std::pair<float, uint32_t>> entries;
    bool valid;
  } cases[] = {
      {"empty", {}, true},
      {"three", {{1, 0}, {2, 5}, {3, 29}}, true},
      {"a repeated slot", {{1, 3}, {2, 3}}, false},
      {"a NaN time", {{1, 0}, {nan, 1}}, false},
      {"slot 30", {{1, 30}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t i = 0;
    for (auto [t, s] : c.entries) {
      putf(world.heap() + 268 + 8 * i, t);
      put32(world.heap() + 268 + 8 * i + 4, s);
      ++i;
    }
    put32(world.heap() + 512, i);
    EXPECT_EQ(vd::native::validate_heap(world.heap()).has_value(), c.valid);
  }
  world.set_heap({{1, 0}});
  put32(world.heap() + 512, 31);
  // The first entry is still good, so the count alone causes the refusal.
  EXPECT_FALSE(vd::native::validate_heap(world.heap())) << "a count above 30";
  world.set_heap({{1, 0}, {2, 1}});
  put32(world.heap() + 4, world.context(1) + 4);
  EXPECT_FALSE(vd::native::validate_heap(world.heap())) << "a context off the pool's slots";
  // The address one context size, 1476 bytes, after the last slot: aligned like a slot but outside
  // the pool.
  put32(world.heap() + 4, world.context(29) + 1476);
  EXPECT_FALSE(vd::native::validate_heap(world.heap())) << "a context past the pool";
  EXPECT_FALSE(vd::native::validate_heap(0x3A07F));
}

TEST_F(GameKavelt, ThePlayerRunsWhatIsDueInTimeOrder) {
  // Contexts that wait once (resume at their second node) and finish on their next run.
  for (uint32_t s = 0; s < 4; ++s) {
    NodeSpace::Node first = handled({s});
    first.wait = true;
    first.next = nodes.node(handled({100 + s}));
    world.make_context(s, nodes.script(nodes.node(first)));
  }
  world.set_heap({{1.0f, 2}, {2.0f, 0}, {3.0f, 1}, {4.0f, 3}});
  // The update is called at its guest address, so the call goes the way the game's own would. The
  // time limit is passed as the float's bits in an integer argument.
  auto play = [&](float limit) {
    vd::guest::GuestCall::thiscall(&cpu, vd::native::kKaveltPlayerUpdate, world.heap(), {fbits(limit)});
  };
  play(1.0f);
  EXPECT_EQ(cs::calls(fx::kNodeHandler), 0u) << "a limit equal to the first time runs nothing";
  // The limit is exclusive: with 3.0 the entries at 1.0 and 2.0 run, slots 2 and 0, and the one at
  // exactly 3.0 stays.
  play(3.0f);
  ASSERT_EQ(cs::calls(fx::kNodeHandler), 2u);
  EXPECT_EQ(cs::node_args(0)[0], 2u);
  EXPECT_EQ(cs::node_args(1)[0], 0u);
  const std::vector<fx::Call> notes = cs::log(fx::kAfterHeapStep);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].ecx, world.heap());
  // Each step is reported with the time of the entry that ran, not with the limit.
  EXPECT_EQ(notes[0].arg[0], fbits(1.0f));
  EXPECT_EQ(notes[1].arg[0], fbits(2.0f));
  EXPECT_EQ(world.heap_entries(), (std::vector<std::pair<float, uint32_t>>{{3.0f, 1}, {4.0f, 3}}))
      << "the waiting contexts left the heap (the game puts them back)";
  EXPECT_TRUE(cs::log(fx::kFinishContext).empty());

  // Slot 1 is now at its resume node: it finishes, is released and noted.
  cs::clear_log();
  // Writes the resume word directly, so slot 1 begins at a node with no wait and nothing after it
  // and finishes in a single run.
  put32(world.context(1), nodes.node(handled({7})));
  // 3.5 lies between the remaining times 3.0 and 4.0, so just slot 1 is due.
  play(3.5f);
  EXPECT_EQ(transcript(), (std::vector<uint32_t>{fx::kNodeHandler, fx::kFinishContext, fx::kScriptManager,
                                                 fx::kScriptManager, fx::kReleaseContext, fx::kAfterHeapStep}))
      << "the player's own manager call, then the context release's";
  EXPECT_EQ(cs::log(fx::kFinishContext)[0].ecx, world.context(1));
  EXPECT_EQ(cs::log(fx::kReleaseContext)[0].ecx, world.pool());
  EXPECT_EQ(cs::log(fx::kReleaseContext)[0].arg[0], 1u);

  // A faulty heap runs nothing.
  cs::clear_log();
  // Slot 3 appears twice. Validation comes before any step, so even the first entry, which is due,
  // does not run.
  world.set_heap({{1.0f, 3}, {2.0f, 3}});
  play(10.0f);
  EXPECT_TRUE(LookAlike::log().empty());
}

TEST_F(GameKavelt, EqualChildrenSiftToTheRight) {
  for (uint32_t s = 0; s < 5; ++s) world.make_context(s, 0);
  // Taking the root out moves the last entry (9.5, slot 4) to the top, where both children have
  // time 5. Moving down to the right gives slots 2, 1, 4, 3; to the left it would give 1, 3, 2, 4.
  // The order of equal times is part of the behaviour, so the choice must stay.
  world.set_heap({{1.0f, 0}, {5.0f, 1}, {5.0f, 2}, {9.0f, 3}, {9.5f, 4}});
  auto heap = vd::native::validate_heap(world.heap());
  ASSERT_TRUE(heap);
  EXPECT_EQ(vd::native::execute_entry(&cpu, *heap, 0), 2) << "no script: the context finished";
  EXPECT_EQ(world.heap_entries(),
            (std::vector<std::pair<float, uint32_t>>{{5.0f, 2}, {5.0f, 1}, {9.5f, 4}, {9.0f, 3}}));
}

TEST_F(GameKavelt, AManagerThatChangesWhileAContextFinishesRefusesTheStep) {
  world.make_context(0, 0);
  world.set_heap({{1.0f, 0}});
  // One different answer for the manager, given after the context has finished. The step then
  // returns -1 and the context is not released into a pool that may not be its own, though the
  // step is still noted.
  cs::answer_queue(fx::kScriptManager, {world.manager + 0x1000});
  auto heap = vd::native::validate_heap(world.heap());
  ASSERT_TRUE(heap);
  EXPECT_EQ(vd::native::execute_entry(&cpu, *heap, 0), -1);
  EXPECT_EQ(transcript(), (std::vector<uint32_t>{fx::kFinishContext, fx::kScriptManager, fx::kAfterHeapStep}));
}

// Callback for the owned-context calls: opaque is the caller's list of context addresses, and 1
// means the context is in it.
int owned_slots(void* opaque, uint32_t context) {
  const auto* owned = static_cast<const std::vector<uint32_t>*>(opaque);
  for (uint32_t k : *owned)
    if (k == context) return 1;
  return 0;
}

TEST_F(GameKavelt, OwnedContextsAreFoundAndSteppedEarliestFirst) {
  for (uint32_t s = 0; s < 5; ++s) world.make_context(s, nodes.script(nodes.node(handled({s}))));
  world.set_heap({{1.0f, 0}, {3.0f, 1}, {2.0f, 2}, {3.0f, 3}, {3.0f, 4}});
  // Listed in the reverse of heap order, so finding context 1 shows that the heap decides between
  // equal times and not this list. Slots 0 and 2 are due earlier but are passed over as not owned.
  std::vector<uint32_t> owned = {world.context(4), world.context(3), world.context(1)};
  uint32_t found = 0;
  EXPECT_EQ(vd::native::kavelt_player_next_owned(&cpu, owned_slots, &owned, &found), 1);
  EXPECT_EQ(found, world.context(1)) << "equal times: the first in heap order";
  // The answer 2 says that the context finished, which also took it out of the heap; the step by
  // address below therefore finds nothing and answers 0.
  EXPECT_EQ(vd::native::kavelt_player_step_owned(&cpu, owned_slots, &owned), 2);
  EXPECT_EQ(cs::node_args(0)[0], 1u);
  EXPECT_EQ(vd::native::kavelt_player_step_context(&cpu, world.context(1)), 0) << "no longer in the heap";
  std::vector<uint32_t> none;
  EXPECT_EQ(vd::native::kavelt_player_step_owned(&cpu, owned_slots, &none), 0);
  // The same slot twice makes the heap invalid. That is reported as -1, which a caller can tell
  // from 0, nothing owned to run.
  world.set_heap({{1.0f, 0}, {1.0f, 0}});
  EXPECT_EQ(vd::native::kavelt_player_next_owned(&cpu, owned_slots, &owned, &found), -1);
}

}  // namespace
