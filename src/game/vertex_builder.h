// The game's immediate-mode vertex builder `addVertex` (Vordo.exe 0x5840A0, thiscall, ECX =
// builder, +4 position dwords, +8 texture-coordinate dwords, +12 colour dword, ESP += 16)
// answered natively, always, with a leaf: one position, colour and optional texture
// coordinate appended unless the builder is full. Its verify mode undoes the native work,
// lets the game's body redo it and compares.
#pragma once

#include <cstdint>

struct X86pCpu;

namespace vd::native {

inline constexpr uint32_t kAddVertex = 0x5840A0;

struct VtxBuilderVerify {
  bool active;
  uint32_t builder, count, position_at, colour_at, texture_at;
  uint8_t position[12], colour[4], texture[8];
};
bool vtx_builder_verifying();
// The body of addVertex on the CPU record at entry: EAX set, ESP not moved; false, with
// nothing written, when the builder or the arguments cannot be read or written, or when a
// store would change an address the game reads after it (the game's body then runs).
bool append(X86pCpu* cpu);
void vtx_builder_verify_begin(VtxBuilderVerify* record, uint32_t builder);
void vtx_builder_verify_end(X86pCpu* cpu, const VtxBuilderVerify& record, uint32_t builder);
void override_005840a0(X86pCpu* cpu);
int vertex_builder_leaf(X86pCpu* cpu);
int vertex_builder_register();
void vertex_builder_reset_for_tests();

}  // namespace vd::native
