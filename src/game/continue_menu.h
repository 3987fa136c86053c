// The main menu's Continue and LAN Join rows and the exact save load. At every build of
// the main menu the host re-plans its six rows (Continue when a save exists, Join when a
// LAN game is offered) and points the Continue row at a command whose handler it
// overrides. Continuing, from the menu or straight from the boot, loads one exact save file
// by name through the game's own save manager: the manager is put into load mode, the file's
// header is read into the slot record it expects, and when the game then loads the current
// slot's file the chosen name is substituted. The load-game menu's autosave rows use the
// same exact load. Overrides of Vordo.exe: 0x5C9260 (main-menu build), 0x5F2B70 (Continue
// handler), 0x4B1280 (load acknowledgement), 0x55FF00 (load of the current slot's file).
// Guest thread only.
#pragma once

#include <cstdint>
#include <string>

struct X86pCpu;

namespace vd::native {

enum ExactSaveLoadOwner : uint32_t { kOwnerNone = 0, kOwnerContinue = 1, kOwnerLoadMenu = 2 };
typedef void (*ExactSaveLoadCompletion)(bool succeeded);

bool exact_save_load_start(X86pCpu* cpu, uint32_t image_base, const char* file_name, uint32_t slot, uint32_t owner,
                           ExactSaveLoadCompletion completion);
bool exact_save_load_read_header(X86pCpu* cpu, uint32_t image_base, const char* file_name, uint32_t record);
bool exact_save_load_pending();

bool continue_boot_dispatch(X86pCpu* cpu);
bool boot_player_select_primary(X86pCpu* cpu, uint32_t player);
void main_menu_refresh(X86pCpu* cpu, uint32_t menu);

// The LAN Join label as the guest gets it: at most 31 bytes, cut at a UTF-8 boundary, bytes
// below 0x20 turned into "?".
std::string lan_join_label_clean(const char* label);

// Where Continue looks for the newest save instead of the save directory (tests; null: the
// save directory again).
void continue_menu_directory_set_for_tests(const char* directory);
// Forgets every state (tests; the guest blocks are kept).
void continue_menu_reset_for_tests();
int continue_menu_registered();

}  // namespace vd::native

void vd_override_005c9260(X86pCpu* cpu);
void vd_override_005f2b70(X86pCpu* cpu);
void vd_override_004b1280(X86pCpu* cpu);
void vd_override_0055ff00(X86pCpu* cpu);
