// Log levels of the host Direct3D 8: failures, what the user may want to fix, the rest.
#pragma once

#include "tarsel/log.h"

// A self-test's deliberate bad call makes the refusal it checks for: inside
// D3d8ExpectedRefusals its error and warn lines are information.
extern thread_local int g_d3d8_refusals_expected;
// `level` (2 warn, 3 error), or 1 (info) inside D3d8ExpectedRefusals on this thread.
inline int d3d8_level(int level) { return g_d3d8_refusals_expected && level > 1 ? 1 : level; }
#define D3D8_ERROR(...) (g_d3d8_refusals_expected ? vd_log_info(__VA_ARGS__) : vd_log_error(__VA_ARGS__))
#define D3D8_WARN(...) (g_d3d8_refusals_expected ? vd_log_info(__VA_ARGS__) : vd_log_warn(__VA_ARGS__))

struct D3d8ExpectedRefusals {
  D3d8ExpectedRefusals() { ++g_d3d8_refusals_expected; }
  ~D3d8ExpectedRefusals() { --g_d3d8_refusals_expected; }
  D3d8ExpectedRefusals(const D3d8ExpectedRefusals&) = delete;
  D3d8ExpectedRefusals& operator=(const D3d8ExpectedRefusals&) = delete;
};
#define D3D8_INFO(...) vd_log_info(__VA_ARGS__)
