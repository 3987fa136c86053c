// Override registry: registration rules, the resolve pass against the module list, the
// owned-address set behind its filter, and first-call triggers.
#include <gtest/gtest.h>

#include <string>

#include "tools/fixture-game/test_support.h"
#include "cpu/cpu.h"
#include "guest/modules.h"
#include "guest/overrides.h"
#include "guest/thunks.h"

namespace {

// These counters are the tests' evidence of which override ran, and how often. SetUp sets both
// back to 0, so a count in a test covers that test's own calls.
int g_first = 0, g_second = 0;
void first_fn(X86pCpu*) { g_first++; }
void second_fn(X86pCpu*) { g_second++; }

// Sets up one loaded and one unloaded module. Game.exe is linked at 0x00400000 but loaded
// 0x00100000 higher, so an override on linked 0x00401000 belongs at 0x00501000, and a mix-up of
// the two address spaces shows. Unmapped.dll is registered with base 0 and size 0.
class Overrides : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registries outlive a test, while the modules and their base words are members of the
    // fixture object. Clearing both before registering keeps entries of the previous test out of
    // this one.
    vd::native::overrides_clear_for_tests();
    vd::native::modules_clear_for_tests();
    exe_base = 0x00500000;  // relocated from its linked 0x00400000
    dll_base = 0;           // registered, never mapped
    exe = {"Game.exe", &exe_base, 0x00400000, 0x00100000, nullptr};
    dll = {"Unmapped.dll", &dll_base, 0, 0, nullptr};
    x86_module_register(&dll);
    x86_module_register(&exe);
    x86p_cpu_reset(&cpu);
    g_first = g_second = 0;
  }
  uint32_t exe_base, dll_base;
  X86Module exe, dll;
  X86pCpu cpu;
};

TEST_F(Overrides, ResolveCheckMapsIntoTheLoadedImageOrSaysWhy) {
  struct Case {
    const char* module;
    uint32_t linked;
    int result;
    uint32_t mapped;
    const char* message;
  };
  // The image range is checked in linked space, with an exclusive end. 0x004FFFFF is the last byte
  // inside and maps to 0x004FFFFF - 0x00400000 + 0x00500000 = 0x005FFFFF. 0x00500000 is refused
  // even though it is the loaded base.
  const Case cases[] = {
      {"Game.exe", 0x00400000, 0, 0x00500000, ""},
      {"Game.exe", 0x004FFFFF, 0, 0x005FFFFF, ""},
      {"Game.exe", 0x00500000, 1, 0, "0x00500000 is outside Game.exe's image (0x00400000 + 0x100000)"},
      {"Game.exe", 0x003FFFFF, 1, 0, "0x003fffff is outside Game.exe's image"},
      {"game.exe", 0x00400000, 1, 0, "module game.exe is NOT mapped"},  // names compare exactly
      {"Unmapped.dll", 0x10001000, 1, 0, "0x10001000 is outside Unmapped.dll's image (0x00000000 + 0x0)"},
  };
  for (const Case& c : cases) {
    char msg[256] = "";
    uint32_t mapped = 0;
    EXPECT_EQ(x86_override_resolve_check(c.module, c.linked, &mapped, msg, sizeof msg), c.result) << c.module;
    if (c.result == 0) { EXPECT_EQ(mapped, c.mapped); }
    EXPECT_NE(std::string(msg).find(c.message), std::string::npos) << msg;
  }
}

TEST_F(Overrides, ResolvedOverrideRunsAtItsMappedAddress) {
  x86_register_override("Game.exe", 0x00401000, first_fn);
  EXPECT_EQ(x86_override_mapped_ep(0), 0u) << "not before the resolve pass";
  // A death test runs its statement in a child process, so nothing it does changes the counters or
  // the registry here. That is why g_first is exactly 1 after the later call.
  EXPECT_DEATH(x86_native_call_at(0x00501000, &cpu), "guest code is running before x86_overrides_resolve\\(\\); 1");
  x86_overrides_resolve();
  EXPECT_EQ(x86_override_mapped_ep(0), 0x00501000u);
  EXPECT_EQ(x86_override_is_bound("Game.exe", 0x00401000, first_fn), 1);
  EXPECT_EQ(x86_override_is_bound("Game.exe", 0x00401000, second_fn), 0);
  EXPECT_EQ(x86_native_body_at(0x00501000), 1);
  EXPECT_EQ(x86_native_body_at(0x00501004), 0);
  EXPECT_EQ(x86_native_call_at(0x00501000, &cpu), 1);
  EXPECT_EQ(g_first, 1);
  EXPECT_EQ(x86_native_call_at(0x00401000, &cpu), 0) << "the linked address is not the loaded one";
}

TEST_F(Overrides, RegisteredTwiceTheSecondFunctionRuns) {
  fixture::LogCapture log;
  x86_register_override("Game.exe", 0x00402000, first_fn);
  x86_register_override("Game.exe", 0x00402000, second_fn);
  EXPECT_EQ(x86_override_count(), 1);
  EXPECT_NE(log.text().find("Game.exe 0x00402000 registered TWICE"), std::string::npos);
  x86_overrides_resolve();
  x86_native_call_at(0x00502000, &cpu);
  EXPECT_EQ(g_first, 0);
  EXPECT_EQ(g_second, 1);
}

TEST_F(Overrides, RegistrationErrorsEndTheProcess) {
  EXPECT_DEATH(x86_register_override("", 0x00401000, first_fn), "0x00401000 registered with no module name");
  // The first 128 registrations fill the table; the one with i = 128 fails, at 0x00400000 + 16 *
  // 128 = 0x00400800. They happen in the child process, so the parent's table is still empty and
  // the next message can say "1 of 1".
  EXPECT_DEATH(
      {
        for (uint32_t i = 0; i < 129; i++) x86_register_override("Game.exe", 0x00400000 + 16 * i, first_fn);
      },
      "the table holds 128 and is full; Game.exe 0x00400800 is NOT registered");
  x86_register_override("Unmapped.dll", 0x10001000, first_fn);
  EXPECT_DEATH(x86_overrides_resolve(), "override for Unmapped.dll 0x10001000 could not be resolved: 0x10001000 is "
                                        "outside .*1 of 1 override\\(s\\) could not be resolved");
}

TEST_F(Overrides, ManyOwnedAddressesAllFoundAndStrangersRejected) {
  // The stride of 0x1004 moves both the page and the offset within it. The last address is 0x7F1FC
  // into the image, well inside its 0x100000 bytes.
  for (uint32_t i = 0; i < 128; i++) x86_register_override("Game.exe", 0x00400000 + 0x1004 * i, first_fn);
  x86_overrides_resolve();
  for (uint32_t i = 0; i < 128; i++) {
    ASSERT_EQ(vd::native::x86_override_owner(0x00500000 + 0x1004 * i), int(i));
    ASSERT_EQ(x86_override_mapped_ep(int(i)), 0x00500000 + 0x1004 * i);
  }
  int strangers_owned = 0;
  // Starting one byte late with the same stride, the first 128 probes sit just above an owned
  // address, which catches a filter that compares too loosely.
  for (uint32_t a = 0x00500001; a < 0x00600000; a += 0x1004) strangers_owned += x86_native_body_at(a);
  EXPECT_EQ(strangers_owned, 0);
}

TEST_F(Overrides, LateRegistrationResolvesAtOnceOrEndsTheProcess) {
  x86_overrides_resolve();
  x86_register_override("Game.exe", 0x00403000, first_fn);
  EXPECT_EQ(x86_native_body_at(0x00503000), 1);
  EXPECT_DEATH(x86_register_override("Nowhere.dll", 0x1000, first_fn),
               "Nowhere.dll 0x00001000 is registered after the resolve pass and cannot be resolved now: module "
               "Nowhere.dll is NOT mapped");
}

int g_trigger_runs = 0;
int g_trigger_answer = 0;
// The return value decides what happens next: 0 keeps the trigger armed for the next call, 1
// retires it.
int trigger() {
  g_trigger_runs++;
  return g_trigger_answer;
}

TEST_F(Overrides, TriggerRunsUntilItSaysDoneAndHidesTheOverrideAddress) {
  x86_register_override("Game.exe", 0x00404000, first_fn);
  x86_overrides_resolve();
  g_trigger_runs = 0;
  g_trigger_answer = 0;
  x86_at_first_call(0x00504000, trigger, "test trigger");
  const char* module = nullptr;
  uint32_t linked = 0;
  EXPECT_EQ(x86_override_at(0x00504000, &module, &linked), 0) << "an override with a trigger is not offered";
  x86_native_call_at(0x00504000, &cpu);
  x86_native_call_at(0x00504000, &cpu);
  EXPECT_EQ(g_trigger_runs, 2) << "a trigger answering 0 runs again";
  EXPECT_EQ(g_first, 2) << "the override still runs after the trigger";
  {
    fixture::LogCapture log;
    EXPECT_EQ(x86_triggers_report(), 1);
    // The trigger has run twice by now, but it counts as not fired until it answers something
    // other than 0.
    EXPECT_NE(log.text().find("trigger NEVER FIRED: 0x00504000 (test trigger)"), std::string::npos);
  }
  g_trigger_answer = 1;
  // The first of these calls is the trigger's third run and answers 1; the second call no longer
  // reaches it, so the count stops at 3.
  x86_native_call_at(0x00504000, &cpu);
  x86_native_call_at(0x00504000, &cpu);
  EXPECT_EQ(g_trigger_runs, 3);
  EXPECT_EQ(x86_triggers_report(), 0);
  // The finished trigger still occupies its slot, so kTriggerMax - 1 further ones fill the table
  // and the next registration ends the process.
  for (int i = 1; i < kTriggerMax; i++) x86_at_first_call(0x1000 + uint32_t(i), trigger, "more");
  EXPECT_DEATH(x86_at_first_call(0x2000, trigger, "ninth"), "no room for a trigger on 0x00002000");
}

}  // namespace
