// The touch menu source: while touch input is active it reads the game's live menu at most
// once every 33 ms, builds its touch menu view and hands it (or its absence) to the touch
// runtime; when touch turns inactive it hands over one absence and then reads nothing.
// Guest thread only.
#pragma once

#include <cstdint>
#include <optional>

#include "game/guest_readers.h"
#include "touch/presentation.h"
#include "touch/touch_menu_view.h"

namespace vd::native {

struct TouchMenuSource {
  uint64_t last_ms = 0;    // SDL tick of the last refresh
  bool refreshed = false;  // a refresh has run since touch became active
  // Tests that hand the touch runtime views of their own stop the pump's refreshes.
  bool paused_for_tests = false;

  void refresh(uint64_t now_ms);

  // The refresh with its neighbours given: whether touch is active, the builder of the
  // current view, and where views go.
  template <class Build, class Sink>
  void refresh_with(uint64_t now_ms, bool active, Build&& build, Sink&& sink) {
    if (!active) {
      if (refreshed) {
        refreshed = false;
        sink(std::optional<vd::input::TouchMenuView>{});
      }
      return;
    }
    if (refreshed && now_ms - last_ms < 33) return;
    last_ms = now_ms;
    refreshed = true;
    sink(build());
  }
};

// The view of the game's live menu, none when it cannot be read or has no touch menu.
std::optional<vd::input::TouchMenuView> build_live_touch_menu();

// The game's scene plane from its title display record and client size; none when a read
// fails or the values make no plane.
std::optional<vd::presentation::RetailScenePlane> read_scene_plane(const GuestMemoryView& memory,
                                                                   uint32_t image_base);

// The one process-wide source, refreshed with SDL's tick (called by the SDL event pump).
TouchMenuSource& touch_menu_source();
void refresh_touch_menu();

}  // namespace vd::native
