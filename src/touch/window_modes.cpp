// Window modes and live resolution changes: the player's video settings put the SDL window
// into windowed, borderless desktop fullscreen or exclusive fullscreen at the configured
// size, and a resolution change while the game runs goes through the back buffer, the game's
// title display, the window and the settings file, rolled back when a step fails.
#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "d3d8/device.h"
#include "touch/display.h"
#include "touch/presentation.h"
#include "touch/text_scale.h"

namespace vd::presentation {

namespace {

// Applies the player's window mode and runs a resolution change as a chain of steps that can be
// undone. window_settings_apply hands over to one of three mode helpers, each answering 1, or 0
// with the reason in the caller's message. live_resolution_apply calls its steps through the table
// g_steps, where window_settings_apply is itself the window step, so tests can put other functions
// in. When a step fails, the settings take the previous values back and the earlier steps run
// again with the previous size. g_owns_geometry turns true with the first mode applied and stays
// so.
bool g_owns_geometry = false;

// Answers 0 so a helper can return it directly. Call it straight after the failing SDL call,
// because a later SDL error would replace the text.
int fail(char* message, size_t size, const char* step) {
  if (message && size) snprintf(message, size, "%s failed: %s", step, SDL_GetError());
  return 0;
}

int apply_windowed(SDL_Window* window, const vd::config::Settings& s, char* message, size_t size) {
  // Fullscreen is left first because SDL does not change the border or the resizable state of a
  // fullscreen window.
  if (SDL_SetWindowFullscreen(window, 0) != 0) return fail(message, size, "leaving fullscreen");
  if (SDL_SetWindowDisplayMode(window, nullptr) != 0) return fail(message, size, "clearing the exclusive display mode");
  SDL_SetWindowBordered(window, SDL_TRUE);
  SDL_SetWindowResizable(window, SDL_TRUE);
  SDL_SetWindowSize(window, int(s.width), int(s.height));
  int w = 0, h = 0;
  SDL_GetWindowSize(window, &w, &h);
  // SDL_SetWindowSize returns nothing, so the size is read back. Only a size of zero or less
  // fails; a window the system kept smaller than asked still passes.
  if (w <= 0 || h <= 0) return fail(message, size, "setting the windowed resolution");
  const int display = SDL_GetWindowDisplayIndex(window);
  // Centring comes after sizing, as the position depends on the window's size. An unknown display
  // falls back to display 0.
  const int centred = SDL_WINDOWPOS_CENTERED_DISPLAY(display < 0 ? 0 : display);
  SDL_SetWindowPosition(window, centred, centred);
  return 1;
}

int apply_borderless(SDL_Window* window, char* message, size_t size) {
  if (SDL_SetWindowDisplayMode(window, nullptr) != 0) return fail(message, size, "selecting desktop fullscreen");
  // Border and resizing are switched off before the window enters fullscreen, while SDL still
  // accepts the change.
  SDL_SetWindowBordered(window, SDL_FALSE);
  SDL_SetWindowResizable(window, SDL_FALSE);
  if (SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN_DESKTOP) != 0)
    return fail(message, size, "entering borderless fullscreen");
  return 1;
}

int apply_exclusive(SDL_Window* window, const vd::config::Settings& s, char* message, size_t size) {
  const int display = SDL_GetWindowDisplayIndex(window);
  // An unknown display counts as one without modes, so the pick below is -1 and the call fails
  // with the "no exclusive mode" text.
  const int count = display < 0 ? 0 : SDL_GetNumDisplayModes(display);
  SDL_DisplayMode modes[256];
  int n = 0;
  // n advances only when a query succeeds, so a failed one is overwritten by the next and
  // modes[0..n) has no gaps. Modes beyond the array's 256 entries are not considered.
  for (int i = 0; i < count && n < int(sizeof modes / sizeof modes[0]); ++i)
    if (SDL_GetDisplayMode(display, i, &modes[n]) == 0) ++n;
  const int pick = window_fullscreen_mode_pick(modes, n, s.width, s.height);
  // The test for a negative pick must stay first, as it keeps modes[-1] from being read.
  if (pick < 0 || SDL_SetWindowDisplayMode(window, &modes[pick]) != 0) {
    if (message && size) snprintf(message, size, "display has no %ux%u exclusive mode", s.width, s.height);
    return 0;
  }
  SDL_SetWindowBordered(window, SDL_FALSE);
  SDL_SetWindowResizable(window, SDL_FALSE);
  // SDL takes the resolution from the window's display mode, so that mode has to be set before
  // this call.
  if (SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN) != 0)
    return fail(message, size, "entering exclusive fullscreen");
  return 1;
}

}  // namespace

// Answers the index of the exact size with the highest refresh rate, or -1 when none matches or
// modes is null. The first of equals wins: with the wanted size at 60, 144 and 144 Hz, the answer
// is index 1.
int window_fullscreen_mode_pick(const SDL_DisplayMode* modes, int count, uint32_t width, uint32_t height) {
  int best = -1;
  for (int i = 0; modes && i < count; ++i) {
    // Negative sizes are dropped before the cast, which would turn -1 into 4294967295.
    if (modes[i].w < 0 || modes[i].h < 0 || uint32_t(modes[i].w) != width || uint32_t(modes[i].h) != height)
      continue;
    if (best < 0 || modes[i].refresh_rate > modes[best].refresh_rate) best = i;
  }
  return best;
}

// SDL2 has no call that waits for the window manager, so there is no synchronising step.
int window_settings_apply(SDL_Window* window, const vd::config::Settings& settings, char* message, size_t size) {
  if (message && size) message[0] = 0;
  if (!window) {
    if (message && size) snprintf(message, size, "window and settings are required");
    return 0;
  }
  int ok = 0;
  switch (settings.window_mode) {
    case vd::config::WindowMode::windowed: ok = apply_windowed(window, settings, message, size); break;
    case vd::config::WindowMode::borderless: ok = apply_borderless(window, message, size); break;
    case vd::config::WindowMode::fullscreen: ok = apply_exclusive(window, settings, message, size); break;
    default:
      if (message && size) snprintf(message, size, "unknown window mode %d", int(settings.window_mode));
      return 0;
  }
  if (!ok) return 0;
  // Reached only after success; a failed call leaves the flag as it was.
  g_owns_geometry = true;
  if (message && size)
    snprintf(message, size, "%s %ux%u", vd::config::window_mode_name(settings.window_mode), settings.width,
             settings.height);
  return 1;
}

bool window_settings_owns_geometry() { return g_owns_geometry; }

// --- Live resolution ---

namespace {

int real_title_display(uint32_t width, uint32_t height, char* message, size_t size) {
  return vd::native::display_mode_runtime_apply(width, height, message, size);
}
int real_save(char* message, size_t size) { return vd::config::settings_store_save(message, size); }
void real_fonts() { vd::native::ui_text_scale_reapply(); }

const LiveResolutionSteps kRealSteps = {vd::d3d8::d3d8_live_resolution_apply, real_title_display,
                                        window_settings_apply, real_save, real_fonts};
LiveResolutionSteps g_steps = kRealSteps;

// Runs a rollback step: 1 restored, 0 with its text (or `fallback` when it gave none).
template <typename Step>
int rollback_step(Step step, char* text, size_t size, const char* fallback) {
  // The callers in rollback pass uninitialised buffers, so the text must be ended here before the
  // step or the test below reads it.
  text[0] = 0;
  if (step()) return 1;
  if (!text[0]) snprintf(text, size, "%s", fallback);
  return 0;
}

void first_failure(char* text, size_t size, const char* fallback) {
  if (!text[0]) snprintf(text, size, "%s", fallback);
}

// Restores the settings, then runs window, title display and back buffer with the previous values.
// A failing step does not stop the ones after it. `previous` must be a separate object from
// `settings`, or the old values would already be lost. Always answers 0, so the caller can return
// it as its own failure.
int rollback(SDL_Window* window, vd::config::Settings& settings, const vd::config::Settings& previous,
             const char* first, char* message, size_t size) {
  settings = previous;
  char window_text[256], title_text[256], buffer_text[256];
  const int window_ok = rollback_step([&] { return g_steps.window(window, previous, window_text, sizeof window_text); },
                                      window_text, sizeof window_text, "window rollback failed");
  const int title_ok = rollback_step(
      [&] { return g_steps.title_display(previous.width, previous.height, title_text, sizeof title_text); },
      title_text, sizeof title_text, "title display rollback failed");
  const int buffer_ok = rollback_step(
      [&] { return g_steps.backbuffer(previous.width, previous.height, buffer_text, int(sizeof buffer_text)); },
      buffer_text, sizeof buffer_text, "D3D8 rollback failed");
  if (message && size) {
    // A title display failure is reported alone. Otherwise the window and buffer texts are joined:
    // with A and B both failing, the message ends in "rollback failed (A; B)".
    if (!title_ok)
      snprintf(message, size, "%s; rollback failed (%s)", first, title_text);
    else if (window_ok && buffer_ok)
      snprintf(message, size, "%s; previous resolution restored", first);
    else
      snprintf(message, size, "%s; rollback failed (%s%s%s)", first, window_ok ? "" : window_text,
               !window_ok && !buffer_ok ? "; " : "", buffer_ok ? "" : buffer_text);
  }
  return 0;
}

}  // namespace

// The table is copied, so the caller's need not outlive the call; null brings the real steps back.
void live_resolution_steps_set_for_tests(const LiveResolutionSteps* steps) { g_steps = steps ? *steps : kRealSteps; }

// Changes the settings only and applies nothing. The height is chosen first and the width is
// derived from it; when the display size is unknown, both helpers are given 0 for it.
void live_resolution_select_next(vd::config::Settings& settings) {
  int dw = 0, dh = 0;
  if (!display_size_query(&dw, &dh)) dw = dh = 0;
  const uint32_t height = resolution_next_height(settings.height, uint32_t(dh));
  settings.height = uint16_t(height);
  settings.width = uint16_t(display_mode_seed_width_for(height, uint32_t(dw), uint32_t(dh)));
}

// Expects the new size already in `settings` and the one in force in `previous`. Saving comes
// after the three steps that can refuse the size, so a refused size does not reach the save step.
int live_resolution_apply(SDL_Window* window, vd::config::Settings& settings, const vd::config::Settings& previous,
                          char* message, size_t size) {
  if (message && size) message[0] = 0;
  if (!window) {
    if (message && size) snprintf(message, size, "window, settings and previous settings are required");
    return 0;
  }
  char text[256] = "";
  if (!g_steps.backbuffer(settings.width, settings.height, text, int(sizeof text))) {
    first_failure(text, sizeof text, "D3D8 resize failed");
    // Nothing ran before this step, so only the settings are put back.
    settings = previous;
    if (message && size) snprintf(message, size, "%s", text);
    return 0;
  }
  // Cleared before each step, since a step that succeeded may have left text that would be taken
  // for the next one's error.
  text[0] = 0;
  if (!g_steps.title_display(settings.width, settings.height, text, sizeof text)) {
    first_failure(text, sizeof text, "title display rewrite failed");
    char back[256] = "";
    // Only the back buffer has changed successfully so far, so it alone is resized back; the
    // window has not been touched yet.
    const int restored = rollback_step(
        [&] { return g_steps.backbuffer(previous.width, previous.height, back, int(sizeof back)); }, back,
        sizeof back, "D3D8 rollback failed");
    settings = previous;
    if (message && size) {
      if (restored)
        snprintf(message, size, "%s", text);
      else
        snprintf(message, size, "%s; rollback failed (%s)", text, back);
    }
    return 0;
  }
  text[0] = 0;
  if (!g_steps.window(window, settings, text, sizeof text)) {
    first_failure(text, sizeof text, "window mode failed");
    // The window is part of this rollback too, because a mode helper can fail after changing some
    // of the window's state.
    return rollback(window, settings, previous, text, message, size);
  }
  text[0] = 0;
  if (!g_steps.save(text, sizeof text)) {
    first_failure(text, sizeof text, "saving the settings failed");
    return rollback(window, settings, previous, text, message, size);
  }
  // Runs only once the new size is applied and saved; it gives no result and cannot cause a
  // rollback.
  g_steps.fonts();
  if (message && size) snprintf(message, size, "Saved; game renders at %ux%u now", settings.width, settings.height);
  return 1;
}

}  // namespace vd::presentation
