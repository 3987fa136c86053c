// The KERNEL32 host import table.
#include "win32/kernel32/kernel32.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "win32/kernel32/kernel32_files.h"
#include "win32/kernel32/kernel32_handles.h"
#include "win32/kernel32/kernel32_locale.h"
#include "win32/kernel32/kernel32_memory.h"
#include "win32/kernel32/kernel32_process.h"
#include "win32/kernel32/kernel32_sync.h"
#include "win32/kernel32/kernel32_tls.h"
#include "tarsel/log.h"

namespace vd::native {
namespace {

// Joins the row arrays of the KERNEL32 families into one flat table. The first call of
// kernel32_import_table runs build through g_built, which appends the rows to g_table in the order
// of kFamilies; later calls only hand out the finished vector. Nothing changes g_table after that,
// so the returned pointer stays valid.
struct Family {
  const HostImport* rows;
  // A pointer, because the counts are constants defined with their arrays elsewhere; build reads
  // the value through it.
  const size_t* count;
};

// One line per family.
const Family kFamilies[] = {
    {kKernel32HandleImports, &kKernel32HandleImportCount},
    {kKernel32ProcessImports, &kKernel32ProcessImportCount},
    {kKernel32SyncImports, &kKernel32SyncImportCount},
    {kKernel32MemoryImports, &kKernel32MemoryImportCount},
    {kKernel32LocaleImports, &kKernel32LocaleImportCount},
    {kKernel32TlsImports, &kKernel32TlsImportCount},
    {kKernel32FileImports, &kKernel32FileImportCount},
    {kKernel32LibraryCallImports, &kKernel32LibraryCallImportCount},
};

std::vector<HostImport> g_table;
std::once_flag g_built;

void build() {
  for (const Family& f : kFamilies)
    for (size_t i = 0; i < *f.count; ++i) {
      // Each new row is compared with all rows already taken, so a clash within one family is
      // caught as well as one between two.
      for (const HostImport& e : g_table) {
        if (strcmp(e.name, f.rows[i].name) == 0) {
          vd_log_error("kernel32: the host import table has %s twice; one entry point has one row.\n", e.name);
          abort();
        }
      }
      g_table.push_back(f.rows[i]);
    }
}

}  // namespace

const HostImport* kernel32_import_table(size_t* count) {
  std::call_once(g_built, build);
  if (count) *count = g_table.size();
  return g_table.data();
}

}  // namespace vd::native
