// The boot's direct continue. The exact save load it needs is not built yet, so the boot
// answers "refused" and opens the main menu instead.
#include "game/boot_modes.h"

bool vd::native::continue_boot_dispatch(X86pCpu*) { return false; }
