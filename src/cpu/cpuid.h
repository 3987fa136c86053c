// Guest-visible CPU identity and the guest time-stamp counter.
//
// The guest sees a family 6 processor with FPU, TSC, CMOV, MMX and SSE, the vendor words
// "x86p" "ort " "CPU " (EBX, EDX, ECX) and the brand "r86idov dynamic recompiler". The
// time-stamp counter advances by exactly 1000 per RDTSC, independent of host time.
#pragma once
#include <cstdint>

inline constexpr uint32_t kCpuidMaxStandardLeaf = 1;
inline constexpr uint32_t kCpuidMaxExtendedLeaf = 0x80000004;
inline constexpr uint32_t kCpuidVendorEbx = 0x70363878;  // "x86p"
inline constexpr uint32_t kCpuidVendorEdx = 0x2074726F;  // "ort "
inline constexpr uint32_t kCpuidVendorEcx = 0x20555043;  // "CPU "
inline constexpr uint32_t kCpuidSignature = 0x681;       // family 6, model 8, stepping 1
inline constexpr uint32_t kCpuidFeaturesEdx = 0x02808011;  // FPU, TSC, CMOV, MMX, SSE
inline constexpr char kCpuidBrand[] = "r86idov dynamic recompiler";
inline constexpr uint64_t kTscStep = 1000;

// Fills EAX, EBX, ECX, EDX of the leaf (sub-leaf ignored); unknown leaves give zeros.
// Any out pointer may be null.
void x86p_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);
// Adds 1000 and returns the new value (null: 0).
uint64_t x86p_rdtsc_next(uint64_t* counter);
