// The settings overlay driven as a player drives it: synthetic SDL events through the host's
// event routing and frames of the overlay on lavapipe (a 1280 x 720 target for a window of
// SDL's dummy driver). F2 opens General; the d-pad reaches "tab-video" and pad A opens it;
// the d-pad reaches "shadow-resolution" and pad A steps it; Tab reaches "tab-input" and
// Return opens it; Return on "kb-3" starts a capture and the next key stores it; a click in
// the recorded box of "assign-kb-1-3" gives Keyboard 2 to P3; the wheel scrolls the
// bindings; pad B closes. The settings file then holds exactly those three changes.
#include <SDL2/SDL.h>

#include <fstream>
#include <set>
#include <string>

#include "config/settings.h"
#include "gpu/renderer_test_support.h"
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

SDL_Event mouse(Uint32 type, int x, int y) {
  SDL_Event e{};
  e.type = type;
  if (type == SDL_MOUSEMOTION) {
    e.motion.x = x;
    e.motion.y = y;
  } else {
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.button.x = x;
    e.button.y = y;
  }
  return e;
}

SDL_Event wheel(int y) {
  SDL_Event e{};
  e.type = SDL_MOUSEWHEEL;
  e.wheel.y = y;
  e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
  return e;
}

std::set<std::string> lines_of(const char* path) {
  std::set<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

class SettingsDocumentWalk : public vd::gpu::test::RendererTest {
 protected:
  void SetUp() override {
    inputtest::sdl_once();
    RendererTest::SetUp();
    start(64, 64);
    inputtest::reset_input();
    vd::input::players_reset_for_tests();
    ui_reset_for_test();
    window_ = SDL_CreateWindow("settings walk", 0, 0, int(kW), int(kH), 0);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    GpuLayerTextureCreateInfo info;
    info.format = GpuLayerTextureFormat::B8G8R8A8Unorm;
    info.usage = kGpuLayerTextureUsageColorTarget | kGpuLayerTextureUsageSampler;
    info.width = kW;
    info.height = kH;
    target_ = gpu_layer_create_texture(g_gpu, &info);
    ASSERT_NE(target_, nullptr) << gpu_layer_get_error();
  }
  void TearDown() override {
    ui_reset_for_test();
    if (target_) gpu_layer_release_texture(g_gpu, target_);
    if (window_) SDL_DestroyWindow(window_);
    RendererTest::TearDown();
  }

  void frame() {
    GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(g_gpu);
    ASSERT_NE(cmd, nullptr) << gpu_layer_get_error();
    ui_render(g_gpu, cmd, target_, kW, kH, window_);
    GpuLayerFence* fence = gpu_layer_submit_command_buffer_and_acquire_fence(cmd);
    ASSERT_NE(fence, nullptr) << gpu_layer_get_error();
    ASSERT_TRUE(gpu_layer_wait_for_fences(g_gpu, true, &fence, 1));
    gpu_layer_release_fence(g_gpu, fence);
  }

  // Sends a press and its release, then draws two frames (the activation of a focused control
  // shows on the frame after the press).
  static bool send(const SDL_Event& e) { return ui_handle_event(&e); }
  void tap(const SDL_Event& down, const SDL_Event& up) {
    EXPECT_TRUE(send(down));
    EXPECT_TRUE(send(up));
    frame();
    frame();
  }
  // Presses until the focus is on `id`: true when it got there within `limit` presses.
  bool move_to(const std::string& id, const SDL_Event& down, const SDL_Event& up, int limit = 80) {
    for (int i = 0; i < limit && settings_document_focused_id() != id; ++i) tap(down, up);
    return settings_document_focused_id() == id;
  }
  static const SettingsBox* box(const std::string& id) {
    for (const SettingsBox& b : settings_document_view().boxes)
      if (b.id == id) return &b;
    return nullptr;
  }

  SDL_Window* window_ = nullptr;
  GpuLayerTexture* target_ = nullptr;
};

TEST_F(SettingsDocumentWalk, FromF2ToPadBWithThreeChangesSaved) {
  vd::config::Settings& s = vd::config::settings_store();
  vd::config::settings_defaults(&s);
  char message[256];
  ASSERT_EQ(vd::config::settings_store_save(message, sizeof message), 1) << message;
  const vd::config::Settings before = s;
  const char* path = vd::config::settings_store_path();
  const std::set<std::string> lines_before = lines_of(path);

  EXPECT_TRUE(send(key(true, kF2)));
  EXPECT_TRUE(send(key(false, kF2)));
  frame();
  ASSERT_TRUE(ui_initialized()) << log_.text();
  ASSERT_TRUE(settings_document_view().visible);
  EXPECT_EQ(settings_document_view().active_tab, 0);
  EXPECT_NE(box("boot-mode"), nullptr) << "General is drawn";
  EXPECT_EQ(settings_document_focused_id(), "");

  const SDL_Event down = pad(true, SDL_CONTROLLER_BUTTON_DPAD_DOWN), down_up = pad(false, SDL_CONTROLLER_BUTTON_DPAD_DOWN);
  const SDL_Event a = pad(true, SDL_CONTROLLER_BUTTON_A), a_up = pad(false, SDL_CONTROLLER_BUTTON_A);
  tap(down, down_up);
  EXPECT_EQ(settings_document_focused_id(), "tab-general") << "the first move takes the first control";
  ASSERT_TRUE(move_to("tab-video", down, down_up));
  tap(a, a_up);
  ASSERT_EQ(settings_document_view().active_tab, 1);
  EXPECT_NE(box("shadow-resolution"), nullptr);

  ASSERT_TRUE(move_to("shadow-resolution", down, down_up));
  tap(a, a_up);
  EXPECT_EQ(s.shadow_resolution, 4096);
  EXPECT_EQ(settings_document_view().status, "Saved");

  const SDL_Event tab = key(true, SDLK_TAB), tab_up = key(false, SDLK_TAB);
  ASSERT_TRUE(move_to("tab-input", tab, tab_up));
  tap(key(true, SDLK_RETURN), key(false, SDLK_RETURN));
  ASSERT_EQ(settings_document_view().active_tab, 2);

  ASSERT_TRUE(move_to("kb-3", tab, tab_up));
  tap(key(true, SDLK_RETURN), key(false, SDLK_RETURN));
  ASSERT_TRUE(settings_document_capturing());
  EXPECT_EQ(settings_document_item("kb-3")->value, "Press a control...");
  tap(key(true, SDLK_k), key(false, SDLK_k));
  EXPECT_FALSE(settings_document_capturing());
  EXPECT_EQ(s.profiles[0].binding[3], 0x25);
  EXPECT_EQ(settings_document_item("kb-3")->value, "K");

  const SettingsBox* cell = box("assign-kb-1-3");
  ASSERT_NE(cell, nullptr);
  const int x = int((cell->x0 + cell->x1) / 2), y = int((cell->y0 + cell->y1) / 2);
  EXPECT_TRUE(send(mouse(SDL_MOUSEMOTION, x, y)));
  tap(mouse(SDL_MOUSEBUTTONDOWN, x, y), mouse(SDL_MOUSEBUTTONUP, x, y));
  EXPECT_EQ(s.keyboard_owner[1], 2);
  EXPECT_TRUE(settings_document_item("assign-kb-1-3")->marks[3]);

  const SettingsBox list = settings_document_view().bindings;
  ASSERT_GT(list.y1, list.y0);
  const float scroll = settings_document_view().bindings_scroll;
  const int lx = int((list.x0 + list.x1) / 2), ly = int((list.y0 + list.y1) / 2);
  EXPECT_TRUE(send(mouse(SDL_MOUSEMOTION, lx, ly)));
  EXPECT_TRUE(send(wheel(-3)));
  frame();
  frame();
  EXPECT_GT(settings_document_view().bindings_scroll, scroll) << "the wheel scrolls the bindings";

  EXPECT_TRUE(send(pad(true, SDL_CONTROLLER_BUTTON_B)));
  EXPECT_EQ(settings_overlay_visible(), 0);
  EXPECT_FALSE(send(pad(false, SDL_CONTROLLER_BUTTON_B))) << "closed: the game sees the release";

  // Exactly those three changes reached the file.
  vd::config::Settings want = before;
  want.shadow_resolution = 4096;
  want.profiles[0].binding[3] = 0x25;
  want.profiles[0].overridden[3] = 1;
  want.keyboard_owner[1] = 2;
  vd::config::Settings saved;
  ASSERT_EQ(vd::config::settings_load(&saved, path, message, sizeof message), 1) << message;
  EXPECT_EQ(memcmp(&saved, &want, sizeof saved), 0);
  EXPECT_EQ(memcmp(&s, &want, sizeof s), 0);
  const std::set<std::string> lines_after = lines_of(path);
  std::vector<std::string> added;
  for (const std::string& l : lines_after)
    if (!lines_before.count(l)) added.push_back(l);
  EXPECT_EQ(added.size(), 3u) << [&] {
    std::string all;
    for (const std::string& l : added) all += l + "\n";
    return all;
  }();
}

TEST_F(SettingsDocumentWalk, ClicksOnTheTabsAndTheCloseButton) {
  vd::config::settings_defaults(&vd::config::settings_store());
  settings_overlay_show();
  frame();
  frame();  // the tab bar lays its tabs out from the first frame's widths
  ASSERT_TRUE(ui_initialized()) << log_.text();
  // The pointer rests on the control for a frame before the press, as a player's does (a
  // tab takes a press only when the frame before hovered it or nothing).
  auto click = [&](const std::string& id) {
    const SettingsBox* b = box(id);
    ASSERT_NE(b, nullptr) << id;
    const int x = int((b->x0 + b->x1) / 2), y = int((b->y0 + b->y1) / 2);
    EXPECT_TRUE(send(mouse(SDL_MOUSEMOTION, x, y)));
    frame();
    tap(mouse(SDL_MOUSEBUTTONDOWN, x, y), mouse(SDL_MOUSEBUTTONUP, x, y));
    frame();
  };
  for (const auto& [id, tab] : {std::pair{"tab-input", 2}, {"tab-video", 1}, {"tab-general", 0}, {"tab-input", 2}}) {
    click(id);
    EXPECT_EQ(settings_document_view().active_tab, tab) << id;
    frame();
    EXPECT_EQ(settings_document_view().active_tab, tab) << id << " stays";
  }
  EXPECT_NE(box("assign-kb-0-0"), nullptr) << "the Input tab is drawn";
  click("close");
  EXPECT_EQ(settings_overlay_visible(), 1) << "the request waits for the next event";
  EXPECT_TRUE(send(mouse(SDL_MOUSEMOTION, 1, 1)));
  EXPECT_EQ(settings_overlay_visible(), 0);
}

}  // namespace
}  // namespace vd::ui
