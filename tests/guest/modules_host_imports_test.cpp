// Host import tables: publishing, look-up by name and by ordinal, the report, and the host
// defects that end the process.
#include <gtest/gtest.h>


#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "guest/host_imports.h"

namespace {

void fn_a(X86pCpu*) {}
void fn_b(X86pCpu*) {}

const HostImport kKernel[] = {{"GetTickCount", 0, fn_a}, {"CloseHandle", 0, fn_b}, {"closehandle", 0, fn_a}};
const HostImport kSockets[] = {{"#23", 23, fn_a}, {"#2", 2, fn_b}, {"#9", 9, fn_a}};

class HostImports : public ::testing::Test {
 protected:
  void SetUp() override { vd::native::host_imports_clear_for_tests(); }
  void TearDown() override { vd::native::host_imports_clear_for_tests(); }
};

TEST_F(HostImports, FindByNameAndByOrdinal) {
  EXPECT_EQ(host_imports_register("KERNEL32.dll", kKernel, 3), 1);
  EXPECT_EQ(host_imports_register("WS2_32.dll", kSockets, 3), 2);
  const char* dll = nullptr;
  const HostImport* e = host_import_find("kernel32.DLL", "CloseHandle", 0, &dll);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e, &kKernel[1]);  // entry names are exact: "closehandle" is another entry
  EXPECT_STREQ(dll, "KERNEL32.dll");
  EXPECT_EQ(host_import_find("KERNEL32.dll", "closeHandle", 0, nullptr), nullptr);
  EXPECT_EQ(host_import_find("WS2_32.dll", nullptr, 2, &dll), &kSockets[1]);
  EXPECT_STREQ(dll, "WS2_32.dll");
  // The by-name search skips ordinal entries, and the by-ordinal search skips named ones.
  EXPECT_EQ(host_import_find("WS2_32.dll", "#2", 0, nullptr), nullptr);
  EXPECT_EQ(host_import_find("WS2_32.dll", nullptr, 3, nullptr), nullptr);
  EXPECT_EQ(host_import_find("KERNEL32.dll", nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(host_import_find("USER32.dll", "CloseHandle", 0, &dll), nullptr);
  EXPECT_EQ(dll, nullptr);
  EXPECT_EQ(host_import_find(nullptr, "CloseHandle", 0, nullptr), nullptr);
  uint32_t tables = 0, entries = 0;
  host_imports_report(&tables, &entries);
  EXPECT_EQ(tables, 2u);
  EXPECT_EQ(entries, 6u);
}

TEST_F(HostImports, PublishingAllTablesPublishesOnlyTheFilledOnes) {
  // An emulated DLL without rows yet publishes nothing, so the totals count what exists.
  host_imports_register_all();
  uint32_t tables = 99, entries = 99;
  host_imports_report(&tables, &entries);
  EXPECT_GE(tables, 5u) << "KERNEL32, WINMM, MSVCR71, MSVCRT and WS2_32 have rows";
  EXPECT_LE(tables, 12u);
  EXPECT_GE(entries, 25u);
  EXPECT_LE(entries, 422u) << "421 rows, and KERNEL32's GetEnvironmentVariableA";
  EXPECT_NE(host_import_find("kernel32.dll", "CloseHandle", 0, nullptr), nullptr);
  EXPECT_NE(host_import_find("MSVCR71.DLL", "malloc", 0, nullptr), nullptr);
  EXPECT_NE(host_import_find("msvcrt.dll", "malloc", 0, nullptr), nullptr);
  EXPECT_EQ(host_import_find("KERNEL32.dll", "NoSuchEntryPoint", 0, nullptr), nullptr);
  // WS2_32 is reached by ordinal only.
  const char* dll = nullptr;
  const HostImport* socket = host_import_find("ws2_32.DLL", nullptr, 23, &dll);
  ASSERT_NE(socket, nullptr);
  EXPECT_STREQ(socket->name, "#23");
  EXPECT_STREQ(dll, "WS2_32.dll");
  EXPECT_NE(host_import_find("WS2_32.dll", nullptr, 2, nullptr), nullptr);
  EXPECT_EQ(host_import_find("WS2_32.dll", "#2", 0, nullptr), nullptr);
  // Publishing a table a second time is a host defect.
  EXPECT_DEATH(host_imports_register_ws2_32(), "WS2_32.dll is already published; one DLL has one table.");
}

// A DLL's own publisher replaces the empty default only while the default is gone: a weak
// default silently wins over a definition that nothing else pulls out of the library. Every
// publisher defined in a DLL's file must therefore publish its table here.
TEST_F(HostImports, EveryWrittenPublisherIsTheOneThatRuns) {
  struct Publisher {
    const char* function;
    const char* dll;
  };
  const Publisher kPublishers[] = {
      {"host_imports_register_d3d8", "d3d8.dll"},         {"host_imports_register_kernel32", "KERNEL32.dll"},
      {"host_imports_register_user32", "USER32.dll"},     {"host_imports_register_gdi32", "GDI32.dll"},
      {"host_imports_register_advapi32", "ADVAPI32.dll"}, {"host_imports_register_winmm", "WINMM.dll"},
      {"host_imports_register_msvcr71", "MSVCR71.dll"},   {"host_imports_register_msvcrt", "MSVCRT.dll"},
      {"host_imports_register_ole32", "ole32.dll"},       {"host_imports_register_ws2_32", "WS2_32.dll"},
      {"host_imports_register_dinput8", "DINPUT8.dll"},   {"host_imports_register_dinput", "DINPUT.dll"},
  };
  std::string sources;  // every source but the stand-ins in pending/
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::string(VD_SOURCE_DIR) + "/src")) {
    const std::filesystem::path& path = entry.path();
    if (!entry.is_regular_file() || path.extension() != ".cpp" || path.parent_path().filename() == "pending") continue;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    sources += text.str();
  }
  host_imports_register_all();
  for (const Publisher& p : kPublishers) {
    bool written = sources.find(std::string("void ") + p.function + "()") != std::string::npos;
    if (!written) continue;
    const char* published = nullptr;
    // Any entry of the table shows it; look for a name that cannot exist to get the DLL.
    host_import_find(p.dll, "\x01", 0, &published);
    EXPECT_NE(published, nullptr) << p.function << " is defined in a DLL's file, but the empty default in "
                                  << "src/guest/pending/ still runs instead: remove that default";
  }
}

TEST_F(HostImports, HostDefectsEndTheProcess) {
  EXPECT_DEATH(host_imports_register("KERNEL32.dll", kKernel, 0),
               "host_imports_register: refusing an empty surface \\(dll=KERNEL32.dll");
  EXPECT_DEATH(host_imports_register(nullptr, kKernel, 3), "refusing an empty surface \\(dll=\\(null\\)");
  EXPECT_DEATH(
      {
        host_imports_register("KERNEL32.dll", kKernel, 3);
        host_imports_register("kernel32.DLL", kKernel, 3);
      },
      "host_imports_register: kernel32.DLL is already published; one DLL has one table.");
  EXPECT_DEATH(
      {
        static std::string names[17];
        for (int i = 0; i < 17; ++i) {
          names[i] = "dll" + std::to_string(i);
          host_imports_register(names[i].c_str(), kKernel, 1);
        }
      },
      "the 16-surface table is full; dll16 cannot be published. Raise SURFACE_MAX.");
}

}  // namespace
