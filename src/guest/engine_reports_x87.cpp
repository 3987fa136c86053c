// The x87 census (x87.census) and the x87 arithmetic choice (x87.double), attached to every
// CPU record the engine glue resumes, and the census report.
#include "cpu/cpu.h"
#include "cpu/x87.h"
#include "guest/engine_reports.h"
#include "tarsel/cvar.h"
#include "tarsel/log.h"

namespace vd::native {
namespace {

// Attaches one shared x87 operation counter to CPU records and prints its totals. The census
// switch is read on first use and kept as a tri-state, where unknown means not asked yet, so a
// later change of the cvar has no effect. x86_engine_attach_x87_diagnostics does both attachments
// for a record, and x86_engine_x87_census_report later reads the sums gathered over all attached
// records.
enum TriState { kUnknown, kOn, kOff };

TriState g_census_armed = kUnknown;
// Limits the arithmetic message to the first call; the setting itself is still written to each
// record.
bool g_arith_chosen = false;
// All armed records point here, so the report covers the whole run and not a single thread.
X86pX87Census g_census{};

// Same order as the operations, rule_took and refused arrays, which the report indexes together.
const char* const kOps[4] = {"FADD", "FSUB", "FMUL", "FDIV"};
// Indexed by the two-bit precision control field of the x87 control word, where 1 is the reserved
// encoding.
const char* const kPrecision[4] = {"24-bit (single)", "reserved", "53-bit (double)", "64-bit (extended)"};
// Indexed by the two-bit rounding control field, in its encoding order.
const char* const kRounding[4] = {"nearest-even", "down", "up", "toward zero"};

bool census_armed() {
  if (g_census_armed == kUnknown) {
    g_census_armed = tarsel_cvar_flag("x87.census", 0) ? kOn : kOff;
    if (g_census_armed == kOn)
      tarsel_log_info("engine",
                      "x87.census=1: every x87 arithmetic operation is counted, beside how many of them an "
                      "encoding-level rule answers");
  }
  return g_census_armed == kOn;
}

// A zero whole gives 0.0, which matters for an operation that was not used at all.
double pct(uint64_t part, uint64_t whole) { return whole ? 100.0 * double(part) / double(whole) : 0.0; }

}  // namespace

void x86_engine_x87_census_attach(X86pCpu* cpu) {
  if (!cpu) return;
  if (census_armed()) cpu->x87.census = &g_census;
}

void x86_engine_x87_precision_attach(X86pCpu* cpu) {
  if (!g_arith_chosen) {
    g_arith_chosen = true;
    // The model offers no binary64 arithmetic on this host: the host's own extended unit.
    tarsel_log_info("engine", "x87 arithmetic: %s", "this host's own (x87.double does not apply here)");
  }
  // A null record still lets the one-time message through, but there is nothing to set.
  if (cpu) cpu->x87.double_arith = 0;
}

void x86_engine_attach_x87_diagnostics(X86pCpu* cpu) {
  x86_engine_x87_census_attach(cpu);
  x86_engine_x87_precision_attach(cpu);
}

void x86_engine_x87_census_report(const char* prefix) {
  if (!census_armed()) return;
  // This sum is the base for the precision and rounding shares.
  uint64_t total = 0;
  for (uint64_t n : g_census.operations) total += n;
  if (total == 0) {
    tarsel_log_info("engine",
                    "%sx87 census: armed, and no arithmetic operation reached it -- either this run performed none or "
                    "it never entered guest code that does",
                    prefix);
    return;
  }
  for (int i = 0; i < 4; ++i)
    if (g_census.by_precision[i])
      tarsel_log_info("engine", "%sx87 census: precision control %s on %llu operation(s) (%.1f%%)", prefix,
                      kPrecision[i], (unsigned long long)g_census.by_precision[i], pct(g_census.by_precision[i], total));
  for (int i = 0; i < 4; ++i)
    if (g_census.by_rounding[i])
      tarsel_log_info("engine", "%sx87 census: rounding %s on %llu operation(s) (%.1f%%)", prefix, kRounding[i],
                      (unsigned long long)g_census.by_rounding[i], pct(g_census.by_rounding[i], total));
  for (int i = 0; i < 4; ++i) {
    uint64_t n = g_census.operations[i];
    if (g_census.rules_measured) {
      uint64_t answered = g_census.rule_took[i], control = g_census.refused_control[i],
               special = g_census.refused_special[i];
      // What is left after the three counted outcomes: 100 operations with 70 answered, 20 refused
      // for control and 5 for specials leave 5. If the parts exceed n, 0 is shown instead of a
      // wrapped unsigned value.
      uint64_t rest = n >= answered + control + special ? n - answered - control - special : 0;
      tarsel_log_info("engine",
                      "%sx87 census: %s %llu (%.1f%% of %llu): a rule took %llu (%.1f%%); refused %llu for the control "
                      "word, %llu for a subnormal or special; %llu eligible and unanswered",
                      prefix, kOps[i], (unsigned long long)n, pct(n, total), (unsigned long long)total,
                      (unsigned long long)answered, pct(answered, n), (unsigned long long)control,
                      (unsigned long long)special, (unsigned long long)rest);
    } else {
      tarsel_log_info("engine",
                      "%sx87 census: %s %llu (%.1f%% of %llu); this host's register file is not the ext80 encoding, "
                      "so what a rule would answer was not measured",
                      prefix, kOps[i], (unsigned long long)n, pct(n, total), (unsigned long long)total);
    }
  }
}

}  // namespace vd::native
