// The MSVCR71 and MSVCRT host import tables: every family's rows concatenated, in family
// order, on first publication. MSVCRT carries only the rows that have an alias.
#include <vector>

#include "win32/msvcrt/crt_files.h"
#include "win32/msvcrt/crt_stdio.h"
#include "guest/host_imports.h"
#include "win32/msvcrt/msvcr71.h"

namespace {

// Rows from separate families are joined into one flat table per DLL, which is then handed to the
// import registry. build walks the families and picks one of the two entry points in each row; the
// accessors keep its result in a function-local static, so it is built once and the returned
// pointer stays valid. A family's count is held by address and read only while building.
// Registration goes through the accessors, so either may be called first.
struct CrtFamily {
  const CrtImport* rows;
  const size_t* count;
};

// A family written later adds its row array here.
const CrtFamily kCrtFamilies[] = {
    {vd::native::kMsvcrtStartupImports, &vd::native::kMsvcrtStartupImportCount},
    {vd::native::kMsvcrtFileImports, &vd::native::kMsvcrtFileImportCount},
    {vd::native::kMsvcrtHeapImports, &vd::native::kMsvcrtHeapImportCount},
    {vd::native::kMsvcrtStringImports, &vd::native::kMsvcrtStringImportCount},
    {vd::native::kMsvcrtStdioImports, &vd::native::kMsvcrtStdioImportCount},
    {vd::native::kMsvcrtMathImports, &vd::native::kMsvcrtMathImportCount},
    {vd::native::kMsvcrtSetjmpImports, &vd::native::kMsvcrtSetjmpImportCount},
    {vd::native::kMsvcrtRttiImports, &vd::native::kMsvcrtRttiImportCount},
};

std::vector<HostImport> build(bool msvcrt) {
  std::vector<HostImport> table;
  for (const CrtFamily& f : kCrtFamilies) {
    for (size_t i = 0; i < *f.count; ++i) {
      const CrtImport& r = f.rows[i];
      if (msvcrt) {
        // A row such as "toupper", with no MSVCRT entry point, is left out here, because a null
        // function must not be published.
        if (r.msvcrt) table.push_back({r.name, 0, r.msvcrt});
      } else {
        table.push_back({r.name, 0, r.msvcr71});
      }
    }
  }
  return table;
}

}  // namespace

const HostImport* vd::native::msvcr71_import_table(size_t* count) {
  // The vector is const and lives as long as the process, so callers may keep the pointer; count
  // may be null.
  static const std::vector<HostImport> table = build(false);
  if (count) *count = table.size();
  return table.data();
}

const HostImport* vd::native::msvcrt_import_table(size_t* count) {
  static const std::vector<HostImport> table = build(true);
  if (count) *count = table.size();
  return table.data();
}

void host_imports_register_msvcr71() {
  size_t n = 0;
  const HostImport* t = vd::native::msvcr71_import_table(&n);
  if (n) host_imports_register("MSVCR71.dll", t, n);
}

void host_imports_register_msvcrt() {
  size_t n = 0;
  const HostImport* t = vd::native::msvcrt_import_table(&n);
  if (n) host_imports_register("MSVCRT.dll", t, n);
}
