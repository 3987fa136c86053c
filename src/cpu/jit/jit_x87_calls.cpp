// Host entry points of the x87 slow paths: translated code calls these with the unit of the
// CPU record and an empty host x87 stack. Their results are not examined by the caller:
// stack faults and the like are left in the guest status word by the model.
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

int jit_x87_push_f80(X86pX87* unit, const void* tmp) { return x86p_x87_push_raw(unit, from_temp(tmp)); }

int jit_x87_push_st(X86pX87* unit, uint32_t i) {
  X86pF80 v;
  if (!x86p_x87_get_raw(unit, i, &v)) return 0;  // an empty ST(i) pushes nothing
  return x86p_x87_push_raw(unit, v);
}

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
  X86pF80 v;
  if (!x86p_x87_get_raw(unit, source_pops & 0xFF, &v)) return 0;
  int ok = x86p_x87_arith_raw(unit, packed & 0xFF, (packed >> 8) & 0xFF, v, (packed >> 16) & 1);
  for (uint32_t k = 0; k < ((source_pops >> 8) & 0xFF); k++) x86p_x87_pop_raw(unit, nullptr);
  return ok;
}

int jit_x87_compare_f80(X86pX87* unit, const void* tmp, uint32_t pops) {
  int ok = x86p_x87_compare(unit, from_temp(tmp));
  for (uint32_t k = 0; k < pops; k++) x86p_x87_pop_raw(unit, nullptr);
  return ok;
}

int jit_x87_store_reg(X86pX87* unit, uint32_t i, uint32_t pops) {
  X86pF80 v;
  if (!x86p_x87_get_raw(unit, 0, &v)) return 0;  // an empty ST(0) changes nothing
  x86p_x87_set_raw(unit, i, v);
  for (uint32_t k = 0; k < pops; k++) x86p_x87_pop_raw(unit, nullptr);
  return 1;
}

int jit_x87_store_bits(X86pX87* unit, uint32_t kind_pops, uint64_t* out) {
  X86pF80 v;
  if (!x86p_x87_get_raw(unit, 0, &v)) return 0;
  switch (kind_pops & 0xFF) {
    case 2: *out = x86p_x87_to_i16(unit, v); break;
    case 4: *out = x86p_x87_to_i32(unit, v); break;
    case 8: *out = x86p_x87_to_i64(unit, v); break;
    case 0x14: *out = x86p_x87_reg_to_f32_bits(unit, v); break;
    case 0x18: *out = x86p_x87_reg_to_f64_bits(unit, v); break;
    default: return 0;
  }
  jit_x87_pop_n(unit, (kind_pops >> 8) & 0xFF);
  return 1;
}

void jit_x87_pop_n(X86pX87* unit, uint32_t n) {
  for (uint32_t k = 0; k < n; k++) x86p_x87_pop_raw(unit, nullptr);
}

}  // extern "C"
