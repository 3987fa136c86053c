// Packaged-product detection and the first-run installation hook of the start-up.
#pragma once

namespace vd::native {

// Non-zero when started from an application bundle; always 0 on this platform.
int macos_bundle_init(const char* executable_path);
// 1 in a packaged product ("vordo-package.txt" beside the program), else 0.
int windows_package_init();
// The same for a given program path: in a packaged product VD_UI_RESOURCE_DIR is set to the
// "ui" folder beside it (an inherited value wins), or its absence is logged.
int windows_package_init_from(const char* program_path);
// 0 when nothing is to be done (a directory was given, setup is not wanted, GAME_PC_DIR is
// set) or the chosen installation now is GAME_PC_DIR; 1 when nothing was chosen; 2 when
// the choice could not be stored.
int install_setup_resolve_env(int setup_wanted, int install_dir_given);
// The remembered folder or the setup screen: the same results as above.
int install_setup_choose();

}  // namespace vd::native
