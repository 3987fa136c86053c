// Wire format between the x87 translation's differential test and its native 32-bit
// runner: the runner maps one window of guest memory at its guest address, resets the
// x87 unit (FNINIT), enters the code with the given registers and reports the general
// registers, the x87 state and the data window at the signal that ends the run (the HLT
// that closes every snippet, or a memory fault).
#pragma once
#include <stdint.h>

#define X87_ORACLE_BASE 0x20000000u
#define X87_ORACLE_SPAN 0x00100000u
#define X87_ORACLE_CODE (X87_ORACLE_BASE + 0x1000u)
#define X87_ORACLE_DATA (X87_ORACLE_BASE + 0x10000u)
#define X87_ORACLE_STACK (X87_ORACLE_BASE + 0xE0000u)
#define X87_ORACLE_WINDOW 0x1000u
#define X87_ORACLE_MAGIC 0x5838374Fu

struct x87_oracle_regs {
  uint32_t r[8];  // EAX ECX EDX EBX ESP EBP ESI EDI
  uint32_t eip;
  uint32_t eflags;
};

// The unit as FNSAVE lays it out: registers in stack order (ST(0) first).
struct x87_oracle_unit {
  uint16_t control, status, tags;  // status with TOP; the full two-bit tag word
  uint16_t pad;
  uint8_t st[8][10];
};

struct x87_oracle_request {
  uint32_t magic;
  struct x87_oracle_regs regs;
  uint8_t code[X87_ORACLE_WINDOW];
  uint8_t data[X87_ORACLE_WINDOW];
};

struct x87_oracle_reply {
  uint32_t magic;
  uint32_t signal;
  struct x87_oracle_regs regs;
  struct x87_oracle_unit unit;
  uint8_t data[X87_ORACLE_WINDOW];
};
