// The 4x4 matrix product (0x10019520) and inverse (0x1001B540) of libQVMath.dll answered
// natively, bit for bit the game's x87 arithmetic: `long double` in the game's operand order,
// each value rounded to single exactly where the game stores one. Both are thiscall routines
// with a leaf; a closed x87 gate, a partly overlapping destination or a matrix whose inverse is
// not finite runs the game's own body.
#pragma once

#include <cstdint>

struct X86pCpu;

namespace vd::native {

inline constexpr const char* kMathModule = "libQVMath.dll";
inline constexpr uint32_t kMathLinkedBase = 0x10000000;
inline constexpr uint32_t kMatrixMultiply = 0x10019520;
inline constexpr uint32_t kMatrixInvert = 0x1001B540;
inline constexpr uint32_t kMathSuccessResult = 0x29214;  // image offsets of the result-dword addresses
inline constexpr uint32_t kMathFailureResult = 0x29218;

// destination = a x b (row-major 4x4).
void qv_matrix44_multiply(float out[16], const float a[16], const float b[16]);
// 0 not computable (non-finite source, cofactor or output), 1 singular (*status_bits = C0),
// 2 inverted (*status_bits C3 when the rounded determinant's magnitude is 2^-126, else 0).
int qv_matrix44_invert(float out[16], const float s[16], uint16_t* status_bits);
bool all_finite(const float m[16]);

int multiply_native(X86pCpu* cpu);
int multiply_leaf(X86pCpu* cpu);
int invert_native(X86pCpu* cpu);
int invert_leaf(X86pCpu* cpu);
int qv_matrix_register_overrides();

struct QvMatrixCounters {
  uint64_t multiply, invert;
};
QvMatrixCounters qv_matrix_counters();
// Forgets the cached switches, the module base and the counters (tests only).
void qv_matrix_reset_for_tests();

}  // namespace vd::native

void vd_override_10019520(X86pCpu* cpu);
void vd_override_1001b540(X86pCpu* cpu);
