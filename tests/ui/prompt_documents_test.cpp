// The prompt documents' view models: the skip button placed in percent of the target and
// "active" while pressed, the revive prompt's label, hint and "short" class for each state
// of the prompt, the autosave notice's text and box, and visibility that changes once per
// change of what the sources say.
#include <gtest/gtest.h>

#include <string>

#include "ui/document_frame.h"

namespace vd::ui {
namespace {

using PromptDocuments = DocumentFrame;

TEST_F(PromptDocuments, SkipKeepsItsPlaceInPercentOfTheTarget) {
  // The rectangle is in window pixels; a target of twice the window's pixels (a
  // high-density drawable) has the button at twice the numbers, in the same percent.
  struct Case {
    float w, h;
    float window_w, window_h;  // 0: no touch viewport, the target stands for the window
    // Holds corners (left, top, right, bottom), while the expected box holds left, top, width and
    // height: 1500 to 1860 by 950 to 1030 becomes 360 x 80.
    vd::presentation::Rect rect;
    int pressed;
    DocPercent percent;
    DocBox box;
  };
  // The fourth case shows the scaling. Left 1000 in a window 1280 wide is 78.125 %, which on a
  // target 2560 wide is 2000, and the width of 240 becomes 480. The second case gives a window
  // equal to the target and must match the first, which gives none.
  const Case cases[] = {
      {1920, 1080, 0, 0, {1500, 950, 1860, 1030}, 0, {78.125f, 87.962963f, 18.75f, 7.4074074f}, {1500, 950, 360, 80}},
      {1920, 1080, 1920, 1080, {1500, 950, 1860, 1030}, 0, {78.125f, 87.962963f, 18.75f, 7.4074074f},
       {1500, 950, 360, 80}},
      {1280, 720, 0, 0, {1000, 640, 1240, 700}, 1, {78.125f, 88.888889f, 18.75f, 8.3333333f}, {1000, 640, 240, 60}},
      {2560, 1440, 1280, 720, {1000, 640, 1240, 700}, 1, {78.125f, 88.888889f, 18.75f, 8.3333333f},
       {2000, 1280, 480, 120}},
      {640, 360, 0, 0, {0, 0, 64, 36}, 0, {0, 0, 10, 10}, {0, 0, 64, 36}},
  };
  for (const Case& c : cases) {
    // A new document for each case, so the view checked below cannot be left over from the case
    // before.
    SkipDocument doc;
    ASSERT_TRUE(doc.load());
    doctest_source::window = {c.window_w, c.window_h, 0, 0, 0, 0};
    doctest_source::skip_shown = true;
    doctest_source::skip_rect = c.rect;
    doctest_source::skip_pressed = c.pressed;
    frame(c.w, c.h, [&] { doc.update(); });
    const SkipView& v = doc.view();
    ASSERT_TRUE(v.shown) << c.w;
    // The expected percentages are rounded decimals, so they are compared within a tolerance. The
    // pixel boxes get a wider one, because neighbouring floats near 1500 are already about 0.0001
    // apart.
    EXPECT_NEAR(v.percent.left, c.percent.left, 1e-4) << c.w;
    EXPECT_NEAR(v.percent.top, c.percent.top, 1e-4) << c.w;
    EXPECT_NEAR(v.percent.width, c.percent.width, 1e-4) << c.w;
    EXPECT_NEAR(v.percent.height, c.percent.height, 1e-4) << c.w;
    EXPECT_NEAR(v.box.left, c.box.left, 1e-3) << c.w;
    EXPECT_NEAR(v.box.top, c.box.top, 1e-3) << c.w;
    EXPECT_NEAR(v.box.width, c.box.width, 1e-3) << c.w;
    EXPECT_NEAR(v.box.height, c.box.height, 1e-3) << c.w;
    EXPECT_EQ(v.active, c.pressed != 0) << c.w;
    EXPECT_EQ(v.label, "SKIP \xC2\xBB");
  }
}

TEST_F(PromptDocuments, SkipFollowsTheButtonFrameByFrameAndChangesVisibilityOncePerChange) {
  SkipDocument doc;
  frame(1280, 720, [&] { doc.update(); });
  EXPECT_FALSE(doc.view().shown) << "nothing before load";
  EXPECT_FALSE(doc.wanted());
  ASSERT_TRUE(doc.load());
  struct Step {
    bool shown;
    int pressed;
    float left;
    bool active;
    int changes;
  };
  // The last column counts changes from the start. The first show makes 1, pressing and moving
  // leave it at 1, hiding makes 2, a second hidden frame adds nothing, and showing again makes 3.
  const Step steps[] = {
      {true, 0, 100, false, 1}, {true, 1, 100, true, 1}, {true, 0, 640, false, 1},  // moved: followed
      {false, 0, 640, false, 2}, {false, 0, 640, false, 2}, {true, 0, 320, false, 3},
  };
  int i = 0;
  for (const Step& s : steps) {
    doctest_source::skip_shown = s.shown;
    doctest_source::skip_pressed = s.pressed;
    doctest_source::skip_rect = {s.left, 600, s.left + 200, 680};
    // Asked before the frame runs: wanted() already follows the source, while the view catches up
    // only in update().
    EXPECT_EQ(doc.wanted(), s.shown) << i;
    frame(1280, 720, [&] { doc.update(); });
    EXPECT_EQ(doc.view().shown, s.shown) << i;
    // Place and pressed state are checked only while the button is shown; a hidden view may hold
    // anything there.
    if (s.shown) {
      // Left edges of 100, 640 and 320 on a target 1280 wide give 7.8125, 50 and 25 %.
      EXPECT_FLOAT_EQ(doc.view().percent.left, s.left * 100 / 1280) << i;
      EXPECT_EQ(doc.view().active, s.active) << i;
    }
    EXPECT_EQ(doc.visibility_changes(), s.changes) << i;
    ++i;
  }
  // The last step left the button shown in the source, so the hidden view below can come only from
  // the shutdown.
  doc.shutdown();
  frame(1280, 720, [&] { doc.update(); });
  EXPECT_FALSE(doc.view().shown) << "nothing after shutdown";
}

TEST_F(PromptDocuments, ReviveShowsTheOfferOrTheAnnouncementWithItsHintAndClass) {
  struct Case {
    const char* what;
    const char* offer;  // null: not on offer
    bool affordable;
    const char* announcement;  // null: none
    bool shown;
    std::string label, hint;
    bool short_of_cost;
  };
  // With an announcement over an offer, the label is the announcement's but the hint still belongs
  // to the offer beneath. The text with markup, a percent sign and ## must come through unchanged,
  // although ImGui gives ## a meaning in labels and printf-style calls give one to the percent
  // sign.
  const Case cases[] = {
      {"an affordable offer", "Revive Ana for 200?", true, nullptr, true, "Revive Ana for 200?", "F3 / LB / tap", false},
      {"an unaffordable offer", "Revive Ana for 900?", false, nullptr, true, "Revive Ana for 900?", "F3 / LB / tap", true},
      {"an announcement over an offer", "Revive Ana for 200?", true, "Ana is back!", true, "Ana is back!",
       "F3 / LB / tap", false},
      {"an announcement alone", nullptr, false, "Not enough gold", true, "Not enough gold", "", false},
      {"outside text as written", "<b>50% off</b> ##2", false, nullptr, true, "<b>50% off</b> ##2", "F3 / LB / tap",
       true},
      {"nothing", nullptr, false, nullptr, false, "", "", false},
  };
  for (const Case& c : cases) {
    // The prompt is shared by the whole program, so an offer or announcement from the case before
    // would otherwise still stand.
    vd::input::revive_prompt().reset();
    if (c.offer) vd::input::revive_prompt().offer(c.offer, c.affordable);
    if (c.announcement) vd::input::revive_prompt().announce(c.announcement);
    ExtractionReviveDocument doc;
    ASSERT_TRUE(doc.load());
    EXPECT_EQ(doc.wanted(), c.shown) << c.what;
    frame(1280, 720, [&] { doc.update(); });
    const ReviveView& v = doc.view();
    EXPECT_EQ(v.shown, c.shown) << c.what;
    // A hidden prompt is checked for visibility only; its label, hint, class and box are not
    // compared.
    if (!c.shown) continue;
    EXPECT_EQ(v.label, c.label) << c.what;
    EXPECT_EQ(v.hint, c.hint) << c.what;
    EXPECT_EQ(v.short_of_cost, c.short_of_cost) << c.what;
    // The box at 30 %, 13 %, 40 %, 9 % of the target.
    EXPECT_FLOAT_EQ(v.box.left, 384);
    // 13 % of 720; the height below is 9 % of 720, and left and width are 30 % and 40 % of 1280.
    EXPECT_FLOAT_EQ(v.box.top, 93.6f);
    EXPECT_FLOAT_EQ(v.box.width, 512);
    EXPECT_FLOAT_EQ(v.box.height, 64.8f);
  }
}

TEST_F(PromptDocuments, ReviveHidesWhenTheAnnouncementExpiresAndChangesVisibilityOncePerChange) {
  ExtractionReviveDocument doc;
  ASSERT_TRUE(doc.load());
  vd::input::revive_prompt().offer("Revive?", true);
  // Three frames of the same offer must count as one change, not three.
  for (int i = 0; i < 3; ++i) frame(1280, 720, [&] { doc.update(); });
  EXPECT_EQ(doc.visibility_changes(), 1);
  vd::input::revive_prompt().withdraw();
  frame(1280, 720, [&] { doc.update(); });
  EXPECT_FALSE(doc.view().shown);
  EXPECT_EQ(doc.visibility_changes(), 2);
  // An announcement made long enough ago has expired: the prompt stays hidden.
  const int64_t past = vd::input::RevivePrompt::now_ns() - int64_t(10e9);
  vd::input::revive_prompt().announce("Revived", past);
  frame(1280, 720, [&] { doc.update(); });
  EXPECT_FALSE(doc.view().shown);
  EXPECT_FALSE(doc.wanted());
  vd::input::revive_prompt().announce("Revived");
  frame(1280, 720, [&] { doc.update(); });
  EXPECT_TRUE(doc.view().shown);
  EXPECT_EQ(doc.view().hint, "");
  EXPECT_FALSE(doc.view().short_of_cost);
  // The count goes from 2 straight to 3, so the expired announcement never showed, not even for
  // one frame.
  EXPECT_EQ(doc.visibility_changes(), 3);
}

TEST_F(PromptDocuments, TheAutosaveNoticeShowsItsTextAsWrittenWhileItLasts) {
  AutosaveNoticeDocument doc;
  ASSERT_TRUE(doc.load());
  frame(1280, 720, [&] { doc.update(); });
  EXPECT_FALSE(doc.view().shown);
  EXPECT_FALSE(doc.wanted());
  vd::save::autosave_notice().show("Saved <slot 2> at 100% ##");
  // True as soon as the notice is raised, before any update, so a host asking this can decide to
  // run the frame.
  EXPECT_TRUE(doc.wanted());
  frame(1280, 720, [&] { doc.update(); });
  // The second frame has the same notice and must not raise the change count checked below.
  frame(1280, 720, [&] { doc.update(); });
  const AutosaveView& v = doc.view();
  ASSERT_TRUE(v.shown);
  EXPECT_EQ(v.text, "Saved <slot 2> at 100% ##");
  EXPECT_FLOAT_EQ(v.box.left, 512);   // 40 %
  EXPECT_FLOAT_EQ(v.box.top, 172.8f);  // 24 %
  EXPECT_FLOAT_EQ(v.box.width, 256);   // 20 %
  // Only a lower bound, since the height has to fit the line of text with its padding and border
  // instead of being a fixed share of the target.
  EXPECT_GT(v.box.height, 16.0f) << "a line of 16 dp with its padding and border";
  EXPECT_EQ(doc.visibility_changes(), 1);
  vd::save::autosave_notice().saved();
  frame(1280, 720, [&] { doc.update(); });
  EXPECT_EQ(doc.view().text, "Autosaved") << "the text is taken every frame";
  vd::save::autosave_notice().show("");
  frame(1280, 720, [&] { doc.update(); });
  EXPECT_FALSE(doc.view().shown);
  // One change for showing and one for hiding; swapping the text while the notice was up counted
  // as none.
  EXPECT_EQ(doc.visibility_changes(), 2);
}

}  // namespace
}  // namespace vd::ui
