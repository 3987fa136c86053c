// Environment switches: flag and number readings, caching, active().
#include <gtest/gtest.h>
#include <stdlib.h>

#include "tarsel/config.h"

namespace {

// A null value removes the variable, so one table can hold the unset case beside the set ones. The
// cache is dropped on each call because the readers keep answering with the value they saw first.
void set(const char* name, const char* value) {
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
  tarsel::config::reset_cache();
}

// In this table the words that read as false match in whatever letter case, but blanks are not
// trimmed: "false " with its trailing blank and " 0" with its leading one both read as true.
TEST(TarselConfig, FlagReadings) {
  struct Case {
    const char* value;
    bool expected;
  } cases[] = {
      {nullptr, false}, {"0", false},     {"no", false},  {"off", false}, {"false", false},
      {"FaLsE", false}, {"OFF", false},   {"No", false},  {"", true},     {"1", true},
      {"yes", true},    {"2", true},      {" 0", true},   {"false ", true}, {"off ", true},
  };
  for (const Case& c : cases) {
    set("TARSEL_TEST_FLAG", c.value);
    EXPECT_EQ(tarsel::config::flag("TARSEL_TEST_FLAG"), c.expected) << (c.value ? c.value : "(unset)");
  }
  set("TARSEL_TEST_FLAG", nullptr);
}

// The base follows the prefix, so "0x20" is 32 and "010" is octal 8. Text after the digits is
// ignored, "0x" stops after its zero, and numbers too large for 32 bits saturate. The fallback -7
// appears when there is no number to read.
TEST(TarselConfig, NumberReadings) {
  struct Case {
    const char* value;
    int32_t expected;
  } cases[] = {
      {nullptr, -7},       {"", -7},           {"abc", -7},      {"0x20", 32},
      {"010", 8},          {"  12xyz", 12},    {"-5", -5},       {"+9", 9},
      {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1}, {"0x", 0},
  };
  for (const Case& c : cases) {
    set("TARSEL_TEST_NUMBER", c.value);
    EXPECT_EQ(tarsel::config::number("TARSEL_TEST_NUMBER", -7), c.expected) << (c.value ? c.value : "(unset)");
  }
  set("TARSEL_TEST_NUMBER", nullptr);
}

TEST(TarselConfig, ValuesAreCachedUntilReset) {
  set("TARSEL_TEST_TEXT", "one");
  EXPECT_EQ(tarsel::config::text("TARSEL_TEST_TEXT"), "one");
  // Plain setenv is used instead of set(), which would drop the cache and hide what is tested
  // here.
  setenv("TARSEL_TEST_TEXT", "two", 1);
  EXPECT_EQ(tarsel::config::text("TARSEL_TEST_TEXT"), "one");
  tarsel::config::reset_cache();
  EXPECT_EQ(tarsel::config::text("TARSEL_TEST_TEXT"), "two");
  set("TARSEL_TEST_TEXT", "");
  EXPECT_TRUE(tarsel::config::present("TARSEL_TEST_TEXT"));
  EXPECT_EQ(tarsel::config::text("TARSEL_TEST_TEXT"), "");
  set("TARSEL_TEST_TEXT", nullptr);
  EXPECT_FALSE(tarsel::config::present("TARSEL_TEST_TEXT"));
}

TEST(TarselConfig, PrefixAndVariableNames) {
  EXPECT_EQ(tarsel::config::channel_env(), "TARSEL_DEBUG");
  EXPECT_EQ(tarsel::config::log_file_env(), "TARSEL_LOG_FILE");
  setenv("ZZT_ONE", "1", 1);
  setenv("ZZT_TWO", "2", 1);
  setenv("ZZTX", "x", 1);
  tarsel::config::set_prefix("ZZT_");
  EXPECT_EQ(tarsel::config::channel_env(), "ZZT_TARSEL_DEBUG");
  EXPECT_TRUE(tarsel::config::flag("ONE"));
  EXPECT_EQ(tarsel::config::number("TWO", 0), 2);
  // ZZTX lacks the underscore of the prefix, so it must not be listed. The vectors are compared in
  // order.
  std::vector<std::string> expected = {"ZZT_ONE=1", "ZZT_TWO=2"};
  EXPECT_EQ(tarsel::config::active(), expected);
  // A name given explicitly is used as it stands, without the prefix in front.
  tarsel::config::set_channel_env("MY_CHANNELS");
  EXPECT_EQ(tarsel::config::channel_env(), "MY_CHANNELS");
  tarsel::config::set_channel_env("");
  tarsel::config::set_prefix("");
  unsetenv("ZZT_ONE");
  unsetenv("ZZT_TWO");
  unsetenv("ZZTX");
  tarsel::config::reset_cache();
}

}  // namespace
