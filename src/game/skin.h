// The two skinning routines of libQVMath.dll answered natively in single precision, each
// operation in the game's order and operand positions (SSE, where the destination operand
// decides which NaN a result carries): blend skinning 0x10022DF0, x and y as one two-lane
// vector and z as a scalar, and rigid skinning 0x10022E80. Both are cdecl with eight stack
// arguments and leave the game's registers and argument slots as its bodies do. A zero count,
// a null or misaligned position or palette array, or unreadable data runs the game's body.
#pragma once

#include <cstdint>

struct X86pCpu;

namespace vd::native {

inline constexpr uint32_t kSkinBlend = 0x10022DF0;
inline constexpr uint32_t kSkinRigid = 0x10022E80;

// One vertex of blend skinning: `influences` bones and weights.
void skin_blend_vertex(float out[3], const float position[3], const uint8_t* bones, const float* weights,
                       uint32_t influences, const float* palette);
// One vertex of rigid skinning.
void skin_rigid_vertex(float out[3], const float position[3], uint8_t bone, const float* palette);

// The eight stack arguments at entry, and the registers the game's routine leaves.
struct SkinCall {
  uint32_t positions, count, weights, bones, influences_or_stride, palette, output, output_stride;
};
struct SkinResult {
  uint32_t eax, ecx, edx;
};
// The completion both handlers share (verify first when on): the count slot to 0, the output
// slot to the final output address when `write_output_slot`, the registers, ESP += 4.
void finish(X86pCpu* cpu, uint32_t linked, const SkinCall& call, const SkinResult& result, bool write_output_slot);

int skin_register_overrides();

struct SkinCounters {
  uint64_t blend, rigid;
};
SkinCounters skin_counters();
// Forgets the cached switches, the module base and the counters (tests only).
void skin_reset_for_tests();

}  // namespace vd::native

void vd_override_10022df0(X86pCpu* cpu);
void vd_override_10022e80(X86pCpu* cpu);
