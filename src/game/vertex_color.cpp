// The vertex colour swizzle (see vertex_color.h).
#include "game/vertex_color.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "game/native_replacement.h"
#include "guest/boundary.h"
#include "guest/guest_call.h"
#include "guest/write_watch.h"
#include "tarsel/log.h"

namespace vd::native {
namespace {

// Exchanges red and blue in guest vertex memory in place of the game's own routine, and can check
// itself against that routine. The override works out the range, hands over to the guest body if
// memory it needs is not accessible, and otherwise swaps the colours and updates two buffer bytes.
// With the switch on, the begin call must come before the first native store and the end call
// before ESP moves, because the guest body is rerun from the entry registers.
ReplacementSwitch g_verify("gfx.vtx_swizzle_verify", false);

// A failed read gives 0, so an unreadable descriptor counts as kind 0 and yields no range.
uint32_t get32(uint32_t a) {
  uint32_t v = 0;
  guest_memory_try_read(a, &v, 4);
  return v;
}
uint8_t get8(uint32_t a) {
  uint8_t v = 0;
  guest_memory_try_read(a, &v, 1);
  return v;
}

struct Range {
  uint32_t colour, stride, count, data;  // the first colour dword, stride, vertices, first vertex
};

// The range a kind-2 descriptor names, false for any other kind or an empty range.
bool range_of(uint32_t buffer, uint32_t descriptor, Range* r) {
  if (get32(descriptor + 4) != 2 || (r->count = get32(descriptor + 12)) == 0) return false;
  r->stride = get8(buffer + 56);
  // With a base of 0x1000, first vertex 10, stride 24 and colour offset 12, data is 0x10F0 and
  // colour is 0x10FC.
  r->data = get32(get32(buffer + 8) + 80) + get32(descriptor + 8) * r->stride;
  r->colour = r->data + get8(buffer + 59);
  return true;
}

}  // namespace

// Bytes 1 and 3 stay in place: 0x11223344 becomes 0x11443322.
uint32_t vtx_color_swizzle_word(uint32_t v) { return (v & 0xFF00FF00u) | (v & 0xFFu) << 16 | (v >> 16 & 0xFFu); }

void vtx_swizzle_verify_begin(VtxSwizzleVerify* r, uint32_t buffer, uint32_t descriptor) {
  r->active = false;
  r->saved.clear();
  if (!g_verify.on()) return;
  r->active = true;
  Range range{};
  r->start = r->bytes = 0;
  if (range_of(buffer, descriptor, &range)) {
    r->start = range.data;
    // Three vertices of stride 24 save 76 bytes. Without a range both fields stay 0 and only the
    // state and counter bytes are compared.
    r->bytes = range.count * range.stride + 4;
    try {
      r->saved.resize(r->bytes);
    } catch (const std::bad_alloc&) {
      // Without room for the snapshot this call goes unchecked, and the native result stands.
      r->active = false;
      return;
    }
    guest_memory_try_read(r->start, r->saved.data(), r->bytes);
  }
  r->state = get8(buffer + 96);
  r->counter = get8(buffer + 104);
}

void vtx_swizzle_verify_end(X86pCpu* cpu, VtxSwizzleVerify* r, uint32_t buffer, uint32_t descriptor, uint32_t flags) {
  if (!r->active) return;
  std::vector<uint8_t> native;
  try {
    native.resize(r->bytes);
  } catch (const std::bad_alloc&) {
    return;
  }
  guest_memory_try_read(r->start, native.data(), r->bytes);
  const uint8_t native_state = get8(buffer + 96), native_counter = get8(buffer + 104);
  // The guest body must start from the bytes the native code saw, since swapping twice would
  // restore the original colours.
  if (r->bytes) guest_memory_try_write(r->start, r->saved.data(), r->bytes);
  g_guest_memory_base[buffer + 96] = r->state;
  g_guest_memory_base[buffer + 104] = r->counter;
  // The body runs on a copy, so the caller's registers and ESP are left for the override to
  // finish.
  X86pCpu copy = *cpu;
  x86_guest_body(&copy, kGfxModule, kVtxColorSwizzle);
  std::vector<uint8_t> game(r->bytes);
  guest_memory_try_read(r->start, game.data(), r->bytes);
  if (game != native || get8(buffer + 96) != native_state || get8(buffer + 104) != native_counter) {
    tarsel_log_error("vd",
                     "gfx.vtx_swizzle_verify: native swap of libQVGfx.dll!0x10046ce0 disagrees with the guest body "
                     "(self 0x%08x, desc 0x%08x, flags 0x%x, %u byte(s)). The native swizzle is wrong; not "
                     "continuing.\n",
                     buffer, descriptor, flags, r->bytes);
    abort();
  }
}

void override_10046ce0(X86pCpu* cpu) {
  const uint32_t buffer = cpu->ecx, descriptor = get32(cpu->esp + 4), flags = get32(cpu->esp + 8);
  Range range{};
  const bool swap = range_of(buffer, descriptor, &range);
  // What the native work touches must be there; else the game's body meets the fault.
  if (!guest_memory_is_writable(buffer + 96, 9) || !guest_memory_is_readable(descriptor + 4, 12) ||
      (swap && !guest_memory_is_writable(range.colour, uint64_t(range.count - 1) * range.stride + 4))) {
    x86_guest_body(cpu, kGfxModule, kVtxColorSwizzle);
    return;
  }
  static VtxSwizzleVerify record;  // guest thread only
  vtx_swizzle_verify_begin(&record, buffer, descriptor);
  if (swap) {
    uint32_t at = range.colour;
    // While a write watch is set, each store is checked with the whole new dword before it lands,
    // so this path builds the word first.
    if (vd_write_watch_addr != 0) {
      for (uint32_t v = 0; v < range.count; ++v, at += range.stride) {
        uint32_t w;
        memcpy(&w, g_guest_memory_base + at, 4);
        w = vtx_color_swizzle_word(w);
        vd_write_watch_store_check(at, w);
        memcpy(g_guest_memory_base + at, &w, 4);
      }
    } else {
      for (uint32_t v = 0; v < range.count; ++v, at += range.stride) {
        uint8_t* p = g_guest_memory_base + at;
        const uint8_t t = p[0];
        p[0] = p[2], p[2] = t;
      }
    }
  }
  // The counter wraps as a byte, from 0 to 255.
  const uint8_t k = uint8_t(get8(buffer + 104) - 1);
  // Flags 0 sets state bit 0, flags 2 sets bit 1, and flags 1 or 3 leave the state alone.
  if (!(flags & 1)) g_guest_memory_base[buffer + 96] = uint8_t(get8(buffer + 96) | ((flags & 2) ? 2 : 1));
  g_guest_memory_base[buffer + 104] = k;
  vtx_swizzle_verify_end(cpu, &record, buffer, descriptor, flags);
  // Pops the return address and the two dword arguments, as the callee does under thiscall.
  cpu->esp += 12;
}

int vertex_color_swizzle_register() { return x86_register_override(kGfxModule, kVtxColorSwizzle, override_10046ce0); }

void vertex_color_reset_for_tests() { g_verify.reset_for_tests(); }

}  // namespace vd::native

// Registered before main runs; resolved once the engine modules are mapped.
static const int kVertexColorRegistered = vd::native::vertex_color_swizzle_register();
