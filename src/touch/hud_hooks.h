// The HUD hooks: overrides of the game's HUD drawing routines that stamp the gameplay gate,
// record where the portraits, potions and mouse menu buttons were drawn (HudRegions), move
// each HUD group to its mobile place for the duration of the game's routine (restoring every
// rewritten argument afterwards), find the lead hero's power icons, and answer the game's
// portrait-position routine natively (compared with the game's own under "hud.verify").
// Guest thread only, inside the overridden routines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "touch/presentation.h"

namespace vd::native {

// The game's routines (linked addresses in Vordo.exe).
inline constexpr uint32_t kHudPartyDraw = 0x5A43D0, kHudVitalsDraw = 0x5A3320, kHudInventoryDraw = 0x5A5170,
                          kHudPortraitDraw = 0x5A1AB0, kHudSpriteSubmit = 0x59A140, kHudTextSubmit = 0x5F11B0,
                          kHudSceneMatrix = 0x570970, kHudMenuButtonsDraw = 0x5FC100, kHudInputMapUpdate = 0x5A6C60,
                          kHudPortraitPosition = 0x5A1650;
// The game's HUD globals (linked).
inline constexpr uint32_t kHudAspect = 0xA0A148, kHudHorizontalScale = 0xA0A180, kHudVerticalScale = 0xA0A184,
                          kHudPotionPlace = 0xA0A190, kHudFirstPotion = 0xA0A0BC, kHudSecondPotion = 0xA0A118,
                          kHudPortraitPositions = 0xA0A0CC, kHudFirstButtonX = 0xA0A10C, kHudFirstButtonTop = 0xA0A114,
                          kHudSecondButtonX = 0xA0A124, kHudSecondButtonTop = 0xA0A12C, kHudButtonSize = 0xA83FFC;
// Image offsets of the power probe's and the portrait mode's game data and functions.
inline constexpr uint32_t kPowerProbeGlobal = 0x30B814, kPowerStringOffsets = 0x62C444, kPowerStrings = 0x630448;
inline constexpr uint32_t kPowerGame = 0x654B0, kPowerLeadHero = 0x2B60, kPowerRecord = 0x1D5A0,
                          kPowerSlotId = 0xB8420, kPowerKey = 0x1B120, kPowerObject = 0x27CA0, kPortraitMode = 0x8DE40;
inline constexpr uint32_t kPowerKeyBytes = 88;

enum HudGroup : uint32_t { kHudGroupParty = 0, kHudGroupVitals = 1, kHudGroupInventory = 2, kHudGroupPortraits = 3 };

// A portrait object's or its parent's anchor: x, y, z and scale.
struct PortraitAnchor {
  float x, y, z, scale;
};
// The game's portrait position, bit for bit with its x87 arithmetic.
void hud_portrait_position(const PortraitAnchor& parent, const PortraitAnchor& child, float out[3]);

// One callback after every portrait-position call (null clears it).
typedef void (*HudPortraitMapper)(void* context, uint32_t object, const float position[3]);
void hud_portrait_position_mapper(HudPortraitMapper callback, void* context);

struct HudHookCounters {
  uint64_t root_calls;
  uint64_t total[4], placed[4];
  uint64_t sprites, sprites_moved, texts, texts_moved, matrices, matrices_moved;
  uint64_t portrait_calls, portrait_native, portrait_verified, portrait_mismatches;
};
HudHookCounters hud_hook_counters();
// The regions recorded so far in this HUD pass, the last published placement (false: none)
// and the frame geometry of the last group hook.
vd::presentation::HudRegions hud_hook_regions();
float hud_menu_row_top();
vd::presentation::HudSpace hud_hook_space();
// The four power icons last probed (-1 none).
void power_slots_icons(int32_t out[4]);

// "HUD hooks: ..." lines at info level (end of run) and the periodic draw line.
void touch_hud_report();
void hud_draw_report();

// Forgets every record and counter (tests only); the mapper goes back to the portrait hook's.
void hud_hooks_reset_for_tests();

}  // namespace vd::native
