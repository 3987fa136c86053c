// The touch-controls document and the touch menu document: they draw what the touch runtime
// and the touch menu controller computed, in window pixels turned into target pixels; every
// touch is hit-tested by the touch runtime. The touch controls rebuild their zones only when
// the number of visuals or their icons change and move them in place every frame; the touch
// menu's elements are built every frame and replaced only when they changed.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "gpulayer/gpu_layer.h"
#include "touch/display.h"
#include "touch/services.h"
#include "ui/doc_draw.h"
#include "ui/documents.h"
#include "ui/qvb_texture.h"
#include "ui/touch_source.h"
#include "ui/ui_host.h"

namespace vd::ui {

namespace {

using vd::input::TouchVisual;
using vd::presentation::Rect;

constexpr DocColour kBorder{220, 238, 255, 0.80f};
constexpr DocColour kText{244, 249, 255, 0.96f};
constexpr DocColour kWhite{255, 255, 255, 1.0f};
constexpr DocColour kPressedFill{255, 255, 255, 0.30f};
// The knob's side as a share of the stick ring's shorter side.
constexpr float kKnobShare = 0.42f;

// ---- touch controls ---------------------------------------------------------------------

struct Icon {
  vd::gpu::GpuLayerTexture* texture = nullptr;
  int width = 0, height = 0;
};

// The visuals and the view's zones run in parallel: zone i shows visual i. rebuild sets up that
// pairing, and place_zones depends on it when it takes positions from one and writes boxes to the
// other.
struct TouchControls {
  TouchControlsView view;
  std::vector<TouchVisual> visuals;
  std::map<std::string, Icon> icons;  // by source; a source that failed to load holds none
};

TouchControls& controls() {
  static TouchControls c;
  return c;
}

void release_icons(TouchControls& c) {
  QvbTextureRenderInterface* r = qvb_texture_interface();
  for (auto& [source, icon] : c.icons)
    if (icon.texture && r) r->ReleaseTexture(icon.texture);
  c.icons.clear();
}

// Serves as a fingerprint of the icons, which touch_document_update compares with the stored one.
// A visual without an icon still adds its semicolon, so moving an icon from one visual to another
// changes the text.
std::string joined_sources(const std::vector<TouchVisual>& visuals) {
  std::string out;
  for (const TouchVisual& v : visuals) out += touch_icon_source(v.action, v.icon) + ";";
  return out;
}

// Copies the runtime's visuals, at most `count` of them.
void copy_visuals(std::vector<TouchVisual>& out, size_t count) {
  // The vector is sized before the call because the runtime fills it in place; a smaller count
  // returned cuts off the unfilled tail.
  out.resize(count);
  if (count == 0) return;
  const size_t got = ui_touch_visuals(out.data(), count);
  if (got < count) out.resize(got);
}

// Builds the zones anew from a fresh copy of the visuals but keeps the textures whose source is
// still used. Icons move from the old map to keep, missing ones are loaded, and what stays in the
// old map is released at the end.
void rebuild(TouchControls& c) {
  copy_visuals(c.visuals, ui_touch_visuals(nullptr, 0));
  c.view.icon_sources = joined_sources(c.visuals);
  c.view.zones.clear();
  std::map<std::string, Icon> keep;
  QvbTextureRenderInterface* r = qvb_texture_interface();
  for (const TouchVisual& v : c.visuals) {
    TouchZoneView z;
    z.zone = v.zone;
    z.id = "touch-zone-" + std::to_string(v.zone);
    z.kind = touch_zone_kind(v.stick != 0, v.action);
    if (!v.stick) z.icon = touch_icon_source(v.action, v.icon);
    if (!z.icon.empty() && !keep.count(z.icon)) {
      auto old = c.icons.find(z.icon);
      if (old != c.icons.end()) {
        keep[z.icon] = old->second;
        // The entry has to leave the old map, or release_icons below would release a texture that
        // keep still refers to.
        c.icons.erase(old);
      } else if (r) {
        // A file of the resource folder, or an atlas cell the renderer cuts itself.
        const std::string path = z.icon.rfind("qvb:", 0) == 0 ? z.icon : std::string(ui_resource_path(z.icon.c_str()));
        Icon icon;
        // A failed load is stored as well, with a null texture, so the source is not tried again
        // on later rebuilds while a zone uses it; draw_zones then leaves out the icon.
        icon.texture = r->LoadTexture(&icon.width, &icon.height, path);
        keep[z.icon] = icon;
      }
    }
    c.view.zones.push_back(std::move(z));
  }
  // Release first, then move: the other way round the icons just gathered would be released.
  release_icons(c);
  c.icons = std::move(keep);
  ++c.view.rebuilds;
}

// Needs w and h above 0, which touch_document_update checks, since both are divisors.
void place_zones(TouchControls& c, float w, float h) {
  // Window pixels into percent of the target, scaled when the target is not the window's size.
  float kx = 1, ky = 1;
  ui_touch_window_scale(w, h, &kx, &ky);
  for (size_t i = 0; i < c.view.zones.size() && i < c.visuals.size(); ++i) {
    const TouchVisual& v = c.visuals[i];
    TouchZoneView& z = c.view.zones[i];
    // With a scale of 1 and a target 1920 wide, a left edge of 192 becomes 10 percent, and the box
    // below turns it back into 192 target pixels.
    z.percent = DocPercent{v.left * kx * 100.0f / w, v.top * ky * 100.0f / h, (v.right - v.left) * kx * 100.0f / w,
                           (v.bottom - v.top) * ky * 100.0f / h};
    z.box = DocBox{z.percent.left * w / 100.0f, z.percent.top * h / 100.0f, z.percent.width * w / 100.0f,
                   z.percent.height * h / 100.0f};
    z.active = v.pressed != 0;
    // Only sticks have a knob, and an empty box stops here because its sides are divisors below.
    if (z.kind != "stick" || z.box.width <= 0 || z.box.height <= 0) continue;
    // The knob sits centred at rest and touches the ring's edge at full deflection.
    const float side = std::min(z.box.width, z.box.height) * kKnobShare;
    // a and b are the knob's travel to either side of the centre. In a ring 200 wide and high the
    // side is 84 and a is 58: deflection 0 puts the left edge at 58, 1 at 116 so that the knob
    // ends at 200, and -1 at 0.
    const float a = (z.box.width - side) * 0.5f, b = (z.box.height - side) * 0.5f;
    z.knob_percent = DocPercent{(v.deflect_x * a + a) * 100.0f / z.box.width, (v.deflect_y * b + b) * 100.0f / z.box.height,
                                side * 100.0f / z.box.width, side * 100.0f / z.box.height};
    z.knob = DocBox{z.box.left + z.knob_percent.left * z.box.width / 100.0f,
                    z.box.top + z.knob_percent.top * z.box.height / 100.0f, side, side};
  }
}

void draw_zones(const TouchControls& c) {
  const float dp = doc_dp();
  doc_window_begin("Touch Controls");
  ImDrawList* list = doc_draw_list();
  for (const TouchZoneView& z : c.view.zones) {
    if (z.box.width <= 0 || z.box.height <= 0) continue;
    ImGui::PushID(z.id.c_str(), z.id.c_str() + z.id.size());
    const DocColour fill = z.active ? kPressedFill : DocColour{10, 18, 29, 0.40f};
    const DocColour border = z.active ? kWhite : kBorder;
    const float round = std::min(z.box.width, z.box.height) * 0.5f;
    if (z.kind == "stick") {
      doc_box(list, z.box, DocColour{10, 18, 29, 0.25f}, kBorder, 2 * dp, round);
      doc_box(list, z.knob, z.active ? DocColour{255, 255, 255, 0.75f} : DocColour{220, 238, 255, 0.55f}, kWhite,
              2 * dp, z.knob.width * 0.5f);
    } else if (z.kind == "zone-glyph") {
      doc_box(list, z.box, fill, border, 2 * dp, 12 * dp);
    } else if (z.kind == "zone-ring") {
      doc_box(list, z.box, DocColour{0, 0, 0, 0}, border, 3 * dp, round);
    } else {
      doc_box(list, z.box, fill, border, 2 * dp, round);
    }
    auto icon = z.icon.empty() ? c.icons.end() : c.icons.find(z.icon);
    if (icon != c.icons.end() && icon->second.texture && icon->second.width > 0 && icon->second.height > 0) {
      // The icon fitted into the zone's middle two thirds, keeping its shape.
      const float room = std::min(z.box.width, z.box.height) * 0.66f;
      // The longer side of the image fills the room. In a zone of 100 by 100 the room is 66, so an
      // icon of 64 by 32 is drawn 66 by 33, starting 17 from the left and 33.5 from the top.
      const float k = room / float(std::max(icon->second.width, icon->second.height));
      const float iw = icon->second.width * k, ih = icon->second.height * k;
      const ImVec2 lo(z.box.left + (z.box.width - iw) * 0.5f, z.box.top + (z.box.height - ih) * 0.5f);
      list->AddImage(static_cast<ImTextureID>(icon->second.texture), lo, ImVec2(lo.x + iw, lo.y + ih));
    }
    ImGui::PopID();
  }
  doc_window_end();
}

// ---- touch menu -------------------------------------------------------------------------

float tenths(float v) { return std::nearbyint(v * 10.0f) / 10.0f; }

struct Scale {
  float sx, sy;
  DocBox box(float x0, float y0, float x1, float y1) const {
    return DocBox{tenths(x0 * sx), tenths(y0 * sy), tenths((x1 - x0) * sx), tenths((y1 - y0) * sy)};
  }
  DocBox box(const Rect& r) const { return box(r.left, r.top, r.right, r.bottom); }
};

// A fill of 0.5 becomes 50.0%; values outside 0 to 1 are held at the ends. draw_touch_menu reads
// the number back from this text, so its format must stay one that strtof can parse.
std::string percent_text(float fill) {
  char text[32];
  snprintf(text, sizeof text, "%.1f%%", std::clamp(fill, 0.0f, 1.0f) * 100.0f);
  return text;
}

// Ordered comparisons with NaN are false, so the test against the list's edges would let such a
// rectangle through; it has to be looked for by itself.
bool contains_nan(const Rect& r) {
  return std::isnan(r.left) || std::isnan(r.top) || std::isnan(r.right) || std::isnan(r.bottom);
}

constexpr const char* kStepLeft = "\xE2\x80\xB9";   // ‹
constexpr const char* kStepRight = "\xE2\x80\xBA";  // ›

// Colours of the touch menu.
constexpr DocColour kPanel{10, 18, 29, 0.94f};
constexpr DocColour kButton{28, 42, 62, 0.95f};
constexpr DocColour kButtonBorder{220, 238, 255, 0.35f};
constexpr DocColour kLit{52, 92, 150, 0.98f};
constexpr DocColour kFocus{255, 200, 64, 1.0f};
constexpr DocColour kWarn{255, 150, 140, 0.95f};
constexpr DocColour kSoft{200, 220, 240, 0.85f};

}  // namespace

const char* touch_action_icon(uint32_t action) {
  switch (action) {
    case 4: return "touch_punch.svg";
    case 5: return "touch_smash.svg";
    case 6: return "touch_jump.svg";
    case 7: return "touch_use.svg";
    case 31: return "touch_menu.svg";
    case 32: return "pad_dpad_up.svg";
    case 33: return "pad_dpad_down.svg";
    case 34: return "pad_dpad_left.svg";
    case 35: return "pad_dpad_right.svg";
    case 36: return "pad_face_a.svg";
    case 37: return "pad_face_b.svg";
    case 38: return "pad_face_x.svg";
    case 39: return "pad_face_y.svg";
    case 40: return "pad_lb.svg";
    case 41: return "pad_rb.svg";
    default: return nullptr;
  }
}

// A stick is a stick whatever its action. place_zones and draw_zones compare these strings by
// name, so a renamed kind has to change there too.
const char* touch_zone_kind(bool stick, uint32_t action) {
  if (stick) return "stick";
  if (action == 12 || action == 13 || (action >= 25 && action <= 31)) return "zone-ring";
  if (action >= 32 && action <= 41) return "zone-glyph";
  return "zone-icon";
}

std::string touch_icon_source(uint32_t action, int32_t icon_cell) {
  return touch_icon_source(qvb_texture_interface(), icon_cell >= 0 ? vd::native::power_slots_atlas() : nullptr,
                           action, icon_cell);
}

// A cell of 0 or more takes precedence over the action. If the renderer or the atlas is not there
// the result is empty; there is no fallback to the action's file.
std::string touch_icon_source(QvbTextureRenderInterface* renderer, const char* atlas, uint32_t action,
                              int32_t icon_cell) {
  if (icon_cell >= 0) {
    if (!renderer || !atlas || !*atlas) return {};
    return renderer->source_for(atlas, icon_cell);
  }
  // The null for an action without a file becomes an empty string here, as a std::string must not
  // be built from a null pointer.
  const char* file = touch_action_icon(action);
  return file ? file : "";
}

bool touch_document_load() {
  TouchControls& c = controls();
  c.view.loaded = true;
  c.view.visible = false;
  rebuild(c);
  return true;
}

// Run this while the texture interface still exists, because release_icons hands the textures back
// through it. The fresh view also clears the loaded mark, so later updates do nothing until the
// next load.
void touch_document_shutdown() {
  TouchControls& c = controls();
  release_icons(c);
  c.visuals.clear();
  c.view = TouchControlsView{};
}

void touch_document_set_visible(bool visible) {
  TouchControls& c = controls();
  if (!c.view.loaded || visible == c.view.visible) return;
  c.view.visible = visible;
}

const TouchControlsView& touch_document_view() { return controls().view; }

void touch_document_update() {
  TouchControls& c = controls();
  if (!c.view.loaded || !c.view.visible) return;
  if (ui_touch_visuals(nullptr, 0) != c.visuals.size()) rebuild(c);
  if (c.visuals.empty()) return;
  copy_visuals(c.visuals, c.visuals.size());
  // The copy can come back shorter or with other icons than the zones were built for; rebuilding
  // before place_zones restores the pairing by index.
  if (c.visuals.size() != c.view.zones.size() || joined_sources(c.visuals) != c.view.icon_sources) rebuild(c);
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  if (size.x <= 0 || size.y <= 0) return;
  place_zones(c, size.x, size.y);
  draw_zones(c);
}

// ---- touch menu -------------------------------------------------------------------------

bool TouchMenuElement::has_class(std::string_view name) const {
  // Compares whole words between spaces, so "tm-button tm-tab" has the class tm-tab but not tm.
  size_t at = 0;
  while (at < classes.size()) {
    size_t end = classes.find(' ', at);
    if (end == std::string::npos) end = classes.size();
    if (std::string_view(classes).substr(at, end - at) == name) return true;
    at = end + 1;
  }
  return false;
}

// The order of the result is the drawing order: panel, list, rows and steps, covers, title, tabs,
// detail, footers. draw_touch_menu takes the list's box from the list element when it passes it,
// so the list has to come before its rows.
std::vector<TouchMenuElement> touch_menu_elements(const vd::input::TouchMenuState& state, float width, float height) {
  std::vector<TouchMenuElement> out;
  const vd::input::TouchMenuLayout& l = state.layout;
  const vd::input::TouchMenuView& v = state.view;
  if (state.viewport.width <= 0 || state.viewport.height <= 0 || width <= 0 || height <= 0) return out;
  const Scale k{width / state.viewport.width, height / state.viewport.height};
  const float s = l.scale;
  const float m = 12 * s;
  using E = TouchMenuElement;

  E panel;
  panel.kind = E::panel;
  panel.id = "tm-panel";
  panel.box = k.box(l.title_rect.left - m, l.title_rect.top - m, l.footer_rect.right + m, l.footer_rect.bottom + m);
  out.push_back(panel);

  E list;
  list.kind = E::list;
  list.id = "tm-list";
  list.box = k.box(l.list_rect);
  out.push_back(list);
  for (size_t i = 0; i < l.buttons.size(); ++i) {
    const vd::input::TouchMenuButton& b = l.buttons[i];
    // The rows and their steppers are told from the other parts by the numeric order of the
    // constants, so a new part's value decides whether it is handled here.
    if (b.part > vd::input::kPartStepRight) continue;
    if (b.index < 0 || size_t(b.index) >= v.rows.size() || contains_nan(b.rect)) continue;
    // Rows entirely above or below the list are left out; the covers clip the rest.
    if (b.rect.bottom <= l.list_rect.top || b.rect.top >= l.list_rect.bottom) continue;
    const vd::input::TouchMenuRow& row = v.rows[size_t(b.index)];
    E e;
    e.kind = b.part == vd::input::kPartRow ? E::row : E::step;
    e.classes = "tm-button";
    if (e.kind == E::step) e.classes += " tm-step";
    if (row.focused) e.classes += " focused";
    if (state.pressed == int32_t(i)) e.classes += " pressed";
    // Relative to the list's corner; draw_touch_menu adds the corner back. With the list's top at
    // 100, a button from 140 to 180 gets top 40 and height 40 before scaling.
    e.box = k.box(b.rect.left - l.list_rect.left, b.rect.top - l.list_rect.top, b.rect.right - l.list_rect.left,
                  b.rect.bottom - l.list_rect.top);
    if (e.kind == E::step) {
      e.glyph = b.part == vd::input::kPartStepLeft ? kStepLeft : kStepRight;
    } else {
      e.label = row.label;
      if (row.fill) {
        e.has_bar = true;
        e.fill = percent_text(*row.fill);
      } else {
        e.value = row.value;
      }
    }
    out.push_back(std::move(e));
  }

  E cover;
  cover.kind = E::cover;
  cover.classes = "tm-cover";
  cover.box = k.box(l.list_rect.left, l.title_rect.top - 6 * s, l.list_rect.right, l.list_rect.top);
  out.push_back(cover);
  cover.box = k.box(l.list_rect.left, l.list_rect.bottom, l.list_rect.right, l.footer_rect.bottom + 6 * s);
  out.push_back(cover);

  if (!v.title.empty()) {
    E title;
    title.kind = E::title;
    title.id = "tm-title";
    title.box = k.box(l.title_rect);
    title.label = v.title;
    out.push_back(std::move(title));
  }

  for (size_t i = 0; i < l.buttons.size(); ++i) {
    const vd::input::TouchMenuButton& b = l.buttons[i];
    if (b.part != vd::input::kPartTab || b.index < 0 || size_t(b.index) >= v.tabs.size()) continue;
    E e;
    e.kind = E::tab;
    e.classes = "tm-button tm-tab";
    if (v.tabs[size_t(b.index)].lit) e.classes += " lit";
    if (state.pressed == int32_t(i)) e.classes += " pressed";
    e.box = k.box(b.rect);
    e.label = v.tabs[size_t(b.index)].label;
    out.push_back(std::move(e));
  }

  if (l.detail_rect.bottom - l.detail_rect.top > 0) {
    E detail;
    detail.kind = E::detail;
    detail.id = "tm-detail";
    detail.box = k.box(l.detail_rect);
    for (const vd::input::TouchMenuFact& f : v.facts) detail.facts.push_back({f.label, f.value, f.warn});
    out.push_back(std::move(detail));
    for (size_t i = 0; i < v.detail.size(); ++i) {
      const float y = l.detail_top + float(i) * l.line_height;
      if (y < l.detail_clip.top || y + l.line_height > l.detail_clip.bottom) continue;
      E line;
      line.kind = E::text;
      line.classes = "tm-text";
      line.box = k.box(l.detail_rect.left, y, l.detail_rect.right, y + l.line_height);
      line.label = v.detail[i];
      out.push_back(std::move(line));
    }
  }

  for (size_t i = 0; i < l.buttons.size(); ++i) {
    const vd::input::TouchMenuButton& b = l.buttons[i];
    if (b.part != vd::input::kPartFooter || b.index < 0 || size_t(b.index) >= v.footers.size()) continue;
    E e;
    e.kind = E::footer;
    e.classes = "tm-button tm-footer";
    // The held value is compared with the footer's index, while the pressed one below is compared
    // with the button's place in the layout.
    if (state.held == b.index) e.classes += " lit";
    if (state.pressed == int32_t(i)) e.classes += " pressed";
    e.box = k.box(b.rect);
    e.label = v.footers[size_t(b.index)].label;
    out.push_back(std::move(e));
  }
  return out;
}

// Gives one scale for a whole group of buttons, the smallest that its labels need and at most 1,
// so the group keeps one text size. The labels must be listed in the order of the matching
// elements, as they are paired by count.
float fit_button_labels(const std::vector<TouchMenuElement>& elements, std::string_view class_name,
                        const std::vector<std::string>& labels,
                        const std::function<float(const std::string&)>& text_width, float padding) {
  float f = 1.0f;
  size_t i = 0;
  for (const TouchMenuElement& e : elements) {
    if (!e.has_class(class_name)) continue;
    if (i >= labels.size()) break;
    // Measured in capitals because draw_touch_menu draws the tab and footer labels in capitals.
    const float text = text_width(upper_case(labels[i]));
    const float content = e.box.width - 2 * padding;
    // A button 120 wide with a padding of 13 has room for 94, so a text of 117.5 gives 0.8. A
    // button narrower than its two paddings has a negative room, which is held at 0.
    if (content < text && text > 0 && content / text < f) f = std::max(0.0f, content / text);
    ++i;
  }
  return f;
}

// Works on UTF-8 bytes for ASCII and the accented Latin letters led by 0xC3, and keeps the length.
// For é the bytes C3 A9 become C3 89; other sequences pass through byte by byte.
std::string upper_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 'a' && c <= 'z') {
      out += char(c - 32);
    } else if (c == 0xC3 && i + 1 < text.size()) {
      // U+00E0..U+00FE (but the division sign) have their capitals 0x20 below.
      const unsigned char d = static_cast<unsigned char>(text[i + 1]);
      out += char(c);
      out += char(d >= 0xA0 && d <= 0xBE && d != 0xB7 ? d - 0x20 : d);
      // The second byte has been written already and must not be taken as a character of its own.
      ++i;
    } else {
      out += char(c);
    }
  }
  return out;
}

bool TouchMenuDocument::wanted() { return ui_touch_menu_visible(); }

bool TouchMenuDocument::load() {
  view_ = TouchMenuDocView{};
  view_.loaded = true;
  return true;
}

void TouchMenuDocument::shutdown() { view_ = TouchMenuDocView{}; }

namespace {

// The button padding in target pixels, left and right of a label.
float button_padding(float font_px) { return font_px * 0.5f; }

void draw_touch_menu(const TouchMenuDocView& view) {
  const float px = view.font_px;
  ImFont* bold = doc_font(true);
  ImFont* regular = doc_font(false);
  doc_window_begin(TouchMenuDocument::kTitle);
  ImDrawList* list = doc_draw_list();
  DocBox list_box;
  const float pad = button_padding(px);
  int n = 0;
  for (const TouchMenuElement& e : view.elements) {
    ImGui::PushID(n++);
    DocBox b = e.box;
    const bool in_list = e.kind == TouchMenuElement::row || e.kind == TouchMenuElement::step;
    // Rows and steps carry boxes relative to the list, so they are moved and clipped to it; the
    // pop at the end of the loop body tests the same flag.
    if (in_list) {
      b.left += list_box.left;
      b.top += list_box.top;
      list->PushClipRect(ImVec2(list_box.left, list_box.top),
                         ImVec2(list_box.left + list_box.width, list_box.top + list_box.height), true);
    }
    switch (e.kind) {
      case TouchMenuElement::panel:
        // Dividing px by 26 recovers the scale that update put into font_px, so the radius of 18
        // grows with the text: 36 at a font of 52.
        doc_box(list, b, kPanel, kBorder, 2, 18 * px / 26);
        break;
      case TouchMenuElement::list:
        list_box = b;
        break;
      case TouchMenuElement::cover:
        break;  // the list clips its rows itself
      case TouchMenuElement::title:
        doc_text_centred(list, bold, px * 1.2f, b, kText, e.label);
        break;
      case TouchMenuElement::detail: {
        float x = b.left + pad;
        const float fact_px = px * 0.8f;
        for (const TouchMenuFactView& f : e.facts) {
          if (!f.label.empty()) {
            doc_text(list, regular, fact_px, ImVec2(x, b.top + 4), kSoft, f.label);
            x += doc_text_size(regular, fact_px, f.label).x + fact_px * 0.4f;
          }
          doc_text(list, bold, fact_px, ImVec2(x, b.top + 4), f.warn ? kWarn : kText, f.value);
          x += doc_text_size(bold, fact_px, f.value).x + fact_px * 1.5f;
        }
        break;
      }
      case TouchMenuElement::text:
        doc_text(list, regular, px * 0.8f, ImVec2(b.left + pad, b.top + (b.height - px * 0.8f) * 0.5f), kSoft,
                 e.label);
        break;
      default: {
        const bool pressed = e.has_class("pressed"), lit = e.has_class("lit"), focused = e.has_class("focused");
        doc_box(list, b, pressed ? kPressedFill : lit ? kLit : kButton, focused ? kFocus : kButtonBorder,
                focused ? 3 : 1.5f, 10 * px / 26);
        if (e.kind == TouchMenuElement::step) {
          doc_text_centred(list, bold, px * 1.4f, b, kText, e.glyph);
        } else if (e.kind == TouchMenuElement::row) {
          doc_text(list, bold, px, ImVec2(b.left + pad, b.top + (b.height - px) * 0.5f), kText, e.label);
          if (e.has_bar) {
            // The bar takes the right half of the row less the padding. In a row 400 wide with px
            // 20 it starts at 200, is 190 wide and 8 high.
            const DocBox bar{b.left + b.width * 0.5f, b.top + b.height * 0.5f - px * 0.2f, b.width * 0.5f - pad,
                             px * 0.4f};
            doc_box(list, bar, DocColour{255, 255, 255, 0.15f}, DocColour{0, 0, 0, 0}, 0, bar.height * 0.5f);
            // strtof stops at the percent sign, so 50.0% gives 50 and a fill of 0.5.
            const float fill = std::strtof(e.fill.c_str(), nullptr) / 100.0f;
            doc_box(list, DocBox{bar.left, bar.top, bar.width * fill, bar.height}, DocColour{120, 200, 255, 0.9f},
                    DocColour{0, 0, 0, 0}, 0, bar.height * 0.5f);
          } else if (!e.value.empty()) {
            const float w = doc_text_size(regular, px, e.value).x;
            doc_text(list, regular, px, ImVec2(b.left + b.width - pad - w, b.top + (b.height - px) * 0.5f), kSoft,
                     e.value);
          }
        } else {
          const float scale = e.kind == TouchMenuElement::tab ? view.tab_label_scale : view.footer_label_scale;
          doc_text_centred(list, bold, px * scale, b, kText, upper_case(e.label));
        }
      }
    }
    if (in_list) list->PopClipRect();
    ImGui::PopID();
  }
  doc_window_end();
}

}  // namespace

// Works from one snapshot of the state for the whole frame: decide on showing, build the elements,
// replace the stored ones and the label scales on a change, then draw. Drawing happens on each
// shown update, changed or not.
void TouchMenuDocument::update() {
  if (!view_.loaded) return;
  const vd::input::TouchMenuState state = ui_touch_menu_state();
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  const bool may = size.x > 0 && size.y > 0 && state.viewport.width > 0 && state.viewport.height > 0 &&
                   state.visible && may_show_;
  if (may != view_.shown) {
    view_.shown = may;
    if (!may) {
      // Hiding empties the list, so the next showing counts as a change and fits the labels again.
      view_.elements.clear();
      return;
    }
  } else if (!may) {
    return;
  }
  const float sy = size.y / state.viewport.height;
  // With a viewport 720 high on a target of 1080 and a layout scale of 1 this is 39 pixels.
  view_.font_px = 26 * state.layout.scale * sy;
  std::vector<TouchMenuElement> elements = touch_menu_elements(state, size.x, size.y);
  if (elements != view_.elements) {
    view_.elements = std::move(elements);
    ImFont* bold = doc_font(true);
    const float px = view_.font_px;
    auto width = [&](const std::string& text) { return doc_text_size(bold, px, text).x; };
    std::vector<std::string> tabs, footers;
    for (const TouchMenuElement& e : view_.elements) {
      // Collected in element order, the order in which fit_button_labels walks the same list, so
      // each label meets its own button.
      if (e.kind == TouchMenuElement::tab) tabs.push_back(e.label);
      if (e.kind == TouchMenuElement::footer) footers.push_back(e.label);
    }
    view_.tab_label_scale = fit_button_labels(view_.elements, "tm-tab", tabs, width, button_padding(px));
    view_.footer_label_scale = fit_button_labels(view_.elements, "tm-footer", footers, width, button_padding(px));
    ++view_.sets;
  }
  draw_touch_menu(view_);
}

}  // namespace vd::ui
