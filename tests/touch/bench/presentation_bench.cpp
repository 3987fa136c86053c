// Frame pacing: the look-alike's frame loop, whose limiter call of the clock accessor sleeps
// on the host until 250 us before the frame is due and whose own wait spins out the rest,
// runs 120 frames at a 1/60 s cap on the real guest clock; then a million clock reads from
// translated code, each answered by the accessor's leaf. Prints
// "frame pacing: median N ms, p99 N ms, guest CPU N ms per frame" and
// "clock leaf: N ns per answer".
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "guest/boundary.h"
#include "guest/guest_clock.h"
#include "tests/game/game_test_support.h"
#include "touch/frame_pacing.h"

namespace {

using namespace inputfixture;
using Clock = std::chrono::steady_clock;

double g_start = 0;

// The game's clock read of the loop: seconds since the bench began, as its f32.
void real_timer(X86pCpu* cpu) {
  const float now = float(guest_clock_now_s() - g_start);
  memcpy(g_guest_memory_base + at(kFrameNow), &now, 4);
  cpu->esp += 4;
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

void call(X86pCpu* cpu, uint32_t routine, uint32_t arg) {
  cpu->esp -= 4;
  gametest::put32(cpu->esp, arg);
  x86_guest_call_args(cpu, routine, 0);
  cpu->esp += 4;
}

}  // namespace

int main() {
  enginetest::configure_small_engine();
  k32test::map_once_with_heap();
  enginetest::register_game_modules(0, 0);
  LookAlike::get(Placement::kAboveLinkedBase);
  if (!enginetest::start_engine()) {
    fprintf(stderr, "bench_presentation: the engine did not start\n");
    return 1;
  }
  x86_register_override("Vordo.exe", kFrameTimer, real_timer);
  LookAlike::get().reset();
  LookAlike::set_byte(kClockFlag, 1);
  LookAlike::set_float(kLimiterObject + 24, 1.0f / 60);
  LookAlike::set_float(kLimiterObject + 28, 0);
  g_start = guest_clock_now_s();

  X86pCpu cpu{};
  x86p_cpu_reset(&cpu);
  cpu.esp = k32test::kStackBase + k32test::kStackSize - 2048;
  constexpr int kWarmUp = 5, kFrames = 120;
  std::vector<double> frame_ms, cpu_ms;
  for (int f = 0; f < kWarmUp + kFrames; ++f) {
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_ms();
    call(&cpu, at(kFrameLoop), 1);
    const double c1 = thread_cpu_ms();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (f < kWarmUp) continue;
    frame_ms.push_back(ms);
    cpu_ms.push_back(c1 - c0);
  }
  std::sort(frame_ms.begin(), frame_ms.end());
  double cpu_total = 0;
  for (double c : cpu_ms) cpu_total += c;
  printf("frame pacing: median %.1f ms, p99 %.1f ms, guest CPU %.1f ms per frame\n", frame_ms[frame_ms.size() / 2],
         frame_ms[size_t(double(frame_ms.size() - 1) * 0.99)], cpu_total / double(cpu_ms.size()));

  constexpr uint32_t kReads = 1000000;
  call(&cpu, at(kClockReadLoop), 1000);  // translated and warm
  const auto r0 = Clock::now();
  call(&cpu, at(kClockReadLoop), kReads);
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - r0).count() / kReads;
  printf("clock leaf: %.0f ns per answer\n", ns);
  return 0;
}
