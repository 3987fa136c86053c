// The load-game screen with autosave rows: the game shows its save slots as the options of
// a popup; the host appends one row per readable autosave ("AUTOSAVE %u - %s"), keeps the
// combined list (at most 15 rows) itself, shows a ten-row window of it in the popup, scrolls
// that window and loads a chosen autosave through the exact save load. Choosing a slot row
// stays the game's. Overrides of Vordo.exe: 0x4B0800 (load-list sizing), 0x4B0D20 (load-list
// build), 0x5E9D30 (popup navigation step), 0x49F010 (script function "saveloadChooseFile").
// Guest thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct X86pCpu;

namespace vd::native {

// Writes the visible window into the popup.
void refresh_projection();
// "load-menu ..." (one line): its length, 0 when it does not fit.
size_t load_game_menu_runtime_report(char* buffer, size_t size);

// Where the autosaves are listed from instead of the save directory (tests; null: the save
// directory again).
void load_game_menu_directory_set_for_tests(const char* directory);
void load_game_menu_reset_for_tests();
int vd_load_game_menu_register();
int load_game_menu_registered();

}  // namespace vd::native

void vd_override_004b0800(X86pCpu* cpu);
void vd_override_004b0d20(X86pCpu* cpu);
void vd_override_005e9d30(X86pCpu* cpu);
void vd_override_0049f010(X86pCpu* cpu);
