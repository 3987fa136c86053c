// The engine report box override in a run with no screen: Ignore (5) with the report's
// text logged under its title, the stdcall pop of one argument, the explanation once per
// run; and the --dialog-selftest mode, in process and as the vdnative executable.
#include "win32/user32/report_box.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "win32/kernel32/kernel32_test_support.h"
#include "win32/user32/user32.h"
#include "win32/user32/window_test_support.h"

using namespace vd::native;
using k32test::GuestCall;
using k32test::LogCapture;

namespace {

// Hidden windows make the override answer by itself instead of waiting for a user. The reset comes
// before each test because the explanation is logged once per run, and a test that counts it must
// start with it unsaid.
struct ReportBox : ::testing::Test {
  GuestCall g;
  void SetUp() override {
    wintest::sdl_video_once();
    win32_sdl_hide_windows(1);
    report_box_reset_for_tests();
  }
  // The hidden mode is not part of the fixture object, so it is put back for whatever test follows
  // in the same process.
  void TearDown() override { win32_sdl_hide_windows(0); }
};

// The report comes back under its title on one log line, and the pop is 4 bytes of return address
// plus 4 for the text pointer.
TEST_F(ReportBox, AWindowlessRunAnswersIgnore) {
  LogCapture log;
  g.call(vd_override_10069c70, {g.str("assertion failed: x != 0")});
  EXPECT_EQ(g.eax(), 5u);
  EXPECT_EQ(g.esp_delta(), 8u);
  EXPECT_EQ(log.count("*** Tessary Report Handler assertion failed: x != 0"), 1);
  EXPECT_EQ(log.count("NOT SHOWN: this run is --no-window. Answering \"Ignore\""), 1);
}

TEST_F(ReportBox, ANullReportShowsThatItHadNoText) {
  LogCapture log;
  g.call(vd_override_10069c70, {0});
  EXPECT_EQ(g.eax(), 5u);
  EXPECT_EQ(log.count("(the report box was given no text)"), 1);
}

// Two reports in one run give two titled lines but a single explanation.
TEST_F(ReportBox, TheExplanationComesOncePerRun) {
  LogCapture log;
  g.call(vd_override_10069c70, {g.str("one")});
  g.call(vd_override_10069c70, {g.str("two")});
  EXPECT_EQ(log.count("the Tessary report box is drawn by SDL, not by USER32's dialog manager"), 1);
  EXPECT_EQ(log.count("*** Tessary Report Handler"), 2);
}

// The self-test runs in a child process, so what it maps and changes never reaches the other
// tests. The log can be read only in the child as well, so the three checks are folded into its
// exit code.
TEST_F(ReportBox, TheSelfTestPassesAndShowsItsTextUnderTheTitle) {
  EXPECT_EXIT(
      {
        LogCapture log;
        int rc = report_box_selftest();
        bool text = log.count("*** Tessary Report Handler SELFTEST: a report the engine would have shown") == 1;
        bool passed = log.count("vdnative --dialog-selftest: PASSED (0 failure(s))") == 1;
        exit(rc == 0 && text && passed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The page the self-test wants is mapped beforehand in the child, which makes its own mapping
// fail. It must then return 1 and say that nothing was checked, not report a pass.
TEST_F(ReportBox, TheSelfTestSaysNothingWasCheckedWhenItsPageIsTaken) {
  EXPECT_EXIT(
      {
        guest_memory_map_fixed(0x100000, 4096, kGuestProtRead | kGuestProtWrite);
        LogCapture log;
        int rc = report_box_selftest();
        exit(rc == 1 && log.count("could not map a page at 0x00100000 for the guest frame -- NOTHING was checked") == 1
                 ? 0
                 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ReportBoxCli, VdnativeDialogSelftestExitsZero) {
  const std::string exe = std::string(VD_BINARY_DIR) + "/vdnative";
  if (access(exe.c_str(), X_OK) != 0) GTEST_SKIP() << exe << " is not built";
  // The pipe carries standard output only, so standard error is merged into it to let the search
  // for PASSED see the log wherever it is written. The dummy driver removes the need for a
  // display.
  const std::string command = "SDL_VIDEODRIVER=dummy TARSEL_LOG_FILE= " + exe + " --dialog-selftest 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  // The result of pclose is a wait status, not an exit code: a normal exit is confirmed first, so
  // that a crash is reported as such along with the collected output.
  int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find("PASSED"), std::string::npos) << out;
}

}  // namespace
