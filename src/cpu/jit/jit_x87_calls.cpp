// Host entry points of the x87 slow paths: translated code calls these with the unit of the
// CPU record and an empty host x87 stack. Their results are not examined by the caller
// (but jit_x87_store_bits'): stack faults are answered by the model's instructions, which
// leave them in the guest status word.
#include <cstring>

#include "cpu/jit/jit_x87.h"

namespace {

X86pF80 from_temp(const void* tmp) {
  X86pF80 v;
  x86p_x87_reg_from_f80(&v, tmp);
  return v;
}

}  // namespace

extern "C" {

int jit_x87_push_f80(X86pX87* unit, const void* tmp) { return x86p_x87_load_raw(unit, from_temp(tmp)); }

int jit_x87_push_st(X86pX87* unit, uint32_t i) { return x86p_x87_load_register(unit, i); }

// packed: operation in bits 0-7, destination register in bits 8-15, reverse in bit 16, and
// the size of a real memory operand in bits 17-20. tmp: that real operand's bits as they
// are in memory (converted here, so that a signalling NaN keeps its kind), or with size 0
// the integer operand loaded as an 80-bit value.
int jit_x87_arith_f80(X86pX87* unit, uint32_t packed, const void* tmp) {
  uint32_t real_size = (packed >> 17) & 0xF;
  X86pF80 v;
  if (real_size) {
    uint64_t raw = 0;
    memcpy(&raw, tmp, real_size == 8 ? 8 : 4);
    v = x86p_x87_reg_from_real_operand(raw, real_size);
  } else {
    v = from_temp(tmp);
  }
  return x86p_x87_arith_raw(unit, packed & 0xFF, (packed >> 8) & 0xFF, v, (packed >> 16) & 1);
}

// source_pops: source register in bits 0-7, pop count in bits 8-15.
int jit_x87_arith_reg(X86pX87* unit, uint32_t packed, uint32_t source_pops) {
  return x86p_x87_arith_register(unit, packed & 0xFF, (packed >> 8) & 0xFF, source_pops & 0xFF, (packed >> 16) & 1,
                                 (source_pops >> 8) & 0xFF);
}

int jit_x87_compare_f80(X86pX87* unit, const void* tmp, uint32_t pops) {
  return x86p_x87_compare_operand(unit, from_temp(tmp), pops);
}

int jit_x87_store_reg(X86pX87* unit, uint32_t i, uint32_t pops) { return x86p_x87_store_register(unit, i, pops); }

int jit_x87_store_bits(X86pX87* unit, uint32_t kind_pops, uint64_t* out) {
  return x86p_x87_store_bits(unit, kind_pops & 0xFF, (kind_pops >> 8) & 0xFF, out);
}

void jit_x87_pop_n(X86pX87* unit, uint32_t n) { x86p_x87_discard(unit, n); }

}  // extern "C"
