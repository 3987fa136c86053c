// Runtime library: data exports, the lazily made guest variables, start-up, process and
// exit entry points, and the refusal every unimplemented case ends in.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "config/overrides.h"
#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/boundary.h"
#include "guest/diag_dump.h"
#include "guest/guest_heap.h"
#include "win32/kernel32/kernel32_process.h"
#include "guest/modules.h"
#include "win32/msvcrt/msvcr71.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"
#include "tarsel/platform.h"

// Answers the guest runtime's start-up, environment, thread and exit calls. Runtime variables are
// made on the guest heap at first use and then kept, so the guest keeps seeing one address for
// each. Data exports also need a page given beforehand through x86_native_data_arena, since
// data_word answers 0 without it. Initialiser tables are run through crt_guest_call, which tests
// can redirect, and the exit and fatal entry points log what happened and end the process.
uint32_t g_iob = 0;

namespace {

constexpr uint32_t kIobBytes = 96;
constexpr uint32_t kOnexitInitialCapacity = 64;
constexpr uint32_t kCreateSuspended = 0x4;
constexpr char kMainArgsProgram[] = "Vordo.exe";
// The __getmainargs block: the program name, then (4-aligned) argv = {name, 0}.
constexpr uint32_t kMainArgsArgvOffset = 12;
// The eight bytes are the two argv words, which makes the block 20 bytes.
constexpr uint32_t kMainArgsBytes = kMainArgsArgvOffset + 8;

// Guest address, size and used bytes of the page that data_word hands out from front to back.
// Words are not given back one by one.
uint32_t g_data_page = 0;
uint32_t g_data_size = 0;
uint32_t g_data_used = 0;

// Guest addresses of blocks made on demand, where 0 means not made yet.
uint32_t g_mainargs = 0;
uint32_t g_errno_cell = 0;
uint32_t g_fmode_cell = 0;
uint32_t g_commode_cell = 0;
uint32_t g_locale_name = 0;

uint32_t* g_onexit = nullptr;
uint32_t g_onexit_count = 0;
uint32_t g_onexit_cap = 0;

// When set, replaces the real guest call, so tests can watch _initterm without running guest code.
vd::native::CrtGuestCaller g_guest_caller = nullptr;

bool is_crt_dll(const char* dll) {
  return dll && (strcasecmp(dll, "MSVCRT.dll") == 0 || strcasecmp(dll, "MSVCR71.dll") == 0);
}

// A zeroed guest heap cell of `bytes`, made once; 0 when the heap has no room.
uint32_t lazy_cell(uint32_t* cell, uint32_t bytes) {
  // A failed allocation leaves the cell at 0, so the next call tries again.
  if (*cell == 0) {
    uint32_t a = guest_malloc(bytes);
    if (a != 0) win_clear(a, bytes, "crt: runtime variable");
    *cell = a;
  }
  return *cell;
}

// The next 4-byte word of the data page, holding value; 0 when the page is full.
uint32_t data_word(uint32_t value) {
  // Only whole words are given out: a page of 10 bytes yields two and then 0.
  if (g_data_page == 0 || g_data_used + 4 > g_data_size) return 0;
  uint32_t a = g_data_page + g_data_used;
  g_data_used += 4;
  win_store32(a, value, "crt: native data page");
  return a;
}

// Builds the block once. The name and its terminator take bytes 0-9, argv[0] at offset 12 points
// back to the block's start, and the zero word at offset 16 ends argv.
uint32_t mainargs_block() {
  if (g_mainargs == 0) {
    uint32_t a = guest_malloc(kMainArgsBytes);
    if (a == 0) return 0;
    win_clear(a, kMainArgsBytes, "crt: __getmainargs block");
    win_copy_out(a, kMainArgsProgram, sizeof kMainArgsProgram, "crt: __getmainargs block");
    win_store32(a + kMainArgsArgvOffset, a, "crt: __getmainargs argv");
    win_store32(a + kMainArgsArgvOffset + 4, 0, "crt: __getmainargs argv");
    // Published only after the block is complete, so a failed allocation is retried on the next
    // call.
    g_mainargs = a;
  }
  return g_mainargs;
}

[[noreturn]] void exit_report(X86pCpu* cpu, const char* name) {
  uint32_t status = win_arg(cpu, 1);
  uint32_t caller = win_return_address(cpu);
  const char* module = nullptr;
  // Starts as the caller's own address, so the message still has something to print when the
  // lookup fails.
  uint32_t linked = caller;
  if (!x86_guest_addr_of(caller, &module, &linked)) module = "unmapped";
  vd_log_info("\nmsvcr71: the guest called %s(%u) from 0x%08x (%s 0x%08x). It is QUITTING on purpose -- this is "
              "not a crash.\n",
              name, status, caller, module ? module : "unmapped", linked);
  if (vd::config::config_override_get(vd::config::ConfigOverride::VD_EXIT_RING))
    x86_diag_dump();
  else
    vd_log_info("  Set VD_EXIT_RING=1 to dump the boundary ring here and see what led to it.\n");
  fflush(stdout);
  vd_process_exit(static_cast<int>(status));
}

}  // namespace

// --- Data page and data exports ---

void x86_native_data_arena(uint32_t address, uint32_t size) {
  // Handing over a page restarts allocation at its beginning. Giving the same page again would
  // reuse words that earlier exports already point to.
  g_data_page = address;
  g_data_size = size;
  g_data_used = 0;
}

// Stops the run when the heap is full, so callers never receive 0.
uint32_t vd::native::crt_iob() {
  if (g_iob == 0) {
    uint32_t a = guest_malloc(kIobBytes);
    if (a == 0) {
      vd_log_error("crt: could not allocate _iob on the guest heap\n");
      win_stop();
    }
    win_clear(a, kIobBytes, "crt: _iob");
    g_iob = a;
  }
  return g_iob;
}

// Returns the guest address of a data export, or 0 for a DLL or symbol not handled here. DLL names
// compare without regard to case, symbols exactly. Each _adjust_fdiv or _acmdln request takes a
// new word from the page.
uint32_t x86_native_data_export(const char* dll, const char* symbol) {
  if (!is_crt_dll(dll) || !symbol) return 0;
  if (strcmp(symbol, "_iob") == 0) return vd::native::crt_iob();
  if (strcmp(symbol, "_adjust_fdiv") == 0) return data_word(0);
  if (strcmp(symbol, "_acmdln") == 0) {
    // Tested before guest_malloc, so a missing or full page does not cost a heap block that
    // nothing would point to.
    if (g_data_page == 0 || g_data_used + 4 > g_data_size) return 0;
    // _acmdln is a pointer variable, so the exported word holds the address of this text, a single
    // terminator standing for an empty command line.
    uint32_t text = guest_malloc(1);
    if (text != 0) win_store8(text, 0, "crt: _acmdln text");
    return data_word(text);
  }
  return 0;
}

void crt_unimpl(const char* name, const char* reason) {
  vd_log_error("crt: MSVCR71!%s is not implemented natively.\n  %s\n", name, reason);
  win_stop();
}

// --- Guest calls ---

void vd::native::crt_guest_call(X86pCpu* cpu, uint32_t target, uint32_t arg_bytes) {
  // The one route by which this code enters guest functions, so a test caller set through the hook
  // sees each such call.
  if (g_guest_caller)
    g_guest_caller(cpu, target, arg_bytes);
  else
    x86_guest_call_args(cpu, target, arg_bytes);
}

void vd::native::crt_set_guest_caller_for_tests(CrtGuestCaller caller) { g_guest_caller = caller; }

// Returns the state to that before first use. The list behind g_onexit is host memory and is
// freed, while guest blocks are merely forgotten.
void vd::native::crt_startup_reset_for_tests() {
  g_iob = 0;
  g_data_page = g_data_size = g_data_used = 0;
  g_mainargs = g_errno_cell = g_fmode_cell = g_commode_cell = g_locale_name = 0;
  free(g_onexit);
  g_onexit = nullptr;
  g_onexit_count = g_onexit_cap = 0;
}

// --- Start-up and process ---

void imp_MSVCR71___set_app_type(X86pCpu* cpu) { win_ret_cdecl(cpu, 0); }
void imp_MSVCR71___setusermatherr(X86pCpu* cpu) { win_ret_cdecl(cpu, 0); }

void imp_MSVCR71___getmainargs(X86pCpu* cpu) {
  uint32_t argc_p = win_arg(cpu, 1), argv_p = win_arg(cpu, 2), envp_p = win_arg(cpu, 3);
  uint32_t block = mainargs_block();
  uint32_t argv = block ? block + kMainArgsArgvOffset : 0;
  if (argc_p) win_store32(argc_p, 1, "__getmainargs(argc)");
  if (argv_p) win_store32(argv_p, argv, "__getmainargs(argv)");
  // Points at the zero word that ends argv, which reads as an empty environment. With the block at
  // 0x5000, argv is 0x500C and envp is 0x5010.
  if (envp_p) win_store32(envp_p, argv ? argv + 4 : 0, "__getmainargs(envp)");
  win_ret_cdecl(cpu, 0);
}

// Calls the functions of a guest table from begin up to end, in order, skipping null entries. Both
// bounds are read before the first call, so nothing a callee does to the stack can change them.
void imp_MSVCR71__initterm(X86pCpu* cpu) {
  uint32_t begin = win_arg(cpu, 1), end = win_arg(cpu, 2);
  // Demanding four remaining bytes ignores a partial last entry: from 0x1000 to 0x100A, entries at
  // 0x1000 and 0x1004 are read and the last two bytes are not. It also keeps `at` from stepping
  // past end and wrapping.
  for (uint32_t at = begin; at < end && end - at >= 4; at += 4) {
    uint32_t fn = win_load32(at, "_initterm(table)");
    if (fn != 0) vd::native::crt_guest_call(cpu, fn, 0);
  }
  win_ret_cdecl(cpu, 0);
}

// This and the next two return the address of a variable, not its value. The cells start as zero.
void imp_MSVCR71___p__commode(X86pCpu* cpu) { win_ret_cdecl(cpu, lazy_cell(&g_commode_cell, 4)); }
void imp_MSVCR71___p__fmode(X86pCpu* cpu) { win_ret_cdecl(cpu, lazy_cell(&g_fmode_cell, 4)); }
void imp_MSVCR71__errno(X86pCpu* cpu) { win_ret_cdecl(cpu, lazy_cell(&g_errno_cell, 4)); }

void imp_MSVCR71_setlocale(X86pCpu* cpu) {
  // The arguments are not examined: every call answers the same "C" string, whose two bytes
  // include the terminator.
  if (g_locale_name == 0) {
    uint32_t a = guest_malloc(2);
    if (a != 0) win_copy_out(a, "C", 2, "setlocale");
    g_locale_name = a;
  }
  win_ret_cdecl(cpu, g_locale_name);
}

void imp_MSVCR71_getenv(X86pCpu* cpu) {
  uint32_t name_p = win_arg(cpu, 1);
  uint32_t result = 0;
  if (name_p != 0) {
    std::string name = win_string(name_p, "getenv(name)");
    // The guest has one environment of its own, shared with KERNEL32.
    const char* value = vd::config::guest_environment_get(name.c_str());
    if (value) {
      size_t n = strlen(value);
      // Keeps n + 1 within 32 bits, so a huge length cannot wrap into a tiny allocation.
      if (n < 0xFFFFFFF0u) {
        // The guest cannot follow a host pointer, so the value is copied into guest memory. An
        // unset name or a failed allocation answers 0.
        result = guest_malloc(static_cast<uint32_t>(n + 1));
        if (result != 0) win_copy_out(result, value, n + 1, "getenv(copy)");
      }
    }
  }
  win_ret_cdecl(cpu, result);
}

void imp_MSVCR71__beginthreadex(X86pCpu* cpu) {
  uint32_t stack = win_arg(cpu, 2), start = win_arg(cpu, 3), arg = win_arg(cpu, 4);
  uint32_t flags = win_arg(cpu, 5), tid_p = win_arg(cpu, 6);
  uint32_t tid = 0;
  uint32_t handle = guest_thread_create_ex(start, arg, stack, (flags & kCreateSuspended) ? 1 : 0, &tid);
  // The thread id is written only when a thread was created and the guest gave somewhere to put
  // it.
  if (handle != 0 && tid_p != 0) win_store32(tid_p, tid, "_beginthreadex(thread id)");
  win_ret_cdecl(cpu, handle);
}

void imp_MSVCR71__endthreadex(X86pCpu* cpu) {
  guest_thread_exit(win_arg(cpu, 1));
  // The main thread cannot end itself; the guest goes on after the call.
  win_ret_cdecl(cpu, 0);
}

void imp_MSVCR71__onexit(X86pCpu* cpu) {
  uint32_t fn = win_arg(cpu, 1);
  // The list grows from 64 entries to 128 and onwards by doubling. If realloc fails, the old list
  // and capacity stay valid and the guest gets 0, the failure answer of _onexit.
  if (g_onexit_count == g_onexit_cap) {
    uint32_t cap = g_onexit_cap ? g_onexit_cap * 2 : kOnexitInitialCapacity;
    void* grown = realloc(g_onexit, sizeof(uint32_t) * cap);
    if (!grown) {
      win_ret_cdecl(cpu, 0);
      return;
    }
    g_onexit = static_cast<uint32_t*>(grown);
    g_onexit_cap = cap;
  }
  g_onexit[g_onexit_count++] = fn;
  win_ret_cdecl(cpu, fn);
}

// Appends fn to a table that the calling DLL owns, through the addresses of its begin and end
// pointers. With begin 0x2000 and end 0x2008, the block is resized to 12 bytes. If it moves to
// 0x3000, fn goes to 0x3008 and end becomes 0x300C.
void imp_MSVCR71___dllonexit(X86pCpu* cpu) {
  uint32_t fn = win_arg(cpu, 1), begin_p = win_arg(cpu, 2), end_p = win_arg(cpu, 3);
  if (fn == 0) {
    win_ret_cdecl(cpu, 0);
    return;
  }
  uint32_t begin = win_load32(begin_p, "__dllonexit(begin)");
  uint32_t end = win_load32(end_p, "__dllonexit(end)");
  // A null begin means no table yet, so old is 0 and the resize asks for a first block of four
  // bytes. The mask drops a partial trailing entry.
  uint32_t old = begin ? ((end - begin) & ~3u) : 0;
  // The limit keeps old + 4 from wrapping past 32 bits.
  uint32_t grown = old <= 0xFFFFFFF0u ? guest_realloc(begin, old + 4) : 0;
  if (grown == 0) {
    win_ret_cdecl(cpu, 0);
    return;
  }
  // The entry is stored before the two pointers move, and a failed resize has already returned,
  // leaving the caller's pointers as they were.
  win_store32(grown + old, fn, "__dllonexit(entry)");
  win_store32(begin_p, grown, "__dllonexit(begin)");
  win_store32(end_p, grown + old + 4, "__dllonexit(end)");
  win_ret_cdecl(cpu, fn);
}

void imp_MSVCR71__c_exit(X86pCpu* cpu) { win_ret_cdecl(cpu, 0); }
void imp_MSVCR71__cexit(X86pCpu* cpu) { win_ret_cdecl(cpu, 0); }

// --- Exit and fatal ---

void imp_MSVCR71_exit(X86pCpu* cpu) { exit_report(cpu, "exit"); }
void imp_MSVCR71__exit(X86pCpu* cpu) { exit_report(cpu, "_exit"); }

void imp_MSVCR71__amsg_exit(X86pCpu* cpu) {
  vd_log_error("crt: the guest CRT called _amsg_exit(%u) -- a fatal runtime error inside the guest program\n",
               win_arg(cpu, 1));
  vd_process_exit(3);
}

void imp_MSVCR71_abort(X86pCpu*) {
  vd_log_error("crt: the guest program called abort()\n");
  abort();
}

void imp_MSVCR71__purecall(X86pCpu*) {
  vd_log_error("crt: pure virtual function called -- an object was used before its constructor ran, or after its "
               "destructor\n");
  abort();
}

void imp_MSVCR71___security_error_handler(X86pCpu*) {
  // Names the last dispatched guest body for the log. With no address or no known name, the line
  // says "(unresolved)".
  const char* name = g_sample_ep ? x86_native_name_at(g_sample_ep) : nullptr;
  vd_log_error("crt: the guest's stack-check handler fired -- a buffer overrun was detected inside guest code\n"
               "  last dispatched body: 0x%08x %s%s\n",
               g_sample_ep, name ? "" : "(unresolved)", name ? name : "");
  x86_diag_dump();
  abort();
}

VD_CRT_ALIAS(__dllonexit)
VD_CRT_ALIAS(_beginthreadex)
VD_CRT_ALIAS(_endthreadex)
VD_CRT_ALIAS(_errno)
VD_CRT_ALIAS(_exit)
VD_CRT_ALIAS(_initterm)
VD_CRT_ALIAS(_onexit)
VD_CRT_ALIAS(_purecall)
VD_CRT_ALIAS(abort)
VD_CRT_ALIAS(exit)
VD_CRT_ALIAS(getenv)
VD_CRT_ALIAS(setlocale)

namespace vd::native {
// Rows pair an import name with its MSVCR71 and MSVCRT handlers. nullptr marks a function that has
// no VD_CRT_ALIAS line above.
const CrtImport kMsvcrtStartupImports[] = {
    {"__dllonexit", imp_MSVCR71___dllonexit, imp_MSVCRT___dllonexit},
    {"__getmainargs", imp_MSVCR71___getmainargs, nullptr},
    {"__p__commode", imp_MSVCR71___p__commode, nullptr},
    {"__p__fmode", imp_MSVCR71___p__fmode, nullptr},
    {"__security_error_handler", imp_MSVCR71___security_error_handler, nullptr},
    {"__set_app_type", imp_MSVCR71___set_app_type, nullptr},
    {"__setusermatherr", imp_MSVCR71___setusermatherr, nullptr},
    {"_amsg_exit", imp_MSVCR71__amsg_exit, nullptr},
    {"_beginthreadex", imp_MSVCR71__beginthreadex, imp_MSVCRT__beginthreadex},
    {"_c_exit", imp_MSVCR71__c_exit, nullptr},
    {"_cexit", imp_MSVCR71__cexit, nullptr},
    {"_endthreadex", imp_MSVCR71__endthreadex, imp_MSVCRT__endthreadex},
    {"_errno", imp_MSVCR71__errno, imp_MSVCRT__errno},
    {"_exit", imp_MSVCR71__exit, imp_MSVCRT__exit},
    {"_initterm", imp_MSVCR71__initterm, imp_MSVCRT__initterm},
    {"_onexit", imp_MSVCR71__onexit, imp_MSVCRT__onexit},
    {"_purecall", imp_MSVCR71__purecall, imp_MSVCRT__purecall},
    {"abort", imp_MSVCR71_abort, imp_MSVCRT_abort},
    {"exit", imp_MSVCR71_exit, imp_MSVCRT_exit},
    {"getenv", imp_MSVCR71_getenv, imp_MSVCRT_getenv},
    {"setlocale", imp_MSVCR71_setlocale, imp_MSVCRT_setlocale},
};
const size_t kMsvcrtStartupImportCount = sizeof kMsvcrtStartupImports / sizeof kMsvcrtStartupImports[0];
}  // namespace vd::native
