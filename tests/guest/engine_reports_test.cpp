// Engine reports under the real engine: the translation map written for every translated
// block, the live snapshot printed once per request, the JIT totals with the hot-block
// ranking, the inspectors' limits and the missing-body report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "guest/engine_test_support.h"
#include "config/runtime_config.h"
#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/engine_glue.h"
#include "guest/engine_reports.h"
#include "guest/guest_call.h"
#include "guest/guest_heap.h"
#include "guest/host_imports.h"
#include "guest/modules.h"
#include "guest/overrides.h"
#include "tarsel/cvar.h"

namespace {

using namespace vd::native;

// Runs a nine-byte guest loop under a real engine and checks the text its reports leave in a map
// file or on stderr. Every test first calls setup_once, which builds the process's single engine;
// those that need statistics then call run_loop, and capture collects what a report prints. The
// tests share the engine and its counters and don't reset them, so they match patterns and nonzero
// counts instead of exact totals.
constexpr uint32_t kCode = 0x00400000;
// Covers 0x00400000 up to 0x00700000, so one mapping holds both the loop and the stack below
// kStackTop. A size under 0x00200000 would leave the stack unmapped.
constexpr uint32_t kCodeSize = 0x00300000;
constexpr uint32_t kLoop = 0x00401000;  // for (ecx = 1000; ecx; --ecx); ret
constexpr uint32_t kStackTop = 0x00600000;

std::string g_map_path;

// The static's initializer runs once per process, so later tests get the first result back, a
// failure included, and no second engine is started.
bool setup_once() {
  static bool ok = [] {
    enginetest::configure_small_engine();
    // The process id keeps test processes running side by side from sharing one map file.
    g_map_path = std::string(testing::TempDir()) + "vd-jit-" + std::to_string(getpid()) + ".map";
    tarsel::cvar::set_arg("jit.map", g_map_path.c_str());
    tarsel::cvar::set_arg("jit.profile", "1024");
    tarsel::cvar::set_arg("x87.census", "1");
    tarsel::cvar::set_arg("jit.chain", "256");
    if (guest_memory_init() != 0) return false;
    if (guest_memory_map_fixed(kCode, kCodeSize, kGuestProtRead | kGuestProtWrite | kGuestProtExec) != 0) return false;
    if (guest_heap_init(kGuestHeapBase, 0x01000000) != 0) return false;
    host_imports_register_all();
    // Vordo.exe is mapped here; the other game modules are records far from everything.
    enginetest::register_game_modules(kCode, kCodeSize);
    // Comes after the module records, because it resolves the overrides registered on those
    // modules.
    if (!enginetest::start_engine()) return false;
    g_fsbase = 0xA0000;
    // The five-byte mov ecx, 1000 puts dec ecx at 0x00401005, and the jne ending at 0x00401008
    // jumps back three bytes to it. That target begins a second block, entered by 999 taken jumps
    // per run.
    const uint8_t loop[] = {0xB9, 0xE8, 0x03, 0x00, 0x00, 0x49, 0x75, 0xFD, 0xC3};
    return guest_memory_try_write(kLoop, loop, sizeof loop) == 1;
  }();
  return ok;
}

void run_loop() {
  X86pCpu cpu;
  x86p_cpu_reset(&cpu);
  // The reset CPU has no usable stack, so esp is pointed 0x100 bytes under kStackTop, inside the
  // mapping.
  cpu.esp = kStackTop - 0x100;
  x86_guest_call_args(&cpu, kLoop, 0);
}

// Takes a plain function pointer, so a lambda passed here can't capture variables. GoogleTest
// allows one stderr capture at a time, so fn must not start another.
std::string capture(void (*fn)()) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

TEST(EngineReports, TranslationMapHasOneLinePerBlock) {
  ASSERT_TRUE(setup_once());
  run_loop();
  // The file is read while the engine is still running, so a block's line has to reach it without
  // waiting for shutdown.
  std::ifstream in(g_map_path);
  std::stringstream text;
  text << in.rdbuf();
  std::string map = text.str();
  EXPECT_TRUE(std::regex_search(map, std::regex("(^|\n)[0-9a-f]+ [0-9a-f]+ guest_00401000\n"))) << map;
  EXPECT_TRUE(std::regex_search(map, std::regex("[0-9a-f]+ [0-9a-f]+ guest_00401005\n"))) << map;
}

TEST(EngineReports, LiveSnapshotIsPrintedOncePerRequest) {
  ASSERT_TRUE(setup_once());
  run_loop();  // the snapshot is taken as the next run starts: let one run's statistics exist
  EXPECT_EQ(x86_engine_report_request(), 0);
  EXPECT_EQ(x86_engine_report_request(), 1) << "still unserved";
  std::string out = capture(run_loop);
  EXPECT_NE(out.find("[HB] JIT: "), std::string::npos) << out;
  // Searches again from one past the first match. If there were no first match, npos + 1 would
  // wrap to 0 and this check would pass, so it relies on the one before it.
  EXPECT_EQ(out.find("[HB] JIT: ", out.find("[HB] JIT: ") + 1), std::string::npos) << "printed twice";
  // The loop's body re-enters itself on almost every entry: the snapshot names it.
  EXPECT_NE(out.find("that is where this run is looping; --set jit.watch=0x00401005"), std::string::npos) << out;
  EXPECT_NE(out.find("[HB] JIT modules: "), std::string::npos);
  EXPECT_NE(out.find("[HB] this port invalidated: "), std::string::npos);
  EXPECT_NE(out.find("[HB] the engine evicted: "), std::string::npos);
  EXPECT_EQ(capture(run_loop).find("[HB] JIT: "), std::string::npos) << "printed without a request";
}

TEST(EngineReports, TotalsRankTheHotBlocks) {
  ASSERT_TRUE(setup_once());
  run_loop();
  std::string out = capture([] { x86_engine_report_jit_totals(x86_engine_pool()); });
  EXPECT_NE(out.find("JIT: "), std::string::npos);
  EXPECT_NE(out.find("JIT hot blocks: "), std::string::npos) << out;
  EXPECT_NE(out.find("JIT leaves: "), std::string::npos);
  EXPECT_TRUE(std::regex_search(out, std::regex("JIT code writes: [0-9]+ guest store\\(s\\) over translated code caught "
                                                "by the page watch, [0-9]+ page\\(s\\) opened by host writes, their "
                                                "blocks dropped; [1-9][0-9]* page\\(s\\) watched now")))
      << "the loop's page is watched\n" << out;
  EXPECT_NE(out.find("JIT chaining: "), std::string::npos) << out;
  EXPECT_NE(out.find("JIT modules: "), std::string::npos);
  // The loop body must rank first, ahead of the entry block at 0x00401000.
  EXPECT_TRUE(std::regex_search(out, std::regex(" 1\\. 0x00401005 "))) << "the loop body is the hottest block\n" << out;
  // A null pool must print nothing at all.
  EXPECT_EQ(capture([] { x86_engine_report_jit_totals(nullptr); }), "");
}

TEST(EngineReports, ArmedX87CensusThatNothingReachedSaysSo) {
  ASSERT_TRUE(setup_once());
  // The loop has only integer instructions, so the census armed in setup_once has nothing to
  // count.
  run_loop();
  std::string out = capture([] { x86_engine_x87_census_report(""); });
  EXPECT_NE(out.find("x87 census: armed, and no arithmetic operation reached it"), std::string::npos) << out;
  EXPECT_EQ(out.find("precision control"), std::string::npos);
}

TEST(EngineReports, InspectorClampsItsWordCount) {
  ASSERT_TRUE(setup_once());
  std::string out = capture([] { guest_inspect_words(kLoop, 0, "t"); });
  EXPECT_NE(out.find("t 1 word(s) at 0x00401000:"), std::string::npos) << out;
  EXPECT_NE(out.find("[engine] t 1 word(s)"), std::string::npos) << "an inspection asked for is information\n" << out;
  // 300 is cut to 256 words; at eight four-byte words a row, the last of the 32 rows starts at 31
  // * 32 = 0x3e0.
  out = capture([] { guest_inspect_words(kLoop, 300, "t"); });
  EXPECT_NE(out.find("t 256 word(s) at 0x00401000:"), std::string::npos);
  EXPECT_NE(out.find("t   +3e0:"), std::string::npos) << "32 rows of eight words";
  out = capture([] { guest_inspect_words(0x10, 4, "t"); });
  EXPECT_NE(out.find("is not readable guest memory"), std::string::npos);
}

TEST(EngineReports, MissingBodyInsideAModuleIsDeclined) {
  ASSERT_TRUE(setup_once());
  std::string out = capture([] {
    X86pCpu cpu;
    x86p_cpu_reset(&cpu);
    cpu.esp = kStackTop - 0x100;
    // Stored at esp as the return address a guest call would have left; it is the loop's own ret.
    uint32_t ret = 0x00401008;
    guest_memory_try_write(cpu.esp, &ret, 4);
    x86_report_missing_body(&cpu, 0x00402000);
  });
  EXPECT_NE(out.find("no executable guest body at 0x00402000"), std::string::npos) << out;
  EXPECT_NE(out.find("mapped 0x00402000 is in Vordo.exe"), std::string::npos) << out;
  EXPECT_NE(out.find("r86idov declined a mapped guest dispatch target"), std::string::npos);
  // Lies outside the Vordo.exe range and the other records' ranges, so no module can be named.
  out = capture([] { x86_report_where(0x70000000); });
  EXPECT_NE(out.find("address is in NO registered module"), std::string::npos);
}

}  // namespace
