// The device record, creation and release, the frame and query methods, gamma ramps,
// render targets, the thunk leaves, the live back-buffer size change and the report.
#include "d3d8/device.h"

#include <cstdio>
#include <cstring>

#include "cpu/guest_memory.h"
#include "d3d8/d3d8_log.h"
#include "d3d8/device_draw.h"
#include "d3d8/draw.h"
#include "d3d8/vertex_shader.h"
#include "d3d8/resource.h"
#include "d3d8/surface.h"
#include "gpu/draw.h"
#include "gpu/frame.h"
#include "guest/leaves.h"
#include "guest/thunks.h"
#include "win32/user32/user32.h"

namespace {

// Keeps the one Direct3D 8 device in a static record and answers its vtable methods from there.
// d3d8_device_install puts the methods into the device's table; d3d8_device_create fills the
// record, brings up the GPU device, makes the surfaces and creates the COM object last. Frame
// methods pass their work to the gpu_frame functions and count it in the record, while the query
// methods copy fields out to guest memory. A live size change goes through g_live, which points
// into the same record and surfaces. Releasing the object to zero runs destroy_device.
struct D3D8Device {
  D3DDEVICE_CREATION_PARAMETERS creation;
  D3DPRESENT_PARAMETERS present;
  D3D8CapsLimits limits;
  D3D8State state;
  uint16_t gamma[3][256];
  // While this is 0, GetGammaRamp answers the identity ramp instead of the zeroed table.
  uint32_t gamma_set;
  // Describes the latest ramp: a straight ramp set after a curved one clears it again.
  uint32_t gamma_curved;
  uint32_t curved_warnings;
  uint32_t scenes, presents, clears, draws;
};

// Static storage, so d3d8_device_state gives a usable address even before a device is created.
D3D8Device g_dev;
// Non-null marks the device as made: CreateDevice, the counts and the report all go by it.
D3D8Object* g_dev_obj = nullptr;
D3D8Object* g_backbuffer = nullptr;
// Compared by pointer with g_backbuffer to tell off-screen drawing from drawing to the back
// buffer.
D3D8Object* g_render_target = nullptr;
// The depth surface CreateDevice made, or null without automatic depth; g_render_depth is the one
// SetRenderTarget selected.
D3D8Object* g_depth = nullptr;
D3D8Object* g_render_depth = nullptr;
bool g_caps_dumped = false;

// Borrowed pointers to what a size change must edit. A null present or backbuffer means there is
// nothing to resize.
struct LiveBinding {
  D3DPRESENT_PARAMETERS* present;
  D3D8Surface* backbuffer;
  D3D8Surface* depth;
  D3D8State* state;
};
LiveBinding g_live{};

// Must match the method names in the thunk table exactly; a name that is not found there stops the
// run in d3d8_leaf_methods_install.
constexpr const char* kDeviceLeaves[] = {
    "SetTransform",       "GetTransform",         "SetViewport",          "GetViewport",
    "SetMaterial",        "SetLight",             "LightEnable",          "SetRenderState",
    "GetRenderState",     "SetTexture",           "GetTextureStageState", "SetTextureStageState",
    "DrawPrimitive",      "DrawIndexedPrimitive", "DrawPrimitiveUP",      "SetVertexShader",
    "GetVertexShader",    "SetVertexShaderConstant", "SetStreamSource",   "SetIndices",
    "SetPixelShader",
};
static_assert(sizeof kDeviceLeaves / sizeof kDeviceLeaves[0] == 21);

// The straight ramp from 0 to the full 16-bit range: 1 gives 257 and 255 gives 65535.
uint16_t identity(int i) { return uint16_t(i * 257); }

// The resize binding goes first, so that no size change can reach a device being torn down. The
// GPU device goes last, after the draw and vertex shader code have had their turn.
void destroy_device(D3D8Object*) {
  D3D8_INFO("d3d8: the engine released the device; tearing down the GPU device with it.\n");
  vd::d3d8::d3d8_live_resolution_unbind();
  d3d8_device_draw_release();
  d3d8_vs_reset();
  gpu_device_destroy();
}

// Serves slots with different argument counts, because d3d8_ret takes the pop from the running
// method's own entry.
void dev_ok(D3D8Object*, X86pCpu* cpu) { d3d8_ret(cpu, kD3dOk); }
// A byte count, not an HRESULT: 0x10000000 is 256 MiB.
void dev_TextureMem(D3D8Object*, X86pCpu* cpu) { d3d8_ret(cpu, 0x10000000); }

// The reference is taken before the address is handed out, since the caller owns one on the
// returned interface. When there is no IDirect3D8 the out-pointer is set to null.
void dev_GetDirect3D(D3D8Object*, X86pCpu* cpu) {
  const uint32_t out = d3d8_arg(cpu, 0);
  if (!d3d8_guest_ptr(out, 4, kD3d8Write, "IDirect3D8 out-pointer")) return d3d8_ret(cpu, kD3dErrInvalidCall);
  if (!d3d8_the_direct3d8_addref()) {
    D3D8_WARN("d3d8: GetDirect3D, but no IDirect3D8 exists in this process -- this device was not made by one.\n");
    d3d8_put32(out, 0);
    return d3d8_ret(cpu, kD3dErrInvalidCall);
  }
  d3d8_put32(out, vd::d3d8::d3d8_the_direct3d8());
  d3d8_ret(cpu, kD3dOk);
}

// The whole caps block is checked for writing up front, then filled on the host and stored word by
// word. The dump to the log happens at the first call alone, as games may ask often.
void dev_GetDeviceCaps(D3D8Object*, X86pCpu* cpu) {
  const uint32_t out = d3d8_arg(cpu, 0);
  if (!d3d8_guest_ptr(out, sizeof(D3DCAPS8), kD3d8Write, "caps block")) return d3d8_ret(cpu, kD3dErrInvalidCall);
  D3DCAPS8 caps;
  d3d8_caps_fill(&caps, g_dev.creation.adapter, g_dev.creation.device_type, &g_dev.limits);
  if (!g_caps_dumped) {
    g_caps_dumped = true;
    d3d8_caps_dump(&caps, "IDirect3DDevice8::GetDeviceCaps");
  }
  for (int i = 0; i < kD3dCapsDwords; ++i) d3d8_put32(out + 4u * uint32_t(i), caps.dw[i]);
  d3d8_ret(cpu, kD3dOk);
}

// Writes width, height, refresh rate and format in that order. The size comes from the present
// parameters, so it follows a live resolution change; the rate is a fixed 60.
void dev_GetDisplayMode(D3D8Object*, X86pCpu* cpu) {
  const uint32_t out = d3d8_arg(cpu, 0);
  if (!d3d8_guest_ptr(out, 16, kD3d8Write, "mode")) return d3d8_ret(cpu, kD3dErrInvalidCall);
  d3d8_put32(out, g_dev.present.back_buffer_width);
  d3d8_put32(out + 4, g_dev.present.back_buffer_height);
  d3d8_put32(out + 8, 60);
  d3d8_put32(out + 12, g_dev.present.back_buffer_format);
  d3d8_ret(cpu, kD3dOk);
}

void dev_GetCreationParameters(D3D8Object*, X86pCpu* cpu) {
  const uint32_t out = d3d8_arg(cpu, 0);
  if (!d3d8_guest_ptr(out, 16, kD3d8Write, "creation parameters")) return d3d8_ret(cpu, kD3dErrInvalidCall);
  // Reads the record as four consecutive 32-bit words starting at adapter, so the order and size
  // of its fields must stay as the guest expects them.
  const uint32_t* w = &g_dev.creation.adapter;
  for (int i = 0; i < 4; ++i) d3d8_put32(out + 4u * uint32_t(i), w[i]);
  d3d8_ret(cpu, kD3dOk);
}

// None of the arguments is read, so source and destination rectangles and a window override have
// no effect.
void dev_Present(D3D8Object*, X86pCpu* cpu) {
  gpu_frame_end();
  ++g_dev.presents;
  d3d8_ret(cpu, kD3dOk);
}

// Accepts index 0 and type 0 alone; anything else gets a null out-pointer and an invalid call. The
// reference added belongs to the caller, who must release it.
void dev_GetBackBuffer(D3D8Object*, X86pCpu* cpu) {
  const uint32_t index = d3d8_arg(cpu, 0), type = d3d8_arg(cpu, 1), out = d3d8_arg(cpu, 2);
  if (!d3d8_guest_ptr(out, 4, kD3d8Write, "back buffer out-pointer")) return d3d8_ret(cpu, kD3dErrInvalidCall);
  if (index != 0 || type != 0 || !g_backbuffer) {
    D3D8_WARN("d3d8: GetBackBuffer(index=%u, type=%u) -- this device presents one mono back buffer.\n", index, type);
    d3d8_put32(out, 0);
    return d3d8_ret(cpu, kD3dErrInvalidCall);
  }
  d3d8_object_addref(g_backbuffer);
  d3d8_put32(out, d3d8_object_guest(g_backbuffer));
  d3d8_ret(cpu, kD3dOk);
}

// Argument 0, the flags, is not read. The ramp is three channels of 256 16-bit entries, 1536 bytes
// in all, and is copied whole before it is examined.
void dev_SetGammaRamp(D3D8Object*, X86pCpu* cpu) {
  const uint32_t ramp = d3d8_arg(cpu, 1);
  const void* p = d3d8_guest_ptr(ramp, sizeof g_dev.gamma, kD3d8Read, "gamma ramp");
  // The guest's SetGammaRamp returns nothing, so a null pointer leaves the old ramp in place
  // without an error code.
  if (!p) return d3d8_ret(cpu, kD3dOk);
  memcpy(g_dev.gamma, p, sizeof g_dev.gamma);
  g_dev.gamma_set = 1;
  bool curved = false;
  // The break leaves just the inner loop; the outer condition then stops the remaining channels.
  for (int c = 0; c < 3 && !curved; ++c)
    for (int i = 0; i < 256; ++i)
      if (g_dev.gamma[c][i] != identity(i)) {
        curved = true;
        break;
      }
  g_dev.gamma_curved = curved ? 1 : 0;
  // The count is raised for each curved ramp, but the warning appears for the first one alone, as
  // a fade may set a new ramp every frame.
  if (curved && g_dev.curved_warnings++ == 0)
    D3D8_WARN("d3d8: SetGammaRamp was given a CURVED ramp, and this backend cannot programme one.\n  It presents "
              "through a Vulkan swapchain; there is no hardware ramp to set, and applying it belongs in the "
              "presentation pass.\n  The ramp is recorded and readable, but the picture will be brighter or darker "
              "than the game intends until it is.\n");
  d3d8_ret(cpu, kD3dOk);
}

void dev_GetGammaRamp(D3D8Object*, X86pCpu* cpu) {
  const uint32_t out = d3d8_arg(cpu, 0);
  void* p = d3d8_guest_ptr(out, sizeof g_dev.gamma, kD3d8Write, "gamma ramp");
  if (!p) return d3d8_ret(cpu, kD3dOk);
  // The ramp is put together on the host first, so both cases end in the same single copy to the
  // guest.
  uint16_t ramp[3][256];
  if (g_dev.gamma_set)
    memcpy(ramp, g_dev.gamma, sizeof ramp);
  else
    for (auto& channel : ramp)
      for (int i = 0; i < 256; ++i) channel[i] = identity(i);
  memcpy(p, ramp, sizeof ramp);
  d3d8_ret(cpu, kD3dOk);
}

// The two arguments treat null differently: a null target keeps the current one, a null depth
// surface selects none. An unknown target address is refused before either selection changes.
void dev_SetRenderTarget(D3D8Object*, X86pCpu* cpu) {
  const uint32_t target = d3d8_arg(cpu, 0), depth = d3d8_arg(cpu, 1);
  D3D8Object* t = target ? d3d8_object_from_guest(target) : nullptr;
  if (target && !t) {
    D3D8_WARN("d3d8: SetRenderTarget was given 0x%08x, which is not a surface this host made.\n", target);
    return d3d8_ret(cpu, kD3dErrInvalidCall);
  }
  if (t) g_render_target = t;
  g_render_depth = depth ? d3d8_object_from_guest(depth) : nullptr;
  // Passes 1 for an off-screen target and 0 for the back buffer. It is worked out from the stored
  // target, so a call with a null target repeats the current choice.
  gpu_frame_bind_target(g_render_target != g_backbuffer ? 1 : 0);
  d3d8_ret(cpu, kD3dOk);
}

// The reference is added for the caller, who owns one on the surface returned.
void dev_GetRenderTarget(D3D8Object*, X86pCpu* cpu) {
  const uint32_t out = d3d8_arg(cpu, 0);
  if (!d3d8_guest_ptr(out, 4, kD3d8Write, "render target out-pointer")) return d3d8_ret(cpu, kD3dErrInvalidCall);
  if (g_render_target) d3d8_object_addref(g_render_target);
  d3d8_put32(out, d3d8_object_guest(g_render_target));
  d3d8_ret(cpu, kD3dOk);
}

// Answers with the automatic surface of CreateDevice and adds a reference for the caller. Without
// one the guest gets a null pointer and an invalid call.
void dev_GetDepthStencilSurface(D3D8Object*, X86pCpu* cpu) {
  const uint32_t out = d3d8_arg(cpu, 0);
  if (!d3d8_guest_ptr(out, 4, kD3d8Write, "depth surface out-pointer")) return d3d8_ret(cpu, kD3dErrInvalidCall);
  if (!g_depth) {
    D3D8_WARN("d3d8: GetDepthStencilSurface, but CreateDevice was called with EnableAutoDepthStencil false, so there "
              "is none.\n");
    d3d8_put32(out, 0);
    return d3d8_ret(cpu, kD3dErrInvalidCall);
  }
  d3d8_object_addref(g_depth);
  d3d8_put32(out, d3d8_object_guest(g_depth));
  d3d8_ret(cpu, kD3dOk);
}

// The scene is counted before the frame code answers, so a refused one is in the total too.
void dev_BeginScene(D3D8Object*, X86pCpu* cpu) {
  ++g_dev.scenes;
  d3d8_ret(cpu, gpu_frame_begin() ? kD3dOk : kD3dErrInvalidCall);
}

// The colour is 0xAARRGGBB: 0xFF804000 becomes red 0.502, green 0.251, blue 0 and alpha 1. The
// mask with 7 keeps the target, depth and stencil bits. The rectangle count and list, arguments 0
// and 1, are not read.
void dev_Clear(D3D8Object*, X86pCpu* cpu) {
  const uint32_t flags = d3d8_arg(cpu, 2), colour = d3d8_arg(cpu, 3), stencil = d3d8_arg(cpu, 5);
  const float z = d3d8_argf(cpu, 4);
  auto channel = [colour](int shift) { return float((colour >> shift) & 0xFF) / 255.0f; };
  gpu_frame_clear(flags & 7, channel(16), channel(8), channel(0), channel(24), z, stencil);
  ++g_dev.clears;
  d3d8_ret(cpu, kD3dOk);
}

}  // namespace

// The index is the vtable slot, so an entry in the wrong place would run another method's code
// with that slot's argument count. Slots left null count as not implemented. The size 97 has to
// equal the interface's method count.
void d3d8_device_install() {
  D3D8MethodFn t[97] = {};
  t[0] = d3d8_unknown_qi_silent;
  t[1] = d3d8_unknown_addref;
  t[2] = d3d8_unknown_release;
  t[3] = dev_ok;  // TestCooperativeLevel
  t[4] = dev_TextureMem;
  t[5] = dev_ok;  // ResourceManagerDiscardBytes
  t[6] = dev_GetDirect3D;
  t[7] = dev_GetDeviceCaps;
  t[8] = dev_GetDisplayMode;
  t[9] = dev_GetCreationParameters;
  t[10] = t[11] = t[12] = dev_ok;  // the cursor
  t[15] = dev_Present;
  t[16] = dev_GetBackBuffer;
  t[18] = dev_SetGammaRamp;
  t[19] = dev_GetGammaRamp;
  t[20] = d3d8_dev_CreateTexture;
  t[22] = d3d8_dev_CreateCubeTexture;
  t[23] = d3d8_dev_CreateVertexBuffer;
  t[24] = d3d8_dev_CreateIndexBuffer;
  t[27] = d3d8_dev_CreateImageSurface;
  t[31] = dev_SetRenderTarget;
  t[32] = dev_GetRenderTarget;
  t[33] = dev_GetDepthStencilSurface;
  t[34] = dev_BeginScene;
  t[35] = dev_ok;  // EndScene
  t[36] = dev_Clear;
  t[54] = d3d8_dev_ApplyStateBlock;
  t[55] = d3d8_dev_CaptureStateBlock;
  t[56] = d3d8_dev_DeleteStateBlock;
  t[57] = d3d8_dev_CreateStateBlock;
  t[61] = d3d8_dev_SetTexture;
  t[83] = d3d8_dev_SetStreamSource;
  t[85] = d3d8_dev_SetIndices;
  // Adds its methods to the same local table, so it must run before the table is handed over
  // below.
  d3d8_device_draw_methods(t);
  d3d8_iface_implement(kIfaceDevice, t, 97);
}

// Returns null on each failure. g_dev_obj is set at the very end, so a failed attempt does not
// make a later call look like a second device.
D3D8Object* d3d8_device_create(uint32_t adapter, uint32_t device_type, uint32_t focus_window, uint32_t behavior_flags,
                               const D3DPRESENT_PARAMETERS* present) {
  if (g_dev_obj) {
    D3D8_WARN("d3d8: CreateDevice called a second time. This host keeps one device; the first is still alive.\n");
    return nullptr;
  }
  // Starts all counters, the gamma state and the draw state from zero; the calls after it fill in
  // the parts whose defaults are not zero.
  memset(&g_dev, 0, sizeof g_dev);
  g_dev.creation = {adapter, device_type, focus_window, behavior_flags};
  g_dev.present = *present;
  d3d8_caps_limits_default(&g_dev.limits);
  d3d8_state_reset(&g_dev.state);
  const D3DPRESENT_PARAMETERS& p = g_dev.present;
  D3D8_INFO("d3d8: CreateDevice adapter=%u %s %ux%u fmt=%u backbuffers=%u depth=%s(%u) hwnd=0x%08x\n", adapter,
            behavior_flags & kD3dCreateSoftwareVertexProcessing ? "software-vertex" : "hardware-vertex",
            p.back_buffer_width, p.back_buffer_height, p.back_buffer_format, p.back_buffer_count,
            p.enable_auto_depth_stencil ? "auto" : "none", p.auto_depth_stencil_format, p.device_window);
  // The back buffer size is set only if the GPU device came up.
  if (!gpu_device_create() || !gpu_device_set_backbuffer_size(p.back_buffer_width, p.back_buffer_height)) {
    D3D8_ERROR("d3d8: host GPU device/backbuffer creation failed.\n");
    return nullptr;
  }
  // The provider is registered before the window is looked for, so a game that creates its device
  // ahead of its window still gets a swapchain later.
  gpu_device_set_window_provider(win32_sdl_window);
  if (SDL_Window* w = win32_sdl_window())
    gpu_device_attach_window(w);
  else
    D3D8_INFO("d3d8: no host window to present into yet; the swapchain will be claimed when one exists.\n");
  g_backbuffer = vd::d3d8::d3d8_surface_new(kSurfaceBackBuffer, p.back_buffer_width, p.back_buffer_height,
                                            p.back_buffer_format, 1, 0);
  if (!g_backbuffer) {
    D3D8_ERROR("d3d8: the back buffer surface could not be made.\n");
    return nullptr;
  }
  // As in Direct3D 8, a new device draws to its back buffer, and to the automatic depth surface if
  // there is one.
  g_render_target = g_backbuffer;
  g_depth = g_render_depth = nullptr;
  if (p.enable_auto_depth_stencil) {
    g_depth = vd::d3d8::d3d8_surface_new(kSurfaceDepthStencil, p.back_buffer_width, p.back_buffer_height,
                                         p.auto_depth_stencil_format, 2, 0);
    if (!g_depth) {
      D3D8_ERROR("d3d8: the automatic depth/stencil surface could not be made.\n");
      return nullptr;
    }
    g_render_depth = g_depth;
  }
  // Needs both surfaces to exist already. It hands over addresses inside g_dev, so a later resize
  // shows up directly in what GetDisplayMode answers.
  vd::d3d8::d3d8_live_resolution_bind(&g_dev.present, g_backbuffer, g_depth, &g_dev.state);
  g_dev_obj = d3d8_object_new(kIfaceDevice, &g_dev);
  d3d8_object_set_destructor(g_dev_obj, destroy_device);
  D3D8_INFO("d3d8: IDirect3DDevice8 at 0x%08x\n", d3d8_object_guest(g_dev_obj));
  return g_dev_obj;
}

D3D8State* d3d8_device_state() { return &g_dev.state; }
D3D8Object* d3d8_device_object() { return g_dev_obj; }
D3D8Object* d3d8_device_backbuffer() { return g_backbuffer; }
D3D8Object* d3d8_device_depth() { return g_depth; }
void d3d8_device_count_draw() { ++g_dev.draws; }
uint32_t d3d8_device_gamma_curved() { return g_dev.gamma_curved; }
uint64_t d3d8_device_texture_unresolved(uint64_t* count) { return d3d8_texture_stage_unresolved(count); }

// Each out-pointer may be null. Without a device the answers are 0 and the return value is 0, so
// leftover counts in the record are not reported.
int d3d8_device_counts(uint64_t* scenes, uint64_t* presents, uint64_t* clears, uint64_t* draws) {
  const bool made = g_dev_obj != nullptr;
  if (scenes) *scenes = made ? g_dev.scenes : 0;
  if (presents) *presents = made ? g_dev.presents : 0;
  if (clears) *clears = made ? g_dev.clears : 0;
  if (draws) *draws = made ? g_dev.draws : 0;
  return made ? 1 : 0;
}

void d3d8_device_report() {
  if (!g_dev_obj) {
    D3D8_INFO("  d3d8: no device was ever created -- the engine did not get as far as CreateDevice.\n");
    return;
  }
  D3D8_INFO("  d3d8: %lu scene(s) begun, %lu clear(s), %lu draw(s), %lu present(s)\n", (unsigned long)g_dev.scenes,
            (unsigned long)g_dev.clears, (unsigned long)g_dev.draws, (unsigned long)g_dev.presents);
  uint64_t unresolved = 0;
  // Called for the count it stores through the pointer; its return value is not used here.
  d3d8_device_texture_unresolved(&unresolved);
  D3D8_INFO("        %lu draw(s) had a texture BOUND that this host could not resolve (of %lu draws) -- those are "
            "untextured with nothing to show for it\n",
            (unsigned long)unresolved, (unsigned long)g_dev.draws);
  d3d8_state_report(&g_dev.state);
  d3d8_sb_report();
  d3d8_vs_report();
  vd::d3d8::d3d8_surface_report();
  d3d8_resource_report();
  d3d8_drawcall_report();
  gpu_draw_report();
  d3d8_object_report();
  gpu_device_report();
}

namespace vd::d3d8 {

// Looks up the thunks by name in the guest vtables and registers them as leaves, so the lists here
// hold no slot numbers. Slots whose thunk has no name are passed over. A name without a match ends
// the run, since it means the lists and the tables disagree.
void d3d8_leaf_methods_install() {
  const uint32_t device = d3d8_iface_vtable(kIfaceDevice);
  auto find = [](uint32_t vtable, int id, const char* name) {
    for (int i = 0; i < d3d8_iface_method_count(id); ++i) {
      const uint32_t thunk = d3d8_get32(vtable + 4u * uint32_t(i));
      const char* n = x86_thunk_name(thunk, nullptr);
      if (n && strcmp(n, name) == 0) {
        x86_register_thunk_leaf(thunk);
        return;
      }
    }
    D3D8_ERROR("d3d8: %s has no method %s to complete in place; not continuing.\n", d3d8_iface_name(id), name);
    d3d8_stop();
  };
  for (const char* name : kDeviceLeaves) find(device, kIfaceDevice, name);
  // Of the buffer interfaces just Lock and Unlock are registered, once for each kind, because each
  // has its own vtable and thunks.
  for (int id : {int(kIfaceVertexBuffer), int(kIfaceIndexBuffer)}) {
    const uint32_t vtable = d3d8_iface_vtable(id);
    find(vtable, id, "Lock");
    find(vtable, id, "Unlock");
  }
}

// Keeps pointers, not copies: the surfaces and the record must stay in place until
// d3d8_live_resolution_unbind.
void d3d8_live_resolution_bind(D3DPRESENT_PARAMETERS* present, D3D8Object* backbuffer, D3D8Object* depth,
                               D3D8State* state) {
  g_live = {present, d3d8_surface_of(backbuffer), d3d8_surface_of(depth), state};
}

void d3d8_live_resolution_unbind() { g_live = {}; }

// All refusals come before the first write, so a return of 0 leaves the recorded size, the
// surfaces and the viewport as they were. The GPU resize is the last step that can refuse. Returns
// 1 with the new size in the message.
int d3d8_live_resolution_apply(uint32_t width, uint32_t height, char* message, int message_size) {
  // The message is optional and is cut to fit its buffer. Formats without placeholders ignore the
  // two numbers.
  auto answer = [message, message_size](int result, const char* fmt, uint32_t a = 0, uint32_t b = 0) {
    if (message && message_size > 0) snprintf(message, size_t(message_size), fmt, a, b);
    return result;
  };
  if (!g_live.present || !g_live.backbuffer) return answer(0, "no active D3D8 backbuffer");
  if (width < 1 || width > 16384 || height < 1 || height > 16384)
    return answer(0, "resolution is outside the supported range");
  // A zero pixel size would make the pitch and size computed below zero, so it is refused here.
  if (g_live.backbuffer->kind != kSurfaceBackBuffer || !g_live.backbuffer->pixel_size ||
      (g_live.depth && (g_live.depth->kind != kSurfaceDepthStencil || !g_live.depth->pixel_size)))
    return answer(0, "active D3D8 surfaces are inconsistent");
  if (gpu_frame_in_progress()) return answer(0, "cannot resize during an open D3D8 frame");
  if (!gpu_device_set_backbuffer_size(width, height)) return answer(0, "host GPU refused the logical backbuffer size");
  g_live.present->back_buffer_width = width;
  g_live.present->back_buffer_height = height;
  // Pitch and size follow from the new width: at 1920x1080 with 4 bytes per pixel the pitch is
  // 7680 and the size 8294400. At the upper limit of 16384 by 16384 that is 2^30 bytes, which
  // still fits 32 bits.
  for (D3D8Surface* s : {g_live.backbuffer, g_live.depth}) {
    if (!s) continue;
    s->width = width;
    s->height = height;
    s->pitch = width * s->pixel_size;
    s->size = s->pitch * height;
  }
  // The old viewport was meant for the old size, so it is replaced by one covering the whole
  // buffer with depth 0 to 1. The recorded state and the frame code get the same values and must
  // stay in step.
  g_live.state->viewport = {0, 0, width, height, 0.0f, 1.0f};
  g_live.state->viewport_set = 1;
  gpu_frame_viewport(0, 0, int32_t(width), int32_t(height), 0.0f, 1.0f);
  return answer(1, "game backbuffer is now %ux%u", width, height);
}

// Forgets the objects without releasing them, so destroy_device does not run from here. The change
// notice follows the memset because the state was cleared without going through its setters.
void d3d8_device_reset_for_tests() {
  memset(&g_dev, 0, sizeof g_dev);
  d3d8_state_changed(kD3d8ChangedAll);
  g_dev_obj = g_backbuffer = g_render_target = g_depth = g_render_depth = nullptr;
  g_caps_dumped = false;
  g_live = {};
  d3d8_device_draw_reset_for_tests();
  d3d8_draw_reset_for_tests();
  d3d8_lighting_reset_for_tests();
  d3d8_stages_reset_for_tests();
}

}  // namespace vd::d3d8
