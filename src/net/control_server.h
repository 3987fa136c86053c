// The control console's server inside the network area: its request counter, the counters the
// mailbox keeps for /status, and (for its tests and tools) the pieces of the loopback server.
// The routes' side of the console (reply writers, query helpers, `control_port`) is in
// net/control.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vd::native {

// Requests received so far (at least one byte read); written only by the server thread.
uint32_t control_requests();

// The mailbox's counters that /status is handed, read without a lock (a value may be a little
// stale). Defined beside the mailbox.
struct ControlStatusCounters {
  uint32_t keys_pressed = 0;
  uint32_t keys_refused = 0;
  uint32_t shots = 0;
};
ControlStatusCounters control_status_counters();

}  // namespace vd::native
