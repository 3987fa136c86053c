// The cutscene skip: the cutscene runner offers a skip and takes pending requests; the skip
// button (and the control console) make requests. Process-wide atomic flags, so the runner,
// the touch runtime and the console share them without a lock; the skip button the touch
// runtime owns.
#pragma once

#include <cstdint>

#include "tarsel/touch.h"
#include "touch/presentation.h"

struct VDCutsceneSkipCounts {
  uint32_t accepted;  // requests made while a skip was offered
  uint32_t refused;   // requests made while none was
  uint32_t taken;     // pending requests the runner consumed
};

extern "C" {
// Sets the offer. Offering answers the previous offer; withdrawing also drops a pending
// request and answers whether one was pending.
int vd_cutscene_skip_offer(int offer);
int vd_cutscene_skip_available();
// 1 when a skip was offered (the request is pending), else 0 (counted as refused).
int vd_cutscene_skip_request();
int vd_cutscene_skip_take_request();
VDCutsceneSkipCounts vd_cutscene_skip_counts();
void vd_cutscene_skip_reset();
}

namespace vd::input {

// The on-screen skip button, in the safe area's top-right corner, 2.4 times as wide as high.
struct SkipButton {
  int64_t held_contact = 0;
  bool held = false;

  static vd::presentation::Rect place(const vd::presentation::LayoutViewport& viewport);
  static bool offered();
  // True when the contact was consumed: a phase of the held contact, or a down on the button
  // while a skip is offered (which requests it).
  bool press(int64_t contact, float x, float y, tarsel::touch::Phase phase,
             const vd::presentation::LayoutViewport& viewport);
};

}  // namespace vd::input
