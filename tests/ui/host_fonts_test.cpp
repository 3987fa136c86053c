// The overlay's set-up with fonts that do not load, in a program of its own whose UI resource
// folder (set before any GPU driver thread runs, never changed) holds a damaged
// LatoLatin-Regular.ttf and no LatoLatin-Bold.ttf: each face is one error line per set-up
// attempt, ImGui's built-in font stands in, and the set-up still succeeds.
#include <SDL2/SDL.h>
#include <imgui.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "gpu/renderer_test_support.h"
#include "ui/ui_host.h"

namespace vd::ui {
namespace {

using namespace vd::gpu;

// Named after the process id, so runs at the same time get separate folders. The test reads it
// again to spell the paths it expects in the log.
std::string g_dir;

class BrokenFonts : public ::testing::Environment {
 public:
  void SetUp() override {
    g_dir = "/tmp/vd-ui-fonts-" + std::to_string(getpid());
    mkdir(g_dir.c_str(), 0755);
    FILE* f = fopen((g_dir + "/LatoLatin-Regular.ttf").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The regular face exists and opens but is no font, while the bold face is never written, so
    // the two faces fail in different ways.
    fputs("this is not a TrueType font, whatever its name says", f);
    fclose(f);
    setenv("VD_UI_RESOURCE_DIR", g_dir.c_str(), 1);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  }
  void TearDown() override {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    // rmdir removes only an empty folder, so the file has to go first.
    unlink((g_dir + "/LatoLatin-Regular.ttf").c_str());
    rmdir(g_dir.c_str());
  }
};
// Registered during static initialization, before main runs the tests. GoogleTest takes ownership
// and deletes the environment, so nothing here may delete it.
const auto* const g_fonts = ::testing::AddGlobalTestEnvironment(new BrokenFonts);

class UiHostFonts : public vd::gpu::test::RendererTest {};

TEST_F(UiHostFonts, FontsThatDoNotLoadAreLoggedAndTheBuiltInFontStandsIn) {
  start(64, 64);
  ui_reset_for_test();
  SDL_Window* window = SDL_CreateWindow("fonts test", 0, 0, 1280, 720, 0);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  GpuLayerTextureCreateInfo info;
  info.format = GpuLayerTextureFormat::B8G8R8A8Unorm;
  info.usage = kGpuLayerTextureUsageColorTarget | kGpuLayerTextureUsageSampler;
  info.width = 1280;
  info.height = 720;
  GpuLayerTexture* target = gpu_layer_create_texture(g_gpu, &info);
  ASSERT_NE(target, nullptr) << gpu_layer_get_error();
  settings_overlay_show();
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // The first frame does the set-up and the second finds it done. The counts below equal
    // attempt, so a set-up repeated on each frame would already show as 2 in the first round.
    for (int i = 0; i < 2; ++i) {
      GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(g_gpu);
      ui_render(g_gpu, cmd, target, 1280, 720, window);
      GpuLayerFence* fence = gpu_layer_submit_command_buffer_and_acquire_fence(cmd);
      ASSERT_NE(fence, nullptr) << gpu_layer_get_error();
      ASSERT_TRUE(gpu_layer_wait_for_fences(g_gpu, true, &fence, 1));
      gpu_layer_release_fence(g_gpu, fence);
    }
    ASSERT_TRUE(ui_initialized()) << log_.text();
    EXPECT_EQ(log_.count("UI: could not load font " + g_dir + "/LatoLatin-Regular.ttf"), attempt) << log_.text();
    EXPECT_EQ(log_.count("UI: could not load font " + g_dir + "/LatoLatin-Bold.ttf"), attempt);
    EXPECT_EQ(log_.count("UI: could not load font"), 2 * attempt) << "one line per face and set-up";
    ImGuiIO& io = ImGui::GetIO();
    ASSERT_EQ(io.Fonts->Fonts.Size, 1);
    // rfind with position 0 can match only at the start, so this tests a prefix and leaves open
    // what follows the name.
    EXPECT_EQ(std::string(io.Fonts->Fonts[0]->GetDebugName()).rfind("ProggyClean", 0), 0u)
        << io.Fonts->Fonts[0]->GetDebugName();
    // Drops the set-up but leaves the overlay shown, so the next round sets up afresh without
    // another settings_overlay_show.
    ui_gpu_shutdown();
  }
  EXPECT_EQ(log_.count("overlay unavailable"), 0);
  EXPECT_EQ(log_.count("UI: Port Settings overlay initialized."), 2);
  ui_reset_for_test();
  gpu_layer_release_texture(g_gpu, target);
  SDL_DestroyWindow(window);
}

}  // namespace
}  // namespace vd::ui
