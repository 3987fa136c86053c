// The guest runtime library's printf and scanf families. Formats are walked by the host:
// each conversion is checked against what is implemented, rebuilt as a small host format
// from its parsed parts and rendered with the argument read from guest memory at its guest
// size (4 bytes; 8 for a 64-bit integer or a double), so a guest format can never make the
// host read its own memory. What the Microsoft runtime prints differently from the host's
// library is rendered as the guest expects: "%e" and "%g" exponents have at least three
// digits, "%p" is eight upper-case hexadecimal digits, "h" prints an integer as 16 bits. An unimplemented conversion stops the
// run rather than invent output; output never passes the capacity it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "win32/msvcrt/msvcr71.h"

struct X86pCpu;

namespace vd::native {

// A single rendered conversion longer than this is refused (the walker answers -1).
inline constexpr size_t kFormatPieceMax = 16u << 20;

// Formats into guest memory at `output`: at most capacity - 1 characters and, when the
// capacity is not 0, a NUL at min(length, capacity - 1). The length of the full result, or
// -1 when rendering failed. A null format stops the run.
int64_t guest_vformat(uint32_t output, uint32_t capacity, uint32_t format, uint32_t first_arg);
// The same into host memory.
int64_t guest_vformat_host(char* output, size_t capacity, uint32_t format, uint32_t first_arg);
// The whole result into a host string (nothing is cut).
int64_t guest_vformat_string(std::string* output, uint32_t format, uint32_t first_arg);

// Matches input against a guest format, storing through the guest's pointer arguments;
// the number of fields assigned. A null input or format stops the run.
int guest_vsscanf(uint32_t input, uint32_t format, uint32_t first_arg);
int guest_vsscanf_host(const char* input, uint32_t format, uint32_t first_arg);

extern const CrtImport kMsvcrtStdioImports[];
extern const size_t kMsvcrtStdioImportCount;

}  // namespace vd::native

void imp_MSVCR71__snprintf(X86pCpu* cpu);
void imp_MSVCR71__vsnprintf(X86pCpu* cpu);
void imp_MSVCR71_fscanf(X86pCpu* cpu);
void imp_MSVCR71_printf(X86pCpu* cpu);
void imp_MSVCR71_sprintf(X86pCpu* cpu);
void imp_MSVCR71_sscanf(X86pCpu* cpu);
void imp_MSVCR71_vprintf(X86pCpu* cpu);
void imp_MSVCR71_vsprintf(X86pCpu* cpu);
