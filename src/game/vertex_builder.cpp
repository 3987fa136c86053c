// The vertex builder's addVertex (see vertex_builder.h).
#include "game/vertex_builder.h"

#include <cstdlib>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "game/native_replacement.h"
#include "guest/boundary.h"
#include "guest/guest_call.h"
#include "guest/write_watch.h"
#include "tarsel/log.h"

namespace vd::native {
namespace {

ReplacementSwitch g_verify("gfx.vtx_builder_verify", false);

bool read32(uint32_t a, uint32_t* v) { return guest_memory_try_read(a, v, 4) == 1; }
void store32(uint32_t a, uint32_t v) {
  vd_write_watch_store_check(a, v);
  memcpy(g_guest_memory_base + a, &v, 4);
}
void save(uint32_t at, uint8_t* out, uint32_t n) {
  if (at) guest_memory_try_read(at, out, n);
}
void put_back(uint32_t at, const uint8_t* in, uint32_t n) {
  if (at) guest_memory_try_write(at, in, n);
}

}  // namespace

bool vtx_builder_verifying() { return g_verify.on(); }

namespace {

constexpr uint32_t kBuilderBytes = 33 * 4;  // the fields up to the texture-coordinate stride
constexpr uint32_t kArgumentBytes = 12;
constexpr uint32_t kAddressFields = 36, kAddressFieldBytes = 16;  // the flag and the three write addresses

// Whether [a, a + n) and [b, b + m) share a byte (n, m >= 1; neither range passes 2^32).
inline bool overlap(uint32_t a, uint32_t n, uint32_t b, uint32_t m) { return a - b + (n - 1) < m + (n - 1); }

// The page tests and stores of one append: the inlined in-page forms with plain stores (the
// write watch is off), or the full tests with stores that pass the write watch. A false
// test of the in-page form only means "ask the full form".
template <bool kInPage>
struct Access {
  static bool readable(uint32_t at, uint32_t n) {
    return kInPage ? guest_memory_readable_in_page(at, n) : guest_memory_readable_quick(at, n);
  }
  static bool writable(uint32_t at, uint32_t n) {
    return kInPage ? guest_memory_writable_in_page(at, n) : guest_memory_writable_quick(at, n);
  }
  static bool read_writable(uint32_t at, uint32_t n) {
    return kInPage ? guest_memory_read_writable_in_page(at, n)
                   : guest_memory_readable_quick(at, n) && guest_memory_writable_quick(at, n);
  }
  // Whether two ranges that passed the tests above may share a byte: in-page ranges only
  // when they lie in the same page.
  static bool may_meet(uint32_t a, uint32_t b) { return !kInPage || a / kGuestPageSize == b / kGuestPageSize; }
  static void put(uint8_t* base, uint32_t at, uint32_t v) {
    if (!kInPage) vd_write_watch_store_check(at, v);
    memcpy(base + at, &v, 4);
  }
};

inline uint32_t word(const uint8_t* base, uint32_t at) {
  uint32_t v;
  memcpy(&v, base + at, 4);
  return v;
}

// The body of addVertex, or false with nothing written. Its loads and stores come in the
// game's order, so a store that lands in memory the game reads later changes what is read
// just as in the game's body. What must not change is what was tested before the first
// store: the argument words (the count's store must miss them) and the builder's flag and
// write addresses (the position and texture-coordinate stores must miss those and the
// arguments). Where a store would change them, the game's body runs instead.
template <bool kInPage>
__attribute__((always_inline)) inline bool append_as_game(X86pCpu* cpu) {
  using A = Access<kInPage>;
  const uint32_t s = cpu->ecx, args = cpu->esp + 4;
  if (!A::readable(args, kArgumentBytes) || !A::read_writable(s, kBuilderBytes)) return false;
  uint8_t* const b = g_guest_memory_base;
  const uint32_t count = word(b, s + 32);
  if (!(int32_t(word(b, s + 20) + count + 1) < int32_t(word(b, s + 12)))) {  // full: nothing written
    cpu->eax = count;
    return true;
  }
  const uint32_t position_at = word(b, s + 40), colour_at = word(b, s + 44), texture_at = word(b, s + 48);
  const uint32_t position_source = word(b, args), texture_source = word(b, args + 4), colour = word(b, args + 8);
  const bool textured = int32_t(word(b, s + 36)) > 0;
  if (!A::readable(position_source, 12) || !A::writable(position_at, 12) || !A::writable(colour_at, 4)) return false;
  if (textured && (!A::readable(texture_source, 8) || !A::writable(texture_at, 8))) return false;
  const uint32_t fields = s + kAddressFields;
  if (A::may_meet(s, args) && overlap(s + 32, 4, args, kArgumentBytes)) return false;
  if (A::may_meet(position_at, s) && overlap(position_at, 12, fields, kAddressFieldBytes)) return false;
  if (A::may_meet(position_at, args) && overlap(position_at, 12, args, kArgumentBytes)) return false;
  if (textured) {
    if (A::may_meet(texture_at, s) && overlap(texture_at, 8, fields, kAddressFieldBytes)) return false;
    if (A::may_meet(texture_at, args) && overlap(texture_at, 8, args, kArgumentBytes)) return false;
  }
  A::put(b, s + 32, count + 1);
  for (uint32_t i = 0; i < 12; i += 4) A::put(b, position_at + i, word(b, position_source + i));
  if (textured)
    for (uint32_t i = 0; i < 8; i += 4) A::put(b, texture_at + i, word(b, texture_source + i));
  A::put(b, colour_at, colour);
  A::put(b, s + 40, word(b, s + 40) + word(b, s + 72));
  A::put(b, s + 44, word(b, s + 44) + word(b, s + 100));
  const uint32_t flag = word(b, s + 36);  // the colour's store may have changed it
  if (int32_t(flag) > 0) {
    const uint32_t texture_stride = word(b, s + 128);
    A::put(b, s + 48, word(b, s + 48) + texture_stride);
    cpu->eax = texture_stride;
  } else {
    cpu->eax = flag;
  }
  return true;
}

__attribute__((noinline)) bool append_checked(X86pCpu* cpu) { return append_as_game<false>(cpu); }

// Called for every vertex the game adds: the in-page tests and plain stores first, the full
// tests where they do not settle it or the write watch is armed.
__attribute__((always_inline)) inline bool append_in_place(X86pCpu* cpu) {
  if (vd_write_watch_addr == 0 && append_as_game<true>(cpu)) return true;
  return append_checked(cpu);
}

}  // namespace

bool append(X86pCpu* cpu) { return append_in_place(cpu); }

void vtx_builder_verify_begin(VtxBuilderVerify* r, uint32_t s) {
  memset(r, 0, sizeof *r);
  if (!g_verify.on()) return;
  r->active = true;
  r->builder = s;
  read32(s + 32, &r->count);
  read32(s + 40, &r->position_at);
  read32(s + 44, &r->colour_at);
  read32(s + 48, &r->texture_at);
  save(r->position_at, r->position, 12);
  save(r->colour_at, r->colour, 4);
  save(r->texture_at, r->texture, 8);
}

void vtx_builder_verify_end(X86pCpu* cpu, const VtxBuilderVerify& r, uint32_t s) {
  if (!r.active) return;
  VtxBuilderVerify native{};
  read32(s + 32, &native.count);
  read32(s + 40, &native.position_at);
  read32(s + 44, &native.colour_at);
  read32(s + 48, &native.texture_at);
  save(r.position_at, native.position, 12);
  save(r.colour_at, native.colour, 4);
  save(r.texture_at, native.texture, 8);
  store32(s + 32, r.count);
  store32(s + 40, r.position_at);
  store32(s + 44, r.colour_at);
  store32(s + 48, r.texture_at);
  put_back(r.position_at, r.position, 12);
  put_back(r.colour_at, r.colour, 4);
  put_back(r.texture_at, r.texture, 8);
  X86pCpu copy = *cpu;
  x86_guest_body(&copy, "Vordo.exe", kAddVertex);
  VtxBuilderVerify game{};
  read32(s + 32, &game.count);
  read32(s + 40, &game.position_at);
  read32(s + 44, &game.colour_at);
  read32(s + 48, &game.texture_at);
  save(r.position_at, game.position, 12);
  save(r.colour_at, game.colour, 4);
  save(r.texture_at, game.texture, 8);
  if (copy.eax != cpu->eax || game.count != native.count || game.position_at != native.position_at ||
      game.colour_at != native.colour_at || game.texture_at != native.texture_at ||
      memcmp(game.position, native.position, 12) || memcmp(game.colour, native.colour, 4) ||
      memcmp(game.texture, native.texture, 8)) {
    tarsel_log_error("vd", "gfx.vtx_builder_verify: native addVertex (Vordo.exe!0x005840a0) disagrees with guest body "
                           "(self 0x%08x). Aborting.\n",
                     s);
    abort();
  }
}

void override_005840a0(X86pCpu* cpu) {
  static VtxBuilderVerify record;  // guest thread only
  const uint32_t s = cpu->ecx;
  X86pCpu entry = *cpu;
  vtx_builder_verify_begin(&record, s);
  if (!append(cpu)) {
    x86_guest_body(cpu, "Vordo.exe", kAddVertex);
    return;
  }
  if (record.active) {
    entry.eax = cpu->eax;  // the native answer, compared with the game's
    vtx_builder_verify_end(&entry, record, s);
  }
  cpu->esp += 16;
}

int vertex_builder_leaf(X86pCpu* cpu) {
  if (vtx_builder_verifying() || !append_in_place(cpu)) return 0;
  cpu->esp += 16;
  return 1;
}

int vertex_builder_register() {
  x86_register_override("Vordo.exe", kAddVertex, override_005840a0);
  x86_register_override_leaf("Vordo.exe", kAddVertex, vertex_builder_leaf);
  return 1;
}

void vertex_builder_reset_for_tests() { g_verify.reset_for_tests(); }

}  // namespace vd::native

// Registered before main runs; resolved once the game is mapped.
static const int kVertexBuilderRegistered = vd::native::vertex_builder_register();
