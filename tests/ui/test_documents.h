// Strong test definitions standing for the overlay's documents: the settings document is a
// window of three buttons that lists them in the host's focus order and counts their clicks;
// its load can be made to fail, and its key capture and close request are set by the test.
// The touch runtime's visuals count, menu request and skip button and the touch menu's
// visibility are the test's too (a touch source of its own); the other documents, the
// revive prompt and the autosave notice are the real ones. Included by one
// source file per test program.
#pragma once

#include <imgui.h>

#include <string>

#include "game/autosave_notice.h"
#include "touch/revive_prompt.h"
#include "ui/documents.h"
#include "ui/focus.h"
#include "ui/touch_source.h"

namespace testdoc {
inline int loads = 0, shutdowns = 0, cancels = 0, updates = 0;
inline bool fail_load = false, capturing = false, close_request = false, visible = false;
inline int touch_visuals = 0, menu_request = 0, skip_button = 0;
inline bool touch_menu_visible = false;
inline int clicks[3] = {0, 0, 0};
inline ImVec2 button_min[3], button_max[3];
inline const char* const kLabels[3] = {"Video", "Controls", "Back to the game"};

inline const vd::ui::UiTouchSource kTouch = {
    [] { return touch_visuals; },
    [] {
      const int r = menu_request;
      menu_request = 0;
      return r;
    },
    [](vd::presentation::Rect*, int*) { return skip_button; },
    [] { return touch_menu_visible; },
    nullptr,
    nullptr,
    nullptr,
};

inline void reset() {
  loads = shutdowns = cancels = updates = 0;
  fail_load = capturing = close_request = visible = false;
  touch_visuals = menu_request = skip_button = 0;
  touch_menu_visible = false;
  vd::input::revive_prompt().reset();
  vd::ui::ui_touch_source_set_for_tests(&kTouch);
  vd::save::autosave_notice().show("");
  for (int& c : clicks) c = 0;
}
}  // namespace testdoc

bool vd::ui::settings_document_load(SDL_Window*) {
  ++testdoc::loads;
  return !testdoc::fail_load;
}
void vd::ui::settings_document_set_visible(bool v) { testdoc::visible = v; }
void vd::ui::settings_document_update() {
  ++testdoc::updates;
  if (!testdoc::visible) return;
  ImGui::SetNextWindowPos(ImVec2(440, 160));
  ImGui::SetNextWindowSize(ImVec2(400, 400));
  ImGui::Begin("Port Settings", nullptr,
               ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings);
  for (int i = 0; i < 3; ++i) {
    bool clicked = ImGui::Button(testdoc::kLabels[i], ImVec2(300, 60));
    testdoc::button_min[i] = ImGui::GetItemRectMin();
    testdoc::button_max[i] = ImGui::GetItemRectMax();
    clicked |= vd::ui::ui_focus().control(ImGui::GetID(testdoc::kLabels[i]));
    if (clicked) ++testdoc::clicks[i];
  }
  ImGui::End();
}
bool vd::ui::settings_document_handle_event(const SDL_Event*) { return testdoc::capturing; }
bool vd::ui::settings_document_capturing() { return testdoc::capturing; }
void vd::ui::settings_document_cancel_capture() {
  testdoc::capturing = false;
  ++testdoc::cancels;
}
bool vd::ui::settings_document_take_close_request() {
  const bool r = testdoc::close_request;
  testdoc::close_request = false;
  return r;
}
void vd::ui::settings_document_shutdown() { ++testdoc::shutdowns; }

