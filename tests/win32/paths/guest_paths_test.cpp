// Guest paths as the file entry points see them: drive classification, lookup without
// regard to case over a mixed-case fixture tree, containment (".." and links leaving the
// base), the replacement trees and their order, the listing cache, the open bookkeeping,
// and SHGetFolderPathA.
#include "win32/paths/guest_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "win32/kernel32/kernel32_test_support.h"
#include "config/save_dir.h"
#include "tarsel/log.h"

using k32test::GuestCall;

namespace {

std::string g_root;     // temporary tree
std::string g_install;  // GAME_PC_DIR
std::string g_save;     // VD_SAVE_DIR

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One installation, one save directory and one outside directory per process: the save
// directory is decided once per run.
void make_tree() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_root = fixture::make_temp_dir("vd-paths");
    ASSERT_FALSE(g_root.empty());
    g_install = g_root + "/Game";
    g_save = g_root + "/save";
    for (const char* d : {"/Game", "/Game/Data", "/Game/Data/SUB", "/outside", "/assets", "/assets/data",
                          "/assets/data/sub", "/generated", "/generated/Data", "/generated/Data/SUB"})
      mkdir((g_root + d).c_str(), 0755);
    write_file(g_install + "/Data/SUB/File.TXT", "shipped");
    write_file(g_install + "/Data/SUB/Other.bin", "other");
    write_file(g_root + "/outside/secret.txt", "secret");
    write_file(g_root + "/assets/data/sub/file.txt", "from assets");
    write_file(g_root + "/generated/Data/SUB/File.TXT", "generated");
    write_file(g_root + "/generated/Data/SUB/Other.bin", "generated other");
    symlink((g_root + "/outside").c_str(), (g_install + "/Data/Out").c_str());
    symlink((g_install + "/Data/SUB").c_str(), (g_install + "/Data/Inner").c_str());
    symlink((g_root + "/nowhere").c_str(), (g_install + "/Data/Dangling").c_str());
    setenv("GAME_PC_DIR", g_install.c_str(), 1);
    setenv("VD_SAVE_DIR", g_save.c_str(), 1);
    ASSERT_STREQ(vd::native::save_dir(), g_save.c_str());
    mkdir((g_save + "/Saves").c_str(), 0755);
    write_file(g_save + "/Saves/Slot1.SAV", "slot");
  });
}

class GuestPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    make_tree();
    setenv("GAME_PC_DIR", g_install.c_str(), 1);
    unsetenv("VD_ASSETS");
    unsetenv("VD_SHOT_AFTER_FILE");
    vd::native::guest_paths_reset_for_tests();
  }
};

TEST_F(GuestPaths, DrivesAndCaseMapOntoTheHostSpelling) {
  struct Case {
    const char* guest;
    std::string host;
  } const cases[] = {
      {"data\\sub\\file.txt", g_install + "/Data/SUB/File.TXT"},
      {"C:\\DATA\\Sub\\FILE.txt", g_install + "/Data/SUB/File.TXT"},
      {"d:data/sub/file.txt", g_install + "/Data/SUB/File.TXT"},
      {"\\Data/SUB\\file.TXT", g_install + "/Data/SUB/File.TXT"},
      {"//data/sub/file.txt", g_install + "/Data/SUB/File.TXT"},  // leading separators all skipped
      // A name that does not exist yet keeps the guest's spelling; the directories above it
      // that exist take their own.
      {"data\\sub\\new.txt", g_install + "/Data/SUB/new.txt"},
      {"data\\nodir\\SUB\\new.txt", g_install + "/Data/nodir/SUB/new.txt"},
      // Two separators in a row inside the rest: not resolved, used as built.
      {"data\\\\sub\\file.txt", g_install + "/data//sub/file.txt"},
      {"S:\\saves\\slot1.sav", g_save + "/Saves/Slot1.SAV"},
      {"s:/SAVES/new.sav", g_save + "/Saves/new.sav"},
      {"S:", g_save},
      {"", g_install},
      {"Data\\Inner\\file.txt", g_install + "/Data/Inner/File.TXT"},  // a link that stays inside
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guest);
    const char* host = win_path(c.guest);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(std::string(host), c.host);
  }
  EXPECT_EQ(win_path(nullptr), nullptr);
}

TEST_F(GuestPaths, WithoutAnInstallationRelativeNamesLieBelowTheWorkingDirectory) {
  unsetenv("GAME_PC_DIR");
  std::string host = win_path("no-such-dir\\Thing.dat");
  EXPECT_EQ(host, "./no-such-dir/Thing.dat");
  // Set but empty is unset too: never the root of the host.
  setenv("GAME_PC_DIR", "", 1);
  EXPECT_EQ(std::string(win_path("\\etc\\passwd")), "./etc/passwd");
}

TEST_F(GuestPaths, EscapesAreRefused) {
  const char* const cases[] = {
      "..\\outside\\secret.txt",
      "C:\\Data\\..\\..\\outside\\secret.txt",
      "data/sub/../../../outside/secret.txt",
      "S:..\\Game\\Data\\SUB\\File.TXT",
      "Data\\Out\\secret.txt",   // link to a directory outside the installation
      "data\\out\\SECRET.TXT",   // the same, spelt in another case
      "Data\\Dangling\\x.txt",   // a dangling link could be created through
      "Data\\Out",
  };
  for (const char* guest : cases) {
    SCOPED_TRACE(guest);
    EXPECT_STREQ(win_path(guest), kRefusedPath);
    EXPECT_EQ(access(kRefusedPath, F_OK), -1);
  }
  // The refused path cannot be created either.
  EXPECT_EQ(mkdir(kRefusedPath, 0755), -1);
}

TEST_F(GuestPaths, ReadOnlyOpensTakeReplacementsInOrder) {
  setenv("VD_ASSETS", (g_root + "/assets").c_str(), 1);
  k32_set_generated_assets((g_root + "/generated").c_str());
  struct Case {
    const char* guest;
    int writing;
    std::string host;
    int replaced;
  } const cases[] = {
      // VD_ASSETS first (its tree is lower-case: the second attempt lower-cases the name).
      {"Data\\SUB\\File.TXT", 0, g_root + "/assets/data/sub/file.txt", 1},
      {"C:\\data\\sub\\file.txt", 0, g_root + "/assets/data/sub/file.txt", 1},
      // Not under VD_ASSETS: the generated tree.
      {"data\\sub\\other.bin", 0, g_root + "/generated/Data/SUB/Other.bin", 1},
      // Writing never takes a replacement.
      {"Data\\SUB\\File.TXT", 1, g_install + "/Data/SUB/File.TXT", 0},
      // A directory is no replacement; neither tree holds it as a file.
      {"Data\\SUB", 0, g_install + "/Data/SUB", 0},
      // A ".." never reaches a replacement tree.
      {"data\\..\\data\\sub\\file.txt", 0, kRefusedPath, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guest);
    EXPECT_EQ(k32_open_replaced(c.guest, c.writing), c.replaced);
    EXPECT_EQ(std::string(k32_open_path(c.guest, c.writing)), c.host);
  }
  k32_set_generated_assets(nullptr);
  EXPECT_EQ(std::string(k32_open_path("data\\sub\\other.bin", 0)), g_install + "/Data/SUB/Other.bin");
}

TEST_F(GuestPaths, ForgettingAListingLetsANewNameBeFound) {
  EXPECT_EQ(std::string(win_path("data\\sub\\Fresh.dat")), g_install + "/Data/SUB/Fresh.dat");  // lists SUB
  write_file(g_install + "/Data/SUB/FRESH.DAT", "x");
  // The cached listing does not know the new name yet.
  EXPECT_EQ(std::string(win_path("data\\sub\\fresh.dat")), g_install + "/Data/SUB/fresh.dat");
  host_dir_forget_for((g_install + "/Data/SUB/FRESH.DAT").c_str());
  EXPECT_EQ(std::string(win_path("data\\sub\\fresh.dat")), g_install + "/Data/SUB/FRESH.DAT");
  unlink((g_install + "/Data/SUB/FRESH.DAT").c_str());
  host_dir_clear();

  unsigned long listings = 0, hits = 0, misses = 0;
  host_dir_cache_stats(&listings, &hits, &misses);
  EXPECT_GT(listings, 0u);
  EXPECT_GT(hits, 0u);
  EXPECT_EQ(host_dir_lookup(g_install.c_str(), "data", 0), nullptr);
  EXPECT_STREQ(host_dir_lookup(g_install.c_str(), "dATa", 4), "Data");
  EXPECT_EQ(host_dir_lookup((g_root + "/missing").c_str(), "x", 1), nullptr);
}

TEST_F(GuestPaths, ResolutionIsAllOrNothing) {
  char buffer[kHostPathMax];
  snprintf(buffer, sizeof buffer, "%s/data/SUB/nothing", g_install.c_str());
  std::string before = buffer;
  EXPECT_EQ(resolve_case_insensitive(buffer, g_install.c_str()), 0);
  EXPECT_EQ(std::string(buffer), before);
  snprintf(buffer, sizeof buffer, "%s/data/sub/", g_install.c_str());
  EXPECT_EQ(resolve_case_insensitive(buffer, g_install.c_str()), 1);
  EXPECT_EQ(std::string(buffer), g_install + "/Data/SUB");
  char empty[kHostPathMax] = "";
  EXPECT_EQ(resolve_case_insensitive(empty, nullptr), 0);
}

TEST_F(GuestPaths, OpenNotesListFirstOpensReportReplacementsAndOpenTheGate) {
  setenv("VD_SHOT_AFTER_FILE", "sub\\FILE", 1);
  {
    k32test::LogCapture log;
    EXPECT_EQ(k32_file_gate_open(), 0);
    k32_open_note("data\\other.bin", 1, 0, "/x");
    EXPECT_EQ(k32_file_gate_open(), 0);
    k32_open_note("Data\\SUB\\file.txt", 1, 1, "/assets/file.txt");
    EXPECT_EQ(k32_file_gate_open(), 1);
    k32_open_note("Data\\SUB\\file.txt", 1, 1, "/assets/file.txt");  // reported once
    k32_open_note("missing.txt", 0, 0, "/missing.txt");
    EXPECT_EQ(log.count("assets: REPLACED \"Data\\SUB\\file.txt\" with /assets/file.txt"), 1);
    EXPECT_EQ(log.count("the scene gate is now OPEN"), 1);
  }

  std::vector<std::string> lines;
  {
    k32test::LogCapture log;
    k32_asset_report();
    lines = log.lines();
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("files: 4 open call(s) over 3 distinct name(s); 1 failed"), std::string::npos) << lines[0];
  unsetenv("VD_SHOT_AFTER_FILE");
  EXPECT_EQ(k32_file_gate_open(), 1);
}

TEST_F(GuestPaths, SHGetFolderPathAAnswersTheSaveDriveForUserFolders) {
  GuestCall g;
  struct Case {
    uint32_t folder;
    uint32_t hr;
    const char* text;
  } const cases[] = {
      {0x05, 0, "S:"}, {0x1A, 0, "S:"}, {0x801A, 0, "S:"}, {0x1C, 0, "S:"}, {0x23, 0, "S:"},
      {0x26, 0x80004005u, ""}, {0x00, 0x80004005u, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    uint32_t buf = g.str("garbage");
    g.call(imp_SHELL32_SHGetFolderPathA, {0, c.folder, 0, 0, buf});
    EXPECT_EQ(g.eax(), c.hr);
    EXPECT_EQ(g.esp_delta(), 24u);
    EXPECT_EQ(GuestCall::text(buf), c.text);
  }
  g.call(imp_SHELL32_SHGetFolderPathA, {0, 0x1A, 0, 0, 0});
  EXPECT_EQ(g.eax(), 0x80004005u);
  // What the guest was handed maps back onto the save directory.
  EXPECT_EQ(std::string(win_path("S:\\Saves\\slot1.sav")), g_save + "/Saves/Slot1.SAV");
  EXPECT_EQ(slurp(win_path("S:\\Saves\\slot1.sav")), "slot");
}

}  // namespace
