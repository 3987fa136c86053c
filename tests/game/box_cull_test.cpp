// The box-culling trio answered natively: corner values, corner codes, classification with its
// guard band and status word, the bounded verdict, the driver's attribute check, the x87 gate,
// the leaves from translated code, and verify mode (its confirmation lines, the leaves
// declining). Every native answer is
// compared with the look-alike libQVSg's own body, run from its unregistered copy.
#include "game/box_cull.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "game/native_replacement.h"
#include "guest/leaves.h"
#include "tests/game/replacement_test_support.h"

using namespace replacementtest;
using namespace vd::native;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// The four x87 condition bits together. Tests set them all on entry, so a routine that clears or
// replaces one leaves a visible trace.
constexpr uint16_t kConditions = kX87StatusC0 | kX87StatusC1 | kX87StatusC2 | kX87StatusC3;

// A projection-like matrix: clip x = x, y = y, z = z, w = -z + 4 (row-major, column vector
// per row: clip c = P . m[c], m[4 + c], m[8 + c] plus m[12 + c]).
const float kProjection[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -1, 0, 0, 0, 4};
// A matrix without zeros, so every term and rounding shows.
const float kBusy[16] = {1.1f, -0.3f, 0.7f, 0.2f, 0.45f, 1.3f, -0.6f, 0.1f,
                         -0.25f, 0.8f, 0.9f, -1.05f, 0.35f, -0.15f, 0.55f, 3.75f};

// The tests use three routes to one answer: the native functions called directly, the registered
// routine, and the untouched guest body in the copy.
struct GameBoxCull : ::testing::Test {
  X86pCpu cpu{};
  fixture::LogCapture log;

  void SetUp() override {
    engine_once();
    memset(g_guest_memory_base + k32test::kScratchBase, 0, k32test::kScratchSize);
    // The switches are read once and then remembered, so they have to be set before the reset that
    // makes the code read them again.
    set_flag("sg.box_cull", true);
    set_flag("sg.box_cull_verify", false);
    box_cull_reset_for_tests();
    // The arguments are the scale s, then g and r, the two values that the guard band compares.
    set_box_data(0.0f, 2.0f, 1.0f);
    fresh();
    log.clear();
  }
  void fresh() {
    x86p_cpu_reset(&cpu);
    // The stack pointer starts 2048 bytes below the top, which leaves mapped memory above it as
    // well as room for calls below.
    cpu.esp = k32test::kStackBase + k32test::kStackSize - 2048;
  }
  static uint32_t routine(uint32_t linked) { return qvsg().mapped(linked); }
  // The copy lies at a fixed distance below the mapped library and no override is registered on
  // it, so a call here gets the guest's own result even while the native answers are switched on.
  static uint32_t copy(uint32_t linked) { return qvsg().mapped(linked) - kCopyDistance; }

  // The guest body's corners (from the copy) of a scene.
  std::vector<uint32_t> guest_corners(BoxScene& scene) {
    fresh();
    call(&cpu, copy(kBoxCullCorners), {scene.corners, scene.minimum, scene.extent, scene.matrix});
    // Eight corners of four floats make 32 words, or 128 bytes. They are kept as raw words so that
    // later comparisons see signed zeros and the last bit of a rounding.
    std::vector<uint32_t> out(32);
    memcpy(out.data(), g_guest_memory_base + scene.corners, 128);
    return out;
  }
  struct Answer {
    uint32_t eax;
    uint16_t status;
  };
  Answer run(uint32_t target, std::initializer_list<uint32_t> args, uint16_t status = 0) {
    fresh();
    // The status word goes in after fresh(), which resets the whole CPU record and would wipe it.
    cpu.x87.status = status;
    call(&cpu, target, args);
    return {cpu.eax, cpu.x87.status};
  }
  // A CPU record at the routine's entry with the stack arguments, for the native parts.
  void enter(std::initializer_list<uint32_t> args) {
    fresh();
    // This builds the stack as a callee finds it. With two arguments ESP drops by 8, they are
    // written upwards from there, and the return address goes 4 bytes below, so the first argument
    // ends up at ESP + 4.
    cpu.esp -= 4 * uint32_t(args.size());
    uint32_t at = cpu.esp;
    for (uint32_t a : args) put32(at, a), at += 4;
    cpu.esp -= 4;
    put32(cpu.esp, 0xDEADBEEF);
  }
};

// The counters keep growing through the whole run, so a caller takes the sum before and after and
// uses the difference.
uint64_t leaves_completed() {
  uint64_t sum = 0;
  for (int i = 0; i < 16; ++i) {
    uint64_t done = 0, declined = 0;
    x86_override_leaf_counts(i, &done, &declined);
    sum += done;
  }
  return sum;
}

// Fewer than eight corners are filled up with the last one given: {A, B} becomes A followed by
// seven times B. At least one corner is needed, since the filling copies from the slot before, and
// more than eight would run past k.
void eight_corners(float k[32], std::initializer_list<std::array<float, 4>> corners) {
  int i = 0;
  for (const auto& c : corners) memcpy(k + 4 * i++, c.data(), 16);
  for (; i < 8; ++i) memcpy(k + 4 * i, k + 4 * (i - 1), 16);
}

// Both native versions and the registered routine have to give the guest's exact bits. The boxes
// bring in huge values, signed zeros and denormals, where a different order of operations or a
// different precision would show first.
TEST_F(GameBoxCull, CornersAreTheGuestBodysBitsForEveryScale) {
  BoxScene scene(k32test::kScratchBase);
  const float boxes[][6] = {{-1, -1, -1, 1, 1, 1}, {0.3f, -2.7f, 1e-7f, 5.5f, 3.25f, 1.0001f},
                            {-1e20f, 3, -0.0f, 1e20f, 7, 0.0f}, {1e-40f, -1e-39f, 2, 3e-38f, 1, 2}};
  const float scales[] = {0.0f, -0.0f, 0.5f, 1e-8f, -3.0f};
  for (const float* m : {kProjection, kBusy})
    for (const auto& b : boxes)
      for (float s : scales) {
        SCOPED_TRACE(::testing::Message() << "s " << s << " box " << b[0] << ".." << b[3]);
        set_box_data(s, 2.0f, 1.0f);
        scene.set_matrix(m);
        scene.set_box(b);
        const std::vector<uint32_t> guest = guest_corners(scene);
        float p[3], e[3], native[32], ordered[32];
        // A box holds its minimum in the first three floats and its maximum in the last three, so
        // 12 bytes copy the minimum.
        memcpy(p, b, 12);
        box_cull_extent(e, b);
        box_cull_corners(native, p, e, m, s);
        box_cull_corners_guest_order(ordered, p, e, m, s);
        for (int i = 0; i < 32; ++i) {
          EXPECT_EQ(bits(native[i]), guest[i]) << "word " << i;
          EXPECT_EQ(bits(ordered[i]), guest[i]) << "word " << i;
        }
        // The guest body has just written its corners here. Without clearing them, the comparison
        // below would pass even if the registered routine wrote nothing.
        memset(g_guest_memory_base + scene.corners, 0, 128);
        fresh();
        const uint32_t eax_before = cpu.eax = 0x5A5A5A5A;
        call(&cpu, routine(kBoxCullCorners), {scene.corners, scene.minimum, scene.extent, scene.matrix});
        EXPECT_EQ(cpu.eax, eax_before) << "the corner routine leaves EAX alone";
        EXPECT_EQ(memcmp(g_guest_memory_base + scene.corners, guest.data(), 128), 0);
      }
}

TEST_F(GameBoxCull, AZeroScaleGivesTheBoxCornersAndANonzeroOneAddsItsTerms) {
  const float p[3] = {1, 2, 3}, e[3] = {10, 20, 40};
  const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  float k[32];
  box_cull_corners(k, p, e, identity, 0.0f);
  // The corner number selects the extents: bit 2 adds x, bit 1 adds y and bit 0 adds z. Corner 5,
  // for example, is (1 + 10, 2, 3 + 40) = (11, 2, 43).
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(k[4 * i], 1 + ((i & 4) ? 10 : 0)) << i;
    EXPECT_EQ(k[4 * i + 1], 2 + ((i & 2) ? 20 : 0)) << i;
    EXPECT_EQ(k[4 * i + 2], 3 + ((i & 1) ? 40 : 0)) << i;
  }
  box_cull_corners(k, p, e, identity, 0.5f);
  // With s = 0 corner 1 has x = 1; now it has 1 + 0.5 * 10 = 6, while its z of 43 is the same as
  // before.
  EXPECT_EQ(k[4 * 1], 1 + 0.5f * 10) << "corner 1 carries s * (ta + tb)";
  EXPECT_EQ(k[4 * 1 + 2], 3 + 40) << "and tc whole";
  const float b[6] = {1, 2, 3, 11, 22, 43};
  // The 7 is a marker: an undecided call returns 0 and must leave the caller's verdict untouched.
  BoxCullVerdict v = 7;
  EXPECT_EQ(box_cull_bounded_verdict(b, e, identity, 0.5f, &v), 0) << "s nonzero: undecided";
  EXPECT_EQ(v, 7u);
}

// Bit 0 is the sign of -w - x and bit 1 the sign of x - w; y and z follow in the next pairs. A set
// bit means inside that plane: for x = 2, w = 1 the differences are -3 and 1, so bit 1 is clear.
// Zeros and NaNs count by their sign bit too, which an ordinary less-than comparison would miss.
TEST_F(GameBoxCull, CornerCodesFollowTheSignsOfTheDifferences) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // This NaN has its sign bit set. The subtraction carries the sign through, so both x bits are
  // set here and both are clear for the positive NaN.
  const float negative_nan = from_bits(0xFFC01234u);
  struct Row {
    float x, y, z, w;
    uint32_t code;
  } rows[] = {
      {+0.0f, 0.5f, 0.5f, +0.0f, 0x01 | 0x04 * 0 | 0x10 * 0},  // -0 - +0 is -0: bit 0; +0 - +0 is +0: no bit 1
      {-0.0f, 0, 0, +0.0f, 0x02},                              // -0 - -0 = +0; -0 - +0 = -0
      {0, 0, 0, 1, 63},
      {2, 0, 0, 1, 63 & ~2},
      {-2, 0, 0, 1, 63 & ~1},
      {0, 0, 0, -1, 0},
      {kInf, 0, 0, kInf, 0x01 | 0x04 | 0x08 | 0x10 | 0x20 | 0x02},  // inf - inf is the negative default NaN
      {nan, 0, 0, 1, 0x04 | 0x08 | 0x10 | 0x20},
      {negative_nan, 0, 0, 1, 0x01 | 0x02 | 0x04 | 0x08 | 0x10 | 0x20},
  };
  for (const Row& r : rows) {
    const float k[4] = {r.x, r.y, r.z, r.w};
    SCOPED_TRACE(::testing::Message() << r.x << " " << r.y << " " << r.z << " " << r.w);
    const uint32_t extended = box_cull_corner_code_extended(k);
    EXPECT_EQ(box_cull_corner_code(k), extended) << "the fast path agrees";
    // The table is compared in the two x bits alone; for y and z the test relies on the agreement
    // of the two computations above.
    EXPECT_EQ(extended & 3, r.code & 3) << "the x bits";
  }
  // On each axis -0 - +0 gives -0 and sets the lower bit, while +0 - +0 gives +0 and leaves the
  // upper one clear: 1 + 4 + 16 = 0x15.
  const float zero_corner[4] = {+0.0f, +0.0f, +0.0f, +0.0f};
  EXPECT_EQ(box_cull_corner_code(zero_corner), 0x15u) << "bits 0, 2, 4 set; 1, 3, 5 clear";
}

// Classification tables: codes, the all-negative w, the guard band and the status word, each
// also against the guest body through the registered routine and the copy.
TEST_F(GameBoxCull, ClassifyAndTheGuardBandAgreeWithTheGuestBody) {
  BoxScene scene(k32test::kScratchBase);
  const float nz = -0.0f;
  // In these rows 1 is inside, 2 is outside, 3 straddles, 5 straddles but stays within the guard
  // band, and 0 leaves the case to the guest body. The status changes only in the straddling rows,
  // where g is compared with r; the others keep the bits set on entry.
  struct Row {
    const char* what;
    std::initializer_list<std::array<float, 4>> corners;
    float g, r;
    uint32_t native;     // classify_corners
    uint16_t status;     // condition bits after (from 0x4700 | 0x0200 set on entry when changed)
  } rows[] = {
      {"all w -0", {{0, 0, 0, nz}}, 2, 1, 2, kConditions},
      {"all inside", {{0, 0, 0, 1}, {0.5f, -0.5f, 0.2f, 1}}, 2, 1, 1, kConditions},
      {"out beyond x", {{2, 0, 0, 1}, {3, 0, 0, 1}}, 2, 1, 2, kConditions},
      {"straddles inside the band", {{0, 0, 0, 1}, {1.5f, 0, 0, 1}, {-0.3f, 0.2f, 0.1f, 4}}, 0.5f, 1, 5, kX87StatusC0},
      {"straddles past the band", {{0, 0, 0, 1}, {3, 0, 0, 1}}, 0.5f, 1, 3, kX87StatusC0},
      {"straddles, g below r", {{0, 0, 0, 1}, {3, 0, 0, 1}}, 2, 1, 3, 0},
      {"g equal to r", {{0, 0, 0, 1}, {1.5f, 0, 0, 1}}, 1, 1, 3, kX87StatusC3},
      {"an infinite corner", {{0, 0, 0, 1}, {kInf, 0, 0, 1}}, 0.5f, 1, 0, kConditions},
      {"zg overflows", {{0, 0, 3e38f, 1}, {1.5f, 0, 0, 1}}, 1e10f, 1, 0, kConditions},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    float k[32];
    eight_corners(k, row.corners);
    scene.set_corners(k);
    set_box_data(0, row.g, row.r);
    // All four bits are set beforehand, so a verdict that must not touch the status word can be
    // told from one that clears bits.
    uint16_t status = kConditions;
    EXPECT_EQ(classify_corners(k, &status), row.native);
    EXPECT_EQ(status, row.status);
    const Answer guest = run(copy(kBoxCullClassify), {scene.corners}, kConditions);
    const Answer live = run(routine(kBoxCullClassify), {scene.corners}, kConditions);
    EXPECT_EQ(live.eax, guest.eax);
    EXPECT_EQ(live.status, guest.status);
    // For undecided rows the table has no verdict to hold the guest to; there it is enough that
    // the registered routine ends up with the guest's answer.
    if (row.native != 0) {
      EXPECT_EQ(guest.eax, row.native) << "the guest body's answer";
      EXPECT_EQ(guest.status, row.status);
    }
    enter({scene.corners});
    EXPECT_EQ(classify_native(&cpu), row.native ? 1 : 0) << "declines exactly when undecided";
  }
}

// C0 stands for g below r, C3 for equal, and no bit for g above r or for a NaN in r. Negative and
// positive zero rank as equal. Starting from 0xFFFF shows that the bits outside the condition
// codes are kept.
TEST_F(GameBoxCull, TheGuardBandStatusRanksRAgainstG) {
  const struct {
    float g, r;
    uint16_t set;
  } rows[] = {{1, 2, kX87StatusC0}, {2, 1, 0}, {1, 1, kX87StatusC3}, {-0.0f, 0.0f, kX87StatusC3},
              {1, std::numeric_limits<float>::quiet_NaN(), 0}};
  for (const auto& row : rows)
    EXPECT_EQ(box_cull_guard_band_status(0xFFFF, {row.g, row.r}), uint16_t((0xFFFF & ~kConditions) | row.set))
        << row.g << " " << row.r;
}

// Driver scenes: what the bounded verdict settles, what it leaves to the corners, and the
// registered driver against the copy.
TEST_F(GameBoxCull, TheDriverAgreesWithTheGuestBody) {
  BoxScene scene(k32test::kScratchBase);
  // With this matrix w is 4 - z. The box to the right has x of at least 5 against w of at most 4,
  // so every corner is out. The box behind has z from 10 to 12 and hence w from -6 to -8. A
  // nonzero scale is undecided for the bounded verdict, yet the driver still answers 1 by way of
  // the corners.
  struct Row {
    const char* what;
    float box[6];
    float s;
    int decided;  // the bounded verdict
    uint32_t result;
  } rows[] = {
      {"inside", {-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f}, 0, 1, 1},
      {"out to the right", {5, 0, 0, 6, 1, 1}, 0, 1, 2},
      {"behind", {0, 0, 10, 1, 1, 12}, 0, 1, 2},
      {"straddles", {-6, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f}, 0, 1, 5},
      {"straddles wide", {-30, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f}, 0, 1, 3},
      {"a scale", {-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f}, 0.25f, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    set_box_data(row.s, 0.5f, 1.0f);
    scene.set_matrix(kProjection);
    scene.set_box(row.box);
    float e[3];
    box_cull_extent(e, row.box);
    BoxCullVerdict v = 9;
    EXPECT_EQ(box_cull_bounded_verdict(row.box, e, kProjection, row.s, &v), row.decided);
    const Answer guest = run(copy(kBoxCullDriver), {scene.context, scene.box}, kConditions);
    const Answer live = run(routine(kBoxCullDriver), {scene.context, scene.box}, kConditions);
    // The guest body is held to the table first, so the two routes cannot pass by agreeing on the
    // same wrong verdict.
    EXPECT_EQ(guest.eax, row.result);
    EXPECT_EQ(live.eax, guest.eax);
    EXPECT_EQ(live.status, guest.status);
  }
}

// The driver may use the composed matrix in the context only while the attribute address cached
// beside it is still the current one. Otherwise it declines, and the game's body composes the
// matrix again and renews the cached address.
TEST_F(GameBoxCull, AStaleAttributeRunsTheGameBodyWhichRecomposes) {
  BoxScene scene(k32test::kScratchBase);
  scene.set_matrix(kProjection);
  const float b[6] = {-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f};
  scene.set_box(b);
  EXPECT_EQ(attribute_matrix(scene.state, kBoxCullFirstAttribute), scene.first_attr[1] + 12);
  EXPECT_EQ(attribute_matrix(scene.state, kBoxCullSecondAttribute), scene.second_attr + 12);
  enter({scene.context, scene.box});
  EXPECT_EQ(driver_native(&cpu), 1);
  // The first stack's current index now names its first element: the cached address is stale.
  put32(scene.first_stack + 24, 0);
  // The element that becomes current holds a different matrix, so recomposing visibly changes the
  // context.
  put_floats(scene.first_attr[0] + 12, kBusy, 16);
  EXPECT_EQ(attribute_matrix(scene.state, kBoxCullFirstAttribute), scene.first_attr[0] + 12);
  enter({scene.context, scene.box});
  EXPECT_EQ(driver_native(&cpu), 0);
  run(routine(kBoxCullDriver), {scene.context, scene.box});
  EXPECT_EQ(get32(scene.context + 540), scene.first_attr[0] + 12) << "the game's body recomposed";
  // The composed matrix fills the 64 bytes from 476 up to the cached address at 540.
  EXPECT_EQ(memcmp(g_guest_memory_base + scene.context + 476, kBusy, 64), 0);
  enter({scene.context, scene.box});
  EXPECT_EQ(driver_native(&cpu), 1) << "current again";
}

// The x87 gate: control word and free registers decide which routines answer natively.
TEST_F(GameBoxCull, TheX87GateAdmitsOnlyTheGuestsOwnConditions) {
  BoxScene scene(k32test::kScratchBase);
  scene.set_matrix(kProjection);
  const float b[6] = {-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f};
  scene.set_box(b);
  float k[32];
  eight_corners(k, {{0, 0, 0, 1}, {3, 0, 0, 1}});
  scene.set_corners(k);
  // 0x37F is extended precision with all exceptions masked; 0x27F lowers the precision to 53 bits
  // and 0x37E unmasks invalid operations, and both are turned down. Among the free counts,
  // classify needs 3 registers and the corners and driver need 6: with 5 free only classify
  // answers natively.
  struct Row {
    uint16_t control;
    unsigned free;
    int driver, corners, classify;
  } rows[] = {{0x37F, 8, 1, 1, 1}, {0x27F, 8, 0, 0, 0}, {0x37F, 2, 0, 0, 0}, {0x37F, 3, 0, 0, 1},
              {0x37F, 5, 0, 0, 1}, {0x37F, 6, 1, 1, 1}, {0x37E, 8, 0, 0, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << row.control << std::dec << ", " << row.free << " free");
    auto prepare = [&](std::initializer_list<uint32_t> args) {
      enter(args);
      cpu.x87.control = row.control;
      cpu.x87.top = 5;
      // Pushes move down from the top, so the i-th one lands in register (5 - i) & 7. Marking
      // those beyond the free count leaves exactly that many pushes. With 6 free, i = 7 and 8 mark
      // registers 6 and 5, the two values already on the stack.
      for (unsigned i = row.free + 1; i <= 8; ++i) cpu.x87.tags[(5 + 8 - i) & 7] = kX87TagValid;
    };
    prepare({scene.context, scene.box});
    EXPECT_EQ(x87_guest_order_applies(cpu.x87, 6), row.driver == 1);
    EXPECT_EQ(driver_native(&cpu), row.driver);
    // The CPU record is built afresh for every call, because a native answer changes it and the
    // next routine takes other arguments.
    prepare({scene.corners, scene.minimum, scene.extent, scene.matrix});
    EXPECT_EQ(corners_leaf(&cpu), row.corners);
    prepare({scene.corners});
    EXPECT_EQ(classify_native(&cpu), row.classify);
    // With no registers asked for, the control word alone decides.
    EXPECT_EQ(x87_guest_order_applies(cpu.x87, 0), row.control == 0x37F);
  }
  EXPECT_TRUE(x87_exact_host()) << "this host runs at the guest's control word";
}

// A switch that is off makes the native part decline, so the registered routine falls through to
// the game's body. Turning the flag on again without a reset changes nothing.
TEST_F(GameBoxCull, TheSwitchOffRunsTheGameBody) {
  set_flag("sg.box_cull", false);
  box_cull_reset_for_tests();
  BoxScene scene(k32test::kScratchBase);
  float k[32];
  eight_corners(k, {{0, 0, 0, 1}});
  scene.set_corners(k);
  enter({scene.corners});
  EXPECT_EQ(classify_native(&cpu), 0);
  EXPECT_EQ(run(routine(kBoxCullClassify), {scene.corners}).eax, 1u) << "the game's body answers";
  set_flag("sg.box_cull", true);
  enter({scene.corners});
  EXPECT_EQ(classify_native(&cpu), 0) << "read once: still off";
}

TEST_F(GameBoxCull, LeavesCompleteTheCallsOfTranslatedCode) {
  BoxScene scene(k32test::kScratchBase);
  scene.set_matrix(kBusy);
  const float b[6] = {-0.5f, -0.25f, 0.5f, 0.5f, 1.5f, 0.75f};
  scene.set_box(b);
  const std::vector<uint32_t> guest = guest_corners(scene);
  memset(g_guest_memory_base + scene.corners, 0, 128);
  // The written caller passes 4 arguments and makes 3 calls. The counter has to rise by exactly 3,
  // which proves that the leaf completed them all and none took the slower route.
  const uint32_t caller = write_caller(0, routine(kBoxCullCorners), 4, 3);
  const uint64_t before = leaves_completed();
  run(caller, {scene.corners, scene.minimum, scene.extent, scene.matrix});
  EXPECT_EQ(leaves_completed() - before, 3u);
  EXPECT_EQ(memcmp(g_guest_memory_base + scene.corners, guest.data(), 128), 0);
  const uint32_t classify_caller = write_caller(1, routine(kBoxCullClassify), 1, 2);
  const Answer leaf = run(classify_caller, {scene.corners}, kConditions);
  const Answer body = run(copy(kBoxCullClassify), {scene.corners}, kConditions);
  EXPECT_EQ(leaf.eax, body.eax);
  EXPECT_EQ(leaf.status, body.status);
}

// In this mode a native answer is compared with the guest body that runs beside it, and a line is
// logged at growing totals. A leaf has no way to run that body, so it always has to decline here.
TEST_F(GameBoxCull, VerifyModeConfirmsEachAnswerAndTheLeavesDecline) {
  set_flag("sg.box_cull_verify", true);
  box_cull_reset_for_tests();
  BoxScene scene(k32test::kScratchBase);
  scene.set_matrix(kProjection);
  const float b[6] = {-3, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f};
  scene.set_box(b);
  set_box_data(0, 0.5f, 1.0f);
  // The driver's body calls the corner and classify routines, whose overrides verify first.
  run(routine(kBoxCullDriver), {scene.context, scene.box});
  // One driver run confirms three answers, but the line comes with the first, the corners, before
  // classify and driver are counted. The next line follows at a total of 4, which the separate
  // corner call below reaches.
  EXPECT_EQ(log.count("native answers match the guest body"), 1);
  EXPECT_TRUE(log.has("sg.box_cull_verify: 1 native answers match the guest body (corners 1, classify 0, driver 0; 0 "
                      "calls undecided or recomposing, run as guest body)"))
      << log.text();
  run(routine(kBoxCullCorners), {scene.corners, scene.minimum, scene.extent, scene.matrix});
  EXPECT_TRUE(log.has("sg.box_cull_verify: 4 native answers match the guest body (corners 2, classify 1, driver 1; 0 "
                      "calls undecided or recomposing, run as guest body)"))
      << log.text();
  run(routine(kBoxCullClassify), {scene.corners});
  put32(scene.context + 540, 0);  // stale: declined and counted; the game's body recomposes
  run(routine(kBoxCullDriver), {scene.context, scene.box});
  run(routine(kBoxCullDriver), {scene.context, scene.box});
  // Corners and classify are confirmed in all three driver runs and once on their own, which makes
  // 4 each. The driver has 2, since its stale run counts as undecided. The total of 10 stays below
  // the next line at 16.
  const BoxCullCounters c = box_cull_counters();
  EXPECT_EQ(c.verified[0], 4u);
  EXPECT_EQ(c.verified[1], 4u);
  EXPECT_EQ(c.verified[2], 2u);
  EXPECT_EQ(c.undecided, 1u);
  EXPECT_EQ(log.count("native answers match the guest body"), 2) << "at 1 and 4, next at 16";
  enter({scene.corners});
  EXPECT_EQ(classify_leaf(&cpu), 0) << "a leaf cannot run the guest body";
  EXPECT_FALSE(log.has("disagrees"));
}

}  // namespace
