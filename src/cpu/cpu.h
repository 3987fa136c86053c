// The guest CPU record: the architectural state of one guest x86-32 thread.
//
// Translated code holds a pointer to the record in rbx and addresses its fields directly:
// the eight general registers are consecutive u32 fields in x86 register-number order
// (EAX ECX EDX EBX ESP EBP ESI EDI), so register i lies 4*i bytes after EAX. Every host
// function answering a guest call gets the record, reads its arguments at ESP+4 onward and
// returns in EAX (EDX:EAX, or the x87 stack).
//
// Also here: register access by number, the host helpers that translated code calls for
// SAHF, LAHF, CPUID, RDTSC, SHLD/SHRD and LOOP, PUSH/POP through the memory view, and the
// CPU core's one process-wide diagnostic sink (misuse by a caller is fatal through it).
#pragma once
#include <cstddef>
#include <cstdint>

#include "cpu/cpuid.h"
#include "cpu/flags.h"
#include "cpu/x87.h"

struct X86pMem;

union alignas(16) X86pXmm {
  uint8_t u8[16];
  uint16_t u16[8];
  uint32_t u32[4];
  uint64_t u64[2];
  float f32[4];
  double f64[2];
};
static_assert(sizeof(X86pXmm) == 16);

struct X86pCpu {
  union {
    struct {
      uint32_t eax, ecx, edx, ebx, esp, ebp, esi, edi;
    };
    uint32_t regs[8];  // by x86 register number
  };
  uint32_t eip;
  X86pLazyFlags flags;
  X86pX87 x87;
  uint8_t df;  // EFLAGS.DF, 0 or 1
  uint8_t pad0[3];
  uint32_t fs_base;
  uint32_t gs_base;
  X86pXmm xmm[8];
  uint32_t mxcsr;
  uint32_t pad1;
  uint64_t tsc;  // guest time-stamp counter
  // Translated code keeps its chained-transfer budget in a host register and parks it
  // here across each call out of the block; nothing else reads it.
  uint64_t jit_budget;
  // The run's stop address (0: none), which a loop translated inside a block tests on its
  // way back; set by the engine for each run.
  uint32_t jit_stop;
};
static_assert(offsetof(X86pCpu, eax) == 0);
static_assert(offsetof(X86pCpu, edi) == 28);
static_assert(offsetof(X86pCpu, eip) == 32);
static_assert(offsetof(X86pCpu, xmm) % 16 == 0);

// General register numbers.
enum X86pReg : uint32_t {
  kRegEax = 0, kRegEcx = 1, kRegEdx = 2, kRegEbx = 3,
  kRegEsp = 4, kRegEbp = 5, kRegEsi = 6, kRegEdi = 7,
};

// Every field zero, then the x87 unit reset (tags empty, control word 0x37F).
void x86p_cpu_reset(X86pCpu* cpu);

// 8-bit register number 0-7 (AL CL DL BL AH CH DH BH) -> the 32-bit register holding it
// and the bit shift (0 or 8).
uint32_t x86p_byte_reg(uint32_t reg8, uint32_t* shift);
// Width 1, 2 or 4. A null cpu or a number above 7 reads 0 and writes nothing; any other
// width is fatal.
uint32_t x86p_reg_read(const X86pCpu* cpu, uint32_t reg, uint32_t width);
void x86p_reg_write(X86pCpu* cpu, uint32_t reg, uint32_t width, uint32_t value);
const char* x86p_reg_name(uint32_t reg, uint32_t width);

// ESP moves only when the memory access succeeds. 1/0.
int x86p_push32(X86pCpu* cpu, const X86pMem* mem, uint32_t value);
int x86p_pop32(X86pCpu* cpu, const X86pMem* mem, uint32_t* out);

// Host helpers called from translated code.
void x86p_cpu_sahf(X86pCpu* cpu);
void x86p_cpu_lahf(X86pCpu* cpu);
void x86p_cpu_cpuid(X86pCpu* cpu);
void x86p_cpu_rdtsc(X86pCpu* cpu);
// 32-bit SHLD (left nonzero) or SHRD; a count of 0 (mod 32) changes nothing and returns 0.
uint32_t x86p_cpu_double_shift32(X86pCpu* cpu, uint32_t* destination, uint32_t source, uint32_t count, int left);
// Decrements CX (address size 16) or ECX; kind 0 LOOP, >0 LOOPE, <0 LOOPNE. 1: branch.
int x86p_cpu_loop(X86pCpu* cpu, uint32_t address_size, int kind);

// 1: a translating back end exists on this host.
int x86p_jit_available(void);

// --- Diagnostics ---
enum X86pDiagnosticSeverity : uint32_t { kDiagnosticError = 0, kDiagnosticFatal = 1 };

struct X86pDiagnostic {
  uint32_t severity;
  const char* component;
  const char* message;
};

typedef void (*X86pDiagnosticSink)(const X86pDiagnostic* diagnostic, void* user);

inline constexpr size_t kDiagnosticMessageMax = 512;

// Installs the process-wide sink (null: the default sink, which writes
// "r86idov[component:severity]: message" to standard error).
void x86p_diagnostic_set_sink(X86pDiagnosticSink sink, void* user);
void x86p_diagnostic_report(const X86pDiagnostic* diagnostic);
[[noreturn]] void x86p_diagnostic_fatalf(const char* component, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
