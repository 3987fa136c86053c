// The box-culling trio of libQVSg.dll answered natively: the corners of a transformed
// bounding box (0x100478E0's input), their classification against the six clip planes with a
// guard band (0x100478E0), and the box-test driver (0x10047470) that composes both behind a
// conservative double-precision verdict. Every answer is the game's bits: the x87 parts run
// in `long double` in the game's operand order, and whatever cannot be answered exactly
// (switch off, x87 gate closed, stale attribute matrix, undecided classification,
// non-finite guard-band input) runs the game's own body.
#pragma once

#include <cstdint>

struct X86pCpu;

namespace vd::native {

inline constexpr const char* kBoxCullModule = "libQVSg.dll";
inline constexpr uint32_t kBoxCullDriver = 0x10047470;
inline constexpr uint32_t kBoxCullCorners = 0x10047570;
inline constexpr uint32_t kBoxCullClassify = 0x100478E0;
// libQVSg data (image offsets; the image is linked at 0x10000000).
inline constexpr uint32_t kBoxCullLinkedBase = 0x10000000;
inline constexpr uint32_t kBoxCullScaleOffset = 0x77BA8;       // float s
inline constexpr uint32_t kBoxCullGuardOffset = 0x14F4EC;      // float g
inline constexpr uint32_t kBoxCullReferenceOffset = 0x7BB0C;   // float r
inline constexpr uint32_t kBoxCullFirstAttribute = 0x10070314;   // descriptor pointer
inline constexpr uint32_t kBoxCullSecondAttribute = 0x10070310;  // descriptor pointer
// Test context and box layout.
inline constexpr uint32_t kBoxContextState = 52, kBoxContextMatrix = 476, kBoxContextFirst = 540,
                          kBoxContextSecond = 544, kBoxMinimum = 8;

// Result codes.
enum : uint32_t { kBoxUndecided = 0, kBoxInside = 1, kBoxOut = 2, kBoxStraddles = 3, kBoxInsideBand = 5 };

struct BoxCullGuardBand {
  float g, r;
};
using BoxCullVerdict = uint32_t;

void box_cull_extent(float out[3], const float box_min_max[6]);
void box_cull_corners(float out[32], const float p[3], const float e[3], const float m[16], float s);
void box_cull_corners_guest_order(float out[32], const float p[3], const float e[3], const float m[16], float s);
uint32_t box_cull_corner_code(const float corner[4]);
uint32_t box_cull_corner_code_extended(const float corner[4]);
uint32_t box_cull_classify(const float corners[32]);
uint32_t box_cull_guard_band(const float corners[32], BoxCullGuardBand band);
uint16_t box_cull_guard_band_status(uint16_t status, BoxCullGuardBand band);
// 1 when decided (`verdict` written: 0 certainly straddling, 1 inside, 2 out), 0 undecided.
int box_cull_bounded_verdict(const float box_min_max[6], const float e[3], const float m[16], float s,
                             BoxCullVerdict* verdict);
// Classify, then the guard band of libQVSg's g and r for a straddling box: 0, 1, 2, 3 or 5;
// the status word is rewritten only for 3 and 5.
uint32_t classify_corners(const float corners[32], uint16_t* status);
// The value address of the matrix attribute whose descriptor pointer lies at the linked
// address `descriptor_global`; 0 when a pointer on the way cannot be read.
uint32_t attribute_matrix(uint32_t attribute_state, uint32_t descriptor_global);

// The native parts (1 completed, 0 declined), the leaves, the registration.
int driver_native(X86pCpu* cpu);
int corners_native(X86pCpu* cpu);
int classify_native(X86pCpu* cpu);
int driver_leaf(X86pCpu* cpu);
int corners_leaf(X86pCpu* cpu);
int classify_leaf(X86pCpu* cpu);
int box_cull_register_overrides();

// Counters: confirmed answers (corners, classify, driver) and calls declined in verify mode.
struct BoxCullCounters {
  uint64_t verified[3];
  uint64_t undecided;
};
BoxCullCounters box_cull_counters();
// Forgets the cached switches, the module base and the counters (tests only).
void box_cull_reset_for_tests();

}  // namespace vd::native

void vd_override_10047470(X86pCpu* cpu);
void vd_override_10047570(X86pCpu* cpu);
void vd_override_100478e0(X86pCpu* cpu);
