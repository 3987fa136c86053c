// The engine's start-up self-test (a short call, a resumed body, the call-out predicate)
// and the jump self-test (two setjmp continuations in one guest call, the older resumed).
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/flags.h"
#include "cpu/guest_memory.h"
#include "guest/engine_glue.h"
#include "guest/guest_heap.h"
#include "guest/services.h"
#include "guest/overrides.h"
#include "guest/thunks.h"
#include "tarsel/log.h"

namespace vd::native {
namespace {

// mov eax,42; add eax,8; push eax; pop ebx; xor ebx,0xFF; ret
constexpr uint8_t kSelftestCall[] = {0xB8, 0x2A, 0x00, 0x00, 0x00, 0x83, 0xC0, 0x08, 0x50,
                                     0x5B, 0x81, 0xF3, 0xFF, 0x00, 0x00, 0x00, 0xC3};
// push ebx; mov eax,0xDEAD; mov eax,0x11; pop ebx; ret -- resumed at its third instruction
constexpr uint8_t kSelftestResumed[] = {0x53, 0xB8, 0xAD, 0xDE, 0x00, 0x00, 0xB8,
                                        0x11, 0x00, 0x00, 0x00, 0x5B, 0xC3};
// mov ecx,0xBAD; ret -- must never run
constexpr uint8_t kSelftestTrap[] = {0xB9, 0xAD, 0x0B, 0x00, 0x00, 0xC3};

struct Checker {
  int mismatches = 0;
  // A mismatch is logged and counted, and the checks after it still run, so one failed run names
  // each register or flag that came out wrong.
  void check(const char* name, uint32_t got, uint32_t want) {
    if (got == want) return;
    vd_log_error("[ENGINE] selftest: %s is 0x%08x, expected 0x%08x\n", name, got, want);
    mismatches++;
  }
};

void put32(uint32_t address, uint32_t value) { guest_memory_try_write(address, &value, 4); }

}  // namespace

// With no engine active this returns 1 at once, having mapped nothing and without entering
// service. Otherwise it runs two small programs on the scratch page, asks the call-out predicate
// two questions and passes on zero mismatches.
int engine_selftest() {
  if (!engine_active()) return 1;
  const uint32_t page = kEngineSelftestPage;
  if (guest_memory_map_fixed(page, kGuestPageSize, kGuestProtRead | kGuestProtWrite | kGuestProtExec) != 0) {
    vd_log_error("[ENGINE] selftest: could not map its own page at 0x%08x -- the engine is UNVERIFIED for this run.\n",
                 page);
    return 0;
  }
  Checker c;
  guest_memory_try_write(page, kSelftestCall, sizeof kSelftestCall);
  // This is the return address the program's RET pops. It lands on the return page, which ends the
  // run and leaves ESP at page + 0x800.
  put32(page + 0x7FC, kEngineReturnPage);
  X86pCpu cpu;
  x86p_cpu_reset(&cpu);
  cpu.eax = 0xDEADBEEF;
  cpu.ebx = 0xDEADBEEF;
  cpu.esp = page + 0x7FC;
  if (!engine_call(page, &cpu)) {
    vd_log_error("[ENGINE] selftest: engine_call declined its own program while an engine is selected.\n");
    c.mismatches++;
  } else {
    // 42 + 8 is 50 (0x32), and 0x32 xor 0xFF is 0xCD, which is 205.
    c.check("eax", cpu.eax, 50);
    c.check("ebx", cpu.ebx, 205);
    c.check("esp", cpu.esp, page + 0x800);
    // The flags are those of the XOR, since POP and RET leave them alone. 0xCD is nonzero, has bit
    // 31 clear and five bits set, so ZF, SF and PF are 0, and XOR clears CF and OF.
    c.check("ZF", x86p_flag_zf(&cpu.flags), 0);
    c.check("SF", x86p_flag_sf(&cpu.flags), 0);
    c.check("PF", x86p_flag_pf(&cpu.flags), 0);
    c.check("CF", x86p_flag_cf(&cpu.flags), 0);
    c.check("OF", x86p_flag_of(&cpu.flags), 0);
  }

  guest_memory_try_write(page + 0x100, kSelftestResumed, sizeof kSelftestResumed);
  guest_memory_try_write(page + 0x200, kSelftestTrap, sizeof kSelftestTrap);
  put32(page + 0x7FC, kEngineReturnPage);
  // The resumed body returns to the trap, not to the return page, so the run has to end because
  // ESP rose past the entry ESP. Running on into the trap would put 0xBAD in ECX and leave ESP at
  // page + 0x800.
  put32(page + 0x7F8, page + 0x200);
  put32(page + 0x7F4, 0x5555);
  x86p_cpu_reset(&cpu);
  cpu.esp = page + 0x7F4;
  cpu.ecx = 0xDEADBEEF;
  // PUSH EBX takes one byte and the first MOV five, so the third instruction sits at 0x106. The
  // skipped push is replaced by 0x5555 at page + 0x7F4, and the entry ESP is one slot higher,
  // where the return address lies.
  if (!engine_resume(page + 0x106, &cpu, page + 0x7F8)) {
    vd_log_error("[ENGINE] selftest: engine_resume declined its own program while an engine is selected.\n");
    c.mismatches++;
  } else {
    c.check("resume eax", cpu.eax, 0x11);
    c.check("resume ebx", cpu.ebx, 0x5555);
    c.check("resume ecx", cpu.ecx, 0xDEADBEEF);
    c.check("resume esp", cpu.esp, page + 0x7FC);
  }

  uint32_t override_ep = x86_override_mapped_ep(0);
  if (override_ep == 0) {
    vd_log_warn("[ENGINE] selftest: no resolved override to ask x86_native_body_at about, so its POSITIVE answer is "
                "unchecked this run.\n");
    // An unresolved override counts as a mismatch too, so the self-test then returns 0.
    c.mismatches++;
  } else {
    c.check("body_at(an override)", static_cast<uint32_t>(x86_native_body_at(override_ep)), 1);
  }
  c.check("body_at(guest data)", static_cast<uint32_t>(x86_native_body_at(page)), 0);

  guest_memory_release(page, kGuestPageSize);
  if (c.mismatches == 0) {
    vd_log_info("[ENGINE] selftest passed: a 6-instruction call and a resumed 3-instruction body executed through "
                "r86idov, 12 checks, and the call-out predicate answered both ways.\n");
    engine_enter_service();
    return 1;
  }
  vd_log_error("[ENGINE] selftest FAILED with %d mismatch(es). The engine is not safe to dispatch to.\n",
               c.mismatches);
  return 0;
}

namespace {

// Little guest assembler for the jump self-test routine.
struct Code {
  // Nothing checks this bound while emitting. The jump routine takes 73 bytes.
  uint8_t bytes[128];
  uint32_t n = 0;
  uint32_t base;
  explicit Code(uint32_t at) : base(at) {}
  void b(uint8_t v) { bytes[n++] = v; }
  void d(uint32_t v) {
    memcpy(bytes + n, &v, 4);
    n += 4;
  }
  void push_imm(uint32_t v) { b(0x68), d(v); }
  void call(uint32_t target) {
    b(0xE8);
    // The displacement counts from the end of the CALL. The opcode is already emitted, so that end
    // is base + n + 4, and a target below it wraps correctly in 32 bits.
    d(target - (base + n + 4));
  }
  void add_esp(uint8_t v) { b(0x83), b(0xC4), b(v); }
  // test eax,eax; jnz rel8 (patched later); returns the displacement's offset
  uint32_t test_jnz() {
    b(0x85), b(0xC0), b(0x75), b(0);
    return n - 1;
  }
  void mov_eax_ret(uint32_t v) { b(0xB8), d(v), b(0xC3); }
  // The jump counts from the byte after its displacement and must stay within 127. Here to_first
  // is offset 21 bound at 61, giving 39.
  void bind(uint32_t at) { bytes[at] = static_cast<uint8_t>(n - (at + 1)); }
};

}  // namespace

// Both setjmps first return 0 and fall through. longjmp(bufs, 7) then makes the first return 7, so
// its JNZ leads to 0x12345678, while resuming the newer one would give 0xBAD. The caller supplies
// writable, executable room at code_address and a usable stack below stack_top.
int engine_jump_selftest(uint32_t code_address, uint32_t stack_top) {
  uint32_t setjmp3 = x86_native_thunk("MSVCR71.DLL", "_setjmp3");
  uint32_t longjmp = x86_native_thunk("MSVCR71.DLL", "longjmp");
  uint32_t bufs = setjmp3 && longjmp ? guest_malloc(128) : 0;
  if (!setjmp3 || !longjmp || !bufs) {
    vd_log_error("engine jump selftest: missing import or guest storage\n");
    if (bufs) guest_free(bufs);
    return 0;
  }
  Code code(code_address);
  // Arguments go right to left and the caller drops them, hence the ADD ESP,8 after each setjmp.
  code.push_imm(0);
  code.push_imm(bufs);
  code.call(setjmp3);
  code.add_esp(8);
  uint32_t to_first = code.test_jnz();
  code.push_imm(0);
  code.push_imm(bufs + 64);
  code.call(setjmp3);
  code.add_esp(8);
  uint32_t to_second = code.test_jnz();
  code.push_imm(7);
  code.push_imm(bufs);
  code.call(longjmp);
  code.b(0x0F), code.b(0x0B);  // ud2: a longjmp that returned
  code.bind(to_first);
  code.mov_eax_ret(0x12345678);
  code.bind(to_second);
  code.mov_eax_ret(0xBAD);
  bool pass = guest_memory_try_write(code_address, code.bytes, code.n) == 1;
  if (pass) {
    X86pCpu cpu;
    x86p_cpu_reset(&cpu);
    cpu.esp = stack_top - 4;
    put32(cpu.esp, kEngineReturnPage);
    // ESP equal to stack_top shows that the longjmp also restored the stack depth of the first
    // setjmp, because the final RET found the return address there.
    pass = engine_call(code_address, &cpu) == 1 && cpu.eax == 0x12345678 && cpu.esp == stack_top;
  }
  guest_free(bufs);
  x86_setjmp_reclaim();
  if (pass)
    vd_log_info("engine jump selftest: two saved continuations, older buffer resumed: PASS\n");
  else
    vd_log_error("engine jump selftest: two saved continuations, older buffer resumed: FAIL\n");
  return pass ? 1 : 0;
}

}  // namespace vd::native
