// Write watch: arming texts and which host stores to the watched address get reported.
#include <gtest/gtest.h>

#include <string>

#include "tools/fixture-game/test_support.h"
#include "cpu/guest_memory.h"
#include "guest/win_entry.h"
#include "guest/write_watch.h"

namespace {

// Arms a watch on one word of a mapped guest page, stores to it through the host's store helper,
// and checks the counters and the log. Hits count stores to the watched address, while the
// reported count covers only those that were logged; which ones are logged depends on whether the
// arming text also gave a value. The watch is global state, so it is reset before and after each
// test.
constexpr uint32_t kPage = 0x00001000;

class WriteWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The static initializer maps the page once per process, and later tests reuse the same
    // mapping.
    static bool mapped = guest_memory_init() == 0 &&
                         guest_memory_map_fixed(kPage, 0x1000, kGuestProtRead | kGuestProtWrite) == 0;
    ASSERT_TRUE(mapped);
    vd::native::write_watch_reset_for_tests();
  }
  void TearDown() override { vd::native::write_watch_reset_for_tests(); }
};

TEST_F(WriteWatch, PlainModeReportsTheFirstEightThenOnlyZeroStores) {
  fixture::LogCapture log;
  x86_write_watch_arm("0x1000");
  EXPECT_EQ(vd_write_watch_addr, 0x1000u);
  EXPECT_NE(log.text().find("write_watch=0x00001000: the first 8 guest write(s) to this address are reported"),
            std::string::npos);
  // Values 1 to 8 are logged and 9 and 10 are only counted. The zero that follows is hit 11 and is
  // logged although the first eight are used up.
  for (uint32_t v = 1; v <= 10; v++) win_store32(kPage, v, "test");
  win_store32(kPage, 0, "test");
  win_store32(kPage + 4, 0, "test");  // another address: not a hit
  EXPECT_EQ(x86_write_watch_hits(), 11u);
  EXPECT_EQ(x86_write_watch_reported(), 9u) << "eight plain stores and the store of zero";
  std::string text = log.text();
  EXPECT_NE(text.find("[WWATCH] write #8 to 0x00001000 = 0x00000008"), std::string::npos) << text;
  EXPECT_EQ(text.find("write #9 to"), std::string::npos);
  EXPECT_NE(text.find("write #11 to 0x00001000 = 0x00000000"), std::string::npos);
  EXPECT_NE(text.find("<-- ZERO"), std::string::npos);
  uint32_t stored = 0;
  guest_memory_try_read(kPage, &stored, 4);
  EXPECT_EQ(stored, 0u) << "the store itself is made unchanged";
}

TEST_F(WriteWatch, ValueModeReportsEveryStoreOfThatValueOnly) {
  x86_write_watch_arm("0x1000:5");
  for (int round = 0; round < 12; round++) {
    win_store32(kPage, 5, "test");
    win_store32(kPage, 0, "test");
    win_store32(kPage, 6, "test");
  }
  // All 12 × 3 stores count as hits, but only the twelve fives are reported. That is more than
  // eight, so the plain mode's limit does not apply, and zero gets no special treatment here.
  EXPECT_EQ(x86_write_watch_hits(), 36u);
  EXPECT_EQ(x86_write_watch_reported(), 12u);
}

TEST_F(WriteWatch, ArmingTexts) {
  struct Case {
    const char* text;
    uint32_t address;
    const char* line;
  };
  // The number's prefix picks its base: 4096 is decimal, and 010000 in octal is 8 to the fourth
  // power, also 4096. Address 0 means that no watch is set, so text that does not parse leaves it
  // off.
  const Case cases[] = {
      {"4096", 0x1000, "write_watch=0x00001000: the first 8"},
      {"010000", 0x1000, "write_watch=0x00001000: the first 8"},  // leading 0: octal
      {"0x1000:0x10", 0x1000, "write_watch=0x00001000:0x00000010: every guest write of that value"},
      {"banana", 0, "write_watch=banana parsed to address 0; the watch is NOT armed"},
  };
  for (const Case& c : cases) {
    // Without this reset the address from the previous row could satisfy, or spoil, the check for
    // the next one.
    vd::native::write_watch_reset_for_tests();
    fixture::LogCapture log;
    x86_write_watch_arm(c.text);
    EXPECT_EQ(vd_write_watch_addr, c.address) << c.text;
    EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
  }
  vd::native::write_watch_reset_for_tests();
  x86_write_watch_arm("");
  x86_write_watch_arm(nullptr);
  EXPECT_EQ(vd_write_watch_addr, 0u);
  win_store32(kPage, 1, "test");
  EXPECT_EQ(x86_write_watch_hits(), 0u) << "off: nothing is reported";
}

}  // namespace
