// The box-culling trio (see box_cull.h). Built with -ffp-contract=off: every `long double`
// expression is one x87 operation of the game's body, in its order.
#include "game/box_cull.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "game/native_replacement.h"
#include "guest/boundary.h"
#include "guest/guest_call.h"
#include "guest/modules.h"
#include "guest/write_watch.h"
#include "tarsel/log.h"

namespace vd::native {
namespace {

using L = long double;

ReplacementSwitch g_on("sg.box_cull", true);
// g_verify is meaningful once g_verify_read is true; the setting is then kept until a test reset.
bool g_verify_read = false, g_verify = false;
// 0 means not looked up yet.
uint32_t g_base = 0;
BoxCullCounters g_counters{};

// The values index the verified counters.
enum Routine { kCorners = 0, kClassify = 1, kDriver = 2 };

bool verify_mode() {
  if (!g_verify_read) {
    g_verify = x87_verify_requested("sg.box_cull_verify");
    g_verify_read = true;
  }
  return g_verify;
}
bool enabled() {
  verify_mode();  // both switches are read at the first call
  return g_on.on();
}

// Looked up once and kept. An override of this module can run only when the module is mapped, so a
// base of 0 here is a broken state and ends the process.
uint32_t module_base() {
  if (g_base == 0) {
    g_base = x86_module_base(kBoxCullModule);
    if (g_base == 0) {
      vd_log_error("box_cull: %s is not mapped, yet its box-test override ran; not continuing.\n", kBoxCullModule);
      abort();
    }
  }
  return g_base;
}
// Turns an address as linked into the address where the module really lies: linked base + 0x100
// becomes module base + 0x100.
uint32_t mapped(uint32_t linked) { return module_base() + (linked - kBoxCullLinkedBase); }

bool read(uint32_t address, void* out, uint32_t size) { return guest_memory_try_read(address, out, size) == 1; }
bool read32(uint32_t address, uint32_t* out) { return read(address, out, 4); }
float module_float(uint32_t offset) {
  float f = 0;
  read(module_base() + offset, &f, 4);
  return f;
}

// Takes the sign bit itself, so -0 and a NaN with its sign set give 1, where f < 0 would give 0.
uint32_t sign_of(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u >> 31;
}
uint32_t bits_of(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}
// An exponent of all ones marks an infinity or a NaN.
bool finite_bits(float f) { return (bits_of(f) & 0x7F800000u) != 0x7F800000u; }
// A key under which the integer order is the total order that ranks -0 below +0.
int32_t total_key(float f) {
  // Negative floats grow in magnitude as their bits grow, so they are mirrored below zero. +0
  // gives 0, -0 gives -1, 1.0 gives 0x3F800000 and -1.0 gives -0x3F800001.
  int32_t i = int32_t(bits_of(f));
  return i < 0 ? int32_t(0x80000000u - uint32_t(i)) - 1 : i;
}
// For finite values this equals the sign bit of a - b: equal values give false, and -0 before +0
// gives true, just as -0 - +0 is -0.
bool before(float a, float b) { return total_key(a) < total_key(b); }

// One clip component of the eight corners; `c` picks the precisions of the base and terms.
// Each operation keeps the game's association and its form: the products and sums that take
// a float straight from memory are `fop m32` (x87_mul_m32 and friends), the others register
// forms with the game body's destination first.
template <bool kExact>
void component(float out[32], int c, const float p[3], const float e[3], const float m[16], float s) {
  // base is the minimum corner times column c of the matrix, and ta, tb and tc are what the box's
  // x, y and z extents add to it. The order of the sums is part of the result, since each one
  // rounds.
  const L base_x = x87_add_m32(
      x87_add(x87_add(x87_mul_m32(m[8 + c], p[2]), x87_mul_m32(m[c], p[0])), x87_mul_m32(m[4 + c], p[1])), m[12 + c]);
  const L ta_x = x87_mul_m32(m[c], e[0]), tb_x = x87_mul_m32(m[4 + c], e[1]), tc_x = x87_mul_m32(m[8 + c], e[2]);
  L base, ta, tb, tc;
  // x keeps all four values in extended precision, y rounds all but ta to float, and z and w round
  // all four. Rounding at other places could change the last bits of the corners.
  if (c == 0) {
    base = base_x, ta = ta_x, tb = tb_x, tc = tc_x;
  } else if (c == 1) {
    base = float(base_x), ta = ta_x, tb = float(tb_x), tc = float(tc_x);
  } else {
    base = float(base_x), ta = float(ta_x), tb = float(tb_x), tc = float(tc_x);
  }
  const L sl = s;
  // An infinite term times an s of 0 is a NaN, and a base of -0 can turn to +0 when a zero is
  // added; both cases take the long form below.
  if (!kExact && s == 0 && base != 0 && std::isfinite(double((ta + tb) + tc))) {
    // s = 0, a nonzero base and finite terms: each s term is a zero of either sign that
    // leaves the sum's bits alone, and no two operands are NaNs.
    out[0 + c] = float(base);
    out[4 + c] = float(base + tc);
    out[8 + c] = float(base + tb);
    out[12 + c] = float((base + tc) + tb);
    out[16 + c] = float(base + ta);
    out[20 + c] = float((base + tc) + ta);
    out[24 + c] = float((base + tb) + ta);
    out[28 + c] = float(((tc + base) + tb) + ta);
    return;
  }
  // The corner number's bits choose the terms: bit 0 adds tc, bit 1 tb, bit 2 ta. Corners 1 to 6
  // also add the terms not chosen, scaled by s: corner 5, binary 101, is tb * s + base + tc + ta.
  // Corners 0 and 7 do not use s.
  out[0 + c] = float(base);
  out[4 + c] = float(x87_add(x87_add(x87_mul(x87_add(ta, tb), sl), base), tc));
  out[8 + c] = float(x87_add(x87_add(x87_mul(x87_add(ta, tc), sl), base), tb));
  out[12 + c] = float(x87_add(x87_add(x87_add(x87_mul(ta, sl), base), tc), tb));
  out[16 + c] = float(x87_add(x87_add(x87_mul(x87_add(tb, tc), sl), base), ta));
  out[20 + c] = float(x87_add(x87_add(x87_add(x87_mul(tb, sl), base), tc), ta));
  out[24 + c] = float(x87_add(x87_add(x87_add(x87_mul(tc, sl), base), tb), ta));
  out[28 + c] = float(x87_add(x87_add(x87_add(tc, base), tb), ta));
}

}  // namespace

// b holds the minimum in its first three floats and the maximum in the last three; each difference
// is rounded to float once.
void box_cull_extent(float out[3], const float b[6]) {
  for (int i = 0; i < 3; ++i) out[i] = float(x87_sub_m32(b[3 + i], b[i]));
}

// May take the short form for s = 0; box_cull_corners_guest_order takes the long form for every
// input, which lets the two be compared.
void box_cull_corners(float out[32], const float p[3], const float e[3], const float m[16], float s) {
  for (int c = 0; c < 4; ++c) component<false>(out, c, p, e, m, s);
}

void box_cull_corners_guest_order(float out[32], const float p[3], const float e[3], const float m[16], float s) {
  for (int c = 0; c < 4; ++c) component<true>(out, c, p, e, m, s);
}

// Two bits for each axis, set when the point is on the inner side: for x, bit 0 is the sign of -w
// - x and bit 1 that of x - w. With w = 1, x = 0 sets both, while x = 2 sets bit 0 alone. 63 means
// inside all six planes.
uint32_t box_cull_corner_code_extended(const float k[4]) {
  const float x = k[0], y = k[1], z = k[2], w = k[3];
  const L nw = -L(w);
  uint32_t code = sign_of(float(x87_sub_m32(nw, x)));
  code |= sign_of(float(x87_sub_m32(x, w))) << 1;
  code |= sign_of(float(x87_sub_m32(nw, y))) << 2;
  code |= sign_of(float(x87_sub_m32(y, w))) << 3;
  code |= sign_of(float(x87_sub_m32(nw, z))) << 4;
  code |= sign_of(float(x87_sub_m32(z, w))) << 5;
  return code;
}

uint32_t box_cull_corner_code(const float k[4]) {
  // With an infinity or a NaN the sign of the x87 difference decides, which the integer order does
  // not reproduce.
  if (!finite_bits(k[0]) || !finite_bits(k[1]) || !finite_bits(k[2]) || !finite_bits(k[3]))
    return box_cull_corner_code_extended(k);
  const float nw = -k[3], w = k[3];
  return uint32_t(before(nw, k[0])) | uint32_t(before(k[0], w)) << 1 | uint32_t(before(nw, k[1])) << 2 |
         uint32_t(before(k[1], w)) << 3 | uint32_t(before(nw, k[2])) << 4 | uint32_t(before(k[2], w)) << 5;
}

// The eight codes are joined twice: any has the planes that at least one corner is inside of, all
// those that every corner is inside of.
uint32_t box_cull_classify(const float k[32]) {
  uint32_t w_signs = 1;
  for (int i = 0; i < 8; ++i) w_signs &= sign_of(k[4 * i + 3]);
  // Every w has its sign bit set; a w of -0 counts here too.
  if (w_signs) return kBoxOut;
  uint32_t any = 0, all = 63;
  for (int i = 0; i < 8; ++i) {
    const uint32_t code = box_cull_corner_code(k + 4 * i);
    any |= code, all &= code;
  }
  // A missing bit means that all eight corners are beyond one plane. If each corner has x > w, bit
  // 1 is clear throughout and any is at most 61.
  if (any != 63) return kBoxOut;
  return all == 63 ? kBoxInside : kBoxUndecided;
}

// Meant for a box that box_cull_classify left undecided. It asks whether all corners, with x, y
// and z scaled by g, lie strictly between -w and w.
uint32_t box_cull_guard_band(const float k[32], BoxCullGuardBand band) {
  // Values that are not finite are left to the game's body. This comes before the g == r shortcut,
  // so such corners stay undecided even then.
  if (!finite_bits(band.g)) return kBoxUndecided;
  for (int i = 0; i < 32; ++i)
    if (!finite_bits(k[i])) return kBoxUndecided;
  if (band.g == band.r) return kBoxStraddles;
  float zg[8];
  for (int i = 0; i < 8; ++i) {
    // z is rounded to float before it is compared while x and y stay extended, so a finite z can
    // still overflow here and must be checked again.
    zg[i] = float(L(k[4 * i + 2]) * band.g);
    if (!finite_bits(zg[i])) return kBoxUndecided;
  }
  for (int i = 0; i < 8; ++i) {
    const L x = L(k[4 * i]) * band.g, y = L(k[4 * i + 1]) * band.g, w = k[4 * i + 3], nw = -w;
    // One corner outside is enough. With g = 0.5 and w = 1, an x of 1.5 scales to 0.75 and passes,
    // while an x of 2 scales to 1 and fails, as the limits are strict.
    if (!(nw < x && x < w && nw < y && y < w && nw < zg[i] && zg[i] < w)) return kBoxStraddles;
  }
  return kBoxInsideBand;
}

// Leaves the condition bits as an x87 comparison of g with r does: C0 when g is smaller, C3 when
// equal, none when greater. The other status bits are kept.
uint16_t box_cull_guard_band_status(uint16_t status, BoxCullGuardBand band) {
  status &= uint16_t(~(kX87StatusC0 | kX87StatusC1 | kX87StatusC2 | kX87StatusC3));
  if (band.r > band.g) status |= kX87StatusC0;
  if (band.r == band.g) status |= kX87StatusC3;
  return status;
}

// Tries to settle the box in double precision without building corners. 1 means that the verdict
// holds despite rounding, 0 that some value is too near a limit to tell. kBoxUndecided with 1 is a
// real finding: neither wholly out nor wholly inside.
int box_cull_bounded_verdict(const float b[6], const float e[3], const float m[16], float s, BoxCullVerdict* verdict) {
  if (s != 0) return 0;
  double base[4], term[4][3], margin[4];
  for (int c = 0; c < 4; ++c) {
    const double px = double(b[0]) * m[c], pz = double(b[2]) * m[8 + c], py = double(b[1]) * m[4 + c];
    base[c] = ((px + pz) + py) + m[12 + c];
    term[c][0] = double(e[0]) * m[c];
    term[c][1] = double(e[1]) * m[4 + c];
    term[c][2] = double(e[2]) * m[8 + c];
    const double a = std::fabs(px) + std::fabs(pz) + std::fabs(py) + std::fabs(double(m[12 + c])) +
                     std::fabs(term[c][0]) + std::fabs(term[c][1]) + std::fabs(term[c][2]);
    // Written as a negation so that a NaN is turned away as well as a large sum.
    if (!(a <= 0x1p100)) return 0;
    // The margin grows with the sum of the magnitudes: a sum of 8 gives about 2^-17. The small
    // constant covers values near zero, where a relative bound would vanish.
    margin[c] = a * 0x1p-20 + 0x1p-140;
  }
  auto pos = [](double v) { return v > 0 ? v : 0.0; };
  auto neg = [](double v) { return v < 0 ? v : 0.0; };
  // The largest w of any corner: the positive terms are added and the negative ones left out.
  const double w_max = base[3] + pos(term[3][0]) + pos(term[3][1]) + pos(term[3][2]);
  if (w_max < -margin[3]) return *verdict = kBoxOut, 1;
  double largest[6], smallest[6], mu[6];
  for (int plane = 0; plane < 6; ++plane) {  // x + w, w - x, y + w, w - y, z + w, w - z
    const int c = plane / 2;
    const double pb = (plane & 1) ? base[3] - base[c] : base[c] + base[3];
    double hi = pb, lo = pb;
    for (int t = 0; t < 3; ++t) {
      // The terms of both components are joined for each extent before the sign is taken, because
      // a corner uses the same extent in both. Terms of 3 in x and -1 in w add 2 to x + w, not 3.
      const double combined = (plane & 1) ? term[3][t] - term[c][t] : term[c][t] + term[3][t];
      hi += pos(combined);
      lo += neg(combined);
    }
    largest[plane] = hi, smallest[plane] = lo, mu[plane] = margin[c] + margin[3];
  }
  // If even the largest value is clearly negative, every corner lies beyond this plane.
  for (int plane = 0; plane < 6; ++plane)
    if (largest[plane] < -mu[plane]) return *verdict = kBoxOut, 1;
  // To exclude kBoxOut, some w must be clearly positive and each plane must have a corner clearly
  // inside; otherwise the exact corners have to decide.
  if (!(w_max > margin[3])) return 0;
  for (int plane = 0; plane < 6; ++plane)
    if (!(largest[plane] > mu[plane])) return 0;
  bool all_inside = true;
  for (int plane = 0; plane < 6; ++plane) all_inside = all_inside && smallest[plane] > mu[plane];
  if (all_inside) return *verdict = kBoxInside, 1;
  // One corner clearly outside a plane rules out kBoxInside. Without such a corner the smallest
  // value is within the margin, and no verdict is given.
  for (int plane = 0; plane < 6; ++plane)
    if (smallest[plane] < -mu[plane]) return *verdict = kBoxUndecided, 1;
  return 0;
}

// The guard band is consulted only when the plane test leaves the box undecided, and status
// changes only when the band gives an answer. A result of kBoxUndecided tells the caller to run
// the game's body.
uint32_t classify_corners(const float k[32], uint16_t* status) {
  const uint32_t result = box_cull_classify(k);
  if (result != kBoxUndecided) return result;
  const BoxCullGuardBand band{module_float(kBoxCullGuardOffset), module_float(kBoxCullReferenceOffset)};
  const uint32_t banded = box_cull_guard_band(k, band);
  if (banded == kBoxUndecided) return kBoxUndecided;
  *status = box_cull_guard_band_status(*status, band);
  return banded;
}

// Follows the state's tables to the current element of the attribute's stack and returns the
// address 12 bytes into it, or 0 as soon as a read fails.
uint32_t attribute_matrix(uint32_t state, uint32_t descriptor_global) {
  uint32_t descriptor, slot, table, position, list, elements, stack;
  if (!read32(mapped(descriptor_global), &descriptor) || !read32(descriptor + 8, &slot)) return 0;
  if (!read32(state + 68, &table) || !read32(table + 4 * slot, &position)) return 0;
  if (!read32(state + 16, &list) || !read32(list + 16, &elements) || !read32(elements + 4 * position, &stack)) return 0;
  uint32_t count, array, fallback, index_word;
  if (!read32(stack + 8, &count) || !read32(stack + 16, &array) || !read32(stack + 20, &fallback) ||
      !read32(stack + 24, &index_word))
    return 0;
  const int32_t index = int32_t(index_word);
  uint32_t element = fallback;
  // A negative index means the last element, or the fallback when the stack is empty: index -1
  // with count 3 reads the pointer at array + 8.
  if (index >= 0) {
    if (!read32(array + 4 * uint32_t(index), &element)) return 0;
  } else if (count != 0) {
    if (!read32(array + 4 * (count - 1), &element)) return 0;
  }
  return element + 12;
}

namespace {

// A power of two has one bit, and the mask accepts it at even positions: 1, 4, 16 and 64 pass, 2
// and 8 do not. The progress line thus grows rarer as the count rises.
bool is_power_of_4(uint64_t n) { return n != 0 && (n & (n - 1)) == 0 && (n & 0x5555555555555555ull) != 0; }

// Runs the game's body on a copy of the entry record and stops the process at the first
// difference from the native answer.
void verify_or_abort(Routine routine, const X86pCpu& entry, uint32_t linked, uint32_t eax, uint16_t status,
                     uint32_t output, const uint32_t* words) {
  // The copy shields the registers only. Guest memory is shared, so the corner routine writes its
  // own words over the native ones, and those are then compared with words.
  X86pCpu copy = entry;
  x86_guest_body(&copy, kBoxCullModule, linked);
  const uint32_t word_count = words ? 32 : 0;
  uint32_t bad_word = 0;
  bool words_ok = true;
  for (uint32_t i = 0; i < word_count && words_ok; ++i) {
    uint32_t v = 0;
    read32(output + 4 * i, &v);
    if (v != words[i]) words_ok = false, bad_word = i;
  }
  // The game's body must have popped just the return address and left the x87 stack and control
  // word alone. EAX is not compared for the corner routine.
  const bool ok = copy.esp == entry.esp + 4 && copy.x87.top == entry.x87.top &&
                  !memcmp(copy.x87.tags, entry.x87.tags, 8) && copy.x87.control == entry.x87.control &&
                  copy.x87.status == status && (routine == kCorners || copy.eax == eax) && words_ok;
  if (!ok) {
    vd_log_error("sg.box_cull_verify: the native %s!0x%08x disagrees with the guest body: eax %08x/%08x, esp "
                 "%08x/%08x, x87 status %04x/%04x, top %u/%u, output word %u of %u. box_cull is wrong; not "
                 "continuing.\n",
                 kBoxCullModule, linked, eax, copy.eax, entry.esp + 4, copy.esp, status, copy.x87.status,
                 entry.x87.top, copy.x87.top, bad_word, word_count);
    abort();
  }
  g_counters.verified[routine]++;
  const uint64_t sum = g_counters.verified[0] + g_counters.verified[1] + g_counters.verified[2];
  if (is_power_of_4(sum))
    vd_log_info("sg.box_cull_verify: %llu native answers match the guest body (corners %llu, classify %llu, driver "
                "%llu; %llu calls undecided or recomposing, run as guest body)\n",
                (unsigned long long)sum, (unsigned long long)g_counters.verified[0],
                (unsigned long long)g_counters.verified[1], (unsigned long long)g_counters.verified[2],
                (unsigned long long)g_counters.undecided);
}

void undecided() {
  if (verify_mode()) g_counters.undecided++;
}

bool read_floats(uint32_t address, float* out, uint32_t n) { return read(address, out, 4 * n); }

}  // namespace

// Returns 1 when it has answered the call. On 0 the CPU record is untouched, so the override can
// run the game's body from the same entry state.
int driver_native(X86pCpu* cpu) {
  if (!enabled() || !x87_exact_for_guest(cpu->x87, 6)) return 0;
  uint32_t context, box, state, first, second;
  if (!read32(cpu->esp + 4, &context) || !read32(cpu->esp + 8, &box)) return 0;
  if (!read32(context + kBoxContextState, &state) || !read32(context + kBoxContextFirst, &first) ||
      !read32(context + kBoxContextSecond, &second))
    return 0;
  const uint32_t want_first = attribute_matrix(state, kBoxCullFirstAttribute);
  // The context's matrix is used only while both addresses stored beside it match the state's
  // current ones. Otherwise it may belong to older matrices, and the game's body has to compose it
  // again.
  if (want_first == 0 || first != want_first || second != attribute_matrix(state, kBoxCullSecondAttribute)) {
    undecided();
    return 0;
  }
  float b[6], extent[3], m[16];
  if (!read_floats(box + kBoxMinimum, b, 6) || !read_floats(context + kBoxContextMatrix, m, 16)) return 0;
  box_cull_extent(extent, b);
  const float s = module_float(kBoxCullScaleOffset);
  uint16_t status = cpu->x87.status;
  BoxCullVerdict verdict = 0;
  uint32_t result;
  // An undecided verdict still needs the corners, because the guard band is tested on them. A
  // settled one leaves status as it was, like the early return of classify_corners.
  if (box_cull_bounded_verdict(b, extent, m, s, &verdict) && verdict != kBoxUndecided) {
    result = verdict;
  } else {
    float corners[32];
    box_cull_corners(corners, b, extent, m, s);
    result = classify_corners(corners, &status);
    if (result == kBoxUndecided) {
      undecided();
      return 0;
    }
  }
  // Checked before the record changes, since the game's body needs the entry registers.
  if (verify_mode()) verify_or_abort(kDriver, *cpu, kBoxCullDriver, result, status, 0, nullptr);
  cpu->x87.status = status;
  cpu->eax = result;
  cpu->esp += 4;
  return 1;
}

// The four arguments are the output array, the minimum corner, the extents and the matrix.
// Everything that can be refused is checked before the first store, so a 0 leaves the output
// unwritten.
int corners_native(X86pCpu* cpu) {
  if (!enabled() || !x87_exact_for_guest(cpu->x87, 6)) return 0;
  uint32_t args[4];
  if (!read(cpu->esp + 4, args, 16)) return 0;
  float p[3], e[3], m[16];
  if (!read_floats(args[1], p, 3) || !read_floats(args[2], e, 3) || !read_floats(args[3], m, 16)) return 0;
  if (!guest_memory_is_writable(args[0], 128)) return 0;  // the game's body meets the fault
  float out[32];
  box_cull_corners(out, p, e, m, module_float(kBoxCullScaleOffset));
  uint32_t words[32];
  memcpy(words, out, sizeof words);
  for (uint32_t i = 0; i < 32; ++i) {
    // Each store is reported to the write watch before it is made, because the memcpy goes
    // straight to guest memory.
    vd_write_watch_store_check(args[0] + 4 * i, words[i]);
    memcpy(g_guest_memory_base + args[0] + 4 * i, &words[i], 4);
  }
  if (verify_mode()) verify_or_abort(kCorners, *cpu, kBoxCullCorners, cpu->eax, cpu->x87.status, args[0], words);
  cpu->esp += 4;
  return 1;
}

// Does the second half of the driver's work on corners already in guest memory; an undecided box
// goes back to the game's body.
int classify_native(X86pCpu* cpu) {
  if (!enabled() || !x87_exact_for_guest(cpu->x87, 3)) return 0;
  uint32_t array;
  float k[32];
  if (!read32(cpu->esp + 4, &array) || !read_floats(array, k, 32)) return 0;
  uint16_t status = cpu->x87.status;
  const uint32_t result = classify_corners(k, &status);
  if (result == kBoxUndecided) {
    undecided();
    return 0;
  }
  if (verify_mode()) verify_or_abort(kClassify, *cpu, kBoxCullClassify, result, status, 0, nullptr);
  cpu->x87.status = status;
  cpu->eax = result;
  cpu->esp += 4;
  return 1;
}

// In verify mode the native routines would run the game's body to compare, so the leaf forms
// decline and leave the call unanswered.
int driver_leaf(X86pCpu* cpu) { return verify_mode() ? 0 : driver_native(cpu); }
int corners_leaf(X86pCpu* cpu) { return verify_mode() ? 0 : corners_native(cpu); }
int classify_leaf(X86pCpu* cpu) { return verify_mode() ? 0 : classify_native(cpu); }

// Each routine gets a full override, which can fall back to the game's body, and a leaf, which can
// only answer or decline.
int box_cull_register_overrides() {
  x86_register_override(kBoxCullModule, kBoxCullDriver, vd_override_10047470);
  x86_register_override(kBoxCullModule, kBoxCullCorners, vd_override_10047570);
  x86_register_override(kBoxCullModule, kBoxCullClassify, vd_override_100478e0);
  x86_register_override_leaf(kBoxCullModule, kBoxCullDriver, driver_leaf);
  x86_register_override_leaf(kBoxCullModule, kBoxCullCorners, corners_leaf);
  x86_register_override_leaf(kBoxCullModule, kBoxCullClassify, classify_leaf);
  return 1;
}

BoxCullCounters box_cull_counters() { return g_counters; }

// Clearing g_verify_read makes the setting be read anew, and clearing g_base lets the module lie
// elsewhere next time.
void box_cull_reset_for_tests() {
  g_on.reset_for_tests();
  g_verify_read = false;
  g_base = 0;
  g_counters = {};
}

}  // namespace vd::native

// Relies on driver_native changing nothing when it returns 0; the two overrides below follow the
// same rule.
void vd_override_10047470(X86pCpu* cpu) {
  if (!vd::native::driver_native(cpu)) x86_guest_body(cpu, vd::native::kBoxCullModule, vd::native::kBoxCullDriver);
}
void vd_override_10047570(X86pCpu* cpu) {
  if (!vd::native::corners_native(cpu)) x86_guest_body(cpu, vd::native::kBoxCullModule, vd::native::kBoxCullCorners);
}
void vd_override_100478e0(X86pCpu* cpu) {
  if (!vd::native::classify_native(cpu))
    x86_guest_body(cpu, vd::native::kBoxCullModule, vd::native::kBoxCullClassify);
}

// Registered before main runs; resolved once the engine modules are mapped.
static const int kBoxCullRegistered = vd::native::box_cull_register_overrides();
