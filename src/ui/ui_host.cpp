// The in-game overlay host: event routing, the lazy set-up, the per-frame drawing and the
// tear-down.
#include "ui/ui_host.h"

#include <SDL2/SDL_vulkan.h>
#include <backends/imgui_impl_sdl.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui.h>
#include <imgui_freetype.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/overrides.h"
#include "gpu/services.h"
#include "tarsel/log.h"
#include "ui/documents.h"
#include "ui/focus.h"
#include "ui/qvb_texture.h"
#include "ui/touch_source.h"
#include "ui/ui_platform.h"
#include "win32/user32/window_services.h"

#ifndef VD_UI_DEFAULT_RESOURCE_DIR
// Used when the directory override is unset or empty; a build can define its own.
#define VD_UI_DEFAULT_RESOURCE_DIR "ui"
#endif

namespace vd::ui {

namespace {

constexpr float kFontSize = 20.0f;  // pixels at density 1 (a 1280 x 720 target)
// Latin-1 and General Punctuation: accented names, dashes, quotes and the steps' guillemets.
const ImWchar kGlyphRanges[] = {0x0020, 0x00FF, 0x2000, 0x206F, 0};

bool initialized = false;
bool environment_checked = false;
// Set by the first failed set-up. ui_render tries again on each later call that has something to
// draw, so without this latch the same error could be logged every frame.
bool reported = false;
std::unique_ptr<UiPlatform> system_interface;
std::unique_ptr<QvbTextureRenderInterface> render_interface;
ImGuiContext* context = nullptr;
SDL_Window* host_window = nullptr;
// Made and released through render_interface, so it has to be released before that is shut down.
vd::gpu::GpuLayerTexture* font_texture = nullptr;
// The density the atlas was last built or attempted for; 0 means none yet, which makes
// ui_frame_density answer 1.
float font_density = 0.0f;
// The style at density 1. build_fonts copies it before scaling, since ScaleAllSizes multiplies the
// current values and repeated density changes would otherwise add up.
ImGuiStyle base_style;
SkipDocument skip_document;
ExtractionReviveDocument revive_document;
AutosaveNoticeDocument autosave_document;
TouchMenuDocument touch_menu_document;
char resource_path[4096];

void initialize_failed(const char* step) {
  if (reported) return;
  reported = true;
  vd_log_error("UI: overlay unavailable, %s failed.\n", step);
}

// Whether FreeType reads the face (ImGui's atlas build would fail as a whole otherwise).
bool font_readable(const std::vector<uint8_t>& bytes) {
  // Opens face 0 and closes it again before returning, because FreeType reads from the caller's
  // bytes without copying them.
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return false;
  FT_Face face = nullptr;
  const bool ok = FT_New_Memory_Face(library, bytes.data(), FT_Long(bytes.size()), 0, &face) == 0;
  if (face) FT_Done_Face(face);
  FT_Done_FreeType(library);
  return ok;
}

std::vector<uint8_t> read_file(const char* path) {
  std::vector<uint8_t> bytes;
  FILE* f = fopen(path, "rb");
  if (!f) return bytes;
  if (fseek(f, 0, SEEK_END) == 0) {
    const long size = ftell(f);
    // Accepts 1 byte up to just under 64 MiB. An empty file or an ftell failure (-1) falls through
    // to the empty result, which callers treat as not loaded.
    if (size > 0 && size < (64 << 20) && fseek(f, 0, SEEK_SET) == 0) {
      bytes.resize(size_t(size));
      // A short read gives an empty result, never a partly filled buffer.
      if (fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
    }
  }
  fclose(f);
  return bytes;
}

// The two LatoLatin faces at the density's size into a fresh atlas, uploaded as the font
// texture; ImGui's built-in font stands in for a face that does not load.
bool build_fonts(float density) {
  ImGuiIO& io = ImGui::GetIO();
  io.Fonts->Clear();
  io.Fonts->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  int loaded = 0;
  for (const char* name : {"LatoLatin-Regular.ttf", "LatoLatin-Bold.ttf"}) {
    const std::string path = ui_resource_path(name);
    std::vector<uint8_t> bytes = read_file(path.c_str());
    if (bytes.empty() || !font_readable(bytes)) {
      vd_log_error("UI: could not load font %s\n", path.c_str());
      continue;
    }
    // The atlas takes ownership and frees this block with ImGui's allocator, so it must come from
    // MemAlloc; the vector's memory dies at the end of the iteration.
    void* owned = ImGui::MemAlloc(bytes.size());
    std::memcpy(owned, bytes.data(), bytes.size());
    ImFontConfig config;
    config.FontDataOwnedByAtlas = true;
    // ImGui keeps this pointer until the atlas is built, which is why the ranges are a constant at
    // namespace scope.
    config.GlyphRanges = kGlyphRanges;
    snprintf(config.Name, sizeof config.Name, "%s", name);
    if (io.Fonts->AddFontFromMemoryTTF(owned, int(bytes.size()), kFontSize * density, &config)) ++loaded;
  }
  // Reached only when neither face was added; with one of the two loaded, the atlas holds just
  // that one.
  if (loaded == 0) {
    ImFontConfig config;
    config.SizePixels = 13.0f * density;
    io.Fonts->AddFontDefault(&config);
  }
  if (!io.Fonts->Build()) return false;
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  if (!pixels || w <= 0 || h <= 0) return false;
  std::vector<uint8_t> premultiplied(size_t(w) * size_t(h) * 4);
  for (size_t i = 0; i < premultiplied.size(); i += 4) {
    const unsigned a = pixels[i + 3];
    // Scales colour by alpha, as the buffer's name says: a channel of 200 at alpha 128 becomes 200
    // * 128 / 255 = 100, and alpha itself stays 128.
    for (int k = 0; k < 3; ++k) premultiplied[i + k] = uint8_t(pixels[i + k] * a / 255);
    premultiplied[i + 3] = uint8_t(a);
  }
  // The new texture is made before the old one is released, so a failed upload leaves font_texture
  // pointing at a live texture.
  vd::gpu::GpuLayerTexture* texture = render_interface->GenerateTexture(premultiplied.data(), w, h);
  if (!texture) return false;
  if (font_texture) render_interface->ReleaseTexture(font_texture);
  font_texture = texture;
  io.Fonts->SetTexID(static_cast<ImTextureID>(texture));
  // The CPU copy of the pixels is no longer needed after the upload; the glyph data used for
  // layout stays.
  io.Fonts->ClearTexData();
  font_density = density;
  ImGui::GetStyle() = base_style;
  ImGui::GetStyle().ScaleAllSizes(density);
  return true;
}

float frame_density(uint32_t width, uint32_t height, SDL_Window* window) {
  return ui_density(width, height, ui_display_scale(window));
}

// Undoes a set-up that stopped at any step, so the documents' shutdown calls also run for those
// that were never loaded. The platform goes before the ImGui context it works on, and the font
// texture before the renderer that releases it. Ends with the pointers null and the density 0, so
// the next ui_render can start over.
void discard_partial_initialization() {
  autosave_document.shutdown();
  revive_document.shutdown();
  skip_document.shutdown();
  touch_menu_document.shutdown();
  touch_document_shutdown();
  settings_document_shutdown();
  system_interface.reset();
  if (context) ImGui::DestroyContext(context);
  context = nullptr;
  if (render_interface) {
    if (font_texture) render_interface->ReleaseTexture(font_texture);
    render_interface->Shutdown();
  }
  font_texture = nullptr;
  font_density = 0.0f;
  render_interface.reset();
  host_window = nullptr;
}

// Builds the renderer, the ImGui context, the platform, the fonts and the documents in that order,
// each resting on the ones before. A failure at any step undoes the earlier ones and returns
// false; initialized is set only after the last.
bool initialize(vd::gpu::GpuLayerDevice* device, uint32_t width, uint32_t height, SDL_Window* window) {
  host_window = window;
  vd::gpu::GpuLayerTextureFormat format = vd::gpu::gpu_layer_get_swapchain_texture_format(device, window);
  // With no usable swapchain format the renderer is still made, for B8G8R8A8; the error state is
  // then cleared so that it does not linger past this query.
  if (format == vd::gpu::GpuLayerTextureFormat::Invalid) format = vd::gpu::GpuLayerTextureFormat::B8G8R8A8Unorm;
  vd::gpu::gpu_layer_clear_error();
  render_interface = std::make_unique<QvbTextureRenderInterface>(device, format);
  if (!render_interface->ready()) {
    render_interface->Shutdown();
    render_interface.reset();
    host_window = nullptr;
    initialize_failed("making the overlay renderer");
    return false;
  }
  context = ImGui::CreateContext();
  if (!context) {
    discard_partial_initialization();
    initialize_failed("creating the ImGui context");
    return false;
  }
  ImGui::SetCurrentContext(context);
  // Must be taken before build_fonts, which overwrites the current style with this copy and scales
  // it.
  base_style = ImGui::GetStyle();
  base_style.WindowRounding = 8.0f;
  base_style.FrameRounding = 6.0f;
  UiRenderer::Configure(ImGui::GetIO());
  system_interface = std::make_unique<UiPlatform>(window);
  if (!system_interface->ok()) {
    discard_partial_initialization();
    initialize_failed("setting up the SDL2 platform backend");
    return false;
  }
  if (!build_fonts(frame_density(width, height, window))) {
    discard_partial_initialization();
    initialize_failed("building the font atlas");
    return false;
  }
  struct Step {
    bool (*load)(SDL_Window*);
    const char* name;
  };
  // Lambdas without captures convert to plain function pointers, which lets free functions and
  // document members share one table. The name completes the "failed" log line.
  const Step steps[] = {
      {[](SDL_Window* w) { return settings_document_load(w); }, "loading the settings document"},
      {[](SDL_Window*) { return touch_document_load(); }, "loading the touch overlay document"},
      {[](SDL_Window*) { return skip_document.load(); }, "loading the skip button document"},
      {[](SDL_Window*) { return revive_document.load(); }, "loading the revive prompt document"},
      {[](SDL_Window*) { return autosave_document.load(); }, "loading the autosave notice document"},
      {[](SDL_Window*) { return touch_menu_document.load(); }, "loading the touch menu document"},
  };
  for (const Step& step : steps) {
    if (!step.load(window)) {
      discard_partial_initialization();
      initialize_failed(step.name);
      return false;
    }
  }
  initialized = true;
  vd_log_info("UI: Port Settings overlay initialized.\n");
  return true;
}

}  // namespace

// The larger of the picture's scale and the display's scale. A 2560 x 1440 target fits at height
// 1440, so 1440 / 720 = 2, and a display scale of 1.5 leaves it at 2; a 1280 x 720 target with
// that display scale gives 1.5. A display scale of zero or less counts as 1.
float ui_density(uint32_t width, uint32_t height, float display_scale) {
  const float d = display_scale > 0.0f ? display_scale : 1.0f;
  vd::presentation::AspectRect fit{};
  const float f = vd::presentation::aspect_fit(width, height, 1280, 720, &fit) ? float(fit.height) / 720.0f : 1.0f;
  return std::max(f, d);
}

float ui_frame_density() { return font_density > 0.0f ? font_density : 1.0f; }

// Drawable pixels per window unit, from the widths alone: an 800 wide window with a 1600 wide
// drawable gives 2. Without a window or with a zero width it is 1.
float ui_display_scale(SDL_Window* window) {
  if (!window) return 1.0f;
  int w = 0, h = 0, dw = 0, dh = 0;
  SDL_GetWindowSize(window, &w, &h);
  SDL_Vulkan_GetDrawableSize(window, &dw, &dh);
  return w > 0 && dw > 0 ? float(dw) / float(w) : 1.0f;
}

// Returns one shared static buffer that the next call overwrites, so copy the result to keep it,
// as build_fonts does. A path longer than the buffer is cut short; a null name gives the directory
// and a slash.
char* ui_resource_path(const char* name) {
  const char* dir = vd::config::config_override_get(vd::config::ConfigOverride::VD_UI_RESOURCE_DIR);
  if (!dir || !*dir) dir = VD_UI_DEFAULT_RESOURCE_DIR;
  snprintf(resource_path, sizeof resource_path, "%s/%s", dir, name ? name : "");
  return resource_path;
}

QvbTextureRenderInterface* qvb_texture_interface() { return render_interface.get(); }

void ui_host_forward_event(const SDL_Event& e) {
  if (!initialized) return;
  ImGui::SetCurrentContext(context);
  system_interface->handle_event(e, ui_focus());
}

void ui_render(vd::gpu::GpuLayerDevice* device, vd::gpu::GpuLayerCommandBuffer* cmd, vd::gpu::GpuLayerTexture* target,
               uint32_t width, uint32_t height, SDL_Window* window) {
  // Looked at once, on the first call, even if that call has nothing to draw into. Unset, empty or
  // starting with '0' leaves the overlay as it is.
  if (!environment_checked) {
    environment_checked = true;
    const char* open = vd::config::config_override_get(vd::config::ConfigOverride::VD_SETTINGS_OPEN);
    if (open && open[0] != 0 && open[0] != '0') {
      settings_overlay_show();
      vd_log_info("UI: VD_SETTINGS_OPEN requested the settings overlay at startup.\n");
    }
  }
  // Taken before the target checks and before V is read, so a request counts even without a target
  // and otherwise shows the overlay in this same frame.
  if (ui_touch_take_menu_request()) {
    settings_overlay_show();
    vd_log_info("UI: the touch menu button showed the Port Settings overlay.\n");
  }
  const bool V = settings_overlay_visible() != 0;
  const bool T = ui_touch_has_visuals() != 0;
  const bool S = skip_document.wanted();
  const bool R = revive_document.wanted();
  const bool A = autosave_document.wanted();
  const bool M = touch_menu_document.wanted();
  if (!device || !cmd || !target || !window || width == 0 || height == 0) return;
  if (!V && !T && !S && !R && !A && !M) return;
  // Set-up waits for the first frame that has something to show; a failure skips the frame and is
  // tried again on the next such call.
  if (!initialized && !initialize(device, width, height, window)) return;
  ImGui::SetCurrentContext(context);
  settings_document_set_visible(V);
  // The settings overlay takes precedence: while it is visible, the touch visuals and the touch
  // menu are held back.
  touch_document_set_visible(T && !V);
  touch_menu_document.set_may_show(M && !V);
  const float density = frame_density(width, height, window);
  // Has to happen before NewFrame, because ImGui locks the atlas while a frame is being built.
  if (density != font_density && !build_fonts(density)) {
    vd_log_warn("UI: the font atlas for density %.2f could not be built; the previous one stays\n", density);
    // Recorded despite the failure so that the build is not repeated every frame; the next change
    // of density tries again.
    font_density = density;
  }
  render_interface->BeginFrame(cmd, target, width, height);
  system_interface->new_frame(width, height);
  ImGui::NewFrame();
  // Comes before the document updates, which run between NewFrame and Render as ImGui requires.
  ui_focus().begin_frame();
  settings_document_update();
  touch_document_update();
  skip_document.update();
  revive_document.update();
  autosave_document.update();
  touch_menu_document.update();
  ImGui::Render();
  render_interface->RenderDrawData(ImGui::GetDrawData());
  render_interface->EndFrame();
}

// Does nothing unless set-up completed. Documents go first, then the platform, the context, the
// font texture and finally the renderer that owned it. Overlay visibility is left alone, so a
// later ui_render may set everything up again.
void ui_gpu_shutdown() {
  if (!initialized) return;
  ImGui::SetCurrentContext(context);
  touch_menu_document.shutdown();
  autosave_document.shutdown();
  revive_document.shutdown();
  skip_document.shutdown();
  touch_document_shutdown();
  settings_document_shutdown();
  system_interface.reset();
  ImGui::DestroyContext(context);
  context = nullptr;
  if (font_texture) render_interface->ReleaseTexture(font_texture);
  font_texture = nullptr;
  font_density = 0.0f;
  render_interface->Shutdown();
  render_interface.reset();
  host_window = nullptr;
  initialized = false;
}

bool ui_initialized() { return initialized; }

const SkipDocument& ui_skip_document() { return skip_document; }
const ExtractionReviveDocument& ui_revive_document() { return revive_document; }
const AutosaveNoticeDocument& ui_autosave_document() { return autosave_document; }
const TouchMenuDocument& ui_touch_menu_document() { return touch_menu_document; }

// Also clears the two latches, so the startup override is read again and the next set-up failure
// is logged.
void ui_reset_for_test() {
  ui_gpu_shutdown();
  settings_overlay_hide();
  environment_checked = false;
  reported = false;
  ui_focus().reset();
}

}  // namespace vd::ui
