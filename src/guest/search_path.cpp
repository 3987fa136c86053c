// The engine's file search path: the engine's file layer (qvFile) takes its search path
// from the Windows registry when it starts. This override lets the engine's own routine run
// and then points the search path at the virtual install root "C:\" that the host's path
// mapping answers, and checks that the engine kept it. An engine that cannot be configured
// stops the run, since every later file access would go astray.
#include "guest/search_path.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/boundary.h"
#include "guest/guest_call.h"
#include "guest/guest_heap.h"
#include "guest/modules.h"
#include "guest/win_entry.h"
#include "guest/write_watch.h"
#include "tarsel/log.h"

const char g_install_drive[] = "C:\\";

namespace {

constexpr char kCore[] = "libQVCore.dll";

[[noreturn]] void fail(const char* reason) {
  vd_log_error("ENGINE FILES: cannot configure search path: %s\n", reason);
  win_stop();
}

// Calls a cdecl engine function on a copy of the record; the copy's EAX.
uint32_t call_on_copy(const X86pCpu* cpu, uint32_t fn, const uint32_t* arg) {
  X86pCpu copy = *cpu;
  if (arg) {
    copy.esp -= 4;
    vd_write_watch_store_check(copy.esp, *arg);
    if (!guest_memory_try_write(copy.esp, arg, 4)) fail("the guest stack is not writable");
  }
  x86_guest_call_args(&copy, fn, 0);
  return copy.eax;
}

}  // namespace

void vd_override_set_search_path_from_registry(X86pCpu* cpu) {
  if (!cpu) fail("no guest context for file-path setup");
  x86_guest_body(cpu, kCore, kSearchPathFromRegistry);
  vd::native::search_path_configure(cpu);
}

namespace vd::native {

void search_path_configure(const X86pCpu* cpu) {
  if (!cpu) fail("no guest context for file-path setup");
  X86Module* core = nullptr;
  for (X86Module* m = x86_modules(); m; m = m->next)
    if (strcasecmp(m->name, kCore) == 0) {
      core = m;
      break;
    }
  if (!core) fail("libQVCore is not linked");
  uint32_t base = *core->base;
  if (base == 0 || core->linked_base != kSearchPathLinkedBase) fail("libQVCore is not mapped at a valid base");
  uint32_t setter = base + kSearchPathSetterOffset;
  uint32_t getter = base + kSearchPathGetterOffset;
  if (core->image_size < kSearchPathSetterOffset + 1 || core->image_size < kSearchPathGetterOffset + 1 ||
      !guest_memory_is_readable(setter, 1) || !guest_memory_is_readable(getter, 1))
    fail("the libQVCore file-search entry point is outside the mapped image -- this is not the build it was "
         "measured on");
  uint32_t block = guest_malloc(sizeof g_install_drive);
  if (block == 0 || !guest_memory_try_write(block, g_install_drive, sizeof g_install_drive))
    fail("no guest memory for the install search path");
  call_on_copy(cpu, setter, &block);
  guest_free(block);
  uint32_t kept = call_on_copy(cpu, getter, nullptr);
  char text[sizeof g_install_drive] = {};
  if (kept != 0 && guest_memory_try_read(kept, text, sizeof text) && memcmp(text, g_install_drive, sizeof text) == 0) {
    char line[64];
    snprintf(line, sizeof line, "qvFile search path is %s", g_install_drive);
    vd_log_info("ENGINE FILES: %s\n", line);
    return;
  }
  fail("qvFile did not retain the virtual install search path");
}

}  // namespace vd::native

// Registered before main, like every override of the game's routines.
static const int vd_engine_file_path_register_override =
    x86_register_override(kCore, kSearchPathFromRegistry, vd_override_set_search_path_from_registry);
