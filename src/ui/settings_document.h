// The settings overlay ("Port Settings"): a centred window "Vordo Saga II Settings" with the
// tabs General, Video and Input and a close button, drawn with ImGui from the panes of
// ui/settings_pages.h. Every control applies its change at once to the shared settings
// record, saves the settings file and shows the outcome in the status line; changes that
// cannot be saved are rolled back where the control says so. The host's entry points are in
// ui/documents.h; this header adds what the document shows, for tests and tools.
#pragma once

#include <SDL2/SDL.h>

#include <string>
#include <vector>

#include "ui/settings_pages.h"

namespace vd::ui {

// A control as last drawn: its id and its box in target pixels.
struct SettingsBox {
  std::string id;
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

struct SettingsDocumentView {
  bool loaded = false;
  bool visible = false;
  int active_tab = 0;        // 0 General, 1 Video, 2 Input
  int selected_profile = 0;  // the keyboard profile edited, 0..3
  int capture_row = -1;      // the binding row waiting for a key, -1 none
  Page content;              // the active tab's panes
  std::string status;        // the status line's text
  std::vector<ControllerAssignmentRow> visible_controllers;
  std::vector<SettingsBox> boxes;  // the last frame's controls, in drawing (focus) order
  // Where each assignment row's label starts (x0, y0) and where it is clipped (x1, y1); the
  // id is the row's first column.
  std::vector<SettingsBox> labels;
  SettingsBox window;              // the window's box
  SettingsBox bindings;            // the scrolling list of bindings (Input tab)
  float bindings_scroll = 0;       // its scroll position
};

// The document's own operations behind the host's entry points of ui/documents.h, which
// forward to them from an object of their own (settings_document_entry.cpp): a test program
// that stands in a settings document of its own links none of this twice.
namespace settings_overlay {
bool load(SDL_Window* window);
void shutdown();
void set_visible(bool visible);
void update();
bool handle_event(const SDL_Event* event);
bool capturing();
void cancel_capture();
bool take_close_request();
}  // namespace settings_overlay

// The presentation's display services the resolution and window-mode controls call (the
// window layer's window modes and the live resolution change); tests put scripted ones in
// their place (null: the real ones again).
struct SettingsDisplayServices {
  int (*window_settings_apply)(SDL_Window* window, const vd::config::Settings& settings, char* reason,
                               size_t reason_size);
  void (*live_resolution_select_next)(vd::config::Settings& settings);
  int (*live_resolution_apply)(SDL_Window* window, vd::config::Settings& settings,
                               const vd::config::Settings& previous, char* message, size_t size);
};
void settings_document_display_services_set_for_tests(const SettingsDisplayServices* services);

const SettingsDocumentView& settings_document_view();
// The id of the control the host's focus is on, empty without one.
std::string settings_document_focused_id();
// What activating the control with this id does (a click, Return or pad A on it).
void settings_document_dispatch(const std::string& id);
// The item of the content holding the control with this id (a restore button or an
// assignment column gives its row), null when none.
const PageItem* settings_document_item(const std::string& id);

}  // namespace vd::ui
