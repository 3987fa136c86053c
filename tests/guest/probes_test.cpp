// Boundary probes: arming and capping the hot-entry probe, collisions refused, the ranking
// by time, timing spans that separate nested time, the heartbeat's import ranking with its
// snapshot, profiler periods and refused texts, and the register dump without a CPU.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "config/runtime_config.h"
#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/probes.h"
#include "guest/write_watch.h"
#include "tarsel/cvar.h"
#include "guest/thunks.h"

namespace {

using namespace vd::native;

// Takes a plain function pointer, so the report functions and capture-less lambdas both fit. gtest
// allows one stderr capture at a time, so fn must not start its own.
std::string captured(void (*fn)()) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

// The probes keep process-wide state, so each test resets it on entry and again on exit. Tests
// that touch the thunk table, g_cpu_current or g_sample_ep put those back themselves.
class Probes : public ::testing::Test {
 protected:
  void SetUp() override { probes_reset_for_tests(); }
  void TearDown() override { probes_reset_for_tests(); }
};

TEST_F(Probes, HotEntryArmingIsCappedAndZeroStaysOff) {
  // 5000 lies above the 4096 cap, yet the probe still arms: too large a request is reduced, not
  // refused.
  x86_hotep_arm("5000");
  EXPECT_EQ(x86_hotep_armed(), 1);
  x86_hotep_arm("0");
  EXPECT_EQ(x86_hotep_armed(), 0);
  x86_hotep_count(0x401000, 10);
  uint32_t ep[4], calls[4];
  uint64_t ns[4];
  EXPECT_EQ(x86_hotep_sorted(ep, ns, calls, 4), 0u) << "nothing counts while off";
  testing::internal::CaptureStderr();
  x86_hotep_arm("5000");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("armed for the top 4096 guest entry points"),
            std::string::npos);
}

TEST_F(Probes, CollidingEntryPointsAreRefusedAndRankingIsByTime) {
  x86_hotep_arm("16");
  // Find two entry points that share a slot of the 16-entry table.
  auto slot = [](uint32_t ep) { return ((ep * 0x9E3779B1u) >> 8) % 16; };
  // The lambda has to match the probe's own hash, or the collision below never happens. Here a
  // falls in slot 0; a+1 to a+4 give slots 9, 3, 13 and 6, and a+5 gives 0 again, so b is 0x401005
  // and c is 0x401001.
  uint32_t a = 0x401000, b = a + 1;
  while (slot(b) != slot(a)) ++b;
  uint32_t c = a + 1;
  while (slot(c) == slot(a)) ++c;
  // Order matters: a claims the slot first, so b's 1000 ns are dropped and counted as one
  // collision. The second call for a adds up to 150 ns over 2 calls, and c leads with 500 ns from
  // a single call.
  x86_hotep_count(a, 100);
  x86_hotep_count(b, 1000);
  x86_hotep_count(a, 50);
  x86_hotep_count(c, 500);
  EXPECT_EQ(x86_hotep_collisions(), 1u);
  uint32_t ep[4], calls[4];
  uint64_t ns[4];
  ASSERT_EQ(x86_hotep_sorted(ep, ns, calls, 4), 2u);
  EXPECT_EQ(ep[0], c);
  EXPECT_EQ(ns[0], 500u);
  EXPECT_EQ(ep[1], a);
  EXPECT_EQ(ns[1], 150u);
  EXPECT_EQ(calls[1], 2u);
  // With room for one result, the call returns 1 and keeps the slowest entry, not the first one
  // counted.
  ASSERT_EQ(x86_hotep_sorted(ep, ns, calls, 1), 1u);
  EXPECT_EQ(ep[0], c);
}

TEST_F(Probes, NestedSpansSeparateSelfTime) {
  x86_hotep_arm("64");
  // Spans nest like a stack, so the closes below run in reverse: the import first, then the body
  // around it.
  x86_probe_span_push();  // guest body
  x86_probe_span_push();  // a host import it calls
  uint64_t t0 = x86_thunk_probe_clock_ns();
  // Spins for 2 ms while the inner span is open, which gives the host share a known floor.
  while (x86_thunk_probe_clock_ns() - t0 < 2000000) {
  }
  x86_probe_host_import_end();
  x86_probe_guest_body_end(0x402000);
  uint64_t host = 0, guest = 0;
  x86_probe_time_delta(&host, &guest);
  EXPECT_GE(host, 2000000u);
  // The outer span encloses the import, so without the subtraction guest would be at least as
  // large as host.
  EXPECT_LT(guest, host) << "the body's time excludes the import it called";
  x86_probe_time_delta(&host, &guest);
  EXPECT_EQ(host, 0u) << "a delta since the previous reading";
  // Unmatched closes count nothing.
  x86_probe_guest_body_end(0x402000);
  x86_probe_time_delta(&host, &guest);
  EXPECT_EQ(guest, 0u);
}

TEST_F(Probes, ImportRankingUsesCallsUntilTimeIsCounted) {
  thunks_clear_for_tests();
  HostImportFn fn = [](X86pCpu*) {};
  // After the clear, the three imports take indexes 0, 1 and 2 in this order, and the notes below
  // address them by index. fn itself is never run.
  for (int i = 0; i < 3; ++i) x86_native_callback(fn, "TEST.DLL", i == 0 ? "a" : i == 1 ? "b" : "c", nullptr);
  X86ThunkProbe* probe = x86_thunk_probe_create();
  ASSERT_NE(probe, nullptr);
  const char* dlls[5];
  const char* names[5];
  uint32_t calls[5];
  uint64_t ns[5];
  // Starts at -1 so that the 0 and 1 expected later can only have been written by the ranking
  // call.
  int by_time = -1;
  EXPECT_EQ(x86_thunk_probe_top(probe, dlls, names, calls, ns, 5, &by_time), 0u) << "nothing called yet";
  x86_thunk_probe_note(1, 0);
  x86_thunk_probe_note(1, 0);
  x86_thunk_probe_note(2, 0);
  ASSERT_EQ(x86_thunk_probe_top(probe, dlls, names, calls, ns, 5, &by_time), 2u);
  EXPECT_EQ(by_time, 0);
  EXPECT_STREQ(names[0], "b");
  EXPECT_EQ(calls[0], 2u);
  EXPECT_STREQ(names[1], "c");
  x86_hotep_arm("8");
  // Import a has a single call but 900 ns against 100 for c, so it comes first once the ranking
  // goes by time.
  x86_thunk_probe_note(0, 900);
  x86_thunk_probe_note(2, 100);
  ASSERT_EQ(x86_thunk_probe_top(probe, dlls, names, calls, ns, 1, &by_time), 1u);
  EXPECT_EQ(by_time, 1);
  EXPECT_STREQ(names[0], "a");
  EXPECT_STREQ(dlls[0], "TEST.DLL");
  EXPECT_EQ(ns[0], 900u);
  x86_thunk_probe_destroy(probe);
  thunks_clear_for_tests();
}

TEST_F(Probes, ProfilerPeriodsAndRefusedTexts) {
  long s = 0, ns = 0;
  // 2500 ms splits into 2 whole seconds and a remainder of 500 ms, given as 500,000,000 ns.
  x86_profiler_period(2500, &s, &ns);
  EXPECT_EQ(s, 2);
  EXPECT_EQ(ns, 500000000);
  // One text for each kind of refusal: a trailing unit, zero, a negative number and no number at
  // all. "5ms" shows that leading digits alone are not enough.
  for (const char* bad : {"5ms", "0", "-4", "x"}) {
    testing::internal::CaptureStderr();
    x86_profiler_start(bad);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("is not a positive period in ms; the sampler did not start"), std::string::npos) << bad;
  }
}

TEST_F(Probes, ProfilerSamplesTheRunningBody) {
  testing::internal::CaptureStderr();
  x86_profiler_start("1");
  std::string started = testing::internal::GetCapturedStderr();
  EXPECT_NE(started.find("VD_PROFILE=1ms: sampling the running guest body every 1 ms"), std::string::npos) << started;
  uint32_t saved = g_sample_ep;
  // Stands in for a running guest body: the sampler reads this global, and 50 ms at a 1 ms period
  // leaves ample room for samples.
  g_sample_ep = 0x00401000;
  usleep(50 * 1000);
  g_sample_ep = 0;
  // Ticks that land while no body is set must not dilute the share, or the 100.0% below would not
  // hold.
  usleep(5 * 1000);
  std::string out = captured(x86_profiler_report);
  g_sample_ep = saved;
  EXPECT_NE(out.find("[PROF] "), std::string::npos) << out;
  EXPECT_NE(out.find("100.0%"), std::string::npos) << "every sample was of the one body\n" << out;
  EXPECT_NE(out.find("unresolved 0x00401000 (\?\?\?)"), std::string::npos) << out;
}

TEST_F(Probes, RegisterDumpWithoutACpuAndCrossingText) {
  X86pCpu* saved = g_cpu_current;
  g_cpu_current = nullptr;
  // EXPECT rather than ASSERT, so a failure still reaches the line that restores g_cpu_current.
  EXPECT_NE(captured(x86_regs_dump).find("no CPU has crossed the host boundary yet"), std::string::npos);
  g_cpu_current = saved;
  EXPECT_NE(std::string(x86_crossings_what()).find("host-boundary crossings only"), std::string::npos);
}

TEST_F(Probes, PeekRefusesUnknownFormatsAndNeverFaults) {
  vd::config::runtime_config_register();
  // Four targets, one per outcome: a bad size, an unmapped address read as a string, the same
  // address with no format, and an offset from an unknown module. A refused target does not stop
  // the ones after it.
  tarsel::cvar::set_arg("peek", "0x400000:3,0x10:s16,0x10,Nothing+0x100:s16");
  std::string out = captured(x86_peek_report);
  EXPECT_NE(out.find("[PEEK] peek=0x400000:3"), std::string::npos) << out;
  EXPECT_NE(out.find("0x400000: '3' is not a size (1,2,4), a string (s/sN/*s) or a dword run (dN) -- NOT read"),
            std::string::npos);
  // Each fragment is a log line of its own.
  EXPECT_NE(out.find("[PEEK]   0x00000010:"), std::string::npos);
  EXPECT_NE(out.find("UNREADABLE (not mapped)"), std::string::npos) << out;
  EXPECT_NE(out.find("Nothing+0x100: NO module of that name is registered"), std::string::npos);
  tarsel::cvar::set_arg("peek", "");
}

TEST_F(Probes, PeekLinesTakeTheLevelOfTheReportTheyBelongTo) {
  vd::config::runtime_config_register();
  tarsel::cvar::set_arg("peek", "0x10,Nothing+0x100:s16");
  // The heartbeat's report is information; its refused target is a warning.
  std::string out = captured([] { x86_peek_report_at(1); });
  EXPECT_NE(out.find("[vd] [PEEK] peek=0x10"), std::string::npos) << out;
  EXPECT_NE(out.find("[vd] [PEEK]   0x00000010:"), std::string::npos) << out;
  EXPECT_NE(out.find("[vd:warn] [PEEK]   Nothing+0x100: NO module"), std::string::npos) << out;
  EXPECT_EQ(out.find(":error]"), std::string::npos) << out;
  // Inside a fatal dump (the thread's default level) the values are error lines like the dump.
  out = captured(x86_peek_report);
  EXPECT_NE(out.find("[vd:error] [PEEK]   0x00000010:"), std::string::npos) << out;
  EXPECT_NE(out.find("[vd:error] UNREADABLE (not mapped)"), std::string::npos) << out;
  EXPECT_EQ(g_x86_dump_level, 3) << "the report at a level of its own restores the thread's";
  tarsel::cvar::set_arg("peek", "");
}

TEST_F(Probes, RingDumpFoldsIdenticalCrossings) {
  thunks_clear_for_tests();
  EXPECT_NE(captured(x86_ring_dump).find("the boundary ring is EMPTY"), std::string::npos);
  // The handler pops 8 bytes, the return address and one 4-byte argument, which the dump shows as
  // (+8).
  uint32_t thunk = x86_native_callback([](X86pCpu* c) { c->esp += 8; }, "TEST.DLL", "Tick", nullptr);
  X86pCpu cpu{};
  for (int i = 0; i < 800; ++i) {
    // The handler moves esp, so it is set back each time; otherwise every crossing would differ
    // and none would fold.
    cpu.esp = 0x2000;
    ASSERT_EQ(x86_native_thunk_call(thunk, &cpu), 1);
  }
  // A different esp breaks the run and opens a second entry, so 801 calls are reported as 2
  // crossings.
  cpu.esp = 0x3000;
  x86_native_thunk_call(thunk, &cpu);
  std::string out = captured(x86_ring_dump);
  EXPECT_NE(out.find("[TRACE] last 2 of 2 crossings"), std::string::npos) << out;
  EXPECT_NE(out.find("esp 00002000 -> 00002008  (+8)"), std::string::npos) << out;
  EXPECT_NE(out.find("(the host import thunk for TEST.DLL!Tick -- not a caller)  x800 identical"), std::string::npos)
      << out;
  thunks_clear_for_tests();
}

TEST_F(Probes, IntactCookieCheckOnlyReturns) {
  ASSERT_EQ(guest_memory_init(), 0);
  // The cookie sits at a fixed guest address, so the page holding it is mapped there, with the
  // address rounded down to a 4096-byte boundary.
  ASSERT_EQ(guest_memory_map_fixed(kProcessCookieAddress & ~0xFFFu, 4096, kGuestProtRead | kGuestProtWrite), 0);
  uint32_t cookie = 0xBB40E64E;
  guest_memory_try_write(kProcessCookieAddress, &cookie, 4);
  X86pCpu cpu{};
  cpu.esp = 0x1000;
  cpu.ecx = cookie;
  EXPECT_EQ(cookie_intact_leaf(&cpu), 1);
  EXPECT_EQ(cpu.esp, 0x1004u);
  vd_override_00672161(&cpu);
  EXPECT_EQ(cpu.esp, 0x1008u) << "the full override also only pops the return address";
  // Flipping one bit is enough for a mismatch. The leaf then returns 0 and leaves esp at 0x1008,
  // so the full override would start from an untouched stack pointer.
  cpu.ecx = cookie ^ 1;
  EXPECT_EQ(cookie_intact_leaf(&cpu), 0) << "a mismatch is left to the full override";
  EXPECT_EQ(cpu.esp, 0x1008u);
  guest_memory_release(kProcessCookieAddress & ~0xFFFu, 4096);
}

}  // namespace
