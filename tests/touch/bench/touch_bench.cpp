// Touch latency: the host time from a finger on the menu pad's "a" pushed to SDL, through
// the game's PeekMessageA (the SDL pump and the touch runtime) to the first DirectInput pad
// read that shows the press, called through the device's vtable as the game calls it.
// Prints "touch latency: median N us, p99 N us"; a press missing from that read ends the
// run with status 1. Also the host's share of a touch menu refresh: a 175-item options menu
// snapshot through the view builder, the controller's set_view and the published state,
// printed as "touch menu refresh: median N us, p99 N us".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "pump_support.h"
#include "touch/touch_menu.h"
#include "touch_menu_fixture.h"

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

std::vector<double> g_refresh_us;

// An options menu of 175 items: 60 rows with value items, a bar every third, footers and
// labels filling the rest.
vd::menu::MenuSnapshot options_snapshot() {
  tmenu::Snap m("CMenuOptions", "options", 0x7000);
  m.item("label_options", "~05O P T I O N S");
  for (int i = 0; i < 60; ++i) {
    int r = m.row("row" + std::to_string(i), "~02Setting number " + std::to_string(i));
    int v = m.item("value" + std::to_string(i), "$MENU_LEFT  Value " + std::to_string(i) + "  $MENU_RIGHT");
    m.at(r).value_item = v;
    m.at(r).left = "dec";
    m.at(r).right = "inc";
    if (i % 3 == 0) m.at(v).fill = 0.5f;
  }
  for (int i = 0; i < 5; ++i) m.item("desctext" + std::to_string(i), "$MENU_BACK Back");
  while (m.s.items.size() < 175) m.item("deco" + std::to_string(m.s.items.size()), "Decoration text");
  m.focus(m.s.rows[30]);
  return m.s;
}

void BM_TouchMenuRefresh(benchmark::State& state) {
  const vd::menu::MenuSnapshot snapshot = options_snapshot();
  const vd::presentation::RetailScenePlane plane = tmenu::plane();
  vd::input::TouchMenu menu;
  menu.set_viewport({1280, 720, 0, 0, 0, 0});
  uint64_t now = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::optional<vd::input::TouchMenuView> view = vd::input::build_touch_menu_view(snapshot, plane);
    menu.set_view(std::move(view), now += 33);
    vd::input::TouchMenuState s = menu.state();
    benchmark::DoNotOptimize(s);
    g_refresh_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
}

BENCHMARK(BM_TouchMenuRefresh)->Iterations(5000);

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
  if (!g_refresh_us.empty()) {
    std::sort(g_refresh_us.begin(), g_refresh_us.end());
    double median = g_refresh_us[g_refresh_us.size() / 2];
    double p99 = g_refresh_us[std::min(g_refresh_us.size() - 1, g_refresh_us.size() * 99 / 100)];
    printf("touch menu refresh: median %.0f us, p99 %.0f us\n", median, p99);
  }
  if (g_missed) {
    printf("bench_touch: %d press(es) or release(s) were missing from the first pad read after them\n", g_missed);
    return 1;
  }
  return 0;
}
