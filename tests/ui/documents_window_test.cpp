// The prompt, touch-controls and touch menu documents in a real window's frames under X (an
// Xvfb of 1920 x 1080 the test starts when there is no display): each frame draws a striped
// pattern as the game's frame, the renderer's frame end draws the overlay over it, and the
// frame capture reads the presented frame back, kept in build/ui-shots. The checks compare
// the documents' recorded boxes with their numbers and sample pixels of the borders, fills
// and icons against the pattern seen through them. Skips without X and without Xvfb.
#include <SDL.h>
#include <SDL2/SDL_image.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/renderer_test_support.h"
#include "gpulayer/xvfb_display.h"
#include "touch/touch_menu.h"
#include "ui/document_frame.h"
#include "ui/documents.h"
#include "ui/qvb_texture.h"
#include "ui/ui_host.h"

namespace vd::ui {
namespace {

using namespace vd::gpu;
using vd::input::TouchVisual;

std::string g_skip;

class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { g_skip = video_.open(); }
  void TearDown() override { video_.close(); }

 private:
  vd::test::XvfbVideo video_{"1920x1080x24"};
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

struct Rgb {
  int r, g, b;
};

// The game's frame: dark blue, vertical stripes every other 80 px, horizontal bands every
// other 80 px over them.
Rgb pattern_at(uint32_t x, uint32_t y) {
  if ((y / 80) % 2 == 1) return {150, 60, 40};
  if ((x / 80) % 2 == 1) return {40, 130, 70};
  return {0x33, 0x33, 0x66};
}

// A straight-alpha colour over the pattern.
Rgb over(Rgb top, float a, Rgb under) {
  auto mix = [&](int t, int u) { return int(t * a + u * (1 - a) + 0.5f); };
  return {mix(top.r, under.r), mix(top.g, under.g), mix(top.b, under.b)};
}

class DocumentWindow : public vd::gpu::test::RendererTest {
 protected:
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    RendererTest::SetUp();
    doctest_source::visuals.clear();
    doctest_source::skip_shown = false;
    doctest_source::skip_pressed = 0;
    doctest_source::menu = {};
    doctest_source::window = {};
    ui_touch_source_set_for_tests(&doctest_source::kSource);
    vd::input::revive_prompt().reset();
    vd::save::autosave_notice().show("");
    ui_reset_for_test();
  }
  void TearDown() override {
    if (!g_skip.empty()) return;
    ui_reset_for_test();
    ui_touch_source_set_for_tests(nullptr);
    vd::input::revive_prompt().reset();
    vd::save::autosave_notice().show("");
    RendererTest::TearDown();
    if (window_) SDL_DestroyWindow(window_);
  }

  void open(uint32_t w, uint32_t h) {
    w_ = w;
    h_ = h;
    window_ = SDL_CreateWindow("overlay documents", 0, 0, int(w), int(h), SDL_WINDOW_VULKAN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    ASSERT_EQ(gpu_device_create(), 1) << log_.text();
    ASSERT_EQ(gpu_device_attach_window(window_), 1) << log_.text();
    stripes_ = pipeline(GpuLayerCompareOp::Always, false);
    ASSERT_NE(stripes_, nullptr);
  }

  void frame() {
    ASSERT_EQ(gpu_frame_begin(), 1) << log_.text();
    gpu_frame_clear(kGpuClearColor | kGpuClearDepth, 0.2f, 0.2f, 0.4f, 1, 1, 0);
    auto ndc_x = [&](uint32_t x) { return float(x) / float(w_) * 2 - 1; };
    auto ndc_y = [&](uint32_t y) { return 1 - float(y) / float(h_) * 2; };
    for (uint32_t x = 80; x < w_; x += 160) draw_rect(stripes_, ndc_x(x), -1, ndc_x(x + 80), 1, 0.5f, 40, 130, 70);
    for (uint32_t y = 80; y < h_; y += 160) draw_rect(stripes_, -1, ndc_y(y + 80), 1, ndc_y(y), 0.5f, 150, 60, 40);
    gpu_frame_end();
  }

  // A captured frame, kept as build/ui-shots/<name>.
  void capture(const char* name) {
    char reason[kGpuCaptureFailureBytes] = "";
    ASSERT_EQ(gpu_capture_request(reason, sizeof reason), 1) << reason;
    frame();
    const uint8_t* px = nullptr;
    uint32_t w = 0, h = 0;
    ASSERT_EQ(gpu_capture_result(&px, &w, &h, reason, sizeof reason), 1) << reason;
    ASSERT_EQ(w, w_);
    ASSERT_EQ(h, h_);
    pixels_.assign(px, px + size_t(w) * h * 4);
    const std::string dir = std::string(VD_BINARY_DIR) + "/ui-shots";
    mkdir(dir.c_str(), 0755);
    SDL_Surface* shot = SDL_CreateRGBSurfaceWithFormatFrom(pixels_.data(), int(w), int(h), 32, int(w * 4),
                                                           SDL_PIXELFORMAT_ARGB8888);
    ASSERT_NE(shot, nullptr) << SDL_GetError();
    EXPECT_EQ(IMG_SavePNG(shot, (dir + "/" + name).c_str()), 0) << IMG_GetError();
    SDL_FreeSurface(shot);
    gpu_capture_discard();
    EXPECT_EQ(log_.count("overlay unavailable"), 0) << log_.text();
  }

  Rgb at(uint32_t x, uint32_t y) const {
    uint32_t v;
    std::memcpy(&v, pixels_.data() + (size_t(y) * w_ + x) * 4, 4);
    return {int(v >> 16 & 0xFF), int(v >> 8 & 0xFF), int(v & 0xFF)};
  }
  // The pixel within `tolerance` of the expected colour in every channel.
  ::testing::AssertionResult near(uint32_t x, uint32_t y, Rgb want, int tolerance = 6) const {
    const Rgb got = at(x, y);
    if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
        std::abs(got.b - want.b) <= tolerance)
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "(" << x << ", " << y << ") is " << got.r << "," << got.g << "," << got.b
                                         << ", want " << want.r << "," << want.g << "," << want.b;
  }
  bool pattern(uint32_t x, uint32_t y) const { return near(x, y, pattern_at(x, y), 0); }

  SDL_Window* window_ = nullptr;
  uint32_t w_ = 0, h_ = 0;
  GpuLayerGraphicsPipeline* stripes_ = nullptr;
  std::vector<uint8_t> pixels_;
};

using PromptDocumentsWindow = DocumentWindow;
using TouchDocumentsWindow = DocumentWindow;
using TouchMenuDocumentWindow = DocumentWindow;

TEST_F(PromptDocumentsWindow, SkipPressedReviveShortAndTheNoticeOverTheGame) {
  open(1280, 720);
  doctest_source::skip_shown = true;
  doctest_source::skip_rect = {1000, 600, 1240, 680};
  doctest_source::skip_pressed = 1;
  vd::input::revive_prompt().offer("Revive the party for 900 gold?", false);
  vd::save::autosave_notice().show("Autosaved");
  frame();
  ASSERT_TRUE(ui_initialized()) << log_.text();
  capture("prompts.png");

  const SkipView& skip = ui_skip_document().view();
  ASSERT_TRUE(skip.shown);
  EXPECT_TRUE(skip.active);
  EXPECT_NEAR(skip.box.left, 1000, 1e-3);
  EXPECT_NEAR(skip.box.top, 600, 1e-3);
  EXPECT_NEAR(skip.box.width, 240, 1e-3);
  EXPECT_NEAR(skip.box.height, 80, 1e-3);
  const ReviveView& revive = ui_revive_document().view();
  ASSERT_TRUE(revive.shown);
  EXPECT_TRUE(revive.short_of_cost);
  EXPECT_EQ(revive.hint, "F3 / LB / tap");
  EXPECT_FLOAT_EQ(revive.box.left, 384);
  EXPECT_FLOAT_EQ(revive.box.top, 93.6f);
  EXPECT_FLOAT_EQ(revive.box.width, 512);
  EXPECT_FLOAT_EQ(revive.box.height, 64.8f);
  const AutosaveView& notice = ui_autosave_document().view();
  ASSERT_TRUE(notice.shown);
  EXPECT_EQ(notice.box.left, 512);
  EXPECT_FLOAT_EQ(notice.box.top, 172.8f);
  EXPECT_EQ(notice.box.width, 256);

  // The pressed skip button: a white border and a 30 % white fill; the game around it.
  EXPECT_TRUE(near(1001, 640, {255, 255, 255}, 3));
  EXPECT_TRUE(near(1060, 610, over({255, 255, 255}, 0.30f, pattern_at(1060, 610))));
  EXPECT_TRUE(pattern(996, 640));
  EXPECT_TRUE(pattern(1120, 596));
  // The revive prompt's "short" border, 2 px at the middle of its left edge over its fill.
  EXPECT_TRUE(near(385, 126, over({255, 150, 140}, 0.90f, over({10, 18, 29}, 0.70f, pattern_at(385, 126)))));
  EXPECT_TRUE(near(400, 100, over({10, 18, 29}, 0.70f, pattern_at(400, 100))));
  EXPECT_TRUE(pattern(382, 126));
  EXPECT_TRUE(pattern(900, 126));
  // The notice's border and fill under its text line.
  EXPECT_TRUE(near(513, 190, over({220, 238, 255}, 0.80f, over({10, 18, 29}, 0.70f, pattern_at(513, 190)))));
  EXPECT_TRUE(near(530, 177, over({10, 18, 29}, 0.70f, pattern_at(530, 177))));
  EXPECT_TRUE(pattern(510, 190));
}

TEST_F(PromptDocumentsWindow, SkipAt1920x1080KeepsItsLeftEdgeAt1500) {
  open(1920, 1080);
  doctest_source::skip_shown = true;
  doctest_source::skip_rect = {1500, 950, 1860, 1030};
  frame();
  ASSERT_TRUE(ui_initialized()) << log_.text();
  capture("skip.png");
  const SkipView& skip = ui_skip_document().view();
  ASSERT_TRUE(skip.shown);
  EXPECT_FALSE(skip.active);
  EXPECT_FLOAT_EQ(skip.percent.left, 78.125f);
  EXPECT_FLOAT_EQ(skip.box.left, 1500);
  // At 1080 lines the density is 1.5: a 3 px border from x 1500 on, the game left of it.
  EXPECT_TRUE(near(1501, 990, over({220, 238, 255}, 0.80f, over({10, 18, 29}, 0.55f, pattern_at(1501, 990)))));
  EXPECT_TRUE(pattern(1497, 990));
  EXPECT_TRUE(near(1560, 960, over({10, 18, 29}, 0.55f, pattern_at(1560, 960))));
}

TouchVisual visual(uint32_t zone, uint32_t action, float l, float t, float r, float b) {
  TouchVisual v{};
  v.zone = zone;
  v.action = action;
  v.left = l;
  v.top = t;
  v.right = r;
  v.bottom = b;
  v.icon = -1;
  return v;
}

TEST_F(TouchDocumentsWindow, TheStickDeflectedRightAndTheActionIcons) {
  open(1280, 720);
  TouchVisual stick = visual(1, 0, 80, 380, 320, 620);
  stick.stick = 1;
  stick.deflect_x = 1;
  stick.pressed = 1;
  doctest_source::visuals = {stick,
                             visual(4, 4, 1040, 560, 1160, 680),
                             visual(5, 5, 920, 580, 1020, 680),
                             visual(6, 6, 1160, 440, 1260, 540),
                             visual(7, 7, 1040, 440, 1140, 540),
                             visual(40, 31, 1180, 20, 1260, 100)};
  frame();
  ASSERT_TRUE(ui_initialized()) << log_.text();
  frame();
  capture("touch-controls.png");
  const TouchControlsView& v = touch_document_view();
  ASSERT_TRUE(v.visible);
  ASSERT_EQ(v.zones.size(), 6u);
  const TouchZoneView& z = v.zones[0];
  EXPECT_EQ(z.box, (DocBox{80, 380, 240, 240}));
  // Fully right: the knob touches the ring's right edge, centred vertically.
  EXPECT_NEAR(z.knob.left + z.knob.width, 320, 1e-3);
  EXPECT_NEAR(z.knob.top + z.knob.height / 2, 500, 1e-3);
  const uint32_t knob_x = uint32_t(z.knob.left + z.knob.width / 2);
  EXPECT_TRUE(near(knob_x, 500, over({255, 255, 255}, 0.75f, pattern_at(knob_x, 500)), 8));
  EXPECT_TRUE(near(150, 500, over({10, 18, 29}, 0.25f, pattern_at(150, 500)), 8)) << "the ring's centre is empty";
  EXPECT_EQ(log_.count("could not"), 0) << log_.text();
  // The jump icon's shaft in the middle of its zone, drawn from the SVG in near white.
  EXPECT_TRUE(near(1210, 500, {244, 249, 255}, 12));
  EXPECT_EQ(v.zones[3].icon, "touch_jump.svg");
  // The menu button's icon bars, and the gap between them.
  EXPECT_TRUE(near(1220, 48, {244, 249, 255}, 12));
  EXPECT_TRUE(pattern(1100, 300));
  // The settings overlay hides the touch controls.
  settings_overlay_show();
  frame();
  EXPECT_FALSE(v.visible);
  settings_overlay_hide();
  frame();
  EXPECT_TRUE(v.visible);
  // Every touch and pad icon of the resource folder loads as an image.
  QvbTextureRenderInterface* r = qvb_texture_interface();
  ASSERT_NE(r, nullptr);
  int icons = 0;
  for (uint32_t action = 0; action < 44; ++action) {
    const char* icon = touch_action_icon(action);
    if (!icon) continue;
    int w = 0, h = 0;
    GpuLayerTexture* t = r->LoadTexture(&w, &h, ui_resource_path(icon));
    EXPECT_NE(t, nullptr) << icon;
    EXPECT_GT(w, 0) << icon;
    EXPECT_GT(h, 0) << icon;
    if (t) r->ReleaseTexture(t);
    ++icons;
  }
  EXPECT_EQ(icons, 15);
  // A power button's icon cell: a cell of the atlas with the renderer and a path, else none.
  const std::string cell = touch_icon_source(r, "/data/hero/powers.qvb", 8, 3);
  EXPECT_EQ(cell.rfind("qvb:", 0), 0u) << cell;
  EXPECT_EQ(cell.substr(cell.size() - 2), "#3") << cell;
  EXPECT_EQ(touch_icon_source(r, "/data/hero/powers.qvb", 9, 3), cell) << "one source per path and cell";
  EXPECT_NE(touch_icon_source(r, "/data/other/powers.qvb", 8, 3), cell);
  EXPECT_EQ(touch_icon_source(r, "", 8, 3), "");
  EXPECT_EQ(touch_icon_source(nullptr, "/data/hero/powers.qvb", 8, 3), "");
  EXPECT_EQ(touch_icon_source(r, "/data/hero/powers.qvb", 4, -1), "touch_punch.svg");
}

TEST_F(TouchMenuDocumentWindow, TheReferenceLayoutAt1280x720) {
  open(1280, 720);
  vd::input::TouchMenuView view;
  view.address = 0x1000;
  view.menu = "menu";
  for (int i = 0; i < 5; ++i) {
    vd::input::TouchMenuRow r;
    r.label = "Row " + std::to_string(i);
    r.slot = 10 + i;
    r.focused = i == 1;
    view.rows.push_back(r);
  }
  view.focused_row = 1;
  view.title = "Équipe – Players 2–4";
  for (const char* t : {"Heroes", "Powers", "Gear"}) view.tabs.push_back({t, std::string(t) == "Powers", {}});
  view.facts.push_back({"Money", "100", false});
  view.facts.push_back({"Weight", "99 / 90", true});
  view.detail = {"A line of detail text", "50% <b> ##2 as written"};
  view.footers.push_back({"$MENU_BACK", "Back", {5, 6}, 0, false, false});
  view.footers.push_back({"$MENU_DROP", "Drop", {7, 8}, 41, true, false});
  doctest_source::menu.visible = true;
  doctest_source::menu.viewport = {1280, 720, 0, 0, 0, 0};
  doctest_source::menu.view = view;
  doctest_source::menu.layout = vd::input::layout_touch_menu(view, doctest_source::menu.viewport, 0, 0);
  frame();
  ASSERT_TRUE(ui_initialized()) << log_.text();
  capture("touch-menu.png");
  const TouchMenuDocView& v = ui_touch_menu_document().view();
  ASSERT_TRUE(v.shown);
  EXPECT_FLOAT_EQ(v.font_px, 26);
  ASSERT_GE(v.elements.size(), 3u);
  EXPECT_EQ(v.elements[0].box, (DocBox{148, 12, 984, 696}));
  EXPECT_EQ(v.elements[1].box, (DocBox{160, 184, 960, 216}));
  EXPECT_EQ(v.elements[3].classes, "tm-button focused");
  // The panel's fill beside the list, a row's fill right of its label, the game outside.
  EXPECT_TRUE(near(154, 300, over({10, 18, 29}, 0.94f, pattern_at(154, 300))));
  const Rgb panel = over({10, 18, 29}, 0.94f, pattern_at(700, 200));
  EXPECT_TRUE(near(700, 200, over({28, 42, 62}, 0.95f, panel)));
  EXPECT_TRUE(pattern(140, 300));
  EXPECT_TRUE(pattern(1140, 300));
  // The focused row's border.
  EXPECT_TRUE(near(161, 84 + 184 + 36, {255, 200, 64}, 30));
  // The settings overlay hides the touch menu while the touch runtime still publishes it.
  settings_overlay_show();
  frame();
  EXPECT_FALSE(ui_touch_menu_document().view().shown);
  settings_overlay_hide();
  frame();
  EXPECT_TRUE(ui_touch_menu_document().view().shown);
}

}  // namespace
}  // namespace vd::ui
