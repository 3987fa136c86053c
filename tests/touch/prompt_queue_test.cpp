// The prompt quad queue (replacement under one vertex key, the capacity, taking a draw's
// vertex range, the frame reset) and the four quads of a key cap.
#include <gtest/gtest.h>

#include <vector>

#include "tools/fixture-game/test_support.h"
#include "touch/prompt_queue.h"

namespace {

using namespace vd::native;

PromptQuad quad(uint16_t code, float x = 0) {
  PromptQuad q{};
  q.x0 = x;
  q.code = code;
  return q;
}

class PromptQueue : public ::testing::Test {
 protected:
  void SetUp() override { prompt_queue_reset_for_tests(); }
  void TearDown() override { prompt_queue_reset_for_tests(); }
};

TEST_F(PromptQueue, ADrawTakesExactlyTheKeysOfItsVertexRange) {
  // A triangle strip of p primitives from start vertex s covers the keys s .. s + p + 1.
  const uint32_t buffer = 0x1000, s = 40, p = 6;
  for (uint32_t v = s - 2; v <= s + p + 3; ++v) {
    const PromptQuad q = quad(uint16_t(128 + (v - (s - 2))));
    ASSERT_EQ(prompt_quads_put({buffer, v}, &q, 1), 1);
  }
  const PromptQuad other = quad(150);
  ASSERT_EQ(prompt_quads_put({buffer + 4, s}, &other, 1), 1) << "another vertex array";
  PromptQuad out[kPromptQueueCapacity];
  const uint32_t taken = prompt_quads_take_range(buffer, s, p + 2, out);
  ASSERT_EQ(taken, p + 2);
  for (uint32_t i = 0; i < taken; ++i) EXPECT_EQ(out[i].code, 128 + 2 + i) << "queue order";
  EXPECT_EQ(prompt_quads_pending(), 5u) << "s-2, s-1, s+p+2, s+p+3 and the other array stay";
  // A first vertex above a key does not wrap around to take it.
  EXPECT_EQ(prompt_quads_take_range(buffer, s + p + 3, 1, out), 1u);
  EXPECT_EQ(out[0].code, 128 + p + 5);
  EXPECT_EQ(prompt_quads_take_range(buffer, 0, 0, out), 0u);
  EXPECT_EQ(prompt_quads_take_range(buffer, 0, 100, nullptr), 0u);
  const PromptQueueCounts c = prompt_quads_counts();
  EXPECT_EQ(c.placed, p + 3);
  EXPECT_EQ(c.placing_draws, 2u);
}

TEST_F(PromptQueue, ANewQuadUnderAKeyReplacesTheOldAndCapacityRefusesWholeGroups) {
  const PromptQuad first = quad(128, 1), second[2] = {quad(129, 2), quad(129, 3)};
  ASSERT_EQ(prompt_quads_put({0x1000, 8}, &first, 1), 1);
  ASSERT_EQ(prompt_quads_put({0x1000, 8}, second, 2), 1);
  EXPECT_EQ(prompt_quads_pending(), 2u);
  EXPECT_EQ(prompt_quads_counts().replaced, 1u);
  std::vector<PromptQuad> fill(kPromptQueueCapacity - 5, quad(130));
  ASSERT_EQ(prompt_quads_put({0x2000, 0}, fill.data(), uint32_t(fill.size())), 1);
  EXPECT_EQ(prompt_quads_available(), 3u);
  const PromptQuad four[4] = {quad(154), quad(154), quad(154), quad(154)};
  EXPECT_EQ(prompt_quads_put({0x3000, 0}, four, 4), 0);
  EXPECT_EQ(prompt_quads_pending(), kPromptQueueCapacity - 3);
  EXPECT_EQ(prompt_quads_put({0x3000, 0}, nullptr, 1), 0);
  const PromptQueueCounts c = prompt_quads_counts();
  EXPECT_EQ(c.dropped, 4u);
  EXPECT_EQ(c.harvested, 3u + fill.size() + 4u);
}

TEST_F(PromptQueue, FrameResetDiscardsWhatNoDrawTookAndTheReportSaysSo) {
  fixture::LogCapture log;
  EXPECT_EQ(prompt_quads_reset(), 0u);
  const PromptQuad q[3] = {quad(128), quad(129), quad(130)};
  ASSERT_EQ(prompt_quads_put({0x1000, 0}, q, 3), 1);
  EXPECT_EQ(prompt_quads_reset(), 3u);
  EXPECT_EQ(prompt_quads_reset(), 0u);
  const PromptQueueCounts c = prompt_quads_counts();
  EXPECT_EQ(c.frames_with_any, 1u);
  EXPECT_EQ(c.never_drawn, 3u);
  EXPECT_EQ(prompt_quads_available(), kPromptQueueCapacity);
  prompt_quads_report();
  EXPECT_TRUE(log.has("  Prompt quads: 3 harvested over 1 frame(s) that had any; 0 dropped past the 512 cap"));
  EXPECT_TRUE(log.has("0 placed by the 0 draw(s) whose vertex range held them, 0 replaced because the engine wrote "
                      "over their vertices first, 3 never drawn before the frame ended"));
  EXPECT_FALSE(log.has("NONE harvested"));
}

// Key caps: the glyph height is 18 units of h = height / 18, so h = 2 for a 36-high glyph.
TEST(PromptDrawKeycap, PiecesSpanTheRunAndTheLabelKeepsItsWidthOrShrinks) {
  const vd_keycap_art art{0.1f, 0.5f, 0.2f, 0.6f, 10.0f, 1};
  const struct {
    const char* what;
    float s0, e1;
    float piece_x[4];  // boundaries of the three pieces
    float label0, label1;
  } cases[] = {
      // f = 100, l = 4h = 8; the label is 10h = 20 wide, centred at 60.
      {"wide", 10, 110, {10, 18, 102, 110}, 50, 70},
      // f = 12 < 8h: the ends share it (6 each) and the label shrinks to max(0, 12 - 12) = 0.
      {"narrow", 10, 22, {10, 16, 16, 22}, 16, 16},
      // f = 20: ends 8, label min(20, 20 - 12) = 8.
      {"label shrinks", 0, 20, {0, 8, 12, 20}, 6, 14},
      // The 155 ends left of the 154 (e = -1): everything mirrored.
      {"mirrored", 110, 10, {110, 102, 18, 10}, 70, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const float start[4] = {c.s0, 100, c.s0 + 20, 136}, end[4] = {c.e1 - 20, 100, c.e1, 136};
    PromptQuad q[4];
    keycap_quads(start, end, &art, 0xFF102030u, q);
    for (int i = 0; i < 3; ++i) {
      EXPECT_FLOAT_EQ(q[i].x0, c.piece_x[i]) << i;
      EXPECT_FLOAT_EQ(q[i].x1, c.piece_x[i + 1]) << i;
      EXPECT_FLOAT_EQ(q[i].u_min, vd_keycap_frame[i].u0);
      EXPECT_FLOAT_EQ(q[i].v_max, vd_keycap_frame[i].v1);
      EXPECT_EQ(q[i].label, 0);
    }
    EXPECT_FLOAT_EQ(q[3].x0, c.label0);
    EXPECT_FLOAT_EQ(q[3].x1, c.label1);
    EXPECT_FLOAT_EQ(q[3].u_min, art.u0);
    EXPECT_EQ(q[3].label, 1);
    for (const PromptQuad& one : q) {
      EXPECT_EQ(one.code, 154);
      EXPECT_EQ(one.color, 0xFF102030u);
      EXPECT_FLOAT_EQ(one.y0, 100);
      EXPECT_FLOAT_EQ(one.y1, 136);
    }
  }
}

}  // namespace
