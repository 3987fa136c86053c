// JSON string quoting: escapes, control bytes and the size limit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tarsel/json_string.h"

namespace {

struct Quoted {
  const char* text;
  const char* json;
};

TEST(JsonString, QuotesAndEscapes) {
  const Quoted cases[] = {
      {"", "\"\""},
      {nullptr, "\"\""},
      {"sdl-045e-028e-0000000000000001", "\"sdl-045e-028e-0000000000000001\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\saves", "\"C:\\\\saves\""},
      {"a\nb\tc\x01\x1f", "\"a\\u000ab\\u0009c\\u0001\\u001f\""},
      {"\x7f \xc3\xa9", "\"\x7f \xc3\xa9\""},  // DEL and UTF-8 pass through
  };
  for (const Quoted& c : cases) {
    char out[128];
    memset(out, 'X', sizeof out);
    ASSERT_EQ(json_string_format(out, sizeof out, c.text), 1) << (c.text ? c.text : "(null)");
    EXPECT_STREQ(out, c.json) << (c.text ? c.text : "(null)");
  }
}

// The result and its zero byte must fit exactly; one byte less is a refusal, never a cut
// string, and the buffer holds the empty text afterwards.
TEST(JsonString, SizeLimit) {
  const struct {
    const char* text;
    size_t size;
    int answer;
  } cases[] = {
      {"", 3, 1},      {"", 2, 0},      {"", 1, 0},      {"abc", 6, 1},  {"abc", 5, 0},
      {"a\"", 6, 1},   {"a\"", 5, 0},   {"\x01", 9, 1},  {"\x01", 8, 0}, {"\x01", 7, 0},
  };
  for (const auto& c : cases) {
    char out[16];
    memset(out, 'X', sizeof out);
    EXPECT_EQ(json_string_format(out, c.size, c.text), c.answer) << '"' << c.text << "\" in " << c.size;
    if (c.answer == 0) {
      EXPECT_EQ(out[0], '\0') << '"' << c.text << "\" in " << c.size;
    }
    EXPECT_EQ(out[c.size], 'X') << "wrote past the size for \"" << c.text << '"';
  }
  EXPECT_EQ(json_string_format(nullptr, 16, "a"), 0);
}

}  // namespace
