// Prompt glyph drawing's shared parts: the plan of a string, the string census over guest
// memory, the UI transform captured per visual context, and the draw boundary handing a
// draw's queued quads on (or counting why not).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "config/overrides.h"
#include "config/runtime_config.h"
#include "cpu/guest_memory.h"
#include "tools/fixture-game/test_support.h"
#include "touch/prompt_codepoints.h"
#include "touch/prompt_draw.h"
#include "touch/prompt_keycap_labels.h"
#include "touch/prompt_queue.h"

namespace {

using namespace vd::native;

// Strings lie at the start of the page, the engine's matrix target at +0x1000, the matrices from
// +0x1100 and the visual context at +0x2000, all within the 0x4000 bytes that SetUp maps.
constexpr uint32_t kPage = 0x00030000;  // strings, matrices and a visual context

// {"Press ", " to jump"} with {128} gives 6 + 1 + 8 = 15 units. A code is placed after a part, so
// a string that ends in a code may have an empty last part, and codes beyond the number of parts
// are dropped.
std::vector<uint16_t> text(std::initializer_list<const char*> parts, std::initializer_list<uint16_t> codes) {
  // Alternates the parts and the codes: part, code, part, ...
  std::vector<uint16_t> out;
  auto code = codes.begin();
  for (const char* p : parts) {
    while (*p) out.push_back(uint8_t(*p++));
    if (code != codes.end()) out.push_back(*code++);
  }
  return out;
}

class PromptDraw : public ::testing::Test {
 protected:
  void SetUp() override {
    // Guest memory is set up and mapped once for the process, and the outcome is kept: if it
    // failed, ASSERT_TRUE stops every test of the fixture here and not at its first guest write.
    static bool ready = [] {
      vd::config::runtime_config_register();
      return guest_memory_init() == 0 && guest_memory_map_fixed(kPage, 0x4000, kGuestProtRead | kGuestProtWrite) == 0;
    }();
    ASSERT_TRUE(ready);
    prompt_codepoints_reset_for_tests();
    prompt_draw_reset_for_tests();
    prompt_queue_reset_for_tests();
    keycap_labels_reset_for_tests();
  }
  void TearDown() override {
    prompt_codepoints_reset_for_tests();
    keycap_labels_reset_for_tests();
  }
  static uint32_t put_string(uint32_t at, const std::vector<uint16_t>& units) {
    // The copy exists to take the terminating zero, which the plan's callers must not count but a
    // reader of guest memory needs to find the end.
    std::vector<uint16_t> z = units;
    z.push_back(0);
    EXPECT_EQ(guest_memory_try_write(at, z.data(), z.size() * 2), 1);
    return at;
  }
};

// predicted is the number of quads the game's own loop will emit for the string, quads the number
// the native side will queue in place of some of them. Spaces, tabs and units of 256 and above
// count for neither.
TEST_F(PromptDraw, PlanPredictsTheGamesQuadsAndCountsTheNativeOnes) {
  const std::vector<uint16_t> jump = text({"Press ", " to jump"}, {128});
  ASSERT_EQ(jump.size(), 15u);
  PromptPlan p = prompt_draw_plan(jump.data(), uint32_t(jump.size()));
  EXPECT_EQ(p.predicted, 12u) << "every unit but the three spaces";
  EXPECT_EQ(p.quads, 1u);
  EXPECT_EQ(p.refused, 0);

  const std::vector<uint16_t> key = text({"Hit ", "ESC", "\t"}, {154, 155});
  p = prompt_draw_plan(key.data(), uint32_t(key.size()));
  EXPECT_EQ(p.refused, 0);
  // The whole run 154 E S C 155 becomes one key cap of four native quads, whatever the length of
  // its name, while the game still emits five glyphs for it.
  EXPECT_EQ(p.quads, 4u);
  EXPECT_EQ(p.predicted, 8u) << "H i t 154 E S C 155";
  EXPECT_EQ(p.predicted, uint32_t(key.size()) - 2);
  const uint16_t wide[2] = {0x4E2D, 129};  // units of 256 and above emit nothing
  EXPECT_EQ(prompt_draw_plan(wide, 2).predicted, 1u);
}

// Refusal is per string, not per code: the last row has a drawable 128 beside 140 and is still
// refused, so a string is never half native and half the game's.
TEST_F(PromptDraw, AnyUnplaceableCodeKeepsTheWholeStringTheGames) {
  prompt_glyph_mark_unavailable(131);
  const struct {
    const char* what;
    std::vector<uint16_t> units;
  } cases[] = {
      {"140 has no cell", text({"a", "b"}, {140})},
      {"153 has no cell", text({"a", "b"}, {153})},
      {"withdrawn 131", text({"a", "b"}, {131})},
      {"stray 155", text({"a", "b"}, {155})},
      {"155 after an accepted run", text({"", "A", "", ""}, {154, 155, 155})},
      {"open run", text({"", "AB"}, {154})},
      {"space in the name", text({"", "A B", ""}, {154, 155})},
      {"a good code beside a bad one", text({"", "", ""}, {128, 140})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(prompt_draw_plan(c.units.data(), uint32_t(c.units.size())).refused, 1) << c.what;
  // A key name the label sheet cannot take refuses its string too.
  keycap_labels_reset_for_tests();
  // The override outlives the test and the fixture's teardown does not touch it, so it has to be
  // unset below. The check in between is an EXPECT, which lets the test reach that line even when
  // it fails.
  ASSERT_EQ(vd::config::config_override_set(vd::config::ConfigOverride::VD_UI_RESOURCE_DIR, "/nonexistent", 1), 0);
  const std::vector<uint16_t> key = text({"", "TAB", ""}, {154, 155});
  EXPECT_EQ(prompt_draw_plan(key.data(), uint32_t(key.size())).refused, 1);
  vd::config::config_override_unset(vd::config::ConfigOverride::VD_UI_RESOURCE_DIR);
}

TEST_F(PromptDraw, CensusCountsStringsAndDumpsEachDistinctTextOnce) {
  fixture::LogCapture log;
  const uint32_t jump = put_string(kPage, text({"Go ", ""}, {128}));
  const uint32_t accent = put_string(kPage + 0x100, {'c', 0xE9});
  const uint32_t plain = put_string(kPage + 0x200, {'o', 'k'});
  // Five calls, one with address 0. The repeated string is counted twice but dumped once, and
  // address 0 is counted without a dump, which gives 5 strings and 3 dumps.
  for (uint32_t s : {jump, jump, accent, plain, 0u}) prompt_string_census(s);
  EXPECT_EQ(log.count("PROMPT DRAW: string at guest"), 3);
  EXPECT_TRUE(log.has("PROMPT DRAW: string at guest 0x00030000 wchars: 0047 006f 0020 0080  = \"Go #\""))
      << log.text();
  // In the readable copy a prompt code prints as '#', and another unit outside ASCII, such as
  // 0xE9, as '?'.
  EXPECT_TRUE(log.has("wchars: 0063 00e9  = \"c?\""));
  log.clear();
  prompt_draw_report();
  EXPECT_TRUE(log.has("PROMPT DRAW: 5 string(s) reached the glyph loop, 2 carried prompt codepoint(s) (0x80..0x9b), 2 "
                      "codepoint(s) total, 1 carried some other non-ASCII wchar"))
      << log.text();
  EXPECT_TRUE(log.has("PROMPT DRAW: 3 distinct string(s) dumped\n"));
  EXPECT_FALSE(log.has("ZERO strings seen"));
}

TEST_F(PromptDraw, ReportOfARunWithoutTextSaysZeroStrings) {
  fixture::LogCapture log;
  prompt_draw_report();
  EXPECT_TRUE(log.has("PROMPT DRAW: ZERO strings seen -- either nothing drew text in this run or the override never "
                      "armed."));
}

// A matrix (row-major: diagonal and an x translation) whose address the engine leaves at
// target.
void leave_matrix(uint32_t target, uint32_t at, const float (&diagonal)[4], float translation) {
  float m[16] = {};
  // In a row-major 4x4 matrix the diagonal is at 0, 5, 10 and 15, and the x translation is the
  // first element of the fourth row, at 12.
  for (int i = 0; i < 4; ++i) m[i * 5] = diagonal[i];
  m[12] = translation;
  ASSERT_EQ(guest_memory_try_write(at, m, sizeof m), 1);
  // The target receives the guest address of the matrix, not its values, so a capture has to
  // follow one pointer.
  ASSERT_EQ(guest_memory_try_write(target, &at, 4), 1);
}

// Kind 0 is the projection, 1 the world and 14 the view. Each round asks for the transform before
// adding one more kind, so it is refused with none, one and two of them present.
TEST_F(PromptDraw, NewVisualContextWithholdsTheTransformUntilAllThreeAreCaptured) {
  const uint32_t target = kPage + 0x1000, context = 0x7000, other = 0x7100;
  float out[16];
  const struct {
    uint32_t kind;
    float diagonal[4], translation;
  } kinds[3] = {{0, {2, 2, 2, 2}, 0}, {1, {3, 3, 3, 3}, 3}, {14, {5, 7, 1, 1}, 0}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ui_transform_current(context, out), 0) << "before kind " << kinds[i].kind;
    ui_transform_select(context, kinds[i].kind);
    leave_matrix(target, kPage + 0x1100 + 0x40 * uint32_t(i), kinds[i].diagonal, kinds[i].translation);
    ui_transform_capture(kinds[i].kind, target);
  }
  ASSERT_EQ(ui_transform_current(context, out), 1);
  // (world x view) x projection: the world's translation row [3 0 0 3] scaled by the view
  // (x 5) and the projection (x 2); the other order would give 6.
  EXPECT_FLOAT_EQ(out[0], 30.0f);
  // The view scales x by 5 and y by 7, so swapped axes would show: 3 x 7 x 2 = 42 here against 3 x
  // 5 x 2 = 30 for x.
  EXPECT_FLOAT_EQ(out[5], 42.0f);
  EXPECT_FLOAT_EQ(out[12], 30.0f);
  EXPECT_FLOAT_EQ(out[15], 6.0f);
  EXPECT_EQ(ui_transform_current(other, out), 0) << "another context is refused";
  // Recomputing one kind withdraws it until it is captured again.
  ui_transform_select(context, 1);
  EXPECT_EQ(ui_transform_current(context, out), 0);
  // The target still points at the matrix left last, the view's. That is enough here, since only
  // the presence of kind 1 is checked and not its values.
  ui_transform_capture(1, target);
  EXPECT_EQ(ui_transform_current(context, out), 1);
  // Selecting another context clears every kind.
  ui_transform_select(other, 0);
  ui_transform_capture(0, target);
  EXPECT_EQ(ui_transform_current(other, out), 0);
  EXPECT_EQ(ui_transform_current(context, out), 0);
  fixture::LogCapture log;
  ui_transform_report();
  // Five selections and five captures: three in the loop, one for the recomputed kind, one for the
  // other context. A snapshot is published twice, at the third and the fourth capture. Requests
  // that name a context other than the selected one count as cross-context: the very first, the
  // one for the other context, and the last. Those for the selected but incomplete context do not.
  EXPECT_TRUE(log.has("  Engine UI transform: 5 computeMatrix_Dx call(s), 2 visual-context cache selection(s), 5 "
                      "world/view/projection capture(s), 0 unreadable; 2 complete MVP snapshot(s) published and 3 "
                      "cross-context request(s) refused"))
      << log.text();
  EXPECT_TRUE(log.has("incomplete matrix set (projection=1 world=0 view=0)"));
}

TEST_F(PromptDraw, BoundaryHandsOnOnlyTheDrawsQuadsAndCountsWhyTheyStayUndrawn) {
  const uint32_t context = kPage + 0x2000, array = 0x00AB0000;
  // The boundary finds the draw's vertex array through this field, and queued quads are filed
  // under that array and a vertex number.
  ASSERT_EQ(guest_memory_try_write(context + 0x1F0, &array, 4), 1);
  PromptQuad q{};
  q.code = 128;
  for (uint32_t v : {10u, 14u, 30u}) ASSERT_EQ(prompt_quads_put({array, v}, &q, 1), 1);
  // An update outside a draw, and one of a draw without a transform: quads 10 and 14 go.
  prompt_boundary_state_update(context);
  EXPECT_EQ(prompt_quads_pending(), 3u);
  // Four primitives cover 4 + 2 = 6 vertices, so 10 and 14 fall inside and 30 stays queued. The
  // two quads leave the queue although no transform exists: they are counted as refused and not
  // kept for a later draw.
  prompt_boundary_draw_enter(1, 4, 10);  // vertices 10 .. 15
  prompt_boundary_state_update(context);
  prompt_boundary_draw_leave();
  EXPECT_EQ(prompt_quads_pending(), 1u);
  // An unreadable draw attributes nothing; a context without a vertex array neither.
  prompt_boundary_draw_enter(0, 100, 0);
  prompt_boundary_state_update(context);
  prompt_boundary_draw_leave();
  prompt_boundary_draw_enter(1, 100, 0);
  prompt_boundary_state_update(0x00F00000);
  prompt_boundary_draw_leave();
  EXPECT_EQ(prompt_quads_pending(), 1u);
  fixture::LogCapture log;
  prompt_glyph_batch_report();
  EXPECT_TRUE(log.has("  Tessary non-indexed text boundary: 3 draw call(s), 4 state finalizer call(s) total and 3 "
                      "nested in this boundary; 1 nested finalizer(s) carried prompt quads; 0 glyph quad(s) submitted, "
                      "2 refused because the matching engine transform was unavailable, 0 refused by the GPU path"))
      << log.text();
  EXPECT_TRUE(log.has("1 draw(s) had an unreadable primitive count or start vertex"));
  EXPECT_TRUE(log.has("1 draw(s) had no readable vertex array at VC+0x1f0"));
}

}  // namespace
