// Log levels of the host Direct3D 8: failures, what the user may want to fix, the rest.
#pragma once

#include "tarsel/log.h"

#define D3D8_ERROR(...) vd_log_error(__VA_ARGS__)
#define D3D8_WARN(...) tarsel_log_warn("vd", __VA_ARGS__)
#define D3D8_INFO(...) vd_log_info(__VA_ARGS__)
