// The save directory: where the game's saves, the host's autosaves, the registry file and
// the player's settings live.
#pragma once

namespace vd::native {

// Decided on the first call and kept for the run: VD_SAVE_DIR when set and not empty
// (created with its missing parents), else the user data directory (created when missing).
// Never null; the empty text when the directory cannot be made (logged once).
const char* save_dir();

}  // namespace vd::native
