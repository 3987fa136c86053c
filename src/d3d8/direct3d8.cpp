// Direct3DCreate8, the IDirect3D8 methods, the display modes, the capability block and its
// dump, the format checks, the arming and the d3d8 host import table.
#include "d3d8/direct3d8.h"

#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "d3d8/d3d8_log.h"
#include "d3d8/device.h"
#include "d3d8/resource.h"
#include "d3d8/services.h"
#include "d3d8/surface.h"
#include "guest/host_imports.h"
#include "guest/thunks.h"
#include "guest/win_entry.h"
#include "win32/user32/window_services.h"

namespace {

// Makes the one IDirect3D8 object on demand and answers the methods the guest calls on it.
// Creation fills the limits below, installs the method tables and keeps the object in g_d3d8_obj.
// Each d_ handler leaves its result through d3d8_ret, and those that fill guest memory check the
// pointer with d3d8_guest_ptr first. The mode methods share g_modes through nmodes, and the
// capability answers combine kCaps with these limits.
D3D8CapsLimits g_d3d8;
int g_enabled = 0;
D3D8Object* g_d3d8_obj = nullptr;
bool g_caps_dumped = false;

// The one display size beyond the base list. computed records that the seed was read, extra is 0
// or 1, and width and height mean something only when extra is 1.
struct PublishedModes {
  int computed;
  int extra;
  uint32_t width, height;
};
PublishedModes g_modes{};

struct ModeSize {
  uint32_t width, height;
};
// Each size is offered in both mode formats, so these 9 entries make guest modes 0 to 17. The
// literals 18 in d_EnumAdapterModes and 9 in nmodes must change with this list.
constexpr ModeSize g_base_modes[9] = {{640, 480},   {800, 600},   {1024, 768},  {1152, 864}, {1280, 720},
                                      {1280, 960},  {1280, 1024}, {1600, 1200}, {1920, 1080}};
constexpr uint32_t g_mode_formats[2] = {22, 23};

// The capability block, field by field in declaration order.
enum CapsValue : int { kFixed, kDeviceType, kAdapter, kMaxTexture, kMaxVolume, kMaxAniso, kMaxSimultaneous };
struct CapsField {
  const char* name;
  CapsValue source;
  uint32_t value;  // fixed fields: the value (a float's bits for float fields)
  bool is_float;
};
// Keeps a float's bit pattern rather than converting it, since the block is all dwords: f32(1.0f)
// is 0x3F800000, not 1.
constexpr uint32_t f32(float f) { return __builtin_bit_cast(uint32_t, f); }
// The row number is the dword index in D3DCAPS8, so moving or dropping a row makes the guest read
// fields from the wrong offsets. Leaving one out still compiles, with the last entry zeroed and
// its name null; one too many does not.
constexpr CapsField kCaps[kD3dCapsDwords] = {
    {"DeviceType", kDeviceType, 0, false},
    {"AdapterOrdinal", kAdapter, 0, false},
    {"Caps", kFixed, 0x00020000, false},
    {"Caps2", kFixed, 0x301A0000, false},
    {"Caps3", kFixed, 0x00000020, false},
    {"PresentationIntervals", kFixed, 0x80000001, false},
    {"CursorCaps", kFixed, 0x00000001, false},
    {"DevCaps", kFixed, 0x0019AFF0, false},
    {"PrimitiveMiscCaps", kFixed, 0x00000FF2, false},
    {"RasterCaps", kFixed, 0x00776191, false},
    {"ZCmpCaps", kFixed, 0x000000FF, false},
    {"SrcBlendCaps", kFixed, 0x00001FFF, false},
    {"DestBlendCaps", kFixed, 0x00001FFF, false},
    {"AlphaCmpCaps", kFixed, 0x000000FF, false},
    {"ShadeCaps", kFixed, 0x00084208, false},
    {"TextureCaps", kFixed, 0x0001E985, false},
    {"TextureFilterCaps", kFixed, 0x07030700, false},
    {"CubeTextureFilterCaps", kFixed, 0x07030700, false},
    {"VolumeTextureFilterCaps", kFixed, 0x07030700, false},
    {"TextureAddressCaps", kFixed, 0x0000003F, false},
    {"VolumeTextureAddressCaps", kFixed, 0x0000003F, false},
    {"LineCaps", kFixed, 0x0000001F, false},
    {"MaxTextureWidth", kMaxTexture, 0, false},
    {"MaxTextureHeight", kMaxTexture, 0, false},
    {"MaxVolumeExtent", kMaxVolume, 0, false},
    {"MaxTextureRepeat", kFixed, 8192, false},
    {"MaxTextureAspectRatio", kMaxTexture, 0, false},
    {"MaxAnisotropy", kMaxAniso, 0, false},
    {"MaxVertexW", kFixed, f32(1.0e10f), true},
    {"GuardBandLeft", kFixed, f32(0.0f), true},
    {"GuardBandTop", kFixed, f32(0.0f), true},
    {"GuardBandRight", kFixed, f32(0.0f), true},
    {"GuardBandBottom", kFixed, f32(0.0f), true},
    {"ExtentsAdjust", kFixed, f32(0.0f), true},
    {"StencilCaps", kFixed, 0x000000FF, false},
    {"FVFCaps", kFixed, 0x00100008, false},
    {"TextureOpCaps", kFixed, 0x03FFFFFF, false},
    {"MaxTextureBlendStages", kFixed, 8, false},
    {"MaxSimultaneousTextures", kMaxSimultaneous, 0, false},
    {"VertexProcessingCaps", kFixed, 0x0000007B, false},
    {"MaxActiveLights", kFixed, 8, false},
    {"MaxUserClipPlanes", kFixed, 6, false},
    {"MaxVertexBlendMatrices", kFixed, 4, false},
    {"MaxVertexBlendMatrixIndex", kFixed, 0, false},
    {"MaxPointSize", kFixed, f32(64.0f), true},
    {"MaxPrimitiveCount", kFixed, 0x000FFFFF, false},
    {"MaxVertexIndex", kFixed, 0x00FFFFFF, false},
    {"MaxStreams", kFixed, 16, false},
    {"MaxStreamStride", kFixed, 256, false},
    {"VertexShaderVersion", kFixed, 0xFFFE0101, false},
    {"MaxVertexShaderConst", kFixed, 256, false},
    {"PixelShaderVersion", kFixed, 0xFFFF0101, false},
    {"MaxPixelShaderValue", kFixed, f32(1.0f), true},
};

bool is_display_format(uint32_t f) { return f >= 21 && f <= 25; }

// Writes the guest's 16-byte mode: width, height, 60 as the refresh rate, then format. Callers
// check that all 16 bytes at out are writable before this runs.
void write_mode(uint32_t out, uint32_t width, uint32_t height, uint32_t format) {
  d3d8_put32(out, width);
  d3d8_put32(out + 4, height);
  d3d8_put32(out + 8, 60);
  d3d8_put32(out + 12, format);
}

void d_GetAdapterCount(D3D8Object*, X86pCpu* cpu) { d3d8_ret(cpu, 1); }

void d_GetAdapterIdentifier(D3D8Object*, X86pCpu* cpu) {
  const uint32_t out = d3d8_arg(cpu, 2);
  constexpr uint32_t kSize = 1068;
  auto* p = static_cast<uint8_t*>(d3d8_guest_ptr(out, kSize, kD3d8Write, "identifier"));
  if (!p) return d3d8_ret(cpu, kD3dErrInvalidCall);
  memset(p, 0, kSize);
  strcpy(reinterpret_cast<char*>(p), "vdnative");
  strcpy(reinterpret_cast<char*>(p + 512), "vdnative host Direct3D 8");
  d3d8_put32(out + 1024, 0);
  d3d8_put32(out + 1028, 0x00080000);
  d3d8_put32(out + 1064, 1);
  d3d8_ret(cpu, kD3dOk);
}

void d_GetAdapterModeCount(D3D8Object*, X86pCpu* cpu) { d3d8_ret(cpu, uint32_t(2 * nmodes())); }

// The mode number halved picks the size and its low bit the format: mode 5 is size 2, 1024x768, in
// format 23. With a published size the count is 20, and modes 18 and 19 are that size. The nmodes
// call in the check also fills g_modes before it is read.
void d_EnumAdapterModes(D3D8Object*, X86pCpu* cpu) {
  const uint32_t mode = d3d8_arg(cpu, 1), out = d3d8_arg(cpu, 2);
  if (mode >= uint32_t(2 * nmodes()) || !d3d8_guest_ptr(out, 16, kD3d8Write, "mode"))
    return d3d8_ret(cpu, kD3dErrInvalidCall);
  const uint32_t w = mode < 18 ? g_base_modes[mode / 2].width : g_modes.width;
  const uint32_t h = mode < 18 ? g_base_modes[mode / 2].height : g_modes.height;
  write_mode(out, w, h, g_mode_formats[mode & 1]);
  d3d8_ret(cpu, kD3dOk);
}

void d_GetAdapterDisplayMode(D3D8Object*, X86pCpu* cpu) {
  const uint32_t out = d3d8_arg(cpu, 1);
  if (!d3d8_guest_ptr(out, 16, kD3d8Write, "mode")) return d3d8_ret(cpu, kD3dErrInvalidCall);
  int w = 0, h = 0;
  if (!vd::presentation::display_pixel_size(&w, &h)) w = 1280, h = 1024;
  write_mode(out, uint32_t(w), uint32_t(h), 22);
  d3d8_ret(cpu, kD3dOk);
}

void d_CheckDeviceType(D3D8Object*, X86pCpu* cpu) {
  const bool ok = is_display_format(d3d8_arg(cpu, 2)) && is_display_format(d3d8_arg(cpu, 3));
  d3d8_ret(cpu, ok ? kD3dOk : kD3dErrNotAvailable);
}

void d_CheckDeviceFormat(D3D8Object*, X86pCpu* cpu) {
  d3d8_ret(cpu, vd::d3d8::d3d8_check_device_format(d3d8_arg(cpu, 5)));
}

void d_CheckDeviceMultiSampleType(D3D8Object*, X86pCpu* cpu) {
  d3d8_ret(cpu, d3d8_arg(cpu, 4) == 0 ? kD3dOk : kD3dErrNotAvailable);
}

void d_CheckDepthStencilMatch(D3D8Object*, X86pCpu* cpu) {
  d3d8_ret(cpu, vd::d3d8::d3d8_check_depth_stencil_match(d3d8_arg(cpu, 3), d3d8_arg(cpu, 4)));
}

// Checks the pointer before the device type, so a bad pointer gives INVALIDCALL even for a type
// that isn't available. Only type 1 is answered. The block is built in a host copy and then stored
// dword by dword at its guest address.
void d_GetDeviceCaps(D3D8Object*, X86pCpu* cpu) {
  const uint32_t adapter = d3d8_arg(cpu, 0), type = d3d8_arg(cpu, 1), out = d3d8_arg(cpu, 2);
  if (!d3d8_guest_ptr(out, sizeof(D3DCAPS8), kD3d8Write, "caps block")) return d3d8_ret(cpu, kD3dErrInvalidCall);
  if (type != 1) return d3d8_ret(cpu, kD3dErrNotAvailable);
  D3DCAPS8 caps;
  d3d8_caps_fill(&caps, adapter, 1, &g_d3d8);
  if (!g_caps_dumped) {
    g_caps_dumped = true;
    d3d8_caps_dump(&caps, "IDirect3D8::GetDeviceCaps");
  }
  for (int i = 0; i < kD3dCapsDwords; ++i) d3d8_put32(out + 4u * uint32_t(i), caps.dw[i]);
  d3d8_ret(cpu, kD3dOk);
}

void d_GetAdapterMonitor(D3D8Object*, X86pCpu* cpu) { d3d8_ret(cpu, 0x00110001); }

// Both guest pointers are checked before the device is made, so a bad out-pointer can't leave a
// created device that the guest has no handle to. The present parameters are copied into a local,
// and d3d8_device_create is handed that host copy, not guest memory.
void d_CreateDevice(D3D8Object*, X86pCpu* cpu) {
  const uint32_t adapter = d3d8_arg(cpu, 0), type = d3d8_arg(cpu, 1), focus = d3d8_arg(cpu, 2);
  const uint32_t behavior = d3d8_arg(cpu, 3), params = d3d8_arg(cpu, 4), out = d3d8_arg(cpu, 5);
  const void* p = d3d8_guest_ptr(params, sizeof(D3DPRESENT_PARAMETERS), kD3d8Read, "present parameters");
  if (!p || !d3d8_guest_ptr(out, 4, kD3d8Write, "device out-pointer")) return d3d8_ret(cpu, kD3dErrInvalidCall);
  if (type != 1) return d3d8_ret(cpu, kD3dErrNotAvailable);
  D3DPRESENT_PARAMETERS present;
  memcpy(&present, p, sizeof present);
  D3D8Object* dev = d3d8_device_create(adapter, type, focus, behavior, &present);
  d3d8_put32(out, d3d8_object_guest(dev));
  d3d8_ret(cpu, dev ? kD3dOk : kD3dErrNotAvailable);
}

// Fills the limits before the object is made, because the object is given a pointer to g_d3d8 and
// d_GetDeviceCaps reads it. d3d8_the_direct3d8_ensure depends on this, as it sets no limits
// itself.
void make_object() {
  d3d8_caps_limits_default(&g_d3d8);
  g_d3d8_obj = d3d8_object_new(kIfaceDirect3D8, &g_d3d8);
}

const HostImport kD3d8Imports[] = {
    {"Direct3DCreate8", 0, imp_d3d8_Direct3DCreate8},
};

}  // namespace

void d3d8_caps_limits_default(D3D8CapsLimits* limits) { *limits = {4096, 512, 16, 8}; }

// Walks kCaps in step with the dwords, so every dword of caps is written and the caller needn't
// clear it. max_texture_size feeds three of them: width, height and aspect ratio. device_type and
// adapter are echoed back as passed.
void d3d8_caps_fill(D3DCAPS8* caps, uint32_t adapter, uint32_t device_type, const D3D8CapsLimits* limits) {
  for (int i = 0; i < kD3dCapsDwords; ++i) {
    const CapsField& f = kCaps[i];
    switch (f.source) {
      case kFixed: caps->dw[i] = f.value; break;
      case kDeviceType: caps->dw[i] = device_type; break;
      case kAdapter: caps->dw[i] = adapter; break;
      case kMaxTexture: caps->dw[i] = limits->max_texture_size; break;
      case kMaxVolume: caps->dw[i] = limits->max_volume_extent; break;
      case kMaxAniso: caps->dw[i] = limits->max_anisotropy; break;
      case kMaxSimultaneous: caps->dw[i] = limits->max_simultaneous_textures; break;
    }
  }
}

const char* d3d8_caps_field_name(int i) { return i >= 0 && i < kD3dCapsDwords ? kCaps[i].name : nullptr; }

void d3d8_caps_dump(const D3DCAPS8* caps, const char* source) {
  D3D8_INFO("CAPS BLOCK from %s -- %d field(s); compare with the stock game's (tools/build_stocklog)\n", source,
            kD3dCapsDwords);
  for (int i = 0; i < kD3dCapsDwords; ++i) {
    if (kCaps[i].is_float) {
      float v;
      // Reads the dword's bits back as a float, undoing f32: MaxPointSize prints as 64.000000
      // rather than 0x42800000.
      memcpy(&v, &caps->dw[i], 4);
      D3D8_INFO("CAPS %-28s = %.6f\n", kCaps[i].name, double(v));
    } else {
      D3D8_INFO("CAPS %-28s = 0x%08x\n", kCaps[i].name, caps->dw[i]);
    }
  }
}

int nmodes() {
  if (!g_modes.computed) {
    // Marked before the seed is read and whatever it holds, so a seed that is still 0 here leaves
    // the list at 9 sizes, and the guest doesn't see the count change between calls.
    g_modes.computed = 1;
    const uint32_t w = vd::presentation::display_mode_seed_width(), h = vd::presentation::display_mode_seed_height();
    bool base = false;
    // A seed equal to a base size adds nothing, or that size would be enumerated twice: 1920x1080
    // keeps 9 sizes, while 2560x1440 makes 10.
    for (const ModeSize& m : g_base_modes) base = base || (m.width == w && m.height == h);
    if (w && h && !base) {
      g_modes.extra = 1;
      g_modes.width = w;
      g_modes.height = h;
      D3D8_INFO("d3d8: adapter enumerates the published %ux%u as mode %d\n", w, h, 9);
    }
  }
  return 9 + g_modes.extra;
}

// The position in the table is the method's slot in the IDirect3D8 interface, which the guest
// calls by number, so the order is part of the ABI. Slot 3, RegisterSoftwareDevice in that
// interface, is given no function.
void d3d8_d3d_install() {
  const D3D8MethodFn t[16] = {d3d8_unknown_qi_logged,
                              d3d8_unknown_addref,
                              d3d8_unknown_release,
                              nullptr,
                              d_GetAdapterCount,
                              d_GetAdapterIdentifier,
                              d_GetAdapterModeCount,
                              d_EnumAdapterModes,
                              d_GetAdapterDisplayMode,
                              d_CheckDeviceType,
                              d_CheckDeviceFormat,
                              d_CheckDeviceMultiSampleType,
                              d_CheckDepthStencilMatch,
                              d_GetDeviceCaps,
                              d_GetAdapterMonitor,
                              d_CreateDevice};
  d3d8_iface_implement(kIfaceDirect3D8, t, 16);
}

void imp_d3d8_Direct3DCreate8(X86pCpu* cpu) {
  if (!g_enabled) {
    D3D8_ERROR("d3d8: the host Direct3D 8 is LINKED but not ARMED. This run asked for --run; the renderer is armed by "
               "--d3d8 (see ./run, which passes it).\n");
    x86_missing_import("d3d8.dll", "Direct3DCreate8");
  }
  const uint32_t version = win_arg(cpu, 1);
  if (version != kD3dSdkVersion)
    D3D8_WARN("d3d8: Direct3DCreate8(SDKVersion=%u); this host implements %d. Answering anyway -- the version only "
              "selects which d3d8.dll a real system would bind.\n",
              version, int(kD3dSdkVersion));
  // A repeated call returns the same guest address with one more reference, so the guest's Release
  // calls must balance its create calls.
  if (g_d3d8_obj) {
    d3d8_object_addref(g_d3d8_obj);
  } else {
    d3d8_caps_limits_default(&g_d3d8);
    d3d8_d3d_install();
    d3d8_device_install();
    vd::d3d8::d3d8_surface_install();
    d3d8_resource_install();
    vd::d3d8::d3d8_leaf_methods_install();
    make_object();
    D3D8_INFO("d3d8: Direct3DCreate8 -> IDirect3D8 at 0x%08x\n", d3d8_object_guest(g_d3d8_obj));
  }
  win_ret(cpu, d3d8_object_guest(g_d3d8_obj), 1);
}

int d3d8_the_direct3d8_refs() { return g_d3d8_obj ? d3d8_object_refs(g_d3d8_obj) : 0; }

int d3d8_the_direct3d8_addref() {
  if (!g_d3d8_obj) return 0;
  d3d8_object_addref(g_d3d8_obj);
  return 1;
}

// Makes the object with no guest call behind it. It installs only IDirect3D8's own methods, and
// takes no reference when the object already exists.
void d3d8_the_direct3d8_ensure() {
  if (g_d3d8_obj) return;
  d3d8_d3d_install();
  make_object();
}

void host_imports_register_d3d8() { host_imports_register("d3d8.dll", kD3d8Imports, 1); }

namespace vd::d3d8 {

void d3d8_host_enable() { g_enabled = 1; }
int d3d8_host_enabled() { return g_enabled; }
uint32_t d3d8_the_direct3d8() { return d3d8_object_guest(g_d3d8_obj); }

// Looks at the format alone, so its usage or resource type makes no difference to the answer. The
// DXT formats are taken as one range, from kD3dFmtDxt1 to kD3dFmtDxt5.
uint32_t d3d8_check_device_format(uint32_t f) {
  const bool ok = (f >= 20 && f <= 26) || f == 28 || f == 71 || f == 73 || f == 75 || f == 77 || f == 80 ||
                  (f >= kD3dFmtDxt1 && f <= kD3dFmtDxt5);
  return ok ? kD3dOk : kD3dErrNotAvailable;
}

// The depth values repeat those in d3d8_check_device_format, and the two lists must agree or a
// format would pass one check and fail the other. The target must be 21 to 25, narrower than the
// 20 to 26 accepted there.
uint32_t d3d8_check_depth_stencil_match(uint32_t rt, uint32_t depth) {
  const bool ok = is_display_format(rt) && (depth == 71 || depth == 73 || depth == 75 || depth == 77 || depth == 80);
  return ok ? kD3dOk : kD3dErrNotAvailable;
}

void d3d8_direct3d8_reset_for_tests() {
  g_enabled = 0;
  g_d3d8_obj = nullptr;
  g_caps_dumped = false;
  g_modes = {};
}

void d3d8_reset_for_tests() {
  d3d8_direct3d8_reset_for_tests();
  d3d8_device_reset_for_tests();
  d3d8_stateblocks_reset_for_tests();
  d3d8_surfaces_reset_for_tests();
  d3d8_resources_reset_for_tests();
  d3d8_com_reset_for_tests();
}

}  // namespace vd::d3d8
