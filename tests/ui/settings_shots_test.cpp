// The settings overlay in a real window's frames under X (an Xvfb of 1920 x 1080 the test
// starts when there is no display): the game's frame is a pattern of stripes, the overlay is
// drawn at the renderer's frame end, and the frame capture reads the presented 1280 x 720
// frame back, kept as build/ui-shots/settings-general.png, settings-video.png and
// settings-input.png. The checks: the window centred with the pattern around it, the focus
// highlight where the events left it, the bindings scrolled to the focused row, and a pad
// named "50% <P> ##2" drawn to its end. Skips when there is no X server and no Xvfb.
#include <SDL.h>
#include <SDL2/SDL_image.h>
#include <imgui.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>

#include "config/settings.h"
#include "gpu/renderer_test_support.h"
#include "gpulayer/xvfb_display.h"
#include "input/host_pads.h"
#include "input/input_test_support.h"
#include "input/players.h"
#include "ui/documents.h"
#include "ui/focus.h"
#include "ui/settings_document.h"
#include "ui/ui_host.h"
#include "tests/ui/ui_events.h"

namespace vd::ui {
namespace {

using namespace vd::gpu;
using uitest::key;
using uitest::pad;

constexpr uint32_t kW = 1280, kH = 720;
constexpr SDL_Keycode kF2 = 0x4000003B;
constexpr int kStripes = 16;
// The pattern's two colours, as the capture reads them (0xAARRGGBB).
constexpr uint32_t kStripeA = 0xFF305070, kStripeB = 0xFF704030;

vd::test::XvfbVideo g_video("1920x1080x24");
std::string g_skip;

// The host's highlight, a solid orange line, within a small tolerance for its soft edge.
bool highlight(uint32_t argb) {
  const int r = int(argb >> 16 & 0xFF), g = int(argb >> 8 & 0xFF), b = int(argb & 0xFF);
  return r >= 240 && g >= 185 && g <= 215 && b <= 90;
}

bool ink(uint32_t argb) {
  const int r = int(argb >> 16 & 0xFF), g = int(argb >> 8 & 0xFF), b = int(argb & 0xFF);
  return r > 150 && g > 150 && b > 150;
}

class SettingsDocumentShots : public vd::gpu::test::RendererTest {
 protected:
  static void SetUpTestSuite() {
    g_skip = g_video.open();
    if (g_skip.empty() && (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0 || vd::input::dinput_pad_subsystem_start() != 1))
      g_skip = std::string("SDL game controllers: ") + SDL_GetError();
  }
  static void TearDownTestSuite() { g_video.close(); }
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    RendererTest::SetUp();
    inputtest::reset_input();
    vd::input::players_reset_for_tests();
    ui_reset_for_test();
    vd::config::settings_defaults(&vd::config::settings_store());
    window_ = SDL_CreateWindow("settings shots", 0, 0, int(kW), int(kH), SDL_WINDOW_VULKAN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    ASSERT_EQ(gpu_device_create(), 1) << log_.text();
    note_environment();
    ASSERT_EQ(gpu_device_attach_window(window_), 1) << log_.text();
  }
  void TearDown() override {
    if (!g_skip.empty()) return;
    gpu_capture_discard();
    ui_reset_for_test();
    RendererTest::TearDown();
    if (window_) SDL_DestroyWindow(window_);
    inputtest::reset_input();
  }

  // One game frame: stripes of two colours; the overlay is drawn at its end.
  void frame() {
    ASSERT_EQ(gpu_frame_begin(), 1) << log_.text();
    gpu_frame_clear(kGpuClearColor | kGpuClearDepth, 0, 0, 0, 1, 1, 0);
    GpuLayerGraphicsPipeline* p = pipeline(GpuLayerCompareOp::Always, false);
    for (int i = 0; i < kStripes; ++i) {
      const float x0 = -1.0f + 2.0f * float(i) / kStripes, x1 = -1.0f + 2.0f * float(i + 1) / kStripes;
      const uint32_t c = i % 2 ? kStripeB : kStripeA;
      draw_rect(p, x0, -1, x1, 1, 0.5f, uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c));
    }
    gpu_frame_end();
  }
  static bool send(const SDL_Event& e) { return ui_handle_event(&e); }
  void tap(const SDL_Event& down, const SDL_Event& up) {
    EXPECT_TRUE(send(down));
    EXPECT_TRUE(send(up));
    frame();
    frame();
  }
  bool move_to(const std::string& id, const SDL_Event& down, const SDL_Event& up, int limit = 80) {
    for (int i = 0; i < limit && settings_document_focused_id() != id; ++i) tap(down, up);
    return settings_document_focused_id() == id;
  }
  static const SettingsBox* box(const std::string& id) {
    for (const SettingsBox& b : settings_document_view().boxes)
      if (b.id == id) return &b;
    return nullptr;
  }

  // Captures the next frame into px_ and keeps it as build/ui-shots/<name>.
  void shoot(const char* name) {
    char reason[kGpuCaptureFailureBytes] = "";
    ASSERT_EQ(gpu_capture_request(reason, sizeof reason), 1) << reason;
    frame();
    const uint8_t* px = nullptr;
    uint32_t w = 0, h = 0;
    ASSERT_EQ(gpu_capture_result(&px, &w, &h, reason, sizeof reason), 1) << reason;
    ASSERT_EQ(w, kW);
    ASSERT_EQ(h, kH);
    px_.assign(px, px + size_t(w) * h * 4);
    gpu_capture_discard();
    const std::string dir = std::string(VD_BINARY_DIR) + "/ui-shots";
    mkdir(dir.c_str(), 0755);
    SDL_Surface* shot =
        SDL_CreateRGBSurfaceWithFormatFrom(px_.data(), int(kW), int(kH), 32, int(kW * 4), SDL_PIXELFORMAT_ARGB8888);
    ASSERT_NE(shot, nullptr) << SDL_GetError();
    EXPECT_EQ(IMG_SavePNG(shot, (dir + "/" + name).c_str()), 0) << IMG_GetError();
    SDL_FreeSurface(shot);
  }
  uint32_t at(float x, float y) const {
    uint32_t v;
    std::memcpy(&v, px_.data() + (size_t(y) * kW + size_t(x)) * 4, 4);
    return v;
  }
  static uint32_t stripe_at(float x) { return int(x) / int(kW / kStripes) % 2 ? kStripeB : kStripeA; }

  // The window centred over the pattern, which shows around it.
  void expect_window() {
    const SettingsBox& w = settings_document_view().window;
    EXPECT_NEAR(w.x0 + w.x1, float(kW), 2.0f);
    EXPECT_NEAR(w.y0 + w.y1, float(kH), 2.0f);
    for (float x : {5.0f, w.x0 - 4, w.x1 + 4, float(kW) - 5})
      for (float y : {5.0f, float(kH) - 5})
        if (x >= 0 && x < kW) {
          EXPECT_EQ(at(x, y), stripe_at(x)) << x << "," << y;
        }
    // Inside, the window's dark background over the pattern (beside a pane, off the corners).
    const uint32_t inside = at(w.x0 + 3, (w.y0 + w.y1) / 2);
    EXPECT_LT(int(inside >> 16 & 0xFF), 40);
    EXPECT_LT(int(inside & 0xFF), 40);
  }
  // The highlight frames exactly the focused control among `ids`.
  void expect_highlight_on(const std::string& focused, std::initializer_list<const char*> others) {
    auto edges = [&](const std::string& id) {
      const SettingsBox* b = box(id);
      EXPECT_NE(b, nullptr) << id;
      if (!b) return false;
      const float y = (b->y0 + b->y1) / 2;
      return highlight(at(b->x0 - 3, y)) && highlight(at(b->x1 + 2, y));
    };
    EXPECT_TRUE(edges(focused)) << focused;
    for (const char* id : others) EXPECT_FALSE(edges(id)) << id;
  }

  SDL_Window* window_ = nullptr;
  std::vector<uint8_t> px_;
};

TEST_F(SettingsDocumentShots, GeneralVideoAndInputFrames) {
  inputtest::TestPad first(0x7001, "50% <P> ##2");
  inputtest::TestPad second(0x7002, "50% <P> ##2");
  EXPECT_TRUE(send(key(true, kF2)));
  EXPECT_TRUE(send(key(false, kF2)));
  frame();
  ASSERT_TRUE(ui_initialized()) << log_.text();
  const SDL_Event down = pad(true, SDL_CONTROLLER_BUTTON_DPAD_DOWN), down_up = pad(false, SDL_CONTROLLER_BUTTON_DPAD_DOWN);
  const SDL_Event a = pad(true, SDL_CONTROLLER_BUTTON_A), a_up = pad(false, SDL_CONTROLLER_BUTTON_A);
  ASSERT_TRUE(move_to("boot-mode", down, down_up));
  shoot("settings-general.png");
  expect_window();
  expect_highlight_on("boot-mode", {"gameplay-extraction-revive", "tab-general"});

  ASSERT_TRUE(move_to("tab-video", down, down_up));
  tap(a, a_up);
  ASSERT_EQ(settings_document_view().active_tab, 1);
  ASSERT_TRUE(move_to("shadow-resolution", down, down_up));
  shoot("settings-video.png");
  expect_window();
  expect_highlight_on("shadow-resolution", {"dynamic-shadows", "resolution", "hud-layout"});

  const SDL_Event tab = key(true, SDLK_TAB), tab_up = key(false, SDLK_TAB);
  ASSERT_TRUE(move_to("tab-input", tab, tab_up));
  tap(key(true, SDLK_RETURN), key(false, SDLK_RETURN));
  ASSERT_EQ(settings_document_view().active_tab, 2);
  ASSERT_TRUE(move_to("kb-30", tab, tab_up));
  shoot("settings-input.png");
  expect_window();
  // The bindings scrolled to the focused row, which shows inside the list.
  const SettingsBox& list = settings_document_view().bindings;
  EXPECT_GT(settings_document_view().bindings_scroll, 0.0f);
  const SettingsBox* row = box("kb-30");
  ASSERT_NE(row, nullptr);
  EXPECT_GE(row->y0, list.y0);
  EXPECT_LE(row->y1, list.y1);
  expect_highlight_on("kb-30", {"kb-29", "assign-kb-0-1"});
  // Both pads are rows of their own, their names drawn past the "##".
  int pad_rows = 0;
  for (const SettingsBox& label : settings_document_view().labels) {
    if (label.id.rfind("assign-pad-", 0) != 0) continue;
    ++pad_rows;
    const float cut = ImGui::CalcTextSize("50% <P> ", nullptr, false).x;
    const float whole = ImGui::CalcTextSize("50% <P> ##2", nullptr, false).x;
    ASSERT_GT(whole, cut + 10);
    float last = 0;
    for (float x = label.x0; x < label.x1; ++x)
      for (float y = label.y0; y < label.y1; ++y)
        if (ink(at(x, y))) last = x;
    EXPECT_GT(last, label.x0 + whole - 4) << label.id << ": the text ends at " << last - label.x0;
  }
  EXPECT_EQ(pad_rows, 2);
  EXPECT_EQ(log_.count("overlay unavailable"), 0);
  EXPECT_EQ(log_.count("assignment icons could not be loaded"), 0);
}

}  // namespace
}  // namespace vd::ui
