// Touch latency: the host time from a finger on the menu pad's "a" pushed to SDL, through
// the game's PeekMessageA (the SDL pump and the touch runtime) to the first DirectInput pad
// read that shows the press, called through the device's vtable as the game calls it.
// Prints "touch latency: median N us, p99 N us"; a press missing from that read ends the
// run with status 1.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "pump_support.h"

using Clock = std::chrono::steady_clock;
using tarsel::touch::Phase;

namespace {

touchtest::PumpHarness* g_harness = nullptr;
std::vector<double> g_us;
int g_missed = 0;
int64_t g_finger = 100;

void BM_FingerToGetDeviceState(benchmark::State& state) {
  touchtest::PumpHarness& h = *g_harness;
  for (auto _ : state) {
    const int64_t id = ++g_finger;
    auto t0 = Clock::now();
    touchtest::PumpHarness::push(id, touchtest::kMenuAX, touchtest::kMenuAY, Phase::down);
    h.drain();
    bool down = h.read_a();
    auto t1 = Clock::now();
    if (!down) ++g_missed;
    g_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    state.PauseTiming();
    touchtest::PumpHarness::push(id, touchtest::kMenuAX, touchtest::kMenuAY, Phase::up);
    h.drain();
    if (h.read_a()) ++g_missed;  // the release must show as well, or the next press is no change
    state.ResumeTiming();
  }
}

BENCHMARK(BM_FingerToGetDeviceState)->Iterations(5000);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  touchtest::PumpHarness harness;
  bool ready;
  {
    // The latency line comes from this harness; quiet its set-up lines.
    fixture::LogCapture quiet;
    ready = harness.start();
  }
  if (!ready) {
    fprintf(stderr, "bench_touch: the window, the synthetic pad or its DirectInput device could not be set up\n");
    return 2;
  }
  g_harness = &harness;
  {
    fixture::LogCapture quiet;  // the pad's first-press lines
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  harness.stop();
  if (!g_us.empty()) {
    std::sort(g_us.begin(), g_us.end());
    double median = g_us[g_us.size() / 2];
    double p99 = g_us[std::min(g_us.size() - 1, g_us.size() * 99 / 100)];
    printf("touch latency: median %.0f us, p99 %.0f us\n", median, p99);
  }
  if (g_missed) {
    printf("bench_touch: %d press(es) or release(s) were missing from the first pad read after them\n", g_missed);
    return 1;
  }
  return 0;
}
