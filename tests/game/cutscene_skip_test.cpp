// The cutscene skip player: the skip drive over a scripted operation table for every
// result, then epochs, ownership and skip edges through the overrides over look-alike
// structures, to a completed skip.
#include "game/cutscene_player.h"

#include "cutscene_world.h"
#include "game/cutscene_dialogue.h"
#include "game/kavelt.h"
#include "guest/guest_calls.h"
#include "touch/cutscene_skip.h"

using namespace gametest;
namespace fx = inputfixture;
namespace cs = inputfixture::cutscene;
namespace nv = vd::native;

namespace {

// A scripted operation table: answers in turn, the last repeating.
struct Script {
  int active = 1;
  std::vector<int> control, next, step;
  std::vector<bool> play;
  size_t ci = 0, ni = 0, si = 0, pi = 0;
  uint32_t steps = 0;
};
Script* g_script = nullptr;
template <typename T>
T take(const std::vector<T>& v, size_t& i) {
  T t = v[i < v.size() ? i : v.size() - 1];
  ++i;
  return t;
}
int fake_active(X86pCpu*, uint32_t* s) {
  *s = 7;
  return g_script->active;
}
int fake_control(X86pCpu*, uint32_t s) { return s == 7 ? take(g_script->control, g_script->ci) : -1; }
int fake_next(X86pCpu*, uint32_t, uint64_t* f) {
  *f = 1;
  return take(g_script->next, g_script->ni);
}
int fake_step(X86pCpu*, uint32_t, uint64_t, int* c) {
  *c = 1;
  ++g_script->steps;
  return take(g_script->step, g_script->si);
}
bool fake_play(X86pCpu*, uint32_t, int c) { return c == 1 && take(g_script->play, g_script->pi); }

TEST(GameCutsceneSkip, TheDriveOverAScriptedTableGivesEveryResult) {
  const nv::CutscenePlayerOps ops = {fake_active, fake_control, fake_next, fake_step, fake_play};
  struct Case {
    const char* what;
    Script script;
    uint64_t budget;
    int result;
    uint32_t steps, errors, payloads;
  } cases[] = {
      {"completed after two steps", {1, {0, 0, 1}, {1}, {1, 2}, {true}}, 0, nv::kFinishCompleted, 2, 0, 0},
      {"inactive", {0, {0}, {1}, {1}, {true}}, 0, nv::kFinishInactive, 0, 0, 0},
      {"a choice", {1, {0}, {1}, {4}, {true}}, 0, nv::kFinishChoice, 1, 0, 0},
      {"no fiber left", {1, {0}, {0}, {1}, {true}}, 0, nv::kFinishNoProgress, 0, 0, 0},
      {"a step without progress", {1, {0}, {1}, {0}, {true}}, 0, nv::kFinishNoProgress, 1, 0, 0},
      {"runaway at the policy's budget", {1, {0}, {1}, {1}, {true}}, 3, nv::kFinishRunaway, 3, 0, 0},
      {"runaway at 4096", {1, {0}, {1}, {1}, {true}}, 0, nv::kFinishRunaway, 4096, 0, 0},
      {"released before the drive", {1, {1}, {1}, {1}, {true}}, 0, nv::kFinishError, 0, 1, 0},
      {"a conversation payload, then released", {1, {0, 0, 1}, {1}, {3, 1}, {true}}, 0, nv::kFinishCompleted, 2, 0, 1},
      {"a payload that fails", {1, {0}, {1}, {3}, {false}}, 0, nv::kFinishError, 1, 1, 0},
      {"an unreadable next fiber", {1, {0}, {-1}, {1}, {true}}, 0, nv::kFinishError, 0, 1, 0},
      {"an unknown step result", {1, {0}, {1}, {9}, {true}}, 0, nv::kFinishError, 1, 1, 0},
      {"an unreadable clock after a step", {1, {0, -1}, {1}, {1}, {true}}, 0, nv::kFinishError, 1, 1, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_script = &c.script;
    nv::CutscenePlayerPolicy policy;
    policy.step_budget = c.budget;
    EXPECT_EQ(nv::cutscene_player_finish(&policy, &ops, nullptr), c.result);
    EXPECT_EQ(c.script.steps, c.steps);
    EXPECT_EQ(policy.errors, c.errors);
    EXPECT_EQ(policy.payloads, c.payloads);
    EXPECT_EQ(policy.requests, 1u);
    EXPECT_EQ(policy.invocations, c.result == nv::kFinishInactive ? 0u : 1u);
  }
  nv::CutscenePlayerPolicy policy;
  nv::CutscenePlayerOps missing = ops;
  missing.play_conversation = nullptr;
  EXPECT_EQ(nv::cutscene_player_finish(&policy, &missing, nullptr), nv::kFinishError);
  EXPECT_EQ(policy.errors, 1u);
  EXPECT_EQ(policy.requests, 0u);
  EXPECT_EQ(nv::cutscene_player_finish(nullptr, &ops, nullptr), nv::kFinishError);
}

TEST(GameCutsceneSkip, ControlClockStates) {
  EXPECT_STREQ(nv::cutscene_control_clock_name(1), "locked");
  EXPECT_STREQ(nv::cutscene_control_clock_name(3), "invalid");
  EXPECT_TRUE(nv::cutscene_player_inherits_context(true, false, true, false));
  EXPECT_FALSE(nv::cutscene_player_inherits_context(false, true, true, true));
}

struct GameCutsceneSkipGuest : GameTest {
  ScriptWorld world;
  NodeSpace nodes;
  uint32_t clock = 0, q = kWorldBase + 0xD0000;
  inputfixture::Placement placement() const override { return inputfixture::Placement::kAtLinkedBase; }
  void SetUp() override {
    GameTest::SetUp();
    map_world();
    cs::answer(fx::kScriptManager, world.manager);
    clock = nodes.alloc(1024 + 16);
    putf(clock + nv::kClockNow, 5.0f);
    putf(clock + nv::kClockRelease, -1.0f);
    put32(nv::kConversationPlayerGlobal, q);  // an inactive conversation player
    LookAlike::answer(fx::kPadButtons, 0);
    vd_cutscene_skip_reset();
    finish_any_epoch();
    poll();  // the skip action is not held
    cs::clear_log();
  }
  static nv::CutscenePlayerSnapshot snap() {
    nv::CutscenePlayerSnapshot s;
    nv::cutscene_player_snapshot(nullptr, &s);
    return s;
  }
  void lock(float seconds) { vd::guest::GuestCall::thiscall(&cpu, nv::kControlLock, clock, {fbits(seconds)}); }
  void poll() { vd::guest::GuestCall::thiscall(&cpu, nv::kControlPoll, 0, {}); }
  // Leaves no epoch of an earlier test armed: its contexts released, a released clock and
  // an authored release.
  void finish_any_epoch() {
    if (!snap().armed) return;
    for (uint32_t s = 0; s < 30; ++s) vd::guest::GuestCall::thiscall(&cpu, nv::kContextRelease, world.pool(), {s});
    putf(clock + nv::kClockRelease, 0.0f);
    put32(nv::kCurrentContextGlobal, 0);
    lock(0.0f);
    poll();
    ASSERT_FALSE(snap().armed);
    putf(clock + nv::kClockRelease, -1.0f);
  }
  // An epoch armed by context slot 0 (its script given), the heap holding it at time 1.
  uint32_t arm(uint32_t script) {
    const uint32_t k = world.make_context(0, script);
    world.set_heap({{1.0f, 0}});
    put32(nv::kCurrentContextGlobal, k);
    lock(-1.0f);
    put32(nv::kCurrentContextGlobal, 0);
    return k;
  }
};

TEST_F(GameCutsceneSkipGuest, ASkipRunsTheOwnedContextUntilItReleasesTheClock) {
  NodeSpace::Node release;
  release.handler = fx::kReleaseHandlerRoutine;
  release.args = {clock, fbits(0.5f)};
  // A script sound command first: silenced while the skip finishes the owned context.
  NodeSpace::Node sound;
  sound.handler = nv::kScriptSoundCommand;
  sound.args = {1};
  sound.next = nodes.node(release);
  const uint32_t before_epochs = snap().epochs;
  const nv::CutscenePlayerSnapshot start = snap();
  const uint32_t k = arm(nodes.script(nodes.node(sound)));
  nv::CutscenePlayerSnapshot s = snap();
  EXPECT_TRUE(s.armed);
  EXPECT_EQ(s.epochs, before_epochs + 1);
  EXPECT_EQ(s.owned_contexts, 1u);
  EXPECT_NE(s.sequence, 0u);
  EXPECT_EQ(s.control_state, 1u) << "locked";
  poll();
  EXPECT_EQ(vd_cutscene_skip_available(), 1) << "the poll offers the skip";
  LookAlike::answer(fx::kPadButtons, nv::kSkipActionBit);
  poll();
  s = snap();
  EXPECT_EQ(s.skip_edges, start.skip_edges + 1);
  EXPECT_EQ(s.results[nv::kFinishCompleted], start.results[nv::kFinishCompleted] + 1);
  EXPECT_EQ(s.completions, start.completions + 1);
  EXPECT_EQ(s.context_steps, start.context_steps + 1);
  EXPECT_EQ(s.releases_authored, start.releases_authored + 1);
  EXPECT_EQ(s.releases_consumed, start.releases_consumed + 1) << "released at once while finishing";
  EXPECT_EQ(s.same_frame, start.same_frame + 1);
  EXPECT_FALSE(s.armed);
  EXPECT_EQ(s.owned_contexts, 0u);
  EXPECT_EQ(get32(clock + nv::kClockRelease), fbits(5.0f)) << "the release time is the current time";
  EXPECT_EQ(cs::calls(fx::kReleaseHandler), 1u);
  EXPECT_EQ(s.silent_commands, start.silent_commands + 1);
  EXPECT_EQ(s.last_command_context, k);
  EXPECT_EQ(cs::calls(fx::kSoundCommandBody), 0u) << "the game's sound command did not run";

  // Outside a skip the command runs.
  uint32_t arg = 1;
  vd::guest::GuestCall::cdecl_call(&cpu, nv::kScriptSoundCommand, 1, &arg);
  EXPECT_EQ(cs::calls(fx::kSoundCommandBody), 1u);
  EXPECT_EQ(snap().ordinary_commands, start.ordinary_commands + 1);
}

TEST_F(GameCutsceneSkipGuest, HoldingTheSkipActionGivesOneEdge) {
  const nv::CutscenePlayerSnapshot start = snap();
  arm(nodes.script(0));
  world.set_heap({});  // nothing owned is due: each drive ends without progress
  LookAlike::answer(fx::kPadButtons, nv::kSkipActionBit | 1);
  for (int i = 0; i < 4; ++i) poll();
  EXPECT_EQ(snap().skip_edges, start.skip_edges + 1);
  EXPECT_EQ(snap().results[nv::kFinishNoProgress], start.results[nv::kFinishNoProgress] + 1);
  LookAlike::answer(fx::kPadButtons, 0);
  poll();
  LookAlike::answer(fx::kPadButtons, nv::kSkipActionBit);
  poll();
  EXPECT_EQ(snap().skip_edges, start.skip_edges + 2) << "released and pressed again";
  LookAlike::answer(fx::kPadButtons, 0);
  ASSERT_EQ(vd_cutscene_skip_request(), 1);
  poll();
  EXPECT_EQ(snap().skip_edges, start.skip_edges + 3) << "the touch request";
  EXPECT_EQ(snap().polls, start.polls + 7);
}

TEST_F(GameCutsceneSkipGuest, ATwoOptionConversationStopsTheDriveWithAChoice) {
  const nv::CutscenePlayerSnapshot start = snap();
  arm(nodes.script(0));
  put8(q + nv::kConvState, 2);
  put32(q + nv::kConvOptionCount, 2);
  put32(q + nv::kConvOptions, 4);
  put32(q + nv::kConvOptions + 4, 5);
  LookAlike::answer(fx::kPadButtons, nv::kSkipActionBit);
  poll();
  EXPECT_EQ(snap().results[nv::kFinishChoice], start.results[nv::kFinishChoice] + 1);
  EXPECT_EQ(snap().choices, start.choices + 1);
  EXPECT_EQ(cs::calls(fx::kNodeHandler), 0u) << "the owned context did not run past the choice";
  EXPECT_TRUE(snap().armed);
  put8(q + nv::kConvState, 0);
}

TEST_F(GameCutsceneSkipGuest, OwnershipFollowsAllocationsAndReleases) {
  const nv::CutscenePlayerSnapshot start = snap();
  const uint32_t k = arm(nodes.script(0));
  const uint32_t sequence = snap().sequence;
  lock(-1.0f);
  put32(nv::kCurrentContextGlobal, k);
  lock(-1.0f);
  EXPECT_EQ(snap().sequence, sequence) << "a second lock while armed starts no epoch";
  EXPECT_EQ(snap().epochs, start.epochs + 1);

  // The owned context allocates 30 more: the 31st owned is not recorded.
  for (uint32_t s = 1; s <= 30; ++s) {
    cs::answer(fx::kContextAllocateBody, s < 30 ? world.context(s) : 0x07000000);
    vd::guest::GuestCall::thiscall(&cpu, nv::kContextAllocate, 0, {});
  }
  EXPECT_EQ(snap().owned_contexts, 30u);
  EXPECT_EQ(snap().allocations, start.allocations + 30);
  EXPECT_EQ(snap().inherited, start.inherited + 30) << "the arming context and 29 allocated; the 31st not";
  // An unowned current context allocates nothing owned.
  put32(nv::kCurrentContextGlobal, 0x12345678);
  vd::guest::GuestCall::thiscall(&cpu, nv::kContextRelease, world.pool(), {3});
  EXPECT_EQ(snap().owned_contexts, 29u);
  EXPECT_EQ(snap().freed, start.freed + 1);
  EXPECT_EQ(cs::log(fx::kReleaseContext).size(), 1u) << "the game's body ran";
  cs::answer(fx::kContextAllocateBody, world.context(3));
  vd::guest::GuestCall::thiscall(&cpu, nv::kContextAllocate, 0, {});
  EXPECT_EQ(snap().owned_contexts, 29u);
  put32(nv::kCurrentContextGlobal, 0);
}

}  // namespace
