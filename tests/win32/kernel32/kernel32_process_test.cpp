// KERNEL32 modules, process, environment and system information as the guest sees them.
#include "win32/kernel32/kernel32_process.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "tools/fixture-game/pe_writer.h"

#include "config/overrides.h"
#include "win32/kernel32/kernel32_test_support.h"
#include "guest/guest_heap.h"
#include "guest/host_imports.h"
#include "guest/dll_boundary.h"
#include "guest/modules.h"
#include "guest/pe_loader.h"

using namespace vd::native;
using k32test::GuestCall;
using k32test::LogCapture;

namespace {

// Calls the host's KERNEL32 entry points the way guest code would and checks the returned EAX, the
// last-error value, the bytes left in guest memory and the log text. The suite maps guest memory
// and registers two modules once; each test then starts from reset process state with a zero last
// error. Handles for host DLLs are handed out in the order they are first asked for, so tests that
// expect literal values such as 0xD0000 depend on that reset and on their own call order. The log
// tests also fix how loudly each outcome is reported.
uint32_t g_exe_base = 0x00400000;
uint32_t g_core_base = 0x10000000;
// The module entry takes the address of the base variable, followed by the linked base and the
// image size, so a module can sit at a base other than the one it was linked for.
X86Module g_core{"libQVCore.dll", &g_core_base, 0x10000000, 0x80000, nullptr};
X86Module g_exe{"Vordo.exe", &g_exe_base, 0x00400000, 0x100000, nullptr};

class Process : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    k32test::map_once();
    guest_heap_init(kGuestHeapBase, 0x100000);
    // Clearing has to come before the two registrations, or it would drop them again.
    modules_clear_for_tests();
    x86_module_register(&g_core);
    x86_module_register(&g_exe);
  }
  void SetUp() override {
    // Makes host DLL handles start again at 0xD0000, whatever earlier tests looked up.
    k32_process_reset_for_tests();
    g_last_error = 0;
    // The threadsafe style runs the death test's child as a fresh process that repeats the test
    // from its start, instead of carrying on from a fork.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
  }
  // Arguments are raw 32-bit guest words: a string goes in as the guest address from g.str, and 0
  // stands for a null pointer.
  uint32_t run(HostImportFn fn, std::initializer_list<uint32_t> args) {
    g.call(fn, args);
    return g.eax();
  }
  GuestCall g;
};

TEST_F(Process, ModuleHandlesByName) {
  // Row order matters. USER32 is the first host DLL asked for and gets 0xD0000, KERNEL32 gets the
  // next handle 0x1000 higher, and the second spelling of USER32 must return the first handle
  // again. Letter case, directory and a missing .dll do not affect a match, but a shortened name
  // does.
  struct Case {
    const char* name;
    uint32_t handle;
  } const cases[] = {
      {"libQVCore", 0x10000000},
      {"LIBQVCORE.DLL", 0x10000000},
      {"C:\\Games\\Vordo\\libQVCore.dll", 0x10000000},
      {"./bin/libqvcore.dll", 0x10000000},
      {"vordo.exe", 0x00400000},
      {"USER32.dll", 0xD0000},
      {"KERNEL32.DLL", 0xD1000},
      {"user32.DLL", 0xD0000},
      {"libQVCor", 0},
      {"d3d9.dll", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(run(imp_KERNEL32_GetModuleHandleA, {g.str(c.name)}), c.handle) << c.name;
  // A null name means the main executable, so the answer is the base of Vordo.exe even though
  // libQVCore.dll was registered first.
  EXPECT_EQ(run(imp_KERNEL32_GetModuleHandleA, {0}), 0x00400000u);
  EXPECT_EQ(g_last_error, 0u);  // not set for a missing module
}

TEST_F(Process, MissingModulesAreReportedOncePerName) {
  LogCapture log;
  for (int i = 0; i < 3; ++i) run(imp_KERNEL32_GetModuleHandleA, {g.str("dbghelp.dll")});
  EXPECT_EQ(log.count("GetModuleHandleA(\"dbghelp.dll\") -> NULL"), 1);
}

TEST_F(Process, LoadLibraryFindsMappedAndHostModulesOnly) {
  EXPECT_EQ(run(imp_KERNEL32_LoadLibraryA, {g.str("libQVCore.dll")}), 0x10000000u);
  EXPECT_EQ(run(imp_KERNEL32_LoadLibraryA, {g.str("C:/x/ole32.dll")}), 0xD0000u);
  // The handle LoadLibraryA gave for a full path is found again by bare name, so both calls share
  // one handle table.
  EXPECT_EQ(run(imp_KERNEL32_GetModuleHandleA, {g.str("OLE32.DLL")}), 0xD0000u);
  // Capture starts after the successful loads, so the counts below cover just the two failing
  // ones.
  LogCapture log;
  EXPECT_EQ(run(imp_KERNEL32_LoadLibraryA, {g.str("xinput1_3.dll")}), 0u);
  EXPECT_EQ(run(imp_KERNEL32_LoadLibraryA, {0}), 0u);
  EXPECT_EQ(log.count("LoadLibraryA(\"xinput1_3.dll\") -> NULL"), 1);
  EXPECT_EQ(log.count("LoadLibraryA(\"(null)\") -> NULL"), 1);
  // Two matches because each of the two failed loads prints the list once.
  EXPECT_EQ(log.count(" libQVCore.dll"), 2);  // the mapped modules are listed
  EXPECT_EQ(g_last_error, 0u);
  EXPECT_EQ(run(imp_KERNEL32_FreeLibrary, {0xD0000}), 1u);
}

TEST_F(Process, GetProcAddressRefusals) {
  // This lookup is what assigns 0xD0000 to USER32; without it the handle used below would belong
  // to no DLL after the reset.
  run(imp_KERNEL32_GetModuleHandleA, {g.str("USER32.dll")});
  EXPECT_EQ(run(imp_KERNEL32_GetProcAddress, {0xD0000, g.str("NoSuchEntry")}), 0u);
  EXPECT_EQ(g_last_error, 127u);
  // Cleared so that the second 127 (procedure not found) must come from the mapped-module path and
  // not be left over from the host DLL path.
  g_last_error = 0;
  EXPECT_EQ(run(imp_KERNEL32_GetProcAddress, {0x10000000, g.str("NoSuchExport")}), 0u);
  EXPECT_EQ(g_last_error, 127u);
  // In Win32 a name argument below 0x10000 is an ordinal, not a pointer. It ends the process here
  // instead of returning 0.
  EXPECT_DEATH(run(imp_KERNEL32_GetProcAddress, {0xD0000, 2}), "GetProcAddress by ORDINAL \\(#2\\)");
}

// What a game does every run is not a failure: a module that is not loaded is Win32's own
// answer and a changed guest environment a notice; an entry point this host lacks, or a
// mapped module does not export, is a refusal.
TEST_F(Process, NoticesAreInformationAndRefusalsWarnings) {
  LogCapture log;
  run(imp_KERNEL32_GetModuleHandleA, {g.str("vd-not-loaded.dll")});
  run(imp_KERNEL32_SetEnvironmentVariableA, {g.str("VD_K32_NOTICE"), g.str("x")});
  // A null value deletes the variable. The set and the delete each log a notice, hence the count
  // of 2 below: these notices are not limited to one per name.
  run(imp_KERNEL32_SetEnvironmentVariableA, {g.str("VD_K32_NOTICE"), 0});
  run(imp_KERNEL32_GetModuleHandleA, {g.str("USER32.dll")});
  run(imp_KERNEL32_GetProcAddress, {0xD0000, g.str("NoSuchEntry")});
  run(imp_KERNEL32_GetProcAddress, {0x10000000, g.str("NoSuchExport")});
  EXPECT_EQ(log.count("[vd] kernel32: GetModuleHandleA(\"vd-not-loaded.dll\") -> NULL"), 1) << log.text();
  EXPECT_EQ(log.count("[vd] kernel32: SetEnvironmentVariableA(\"VD_K32_NOTICE\") changed the guest environment"), 2)
      << log.text();
  // A host DLL is logged by name, while the mapped module in the next check is logged by its
  // handle.
  EXPECT_EQ(log.count("[vd:warn] kernel32: GetProcAddress(USER32.dll, \"NoSuchEntry\") -- this host does not "
                      "implement that entry point"),
            1)
      << log.text();
  EXPECT_EQ(log.count("[vd:warn] kernel32: GetProcAddress(0x10000000, \"NoSuchExport\") -> not exported"), 1)
      << log.text();
  EXPECT_EQ(log.count(":error]"), 0) << log.text();
}

TEST_F(Process, GetProcAddressOnAHostDllAnswersItsThunksAndExports) {
  host_imports_clear_for_tests();
  host_imports_register_kernel32();
  uint32_t k32 = run(imp_KERNEL32_GetModuleHandleA, {g.str("KERNEL32.dll")});
  ASSERT_EQ(k32, 0xD0000u);
  uint32_t sleep = run(imp_KERNEL32_GetProcAddress, {k32, g.str("Sleep")});
  // Thunks lie in 0xC0000 to 0xC7FFF on 16-byte boundaries, which leaves 0x8000 / 16 = 2048
  // possible addresses.
  EXPECT_GE(sleep, 0xC0000u);
  EXPECT_LT(sleep, 0xC8000u);
  EXPECT_EQ(sleep % 16, 0u);
  EXPECT_EQ(run(imp_KERNEL32_GetProcAddress, {k32, g.str("Sleep")}), sleep);  // one thunk per entry
  // TryEnterCriticalSection is also a native export, which is found first.
  uint32_t try_enter = run(imp_KERNEL32_GetProcAddress, {k32, g.str("TryEnterCriticalSection")});
  EXPECT_EQ(try_enter, x86_native_export_addr("KERNEL32.DLL", "TryEnterCriticalSection"));
  // Without this check, two failed lookups would both give 0 and the comparison above would still
  // pass.
  EXPECT_NE(try_enter, 0u);
  host_imports_clear_for_tests();
}

TEST_F(Process, GetProcAddressOnAMappedImageAnswersItsExports) {
  fixture::PeWriter w(0x40000000, 0x4000, true);
  w.section(0x1000, 0x3000, 0x3000);
  // Each name carries an index into the address list: qvDot has index 1 and so resolves to 0x2010,
  // qvSqrt has index 0 and resolves to 0x2000.
  w.exports(0x1000, "libQVMath.dll", {0x2000, 0x2010}, {{"qvSqrt", 0}, {"qvDot", 1}});
  std::vector<uint8_t> bytes = w.build();
  // The process id keeps test processes running at the same time from overwriting each other's
  // file.
  std::string path = std::string(testing::TempDir()) + "k32_exports_" + std::to_string(getpid()) + ".dll";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before pe_map opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  PeImage image;
  ASSERT_EQ(pe_map(path.c_str(), &image), 0);
  unlink(path.c_str());
  // Static because the registered module refers to this variable by address and nothing here
  // unregisters it when the test returns.
  static uint32_t math_base;
  math_base = image.base;
  static X86Module math{"libQVMath.dll", &math_base, image.linked_base, image.image_size, nullptr};
  x86_module_register(&math);
  uint32_t handle = run(imp_KERNEL32_GetModuleHandleA, {g.str("libQVMath")});
  ASSERT_EQ(handle, image.base);
  // Exports are stored relative to the image, so the expected address uses the base it was
  // actually mapped at.
  EXPECT_EQ(run(imp_KERNEL32_GetProcAddress, {handle, g.str("qvDot")}), image.base + 0x2010);
  EXPECT_EQ(run(imp_KERNEL32_GetProcAddress, {handle, g.str("qvSqrt")}), image.base + 0x2000);
  EXPECT_EQ(run(imp_KERNEL32_GetProcAddress, {handle, g.str("qvdot")}), 0u);  // exact names
  EXPECT_EQ(g_last_error, 127u);
}

TEST_F(Process, ModuleFileNames) {
  uint32_t buf = g.alloc(64);
  // The result counts characters without the NUL: 3 for "C:\" plus 9 for "Vordo.exe" makes 12.
  EXPECT_EQ(run(imp_KERNEL32_GetModuleFileNameA, {0, buf, 64}), 12u);
  EXPECT_EQ(GuestCall::text(buf), "C:\\Vordo.exe");
  EXPECT_EQ(run(imp_KERNEL32_GetModuleFileNameA, {0x10000000, buf, 64}), 16u);
  EXPECT_EQ(GuestCall::text(buf), "C:\\libQVCore.dll");
  // Filled with a visible character so that the cut-off name reads correctly only if a NUL is
  // really written.
  memset(g_guest_memory_base + buf, 'x', 16);
  // Five bytes hold four characters and the NUL. Truncation is signalled by a result equal to the
  // buffer size together with error 122.
  EXPECT_EQ(run(imp_KERNEL32_GetModuleFileNameA, {0, buf, 5}), 5u);
  EXPECT_EQ(GuestCall::text(buf), "C:\\V");
  EXPECT_EQ(g_last_error, 122u);
  EXPECT_EQ(run(imp_KERNEL32_GetModuleFileNameA, {0, buf, 0}), 0u);
  // A handle that matches no module gives 0 and error 6, invalid handle.
  EXPECT_EQ(run(imp_KERNEL32_GetModuleFileNameA, {0x12340000, buf, 64}), 0u);
  EXPECT_EQ(g_last_error, 6u);
}

TEST_F(Process, GuestEnvironmentIsItsOwnCopy) {
  setenv("VD_K32_SEED", "host", 1);
  uint32_t buf = g.alloc(64);
  EXPECT_EQ(run(imp_KERNEL32_GetEnvironmentVariableA, {g.str("VD_K32_SEED"), buf, 64}), 4u);
  EXPECT_EQ(GuestCall::text(buf), "host");
  EXPECT_EQ(run(imp_KERNEL32_SetEnvironmentVariableA, {g.str("VD_K32_SEED"), g.str("guest")}), 1u);
  EXPECT_STREQ(getenv("VD_K32_SEED"), "host");  // the host's own configuration is untouched
  // Variable names ignore case, so the lower-case spelling reads the value just set.
  EXPECT_EQ(run(imp_KERNEL32_GetEnvironmentVariableA, {g.str("vd_k32_seed"), buf, 64}), 5u);
  EXPECT_EQ(GuestCall::text(buf), "guest");
  // Success returns the length without the NUL, 5 for "guest"; a buffer that is too small returns
  // the size to allocate, 5 + 1 = 6.
  EXPECT_EQ(run(imp_KERNEL32_GetEnvironmentVariableA, {g.str("VD_K32_SEED"), buf, 3}), 6u);  // size needed
  EXPECT_STREQ(vd::config::guest_environment_get("VD_K32_SEED"), "guest");
  EXPECT_EQ(run(imp_KERNEL32_SetEnvironmentVariableA, {g.str("VD_K32_SEED"), 0}), 1u);
  // The host still has this variable set to "host", so a deleted guest variable must not fall back
  // to the host's value.
  EXPECT_EQ(run(imp_KERNEL32_GetEnvironmentVariableA, {g.str("VD_K32_SEED"), buf, 64}), 0u);
  EXPECT_EQ(g_last_error, 203u);
  // A name containing '=' is refused with error 87, since it could not be told apart from its
  // value in a "NAME=value" block.
  EXPECT_EQ(run(imp_KERNEL32_SetEnvironmentVariableA, {g.str("A=B"), g.str("x")}), 0u);
  EXPECT_EQ(g_last_error, 87u);
  unsetenv("VD_K32_SEED");
}

TEST_F(Process, EnvironmentBlocksAreMadeOnceInBothWidths) {
  vd::config::guest_environment_set("VD_K32_BLOCK", "1");
  uint32_t narrow = run(imp_KERNEL32_GetEnvironmentStrings, {});
  ASSERT_NE(narrow, 0u);
  // Walk the "NAME=value\0...\0\0" block.
  bool found = false;
  uint32_t at = narrow;
  size_t entries = 0;
  while (GuestCall::get8(at)) {
    std::string entry = GuestCall::text(at);
    found |= entry == "VD_K32_BLOCK=1";
    // Steps over the text and its NUL: "VD_K32_BLOCK=1" is 14 characters, so the next entry starts
    // 15 bytes on. An empty entry ends the walk.
    at += static_cast<uint32_t>(entry.size() + 1);
    ++entries;
  }
  EXPECT_TRUE(found);
  uint32_t wide = run(imp_KERNEL32_GetEnvironmentStringsW, {});
  ASSERT_NE(wide, 0u);
  // Compares just the first character, once as a 16-bit unit and once as a byte.
  EXPECT_EQ(GuestCall::get16(wide), GuestCall::get8(narrow));
  // Changed after the block exists; the next call must still return the same address.
  vd::config::guest_environment_set("VD_K32_BLOCK", "2");
  EXPECT_EQ(run(imp_KERNEL32_GetEnvironmentStrings, {}), narrow);  // not refreshed
  EXPECT_EQ(run(imp_KERNEL32_FreeEnvironmentStringsA, {narrow}), 1u);
  EXPECT_GT(entries, 0u);
}

TEST_F(Process, CommandLineIsTheQuotedExecutable) {
  uint32_t line = run(imp_KERNEL32_GetCommandLineA, {});
  ASSERT_NE(line, 0u);
  EXPECT_EQ(GuestCall::text(line), "\"Vordo.exe\"");
  EXPECT_EQ(run(imp_KERNEL32_GetCommandLineA, {}), line);
}

TEST_F(Process, SystemTheGuestSees) {
  // Packed as Win32 does it: major 5 in the low byte, minor 1 in the next, and build 0x0A28 = 2600
  // in the high word. GetVersionExA must report the same three numbers.
  EXPECT_EQ(run(imp_KERNEL32_GetVersion, {}), 0x0A280105u);
  uint32_t v = g.alloc(148);
  EXPECT_EQ(run(imp_KERNEL32_GetVersionExA, {v}), 1u);
  EXPECT_EQ(GuestCall::get32(v + 4), 5u);
  EXPECT_EQ(GuestCall::get32(v + 8), 1u);
  EXPECT_EQ(GuestCall::get32(v + 12), 2600u);
  EXPECT_EQ(GuestCall::get32(v + 16), 2u);
  uint32_t si = g.alloc(36);
  // The non-zero fill proves that fields expected to be 0 are written and not merely left alone.
  memset(g_guest_memory_base + si, 0xEE, 36);
  run(imp_KERNEL32_GetSystemInfo, {si});
  uint32_t count = GuestCall::get32(si + 20);
  EXPECT_GE(count, 1u);
  EXPECT_LE(count, 32u);
  // One mask bit per processor: 4 processors give (1 << 4) - 1 = 15. A count of 32 needs its own
  // case because shifting a 32-bit value by 32 is undefined in C++.
  EXPECT_EQ(GuestCall::get32(si + 16), count >= 32 ? 0xFFFFFFFFu : (1u << count) - 1);
  EXPECT_EQ(GuestCall::get32(si + 0), 0u);
  EXPECT_EQ(GuestCall::get32(si + 4), 4096u);
  EXPECT_EQ(GuestCall::get32(si + 12), 0x34FFFFFFu);
  EXPECT_EQ(GuestCall::get32(si + 24), 586u);
  EXPECT_EQ(GuestCall::get32(si + 28), 0x10000u);
  EXPECT_EQ(GuestCall::get16(si + 32), 6u);
  EXPECT_EQ(GuestCall::get16(si + 34), 0u);
  for (uint32_t f = 0; f <= 12; ++f) EXPECT_EQ(run(imp_KERNEL32_IsProcessorFeaturePresent, {f}), f <= 10 ? 1u : 0u);
  uint32_t dir = g.alloc(32);
  EXPECT_EQ(run(imp_KERNEL32_GetSystemDirectoryA, {dir, 10}), 19u);
  EXPECT_EQ(GuestCall::get8(dir), 0u);  // nothing written
  // The path has 19 characters, so 20 bytes is the smallest buffer that takes it with its NUL.
  EXPECT_EQ(run(imp_KERNEL32_GetSystemDirectoryA, {dir, 20}), 19u);
  EXPECT_EQ(GuestCall::text(dir), "C:\\Windows\\System32");
  uint32_t st = g.alloc(68);
  memset(g_guest_memory_base + st, 0xEE, 68);
  run(imp_KERNEL32_GetStartupInfoA, {st});
  EXPECT_EQ(GuestCall::get32(st), 68u);
  // The last word of the 68-byte structure, which shows that clearing reaches its end.
  EXPECT_EQ(GuestCall::get32(st + 64), 0u);
  EXPECT_EQ(run(imp_KERNEL32_GetCurrentProcess, {}), 0xFFFFFFFFu);
  EXPECT_EQ(run(imp_KERNEL32_GetCurrentProcessId, {}), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(run(imp_KERNEL32_IsDebuggerPresent, {}), 0u);
}

TEST_F(Process, MessagesAndStrings) {
  uint32_t buf = g.alloc(64);
  EXPECT_EQ(run(imp_KERNEL32_FormatMessageA, {0x1000, 0, 5, 0, buf, 64, 0}), 13u);
  EXPECT_EQ(GuestCall::text(buf), "Win32 error 5");
  // The text is 13 characters, so a 13-byte buffer lacks room for the NUL and the call fails with
  // error 122.
  EXPECT_EQ(run(imp_KERNEL32_FormatMessageA, {0x1000, 0, 5, 0, buf, 13, 0}), 0u);
  EXPECT_EQ(g_last_error, 122u);
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument receives a new block's address.
  uint32_t slot = g.alloc(4);
  EXPECT_EQ(run(imp_KERNEL32_FormatMessageA, {0x1100, 0, 87, 0, slot, 0, 0}), 14u);
  uint32_t block = GuestCall::get32(slot);
  EXPECT_TRUE(guest_heap_addr_is_live(block));
  EXPECT_EQ(GuestCall::text(block), "Win32 error 87");
  // The block comes from the guest heap and belongs to the caller, who has to free it.
  guest_free(block);
  EXPECT_EQ(run(imp_KERNEL32_lstrlenA, {g.str("hello")}), 5u);
  EXPECT_EQ(run(imp_KERNEL32_lstrlenA, {0}), 0u);
  LogCapture log;
  run(imp_KERNEL32_OutputDebugStringA, {g.str("checkpoint 3")});
  run(imp_KERNEL32_OutputDebugStringA, {0});
  EXPECT_EQ(log.count("[guest] checkpoint 3"), 1);
  EXPECT_EQ(log.count("[guest] (null)"), 1);
  EXPECT_EQ(run(imp_KERNEL32_SetUnhandledExceptionFilter, {0x401000}), 0u);
  // Each call returns the filter it replaces, so the first gives 0 and the second gives the first
  // one's address.
  EXPECT_EQ(run(imp_KERNEL32_SetUnhandledExceptionFilter, {0x402000}), 0x401000u);
  EXPECT_EQ(log.count("SetUnhandledExceptionFilter(0x00401000) is recorded"), 1);
}

TEST_F(Process, StringArgumentRunningOffMappedMemoryStops) {
  // Puts three characters in the last three bytes of the scratch area, so the search for a NUL
  // runs past its end. A null pointer, by contrast, just gives length 0.
  uint32_t end = k32test::kScratchBase + k32test::kScratchSize - 3;
  memset(g_guest_memory_base + end, 'a', 3);  // no NUL before the unmapped page
  EXPECT_DEATH(run(imp_KERNEL32_lstrlenA, {end}), "lstrlenA text: guest pointer");
}

}  // namespace

namespace {

// The test looks up this function's export address and does not call it, so an empty return is
// enough.
void probe_entry(X86pCpu* cpu) { win_ret(cpu, 0, 0); }

// There are 16 handles, 0xD0000 to 0xDF000 in steps of 0x1000. Eight known DLLs and eight invented
// ones use them all, so the ninth invented one gets 0.
TEST_F(Process, SeventeenthHostDllIsRefused) {
  const char* known[] = {"KERNEL32.DLL", "USER32.DLL",  "GDI32.DLL",   "ADVAPI32.DLL",
                         "MSVCRT.DLL",   "MSVCR71.DLL", "SHELL32.DLL", "OLE32.DLL"};
  // Static so that the name pointers passed at registration stay valid after the test returns.
  static std::string fakes[9];
  for (int i = 0; i < 9; ++i) {
    fakes[i] = "vdfake" + std::to_string(i) + ".dll";
    // Exporting one entry under an invented name is enough to make the host treat it as a DLL it
    // provides.
    x86_native_export(fakes[i].c_str(), "Probe", probe_entry);
  }
  uint32_t expected = 0xD0000;
  for (const char* name : known) {
    EXPECT_EQ(run(imp_KERNEL32_LoadLibraryA, {g.str(name)}), expected) << name;
    expected += 0x1000;
  }
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(run(imp_KERNEL32_LoadLibraryA, {g.str(fakes[i])}), expected) << fakes[i];
    expected += 0x1000;
  }
  EXPECT_EQ(run(imp_KERNEL32_LoadLibraryA, {g.str(fakes[8])}), 0u);
  EXPECT_EQ(run(imp_KERNEL32_GetModuleHandleA, {g.str(fakes[8])}), 0u);
  // The refusal leaves earlier handles intact: the sixteenth DLL keeps 0xD0000 + 15 * 0x1000 =
  // 0xDF000.
  EXPECT_EQ(run(imp_KERNEL32_GetModuleHandleA, {g.str(fakes[7])}), 0xDF000u);
  // A native export of a host DLL is what GetProcAddress answers there.
  EXPECT_EQ(run(imp_KERNEL32_GetProcAddress, {0xDF000, g.str("Probe")}), x86_native_export_addr(fakes[7].c_str(), "Probe"));
}

}  // namespace
