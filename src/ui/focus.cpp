// The host-kept focus order.
#include "ui/focus.h"

#include <algorithm>

namespace vd::ui {

// Tracks the focused control by its id, not its position, so it survives a changing list.
// control() fills current_ as the document draws, and begin_frame() turns that into last_, which
// move() uses until the new frame lists something. Moves and activations are only noted; control()
// carries them out when it meets the focused id.
void FocusOrder::reset() {
  has_focus_ = false;
  focused_ = 0;
  activate_ = 0;
  scroll_ = false;
}

void FocusOrder::move(int step) {
  const std::vector<ImGuiID>& list = current_.empty() ? last_ : current_;
  if (list.empty() || step == 0) return;
  const int n = int(list.size());
  const int at = focused_index();
  int next;
  if (!has_focus_ || at < 0) next = step > 0 ? 0 : n - 1;
  else next = ((at + step) % n + n) % n;
  focused_ = list[size_t(next)];
  has_focus_ = true;
  scroll_ = true;
  activate_ = 0;
}

void FocusOrder::activate() {
  if (has_focus_) activate_ = focused_;
}

void FocusOrder::begin_frame() {
  // A frame that listed nothing keeps the older list.
  if (!current_.empty()) last_.swap(current_);
  current_.clear();
}

int FocusOrder::focused_index() const {
  if (!has_focus_) return -1;
  const std::vector<ImGuiID>& list = current_.empty() ? last_ : current_;
  auto it = std::find(list.begin(), list.end(), focused_);
  return it == list.end() ? -1 : int(it - list.begin());
}

bool FocusOrder::control(ImGuiID id) {
  current_.push_back(id);
  if (!has_focus_ || id != focused_) return false;
  const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
  const float pad = 3.0f;
  ImGui::GetWindowDrawList()->AddRect(ImVec2(lo.x - pad, lo.y - pad), ImVec2(hi.x + pad, hi.y + pad),
                                      IM_COL32(255, 200, 64, 255), ImGui::GetStyle().FrameRounding + pad, 0, 3.0f);
  if (scroll_) {
    ImGui::SetScrollHereY(0.5f);
    scroll_ = false;
  }
  if (activate_ == id) {
    activate_ = 0;
    return true;
  }
  return false;
}

FocusOrder& ui_focus() {
  static FocusOrder focus;
  return focus;
}

}  // namespace vd::ui
