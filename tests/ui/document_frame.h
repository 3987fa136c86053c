// An ImGui context without a renderer for the overlay's view-model documents, and a touch
// source the test fills: visuals, the skip button and the touch menu's state. The revive
// prompt and the autosave notice are the real ones, reset by the fixture.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>

#include <vector>

#include "game/autosave_notice.h"
#include "touch/revive_prompt.h"
#include "touch/touch_menu.h"
#include "ui/documents.h"
#include "ui/touch_source.h"

namespace doctest_source {
inline std::vector<vd::input::TouchVisual> visuals;
inline bool skip_shown = false;
inline vd::presentation::Rect skip_rect;
inline int skip_pressed = 0;
inline vd::input::TouchMenuState menu;
inline vd::presentation::LayoutViewport window;  // 0 x 0: no viewport

inline const vd::ui::UiTouchSource kSource = {
    [] { return visuals.empty() ? 0 : 1; },
    [] { return 0; },
    [](vd::presentation::Rect* rect, int* pressed) {
      if (!skip_shown) return 0;
      if (rect) *rect = skip_rect;
      if (pressed) *pressed = skip_pressed;
      return 1;
    },
    [] { return menu.visible; },
    [](vd::input::TouchVisual* out, size_t capacity) {
      for (size_t i = 0; out && i < capacity && i < visuals.size(); ++i) out[i] = visuals[i];
      return visuals.size();
    },
    [] { return menu; },
    [](vd::presentation::LayoutViewport* out) {
      if (window.width <= 0) return 0;
      *out = window;
      return 1;
    },
};
}  // namespace doctest_source

class DocumentFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    doctest_source::visuals.clear();
    doctest_source::skip_shown = false;
    doctest_source::skip_rect = {};
    doctest_source::skip_pressed = 0;
    doctest_source::menu = {};
    doctest_source::window = {};
    vd::ui::ui_touch_source_set_for_tests(&doctest_source::kSource);
    vd::input::revive_prompt().reset();
    vd::save::autosave_notice().show("");
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.Fonts->AddFontDefault();
    io.Fonts->Build();
  }
  void TearDown() override {
    ImGui::DestroyContext(context_);
    vd::ui::ui_touch_source_set_for_tests(nullptr);
    vd::input::revive_prompt().reset();
    vd::save::autosave_notice().show("");
  }

  // One ImGui frame of a width x height target around `draw`.
  template <typename F>
  void frame(float width, float height, F&& draw) {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(width, height);
    io.DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    draw();
    ImGui::Render();
  }

  ImGuiContext* context_ = nullptr;
};
