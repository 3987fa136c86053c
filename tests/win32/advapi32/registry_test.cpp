// The emulated registry: the ADVAPI32 entry points as the guest observes them (answer,
// ESP delta, memory written) and the file "registry.txt" across a restart of the store.
#include <dirent.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <vector>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "win32/kernel32/kernel32_test_support.h"
#include "win32/advapi32/advapi32.h"
#include "win32/advapi32/registry_store.h"

using k32test::GuestCall;
using k32test::LogCapture;
using namespace vd::native;

namespace {

// The predefined handle HKEY_CURRENT_USER of the Windows API. The store keeps the root as text
// instead, so paths handed to the store functions directly begin with "HKEY_CURRENT_USER\\".
constexpr uint32_t kHkcu = 0x80000001;

// Gives an empty string when the file is missing or cannot be opened, so a comparison with "" does
// not tell a missing file from an empty one.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Gives each test a temporary save directory and a freshly reset store. The store and the open key
// table live outside the fixture, so they are reset rather than rebuilt. The helpers go through
// the guest entry points and check the stack each call pops: 4 bytes of return address plus 4 for
// each argument. The tests then compare three views: the guest's answers, the store's records, and
// the files on the disk.
class Registry : public ::testing::Test {
 public:
  // The names in the save directory.
  std::vector<std::string> siblings() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
      closedir(d);
    }
    // readdir gives names in no fixed order; sorting lets tests compare against a literal list.
    std::sort(names.begin(), names.end());
    return names;
  }

 protected:
  // The path has to be set before restart(), which hands it to the store. A fatal failure here
  // keeps the test body from running.
  void SetUp() override {
    dir = fixture::make_temp_dir("vd_registry");
    ASSERT_FALSE(dir.empty());
    path = dir + "/registry.txt";
    restart();
  }
  void TearDown() override {
    // siblings() returns a copy of the names, so removing entries while looping over it does not
    // disturb the walk.
    for (const std::string& name : siblings()) {
      std::string p = dir + "/" + name;
      // Some tests leave a directory or a FIFO here. rmdir takes an empty directory and fails on
      // everything else, which unlink then removes.
      if (rmdir(p.c_str()) != 0) unlink(p.c_str());
    }
    rmdir(dir.c_str());
    advapi32_keys_reset_for_tests();
  }
  // A new run: the store is forgotten and reads the file again.
  void restart() {
    // Nothing is saved first, so what the next run sees is what earlier calls had already put on
    // the disk. The file is read at the store's first use, not here: a LogCapture made after
    // restart() still catches the load's warnings.
    advapi32_store_reset_for_tests(path.c_str());
    // Handles of the run before are void after this, so tests open their keys again. Numbering
    // starts over at kRegKeyHandleBase.
    advapi32_keys_reset_for_tests();
  }
  // Stores a REG_DWORD (type 4, 4 bytes) and returns the guest's EAX, so callers can expect a
  // refusal as well as success. A null name is passed on as guest pointer 0. Six arguments make 4
  // + 6 * 4 = 28 bytes popped.
  uint32_t set_dword(uint32_t key, const char* name, uint32_t value) {
    uint32_t data = c.alloc(4);
    GuestCall::put32(data, value);
    c.call(imp_ADVAPI32_RegSetValueExA, {key, name ? c.str(name) : 0, 0, 4, data, 4});
    EXPECT_EQ(c.esp_delta(), 28u);
    return c.eax();
  }
  uint32_t open(uint32_t root, const char* sub, uint32_t* handle) {
    uint32_t out = c.alloc(4);
    // The filler makes it visible that a failed open writes 0 to the handle instead of leaving the
    // guest's memory alone.
    GuestCall::put32(out, 0xCCCCCCCC);
    // 0x20019 is KEY_READ. Five arguments and the return address make 24 bytes.
    c.call(imp_ADVAPI32_RegOpenKeyExA, {root, c.str(sub), 0, 0x20019, out});
    EXPECT_EQ(c.esp_delta(), 24u);
    *handle = GuestCall::get32(out);
    return c.eax();
  }
  uint32_t create(uint32_t root, const char* sub, uint32_t* handle, uint32_t* disposition) {
    // One block of 8 bytes takes both results: the handle at out, the disposition at out + 4.
    uint32_t out = c.alloc(8);
    // 0xF003F is KEY_ALL_ACCESS. Nine arguments and the return address make 40 bytes.
    c.call(imp_ADVAPI32_RegCreateKeyExA, {root, c.str(sub), 0, 0, 0, 0xF003F, 0, out, out + 4});
    EXPECT_EQ(c.esp_delta(), 40u);
    *handle = GuestCall::get32(out);
    *disposition = GuestCall::get32(out + 4);
    return c.eax();
  }
  std::string dir, path;
  GuestCall c;
};

TEST_F(Registry, ValuesSurviveARestartAndTheFileHasTheDocumentedLines) {
  uint32_t key = 0, disposition = 0;
  ASSERT_EQ(create(kHkcu, "Software\\Vordo\\Video", &key, &disposition), 0u);
  // 1 is REG_CREATED_NEW_KEY: nothing was stored at or below this path yet.
  EXPECT_EQ(disposition, 1u);
  EXPECT_EQ(key, kRegKeyHandleBase);
  EXPECT_EQ(set_dword(key, "Width", 1), 0u);
  // The length of 3 given below counts the NUL, and the guest's bytes are stored as they come:
  // "hi" becomes 686900 in the file.
  uint32_t text = c.str("hi");
  // A name pointer of 0 sets the key's default value, which the file shows as an empty name
  // between two bars.
  c.call(imp_ADVAPI32_RegSetValueExA, {key, 0, 0, 1, text, 3});
  EXPECT_EQ(c.eax(), 0u);

  advapi32_report();  // the run's end folds the journal into the file
  std::string file = read_file(path);
  // Records stand in the order they were written. The first, named \x01 with no data, is the
  // marker that creating the key stored; it lets a key without values exist. Numbers are
  // little-endian bytes, so 1 is 01000000.
  EXPECT_EQ(file,
            "# vdnative registry. One value per line:\n#   <path>|<value name>|<type>|<hex bytes>\n"
            "# Delete this file to reset the game's stored settings.\n"
            "HKEY_CURRENT_USER\\Software\\Vordo\\Video|\x01|3|\n"
            "HKEY_CURRENT_USER\\Software\\Vordo\\Video|Width|4|01000000\n"
            "HKEY_CURRENT_USER\\Software\\Vordo\\Video||1|686900\n");
  EXPECT_EQ(siblings(), std::vector<std::string>{"registry.txt"}) << "no temporary file or journal is left behind";

  restart();
  uint32_t again = 0;
  ASSERT_EQ(open(kHkcu, "software\\VORDO\\video", &again), 0u) << "key paths ignore case";
  uint32_t type = c.alloc(4), data = c.alloc(8), size = c.alloc(4);
  // The size is both input and output: 8 bytes of room going in, the 4 bytes of the value coming
  // out.
  GuestCall::put32(size, 8);
  c.call(imp_ADVAPI32_RegQueryValueExA, {again, c.str("Width"), 0, type, data, size});
  EXPECT_EQ(c.eax(), 0u);
  EXPECT_EQ(c.esp_delta(), 28u);
  EXPECT_EQ(GuestCall::get32(type), 4u);
  EXPECT_EQ(GuestCall::get32(data), 1u);
  EXPECT_EQ(GuestCall::get32(size), 4u);
  c.call(imp_ADVAPI32_RegQueryValueExA, {again, c.str("width"), 0, type, data, size});
  EXPECT_EQ(c.eax(), kErrorFileNotFound) << "value names are case-sensitive";
}

TEST_F(Registry, OpeningAKeyWithNothingStoredAnswersNotFound) {
  uint32_t key = 0, disposition = 0;
  ASSERT_EQ(create(kHkcu, "Software\\Vordo", &key, &disposition), 0u);
  ASSERT_EQ(set_dword(key, "Sibling", 7), 0u);
  uint32_t h = 0;
  // Neither this key nor anything below it was ever written. A sibling value in the parent does
  // not make it exist.
  EXPECT_EQ(open(kHkcu, "Software\\Vordo\\Empty", &h), kErrorFileNotFound);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(open(kHkcu, "Software\\Vordo", &h), 0u);
  EXPECT_EQ(open(kHkcu, "Software", &h), 0u) << "a key exists when something is stored below it";
  // 0x80000004 is the predefined HKEY_PERFORMANCE_DATA. It is refused as a root, which is a
  // different answer from a key that is not found.
  EXPECT_EQ(open(0x80000004, "Software", &h), kErrorAccessDenied);
  ASSERT_EQ(create(kHkcu, "Software\\Vordo", &key, &disposition), 0u);
  // 2 is REG_OPENED_EXISTING_KEY.
  EXPECT_EQ(disposition, 2u);
}

// The marker record must stay out of the guest's enumeration, so index 0 is already past the end,
// yet it has to be enough for a later open to succeed.
TEST_F(Registry, ANewKeyHoldsOnlyAnInvisibleMarker) {
  uint32_t key = 0, disposition = 0;
  ASSERT_EQ(create(kHkcu, "Software\\New", &key, &disposition), 0u);
  uint32_t name = c.alloc(64), name_size = c.alloc(4);
  GuestCall::put32(name_size, 64);
  c.call(imp_ADVAPI32_RegEnumValueA, {key, 0, name, name_size, 0, 0, 0, 0});
  EXPECT_EQ(c.eax(), kErrorNoMoreItems);
  EXPECT_EQ(c.esp_delta(), 36u);
  uint32_t again = 0;
  EXPECT_EQ(open(kHkcu, "Software\\New", &again), 0u);
}

TEST_F(Registry, SizesAreCheckedAndBigValuesRefused) {
  uint32_t key = 0, disposition = 0;
  ASSERT_EQ(create(kHkcu, "Software\\Sizes", &key, &disposition), 0u);
  ASSERT_EQ(set_dword(key, "Four", 0x11223344), 0u);
  uint32_t data = c.alloc(4), size = c.alloc(4);
  GuestCall::put32(data, 0);
  // Claims 2 bytes of room for a 4-byte value. The call must report the size needed and copy no
  // part of the value, since a partial copy would look like data to the guest.
  GuestCall::put32(size, 2);
  c.call(imp_ADVAPI32_RegQueryValueExA, {key, c.str("Four"), 0, 0, data, size});
  EXPECT_EQ(c.eax(), kErrorMoreData);
  EXPECT_EQ(GuestCall::get32(size), 4u);
  EXPECT_EQ(GuestCall::get32(data), 0u) << "nothing copied";
  // A null data pointer asks for the size alone and succeeds; this is how a guest learns how much
  // to allocate.
  c.call(imp_ADVAPI32_RegQueryValueExA, {key, c.str("Four"), 0, 0, 0, size});
  EXPECT_EQ(c.eax(), 0u);
  EXPECT_EQ(GuestCall::get32(size), 4u);

  LogCapture log;
  uint32_t blob = c.alloc(520);
  // 513 is one byte over the limit and 512, tried below, is exactly on it. The block is 520 bytes,
  // so both sizes lie within allocated guest memory.
  c.call(imp_ADVAPI32_RegSetValueExA, {key, c.str("Big"), 0, 3, blob, 513});
  EXPECT_EQ(c.eax(), kErrorAccessDenied);
  EXPECT_EQ(log.count("is 513 bytes and this store holds 512 -- REFUSED"), 1);
  c.call(imp_ADVAPI32_RegQueryValueExA, {key, c.str("Big"), 0, 0, 0, size});
  EXPECT_EQ(c.eax(), kErrorFileNotFound) << "a refused value changes nothing";
  c.call(imp_ADVAPI32_RegSetValueExA, {key, c.str("Big"), 0, 3, blob, 512});
  EXPECT_EQ(c.eax(), 0u);
}

// Sub-keys are not records of their own: they are derived from the paths below the opened key, so
// one name reached through several records must be listed once.
TEST_F(Registry, EnumerationListsSubKeysAndValuesInStoreOrder) {
  uint32_t key = 0, disposition = 0;
  ASSERT_EQ(create(kHkcu, "Software\\Game\\Input", &key, &disposition), 0u);
  // Audio comes second although it sorts before Input, so a sorted listing would fail the check
  // below.
  ASSERT_EQ(create(kHkcu, "Software\\Game\\Audio", &key, &disposition), 0u);
  ASSERT_EQ(set_dword(key, "Volume", 9), 0u);
  ASSERT_EQ(set_dword(key, "Mute", 0), 0u);
  // Adds a deeper record under Input in another spelling. It must neither list Input twice nor
  // replace the spelling first stored, nor show Pad as a direct child of Game.
  ASSERT_EQ(create(kHkcu, "Software\\GAME\\input\\Pad", &key, &disposition), 0u);
  uint32_t game = 0;
  ASSERT_EQ(open(kHkcu, "Software\\Game", &game), 0u);
  uint32_t name = c.alloc(64), size = c.alloc(4);
  std::vector<std::string> subs;
  for (uint32_t i = 0;; ++i) {
    // Set again before each call because the call overwrites it with the name's length without the
    // NUL. After "Input" it would be 5, too small for that same name.
    GuestCall::put32(size, 64);
    c.call(imp_ADVAPI32_RegEnumKeyExA, {game, i, name, size, 0, 0, 0, 0});
    EXPECT_EQ(c.esp_delta(), 36u);
    if (c.eax() != 0) {
      EXPECT_EQ(c.eax(), kErrorNoMoreItems);
      break;
    }
    subs.push_back(GuestCall::text(name));
    EXPECT_EQ(GuestCall::get32(size), subs.back().size());
  }
  EXPECT_EQ(subs, (std::vector<std::string>{"Input", "Audio"}));
  GuestCall::put32(size, 5);  // "Input" needs 6 with its NUL
  c.call(imp_ADVAPI32_RegEnumKeyExA, {game, 0, name, size, 0, 0, 0, 0});
  EXPECT_EQ(c.eax(), kErrorMoreData);

  uint32_t audio = 0;
  ASSERT_EQ(open(kHkcu, "Software\\Game\\Audio", &audio), 0u);
  uint32_t type = c.alloc(4), data = c.alloc(8), data_size = c.alloc(4);
  GuestCall::put32(size, 64);
  GuestCall::put32(data_size, 8);
  // Index 1 is Mute: the indexes run over Volume and Mute, and the marker stored before them takes
  // no index.
  c.call(imp_ADVAPI32_RegEnumValueA, {audio, 1, name, size, 0, type, data, data_size});
  EXPECT_EQ(c.eax(), 0u);
  EXPECT_EQ(GuestCall::text(name), "Mute");
  EXPECT_EQ(GuestCall::get32(size), 4u);
  EXPECT_EQ(GuestCall::get32(type), 4u);
  EXPECT_EQ(GuestCall::get32(data_size), 4u);
  GuestCall::put32(size, 64);
  // Room enough for the name but 2 bytes for a 4-byte value, so the name part succeeds and the
  // data part does not.
  GuestCall::put32(data_size, 2);
  c.call(imp_ADVAPI32_RegEnumValueA, {audio, 0, name, size, 0, type, data, data_size});
  EXPECT_EQ(c.eax(), kErrorMoreData);
  EXPECT_EQ(GuestCall::text(name), "Volume") << "the name is written before the data check";
  c.call(imp_ADVAPI32_RegEnumValueA, {audio, 2, name, size, 0, type, data, data_size});
  EXPECT_EQ(c.eax(), kErrorNoMoreItems);
}

TEST_F(Registry, QueryValueReadsTheDefaultValueOfASubKey) {
  uint32_t key = 0, disposition = 0;
  ASSERT_EQ(create(kHkcu, "Software\\Q", &key, &disposition), 0u);
  uint32_t text = c.str("def");
  // An empty name sets the default value here, the one RegQueryValueA reads; that call has no
  // argument for a value name.
  c.call(imp_ADVAPI32_RegSetValueExA, {key, c.str(""), 0, 1, text, 4});
  uint32_t data = c.alloc(16), size = c.alloc(4);
  GuestCall::put32(size, 16);
  // A leading slash and a trailing backslash are ignored when the sub-key's path is joined to the
  // root.
  c.call(imp_ADVAPI32_RegQueryValueA, {kHkcu, c.str("/Software\\Q\\"), data, size});
  EXPECT_EQ(c.eax(), 0u);
  EXPECT_EQ(c.esp_delta(), 20u);
  EXPECT_EQ(GuestCall::text(data), "def");
  GuestCall::put32(size, 16);
  c.call(imp_ADVAPI32_RegQueryValueA, {kHkcu, c.str("Software\\Missing"), data, size});
  EXPECT_EQ(c.eax(), kErrorFileNotFound);
  // A missing key also sets the size to 0, so a guest that ignores the error sees no data rather
  // than its old buffer size.
  EXPECT_EQ(GuestCall::get32(size), 0u);
}

TEST_F(Registry, CloseKeyAnswersSuccessForAnyKeyAndFreesOpenOnes) {
  uint32_t key = 0, disposition = 0;
  ASSERT_EQ(create(kHkcu, "Software\\C", &key, &disposition), 0u);
  EXPECT_EQ(advapi32_open_key_count(), 1);
  // Covers an open handle, a predefined root, a number that was never a handle, and the first
  // handle again after it was closed. Only the first of these has an entry to free.
  for (uint32_t k : {key, kHkcu, 0x12345678u, key}) {
    c.call(imp_ADVAPI32_RegCloseKey, {k});
    EXPECT_EQ(c.eax(), 0u);
    EXPECT_EQ(c.esp_delta(), 8u);
  }
  EXPECT_EQ(advapi32_open_key_count(), 0);
  c.call(imp_ADVAPI32_RegQueryValueExA, {key, 0, 0, 0, 0, 0});
  EXPECT_EQ(c.eax(), kErrorAccessDenied) << "a closed handle names no key";
}

TEST_F(Registry, TheOpenKeyTableGrowsAndSaysSoOnce) {
  LogCapture log;
  uint32_t key = 0, disposition = 0;
  // Each create gives a new handle even for the same path, so 70 calls give the base up to the
  // base + 69. Growing past 32 must not repeat the warning for each further key.
  for (int i = 0; i < 70; ++i) ASSERT_EQ(create(kHkcu, "Software\\Leak", &key, &disposition), 0u);
  EXPECT_EQ(key, kRegKeyHandleBase + 69);
  EXPECT_EQ(log.count("more than 32 registry keys are open at once"), 1);
}

TEST_F(Registry, LoadingSkipsCommentsShortLinesAndStopsDataAtAnIncompletePair) {
  {
    // The enclosing block closes the stream, which flushes it, before the store reads the file.
    // The comment and the empty line are not counted as faulty; the line short of separators and
    // the 3000-character name are, which gives the 2 in the warning. "0102f" yields the bytes 01
    // and 02, and the lone f ends the data.
    std::ofstream f(path, std::ios::binary);
    f << "# comment\n\nHKEY_CURRENT_USER\\A|two bars only\n"
      << "HKEY_CURRENT_USER\\A|odd|3|0102f\r\n"
      << "HKEY_CURRENT_USER\\A|odd|3|ff\n"
      << "HKEY_CURRENT_USER\\A|" << std::string(3000, 'x') << "|3|00\n"
      << "HKEY_CURRENT_USER\\A|s|1|6869\n";
  }
  restart();
  LogCapture log;
  char text[8];
  // This first use is what loads the file, so the warning lands in the log made above. The path in
  // lower case matches here too.
  EXPECT_EQ(advapi32_host_get_string("hkey_current_user\\a", "s", text, sizeof text), 1);
  EXPECT_EQ(log.count("[vd:warn] advapi32: \"" + path + "\" has 2 line(s) that hold no value (fewer than three '|', or "
                      "longer than 2047 characters); they are ignored, and the next save drops them."),
            1)
      << log.text();
  EXPECT_STREQ(text, "hi");
  // "hi" takes 3 bytes with its NUL, so a buffer of 2 is refused rather than given a shortened
  // text.
  EXPECT_EQ(advapi32_host_get_string("HKEY_CURRENT_USER\\A", "s", text, 2), 0) << "needs room for the NUL";
  EXPECT_EQ(advapi32_host_get_string("HKEY_CURRENT_USER\\A", "odd", text, sizeof text), 0) << "not a text value";
  const RegValue* odd = advapi32_store_find("HKEY_CURRENT_USER\\A", "odd");
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->length, 2u) << "the first of two duplicates, cut at the incomplete pair";
  EXPECT_EQ(odd->data[1], 0x02);
  int records = 0;
  // Both "odd" lines are kept as records along with "s", which makes 3. Lookup answers with the
  // first match, so the later duplicate is never the one found.
  for (size_t i = 0; i < advapi32_store_size(); ++i) records += advapi32_store_at(i)->in_use;
  EXPECT_EQ(records, 3) << "the over-long line and the two-bar line are skipped";
  // Rewrites the file from the records in memory; lines that gave no record have nothing to be
  // written from.
  advapi32_report();
  std::string file = read_file(path);
  EXPECT_EQ(file.find("two bars only"), std::string::npos) << file;
  EXPECT_EQ(file.find("xxxxxxxxxx"), std::string::npos) << file;
  EXPECT_NE(file.find("HKEY_CURRENT_USER\\A|s|1|6869\n"), std::string::npos) << file;
  restart();
  LogCapture again;
  EXPECT_EQ(advapi32_host_get_string("HKEY_CURRENT_USER\\A", "s", text, sizeof text), 1);
  EXPECT_EQ(again.count("hold no value"), 0) << "said once: the save dropped them";
}

TEST_F(Registry, HostStringsAreStoredWithoutTheirNulAndSavedAtOnce) {
  EXPECT_EQ(advapi32_host_set_string("HKEY_CURRENT_USER\\Software\\Vordo", "Mode", "1280x720"), 1);
  restart();  // as after a run that was killed: the journal has it
  char text[16];
  EXPECT_EQ(advapi32_host_get_string("HKEY_CURRENT_USER\\Software\\Vordo", "Mode", text, sizeof text), 1);
  EXPECT_STREQ(text, "1280x720");
  // No report has run: the load behind the read above has moved the journal's record into
  // registry.txt. The 8 bytes 31 32 38 30 78 37 32 30 are "1280x720" with no 00 at the end.
  EXPECT_NE(read_file(path).find("HKEY_CURRENT_USER\\Software\\Vordo|Mode|1|3132383078373230\n"), std::string::npos)
      << read_file(path);
  // 512 characters are refused for a host string, though RegSetValueExA takes 512 bytes of data.
  std::string big(512, 'a');
  LogCapture log;
  EXPECT_EQ(advapi32_host_set_string("HKEY_CURRENT_USER\\X", "Big", big.c_str()), 0);
  EXPECT_EQ(log.count("host publication of \"HKEY_CURRENT_USER\\X|Big\" is 512 bytes"), 1);
}

TEST_F(Registry, AnUnwritableFileIsReportedAndRetriedAtTheNextChange) {
  // Only the store moves to this path. The fixture's own path is unchanged, so TearDown still
  // cleans the temporary directory.
  advapi32_store_reset_for_tests("/nonexistent-dir/registry.txt");
  LogCapture log;
  EXPECT_EQ(advapi32_host_set_string("HKEY_CURRENT_USER\\X", "a", "1"), 0) << "the write failed, and says so";
  EXPECT_EQ(advapi32_host_set_string("HKEY_CURRENT_USER\\X", "b", "2"), 0);
  EXPECT_EQ(log.count("cannot write \"HKEY_CURRENT_USER\\X|a\" to \"/nonexistent-dir/registry.journal\" (No such file or "
                      "directory) -- the call fails with error 3 and the value is NOT stored"),
            1)
      << log.text();
  EXPECT_EQ(log.count("cannot write \"HKEY_CURRENT_USER\\X|b\""), 1) << "tried again at the next change";
  char text[8];
  // The value is not kept in memory either: an answer of 1 here would promise the caller something
  // that the next run does not have.
  EXPECT_EQ(advapi32_host_get_string("HKEY_CURRENT_USER\\X", "a", text, sizeof text), 0) << "a failed write changes nothing";
}

TEST_F(Registry, NamesTheFileCannotHoldAreRefusedAndChangeNothing) {
  uint32_t key = 0, disposition = 0;
  ASSERT_EQ(create(kHkcu, "Software\\Names", &key, &disposition), 0u);
  const std::string before = read_file(path);
  struct Case {
    const char* why;
    std::string name;
    const char* said;  // the warn line's reason
  };
  // kRegValueNameMax counts the NUL, so a name of 96 characters is one too long and 95 fit. Names
  // go into the file as plain text, unlike data, which is hexadecimal. Written as it is, the last
  // name would end its own line and start another that reads as a value called "evil". Line ends
  // appear as blanks in the warning, so it stays on one line.
  const Case cases[] = {
      {"longer than the store holds", std::string(kRegValueNameMax, 'n'), "is 96 characters and the store holds 95"},
      {"the field separator", "a|b", "\"a|b\" holds a '|', the separator of the store's lines"},
      {"a carriage return", "a\rb", "\"a b\" holds a line end"},
      {"a line feed that would inject a line", "x\nHKEY_CURRENT_USER\\Software\\Names|evil|4|01000000", "holds a line end"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    LogCapture log;
    EXPECT_EQ(set_dword(key, k.name.c_str(), 5), kErrorInvalidParameter);
    EXPECT_EQ(log.count("[vd:warn] advapi32: RegSetValueExA: the value name"), 1) << log.text();
    EXPECT_EQ(log.count(k.said), 1) << log.text();
    EXPECT_EQ(log.count("refused with ERROR_INVALID_PARAMETER"), 1) << log.text();
    // Null data and size pointers ask just whether the value exists.
    c.call(imp_ADVAPI32_RegQueryValueExA, {key, c.str(k.name.c_str()), 0, 0, 0, 0});
    EXPECT_EQ(c.eax(), kErrorFileNotFound);
  }
  EXPECT_EQ(read_file(path), before) << "nothing was written";
  // The longest name the store holds is kept whole.
  std::string longest(kRegValueNameMax - 1, 'n');
  EXPECT_EQ(set_dword(key, longest.c_str(), 5), 0u);
  restart();
  // The restart made the old handle void, so the key is opened again before the query.
  ASSERT_EQ(open(kHkcu, "Software\\Names", &key), 0u);
  uint32_t data = c.alloc(4);
  // With a null size pointer the value is still copied, so there is no check against the room the
  // guest has.
  c.call(imp_ADVAPI32_RegQueryValueExA, {key, c.str(longest.c_str()), 0, 0, data, 0});
  EXPECT_EQ(c.eax(), 0u);
  EXPECT_EQ(GuestCall::get32(data), 5u);
  // Key paths too.
  uint32_t bad = 0;
  LogCapture log;
  EXPECT_EQ(create(kHkcu, "Software\\Pipe|Key", &bad, &disposition), kErrorInvalidParameter);
  EXPECT_EQ(log.count("RegCreateKeyExA: the key path \"HKEY_CURRENT_USER\\Software\\Pipe|Key\" holds a '|'"), 1)
      << log.text();
  // The limit applies to the whole path with its root: "HKEY_CURRENT_USER\\" is 18 characters,
  // "Software\\" 9, and the 256 k's bring it to the 283 in the warning.
  EXPECT_EQ(create(kHkcu, ("Software\\" + std::string(kRegKeyPathMax, 'k')).c_str(), &bad, &disposition),
            kErrorInvalidParameter);
  EXPECT_EQ(log.count("the key path \"HKEY_CURRENT_USER\\Software\\kkk"), 1) << log.text();
  EXPECT_EQ(log.count("...\" is 283 characters and the store holds 255 -- refused with ERROR_INVALID_PARAMETER"), 1)
      << log.text();
  // Each of the two line-end characters becomes one blank in the message, hence the two spaces
  // before "End".
  EXPECT_EQ(create(kHkcu, "Software\\Line\r\nEnd", &bad, &disposition), kErrorInvalidParameter);
  EXPECT_EQ(log.count("RegCreateKeyExA: the key path \"HKEY_CURRENT_USER\\Software\\Line  End\" holds a line end"), 1)
      << log.text();
  EXPECT_EQ(log.count("[vd:warn]"), 3) << "one warn line per refusal: " << log.text();
  // Opening a path that could never be stored is an ordinary miss and adds no refusal of its own.
  EXPECT_EQ(open(kHkcu, "Software\\Pipe|Key", &bad), kErrorFileNotFound);
}

TEST_F(Registry, TextWithLineEndsAndSeparatorsReadsBackExactly) {
  uint32_t key = 0, disposition = 0;
  ASSERT_EQ(create(kHkcu, "Software\\Text", &key, &disposition), 0u);
  // 7 for "one|two", 2 for the line end, 5 for "three", 1 for the line feed, 1 for the NUL inside,
  // 4 for "four" and the literal's closing NUL make 21. The explicit length is needed because a
  // plain C string would stop at the inner NUL.
  const std::string text("one|two\r\nthree\n\0four", 21);
  uint32_t data = c.alloc(32);
  memcpy(g_guest_memory_base + data, text.data(), text.size());
  c.call(imp_ADVAPI32_RegSetValueExA, {key, c.str("Text"), 0, 1, data, uint32_t(text.size())});
  ASSERT_EQ(c.eax(), 0u);
  // Without a report before it, the text comes back by way of the journal, so the journal's
  // encoding is tested here as well.
  restart();
  ASSERT_EQ(open(kHkcu, "Software\\Text", &key), 0u);
  uint32_t out = c.alloc(32), size = c.alloc(4);
  GuestCall::put32(size, 32);
  c.call(imp_ADVAPI32_RegQueryValueExA, {key, c.str("Text"), 0, 0, out, size});
  ASSERT_EQ(c.eax(), 0u);
  ASSERT_EQ(GuestCall::get32(size), text.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(g_guest_memory_base + out), text.size()), text);
  int records = 0;
  for (size_t i = 0; i < advapi32_store_size(); ++i) records += advapi32_store_at(i)->in_use;
  // A bar or line end leaking from the data into the file would show up as extra records.
  EXPECT_EQ(records, 2) << "the key marker and the one value: nothing was injected";
}

TEST_F(Registry, SavesUseATemporaryOfTheirOwn) {
  // Another run's temporary under the old fixed name is neither used nor disturbed.
  ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0700), 0);
  EXPECT_EQ(advapi32_host_set_string("HKEY_CURRENT_USER\\X", "a", "1"), 1);
  advapi32_report();
  EXPECT_NE(read_file(path).find("HKEY_CURRENT_USER\\X|a|1|31\n"), std::string::npos) << read_file(path);
  EXPECT_EQ(siblings(), (std::vector<std::string>{"registry.txt", "registry.txt.tmp"}));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The file the fold leaves in place is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Registry, TwoRunsSavingAtOnceLeaveOneWholeVersion) {
  // Two processes rewrite the same file as fast as they can; every version read back at
  // any moment is one whole file, never a torn mixture.
  constexpr int kRounds = 200;
  // Both processes start from the same store state and path; from here on they share nothing but
  // the files.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  const char* mine = child == 0 ? "child" : "parent";
  std::string torn;
  for (int i = 0; i < kRounds; ++i) {
    advapi32_host_set_string("HKEY_CURRENT_USER\\Race", "who", (std::string(mine) + std::string(300, 'x')).c_str());
    advapi32_store_save();  // the fold of the file, as at exit
    std::string now = read_file(path);
    // A whole file has 4 lines: three of header and the one value, which each write replaces. A
    // missing file reads as 0 lines and would count as torn too, so the new version has to take
    // the old one's place in a single step.
    size_t lines = std::count(now.begin(), now.end(), '\n');
    if (lines != 4 && torn.empty()) torn = now;
  }
  // _exit keeps the child out of the rest of the test and out of TearDown, which would delete the
  // directory under the parent.
  if (child == 0) _exit(torn.empty() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other run read a torn file";
  EXPECT_EQ(torn, "") << "a torn file";
  advapi32_report();
  EXPECT_EQ(siblings(), std::vector<std::string>{"registry.txt"});
}

TEST_F(Registry, EveryReturnedWriteSurvivesKillNine) {
  // A child writes values and, after each call returns, tells the parent which over a
  // pipe; the parent kills it once it has heard of a number of writes that changes from
  // round to round (the kill then lands wherever the child has got to). After every kill
  // the store loads whole and holds every value the child was told was written, and the
  // overwritten counter its last reported value or the one write in flight after it.
  constexpr int kKills = 60;
  uint32_t next = 0;  // the next value number to write
  std::vector<uint32_t> reported;
  uint32_t last_counter = 0;
  int killed = 0;
  for (int round = 0; round < kKills; ++round) {
    int pipe_fd[2];
    ASSERT_EQ(pipe(pipe_fd), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipe_fd[0]);
      // The child inherits the parent's store in memory; dropping it makes the child begin from
      // what is on the disk, as a real new run does.
      restart();
      uint32_t key = 0, disposition = 0;
      // The separate exit codes show up in the status printed below when a child ends before it is
      // killed.
      if (create(kHkcu, "Software\\Kill", &key, &disposition) != 0) _exit(2);
      for (uint32_t i = next;; ++i) {
        if (set_dword(key, ("v" + std::to_string(i)).c_str(), i) != 0) _exit(3);
        // The counter is overwritten each time, after the new value and before the report. A
        // reported number therefore means that both writes had returned.
        if (set_dword(key, "counter", i) != 0) _exit(4);
        if (write(pipe_fd[1], &i, sizeof i) != sizeof i) _exit(5);
      }
    }
    // The parent's copy of the write end has to go: with it open, the read that drains the pipe
    // after the kill would wait forever instead of reaching the end.
    close(pipe_fd[1]);
    // Gives 1, 8, 15, 22, 6 and so on. As 7 and 23 share no factor, 23 rounds go through each
    // number from 1 to 23 once.
    const int heard_before_kill = 1 + (round * 7) % 23;
    uint32_t got = 0;
    for (int heard = 0; heard < heard_before_kill && read(pipe_fd[0], &got, sizeof got) == sizeof got; ++heard)
      reported.push_back(got);
    // The child may have reported more between the last read and the kill. Those numbers are still
    // in the pipe and are collected after the wait, because they too were promised as written.
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    while (read(pipe_fd[0], &got, sizeof got) == sizeof got) reported.push_back(got);
    close(pipe_fd[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended on its own: " << status;
    ++killed;
    if (!reported.empty()) {
      last_counter = reported.back();
      next = reported.back() + 1;
    }
    // The store as the next run finds it.
    restart();
    LogCapture log;
    advapi32_store_load();
    EXPECT_EQ(log.count("hold no value"), 0) << "the file is never torn: " << log.text();
    // Checks the numbers from all rounds so far, so a value lost by a later load or fold is
    // noticed as well.
    for (uint32_t i : reported) {
      const RegValue* v = advapi32_store_find("HKEY_CURRENT_USER\\Software\\Kill", ("v" + std::to_string(i)).c_str());
      ASSERT_NE(v, nullptr) << "round " << round << ": value " << i << " was reported written and is gone";
      uint32_t data = 0;
      memcpy(&data, v->data, 4);
      ASSERT_EQ(data, i);
    }
    if (!reported.empty()) {
      const RegValue* counter = advapi32_store_find("HKEY_CURRENT_USER\\Software\\Kill", "counter");
      ASSERT_NE(counter, nullptr);
      uint32_t data = 0;
      memcpy(&data, counter->data, 4);
      EXPECT_GE(data, last_counter) << "round " << round;
      // The child may have overwritten the counter with the next number and been killed before
      // reporting it. With 41 as the last report, 41 and 42 are both right.
      EXPECT_LE(data, last_counter + 1) << "round " << round << ": at most the one write in flight";
    }
    next += 2;  // a write in flight at the kill may have landed: never reuse its number
  }
  EXPECT_GE(killed, 50);
  EXPECT_GT(reported.size(), 100u) << "the children got some writing done";
  std::cerr << killed << " kills, " << reported.size() << " reported writes survived\n";
}

TEST_F(Registry, ACutOrDamagedJournalRecordIsDroppedAndTheRestRead) {
  uint32_t key = 0, disposition = 0;
  ASSERT_EQ(create(kHkcu, "Software\\J", &key, &disposition), 0u);
  ASSERT_EQ(set_dword(key, "a", 1), 0u);
  ASSERT_EQ(set_dword(key, "b", 2), 0u);
  ASSERT_EQ(set_dword(key, "c", 3), 0u);
  std::string journal = dir + "/registry.journal";
  std::string text = read_file(journal);
  // One record for the key's marker and one for each of the three values.
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
  // Damage the record of b (one hexadecimal digit of its data) and cut the last one short.
  size_t b = text.find("|b|4|");
  ASSERT_NE(b, std::string::npos);
  // "|b|4|" is 5 characters long, so b + 5 is the first digit of the data: 02000000 becomes
  // 12000000. The line is still well formed, so it can be rejected only by checking the record's
  // contents, not by parsing it.
  text[b + 5] = text[b + 5] == '0' ? '1' : '0';
  // Takes off the line end and the four characters before it.
  text.resize(text.size() - 5);
  std::ofstream(journal, std::ios::binary | std::ios::trunc) << text;
  restart();
  LogCapture log;
  advapi32_store_load();
  EXPECT_EQ(log.count("2 record(s) of the registry journal \"" + journal + "\" are cut short or damaged"), 1)
      << log.text();
  EXPECT_NE(advapi32_store_find("HKEY_CURRENT_USER\\Software\\J", "a"), nullptr);
  EXPECT_EQ(advapi32_store_find("HKEY_CURRENT_USER\\Software\\J", "b"), nullptr);
  EXPECT_EQ(advapi32_store_find("HKEY_CURRENT_USER\\Software\\J", "c"), nullptr);
  // The sound records are in registry.txt before the journal is emptied, so dropping the damaged
  // ones costs no good value.
  EXPECT_NE(read_file(path).find("HKEY_CURRENT_USER\\Software\\J|a|4|01000000\n"), std::string::npos)
      << "folded into the file at load";
  EXPECT_EQ(read_file(journal), "") << "and the journal starts again";
}

TEST_F(Registry, AJournalKeptAfterAFailedFoldStaysReadableBehindACutRecord) {
  // registry.txt cannot be replaced (a directory holds its name): the journal keeps
  // everything, and a record written after a cut one is still read.
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  std::string journal = dir + "/registry.journal";
  // As there is no line end, a record simply appended would continue this line and be lost with
  // it. The next write has to begin on a line of its own.
  std::ofstream(journal, std::ios::binary) << "0123abcd HKEY_CURRENT_USER\\Cut|x|4|0100";  // no line end
  restart();
  LogCapture log;
  // Answers 1 although the fold fails, because the journal alone is enough to keep the value for
  // the next run.
  EXPECT_EQ(advapi32_host_set_string("HKEY_CURRENT_USER\\After", "v", "kept"), 1);
  EXPECT_EQ(log.count("cannot rewrite \"" + path + "\""), 1) << log.text();
  restart();
  char text[8];
  EXPECT_EQ(advapi32_host_get_string("HKEY_CURRENT_USER\\After", "v", text, sizeof text), 1) << read_file(journal);
  EXPECT_STREQ(text, "kept");
  LogCapture report;
  advapi32_report();
  EXPECT_EQ(report.count("value(s) now stored in " + path + " and its journal " + journal), 1) << report.text();
  rmdir(path.c_str());
}

TEST_F(Registry, TheJournalIsFoldedInAsItGrows) {
  uint32_t key = 0, disposition = 0;
  ASSERT_EQ(create(kHkcu, "Software\\Grow", &key, &disposition), 0u);
  // 3000 overwrites and the key's marker are 3001 records. Fewer than 1100 may remain in the
  // journal, so at least 1902 of them must have been folded while the writes went on.
  for (uint32_t i = 0; i < 3000; ++i) ASSERT_EQ(set_dword(key, "same", i), 0u);
  std::string journal = read_file(dir + "/registry.journal");
  EXPECT_LT(std::count(journal.begin(), journal.end(), '\n'), 1100) << "folded, not grown without bound";
  // No report or restart has run yet, so the value can have reached the file only through a fold
  // during the writes.
  EXPECT_NE(read_file(path).find("|same|4|"), std::string::npos);
  restart();
  advapi32_store_load();
  const RegValue* v = advapi32_store_find("HKEY_CURRENT_USER\\Software\\Grow", "same");
  ASSERT_NE(v, nullptr);
  uint32_t data = 0;
  memcpy(&data, v->data, 4);
  // The last of 0 to 2999. An older journal record applied over a newer folded one would show up
  // here.
  EXPECT_EQ(data, 2999u);
}

// The two ways a save directory's disk is made full: a 64 KiB file system of its own (a
// tmpfs in a private mount namespace, where one can be mounted), and files that may not
// grow past 64 KiB (a file-size limit), which every machine allows.
enum class FullDisk { tmpfs, file_size_limit };
// Must stay apart from the codes the bodies return (1 to 13) and from 90, or a failed check on the
// tmpfs would be taken for a machine that cannot mount one.
constexpr int kNotMountable = 77;

// Runs `body` in a child whose save directory is full in the given way. The child's exit
// status is the verdict; its standard error says which check failed. A tmpfs that cannot
// be mounted here is said and passed over.
void with_a_full_disk(const std::string& dir, FullDisk kind, const std::function<int(FullDisk)>& body) {
  // The mount namespace, the ignored signal and the size limit all belong to the child and end
  // with it, so the test process keeps its normal disk.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (kind == FullDisk::tmpfs) {
      // The order matters: first a namespace of its own, then private propagation, so that the
      // mount does not spread back to the outside, and then the small tmpfs over the save
      // directory.
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
        _exit(kNotMountable);
    } else {
      // By default SIGXFSZ kills a process that writes past its limit. Ignored, it lets the write
      // fail with EFBIG, which the store can report.
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {64 * 1024, 64 * 1024};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(90);
    }
    _exit(body(kind));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (kind == FullDisk::tmpfs && WEXITSTATUS(status) == kNotMountable) {
    std::cerr << "no tmpfs can be mounted here: the full disk is tried as a file-size limit only\n";
    return;
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << (kind == FullDisk::tmpfs ? "on a full tmpfs" : "under a file-size limit")
                                    << ": the check that failed (see its line above)";
}

// Returns from the body with a code of its own. gtest failures recorded in the child never reach
// the parent, so the exit status has to carry the verdict; the code and the condition go to
// standard error.
#define CHECK_OR_EXIT(cond, code)                                   \
  do {                                                              \
    if (!(cond)) {                                                  \
      fprintf(stderr, "check %d failed: %s\n", code, #cond);       \
      return code;                                                  \
    }                                                               \
  } while (0)

TEST_F(Registry, AFullDiskFailsTheWriteWithItsErrorAndTheReportSaysWhatWasLost) {
  // The tmpfs vanishes with its child, so the second round finds the real directory still empty.
  for (FullDisk kind : {FullDisk::tmpfs, FullDisk::file_size_limit}) {
    with_a_full_disk(dir, kind, [&](FullDisk full) {
      restart();
      LogCapture log;
      uint32_t key = 0, disposition = 0;
      CHECK_OR_EXIT(create(kHkcu, "Software\\Full", &key, &disposition) == 0, 1);
      uint32_t blob = c.alloc(512);
      memset(g_guest_memory_base + blob, 0x5A, 512);
      uint32_t refused_with = 0;
      int stored = 0;
      // 512 bytes are 1024 hexadecimal digits, so 200 records come to more than 200 KiB and must
      // run into the 64 KiB limit.
      for (int i = 0; i < 200 && refused_with == 0; ++i) {
        c.call(imp_ADVAPI32_RegSetValueExA, {key, c.str("blob" + std::to_string(i)), 0, 3, blob, 512});
        if (c.eax() == 0) ++stored;
        else refused_with = c.eax();
      }
      fprintf(stderr, "%d values stored before the disk refused one with %u\n", stored, refused_with);
      CHECK_OR_EXIT(stored > 0, 2);
      // The two kinds fail with different system errors, ENOSPC and EFBIG, and the guest must be
      // able to tell them apart.
      CHECK_OR_EXIT(refused_with == (full == FullDisk::tmpfs ? 112u : 223u), 3);  // ERROR_DISK_FULL / ERROR_FILE_TOO_LARGE
      // The loop stops at the first refusal, so the number stored is also the number of the
      // refused blob: with blob0 to blob2 stored, blob3 is the lost one.
      std::string lost = "blob" + std::to_string(stored);
      c.call(imp_ADVAPI32_RegQueryValueExA, {key, c.str(lost), 0, 0, 0, 0});
      CHECK_OR_EXIT(c.eax() == kErrorFileNotFound, 4);  // a refused write changes nothing
      // An existing value rewritten on the full disk keeps its old contents.
      uint32_t small = c.alloc(4);
      GuestCall::put32(small, 7);
      c.call(imp_ADVAPI32_RegSetValueExA, {key, c.str("blob0"), 0, 4, small, 4});
      uint32_t second = c.eax();
      const RegValue* kept = advapi32_store_find("HKEY_CURRENT_USER\\Software\\Full", "blob0");
      CHECK_OR_EXIT(kept != nullptr, 5);
      // This record is far shorter than a blob's and may still fit in the space left, so success
      // is allowed. If it is refused, it must be with the same error, and the old 512 bytes of
      // type 3 must still be there.
      CHECK_OR_EXIT(second == 0 || (second == refused_with && kept->type == 3 && kept->length == 512), 6);
      CHECK_OR_EXIT(log.count("cannot write \"HKEY_CURRENT_USER\\Software\\Full|" + lost + "\"") == 1, 7);
      // From here on the log holds the report alone, so the counts below are not met by the
      // warnings of the calls before.
      log.clear();
      advapi32_report();
      fprintf(stderr, "%s", log.text().c_str());
      CHECK_OR_EXIT(log.count("were refused by the disk") == 1, 8);
      CHECK_OR_EXIT(log.count("LOST (not stored, their earlier values kept): HKEY_CURRENT_USER\\Software\\Full|" + lost) ==
                        1,
                    9);
      // "now stored" is how the report ends when all went well; after a loss it must say "kept in"
      // instead. The count is of values, so neither the key's marker nor the rewrite of blob0 adds
      // to it.
      CHECK_OR_EXIT(log.count("now stored") == 0, 12);
      CHECK_OR_EXIT(log.count(std::to_string(stored) + " value(s) kept in") == 1, 13);
      // What the calls said was stored is what the next run finds.
      restart();
      advapi32_store_load();
      for (int i = 0; i < stored; ++i)
        CHECK_OR_EXIT(advapi32_store_find("HKEY_CURRENT_USER\\Software\\Full", ("blob" + std::to_string(i)).c_str()), 10);
      CHECK_OR_EXIT(!advapi32_store_find("HKEY_CURRENT_USER\\Software\\Full", lost.c_str()), 11);
      return 0;
    });
  }
}

TEST_F(Registry, AKeyThatCannotBeWrittenIsNotMade) {
  for (FullDisk kind : {FullDisk::tmpfs, FullDisk::file_size_limit}) {
    with_a_full_disk(dir, kind, [&](FullDisk) {
      restart();
      // Fill the disk first.
      uint32_t key = 0, disposition = 0;
      CHECK_OR_EXIT(create(kHkcu, "Software\\Fill", &key, &disposition) == 0, 1);
      uint32_t blob = c.alloc(512);
      for (int i = 0; i < 200; ++i) {
        c.call(imp_ADVAPI32_RegSetValueExA, {key, c.str("blob" + std::to_string(i)), 0, 3, blob, 512});
        if (c.eax() != 0) break;
      }
      // A key marker is a short record; fill the last bytes with them until one fails.
      uint32_t answer = 0;
      uint32_t handle = 0xCCCCCCCC;
      std::string name;
      // A blob's record is over 1 KiB and a marker's a little over 200 bytes, so some markers may
      // still fit where a blob did not. Each name is new, since an existing key would need no new
      // marker. The longest path has 17 + 1 + 8 + 1 + 4 + 200 = 231 characters, under the limit of
      // 255, so its length is not what gets a create refused.
      for (int i = 0; i < 400 && answer == 0; ++i) {
        name = "Software\\K" + std::to_string(i) + std::string(200, 'k');
        answer = create(kHkcu, name.c_str(), &handle, &disposition);
      }
      CHECK_OR_EXIT(answer != 0, 2);
      CHECK_OR_EXIT(handle == 0, 3);
      // The name is still that of the create that failed. The key must not exist in memory either,
      // or the guest could use a key that the next run does not have.
      CHECK_OR_EXIT(!advapi32_key_exists(("HKEY_CURRENT_USER\\" + name).c_str()), 4);
      return 0;
    });
  }
}

TEST_F(Registry, AFifoInTheFilesPlaceIsNotOpened) {
  // Opening a FIFO for reading normally blocks until a writer comes, so the store has to see what
  // kind of file it is without waiting on it.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  restart();
  LogCapture log;
  char text[8];
  EXPECT_EQ(advapi32_host_get_string("HKEY_CURRENT_USER\\X", "a", text, sizeof text), 0) << "no hang, an empty store";
  EXPECT_EQ(log.count("is not read (not a regular file); the registry starts empty"), 1) << log.text();
}

TEST_F(Registry, TheTableHasTheTenEntryPoints) {
  EXPECT_EQ(kAdvapi32ImportCount, 10u);
  // Starting from an empty import table proves that the lookup below finds what this registration
  // added. It is cleared again at the end so that later tests do not see these entries.
  vd::native::host_imports_clear_for_tests();
  host_imports_register_advapi32();
  EXPECT_NE(host_import_find("advapi32.dll", "RegQueryValueExA", 0, nullptr), nullptr);
  vd::native::host_imports_clear_for_tests();
}

}  // namespace
