// The IMA ADPCM decoders answered natively: single steps at the clamps and the table ends, the
// nibble order of both decoders, counts 3 and 0, and verify mode, each against the
// look-alike Vordo.exe's own decoders (their unregistered copies).
#include "game/audio_adpcm.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/game/replacement_test_support.h"

using namespace replacementtest;
using namespace vd::native;

namespace {

struct GameAudio : ::testing::Test {
  X86pCpu cpu{};
  fixture::LogCapture log;
  uint32_t out = 0, in = 0, pred = 0, index = 0;

  void SetUp() override {
    engine_once();
    memset(g_guest_memory_base + k32test::kScratchBase, 0, k32test::kScratchSize);
    set_flag("audio.adpcm_verify", false);
    audio_adpcm_reset_for_tests();
    out = k32test::kScratchBase + 0x20000, in = out + 0x2000, pred = out + 0x3000, index = out + 0x3010;
  }
  struct Run {
    uint32_t eax;
    std::vector<uint8_t> output;
    int32_t p[2], x[2];
  };
  Run decode(uint32_t target, uint32_t count, int32_t p0, int32_t p1, int32_t x0, int32_t x1, uint32_t out_bytes) {
    memset(g_guest_memory_base + out, 0xA5, 0x2000);
    put32(pred, uint32_t(p0)), put32(pred + 4, uint32_t(p1)), put32(index, uint32_t(x0)), put32(index + 4, uint32_t(x1));
    x86p_cpu_reset(&cpu);
    cpu.esp = k32test::kStackBase + k32test::kStackSize - 2048;
    call(&cpu, inputfixture::at(target), {out, in, count, pred, index});
    Run r{cpu.eax, std::vector<uint8_t>(g_guest_memory_base + out, g_guest_memory_base + out + out_bytes), {}, {}};
    for (int c = 0; c < 2; ++c) r.p[c] = int32_t(get32(pred + 4 * c)), r.x[c] = int32_t(get32(index + 4 * c));
    return r;
  }
};

TEST_F(GameAudio, OneStepFollowsThePublishedAlgorithmAtItsEdges) {
  struct Row {
    const char* what;
    uint32_t nibble;
    int32_t predictor, index, want_sample, want_index;
  } rows[] = {
      {"nibble 8 at index 0", 8, 100, 0, 100, 0},       // step 7: diff 7 >> 3 = 0, index -1 clamps to 0
      {"nibble 7 at index 0", 7, 0, 0, 11, 8},          // 0 + 7 + 3 + 1, index + 8
      {"a large diff past 32767", 7, 32760, 88, 32767, 88},
      {"a large diff past -32768", 15, -32760, 88, -32768, 88},
      {"index 88 stays, the sum clamps", 4, 0, 88, 32767, 88},
      {"index 10, nibble 3", 3, 50, 10, 50 + 19 / 8 + 19 / 2 + 19 / 4, 9},
      {"index 1 falls to 0", 1, 0, 1, 1 + 2, 0},
  };
  for (const Row& row : rows) {
    int32_t p = row.predictor, x = row.index;
    EXPECT_EQ(ima_adpcm_step(row.nibble, &p, &x), row.want_sample) << row.what;
    EXPECT_EQ(p, row.want_sample) << row.what;
    EXPECT_EQ(x, row.want_index) << row.what;
  }
  EXPECT_EQ(kStep[0], 7);
  EXPECT_EQ(kStep[88], 32767);
}

TEST_F(GameAudio, TheDecodersAreTheGameBodysForEveryCount) {
  std::mt19937 rng(31);
  for (uint32_t i = 0; i < 0x800; ++i) g_guest_memory_base[in + i] = uint8_t(rng());
  struct Row {
    bool stereo;
    int32_t count, p0, p1, x0, x1;
  } rows[] = {{false, 3, 0, 0, 0, 0},       {false, 1024, 1000, 0, 40, 0},  {false, 0, 5, 0, 7, 0},
              {false, -4, 5, 0, 7, 0},      {true, 0, 11, -11, 3, 4},        {true, 1024, -2000, 2000, 60, 20},
              {true, 7, 32767, -32768, 88, 0}, {false, 777, -32768, 0, 88, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << (row.stereo ? "stereo " : "mono ") << row.count);
    const uint32_t n = row.count > 0 ? uint32_t(row.count) : 0, bytes = (row.stereo ? 4 : 2) * n + 8;
    const uint32_t routine = row.stereo ? inputfixture::kAdpcmStereoRoutine : inputfixture::kAdpcmMonoRoutine;
    const uint32_t copy = row.stereo ? inputfixture::kAdpcmStereoCopy : inputfixture::kAdpcmMonoCopy;
    const Run guest = decode(copy, uint32_t(row.count), row.p0, row.p1, row.x0, row.x1, bytes);
    const Run live = decode(routine, uint32_t(row.count), row.p0, row.p1, row.x0, row.x1, bytes);
    EXPECT_EQ(live.output, guest.output);
    EXPECT_EQ(live.eax, guest.eax);
    EXPECT_EQ(live.p[0], guest.p[0]);
    EXPECT_EQ(live.x[0], guest.x[0]);
    if (row.stereo) {
      EXPECT_EQ(live.p[1], guest.p[1]);
      EXPECT_EQ(live.x[1], guest.x[1]);
      EXPECT_EQ(live.eax, out + 4 * n);
    } else {
      EXPECT_EQ(live.eax, uint32_t(row.count));
    }
    if (n == 0) {
      EXPECT_EQ(live.p[0], row.p0) << "the state is written back unchanged";
    }
    EXPECT_EQ(live.output[2 * (row.stereo ? 2 : 1) * n], 0xA5) << "nothing past the last sample";
  }
}

TEST_F(GameAudio, MonoCountThreeLeavesTheHighNibbleOfByteOneUnused) {
  g_guest_memory_base[in] = 0x21, g_guest_memory_base[in + 1] = 0xF3;
  const Run a = decode(inputfixture::kAdpcmMonoRoutine, 3, 0, 0, 0, 0, 8);
  g_guest_memory_base[in + 1] = 0x03;
  const Run b = decode(inputfixture::kAdpcmMonoRoutine, 3, 0, 0, 0, 0, 8);
  EXPECT_EQ(a.output, b.output);
  EXPECT_EQ(a.p[0], b.p[0]);
}

TEST_F(GameAudio, VerifyModeRedecodesWithTheGameBody) {
  set_flag("audio.adpcm_verify", true);
  audio_adpcm_reset_for_tests();
  std::mt19937 rng(32);
  for (uint32_t i = 0; i < 0x800; ++i) g_guest_memory_base[in + i] = uint8_t(rng());
  const Run mono = decode(inputfixture::kAdpcmMonoRoutine, 500, 100, 0, 10, 0, 1000);
  const Run stereo = decode(inputfixture::kAdpcmStereoRoutine, 500, 100, -100, 10, 20, 2000);
  const Run mono_guest = decode(inputfixture::kAdpcmMonoCopy, 500, 100, 0, 10, 0, 1000);
  EXPECT_EQ(mono.output, mono_guest.output) << "decoded once";
  EXPECT_EQ(stereo.eax, out + 2000);
  EXPECT_FALSE(log.has("disagrees"));
}

}  // namespace
