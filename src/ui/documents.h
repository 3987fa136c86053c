// The overlay's six documents as the host drives them: the settings overlay, the touch
// controls, the cutscene skip button, the revive prompt, the autosave notice and the touch
// menu. The host loads them at set-up, tells each frame which may show, updates them inside
// the ImGui frame in a fixed order and shuts them down with the UI. Until the settings
// overlay exists, a weak stand-in under src/ui/pending answers that nothing is to be shown.
#pragma once

#include <SDL2/SDL.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "touch/touch_menu.h"

namespace vd::ui {

class QvbTextureRenderInterface;

// The settings overlay ("Port Settings").
bool settings_document_load(SDL_Window* window);
void settings_document_set_visible(bool visible);
void settings_document_update();
// True when the document took the event (a key capture is active).
bool settings_document_handle_event(const SDL_Event* event);
bool settings_document_capturing();
void settings_document_cancel_capture();
// True once after the document asked to close.
bool settings_document_take_close_request();
void settings_document_shutdown();

// The documents are view models: what each one shows (ids, classes, texts, boxes in target
// pixels) in drawing order, filled by update and drawn with ImGui in the same call; tests
// read them. Outside text (menu and prompt texts) is drawn as written, never as a format.

// A box in target pixels.
struct DocBox {
  float left = 0, top = 0, width = 0, height = 0;
  bool operator==(const DocBox&) const = default;
};

// A box in percent of the target (what follows window resizes).
struct DocPercent {
  float left = 0, top = 0, width = 0, height = 0;
  bool operator==(const DocPercent&) const = default;
};

// The on-screen touch controls: one zone per touch visual, in the runtime's order.
struct TouchZoneView {
  uint32_t zone = 0;
  std::string id;       // "touch-zone-" + zone id
  std::string kind;     // "stick", "zone-ring", "zone-glyph" or "zone-icon"
  std::string icon;     // icon source ("touch_jump.svg", "qvb:<token>#<cell>"), empty without
  bool active = false;  // the visual is pressed
  DocPercent percent;
  DocBox box;
  // The stick's knob, in percent of the zone and in target pixels.
  DocPercent knob_percent;
  DocBox knob;
};

struct TouchControlsView {
  bool loaded = false;
  bool visible = false;
  std::string icon_sources;  // every zone's icon source followed by ";"
  std::vector<TouchZoneView> zones;
  uint64_t rebuilds = 0;
};

bool touch_document_load();
void touch_document_set_visible(bool visible);
void touch_document_update();
void touch_document_shutdown();
const TouchControlsView& touch_document_view();

// The icon source of a visual: a cell of the lead hero's power-icon atlas when its icon cell
// is 0 or more (empty without the overlay's renderer or an atlas path), else the action's
// icon file, empty for an action without one.
std::string touch_icon_source(uint32_t action, int32_t icon_cell);
// The same with a given renderer (null: none) and atlas path (null or empty: none).
std::string touch_icon_source(QvbTextureRenderInterface* renderer, const char* atlas, uint32_t action,
                              int32_t icon_cell);
// The touch and pad icon file of an action, null without one.
const char* touch_action_icon(uint32_t action);
// The zone kind of a visual ("stick", "zone-ring", "zone-glyph", "zone-icon").
const char* touch_zone_kind(bool stick, uint32_t action);

// The prompt documents and the touch menu: wanted says whether the document has anything to
// show this frame; it decides its own visibility in update.

struct SkipView {
  bool shown = false;
  bool active = false;               // class "active": the button is pressed
  std::string label = "SKIP \xC2\xBB";  // "Skip »" in its upper-case style
  DocPercent percent;
  DocBox box;
};

class SkipDocument {
 public:
  static constexpr const char* kTitle = "Skip";
  bool wanted();
  bool load();
  void update();
  void shutdown();
  const SkipView& view() const { return view_; }
  // Show and Hide calls so far (once per change of the shown flag).
  int visibility_changes() const { return changes_; }

 private:
  bool loaded_ = false;
  int changes_ = 0;
  SkipView view_;
};

struct ReviveView {
  bool shown = false;
  bool short_of_cost = false;  // class "short": on offer and not affordable
  std::string label;
  std::string hint;  // "F3 / LB / tap" while on offer
  DocPercent percent{30, 13, 40, 9};
  DocBox box;
};

class ExtractionReviveDocument {
 public:
  static constexpr const char* kTitle = "Revive";
  bool wanted();
  bool load();
  void update();
  void shutdown();
  const ReviveView& view() const { return view_; }
  int visibility_changes() const { return changes_; }

 private:
  bool loaded_ = false;
  int changes_ = 0;
  ReviveView view_;
};

struct AutosaveView {
  bool shown = false;
  std::string text;
  DocPercent percent{40, 24, 20, 0};  // the height follows the text
  DocBox box;
};

class AutosaveNoticeDocument {
 public:
  static constexpr const char* kTitle = "Autosave";
  bool wanted();
  bool load();
  void update();
  void shutdown();
  const AutosaveView& view() const { return view_; }
  int visibility_changes() const { return changes_; }

 private:
  bool loaded_ = false;
  int changes_ = 0;
  AutosaveView view_;
};

// One element of the touch menu, in drawing order. Boxes are in target pixels rounded to
// tenths; a row, step or its bar sits inside the list and its box is relative to the
// list's top-left corner.
struct TouchMenuFactView {
  std::string label, value;
  bool warn = false;
  bool operator==(const TouchMenuFactView&) const = default;
};

struct TouchMenuElement {
  enum Kind : uint8_t { panel, list, cover, title, detail, text, row, step, tab, footer };
  Kind kind = panel;
  std::string id;       // "tm-panel", "tm-list", "tm-title", "tm-detail", else empty
  std::string classes;  // "tm-cover", "tm-button tm-tab lit pressed", ...
  DocBox box;
  std::string label;   // row, tab and footer labels, title, detail line
  std::string value;   // a row's value (when it has no bar)
  std::string glyph;   // a step's "‹" or "›"
  bool has_bar = false;
  std::string fill;    // the bar's width, "%.1f%%" of the fill clamped to 0..1
  std::vector<TouchMenuFactView> facts;
  bool operator==(const TouchMenuElement&) const = default;
  bool has_class(std::string_view name) const;
};

struct TouchMenuDocView {
  bool loaded = false;
  bool shown = false;
  float font_px = 0;  // the root font size: 26 x scale x sy
  std::vector<TouchMenuElement> elements;
  // The label factor of the tabs and the footers (fit_button_labels), 1 when they fit.
  float tab_label_scale = 1, footer_label_scale = 1;
  uint64_t sets = 0;  // how often the elements were replaced
};

class TouchMenuDocument {
 public:
  static constexpr const char* kTitle = "Touch Menu";
  bool wanted();
  bool load();
  void update();
  void shutdown();
  void set_may_show(bool may_show) { may_show_ = may_show; }
  const TouchMenuDocView& view() const { return view_; }

 private:
  bool may_show_ = false;
  TouchMenuDocView view_;
};

// The touch menu's elements for a state, the target being width x height pixels (what
// update sets when it changed).
std::vector<TouchMenuElement> touch_menu_elements(const vd::input::TouchMenuState& state, float width,
                                                  float height);

// Shrinks the labels of the elements of one class by one common factor so that the widest
// fits: labels[i] belongs to the i-th element of the class; its width is measured in upper
// case by text_width and compared with the element's content width (its box less twice
// padding). Answers the factor (1 when every label fits).
float fit_button_labels(const std::vector<TouchMenuElement>& elements, std::string_view class_name,
                        const std::vector<std::string>& labels,
                        const std::function<float(const std::string&)>& text_width, float padding);

// Latin-1 letters in upper case (UTF-8 in and out); everything else as it stands.
std::string upper_case(std::string_view text);

}  // namespace vd::ui
