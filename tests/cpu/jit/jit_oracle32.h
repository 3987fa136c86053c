// Wire format between the recompiler's differential test and its native 32-bit runner.
// The runner maps the guest windows at their guest addresses, enters the code with the
// given registers and flags, and reports the state at the signal that ends the run (the
// HLT that closes every snippet, a divide error, or a memory fault).
#pragma once
#include <stdint.h>

#define JIT_ORACLE_BASE 0x20000000u
#define JIT_ORACLE_SPAN 0x00100000u
#define JIT_ORACLE_CODE (JIT_ORACLE_BASE + 0x1000u)
#define JIT_ORACLE_DATA (JIT_ORACLE_BASE + 0x10000u)
#define JIT_ORACLE_STACK (JIT_ORACLE_BASE + 0xE0000u)
#define JIT_ORACLE_WINDOW 0x1000u
#define JIT_ORACLE_MAGIC 0x4A49544Fu

struct jit_oracle_regs {
  uint32_t r[8];  // EAX ECX EDX EBX ESP EBP ESI EDI
  uint32_t eip;
  uint32_t eflags;
};

struct jit_oracle_request {
  uint32_t magic;
  struct jit_oracle_regs regs;
  uint8_t code[JIT_ORACLE_WINDOW];
  uint8_t data[JIT_ORACLE_WINDOW];
  uint8_t stack[JIT_ORACLE_WINDOW];  // the window just below JIT_ORACLE_STACK + 0x1000
};

struct jit_oracle_reply {
  uint32_t magic;
  uint32_t signal;  // SIGSEGV for the closing HLT or a memory fault, SIGFPE for a divide error
  struct jit_oracle_regs regs;
  uint8_t data[JIT_ORACLE_WINDOW];
  uint8_t stack[JIT_ORACLE_WINDOW];
};
