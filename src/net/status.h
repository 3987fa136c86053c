// The console's /status body: a JSON summary of the run read from counters and the renderer's
// statistics, without waiting for the guest.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vd::native {

inline constexpr size_t kControlStatusSize = 4096;

// The length of the JSON text, or 0 when the buffer is null or empty, a string does not fit
// its scratch buffer, or the text does not fit.
int control_status_format(char* buffer, size_t size, uint32_t requests, uint32_t keys_pressed,
                          uint32_t keys_refused, uint32_t shots);

}  // namespace vd::native
