// SHELL32: the one entry point the game takes from it, SHGetFolderPathA, published as a
// native export. The per-user data folders are all the save drive "S:", which the path
// layer maps onto the save directory.
#include "cpu/cpu.h"
#include "win32/paths/guest_paths.h"
#include "guest/dll_boundary.h"
#include "config/save_dir.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"

namespace {

inline constexpr uint32_t kSOk = 0;
inline constexpr uint32_t kEFail = 0x80004005u;

// The folder ids (low 8 bits) answered with the save drive.
struct Folder {
  uint32_t id;
  const char* name;
};
constexpr Folder kSaveFolders[] = {
    {0x05, "PERSONAL"},
    {0x1A, "APPDATA"},
    {0x1C, "LOCAL_APPDATA"},
    {0x23, "COMMON_APPDATA"},
};

bool g_asked = false;

}  // namespace

void imp_SHELL32_SHGetFolderPathA(X86pCpu* cpu) {
  uint32_t folder = win_arg(cpu, 2);
  uint32_t buffer = win_arg(cpu, 5);
  g_asked = true;
  const char* dir = vd::native::save_dir();
  if (buffer == 0) return win_ret(cpu, kEFail, 5);
  bool known = false;
  for (const Folder& f : kSaveFolders) known = known || f.id == (folder & 0xFF);
  if (!known) {
    vd_log_warn("shell32: SHGetFolderPathA(CSIDL 0x%x) -- this host only answers the per-user data folders (5 "
                "PERSONAL, 0x1a APPDATA, 0x1c LOCAL_APPDATA, 0x23 COMMON_APPDATA).\n  Anything else means "
                "something specific and would be written to, so it gets E_FAIL rather than a plausible directory.\n",
                folder);
    win_store8(buffer, 0, "SHGetFolderPathA path");
    return win_ret(cpu, kEFail, 5);
  }
  if (!*dir) {
    win_store8(buffer, 0, "SHGetFolderPathA path");
    return win_ret(cpu, kEFail, 5);
  }
  win_copy_out(buffer, "S:", 3, "SHGetFolderPathA path");
  win_ret(cpu, kSOk, 5);
}

void shell32_install() { x86_native_export("SHELL32.DLL", "SHGetFolderPathA", imp_SHELL32_SHGetFolderPathA); }

void shell32_report() {
  if (!g_asked) {
    vd_log_info("  shell32: SHGetFolderPathA was never called, so no save directory was ever asked for.\n");
    return;
  }
  const char* dir = vd::native::save_dir();
  if (*dir)
    vd_log_info("  shell32: saves go to \"%s\", which the guest sees as %c:\\\n", dir, 'S');
  else
    vd_log_info("  shell32: the save directory could NOT be created; the game was told it has nowhere to save.\n");
}
