// Presentation geometry: the aspect fit, resolution helpers, touch-control and menu-pad
// layouts, mobile HUD places, HUD space transforms and the scene plane.
#include "touch/presentation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace vd::presentation {

namespace {

// In ascending order, because resolution_next_height steps to the following entry. The smallest
// height is also written out there as its wrap value, so the two must agree.
constexpr uint32_t kHeights[] = {720, 1080, 1440, 2160};

// Power-button directions (window coordinates, y down): 152, 181, 214 and 251 degrees.
constexpr float kPowerDx[4] = {-0.8829475f, -0.9998477f, -0.8290376f, -0.3255681f};
constexpr float kPowerDy[4] = {0.46947172f, -0.017452458f, -0.55919284f, -0.9455186f};

// Indexed by slot number, so the order must match the slot constants. The three HUD areas come
// first, which layout_slot_is_hud relies on.
constexpr const char* kSlotNames[kLayoutSlots] = {
    "vitals", "potions", "portraits", "stick", "light-attack", "heavy-attack", "use",
    "jump",   "power-1", "power-2",   "power-3", "power-4",    "port-menu"};
constexpr const char* kMenuSlotNames[kMenuSlots] = {"dpad-up", "dpad-down", "dpad-left", "dpad-right",
                                                    "a",       "b",         "x",         "y",
                                                    "left-shoulder", "right-shoulder"};

// Edges of the usable area in window coordinates, its width and height, and the shorter of those
// two, from which control sizes are derived.
struct Safe {
  float l, t, r, b, uw, uh, s;
};

// The right and bottom insets are distances from the far edges, while safe_left and safe_top are
// already coordinates. Returns false and leaves out untouched when a value is not finite or no
// area remains.
bool safe_rect(const LayoutViewport& v, Safe* out) {
  const float values[6] = {v.width, v.height, v.safe_left, v.safe_top, v.right_inset, v.bottom_inset};
  for (float f : values)
    if (!std::isfinite(f)) return false;
  Safe s{v.safe_left, v.safe_top, v.width - v.right_inset, v.height - v.bottom_inset, 0, 0, 0};
  s.uw = s.r - s.l;
  s.uh = s.b - s.t;
  if (!(s.uw > 0) || !(s.uh > 0)) return false;
  s.s = std::min(s.uw, s.uh);
  *out = s;
  return true;
}

Rect square_at(float cx, float cy, float side) {
  float h = side / 2;
  return Rect{cx - h, cy - h, cx + h, cy + h};
}

// The smallest rectangle around both; a NaN operand is skipped.
Rect unite(const Rect& a, const Rect& b) {
  return Rect{std::fmin(a.left, b.left), std::fmin(a.top, b.top), std::fmax(a.right, b.right),
              std::fmax(a.bottom, b.bottom)};
}

}  // namespace

// Rounds to the nearest width, then down to an even one: height 720 on a 1366x768 display gives
// 1281, then 1280. An unknown display size falls back to 16:9.
uint32_t resolution_width_for(uint32_t height, uint32_t display_width, uint32_t display_height) {
  if (height == 0) return 0;
  uint64_t dw = 16, dh = 9;
  if (display_width != 0 && display_height != 0) dw = display_width, dh = display_height;
  uint64_t w = (uint64_t(height) * dw + dh / 2) / dh;
  return static_cast<uint32_t>(w & ~uint64_t(1));
}

// From 1080 the next height is 1440 if the display has at least 1440 rows, otherwise 720. A
// display height of 0 sets no limit, and the last or an unlisted height wraps to 720.
uint32_t resolution_next_height(uint32_t height, uint32_t display_height) {
  for (size_t i = 0; i + 1 < std::size(kHeights); ++i) {
    if (kHeights[i] != height) continue;
    uint32_t next = kHeights[i + 1];
    if (display_height == 0 || display_height >= next) return next;
    return 720;
  }
  return 720;
}

// Returns the length without the terminator. A label that does not fit becomes an empty string
// rather than a cut one: "1080p" needs six bytes.
size_t resolution_label(uint32_t height, char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  int n = snprintf(buffer, size, "%up", height);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    buffer[0] = 0;
    return 0;
  }
  return static_cast<size_t>(n);
}

// Strict comparisons, so rectangles that merely share an edge do not overlap.
bool layout_rects_overlap(const Rect& a, const Rect& b) {
  return b.right > a.left && a.right > b.left && b.bottom > a.top && a.bottom > b.top;
}

const char* layout_slot_name(int slot) { return slot >= 0 && slot < kLayoutSlots ? kSlotNames[slot] : "invalid-slot"; }
const char* menu_slot_name(int slot) { return slot >= 0 && slot < kMenuSlots ? kMenuSlotNames[slot] : "invalid-slot"; }
bool layout_slot_is_hud(int slot) { return slot >= 0 && slot <= 2; }

// Everything is built in a local array and copied at the end, so slots stays unchanged on failure.
// With no placement the HUD slots are zero rectangles, and the height limits are then measured
// from the window's top.
int layout_build(const LayoutViewport& viewport, const HudPlacement* placement, Rect* slots) {
  Safe z;
  if (!slots || !safe_rect(viewport, &z)) return 0;
  const float s = z.s;
  const float a = 0.38f * s, b = 0.165f * s, g = 0.025f * s, m = 0.06f * s;
  // d is the distance from the button cluster's centre to each of its four buttons, e the reach to
  // the cluster's outer edge, and r the radius of the power-button arc outside it. With s = 1080
  // these are 191.7, 280.8 and 396.9.
  const float d = b + g / 2, e = d + b / 2, r = e + b / 2 + g;

  Rect out[kLayoutSlots] = {};
  if (placement) {
    out[kSlotVitals] = placement->vitals;
    out[kSlotPotions] = unite(placement->potions[0], placement->potions[1]);
    Rect p = placement->portraits[0];
    for (int i = 1; i < 4; ++i) p = unite(p, placement->portraits[i]);
    out[kSlotPortraits] = p;
  }
  const Rect& P = out[kSlotPortraits];
  const Rect& Q = out[kSlotPotions];

  // Highest reach above the cluster centre, counting half a button. The directions have y down, so
  // a negative kPowerDy adds height.
  float up = std::max(e, 0.0f);
  for (int k = 0; k < 4; ++k) up = std::max(up, b / 2 - r * kPowerDy[k]);
  // One shrink factor for all the controls: stick and buttons must fit side by side, the power arc
  // below the portraits, and the stick below the potions. With s = 1080 the arc needs about 837
  // pixels, so portraits ending 780 above the safe bottom give about 0.93. The cap of 1 prevents
  // growth.
  float E = std::min({z.uw / (2 * m + a + b + e + r), (z.b - P.bottom) / (up + m + e + g), (z.b - Q.bottom) / (a + m),
                      1.0f});
  const float a2 = a * E, b2 = b * E, m2 = m * E, d2 = d * E, e2 = e * E, r2 = r * E;

  out[kSlotStick] = Rect{z.l + m2, z.b - m2 - a2, z.l + m2 + a2, z.b - m2};
  // Cluster centre, set in by margin plus reach so that the outer buttons end one margin from the
  // safe edges.
  const float kx = z.r - m2 - e2, ky = z.b - m2 - e2;
  out[kSlotLightAttack] = square_at(kx, ky + d2, b2);
  out[kSlotHeavyAttack] = square_at(kx + d2, ky, b2);
  out[kSlotUse] = square_at(kx, ky - d2, b2);
  out[kSlotJump] = square_at(kx - d2, ky, b2);
  for (int k = 0; k < 4; ++k) out[kSlotPower1 + k] = square_at(kx + r2 * kPowerDx[k], ky + r2 * kPowerDy[k], b2);

  // The port-menu button keeps its nominal size: beside the top edge when there is room
  // left of the portraits, else under them.
  const float p = s / 12;
  const float x0 = (z.l + z.r) / 2 + p + g / 4;
  float q = p;
  // The button may narrow to the space left of the portraits, down to half of p. Below that, or if
  // it would touch a HUD area, the full size goes under the portraits.
  if (placement) q = std::min(p, P.left - g / 4 - x0);
  bool placed = false;
  if (q >= p / 2) {
    Rect candidate{x0, z.t + g, x0 + q, z.t + g + q};
    if (!layout_rects_overlap(candidate, out[0]) && !layout_rects_overlap(candidate, out[1]) &&
        !layout_rects_overlap(candidate, out[2])) {
      out[kSlotPortMenu] = candidate;
      placed = true;
    }
  }
  if (!placed) out[kSlotPortMenu] = Rect{x0, P.bottom + g / 4, x0 + p, P.bottom + g / 4 + p};

  std::copy(out, out + kLayoutSlots, slots);
  return 1;
}

// Two mirrored diamonds of four buttons with a shoulder button above each. The slots are written
// in the order of kMenuSlotNames.
int layout_build_menu(const LayoutViewport& viewport, Rect* slots) {
  Safe z;
  if (!slots || !safe_rect(viewport, &z)) return 0;
  const float s = z.s;
  const float b = 0.165f * s, g = 0.025f * s, m = 0.06f * s;
  const float d = b + g / 2, e = d + b / 2, w = 2 * e + m;
  // w is a diamond plus its margin. The width limit keeps at least one button's width between the
  // diamonds, and the height limit leaves room for the gap and the shoulder button.
  const float E = std::min({z.uw / (2 * w + b), z.uh / (g + w + b), 1.0f});
  const float b2 = b * E, g2 = g * E, m2 = m * E, d2 = d * E, e2 = e * E, h2 = b2 / 2;
  const float lx = z.l + m2 + e2, rx = z.r - m2 - e2, cy = z.b - m2 - e2;
  slots[0] = square_at(lx, cy - d2, b2);
  slots[1] = square_at(lx, cy + d2, b2);
  slots[2] = square_at(lx - d2, cy, b2);
  slots[3] = square_at(lx + d2, cy, b2);
  slots[4] = square_at(rx, cy + d2, b2);
  slots[5] = square_at(rx + d2, cy, b2);
  slots[6] = square_at(rx - d2, cy, b2);
  slots[7] = square_at(rx, cy - d2, b2);
  const float sy = cy - e2 - g2 - h2;
  slots[8] = square_at(lx, sy, b2);
  slots[9] = square_at(rx, sy, b2);
  return 1;
}

// Expects slots filled by layout_build. The area runs right to the leftmost action or power
// button, but not past mid-window unless the stick itself does.
Rect layout_stick_reach(const LayoutViewport& v, const Rect* slots) {
  const Rect& stick = slots[kSlotStick];
  float left_edges = v.width / 2;
  for (int i = kSlotLightAttack; i <= kSlotPower1 + 3; ++i) left_edges = std::min(left_edges, slots[i].left);
  Rect r;
  r.left = v.safe_left;
  // Starts below the potions and no higher than mid-window, yet never below the stick's own top
  // edge.
  r.top = std::min(std::max(slots[kSlotPotions].bottom, v.height / 2), stick.top);
  r.right = std::max(stick.right, left_edges);
  r.bottom = v.height - v.bottom_inset;
  return r;
}

bool hud_layout_mobile(const VDHudSettings* settings, int touch_active) {
  if (!settings) return false;
  return settings->layout == VD_HUD_LAYOUT_MOBILE || (settings->layout == VD_HUD_LAYOUT_AUTO && touch_active);
}

int hud_layout_build(const LayoutViewport& viewport, const VDHudSettings* settings, float top, HudPlacement* out) {
  if (!out || !settings || !vd_hud_settings_valid(settings)) return 0;
  Rect scratch[kLayoutSlots];
  // The scratch layout is discarded. The call just validates the viewport, which is why the result
  // of safe_rect below needs no check.
  if (!layout_build(viewport, nullptr, scratch)) return 0;
  Safe z;
  safe_rect(viewport, &z);
  const float s = z.s;
  const float inset = s * static_cast<float>(settings->safe_inset_percent) / 100;
  const float left = z.l + inset, right = z.r - inset;
  // A finite, non-negative top replaces the inset top edge; NaN or a negative value selects the
  // default.
  const float y0 = (std::isfinite(top) && top >= 0) ? top : z.t + inset;
  // Each side's groups get at most 40 percent of the inset width, so the left and right groups
  // cannot meet however large the scale settings are.
  const float avail = 0.4f * (right - left);
  const float vw = std::min(s * 0.42f * static_cast<float>(settings->vitals_scale_percent) / 100, avail);
  const float ps = std::min(s * 0.15f * static_cast<float>(settings->potions_scale_percent) / 100, (avail - 0.02f * s) / 2);
  const float qs = std::min(s * 0.16f * static_cast<float>(settings->portraits_scale_percent) / 100, avail / 4);
  const float g2 = 0.02f * s;
  HudPlacement h;
  h.vitals = Rect{left, y0, left + vw, y0 + vw * 24 / 102};
  const float py = h.vitals.bottom + g2;
  h.potions[0] = Rect{left, py, left + ps, py + ps};
  h.potions[1] = Rect{left + ps + g2, py, left + 2 * ps + g2, py + ps};
  for (int i = 0; i < 4; ++i)
    h.portraits[i] = Rect{right - static_cast<float>(4 - i) * qs, y0, right - static_cast<float>(3 - i) * qs, y0 + qs};
  // An empty rectangle outside the window, up and to the left.
  h.party = Rect{-1000, -1000, -1000, -1000};
  *out = h;
  return 1;
}

// Trims 16 percent of the width from each side, so a slot 100 wide keeps 16 to 84. Both axes use
// the width, which suits the square potion slots.
Rect hud_potion_icon(const Rect& r) {
  float k = 0.16f * (r.right - r.left);
  return Rect{r.left + k, r.top + k, r.right - k, r.bottom - k};
}

Rect hud_potion_count(const Rect& r) {
  float k = 0.36f * (r.right - r.left);
  return Rect{r.right - k, r.bottom - k, r.right, r.bottom};
}

// The view is centred on (256, 192) with y pointing up, so top is the larger y. Aspect 4/3 with
// both scales 1 gives 512 by 384, left 0 and top 384.
HudSpace hud_space(float aspect, float hs, float vs) {
  HudSpace s;
  s.width = aspect * hs * 384;
  s.height = vs * 384;
  s.left = 256 - s.width / 2;
  s.top = 192 + s.height / 2;
  return s;
}

// Target is in window pixels of a W by H window, y down; source is in HUD units. The smaller ratio
// keeps the proportions, and the top-left corners are aligned, so spare room falls to the right or
// below.
HudTransform hud_fit(const HudSpace& space, float W, float H, const HudSpace& source, const Rect& target) {
  const float tw = (target.right - target.left) * space.width / W;
  const float th = (target.bottom - target.top) * space.height / H;
  HudTransform t;
  t.scale = std::min(tw / source.width, th / source.height);
  const float cx = space.left + target.left * space.width / W;
  const float cy = space.top - target.top * space.height / H;
  t.offset_x = cx - t.scale * source.left;
  t.offset_y = cy - t.scale * source.top;
  return t;
}

// Indices 0 and 2 are the screen axes; index 1 is left alone.
void hud_transform_point(const HudTransform& t, float p[3]) {
  p[0] = p[0] * t.scale + t.offset_x;
  p[2] = p[2] * t.scale + t.offset_y;
}

// Same mapping for row-vector matrices. The offset is weighted by the row's fourth element, so in
// an affine matrix it reaches just the translation row while the others are scaled.
void hud_transform_matrix(const HudTransform& t, float m[16]) {
  for (int row = 0; row < 4; ++row) {
    float* r = m + 4 * row;
    r[0] = t.scale * r[0] + t.offset_x * r[3];
    r[2] = t.scale * r[2] + t.offset_y * r[3];
  }
}

// Turns a centre and half-size in HUD units into window pixels, flipping y. In a 512 by 384 space
// with left 0 and top 384, centre (256, 192) and h = 16 in a 1024x768 window give 480, 352, 544,
// 416.
Rect hud_output_rect(const HudSpace& space, float W, float H, float cx, float cy, float h) {
  return Rect{(cx - h - space.left) * W / space.width, (space.top - cy - h) * H / space.height,
              (cx + h - space.left) * W / space.width, (space.top - cy + h) * H / space.height};
}

std::optional<RetailScenePlane> RetailScenePlane::from_viewport(float aspect, float hs, float vs, uint32_t cw,
                                                                 uint32_t ch) {
  if (!std::isfinite(aspect) || !std::isfinite(hs) || !std::isfinite(vs) || cw == 0 || ch == 0) return std::nullopt;
  HudSpace s = hud_space(aspect, hs, vs);
  // Written negated so that NaN fails too. At least one unit per axis keeps the truncated divisors
  // in to_client from being zero.
  if (!(s.width >= 1) || !(s.height >= 1)) return std::nullopt;
  return RetailScenePlane{s.left, s.width, s.height, cw, ch};
}

ClientPoint RetailScenePlane::to_client(ScenePoint p) const {
  const double tw = std::trunc(double(width)), th = std::trunc(double(height));
  // Rounding up undoes the truncation in to_scene. With width 512 and 1000 client pixels, unit 3
  // lies at 5.86 and becomes pixel 6, which maps back to 3; pixel 5 would map to 2.
  double x = std::ceil(double(client_width) * (double(p.x) - double(left)) / tw);
  double y = std::ceil(double(client_height) * (double(height) - double(p.y)) / th);
  x = std::clamp(x, 0.0, double(client_width) - 1);
  y = std::clamp(y, 0.0, double(client_height) - 1);
  return ClientPoint{static_cast<int32_t>(x), static_cast<int32_t>(y)};
}

ScenePoint RetailScenePlane::to_scene(ClientPoint p) const {
  const int64_t tw = static_cast<int64_t>(width), th = static_cast<int64_t>(height);
  ScenePoint s;
  // Integer division on purpose drops the fraction, giving whole units from the left edge.
  s.x = left + static_cast<float>((tw * p.x) / static_cast<int64_t>(client_width));
  s.y = height - static_cast<float>((th * p.y) / static_cast<int64_t>(client_height));
  return s;
}

// SDL2 reports no pixel density for a display mode: its desktop mode is taken as pixels.
int display_pixel_size(int* width, int* height) {
  // Needs SDL's video subsystem running. The outputs are written only on success, and display 0 is
  // the one measured.
  if (!width || !height || !SDL_WasInit(SDL_INIT_VIDEO)) return 0;
  SDL_DisplayMode mode{};
  if (SDL_GetNumVideoDisplays() < 1 || SDL_GetDesktopDisplayMode(0, &mode) != 0) return 0;
  if (mode.w <= 0 || mode.h <= 0) return 0;
  *width = static_cast<int>(mode.w * 1.0 + 0.5);
  *height = static_cast<int>(mode.h * 1.0 + 0.5);
  return 1;
}

int aspect_fit(uint32_t ow, uint32_t oh, uint32_t sw, uint32_t sh, AspectRect* out) {
  if (!out || ow == 0 || oh == 0 || sw == 0 || sh == 0) return 0;
  uint64_t w, h;
  // Compares the aspects by cross-multiplying in 64 bits, without rounding. A 1920x1080 source in
  // 2400x1080 is limited by height and gets x = 240; in 1600x1200 it is limited by width, 900 high
  // with y = 150.
  if (uint64_t(sh) * ow > uint64_t(sw) * oh) {
    w = uint64_t(oh) * sw / sh;
    h = oh;
  } else {
    w = ow;
    h = uint64_t(ow) * sh / sw;
  }
  // An extremely narrow source can round down to zero pixels, which counts as failure.
  if (w < 1 || h < 1 || w > ow || h > oh) return 0;
  out->x = static_cast<uint32_t>((ow - w) / 2);
  out->y = static_cast<uint32_t>((oh - h) / 2);
  out->width = static_cast<uint32_t>(w);
  out->height = static_cast<uint32_t>(h);
  return 1;
}

}  // namespace vd::presentation
