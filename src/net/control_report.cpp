// The mailbox's counters and the console's paragraph of the end-of-run report.
#include "net/control.h"
#include "net/control_server.h"
#include "net/mailbox.h"
#include "tarsel/log.h"

namespace vd::native {

// The cells are a function-local static, built on the first call, which C++ keeps to one
// initialisation even when threads race; every caller gets a reference to the same set.
ControlCounterCells& control_counter_cells() {
  static ControlCounterCells cells{};
  return cells;
}

// Each cell is loaded on its own, so counts that change meanwhile can come from slightly different
// moments.
ControlCounters control_counters() {
  const ControlCounterCells& c = control_counter_cells();
  // Values are matched by position: this order must follow the members of ControlCounters.
  return {c.keys_pressed.load(), c.keys_refused.load(), c.pad_ok.load(),     c.pad_refused.load(),
          c.probes.load(),       c.save_probes.load(),  c.shots.load(),     c.resets.load()};
}

// Filled by member name, so unlike control_counters it does not depend on declaration order.
ControlStatusCounters control_status_counters() {
  const ControlCounterCells& c = control_counter_cells();
  ControlStatusCounters out;
  out.keys_pressed = c.keys_pressed.load();
  out.keys_refused = c.keys_refused.load();
  out.shots = c.shots.load();
  return out;
}

}  // namespace vd::native

void control_report() {
  using namespace vd::native;
  const int port = control_port();
  if (port == 0) {
    vd_log_info("  control: not started (no --control / control.port), so this run took no live commands.\n");
    return;
  }
  const ControlCounters c = control_counters();
  // Arguments follow the order of the text, with shots ahead of the pad counts; the casts make
  // each one match %lu, since variadic arguments are not converted to the format's type.
  vd_log_info(
      "  control: port %d served %lu request(s) -- %lu key(s) pressed, %lu refused by name or slot, %lu "
      "screenshot(s),\n           %lu synthetic pad input(s) set and %lu refused, %lu input probe(s), %lu save "
      "probe(s).\n",
      port, (unsigned long)control_requests(), (unsigned long)c.keys_pressed, (unsigned long)c.keys_refused,
      (unsigned long)c.shots, (unsigned long)c.pad_ok, (unsigned long)c.pad_refused, (unsigned long)c.probes,
      (unsigned long)c.save_probes);
}
