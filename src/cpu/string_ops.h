// String instructions MOVS, STOS, LODS, SCAS and CMPS with their repeat prefixes,
// executed through the checked memory view.
//
// REP MOVS and REP STOS with DF clear become one host copy or fill when the view allows
// it; otherwise every element goes through the view so that the exact faulting element is
// found. A fault leaves the registers as they were before the failing element (ECX counts
// the elements not done) and names the address that failed.
#pragma once
#include <cstdint>

struct X86pCpu;
struct X86pMem;
struct X86pInsn;

enum X86pStringOp : uint32_t { kStringMovs = 0, kStringStos = 1, kStringLods = 2, kStringScas = 3, kStringCmps = 4 };
enum X86pStringRepeat : uint32_t { kRepeatNone = 0, kRepeatRep = 1, kRepeatRepne = 2 };
enum X86pStringStatus : int { kStringOk = 0, kStringMemoryFault = 1, kStringUndefinedRepeat = 2 };

int x86p_string_is_supported(uint32_t op, uint32_t repeat, uint32_t width);
// Runs the instruction (its string operation, repeat and string width fields).
// fault_address may be null.
int x86p_string_execute(X86pCpu* cpu, const X86pMem* mem, const X86pInsn* insn, uint32_t* fault_address);
// The same from the three fields directly.
int x86p_string_execute_op(X86pCpu* cpu, const X86pMem* mem, uint32_t op, uint32_t repeat, uint32_t width,
                           uint32_t* fault_address);

// The entry of one form (operation, repeat and width fixed) for translated code: the same
// as x86p_string_execute_op without a fault address, answering 1 when done and 0 at a
// memory fault. Null for a combination x86p_string_is_supported refuses.
typedef int (*X86pStringFormFn)(X86pCpu* cpu, const X86pMem* mem);
X86pStringFormFn x86p_string_form(uint32_t op, uint32_t repeat, uint32_t width);

const char* x86p_string_op_name(uint32_t op);
const char* x86p_string_status_name(int status);
