// Generated inputs for the replacement verify suite and benchmark: floats drawn from the
// classes where bit-exactness breaks first (signed zeros, subnormals, infinities, quiet and
// signalling NaNs, values a few units from a rounding boundary, wide and narrow normals), and
// x87 gate states (control words and occupied registers).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include "cpu/cpu.h"

namespace replacementtest {

class Inputs {
 public:
  explicit Inputs(uint64_t seed) : rng_(seed) {}

  uint32_t below(uint32_t n) { return uint32_t(rng_() % n); }
  bool chance(uint32_t percent) { return below(100) < percent; }
  float uniform(float lo, float hi) { return lo + (hi - lo) * float(double(rng_() >> 11) * 0x1p-53); }
  float from_bits(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
  }
  // Mostly ordinary values in [-range, range], with every special class now and then.
  float value(float range = 4.0f, uint32_t special_percent = 12) {
    if (!chance(special_percent)) {
      if (chance(20)) return std::ldexp(uniform(-1, 1), int(below(60)) - 30);
      return uniform(-range, range);
    }
    const uint32_t sign = below(2) << 31;
    switch (below(7)) {
      case 0: return from_bits(sign);                                  // +-0
      case 1: return from_bits(sign | (1 + below(0x7FFFFF)));           // subnormal
      case 2: return from_bits(sign | 0x7F800000u);                     // +-inf
      case 3: return from_bits(sign | 0x7FC00000u | below(0x400000));   // quiet NaN
      case 4: return from_bits(sign | 0x7F800000u | (1 + below(0x3FFFFF)));  // signalling NaN
      case 5: {  // a few units from a power of two or from a value with a half-unit tail
        const float base = std::ldexp(1.0f, int(below(40)) - 20);
        uint32_t u;
        memcpy(&u, &base, 4);
        return from_bits(sign | (u + below(5) - 2));
      }
      default: return from_bits(sign | (below(254) + 1) << 23 | below(0x800000));  // any normal
    }
  }
  // An x87 gate state: control word and the registers in use below TOP (most calls open).
  void gate(X86pCpu* cpu) {
    cpu->x87.control = chance(85) ? 0x37F : (const uint16_t[]){0x27F, 0x7F, 0x77F, 0x37E}[below(4)];
    const unsigned used = chance(80) ? 0 : below(6);
    cpu->x87.top = uint8_t(below(8));
    for (unsigned i = 0; i < 8; ++i) cpu->x87.tags[i] = 3;
    for (unsigned i = 0; i < used; ++i) {
      const unsigned r = (cpu->x87.top + i) & 7;  // ST(i): already on the stack
      cpu->x87.tags[r] = 0;
      cpu->x87.regs[r].significand = 0x8000000000000000ull | rng_();
      cpu->x87.regs[r].sign_exponent = uint16_t(0x3FFF + below(8));
    }
    cpu->x87.status = uint16_t(below(2) ? 0x4700 : 0) & 0x4700;
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace replacementtest
