// The KERNEL32 host import table, assembled on first use from the row arrays of its
// families (handles and last error, process, synchronisation, memory, locale, TLS and time,
// and the file families when they exist). A family adds its array to kFamilies in
// kernel32.cpp; entry points nobody has written are simply absent (binding poisons them).
#pragma once

#include <cstddef>

#include "guest/host_imports.h"

namespace vd::native {
// The one table (g_table) and its row count. A name present twice is a host defect: the
// message, then abort.
const HostImport* kernel32_import_table(size_t* count);
}  // namespace vd::native
