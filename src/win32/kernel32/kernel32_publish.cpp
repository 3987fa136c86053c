// Publishes the KERNEL32 host import table.
#include "guest/host_imports.h"
#include "win32/kernel32/kernel32.h"

void host_imports_register_kernel32() {
  size_t count = 0;
  const HostImport* table = vd::native::kernel32_import_table(&count);
  host_imports_register("KERNEL32.dll", table, count);
}
