// ole32: COM initialisation succeeds; CoCreateInstance has no class registry behind it and
// answers REGDB_E_CLASSNOTREG, which is true.
#include "win32/ole32/ole32.h"

#include "cpu/cpu.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"

namespace {
// The entry points answer with fixed results and keep no COM state, so they may be called in any
// order. The one thing remembered is whether the refused class has been logged, which limits the
// warning to the first request with a CLSID.
WinOnce g_create_line;
}

// The last argument of win_ret matches the function's own argument count. These are stdcall
// functions, which remove their arguments themselves, so a wrong count would leave the guest's
// stack off balance.
void imp_ole32_CoInitialize(X86pCpu* cpu) { win_ret(cpu, 0, 1); }
void imp_ole32_CoInitializeEx(X86pCpu* cpu) { win_ret(cpu, 0, 2); }
void imp_ole32_CoUninitialize(X86pCpu* cpu) { win_ret(cpu, 0, 0); }

void imp_ole32_CoCreateInstance(X86pCpu* cpu) {
  uint32_t clsid = win_arg(cpu, 1), ppv = win_arg(cpu, 5);
  // The null test comes first, so a call without a CLSID does not use up the single warning.
  if (clsid != 0 && g_create_line.first()) {
    uint8_t g[16];
    win_copy_in(g, clsid, 16, "CoCreateInstance (rclsid)");
    // The first three GUID fields are stored little-endian: bytes 78 56 34 12 print as 12345678.
    // The last eight are plain bytes, printed in memory order.
    uint32_t data1 = uint32_t(g[0]) | uint32_t(g[1]) << 8 | uint32_t(g[2]) << 16 | uint32_t(g[3]) << 24;
    uint32_t data2 = uint32_t(g[4]) | uint32_t(g[5]) << 8;
    uint32_t data3 = uint32_t(g[6]) | uint32_t(g[7]) << 8;
    tarsel_log_warn("vd",
                    "ole32: CoCreateInstance for CLSID {%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}\n  There "
                    "is no COM registry here and nothing implements it, so this returns REGDB_E_CLASSNOTREG -- which "
                    "is true.\n  The caller checks the HRESULT and skips the feature; returning S_OK with an invented "
                    "interface pointer would make it call through a vtable that does not exist.\n",
                    data1, data2, data3, g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  }
  // The out pointer is cleared on failure, as COM requires, so a caller that tests the pointer
  // instead of the result also sees that there is no object.
  if (ppv != 0) win_store32(ppv, 0, "CoCreateInstance (ppv)");
  win_ret(cpu, kRegdbEClassNotReg, 5);
}

namespace {
// One name makes both the exported string and the function, so the two cannot drift apart.
#define VD_ROW(name) {#name, 0, imp_ole32_##name}
const HostImport g_table[] = {VD_ROW(CoInitialize), VD_ROW(CoInitializeEx), VD_ROW(CoUninitialize),
                              VD_ROW(CoCreateInstance)};
#undef VD_ROW
}  // namespace

const HostImport* vd::native::ole32_import_table(size_t* count) {
  if (count) *count = sizeof g_table / sizeof g_table[0];
  return g_table;
}

void vd::native::ole32_reset_for_tests() { g_create_line = WinOnce{}; }

// The publisher of ole32.
void host_imports_register_ole32() {
  size_t n = 0;
  const HostImport* t = vd::native::ole32_import_table(&n);
  host_imports_register("ole32.dll", t, n);
}
