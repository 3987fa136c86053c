// The state mirror: its bounded accessors, render-state names, the binding setters'
// reference rule through the device vtable, state-block tokens and their refusals, the
// reference transfer across an apply, the VD_SB_DUMP lines and the reports.
#include <cstdlib>

#include "tests/d3d8/d3d8_test_support.h"

using namespace d3d8test;

namespace {

// These are slot numbers in the device's vtable. call(dev_, slot, args) picks the method by number
// alone, so a wrong number would silently test a different method.
constexpr int kSetTexture = 61, kSetStreamSource = 83, kSetIndices = 85;
constexpr int kApply = 54, kCapture = 55, kDelete = 56, kCreate = 57;

// The tests work from two sides: they make device calls through dev_, and they read or plant
// values straight in the mirror that d3d8_device_state() returns.
class D3d8State : public D3d8Test {
 protected:
  void SetUp() override {
    D3d8Test::SetUp();
    dev_ = d3d8_object_new(kIfaceDevice, nullptr);
    // The mirror is reached without naming a device, so a new device object alone is not relied on
    // to clear it. The reset gives each test the same starting state.
    d3d8_state_reset(d3d8_device_state());
  }
  // Returns the token that the call wrote to guest memory, not its result code. The result code
  // goes to hr when a caller passes one. A refused create shows up here as token 0, which no live
  // block uses because the low byte of a token starts at 1.
  uint32_t create(uint32_t type = kD3dSbtAll, uint32_t* hr = nullptr) {
    const uint32_t out = scratch(4);
    const uint32_t r = call(dev_, kCreate, {type, out});
    if (hr) *hr = r;
    return get32(out);
  }
  D3D8Object* dev_ = nullptr;
};

}  // namespace

TEST_F(D3d8State, BindingSelfTestPasses) {
  EXPECT_EQ(d3d8_binding_selftest(), 0) << log_.text();
  EXPECT_TRUE(log_.has("d3d8 binding selftest: PASSED -- 3 setters hold one reference per binding")) << log_.text();
}

TEST_F(D3d8State, ResetLeavesEverythingZeroButMaxZ) {
  D3D8State* s = d3d8_device_state();
  // One plain value and one binding are dirtied first, so the checks below cannot pass merely
  // because the state was already clean.
  s->render[7] = {1, 1};
  s->textures[3] = 0x1234;
  d3d8_state_reset(s);
  EXPECT_EQ(s->render[7].set, 0u);
  EXPECT_EQ(s->textures[3], 0u);
  // The far depth is the one non-zero default checked here: the viewport's depth range starts as 0
  // to 1, not as an empty 0 to 0.
  EXPECT_EQ(s->viewport.max_z, 1.0f);
  EXPECT_EQ(s->viewport.min_z, 0.0f);
}

TEST_F(D3d8State, AccessorsRefuseIndexesOutsideTheTablesRatherThanWrap) {
  D3D8State* s = d3d8_device_state();
  struct Case {
    bool stage;
    uint32_t a, b;
    int ok;
    const char* message;
  };
  // Each limit is tested from both sides: 255 and 256 for render states, 7 and 8 for stages, 31
  // and 32 for stage states. The ok column is both the expected verdict and the exact return value
  // of setter and getter.
  const Case cases[] = {
      {false, 255, 0, 1, nullptr},
      {false, 256, 0, 0, "render state 256 is outside the 256 this device keeps"},
      {true, 7, 31, 1, nullptr},
      {true, 8, 0, 0, "texture stage 8 is outside the 8 this device keeps"},
      {true, 0, 32, 0, "texture stage state 32 is outside the 32 this device keeps"},
  };
  for (const Case& c : cases) {
    log_.clear();
    // The whole mirror is copied because a bad index would damage some other entry, not the one
    // asked for. In a table of 8 rows of 32, stage 0 with state 32 would land on stage 1, state 0.
    const D3D8State before = *s;
    // A marker value: it must become 99 on success and stay 0xDEAD on refusal, which shows that a
    // refused getter does not write its out value.
    uint32_t v = 0xDEAD;
    const int set = c.stage ? d3d8_state_set_stage(s, c.a, c.b, 99) : d3d8_state_set_render(s, c.a, 99);
    const int get = c.stage ? d3d8_state_get_stage(s, c.a, c.b, &v) : d3d8_state_get_render(s, c.a, &v);
    EXPECT_EQ(set, c.ok) << c.a << "," << c.b;
    EXPECT_EQ(get, c.ok) << c.a << "," << c.b;
    if (c.ok) {
      EXPECT_EQ(v, 99u);
    } else {
      EXPECT_EQ(v, 0xDEADu);
      EXPECT_EQ(memcmp(&before, s, sizeof before), 0) << "a refusal changed the state";
      // Two messages are expected because the setter and the getter each log their own refusal.
      EXPECT_EQ(log_.count(c.message), 2) << log_.text();
      EXPECT_TRUE(log_.has("Refusing rather than wrapping")) << log_.text();
    }
  }
  uint32_t v = 5;
  // Reading a state that was never set is a success, not a refusal, so the 5 in v must be
  // overwritten with 0.
  EXPECT_EQ(d3d8_state_get_render(s, 40, &v), 1);
  EXPECT_EQ(v, 0u) << "a state never set reads 0";
}

TEST_F(D3d8State, RenderStateNames) {
  EXPECT_STREQ(d3d8_render_state_name(7), "D3DRS_ZENABLE");
  EXPECT_STREQ(d3d8_render_state_name(137), "D3DRS_LIGHTING");
  EXPECT_STREQ(d3d8_render_state_name(173), "D3DRS_NORMALORDER");
  // Numbers without a name fall back to the number itself. 1 lies inside the 256 states kept and
  // 300 lies beyond them, so the lookup must cope with both.
  EXPECT_STREQ(d3d8_render_state_name(1), "D3DRS #1");
  EXPECT_STREQ(d3d8_render_state_name(300), "D3DRS #300");
}

TEST_F(D3d8State, TokensCarrySlotAndGeneration) {
  const uint32_t first = create();
  // A token holds the slot plus one in its low byte and the generation above it. Slot 0 under
  // generation 1 is therefore 1 | 1 << 8 = 0x101.
  EXPECT_EQ(first, 0x101u);
  EXPECT_EQ(call(dev_, kDelete, {first}), kD3dOk);
  const uint32_t second = create();
  EXPECT_EQ(second, 0x201u) << "the same slot under generation 2";
  log_.clear();
  // The deleted token names slot 0, which is live again, so a check for a live slot alone would
  // accept it and apply the wrong block. Only the generation, 1 against 2, tells them apart.
  EXPECT_EQ(call(dev_, kApply, {first}), kD3dErrInvalidCall);
  EXPECT_TRUE(log_.has("ApplyStateBlock was given 0x00000101, a STALE token: slot 0 now holds generation 2, not 1."))
      << log_.text();
  EXPECT_EQ(call(dev_, kCapture, {second}), kD3dOk);
  EXPECT_EQ(call(dev_, kApply, {second}), kD3dOk);
}

TEST_F(D3d8State, BadTokensAreRefusedSayingWhy) {
  // One live block occupies slot 0, so the tokens below are judged against a table that is not
  // empty.
  create();
  struct Case {
    int slot;
    uint32_t token;
    const char* message;
  };
  // Each row fails at a different point. Token 0 has index 0, below the first valid one. 0x121 has
  // the low byte 0x21 = 33, just past 32. 0x102 has a valid index 2, but its slot 1 was never
  // filled.
  const Case cases[] = {
      {kApply, 0, "ApplyStateBlock was given 0x00000000, which is not a state-block token (index 0 is outside 1..32)"},
      {kCapture, 0x121, "CaptureStateBlock was given 0x00000121, which is not a state-block token (index 33"},
      {kDelete, 0x102, "DeleteStateBlock was given 0x00000102, whose slot 1 holds no live block"},
  };
  for (const Case& c : cases) {
    log_.clear();
    EXPECT_EQ(call(dev_, c.slot, {c.token}), kD3dErrInvalidCall);
    EXPECT_TRUE(log_.has(c.message)) << log_.text();
  }
  // The refusal total is kept apart from the log: it reaches 3 although the log was cleared before
  // each call.
  d3d8_sb_report();
  EXPECT_TRUE(log_.has("3 call(s) were REFUSED")) << log_.text();
}

TEST_F(D3d8State, TheTableHoldsThirtyTwoLiveBlocks) {
  // The generation counter is shared by the slots and does not restart for each one. The second
  // block gets slot 1 and generation 2, so its token is 2 | 2 << 8 = 0x202, not 0x102.
  for (int i = 0; i < SB_MAX; ++i) EXPECT_EQ(create(), uint32_t(i + 1) | uint32_t(i + 1) << 8);
  uint32_t hr = 0;
  EXPECT_EQ(create(kD3dSbtAll, &hr), 0u);
  EXPECT_EQ(hr, kD3dErrInvalidCall);
  EXPECT_TRUE(log_.has("all 32 state-block slots are live")) << log_.text();
}

TEST_F(D3d8State, OnlyTheWholeStateTypeIsCreated) {
  struct Case {
    uint32_t type;
    const char* name;
  };
  // Types 2 and 3 are refused by name, while 7 is not a known type and gets the general wording.
  const Case cases[] = {{2, "D3DSBT_PIXELSTATE captures"}, {3, "D3DSBT_VERTEXSTATE captures"}, {7, "that type captures"}};
  for (const Case& c : cases) {
    uint32_t hr = 0;
    EXPECT_EQ(create(c.type, &hr), 0u) << "the token is written as 0";
    EXPECT_EQ(hr, kD3dErrInvalidCall);
    EXPECT_TRUE(log_.has(c.name)) << log_.text();
  }
  // Type 1 is the whole-state type, which is otherwise accepted, so the refusal here comes from
  // the null pointer.
  EXPECT_EQ(call(dev_, kCreate, {1, 0}), kD3dErrInvalidCall) << "a null token pointer";
}

// Each object starts with one reference held by its creator, and each binding adds one. A count of
// 2 therefore means bound once, and 1 means not bound.
TEST_F(D3d8State, ApplyMovesBindingReferencesWithTheState) {
  D3D8Object* a = d3d8_object_new(kIfaceTexture, nullptr);
  D3D8Object* b = d3d8_object_new(kIfaceTexture, nullptr);
  D3D8Object* vb = d3d8_object_new(kIfaceVertexBuffer, nullptr);
  const uint32_t ga = d3d8_object_guest(a), gb = d3d8_object_guest(b);
  ASSERT_EQ(call(dev_, kSetTexture, {0, ga}), kD3dOk);
  ASSERT_EQ(call(dev_, kSetStreamSource, {2, d3d8_object_guest(vb), 24}), kD3dOk);
  const uint32_t token = create();
  ASSERT_EQ(call(dev_, kSetTexture, {0, gb}), kD3dOk);
  ASSERT_EQ(call(dev_, kSetStreamSource, {2, 0, 0}), kD3dOk);
  // The block still names a and vb, yet both are down to their creator's reference. A block
  // records bindings without holding references on them, so applying it has to take those
  // references anew.
  EXPECT_EQ(d3d8_object_refs(a), 1);
  EXPECT_EQ(d3d8_object_refs(b), 2);
  EXPECT_EQ(d3d8_object_refs(vb), 1);
  // The first round swaps b for a and binds vb again. The second finds the same bindings in place
  // and must leave the counts alone: releasing or adding without its counterpart would show as 1
  // or 3.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(call(dev_, kApply, {token}), kD3dOk);
    EXPECT_EQ(d3d8_device_state()->textures[0], ga);
    EXPECT_EQ(d3d8_device_state()->streams[2].vertex_buffer, d3d8_object_guest(vb));
    EXPECT_EQ(d3d8_device_state()->streams[2].stride, 24u);
    EXPECT_EQ(d3d8_object_refs(a), 2) << "round " << round;
    EXPECT_EQ(d3d8_object_refs(b), 1) << "round " << round;
    EXPECT_EQ(d3d8_object_refs(vb), 2) << "round " << round;
  }
  // The low byte 0x99 is 153, outside 1 to 32, so the token is refused before any binding is
  // touched.
  EXPECT_EQ(call(dev_, kApply, {0x999}), kD3dErrInvalidCall);
  EXPECT_EQ(d3d8_object_refs(a), 2) << "a refused apply moves no reference";
}

TEST_F(D3d8State, SettersKeepTheirSlotsAndStrides) {
  D3D8Object* vb = d3d8_object_new(kIfaceVertexBuffer, nullptr);
  D3D8Object* ib = d3d8_object_new(kIfaceIndexBuffer, nullptr);
  const uint32_t g = d3d8_object_guest(vb);
  EXPECT_EQ(call(dev_, kSetStreamSource, {3, g, 16}), kD3dOk);
  // Binding the same buffer again must still store the new stride. An early return for an
  // unchanged buffer would leave it at 16.
  EXPECT_EQ(call(dev_, kSetStreamSource, {3, g, 32}), kD3dOk);
  EXPECT_EQ(d3d8_device_state()->streams[3].stride, 32u);
  EXPECT_EQ(d3d8_object_refs(vb), 2) << "the same buffer takes no second reference";
  EXPECT_EQ(call(dev_, kSetIndices, {d3d8_object_guest(ib), 40}), kD3dOk);
  EXPECT_EQ(d3d8_device_state()->base_vertex_index, 40u);
  // Plain guest memory with no object behind it. SetIndices must reject it before storing either
  // argument, so the old base vertex index of 40 survives.
  const uint32_t plain = scratch(16);
  EXPECT_EQ(call(dev_, kSetIndices, {plain, 7}), kD3dErrInvalidCall);
  EXPECT_EQ(d3d8_device_state()->base_vertex_index, 40u) << "a refusal keeps the base vertex index";
  EXPECT_TRUE(log_.has("SetIndices was given")) << log_.text();

  log_.clear();
  // Stage 8 and stream 16 are refused by result code alone, unlike the state accessors, which log
  // each refusal.
  EXPECT_EQ(call(dev_, kSetTexture, {8, 0}), kD3dErrInvalidCall);
  EXPECT_EQ(call(dev_, kSetStreamSource, {16, g, 16}), kD3dErrInvalidCall);
  EXPECT_EQ(log_.lines().size(), 0u) << "out-of-range slots answer without a message: " << log_.text();
}

TEST_F(D3d8State, TheDumpWritesTheFirstNApplies) {
  // The limit is in the environment before the reset and before the first apply, so the three
  // applies below all run under a limit of 2.
  setenv("VD_SB_DUMP", "2", 1);
  vd::d3d8::d3d8_stateblocks_reset_for_tests();
  D3D8State* s = d3d8_device_state();
  // The block is captured while light 7 is still off and black. The light is changed afterwards,
  // so applying the block has something to undo.
  const uint32_t token = create();
  s->lights[7].diffuse = {0.5f, 0.25f, 1.0f, 1.0f};
  s->light_enable[7] = 1;
  // The first apply turns light 7 back off, the second finds nothing to change, and the third is
  // past the dump limit and writes no line.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call(dev_, kApply, {token}), kD3dOk);
  // The variable belongs to the whole process, so it is removed before later tests can pick it up.
  unsetenv("VD_SB_DUMP");
  EXPECT_TRUE(log_.has("d3d8 sb apply 1/2: THE LIGHT TABLE CHANGES. light[7] diffuse 0.500 0.250 1.000 -> 0.000 "
                       "0.000 0.000, light_on[7] 1 -> 0"))
      << log_.text();
  EXPECT_TRUE(log_.has("d3d8 sb apply 2/2: light table unchanged")) << log_.text();
  EXPECT_FALSE(log_.has("d3d8 sb apply 3/")) << log_.text();
  // The totals cover the applies beyond the dump limit too: 3 counted, 2 dumped. The one change
  // took the enabled lights from 1 to 0, so it also counts as leaving fewer.
  d3d8_sb_report();
  EXPECT_TRUE(log_.has("of those 3 applies, 1 changed the light table (1 of them left FEWER lights")) << log_.text();
}

TEST_F(D3d8State, TheStateReportCountsWhatWasSet) {
  D3D8State* s = d3d8_device_state();
  d3d8_state_report(s);
  EXPECT_TRUE(log_.has("NOTHING was set.")) << log_.text();
  log_.clear();
  d3d8_state_set_render(s, 137, 1);
  d3d8_state_set_render(s, 8, 2);
  // The flags are planted directly, with no matrices. 2 is the view transform, which is read. 17
  // is reported by number, and 258 is world matrix 258 - 256 = 2. The last two are not read, which
  // gives 1 of 3.
  s->transform_set[2] = s->transform_set[17] = s->transform_set[258] = 1;
  d3d8_state_report(s);
  EXPECT_TRUE(log_.has("2 render state(s), 0 texture stage state(s),")) << log_.text();
  // LIGHTING feeds every fixed-function draw; FILLMODE reaches none.
  EXPECT_FALSE(log_.has("D3DRS_LIGHTING           =")) << log_.text();
  EXPECT_TRUE(log_.has("set, and NOT read by this backend")) << log_.text();
  EXPECT_TRUE(log_.has("D3DRS_FILLMODE           = 2 (0x00000002)")) << log_.text();
  EXPECT_TRUE(log_.has("1 of the 2 render state(s) the engine set are read by the draw path; 1 are not."))
      << log_.text();
  EXPECT_TRUE(log_.has("D3DTS #17")) << log_.text();
  EXPECT_TRUE(log_.has("D3DTS_WORLDMATRIX(2)")) << log_.text();
  EXPECT_TRUE(log_.has("1 of the 3 transform(s) the engine set are read (WORLD, VIEW, PROJECTION); 2 are not."))
      << log_.text();
}
