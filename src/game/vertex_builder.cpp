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

// addVertex's loads and stores are made in the game's order, so a store into memory the game
// reads later changes what is read just as in the game's body. What must not change is what
// the tests before the first store looked at: the argument words (the count's store must
// miss them) and the builder's flag and write addresses (the position and texture-coordinate
// stores must miss those and the arguments; the colour's store may land anywhere). Where a
// store would change them, the append declines and the game's body runs. Two forms: the
// in-page form for every vertex the game adds, and the checked form for everything else.
namespace {

constexpr uint32_t kBuilderBytes = 33 * 4;  // the fields up to the texture-coordinate stride
constexpr uint32_t kArgumentBytes = 12;
constexpr uint32_t kAddressFields = 36, kAddressFieldBytes = 16;  // the flag and the three write addresses

// Whether [a, a + n) and [b, b + m) share a byte (n, m >= 1; neither range passes 2^32).
inline bool overlap(uint32_t a, uint32_t n, uint32_t b, uint32_t m) { return a - b + (n - 1) < m + (n - 1); }

inline bool full(uint32_t capacity, uint32_t base, uint32_t count) {
  return !(int32_t(base + count + 1) < int32_t(capacity));
}

inline uint32_t load(const uint8_t* at) {
  uint32_t v;
  memcpy(&v, at, 4);
  return v;
}
inline uint32_t word(const uint8_t* base, uint32_t at) { return load(base + at); }
inline void put(uint8_t* base, uint32_t at, uint32_t v) {
  vd_write_watch_store_check(at, v);
  memcpy(base + at, &v, 4);
}

// The checked form: the full page tests, exact overlap tests, stores that pass the write
// watch. False (nothing written) where the game's body must run.
__attribute__((noinline)) bool append_checked(X86pCpu* cpu) {
  const uint32_t s = cpu->ecx, args = cpu->esp + 4;
  if (!guest_memory_readable_quick(args, kArgumentBytes) || !guest_memory_readable_quick(s, kBuilderBytes) ||
      !guest_memory_writable_quick(s, kBuilderBytes))
    return false;
  uint8_t* const b = g_guest_memory_base;
  const uint32_t count = word(b, s + 32);
  if (full(word(b, s + 12), word(b, s + 20), count)) {
    cpu->eax = count;
    return true;
  }
  const uint32_t position_at = word(b, s + 40), colour_at = word(b, s + 44), texture_at = word(b, s + 48);
  const uint32_t position_source = word(b, args), texture_source = word(b, args + 4);
  const bool textured = int32_t(word(b, s + 36)) > 0;
  if (!guest_memory_readable_quick(position_source, 12) || !guest_memory_writable_quick(position_at, 12) ||
      !guest_memory_writable_quick(colour_at, 4))
    return false;
  if (textured && (!guest_memory_readable_quick(texture_source, 8) || !guest_memory_writable_quick(texture_at, 8)))
    return false;
  const uint32_t fields = s + kAddressFields;
  if (overlap(s + 32, 4, args, kArgumentBytes) || overlap(position_at, 12, fields, kAddressFieldBytes) ||
      overlap(position_at, 12, args, kArgumentBytes))
    return false;
  if (textured &&
      (overlap(texture_at, 8, fields, kAddressFieldBytes) || overlap(texture_at, 8, args, kArgumentBytes)))
    return false;
  put(b, s + 32, count + 1);
  for (uint32_t i = 0; i < 12; i += 4) put(b, position_at + i, word(b, position_source + i));
  if (textured)
    for (uint32_t i = 0; i < 8; i += 4) put(b, texture_at + i, word(b, texture_source + i));
  put(b, colour_at, word(b, args + 8));
  put(b, s + 40, word(b, s + 40) + word(b, s + 72));
  put(b, s + 44, word(b, s + 44) + word(b, s + 100));
  const uint32_t flag = word(b, s + 36);  // the colour's store may have changed it
  if (int32_t(flag) > 0) {
    const uint32_t texture_stride = word(b, s + 128);
    put(b, s + 48, word(b, s + 48) + texture_stride);
    cpu->eax = texture_stride;
  } else {
    cpu->eax = flag;
  }
  return true;
}

// Whether [at, at + n) lies inside the page that starts at page_base (n <= the page size).
inline bool inside(uint32_t at, uint32_t n, uint32_t page_base) { return at - page_base <= kGuestPageSize - n; }

inline void store(uint8_t* at, uint32_t v) { memcpy(at, &v, 4); }

// The in-page form (the write watch is off): every range inside one page (so host pointers
// step through it without wrapping), each page looked up once (the builder's page is known
// readable and writable, the arguments' page readable), no overlap test where the pages
// differ, plain stores. It accepts only what the checked form accepts and makes the same
// loads and stores in the same order, using the tested addresses as read (nothing stored
// before the game reads them can change them); false means "ask the checked form".
__attribute__((always_inline)) inline bool append_in_page(X86pCpu* cpu) {
  const uint32_t s = cpu->ecx, args = cpu->esp + 4;
  if (!guest_memory_readable_in_page(args, kArgumentBytes) || !guest_memory_read_writable_in_page(s, kBuilderBytes))
    return false;
  uint8_t* const b = g_guest_memory_base;
  uint8_t* const builder = b + s;
  const uint8_t* const arg = b + args;
  const uint32_t count = load(builder + 32);
  if (full(load(builder + 12), load(builder + 20), count)) {  // nothing written
    cpu->eax = count;
    return true;
  }
  constexpr uint32_t kPageMask = ~(kGuestPageSize - 1);
  const uint32_t builder_base = s & kPageMask, args_base = args & kPageMask;
  if (builder_base == args_base) return false;  // the count's store may reach the arguments
  // The targets: never in the arguments' page; in the builder's page, clear of its fields.
  const uint32_t fields = s + kAddressFields;
  const uint32_t position_at = load(builder + 40);
  if (inside(position_at, 12, builder_base)) {
    if (overlap(position_at, 12, fields, kAddressFieldBytes)) return false;
  } else if (!guest_memory_in_one_page(position_at, 12) || (position_at & kPageMask) == args_base ||
             !guest_memory_page_writable(position_at / kGuestPageSize)) {
    return false;
  }
  const uint32_t position_base = position_at & kPageMask;
  const uint32_t colour_at = load(builder + 44);
  if (!inside(colour_at, 4, position_base) && !inside(colour_at, 4, builder_base) &&
      !(guest_memory_in_one_page(colour_at, 4) && guest_memory_page_writable(colour_at / kGuestPageSize)))
    return false;
  // The sources.
  const uint32_t position_source = load(arg);
  if (!inside(position_source, 12, args_base) && !inside(position_source, 12, builder_base) &&
      !(guest_memory_in_one_page(position_source, 12) && guest_memory_page_readable(position_source / kGuestPageSize)))
    return false;
  const bool textured = int32_t(load(builder + 36)) > 0;
  uint32_t texture_at = 0, texture_source = 0;
  if (textured) {
    texture_at = load(builder + 48);
    if (inside(texture_at, 8, builder_base)) {
      if (overlap(texture_at, 8, fields, kAddressFieldBytes)) return false;
    } else if (!inside(texture_at, 8, position_base) &&
               (!guest_memory_in_one_page(texture_at, 8) || (texture_at & kPageMask) == args_base ||
                !guest_memory_page_writable(texture_at / kGuestPageSize))) {
      return false;
    }
    texture_source = load(arg + 4);
    if (!inside(texture_source, 8, args_base) && !inside(texture_source, 8, builder_base) &&
        !(guest_memory_in_one_page(texture_source, 8) && guest_memory_page_readable(texture_source / kGuestPageSize)))
      return false;
  }
  store(builder + 32, count + 1);
  uint8_t* const position = b + position_at;
  const uint8_t* const from = b + position_source;
  store(position, load(from));
  store(position + 4, load(from + 4));
  store(position + 8, load(from + 8));
  if (textured) {
    uint8_t* const texture = b + texture_at;
    const uint8_t* const texture_from = b + texture_source;
    store(texture, load(texture_from));
    store(texture + 4, load(texture_from + 4));
  }
  store(b + colour_at, load(arg + 8));
  store(builder + 40, load(builder + 40) + load(builder + 72));
  store(builder + 44, load(builder + 44) + load(builder + 100));
  const uint32_t flag = load(builder + 36);  // the colour's store may have changed it
  if (int32_t(flag) > 0) {
    const uint32_t texture_stride = load(builder + 128);
    store(builder + 48, load(builder + 48) + texture_stride);
    cpu->eax = texture_stride;
  } else {
    cpu->eax = flag;
  }
  return true;
}

__attribute__((always_inline)) inline bool append_in_place(X86pCpu* cpu) {
  if (vd_write_watch_addr == 0 && append_in_page(cpu)) return true;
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
