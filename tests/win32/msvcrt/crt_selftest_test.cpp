// The runtime library's self-test section: its checks pass where the entry points run,
// fail where the engine is missing (and say why), and all fail in the control run.
#include <map>
#include <string>

#include "win32/msvcrt/crt_test_support.h"

using namespace crttest;

namespace {

struct Outcome {
  uint32_t got, expected;
};
std::map<std::string, Outcome> g_outcomes;
std::vector<std::string> g_order;
void collect(const char* name, uint32_t got, uint32_t expected) {
  g_outcomes[name] = {got, expected};
  g_order.push_back(name);
}
bool passed(const std::string& name) { return g_outcomes.at(name).got == g_outcomes.at(name).expected; }

const char* const kChecks[] = {
    "older setjmp continuation survives a later setjmp",
    "malloc(64) != 0",
    "malloc cdecl esp delta",
    "free cdecl esp delta",
    "delete[] route runs from the exe's own thunk",
    "delete[] frees its guest allocation",
    "delete[] cdecl esp delta",
    "delete[] restores heap usage",
    "MSVCRT delete[] alias frees",
    "MSVCRT delete[] cdecl esp delta",
};

class CrtSelftest : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh_heap();
    g_outcomes.clear();
    g_order.clear();
  }
  uint32_t stack_top = k32test::kStackBase + k32test::kStackSize;
};

TEST_F(CrtSelftest, TheEntryPointChecksPassAndTheMissingEngineFailsItsChecksWithAReason) {
  LogCapture log;
  vd::native::crt_selftest_run(stack_top, 0, collect);
  ASSERT_EQ(g_order, std::vector<std::string>(std::begin(kChecks), std::end(kChecks)));
  EXPECT_EQ(log.count("native CRT import ABI and operator delete[] route"), 1);
  for (const char* ok : {"malloc(64) != 0", "malloc cdecl esp delta", "free cdecl esp delta",
                         "MSVCRT delete[] alias frees", "MSVCRT delete[] cdecl esp delta"})
    EXPECT_TRUE(passed(ok)) << ok;
  // This build has no engine to run the executable's own code: the route fails, says why,
  // and the checks after it still run.
  EXPECT_FALSE(passed("delete[] route runs from the exe's own thunk"));
  EXPECT_FALSE(passed("delete[] frees its guest allocation"));
  EXPECT_EQ(log.count("    ("), 1) << "the reason the route could not run";
  EXPECT_EQ(guest_heap_counters().live, 0u) << "every block the checks made is freed";
}

TEST_F(CrtSelftest, InTheControlRunEveryCheckFails) {
  vd::native::crt_selftest_run(stack_top, 1, collect);
  ASSERT_EQ(g_order.size(), 10u);
  for (const char* name : kChecks) EXPECT_FALSE(passed(name)) << name;
  EXPECT_EQ(g_outcomes.at("malloc cdecl esp delta").got, 0u);
  EXPECT_EQ(guest_heap_counters().live, 0u);
}

}  // namespace
