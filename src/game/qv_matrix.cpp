// The matrix product and inverse of libQVMath (see qv_matrix.h). Built with -ffp-contract=off.
#include "game/qv_matrix.h"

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

// Answers two guest matrix routines on the host and leaves registers, stack and memory as the
// game's body would. Each override calls its native function, which copies the operands out of
// guest memory, computes into a host array and stores only after every check has passed; an answer
// of 0 means nothing was changed and the guest body runs instead. With verification on, the body
// also runs on a copy of the cpu and a difference aborts. The switches, module base and counters
// are cached in the globals below.
ReplacementSwitch g_multiply_on("math.matrix", true), g_invert_on("math.invert", true);
// -1 is not read yet; afterwards 0 or 1.
int g_multiply_verify = -1, g_invert_verify = -1;
uint32_t g_base = 0;
// Count matches found under verification, so they stay 0 while it is off.
QvMatrixCounters g_counters{};

bool multiply_verify() {
  if (g_multiply_verify < 0) g_multiply_verify = x87_verify_requested("math.matrix_verify") ? 1 : 0;
  return g_multiply_verify != 0;
}
bool invert_verify() {
  if (g_invert_verify < 0) g_invert_verify = x87_verify_requested("math.invert_verify") ? 1 : 0;
  return g_invert_verify != 0;
}
bool multiply_on() {
  // Called for its side effect: a verify request on an unfit host aborts here even when the
  // replacement itself is switched off.
  multiply_verify();
  return g_multiply_on.on();
}
bool invert_on() {
  invert_verify();
  return g_invert_on.on();
}

uint32_t module_base() {
  if (g_base == 0) {
    g_base = x86_module_base(kMathModule);
    if (g_base == 0) {
      vd_log_error("qv_matrix_invert: %s is not mapped, yet its invert override ran; not continuing.\n", kMathModule);
      abort();
    }
  }
  return g_base;
}

bool read(uint32_t address, void* out, uint32_t size) { return guest_memory_try_read(address, out, size) == 1; }
uint32_t bits_of(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}
// Tests the exponent field for all ones, which covers infinities and NaNs alike.
bool finite(float f) { return (bits_of(f) & 0x7F800000u) != 0x7F800000u; }
// One set bit at an even position: 16 (bit 4) passes, 8 (bit 3) does not. It thins the verify log
// to matches 1, 4, 16, 64 and so on.
bool is_power_of_4(uint64_t n) { return n != 0 && (n & (n - 1)) == 0 && (n & 0x5555555555555555ull) != 0; }

// One element: four extended products B[b]·A[a] (B loaded, A the memory operand) summed
// left to right, rounded once.
float element(const float* a, const float* b, int b1, int a1, int b2, int a2, int b3, int a3, int b4, int a4) {
  // The order of the index pairs is part of the answer: extended sums round at each step, so the
  // same products added in another order can end in other bits.
  return float(x87_add(x87_add(x87_add(x87_mul_m32(b[b1], a[a1]), x87_mul_m32(b[b2], a[a2])), x87_mul_m32(b[b3], a[a3])),
                       x87_mul_m32(b[b4], a[a4])));
}

// Unsigned differences wrap, so one of the two is small only when the 64-byte blocks meet: 0x1010
// and 0x1000 differ by 16 and overlap, 0x1040 and 0x1000 differ by 64 and do not. Equal addresses
// are let through, because multiply_native handles them as aliased.
bool overlaps_partly(uint32_t d, uint32_t m) { return d != m && (d - m < 64 || m - d < 64); }

// Writes straight through the guest memory base, so the caller must have checked that the range is
// writable. The watch check comes before each store.
void store_words(uint32_t address, const float* f, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t w = bits_of(f[i]);
    vd_write_watch_store_check(address + 4 * i, w);
    memcpy(g_guest_memory_base + address + 4 * i, &w, 4);
  }
}

}  // namespace

void qv_matrix44_multiply(float out[16], const float a[16], const float b[16]) {
  // Row r, column j sums a[4r+k] * b[4k+j] over k; each row keeps its own order of k. out must not
  // share storage with a or b, since later elements still read them.
  for (int j = 0; j < 4; ++j) {
    out[j] = element(a, b, 12 + j, 3, 8 + j, 2, j, 0, 4 + j, 1);
    out[4 + j] = element(a, b, 12 + j, 7, 4 + j, 5, 8 + j, 6, j, 4);
    out[8 + j] = element(a, b, 8 + j, 10, j, 8, 4 + j, 9, 12 + j, 11);
    out[12 + j] = element(a, b, 12 + j, 15, 4 + j, 13, 8 + j, 14, j, 12);
  }
}

bool all_finite(const float m[16]) {
  for (int i = 0; i < 16; ++i)
    if (!finite(m[i])) return false;
  return true;
}

int qv_matrix44_invert(float out[16], const float s[16], uint16_t* status_bits) {
  if (!all_finite(s)) return 0;
  auto minor = [&](int a, int b, int c, int d) { return float(L(s[a]) * s[b] - L(s[c]) * s[d]); };
  // 2x2 minors, each rounded to single before the cofactors use it. Here and in c and e, index 0
  // is unused.
  float g[19];
  g[1] = minor(11, 6, 10, 7), g[2] = minor(11, 5, 9, 7), g[3] = minor(10, 5, 9, 6);
  g[4] = minor(14, 5, 13, 6), g[5] = minor(14, 4, 6, 12), g[6] = minor(13, 4, 5, 12);
  g[7] = minor(14, 9, 10, 13), g[8] = minor(14, 8, 10, 12), g[9] = minor(13, 8, 9, 12);
  g[10] = minor(15, 10, 14, 11), g[11] = minor(15, 8, 11, 12), g[12] = minor(15, 6, 14, 7);
  g[13] = minor(15, 4, 7, 12), g[14] = minor(11, 4, 7, 8), g[15] = minor(9, 4, 5, 8);
  g[16] = minor(15, 9, 11, 13), g[17] = minor(15, 5, 13, 7), g[18] = minor(10, 4, 6, 8);
  // (p1 - p2) + p3, each product with its first operand loaded and its second from memory.
  auto cof = [](float a1, float b1, float a2, float b2, float a3, float b3) {
    return (L(a1) * b1 - L(a2) * b2) + L(a3) * b3;
  };
  // The four cofactors of the first row are kept in extended precision for the determinant, while
  // c holds the rounded values that the output uses.
  L e[5];
  float c[17];
  c[1] = float(cof(s[1], g[1], s[2], g[2], s[3], g[3]));
  c[2] = float(cof(s[0], g[4], s[1], g[5], s[2], g[6]));
  c[3] = float(cof(g[7], s[0], g[8], s[1], g[9], s[2]));
  c[4] = float(cof(g[10], s[0], g[11], s[2], g[8], s[3]));
  c[5] = float(cof(s[0], g[12], s[2], g[13], s[3], g[5]));
  e[1] = cof(g[7], s[4], s[5], g[8], s[6], g[9]);
  c[6] = float(e[1]);
  c[7] = float(cof(s[0], g[2], s[1], g[14], s[3], g[15]));
  c[8] = float(cof(g[10], s[1], g[16], s[2], g[7], s[3]));
  c[9] = float(cof(g[16], s[0], g[11], s[1], g[9], s[3]));
  c[10] = float(cof(s[1], g[12], s[2], g[17], s[3], g[4]));
  e[2] = cof(g[16], s[4], s[5], g[11], s[7], g[9]);
  c[11] = float(e[2]);
  c[12] = float(cof(s[0], g[1], s[2], g[14], s[3], g[18]));
  c[13] = float(cof(s[0], g[17], s[1], g[13], s[3], g[6]));
  c[14] = float(cof(s[0], g[3], s[1], g[18], s[2], g[15]));
  e[3] = cof(g[10], s[4], s[6], g[11], s[7], g[8]);
  c[15] = float(e[3]);
  e[4] = cof(g[10], s[5], g[16], s[6], g[7], s[7]);
  c[16] = float(e[4]);
  // Also catches a cofactor that is finite in extended precision but overflows single.
  for (int k = 1; k <= 16; ++k)
    if (!finite(c[k])) return 0;
  // Expansion along the first row, s0*e4 - s1*e3 + s2*e2 - s3*e1, in a fixed order of additions.
  const L det = ((e[3] * -L(s[1]) + L(s[0]) * e[4]) + L(s[2]) * e[2]) - L(s[3]) * e[1];
  const float d = float(det), magnitude = d < 0 ? -d : d;
  // The test uses the determinant rounded to single, against the smallest normal single. Below it
  // out is left unwritten. The status bits are those of an x87 compare: C0 for below, C3 for
  // equal, none for above.
  if (magnitude < 0x1p-126f) {
    *status_bits = kX87StatusC0;
    return 1;
  }
  *status_bits = magnitude == 0x1p-126f ? kX87StatusC3 : 0;
  // Divides by the unrounded determinant, which cannot be zero after the test above.
  const L inv = 1.0L / det;
  // Which cofactor, with which sign, gives each output element: the transposed cofactor matrix.
  // For diag(2,1,1,1) the determinant is 2 and c[16] is 1, so out[0] is 0.5; c[4] is 2, so out[5]
  // is 1.
  const struct {
    int c;
    bool negate;
  } plan[16] = {{16, false}, {8, true},  {10, false}, {1, true},  {15, true},  {4, false}, {5, true}, {12, false},
                {11, false}, {9, true},  {13, false}, {7, true},  {6, true},   {3, false}, {2, true}, {14, false}};
  for (int i = 0; i < 16; ++i) {
    out[i] = float((plan[i].negate ? -L(c[plan[i].c]) : L(c[plan[i].c])) * inv);
    // Part of out may be written by now, so a caller must discard it on 0.
    if (!finite(out[i])) return 0;
  }
  return 2;
}

int multiply_native(X86pCpu* cpu) {
  if (!multiply_on() || !x87_exact_for_guest(cpu->x87, 2)) return 0;
  uint32_t args[2];
  // The return address is at esp, the two matrix pointers follow it.
  if (!read(cpu->esp + 4, args, 8)) return 0;
  const uint32_t dest = cpu->ecx, pa = args[0], pb = args[1];
  if (overlaps_partly(dest, pa) || overlaps_partly(dest, pb)) return 0;
  float a[16], b[16], out[16];
  if (!read(pa, a, 64) || !read(pb, b, 64) || !guest_memory_is_writable(dest, 64)) return 0;
  qv_matrix44_multiply(out, a, b);
  const bool aliased = dest == pa || dest == pb;
  // The values the body leaves in eax and edx: the operand addresses normally, but the last two
  // result elements when the destination is also an operand.
  const uint32_t eax = aliased ? bits_of(out[15]) : pa, edx = aliased ? bits_of(out[14]) : pb + 48;
  if (multiply_verify()) {
    // Only the registers are a copy; the body writes the real destination. The operands were read
    // before, so an aliased destination does not disturb the native result.
    X86pCpu copy = *cpu;
    x86_guest_body(&copy, kMathModule, kMatrixMultiply);
    uint8_t written[64];
    read(dest, written, 64);
    const bool same = !memcmp(written, out, 64);
    // 12 is the return address plus two 4-byte arguments, which the routine pops itself.
    if (copy.esp != cpu->esp + 12 || copy.eax != eax || copy.ecx != cpu->ecx || copy.edx != edx ||
        copy.x87.top != cpu->x87.top || memcmp(copy.x87.tags, cpu->x87.tags, 8) ||
        copy.x87.control != cpu->x87.control || copy.x87.status != cpu->x87.status || !same) {
      vd_log_error("math.matrix_verify: the native %s!0x%08x disagrees with the guest body: eax %08x/%08x, ecx "
                   "%08x/%08x, edx %08x/%08x, esp %08x/%08x, output %s. qv_matrix is wrong; not continuing.\n",
                   kMathModule, kMatrixMultiply, eax, copy.eax, cpu->ecx, copy.ecx, edx, copy.edx, cpu->esp + 12,
                   copy.esp, same ? "same" : "differs");
      abort();
    }
    if (is_power_of_4(++g_counters.multiply))
      vd_log_info("math.matrix_verify: %llu native answers match the guest body\n",
                  (unsigned long long)g_counters.multiply);
  }
  store_words(dest, out, 16);
  cpu->eax = eax;
  cpu->edx = edx;
  cpu->esp += 12;
  return 1;
}

int invert_native(X86pCpu* cpu) {
  // All eight x87 registers must be empty here, against two for the product.
  if (!invert_on() || !x87_exact_for_guest(cpu->x87, 8)) return 0;
  uint32_t args[2];
  if (!read(cpu->esp + 4, args, 8)) return 0;
  const uint32_t dest = cpu->ecx, result = args[0];
  float s[16], out[16];
  if (!read(args[1], s, 64)) return 0;
  uint16_t bits = 0;
  const int answer = qv_matrix44_invert(out, s, &bits);
  if (answer == 0) return 0;
  const uint32_t base = module_base();
  uint32_t ok_address = 0, fail_address = 0, v = 0;
  // Two reads deep: the image holds an address, and the dword at that address is the result value.
  if (!read(base + kMathSuccessResult, &ok_address, 4) || !read(base + kMathFailureResult, &fail_address, 4)) return 0;
  if (!read(answer == 2 ? ok_address : fail_address, &v, 4)) return 0;
  // A singular matrix leaves the destination alone, so its writability matters only for answer 2.
  if (!guest_memory_is_writable(result, 4) || (answer == 2 && !guest_memory_is_writable(dest, 64))) return 0;
  // Register leftovers of the body, different on its two paths. On success, esp 0x12FF80 and dest
  // 0x12FF00 give edx 0x40.
  const uint32_t eax = result, ecx = answer == 2 ? v : fail_address,
                 edx = answer == 2 ? cpu->esp - dest - 64 : v;
  // The mask clears condition bits C0 to C3 (8, 9, 10 and 14) and keeps the exception flags and
  // the TOP field.
  const uint16_t status = uint16_t((cpu->x87.status & 0xB8FF) | bits);
  if (invert_verify()) {
    // Taken before the body runs, so that for a singular matrix the check can show the destination
    // was left untouched.
    uint8_t before[64];
    read(dest, before, 64);
    X86pCpu copy = *cpu;
    x86_guest_body(&copy, kMathModule, kMatrixInvert);
    uint8_t written[64];
    uint32_t game_result = 0;
    read(dest, written, 64);
    read(result, &game_result, 4);
    const bool same = !memcmp(written, answer == 2 ? static_cast<const void*>(out) : before, 64);
    if (copy.esp != cpu->esp + 12 || copy.eax != eax || copy.ecx != ecx || copy.edx != edx ||
        copy.x87.top != cpu->x87.top || memcmp(copy.x87.tags, cpu->x87.tags, 8) ||
        copy.x87.control != cpu->x87.control || copy.x87.status != status || game_result != v || !same) {
      vd_log_error("math.invert_verify: the native %s!0x%08x disagrees with the guest body: eax %08x/%08x, ecx "
                   "%08x/%08x, edx %08x/%08x, esp %08x/%08x, status %04x/%04x, result %08x/%08x, matrix %s. "
                   "qv_matrix_invert is wrong; not continuing.\n",
                   kMathModule, kMatrixInvert, eax, copy.eax, ecx, copy.ecx, edx, copy.edx, cpu->esp + 12, copy.esp,
                   status, copy.x87.status, v, game_result, same ? "same" : "differs");
      abort();
    }
    if (is_power_of_4(++g_counters.invert))
      vd_log_info("math.invert_verify: %llu native answers match the guest body\n",
                  (unsigned long long)g_counters.invert);
  }
  if (answer == 2) store_words(dest, out, 16);
  // Stored after the matrix, so the result dword wins where the two overlap.
  vd_write_watch_store_check(result, v);
  memcpy(g_guest_memory_base + result, &v, 4);
  cpu->eax = eax;
  cpu->ecx = ecx;
  cpu->edx = edx;
  cpu->x87.status = status;
  cpu->esp += 12;
  return 1;
}

// Verification runs the guest body, so the leaf declines while it is on and leaves the call to the
// full override.
int multiply_leaf(X86pCpu* cpu) { return multiply_on() && !multiply_verify() ? multiply_native(cpu) : 0; }
int invert_leaf(X86pCpu* cpu) { return invert_on() && !invert_verify() ? invert_native(cpu) : 0; }

int qv_matrix_register_overrides() {
  x86_register_override(kMathModule, kMatrixMultiply, vd_override_10019520);
  x86_register_override(kMathModule, kMatrixInvert, vd_override_1001b540);
  // The leaves are registered beside the full overrides for the same addresses.
  x86_register_override_leaf(kMathModule, kMatrixMultiply, multiply_leaf);
  x86_register_override_leaf(kMathModule, kMatrixInvert, invert_leaf);
  return 1;
}

QvMatrixCounters qv_matrix_counters() { return g_counters; }

void qv_matrix_reset_for_tests() {
  g_multiply_on.reset_for_tests();
  g_invert_on.reset_for_tests();
  g_multiply_verify = g_invert_verify = -1;
  g_base = 0;
  g_counters = {};
}

}  // namespace vd::native

void vd_override_10019520(X86pCpu* cpu) {
  // A declined call has left the cpu as it was, so the body starts from the original entry state.
  if (!vd::native::multiply_native(cpu)) x86_guest_body(cpu, vd::native::kMathModule, vd::native::kMatrixMultiply);
}
void vd_override_1001b540(X86pCpu* cpu) {
  if (!vd::native::invert_native(cpu)) x86_guest_body(cpu, vd::native::kMathModule, vd::native::kMatrixInvert);
}

// Registered before main runs; resolved once the engine modules are mapped.
static const int kQvMatrixRegistered = vd::native::qv_matrix_register_overrides();
