// bench_control: the console's throughput under the load of its load test, with the frame
// timing ring full and an interval every 16.7 ms, and the PNG encoding of a 1920x1080 frame.
// Prints one line:
//   control load: <n> status/s, p99 <n> ms, <n> mailbox commands/s, <n> lost; png 1920x1080 <n> ms
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/startup_services.h"
#include "console_load.h"
#include "net/screenshot.h"

int main() {
  const int port = netload::free_port();
  if (port == 0 || control_start(uint32_t(port)) == 0) {
    std::fprintf(stderr, "bench_control: the control console could not be started\n");
    return 1;
  }
  netload::Plan plan;
  plan.frames = true;
  const netload::Result r = netload::run(port, plan);

  std::vector<uint8_t> frame(size_t(1920) * 1080 * 4);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 31 + (i >> 12));
  std::vector<double> ms;
  for (int i = 0; i < 9; ++i) {
    const netload::Clock::time_point t = netload::Clock::now();
    uint64_t size = 0;
    uint8_t* png = vd::native::control_png_from_bgra(frame.data(), 1920, 1080, &size);
    ms.push_back(netload::since(t) * 1000);
    std::free(png);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("control load: %.0f status/s, p99 %.1f ms, %.0f mailbox commands/s, %d lost; png 1920x1080 %.1f ms\n",
              r.status_ok / r.status_seconds, r.p99_ms(), r.resets_done / r.reset_seconds,
              r.status_lost + r.resets_lost + r.other, ms[ms.size() / 2]);
  return 0;
}
