// Publishes the WINMM host import table.
#include "native/host_imports.h"
#include "native/winmm.h"

void host_imports_register_winmm() {
  host_imports_register("WINMM.dll", vd::native::kWinmmImports, vd::native::kWinmmImportCount);
}
