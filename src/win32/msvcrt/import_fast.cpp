// Import fast paths: _ftol, _stricmp/_strcmpi, toupper, tolower and strstr of both runtime
// libraries, and KERNEL32's QueryPerformanceCounter, QueryPerformanceFrequency and
// TlsGetValue, indexed directly by thunk slot. A guest string or pointer the path cannot
// read or write makes it decline (0, CPU record untouched): the regular host function then
// answers the call with its own checked access and refusal.
#include "win32/msvcrt/import_fast.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/engine_glue_services.h"
#include "guest/guest_clock.h"
#include "win32/kernel32/kernel32_tls.h"
#include "win32/msvcrt/msvcr71.h"
#include "guest/thunks.h"
#include "win32/winmm/winmm.h"
#include "guest/write_watch.h"
#include "tarsel/cvar.h"

namespace vd::native {

ImportFastPath s_import_handlers[kThunkMax];
uint8_t s_import_leaf_safe[kThunkMax];
bool s_imports_initialized = false;
bool s_import_fastpath_enabled = true;
// A programmatic switch made before the registration is not undone by it.
bool s_import_fastpath_switched = false;

namespace {

constexpr uint32_t kGuestStringMax = 1u << 20;

struct FastPathRow {
  const char* name;
  ImportFastPath fn;
  bool leaf_safe;
};

constexpr FastPathRow kCrtFastPaths[] = {
    {"_ftol", import_ftol, true},       {"_stricmp", import_stricmp, true}, {"_strcmpi", import_stricmp, true},
    {"toupper", import_toupper, true},  {"tolower", import_tolower, true},  {"strstr", import_strstr, true},
};
constexpr FastPathRow kKernel32FastPaths[] = {
    // The counter runs due multimedia timers, which may run guest code.
    {"QueryPerformanceCounter", import_qpc, false},
    {"QueryPerformanceFrequency", import_qpf, true},
    {"TlsGetValue", import_tls_get_value, true},
};
constexpr const char* kCrtDlls[] = {"MSVCR71.DLL", "MSVCRT.DLL"};

bool read32(uint32_t address, uint32_t* out) { return guest_memory_try_read(address, out, 4) == 1; }

// The stack page this thread last found readable, with the page-state generation of that
// test: while the generation stands the page still is.
thread_local uint32_t t_stack_page = ~0u;
thread_local uint64_t t_stack_generation = 0;

// The return address and the n argument words above it (n at most 2); false when the stack
// is not readable.
[[gnu::always_inline]] inline bool frame_args(const X86pCpu* cpu, int n, uint32_t* ret, uint32_t* args) {
  const uint32_t esp = cpu->esp;
  const uint32_t bytes = 4u * (1u + uint32_t(n));
  const bool one_page = esp % kGuestPageSize <= kGuestPageSize - bytes;
  const uint64_t generation = guest_memory_state_generation();
  if (!one_page || esp / kGuestPageSize != t_stack_page || generation != t_stack_generation) {
    if (!guest_memory_is_readable(esp, bytes)) return false;
    if (one_page) {
      t_stack_page = esp / kGuestPageSize;
      t_stack_generation = generation;
    }
  }
  const uint8_t* words = g_guest_memory_base + esp;
  memcpy(ret, words, 4);
  for (int i = 0; i < n; i++) memcpy(&args[i], words + 4 + 4 * i, 4);
  return true;
}

// A guest NUL-terminated string, read page by page; false when it runs into a page that
// is not readable (or past the size cap).
bool guest_string(uint32_t address, std::string* out) {
  out->clear();
  uint32_t a = address;
  while (out->size() < kGuestStringMax) {
    uint32_t in_page = kGuestPageSize - (a % kGuestPageSize);
    if (!guest_memory_is_readable(a, in_page)) return false;
    const char* p = static_cast<const char*>(guest_memory_span(a, in_page));
    if (!p) return false;
    const void* nul = memchr(p, 0, in_page);
    if (nul) {
      out->append(p, static_cast<const char*>(nul) - p);
      return true;
    }
    out->append(p, in_page);
    a += in_page;
    if (a == 0) return false;
  }
  return false;
}

void finish(X86pCpu* cpu, uint32_t ret, uint32_t eax, uint32_t pop) {
  cpu->eax = eax;
  cpu->esp += pop;
  cpu->eip = ret;
}

void register_rows(const char* dll, const FastPathRow* rows, size_t count) {
  for (size_t i = 0; i < count; i++) {
    uint32_t thunk = x86_native_thunk(dll, rows[i].name);
    if (!thunk) continue;
    int slot = static_cast<int>((thunk - kThunkBase) / kThunkStride);
    s_import_handlers[slot] = rows[i].fn;
    s_import_leaf_safe[slot] = rows[i].leaf_safe ? 1 : 0;
  }
}

int thunk_slot_of(uint32_t thunk) {
  return x86_is_thunk_addr(thunk) ? static_cast<int>((thunk - kThunkBase) / kThunkStride) : -1;
}

}  // namespace

void x86_import_fastpath_init() {
  if (s_imports_initialized) return;
  uint32_t tables = 0, entries = 0;
  host_imports_report(&tables, &entries);
  if (tables == 0) return;  // asked before any table was published: look again later
  for (const char* dll : kCrtDlls) register_rows(dll, kCrtFastPaths, sizeof kCrtFastPaths / sizeof *kCrtFastPaths);
  register_rows("KERNEL32.DLL", kKernel32FastPaths, sizeof kKernel32FastPaths / sizeof *kKernel32FastPaths);
  crt_heap_leaves_install();
  if (!s_import_fastpath_switched) s_import_fastpath_enabled = tarsel_cvar_flag("engine.import_fastpath", 1) != 0;
  s_imports_initialized = true;
}

int x86_import_fastpath_dispatch(X86pCpu* cpu) {
  if (!s_imports_initialized) x86_import_fastpath_init();
  int slot = thunk_slot_of(cpu->eip);
  if (!s_import_fastpath_enabled || slot < 0 || !s_import_handlers[slot]) return 0;
  if (x86_hotep_armed()) {
    uint64_t start = x86_thunk_probe_clock_ns();
    int done = s_import_handlers[slot](cpu);
    if (done) x86_thunk_probe_note(uint32_t(slot), x86_thunk_probe_clock_ns() - start);
    return done;
  }
  int done = s_import_handlers[slot](cpu);
  if (done) x86_thunk_probe_note(uint32_t(slot), 0);
  return done;
}

int x86_import_fastpath_leaf_safe(uint32_t thunk_address) {
  x86_import_fastpath_init();
  int slot = thunk_slot_of(thunk_address);
  return s_import_fastpath_enabled && slot >= 0 && s_import_handlers[slot] && s_import_leaf_safe[slot] ? 1 : 0;
}

int x86_import_fastpath_enable(int on) {
  s_import_fastpath_switched = true;
  s_import_fastpath_enabled = on != 0;
  return s_import_fastpath_enabled ? 1 : 0;
}

int x86_import_fastpath_is_enabled() { return s_import_fastpath_enabled ? 1 : 0; }

int x86_import_fastpath_register_at(uint32_t thunk_address, ImportFastPath fn) {
  int slot = thunk_slot_of(thunk_address);
  if (slot < 0) return 0;
  s_import_handlers[slot] = fn;
  s_import_leaf_safe[slot] = 0;
  return 1;
}

int x86_import_fastpath_register(const char* dll, const char* name, ImportFastPath fn) {
  uint32_t thunk = x86_native_thunk(dll, name);
  return thunk ? x86_import_fastpath_register_at(thunk, fn) : 0;
}

void import_fastpath_clear_for_tests() {
  memset(s_import_handlers, 0, sizeof s_import_handlers);
  memset(s_import_leaf_safe, 0, sizeof s_import_leaf_safe);
  s_imports_initialized = false;
  s_import_fastpath_enabled = true;
  s_import_fastpath_switched = false;
}

// --- The fast paths ---

int import_ftol(X86pCpu* cpu) {
  uint32_t ret;
  if (!read32(cpu->esp, &ret)) return 0;
  x87_crt_ftol(cpu);  // pops ST(0) into EDX:EAX, ESP + 4
  cpu->eip = ret;
  return 1;
}

int import_stricmp(X86pCpu* cpu) {
  uint32_t ret, a[2];
  if (!frame_args(cpu, 2, &ret, a)) return 0;
  int32_t result;
  if (a[0] == 0 || a[1] == 0) {
    result = a[0] == a[1] ? 0 : (a[0] != 0 ? 1 : -1);
  } else {
    std::string s1, s2;
    if (!guest_string(a[0], &s1) || !guest_string(a[1], &s2)) return 0;
    result = strcasecmp(s1.c_str(), s2.c_str());
  }
  finish(cpu, ret, static_cast<uint32_t>(result), 4);
  return 1;
}

int import_qpc(X86pCpu* cpu) {
  uint32_t ret, p;
  if (!frame_args(cpu, 1, &ret, &p)) return 0;
  if (!guest_memory_is_writable(p, 8)) return 0;
  uint64_t t = guest_clock_ns();
  winmm_timers_pump_at(static_cast<double>(t) / 1e9);
  uint32_t words[2] = {static_cast<uint32_t>(t), static_cast<uint32_t>(t >> 32)};
  vd_write_watch_store_check(p, words[0]);
  vd_write_watch_store_check(p + 4, words[1]);
  if (guest_memory_try_write(p, words, 8) != 1) return 0;
  finish(cpu, ret, 1, 8);
  return 1;
}

int import_qpf(X86pCpu* cpu) {
  uint32_t ret, p;
  if (!frame_args(cpu, 1, &ret, &p)) return 0;
  if (!guest_memory_is_writable(p, 8)) return 0;
  const uint32_t words[2] = {1000000000u, 0};
  vd_write_watch_store_check(p, words[0]);
  vd_write_watch_store_check(p + 4, words[1]);
  guest_memory_try_write(p, words, 8);
  finish(cpu, ret, 1, 8);
  return 1;
}

// The host library's classification is only defined for EOF and unsigned char values;
// anything else comes back unchanged.
static uint32_t host_case(uint32_t value, int (*fn)(int)) {
  int32_t v = static_cast<int32_t>(value);
  if (v < 0 || v > 255) return value;
  return static_cast<uint32_t>(fn(v));
}

int import_toupper(X86pCpu* cpu) {
  uint32_t ret, c;
  if (!frame_args(cpu, 1, &ret, &c)) return 0;
  finish(cpu, ret, host_case(c, toupper), 4);
  return 1;
}

int import_tolower(X86pCpu* cpu) {
  uint32_t ret, c;
  if (!frame_args(cpu, 1, &ret, &c)) return 0;
  finish(cpu, ret, host_case(c, tolower), 4);
  return 1;
}

int import_strstr(X86pCpu* cpu) {
  uint32_t ret, a[2];
  if (!frame_args(cpu, 2, &ret, a)) return 0;
  uint32_t result = 0;
  if (a[0] != 0 && a[1] != 0) {
    std::string hay, needle;
    if (!guest_string(a[0], &hay) || !guest_string(a[1], &needle)) return 0;
    size_t at = hay.find(needle);
    if (at != std::string::npos) result = a[0] + static_cast<uint32_t>(at);
  }
  finish(cpu, ret, result, 4);
  return 1;
}

int import_tls_get_value(X86pCpu* cpu) {
  uint32_t ret, index;
  if (!frame_args(cpu, 1, &ret, &index)) return 0;
  finish(cpu, ret, k32_tls_get_value(index), 8);
  return 1;
}

}  // namespace vd::native
