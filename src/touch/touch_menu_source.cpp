/*
 * Reads the running game's menu and title display from guest memory and turns them into the view
 * handed to the touch runtime. `refresh` gives the builder and the sink to `refresh_with`, which
 * decides whether they run. A failed step yields no view, and that absence is still delivered, so
 * the runtime does not keep an outdated menu.
 */
#include "touch/touch_menu_source.h"

#include <SDL2/SDL.h>

#include "game/menu_model.h"
#include "guest/modules.h"
#include "touch/touch_menu_view.h"
#include "touch/touch_runtime.h"
#include "win32/user32/window_services.h"

namespace vd::native {

namespace {
// Offsets in the game image: the title display's aspect and scales, the client size.
constexpr uint32_t kTitleAspect = 0x60A148, kTitleHorizontalScale = 0x60A180, kTitleVerticalScale = 0x60A184,
                   kClientWidth = 0x609FFC, kClientHeight = 0x60A000;
}  // namespace

std::optional<vd::presentation::RetailScenePlane> read_scene_plane(const GuestMemoryView& memory,
                                                                   uint32_t image_base) {
  float aspect = 0, horizontal = 0, vertical = 0;
  uint32_t width = 0, height = 0;
  // All five values must be read; the first failure ends the chain, so no plane is made from the
  // zeros set above.
  if (!memory.read(image_base + kTitleAspect, &aspect, 4) ||
      !memory.read(image_base + kTitleHorizontalScale, &horizontal, 4) ||
      !memory.read(image_base + kTitleVerticalScale, &vertical, 4) ||
      !memory.read(image_base + kClientWidth, &width, 4) || !memory.read(image_base + kClientHeight, &height, 4))
    return std::nullopt;
  return vd::presentation::RetailScenePlane::from_viewport(aspect, horizontal, vertical, width, height);
}

std::optional<vd::input::TouchMenuView> build_live_touch_menu() {
  const uint32_t base = x86_module_base("Vordo.exe");
  // Without a module base the offsets would be taken as absolute guest addresses.
  if (base == 0) return std::nullopt;
  vd::menu::MenuSnapshot snapshot;
  uint32_t failing = 0;
  if (vd::menu::read_live_menu(&snapshot, &failing) != vd::menu::kReadOk) return std::nullopt;
  LiveGuestMemory memory;
  std::optional<vd::presentation::RetailScenePlane> plane = read_scene_plane(memory, base);
  if (!plane) return std::nullopt;
  return vd::input::build_touch_menu_view(snapshot, *plane);
}

void TouchMenuSource::refresh(uint64_t now_ms) {
  // Returns before refresh_with, so last_ms and refreshed keep their values during a pause.
  if (paused_for_tests) return;
  refresh_with(now_ms, vd::input::touch_runtime_active() != 0, build_live_touch_menu,
               [](std::optional<vd::input::TouchMenuView> view) { vd::input::touch_runtime_set_menu(std::move(view)); });
}

TouchMenuSource& touch_menu_source() {
  static TouchMenuSource g_source;
  return g_source;
}

void refresh_touch_menu() { touch_menu_source().refresh(SDL_GetTicks64()); }

}  // namespace vd::native
