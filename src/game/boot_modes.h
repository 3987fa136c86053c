// The boot: the player's boot mode ("normal", "menu", "continue") and the `boot_map`
// runtime variable shorten or redirect the game's introduction, from four overrides of
// Vordo.exe registered at start-up:
// - 0x617480, the DirectX 9.0c presence check: always passes;
// - 0x55BEB0, the console's command execution: the intro command "runscript
//   menus/intro_normal" opens the main menu ("menu"), loads the newest save ("continue",
//   the menu when there is none) or, with `boot_map`, runs the new-game initializer and
//   loads the named map; after a dispatch the boot splash's "openmenu loading" is refused;
// - 0x402BA0, the splash phase's tick: its wait is already over in "menu" and "continue";
// - 0x5F4900, a routine of the options menu: registers the console commands
//   "port_settings" (shows the settings overlay) and "port_lan_join".
// Guest thread only.
#pragma once

#include <cstdint>

#include "config/settings.h"
#include "game/save_catalog.h"

struct X86pCpu;

namespace vd::native {

struct BootDecision {
  vd::config::BootMode requested;
  vd::config::BootMode effective;
  bool fell_back;  // continue without a save: the menu
};

BootDecision boot_mode_decide(vd::config::BootMode mode, bool has_continue_save);
bool boot_mode_is_intro_command(const char* text);

// The first call decides (continue asks the catalogue for the newest save); later calls
// answer the stored decision.
BootDecision boot_mode_runtime_prepare(vd::config::BootMode mode, const char* save_directory);
bool boot_mode_runtime_catalog_failed();
// The continue file name while the boot's continue has not started, else null.
const char* boot_mode_runtime_continue_leaf();
void boot_mode_runtime_continue_started();

// Opens the game's main menu (0x49FB00): false for a null CPU or base 0.
bool boot_menu_open(const X86pCpu* cpu, uint32_t image_base);

inline constexpr uint32_t kBootCommandTraceMax = 40;
inline constexpr uint32_t kBootSplashWindow = 16;
void boot_splash_trace(uint32_t text_address);
void boot_splash_arm();
// Whether the command is refused: the first "openmenu loading" within 16 commands of a
// boot dispatch.
bool boot_splash_refuse(uint32_t text_address);

// The body of the console command "port_settings".
void port_settings_command(X86pCpu* cpu);

// The `boot_map` value (tests put theirs; null: the runtime variable again).
void boot_map_source_set_for_tests(const char* (*source)());
// Forgets every decision and state (tests).
void boot_modes_reset_for_tests();

int vd_startup_register_overrides();
int vd_options_menu_register_override();
void override_005f4900(X86pCpu* cpu);

}  // namespace vd::native

void vd_override_00617480(X86pCpu* cpu);
void vd_override_0055beb0(X86pCpu* cpu);
void vd_override_00402ba0(X86pCpu* cpu);
