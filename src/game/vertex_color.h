// The vertex colour swizzle of libQVGfx.dll (0x10046CE0, thiscall, ECX = vertex buffer, +4
// range descriptor, +8 flags, EAX untouched, ESP += 12) answered natively, always: red and
// blue exchanged in the colour of every vertex of a kind-2 range, then the buffer's state and
// counter bytes updated. Its verify mode undoes the native work, lets the game's body redo it
// and compares.
#pragma once

#include <cstdint>
#include <vector>

struct X86pCpu;

namespace vd::native {

inline constexpr const char* kGfxModule = "libQVGfx.dll";
inline constexpr uint32_t kVtxColorSwizzle = 0x10046CE0;

// The dword with its bytes 0 and 2 exchanged.
uint32_t vtx_color_swizzle_word(uint32_t v);

struct VtxSwizzleVerify {
  bool active;
  uint32_t start, bytes;
  std::vector<uint8_t> saved;
  uint8_t state, counter;
};
void vtx_swizzle_verify_begin(VtxSwizzleVerify* record, uint32_t buffer, uint32_t descriptor);
void vtx_swizzle_verify_end(X86pCpu* cpu, VtxSwizzleVerify* record, uint32_t buffer, uint32_t descriptor,
                            uint32_t flags);
void override_10046ce0(X86pCpu* cpu);
int vertex_color_swizzle_register();
void vertex_color_reset_for_tests();

}  // namespace vd::native
