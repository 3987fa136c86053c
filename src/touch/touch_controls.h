// The on-screen gameplay controls: a floating thumb stick, four action buttons, up to four
// power buttons, the port-menu button, a camera-drag band, and zones over the portraits,
// potions and mouse menu buttons the game's HUD draws. Contacts become ActionEvents. Two
// routers (HUD zones asked first, then the controls) are rebuilt only when the viewport, the
// HUD regions, the placement or the power icons change. Guest thread only.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tarsel/touch.h"
#include "touch/presentation.h"
#include "touch/touch_action.h"

namespace vd::input {

using vd::presentation::HudPlacement;
using vd::presentation::HudRegions;
using vd::presentation::Rect;

class ThumbStick {
 public:
  struct Deflection {
    float x = 0, y = 0;  // each -1..1, right and down positive
  };
  static constexpr float kDeadZone = 0.08f;
  static constexpr float kMinimumOutput = 0.33f;

  void set_travel(float travel) { travel_ = travel < 0 ? 0 : travel; }
  Deflection track(const tarsel::touch::Event& event);
  void release();

  float travel() const { return travel_; }
  bool engaged() const { return engaged_; }
  tarsel::touch::Point origin() const { return origin_; }
  Deflection deflection() const { return deflection_; }

 private:
  float travel_ = 0;
  bool engaged_ = false;
  tarsel::touch::Point origin_;
  Deflection deflection_;
};

// One finger at a time owns a pointer: a down takes a free owner; the owner's up or cancel
// frees it; every other contact is refused while it is owned.
struct PointerOwner {
  int64_t contact = 0;
  bool owned = false;
  bool accepts(int64_t id, tarsel::touch::Phase phase);
};

// The portrait and menu-button taps that become guest pointer clicks, one finger at a time.
struct PortraitPointer {
  PointerOwner owner;
  std::vector<ActionEvent> route(std::span<const ActionEvent> events);
};

inline constexpr uint32_t kZoneStick = 1;
inline constexpr uint32_t kZoneCamera = 2;
inline constexpr uint32_t kZonePortMenu = 40;

class TouchControls {
 public:
  struct ZoneVisual {
    uint32_t id = 0;
    Rect rect;
    int32_t priority = 0;
    TouchAction action = TouchAction::forward;
    bool stick = false;
    bool visible = true;
    int32_t icon = -1;
  };

  std::vector<ActionEvent> set_viewport(const Viewport& viewport);
  std::vector<ActionEvent> set_hud(const HudRegions& regions);
  std::vector<ActionEvent> set_hud_placement(const HudPlacement* placement);
  std::vector<ActionEvent> set_power_icons(const int32_t cells[4]);
  // Copies the rectangles of `mask` to out when every one is valid in the viewport:
  // answers mask, or 0 with out cleared.
  uint32_t accept_regions(std::span<const Rect> rects, uint32_t mask, std::span<Rect> out) const;
  Rect port_menu_rect(const Rect& slot) const;
  std::vector<ActionEvent> route(std::span<const tarsel::touch::Contact> contacts);
  std::vector<ActionEvent> cancel();
  std::vector<ActionEvent> translate(std::span<const tarsel::touch::Event> events);
  Rect stick_ring() const;
  void rebuild_zones();

  const std::vector<ZoneVisual>& zone_visuals() const { return zones_; }
  const ThumbStick& stick() const { return stick_; }
  const HudRegions& regions() const { return regions_; }
  uint64_t rebuilds() const { return rebuilds_; }

 private:
  const ZoneVisual* zone(uint32_t id) const;

  ThumbStick stick_;
  Rect stick_slot_;
  Viewport viewport_;
  int32_t power_icons_[4] = {-1, -1, -1, -1};
  HudRegions regions_;
  HudPlacement placement_;
  bool has_placement_ = false;
  std::vector<ZoneVisual> zones_;
  tarsel::touch::Router controls_router_;
  tarsel::touch::Router hud_router_;
  uint64_t rebuilds_ = 0;
};

}  // namespace vd::input
