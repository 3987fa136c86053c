// The in-game overlay host: the one ImGui context drawn over the game's frame with the six
// documents inside it, set up lazily on the first frame that has something to show. The
// event pump offers it every SDL event first (ui_handle_event), the renderer's frame end
// draws it (ui_render), and ui_gpu_shutdown releases it before the GPU device or the window
// goes; those three and ui_captures_input are declared in src/gpu/services.h and
// src/win32/user32/window_services.h. All on the guest thread.
#pragma once

#include <SDL2/SDL.h>

#include <cstdint>

#include "gpulayer/gpu_layer.h"
#include "touch/services.h"

namespace vd::ui {

class QvbTextureRenderInterface;
class SkipDocument;
class ExtractionReviveDocument;
class AutosaveNoticeDocument;
class TouchMenuDocument;

bool ui_handle_event(const SDL_Event* event);
bool ui_captures_input();
void ui_render(vd::gpu::GpuLayerDevice* device, vd::gpu::GpuLayerCommandBuffer* cmd, vd::gpu::GpuLayerTexture* target,
               uint32_t width, uint32_t height, SDL_Window* window);
void ui_gpu_shutdown();

// The live renderer, null before the set-up.
QvbTextureRenderInterface* qvb_texture_interface();
// ui_resource_path (touch/services.h): the UI resource directory (VD_UI_RESOURCE_DIR when
// set and not empty, else the build's default), a slash and the name, in one shared
// 4096-byte buffer valid until the next call.

void settings_overlay_show();
void settings_overlay_hide();
int settings_overlay_visible();
// F2 down without repeat flips the overlay: 1; anything else: 0 and nothing changes.
int settings_overlay_toggle_key(int key, int down, int repeat);

// The overlay's density: max(F, D), F the height of 1280 x 720 fitted into the target over
// 720 (1.0 when the fit fails), D the display scale (1.0 unless above 0).
float ui_density(uint32_t width, uint32_t height, float display_scale);
// The density the overlay's fonts were last built at (1 before the set-up): one dp in
// target pixels for the documents.
float ui_frame_density();
// The window's display scale: drawable width over window width.
float ui_display_scale(SDL_Window* window);

// Hands an event the routing did not take to the platform glue (nothing before the set-up).
void ui_host_forward_event(const SDL_Event& event);

// For tests: whether the set-up has succeeded, and back to the state at process start
// (after ui_gpu_shutdown).
bool ui_initialized();
void ui_reset_for_test();
// For tests: the host's prompt and touch menu documents (their view models).
const SkipDocument& ui_skip_document();
const ExtractionReviveDocument& ui_revive_document();
const AutosaveNoticeDocument& ui_autosave_document();
const TouchMenuDocument& ui_touch_menu_document();

}  // namespace vd::ui
