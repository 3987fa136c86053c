// Guest-visible CPU identity and the time-stamp counter.
#include "cpu/cpuid.h"

#include <cstring>

namespace {

// The 48 brand bytes: the brand text, then zeros.
uint32_t brand_dword(uint32_t index) {
  uint8_t bytes[48] = {};
  // Leaves out the literal's terminator; the text must fit in 48 bytes.
  std::memcpy(bytes, kCpuidBrand, sizeof(kCpuidBrand) - 1);
  uint32_t v = 0;
  // Index must be 0-11. The bytes are copied in memory order, so the first character lands in the
  // low byte on a little-endian host.
  std::memcpy(&v, bytes + 4 * index, 4);
  return v;
}

}  // namespace

void x86p_cpuid(uint32_t leaf, uint32_t /*subleaf*/, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
  uint32_t r[4] = {0, 0, 0, 0};
  switch (leaf) {
    case 0:
      r[0] = kCpuidMaxStandardLeaf;
      r[1] = kCpuidVendorEbx;
      r[2] = kCpuidVendorEcx;
      r[3] = kCpuidVendorEdx;
      break;
    case 1:
      r[0] = kCpuidSignature;
      r[3] = kCpuidFeaturesEdx;
      break;
    case 0x80000000u:
      r[0] = kCpuidMaxExtendedLeaf;
      break;
    case 0x80000002u:
    case 0x80000003u:
    case 0x80000004u:
      // Each leaf covers 16 consecutive bytes: leaf 0x80000003 with i = 1 gives index 5, bytes
      // 20-23 of the brand.
      for (uint32_t i = 0; i < 4; ++i) r[i] = brand_dword((leaf - 0x80000002u) * 4 + i);
      break;
    default:
      break;
  }
  if (eax) *eax = r[0];
  if (ebx) *ebx = r[1];
  if (ecx) *ecx = r[2];
  if (edx) *edx = r[3];
}

uint64_t x86p_rdtsc_next(uint64_t* counter) {
  if (!counter) return 0;
  *counter += kTscStep;
  return *counter;
}
