// String instructions: one element step through the checked memory view, the repeat
// loops, and the one-piece fast paths of REP MOVS and REP STOS.
#include "cpu/string_ops.h"

#include "cpu/alu.h"
#include "cpu/cpu.h"
#include "cpu/decoder.h"
#include "cpu/mem_view.h"

namespace {

constexpr const char* kOpNames[5] = {"movs", "stos", "lods", "scas", "cmps"};
constexpr const char* kStatusNames[3] = {"ok", "memory fault", "undefined repeat prefix"};

// One element. On failure nothing changes and *fault names the failing address.
bool step(X86pCpu* cpu, const X86pMem* mem, uint32_t op, uint32_t width, uint32_t* fault) {
  const uint32_t delta = cpu->df ? 0u - width : width;
  uint32_t a = 0, b = 0;
  switch (op) {
    case kStringMovs:
      if (!x86p_mem_read(mem, cpu->esi, width, &a)) return *fault = cpu->esi, false;
      if (!x86p_mem_write(mem, cpu->edi, width, a)) return *fault = cpu->edi, false;
      cpu->esi += delta;
      cpu->edi += delta;
      return true;
    case kStringStos:
      if (!x86p_mem_write(mem, cpu->edi, width, x86p_reg_read(cpu, kRegEax, width))) return *fault = cpu->edi, false;
      cpu->edi += delta;
      return true;
    case kStringLods:
      if (!x86p_mem_read(mem, cpu->esi, width, &a)) return *fault = cpu->esi, false;
      x86p_reg_write(cpu, kRegEax, width, a);
      cpu->esi += delta;
      return true;
    case kStringScas:
      if (!x86p_mem_read(mem, cpu->edi, width, &b)) return *fault = cpu->edi, false;
      x86p_alu(kAluCmp, x86p_reg_read(cpu, kRegEax, width), b, width, &cpu->flags);
      cpu->edi += delta;
      return true;
    case kStringCmps:
      if (!x86p_mem_read(mem, cpu->esi, width, &a)) return *fault = cpu->esi, false;
      if (!x86p_mem_read(mem, cpu->edi, width, &b)) return *fault = cpu->edi, false;
      x86p_alu(kAluCmp, a, b, width, &cpu->flags);
      cpu->esi += delta;
      cpu->edi += delta;
      return true;
    default:
      return false;
  }
}

}  // namespace

int x86p_string_is_supported(uint32_t op, uint32_t repeat, uint32_t width) {
  if (op > kStringCmps || repeat > kRepeatRepne) return 0;
  if (width != 1 && width != 2 && width != 4) return 0;
  if (repeat == kRepeatRepne && op != kStringScas && op != kStringCmps) return 0;
  return 1;
}

int x86p_string_execute_op(X86pCpu* cpu, const X86pMem* mem, uint32_t op, uint32_t repeat, uint32_t width,
                           uint32_t* fault_address) {
  uint32_t fault = 0;
  if (fault_address) *fault_address = 0;
  if (!cpu) return kStringMemoryFault;
  if (!x86p_string_is_supported(op, repeat, width)) return kStringUndefinedRepeat;

  if (repeat == kRepeatNone) {
    if (step(cpu, mem, op, width, &fault)) return kStringOk;
    if (fault_address) *fault_address = fault;
    return kStringMemoryFault;
  }

  const uint64_t bytes = static_cast<uint64_t>(width) * cpu->ecx;
  if (op == kStringMovs && !cpu->df && cpu->ecx != 0 && bytes < (1ull << 32) &&
      x86p_mem_copy_disjoint(mem, cpu->edi, cpu->esi, static_cast<uint32_t>(bytes))) {
    cpu->esi += static_cast<uint32_t>(bytes);
    cpu->edi += static_cast<uint32_t>(bytes);
    cpu->ecx = 0;
    return kStringOk;
  }
  if (op == kStringStos && !cpu->df && cpu->ecx != 0) {
    const uint32_t value = x86p_reg_read(cpu, kRegEax, width);
    const uint8_t pattern[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    if (x86p_mem_fill(mem, cpu->edi, pattern, width, cpu->ecx)) {
      cpu->edi += static_cast<uint32_t>(bytes);
      cpu->ecx = 0;
      return kStringOk;
    }
  }

  const bool compares = op == kStringScas || op == kStringCmps;
  while (cpu->ecx != 0) {
    if (!step(cpu, mem, op, width, &fault)) {
      if (fault_address) *fault_address = fault;
      return kStringMemoryFault;
    }
    cpu->ecx -= 1;
    if (compares) {
      const uint32_t zf = x86p_flag_zf(&cpu->flags);
      if (repeat == kRepeatRep && !zf) break;
      if (repeat == kRepeatRepne && zf) break;
    }
  }
  return kStringOk;
}

int x86p_string_execute(X86pCpu* cpu, const X86pMem* mem, const X86pInsn* insn, uint32_t* fault_address) {
  if (fault_address) *fault_address = 0;
  if (!cpu || !insn) return kStringMemoryFault;
  return x86p_string_execute_op(cpu, mem, insn->string_op, insn->repeat, insn->string_width, fault_address);
}

const char* x86p_string_op_name(uint32_t op) { return op <= kStringCmps ? kOpNames[op] : "?"; }

const char* x86p_string_status_name(int status) {
  return status >= 0 && status <= 2 ? kStatusNames[status] : "?";
}
