// The skinning routines of libQVMath (see skin.h).
#include "game/skin.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "game/native_replacement.h"
#include "game/qv_matrix.h"
#include "guest/boundary.h"
#include "guest/guest_call.h"
#include "guest/write_watch.h"
#include "tarsel/log.h"

namespace vd::native {
namespace {

// Answers the two skinning calls natively from guest memory. Each handler reads its arguments off
// the guest stack, makes every check before its first store, transforms the vertices one by one
// and hands over to finish, which sets the registers and argument slots. When a check fails, the
// handler returns 0 with nothing changed and the override runs the game's body instead. In verify
// mode finish also runs that body over the same memory, compares the results and aborts on a
// difference.
typedef float V4 __attribute__((vector_size(16)));

// SSE operations with the destination first, as the game's code has them.
inline float add_ss(float a, float b) {
  // Written in assembler because the compiler may swap the operands of a plain a + b. When both
  // are NaN the result takes the destination's, so a has to stay the destination.
  __asm__("addss %1, %0" : "+x"(a) : "x"(b));
  return a;
}
inline float mul_ss(float a, float b) {
  __asm__("mulss %1, %0" : "+x"(a) : "x"(b));
  return a;
}
inline V4 add_ps(V4 a, V4 b) {
  __asm__("addps %1, %0" : "+x"(a) : "x"(b));
  return a;
}
inline V4 mul_ps(V4 a, V4 b) {
  __asm__("mulps %1, %0" : "+x"(a) : "x"(b));
  return a;
}
// The upper lanes are 0 here and in splat, so they add and multiply only zeros and cannot bring in
// a NaN of their own.
inline V4 pair(const float* p) { return V4{p[0], p[1], 0, 0}; }
inline V4 splat(float f) { return V4{f, f, 0, 0}; }

ReplacementSwitch g_on("math.skin", true), g_verify("math.skin_verify", false);
SkinCounters g_counters{};

bool verify_mode() { return g_verify.on(); }
bool enabled() {
  verify_mode();
  return g_on.on();
}

bool readable(uint32_t address, uint64_t size) { return size == 0 || guest_memory_is_readable(address, size); }
// One bit set, and at an even position: 1, 4, 16 and 64 pass, 8 does not. The log lines in finish
// therefore grow rarer as the total rises.
bool is_power_of_4(uint64_t n) { return n != 0 && (n & (n - 1)) == 0 && (n & 0x5555555555555555ull) != 0; }
const float* host_floats(uint32_t address) { return reinterpret_cast<const float*>(g_guest_memory_base + address); }

// The palette covers every bone the call names; the output every vertex it writes.
bool palette_readable(uint32_t palette, uint32_t bones, uint64_t stride, uint32_t count, uint32_t per_vertex) {
  // The bone bytes are read directly, so the caller must have checked them first. A highest index
  // of 3 asks for 4 matrices of 64 bytes, 256 in all.
  uint32_t highest = 0;
  for (uint32_t v = 0; v < count; ++v)
    for (uint32_t i = 0; i < per_vertex; ++i) {
      const uint8_t b = g_guest_memory_base[bones + uint32_t(v * stride) + i];
      if (b > highest) highest = b;
    }
  return readable(palette, 64ull * (highest + 1));
}
// The span from the first element to the end of the last: every element lies inside it.
uint64_t span(uint32_t stride, uint32_t count, uint32_t element) { return uint64_t(stride) * (count - 1) + element; }
bool outputs_writable(uint32_t output, uint32_t stride, uint32_t count) {
  // The span needs a count of at least 1, which the callers ensure; stride 16 and 10 vertices give
  // 16 * 9 + 12 = 156 bytes. Past 1 MiB, as with a stride that wraps like a negative number, each
  // vertex is tested at the wrapped address the store will use.
  if (span(stride, count, 12) <= 0x100000) return guest_memory_is_writable(output, span(stride, count, 12));
  for (uint32_t v = 0; v < count; ++v)
    if (!guest_memory_is_writable(output + v * stride, 12)) return false;
  return true;
}

void store(uint32_t address, const float out[3]) {
  uint32_t w[3];
  memcpy(w, out, 12);
  for (uint32_t i = 0; i < 3; ++i) {
    // The watch is told of each word before it is written, and the words are moved as bits so that
    // a NaN keeps its payload.
    vd_write_watch_store_check(address + 4 * i, w[i]);
    memcpy(g_guest_memory_base + address + 4 * i, &w[i], 4);
  }
}

SkinCall read_call(const X86pCpu* cpu) {
  SkinCall c{};
  // Skips the return address at esp; the eight arguments fill the 32 bytes after it, which the
  // callers have checked.
  memcpy(&c, g_guest_memory_base + cpu->esp + 4, sizeof c);
  return c;
}

int blend_native(X86pCpu* cpu) {
  if (!enabled() || !readable(cpu->esp, 36)) return 0;
  const SkinCall c = read_call(cpu);
  const uint32_t n = c.count, k = c.influences_or_stride;
  if (n == 0 || k == 0 || c.positions == 0 || c.palette == 0 || (c.positions & 15) || (c.palette & 15)) return 0;
  // The sizes are worked out in 64 bits: a count of 0x10000000 asks for 4 GiB of positions, where
  // 32 bits would wrap to 0.
  if (!readable(c.positions, 16ull * n) || !readable(c.weights, 4ull * k * n) || !readable(c.bones, uint64_t(k) * n))
    return 0;
  if (!palette_readable(c.palette, c.bones, k, n, k) || !outputs_writable(c.output, c.output_stride, n)) return 0;
  const float* palette = host_floats(c.palette);
  for (uint32_t v = 0; v < n; ++v) {
    float out[3];
    skin_blend_vertex(out, host_floats(c.positions + 16 * v), g_guest_memory_base + c.bones + k * v,
                      host_floats(c.weights + 4 * k * v), k, palette);
    store(c.output + c.output_stride * v, out);
  }
  // eax and edx end as addresses just past the last bone index and the last output vertex, with
  // ecx at 0.
  finish(cpu, kSkinBlend, c, {c.bones + k * n, 0, c.output + c.output_stride * n}, true);
  return 1;
}

int rigid_native(X86pCpu* cpu) {
  if (!enabled() || !readable(cpu->esp, 36)) return 0;
  const SkinCall c = read_call(cpu);
  // Here the fifth argument is the distance in bytes between bone indices; the weights are neither
  // checked nor read.
  const uint32_t n = c.count, stride = c.influences_or_stride;
  if (n == 0 || c.positions == 0 || c.palette == 0 || (c.positions & 15) || (c.palette & 15)) return 0;
  if (!readable(c.positions, 16ull * n)) return 0;
  if (span(stride, n, 1) <= 0x100000) {
    if (!readable(c.bones, span(stride, n, 1))) return 0;
  } else {
    for (uint32_t v = 0; v < n; ++v)
      if (!readable(c.bones + stride * v, 1)) return 0;
  }
  uint32_t highest = 0;
  for (uint32_t v = 0; v < n; ++v) highest = std::max<uint32_t>(highest, g_guest_memory_base[c.bones + stride * v]);
  if (!readable(c.palette, 64ull * (highest + 1)) || !outputs_writable(c.output, c.output_stride, n)) return 0;
  const float* palette = host_floats(c.palette);
  // Kept outside the loop because the last vertex's matrix offset, its index times 64, is what edx
  // must hold at the end.
  uint8_t bone = 0;
  for (uint32_t v = 0; v < n; ++v) {
    float out[3];
    bone = g_guest_memory_base[c.bones + stride * v];
    skin_rigid_vertex(out, host_floats(c.positions + 16 * v), bone, palette);
    store(c.output + c.output_stride * v, out);
  }
  finish(cpu, kSkinRigid, c, {c.bones + stride * n, stride, uint32_t(bone) * 64}, false);
  return 1;
}

}  // namespace

void skin_blend_vertex(float out[3], const float p[3], const uint8_t* bones, const float* weights, uint32_t influences,
                       const float* palette) {
  V4 xy = splat(0.0f);
  float z = 0.0f;
  const V4 px = splat(p[0]), py = splat(p[1]), pz = splat(p[2]);
  for (uint32_t i = 0; i < influences; ++i) {
    const float* m = palette + 16 * bones[i];
    const float w = weights[i];
    // Row vector times matrix: rows start at m, m + 4 and m + 8, and m + 12 holds the translation.
    // The matrix element is the destination of each product, and the sums run from left to right.
    V4 t = add_ps(add_ps(add_ps(mul_ps(pair(m), px), mul_ps(pair(m + 4), py)), mul_ps(pair(m + 8), pz)), pair(m + 12));
    // The weight is the destination here, but in the z sum below the transformed value is; the two
    // orders differ when both operands are NaN.
    xy = add_ps(xy, mul_ps(splat(w), t));
    const float tz = add_ss(add_ss(add_ss(mul_ss(m[2], p[0]), mul_ss(m[6], p[1])), mul_ss(m[10], p[2])), m[14]);
    z = add_ss(z, mul_ss(tz, w));
  }
  out[0] = xy[0], out[1] = xy[1], out[2] = z;
}

void skin_rigid_vertex(float out[3], const float p[3], uint8_t bone, const float* palette) {
  const float* m = palette + 16 * bone;
  for (int c = 0; c < 3; ++c)
    out[c] = add_ss(add_ss(add_ss(mul_ss(m[c], p[0]), mul_ss(m[4 + c], p[1])), mul_ss(m[8 + c], p[2])), m[12 + c]);
}

void finish(X86pCpu* cpu, uint32_t linked, const SkinCall& call, const SkinResult& result, bool write_output_slot) {
  // esp still points at the return address, so the count, the second argument, is at esp + 8 and
  // the output, the seventh, at esp + 28.
  const uint32_t count_slot = cpu->esp + 8, output_slot = cpu->esp + 28;
  const uint32_t want_output_slot = write_output_slot ? result.edx : call.output;
  if (verify_mode()) {
    // The native vertices are set aside first, because the game's body writes to the same output
    // addresses.
    std::vector<uint8_t> native;
    const uint32_t n = call.count;
    try {
      native.resize(size_t(n) * 12);
    } catch (...) {
      vd_log_error("math.skin_verify: no memory for %u vertices; not continuing.\n", n);
      abort();
    }
    for (uint32_t v = 0; v < n; ++v)
      memcpy(&native[12 * v], g_guest_memory_base + call.output + call.output_stride * v, 12);
    // The slots as the game's body finds them at entry.
    memcpy(g_guest_memory_base + count_slot, &call.count, 4);
    memcpy(g_guest_memory_base + output_slot, &call.output, 4);
    // The body runs on a copy of the registers, so cpu keeps its entry state for the code below.
    X86pCpu copy = *cpu;
    x86_guest_body(&copy, kMathModule, linked);
    uint32_t game_count = 0, game_output = 0, bad = 0;
    memcpy(&game_count, g_guest_memory_base + count_slot, 4);
    memcpy(&game_output, g_guest_memory_base + output_slot, 4);
    bool same = true;
    for (uint32_t v = 0; v < n && same; ++v)
      if (memcmp(&native[12 * v], g_guest_memory_base + call.output + call.output_stride * v, 12)) same = false, bad = v;
    // The body must have popped the return address and nothing more, hence esp + 4.
    if (copy.esp != cpu->esp + 4 || copy.eax != result.eax || copy.ecx != result.ecx || copy.edx != result.edx ||
        game_count != 0 || game_output != want_output_slot || !same) {
      vd_log_error("math.skin_verify: the native %s!0x%08x disagrees with the guest body: eax %08x/%08x, ecx %08x/%08x, "
                   "edx %08x/%08x, count slot %u/%u, vertex %u of %u. skin is wrong; not continuing.\n",
                   kMathModule, linked, result.eax, copy.eax, result.ecx, copy.ecx, result.edx, copy.edx, 0u,
                   game_count, bad, n);
      abort();
    }
    (linked == kSkinBlend ? g_counters.blend : g_counters.rigid)++;
    const uint64_t total = g_counters.blend + g_counters.rigid;
    if (is_power_of_4(total))
      vd_log_info("math.skin_verify: %llu native answers match the guest body (blend %llu, rigid %llu)\n",
                  (unsigned long long)total, (unsigned long long)g_counters.blend,
                  (unsigned long long)g_counters.rigid);
  }
  const uint32_t zero = 0;
  // Comes after the verify run, which needs the slots with their entry values.
  vd_write_watch_store_check(count_slot, zero);
  memcpy(g_guest_memory_base + count_slot, &zero, 4);
  if (write_output_slot) {
    vd_write_watch_store_check(output_slot, result.edx);
    memcpy(g_guest_memory_base + output_slot, &result.edx, 4);
  }
  cpu->eax = result.eax;
  cpu->ecx = result.ecx;
  cpu->edx = result.edx;
  cpu->esp += 4;
}

int skin_register_overrides() {
  x86_register_override(kMathModule, kSkinBlend, vd_override_10022df0);
  x86_register_override(kMathModule, kSkinRigid, vd_override_10022e80);
  return 1;
}

SkinCounters skin_counters() { return g_counters; }

void skin_reset_for_tests() {
  g_on.reset_for_tests();
  g_verify.reset_for_tests();
  g_counters = {};
}

}  // namespace vd::native

void vd_override_10022df0(X86pCpu* cpu) {
  if (!vd::native::blend_native(cpu)) x86_guest_body(cpu, vd::native::kMathModule, vd::native::kSkinBlend);
}
void vd_override_10022e80(X86pCpu* cpu) {
  if (!vd::native::rigid_native(cpu)) x86_guest_body(cpu, vd::native::kMathModule, vd::native::kSkinRigid);
}

// Registered before main runs; resolved once the engine modules are mapped.
static const int kSkinRegistered = vd::native::skin_register_overrides();
