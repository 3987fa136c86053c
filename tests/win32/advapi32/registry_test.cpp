// The emulated registry: the ADVAPI32 entry points as the guest observes them (answer,
// ESP delta, memory written) and the file "registry.txt" across a restart of the store.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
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

constexpr uint32_t kHkcu = 0x80000001;

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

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
    std::sort(names.begin(), names.end());
    return names;
  }

 protected:
  void SetUp() override {
    dir = fixture::make_temp_dir("vd_registry");
    ASSERT_FALSE(dir.empty());
    path = dir + "/registry.txt";
    restart();
  }
  void TearDown() override {
    for (const std::string& name : siblings()) {
      std::string p = dir + "/" + name;
      if (rmdir(p.c_str()) != 0) unlink(p.c_str());
    }
    rmdir(dir.c_str());
    advapi32_keys_reset_for_tests();
  }
  // A new run: the store is forgotten and reads the file again.
  void restart() {
    advapi32_store_reset_for_tests(path.c_str());
    advapi32_keys_reset_for_tests();
  }
  uint32_t set_dword(uint32_t key, const char* name, uint32_t value) {
    uint32_t data = c.alloc(4);
    GuestCall::put32(data, value);
    c.call(imp_ADVAPI32_RegSetValueExA, {key, name ? c.str(name) : 0, 0, 4, data, 4});
    EXPECT_EQ(c.esp_delta(), 28u);
    return c.eax();
  }
  uint32_t open(uint32_t root, const char* sub, uint32_t* handle) {
    uint32_t out = c.alloc(4);
    GuestCall::put32(out, 0xCCCCCCCC);
    c.call(imp_ADVAPI32_RegOpenKeyExA, {root, c.str(sub), 0, 0x20019, out});
    EXPECT_EQ(c.esp_delta(), 24u);
    *handle = GuestCall::get32(out);
    return c.eax();
  }
  uint32_t create(uint32_t root, const char* sub, uint32_t* handle, uint32_t* disposition) {
    uint32_t out = c.alloc(8);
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
  EXPECT_EQ(disposition, 1u);
  EXPECT_EQ(key, kRegKeyHandleBase);
  EXPECT_EQ(set_dword(key, "Width", 1), 0u);
  uint32_t text = c.str("hi");
  c.call(imp_ADVAPI32_RegSetValueExA, {key, 0, 0, 1, text, 3});
  EXPECT_EQ(c.eax(), 0u);

  advapi32_report();  // the run's end folds the journal into the file
  std::string file = read_file(path);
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
  EXPECT_EQ(open(kHkcu, "Software\\Vordo\\Empty", &h), kErrorFileNotFound);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(open(kHkcu, "Software\\Vordo", &h), 0u);
  EXPECT_EQ(open(kHkcu, "Software", &h), 0u) << "a key exists when something is stored below it";
  EXPECT_EQ(open(0x80000004, "Software", &h), kErrorAccessDenied);
  ASSERT_EQ(create(kHkcu, "Software\\Vordo", &key, &disposition), 0u);
  EXPECT_EQ(disposition, 2u);
}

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
  GuestCall::put32(size, 2);
  c.call(imp_ADVAPI32_RegQueryValueExA, {key, c.str("Four"), 0, 0, data, size});
  EXPECT_EQ(c.eax(), kErrorMoreData);
  EXPECT_EQ(GuestCall::get32(size), 4u);
  EXPECT_EQ(GuestCall::get32(data), 0u) << "nothing copied";
  c.call(imp_ADVAPI32_RegQueryValueExA, {key, c.str("Four"), 0, 0, 0, size});
  EXPECT_EQ(c.eax(), 0u);
  EXPECT_EQ(GuestCall::get32(size), 4u);

  LogCapture log;
  uint32_t blob = c.alloc(520);
  c.call(imp_ADVAPI32_RegSetValueExA, {key, c.str("Big"), 0, 3, blob, 513});
  EXPECT_EQ(c.eax(), kErrorAccessDenied);
  EXPECT_EQ(log.count("is 513 bytes and this store holds 512 -- REFUSED"), 1);
  c.call(imp_ADVAPI32_RegQueryValueExA, {key, c.str("Big"), 0, 0, 0, size});
  EXPECT_EQ(c.eax(), kErrorFileNotFound) << "a refused value changes nothing";
  c.call(imp_ADVAPI32_RegSetValueExA, {key, c.str("Big"), 0, 3, blob, 512});
  EXPECT_EQ(c.eax(), 0u);
}

TEST_F(Registry, EnumerationListsSubKeysAndValuesInStoreOrder) {
  uint32_t key = 0, disposition = 0;
  ASSERT_EQ(create(kHkcu, "Software\\Game\\Input", &key, &disposition), 0u);
  ASSERT_EQ(create(kHkcu, "Software\\Game\\Audio", &key, &disposition), 0u);
  ASSERT_EQ(set_dword(key, "Volume", 9), 0u);
  ASSERT_EQ(set_dword(key, "Mute", 0), 0u);
  ASSERT_EQ(create(kHkcu, "Software\\GAME\\input\\Pad", &key, &disposition), 0u);
  uint32_t game = 0;
  ASSERT_EQ(open(kHkcu, "Software\\Game", &game), 0u);
  uint32_t name = c.alloc(64), size = c.alloc(4);
  std::vector<std::string> subs;
  for (uint32_t i = 0;; ++i) {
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
  c.call(imp_ADVAPI32_RegEnumValueA, {audio, 1, name, size, 0, type, data, data_size});
  EXPECT_EQ(c.eax(), 0u);
  EXPECT_EQ(GuestCall::text(name), "Mute");
  EXPECT_EQ(GuestCall::get32(size), 4u);
  EXPECT_EQ(GuestCall::get32(type), 4u);
  EXPECT_EQ(GuestCall::get32(data_size), 4u);
  GuestCall::put32(size, 64);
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
  c.call(imp_ADVAPI32_RegSetValueExA, {key, c.str(""), 0, 1, text, 4});
  uint32_t data = c.alloc(16), size = c.alloc(4);
  GuestCall::put32(size, 16);
  c.call(imp_ADVAPI32_RegQueryValueA, {kHkcu, c.str("/Software\\Q\\"), data, size});
  EXPECT_EQ(c.eax(), 0u);
  EXPECT_EQ(c.esp_delta(), 20u);
  EXPECT_EQ(GuestCall::text(data), "def");
  GuestCall::put32(size, 16);
  c.call(imp_ADVAPI32_RegQueryValueA, {kHkcu, c.str("Software\\Missing"), data, size});
  EXPECT_EQ(c.eax(), kErrorFileNotFound);
  EXPECT_EQ(GuestCall::get32(size), 0u);
}

TEST_F(Registry, CloseKeyAnswersSuccessForAnyKeyAndFreesOpenOnes) {
  uint32_t key = 0, disposition = 0;
  ASSERT_EQ(create(kHkcu, "Software\\C", &key, &disposition), 0u);
  EXPECT_EQ(advapi32_open_key_count(), 1);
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
  for (int i = 0; i < 70; ++i) ASSERT_EQ(create(kHkcu, "Software\\Leak", &key, &disposition), 0u);
  EXPECT_EQ(key, kRegKeyHandleBase + 69);
  EXPECT_EQ(log.count("more than 32 registry keys are open at once"), 1);
}

TEST_F(Registry, LoadingSkipsCommentsShortLinesAndStopsDataAtAnIncompletePair) {
  {
    std::ofstream f(path, std::ios::binary);
    f << "# comment\n\nHKEY_CURRENT_USER\\A|two bars only\n"
      << "HKEY_CURRENT_USER\\A|odd|3|0102f\r\n"
      << "HKEY_CURRENT_USER\\A|odd|3|ff\n"
      << "HKEY_CURRENT_USER\\A|" << std::string(3000, 'x') << "|3|00\n"
      << "HKEY_CURRENT_USER\\A|s|1|6869\n";
  }
  restart();
  char text[8];
  EXPECT_EQ(advapi32_host_get_string("hkey_current_user\\a", "s", text, sizeof text), 1);
  EXPECT_STREQ(text, "hi");
  EXPECT_EQ(advapi32_host_get_string("HKEY_CURRENT_USER\\A", "s", text, 2), 0) << "needs room for the NUL";
  EXPECT_EQ(advapi32_host_get_string("HKEY_CURRENT_USER\\A", "odd", text, sizeof text), 0) << "not a text value";
  const RegValue* odd = advapi32_store_find("HKEY_CURRENT_USER\\A", "odd");
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->length, 2u) << "the first of two duplicates, cut at the incomplete pair";
  EXPECT_EQ(odd->data[1], 0x02);
  int records = 0;
  for (size_t i = 0; i < advapi32_store_size(); ++i) records += advapi32_store_at(i)->in_use;
  EXPECT_EQ(records, 3) << "the over-long line and the two-bar line are skipped";
}

TEST_F(Registry, HostStringsAreStoredWithoutTheirNulAndSavedAtOnce) {
  EXPECT_EQ(advapi32_host_set_string("HKEY_CURRENT_USER\\Software\\Vordo", "Mode", "1280x720"), 1);
  restart();  // as after a run that was killed: the journal has it
  char text[16];
  EXPECT_EQ(advapi32_host_get_string("HKEY_CURRENT_USER\\Software\\Vordo", "Mode", text, sizeof text), 1);
  EXPECT_STREQ(text, "1280x720");
  EXPECT_NE(read_file(path).find("HKEY_CURRENT_USER\\Software\\Vordo|Mode|1|3132383078373230\n"), std::string::npos)
      << read_file(path);
  std::string big(512, 'a');
  LogCapture log;
  EXPECT_EQ(advapi32_host_set_string("HKEY_CURRENT_USER\\X", "Big", big.c_str()), 0);
  EXPECT_EQ(log.count("host publication of \"HKEY_CURRENT_USER\\X|Big\" is 512 bytes"), 1);
}

TEST_F(Registry, AnUnwritableFileIsReportedAndRetriedAtTheNextChange) {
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
  EXPECT_EQ(advapi32_host_get_string("HKEY_CURRENT_USER\\X", "a", text, sizeof text), 0) << "a failed write changes nothing";
}

TEST_F(Registry, NamesTheFileCannotHoldAreRefusedAndChangeNothing) {
  uint32_t key = 0, disposition = 0;
  ASSERT_EQ(create(kHkcu, "Software\\Names", &key, &disposition), 0u);
  const std::string before = read_file(path);
  struct Case {
    const char* why;
    std::string name;
  };
  const Case cases[] = {
      {"longer than the store holds", std::string(kRegValueNameMax, 'n')},
      {"the field separator", "a|b"},
      {"a carriage return", "a\rb"},
      {"a line feed that would inject a line", "x\nHKEY_CURRENT_USER\\Software\\Names|evil|4|01000000"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    EXPECT_EQ(set_dword(key, k.name.c_str(), 5), kErrorInvalidParameter);
    c.call(imp_ADVAPI32_RegQueryValueExA, {key, c.str(k.name.c_str()), 0, 0, 0, 0});
    EXPECT_EQ(c.eax(), kErrorFileNotFound);
  }
  EXPECT_EQ(read_file(path), before) << "nothing was written";
  // The longest name the store holds is kept whole.
  std::string longest(kRegValueNameMax - 1, 'n');
  EXPECT_EQ(set_dword(key, longest.c_str(), 5), 0u);
  restart();
  ASSERT_EQ(open(kHkcu, "Software\\Names", &key), 0u);
  uint32_t data = c.alloc(4);
  c.call(imp_ADVAPI32_RegQueryValueExA, {key, c.str(longest.c_str()), 0, 0, data, 0});
  EXPECT_EQ(c.eax(), 0u);
  EXPECT_EQ(GuestCall::get32(data), 5u);
  // Key paths too.
  uint32_t bad = 0;
  EXPECT_EQ(create(kHkcu, "Software\\Pipe|Key", &bad, &disposition), kErrorInvalidParameter);
  EXPECT_EQ(create(kHkcu, ("Software\\" + std::string(kRegKeyPathMax, 'k')).c_str(), &bad, &disposition),
            kErrorInvalidParameter);
  EXPECT_EQ(open(kHkcu, "Software\\Pipe|Key", &bad), kErrorFileNotFound);
}

TEST_F(Registry, TextWithLineEndsAndSeparatorsReadsBackExactly) {
  uint32_t key = 0, disposition = 0;
  ASSERT_EQ(create(kHkcu, "Software\\Text", &key, &disposition), 0u);
  const std::string text("one|two\r\nthree\n\0four", 21);
  uint32_t data = c.alloc(32);
  memcpy(g_guest_memory_base + data, text.data(), text.size());
  c.call(imp_ADVAPI32_RegSetValueExA, {key, c.str("Text"), 0, 1, data, uint32_t(text.size())});
  ASSERT_EQ(c.eax(), 0u);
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
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Registry, TwoRunsSavingAtOnceLeaveOneWholeVersion) {
  // Two processes rewrite the same file as fast as they can; every version read back at
  // any moment is one whole file, never a torn mixture.
  constexpr int kRounds = 200;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  const char* mine = child == 0 ? "child" : "parent";
  std::string torn;
  for (int i = 0; i < kRounds; ++i) {
    advapi32_host_set_string("HKEY_CURRENT_USER\\Race", "who", (std::string(mine) + std::string(300, 'x')).c_str());
    advapi32_store_save();  // the fold of the file, as at exit
    std::string now = read_file(path);
    size_t lines = std::count(now.begin(), now.end(), '\n');
    if (lines != 4 && torn.empty()) torn = now;
  }
  if (child == 0) _exit(torn.empty() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other run read a torn file";
  EXPECT_EQ(torn, "") << "a torn file";
  advapi32_report();
  EXPECT_EQ(siblings(), std::vector<std::string>{"registry.txt"});
}

TEST_F(Registry, AFifoInTheFilesPlaceIsNotOpened) {
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  restart();
  LogCapture log;
  char text[8];
  EXPECT_EQ(advapi32_host_get_string("HKEY_CURRENT_USER\\X", "a", text, sizeof text), 0) << "no hang, an empty store";
  EXPECT_EQ(log.count("is not read (not a regular file); the registry starts empty"), 1) << log.text();
}

TEST_F(Registry, TheTableHasTheTenEntryPoints) {
  EXPECT_EQ(kAdvapi32ImportCount, 10u);
  vd::native::host_imports_clear_for_tests();
  host_imports_register_advapi32();
  EXPECT_NE(host_import_find("advapi32.dll", "RegQueryValueExA", 0, nullptr), nullptr);
  vd::native::host_imports_clear_for_tests();
}

}  // namespace
