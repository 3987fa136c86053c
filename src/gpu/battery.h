// The GPU self-test battery: its table of rows and the runner gpu_host_selftest uses.
#pragma once

#include <cstddef>

namespace vd::gpu {

struct GpuBatteryRow {
  const char* name;
  int (*run)();  // 0 passed, 77 unable to run, anything else failed
};

inline constexpr size_t kGpuBatteryRows = 16;
extern const GpuBatteryRow kBattery[kGpuBatteryRows];

// Runs the rows in order and logs the tally: the first failing code, else 0 when at least
// one passed, else 77.
int gpu_battery_run(const GpuBatteryRow* rows, size_t count);

}  // namespace vd::gpu
