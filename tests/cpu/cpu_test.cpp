// CPU record: reset, register access by number, PUSH/POP through a view, the helpers of
// translated code (SAHF, LAHF, CPUID, RDTSC, SHLD/SHRD, LOOP) and the diagnostic sink.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cpu/alu.h"
#include "cpu/cpu.h"
#include "cpu/mem_view.h"

namespace {

// Checks the CPU record and the helper functions that act on it, from reset and register access to
// stack moves, CPUID, the time stamp counter, loop counting and diagnostics. Tests that need a CPU
// take it from fresh(), which fills the record with 0xCD before the reset, so a field the reset
// misses shows up as garbage instead of passing as zero. Helpers change the record in place, and
// expectations often depend on the registers and flags set just before. The diagnostic sink is
// state shared outside the record, so the tests that use it set it themselves.
X86pCpu fresh() {
  X86pCpu cpu;
  std::memset(static_cast<void*>(&cpu), 0xCD, sizeof cpu);
  x86p_cpu_reset(&cpu);
  return cpu;
}

TEST(CpuRecord, ResetClearsEverythingAndResetsTheX87Unit) {
  X86pCpu cpu = fresh();
  for (uint32_t r : cpu.regs) EXPECT_EQ(r, 0u);
  EXPECT_EQ(cpu.eip, 0u);
  EXPECT_EQ(cpu.flags.kind, kFlagsNone);
  // A record with no flags recorded still reads as 0x202: bit 1, which is fixed at 1 in EFLAGS,
  // and the interrupt flag.
  EXPECT_EQ(x86p_eflags(&cpu.flags), 0x202u);
  EXPECT_EQ(cpu.df, 0);
  EXPECT_EQ(cpu.fs_base, 0u);
  EXPECT_EQ(cpu.gs_base, 0u);
  EXPECT_EQ(cpu.mxcsr, 0u);
  EXPECT_EQ(cpu.tsc, 0u);
  EXPECT_EQ(cpu.xmm[7].u64[1], 0u);
  EXPECT_EQ(cpu.x87.control, 0x37F);
  EXPECT_EQ(cpu.x87.status, 0);
  EXPECT_EQ(cpu.x87.top, 0);
  for (uint8_t t : cpu.x87.tags) EXPECT_EQ(t, kX87TagEmpty);
  x86p_cpu_reset(nullptr);  // ignored
}

TEST(CpuRecord, RegistersByNumberAndWidth) {
  X86pCpu cpu = fresh();
  cpu.eax = 0x11223344;
  cpu.ebx = 0xAABBCCDD;
  EXPECT_EQ(x86p_reg_read(&cpu, 0, 1), 0x44u);  // AL
  // At width 1, numbers 4 to 7 mean the high bytes of registers 0 to 3, not parts of ESP to EDI.
  EXPECT_EQ(x86p_reg_read(&cpu, 4, 1), 0x33u);  // AH
  EXPECT_EQ(x86p_reg_read(&cpu, 7, 1), 0xCCu);  // BH
  EXPECT_EQ(x86p_reg_read(&cpu, 3, 2), 0xCCDDu);
  EXPECT_EQ(x86p_reg_read(&cpu, 3, 4), 0xAABBCCDDu);

  x86p_reg_write(&cpu, 4, 1, 0x1234);  // AH gets 0x34, the rest of EAX stays
  EXPECT_EQ(cpu.eax, 0x11223444u);
  // Only the low 16 bits of the value are used, and the upper half of EBX keeps 0xAABB.
  x86p_reg_write(&cpu, 3, 2, 0xFFFF0001);
  EXPECT_EQ(cpu.ebx, 0xAABB0001u);
  x86p_reg_write(&cpu, 5, 4, 0xDEADBEEF);
  EXPECT_EQ(cpu.ebp, 0xDEADBEEFu);
  // Refusals: null record, number above 7.
  EXPECT_EQ(x86p_reg_read(nullptr, 0, 4), 0u);
  EXPECT_EQ(x86p_reg_read(&cpu, 8, 4), 0u);
  x86p_reg_write(&cpu, 8, 4, 1);
  x86p_reg_write(nullptr, 0, 4, 1);

  uint32_t shift = 99;
  // The function splits a byte register number into the full register that holds it and the bit
  // position within it: 5 becomes register 1 at shift 8.
  EXPECT_EQ(x86p_byte_reg(5, &shift), 1u);  // CH
  EXPECT_EQ(shift, 8u);
  EXPECT_EQ(x86p_byte_reg(2, &shift), 2u);  // DL
  EXPECT_EQ(shift, 0u);
}

TEST(CpuRecord, RegisterNames) {
  EXPECT_STREQ(x86p_reg_name(4, 1), "AH");
  EXPECT_STREQ(x86p_reg_name(7, 2), "DI");
  EXPECT_STREQ(x86p_reg_name(4, 4), "ESP");
  EXPECT_STREQ(x86p_reg_name(8, 4), "?");
  // A bad width gives a placeholder name here, whereas reading or writing a register with the same
  // width aborts.
  EXPECT_STREQ(x86p_reg_name(0, 3), "?");
}

TEST(CpuRecordDeath, BadRegisterWidthIsFatal) {
  X86pCpu cpu = fresh();
  EXPECT_DEATH(x86p_reg_read(&cpu, 0, 3), "r86idov\\[cpu:fatal\\]: x86p_reg_read: width 3 is not 1, 2 or 4");
  EXPECT_DEATH(x86p_reg_write(&cpu, 0, 8, 0), "x86p_reg_write: width 8 is not 1, 2 or 4");
}

TEST(CpuRecord, PushAndPopMoveEspOnlyOnSuccess) {
  std::vector<uint8_t> ram(0x2000, 0);
  // The view maps guest addresses 0x10000 up to, but not including, 0x12000 onto ram, so guest
  // 0x11FFC is ram[0x1FFC].
  X86pMem mem{};
  mem.host_base = ram.data();
  mem.guest_base = 0x10000;
  mem.size = 0x2000;
  X86pCpu cpu = fresh();
  // ESP may start one past the end of the view, because PUSH lowers it by 4 before it stores.
  cpu.esp = 0x12000;
  ASSERT_EQ(x86p_push32(&cpu, &mem, 0xCAFEF00D), 1);
  EXPECT_EQ(cpu.esp, 0x11FFCu);
  EXPECT_EQ(ram[0x1FFC], 0x0D);
  EXPECT_EQ(ram[0x1FFF], 0xCA);
  uint32_t v = 0;
  ASSERT_EQ(x86p_pop32(&cpu, &mem, &v), 1);
  EXPECT_EQ(v, 0xCAFEF00Du);
  EXPECT_EQ(cpu.esp, 0x12000u);
  // Outside the view: nothing moves.
  EXPECT_EQ(x86p_pop32(&cpu, &mem, &v), 0);
  EXPECT_EQ(cpu.esp, 0x12000u);
  // The push would land at 0xFFFE, two bytes below the view, so it is refused and ESP keeps its
  // value.
  cpu.esp = 0x10002;
  EXPECT_EQ(x86p_push32(&cpu, &mem, 1), 0);
  EXPECT_EQ(cpu.esp, 0x10002u);
  // The four bytes at 0x10002 lie inside the view, so the refusal comes from the null output
  // pointer.
  EXPECT_EQ(x86p_pop32(&cpu, &mem, nullptr), 0);
}

TEST(CpuHelpers, SahfKeepsOverflowAndLahfReadsBack) {
  X86pCpu cpu = fresh();
  // 0x7F + 1 overflows. SAHF loads SF, ZF, AF, PF and CF from AH but must carry this OF over from
  // the old record.
  x86p_alu(kAluAdd, 0x7F, 1, 1, &cpu.flags);  // OF set
  cpu.eax = 0xFF00;
  x86p_cpu_sahf(&cpu);
  const uint32_t e = x86p_eflags(&cpu.flags);
  EXPECT_EQ(e & 0xD5u, 0xD5u);
  EXPECT_TRUE(e & kEflagsOF);
  cpu.eax = 0x12340078;
  x86p_cpu_lahf(&cpu);
  // AH receives 0xD7: the five flags 0xD5 plus bit 1, which reads as 1. AL and the upper half of
  // EAX stay.
  EXPECT_EQ(cpu.eax, 0x1234D778u);
}

TEST(CpuHelpers, CpuidIdentity) {
  X86pCpu cpu = fresh();
  cpu.eax = 0;
  x86p_cpu_cpuid(&cpu);
  EXPECT_EQ(cpu.eax, 1u);
  char vendor[13] = {};
  // The vendor text comes in the order EBX, EDX, ECX, not in register number order.
  std::memcpy(vendor, &cpu.ebx, 4);
  std::memcpy(vendor + 4, &cpu.edx, 4);
  std::memcpy(vendor + 8, &cpu.ecx, 4);
  EXPECT_STREQ(vendor, "x86port CPU ");

  cpu.eax = 1;
  x86p_cpu_cpuid(&cpu);
  EXPECT_EQ(cpu.eax, 0x681u);
  EXPECT_EQ(cpu.edx, 0x02808011u);
  EXPECT_EQ(cpu.ebx | cpu.ecx, 0u);

  cpu.eax = 0x80000000;
  x86p_cpu_cpuid(&cpu);
  EXPECT_EQ(cpu.eax, 0x80000004u);

  // Three leaves of 16 bytes fill 48 characters; the 49th keeps the string terminated.
  char brand[49] = {};
  for (uint32_t leaf = 0x80000002; leaf <= 0x80000004; ++leaf) {
    uint32_t r[4];
    x86p_cpuid(leaf, 0, &r[0], &r[1], &r[2], &r[3]);
    std::memcpy(brand + 16 * (leaf - 0x80000002), r, 16);
  }
  EXPECT_STREQ(brand, "r86idov dynamic recompiler");
  EXPECT_EQ(brand[47], 0);

  for (uint32_t leaf : {5u, 0x80000001u, 0x80000005u, 2u}) {
    // The nonzero start values prove that an unsupported leaf writes zeros to all four outputs
    // instead of leaving them.
    uint32_t r[4] = {9, 9, 9, 9};
    x86p_cpuid(leaf, 7, &r[0], &r[1], &r[2], &r[3]);
    EXPECT_EQ(r[0] | r[1] | r[2] | r[3], 0u) << leaf;
  }
}

TEST(CpuHelpers, TimeStampCounterStepsByAThousand) {
  X86pCpu cpu = fresh();
  x86p_cpu_rdtsc(&cpu);
  EXPECT_EQ(cpu.edx, 0u);
  EXPECT_EQ(cpu.eax, 1000u);
  x86p_cpu_rdtsc(&cpu);
  EXPECT_EQ(cpu.eax, 2000u);
  // The counter moves on by 1000 before it is returned: 2^32 - 501 + 1000 = 2^32 + 499, which
  // splits into EDX 1 and EAX 499.
  cpu.tsc = 0xFFFFFFFFull - 500;
  x86p_cpu_rdtsc(&cpu);
  EXPECT_EQ(cpu.edx, 1u);
  EXPECT_EQ(cpu.eax, 499u);
  EXPECT_EQ(x86p_rdtsc_next(nullptr), 0u);
}

TEST(CpuHelpers, DoubleShift32) {
  X86pCpu cpu = fresh();
  uint32_t d = 0x12345678;
  // With a count that reduces to 0 the call returns 0 but leaves d and the flags alone, so the
  // return value is not the operand here.
  EXPECT_EQ(x86p_cpu_double_shift32(&cpu, &d, 0xABCDEF01, 32, 1), 0u);  // count 0 mod 32
  EXPECT_EQ(d, 0x12345678u);
  EXPECT_EQ(cpu.flags.kind, kFlagsNone);
  // Shifting left by 8 drops 0x12 and brings in 0xAB, the top byte of the source.
  EXPECT_EQ(x86p_cpu_double_shift32(&cpu, &d, 0xABCDEF01, 8, 1), 0x345678ABu);
  EXPECT_EQ(d, 0x345678ABu);
  EXPECT_EQ(cpu.flags.kind, kFlagsExplicit);
  EXPECT_EQ(x86p_flag_cf(&cpu.flags), 0u);  // bit 24 of 0x12345678
  d = 0x00000001;
  // With the last argument 0 the shift goes right: bit 0 falls into CF and the zero result sets
  // ZF.
  EXPECT_EQ(x86p_cpu_double_shift32(&cpu, &d, 0x00000000, 1, 0), 0u);
  EXPECT_EQ(x86p_flag_cf(&cpu.flags), 1u);
  EXPECT_EQ(x86p_flag_zf(&cpu.flags), 1u);
}

TEST(CpuHelpers, LoopCountsCxOrEcx) {
  X86pCpu cpu = fresh();
  cpu.ecx = 0x00050001;
  // With 16-bit addressing only CX counts: 1 drops to 0 and ends the loop, though ECX as a whole
  // is not zero.
  EXPECT_EQ(x86p_cpu_loop(&cpu, 16, 0), 0);
  EXPECT_EQ(cpu.ecx, 0x00050000u);
  cpu.ecx = 0x00050000;  // CX wraps to 0xFFFF: the loop goes on
  EXPECT_EQ(x86p_cpu_loop(&cpu, 16, 0), 1);
  EXPECT_EQ(cpu.ecx, 0x0005FFFFu);
  cpu.ecx = 2;
  x86p_flags_set_explicit(&cpu.flags, 0x202 | kEflagsZF);
  EXPECT_EQ(x86p_cpu_loop(&cpu, 32, 1), 1);   // LOOPE, ZF set
  cpu.ecx = 2;
  // ECX is lowered even when ZF ends the loop, so it reads 1 afterwards.
  EXPECT_EQ(x86p_cpu_loop(&cpu, 32, -1), 0);  // LOOPNE, ZF set
  EXPECT_EQ(cpu.ecx, 1u);
  EXPECT_EQ(x86p_cpu_loop(&cpu, 32, 0), 0);
  EXPECT_EQ(cpu.ecx, 0u);
}

// Collects what the sink receives. The strings are copied, so they can be checked after the report
// call has returned; severity starts at 99 to show whether it was set.
struct Captured {
  int calls = 0;
  uint32_t severity = 99;
  std::string component, message;
};

void capture(const X86pDiagnostic* d, void* user) {
  auto* c = static_cast<Captured*>(user);
  ++c->calls;
  c->severity = d->severity;
  c->component = d->component ? d->component : "";
  c->message = d->message ? d->message : "";
}

TEST(Diagnostics, SinkReceivesReportsAndNullIsUnspecified) {
  Captured got;
  x86p_diagnostic_set_sink(capture, &got);
  const X86pDiagnostic d = {kDiagnosticError, "test", "something"};
  x86p_diagnostic_report(&d);
  EXPECT_EQ(got.calls, 1);
  EXPECT_EQ(got.component, "test");
  EXPECT_EQ(got.message, "something");
  // A null report still reaches the sink, filled in with default severity, component and message.
  x86p_diagnostic_report(nullptr);
  EXPECT_EQ(got.calls, 2);
  EXPECT_EQ(got.severity, kDiagnosticError);
  EXPECT_EQ(got.component, "library");
  EXPECT_EQ(got.message, "unspecified diagnostic");
  // Removes the sink before got goes out of scope; a later report would otherwise write through a
  // pointer to a dead local.
  x86p_diagnostic_set_sink(nullptr, &got);
}

TEST(DiagnosticsDeath, DefaultSinkLineAndFatalAbort) {
  x86p_diagnostic_set_sink(nullptr, nullptr);
  EXPECT_DEATH(x86p_diagnostic_fatalf("flags", "bad %d", 7), "r86idov\\[flags:fatal\\]: bad 7");
  // Longer than the buffer on purpose: 512 bytes hold 511 characters and the terminator, which is
  // the count in the pattern.
  const std::string long_text(2000, 'x');
  // The message is cut to the 512-byte buffer.
  EXPECT_DEATH(x86p_diagnostic_fatalf("cpu", "%s", long_text.c_str()), "r86idov\\[cpu:fatal\\]: x{511}\n");
}

TEST(CpuRecord, JitIsAvailableOnThisHost) { EXPECT_EQ(x86p_jit_available(), 1); }

}  // namespace
