// The overlay host on lavapipe, drawing into a 1280 x 720 target for a window of SDL's dummy
// video driver, with the test's settings document of three buttons: the event routing table
// (with and without a set-up), the host-kept focus over the buttons, activation by pad A,
// Return and a click, the density the fonts are built at, the lazy set-up (nothing to show:
// no work; a failure logged once and retried; a fresh context after ui_gpu_shutdown), the
// touch visuals and the touch menu's request. The platform glue alone: mouse positions and
// presses from the events, Tab, Return and Space, no imgui.ini, no navigation of ImGui's own.
#include <SDL2/SDL.h>
#include <imgui.h>

#include <cfloat>
#include <cstdlib>
#include <string>
#include <vector>

#include "gpu/renderer_test_support.h"
#include "ui/focus.h"
#include "ui/test_documents.h"
#include "ui/ui_host.h"
#include "ui/ui_platform.h"
#include "tests/ui/ui_events.h"

namespace vd::ui {
namespace {

using namespace vd::gpu;
using uitest::key;
using uitest::pad;

constexpr uint32_t kW = 1280, kH = 720;
constexpr int kF2 = 0x4000003B;

SDL_Event mouse_button(bool down, int x, int y, uint8_t button = SDL_BUTTON_LEFT) {
  SDL_Event e{};
  e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  e.button.button = button;
  e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.button.x = x;
  e.button.y = y;
  return e;
}

SDL_Event mouse_motion(int x, int y) {
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.x = x;
  e.motion.y = y;
  return e;
}

// SDL video on the dummy driver for the whole program, chosen before any GPU driver thread
// runs.
class DummyVideo : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  }
  void TearDown() override { SDL_QuitSubSystem(SDL_INIT_VIDEO); }
};
const auto* const g_video = ::testing::AddGlobalTestEnvironment(new DummyVideo);

// The routing that needs no set-up: F2, Escape and captures, and what a shown overlay whose
// set-up failed does with the rest.
class UiHostRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    testdoc::reset();
    ui_reset_for_test();
  }
  void TearDown() override { ui_reset_for_test(); }
  vd::gpu::test::LogCapture log_;
};

TEST_F(UiHostRouting, F2TogglesOnceAndPassesWhatItDoesNotTake) {
  struct Step {
    SDL_Event event;
    bool consumed;
    int visible;
  };
  const Step steps[] = {
      {key(false, kF2), false, 0},                          // F2 up while hidden: the game sees it
      {key(true, kF2, 1), false, 0},                        // a repeat alone toggles nothing
      {key(true, SDLK_a), false, 0},                        // other keys pass while hidden
      {pad(true, SDL_CONTROLLER_BUTTON_A), false, 0},       // and so do pad buttons
      {key(true, kF2), true, 1},                            // F2 down shows
      {key(true, kF2, 1), true, 1},                         // held: repeats toggle nothing more
      {key(true, kF2, 1), true, 1},                         //
      {key(false, kF2), true, 1},                           // F2 up while shown: consumed
      {key(true, SDLK_a), true, 1},                         // everything is consumed while shown
      {mouse_motion(10, 10), true, 1},                      //
      {key(true, kF2), true, 0},                            // F2 down again hides
      {key(false, kF2), false, 0},                          //
  };
  int i = 0;
  for (const Step& s : steps) {
    EXPECT_EQ(ui_handle_event(&s.event), s.consumed) << "step " << i;
    EXPECT_EQ(settings_overlay_visible(), s.visible) << "step " << i;
    EXPECT_EQ(ui_captures_input(), s.visible != 0) << "step " << i;
    ++i;
  }
  EXPECT_EQ(log_.count("UI: F2 showed the Port Settings overlay."), 1);
  EXPECT_EQ(log_.count("UI: F2 hid the Port Settings overlay."), 1);
  EXPECT_FALSE(ui_handle_event(nullptr));
}

TEST_F(UiHostRouting, EscapeAndF2EndAKeyCapture) {
  settings_overlay_show();
  testdoc::capturing = true;
  SDL_Event esc = key(true, SDLK_ESCAPE);
  EXPECT_TRUE(ui_handle_event(&esc));
  EXPECT_EQ(testdoc::cancels, 1);
  EXPECT_FALSE(testdoc::capturing);
  EXPECT_EQ(settings_overlay_visible(), 1) << "Escape in a capture leaves the overlay open";
  SDL_Event esc_repeat = key(true, SDLK_ESCAPE, 1);
  EXPECT_TRUE(ui_handle_event(&esc_repeat));
  EXPECT_EQ(settings_overlay_visible(), 1) << "a repeated Escape does nothing";
  EXPECT_TRUE(ui_handle_event(&esc));
  EXPECT_EQ(settings_overlay_visible(), 0) << "the second Escape closes";
  EXPECT_EQ(testdoc::cancels, 1);

  settings_overlay_show();
  testdoc::capturing = true;
  SDL_Event f2 = key(true, kF2);
  EXPECT_TRUE(ui_handle_event(&f2));
  EXPECT_EQ(settings_overlay_visible(), 0);
  EXPECT_EQ(testdoc::cancels, 2) << "closing with F2 cancels the capture";
}

TEST_F(UiHostRouting, ACaptureTakesEventsAndWithoutASetUpPadButtonsDoNothing) {
  settings_overlay_show();
  testdoc::capturing = true;
  SDL_Event b = pad(true, SDL_CONTROLLER_BUTTON_B);
  EXPECT_TRUE(ui_handle_event(&b));
  EXPECT_EQ(settings_overlay_visible(), 1) << "the capturing document took pad B";
  testdoc::capturing = false;
  ASSERT_FALSE(ui_initialized());
  for (SDL_GameControllerButton button : {SDL_CONTROLLER_BUTTON_A, SDL_CONTROLLER_BUTTON_B, SDL_CONTROLLER_BUTTON_DPAD_DOWN}) {
    SDL_Event down = pad(true, button), up = pad(false, button);
    EXPECT_TRUE(ui_handle_event(&down));
    EXPECT_TRUE(ui_handle_event(&up));
  }
  EXPECT_EQ(settings_overlay_visible(), 1) << "pad buttons do nothing before the set-up";
  testdoc::close_request = true;
  SDL_Event a = key(true, SDLK_a);
  EXPECT_TRUE(ui_handle_event(&a));
  EXPECT_EQ(settings_overlay_visible(), 1) << "nothing reaches the document before the set-up";
}

TEST(UiHostDensity, TheLargerOfTheFittedHeightAndTheDisplayScale) {
  struct Case {
    uint32_t w, h;
    float display_scale, density;
  };
  const Case cases[] = {
      {2560, 1440, 1.0f, 2.0f}, {1280, 1024, 1.0f, 1.0f}, {1280, 720, 1.5f, 1.5f},
      {1280, 720, 0.0f, 1.0f},  {1280, 720, -2.0f, 1.0f}, {640, 360, 1.0f, 1.0f},
      {0, 720, 1.25f, 1.25f},   {1920, 1080, 1.0f, 1.5f},
  };
  for (const Case& c : cases)
    EXPECT_FLOAT_EQ(ui_density(c.w, c.h, c.display_scale), c.density) << c.w << "x" << c.h << " @" << c.display_scale;
}

// The host drawing frames on lavapipe.
class UiHostFrames : public vd::gpu::test::RendererTest {
 protected:
  void SetUp() override {
    RendererTest::SetUp();
    start(64, 64);
    testdoc::reset();
    ui_reset_for_test();
    window_ = make_window(kW, kH);
    target_ = make_target(kW, kH);
  }
  void TearDown() override {
    ui_reset_for_test();
    for (GpuLayerTexture* t : targets_) gpu_layer_release_texture(g_gpu, t);
    for (SDL_Window* w : windows_) SDL_DestroyWindow(w);
    RendererTest::TearDown();
  }

  SDL_Window* make_window(int w, int h) {
    SDL_Window* window = SDL_CreateWindow("overlay test", 0, 0, w, h, 0);
    EXPECT_NE(window, nullptr) << SDL_GetError();
    windows_.push_back(window);
    return window;
  }
  GpuLayerTexture* make_target(uint32_t w, uint32_t h) {
    GpuLayerTextureCreateInfo info;
    info.format = GpuLayerTextureFormat::B8G8R8A8Unorm;
    info.usage = kGpuLayerTextureUsageColorTarget | kGpuLayerTextureUsageSampler;
    info.width = w;
    info.height = h;
    GpuLayerTexture* t = gpu_layer_create_texture(g_gpu, &info);
    EXPECT_NE(t, nullptr) << gpu_layer_get_error();
    targets_.push_back(t);
    return t;
  }

  // One frame of the overlay on the target, submitted and waited for.
  void frame(uint32_t w = kW, uint32_t h = kH, GpuLayerTexture* target = nullptr, SDL_Window* window = nullptr) {
    GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(g_gpu);
    ASSERT_NE(cmd, nullptr) << gpu_layer_get_error();
    ui_render(g_gpu, cmd, target ? target : target_, w, h, window ? window : window_);
    GpuLayerFence* fence = gpu_layer_submit_command_buffer_and_acquire_fence(cmd);
    ASSERT_NE(fence, nullptr) << gpu_layer_get_error();
    ASSERT_TRUE(gpu_layer_wait_for_fences(g_gpu, true, &fence, 1));
    gpu_layer_release_fence(g_gpu, fence);
  }

  bool send(const SDL_Event& e) { return ui_handle_event(&e); }

  SDL_Window* window_ = nullptr;
  GpuLayerTexture* target_ = nullptr;
  std::vector<GpuLayerTexture*> targets_;
  std::vector<SDL_Window*> windows_;
};

TEST_F(UiHostFrames, NothingToShowIsNoWorkAndTheShowTestsSetUpOnce) {
  frame();
  frame();
  EXPECT_FALSE(ui_initialized());
  EXPECT_EQ(testdoc::loads, 0);
  EXPECT_EQ(testdoc::updates, 0);
  // Missing pieces draw nothing, also with something to show.
  settings_overlay_show();
  ui_render(g_gpu, nullptr, target_, kW, kH, window_);
  GpuLayerCommandBuffer* unused = gpu_layer_acquire_command_buffer(g_gpu);
  ui_render(g_gpu, unused, target_, kW, kH, nullptr);
  ui_render(nullptr, unused, target_, kW, kH, window_);
  gpu_layer_cancel_command_buffer(unused);
  EXPECT_EQ(testdoc::loads, 0);
  settings_overlay_hide();
  // The touch visuals alone set the UI up and show the touch controls, not the settings.
  testdoc::touch_visuals = 1;
  frame();
  ASSERT_TRUE(ui_initialized()) << log_.text();
  EXPECT_EQ(testdoc::loads, 1);
  EXPECT_TRUE(touch_document_view().visible);
  EXPECT_FALSE(testdoc::visible);
  EXPECT_EQ(log_.count("UI: Port Settings overlay initialized."), 1);
  // The touch menu button's request opens the settings, which hide the touch controls.
  testdoc::menu_request = 1;
  frame();
  EXPECT_EQ(settings_overlay_visible(), 1);
  EXPECT_EQ(log_.count("UI: the touch menu button showed the Port Settings overlay."), 1);
  EXPECT_TRUE(testdoc::visible);
  EXPECT_FALSE(touch_document_view().visible);
  frame();
  EXPECT_EQ(log_.count("UI: the touch menu button showed the Port Settings overlay."), 1) << "the request was taken";
  EXPECT_EQ(testdoc::loads, 1) << "set up once";
  EXPECT_EQ(log_.count("UI: Port Settings overlay initialized."), 1);
}

TEST_F(UiHostFrames, EachShowTestAloneRunsTheFrame) {
  struct Case {
    const char* what;
    void (*raise)();
  };
  const Case cases[] = {
      {"the skip button", [] { testdoc::skip_button = 1; }},
      {"a revive on offer", [] { vd::input::revive_prompt().offer("Revive the party?", true); }},
      {"a revive announcement", [] { vd::input::revive_prompt().announce("Revived!"); }},
      {"the autosave notice", [] { vd::save::autosave_notice().saved(); }},
      {"the touch menu", [] { testdoc::touch_menu_visible = true; }},
      {"the touch visuals", [] { testdoc::touch_visuals = 1; }},
      {"the settings overlay", [] { settings_overlay_show(); }},
  };
  for (const Case& c : cases) {
    testdoc::reset();
    ui_reset_for_test();
    frame();
    EXPECT_EQ(testdoc::updates, 0) << c.what;
    c.raise();
    frame();
    EXPECT_TRUE(ui_initialized()) << c.what;
    EXPECT_EQ(testdoc::loads, 1) << c.what;
    EXPECT_EQ(testdoc::updates, 1) << c.what;
    EXPECT_EQ(testdoc::visible, settings_overlay_visible() != 0) << c.what;
  }
}

TEST_F(UiHostFrames, AFailedSetUpIsLoggedOnceRetriedEveryFrameAndStillTakesEvents) {
  testdoc::fail_load = true;
  settings_overlay_show();
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_FALSE(ui_initialized());
  EXPECT_EQ(testdoc::loads, 3) << "retried on every frame that has something to show";
  EXPECT_EQ(testdoc::shutdowns, 3) << "each partial set-up is discarded";
  EXPECT_EQ(log_.count("UI: overlay unavailable, loading the settings document failed."), 1);
  EXPECT_EQ(log_.count("overlay unavailable"), 1) << log_.text();
  EXPECT_EQ(qvb_texture_interface(), nullptr);
  // Shown without a set-up: every event consumed, pad B does nothing, Escape closes.
  EXPECT_TRUE(send(mouse_button(true, 10, 10)));
  EXPECT_TRUE(send(pad(true, SDL_CONTROLLER_BUTTON_B)));
  EXPECT_EQ(settings_overlay_visible(), 1);
  EXPECT_TRUE(send(key(true, SDLK_ESCAPE)));
  EXPECT_EQ(settings_overlay_visible(), 0);
  // Mended: the next frame that wants the UI sets it up.
  testdoc::fail_load = false;
  settings_overlay_show();
  frame();
  EXPECT_TRUE(ui_initialized());
  EXPECT_EQ(testdoc::loads, 4);
  EXPECT_NE(qvb_texture_interface(), nullptr);
  EXPECT_EQ(log_.count("overlay unavailable"), 1);
  EXPECT_EQ(log_.count("UI: Port Settings overlay initialized."), 1);
  EXPECT_EQ(log_.count("UI: could not load font"), 0) << log_.text();
}

TEST_F(UiHostFrames, AfterShutdownTheNextWindowGetsAFreshContext) {
  settings_overlay_show();
  frame();
  frame();
  ASSERT_TRUE(ui_initialized());
  EXPECT_EQ(ImGui::GetFrameCount(), 2);
  ui_gpu_shutdown();
  EXPECT_FALSE(ui_initialized());
  EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
  EXPECT_EQ(qvb_texture_interface(), nullptr);
  EXPECT_EQ(testdoc::shutdowns, 1);
  EXPECT_EQ(settings_overlay_visible(), 1) << "an open overlay opens again with the next window";
  ui_gpu_shutdown();  // nothing set up: nothing happens
  EXPECT_EQ(testdoc::shutdowns, 1);
  SDL_Window* second = make_window(kW, kH);
  frame(kW, kH, nullptr, second);
  ASSERT_TRUE(ui_initialized());
  EXPECT_EQ(testdoc::loads, 2);
  EXPECT_EQ(ImGui::GetFrameCount(), 1) << "a fresh context";
  EXPECT_EQ(log_.count("UI: Port Settings overlay initialized."), 2);
  EXPECT_TRUE(testdoc::visible);
}

TEST_F(UiHostFrames, FontsFollowTheDensity) {
  settings_overlay_show();
  struct Case {
    uint32_t w, h;
    float density;
  };
  for (const Case& c : {Case{1280, 720, 1.0f}, Case{2560, 1440, 2.0f}, Case{1280, 1024, 1.0f}, Case{1920, 1080, 1.5f}}) {
    GpuLayerTexture* target = make_target(c.w, c.h);
    SDL_Window* window = make_window(int(c.w), int(c.h));
    frame(c.w, c.h, target, window);
    ASSERT_TRUE(ui_initialized()) << log_.text();
    ImGuiIO& io = ImGui::GetIO();
    ASSERT_FALSE(io.Fonts->Fonts.empty());
    EXPECT_FLOAT_EQ(io.Fonts->Fonts[0]->FontSize, 20.0f * c.density) << c.w << "x" << c.h;
    EXPECT_FLOAT_EQ(io.DisplaySize.x, float(c.w));
    EXPECT_FLOAT_EQ(io.DisplaySize.y, float(c.h));
  }
  EXPECT_EQ(testdoc::loads, 1) << "a density change rebuilds the atlas, not the UI";
}

// Which of the three buttons has the host's focus.
int focused() { return ui_focus().focused_index(); }

TEST_F(UiHostFrames, PadAndTabMoveTheFocusOverTheButtonsAndActivateIt) {
  settings_overlay_show();
  frame();
  ASSERT_TRUE(ui_initialized());
  EXPECT_EQ(focused(), -1) << "nothing has the focus before the first move";
  struct Step {
    SDL_Event event;
    int focus;
  };
  const Step steps[] = {
      {pad(true, SDL_CONTROLLER_BUTTON_DPAD_DOWN), 0},   // the first move takes the first
      {pad(false, SDL_CONTROLLER_BUTTON_DPAD_DOWN), 0},  // releases move nothing
      {pad(true, SDL_CONTROLLER_BUTTON_DPAD_DOWN), 1},
      {pad(true, SDL_CONTROLLER_BUTTON_DPAD_RIGHT), 2},
      {pad(true, SDL_CONTROLLER_BUTTON_DPAD_DOWN), 0},   // wraps
      {pad(true, SDL_CONTROLLER_BUTTON_DPAD_UP), 2},     // and back
      {pad(true, SDL_CONTROLLER_BUTTON_DPAD_LEFT), 1},
      {key(true, SDLK_TAB), 2},
      {key(false, SDLK_TAB), 2},
      {key(true, SDLK_TAB), 0},
      {key(true, SDLK_TAB, 0, KMOD_LSHIFT), 2},
      {key(true, SDLK_TAB, 0, KMOD_RSHIFT), 1},
  };
  int i = 0;
  for (const Step& s : steps) {
    EXPECT_TRUE(send(s.event)) << "step " << i;
    frame();
    EXPECT_EQ(focused(), s.focus) << "step " << i;
    ++i;
  }
  EXPECT_EQ(testdoc::clicks[0] + testdoc::clicks[1] + testdoc::clicks[2], 0);

  // Pad A, Return and keypad Enter activate the focused button; Space and releases do not.
  struct Press {
    SDL_Event event;
    int clicks;
  };
  const Press presses[] = {
      {pad(true, SDL_CONTROLLER_BUTTON_A), 1},  {pad(false, SDL_CONTROLLER_BUTTON_A), 1},
      {key(true, SDLK_RETURN), 2},              {key(false, SDLK_RETURN), 2},
      {key(true, SDLK_RETURN, 1), 2},           {key(true, SDLK_KP_ENTER), 3},
      {key(true, SDLK_SPACE), 3},               {key(false, SDLK_SPACE), 3},
  };
  i = 0;
  for (const Press& p : presses) {
    EXPECT_TRUE(send(p.event)) << "press " << i;
    frame();
    frame();
    EXPECT_EQ(testdoc::clicks[1], p.clicks) << "press " << i;
    ++i;
  }
  EXPECT_EQ(testdoc::clicks[0] + testdoc::clicks[2], 0);
  EXPECT_EQ(focused(), 1);

  // Shown again, the first move backwards takes the last button.
  EXPECT_TRUE(send(pad(true, SDL_CONTROLLER_BUTTON_B)));
  EXPECT_EQ(settings_overlay_visible(), 0);
  EXPECT_TRUE(send(key(true, kF2)));
  frame();
  EXPECT_EQ(focused(), -1);
  EXPECT_TRUE(send(pad(true, SDL_CONTROLLER_BUTTON_DPAD_UP)));
  frame();
  EXPECT_EQ(focused(), 2);
}

TEST_F(UiHostFrames, PadBClosesOnPressOnlyAndCancelsACapture) {
  settings_overlay_show();
  frame();
  ASSERT_TRUE(ui_initialized());
  EXPECT_TRUE(send(pad(false, SDL_CONTROLLER_BUTTON_B)));
  EXPECT_EQ(settings_overlay_visible(), 1) << "the release does nothing";
  EXPECT_TRUE(send(pad(true, SDL_CONTROLLER_BUTTON_X)));  // another button: to ImGui, consumed
  EXPECT_EQ(settings_overlay_visible(), 1);
  EXPECT_TRUE(send(pad(true, SDL_CONTROLLER_BUTTON_B)));
  EXPECT_EQ(settings_overlay_visible(), 0);
  EXPECT_FALSE(send(pad(false, SDL_CONTROLLER_BUTTON_B))) << "hidden: the game sees the release";
}

TEST_F(UiHostFrames, AClickOnTheThirdButtonAndTheDocumentsCloseRequest) {
  settings_overlay_show();
  frame();
  ASSERT_TRUE(ui_initialized());
  const int x = int((testdoc::button_min[2].x + testdoc::button_max[2].x) / 2);
  const int y = int((testdoc::button_min[2].y + testdoc::button_max[2].y) / 2);
  ASSERT_GT(y, 0);
  // Press and release between two frames: the press is held for one frame.
  EXPECT_TRUE(send(mouse_motion(x, y)));
  EXPECT_TRUE(send(mouse_button(true, x, y)));
  EXPECT_TRUE(send(mouse_button(false, x, y)));
  frame();
  frame();
  EXPECT_EQ(testdoc::clicks[2], 1);
  EXPECT_EQ(testdoc::clicks[0] + testdoc::clicks[1], 0);
  // A press outside every button clicks nothing.
  EXPECT_TRUE(send(mouse_button(true, 5, 5)));
  frame();
  EXPECT_TRUE(send(mouse_button(false, 5, 5)));
  frame();
  EXPECT_EQ(testdoc::clicks[0] + testdoc::clicks[1] + testdoc::clicks[2], 1);
  // The document asks to close: the next event it sees hides the overlay.
  testdoc::close_request = true;
  EXPECT_TRUE(send(mouse_motion(x, y)));
  EXPECT_EQ(settings_overlay_visible(), 0);
}

// The platform glue without a renderer: an ImGui context and a dummy-driver window.
class UiPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = ImGui::CreateContext();
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    window_ = SDL_CreateWindow("platform test", 0, 0, 640, 360, 0);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
  }
  void TearDown() override {
    ImGui::DestroyContext(context_);
    if (window_) SDL_DestroyWindow(window_);
  }
  ImGuiContext* context_ = nullptr;
  SDL_Window* window_ = nullptr;
};

TEST_F(UiPlatformTest, NoSettingsFileNoLogAndNoNavigationOfImGuisOwn) {
  UiPlatform platform(window_);
  ASSERT_TRUE(platform.ok());
  const ImGuiIO& io = ImGui::GetIO();
  EXPECT_EQ(io.IniFilename, nullptr);
  EXPECT_EQ(io.LogFilename, nullptr);
  EXPECT_EQ(io.ConfigFlags & (ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad), 0);
  platform.new_frame(1280, 720);
  EXPECT_EQ(io.DisplaySize.x, 1280.0f);
  EXPECT_EQ(io.DisplaySize.y, 720.0f);
  EXPECT_EQ(io.MousePos.x, -FLT_MAX) << "no mouse before its first event";
  EXPECT_GT(io.DeltaTime, 0.0f);
}

TEST_F(UiPlatformTest, MousePositionsScaleToTheTargetAndAPressIsHeldOneFrame) {
  UiPlatform platform(window_);
  FocusOrder focus;
  EXPECT_FLOAT_EQ(UiPlatform::pixel_scale(window_, 1280), 2.0f);
  EXPECT_FLOAT_EQ(UiPlatform::pixel_scale(nullptr, 1280), 1.0f);
  platform.handle_event(mouse_motion(100, 50), focus);
  platform.new_frame(1280, 720);
  const ImGuiIO& io = ImGui::GetIO();
  EXPECT_EQ(io.MousePos.x, 200.0f);
  EXPECT_EQ(io.MousePos.y, 100.0f);
  // Down and up before a frame: down for that frame, up for the next.
  platform.handle_event(mouse_button(true, 30, 40), focus);
  platform.handle_event(mouse_button(false, 30, 40), focus);
  platform.new_frame(1280, 720);
  EXPECT_TRUE(io.MouseDown[0]);
  EXPECT_EQ(io.MousePos.x, 60.0f);
  EXPECT_EQ(io.MousePos.y, 80.0f);
  platform.new_frame(1280, 720);
  EXPECT_FALSE(io.MouseDown[0]);
  // Held across frames until released; right and middle buttons likewise.
  platform.handle_event(mouse_button(true, 1, 1, SDL_BUTTON_RIGHT), focus);
  platform.handle_event(mouse_button(true, 1, 1, SDL_BUTTON_MIDDLE), focus);
  platform.handle_event(mouse_button(true, 1, 1, SDL_BUTTON_X1), focus);  // no ImGui button: ignored
  for (int i = 0; i < 2; ++i) {
    platform.new_frame(1280, 720);
    EXPECT_FALSE(io.MouseDown[0]);
    EXPECT_TRUE(io.MouseDown[1]);
    EXPECT_TRUE(io.MouseDown[2]);
  }
  platform.handle_event(mouse_button(false, 1, 1, SDL_BUTTON_RIGHT), focus);
  platform.new_frame(1280, 720);
  EXPECT_FALSE(io.MouseDown[1]);
  EXPECT_TRUE(io.MouseDown[2]);
  // At the window's own size the positions pass unscaled.
  platform.handle_event(mouse_motion(321, 123), focus);
  platform.new_frame(640, 360);
  EXPECT_EQ(io.MousePos.x, 321.0f);
  EXPECT_EQ(io.MousePos.y, 123.0f);
}

TEST_F(UiPlatformTest, TabMovesReturnActivatesSpaceDoesNothing) {
  UiPlatform platform(window_);
  FocusOrder focus;
  // A list of three controls as a document draws them.
  platform.new_frame(1280, 720);
  ImGui::GetIO().Fonts->Build();
  ImGui::NewFrame();
  focus.begin_frame();
  ImGui::Begin("controls");
  const char* labels[] = {"one", "two", "three"};
  for (const char* l : labels) {
    ImGui::Button(l);
    focus.control(ImGui::GetID(l));
  }
  ImGui::End();
  ImGui::EndFrame();
  platform.handle_event(key(true, SDLK_TAB), focus);
  EXPECT_EQ(focus.focused_index(), 0);
  platform.handle_event(key(true, SDLK_TAB), focus);
  EXPECT_EQ(focus.focused_index(), 1);
  platform.handle_event(key(true, SDLK_TAB, 0, KMOD_LSHIFT), focus);
  EXPECT_EQ(focus.focused_index(), 0);
  platform.handle_event(key(true, SDLK_SPACE), focus);
  platform.handle_event(key(false, SDLK_SPACE), focus);
  EXPECT_FALSE(ImGui::GetIO().KeysDown[SDL_SCANCODE_SPACE]) << "Space never reaches ImGui";
  platform.handle_event(key(true, SDLK_RETURN), focus);
  // The activation shows when the focused control is next drawn.
  ImGui::NewFrame();
  focus.begin_frame();
  ImGui::Begin("controls");
  bool activated[3] = {};
  for (int i = 0; i < 3; ++i) {
    ImGui::Button(labels[i]);
    activated[i] = focus.control(ImGui::GetID(labels[i]));
  }
  ImGui::End();
  ImGui::EndFrame();
  EXPECT_TRUE(activated[0]);
  EXPECT_FALSE(activated[1] || activated[2]);
  // Other keys reach ImGui.
  platform.handle_event(key(true, SDLK_a), focus);
  EXPECT_TRUE(ImGui::GetIO().KeysDown[SDL_SCANCODE_A]);
}

}  // namespace
}  // namespace vd::ui
