// The touch-controls document's zones (kind and icon by action, boxes in percent of the
// target, the knob's place for a deflection, rebuilt only when the count or the icons
// change) and the touch menu document (its elements for the touch menu's reference layout,
// rows left out above and below the list, bars clamped, classes, boxes scaled to the
// target, one label factor per class, shown only when the host lets it, replaced only when
// changed).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "touch/touch_menu.h"
#include "ui/document_frame.h"

namespace vd::ui {
namespace {

using vd::input::TouchMenuState;
using vd::input::TouchMenuView;
using vd::input::TouchVisual;
using vd::presentation::LayoutViewport;

// Builds one source visual from a zone id, an action and the edges of its box in window pixels.
// The rest starts at zero through v{}, so a visual is neither pressed nor deflected until a test
// sets that. An icon of -1 is the default.
TouchVisual visual(uint32_t zone, uint32_t action, float l, float t, float r, float b, bool stick = false,
                   int32_t icon = -1) {
  TouchVisual v{};
  v.zone = zone;
  v.left = l;
  v.top = t;
  v.right = r;
  v.bottom = b;
  v.action = action;
  v.stick = stick ? 1 : 0;
  v.icon = icon;
  return v;
}

// Fixture for the touch-controls document, which is driven through free functions and so keeps its
// state from one test to the next unless it is shut down.
class TouchDocuments : public DocumentFrame {
 protected:
  // Shuts the document down before the base fixture tears down the frame it was drawn in, so that
  // the next test starts with nothing loaded.
  void TearDown() override {
    touch_document_shutdown();
    DocumentFrame::TearDown();
  }
  // Runs one frame of w x h target pixels with the document's update inside it. It does not make
  // the document visible: a test calls touch_document_set_visible(true) for that, and one below
  // runs a frame hidden on purpose.
  void shown_frame(float w = 1280, float h = 720) {
    frame(w, h, [] { touch_document_update(); });
  }
};

// Feeds one visual per case, loads the document and compares zones and cases by index, so the
// zones must keep the order of the visuals. No frame is run: the kinds, icons and ids must be
// ready as soon as the load returns.
TEST_F(TouchDocuments, AZonePerVisualWithItsKindAndIcon) {
  struct Case {
    uint32_t action;
    bool stick;
    const char* kind;
    const char* icon;
  };
  // The action picks the kind and the icon file, and the stick flag goes with kind "stick". An
  // empty icon means the zone names no file, which happens for zone-icon as well as for zone-ring.
  const Case cases[] = {
      {0, true, "stick", ""},
      {4, false, "zone-icon", "touch_punch.svg"},
      {5, false, "zone-icon", "touch_smash.svg"},
      {6, false, "zone-icon", "touch_jump.svg"},
      {7, false, "zone-icon", "touch_use.svg"},
      {8, false, "zone-icon", ""},  // a power button without an icon cell
      {12, false, "zone-ring", ""},
      {13, false, "zone-ring", ""},
      {21, false, "zone-icon", ""},
      {25, false, "zone-ring", ""},
      {28, false, "zone-ring", ""},
      {29, false, "zone-ring", ""},
      {30, false, "zone-ring", ""},
      {31, false, "zone-ring", "touch_menu.svg"},
      {32, false, "zone-glyph", "pad_dpad_up.svg"},
      {33, false, "zone-glyph", "pad_dpad_down.svg"},
      {34, false, "zone-glyph", "pad_dpad_left.svg"},
      {35, false, "zone-glyph", "pad_dpad_right.svg"},
      {36, false, "zone-glyph", "pad_face_a.svg"},
      {37, false, "zone-glyph", "pad_face_b.svg"},
      {38, false, "zone-glyph", "pad_face_x.svg"},
      {39, false, "zone-glyph", "pad_face_y.svg"},
      {40, false, "zone-glyph", "pad_lb.svg"},
      {41, false, "zone-glyph", "pad_rb.svg"},
      {42, false, "zone-icon", ""},
  };
  std::string sources;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The visuals must be in place before the load, which builds the zones from them. Ids run from
    // 100 so that an id taken from the index instead of the visual's zone would be noticed.
    doctest_source::visuals.push_back(
        visual(uint32_t(100 + i), cases[i].action, float(10 * i), 0, float(10 * i + 8), 8, cases[i].stick));
    // The expected key has a semicolon after every zone, also after one without an icon, so it
    // starts ";touch_punch.svg;touch_smash.svg;". An icon that moves to another zone therefore
    // changes the key.
    sources += std::string(cases[i].icon) + ";";
  }
  ASSERT_TRUE(touch_document_load());
  const TouchControlsView& v = touch_document_view();
  ASSERT_EQ(v.zones.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(v.zones[i].id, "touch-zone-" + std::to_string(100 + i));
    EXPECT_EQ(v.zones[i].kind, cases[i].kind) << "action " << cases[i].action;
    EXPECT_EQ(v.zones[i].icon, cases[i].icon) << "action " << cases[i].action;
  }
  EXPECT_EQ(v.icon_sources, sources);
  EXPECT_FALSE(v.visible) << "loaded hidden";
  // A power icon cell needs the overlay's renderer and the lead hero's atlas: neither here.
  EXPECT_EQ(touch_icon_source(8, 3), "");
}

// Follows the rebuild counter through changes that add up from step to step. Moving or pressing a
// zone must update it in place, while a different icon or a different number of visuals rebuilds
// the zones.
TEST_F(TouchDocuments, ZonesFollowTheVisualsAndRebuildOnlyWhenTheCountOrIconsChange) {
  doctest_source::visuals = {visual(1, 0, 100, 400, 300, 600, true), visual(7, 6, 1000, 500, 1100, 600)};
  ASSERT_TRUE(touch_document_load());
  // This reference is kept for the whole test, over rebuilds and the shutdown, so the document has
  // to update this one view object and not hand out a new one.
  const TouchControlsView& v = touch_document_view();
  EXPECT_EQ(v.rebuilds, 1u);
  shown_frame();
  // The second visual starts at 1000, so a box still at 0 shows that the hidden frame computed no
  // positions.
  EXPECT_EQ(v.zones[1].box.left, 0) << "nothing while hidden";
  touch_document_set_visible(true);
  struct Step {
    const char* what;
    void (*change)();
    uint64_t rebuilds;
  };
  // Each step starts from the visuals the one before it left. The lambdas capture nothing, as the
  // plain function pointer in Step requires, and reach the visuals through the global source.
  const Step steps[] = {
      {"a frame", [] {}, 1},
      {"moved and pressed", [] {
         doctest_source::visuals[1].left = 640;
         doctest_source::visuals[1].right = 768;
         doctest_source::visuals[1].pressed = 1;
       }, 1},
      {"another icon", [] { doctest_source::visuals[1].action = 7; }, 2},
      {"one more visual", [] { doctest_source::visuals.push_back(visual(9, 36, 0, 0, 64, 64)); }, 3},
      {"the same again", [] {}, 3},
  };
  for (const Step& s : steps) {
    s.change();
    shown_frame();
    EXPECT_EQ(v.rebuilds, s.rebuilds) << s.what;
    ASSERT_EQ(v.zones.size(), doctest_source::visuals.size()) << s.what;
    for (size_t i = 0; i < v.zones.size(); ++i) {
      const TouchVisual& tv = doctest_source::visuals[i];
      // Percentages are taken of the 1280 x 720 window: after the move, left 640 gives 640 * 100 /
      // 1280 = 50 and the width 768 - 640 = 128 gives 10.
      EXPECT_FLOAT_EQ(v.zones[i].percent.left, tv.left * 100 / 1280) << s.what;
      EXPECT_FLOAT_EQ(v.zones[i].percent.top, tv.top * 100 / 720) << s.what;
      EXPECT_FLOAT_EQ(v.zones[i].percent.width, (tv.right - tv.left) * 100 / 1280) << s.what;
      EXPECT_FLOAT_EQ(v.zones[i].percent.height, (tv.bottom - tv.top) * 100 / 720) << s.what;
      EXPECT_EQ(v.zones[i].active, tv.pressed != 0) << s.what;
    }
  }
  EXPECT_EQ(v.zones[1].icon, "touch_use.svg");
  // A target of twice the window's pixels: the same percent, twice the target pixels.
  doctest_source::window = {1280, 720, 0, 0, 0, 0};
  shown_frame(2560, 1440);
  EXPECT_FLOAT_EQ(v.zones[1].percent.left, 50);
  // The box is in target pixels, twice the window's here: left 640, top 500, width 128 and height
  // 100 become 1280, 1000, 256 and 200. The next check shows that a new target size alone causes
  // no rebuild.
  EXPECT_EQ(v.zones[1].box, (DocBox{1280, 1000, 256, 200}));
  EXPECT_EQ(v.rebuilds, 3u);
  doctest_source::visuals.clear();
  shown_frame();
  EXPECT_TRUE(v.zones.empty());
  touch_document_shutdown();
  EXPECT_FALSE(v.loaded);
  EXPECT_EQ(v.icon_sources, "");
}

// Checks the knob's place in two forms, as a percentage of the ring's box and in target pixels.
// Window and target have the same size here, so the ring's pixels are those of the visual: 100 to
// 300 across and 300 to 400 down.
TEST_F(TouchDocuments, TheKnobSitsCentredAtRestAndTouchesTheRingAtFullDeflection) {
  // A ring of 200 x 100 target pixels: the knob's side is the shorter side's share, a and b
  // half the room left in each direction.
  struct Case {
    float dx, dy;
  };
  const Case cases[] = {{0, 0}, {1, 0}, {-1, 0}, {0, 1}, {0, -1}, {0.5f, -0.25f}};
  doctest_source::visuals = {visual(1, 0, 100, 300, 300, 400, true)};
  ASSERT_TRUE(touch_document_load());
  touch_document_set_visible(true);
  for (const Case& c : cases) {
    doctest_source::visuals[0].deflect_x = c.dx;
    doctest_source::visuals[0].deflect_y = c.dy;
    shown_frame();
    // Fetched again after each frame, because a reference to a zone would dangle if the frame had
    // rebuilt the list.
    const TouchZoneView& z = touch_document_view().zones[0];
    const float side = z.knob.width;
    ASSERT_GT(side, 0);
    // A side below the ring's shorter side of 100 keeps both a and b above zero, so the knob has
    // room to move in each direction.
    ASSERT_LT(side, 100);
    EXPECT_FLOAT_EQ(z.knob.height, side);
    const float a = (200 - side) / 2, b = (100 - side) / 2;
    // The deflection runs from -1 to 1 and adding a shifts it to start at the ring's left edge.
    // With a side of 40, say, a is 80, so a deflection of 0.5 gives 0.5 * 80 + 80 = 120 pixels, or
    // 60 percent of 200.
    EXPECT_NEAR(z.knob_percent.left, (c.dx * a + a) * 100 / 200, 1e-3) << c.dx << "," << c.dy;
    EXPECT_NEAR(z.knob_percent.top, (c.dy * b + b) * 100 / 100, 1e-3) << c.dx << "," << c.dy;
    // In target pixels: centred at rest, flush with the ring's edge at full deflection.
    if (c.dx == 1) {
      EXPECT_NEAR(z.knob.left + side, 300, 1e-3);
    } else if (c.dx == -1) {
      EXPECT_NEAR(z.knob.left, 100, 1e-3);
    } else if (c.dy == 1) {
      EXPECT_NEAR(z.knob.top + side, 400, 1e-3);
    } else if (c.dx == 0 && c.dy == 0) {
      EXPECT_NEAR(z.knob.left + side / 2, 200, 1e-3);
      EXPECT_NEAR(z.knob.top + side / 2, 350, 1e-3);
    }
  }
}

// ---- touch menu -------------------------------------------------------------------------

// The touch menu's reference screen: a title, three tabs, five rows, facts and two footers.
TouchMenuView reference_view() {
  // The numbers that the layout tests expect depend on this content: five rows overflow the list
  // at 1280 x 720, three tabs share its width and two footers are centred. Adding or removing an
  // entry moves boxes and element indices below.
  TouchMenuView v;
  v.address = 0x1000;
  v.menu = "menu";
  for (int i = 0; i < 5; ++i) {
    vd::input::TouchMenuRow r;
    r.label = "row " + std::to_string(i);
    r.slot = 10 + i;
    v.rows.push_back(r);
  }
  v.title = "Title";
  for (const char* t : {"A", "B", "C"}) v.tabs.push_back({t, false, {}});
  v.facts.push_back({"Money", "100", false});
  v.detail = {"line"};
  v.footers.push_back({"$MENU_BACK", "Back", {5, 6}, 0, false, false});
  v.footers.push_back({"$MENU_DROP", "Drop", {7, 8}, 41, true, false});
  return v;
}

// Makes a visible state whose layout is computed from the same view and viewport, so the button
// indices in the layout match the view's rows, tabs and footers. Whoever changes the view's
// entries afterwards has to lay it out again. Scroll goes into the layout alone.
TouchMenuState state_for(const TouchMenuView& view, float scroll = 0) {
  TouchMenuState s;
  s.visible = true;
  s.viewport = LayoutViewport{1280, 720, 0, 0, 0, 0};
  s.view = view;
  s.layout = vd::input::layout_touch_menu(view, s.viewport, scroll, 0);
  return s;
}

// Returns pointers into e, in drawing order, so e must outlive the result and must not be changed
// while it is used.
std::vector<const TouchMenuElement*> of_kind(const std::vector<TouchMenuElement>& e, TouchMenuElement::Kind kind) {
  std::vector<const TouchMenuElement*> out;
  for (const TouchMenuElement& x : e)
    if (x.kind == kind) out.push_back(&x);
  return out;
}

using TouchMenuDocumentElements = DocumentFrame;

// Pins the whole element list at scale 1, where target and viewport are the same size and the
// boxes are the layout's own numbers. The checks go by index, so the order tested first is what
// the rest relies on.
TEST_F(TouchMenuDocumentElements, TheReferenceLayoutAt1280x720) {
  const std::vector<TouchMenuElement> e = touch_menu_elements(state_for(reference_view()), 1280, 720);
  using E = TouchMenuElement;
  // Drawing order: panel, list with its rows, two covers, title, tabs, detail, its lines, footers.
  std::vector<E::Kind> kinds;
  for (const E& x : e) kinds.push_back(x.kind);
  EXPECT_EQ(kinds, (std::vector<E::Kind>{E::panel, E::list, E::row, E::row, E::row, E::cover, E::cover, E::title,
                                         E::tab, E::tab, E::tab, E::detail, E::text, E::footer, E::footer}));
  // Has to stop the test on a mismatch, since the lines below index up to e[14] without looking at
  // the size again.
  ASSERT_EQ(e.size(), kinds.size());
  EXPECT_EQ(e[0].id, "tm-panel");
  EXPECT_EQ(e[0].box, (DocBox{148, 12, 984, 696}));
  EXPECT_EQ(e[1].id, "tm-list");
  EXPECT_EQ(e[1].box, (DocBox{160, 184, 960, 216}));
  // Rows relative to the list; the third reaches below it and is clipped, the others are
  // left out.
  for (int j = 0; j < 3; ++j) {
    // Rows are 72 high and start 84 apart. In a list 216 high the third covers 168 to 240 and is
    // cut at 216, while the fourth would start at 252 and is dropped.
    EXPECT_EQ(e[2 + j].box, (DocBox{0, 84.0f * j, 960, 72})) << j;
    EXPECT_EQ(e[2 + j].label, "row " + std::to_string(j));
    EXPECT_EQ(e[2 + j].classes, "tm-button");
  }
  EXPECT_EQ(e[5].classes, "tm-cover");
  // The covers meet the list's edges exactly: this one ends at 18 + 166 = 184, where the list
  // starts, and the next begins at 400, where it ends. Coming after the rows and before the title,
  // they hide what sticks out of the list without hiding the texts around it.
  EXPECT_EQ(e[5].box, (DocBox{160, 18, 960, 166}));
  EXPECT_EQ(e[6].box, (DocBox{160, 400, 960, 302}));
  EXPECT_EQ(e[7].id, "tm-title");
  EXPECT_EQ(e[7].label, "Title");
  EXPECT_EQ(e[7].box, (DocBox{160, 24, 960, 72}));
  for (int i = 0; i < 3; ++i) {
    // The list's width of 960 is shared by three tabs of 320 each, starting at 160, 480 and 800.
    EXPECT_EQ(e[8 + i].box, (DocBox{160.0f + 320 * i, 108, 320, 64})) << i;
    EXPECT_EQ(e[8 + i].classes, "tm-button tm-tab");
  }
  EXPECT_EQ(e[11].id, "tm-detail");
  EXPECT_EQ(e[11].box, (DocBox{160, 412, 960, 176}));
  EXPECT_EQ(e[11].facts, (std::vector<TouchMenuFactView>{{"Money", "100", false}}));
  EXPECT_EQ(e[12].label, "line");
  EXPECT_EQ(e[12].box, (DocBox{160, 469, 960, 32}));
  // Two footers of 300 with a gap of 12 take 612 pixels, so centring them in 1280 puts the first
  // at (1280 - 612) / 2 = 334 and the second at 646.
  EXPECT_EQ(e[13].box, (DocBox{334, 614, 300, 68}));
  EXPECT_EQ(e[13].label, "Back");
  EXPECT_EQ(e[14].box, (DocBox{646, 614, 300, 68}));
  EXPECT_EQ(e[14].classes, "tm-button tm-footer");
}

// The state and its 1280 x 720 viewport stay the same and only the target size passed in differs,
// so the scaling is tested apart from the layout. The tolerance leaves about a twentieth of a
// pixel for rounding.
TEST_F(TouchMenuDocumentElements, AHalfSizeTargetHalvesEveryBox) {
  const TouchMenuState s = state_for(reference_view());
  const std::vector<TouchMenuElement> full = touch_menu_elements(s, 1280, 720);
  const std::vector<TouchMenuElement> half = touch_menu_elements(s, 640, 360);
  ASSERT_EQ(full.size(), half.size());
  for (size_t i = 0; i < full.size(); ++i) {
    EXPECT_NEAR(half[i].box.left, full[i].box.left / 2, 0.051) << i;
    EXPECT_NEAR(half[i].box.top, full[i].box.top / 2, 0.051) << i;
    EXPECT_NEAR(half[i].box.width, full[i].box.width / 2, 0.051) << i;
    EXPECT_NEAR(half[i].box.height, full[i].box.height / 2, 0.051) << i;
  }
  EXPECT_EQ(half[0].box, (DocBox{74, 6, 492, 348}));
  // Only x scales with a wider target.
  const std::vector<TouchMenuElement> wide = touch_menu_elements(s, 2560, 720);
  // The horizontal factor is 2560 / 1280 = 2 and the vertical one 720 / 720 = 1: left and width
  // double, top and height stay.
  EXPECT_EQ(wide[1].box, (DocBox{320, 184, 1920, 216}));
}

// Works out the expected rows from the layout's buttons and compares them with the elements. The
// content is 4 * 84 + 72 = 408 high in a list of 216, so the last offset, 192, is the one that
// brings the final row flush with the list's bottom.
TEST_F(TouchMenuDocumentElements, ScrolledRowsAboveOrBelowTheListAreLeftOut) {
  for (float scroll : {0.0f, 60.0f, 150.0f, 192.0f}) {
    const TouchMenuState s = state_for(reference_view(), scroll);
    const std::vector<TouchMenuElement> e = touch_menu_elements(s, 1280, 720);
    const vd::presentation::Rect& list = s.layout.list_rect;
    std::vector<std::string> want;
    // Both comparisons are strict, so a row that merely touches an edge of the list has nothing to
    // show and is not expected.
    for (const vd::input::TouchMenuButton& b : s.layout.buttons)
      if (b.part == vd::input::kPartRow && b.rect.bottom > list.top && b.rect.top < list.bottom)
        want.push_back("row " + std::to_string(b.index));
    std::vector<std::string> got;
    for (const TouchMenuElement* r : of_kind(e, TouchMenuElement::row)) {
      got.push_back(r->label);
      // The row's box is relative to the list, so the list's own top is 0 here and its bottom is
      // the list's height.
      EXPECT_LT(r->box.top, list.bottom - list.top) << scroll;
      EXPECT_GT(r->box.top + r->box.height, 0) << scroll;
    }
    EXPECT_EQ(got, want) << scroll;
    // Makes sure that at least one row is left out at each offset, as otherwise the comparison
    // above would say nothing about clipping.
    EXPECT_LT(got.size(), 5u) << scroll;
  }
  // At 150 the first row is entirely above the list and the second half out of it.
  const std::vector<TouchMenuElement> e = touch_menu_elements(state_for(reference_view(), 150), 1280, 720);
  const auto rows = of_kind(e, TouchMenuElement::row);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0]->label, "row 1");
  // The second row starts at 84 - 150 = -66 and ends at 6. A negative top is kept as it is, not
  // clamped to the list's edge.
  EXPECT_FLOAT_EQ(rows[0]->box.top, -66);
}

// Covers what a row shows beside its label, and the classes added for focused, lit and pressed
// parts. Then it takes the title and the detail band away.
TEST_F(TouchMenuDocumentElements, BarsValuesStepsAndClasses) {
  TouchMenuView v = reference_view();
  struct Row {
    std::optional<float> fill;
    const char* value;
    bool steps;
    bool focused;
    bool has_bar;
    const char* fill_text;
  };
  // Fills outside 0 to 1 are clamped before they are written as a percentage with one decimal: 1.3
  // gives 100.0%, -0.2 gives 0.0% and 0.456 gives 45.6%. The third row has both a fill and a
  // value, and there the bar wins.
  const Row rows[] = {
      {1.3f, "", false, false, true, "100.0%"},  {-0.2f, "", false, false, true, "0.0%"},
      {0.456f, "x", false, true, true, "45.6%"}, {std::nullopt, "High", true, false, false, ""},
      {std::nullopt, "", false, false, false, ""},
  };
  v.rows.resize(std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    v.rows[i].fill = rows[i].fill;
    v.rows[i].value = rows[i].value;
    v.rows[i].steps = rows[i].steps;
    v.rows[i].focused = rows[i].focused;
  }
  v.tabs[1].lit = true;
  // A tall screen so that every row fits in the list.
  TouchMenuState s;
  s.visible = true;
  s.viewport = LayoutViewport{1280, 2000, 0, 0, 0, 0};
  s.view = v;
  // Laid out after the rows and the viewport are set. The target below is 1280 x 2000 as well, so
  // nothing is scaled.
  s.layout = vd::input::layout_touch_menu(v, s.viewport, 0, 0);
  // With this set, the second footer comes out lit below. The reference layout test leaves it at
  // its default and gets the plain classes for that same footer.
  s.held = 1;
  // The pressed field is a position in layout.buttons, which holds all parts together, and not a
  // footer number, so the first footer has to be looked up by part and index.
  for (size_t i = 0; i < s.layout.buttons.size(); ++i)
    if (s.layout.buttons[i].part == vd::input::kPartFooter && s.layout.buttons[i].index == 0) s.pressed = int32_t(i);
  const std::vector<TouchMenuElement> e = touch_menu_elements(s, 1280, 2000);
  const auto row_elements = of_kind(e, TouchMenuElement::row);
  // Stops here if a row is missing, as the loop pairs elements with cases by index.
  ASSERT_EQ(row_elements.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(row_elements[i]->has_bar, rows[i].has_bar) << i;
    EXPECT_EQ(row_elements[i]->fill, rows[i].fill_text) << i;
    EXPECT_EQ(row_elements[i]->value, rows[i].has_bar ? "" : rows[i].value) << i << ": a bar hides the value";
    EXPECT_EQ(row_elements[i]->classes, rows[i].focused ? "tm-button focused" : "tm-button") << i;
  }
  const auto steps = of_kind(e, TouchMenuElement::step);
  // One row of the five has steps set, and it yields two step elements, one for each direction.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0]->glyph, "\xE2\x80\xB9");
  EXPECT_EQ(steps[1]->glyph, "\xE2\x80\xBA");
  EXPECT_EQ(steps[0]->classes, "tm-button tm-step");
  const auto tabs = of_kind(e, TouchMenuElement::tab);
  ASSERT_EQ(tabs.size(), 3u);
  EXPECT_EQ(tabs[1]->classes, "tm-button tm-tab lit");
  const auto footers = of_kind(e, TouchMenuElement::footer);
  ASSERT_EQ(footers.size(), 2u);
  EXPECT_EQ(footers[0]->classes, "tm-button tm-footer pressed");
  EXPECT_EQ(footers[1]->classes, "tm-button tm-footer lit");
  // Without a title or a detail band those elements are left out.
  TouchMenuState bare = state_for(reference_view());
  bare.view.title.clear();
  // The band is emptied in the layout while the view keeps its fact and its detail line. The
  // height of the rectangle alone must therefore remove the detail element and its text lines.
  bare.layout.detail_rect.bottom = bare.layout.detail_rect.top;
  const std::vector<TouchMenuElement> b = touch_menu_elements(bare, 1280, 720);
  EXPECT_TRUE(of_kind(b, TouchMenuElement::title).empty());
  EXPECT_TRUE(of_kind(b, TouchMenuElement::detail).empty());
  EXPECT_TRUE(of_kind(b, TouchMenuElement::text).empty());
}

// The factor is the content width divided by the widest label of the class, and never more than 1.
// The measuring function is passed in, so the test needs no font.
TEST(TouchMenuDocumentLabels, OneFactorFromTheWidestUpperCasedLabel) {
  // Three tabs of 120 px with no padding; text widths by upper-cased label.
  auto tab = [](float width) {
    TouchMenuElement e;
    e.kind = TouchMenuElement::tab;
    e.classes = "tm-button tm-tab";
    e.box.width = width;
    return e;
  };
  TouchMenuElement footer;
  footer.kind = TouchMenuElement::footer;
  footer.classes = "tm-button tm-footer";
  footer.box.width = 10;
  // The footer, 10 px wide, stands among the tabs to show that the class filters the elements: if
  // it counted, the tabs' factor would drop from 120 / 150 to 10 / 150.
  const std::vector<TouchMenuElement> elements = {tab(120), footer, tab(120), tab(120)};
  auto width = [](const std::string& text) {
    if (text == "INVENTORY") return 150.0f;
    if (text == "MAP") return 60.0f;
    if (text == "ÉQUIPE") return 132.0f;
    // A label that was not upper-cased gets this huge width, so its factor would fall to 120 /
    // 1000 = 0.12 and the case would fail.
    return 1000.0f;  // a label measured in lower case
  };
  struct Case {
    std::vector<std::string> labels;
    float padding;
    float factor;
  };
  // The padding counts on both sides: with 10 the content is 120 - 2 * 10 = 100, and 100 / 150
  // gives 0.6667. Without labels there is nothing to shrink and the factor is 1.
  const Case cases[] = {
      {{"Map", "Inventory", "map"}, 0, 0.8f},     // 150 px in 120 px
      {{"Map", "map", "MAP"}, 0, 1.0f},           // every label fits
      {{"Map", "équipe", "Inventory"}, 0, 0.8f},  // the widest decides
      {{"équipe"}, 0, 120.0f / 132.0f},           // Latin-1 upper-cased
      {{"Map", "Inventory"}, 10, 0.6666667f},     // content = box less the padding
      {{}, 0, 1.0f},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(fit_button_labels(elements, "tm-tab", c.labels, width, c.padding), c.factor, 1e-5)
        << c.labels.size() << " labels, padding " << c.padding;
  EXPECT_FLOAT_EQ(fit_button_labels(elements, "tm-footer", {"Map"}, width, 0), 10.0f / 60.0f);
  // No element has this class, so there is no width to fit into and the factor stays 1, however
  // long the label is.
  EXPECT_FLOAT_EQ(fit_button_labels(elements, "tm-none", {"Inventory"}, width, 0), 1.0f);
  // The dash is left alone, and so is the last letter, whose capital lies outside Latin-1.
  EXPECT_EQ(upper_case("équipe 2–4 ÿ"), "ÉQUIPE 2–4 ÿ");
}

// Fixture for the touch menu document, which is an object and not a set of free functions. The
// test framework builds a new fixture for each test, so doc_ starts unloaded and not allowed to
// show.
class TouchMenuDocumentShow : public DocumentFrame {
 protected:
  void show_frame(float w = 1280, float h = 720) {
    frame(w, h, [&] { doc_.update(); });
  }
  TouchMenuDocument doc_;
};

// Goes through the conditions one at a time: loaded, allowed by the host, published as visible, a
// viewport with a width and a target with a size. Failing one hides the menu, while wanted()
// follows the published visibility, even before the load or when the host forbids showing.
TEST_F(TouchMenuDocumentShow, ShownOnlyWhenTheHostLetsItAndReplacedOnlyWhenChanged) {
  doctest_source::menu = state_for(reference_view());
  EXPECT_TRUE(doc_.wanted());
  show_frame();
  EXPECT_FALSE(doc_.view().shown) << "nothing before load";
  ASSERT_TRUE(doc_.load());
  show_frame();
  EXPECT_FALSE(doc_.view().shown) << "the settings overlay is open: the host does not let it show";
  doc_.set_may_show(true);
  show_frame();
  ASSERT_TRUE(doc_.view().shown);
  EXPECT_FLOAT_EQ(doc_.view().font_px, 26);
  EXPECT_EQ(doc_.view().sets, 1u);
  show_frame();
  EXPECT_EQ(doc_.view().sets, 1u) << "the same elements are not set again";
  // Button 0 is the first row, which is element 2 after the panel and the list. Its changed class
  // is enough to make the elements differ, so they are set a second time.
  doctest_source::menu.pressed = 0;
  show_frame();
  EXPECT_EQ(doc_.view().sets, 2u);
  EXPECT_EQ(doc_.view().elements[2].classes, "tm-button pressed");
  // A half-size target: the root font follows sy.
  show_frame(640, 360);
  // The font follows the target's height: 26 at 720, so 26 * 360 / 720 = 13 here. The changed
  // boxes make this the third set.
  EXPECT_FLOAT_EQ(doc_.view().font_px, 13);
  EXPECT_EQ(doc_.view().elements[1].box, (DocBox{80, 92, 480, 108}));
  // The overlay opens: hidden although the runtime still publishes the menu.
  doc_.set_may_show(false);
  show_frame();
  EXPECT_FALSE(doc_.view().shown);
  // Hiding also empties the element list, so showing the menu again counts as a change even if its
  // content is the same.
  EXPECT_TRUE(doc_.view().elements.empty());
  EXPECT_TRUE(doc_.wanted());
  doc_.set_may_show(true);
  doctest_source::menu.viewport.width = 0;
  show_frame();
  EXPECT_FALSE(doc_.view().shown) << "no viewport";
  // Restores the viewport along with everything else, so that the visible flag alone keeps the
  // menu hidden in the next frame.
  doctest_source::menu = state_for(reference_view());
  doctest_source::menu.visible = false;
  show_frame();
  EXPECT_FALSE(doc_.view().shown);
  EXPECT_FALSE(doc_.wanted());
  doctest_source::menu.visible = true;
  show_frame(0, 0);
  EXPECT_FALSE(doc_.view().shown) << "no target";
  show_frame();
  EXPECT_TRUE(doc_.view().shown);
  // The sets were the first showing, the pressed row, the half-size target and this return. The
  // hidden frames between them added none.
  EXPECT_EQ(doc_.view().sets, 4u) << "set again after it was hidden";
}

// Uses the fonts of a real frame, so the factor is checked by its bounds and not by an exact
// number. Tabs and footers have separate factors: a long tab label must leave the footers at 1.
TEST_F(TouchMenuDocumentShow, TabLabelsShrinkByOneFactorWhenTheWidestDoesNotFit) {
  TouchMenuView v = reference_view();
  v.tabs[1].label = "A much longer tab label than fits";
  // The layout is made after the label was changed, so the state describes the long tab from the
  // start.
  doctest_source::menu = state_for(v);
  ASSERT_TRUE(doc_.load());
  doc_.set_may_show(true);
  show_frame();
  EXPECT_LT(doc_.view().tab_label_scale, 1.0f);
  EXPECT_GT(doc_.view().tab_label_scale, 0.0f);
  EXPECT_FLOAT_EQ(doc_.view().footer_label_scale, 1.0f);
  // The outside text stays as written in the view model.
  EXPECT_EQ(of_kind(doc_.view().elements, TouchMenuElement::tab)[1]->label, "A much longer tab label than fits");
}

}  // namespace
}  // namespace vd::ui
