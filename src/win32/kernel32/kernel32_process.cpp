// KERNEL32 modules, process, environment and system information.
#include "win32/kernel32/kernel32_process.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/overrides.h"
#include "cpu/cpu.h"
#include "guest/diag_dump.h"
#include "guest/guest_heap.h"
#include "guest/dll_boundary.h"
#include "guest/modules.h"
#include "guest/pe_loader.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"
#include "tarsel/platform.h"

namespace vd::native {
namespace {

// Answers the guest's module, process, environment and system information calls. A module handle
// is either the mapped base of a guest image or, for a DLL the host implements itself, a number
// derived from an index in g_sysmod. GetModuleHandleA and LoadLibraryA hand out both kinds and
// GetProcAddress turns them back into a DLL or image, so entries of g_sysmod must keep their
// index. The command line and environment blocks are built in guest memory on first use and
// returned again afterwards. Exception calls have no dispatcher behind them, so they dump
// diagnostics and stop.
constexpr int kSysModNameMax = 32;
constexpr int kMissingNamesMax = 8;
// Compared with a module's linked base, not with where it was mapped, so image_base finds the
// executable even if it was placed elsewhere.
constexpr uint32_t kExeLinkedBase = 0x400000;

// Names are compared whole and without regard to case, so they carry their extension here.
const char* const kHostDlls[] = {"KERNEL32.DLL", "USER32.DLL",  "GDI32.DLL",   "ADVAPI32.DLL",
                                 "MSVCRT.DLL",   "MSVCR71.DLL", "SHELL32.DLL", "OLE32.DLL"};

// Index i stands for the handle kSysModHandleBase + 0x1000 * i. Entries are added at the end and
// not moved or removed, because the guest keeps the handles.
char g_sysmod[kSysModMax][kSysModNameMax];
int g_nsysmod = 0;
// Names GetModuleHandleA has already reported as missing. The list just limits logging; the answer
// to the guest does not depend on it.
char g_missing[kMissingNamesMax][kSysModNameMax];
int g_nmissing = 0;

// Guest addresses of blocks built on first use; 0 means not built yet.
uint32_t g_cmdline_block = 0;
uint32_t g_env_block = 0;
uint32_t g_env_block_w = 0;
uint32_t g_ueh_filter = 0;
bool g_ueh_said = false;

void copy_name(char* dst, const char* src) {
  strncpy(dst, src, kSysModNameMax - 1);
  // strncpy writes no terminator when the source fills the buffer, so the last byte is set by
  // hand.
  dst[kSysModNameMax - 1] = 0;
}

// The name after its last '/' or '\'.
const char* leaf_name(const char* name) {
  const char* leaf = name;
  // Keeps the position after the latest separator of either kind; a name that ends in a separator
  // gives an empty string.
  for (const char* p = name; *p; ++p)
    if (*p == '/' || *p == '\\') leaf = p + 1;
  return leaf;
}

// The game executable's mapped base.
uint32_t image_base() {
  for (X86Module* m = x86_modules(); m; m = m->next)
    if (m->linked_base == kExeLinkedBase && m->base && *m->base) return *m->base;
  return 0;
}

// The g_sysmod entry of a host DLL (added when new and room is left), or -1.
int sysmod_index(const char* name, bool add) {
  // Looking the name up first gives a DLL the same handle each time it is asked for, whatever the
  // case of the letters.
  for (int i = 0; i < g_nsysmod; ++i)
    if (strcasecmp(g_sysmod[i], name) == 0) return i;
  // An unknown DLL and a full table both give -1, which callers treat as a module that is not
  // there.
  if (!add || !is_native_sysmod(name) || g_nsysmod >= kSysModMax) return -1;
  copy_name(g_sysmod[g_nsysmod], name);
  return g_nsysmod++;
}

// The guest string at address, or null for a null pointer.
std::string arg_string(uint32_t address, const char* what, size_t max = SIZE_MAX) {
  return address ? win_string(address, what, max) : std::string();
}

// Copies exactly with_nul bytes and adds no terminator, so the caller has to include it in the
// count or store it separately.
void write_text(uint32_t address, const char* text, size_t with_nul, const char* what) {
  win_copy_out(address, text, with_nul, what);
}

}  // namespace

// Looks a guest module up by leaf name, with or without its extension, and returns its mapped base
// or 0. The first module whose name matches decides, even if its base pointer is null.
uint32_t module_base_by_name(const char* name) {
  if (!name) return 0;
  const char* leaf = name;
  const char* back = strrchr(name, '\\');
  if (back) leaf = back + 1;
  else if (const char* slash = strrchr(name, '/')) leaf = slash + 1;
  char cut[128];
  strncpy(cut, leaf, sizeof cut - 1);
  cut[sizeof cut - 1] = 0;
  size_t n = strlen(cut);
  for (X86Module* m = x86_modules(); m; m = m->next) {
    if (!m->name) continue;
    // The second test accepts a name without extension: "abc" matches "abc.dll" because the
    // character after the first three is a dot, while "ab" does not. Reading name[n] stays in
    // bounds because the n characters before it have just matched.
    bool match = strcasecmp(m->name, cut) == 0 || (strncasecmp(m->name, cut, n) == 0 && m->name[n] == '.');
    if (match) return m->base ? *m->base : 0;
  }
  return 0;
}

// Returns 1 for a name in the fixed list, and otherwise asks the native module registry.
int is_native_sysmod(const char* name) {
  if (!name) return 0;
  for (const char* dll : kHostDlls)
    if (strcasecmp(dll, name) == 0) return 1;
  return x86_native_module_implemented(name) ? 1 : 0;
}

void k32_process_reset_for_tests() {
  memset(g_sysmod, 0, sizeof g_sysmod);
  g_nsysmod = 0;
  memset(g_missing, 0, sizeof g_missing);
  g_nmissing = 0;
  // Forgets the block addresses, so the next calls build new blocks from the current command line
  // and environment.
  g_cmdline_block = g_env_block = g_env_block_w = 0;
  g_ueh_filter = 0;
  g_ueh_said = false;
  vd::config::guest_environment_reset_for_tests();
}

}  // namespace vd::native

using namespace vd::native;

void imp_KERNEL32_GetModuleHandleA(X86pCpu* cpu) {
  uint32_t name_ptr = win_arg(cpu, 1);
  // A null name asks for the executable itself, as in Win32.
  if (name_ptr == 0) return win_ret(cpu, image_base(), 1);
  std::string full = win_string(name_ptr, "kernel32: GetModuleHandleA name");
  const char* name = leaf_name(full.c_str());
  // Mapped guest modules are asked before the host's own DLLs, so a module really present in the
  // guest wins over a host DLL of the same name.
  if (uint32_t base = module_base_by_name(name)) return win_ret(cpu, base, 1);
  int i = sysmod_index(name, true);
  if (i >= 0) return win_ret(cpu, kSysModHandleBase + 0x1000u * i, 1);
  bool known = false;
  // Stored names are cut to 31 characters, so the comparison stops there too; otherwise a longer
  // name would look new on each call.
  for (int k = 0; k < g_nmissing; ++k) known |= strncasecmp(g_missing[k], name, kSysModNameMax - 1) == 0;
  if (!known && g_nmissing < kMissingNamesMax) {
    copy_name(g_missing[g_nmissing++], name);
    vd_log_info("kernel32: GetModuleHandleA(\"%s\") -> NULL. That module is not in this address space.\n  This is "
                "Win32's own answer for a module that is not loaded, and callers check for it -- a handle here "
                "would\n  make GetProcAddress invent functions from a module that does not exist.\n",
                name);
  }
  win_ret(cpu, 0, 1);
}

// Resolves names in the same order as GetModuleHandleA, so both return the same handle for a
// module. Nothing is loaded here: a name that is neither mapped nor implemented by the host gets
// null, and so does a null name.
void imp_KERNEL32_LoadLibraryA(X86pCpu* cpu) {
  uint32_t name_ptr = win_arg(cpu, 1);
  std::string full = name_ptr ? win_string(name_ptr, "kernel32: LoadLibraryA name") : std::string("(null)");
  const char* name = leaf_name(full.c_str());
  if (name_ptr) {
    if (uint32_t base = module_base_by_name(name)) return win_ret(cpu, base, 1);
    int i = sysmod_index(name, true);
    if (i >= 0) return win_ret(cpu, kSysModHandleBase + 0x1000u * i, 1);
  }
  vd_log_warn("kernel32: LoadLibraryA(\"%s\") -> NULL. That module is not one of the guest modules this host has "
              "mapped, so it genuinely cannot be loaded.\n  This is Win32's own failure answer and callers must "
              "check it; a fake HANDLE is what would be dishonest, because GetProcAddress would then invent "
              "functions.\n  Whatever this module provides is NOT AVAILABLE to the game from here on.\n  Mapped "
              "modules are:",
              name_ptr ? name : "(null)");
  for (X86Module* m = x86_modules(); m; m = m->next) vd_log_warn(" %s", m->name ? m->name : "(unnamed)");
  win_ret(cpu, 0, 1);
}

void imp_KERNEL32_GetProcAddress(X86pCpu* cpu) {
  uint32_t module = win_arg(cpu, 1);
  uint32_t name_ptr = win_arg(cpu, 2);
  // Win32 passes an ordinal in place of the name pointer, recognisable by a zero high word. Such a
  // value must not be read as a string address.
  if (name_ptr >= 1 && name_ptr <= 0xFFFF) {
    vd_log_error("kernel32: GetProcAddress by ORDINAL (#%u) is not implemented; this layer resolves by name only\n",
                 name_ptr);
    win_stop();
  }
  if (name_ptr == 0) {
    g_last_error = kErrorProcNotFound;
    return win_ret(cpu, 0, 2);
  }
  std::string name = win_string(name_ptr, "kernel32: GetProcAddress name");
  // A host DLL handle has to lie in the handle range, sit on a 0x1000 boundary and have a
  // registered index. An offset of 0x3000 gives index 3, which is valid once four DLLs are
  // registered.
  if (module >= kSysModHandleBase && module <= 0xDFFFF && ((module - kSysModHandleBase) & 0xFFF) == 0 &&
      static_cast<int>((module - kSysModHandleBase) >> 12) < g_nsysmod) {
    const char* dll = g_sysmod[(module - kSysModHandleBase) >> 12];
    // An existing export address is preferred; the thunk is the second choice, and if both are 0
    // the guest gets null.
    uint32_t address = x86_native_export_addr(dll, name.c_str());
    if (!address) address = x86_native_thunk(dll, name.c_str());
    if (address) return win_ret(cpu, address, 2);
    vd_log_warn("kernel32: GetProcAddress(%s, \"%s\") -- this host does not implement that entry point, so NULL\n",
                dll, name.c_str());
    g_last_error = kErrorProcNotFound;
    return win_ret(cpu, 0, 2);
  }
  uint32_t rva = 0;
  // The export table is read just for a handle equal to the base of a listed module, so an
  // arbitrary number is not parsed as an image.
  for (X86Module* m = x86_modules(); m; m = m->next)
    if (m->base && *m->base == module && module != 0) rva = pe_export_rva(module, name.c_str());
  // The export lookup gives an offset from the image base, with 0 for not found: base 0x10000000
  // and offset 0x1230 give 0x10001230.
  if (rva) return win_ret(cpu, module + rva, 2);
  vd_log_warn("kernel32: GetProcAddress(0x%08x, \"%s\") -> not exported\n", module, name.c_str());
  g_last_error = kErrorProcNotFound;
  win_ret(cpu, 0, 2);
}

// Reports success and releases nothing; LoadLibraryA keeps no reference count that would have to
// go down.
void imp_KERNEL32_FreeLibrary(X86pCpu* cpu) { win_ret(cpu, 1, 1); }

void imp_KERNEL32_GetModuleFileNameA(X86pCpu* cpu) {
  uint32_t module = win_arg(cpu, 1);
  uint32_t buffer = win_arg(cpu, 2);
  uint32_t size = win_arg(cpu, 3);
  const char* file = nullptr;
  if (module == 0) {
    file = "Vordo.exe";
  } else {
    for (X86Module* m = x86_modules(); m && !file; m = m->next)
      if (m->base && *m->base == module) file = m->name;
  }
  if (!file) {
    vd_log_error("kernel32: GetModuleFileNameA(0x%08x) -- no mapped module has that base, so there is no name to "
                 "give\n",
                 module);
    g_last_error = kErrorInvalidHandle;
    return win_ret(cpu, 0, 3);
  }
  // The guest sees its modules in the root of drive C, with forward slashes in a module's name
  // turned into backslashes below.
  std::string path = std::string("C:\\") + file;
  for (char& c : path)
    if (c == '/') c = '\\';
  // Has to come before the truncating branch, where size - 1 would wrap for a size of 0.
  if (size == 0) return win_ret(cpu, 0, 3);
  const char* what = "kernel32: GetModuleFileNameA buffer";
  // Strictly less, to leave room for the terminator. A 12-character path with size 13 is written
  // whole and returns 12.
  if (path.size() < size) {
    write_text(buffer, path.c_str(), path.size() + 1, what);
    return win_ret(cpu, static_cast<uint32_t>(path.size()), 3);
  }
  // Truncated case: with size 12 the same path gives 11 characters and a NUL, and 12 is returned.
  // A result equal to the size tells the guest that the path was cut.
  write_text(buffer, path.c_str(), size - 1, what);
  win_store8(buffer + size - 1, 0, what);
  g_last_error = kErrorInsufficientBuffer;
  win_ret(cpu, size, 3);
}

void imp_KERNEL32_GetCommandLineA(X86pCpu* cpu) {
  if (!g_cmdline_block) {
    const char* line = guest_command_line();
    size_t n = strlen(line) + 1;
    uint32_t block = guest_malloc(static_cast<uint32_t>(n));
    // The address is stored only after the text has been copied. If the allocation fails it stays
    // 0, so the guest gets null and the next call tries again.
    if (block) {
      win_copy_out(block, line, n, "kernel32: GetCommandLineA block");
      g_cmdline_block = block;
    }
  }
  win_ret(cpu, g_cmdline_block, 0);
}

// The environment as one block of "NAME=value\0" strings and a final NUL, in bytes or in
// 16-bit units (each byte widened).
static uint32_t make_env_block(bool wide) {
  std::string flat;
  vd::config::guest_environment_visit(
      [](const char* entry, void* user) {
        std::string* out = static_cast<std::string*>(user);
        out->append(entry);
        out->push_back('\0');
      },
      &flat);
  // "A=1" and "B=2" become A=1, NUL, B=2, NUL and this last NUL: 9 bytes, or 18 in the wide form.
  flat.push_back('\0');
  if (flat.size() == 1) flat.push_back('\0');  // an empty block is still two NULs
  size_t unit = wide ? 2 : 1;
  uint32_t block = guest_malloc(static_cast<uint32_t>(flat.size() * unit));
  if (!block) return 0;
  if (!wide) {
    win_copy_out(block, flat.data(), flat.size(), "kernel32: GetEnvironmentStrings block");
  } else {
    std::vector<uint16_t> w(flat.begin(), flat.end());
    // The constructor above converts plain char, which may be signed, and would then turn byte
    // 0xE9 into 0xFFE9. Going through uint8_t gives 0x00E9.
    for (size_t i = 0; i < flat.size(); ++i) w[i] = static_cast<uint8_t>(flat[i]);
    win_copy_out(block, w.data(), w.size() * 2, "kernel32: GetEnvironmentStringsW block");
  }
  return block;
}

void imp_KERNEL32_GetEnvironmentStrings(X86pCpu* cpu) {
  // The block is a snapshot: SetEnvironmentVariableA does not rebuild it, and later calls return
  // this same address.
  if (!g_env_block) g_env_block = make_env_block(false);
  win_ret(cpu, g_env_block, 0);
}

void imp_KERNEL32_GetEnvironmentStringsW(X86pCpu* cpu) {
  if (!g_env_block_w) g_env_block_w = make_env_block(true);
  win_ret(cpu, g_env_block_w, 0);
}

// The block is shared by all callers and its address is kept for later calls, so freeing it here
// would leave that address pointing at freed memory. The same holds for the wide form.
void imp_KERNEL32_FreeEnvironmentStringsA(X86pCpu* cpu) { win_ret(cpu, 1, 1); }
void imp_KERNEL32_FreeEnvironmentStringsW(X86pCpu* cpu) { win_ret(cpu, 1, 1); }

void imp_KERNEL32_GetEnvironmentVariableA(X86pCpu* cpu) {
  constexpr uint32_t kErrorEnvvarNotFound = 203;
  std::string name = arg_string(win_arg(cpu, 1), "kernel32: GetEnvironmentVariableA name");
  uint32_t buffer = win_arg(cpu, 2);
  uint32_t size = win_arg(cpu, 3);
  const char* value = vd::config::guest_environment_get(name.c_str());
  if (!value) {
    g_last_error = kErrorEnvvarNotFound;
    return win_ret(cpu, 0, 3);
  }
  size_t n = strlen(value);
  // The value and its terminator must both fit. For "abc", size 4 writes 4 bytes and returns 3,
  // while size 3 writes nothing and returns 4, the size needed.
  if (n < size) {
    write_text(buffer, value, n + 1, "kernel32: GetEnvironmentVariableA buffer");
    return win_ret(cpu, static_cast<uint32_t>(n), 3);
  }
  win_ret(cpu, static_cast<uint32_t>(n + 1), 3);
}

void imp_KERNEL32_SetEnvironmentVariableA(X86pCpu* cpu) {
  uint32_t name_ptr = win_arg(cpu, 1);
  uint32_t value_ptr = win_arg(cpu, 2);
  std::string name = arg_string(name_ptr, "kernel32: SetEnvironmentVariableA name");
  std::string value = arg_string(value_ptr, "kernel32: SetEnvironmentVariableA value");
  // arg_string gives an empty string for a null pointer, so the raw pointers are tested instead. A
  // null value is passed on as nullptr and stays distinct from an empty one.
  if (!name_ptr || vd::config::guest_environment_set(name.c_str(), value_ptr ? value.c_str() : nullptr) != 0) {
    g_last_error = kErrorInvalidParameter;
    return win_ret(cpu, 0, 2);
  }
  vd_log_info("kernel32: SetEnvironmentVariableA(\"%s\") changed the guest environment; any environment BLOCK "
              "already handed to the guest still holds the old value.\n",
              name.c_str());
  win_ret(cpu, 1, 2);
}

void imp_KERNEL32_GetStartupInfoA(X86pCpu* cpu) {
  uint32_t info = win_arg(cpu, 1);
  const char* what = "kernel32: GetStartupInfoA structure";
  // The structure is cleared as a whole and then gets its own size in the first field; with the
  // flags at 0 none of the optional fields count as set.
  win_clear(info, 68, what);
  win_store32(info, 68, what);
  win_ret(cpu, 0, 1);
}

// Packs the version GetVersionExA reports: low byte 5, next byte 1, and 0x0A28, which is 2600, in
// the high half. The two have to change together.
void imp_KERNEL32_GetVersion(X86pCpu* cpu) { win_ret(cpu, 0x0A280105, 0); }

void imp_KERNEL32_GetVersionExA(X86pCpu* cpu) {
  uint32_t info = win_arg(cpu, 1);
  const char* what = "kernel32: GetVersionExA structure";
  // Writing starts at offset 4 because the first field is the structure size, which the caller
  // fills in. The zero byte at offset 20 makes the service pack text empty.
  win_store32(info + 4, 5, what);
  win_store32(info + 8, 1, what);
  win_store32(info + 12, 2600, what);
  win_store32(info + 16, 2, what);
  win_store8(info + 20, 0, what);
  win_ret(cpu, 1, 1);
}

void imp_KERNEL32_GetSystemInfo(X86pCpu* cpu) {
  uint32_t info = win_arg(cpu, 1);
  const char* what = "kernel32: GetSystemInfo structure";
  int host = vd_sysconf(2);
  // Held between 1 and 32 because the processor mask has 32 bits.
  uint32_t count = host < 1 ? 1u : host > 32 ? 32u : static_cast<uint32_t>(host);
  // 32 is handled apart since shifting a 32-bit value by 32 is undefined. A count of 8 gives 0xFF.
  uint32_t mask = count >= 32 ? 0xFFFFFFFFu : (1u << count) - 1;
  win_clear(info, 36, what);
  win_store32(info + 0, 0, what);
  win_store32(info + 4, 4096, what);
  // Has to agree with kAllocationGranularity, the alignment VirtualAlloc uses when it picks an
  // address.
  win_store32(info + 8, 0x10000, what);
  win_store32(info + 12, 0x34FFFFFF, what);
  win_store32(info + 16, mask, what);
  win_store32(info + 20, count, what);
  win_store32(info + 24, 586, what);
  win_store32(info + 28, 0x10000, what);
  win_store32(info + 32, 6, what);
  win_ret(cpu, 0, 1);
}

// Features numbered 0 to 10 are reported as present and higher ones as absent, without asking the
// host processor.
void imp_KERNEL32_IsProcessorFeaturePresent(X86pCpu* cpu) { win_ret(cpu, win_arg(cpu, 1) <= 10 ? 1 : 0, 1); }
void imp_KERNEL32_IsDebuggerPresent(X86pCpu* cpu) { win_ret(cpu, 0, 0); }

void imp_KERNEL32_GetSystemDirectoryA(X86pCpu* cpu) {
  static const char kDir[] = "C:\\Windows\\System32";
  uint32_t buffer = win_arg(cpu, 1);
  uint32_t size = win_arg(cpu, 2);
  // sizeof counts the terminator, so a buffer of 20 bytes or more receives the 19 characters and
  // the NUL, and 19 is returned.
  if (size >= sizeof kDir) write_text(buffer, kDir, sizeof kDir, "kernel32: GetSystemDirectoryA buffer");
  win_ret(cpu, sizeof kDir - 1, 2);
}

// The Win32 pseudo handle for the current process, -1; it is not an entry in a handle table.
void imp_KERNEL32_GetCurrentProcess(X86pCpu* cpu) { win_ret(cpu, 0xFFFFFFFFu, 0); }
void imp_KERNEL32_GetCurrentProcessId(X86pCpu* cpu) { win_ret(cpu, static_cast<uint32_t>(getpid()), 0); }

void imp_KERNEL32_ExitProcess(X86pCpu* cpu) {
  uint32_t code = win_arg(cpu, 1);
  uint32_t from = win_return_address(cpu);
  const char* module = nullptr;
  // Starts out as the raw return address, so the log still has a usable value if the lookup finds
  // no module.
  uint32_t linked = from;
  x86_guest_addr_of(from, &module, &linked);
  vd_log_info("\nkernel32: the guest called ExitProcess(%u) from 0x%08x (%s 0x%08x). It is QUITTING on purpose -- "
               "this is not a crash.\n",
               code, from, module ? module : "unmapped", linked);
  // Tested for presence only, so any value that is set, even "0", asks for the dump.
  if (vd::config::config_override_get(vd::config::ConfigOverride::VD_EXIT_RING)) {
    vd_log_info("  VD_EXIT_RING is set: the boundary ring follows, so what led to the decision can be read.\n");
    x86_diag_dump();
  } else {
    vd_log_info("  Set VD_EXIT_RING=1 to dump the boundary ring here and see what led to it.\n");
  }
  vd_process_exit(static_cast<int>(code));
}

void imp_KERNEL32_TerminateProcess(X86pCpu* cpu) {
  uint32_t code = win_arg(cpu, 2);
  vd_log_info("kernel32: TerminateProcess(exit code %u) -- guest code is killing the process.\n", code);
  vd_process_exit(static_cast<int>(code));
}

void imp_KERNEL32_RtlUnwind(X86pCpu* cpu) {
  vd_log_error("kernel32: RtlUnwind(target 0x%08x, code 0x%08x) -- SEH unwinding is NOT implemented. The CRT is "
               "unwinding out of an exception, and returning from here would resume in a frame it has already "
               "discarded.\n  This is a real exception in guest code, not a missing stub: find what threw.\n",
               win_arg(cpu, 1), win_arg(cpu, 2));
  // The dump runs before the stop. There is no win_ret here, as the guest must not resume in the
  // discarded frame.
  x86_diag_dump();
  win_stop();
}

void imp_KERNEL32_RaiseException(X86pCpu* cpu) {
  vd_log_error("kernel32: RaiseException(code 0x%08x, flags 0x%08x) -- guest code is RAISING an exception and this "
               "host has no SEH dispatcher to deliver it to.\n  Code 0xE06D7363 is a C++ throw; 0x80000003 is a "
               "breakpoint. Either way the guest decided something is wrong before this layer was involved.\n",
               win_arg(cpu, 1), win_arg(cpu, 2));
  x86_diag_dump();
  win_stop();
}

void imp_KERNEL32_DebugBreak(X86pCpu* cpu) {
  (void)cpu;
  vd_log_error("kernel32: DebugBreak -- guest code asked for a debugger. There is none, and continuing past a "
               "deliberate break would run code that expects to have been inspected.\n");
  x86_diag_dump();
  win_stop();
}

void imp_KERNEL32_SetUnhandledExceptionFilter(X86pCpu* cpu) {
  uint32_t filter = win_arg(cpu, 1);
  if (!g_ueh_said) {
    g_ueh_said = true;
    vd_log_warn("kernel32: SetUnhandledExceptionFilter(0x%08x) is recorded but will never be CALLED -- this host "
                "has no SEH dispatcher. A crash reports through vdnative's own handler instead.\n",
                filter);
  }
  // The previous filter is returned because guest code may save it and restore it later; the first
  // call returns 0.
  uint32_t previous = g_ueh_filter;
  g_ueh_filter = filter;
  win_ret(cpu, previous, 1);
}

void imp_KERNEL32_OutputDebugStringA(X86pCpu* cpu) {
  uint32_t text = win_arg(cpu, 1);
  std::string s = text ? win_string(text, "kernel32: OutputDebugStringA text", 4096) : std::string("(null)");
  // The guest's text is passed as an argument and not as the format, so percent signs in it are
  // printed as they are. A null pointer prints "(null)".
  vd_log_info("[guest] %s", s.c_str());
  win_ret(cpu, 0, 1);
}

// Ignores the message source and builds a short text from the error number, such as "Win32 error
// 5" for id 5. Even a ten-digit id gives 22 characters, so the 64-byte array is large enough.
void imp_KERNEL32_FormatMessageA(X86pCpu* cpu) {
  constexpr uint32_t kAllocateBuffer = 0x100;  // FORMAT_MESSAGE_ALLOCATE_BUFFER
  uint32_t flags = win_arg(cpu, 1);
  uint32_t id = win_arg(cpu, 3);
  uint32_t buffer = win_arg(cpu, 5);
  uint32_t size = win_arg(cpu, 6);
  char text[64];
  int n = snprintf(text, sizeof text, "Win32 error %u", id);
  const char* what = "kernel32: FormatMessageA buffer";
  if (buffer && (flags & kAllocateBuffer)) {
    // The buffer argument is where the address of a new block goes; LocalFree frees it.
    uint32_t block = guest_malloc(static_cast<uint32_t>(n + 1 > static_cast<int>(size) ? n + 1 : size));
    if (!block) {
      g_last_error = kErrorNotEnoughMemory;
      return win_ret(cpu, 0, 7);
    }
    win_copy_out(block, text, n + 1, what);
    win_store32(buffer, block, what);
    return win_ret(cpu, static_cast<uint32_t>(n), 7);
  }
  // The caller's own buffer must also hold the terminator. A null buffer or one that is too small
  // gets nothing written and returns 0.
  if (buffer && static_cast<uint32_t>(n) < size) {
    win_copy_out(buffer, text, n + 1, what);
    return win_ret(cpu, static_cast<uint32_t>(n), 7);
  }
  g_last_error = kErrorInsufficientBuffer;
  win_ret(cpu, 0, 7);
}

void imp_KERNEL32_lstrlenA(X86pCpu* cpu) {
  uint32_t text = win_arg(cpu, 1);
  // A null pointer counts as length 0, as in Win32.
  win_ret(cpu, text ? static_cast<uint32_t>(win_strlen(text, "kernel32: lstrlenA text")) : 0, 1);
}

namespace vd::native {
const HostImport kKernel32ProcessImports[] = {
    {"GetModuleHandleA", 0, imp_KERNEL32_GetModuleHandleA},
    {"LoadLibraryA", 0, imp_KERNEL32_LoadLibraryA},
    {"GetProcAddress", 0, imp_KERNEL32_GetProcAddress},
    {"FreeLibrary", 0, imp_KERNEL32_FreeLibrary},
    {"GetModuleFileNameA", 0, imp_KERNEL32_GetModuleFileNameA},
    {"GetCommandLineA", 0, imp_KERNEL32_GetCommandLineA},
    {"GetEnvironmentStrings", 0, imp_KERNEL32_GetEnvironmentStrings},
    {"GetEnvironmentStringsW", 0, imp_KERNEL32_GetEnvironmentStringsW},
    {"FreeEnvironmentStringsA", 0, imp_KERNEL32_FreeEnvironmentStringsA},
    {"FreeEnvironmentStringsW", 0, imp_KERNEL32_FreeEnvironmentStringsW},
    {"GetEnvironmentVariableA", 0, imp_KERNEL32_GetEnvironmentVariableA},
    {"SetEnvironmentVariableA", 0, imp_KERNEL32_SetEnvironmentVariableA},
    {"GetStartupInfoA", 0, imp_KERNEL32_GetStartupInfoA},
    {"GetVersion", 0, imp_KERNEL32_GetVersion},
    {"GetVersionExA", 0, imp_KERNEL32_GetVersionExA},
    {"GetSystemInfo", 0, imp_KERNEL32_GetSystemInfo},
    {"IsProcessorFeaturePresent", 0, imp_KERNEL32_IsProcessorFeaturePresent},
    {"IsDebuggerPresent", 0, imp_KERNEL32_IsDebuggerPresent},
    {"GetSystemDirectoryA", 0, imp_KERNEL32_GetSystemDirectoryA},
    {"GetCurrentProcess", 0, imp_KERNEL32_GetCurrentProcess},
    {"GetCurrentProcessId", 0, imp_KERNEL32_GetCurrentProcessId},
    {"ExitProcess", 0, imp_KERNEL32_ExitProcess},
    {"TerminateProcess", 0, imp_KERNEL32_TerminateProcess},
    {"RtlUnwind", 0, imp_KERNEL32_RtlUnwind},
    {"RaiseException", 0, imp_KERNEL32_RaiseException},
    {"DebugBreak", 0, imp_KERNEL32_DebugBreak},
    {"SetUnhandledExceptionFilter", 0, imp_KERNEL32_SetUnhandledExceptionFilter},
    {"OutputDebugStringA", 0, imp_KERNEL32_OutputDebugStringA},
    {"FormatMessageA", 0, imp_KERNEL32_FormatMessageA},
    {"lstrlenA", 0, imp_KERNEL32_lstrlenA},
};
const size_t kKernel32ProcessImportCount = sizeof kKernel32ProcessImports / sizeof kKernel32ProcessImports[0];
}  // namespace vd::native

void imp_KERNEL32_DisableThreadLibraryCalls(X86pCpu* cpu) { win_ret(cpu, 1, 1); }

// The qualified names need the declarations in the header. The count below is written by hand, so
// it has to change along with the entries.
const HostImport vd::native::kKernel32LibraryCallImports[] = {
    {"DisableThreadLibraryCalls", 0, imp_KERNEL32_DisableThreadLibraryCalls},
};
const size_t vd::native::kKernel32LibraryCallImportCount = 1;
