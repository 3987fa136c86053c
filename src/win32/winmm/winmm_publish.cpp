// Publishes the WINMM host import table.
#include "guest/host_imports.h"
#include "win32/winmm/winmm.h"

void host_imports_register_winmm() {
  host_imports_register("WINMM.dll", vd::native::kWinmmImports, vd::native::kWinmmImportCount);
}
