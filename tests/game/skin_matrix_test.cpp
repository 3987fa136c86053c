// libQVMath's skinning, matrix product and inverse answered natively: the values, registers
// and argument slots against the look-alike's own bodies (its unregistered copy), the
// skinning arrays the native path refuses, the aliasing rules of the product, the inverse's
// determinant threshold, singular and non-finite matrices, the x87 gate, the leaves from
// translated code and verify mode.
#include "game/qv_matrix.h"
#include "game/skin.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "game/native_replacement.h"
#include "guest/leaves.h"
#include "tests/game/replacement_test_support.h"

using namespace replacementtest;
using namespace vd::native;

namespace {

// Runs the matrix product, the inverse and both skinning loops twice on the same input, once at
// the registered routine and once at its copy kMathCopyDistance higher, then compares result bits,
// registers and argument slots. SetUp turns the native answers on and their verify modes off,
// resets both modules and spaces four 0x100-byte areas for two inputs, a destination and a result
// word. Matrix tests go through run() for a whole call or through enter() to call a handler or
// leaf directly; skinning tests use run_skin with a CPU of its own. Inputs are written again
// wherever a first run may have overwritten them.
struct GameSkinMatrix : ::testing::Test {
  X86pCpu cpu{};
  fixture::LogCapture log;
  uint32_t a = 0, b = 0, out = 0, result = 0;

  void SetUp() override {
    engine_once();
    memset(g_guest_memory_base + k32test::kScratchBase, 0, k32test::kScratchSize);
    for (const char* name : {"math.matrix", "math.invert", "math.skin"}) set_flag(name, true);
    for (const char* name : {"math.matrix_verify", "math.invert_verify", "math.skin_verify"}) set_flag(name, false);
    qv_matrix_reset_for_tests();
    skin_reset_for_tests();
    a = k32test::kScratchBase + 0x400, b = a + 0x100, out = a + 0x200, result = a + 0x300;
    fresh();
    log.clear();
  }
  void fresh() {
    x86p_cpu_reset(&cpu);
    cpu.esp = k32test::kStackBase + k32test::kStackSize - 2048;
  }
  static uint32_t routine(uint32_t linked) { return qvmath().mapped(linked); }
  static uint32_t copy(uint32_t linked) { return qvmath().mapped(linked) + kMathCopyDistance; }
  struct Regs {
    uint32_t eax, ecx, edx;
    uint16_t status;
    std::vector<uint32_t> dest;
    uint32_t result;
  };
  // The status word is set after fresh(), which would otherwise reset it. The 64 destination bytes
  // and the result word are read back after the call, so dest must have room for a whole matrix;
  // the result word means something just for the inverse, which is given its address.
  Regs run(uint32_t target, uint32_t dest, std::vector<uint32_t> args, uint16_t status = 0) {
    fresh();
    cpu.x87.status = status;
    thiscall(&cpu, target, dest, args);
    Regs r{cpu.eax, cpu.ecx, cpu.edx, cpu.x87.status, std::vector<uint32_t>(16), get32(result)};
    memcpy(r.dest.data(), g_guest_memory_base + dest, 64);
    return r;
  }
  // A caller written by write_caller: cdecl, entered with the object in ECX.
  void run_caller(uint32_t caller, uint32_t dest, std::vector<uint32_t> args) {
    fresh();
    cpu.ecx = dest;
    call(&cpu, caller, args);
  }
  // Builds the stack as a callee finds it on entry: the return address at ESP, the first argument
  // at ESP + 4, the object in ECX. With two arguments ESP ends 12 bytes below its fresh value.
  // Handlers and leaves called directly need this, because no guest call has pushed anything for
  // them.
  void enter(uint32_t dest, std::initializer_list<uint32_t> args) {
    fresh();
    cpu.esp -= 4 * uint32_t(args.size());
    uint32_t at = cpu.esp;
    for (uint32_t v : args) put32(at, v), at += 4;
    cpu.esp -= 4;
    put32(cpu.esp, 0xDEADBEEF);
    cpu.ecx = dest;
  }
};

// The generator comes from the caller with a constant seed, so a failing round comes back on the
// next run.
void random_matrix(std::mt19937& rng, float m[16]) {
  std::uniform_real_distribution<float> d(-3, 3);
  for (int i = 0; i < 16; ++i) m[i] = d(rng);
}

TEST_F(GameSkinMatrix, TheProductIsTheGuestBodysBitsAndRegisters) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    float ma[16], mb[16];
    random_matrix(rng, ma);
    random_matrix(rng, mb);
    // The layouts: a separate destination, the destination equal to A, then to B.
    for (int layout = 0; layout < 3; ++layout) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " layout " << layout);
      const uint32_t dest = layout == 0 ? out : layout == 1 ? a : b;
      // Both inputs are stored before each of the two runs, because in layouts 1 and 2 the first
      // run has replaced A or B with the product.
      put_floats(a, ma, 16), put_floats(b, mb, 16);
      const Regs guest = run(copy(kMatrixMultiply), dest, {a, b});
      put_floats(a, ma, 16), put_floats(b, mb, 16);
      const Regs live = run(routine(kMatrixMultiply), dest, {a, b});
      EXPECT_EQ(live.dest, guest.dest);
      EXPECT_EQ(live.eax, guest.eax);
      EXPECT_EQ(live.edx, guest.edx);
      EXPECT_EQ(live.ecx, dest);
      float native[16];
      qv_matrix44_multiply(native, ma, mb);
      // A comparison of bytes, so that +0 against -0 or a difference in the last bit counts as a
      // failure.
      EXPECT_EQ(memcmp(native, live.dest.data(), 64), 0);
      // What the body leaves in EAX and EDX depends on the layout. A separate destination leaves
      // two pointers, A and B + 48; a destination that is also an input leaves the bits of product
      // elements 15 and 14. The native answer has to reproduce both cases.
      if (layout == 0) {
        EXPECT_EQ(live.eax, a);
        EXPECT_EQ(live.edx, b + 48);
      } else {
        EXPECT_EQ(live.eax, bits(native[15]));
        EXPECT_EQ(live.edx, bits(native[14]));
      }
    }
  }
}

TEST_F(GameSkinMatrix, APartlyOverlappingDestinationRunsTheGameBody) {
  float ma[16], mb[16];
  std::mt19937 rng(3);
  random_matrix(rng, ma);
  random_matrix(rng, mb);
  // The offsets are below 64 bytes in size, so the destination shares part of A without being
  // equal to it; at 60 and -60 they share a single float. None reaches B, which starts 0x100 above
  // A, so A is what has to be restored between runs.
  for (int32_t offset : {32, -32, 4, 60, -60}) {
    SCOPED_TRACE(offset);
    const uint32_t dest = a + uint32_t(offset);
    put_floats(b, mb, 16);
    put_floats(a, ma, 16);
    enter(dest, {a, b});
    // A return of 0 means the handler declined and the game's body has to run. The comparison
    // below then shows that the registered routine really falls back to it.
    EXPECT_EQ(multiply_native(&cpu), 0);
    put_floats(a, ma, 16);
    const Regs guest = run(copy(kMatrixMultiply), dest, {a, b});
    put_floats(a, ma, 16);
    const Regs live = run(routine(kMatrixMultiply), dest, {a, b});
    EXPECT_EQ(live.dest, guest.dest);
    EXPECT_EQ(live.eax, guest.eax);
  }
  enter(a + 64, {a, b});
  EXPECT_EQ(multiply_native(&cpu), 1) << "64 bytes apart is no overlap";
}

TEST_F(GameSkinMatrix, TheInverseIsTheGuestBodysBitsRegistersAndStatus) {
  std::mt19937 rng(11);
  const uint32_t ok_word = qvmath().mapped(fixture::kEngineLinkedBase + kMathOkWord);
  const uint32_t fail_word = qvmath().mapped(fixture::kEngineLinkedBase + kMathFailWord);
  // The answer is 2 for an inverted matrix, 1 for one refused as singular and 0 for one left to
  // the game's body. The bits are the x87 condition codes of the determinant's comparison with the
  // threshold: C3 when equal, C0 when below, none when above. The first row hits the threshold
  // exactly, since 2^-42 cubed is 2^-126, and equality still counts as invertible.
  struct Row {
    const char* what;
    float m[16];
    int answer;
    uint16_t bits;
  } rows[] = {
      {"a diagonal with determinant 2^-126", {0x1p-42f, 0, 0, 0, 0, 0x1p-42f, 0, 0, 0, 0, 0x1p-42f, 0, 0, 0, 0, 1}, 2,
       kX87StatusC3},
      {"a diagonal just above", {0x1p-42f, 0, 0, 0, 0, 0x1p-42f, 0, 0, 0, 0, 0x1.000002p-42f, 0, 0, 0, 0, 1}, 2, 0},
      {"a diagonal just below", {0x1p-42f, 0, 0, 0, 0, 0x1p-42f, 0, 0, 0, 0, 0x1.fffffcp-43f, 0, 0, 0, 0, 1}, 1,
       kX87StatusC0},
      {"singular", {1, 2, 3, 4, 2, 4, 6, 8, 0, 1, 0, 1, 1, 0, 0, 1}, 1, kX87StatusC0},
      {"identity", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, 2, 0},
      {"an infinity", {1, 0, 0, 0, 0, std::numeric_limits<float>::infinity(), 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, 0, 0},
      {"a NaN", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, std::numeric_limits<float>::quiet_NaN(), 0, 0, 0, 0, 1}, 0, 0},
      {"overflowing cofactors", {3e38f, 0, 0, 0, 0, 3e38f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, 0, 0},
  };
  std::vector<Row> all(std::begin(rows), std::end(rows));
  for (int i = 0; i < 40; ++i) {
    Row r{"random", {}, 2, 0};
    random_matrix(rng, r.m);
    all.push_back(r);
  }
  for (const Row& row : all) {
    SCOPED_TRACE(row.what);
    float native[16];
    // Starts with bits no row expects, so an invert that forgot to report its condition codes
    // would not pass by luck.
    uint16_t bits_out = 0xFFFF;
    const int answer = qv_matrix44_invert(native, row.m, &bits_out);
    EXPECT_EQ(answer, row.answer);
    if (answer) {
      EXPECT_EQ(bits_out, row.bits);
    }
    // A destination full of sevens shows whether a refused matrix left it alone. It is stored
    // again before the second run so that the first run's output cannot stand in for it.
    const float marker[16] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    put_floats(b, row.m, 16);
    put_floats(out, marker, 16);
    put32(result, 0);
    // 0x4700 sets the four condition bits C0 to C3 on entry, so a routine that merely added its
    // own bits would be noticed. The expected status clears them with the mask 0xB8FF, keeps the
    // precision flag and adds the row's bits; for the equal case that is C3 plus the flag.
    const uint16_t entry_status = 0x4700 | kX87StatusPE;
    const Regs guest = run(copy(kMatrixInvert), out, {result, b}, entry_status);
    put_floats(out, marker, 16);
    put32(result, 0);
    const Regs live = run(routine(kMatrixInvert), out, {result, b}, entry_status);
    if (answer == 0) continue;  // the game's body answered both
    EXPECT_EQ(live.dest, guest.dest);
    EXPECT_EQ(live.eax, guest.eax);
    EXPECT_EQ(live.ecx, guest.ecx);
    EXPECT_EQ(live.edx, guest.edx);
    EXPECT_EQ(live.status, guest.status);
    EXPECT_EQ(live.result, guest.result);
    EXPECT_EQ(live.status, uint16_t((entry_status & 0xB8FF) | row.bits));
    EXPECT_EQ(live.eax, result);
    // ECX differs by outcome: success leaves the value kMathOkValue there, while failure leaves
    // the address of the fail word and puts kMathFailValue in EDX.
    if (answer == 2) {
      EXPECT_EQ(memcmp(live.dest.data(), native, 64), 0);
      EXPECT_EQ(live.ecx, kMathOkValue);
      EXPECT_EQ(live.result, kMathOkValue);
    } else {
      EXPECT_EQ(memcmp(live.dest.data(), marker, 64), 0) << "the destination stays untouched";
      EXPECT_EQ(live.ecx, fail_word);
      EXPECT_EQ(live.edx, kMathFailValue);
    }
  }
  (void)ok_word;
}

TEST_F(GameSkinMatrix, TheX87GateNeedsTwoFreeRegistersForTheProductAndAnEmptyStackForTheInverse) {
  const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  put_floats(a, identity, 16), put_floats(b, identity, 16);
  // 0x37F selects extended precision with exceptions masked and 0x27F double precision, under
  // which both leaves decline even on an empty stack. With 0x37F the product still completes with
  // two registers free and declines with one; the inverse needs eight.
  struct Row {
    uint16_t control;
    unsigned free;
    int multiply, invert;
  } rows[] = {{0x37F, 8, 1, 1}, {0x37F, 7, 1, 0}, {0x37F, 2, 1, 0}, {0x37F, 1, 0, 0}, {0x27F, 8, 0, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << row.control << std::dec << " " << row.free);
    auto prepare = [&](uint32_t dest, std::initializer_list<uint32_t> args) {
      enter(dest, args);
      cpu.x87.control = row.control;
      // Marks registers as occupied from the top of the stack, leaving free those that the next
      // pushes reach. With free = 2, i runs from 3 to 8 and tags top + 5 down to top, so top - 1
      // and top - 2 stay empty.
      for (unsigned i = row.free + 1; i <= 8; ++i) cpu.x87.tags[(cpu.x87.top + 8 - i) & 7] = kX87TagValid;
    };
    prepare(out, {a, b});
    EXPECT_EQ(multiply_leaf(&cpu), row.multiply);
    prepare(out, {result, b});
    EXPECT_EQ(invert_leaf(&cpu), row.invert);
  }
}

TEST_F(GameSkinMatrix, LeavesCompleteTranslatedCallsAndVerifyModeConfirms) {
  std::mt19937 rng(5);
  float ma[16], mb[16];
  random_matrix(rng, ma);
  random_matrix(rng, mb);
  put_floats(a, ma, 16), put_floats(b, mb, 16);
  uint64_t before = 0, after = 0;
  // Adds up the completed calls of leaf slots 0 to 15. The counts carry over from earlier calls,
  // so the test compares differences.
  auto completed = [] {
    uint64_t sum = 0;
    for (int i = 0; i < 16; ++i) {
      uint64_t done = 0, declined = 0;
      x86_override_leaf_counts(i, &done, &declined);
      sum += done;
    }
    return sum;
  };
  // Each generated caller passes two arguments and makes four calls, hence the eight completions
  // expected from the two callers.
  const uint32_t mul_caller = write_caller(20, routine(kMatrixMultiply), 2, 4, true);
  const uint32_t inv_caller = write_caller(21, routine(kMatrixInvert), 2, 4, true);
  before = completed();
  run_caller(mul_caller, out, {a, b});
  // The inverse writes 0x40 bytes above the product, so neither result lands on the other.
  run_caller(inv_caller, out + 0x40, {result, b});
  after = completed();
  EXPECT_EQ(after - before, 8u);

  set_flag("math.matrix_verify", true);
  set_flag("math.invert_verify", true);
  // The reset follows the flag changes and precedes the second round, so the counters read 4 for
  // the four calls of each caller. The leaf total must stay where it was, because verify mode
  // needs the handlers to run both versions.
  qv_matrix_reset_for_tests();
  run_caller(mul_caller, out, {a, b});  // the leaves decline: the handlers verify
  run_caller(inv_caller, out + 0x40, {result, b});
  EXPECT_EQ(completed(), after);
  EXPECT_EQ(qv_matrix_counters().multiply, 4u);
  EXPECT_EQ(qv_matrix_counters().invert, 4u);
  EXPECT_EQ(log.count("math.matrix_verify: 1 native answers match the guest body"), 1);
  EXPECT_EQ(log.count("math.matrix_verify: 4 native answers match the guest body"), 1);
  EXPECT_EQ(log.count("math.invert_verify: 4 native answers match the guest body"), 1);
  EXPECT_FALSE(log.has("disagrees"));
}

// A skinning scene: positions (16-byte stride), weights, bone indices, a palette of four
// bones, and the output.
struct SkinScene {
  // The gaps are the size limits of a scene: 0x1000 bytes hold 256 positions of 16 bytes, and
  // 0x800 bytes hold 512 weights. The largest fill here, 64 vertices with 4 influences, takes 1024
  // bytes of each.
  uint32_t positions, weights, bones, palette, output;
  explicit SkinScene(uint32_t base)
      : positions(base), weights(base + 0x1000), bones(base + 0x1800), palette(base + 0x2000), output(base + 0x3000) {}
};

// Besides registers and vertices this keeps two argument slots, because the routines use their own
// stack arguments as working variables and a caller could read what they leave there.
struct SkinRun {
  uint32_t eax, ecx, edx, esp_delta, count_slot, output_slot;
  std::vector<uint32_t> out;
};

// Places the eight arguments by hand and calls with an argument count of 0, so esp_delta shows
// what the callee did with them: 32 if it left them on the stack, 0 if it removed them. The slots
// read back afterwards are argument 1, the count, and argument 6, the output address.
SkinRun run_skin(uint32_t target, const std::vector<uint32_t>& args, uint32_t count, uint32_t stride) {
  X86pCpu cpu;
  x86p_cpu_reset(&cpu);
  cpu.esp = k32test::kStackBase + k32test::kStackSize - 2048;
  const uint32_t before = cpu.esp;
  cpu.esp -= 32;
  for (uint32_t i = 0; i < 8; ++i) put32(cpu.esp + 4 * i, args[i]);
  x86_guest_call_args(&cpu, target, 0);
  SkinRun r{cpu.eax, cpu.ecx, cpu.edx, before - cpu.esp, get32(before - 32 + 4), get32(before - 32 + 24), {}};
  for (uint32_t v = 0; v < count; ++v)
    for (uint32_t i = 0; i < 3; ++i) r.out.push_back(get32(args[6] + stride * v + 4 * i));
  return r;
}

// The fourth component of a position is 1, the weights lie between -1 and 1 and need not add up to
// 1, and the bone indices are 0 to 3, which matches the 64 palette floats, four matrices of 16.
void fill_skin(std::mt19937& rng, const SkinScene& s, uint32_t count, uint32_t influences) {
  std::uniform_real_distribution<float> d(-2, 2);
  for (uint32_t v = 0; v < count; ++v)
    for (uint32_t i = 0; i < 4; ++i) putf(s.positions + 16 * v + 4 * i, i == 3 ? 1.0f : d(rng));
  for (uint32_t i = 0; i < count * influences; ++i) {
    putf(s.weights + 4 * i, d(rng) * 0.5f);
    g_guest_memory_base[s.bones + i] = uint8_t(rng() % 4);
  }
  for (uint32_t i = 0; i < 64; ++i) putf(s.palette + 4 * i, d(rng));
}

TEST_F(GameSkinMatrix, BlendSkinningIsTheGuestBodysBitsRegistersAndSlots) {
  std::mt19937 rng(21);
  SkinScene s(k32test::kScratchBase + 0x10000);
  const struct {
    // The last row has a stride of 8, less than the 12 bytes a vertex takes, so a vertex
    // overwrites the third float of the one before. The outputs agree there only if the native
    // loop stores in the body's order.
    uint32_t count, influences, stride;
  } rows[] = {{1, 1, 12}, {3, 2, 12}, {64, 2, 16}, {5, 4, 32}, {7, 3, 8}};
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.count << " x " << row.influences << ", stride " << row.stride);
    fill_skin(rng, s, row.count, row.influences);
    const std::vector<uint32_t> args = {s.positions, row.count, s.weights, s.bones, row.influences,
                                        s.palette,   s.output,  row.stride};
    const SkinRun guest = run_skin(routine(kSkinBlend) + kMathCopyDistance, args, row.count, row.stride);
    // Clears the first run's output, so a second run that wrote nothing could not pass on
    // leftovers.
    memset(g_guest_memory_base + s.output, 0, 0x1000);
    const SkinRun live = run_skin(routine(kSkinBlend), args, row.count, row.stride);
    EXPECT_EQ(live.out, guest.out);
    EXPECT_EQ(live.eax, guest.eax);
    // The registers end as the loop left them. For 5 vertices, 4 influences and stride 32, EAX is
    // 20 bytes past the first bone index, EDX is 160 bytes past the output, and ECX and the count
    // slot have reached 0. The output slot has advanced along with EDX.
    EXPECT_EQ(live.eax, s.bones + row.influences * row.count);
    EXPECT_EQ(live.ecx, 0u);
    EXPECT_EQ(live.edx, s.output + row.stride * row.count);
    EXPECT_EQ(live.edx, guest.edx);
    EXPECT_EQ(live.count_slot, 0u);
    EXPECT_EQ(live.output_slot, live.edx);
    EXPECT_EQ(live.output_slot, guest.output_slot);
    EXPECT_EQ(live.esp_delta, guest.esp_delta);
    // Below 12 bytes the second vertex has already overwritten the first one's third float, so
    // vertex 0 cannot be checked alone.
    if (row.stride >= 12) {
      float native[3];
      skin_blend_vertex(native, reinterpret_cast<const float*>(g_guest_memory_base + s.positions),
                        g_guest_memory_base + s.bones, reinterpret_cast<const float*>(g_guest_memory_base + s.weights),
                        row.influences, reinterpret_cast<const float*>(g_guest_memory_base + s.palette));
      EXPECT_EQ(memcmp(native, g_guest_memory_base + s.output, 12), 0);
    }
  }
}

TEST_F(GameSkinMatrix, AWeightOfOneTurnsANegativeZeroIntoPlusZero) {
  // Identity bone, position (-0, 2, -0): tx = -0 and tz = -0; x = +0 + 1 * -0 is +0.
  const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const float p[3] = {-0.0f, 2, -0.0f}, w = 1;
  const uint8_t bone = 0;
  float out[3];
  skin_blend_vertex(out, p, &bone, &w, 1, identity);
  // The bits are compared because -0.0f == 0.0f holds, and a plain comparison would miss the sign.
  EXPECT_EQ(bits(out[0]), 0u);
  EXPECT_EQ(out[1], 2.0f);
  EXPECT_EQ(bits(out[2]), 0u);
}

TEST_F(GameSkinMatrix, RigidSkinningIsTheGuestBodysBitsRegistersAndSlots) {
  std::mt19937 rng(22);
  SkinScene s(k32test::kScratchBase + 0x10000);
  const struct {
    // An index stride of 0 gives the whole run the first bone index, and a stride of 3 reads
    // indices 0, 3, 6 and so on up to 24 for nine vertices.
    uint32_t count, index_stride, stride;
  } rows[] = {{1, 1, 12}, {64, 1, 12}, {9, 3, 16}, {4, 0, 12}};
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.count << " index stride " << row.index_stride);
    fill_skin(rng, s, row.count, 4);
    // The third argument is where blend skinning takes its weights. Rigid skinning gets a number
    // there that is no scene address, so the result must not depend on it.
    const std::vector<uint32_t> args = {s.positions, row.count, 0x12345678, s.bones, row.index_stride,
                                        s.palette,   s.output,  row.stride};
    const SkinRun guest = run_skin(routine(kSkinRigid) + kMathCopyDistance, args, row.count, row.stride);
    memset(g_guest_memory_base + s.output, 0, 0x1000);
    const SkinRun live = run_skin(routine(kSkinRigid), args, row.count, row.stride);
    EXPECT_EQ(live.out, guest.out);
    EXPECT_EQ(live.eax, s.bones + row.index_stride * row.count);
    EXPECT_EQ(live.ecx, row.index_stride);
    // EDX keeps the last vertex's palette offset, its bone index times the 64 bytes of a matrix:
    // index 3 leaves 192.
    EXPECT_EQ(live.edx, uint32_t(g_guest_memory_base[s.bones + row.index_stride * (row.count - 1)]) * 64);
    EXPECT_EQ(live.eax, guest.eax);
    EXPECT_EQ(live.edx, guest.edx);
    EXPECT_EQ(live.count_slot, 0u);
    EXPECT_EQ(live.output_slot, s.output) << "the output slot stays";
    EXPECT_EQ(live.output_slot, guest.output_slot);
  }
}

TEST_F(GameSkinMatrix, RefusedSkinningArraysRunTheGameBody) {
  std::mt19937 rng(23);
  SkinScene s(k32test::kScratchBase + 0x10000);
  fill_skin(rng, s, 4, 2);
  // Misaligned positions or palette, no vertices, no influences: the game's body answers.
  const struct {
    const char* what;
    uint32_t positions, count, influences, palette;
  } rows[] = {{"positions misaligned", s.positions + 4, 3, 2, s.palette},
              {"palette misaligned", s.positions, 3, 2, s.palette + 8},
              {"no vertices", s.positions, 0, 2, s.palette},
              {"no influences", s.positions, 3, 0, s.palette}};
  // With verify on, a native answer would be counted and logged, so a blend counter still at 0
  // after the loop proves that the four rows were declined.
  set_flag("math.skin_verify", true);
  skin_reset_for_tests();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::vector<uint32_t> args = {row.positions, row.count, s.weights, s.bones, row.influences,
                                        row.palette,   s.output,  12};
    const SkinRun guest = run_skin(routine(kSkinBlend) + kMathCopyDistance, args, row.count, 12);
    const SkinRun live = run_skin(routine(kSkinBlend), args, row.count, 12);
    EXPECT_EQ(live.out, guest.out);
    EXPECT_EQ(live.eax, guest.eax);
  }
  EXPECT_EQ(skin_counters().blend, 0u) << "nothing was answered natively";
  // The counterpart to the refusals: aligned arrays with vertices and influences are answered
  // natively, one blend and one rigid call, and logged as matching.
  const std::vector<uint32_t> args = {s.positions, 4, s.weights, s.bones, 2, s.palette, s.output, 12};
  run_skin(routine(kSkinBlend), args, 4, 12);
  const std::vector<uint32_t> rigid = {s.positions, 4, 0, s.bones, 1, s.palette, s.output, 12};
  run_skin(routine(kSkinRigid), rigid, 4, 12);
  EXPECT_EQ(skin_counters().blend, 1u);
  EXPECT_EQ(skin_counters().rigid, 1u);
  EXPECT_TRUE(log.has("math.skin_verify: 1 native answers match the guest body (blend 1, rigid 0)")) << log.text();
  EXPECT_FALSE(log.has("disagrees"));
}

}  // namespace
