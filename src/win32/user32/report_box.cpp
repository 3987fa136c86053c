// The engine report box override and its self-test.
#include "win32/user32/report_box.h"

#include <cstring>
#include <string>

#include "cpu/cpu.h"
#include "guest/boundary.h"
#include "guest/pe_loader.h"
#include "win32/user32/user32.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"

namespace {

// Answers the engine's report routine with a host dialog. The override reads the text address from
// the guest stack, show_report turns it into a host string and passes it on with fixed labels and
// ids, and the chosen id returns to the guest in EAX. The self-test builds a guest frame by hand,
// calls the override directly, and checks both the answer and the stack pointer.
constexpr const char* kTitle = "Tessary Report Handler";
constexpr const char* kLabels[] = {"Exit", "Debug", "Ignore", "Ignore, don't tell me again"};
// Parallel to kLabels: choosing button i returns kIds[i], so "Ignore" gives 5, the same value as
// kReportBoxDefault. Reorder both arrays together.
constexpr int kIds[] = {3, 4, 5, 6};
constexpr int kButtons = 4;
WinOnce g_explained;

// The self-test's guest frame.
constexpr uint32_t kSelftestPage = 0x100000;
constexpr uint32_t kSelftestText = 0x100100;
constexpr uint32_t kSelftestFrame = 0x100800;
constexpr const char* kSelftestReport = "SELFTEST: a report the engine would have shown";

// The report text as the engine passed it; the check box is the fourth button.
int show_report(uint32_t text_address) {
  if (g_explained.first())
    vd_log_info("override: the Tessary report box is drawn by SDL, not by USER32's dialog manager (issue #47).\n  "
                "Same title, same buttons, same return codes; the checkbox is a fourth button.\n");
  std::string text = text_address ? win_string(text_address, "Tessary report box (text)")
                                  : std::string("(the report box was given no text)");
  return win32_sdl_dialog(kTitle, text.c_str(), kLabels, kIds, kButtons, kReportBoxDefault);
}

}  // namespace

void vd_override_10069c70(X86pCpu* cpu) {
  int answer = show_report(win_arg(cpu, 1));
  win_ret(cpu, static_cast<uint32_t>(answer), 1);
}

int vd_reportbox_register_overrides() {
  x86_register_override(kReportBoxModule, kReportBoxLinked, vd_override_10069c70);
  return 1;
}

// Registered before main runs; resolved once the engine module is mapped.
static const int kReportBoxRegistered = vd_reportbox_register_overrides();

int report_box_selftest() {
  (void)kReportBoxRegistered;
  if (pe_map_anon_low(kSelftestPage, 4096) != 0) {
    vd_log_error("vdnative --dialog-selftest: could not map a page at 0x%08x for the guest frame -- NOTHING was "
                 "checked.\n",
                 kSelftestPage);
    return 1;
  }
  win_copy_out(kSelftestText, kSelftestReport, strlen(kSelftestReport) + 1, "dialog self-test (text)");
  // The frame is what a stdcall routine sees on entry: the return address at 0x100800 and the
  // first argument at 0x100804. The mapped page ends at 0x100FFF, so the frame and the text at
  // 0x100100 both fit.
  win_store32(kSelftestFrame, 0xDEADBEEF, "dialog self-test (return address)");
  win_store32(kSelftestFrame + 4, kSelftestText, "dialog self-test (argument)");
  vd_log_info("vdnative --dialog-selftest: the Tessary report box, with no screen to show it on.\n");
  X86pCpu cpu{};
  x86p_cpu_reset(&cpu);
  cpu.esp = kSelftestFrame;
  vd_override_10069c70(&cpu);
  uint32_t answer = cpu.eax;
  int failures = 0;
  if (answer != static_cast<uint32_t>(kReportBoxDefault)) {
    vd_log_error("  FAIL: answered %u; a run with no screen must answer 5 (Ignore), the only code that neither "
                 "exits nor asks for a debugger\n",
                 answer);
    ++failures;
  }
  // The return address and one argument take 4 bytes each, so ESP must end at 0x100808.
  if (cpu.esp != kSelftestFrame + 8) {
    vd_log_error("  FAIL: the override left ESP at 0x%08x; a stdcall routine of one argument leaves 0x%08x\n",
                 cpu.esp, kSelftestFrame + 8);
    ++failures;
  }
  (failures ? vd_log_error : vd_log_info)(
      "vdnative --dialog-selftest: %s (%d failure(s)). The message text is on stderr above -- if it is not, the box "
      "swallowed it.\n",
      failures ? "FAILED" : "PASSED", failures);
  return failures ? 1 : 0;
}

// A fresh WinOnce makes the next report log the explanation again.
void vd::native::report_box_reset_for_tests() { g_explained = WinOnce{}; }
