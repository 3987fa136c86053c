// The native replacements against the game's bodies: each case calls a routine K times from
// translated code (a guest loop), once at the registered address (the override, through its
// leaf where it has one) and once at the look-alike's unregistered copy (the game's body
// under the recompiler). Prints per case
//   replacement <name>: native <n> ns, guest <n> ns, ratio <r>
// and then "replacements: worst ratio <r> (<name>)". Cases whose native side is only reported
// print "replacement <name> (reported): ..." and carry no bar; the closing note names any of
// them above 1.0. Timings are printed, never asserted. Each side's figure is its fastest
// measured run over the repetitions (5 unless --benchmark_repetitions says otherwise), which
// run interleaved in random order: a burst of load on a shared machine then slows single
// runs of either side rather than deciding the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "game/box_cull.h"
#include "game/qv_matrix.h"
#include "game/skin.h"
#include "game/attr_stack.h"
#include "game/audio_adpcm.h"
#include "game/audio_channel_poll.h"
#include "game/device_check.h"
#include "game/vertex_builder.h"
#include "game/vertex_color.h"
#include "audio/dsound.h"
#include "audio/mixer.h"
#include "tests/audio/audio_test_support.h"
#include "tests/game/replacement_test_support.h"

using namespace replacementtest;
using namespace vd::native;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kCallsPerRun = 64;
uint32_t g_poll_buffers[kSoundChannelCount];  // the channel poll's looping buffers

// DirectSound and the poll's 24 playing buffers, made before anything else lives in scratch
// memory (the call harness clears it).
void make_poll_buffers() {
  dsound_install();
  dsound_mixer_set_clock_for_tests(audiotest::fake_clock);
  audiotest::DSoundCalls ds;
  const uint32_t device = ds.create();
  for (uint32_t& b : g_poll_buffers) {
    b = ds.secondary(device, 1, 22050, 16, 4096);
    ds.method(b, audiotest::kPlay, {0, 0, 1});
  }
}

struct Case {
  std::string name;
  uint32_t linked;  // the routine
  uint32_t nargs;
  fixture::EngineLookAlike* module = nullptr;
  int32_t copy_offset = 0;  // where the unregistered copy lies from the routine
  uint32_t object = 0;      // ECX of a thiscall routine (0: cdecl)
  uint32_t target = 0, copy_target = 0;  // mapped addresses, when not given by module and offset
  std::function<std::vector<uint32_t>()> setup;  // lays out the inputs, gives the stack words
  bool reported = false;                         // no bar: printed as "(reported)"
  uint32_t native_caller = 0, guest_caller = 0;
  std::vector<uint32_t> args;
  double native_ns = 0, guest_ns = 0;
  uint64_t native_runs = 0, guest_runs = 0;
};

std::vector<Case>& cases() {
  static std::vector<Case> c;
  return c;
}
void add(const char* name, uint32_t linked, uint32_t nargs, std::function<std::vector<uint32_t>()> setup,
         bool reported = false) {
  Case c;
  c.name = name, c.linked = linked, c.nargs = nargs, c.setup = std::move(setup), c.reported = reported;
  c.module = &qvsg(), c.copy_offset = -int32_t(kCopyDistance);
  cases().push_back(std::move(c));
}
void add_thiscall(const char* name, fixture::EngineLookAlike& module, int32_t copy_offset, uint32_t linked,
                  uint32_t object, uint32_t nargs, std::function<std::vector<uint32_t>()> setup) {
  add(name, linked, nargs, std::move(setup));
  cases().back().module = &module, cases().back().copy_offset = copy_offset, cases().back().object = object;
}

BoxScene* g_scene = nullptr;

const float kProjection[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -1, 0, 0, 0, 4};

std::vector<uint32_t> driver_scene(const float b[6], float s) {
  set_box_data(s, 0.5f, 1.0f);
  g_scene->set_matrix(kProjection);
  g_scene->set_box(b);
  return {g_scene->context, g_scene->box};
}

void add_cases() {
  add("box_corners", kBoxCullCorners, 4, [] {
                       const float b[6] = {-0.5f, -0.25f, 0.5f, 0.5f, 1.5f, 0.75f};
                       set_box_data(0, 0.5f, 1.0f);
                       g_scene->set_matrix(kProjection);
                       g_scene->set_box(b);
                       return std::vector<uint32_t>{g_scene->corners, g_scene->minimum, g_scene->extent,
                                                    g_scene->matrix};
                     });
  add("box_classify", kBoxCullClassify, 1, [] {
                       // A straddling box inside the guard band: codes, band and status.
                       float k[32];
                       const float b[6] = {-6, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f};
                       float e[3];
                       box_cull_extent(e, b);
                       box_cull_corners(k, b, e, kProjection, 0);
                       set_box_data(0, 0.5f, 1.0f);
                       g_scene->set_corners(k);
                       return std::vector<uint32_t>{g_scene->corners};
                     });
  add("box_driver_decided", kBoxCullDriver, 2, [] {
                       const float b[6] = {-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f};
                       return driver_scene(b, 0);
                     });
  add("box_driver_exact", kBoxCullDriver, 2, [] {
                       const float b[6] = {-6, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f};
                       return driver_scene(b, 0);
                     });
}

constexpr uint32_t kMatrixA = k32test::kScratchBase + 0x8000, kMatrixB = kMatrixA + 0x100,
                   kMatrixOut = kMatrixA + 0x200, kResult = kMatrixA + 0x300;

void add_matrix_cases() {
  add_thiscall("matrix_multiply", qvmath(), int32_t(kMathCopyDistance), kMatrixMultiply, kMatrixOut, 2, [] {
    const float a[16] = {1.5f, 0.25f, -2, 0.5f, 3, 1, 0.125f, -1, 0.75f, -0.5f, 2, 0.25f, 0, 1, -3, 1};
    put_floats(kMatrixA, a, 16);
    put_floats(kMatrixB, a, 16);
    return std::vector<uint32_t>{kMatrixA, kMatrixB};
  });
  add_thiscall("matrix_invert", qvmath(), int32_t(kMathCopyDistance), kMatrixInvert, kMatrixOut, 2, [] {
    const float m[16] = {2, 0.5f, 0, 1, 0.25f, 3, 1, 0, 0, 1, 4, 0.5f, 1, 0, 0.5f, 5};
    put_floats(kMatrixA, m, 16);
    return std::vector<uint32_t>{kResult, kMatrixA};
  });
}

constexpr uint32_t kSkinBase = k32test::kScratchBase + 0x10000;

// 64 vertices over a 4-bone palette: positions, then weights, bone indices, palette, output.
std::vector<uint32_t> skin_scene(bool blend) {
  for (uint32_t v = 0; v < 64; ++v)
    for (uint32_t i = 0; i < 4; ++i) putf(kSkinBase + 16 * v + 4 * i, float(v % 7) * 0.25f - float(i));
  for (uint32_t i = 0; i < 128; ++i) {
    putf(kSkinBase + 0x1000 + 4 * i, (i & 1) ? 0.25f : 0.75f);
    g_guest_memory_base[kSkinBase + 0x1800 + i] = uint8_t(i % 4);
  }
  for (uint32_t i = 0; i < 64; ++i) putf(kSkinBase + 0x2000 + 4 * i, float(i % 5) * 0.5f - 1);
  return {kSkinBase, 64, kSkinBase + 0x1000, kSkinBase + 0x1800, blend ? 2u : 1u, kSkinBase + 0x2000,
          kSkinBase + 0x3000, 12};
}

void add_skin_cases() {
  add_thiscall("skin_blend_64x2", qvmath(), int32_t(kMathCopyDistance), kSkinBlend, 0, 8, [] { return skin_scene(true); });
  add_thiscall("skin_rigid_64", qvmath(), int32_t(kMathCopyDistance), kSkinRigid, 0, 8, [] { return skin_scene(false); });
}

constexpr uint32_t kGfxBase = k32test::kScratchBase + 0x20000;

void add_vertex_and_reported_cases() {
  add_thiscall("vtx_swizzle_256", qvgfx(), -int32_t(kCopyDistance), kVtxColorSwizzle, kGfxBase, 2, [] {
    const uint32_t resource = kGfxBase + 0x100, descriptor = kGfxBase + 0x200, data = kGfxBase + 0x1000;
    put32(kGfxBase + 8, resource);
    put32(resource + 80, data);
    g_guest_memory_base[kGfxBase + 56] = 24;
    g_guest_memory_base[kGfxBase + 59] = 12;
    put32(descriptor + 4, 2);
    put32(descriptor + 8, 0);
    put32(descriptor + 12, 256);
    return std::vector<uint32_t>{descriptor, 0};
  });
  // A builder that never fills: its count and write addresses are put back before every run.
  const uint32_t builder = kGfxBase + 0x8000;
  add("vertex_builder", 0, 3, [builder] {
    put32(builder + 12, 0x7FFFFFFF);
    put32(builder + 20, 0);
    put32(builder + 32, 0);
    put32(builder + 36, 1);
    put32(builder + 40, builder + 0x1000);
    put32(builder + 44, builder + 0x1000);
    put32(builder + 48, builder + 0x1000);
    put32(builder + 72, 0), put32(builder + 100, 0), put32(builder + 128, 0);
    return std::vector<uint32_t>{builder + 0x200, builder + 0x210, 0xFF00FF00};
  });
  Case& v = cases().back();
  v.object = builder, v.target = inputfixture::at(inputfixture::kAddVertexRoutine);
  v.copy_target = inputfixture::at(inputfixture::kAddVertexCopy);

  const uint32_t set = kGfxBase + 0xC000;
  auto make_set = [set](uint32_t stacks) {
    put32(set + 12, stacks);
    put32(set + 16, set + 0x100);
    put32(set + 0x100 + 16, set + 0x200);
    for (uint32_t i = 0; i < stacks; ++i) put32(set + 0x200 + 4 * i, set + 0x400 + 0x40 * i);
    for (uint32_t k : {24u, 28u, 36u, 40u, 44u, 64u}) put32(set + k, set + 0x1400 + 4 * k);
  };
  add_thiscall("attr_stack_reset", qvsg(), -int32_t(kCopyDistance), kAttrStackReset, set + 0x400, 0,
               [make_set] { make_set(1); return std::vector<uint32_t>{}; });
  cases().back().reported = true;
  add_thiscall("attr_set_reset_32", qvsg(), -int32_t(kCopyDistance), kAttrSetReset, set, 0,
               [make_set] { make_set(32); return std::vector<uint32_t>{}; });
  cases().back().reported = true;
  const uint32_t sound = kGfxBase + 0x10000;
  for (bool stereo : {false, true}) {
    add(stereo ? "adpcm_stereo_1024" : "adpcm_mono_1024", 0, 5, [sound, stereo] {
      for (uint32_t k = 0; k < 1024; ++k) g_guest_memory_base[sound + 0x2000 + k] = uint8_t(k * 37 + 11);
      put32(sound + 0x3000, 0), put32(sound + 0x3004, 0), put32(sound + 0x3010, 20), put32(sound + 0x3014, 20);
      return std::vector<uint32_t>{sound, sound + 0x2000, stereo ? 1024u : 1024u, sound + 0x3000, sound + 0x3010};
    });
    Case& a = cases().back();
    a.target = inputfixture::at(stereo ? inputfixture::kAdpcmStereoRoutine : inputfixture::kAdpcmMonoRoutine);
    a.copy_target = inputfixture::at(stereo ? inputfixture::kAdpcmStereoCopy : inputfixture::kAdpcmMonoCopy);
  }
  // Every channel playing a looping buffer that goes on playing: each poll asks all 24.
  add("channel_poll_24", 0, 0, [] {
    memset(g_guest_memory_base + kVoiceSlots, 0, kPollCounter + 4 - kVoiceSlots);
    for (int c = 0; c < kSoundChannelCount; ++c) {
      const uint32_t at = kSoundChannels + 16u * uint32_t(c);
      g_guest_memory_base[at] = kChannelPlaying;
      g_guest_memory_base[at + 1] = kChannelReleaseWhenDone;
      g_guest_memory_base[at + 3] = uint8_t(c);
      put32(at + 12, g_poll_buffers[c]);
    }
    return std::vector<uint32_t>{};
  });
  Case& p = cases().back();
  p.target = inputfixture::at(inputfixture::kChannelPollRoutine);
  p.copy_target = inputfixture::at(inputfixture::kChannelPollCopy);
  add("device_check", 0, 0, [] { return std::vector<uint32_t>{}; }, true);
  Case& d = cases().back();
  d.object = kGfxBase + 0xE000, d.target = inputfixture::at(inputfixture::kDeviceCheckRoutine);
  d.copy_target = inputfixture::at(inputfixture::kDeviceCheckCopy);
}

void run(benchmark::State& state, Case* c, bool native) {
  c->args = c->setup();
  const uint32_t caller = native ? c->native_caller : c->guest_caller;
  X86pCpu cpu{};
  x86p_cpu_reset(&cpu);
  const auto start = Clock::now();
  uint64_t runs = 0;
  for (auto _ : state) {
    cpu.esp = k32test::kStackBase + k32test::kStackSize - 2048;
    cpu.ecx = c->object;
    call(&cpu, caller, c->args);
    ++runs;
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / double(runs * kCallsPerRun);
  // The library's first, shorter runs only size the measured ones, which all take the most
  // iterations: the fastest of those counts.
  double& best = native ? c->native_ns : c->guest_ns;
  uint64_t& best_runs = native ? c->native_runs : c->guest_runs;
  if (runs > best_runs || (runs == best_runs && ns < best)) best = ns, best_runs = runs;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  bool repetitions_given = false;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0) repetitions_given = true;
  static char repetitions[] = "--benchmark_repetitions=5";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  if (!repetitions_given) {
    args.push_back(repetitions);
    args.push_back(interleave);
  }
  int count = int(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  fixture::LogCapture quiet;  // the engine's set-up lines
  engine_once();
  make_poll_buffers();
  set_flag("sg.box_cull", true);
  set_flag("sg.box_cull_verify", false);
  box_cull_reset_for_tests();
  static BoxScene scene(k32test::kScratchBase);
  g_scene = &scene;
  add_cases();
  add_matrix_cases();
  add_skin_cases();
  add_vertex_and_reported_cases();
  vd::native::device_check_reset_for_tests();  // links the device check's override
  set_flag("audio.adpcm_verify", false);
  vd::native::audio_adpcm_reset_for_tests();
  set_flag("audio.channel_poll", true);
  set_flag("audio.channel_poll_verify", false);
  vd::native::audio_channel_poll_reset_for_tests();
  for (const char* name : {"gfx.vtx_swizzle_verify", "gfx.vtx_builder_verify", "sg.attr_stack_verify"})
    set_flag(name, false);
  set_flag("sg.attr_stack", true);
  vertex_color_reset_for_tests();
  vertex_builder_reset_for_tests();
  attr_stack_reset_for_tests();
  set_flag("math.skin", true);
  set_flag("math.skin_verify", false);
  skin_reset_for_tests();
  set_flag("math.matrix", true);
  set_flag("math.invert", true);
  set_flag("math.matrix_verify", false);
  set_flag("math.invert_verify", false);
  qv_matrix_reset_for_tests();
  uint32_t slot = 0;
  for (Case& c : cases()) {
    const uint32_t at = c.target ? c.target : c.module->mapped(c.linked);
    const uint32_t copy_at = c.target ? c.copy_target : at + uint32_t(c.copy_offset);
    c.native_caller = write_caller(slot++, at, c.nargs, kCallsPerRun, c.object != 0);
    c.guest_caller = write_caller(slot++, copy_at, c.nargs, kCallsPerRun, c.object != 0);
    benchmark::RegisterBenchmark((c.name + "/native").c_str(), [&c](benchmark::State& s) { run(s, &c, true); });
    benchmark::RegisterBenchmark((c.name + "/guest").c_str(), [&c](benchmark::State& s) { run(s, &c, false); });
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double worst = 0;
  std::string worst_name, reported_over;
  for (const Case& c : cases()) {
    if (c.native_ns == 0 || c.guest_ns == 0) continue;
    const double ratio = c.native_ns / c.guest_ns;
    printf("replacement %s%s: native %.1f ns, guest %.1f ns, ratio %.3f\n", c.name.c_str(),
           c.reported ? " (reported)" : "", c.native_ns, c.guest_ns, ratio);
    if (c.reported) {
      if (ratio > 1.0) reported_over += " " + c.name;
    } else if (ratio > worst) {
      worst = ratio, worst_name = c.name;
    }
  }
  printf("replacements: worst ratio %.3f (%s)%s%s\n", worst, worst_name.c_str(),
         reported_over.empty() ? "" : "; reported above 1.0:", reported_over.c_str());
  return 0;
}
