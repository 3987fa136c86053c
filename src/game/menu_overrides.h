// Two corrections of the game's menu behaviour, each an override of a Vordo.exe routine:
// - 0x5AD730, the base menu class's Start handler: when the game's own handler declines a
//   Start that came from a focused item while the pad's Back button is held, the menu's Back
//   handler runs instead, so a Back press is not lost on menus without a Start of their own;
// - 0x5E8C40, a world-map menu routine: after the game's own routine, when both footer
//   texts of the world map show a Back prompt, the second is hidden.
// The Start decision stands behind an interface so that it can be tried without the game.
#pragma once

#include <cstdint>
#include <optional>

#include "game/menu_model.h"

struct X86pCpu;

namespace vd::native {

class MenuStartDispatch {
 public:
  virtual ~MenuStartDispatch() = default;
  virtual uint32_t run_start() = 0;
  virtual bool start_is_base_handler() = 0;
  virtual bool from_focused_item() = 0;
  virtual bool back_pressed() = 0;
  virtual uint32_t run_back() = 0;
};

// The value the guest handler returns: the game's Start when it accepts, else the Back
// handler's when the Start came from the base handler on a focused item with Back held, else 0.
uint32_t resolve_menu_start(MenuStartDispatch& dispatch);

// The world map's second Back footer when it should be hidden.
std::optional<uint32_t> secondary_back_footer(const vd::menu::MenuSnapshot& menu);

inline constexpr uint32_t kMenuStartHandler = 0x5AD730;
inline constexpr uint32_t kWorldMapFooter = 0x5E8C40;

// Static registrations of the two overrides.
int vd_menu_start_register();
int vd_world_map_footer_register();

}  // namespace vd::native

void vd_override_005ad730(X86pCpu* cpu);
void vd_override_005e8c40(X86pCpu* cpu);
