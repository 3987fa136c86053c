// The self-test modes: the override self-test and the battery. The battery's engine cases
// call bodies of libQVDisplay.dll at their linked addresses with prepared memory and check
// what those bodies did; its host-import cases call emulated entry points through their
// thunks on fresh CPU records and check results and stack cleanup. With --selftest a
// control run with every body skipped comes first: each of its checks must fail, which
// proves that a pass means the body did the work.
#include "app/selftest.h"

#include <cstdio>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/boundary.h"
#include "guest/engine_glue.h"
#include "guest/guest_heap.h"
#include "guest/modules.h"
#include "win32/msvcrt/msvcr71.h"
#include "win32/msvcrt/msvcr71_setjmp.h"
#include "guest/overrides.h"
#include "app/startup.h"
#include "guest/thunks.h"
#include "guest/write_watch.h"
#include "tarsel/log.h"

namespace vd::native {

// Nonzero makes run_battery do its control run, with bodies skipped, before the real one.
int g_selftest = 0;
uint32_t g_guest_stack_top = 0;

namespace {

constexpr char kDisplay[] = "libQVDisplay.dll";
constexpr char kKernel[] = "KERNEL32.dll";
constexpr char kUser[] = "USER32.dll";
constexpr char kCrt[] = "MSVCR71.dll";
// Filler for memory and EAX that a call is expected to overwrite. No check expects this value, so
// a result that was not written shows up as a failure.
constexpr uint32_t kPrepared = 0x0BADF00D;
// The digit in each kCaseEsp name is the number of argument words. The return address and
// arguments of each frame end at 0x260FFFC0: for six arguments, 0x260FFFA4 + 4 + 24.
constexpr uint32_t kCaseEsp0 = 0x260FFFBC;
constexpr uint32_t kCaseEsp1 = 0x260FFFB8;
constexpr uint32_t kCaseEsp2 = 0x260FFFB4;
constexpr uint32_t kCaseEsp6 = 0x260FFFA4;
constexpr uint32_t kCrtSelftestTop = 0x260FFFC0;
constexpr uint32_t kComReturn = 0xD1A10000;
// Address of the last word of a COM frame, not one past it. With one argument com_call starts at
// this minus 8 and puts the argument exactly here.
constexpr uint32_t kComFrameTop = 0x262003F8;
// Room for a WIN32_FIND_DATAA: 44 bytes of fixed fields, 260 of name and 14 of alternate name make
// 318, padded to 320.
constexpr uint32_t kFindDataSize = 320;

// While this is 1, run_body reports success without running anything and call_import returns the
// prepared EAX with an ESP delta of 0. run_battery must clear it before the real pass.
uint8_t skip_body = 0;
uint32_t checks = 0;
// Raised by a failed check and also by a body that could not run, which adds nothing to checks.
uint32_t fails = 0;
// The comparator callback gets nothing but a CPU record, so it reports to section_qsort through
// these two counters.
uint32_t g_qsort_calls = 0;
uint32_t g_qsort_bad_ptr = 0;

// --- Guest memory ---

void put32(uint32_t address, uint32_t value) {
  // The write watch is told of the store before memory changes. Code that writes wider values
  // straight to guest memory has to make this call itself, as section_unaligned does.
  vd_write_watch_store_check(address, value);
  guest_memory_try_write(address, &value, 4);
}
void put8(uint32_t address, uint8_t value) { guest_memory_try_write(address, &value, 1); }
void put_text(uint32_t address, const char* text) { guest_memory_try_write(address, text, strlen(text) + 1); }
void fill32(uint32_t address, uint32_t bytes, uint32_t value) {
  // Whole words are stored, so a tail of fewer than 4 bytes stays untouched; 0x20 bytes make eight
  // stores.
  for (uint32_t i = 0; i + 4 <= bytes; i += 4) put32(address + i, value);
}
uint32_t get32(uint32_t address) {
  // Starts from all ones so that a read that delivers nothing shows as 0xFFFFFFFF and not as a
  // believable zero. get16 and get8 do the same in their widths.
  uint32_t v = 0xFFFFFFFFu;
  guest_memory_try_read(address, &v, 4);
  return v;
}
uint16_t get16(uint32_t address) {
  uint16_t v = 0xFFFF;
  guest_memory_try_read(address, &v, 2);
  return v;
}
uint8_t get8(uint32_t address) {
  uint8_t v = 0xFF;
  guest_memory_try_read(address, &v, 1);
  return v;
}

// --- Checks ---

void check(const char* label, uint32_t got, uint32_t want) {
  // Counted before the comparison, and a failure does not stop the case. The control run depends
  // on this, because it compares the number of failures with the number of checks.
  checks++;
  if (got == want) {
    vd_log_info("    ok    %-34s 0x%08x\n", label, got);
  } else {
    fails++;
    vd_log_info("    FAIL  %-34s got 0x%08x, want 0x%08x\n", label, got, want);
  }
}
// Turns a condition into a comparison: when ok is false the complement of shown is passed, which
// differs from shown for every value. With shown 1 the line reads got 0xfffffffe, want 0x00000001.
void check_true(const char* label, bool ok, uint32_t shown) { check(label, ok ? shown : ~shown, shown); }

// --- Calls ---

// A fresh CPU record with [ESP] = the sentinel and the arguments above it.
void prepare(X86pCpu* cpu, uint32_t esp, const uint32_t* args, int count, uint32_t eax, uint32_t ret) {
  // The reset has to come first, or it would undo the ESP and EAX set below.
  x86p_cpu_reset(cpu);
  cpu->esp = esp;
  cpu->eax = eax;
  put32(esp, ret);
  // The first argument lies at ESP + 4, just above the return address, as a callee finds it on
  // entry. ESP itself stays on the return address.
  for (int i = 0; i < count; i++) put32(esp + 4 + 4u * uint32_t(i), args[i]);
}

// Runs the libQVDisplay body unless skipped; false (one failure counted) when it cannot run.
bool run_body(X86pCpu* cpu, uint32_t linked) {
  // Returning true lets the case go on to its checks against untouched memory, where each is
  // expected to fail. Returning false would leave them out of the control count.
  if (skip_body) return true;
  char why[256] = "";
  if (x86_guest_body_try(cpu, kDisplay, linked, why, sizeof why)) return true;
  vd_log_info("    (%s)\n", why);
  vd_log_info("    FAIL  body did not run\n");
  // The caller leaves the case on false, so this one failure stands in for the checks that are
  // then not made.
  fails++;
  return false;
}

// Calls an emulated import through its thunk: EAX, and the ESP delta through delta_out.
uint32_t call_import(const char* dll, const char* name, uint32_t esp, const uint32_t* args, int count, uint32_t eax,
                     uint32_t* delta_out, uint32_t ret = kGuestCallSentinel) {
  X86pCpu cpu;
  prepare(&cpu, esp, args, count, eax, ret);
  if (!skip_body) {
    uint32_t thunk = x86_native_thunk(dll, name);
    // An import without a thunk does not stop the battery: EAX keeps its prepared value and the
    // delta is 0, which the caller's checks then see.
    if (thunk == 0) {
      vd_log_info("    (%s!%s is not answered by this host)\n", dll, name);
    } else {
      x86_dispatch(&cpu, thunk);
    }
  }
  // The delta includes the popped return address. A stdcall function with one argument gives 4 + 4
  // = 8, a cdecl one gives 4.
  if (delta_out) *delta_out = cpu.esp - esp;
  return cpu.eax;
}

uint32_t call0(const char* dll, const char* name, uint32_t esp, std::initializer_list<uint32_t> args) {
  // EAX and the return address both start as 0 and the stack delta is dropped, so this suits
  // sections that look at the returned value alone.
  return call_import(dll, name, esp, args.begin(), int(args.size()), 0, nullptr, 0);
}

// A COM method: [ESP] = the return address, [ESP+4] = the object, then the arguments.
uint32_t com_call(uint32_t object, int slot, std::initializer_list<uint32_t> args) {
  X86pCpu cpu;
  uint32_t count = uint32_t(args.size()) + 1;
  x86p_cpu_reset(&cpu);
  // count includes the object pointer, so the frame is one return address and count words. This
  // call does not consult skip_body, so its users have to stay out of control_group.
  cpu.esp = kComFrameTop - 4 * count;
  put32(cpu.esp, kComReturn);
  put32(cpu.esp + 4, object);
  uint32_t at = cpu.esp + 8;
  for (uint32_t a : args) put32(at, a), at += 4;
  // Two reads reach the method: the object's first word is its vtable, and slot n lies at 4 * n in
  // it. Slot 9 is read at vtable + 36.
  x86_dispatch(&cpu, get32(get32(object) + 4u * uint32_t(slot)));
  return cpu.eax;
}

// --- The control group ---

void case_enumerate() {
  vd_log_info("  0x10005660 qvWin32Window::enumerateMouseAndKeyboard\n");
  // The byte and EAX start at values the body must replace, so both the stored 1 and the zeroed
  // EAX are its own work.
  put8(g_imgbase + 0x21D4C, 0xA5);
  X86pCpu cpu;
  const uint32_t args[2] = {0, 0};
  prepare(&cpu, kCaseEsp2, args, 2, 0x11223344, kGuestCallSentinel);
  if (!run_body(&cpu, 0x10005660)) return;
  check("byte [imgbase+0x21d4c]", get8(g_imgbase + 0x21D4C), 1);
  check("eax after XOR EAX,EAX", cpu.eax, 0);
  // RET 8 pops the return address and two argument words. A skipped body leaves the delta at 0.
  check("esp delta (RET 8 = 4+8)", cpu.esp - kCaseEsp2, 12);
}

void case_getscreensize() {
  vd_log_info("  0x10006280 qvWin32Window::getScreenSize\n");
  // Width and height differ so that swapped outputs would be noticed. Both output words are filled
  // with kPrepared before the call.
  put32(g_imgbase + 0x21D54, 800);
  put32(g_imgbase + 0x21D58, 600);
  put32(kBatteryScratch, kPrepared);
  put32(kBatteryScratch + 0x10, kPrepared);
  X86pCpu cpu;
  const uint32_t args[2] = {kBatteryScratch, kBatteryScratch + 0x10};
  prepare(&cpu, kCaseEsp2, args, 2, 0, kGuestCallSentinel);
  if (!run_body(&cpu, 0x10006280)) return;
  check("*out_width  <- [0x10021d54]", get32(kBatteryScratch), 800);
  check("*out_height <- [0x10021d58]", get32(kBatteryScratch + 0x10), 600);
  check("esp delta (RET 8 = 4+8)", cpu.esp - kCaseEsp2, 12);
}

void case_findmouse() {
  vd_log_info("  0x100051c0 qvWin32ControllerManager::findMouse\n");
  // Four different source words catch a copy in the wrong order or from the wrong offset. The
  // targets are filled with kPrepared, so stale values from an earlier pass cannot match.
  for (uint32_t i = 0; i < 4; i++) {
    put32(kBatteryScratch + 0x14 + 4 * i, 0xC0DE0000 + i);
    put32(g_imgbase + 0x21B34 + 4 * i, kPrepared);
  }
  X86pCpu cpu;
  const uint32_t args[2] = {kBatteryScratch, 0};
  prepare(&cpu, kCaseEsp2, args, 2, 0x11223344, kGuestCallSentinel);
  if (!run_body(&cpu, 0x100051C0)) return;
  for (uint32_t i = 0; i < 4; i++) {
    char label[64];
    snprintf(label, sizeof label, "[imgbase+0x%x] <- [obj+0x%x]", 0x21B34 + 4 * i, 0x14 + 4 * i);
    check(label, get32(g_imgbase + 0x21B34 + 4 * i), get32(kBatteryScratch + 0x14 + 4 * i));
  }
  check("eax after XOR EAX,EAX", cpu.eax, 0);
  check("esp delta (RET 8 = 4+8)", cpu.esp - kCaseEsp2, 12);
}

void case_zekinit() {
  vd_log_info("  0x10002cc0 qvWindow::zekRegisterInitialize\n");
  // The global is pointed at the scratch object, which the body must return in EAX and write to at
  // +0x3C. EAX itself starts as 0.
  put32(g_imgbase + 0x21B80, kBatteryScratch);
  put32(kBatteryScratch + 0x3C, kPrepared);
  X86pCpu cpu;
  prepare(&cpu, kCaseEsp0, nullptr, 0, 0, kGuestCallSentinel);
  if (!run_body(&cpu, 0x10002CC0)) return;
  check("eax <- [0x10021b80]", cpu.eax, kBatteryScratch);
  // The expected address is built from g_imgbase, so the check holds wherever the image is mapped
  // and fails if the immediate was left as linked.
  check("[meta+0x3c] rebased immediate", get32(kBatteryScratch + 0x3C), g_imgbase + 0x2370);
}

void case_import_abi() {
  vd_log_info("  native import ABI (stdcall vs cdecl stack cleanup)\n");
  uint32_t delta = 0;
  const uint32_t null_arg[1] = {0};
  uint32_t eax = call_import(kKernel, "GetModuleHandleA", kCaseEsp1, null_arg, 1, kPrepared, &delta);
  // Win32 answers the program module's base for NULL.
  ProgramModule program{};
  // The expected base is asked for at run time, so the check follows whichever program module is
  // in use.
  startup_program_module(&program);
  check("GetModuleHandleA(NULL) -> the program", eax, program.base);
  check("  stdcall esp delta (4+1*4)", delta, 8);

  put_text(kBatteryScratch + 0x300, "d3d8d.dll");
  const uint32_t d3d8d[1] = {kBatteryScratch + 0x300};
  // EAX enters as kPrepared, so the 0 checked next has to come from the call.
  eax = call_import(kKernel, "GetModuleHandleA", kCaseEsp1, d3d8d, 1, kPrepared, &delta);
  check("GetModuleHandleA(\"d3d8d.dll\") -> 0, not an abort", eax, 0);
  check("  stdcall esp delta (4+1*4)", delta, 8);

  put_text(kBatteryScratch + 0x320, "libQVCore.dll");
  const uint32_t core[1] = {kBatteryScratch + 0x320};
  uint32_t loaded = call_import(kKernel, "LoadLibraryA", kCaseEsp1, core, 1, kPrepared, nullptr);
  // EAX starts with another filler than in the LoadLibraryA call. With bodies skipped both calls
  // return their filler, and equal fillers would let the comparison below pass in the control run.
  uint32_t handle = call_import(kKernel, "GetModuleHandleA", kCaseEsp1, core, 1, 0x0BADD00D, nullptr);
  check_true("GetModuleHandleA agrees with LoadLibraryA on a mapped module", loaded == handle, loaded);

  put_text(kBatteryScratch + 0x100, "SDL3");
  // An output size of 0 asks for the length alone, and a source length of -1 means up to and
  // including the NUL, so "SDL3" measures 5.
  const uint32_t measure[6] = {0, 0, kBatteryScratch + 0x100, 0xFFFFFFFFu, kBatteryScratch + 0x200, 0};
  eax = call_import(kKernel, "MultiByteToWideChar", kCaseEsp6, measure, 6, kPrepared, &delta);
  check("MB2WC measure -> strlen+1", eax, 5);
  check("  stdcall esp delta (4+6*4)", delta, 28);

  // The filler covers sixteen wide characters, the size given below. Without it the terminator
  // check could pass on zeros that were already there.
  fill32(kBatteryScratch + 0x200, 0x20, kPrepared);
  const uint32_t convert[6] = {0, 0, kBatteryScratch + 0x100, 0xFFFFFFFFu, kBatteryScratch + 0x200, 16};
  eax = call_import(kKernel, "MultiByteToWideChar", kCaseEsp6, convert, 6, kPrepared, &delta);
  check("MB2WC convert -> count", eax, 5);
  check("  wide 'S'", get16(kBatteryScratch + 0x200), 0x53);
  check("  wide 'D'", get16(kBatteryScratch + 0x202), 0x44);
  // Four characters of two bytes each put the terminator at 0x200 + 8.
  check("  wide NUL terminator", get16(kBatteryScratch + 0x208), 0);
}

// Gives the C runtime cases a callback into the same counters, so that the control run's totals
// include them.
void crt_check(const char* name, uint32_t got, uint32_t want) { check(name, got, want); }

// These cases run twice under --selftest, and each check must fail while bodies are skipped. A
// case added here must first set every value it checks to something wrong; otherwise run_battery
// stops before the real pass.
void control_group() {
  case_enumerate();
  case_getscreensize();
  case_findmouse();
  case_zekinit();
  case_import_abi();
  crt_selftest_run(kCrtSelftestTop, skip_body, crt_check);
}

// --- The sections ---

void section_heap() {
  vd_log_info("  guest heap\n");
  uint32_t used0 = 0, free0 = 0, blocks0 = 0;
  // Totals are compared before and after, so both blocks must be freed before the second reading.
  // What other code already holds drops out of the comparison.
  guest_heap_stats(&used0, &free0, &blocks0);
  uint32_t a = guest_malloc(100);
  uint32_t b = guest_malloc(200);
  check_true("malloc fits in a guest pointer", a >= 0x1000000 && a < 0xFFFFFFFFu, a);
  check_true("two allocations differ", a != 0 && b != 0 && a != b, b);
  if (a && b) {
    memset(guest_memory_span(a, 100), 0xAB, 100);
    memset(guest_memory_span(b, 200), 0xCD, 200);
  }
  // Looks at the first byte of the lower request and the last byte of the other, a + 0 and b +
  // 199. The address tests come first so that a failed allocation is not read.
  check_true("no overlap after writes", a && b && get8(a) == 0xAB && get8(b + 199) == 0xCD, a);
  guest_free(a);
  guest_free(b);
  uint32_t used1 = 0, free1 = 0, blocks1 = 0;
  guest_heap_stats(&used1, &free1, &blocks1);
  check("free returns every byte", used1, used0);
  check("freed space coalesces back", free1, free0);
  // A realloc of address 0 is used as an allocation. Growing from 64 to 4096 bytes must then keep
  // bytes 0 and 63, the two ends of the old contents.
  uint32_t r = guest_realloc(0, 64);
  if (r) memset(guest_memory_span(r, 64), 0x5A, 64);
  uint32_t r2 = r ? guest_realloc(r, 4096) : 0;
  check_true("realloc preserves contents", r2 && get8(r2) == 0x5A && get8(r2 + 63) == 0x5A, r2);
  if (r2) guest_free(r2);
}

void record_setjmp(uint32_t frame, uint32_t buffer) {
  X86pCpu cpu;
  x86p_cpu_reset(&cpu);
  cpu.esp = frame;
  put32(frame, 0x646B2C);
  // The frame is what a guest call to setjmp leaves: a return address at ESP and the buffer's
  // address above it.
  put32(frame + 4, buffer);
  x86_setjmp_buf(&cpu);
}

void section_setjmp() {
  vd_log_info("  setjmp buffer table\n");
  uint32_t frame = guest_malloc(64);
  uint32_t bufs[4];
  for (uint32_t& b : bufs) b = guest_malloc(64);
  // Entries held before this section are subtracted from each live count below, so the checks hold
  // whatever was recorded earlier.
  int live0 = x86_setjmp_live();
  for (uint32_t b : bufs) record_setjmp(frame, b);
  check("four buffers are held", uint32_t(x86_setjmp_live() - live0), 4);
  // Recording the first buffer again must replace its entry: the count stays at 4 and does not
  // become 5.
  record_setjmp(frame, bufs[0]);
  check("the same jmp_buf reuses its slot", uint32_t(x86_setjmp_live() - live0), 4);
  // Freeing the guest blocks does not empty the table; the reclaim call does. Two of the four
  // entries go and the two whose blocks are still allocated remain.
  guest_free(bufs[2]);
  guest_free(bufs[3]);
  check("reclaims exactly the freed buffers", uint32_t(x86_setjmp_reclaim()), 2);
  check("keeps the ones still allocated", uint32_t(x86_setjmp_live() - live0), 2);
  // This address lies in the scratch page, outside the guest heap, so no free can ever release it.
  // Reclaim must return 0 and leave 2 + 1 = 3 entries.
  record_setjmp(frame, kBatteryScratch + 0x100);
  check("a non-heap buffer is never reclaimed", uint32_t(x86_setjmp_reclaim()), 0);
  check("and is still held afterwards", uint32_t(x86_setjmp_live() - live0), 3);
  guest_free(frame);
}

void guest_stdcall2_probe(X86pCpu* cpu) {
  uint32_t a = get32(cpu->esp + 4), b = get32(cpu->esp + 8);
  // XOR makes the result depend on both arguments: 0x13579BDF ^ 0x2468ACE0 is 0x373F373F.
  cpu->eax = a ^ b;
  // Does by hand what RET 8 does: 4 bytes of return address and 8 of arguments.
  cpu->esp += 12;
}

// An export address of 0 means DirectInput is not in this build. Callers then print SKIP and count
// no checks.
bool dinput_built() { return x86_native_export_addr("DINPUT8.DLL", "DirectInput8Create") != 0; }

void section_module_lookup() {
  vd_log_info("  run-time module lookup\n");
  // Stack, module name and symbol name share the one scratch page, so their offsets are kept
  // apart. The stack grows down from 0x200, away from both texts.
  const uint32_t esp = kBatteryScratch + 0x200;
  const uint32_t text = kBatteryScratch + 0x400;
  const uint32_t name = kBatteryScratch + 0x500;
  if (dinput_built()) {
    put_text(text, "C:\\Windows\\System32\\dinput8.dll");
    uint32_t dinput = call0(kKernel, "LoadLibraryA", esp, {text});
    check_true("dinput8.dll loads by full path", dinput != 0, dinput);
    put_text(name, "DirectInput8Create");
    uint32_t create = call0(kKernel, "GetProcAddress", esp, {dinput, name});
    check_true("DirectInput8Create resolves", create != 0, create);
    check("and to the address it was published at", create,
          x86_native_export_addr("DINPUT8.DLL", "DirectInput8Create"));
    // The real name is a prefix of this one, so a look-up that compares just the beginning would
    // wrongly find it.
    put_text(name, "DirectInput8CreateNoSuchThing");
    check("a symbol this host lacks is still NULL", call0(kKernel, "GetProcAddress", esp, {dinput, name}), 0);
  } else {
    vd_log_info("    SKIP  DirectInput is not part of this build: its four look-ups did not run\n");
  }
  put_text(text, "KERNEL32.DLL");
  uint32_t kernel = call0(kKernel, "LoadLibraryA", esp, {text});
  check_true("KERNEL32.DLL has a native system-module handle", kernel != 0, kernel);
  put_text(name, "TryEnterCriticalSection");
  uint32_t tecs = call0(kKernel, "GetProcAddress", esp, {kernel, name});
  check("TryEnterCriticalSection resolves at runtime", tecs,
        x86_native_export_addr("KERNEL32.DLL", "TryEnterCriticalSection"));
  check_true("TryEnterCriticalSection export names its implementation", tecs != 0 && x86_thunk_name(tecs, nullptr),
             tecs);

  // Kept across calls so that a second battery in the same process reuses the callback and does
  // not register it again.
  static uint32_t probe = 0;
  if (!probe) probe = x86_native_callback(guest_stdcall2_probe, "battery", "guest_stdcall2_probe", nullptr);
  X86pCpu cpu;
  x86p_cpu_reset(&cpu);
  // The two argument words fill 0x2F8 to 0x2FF. The callback must remove them, so ESP has to end
  // at 0x300.
  cpu.esp = kBatteryScratch + 0x2F8;
  put32(cpu.esp, 0x13579BDF);
  put32(cpu.esp + 4, 0x2468ACE0);
  x86_guest_call_args(&cpu, probe, 8);
  check("a RET 8 callback receives both arguments", cpu.eax, 0x373F373F);
  check("and lands at the caller's exact ESP", cpu.esp, kBatteryScratch + 0x300);
}

void section_keyboard() {
  vd_log_info("  keyboard layout and DirectInput device\n");
  const uint32_t esp = kBatteryScratch + 0x300;
  // Mode 1 turns a scancode into a virtual key and mode 2 a virtual key into a character, so the
  // two checks lead from 0x1E to 'A' in both steps.
  check("scancode 0x1e maps to VK 'A'", call0(kUser, "MapVirtualKeyA", esp, {0x1E, 1}), 0x41);
  check("VK 'A' maps to the character 'A'", call0(kUser, "MapVirtualKeyA", esp, {0x41, 2}), 0x41);
  check("VK_SHIFT has no character", call0(kUser, "MapVirtualKeyA", esp, {0x10, 2}), 0);
  check("an unassigned scancode maps to nothing", call0(kUser, "MapVirtualKeyA", esp, {0x66, 1}), 0);
  if (!dinput_built()) {
    vd_log_info("    SKIP  DirectInput is not part of this build: its device checks did not run\n");
    return;
  }
  uint32_t out = guest_malloc(4);
  // Cleared first so that a call that yields no object leaves 0, which ends the section before
  // anything is called through it.
  put32(out, 0);
  X86pCpu cpu;
  const uint32_t args[5] = {0, 0x800, 0, out, 0};
  prepare(&cpu, esp, args, 5, 0, 0);
  x86_dispatch(&cpu, x86_native_export_addr("DINPUT8.DLL", "DirectInput8Create"));
  uint32_t di = get32(out);
  check_true("DirectInput8Create yields an object", di != 0, di);
  if (!di) return;
  // GUID_SysKeyboard {6F1D2B61-D5A0-11CF-BFC7-444553540000}
  static const uint8_t kSysKeyboard[16] = {0x61, 0x2B, 0x1D, 0x6F, 0xA0, 0xD5, 0xCF, 0x11,
                                           0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00};
  uint32_t guid = guest_malloc(16);
  guest_memory_try_write(guid, kSysKeyboard, 16);
  put32(out, 0);
  // Slot 3 is the first method after the three of IUnknown. The out word was cleared again, so it
  // cannot still hold the DirectInput object.
  uint32_t hr = com_call(di, 3, {guid, out, 0});
  uint32_t dev = get32(out);
  check_true("CreateDevice(GUID_SysKeyboard) succeeds", hr == 0 && dev != 0, dev);
  if (!dev) return;
  uint32_t state = guest_malloc(256);
  // The order of the calls below is the test: a read before Acquire and an Acquire before
  // SetDataFormat must be refused, and the same calls must succeed once the format is set.
  check("a state read before Acquire is refused", com_call(dev, 9, {256, state}), 0x8007000C);
  check("Acquire before SetDataFormat is refused", com_call(dev, 7, {}), 0x80070057);
  uint32_t format = guest_malloc(24);
  // Structure size 24, object size 16, then flags, a data size of 256 bytes and 256 objects. The
  // data size is what makes the 256-byte read valid and the 16-byte read an error.
  const uint32_t fmt[6] = {24, 16, 2, 256, 256, 0};
  for (int i = 0; i < 6; i++) put32(format + 4 * i, fmt[i]);
  check("SetDataFormat is accepted", com_call(dev, 11, {format}), 0);
  check("Acquire then succeeds", com_call(dev, 7, {}), 0);
  memset(guest_memory_span(state, 256), 0xA5, 256);
  check("GetDeviceState fills the declared size", com_call(dev, 9, {256, state}), 0);
  check("and cleared the buffer it was given", get8(state), 0);
  check("a size the format did not declare is refused", com_call(dev, 9, {16, state}), 0x80070057);
  // Unacquire, so that the device is not left acquired for the rest of the process.
  com_call(dev, 8, {});
}

uint32_t rtti_typedesc(const char* name) {
  // Counts the NUL, since the name is stored in line after the two header words and has to end
  // there.
  uint32_t n = uint32_t(strlen(name)) + 1;
  uint32_t td = guest_malloc(8 + n);
  put32(td, 0);
  put32(td + 4, 0);
  guest_memory_try_write(td + 8, name, n);
  return td;
}

uint32_t rtti_bcd(uint32_t td, uint32_t displacement) {
  uint32_t bcd = guest_malloc(24);
  // The third word is where the base lies inside the object. The -1 after it marks a base that is
  // not virtual, so the cast adds the displacement and looks up no virtual base table.
  const uint32_t words[6] = {td, 0, displacement, 0xFFFFFFFFu, 0, 0};
  for (int i = 0; i < 6; i++) put32(bcd + 4 * i, words[i]);
  return bcd;
}

void section_rtti() {
  vd_log_info("  dynamic_cast (RTTI walk)\n");
  uint32_t derived = rtti_typedesc(".?AVDerived@@");
  uint32_t base = rtti_typedesc(".?AVBase@@");
  uint32_t other = rtti_typedesc(".?AVOther@@");
  // From here the records are linked as the cast will walk them: object to vtable, vtable to
  // locator, locator to hierarchy, hierarchy to this array of two entries. The derived class lists
  // itself first at 0, then its base at 8.
  uint32_t array = guest_malloc(8);
  put32(array, rtti_bcd(derived, 0));
  put32(array + 4, rtti_bcd(base, 8));
  uint32_t hierarchy = guest_malloc(16);
  const uint32_t h[4] = {0, 0, 2, array};
  for (int i = 0; i < 4; i++) put32(hierarchy + 4 * i, h[i]);
  uint32_t locator = guest_malloc(20);
  const uint32_t l[5] = {0, 0, 0, derived, hierarchy};
  for (int i = 0; i < 5; i++) put32(locator + 4 * i, l[i]);
  uint32_t vtable_block = guest_malloc(8);
  put32(vtable_block, locator);
  uint32_t object = guest_malloc(16);
  // The object points one word into the block, so the locator sits just before the first vtable
  // slot, where the Microsoft C++ layout keeps it.
  put32(object, vtable_block + 4);
  const uint32_t esp = kBatteryScratch + 0x500;
  check("a base 8 bytes in is found at +8", call0(kCrt, "__RTDynamicCast", esp, {object, 0, derived, base, 0}),
        object + 8);
  check("a type that is not a base gives NULL", call0(kCrt, "__RTDynamicCast", esp, {object, 0, derived, other, 0}),
        0);
  check("a NULL pointer casts to NULL", call0(kCrt, "__RTDynamicCast", esp, {0, 0, derived, base, 0}), 0);
  // A second descriptor with the same name at another address. It can match by comparing names,
  // not by comparing pointers.
  uint32_t base_again = rtti_typedesc(".?AVBase@@");
  check("a same-named descriptor from another module matches",
        call0(kCrt, "__RTDynamicCast", esp, {object, 0, derived, base_again, 0}), object + 8);
}

void qsort_probe(X86pCpu* cpu) {
  g_qsort_calls++;
  uint32_t a = get32(cpu->esp + 4), b = get32(cpu->esp + 8);
  // Addresses outside the guest heap are counted and not read. A host pointer handed over by
  // mistake thus becomes a failed check.
  if (guest_heap_contains(a, nullptr, nullptr) && guest_heap_contains(b, nullptr, nullptr)) {
    // The difference read as signed gives the order: 3 against 5 gives -2. The test values are
    // small, so it cannot overflow.
    cpu->eax = get32(a) - get32(b);
  } else {
    g_qsort_bad_ptr++;
    cpu->eax = 0;
  }
  // The comparator is cdecl, so it pops just the return address and leaves both arguments to its
  // caller, unlike guest_stdcall2_probe.
  cpu->esp += 4;
}

void section_qsort() {
  vd_log_info("  qsort with a guest comparator\n");
  // The value 1 occurs twice so that equal elements are compared too; the sorted order is 1, 1, 3,
  // 4, 5, 9.
  static const uint32_t kValues[6] = {5, 3, 9, 1, 4, 1};
  uint32_t array = guest_malloc(sizeof kValues);
  guest_memory_try_write(array, kValues, sizeof kValues);
  static uint32_t probe = 0;
  if (!probe) probe = x86_native_callback(qsort_probe, "battery", "qsort_probe", nullptr);
  // Cleared for each run, or calls counted by an earlier battery would satisfy the check that the
  // comparator was called.
  g_qsort_calls = g_qsort_bad_ptr = 0;
  call0(kCrt, "qsort", kBatteryScratch + 0x600, {array, 6, 4, probe});
  check_true("the comparator was actually called", g_qsort_calls != 0, g_qsort_calls);
  check("both arguments are guest-addressable", g_qsort_bad_ptr, 0);
  bool sorted = true;
  for (uint32_t i = 1; i < 6; i++) sorted = sorted && get32(array + 4 * (i - 1)) <= get32(array + 4 * i);
  check_true("the array comes back sorted", sorted, 1);
  check("and keeps its equal elements", get32(array), 1);
}

uint32_t find_count(const char* pattern, uint32_t find_data) {
  uint32_t text = guest_malloc(512);
  put_text(text, pattern);
  const uint32_t esp = kBatteryScratch + 0x700;
  uint32_t handle = call0(kKernel, "FindFirstFileA", esp, {text, find_data});
  uint32_t n = 0;
  // 0xFFFFFFFF is INVALID_HANDLE_VALUE: nothing matched, there is no handle to close, and the
  // count is 0. Otherwise the first call has already delivered one entry, so three files are 1
  // plus two successful FindNextFileA calls.
  if (handle != 0xFFFFFFFFu) {
    n = 1;
    while (call0(kKernel, "FindNextFileA", esp, {handle, find_data}) != 0) n++;
    call0(kKernel, "FindClose", esp, {handle});
  }
  guest_free(text);
  return n;
}

void section_find() {
  vd_log_info("  FindFirstFileA over the install directory\n");
  uint32_t data = guest_malloc(kFindDataSize);
  // Filled with 0xEE so that a field the search leaves alone can be told from one it set,
  // including fields whose right value is 0.
  memset(guest_memory_span(data, kFindDataSize), 0xEE, kFindDataSize);
  uint32_t exes = find_count("*.exe", data);
  check_true("*.exe matched at least one file", exes >= 1, exes);
  // In the find record the name starts at byte 44 and has 260 bytes, the two size words are at 28
  // and 32, and the alternate name is at 304.
  uint8_t first = get8(data + 44);
  bool nul = false;
  for (uint32_t i = 0; i < 260 && !nul; i++) nul = get8(data + 44 + i) == 0;
  check_true("  and the name is NUL-terminated ASCII", first >= 0x21 && first < 0x7F && nul, first);
  check_true("  and the size fields were filled", get32(data + 28) != 0xEEEEEEEEu && get32(data + 32) != 0xEEEEEEEEu,
             get32(data + 32));
  check("  and cAlternateFileName is empty, not poison", get8(data + 304), 0);
  check("a pattern that matches nothing returns nothing", find_count("*.no-such-extension", data), 0);
  uint32_t all = find_count("*.*", data);
  // Every name matched by *.exe is also matched by *.*, so the count cannot be smaller. This needs
  // no knowledge of what is installed.
  check_true("*.* matches at least as much as *.exe", all >= exes, all);
  guest_free(data);
}

void section_cross_module() {
  vd_log_info("  cross-module call: libQVDisplay -> libQVCore\n");
  // Reads the address bound into an import slot of the display module. The target is looked up by
  // name and range and is not run.
  uint32_t bound = get32(g_imgbase + 0x91F4);
  const char* name = x86_native_name_at(bound);
  check_true("IAT slot -> a libQVCore body", name != nullptr, bound);
  if (name) vd_log_info("      bound to: %s\n", name);
  uint32_t core = x86_module_base("libQVCore.dll");
  // The lower bound is tested before the subtraction, because an address below the module would
  // wrap to a large unsigned number.
  check_true("  target is inside libQVCore", core != 0 && bound >= core && bound - core < 0x200000, bound);
  vd_log_info("      transfer works; execution now stops in the ENGINE's memory\n      system, which the exe "
              "initialises (rc-exe), not in module init\n");
}

void section_unaligned() {
  for (uint32_t a = kBatteryScratch + 1; a <= kBatteryScratch + 0x20; a++) put8(a, 0xEE);
  const uint64_t q = 0x0123456789ABCDEFull;
  // The values start at offsets 1, 0x0A and 0x13, none a multiple of 4, and take 8, 8 and 4 bytes,
  // so they do not overlap.
  const uint32_t qa = kBatteryScratch + 1;
  // The watch takes 32-bit stores, so an 8-byte write is told as two halves, the low one at the
  // lower address.
  vd_write_watch_store_check(qa, uint32_t(q));
  vd_write_watch_store_check(qa + 4, uint32_t(q >> 32));
  guest_memory_try_write(qa, &q, 8);
  uint64_t q2 = 0;
  guest_memory_try_read(qa, &q2, 8);
  check_true("unaligned x86 qword round-trips", q2 == q, uint32_t(q2));
  const double d = -123.25;
  const uint32_t da = kBatteryScratch + 0x0A;
  uint64_t bits;
  memcpy(&bits, &d, 8);
  vd_write_watch_store_check(da, uint32_t(bits));
  vd_write_watch_store_check(da + 4, uint32_t(bits >> 32));
  guest_memory_try_write(da, &d, 8);
  double d2 = 0;
  // -123.25 has an exact binary form, so the equality test below needs no tolerance. The check
  // prints just the upper half of its bits.
  guest_memory_try_read(da, &d2, 8);
  check_true("unaligned x87 double round-trips", d2 == d, uint32_t(bits >> 32));
  put32(kBatteryScratch + 0x13, 0x89ABCDEF);
  check("unaligned x86 dword round-trips", get32(kBatteryScratch + 0x13), 0x89ABCDEF);
}

void section_pages() {
  const int rw = kGuestProtRead | kGuestProtWrite;
  bool mapped = guest_memory_map_fixed(kBatteryPageA, 4096, rw) == 0;
  // The second page is tried after the first has been mapped, so mapped2 implies mapped and both
  // pages are in place for the steps below.
  bool mapped2 = mapped && guest_memory_map_fixed(kBatteryPageB, 4096, rw) == 0;
  check_true("adjacent Win32 pages map", mapped && mapped2, kBatteryPageA);
  if (mapped2) {
    // Written before the neighbour is decommitted, so that reading it back shows whether the
    // change spilled over a 4096-byte page.
    put32(kBatteryPageA + 4, 0x51A7E123);
    check_true("one Win32 page decommits", guest_memory_protect(kBatteryPageB, 4096, 0) == 0, kBatteryPageB);
    check("decommitted page is tracked", guest_memory_is_readable(kBatteryPageB, 1) ? 1 : 0, 0);
    check("committed 4K sibling survives", get32(kBatteryPageA + 4), 0x51A7E123);
  }
  // Both pages are given back, so a later battery can map them at the same fixed addresses.
  if (mapped) guest_memory_release(kBatteryPageA, 4096);
  if (mapped2) guest_memory_release(kBatteryPageB, 4096);
}

// --- Override self-test ---

struct OverrideCase {
  const char* label;
  const char* module;
  uint32_t address;
  // Whether the resolver should take the address; a rejection where false is expected counts as a
  // pass.
  bool accept;
};

// override_selftest uses rows 0 and 3 by index: row 3 must stay one byte past row 0, and row 0
// must come first. Reordering the rows breaks that comparison.
constexpr OverrideCase kOverrideCases[] = {
    {"a real override entry point", "Vordo.exe", 0x617480, true},
    {"a module that is not mapped", "NoSuchModule.dll", 0x401000, false},
    {"an address outside the image", "Vordo.exe", 0xF0000000, false},
    {"a mid-function address", "Vordo.exe", 0x617481, true},
};

}  // namespace

int override_selftest() {
  int failed = 0;
  uint32_t entry_mapped = 0;
  const int total = int(sizeof kOverrideCases / sizeof kOverrideCases[0]);
  for (int i = 0; i < total; i++) {
    const OverrideCase& c = kOverrideCases[i];
    uint32_t mapped = 0;
    char message[256] = "";
    // The resolver returns 0 when it accepts the address; otherwise message holds the reason that
    // is printed.
    bool accepted = x86_override_resolve_check(c.module, c.address, &mapped, message, sizeof message) == 0;
    if (accepted != c.accept) {
      failed++;
      vd_log_info("  FAIL  %-28s %s 0x%08x: expected %s, got %s%s%s\n", c.label, c.module, c.address,
                  c.accept ? "ACCEPT" : "REJECT", accepted ? "ACCEPT" : "REJECT", accepted ? "" : " -- ",
                  accepted ? "" : message);
      continue;
    }
    if (accepted)
      vd_log_info("  ok    %-28s %s 0x%08x -> mapped 0x%08x\n", c.label, c.module, c.address, mapped);
    else
      vd_log_info("  ok    %-28s rejected: %s\n", c.label, message);
    if (i == 0) entry_mapped = mapped;
    // Acceptance alone does not show that the offset survived the mapping, so the result must be
    // exactly one more than row 0's. If row 0 was rejected, entry_mapped is still 0 and this fails
    // too.
    if (i == 3 && mapped != entry_mapped + 1) {
      failed++;
      vd_log_info("  FAIL  the mid-function address mapped to 0x%08x, not one byte past its entry point's 0x%08x\n",
                  mapped, entry_mapped);
    }
  }
  vd_log_info("vdnative --override-selftest: %s (%d of %d case(s) failed). %d registered override(s) are live in this "
              "build.\n",
              failed ? "FAILED" : "PASSED", failed, total, x86_override_count());
  return failed;
}

// Returns 0 when everything passed and 1 when a check failed, the scratch page could not be placed
// or the control run did not hold. The scratch page stays mapped afterwards, which the test below
// allows for.
int run_battery() {
  vd_log_info("battery: guest bodies cross native boundaries, with real postconditions\n");
  if (guest_memory_page_state(kBatteryScratch) & kGuestPageMapped) {
    // Kept from an earlier run of the battery in this process.
  } else if (guest_memory_map_fixed(kBatteryScratch, 4096, kGuestProtRead | kGuestProtWrite) != 0) {
    vd_log_error("battery: could not place the scratch object -- ran NOTHING\n");
    return 1;
  }
  checks = fails = 0;
  if (g_selftest) {
    vd_log_info("  --selftest: running the battery with every body SKIPPED.\n  Each check below MUST fail; any that "
                "passes is a check that\n  does not bind.\n");
    uint32_t fails_before = fails;
    skip_body = 1;
    control_group();
    // Cleared before anything else runs, or the real pass would also skip its bodies.
    skip_body = 0;
    uint32_t noticed = fails - fails_before;
    // Each check adds at most one failure, so the two numbers are equal exactly when every check
    // failed. One check that passes without its body is enough to end the battery here.
    if (noticed != checks) {
      vd_log_info("\n  SELFTEST FAILED: only %d of %d checks noticed that the\n  bodies never ran. Every result below "
                  "is unreliable.\n\n",
                  int(noticed), int(checks));
      return 1;
    }
    vd_log_info("\n  SELFTEST passed: all %d checks failed with the bodies\n  skipped, so a pass below means the "
                "bodies did the work.\n  The full run has more checks than that, and the extra ones\n  are "
                "deliberately outside this control: the cross-module\n  checks test IMPORT BINDING, which does not "
                "depend on any\n  body running, so skipping bodies could not falsify them.\n  They fail if the slot is "
                "unbound, which is their own\n  negative.\n\n",
                int(checks));
    // The failures of the control run were wanted, so both counters go back and the final totals
    // cover the real pass alone.
    fails = fails_before;
    checks = 0;
  }
  control_group();
  // The sections from here on run once, with bodies enabled, and are not part of the control run.
  // A check whose correct result does not depend on a skipped body belongs here and not in
  // control_group.
  section_heap();
  section_setjmp();
  section_module_lookup();
  section_keyboard();
  section_rtti();
  section_qsort();
  section_find();
  section_cross_module();
  section_unaligned();
  section_pages();
  vd_log_info("\nbattery: %d of %d check(s) FAILED\n", int(fails), int(checks));
  if (fails != 0) return 1;
  vd_log_info("Established: the original image maps at its own base in a 64-bit\nprocess, guest execution reaches "
              "native boundaries, image-relative\nimmediates are rebased, guest stack arguments and RET N cleanup "
              "are\nright, and the native import layer gets stdcall and cdecl cleanup\nright on a known-answer "
              "call.\nNOT established: the game running. Of the 107 imports the bodies\nreach, 64 are other game "
              "modules and the\nrest of the Win32 surface is unimplemented -- every one of those\naborts by name if "
              "reached. rc-native tracks the remainder.\n");
  return 0;
}

}  // namespace vd::native
