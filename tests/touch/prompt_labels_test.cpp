// Pad glyph codes, the probe byte, the label rewrite rules, labels composed into the one
// styled buffer in the guest heap, the tutorial text decision and the reports.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/runtime_config.h"
#include "cpu/guest_memory.h"
#include "guest/guest_heap.h"
#include "tools/fixture-game/test_support.h"
#include "touch/prompt_codepoints.h"
#include "touch/prompt_keycap_labels.h"
#include "touch/prompt_labels.h"

namespace {

using namespace vd::native;

// Checks how a prompt becomes the bytes that are drawn: pad controls map to single codes from 128
// up, and bracketed names turn into one pad code or a run between the markers 154 and 155.
// prompt_label_rewrite is tried on host bytes, while prompt_label_compose delivers its text
// through one guest buffer and notes the caller for the report. Withdrawn codes, the label cache
// and the report counters outlive a single test, so the PromptLabels fixture resets them before
// each one.
TEST(PadGlyphs, ControlIndicesFollowThePadGlyphTable) {
  const struct {
    uint32_t first, last;
    std::initializer_list<uint8_t> codes;
  } rows[] = {
      {0, 0, {0}},
      {1, 4, {148, 147, 146, 145}},
      {5, 6, {134, 135}},
      {7, 10, {152, 151, 150, 149}},
      {11, 16, {0, 0, 0, 0, 0, 0}},
      {17, 20, {144, 143, 142, 141}},
      {21, 28, {128, 129, 130, 131, 132, 133, 137, 136}},
      {29, 30, {138, 139}},
      {31, 32, {0, 0}},
  };
  for (const auto& r : rows) {
    uint32_t k = r.first;
    for (uint8_t code : r.codes) EXPECT_EQ(pad_glyph_code(k++), code) << "control " << k - 1;
  }
  EXPECT_EQ(pad_glyph_code(0xFFFFFFFFu), 0);
}

TEST(PadGlyphs, ProbeByteIsTheHexAfterItsPrefixOrTheFirstCharacter) {
  const struct {
    // "0x1FF" keeps only its low byte, 0xFF, and "7" without a prefix is the character 0x37, not
    // the number 7.
    const char* text;
    uint8_t byte;
  } cases[] = {{nullptr, 0}, {"", 0}, {"0x41", 0x41}, {"0X7f", 0x7F}, {"0x1FF", 0xFF}, {"7", 0x37}, {"AB", 'A'}};
  for (const auto& c : cases) EXPECT_EQ(pad_glyph_probe_parse(c.text), c.byte) << (c.text ? c.text : "(null)");
}

class PromptLabels : public ::testing::Test {
 protected:
  void SetUp() override {
    // Guest memory is set up once for the process and the outcome is kept in the static, so a
    // failure stops each later test of this fixture too.
    static bool ready = [] {
      vd::config::runtime_config_register();
      return guest_memory_init() == 0 && guest_heap_init(0x02000000, 0x00100000) == 0 &&
             guest_memory_map_fixed(0x00050000, 0x1000, kGuestProtRead | kGuestProtWrite) == 0;
    }();
    ASSERT_TRUE(ready);
    prompt_codepoints_reset_for_tests();
    prompt_labels_reset_for_tests();
    keycap_labels_reset_for_tests();
  }
  void TearDown() override {
    prompt_codepoints_reset_for_tests();
    keycap_labels_reset_for_tests();
  }
  // capacity is what the rewriter is told, apart from the real 600 bytes, so a test can give it
  // too little room without endangering the buffer. The zeroed bytes make a refused label read
  // back as an empty string.
  static std::string rewrite(const std::string& label, int* result, uint64_t capacity = 512) {
    uint8_t out[600] = {};
    *result = prompt_label_rewrite(reinterpret_cast<const uint8_t*>(label.c_str()), out, capacity);
    return reinterpret_cast<const char*>(out);
  }
};

TEST_F(PromptLabels, BracketsAroundAPadCodeGoAndKeyNamesBecomeKeyCapRuns) {
  const struct {
    std::string label;
    int result;
    std::string out;
  } cases[] = {
      {"[\x80]", 1, "\x80"},
      {"[\x8c]", 1, "\x8c"},  // 140 has no picture but is a code; the writer keeps its string
      {"[SPACE]", 2, "\x9aSPACE\x9b"},
      {"[F1]", 2, "\x9a" "F1\x9b"},
      {"[???]", 0, ""},
      {"[A B]", 0, ""},
      {"[]", 0, ""},
      {"[" + std::string(32, 'K') + "]", 0, ""},
      {"[" + std::string(31, 'K') + "]", 2, "\x9a" + std::string(31, 'K') + "\x9b"},
      {"SPACE", 0, ""},
      {"[SPACE", 0, ""},
      {"[\x99]", 0, ""},  // 153 lies past the pad codes and is no printable name either
  };
  // Result 0 leaves the label to the game, 1 is a bare pad code and 2 a key-cap run.
  for (const auto& c : cases) {
    int result = -1;
    const std::string out = rewrite(c.label, &result);
    EXPECT_EQ(result, c.result) << c.label;
    EXPECT_EQ(out, c.out) << c.label;
  }
}

TEST_F(PromptLabels, WithdrawnCodesAndSmallOutputsLeaveTheLabelButLetterTheName) {
  int result = -1;
  prompt_glyph_mark_unavailable(128);
  rewrite("[\x80]", &result);
  EXPECT_EQ(result, 0);
  rewrite("[\x81]", &result, 1);
  EXPECT_EQ(result, 0) << "no room for the byte and its terminator";
  // The run is 0x9A, T, A, B, 0x9B: five bytes and a terminator, so 5 is refused and 6 is just
  // enough.
  rewrite("[TAB]", &result, 5);
  EXPECT_EQ(result, 0) << "5 units need a capacity above 5";
  EXPECT_EQ(keycap_label_counts().lettered, 1u) << "the name was lettered anyway";
  rewrite("[TAB]", &result, 6);
  EXPECT_EQ(result, 2);
  // The second try finds TAB in the label cache, so the counter stays at 1.
  EXPECT_EQ(keycap_label_counts().lettered, 1u);
  // A run needs both markers, so withdrawing 155 alone turns key caps off.
  prompt_glyph_mark_unavailable(155);
  rewrite("[ESC]", &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(prompt_label_rewrite(nullptr, reinterpret_cast<uint8_t*>(&result), 4), 0);
}

void put_label(uint32_t at, const char* text) { ASSERT_EQ(guest_memory_try_write(at, text, strlen(text) + 1), 1); }
std::string read_label(uint32_t at) {
  std::string s;
  char c = 0;
  while (guest_memory_try_read(at + uint32_t(s.size()), &c, 1) == 1 && c) s.push_back(c);
  return s;
}

TEST_F(PromptLabels, ComposedLabelsShareOneBufferAndTheReportListsTheirCallSites) {
  const uint32_t game = 0x00050000;
  put_label(game, "[\x84]");
  const uint32_t first = prompt_label_compose(game, 0x5A0001);
  ASSERT_NE(first, game);
  EXPECT_EQ(first, prompt_label_buffer());
  EXPECT_EQ(read_label(first), "\x84");
  put_label(game, "[ENTER]");
  // Composing again overwrites the shared buffer, so text from an earlier call has to be used
  // before the next one.
  const uint32_t second = prompt_label_compose(game, 0x5A0001);
  EXPECT_EQ(second, first) << "one buffer for every label";
  // The literal is split because a hex escape takes all the hex digits that follow it, and the E
  // of ENTER is one.
  EXPECT_EQ(read_label(first), "\x9a" "ENTER\x9b");
  put_label(game, "Jump");
  EXPECT_EQ(prompt_label_compose(game, 0x5B0002), game);
  EXPECT_EQ(prompt_label_compose(0, 0x5B0002), 0u);
  std::string long_label(127, 'x');
  put_label(game, long_label.c_str());
  EXPECT_EQ(prompt_label_compose(game, 0x5B0002), game);
  fixture::LogCapture log;
  prompt_labels_report();
  // The three unchanged labels are Jump, the null address and the 127-character text; each still
  // counts for its call site.
  EXPECT_TRUE(log.has("  Prompt labels: 1 keycap, 1 pad, 3 unchanged; 0 guest buffer allocation failure(s)"))
      << log.text();
  EXPECT_TRUE(log.has("        asked for from 2 distinct call site(s):"));
  EXPECT_TRUE(log.has("           return to 0x005a0001  x2"));
  EXPECT_TRUE(log.has("           return to 0x005b0002  x3"));
}

TEST_F(PromptLabels, ReportsOfARunWithoutLabelsSaySo) {
  fixture::LogCapture log;
  pad_glyphs_report();
  prompt_tokens_report();
  EXPECT_TRUE(log.has("  Xbox prompt names: 0 glyph(s), 0 original name(s); native prompt rendering enabled"));
  EXPECT_TRUE(log.has("asked for by NOBODY in this run"));
  EXPECT_TRUE(log.has("the resolver was never entered"));
}

TEST(DialogPrompts, OnlyTheTutorialSiteWithAGamepadReadsTheControllerText) {
  EXPECT_EQ(dialog_prompts_use_asset_text(1, 0x5EC066), 1);
  EXPECT_EQ(dialog_prompts_use_asset_text(0, 0x5EC066), 0);
  EXPECT_EQ(dialog_prompts_use_asset_text(1, 0x5EC067), 0);
  // Sharing the low digits is not enough: the whole return address must match.
  EXPECT_EQ(dialog_prompts_use_asset_text(1, 0x1EC066), 0);
  fixture::LogCapture log;
  dialog_prompts_report();
  // The four decisions above leave all three counters at zero, so asking does not count as a
  // lookup.
  EXPECT_TRUE(log.has("  Tutorial dialog text: 0 controller asset, 0 PC override, 0 unrelated localization lookup(s)"));
}

}  // namespace
