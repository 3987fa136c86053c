// Stand-ins for the overlay's touch and prompt documents until they exist (weak, so the real
// ones replace them): every document loads, draws nothing and takes no event. The prompt documents and
// the touch menu still ask their sources whether they have something to show, so the host
// sets up and runs the frame exactly when the real documents would.
#include "ui/documents.h"
#include "game/autosave_notice.h"
#include "touch/revive_prompt.h"
#include "ui/touch_source.h"

#define VD_WEAK __attribute__((weak))

namespace vd::ui {

VD_WEAK bool touch_document_load() { return true; }
VD_WEAK void touch_document_set_visible(bool) {}
VD_WEAK void touch_document_update() {}
VD_WEAK void touch_document_shutdown() {}

VD_WEAK bool SkipDocument::wanted() { return vd::ui::ui_touch_skip_button(nullptr, nullptr) != 0; }
VD_WEAK bool SkipDocument::load() { return true; }
VD_WEAK void SkipDocument::update() {}
VD_WEAK void SkipDocument::shutdown() {}

VD_WEAK bool ExtractionReviveDocument::wanted() {
  const vd::input::RevivePromptView view = vd::input::revive_prompt().view();
  return view.offered || !view.announcement.empty();
}
VD_WEAK bool ExtractionReviveDocument::load() { return true; }
VD_WEAK void ExtractionReviveDocument::update() {}
VD_WEAK void ExtractionReviveDocument::shutdown() {}

VD_WEAK bool AutosaveNoticeDocument::wanted() { return !vd::save::autosave_notice().text().empty(); }
VD_WEAK bool AutosaveNoticeDocument::load() { return true; }
VD_WEAK void AutosaveNoticeDocument::update() {}
VD_WEAK void AutosaveNoticeDocument::shutdown() {}

VD_WEAK bool TouchMenuDocument::wanted() { return vd::ui::ui_touch_menu_visible(); }
VD_WEAK bool TouchMenuDocument::load() { return true; }
VD_WEAK void TouchMenuDocument::update() {}
VD_WEAK void TouchMenuDocument::shutdown() {}
VD_WEAK void TouchMenuDocument::set_may_show(bool) {}

}  // namespace vd::ui
