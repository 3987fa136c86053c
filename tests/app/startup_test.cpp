// The import resolver of the start-up: what binds (a host table entry's thunk), and what is
// poisoned (numbered 16 bytes apart in the unbound-import page, named for the fault
// report, and past 512 records all at the page's first address, uncounted).
#include <gtest/gtest.h>

#include <string>

#include "tools/fixture-game/test_support.h"
#include "guest/host_imports.h"
#include "guest/modules.h"
#include "app/startup.h"
#include "guest/thunks.h"

namespace {

// Tests the import resolver and the package detection through their return values, the counters,
// the poison names and the environment. The resolver's state lasts from one test to the next, so
// the fixture clears it before each one; addresses can then be predicted from 0x90000 up. The
// package test instead changes one folder step by step, and its checks depend on the files and the
// VD_UI_RESOURCE_DIR value left by the steps before.
void imp_test_function(X86pCpu*) {}
const HostImport kTestTable[] = {{"Known", 0, imp_test_function}, {"#7", 7, imp_test_function}};

uint32_t g_gfx_base = 0x20000000;
X86Module g_gfx = {"libQVGfx.dll", &g_gfx_base, 0x10000000, 0x1000, nullptr};

class StartupResolver : public ::testing::Test {
 protected:
  // The table is registered last, because clearing the host imports after it would take it away
  // again.
  void SetUp() override {
    vd::native::startup_reset_for_tests();
    vd::native::thunks_clear_for_tests();
    vd::native::host_imports_clear_for_tests();
    vd::native::modules_clear_for_tests();
    host_imports_register("TESTDLL.dll", kTestTable, 2);
  }
};

TEST_F(StartupResolver, HostEntriesBindAndTheRestArePoisonedInOrder) {
  using vd::native::resolve_import;
  // The DLL name is matched without regard to case. The third argument chooses lookup by ordinal
  // and the fourth is that number, so the name may then be null.
  uint32_t known = resolve_import("testdll.DLL", "Known", 0, 0, nullptr);
  EXPECT_TRUE(x86_is_thunk_addr(known));
  EXPECT_TRUE(x86_is_thunk_addr(resolve_import("TESTDLL.dll", nullptr, 1, 7, nullptr))) << "by ordinal";
  EXPECT_EQ(resolve_import("TESTDLL.dll", "Unknown", 0, 0, nullptr), 0x90000u);
  EXPECT_EQ(resolve_import("TESTDLL.dll", nullptr, 1, 8, nullptr), 0x90010u);
  EXPECT_EQ(vd::native::startup_imports_bound(), 2);
  EXPECT_EQ(vd::native::startup_imports_poisoned(), 2);
  const char* dll = nullptr;
  EXPECT_STREQ(x86_poison_name(0x90000, &dll), "Unknown");
  EXPECT_STREQ(dll, "TESTDLL.dll");
  // 0x9001F is the last byte of the second record: its offset 0x1F divided by 16 gives 1. The next
  // byte, 0x90020, would belong to record 2, which has not been given out.
  EXPECT_STREQ(x86_poison_name(0x9001F, nullptr), "#8 (by ordinal)") << "anywhere in the 16-byte step";
  EXPECT_EQ(x86_poison_name(0x90020, nullptr), nullptr) << "no record there yet";
  EXPECT_EQ(x86_poison_name(0xA0000, nullptr), nullptr) << "outside the page";
}

TEST_F(StartupResolver, AGuestModuleIsNeverSearchedByOrdinal) {
  x86_module_register(&g_gfx);
  // The module is registered but its image holds no export directory here: by name the
  // search over modules stops at it, by ordinal it is never asked.
  EXPECT_EQ(vd::native::resolve_import("libQVGfx.dll", nullptr, 1, 3, nullptr), 0x90000u);
  EXPECT_STREQ(x86_poison_name(0x90000, nullptr), "#3 (by ordinal)");
}

TEST_F(StartupResolver, PastFiveHundredTwelveRecordsEveryImportSharesTheFirstAddress) {
  for (int i = 0; i < vd::native::kPoisonRecordMax; i++) {
    std::string name = "missing" + std::to_string(i);
    // The last round, i = 511, gets 0x90000 + 16 * 511 = 0x91FF0.
    ASSERT_EQ(vd::native::resolve_import("NOPE.dll", name.c_str(), 0, 0, nullptr), 0x90000u + 16u * uint32_t(i));
  }
  EXPECT_EQ(vd::native::resolve_import("NOPE.dll", "one_more", 0, 0, nullptr), 0x90000u);
  EXPECT_EQ(vd::native::startup_imports_poisoned(), vd::native::kPoisonRecordMax) << "not counted";
  EXPECT_STREQ(x86_poison_name(0x90000, nullptr), "missing0") << "a fault there names the first";
  EXPECT_STREQ(x86_poison_name(0x90000 + 16 * 511, nullptr), "missing511");
}

TEST_F(StartupResolver, LongImportNamesAreCutToTheRecord) {
  std::string name(400, 'x');
  vd::native::resolve_import("NOPE.dll", name.c_str(), 0, 0, nullptr);
  // One character of the record is left for the terminating zero.
  EXPECT_EQ(std::string(x86_poison_name(0x90000, nullptr)), std::string(vd::native::kPoisonNameMax - 1, 'x'));
}

}  // namespace

// Packaged-product detection: the marker beside the program, the "ui" folder beside it.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "app/startup_package.h"

namespace {

TEST(StartupPackage, TheMarkerBesideTheProgramMakesAPackage) {
  namespace fs = std::filesystem;
  fs::path dir = fixture::make_temp_dir("vd-package");
  std::string program = (dir / "vdnative").string();
  // A value already in the environment would be kept, as checked further down, and would hide what
  // the call sets itself.
  unsetenv("VD_UI_RESOURCE_DIR");
  EXPECT_EQ(vd::native::windows_package_init_from(program.c_str()), 0) << "no marker";
  EXPECT_EQ(vd::native::windows_package_init_from(nullptr), 0);
  // The temporary stream is destroyed at the end of this statement, which closes the file before
  // the next call looks for it.
  std::ofstream(dir / "vordo-package.txt") << "packaged\n";
  EXPECT_EQ(vd::native::windows_package_init_from(program.c_str()), 1) << "marker without ui folder";
  EXPECT_EQ(getenv("VD_UI_RESOURCE_DIR"), nullptr);
  fs::create_directory(dir / "ui");
  EXPECT_EQ(vd::native::windows_package_init_from(program.c_str()), 1);
  ASSERT_NE(getenv("VD_UI_RESOURCE_DIR"), nullptr);
  EXPECT_EQ(std::string(getenv("VD_UI_RESOURCE_DIR")), (dir / "ui").string());
  setenv("VD_UI_RESOURCE_DIR", "/elsewhere", 1);
  vd::native::windows_package_init_from(program.c_str());
  EXPECT_STREQ(getenv("VD_UI_RESOURCE_DIR"), "/elsewhere") << "an inherited value wins";
  unsetenv("VD_UI_RESOURCE_DIR");
  {
    fixture::LogCapture log;
    EXPECT_EQ(vd::native::windows_package_init_from(program.c_str()), 1);
    EXPECT_TRUE(log.has("windows package: running as the packaged product from " + dir.string())) << log.text();
  }
  unsetenv("VD_UI_RESOURCE_DIR");
  // A marker that is a folder is no marker; a folder of 4064 characters or more is refused.
  fs::remove(dir / "vordo-package.txt");
  fs::create_directory(dir / "vordo-package.txt");
  EXPECT_EQ(vd::native::windows_package_init_from(program.c_str()), 0);
  EXPECT_EQ(vd::native::windows_package_init_from((std::string(4064, 'a') + "/vdnative").c_str()), 0);
  // Without a slash there is no folder part in which to look for the marker.
  EXPECT_EQ(vd::native::windows_package_init_from("vdnative"), 0) << "no folder";
  fs::remove_all(dir);
  EXPECT_EQ(vd::native::macos_bundle_init(program.c_str()), 0);
}

// The first argument says whether the set-up is wanted, the second whether a directory was given.
// The third call passes 1 and 0, so that neither argument settles the answer and GAME_PC_DIR has
// to.
TEST(StartupPackage, FirstRunSetupIsSkippedWhenTheInstallationIsKnown) {
  EXPECT_EQ(vd::native::install_setup_resolve_env(0, 0), 0) << "not wanted";
  EXPECT_EQ(vd::native::install_setup_resolve_env(1, 1), 0) << "a directory was given";
  setenv("GAME_PC_DIR", "/games/vordo", 1);
  EXPECT_EQ(vd::native::install_setup_resolve_env(1, 0), 0) << "GAME_PC_DIR is set";
  unsetenv("GAME_PC_DIR");
}

}  // namespace
