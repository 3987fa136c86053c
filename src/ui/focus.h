// The host-kept focus of a document's controls: ImGui's own keyboard moves reach only text
// fields, so a document lists its focusable controls in drawing order every frame and the
// host moves the focus over the last frame's list. Tab and the d-pad's down and right go to
// the next control (wrapping), Shift-Tab, up and left back; the first move after the
// document is shown takes the first (or the last) control. The focused control is
// highlighted and scrolled into view; activating it counts as a click on the next frame.
#pragma once

#include <imgui.h>

#include <vector>

namespace vd::ui {

class FocusOrder {
 public:
  // Forgets the focus (the document was shown again).
  void reset();
  // +1 next, -1 previous.
  void move(int step);
  // The focused control is activated when it is next drawn.
  void activate();

  // Called once at the start of every ImGui frame.
  void begin_frame();
  // Lists the control just drawn (ImGui's last item) under its id: draws the highlight when
  // it has the focus; true when the host activated it.
  bool control(ImGuiID id);

  bool has_focus() const { return has_focus_; }
  ImGuiID focused() const { return focused_; }
  // Position of the focused control in the last frame's list, -1 without one.
  int focused_index() const;

 private:
  std::vector<ImGuiID> last_, current_;
  ImGuiID focused_ = 0;
  ImGuiID activate_ = 0;
  bool has_focus_ = false;
  bool scroll_ = false;
};

// The settings overlay's focus order, kept by the host.
FocusOrder& ui_focus();

}  // namespace vd::ui
