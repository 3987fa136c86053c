// Presentation geometry: how the game's picture, its 512 x 384 scene plane and HUD space,
// the on-screen touch controls, the menu pad and the mobile HUD places map onto window
// pixels. Pure functions without state of their own (only display_pixel_size asks SDL).
//
// Window pixels have their origin at the client area's top-left corner, y down; scene
// coordinates have y up. A Rect is the half-open area from (left, top) to (right, bottom);
// an all-zero Rect means "no rectangle".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "config/settings.h"
#include "win32/user32/window_services.h"  // AspectRect, aspect_fit, display_pixel_size

namespace vd::presentation {

struct Rect {
  float left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Rect&) const = default;
};

// The window's size and its safe area (origin and the distances of its right and bottom
// edges from the window's).
struct LayoutViewport {
  float width = 0, height = 0;
  float safe_left = 0, safe_top = 0;
  float right_inset = 0, bottom_inset = 0;
  bool operator==(const LayoutViewport&) const = default;
};

inline constexpr int kLayoutSlots = 13;
inline constexpr int kMenuSlots = 10;

enum LayoutSlot : int {
  kSlotVitals = 0,
  kSlotPotions = 1,
  kSlotPortraits = 2,
  kSlotStick = 3,
  kSlotLightAttack = 4,
  kSlotHeavyAttack = 5,
  kSlotUse = 6,
  kSlotJump = 7,
  kSlotPower1 = 8,
  kSlotPortMenu = 12,
};

// The mobile places of the HUD groups: vitals, two potions, four portraits, party indicator.
struct HudPlacement {
  Rect vitals;
  Rect potions[2];
  Rect portraits[4];
  Rect party;
  bool operator==(const HudPlacement&) const = default;
};

// What the game's HUD drew this frame, in window pixels, with a bit per drawn rectangle.
struct HudRegions {
  Rect portraits[4];
  uint32_t portrait_mask = 0;
  Rect potions[2];
  uint32_t potion_mask = 0;
  Rect menu_buttons[2];
  uint32_t menu_button_mask = 0;
  bool operator==(const HudRegions&) const = default;
};

// Scene units, y up: a space by its left and upper edges.
struct HudSpace {
  float left = 0, top = 0, width = 0, height = 0;
};

// (x, y) -> (x * scale + offset_x, y * scale + offset_y).
struct HudTransform {
  float scale = 1, offset_x = 0, offset_y = 0;
};

struct ClientPoint {
  int32_t x = 0, y = 0;
};
struct ScenePoint {
  float x = 0, y = 0;
};

// The game's scene plane over the client area: scene x from left to left + width across it,
// scene y from height at its top edge to 0 at its bottom edge.
struct RetailScenePlane {
  float left = 0, width = 0, height = 0;
  uint32_t client_width = 0, client_height = 0;

  static std::optional<RetailScenePlane> from_viewport(float aspect, float horizontal_scale, float vertical_scale,
                                                       uint32_t client_width, uint32_t client_height);
  ClientPoint to_client(ScenePoint p) const;
  ScenePoint to_scene(ClientPoint p) const;
};

// Resolutions: the even width of a height at the display's shape (16:9 without one), the
// next height of the 720/1080/1440/2160 cycle, and its label ("1080p").
uint32_t resolution_width_for(uint32_t height, uint32_t display_width, uint32_t display_height);
uint32_t resolution_next_height(uint32_t height, uint32_t display_height);
size_t resolution_label(uint32_t height, char* buffer, size_t size);

// The touch-control slots (13, placement may be null) and the menu pad's (10): 1, or 0 with
// the array untouched.
int layout_build(const LayoutViewport& viewport, const HudPlacement* placement, Rect* slots);
int layout_build_menu(const LayoutViewport& viewport, Rect* slots);
// Where a touch grabs the floating stick.
Rect layout_stick_reach(const LayoutViewport& viewport, const Rect* slots);
// Strict overlap: touching edges do not overlap.
bool layout_rects_overlap(const Rect& a, const Rect& b);
const char* layout_slot_name(int slot);
const char* menu_slot_name(int slot);
bool layout_slot_is_hud(int slot);

// The mobile HUD layout: whether it applies, and its places (1, or 0).
bool hud_layout_mobile(const VDHudSettings* settings, int touch_active);
int hud_layout_build(const LayoutViewport& viewport, const VDHudSettings* settings, float top, HudPlacement* out);

HudSpace hud_space(float aspect, float horizontal_scale, float vertical_scale);
HudTransform hud_fit(const HudSpace& space, float window_width, float window_height, const HudSpace& source,
                     const Rect& target);
void hud_transform_point(const HudTransform& t, float point[3]);
void hud_transform_matrix(const HudTransform& t, float matrix[16]);
Rect hud_output_rect(const HudSpace& space, float window_width, float window_height, float centre_x,
                     float centre_y, float half_size);
Rect hud_potion_icon(const Rect& slot);
Rect hud_potion_count(const Rect& slot);

}  // namespace vd::presentation
