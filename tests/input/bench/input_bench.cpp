// Input latency: the host time from an input change to the state a guest GetDeviceState
// call returns, called through the device's vtable thunk as the game calls it. The pad's
// change is a synthetic-pad button set at SDL; the keyboard's is a key pressed at the
// source seam. Every change must show in the first read after it, or the run fails.
// Prints "input latency pad: median N us, p99 N us" and the same for "keyboard". The
// look-alike game is mapped with its controllers built, so every keyboard read also runs
// the hot-plug pump's player sync and participation step against the game's routines.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "input/dinput_common.h"
#include "lookalike_test_support.h"

using namespace vd::input;
using Clock = std::chrono::steady_clock;

namespace {

struct Harness {
  inputtest::Guest g;
  inputtest::FakeSource keys;
  uint32_t pad = 0, keyboard = 0, buffer = 0;
  bool ready = false;

  Harness() {
    inputtest::sdl_once();
    inputtest::engine_once();
    inputtest::reset_input();
    inputtest::LookAlike::get().reset();
    inputtest::LookAlike::construct_controllers();
    vd::config::settings_store().keyboard_owner[0] = 0;
    input_source_set(&keys);
    if (!dinput_pad_virtual_attach()) return;
    uint32_t out = g.alloc(4);
    dinput8_install();
    g.call(x86_native_export_addr("DINPUT8.DLL", "DirectInput8Create"), {0, 0x800, 0, out, 0});
    uint32_t root = inputtest::Guest::get32(out);
    inputtest::LookAlike::set(inputfixture::kDirectInput, root);
    uint8_t instance[16];
    if (!root || !dinput_pad_instance_guid(dinput_pad_virtual_slot(), instance)) return;
    pad = open(root, instance, 176);
    keyboard = open(root, kGuidSysKeyboard, 256);
    buffer = g.alloc(256);
    ready = pad && keyboard;
  }
  uint32_t open(uint32_t root, const uint8_t* guid, uint32_t size) {
    uint32_t out = g.alloc(4);
    g.com(root, 3, {g.bytes(guid, 16), out, 0});
    uint32_t dev = inputtest::Guest::get32(out);
    if (!dev) return 0;
    uint32_t format = g.alloc(24);
    const uint32_t words[6] = {24, 16, 0, size, 0, 0};
    memcpy(g_guest_memory_base + format, words, sizeof words);
    g.com(dev, 11, {format});
    return g.com(dev, 7, {}) == 0 ? dev : 0;
  }
  const uint8_t* read(uint32_t dev, uint32_t size) {
    if (g.com(dev, 9, {size, buffer}) != 0) return nullptr;
    return inputtest::Guest::at(buffer);
  }
};

Harness* g_harness = nullptr;
std::vector<double> g_pad_us, g_key_us;
int g_missed = 0;

void BM_PadButtonToGetDeviceState(benchmark::State& state) {
  Harness& h = *g_harness;
  bool down = false;
  for (auto _ : state) {
    down = !down;
    auto t0 = Clock::now();
    char reason[256];
    if (down)
      dinput_pad_virtual_set("a", 1, -1, reason, sizeof reason);
    else
      dinput_pad_virtual_release_now("a");
    const uint8_t* s = h.read(h.pad, 176);
    auto t1 = Clock::now();
    if (!s || (s[48] == 0x80) != down) ++g_missed;
    g_pad_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
}

void BM_KeyToGetDeviceState(benchmark::State& state) {
  Harness& h = *g_harness;
  bool down = false;
  for (auto _ : state) {
    down = !down;
    auto t0 = Clock::now();
    h.keys.keys[SDL_SCANCODE_SPACE] = down ? 1 : 0;
    const uint8_t* s = h.read(h.keyboard, 256);
    auto t1 = Clock::now();
    if (!s || (s[0x39] == 0x80) != down) ++g_missed;
    g_key_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
}

BENCHMARK(BM_PadButtonToGetDeviceState)->Iterations(20000);
BENCHMARK(BM_KeyToGetDeviceState)->Iterations(20000);

void summary(const char* what, std::vector<double> us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  double median = us[us.size() / 2];
  double p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  printf("input latency %s: median %.0f us, p99 %.0f us\n", what, median, p99);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The latency lines below come from this harness; quiet its set-up lines.
  inputtest::LogCapture quiet;
  Harness harness;
  if (!harness.ready) {
    fprintf(stderr, "bench_input: the synthetic pad or the DirectInput devices could not be set up\n");
    return 2;
  }
  g_harness = &harness;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  summary("pad", g_pad_us);
  summary("keyboard", g_key_us);
  if (g_missed) {
    printf("bench_input: %d change(s) were missing from the first read after them\n", g_missed);
    return 1;
  }
  return 0;
}
