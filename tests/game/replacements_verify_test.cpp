// Every native replacement in verify mode under the recompiler: generated inputs go through
// the registered routine, whose override answers natively, runs the look-alike's own body on
// a copy of the CPU record and stops the process at the first difference. A test passes when
// the run survives its inputs with most of them answered natively (not merely declined). A
// body with one operation reordered must stop verify with the difference report.
#include <gtest/gtest.h>

#include <algorithm>

#include "game/box_cull.h"
#include "game/native_replacement.h"
#include "game/qv_matrix.h"
#include "game/skin.h"
#include "game/audio_adpcm.h"
#include "game/audio_channel_poll.h"
#include "game/vertex_builder.h"
#include "game/vertex_color.h"
#include "audio/dsound.h"
#include "audio/mixer.h"
#include "tests/audio/audio_test_support.h"
#include "tests/game/replacement_inputs.h"
#include "tests/game/replacement_test_support.h"

using namespace replacementtest;
using namespace vd::native;

namespace {

constexpr uint32_t kInputsPerReplacement = 100000;

struct GameReplacementsVerify : ::testing::Test {
  X86pCpu cpu{};

  void SetUp() override {
    engine_once();
    memset(g_guest_memory_base + k32test::kScratchBase, 0, k32test::kScratchSize);
    set_flag("sg.box_cull", true);
    set_flag("sg.box_cull_verify", true);
    box_cull_reset_for_tests();
    for (const char* name : {"math.matrix", "math.invert", "math.matrix_verify", "math.invert_verify"})
      set_flag(name, true);
    qv_matrix_reset_for_tests();
    set_flag("math.skin", true);
    set_flag("math.skin_verify", true);
    skin_reset_for_tests();
    set_flag("gfx.vtx_swizzle_verify", true);
    set_flag("gfx.vtx_builder_verify", true);
    vertex_color_reset_for_tests();
    vertex_builder_reset_for_tests();
    set_flag("audio.adpcm_verify", true);
    audio_adpcm_reset_for_tests();
    set_flag("audio.channel_poll", true);
    set_flag("audio.channel_poll_verify", true);
    audio_channel_poll_reset_for_tests();
  }
  void thiscall_with_gate(Inputs& in, uint32_t target, uint32_t object, std::initializer_list<uint32_t> args) {
    x86p_cpu_reset(&cpu);
    cpu.esp = k32test::kStackBase + k32test::kStackSize - 2048;
    in.gate(&cpu);
    thiscall(&cpu, target, object, args);
  }
  void call_with_gate(Inputs& in, uint32_t target, std::initializer_list<uint32_t> args) {
    x86p_cpu_reset(&cpu);
    cpu.esp = k32test::kStackBase + k32test::kStackSize - 2048;
    in.gate(&cpu);
    call(&cpu, target, args);
  }
  static uint64_t verified() {
    const BoxCullCounters c = box_cull_counters();
    return c.verified[0] + c.verified[1] + c.verified[2];
  }
};

// A matrix of mostly ordinary entries, some special, some zero.
void random_matrix(Inputs& in, float m[16]) {
  for (int i = 0; i < 16; ++i) m[i] = in.chance(15) ? 0.0f : in.value(2.0f, 4);
  if (in.chance(50)) m[15] = in.uniform(1, 8);
}

TEST_F(GameReplacementsVerify, BoxCorners) {
  Inputs in(0xB0C5);
  BoxScene scene(k32test::kScratchBase);
  for (uint32_t i = 0; i < kInputsPerReplacement; ++i) {
    float m[16], b[6];
    random_matrix(in, m);
    for (float& v : b) v = in.value(8.0f, 6);
    set_box_data(in.chance(40) ? 0.0f : in.chance(50) ? -0.0f : in.value(1.0f, 10), 2, 1);
    scene.set_matrix(m);
    put_floats(scene.minimum, b, 3);
    put_floats(scene.extent, b + 3, 3);
    call_with_gate(in, qvsg().mapped(kBoxCullCorners), {scene.corners, scene.minimum, scene.extent, scene.matrix});
  }
  EXPECT_GT(box_cull_counters().verified[0], kInputsPerReplacement / 2);
}

// Corners near the clip planes, so that the codes, the guard band and its strict bounds all
// decide; now and then a special value in any word.
void random_corners(Inputs& in, float k[32]) {
  const float spread = in.chance(50) ? 1.2f : 4.0f;
  for (int i = 0; i < 8; ++i) {
    const float w = in.chance(10) ? in.value(2.0f, 30) : in.uniform(0.01f, 4.0f);
    k[4 * i + 3] = in.chance(5) ? -w : w;
    for (int c = 0; c < 3; ++c) {
      const uint32_t pick = in.below(10);
      k[4 * i + c] = pick == 0 ? w : pick == 1 ? -w : w * in.uniform(-spread, spread);
    }
  }
  if (in.chance(10)) k[in.below(32)] = in.value(4.0f, 100);
}

TEST_F(GameReplacementsVerify, BoxClassify) {
  Inputs in(0xC1A5);
  BoxScene scene(k32test::kScratchBase);
  for (uint32_t i = 0; i < kInputsPerReplacement; ++i) {
    float k[32];
    random_corners(in, k);
    const float g = in.chance(5) ? in.value(2.0f, 40) : in.uniform(0.05f, 1.5f);
    set_box_data(0, g, in.chance(10) ? g : in.uniform(0.5f, 1.5f));
    scene.set_corners(k);
    call_with_gate(in, qvsg().mapped(kBoxCullClassify), {scene.corners});
  }
  EXPECT_GT(box_cull_counters().verified[1], kInputsPerReplacement / 2);
}

TEST_F(GameReplacementsVerify, BoxDriver) {
  Inputs in(0xD217);
  BoxScene scene(k32test::kScratchBase);
  for (uint32_t i = 0; i < kInputsPerReplacement; ++i) {
    // A view-like matrix (clip w from z) with noise, and a box around the view volume.
    float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -1, 0, 0, 0, 4};
    for (float& v : m)
      if (in.chance(30)) v += in.value(0.5f, 3);
    float b[6];
    for (int c = 0; c < 3; ++c) {
      const float centre = in.uniform(-6, 6), half = in.chance(10) ? in.value(1.0f, 20) : in.uniform(0, 3);
      b[c] = centre - half, b[3 + c] = centre + half;
    }
    set_box_data(in.chance(85) ? 0.0f : in.value(1.0f, 10), in.uniform(0.1f, 1.0f), in.chance(5) ? 0.5f : 1.0f);
    scene.set_matrix(m);
    scene.set_box(b);
    if (in.chance(5)) put32(scene.context + 540, 0);  // stale: the game's body recomposes
    call_with_gate(in, qvsg().mapped(kBoxCullDriver), {scene.context, scene.box});
  }
  EXPECT_GT(box_cull_counters().verified[2], kInputsPerReplacement / 2);
}

TEST_F(GameReplacementsVerify, MatrixMultiply) {
  Inputs in(0x3A71);
  const uint32_t a = k32test::kScratchBase + 0x400, b = a + 0x100, out = a + 0x200;
  for (uint32_t i = 0; i < kInputsPerReplacement; ++i) {
    float ma[16], mb[16];
    random_matrix(in, ma);
    random_matrix(in, mb);
    put_floats(a, ma, 16);
    put_floats(b, mb, 16);
    const uint32_t pick = in.below(10), dest = pick == 0 ? a : pick == 1 ? b : pick == 2 ? a + 32 : out;
    thiscall_with_gate(in, qvmath().mapped(kMatrixMultiply), dest, {a, b});
  }
  EXPECT_GT(qv_matrix_counters().multiply, kInputsPerReplacement / 2);
}

// Sources from well-conditioned to singular: ordinary entries, rows made dependent, scaled
// diagonals around the determinant threshold 2^-126, and special values.
TEST_F(GameReplacementsVerify, MatrixInvert) {
  Inputs in(0x1A7E);
  const uint32_t src = k32test::kScratchBase + 0x400, out = src + 0x100, result = src + 0x200;
  for (uint32_t i = 0; i < kInputsPerReplacement; ++i) {
    float m[16];
    for (int k = 0; k < 16; ++k) m[k] = in.chance(20) ? 0.0f : in.value(3.0f, 3);
    switch (in.below(6)) {
      case 0:  // a row a multiple of another: singular, or nearly so after rounding
        for (int k = 0; k < 4; ++k) m[4 + k] = m[k] * in.uniform(-2, 2);
        break;
      case 1: {  // a diagonal whose determinant lies near 2^-126
        for (int k = 0; k < 16; ++k) m[k] = 0;
        const int e = -42 + int(in.below(3)) - 1;
        for (int k = 0; k < 3; ++k) m[5 * k] = in.from_bits(uint32_t((127 + e) << 23) + in.below(5) - 2);
        m[15] = in.chance(50) ? 1.0f : in.uniform(0.5f, 2);
        break;
      }
      default: break;
    }
    put_floats(src, m, 16);
    thiscall_with_gate(in, qvmath().mapped(kMatrixInvert), out, {result, src});
  }
  EXPECT_GT(qv_matrix_counters().invert, kInputsPerReplacement / 2);
}

// Skinning calls of 1 to 8 vertices: positions, weights and palette entries from every class
// of values, bone indices over a 16-bone palette, output strides from 8 to 32. Each input
// counts as one call.
void skin_inputs(Inputs& in, uint32_t base, uint32_t vertices, uint32_t influences) {
  for (uint32_t i = 0; i < 4 * vertices; ++i) putf(base + 4 * i, in.value(4.0f, 8));
  for (uint32_t i = 0; i < vertices * influences; ++i) {
    putf(base + 0x800 + 4 * i, in.chance(20) ? 1.0f : in.value(1.0f, 8));
    g_guest_memory_base[base + 0xC00 + i] = uint8_t(in.below(16));
  }
  for (uint32_t i = 0; i < 256; ++i) putf(base + 0x1000 + 4 * i, in.chance(10) ? 0.0f : in.value(2.0f, 6));
}

TEST_F(GameReplacementsVerify, SkinBlendAndRigid) {
  Inputs in(0x5E1D);
  const uint32_t base = k32test::kScratchBase + 0x10000, output = base + 0x2000;
  for (uint32_t i = 0; i < 2 * kInputsPerReplacement; ++i) {
    const uint32_t vertices = 1 + in.below(8), influences = 1 + in.below(4), stride = 8 + 4 * in.below(7);
    skin_inputs(in, base, vertices, influences);
    const bool blend = (i & 1) == 0;
    const uint32_t indices_or_stride = blend ? influences : in.below(3);
    x86p_cpu_reset(&cpu);
    cpu.esp = k32test::kStackBase + k32test::kStackSize - 2048;
    call(&cpu, qvmath().mapped(blend ? kSkinBlend : kSkinRigid),
         {base, vertices, base + 0x800, base + 0xC00, indices_or_stride, base + 0x1000, output, stride});
  }
  const SkinCounters c = skin_counters();
  EXPECT_EQ(c.blend, kInputsPerReplacement);
  EXPECT_EQ(c.rigid, kInputsPerReplacement);
}

// Swizzles of every kind, range, stride, colour offset, flag and counter: each call undoes the
// native work, runs the game's body and compares (a difference stops the run).
TEST_F(GameReplacementsVerify, VertexColourSwizzle) {
  Inputs in(0x5A22);
  const uint32_t buffer = k32test::kScratchBase + 0x20000, resource = buffer + 0x100, descriptor = buffer + 0x200,
                 data = buffer + 0x1000;
  put32(buffer + 8, resource);
  put32(resource + 80, data);
  for (uint32_t i = 0; i < 0x4000; ++i) g_guest_memory_base[data + i] = uint8_t(in.below(256));
  for (uint32_t i = 0; i < kInputsPerReplacement; ++i) {
    const uint8_t stride = uint8_t(4 + 4 * in.below(12));
    g_guest_memory_base[buffer + 56] = stride;
    g_guest_memory_base[buffer + 59] = uint8_t(in.below(stride - 3));
    g_guest_memory_base[buffer + 96] = uint8_t(in.below(256));
    g_guest_memory_base[buffer + 104] = uint8_t(in.below(256));
    put32(descriptor + 4, in.chance(85) ? 2 : in.below(4));
    put32(descriptor + 8, in.below(64));
    put32(descriptor + 12, in.below(64));
    x86p_cpu_reset(&cpu);
    cpu.esp = k32test::kStackBase + k32test::kStackSize - 2048;
    thiscall(&cpu, qvgfx().mapped(kVtxColorSwizzle), buffer, {descriptor, in.below(4)});
  }
}

// Builders near and at capacity, with and without texture coordinates, any strides.
TEST_F(GameReplacementsVerify, VertexBuilder) {
  Inputs in(0xB1D5);
  const uint32_t builder = k32test::kScratchBase + 0x20000, position = builder + 0x100, texture = builder + 0x110,
                 area = builder + 0x1000;
  for (uint32_t i = 0; i < kInputsPerReplacement; ++i) {
    for (uint32_t k = 0; k < 3; ++k) put32(position + 4 * k, in.below(0xFFFFFFFFu));
    for (uint32_t k = 0; k < 2; ++k) put32(texture + 4 * k, in.below(0xFFFFFFFFu));
    const int32_t capacity = int32_t(in.below(40)), base = int32_t(in.below(20)), count = int32_t(in.below(30));
    put32(builder + 12, uint32_t(capacity));
    put32(builder + 20, uint32_t(base));
    put32(builder + 32, uint32_t(count));
    put32(builder + 36, in.chance(60) ? 1 + in.below(3) : uint32_t(-int32_t(in.below(3))));
    put32(builder + 40, area + 4 * in.below(256));
    put32(builder + 44, area + 0x800 + 4 * in.below(128));
    put32(builder + 48, area + 0xC00 + 4 * in.below(128));
    put32(builder + 72, 4 * in.below(8));
    put32(builder + 100, 4 * in.below(8));
    put32(builder + 128, 4 * in.below(8));
    x86p_cpu_reset(&cpu);
    cpu.esp = k32test::kStackBase + k32test::kStackSize - 2048;
    thiscall(&cpu, inputfixture::at(inputfixture::kAddVertexRoutine), builder, {position, texture, in.below(0xFFFFFFFFu)});
  }
}

// ADPCM blocks of 0 to 64 samples or frames from any state (predictors at and near the
// clamps, every index), mono and stereo alternately.
TEST_F(GameReplacementsVerify, AdpcmMonoAndStereo) {
  Inputs in(0xAD9C);
  const uint32_t out = k32test::kScratchBase + 0x20000, data = out + 0x1000, pred = out + 0x2000, index = out + 0x2010;
  for (uint32_t i = 0; i < 2 * kInputsPerReplacement; ++i) {
    for (uint32_t k = 0; k < 64; ++k) g_guest_memory_base[data + k] = uint8_t(in.below(256));
    for (uint32_t c = 0; c < 2; ++c) {
      const uint32_t pick = in.below(4);
      put32(pred + 4 * c, pick == 0 ? 32767u : pick == 1 ? uint32_t(-32768) : uint32_t(int32_t(in.below(65536)) - 32768));
      put32(index + 4 * c, in.below(89));
    }
    const bool stereo = (i & 1) != 0;
    x86p_cpu_reset(&cpu);
    cpu.esp = k32test::kStackBase + k32test::kStackSize - 2048;
    call(&cpu, inputfixture::at(stereo ? inputfixture::kAdpcmStereoRoutine : inputfixture::kAdpcmMonoRoutine),
         {out, data, in.below(65), pred, index});
  }
}

// Channel tables of any states, flags and voice slots (of the 128 before the channel table) over live DirectSound buffers, playing
// or stopped (a released buffer is replaced by a new one), now and then no buffer or the off
// word set: the game's poll and the native one must leave every channel alike.
TEST_F(GameReplacementsVerify, ChannelPoll) {
  static const bool installed = [] {
    dsound_install();
    dsound_mixer_set_clock_for_tests(audiotest::fake_clock);
    return true;
  }();
  (void)installed;
  fixture::LogCapture log;
  audiotest::DSoundCalls ds;
  const uint32_t device = ds.create();
  ASSERT_NE(device, 0u);
  Inputs in(0xC4A7);
  uint32_t objects[kSoundChannelCount] = {};
  uint32_t awaiting = 0;
  for (uint32_t i = 0; i < kInputsPerReplacement; ++i) {
    ds.call.next = k32test::kScratchBase;  // the harness's scratch words are needed for one poll only
    for (int c = 0; c < kSoundChannelCount; ++c) {
      if (!objects[c] || !dsound_mixer_voice_of(objects[c])) objects[c] = ds.secondary(device, 1, 22050, 16, 1024);
      ASSERT_NE(objects[c], 0u);
      if (in.chance(50))
        ds.method(objects[c], audiotest::kPlay, {0, 0, 1});
      else
        ds.method(objects[c], audiotest::kStop, {});
      const uint32_t at = kSoundChannels + 16u * uint32_t(c);
      const uint32_t pick = in.below(8);
      g_guest_memory_base[at] = uint8_t(pick < 5 ? 2 : pick - 5);
      awaiting += pick < 5;
      g_guest_memory_base[at + 1] = uint8_t(in.below(256));
      // Slot 128 on lies over the channel table itself; the game's channels use the slots below.
      g_guest_memory_base[at + 3] = uint8_t(in.below(128));
      put32(at + 12, in.chance(10) ? 0 : objects[c]);
    }
    for (uint32_t b = 0; b < 256; ++b) g_guest_memory_base[kVoiceSlots + b] = uint8_t(in.below(256));
    put32(kPollDisabled, in.chance(2) ? 1 + in.below(0xFFFFFFFEu) : 0);
    put32(kPollCounter, in.below(0xFFFFFFFFu));
    const uint32_t counter = get32(kPollCounter), disabled = get32(kPollDisabled);
    x86p_cpu_reset(&cpu);
    cpu.esp = k32test::kStackBase + k32test::kStackSize - 2048;
    call(&cpu, inputfixture::at(inputfixture::kChannelPollRoutine), std::vector<uint32_t>{});
    ASSERT_EQ(cpu.eax, 0u);
    ASSERT_EQ(get32(kPollCounter), disabled ? counter : counter + 1) << "poll " << i;
    if (i % 1024 == 0) {
      ASSERT_FALSE(log.has("diverged")) << "poll " << i;
    }
  }
  EXPECT_FALSE(log.has("diverged"));
  EXPECT_TRUE(log.has("audio.channel_poll_verify: run 1, "));
  EXPECT_TRUE(log.has("audio.channel_poll_verify: run 94208, "));
  EXPECT_GT(awaiting, kInputsPerReplacement);
  for (uint32_t o : objects) {
    if (o && dsound_mixer_voice_of(o)) dsound_buffer_release_guest(o);
  }
}

using GameReplacementsVerifyDeathTest = GameReplacementsVerify;

// The corner routine's body with two additions of corner 1 swapped computes
// base + (tc + s * (ta + tb)): with base 2^64, tc -2^64 and s * (ta + tb) = 1 the game's order
// gives 0 and the swapped one 1, so verify stops at the first call.
TEST_F(GameReplacementsVerifyDeathTest, AReorderedBoxBodyStopsVerify) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BoxScene scene(k32test::kScratchBase);
  const float m[16] = {1, 0, 0, 1, 0, 0, 0, 0, -0x1p64f, 0, 0, 0, 0x1p64f, 0, 0, 1};
  scene.set_matrix(m);
  const float b[6] = {0, 0, 0, 1, 1, 1};
  scene.set_box(b);
  set_box_data(1, 2, 1);
  float p[3] = {0, 0, 0}, e[3] = {1, 1, 1}, k[32];
  box_cull_corners(k, p, e, m, 1);
  EXPECT_EQ(k[4], 0.0f) << "the game's order loses the 1";
  auto reordered = [&] {
    tarsel::set_sink({});
    const uint8_t in_order[] = {0xD8, 0xC5, 0xD8, 0xC2, 0xD9, 0x5F, 0x10};  // fadd st5; fadd st2; fstp [edi+16]
    const uint8_t swapped[] = {0xD8, 0xC2, 0xD8, 0xC5};
    uint8_t* body = g_guest_memory_base + qvsg().mapped(kBoxCullCorners);
    uint8_t* at = std::search(body, body + 0x370, in_order, in_order + sizeof in_order);
    if (at == body + 0x370) abort();
    guest_memory_try_write(uint32_t(at - g_guest_memory_base), swapped, sizeof swapped);
    x86p_cpu_reset(&cpu);
    cpu.esp = k32test::kStackBase + k32test::kStackSize - 2048;
    call(&cpu, qvsg().mapped(kBoxCullCorners), {scene.corners, scene.minimum, scene.extent, scene.matrix});
  };
  EXPECT_DEATH(reordered(),
               "sg.box_cull_verify: the native libQVSg.dll!0x10047570 disagrees with the guest body: .*output word 4 "
               "of 32");
}

// The poll's body with its release-flag test turned round (jz into jnz) leaves a finished
// channel with the release flag in state 1 where the native poll frees it: verify logs the
// channel's divergence and the run goes on.
TEST_F(GameReplacementsVerifyDeathTest, ATurnedPollBodyLogsTheDivergenceAndGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto turned = [&] {
    tarsel::set_sink({});
    dsound_install();
    dsound_mixer_set_clock_for_tests(audiotest::fake_clock);
    audiotest::DSoundCalls ds;
    const uint32_t object = ds.secondary(ds.create(), 1, 22050, 16, 1024);
    if (!object) abort();
    memset(g_guest_memory_base + kVoiceSlots, 0, kPollCounter + 4 - kVoiceSlots);
    g_guest_memory_base[kSoundChannels] = kChannelPlaying;
    g_guest_memory_base[kSoundChannels + 1] = kChannelReleaseWhenDone;
    put32(kSoundChannels + 12, object);
    const uint8_t test_flag[] = {0xF6, 0x46, 0x01, 0x01, 0x74};  // testb $1, 1(%esi); jz
    uint8_t* body = g_guest_memory_base + inputfixture::at(inputfixture::kChannelPollRoutine);
    uint8_t* at = std::search(body, body + 0x100, test_flag, test_flag + sizeof test_flag);
    if (at == body + 0x100) abort();
    const uint8_t jnz = 0x75;
    guest_memory_try_write(uint32_t(at + 4 - g_guest_memory_base), &jnz, 1);
    x86p_cpu_reset(&cpu);
    cpu.esp = k32test::kStackBase + k32test::kStackSize - 2048;
    call(&cpu, inputfixture::at(inputfixture::kChannelPollRoutine), std::vector<uint32_t>{});
    fprintf(stderr, "poll returned %u, channel 0 state %u\n", cpu.eax, unsigned(g_guest_memory_base[kSoundChannels]));
    exit(0);
  };
  EXPECT_EXIT(turned(), ::testing::ExitedWithCode(0),
              "audio.channel_poll_verify: channel 0 diverged -- guest state=1 obj=0x[0-9a-f]{8}, native state=0 "
              "obj=0x00000000(.|\n)*poll returned 0, channel 0 state 0");
}

}  // namespace
