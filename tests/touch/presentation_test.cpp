// Presentation geometry: the aspect fit, resolution helpers, touch and menu-pad layouts,
// mobile HUD places, HUD space transforms and the scene plane, against worked numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "touch/presentation.h"

using namespace vd::presentation;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A viewport with all four insets at zero, so the layout may use the full width and height.
LayoutViewport whole(float w, float h) { return LayoutViewport{w, h, 0, 0, 0, 0}; }

// Sides are compared one by one, so a failure names the side that moved. The tolerance is in
// pixels and absorbs float rounding; a NaN side fails, because no comparison with NaN holds.
void expect_rect(const Rect& r, float l, float t, float rt, float b, float tol = 0.01f) {
  EXPECT_NEAR(r.left, l, tol);
  EXPECT_NEAR(r.top, t, tol);
  EXPECT_NEAR(r.right, rt, tol);
  EXPECT_NEAR(r.bottom, b, tol);
}

// The struct has no values of its own until the defaults call fills it. Tests start from this and
// change one field, so a refusal can be traced to that field.
VDHudSettings hud_defaults() {
  VDHudSettings h;
  vd_hud_settings_defaults(&h);
  return h;
}

}  // namespace

// For 640 x 480 in 1920 x 1080 the height limits: the width is 1080 * 4 / 3 = 1440 and the bars
// are (1920 - 1440) / 2 = 240. For 1920 x 1080 in 1280 x 1024 the width limits: the height is 720
// and the top bar (1024 - 720) / 2 = 152.
TEST(PresentationFit, PillarAndLetterBoxesAndRefusals) {
  struct Case {
    uint32_t ow, oh, sw, sh;
    int ok;
    AspectRect want;
  } cases[] = {
      {1920, 1080, 640, 480, 1, {240, 0, 1440, 1080}},
      {1280, 1024, 1920, 1080, 1, {0, 152, 1280, 720}},
      {800, 600, 640, 480, 1, {0, 0, 800, 600}},
      {1920, 1080, 0, 480, 0, {7, 7, 7, 7}},
      {0, 1080, 640, 480, 0, {7, 7, 7, 7}},
      {1, 1000, 1000, 1, 0, {7, 7, 7, 7}},  // the fitted height would be 0
  };
  for (const Case& c : cases) {
    // The sevens are a marker: a refused fit must return 0 and leave the caller's rectangle as it
    // was.
    AspectRect r{7, 7, 7, 7};
    EXPECT_EQ(aspect_fit(c.ow, c.oh, c.sw, c.sh, &r), c.ok) << c.ow << "x" << c.oh << " " << c.sw << "x" << c.sh;
    EXPECT_EQ(memcmp(&r, &c.want, sizeof r), 0) << r.x << "," << r.y << " " << r.width << "x" << r.height;
  }
  EXPECT_EQ(aspect_fit(1920, 1080, 640, 480, nullptr), 0);
}

TEST(PresentationResolution, WidthsHeightsAndLabels) {
  // With no display size the ratio falls back to 16:9. The odd heights show the rounding: 1441
  // gives 2561.8 and so 2562, while 1003 gives 1783.1, which becomes 1783 and then drops to the
  // even 1782.
  struct W {
    uint32_t h, dw, dh, want;
  } widths[] = {{1080, 0, 0, 1920}, {1080, 2560, 1080, 2560}, {1441, 16, 9, 2562}, {1003, 16, 9, 1782}, {0, 16, 9, 0}};
  for (const W& w : widths) EXPECT_EQ(resolution_width_for(w.h, w.dw, w.dh), w.want) << w.h;

  // Heights step through 720, 1080, 1440 and 2160 and wrap round. A display height caps the step,
  // equality included: 1080 may go to 1440 on a 1440 display, but 1440 on a 1600 display wraps to
  // 720 because 2160 does not fit. A display height of 0 sets no cap, and a height outside the
  // list restarts at 720.
  struct N {
    uint32_t h, dh, want;
  } nexts[] = {{720, 0, 1080}, {1080, 0, 1440}, {1440, 0, 2160}, {2160, 0, 720}, {800, 0, 720},
               {1440, 1600, 720}, {1080, 1440, 1440}, {800, 2160, 720}, {2160, 2160, 720}};
  for (const N& n : nexts) EXPECT_EQ(resolution_next_height(n.h, n.dh), n.want) << n.h << " on " << n.dh;

  char buf[16] = "x";
  EXPECT_EQ(resolution_label(1080, buf, sizeof buf), 5u);
  EXPECT_STREQ(buf, "1080p");
  // "1080p" needs six bytes with its terminator. Four are too few, so the result is 0 and the
  // buffer is emptied instead of holding a cut label. The length returned on success leaves the
  // terminator out.
  char small[4] = "abc";
  EXPECT_EQ(resolution_label(1080, small, sizeof small), 0u);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(resolution_label(1080, nullptr, 8), 0u);
}

TEST(PresentationLayout, BadViewportsLeaveTheSlotsAlone) {
  // Besides a zero, NaN or infinite size, two viewports have a sound size but insets that use it
  // up: 1280 across the width, and 720 down the height.
  const LayoutViewport bad[] = {whole(0, 720), whole(1280, kNaN), whole(kInf, 720), {1280, 720, 0, 0, 1280, 0},
                                {1280, 720, 0, 720, 0, 0}};
  for (const LayoutViewport& v : bad) {
    Rect slots[kLayoutSlots], menu[kMenuSlots];
    for (Rect& r : slots) r = Rect{1, 2, 3, 4};
    for (Rect& r : menu) r = Rect{1, 2, 3, 4};
    EXPECT_EQ(layout_build(v, nullptr, slots), 0);
    EXPECT_EQ(layout_build_menu(v, menu), 0);
    for (const Rect& r : slots) EXPECT_EQ(r, (Rect{1, 2, 3, 4}));
    for (const Rect& r : menu) EXPECT_EQ(r, (Rect{1, 2, 3, 4}));
  }
}

TEST(PresentationLayout, WithoutPlacementAt1280x720) {
  Rect s[kLayoutSlots];
  ASSERT_EQ(layout_build(whole(1280, 720), nullptr, s), 1);
  // s = 720: a 273.6, b 118.8, g 18, m 43.2, e 187.2; every limit of E is above 1, so E = 1.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s[i], Rect{}) << layout_slot_name(i);
  expect_rect(s[kSlotStick], 43.2f, 720 - 43.2f - 273.6f, 43.2f + 273.6f, 720 - 43.2f);
  // The four face buttons sit around (kx, ky) = (1049.6, 489.6). The step d is one button plus
  // half a gap, 118.8 + 9 = 127.8, and h is half a button. Y grows downwards, so light attack at
  // ky + d is the lowest.
  const float kx = 1280 - 43.2f - 187.2f, ky = 720 - 43.2f - 187.2f, d = 127.8f, h = 59.4f;
  expect_rect(s[kSlotLightAttack], kx - h, ky + d - h, kx + h, ky + d + h);
  expect_rect(s[kSlotHeavyAttack], kx + d - h, ky - h, kx + d + h, ky + h);
  expect_rect(s[kSlotUse], kx - h, ky - d - h, kx + h, ky - d + h);
  expect_rect(s[kSlotJump], kx - d - h, ky - h, kx - d + h, ky + h);
  // The power button lies on a wider circle around the same centre. The two factors are the cosine
  // and sine of 28 degrees, pointing left and down, which puts its centre near (816.0, 613.8).
  const float r = 2 * 118.8f + 1.5f * 18;  // 264.6
  expect_rect(s[kSlotPower1], kx - 0.8829475f * r - h, ky + 0.46947172f * r - h, kx - 0.8829475f * r + h,
              ky + 0.46947172f * r + h);
  // Port menu: side s/12 = 60 at (L+R)/2 + 60 + g/4, T + g.
  expect_rect(s[kSlotPortMenu], 640 + 60 + 4.5f, 18, 640 + 60 + 4.5f + 60, 78);
}

TEST(PresentationLayout, ScaleShrinksTogetherAndNeverGrows) {
  Rect big[kLayoutSlots], wide[kLayoutSlots];
  ASSERT_EQ(layout_build(whole(4000, 3000), nullptr, big), 1);
  // E = 1 at any size: the stick is 0.38 s.
  EXPECT_NEAR(big[kSlotStick].right - big[kSlotStick].left, 0.38f * 3000, 0.1f);
  // A tall HUD leaves little room at the bottom: everything shrinks by one factor.
  HudPlacement p{};
  p.vitals = Rect{10, 10, 100, 30};
  p.potions[0] = p.potions[1] = Rect{10, 40, 40, 70};
  // The portraits reach down to 500 of 720 pixels, which is what forces the controls to shrink.
  for (Rect& r : p.portraits) r = Rect{900, 10, 1000, 500};
  ASSERT_EQ(layout_build(whole(1280, 720), &p, wide), 1);
  float stick = wide[kSlotStick].right - wide[kSlotStick].left;
  float button = wide[kSlotJump].right - wide[kSlotJump].left;
  EXPECT_LT(stick, 0.38f * 720);
  // The stick is 0.38 and a button 0.165 of the short side, so their ratio stays near 2.303 under
  // any common factor. A stick shrunk alone would change it.
  EXPECT_NEAR(stick / button, 0.38f / 0.165f, 1e-3f);
}

// The button wants a side of 60 from x0 = 704.5 and a gap of 4.5 before the portraits. Portraits
// at 770 leave room for all of it, 739.5 leaves 30.5, just over half, and 738 leaves 29, so the
// button moves below them at full size.
TEST(PresentationLayout, PortMenuBesidePortraitsOrUnderThem) {
  const float g = 18, p = 60, x0 = 640 + p + g / 4;
  struct Case {
    float portraits_left;
    bool under;
  } cases[] = {
      {x0 + p + g / 4 + 1, false},      // room for the full side
      {x0 + p / 2 + g / 4 + 0.5f, false},  // narrower but at least half
      {x0 + p / 2 + g / 4 - 1, true},   // too narrow
  };
  for (const Case& c : cases) {
    HudPlacement h{};
    h.vitals = Rect{10, 10, 100, 30};
    h.potions[0] = h.potions[1] = Rect{10, 40, 40, 70};
    for (int i = 0; i < 4; ++i) h.portraits[i] = Rect{c.portraits_left + 50 * i, 10, c.portraits_left + 50 * (i + 1), 60};
    Rect s[kLayoutSlots];
    ASSERT_EQ(layout_build(whole(1280, 720), &h, s), 1);
    if (c.under) {
      expect_rect(s[kSlotPortMenu], x0, 60 + g / 4, x0 + p, 60 + g / 4 + p);
    } else {
      // Left and top are the same in both cases that stay beside the portraits; the side is not,
      // so the other two edges are left unchecked.
      EXPECT_NEAR(s[kSlotPortMenu].left, x0, 0.01f);
      EXPECT_NEAR(s[kSlotPortMenu].top, g, 0.01f);
    }
  }
  // A candidate overlapping the vitals drops under the portraits.
  HudPlacement h{};
  // The portraits start at 1000, so width is no obstacle here. The vitals cover x 600 to 800 down
  // to y 40, across the button's usual place at (704.5, 18), and that overlap alone sends it down
  // to y 64.5.
  h.vitals = Rect{600, 0, 800, 40};
  for (int i = 0; i < 4; ++i) h.portraits[i] = Rect{1000.0f + 50 * i, 10, 1050.0f + 50 * i, 60};
  Rect s[kLayoutSlots];
  ASSERT_EQ(layout_build(whole(1280, 720), &h, s), 1);
  expect_rect(s[kSlotPortMenu], x0, 60 + g / 4, x0 + p, 60 + g / 4 + p);
}

TEST(PresentationLayout, MenuPadCornersAndShoulders) {
  Rect m[kMenuSlots];
  ASSERT_EQ(layout_build_menu(whole(1280, 720), m), 1);
  // E = min(1280 / 954, 720 / 554.4, 1) = 1; right diamond centre (1049.6, 489.6), step 127.8.
  expect_rect(m[4], 1049.6f - 59.4f, 617.4f - 59.4f, 1049.6f + 59.4f, 617.4f + 59.4f);  // "a" below
  expect_rect(m[0], 230.4f - 59.4f, 361.8f - 59.4f, 230.4f + 59.4f, 361.8f + 59.4f);    // dpad-up
  // The shoulders stand above the diamonds. 489.6 - 187.2 = 302.4 is the top edge of the upper
  // button; a gap of 18 and half a button more give a centre at y 225.
  const float sy = 489.6f - 187.2f - 18 - 59.4f;
  expect_rect(m[8], 230.4f - 59.4f, sy - 59.4f, 230.4f + 59.4f, sy + 59.4f);
  expect_rect(m[9], 1049.6f - 59.4f, sy - 59.4f, 1049.6f + 59.4f, sy + 59.4f);
  EXPECT_STREQ(menu_slot_name(4), "a");
  EXPECT_STREQ(menu_slot_name(10), "invalid-slot");
  EXPECT_STREQ(layout_slot_name(12), "port-menu");
  EXPECT_STREQ(layout_slot_name(-1), "invalid-slot");
  EXPECT_TRUE(layout_slot_is_hud(2));
  EXPECT_FALSE(layout_slot_is_hud(3));
}

TEST(PresentationLayout, StickReachAndOverlap) {
  Rect s[kLayoutSlots];
  LayoutViewport v = whole(1280, 720);
  ASSERT_EQ(layout_build(v, nullptr, s), 1);
  // The reach is the area in which a finger may take the stick, and it runs out to the screen's
  // left and bottom edges, past the drawn stick. Its top is the higher of half the height, 360,
  // and the stick's own top, 403.2.
  Rect reach = layout_stick_reach(v, s);
  EXPECT_EQ(reach.left, 0);
  EXPECT_FLOAT_EQ(reach.top, 360);  // half the height, above the stick's top
  EXPECT_FLOAT_EQ(reach.right, 640);  // half the width: left of every button
  EXPECT_FLOAT_EQ(reach.bottom, 720);
  EXPECT_TRUE(layout_rects_overlap(Rect{0, 0, 10, 10}, Rect{9, 9, 20, 20}));
  // Rectangles that share just an edge do not count as overlapping, so controls may be placed
  // flush against each other.
  EXPECT_FALSE(layout_rects_overlap(Rect{0, 0, 10, 10}, Rect{10, 0, 20, 10}));
  EXPECT_FALSE(layout_rects_overlap(Rect{0, 0, 10, 10}, Rect{0, 10, 10, 20}));
}

TEST(PresentationHud, MobileRuleAndPlaces) {
  // With default settings the choice follows the second argument. An explicit mobile or retail
  // layout overrides it in either direction.
  VDHudSettings h = hud_defaults();
  EXPECT_TRUE(hud_layout_mobile(&h, 1));
  EXPECT_FALSE(hud_layout_mobile(&h, 0));
  h.layout = VD_HUD_LAYOUT_MOBILE;
  EXPECT_TRUE(hud_layout_mobile(&h, 0));
  h.layout = VD_HUD_LAYOUT_RETAIL;
  EXPECT_FALSE(hud_layout_mobile(&h, 1));

  h = hud_defaults();
  LayoutViewport v{1280, 720, 0, 40, 0, 0};  // T = 40, s = 680, inset 13.6
  // A top of -1 or NaN means that none was given, and the vitals go one inset below the top edge,
  // at 53.6. Zero is a real position and is taken as it is, even though it lies above the 40-pixel
  // inset.
  struct Case {
    float top, want_y0;
  } cases[] = {{-1.0f, 40 + 13.6f}, {kNaN, 40 + 13.6f}, {0, 0}, {25, 25}};
  for (const Case& c : cases) {
    HudPlacement p;
    ASSERT_EQ(hud_layout_build(v, &h, c.top, &p), 1);
    EXPECT_NEAR(p.vitals.top, c.want_y0, 0.01f) << c.top;
    EXPECT_NEAR(p.portraits[3].right, 1280 - 13.6f, 0.01f);
    // At the default scale the vitals are 0.42 * 680 = 285.6 wide, and the 102:24 shape makes them
    // 67.2 high.
    EXPECT_NEAR(p.vitals.right - p.vitals.left, 680 * 0.42f, 0.01f);
    EXPECT_NEAR(p.vitals.bottom - p.vitals.top, 680 * 0.42f * 24 / 102, 0.01f);
    EXPECT_NEAR(p.potions[0].top, p.vitals.bottom + 13.6f, 0.01f);
    EXPECT_NEAR(p.potions[1].left, p.potions[0].right + 13.6f, 0.01f);
    // The party rectangle is parked off the screen with no area.
    EXPECT_EQ(p.party, (Rect{-1000, -1000, -1000, -1000}));
  }
  HudPlacement untouched{};
  h.vitals_scale_percent = 200;
  EXPECT_EQ(hud_layout_build(v, &h, -1, &untouched), 0);
  // The defaults are restored first, so that the next refusal comes from the empty viewport and
  // not from the scale.
  h = hud_defaults();
  EXPECT_EQ(hud_layout_build(whole(0, 0), &h, -1, &untouched), 0);
  EXPECT_EQ(hud_layout_build(v, &h, -1, nullptr), 0);

  expect_rect(hud_potion_icon(Rect{0, 0, 100, 100}), 16, 16, 84, 84);
  expect_rect(hud_potion_count(Rect{0, 0, 100, 100}), 64, 64, 100, 100);
}

TEST(PresentationHud, SpaceFitTransformsAndOutputRects) {
  HudSpace retail = hud_space(4.0f / 3.0f, 1, 1);
  EXPECT_FLOAT_EQ(retail.width, 512);
  EXPECT_FLOAT_EQ(retail.left, 0);
  EXPECT_FLOAT_EQ(retail.top, 384);
  // The height stays at 384 and the width follows the aspect, 384 * 1.7778 = 682.67. The extra is
  // split evenly about the middle at 256, so the left edge is (512 - 682.67) / 2 = -85.33.
  HudSpace wide = hud_space(1.7778f, 1, 1);
  EXPECT_NEAR(wide.width, 682.67f, 0.01f);
  EXPECT_NEAR(wide.left, -85.33f, 0.01f);
  EXPECT_FLOAT_EQ(wide.top, 384);
  EXPECT_FLOAT_EQ(wide.height, 384);

  // The retail space over a 1024 x 768 window: 2 pixels per unit. A 100 x 50 source fitted to
  // a 100 x 100 pixel target scales by min(50/100, 50/50) = 0.5 and puts its upper-left
  // corner at the target's.
  HudSpace source{100, 300, 100, 50};
  // Y grows upwards in HUD space, so window y 100 becomes 384 - 50 = 334. The offsets follow from
  // the scaled corner: x 100 - 0.5 * 100 = 50 and y 334 - 0.5 * 300 = 184. The middle coordinate
  // of a point is passed through.
  HudTransform t = hud_fit(retail, 1024, 768, source, Rect{200, 100, 300, 200});
  EXPECT_FLOAT_EQ(t.scale, 0.5f);
  float p[3] = {100, 7, 300};
  hud_transform_point(t, p);
  EXPECT_FLOAT_EQ(p[0], 100);  // window x 200
  EXPECT_FLOAT_EQ(p[1], 7);
  EXPECT_FLOAT_EQ(p[2], 334);  // window y 100
  // Each row is treated as a point whose fourth value weights the offset. The first row has 1
  // there and gets the offset once, the third has 2 and gets it twice, and rows with 0 are not
  // shifted.
  float m[16] = {1, 0, 2, 1, 0, 1, 0, 0, 4, 0, 6, 2, 0, 0, 0, 0};
  hud_transform_matrix(t, m);
  EXPECT_FLOAT_EQ(m[0], 0.5f + t.offset_x);
  EXPECT_FLOAT_EQ(m[2], 1 + t.offset_y);
  EXPECT_FLOAT_EQ(m[4], 0);
  EXPECT_FLOAT_EQ(m[8], 2 + 2 * t.offset_x);
  EXPECT_FLOAT_EQ(m[10], 3 + 2 * t.offset_y);
  EXPECT_FLOAT_EQ(m[12], 0);

  // The centre (256, 192) maps to pixel (512, 384), and the half size of 20 units becomes 40
  // pixels on each side.
  expect_rect(hud_output_rect(retail, 1024, 768, 256, 192, 20), 472, 344, 552, 424);
}

TEST(PresentationScenePlane, ClientAndSceneMapping) {
  // A NaN aspect, a zero client width and an aspect too small to give a usable plane all yield no
  // plane, so the result has to be tested before it is used.
  EXPECT_FALSE(RetailScenePlane::from_viewport(kNaN, 1, 1, 1920, 1080));
  EXPECT_FALSE(RetailScenePlane::from_viewport(1.7778f, 1, 1, 0, 1080));
  EXPECT_FALSE(RetailScenePlane::from_viewport(0.001f, 1, 1, 1920, 1080));
  auto plane = RetailScenePlane::from_viewport(1.7778f, 1, 1, 1920, 1080);
  ASSERT_TRUE(plane);
  struct Case {
    ScenePoint scene;
    // The plane is 682 units wide, the fraction dropped, so scene x 256 gives 341.33 * 1920 / 682
    // = 960.94 and rounds to 961, one past the middle. Points outside the plane are clamped to the
    // first or last pixel, 1919 and 1079 rather than 1920 and 1080.
    ClientPoint client;
  } cases[] = {
      {{256, 192}, {961, 540}},
      {{-500, 500}, {0, 0}},
      {{5000, -100}, {1919, 1079}},
  };
  for (const Case& c : cases) {
    ClientPoint got = plane->to_client(c.scene);
    EXPECT_EQ(got.x, c.client.x) << c.scene.x;
    EXPECT_EQ(got.y, c.client.y) << c.scene.y;
  }
  ScenePoint s = plane->to_scene(ClientPoint{960, 540});
  EXPECT_NEAR(s.x, -85.33f + 341, 0.01f);  // 682 * 960 / 1920
  EXPECT_FLOAT_EQ(s.y, 192);
}
