// Thunk table, native exports, callbacks and the boundary ring, observed the way the
// binder, GetProcAddress and the diagnostic dump see them.
#include <gtest/gtest.h>

#include <string>

#include "tools/fixture-game/test_support.h"
#include "cpu/cpu.h"
#include "cpu/x87.h"
#include "guest/engine_glue_services.h"
#include "guest/host_imports.h"
#include "guest/overrides.h"
#include "guest/thunks.h"

namespace {

// Checks the table of guest addresses that stand for host functions, through imports, callbacks
// and exports. The fixture empties the tables, registers a small DLL and resets a CPU; a test then
// asks for an address and either looks it up or calls through it. The host functions stand in for
// guest routines and pop their own stack, so a change in ESP shows that the body ran, and the two
// globals here record the call count and the context seen. These globals and the tables outlive a
// test, so the order in which slots are taken matters within each one.
int g_calls = 0;
void* g_ctx_seen = nullptr;
void host_a(X86pCpu* cpu) {
  g_calls++;
  g_ctx_seen = x86_callback_ctx();
  cpu->esp += 4;
}
void host_b(X86pCpu* cpu) { cpu->esp += 12; }
void host_ordinal(X86pCpu* cpu) { cpu->esp += 4; }

// FuncA and FuncAlias name the same function on purpose, which lets a test see two names share one
// slot. The last entry is found by its ordinal, 23, while its text is what a name lookup gives
// back.
const HostImport kTable[] = {
    {"FuncA", 0, host_a},
    {"FuncAlias", 0, host_a},
    {"FuncB", 0, host_b},
    {"#23", 23, host_ordinal},
};

class Thunks : public ::testing::Test {
 protected:
  // The tables are process-wide, so they are emptied before the test DLL is registered; without
  // that, slot numbers and counts would depend on which tests ran earlier. ESP starts at 0x1000,
  // the base for the later ESP checks. g_ctx_seen is not reset, so a test must run host_a before
  // reading it.
  void SetUp() override {
    vd::native::thunks_clear_for_tests();
    vd::native::overrides_clear_for_tests();
    vd::native::host_imports_clear_for_tests();
    host_imports_register("THUNKTEST.DLL", kTable, sizeof kTable / sizeof *kTable);
    x86p_cpu_reset(&cpu);
    cpu.esp = 0x1000;
    g_calls = 0;
  }
  X86pCpu cpu;
};

TEST_F(Thunks, ImportsOfOneFunctionShareASlotAndCallbacksNever) {
  uint32_t a = x86_native_thunk("THUNKTEST.DLL", "FuncA");
  EXPECT_EQ(a, kThunkBase);
  EXPECT_EQ(x86_native_thunk("thunktest.dll", "FuncA"), a) << "the DLL name is compared without case";
  EXPECT_EQ(x86_native_thunk("THUNKTEST.DLL", "FuncAlias"), a) << "same function, same published DLL";
  uint32_t b = x86_native_thunk("THUNKTEST.DLL", "FuncB");
  // FuncB gets the second slot, because the two repeated requests for host_a before it took none.
  EXPECT_EQ(b, kThunkBase + kThunkStride);
  EXPECT_EQ(x86_native_thunk("THUNKTEST.DLL", "Missing"), 0u);
  EXPECT_EQ(x86_native_thunk("OTHER.DLL", "FuncA"), 0u);
  // Both calls pass identical arguments, yet each registration takes a slot of its own.
  uint32_t c1 = x86_native_callback(host_a, "Owner", "Method", nullptr);
  uint32_t c2 = x86_native_callback(host_a, "Owner", "Method", nullptr);
  EXPECT_NE(c1, c2);
  EXPECT_NE(c1, a);
  // Four slots are one for host_a as an import, one for host_b and two for the callbacks; the two
  // failed lookups used none.
  EXPECT_EQ(x86_thunk_count(), 4);
  EXPECT_EQ(x86_thunk_capacity(), 2048);
}

TEST_F(Thunks, OrdinalImportsAreNamedByTheirEntry) {
  uint32_t t = x86_native_thunk_at("THUNKTEST.DLL", nullptr, 23);
  ASSERT_NE(t, 0u);
  const char* owner = nullptr;
  EXPECT_STREQ(x86_thunk_name(t, &owner), "#23");
  EXPECT_STREQ(owner, "THUNKTEST.DLL");
  EXPECT_EQ(x86_native_thunk_at("THUNKTEST.DLL", nullptr, 24), 0u);
}

TEST_F(Thunks, AnyAddressInsideASlotNamesIt) {
  uint32_t a = x86_native_thunk("THUNKTEST.DLL", "FuncA");
  EXPECT_STREQ(x86_thunk_name(a + 8, nullptr), "FuncA");
  EXPECT_STREQ(x86_thunk_name(a + 15, nullptr), "FuncA");
  // A slot spans 16 bytes, so a + 15 is the last byte of FuncA's slot and a + 16 begins the next
  // one, which has not been handed out.
  EXPECT_EQ(x86_thunk_name(a + 16, nullptr), nullptr) << "beyond the slots in use";
  EXPECT_EQ(x86_thunk_name(kThunkBase - 1, nullptr), nullptr);
  EXPECT_EQ(x86_native_body_at(a + 8), 1);
  EXPECT_EQ(x86_native_body_at(a + 16), 0);
  EXPECT_EQ(x86_native_thunk_call(a + 8, &cpu), 1);
  EXPECT_EQ(g_calls, 1);
  // Only host_a's own pop of 4 moves ESP, from 0x1000 to 0x1004; the thunk call adds nothing to
  // it.
  EXPECT_EQ(cpu.esp, 0x1004u);
}

TEST_F(Thunks, FullTableGivesImportsNoAddressAndStopsCallbacks) {
  // Identical registrations can fill the table because callbacks do not share slots.
  for (int i = 0; i < kThunkMax; i++) ASSERT_NE(x86_native_callback(host_b, "Owner", "Fill", nullptr), 0u);
  // A full table is an ordinary failure for an import, which gets 0, but it ends the process for a
  // callback.
  EXPECT_EQ(x86_native_thunk("THUNKTEST.DLL", "FuncA"), 0u) << "the binder then poisons the import";
  // The death check runs its statement in a child process, so the parent carries on afterwards.
  EXPECT_DEATH(x86_native_callback(host_b, "Owner", "OneMore", nullptr),
               "the 2048-entry synthetic address table is full; Owner::OneMore cannot be given a guest address");
}

TEST_F(Thunks, UnnamedCallbackIsRefused) {
  EXPECT_DEATH(x86_native_callback(host_a, nullptr, "Name", nullptr),
               "refusing to register an unnamed or NULL callback .*owner=\\(null\\) name=Name");
  EXPECT_DEATH(x86_native_callback(nullptr, "Owner", "Name", nullptr), "refusing to register");
}

TEST_F(Thunks, CallbackContextIsCurrentOnlyWhileItsFunctionRuns) {
  int token = 0;
  uint32_t cb = x86_native_callback(host_a, "Com", "Release", &token);
  EXPECT_EQ(x86_native_call_at(cb, &cpu), 1);
  EXPECT_EQ(g_ctx_seen, &token);
  EXPECT_EQ(x86_callback_ctx(), nullptr);
  // This import runs the same host_a as the callback above, so the null context seen next comes
  // from the kind of slot and not from the function.
  uint32_t imp = x86_native_thunk("THUNKTEST.DLL", "FuncA");
  x86_native_call_at(imp, &cpu);
  EXPECT_EQ(g_ctx_seen, nullptr) << "imports run without a context";
  // The sampled address and current CPU are read after the call has returned, so they keep the
  // values of the latest call.
  EXPECT_EQ(g_sample_ep, imp);
  EXPECT_EQ(g_cpu_current, &cpu);
}

TEST_F(Thunks, NativeExportsResolveByDllWithoutCaseAndExactName) {
  EXPECT_EQ(x86_native_module_implemented("SHELL32.DLL"), 0);
  // The return value is the number of exports registered so far, hence 1 and then 2.
  EXPECT_EQ(x86_native_export("SHELL32.DLL", "SHGetFolderPathA", host_b), 1);
  EXPECT_EQ(x86_native_export("DSOUND.DLL", "DirectSoundCreate", host_b), 2);
  uint32_t t = x86_native_export_addr("shell32.dll", "SHGetFolderPathA");
  ASSERT_NE(t, 0u);
  EXPECT_EQ(x86_native_export_addr("SHELL32.DLL", "shgetfolderpatha"), 0u);
  EXPECT_EQ(x86_native_module_implemented("Shell32.dll"), 1);
  EXPECT_EQ(x86_native_module_implemented("USER32.DLL"), 0);
  EXPECT_STREQ(x86_thunk_name(t, nullptr), "SHGetFolderPathA");
  fixture::LogCapture log;
  x86_native_export_report();
  std::string text = log.text();
  EXPECT_NE(text.find("native exports (resolvable by LoadLibraryA + GetProcAddress):"), std::string::npos);
  // Alphabetical order would put DirectSoundCreate first, so this order can only come from
  // registration.
  EXPECT_LT(text.find("SHGetFolderPathA"), text.find("DirectSoundCreate")) << "registration order";
}

TEST_F(Thunks, ExportTableIsLimitedTo32) {
  {
    fixture::LogCapture log;
    x86_native_export_report();
    EXPECT_NE(log.text().find("native exports: none registered"), std::string::npos);
  }
  // The same DLL and name are registered each time, and every duplicate still uses up an entry.
  for (int i = 0; i < kNativeExportMax; i++) x86_native_export("MANY.DLL", "E", host_b);
  EXPECT_DEATH(x86_native_export("MANY.DLL", "Last", host_b), "the 32-entry table is full; MANY.DLL!Last cannot be");
}

TEST_F(Thunks, IdenticalCrossingsMergeIntoOneRingEntry) {
  uint32_t a = x86_native_thunk("THUNKTEST.DLL", "FuncA");
  uint32_t b = x86_native_thunk("THUNKTEST.DLL", "FuncB");
  for (int i = 0; i < 800; i++) {
    // host_a moves ESP by 4, so it must be set back before each call; otherwise every crossing
    // would start from a different ESP and none would merge.
    cpu.esp = 0x2000;
    x86_native_thunk_call(a, &cpu);
  }
  EXPECT_EQ(x86_crossings(), 1u);
  BoundaryCrossing e{};
  ASSERT_TRUE(x86_boundary_ring_entry(0, &e));
  // The first call creates the entry and the other 799 only raise its repeat count.
  EXPECT_EQ(e.repeats, 799u);
  EXPECT_EQ(e.esp_before, 0x2000u);
  EXPECT_EQ(e.esp_after, 0x2004u);
  EXPECT_STREQ(e.name, "FuncA");
  cpu.esp = 0x2000;
  x86_native_thunk_call(b, &cpu);
  cpu.esp = 0x1F00;  // another ESP is another crossing
  x86_native_thunk_call(b, &cpu);
  EXPECT_EQ(x86_crossings(), 3u);
  for (int i = 0; i < 200; i++) {
    // ESP alternates between 0x3000 and 0x3010, so no call matches the one before it and all 200
    // add an entry: 3 + 200 = 203.
    cpu.esp = 0x3000 + 16 * uint32_t(i % 2);
    x86_native_thunk_call(a, &cpu);
  }
  EXPECT_EQ(x86_crossings(), 203u);
  // Index 0 is the oldest entry still held and the last index the newest. The final call has i =
  // 199, which is odd, so its ESP was 0x3010.
  ASSERT_TRUE(x86_boundary_ring_entry(kBoundaryRingSize - 1, &e)) << "the ring holds the last 96";
  EXPECT_FALSE(x86_boundary_ring_entry(kBoundaryRingSize, &e));
  EXPECT_EQ(e.esp_before, 0x3010u) << "the newest entry";
}

// A crossing repeats the newest entry only when its address, ESP before and ESP after all
// match it; each of the three differing alone makes a new entry.
int g_pop = 4;
// The pop is variable so that ESP after the call can differ while the address and ESP before it
// stay the same.
void host_pops(X86pCpu* cpu) { cpu->esp += uint32_t(g_pop); }

TEST_F(Thunks, ACrossingRepeatsTheNewestEntryOnlyWhenAllThreeMatch) {
  const uint32_t p = x86_native_callback(host_pops, "Test", "Pops", nullptr);
  const uint32_t q = x86_native_callback(host_pops, "Test", "PopsToo", nullptr);
  struct Row {
    const char* what;
    uint32_t second_thunk, second_esp;
    int second_pop;
    uint64_t entries;
  };
  // The first call is always p at 0x2000 with a pop of 4; each row after the first changes one of
  // those three for the second call. In the last row ESP ends at 0x2008 instead of 0x2004.
  const Row rows[] = {
      {"the same crossing", p, 0x2000, 4, 1},
      {"another address", q, 0x2000, 4, 2},
      {"another ESP before", p, 0x2010, 4, 2},
      {"another ESP after", p, 0x2000, 8, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    vd::native::thunks_clear_for_tests();
    // Clearing also drops the callbacks, so they are registered again in the same order. The rows
    // hold p and q from before the loop and are valid only if the same addresses come back.
    ASSERT_EQ(x86_native_callback(host_pops, "Test", "Pops", nullptr), p);
    ASSERT_EQ(x86_native_callback(host_pops, "Test", "PopsToo", nullptr), q);
    g_pop = 4;
    cpu.esp = 0x2000;
    x86_native_thunk_call(p, &cpu);
    g_pop = r.second_pop;
    cpu.esp = r.second_esp;
    x86_native_thunk_call(r.second_thunk, &cpu);
    EXPECT_EQ(x86_crossings(), r.entries);
    BoundaryCrossing e{};
    ASSERT_TRUE(x86_boundary_ring_entry(int(r.entries) - 1, &e));
    EXPECT_EQ(e.address, r.second_thunk);
    EXPECT_EQ(e.esp_before, r.second_esp);
    EXPECT_EQ(e.esp_after, r.second_esp + uint32_t(r.second_pop));
    EXPECT_EQ(e.repeats, r.entries == 1 ? 1u : 0u);
  }
}

// A callback called while another runs (a method calling a method) gets its own context and
// gives the outer one back; each call is counted in its probe slot.
TEST_F(Thunks, ANestedCallGivesTheOuterContextBackAndCountsInItsProbeSlot) {
  int token = 0;
  uint32_t cb = x86_native_callback(host_a, "Com", "Method", &token);
  // Turns the guest address back into a slot index: its distance from the table's base divided by
  // the slot size.
  const uint32_t slot = (cb - kThunkBase) / kThunkStride;
  // This is the library's counter array, not this file's g_calls. The test compares against the
  // earlier value and does not assume zero.
  const uint32_t before = vd::native::g_calls[slot];
  int outer = 0;
  vd::native::g_callback_ctx = &outer;  // a callback running already
  EXPECT_EQ(x86_native_thunk_call(cb + 4, &cpu), 1);
  EXPECT_EQ(g_ctx_seen, &token);
  EXPECT_EQ(x86_callback_ctx(), &outer);
  // The pointer was set by hand to a local variable, so it is cleared by hand before that variable
  // goes away.
  vd::native::g_callback_ctx = nullptr;
  EXPECT_EQ(vd::native::g_calls[slot], before + 1);
  EXPECT_EQ(cpu.esp, 0x1004u);
}

TEST_F(Thunks, AddressesOutsideTheSlotsInUseHaveNoCall) {
  x86_native_thunk("THUNKTEST.DLL", "FuncA");
  // One slot is in use here, so this is the start of the second slot: inside the table's range but
  // with no function behind it.
  const uint32_t unbound = kThunkBase + kThunkStride * uint32_t(x86_thunk_count());
  for (uint32_t address : {0u, kThunkBase - 1, kThunkBase - kThunkStride, unbound, unbound + 15, kThunkEnd,
                           kThunkEnd + 15, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
    EXPECT_EQ(x86_native_thunk_call(address, &cpu), 0) << std::hex << address;
  }
  EXPECT_EQ(g_calls, 0);
  EXPECT_EQ(cpu.esp, 0x1000u);
}

TEST_F(Thunks, MissingImportNamesItselfAndItsCaller) {
  EXPECT_DEATH(x86_missing_import("d3d8.dll", "Direct3DCreate8"),
               "x86_missing_import: d3d8.dll!Direct3DCreate8 is not implemented natively");
}

TEST_F(Thunks, EmptyModelledX87StackIsAFault) {
  EXPECT_DEATH(x87_require_st0(&cpu, "reading a float result"),
               "x87_fault: reading a float result.*This is the MODELLED x87 stack.*the body that did it");
  // A single push is enough for the same check to pass, and 2.5 has an exact binary form, so it
  // can be compared for equality.
  x86p_x87_push(&cpu.x87, 2.5L);
  EXPECT_EQ(x87_require_st0(&cpu, "reading"), 2.5L);
}

}  // namespace
