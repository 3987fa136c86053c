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

__attribute__((always_inline)) inline bool append_in_place(X86pCpu* cpu) {
  // Called for every vertex the game adds: the page tests take their inlined in-page forms,
  // and only the builder's fields the append reads are loaded.
  const uint32_t s = cpu->ecx;
  constexpr uint32_t kBuilderBytes = 33 * 4;
  if (!guest_memory_readable_quick(cpu->esp + 4, 12) || !guest_memory_writable_quick(s, kBuilderBytes)) return false;
  const uint8_t* const b = g_guest_memory_base;
  auto word = [b](uint32_t at) {
    uint32_t v;
    memcpy(&v, b + at, 4);
    return v;
  };
  const uint32_t position_source = word(cpu->esp + 4), texture_source = word(cpu->esp + 8),
                 colour = word(cpu->esp + 12);
  const int32_t capacity = int32_t(word(s + 12)), base = int32_t(word(s + 20)), count = int32_t(word(s + 32)),
                flag = int32_t(word(s + 36));
  if (!(base + count + 1 < capacity)) {
    cpu->eax = uint32_t(count);
    return true;
  }
  const uint32_t position_at = word(s + 40), colour_at = word(s + 44), texture_at = word(s + 48);
  const uint32_t position_stride = word(s + 72), colour_stride = word(s + 100);
  if (!guest_memory_readable_quick(position_source, 12) || !guest_memory_writable_quick(position_at, 12) ||
      !guest_memory_writable_quick(colour_at, 4))
    return false;
  if (flag > 0 && (!guest_memory_readable_quick(texture_source, 8) || !guest_memory_writable_quick(texture_at, 8)))
    return false;
  uint32_t position[3], texture[2] = {0, 0};
  memcpy(position, b + position_source, 12);
  if (flag > 0) memcpy(texture, b + texture_source, 8);
  store32(s + 32, uint32_t(count + 1));
  for (int i = 0; i < 3; ++i) store32(position_at + 4 * i, position[i]);
  if (flag > 0)
    for (int i = 0; i < 2; ++i) store32(texture_at + 4 * i, texture[i]);
  store32(colour_at, colour);
  store32(s + 40, position_at + position_stride);
  store32(s + 44, colour_at + colour_stride);
  if (flag > 0) {
    const uint32_t texture_stride = guest_memory_readable_quick(s + 128, 4) ? word(s + 128) : 0;
    store32(s + 48, texture_at + texture_stride);
    cpu->eax = texture_stride;
  } else {
    cpu->eax = uint32_t(flag);
  }
  return true;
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
