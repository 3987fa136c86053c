// libQVMath's matrix product and inverse answered natively: the values and registers against
// the look-alike's own bodies (its unregistered copy), the aliasing rules of the product, the
// inverse's determinant threshold, singular and non-finite matrices, the x87 gate, the leaves
// from translated code and verify mode.
#include "game/qv_matrix.h"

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

struct GameSkinMatrix : ::testing::Test {
  X86pCpu cpu{};
  fixture::LogCapture log;
  uint32_t a = 0, b = 0, out = 0, result = 0;

  void SetUp() override {
    engine_once();
    memset(g_guest_memory_base + k32test::kScratchBase, 0, k32test::kScratchSize);
    for (const char* name : {"math.matrix", "math.invert"}) set_flag(name, true);
    for (const char* name : {"math.matrix_verify", "math.invert_verify"}) set_flag(name, false);
    qv_matrix_reset_for_tests();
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
      EXPECT_EQ(memcmp(native, live.dest.data(), 64), 0);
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
  for (int32_t offset : {32, -32, 4, 60, -60}) {
    SCOPED_TRACE(offset);
    const uint32_t dest = a + uint32_t(offset);
    put_floats(b, mb, 16);
    put_floats(a, ma, 16);
    enter(dest, {a, b});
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
    uint16_t bits_out = 0xFFFF;
    const int answer = qv_matrix44_invert(native, row.m, &bits_out);
    EXPECT_EQ(answer, row.answer);
    if (answer) {
      EXPECT_EQ(bits_out, row.bits);
    }
    const float marker[16] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    put_floats(b, row.m, 16);
    put_floats(out, marker, 16);
    put32(result, 0);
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
  auto completed = [] {
    uint64_t sum = 0;
    for (int i = 0; i < 16; ++i) {
      uint64_t done = 0, declined = 0;
      x86_override_leaf_counts(i, &done, &declined);
      sum += done;
    }
    return sum;
  };
  const uint32_t mul_caller = write_caller(20, routine(kMatrixMultiply), 2, 4, true);
  const uint32_t inv_caller = write_caller(21, routine(kMatrixInvert), 2, 4, true);
  before = completed();
  run_caller(mul_caller, out, {a, b});
  run_caller(inv_caller, out + 0x40, {result, b});
  after = completed();
  EXPECT_EQ(after - before, 8u);

  set_flag("math.matrix_verify", true);
  set_flag("math.invert_verify", true);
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

}  // namespace
