// ole32: initialisation succeeds; every CoCreateInstance answers REGDB_E_CLASSNOTREG with
// *ppv cleared and the first names its CLSID in the registry form.
#include "win32/ole32/ole32.h"

#include <gtest/gtest.h>

#include "win32/kernel32/kernel32_test_support.h"

using namespace vd::native;
using k32test::GuestCall;
using k32test::LogCapture;

namespace {

// The pop counts in these tests are the return address plus four bytes per argument: 4 + 4 = 8
// with one argument, 4 + 8 = 12 with two, and a bare 4 with none.
TEST(Ole32, InitialisationSucceedsAndPopsItsArguments) {
  GuestCall g;
  g.call(imp_ole32_CoInitialize, {0});
  EXPECT_EQ(g.eax(), 0u);
  EXPECT_EQ(g.esp_delta(), 8u);
  g.call(imp_ole32_CoInitializeEx, {0, 2});
  EXPECT_EQ(g.eax(), 0u);
  EXPECT_EQ(g.esp_delta(), 12u);
  g.call(imp_ole32_CoUninitialize, {});
  EXPECT_EQ(g.eax(), 0u);
  EXPECT_EQ(g.esp_delta(), 4u);
}

// Two identical calls must fail alike but leave one log line between them, so the log state has to
// be cleared first; otherwise a CLSID named by an earlier test would use up the line.
TEST(Ole32, CreateInstanceFailsHonestlyAndLogsItsFirstClsid) {
  ole32_reset_for_tests();
  GuestCall g;
  // {4FD2A832-86C8-11D0-8FCA-00C04FD9189D} as it lies in memory.
  const uint8_t clsid[16] = {0x32, 0xA8, 0xD2, 0x4F, 0xC8, 0x86, 0xD0, 0x11,
                             0x8F, 0xCA, 0x00, 0xC0, 0x4F, 0xD9, 0x18, 0x9D};
  uint32_t c = g.alloc(16), ppv = g.alloc(4);
  // The first three groups of a CLSID are little-endian, so 32 A8 D2 4F reads as 4FD2A832; the
  // last eight bytes are printed in memory order.
  memcpy(g_guest_memory_base + c, clsid, 16);
  LogCapture log;
  for (int i = 0; i < 2; ++i) {
    // Poisoned before each call, so the zero read back afterwards must have been written by that
    // call.
    GuestCall::put32(ppv, 0xCDCDCDCD);
    g.call(imp_ole32_CoCreateInstance, {c, 0, 1, c, ppv});
    EXPECT_EQ(g.eax(), kRegdbEClassNotReg);
    EXPECT_EQ(g.esp_delta(), 24u);
    EXPECT_EQ(GuestCall::get32(ppv), 0u);
  }
  EXPECT_EQ(log.count("ole32: CoCreateInstance for CLSID {4FD2A832-86C8-11D0-8FCA-00C04FD9189D}"), 1);
  EXPECT_EQ(log.count("returns REGDB_E_CLASSNOTREG"), 1);
  g.call(imp_ole32_CoCreateInstance, {0, 0, 1, 0, 0});  // no CLSID, no ppv
  EXPECT_EQ(g.eax(), kRegdbEClassNotReg);
}

// The call with a null CLSID must not use up the one log line, which has to be left for the second
// call.
TEST(Ole32, ANullClsidIsNotTheOneThatGetsLogged) {
  ole32_reset_for_tests();
  GuestCall g;
  LogCapture log;
  g.call(imp_ole32_CoCreateInstance, {0, 0, 1, 0, 0});
  uint32_t c = g.alloc(16);
  g.call(imp_ole32_CoCreateInstance, {c, 0, 1, 0, 0});
  EXPECT_EQ(log.count("CLSID {00000000-0000-0000-0000-000000000000}"), 1);
}

}  // namespace
