// Arguments read off the guest stack: a page found readable once is not trusted after its
// state changes (made unreadable, released and mapped again), and a word across a page end
// is still tested as a whole.
#include <gtest/gtest.h>

#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/win_entry.h"

namespace {

constexpr uint32_t kStack = 0x00710000;  // two pages
constexpr int kRw = kGuestProtRead | kGuestProtWrite;

class WinArg : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EQ(guest_memory_init(), 0);
    static const bool mapped = guest_memory_map_fixed(kStack, 2 * kGuestPageSize, kRw) == 0;
    ASSERT_TRUE(mapped);
    ASSERT_EQ(guest_memory_protect(kStack, 2 * kGuestPageSize, kRw), 0);
    for (uint32_t i = 0; i < 2 * kGuestPageSize / 4; ++i) put(kStack + 4 * i, 0x1000 + i);
    cpu_.esp = kStack + 0x100;
  }
  static void put(uint32_t address, uint32_t value) { memcpy(g_guest_memory_base + address, &value, 4); }
  X86pCpu cpu_{};
};

TEST_F(WinArg, APageThatChangedStateIsTestedAgain) {
  struct Case {
    const char* what;
    void (*change)();
  };
  const Case cases[] = {
      {"made unreadable", [] { ASSERT_EQ(guest_memory_protect(kStack, kGuestPageSize, 0), 0); }},
      {"released", [] { ASSERT_EQ(guest_memory_release(kStack, kGuestPageSize), 0); }},
  };
  for (const Case& c : cases) {
    SetUp();
    ASSERT_EQ(win_arg(&cpu_, 1), 0x1000u + 0x104 / 4) << c.what;
    c.change();
    EXPECT_DEATH(win_arg(&cpu_, 1), "guest stack \\(argument\\): guest pointer 0x00710104") << c.what;
    if (guest_memory_page_state(kStack) == 0) {
      ASSERT_EQ(guest_memory_map_fixed(kStack, kGuestPageSize, kRw), 0);
    }
  }
  // Mapped again, the page is read afresh: it came back empty.
  ASSERT_EQ(guest_memory_protect(kStack, kGuestPageSize, kRw), 0);
  EXPECT_EQ(win_arg(&cpu_, 1), 0u);
  put(kStack + 0x104, 77);
  EXPECT_EQ(win_arg(&cpu_, 1), 77u) << "the word is read every time, only the page test is kept";
}

TEST_F(WinArg, AWordAcrossThePageEndNeedsBothPages) {
  cpu_.esp = kStack + kGuestPageSize - 2;
  uint32_t across;
  memcpy(&across, g_guest_memory_base + kStack + kGuestPageSize - 2, 4);
  EXPECT_EQ(win_arg(&cpu_, 0), across);
  ASSERT_EQ(guest_memory_protect(kStack + kGuestPageSize, kGuestPageSize, 0), 0);
  EXPECT_DEATH(win_arg(&cpu_, 0), "guest stack \\(argument\\)");
  // The word before it lies wholly in the first page, which is still readable.
  cpu_.esp = kStack + kGuestPageSize - 8;
  EXPECT_EQ(win_arg(&cpu_, 0), 0x1000u + (kGuestPageSize - 8) / 4);
  EXPECT_DEATH(win_arg(&cpu_, 2), "guest stack \\(argument\\)");
}

}  // namespace
