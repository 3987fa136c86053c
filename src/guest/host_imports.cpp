// Host import tables: the published-surface registry and the twelve publishers.
#include "guest/host_imports.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "tarsel/log.h"

namespace {

struct Surface {
  const char* dll;
  const HostImport* table;
  size_t count;
};

Surface g_surface[kHostImportSurfaceMax];
int g_nsurface = 0;

}  // namespace

int host_imports_register(const char* dll, const HostImport* table, size_t count) {
  if (!dll || !table || count == 0) {
    vd_log_error("host_imports_register: refusing an empty surface (dll=%s tab=%p n=%zu)\n",
                 dll ? dll : "(null)", static_cast<const void*>(table), count);
    abort();
  }
  for (int i = 0; i < g_nsurface; ++i) {
    if (strcasecmp(g_surface[i].dll, dll) == 0) {
      vd_log_error("host_imports_register: %s is already published; one DLL has one table.\n", dll);
      abort();
    }
  }
  if (g_nsurface == kHostImportSurfaceMax) {
    vd_log_error("host_imports_register: the %d-surface table is full; %s cannot be published. Raise "
                 "SURFACE_MAX.\n",
                 kHostImportSurfaceMax, dll);
    abort();
  }
  g_surface[g_nsurface++] = {dll, table, count};
  return g_nsurface;
}

const HostImport* host_import_find(const char* dll, const char* name, uint32_t ordinal,
                                   const char** dll_out) {
  if (dll_out) *dll_out = nullptr;
  if (!dll) return nullptr;
  for (int i = 0; i < g_nsurface; ++i) {
    const Surface& s = g_surface[i];
    if (strcasecmp(s.dll, dll) != 0) continue;
    if (dll_out) *dll_out = s.dll;
    for (size_t k = 0; k < s.count; ++k) {
      const HostImport& e = s.table[k];
      if (name) {
        if (e.ordinal == 0 && e.name && strcmp(e.name, name) == 0) return &e;
      } else if (e.ordinal != 0 && e.ordinal == ordinal) {
        return &e;
      }
    }
    return nullptr;
  }
  return nullptr;
}

void host_imports_report(uint32_t* tables_out, uint32_t* entries_out) {
  uint32_t entries = 0;
  for (int i = 0; i < g_nsurface; ++i) entries += static_cast<uint32_t>(g_surface[i].count);
  if (tables_out) *tables_out = static_cast<uint32_t>(g_nsurface);
  if (entries_out) *entries_out = entries;
}

void vd::native::host_imports_clear_for_tests() {
  memset(g_surface, 0, sizeof g_surface);
  g_nsurface = 0;
}

// The twelve publishers. A DLL's publisher lives beside its rows, in the file of the DLL
// that answers them (KERNEL32, USER32, GDI32, ADVAPI32, WINMM, MSVCR71, MSVCRT, ole32 and
// WS2_32 have theirs; DINPUT and DINPUT8 are in src/input). For a DLL whose rows are not
// written yet a weak default in pending/ stands in and publishes nothing. A weak default is
// never replaced by a definition that nothing else pulls out of the library, so a DLL that
// gets its publisher must also lose its default (a test names the one that was forgotten).


void host_imports_register_all() {
  host_imports_register_d3d8();
  host_imports_register_kernel32();
  host_imports_register_user32();
  host_imports_register_gdi32();
  host_imports_register_advapi32();
  host_imports_register_winmm();
  host_imports_register_msvcr71();
  host_imports_register_msvcrt();
  host_imports_register_ole32();
  host_imports_register_ws2_32();
  host_imports_register_dinput8();
  host_imports_register_dinput();
}
