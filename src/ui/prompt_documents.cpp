// The three prompt documents over the game: the cutscene skip button, the extraction-point
// revive prompt and the autosave notice. They only show what their sources say; taps and
// keys reach the skip button and the revive prompt through the touch runtime and the event
// pump. Each keeps a shown flag so that it changes visibility once per change.
#include <string>

#include "game/autosave_notice.h"
#include "touch/presentation.h"
#include "touch/revive_prompt.h"
#include "ui/doc_draw.h"
#include "ui/documents.h"
#include "ui/touch_source.h"

namespace vd::ui {

namespace {

constexpr DocColour kBorder{220, 238, 255, 0.80f};
constexpr DocColour kText{244, 249, 255, 0.96f};

DocBox to_box(const DocPercent& p, float w, float h) {
  return DocBox{p.left * w / 100.0f, p.top * h / 100.0f, p.width * w / 100.0f, p.height * h / 100.0f};
}

bool target_size(float& w, float& h) {
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  w = size.x;
  h = size.y;
  return w > 0 && h > 0;
}

}  // namespace

// ---- skip button ------------------------------------------------------------------------

bool SkipDocument::wanted() { return ui_touch_skip_button(nullptr, nullptr) != 0; }

bool SkipDocument::load() {
  loaded_ = true;
  view_ = SkipView{};
  return true;
}

void SkipDocument::shutdown() {
  loaded_ = false;
  view_ = SkipView{};
}

void SkipDocument::update() {
  if (!loaded_) return;
  vd::presentation::Rect rect;
  int pressed = 0;
  const bool shown = ui_touch_skip_button(&rect, &pressed) != 0;
  if (shown != view_.shown) {
    view_.shown = shown;
    ++changes_;
  }
  if (!shown) return;
  float w = 0, h = 0;
  if (!target_size(w, h)) return;
  // Window pixels into percent of the target, every frame: the button follows resizes. A
  // target of another size than the window (a high-density drawable) scales with it.
  float kx = 1, ky = 1;
  ui_touch_window_scale(w, h, &kx, &ky);
  view_.percent = DocPercent{rect.left * kx * 100.0f / w, rect.top * ky * 100.0f / h,
                             (rect.right - rect.left) * kx * 100.0f / w, (rect.bottom - rect.top) * ky * 100.0f / h};
  view_.box = to_box(view_.percent, w, h);
  view_.active = pressed != 0;

  const float dp = doc_dp();
  doc_window_begin(kTitle);
  ImDrawList* list = doc_draw_list();
  doc_box(list, view_.box, view_.active ? DocColour{255, 255, 255, 0.30f} : DocColour{10, 18, 29, 0.55f},
          view_.active ? DocColour{255, 255, 255, 1.0f} : kBorder, 2 * dp, 512 * dp);
  doc_text_centred(list, doc_font(true), 18 * dp, view_.box, kText, view_.label, 1 * dp);
  doc_window_end();
}

// ---- revive prompt ----------------------------------------------------------------------

bool ExtractionReviveDocument::wanted() {
  const vd::input::RevivePromptView v = vd::input::revive_prompt().view();
  return v.offered || !v.announcement.empty();
}

bool ExtractionReviveDocument::load() {
  loaded_ = true;
  view_ = ReviveView{};
  return true;
}

void ExtractionReviveDocument::shutdown() {
  loaded_ = false;
  view_ = ReviveView{};
}

void ExtractionReviveDocument::update() {
  if (!loaded_) return;
  const vd::input::RevivePromptView v = vd::input::revive_prompt().view();
  if (!v.offered) {
    const bool should = !v.announcement.empty();
    if (should != view_.shown) {
      view_.shown = should;
      ++changes_;
    }
    if (!should) return;
  } else if (!view_.shown) {
    view_.shown = true;
    ++changes_;
  }
  view_.label = v.announcement.empty() ? v.text : v.announcement;
  view_.hint = v.offered ? "F3 / LB / tap" : "";
  view_.short_of_cost = v.offered && !v.affordable;
  float w = 0, h = 0;
  if (!target_size(w, h)) return;
  view_.box = to_box(view_.percent, w, h);

  const float dp = doc_dp();
  doc_window_begin(kTitle);
  ImDrawList* list = doc_draw_list();
  doc_box(list, view_.box, DocColour{10, 18, 29, 0.70f}, view_.short_of_cost ? DocColour{255, 150, 140, 0.90f} : kBorder,
          2 * dp, 18 * dp);
  // A centred column: the label over the hint.
  ImFont* bold = doc_font(true);
  ImFont* regular = doc_font(false);
  const float label_px = 18 * dp, hint_px = 13 * dp;
  const float column = label_px + (view_.hint.empty() ? 0 : hint_px);
  float y = view_.box.top + (view_.box.height - column) * 0.5f;
  const DocColour label_colour = view_.short_of_cost ? DocColour{255, 190, 180, 0.98f} : kText;
  doc_text_centred(list, bold, label_px, DocBox{view_.box.left, y, view_.box.width, label_px}, label_colour,
                   view_.label);
  y += label_px;
  if (!view_.hint.empty())
    doc_text_centred(list, regular, hint_px, DocBox{view_.box.left, y, view_.box.width, hint_px},
                     DocColour{200, 220, 240, 0.85f}, view_.hint);
  doc_window_end();
}

// ---- autosave notice --------------------------------------------------------------------

bool AutosaveNoticeDocument::wanted() { return !vd::save::autosave_notice().text().empty(); }

bool AutosaveNoticeDocument::load() {
  loaded_ = true;
  view_ = AutosaveView{};
  return true;
}

void AutosaveNoticeDocument::shutdown() {
  loaded_ = false;
  view_ = AutosaveView{};
}

void AutosaveNoticeDocument::update() {
  if (!loaded_) return;
  const std::string text = vd::save::autosave_notice().text();
  const bool should = !text.empty();
  if (should != view_.shown) {
    view_.shown = should;
    ++changes_;
  }
  if (!should) return;
  view_.text = text;
  float w = 0, h = 0;
  if (!target_size(w, h)) return;
  const float dp = doc_dp();
  const float text_px = 16 * dp;
  // Padding 4dp above and below, a 2dp border: the box is as high as its line.
  view_.box = DocBox{view_.percent.left * w / 100.0f, view_.percent.top * h / 100.0f, view_.percent.width * w / 100.0f,
                     text_px + 2 * 4 * dp + 2 * 2 * dp};
  view_.percent.height = view_.box.height * 100.0f / h;

  doc_window_begin(kTitle);
  ImDrawList* list = doc_draw_list();
  doc_box(list, view_.box, DocColour{10, 18, 29, 0.70f}, kBorder, 2 * dp, 14 * dp);
  doc_text_centred(list, doc_font(true), text_px, view_.box, kText, view_.text);
  doc_window_end();
}

}  // namespace vd::ui
