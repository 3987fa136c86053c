// Engine run loop: statuses, chaining, caching, hooks and statistics.
#include <gtest/gtest.h>

#include "cpu/code_storage.h"
#include "jit_harness.h"

namespace {

constexpr uint8_t kHlt = 0xF4;

TEST(JitEngine, StraightLineToHlt) {
  JitGuest g;
  ASSERT_NE(g.engine, nullptr) << g.msg;
  // mov eax,5; add eax,7; mov ecx,eax; shl ecx,3; hlt
  g.put(JitGuest::kCode, {0xB8, 5, 0, 0, 0, 0x83, 0xC0, 7, 0x89, 0xC1, 0xC1, 0xE1, 3, kHlt});
  EXPECT_EQ(g.run(), kRunUnsupported) << g.msg;
  EXPECT_EQ(g.cpu.eax, 12u);
  EXPECT_EQ(g.cpu.ecx, 96u);
  EXPECT_EQ(g.cpu.eip, JitGuest::kCode + 13);
  EXPECT_STREQ(g.msg, "unsupported instruction at 0000100D: HLT bytes f4");
}

}  // namespace
