// What the drawing and texture steps of the --d3d8-selftest battery share: calls through
// the guest vtables, the banner and result lines, the GPU device they draw on, vertex
// buffers filled through their own Lock and Unlock, and off-screen frames read back as
// 0xAARRGGBB words (B8G8R8A8 targets).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "gpu/draw_record.h"

namespace vd::d3d8::selftest {

inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kInvalidCall = 0x8876086C;
inline constexpr uint32_t kUnwritten = 0xA5A5A5A5;
inline constexpr uint32_t kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF, kBlack = 0xFF000000;
inline constexpr uint32_t kTransparentBlack = 0;
// The off-screen targets the steps draw into.
inline constexpr uint32_t kSize = 64;

// Slots shared by every resource interface.
inline constexpr int kRelease = 2;

// Slot `slot` of the object at guest address `object`, called as guest code calls it; EAX.
uint32_t call(uint32_t object, int slot, std::initializer_list<uint32_t> args = {});
// The same for a call the step makes to see it refused: the refusal's error and warn lines
// are information.
uint32_t call_refused(uint32_t object, int slot, std::initializer_list<uint32_t> args = {});
void banner(const char* text);
// The result line "<prefix> FAILED" or "<prefix> <passed>"; answers `failures`.
int result(int failures, const char* prefix, const char* passed);
// A guest word for an out-parameter, pre-filled with kUnwritten (0 when there is no memory).
uint32_t out_word();
uint32_t word(uint32_t address);

// The resource and surface method tables, which the first Direct3DCreate8 installs in a game
// run: the battery installs them before its drawing and texture steps.
void install_tables();
// The GPU device of the drawing and texture steps: the renderer's own when it has one, else
// one made for the battery (headless: the steps draw off-screen only). False, logged by the
// renderer, when there is none; a failed attempt is not repeated until gpu_release_own.
bool gpu_available();
// Destroys the device gpu_available made, if it made one, and forgets a failed attempt.
void gpu_release_own();

// A host vertex buffer of `bytes` bytes and format `fvf`, filled with `data` through its
// Lock (slot 11) and Unlock (slot 12): its guest address, or 0 when it could not be made or
// its Lock handed back no pointer.
uint32_t vertex_buffer(uint32_t bytes, uint32_t fvf, const void* data);
// Rewrites a host vertex buffer's bytes through Lock and Unlock; false on a refused lock.
bool vertex_buffer_fill(uint32_t buffer, const void* data, uint32_t bytes);
// Releases the host object at `object` through its vtable (nothing for 0).
void release(uint32_t object);

// Draws `draws` in order into a kSize x kSize off-screen frame cleared to `clear`
// (0xAARRGGBB) and reads it back into `pixels`. False when a draw was refused or the frame
// could not be begun or read. The draws are released either way.
bool draw_frame(std::initializer_list<vd::gpu::GpuDraw*> draws, uint32_t clear, std::vector<uint32_t>* pixels);
inline uint32_t pixel(const std::vector<uint32_t>& px, uint32_t x, uint32_t y) { return px[size_t(y) * kSize + x]; }

}  // namespace vd::d3d8::selftest
