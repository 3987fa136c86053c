// The device on lavapipe: creation and its one-per-run rule, frames (the clear reaching the
// renderer and the headless target), gamma ramps, the back buffer, render target and depth
// queries, GetDirect3D, the thunk leaves, the live back-buffer size change and the report.
#include "gpu/frame_state.h"
#include "tests/d3d8/d3d8_test_support.h"

using namespace d3d8test;

namespace {

// Drives the device through its guest vtable and checks four things: the value returned in EAX,
// the guest memory written, the host-side counters and state, and the captured log. The constants
// are vtable slot indexes for call(), so slot n sits 4 * n bytes into the table. SetUp puts the
// d3d8 state back before each test, which is why a test can create its device although a run
// accepts only one. Output goes to scratch blocks prefilled with 0xA5, so an expected 0 proves
// that the method wrote it.
constexpr int kTestCooperativeLevel = 3, kGetAvailableTextureMem = 4, kGetDirect3D = 6, kGetDeviceCaps = 7,
              kGetDisplayMode = 8, kGetCreationParameters = 9, kPresent = 15, kGetBackBuffer = 16,
              kSetGammaRamp = 18, kGetGammaRamp = 19, kSetRenderTarget = 31, kGetRenderTarget = 32,
              kGetDepthStencilSurface = 33, kBeginScene = 34, kEndScene = 35, kClear = 36, kRelease = 2;

class D3d8Device : public D3d8GpuTest {
 protected:
  // A D3DGAMMARAMP in guest memory: the identity, or with one entry changed.
  uint32_t ramp(bool bent) {
    // 3 channels of 256 16-bit entries: 3 * 256 * 2 = 1536 bytes.
    const uint32_t a = scratch(1536);
    uint16_t r[3][256];
    // Multiplying by 257 repeats the byte in both halves, so 128 becomes 0x8080 and 255 becomes
    // exactly 65535.
    for (auto& c : r)
      for (int i = 0; i < 256; ++i) c[i] = uint16_t(i * 257);
    // One entry off the identity is enough to count as curved. In the flat array it is word 2 *
    // 256 + 128 = 640.
    if (bent) r[2][128] = 0;
    memcpy(at(a), r, sizeof r);
    return a;
  }
  // Returns the message and passes the outcome through `result`. The buffer starts empty, so a
  // call that writes no message yields "".
  std::string live(uint32_t w, uint32_t h, int* result) {
    char message[96] = "";
    *result = vd::d3d8::d3d8_live_resolution_apply(w, h, message, sizeof message);
    return message;
  }
};

}  // namespace

TEST_F(D3d8Device, FramesClearTheTargetToTheGameColour) {
  D3D8Object* dev = device(64, 48);
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(call(dev, kBeginScene), kD3dOk) << log_.text();
  // Arguments are rectangle count, rectangle pointer, flags, ARGB colour, depth as float bits, and
  // stencil.
  ASSERT_EQ(call(dev, kClear, {0, 0, 0xFF, 0x80FF4000, bits(1.0f), 0}), kD3dOk);
  // Of the 0xFF passed in, only the target, depth and stencil bits (1 + 2 + 4) reach the renderer.
  EXPECT_EQ(vd::gpu::g_clear.flags, 7u);
  EXPECT_FLOAT_EQ(vd::gpu::g_clear.red, 1.0f);
  // 0x80FF4000 splits into alpha 0x80 = 128, red 0xFF, green 0x40 = 64 and blue 0, each divided by
  // 255.
  EXPECT_FLOAT_EQ(vd::gpu::g_clear.green, 64.0f / 255.0f);
  EXPECT_FLOAT_EQ(vd::gpu::g_clear.blue, 0.0f);
  EXPECT_FLOAT_EQ(vd::gpu::g_clear.alpha, 128.0f / 255.0f);
  EXPECT_FLOAT_EQ(vd::gpu::g_clear.depth, 1.0f);
  ASSERT_EQ(call(dev, kEndScene), kD3dOk);
  ASSERT_EQ(call(dev, kPresent, {0, 0, 0, 0}), kD3dOk);
  const std::vector<uint32_t> px = read_headless();
  ASSERT_FALSE(px.empty());
  // The mask drops the top byte, so alpha is not compared. The first and last pixels together show
  // that the clear spans the whole target.
  EXPECT_EQ(px[0] & 0x00FFFFFFu, 0x00FF4000u);
  EXPECT_EQ(px[px.size() - 1] & 0x00FFFFFFu, 0x00FF4000u);

  // A second frame with neither Clear nor EndScene: scenes and presents rise to 2 while clears
  // stays at 1, so the counters add up over frames and independently of each other.
  ASSERT_EQ(call(dev, kBeginScene), kD3dOk);
  ASSERT_EQ(call(dev, kPresent, {0, 0, 0, 0}), kD3dOk);
  uint64_t scenes = 0, presents = 0, clears = 0, draws = 0;
  EXPECT_EQ(d3d8_device_counts(&scenes, &presents, &clears, &draws), 1);
  EXPECT_EQ(scenes, 2u);
  EXPECT_EQ(presents, 2u);
  EXPECT_EQ(clears, 1u);
  EXPECT_EQ(draws, 0u);
}

TEST_F(D3d8Device, OneDevicePerRunEvenAfterItsRelease) {
  // Starts at 7 to show that the count is zeroed even when the function returns 0 for want of a
  // device. The other outputs may be null.
  uint64_t scenes = 7;
  EXPECT_EQ(d3d8_device_counts(&scenes, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(scenes, 0u);
  D3D8Object* dev = device();
  ASSERT_NE(dev, nullptr);
  EXPECT_TRUE(logged("d3d8: CreateDevice adapter=0 software-vertex 64x48 fmt=22 backbuffers=1 depth=auto(75)"))
      << log_.text();
  EXPECT_EQ(call(dev, kRelease), 0u);
  EXPECT_TRUE(logged("tearing down the GPU device with it")) << log_.text();
  EXPECT_FALSE(gpu_device_ready());
  D3DPRESENT_PARAMETERS p{};
  p.back_buffer_width = 32;
  p.back_buffer_height = 32;
  p.back_buffer_format = 22;
  EXPECT_EQ(d3d8_device_create(0, kHal, 0, 0, &p), nullptr);
  EXPECT_TRUE(logged("CreateDevice called a second time.")) << log_.text();
  // Still goes through the object's guest address and vtable after its count reached 0, so both
  // must stay readable after the last Release.
  EXPECT_EQ(call(dev, kBeginScene), kD3dErrInvalidCall) << "the released device touches nothing";
  int result = 1;
  EXPECT_EQ(live(640, 480, &result), "no active D3D8 backbuffer");
  EXPECT_EQ(result, 0);
}

TEST_F(D3d8Device, GammaRampsAreRecordedAndToldApart) {
  D3D8Object* dev = device();
  const uint32_t out = scratch(1536);
  ASSERT_EQ(call(dev, kGetGammaRamp, {out}), kD3dOk);
  for (int i = 0; i < 768; ++i) {
    // Before any SetGammaRamp the device reports the identity. The index restarts per channel:
    // word 300 is entry 44 of the second one, 44 * 257 = 11308.
    uint16_t v;
    memcpy(&v, at(out + 2 * i), 2);
    ASSERT_EQ(v, uint16_t((i % 256) * 257)) << i;
  }
  ASSERT_EQ(call(dev, kSetGammaRamp, {0, ramp(false)}), kD3dOk);
  EXPECT_EQ(d3d8_device_gamma_curved(), 0u);
  EXPECT_FALSE(logged("CURVED"));
  ASSERT_EQ(call(dev, kSetGammaRamp, {0, ramp(true)}), kD3dOk);
  // Each ramp(true) is a new block with the same contents. The value stays 1 and the log line
  // appears once, and a later identity ramp brings it back to 0: it describes the current ramp and
  // is not a running total.
  ASSERT_EQ(call(dev, kSetGammaRamp, {0, ramp(true)}), kD3dOk);
  EXPECT_EQ(d3d8_device_gamma_curved(), 1u);
  EXPECT_EQ(log_.count("SetGammaRamp was given a CURVED ramp"), 1) << log_.text();
  ASSERT_EQ(call(dev, kGetGammaRamp, {out}), kD3dOk);
  uint16_t v;
  memcpy(&v, at(out + 2 * (512 + 128)), 2);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(call(dev, kSetGammaRamp, {0, 0}), kD3dOk);
  EXPECT_EQ(call(dev, kGetGammaRamp, {0}), kD3dOk);
  ASSERT_EQ(call(dev, kSetGammaRamp, {0, ramp(false)}), kD3dOk);
  EXPECT_EQ(d3d8_device_gamma_curved(), 0u);
}

TEST_F(D3d8Device, SurfaceQueriesHandOutReferencedObjects) {
  D3D8Object* dev = device(64, 48, 22, 75);
  D3D8Object* back = d3d8_device_backbuffer();
  const uint32_t out = scratch(4);
  ASSERT_EQ(call(dev, kGetBackBuffer, {0, 0, out}), kD3dOk);
  EXPECT_EQ(get32(out), d3d8_object_guest(back));
  // One reference is the device's own, the other was added for the caller by GetBackBuffer.
  EXPECT_EQ(d3d8_object_refs(back), 2);
  // A refused query also overwrites the output with 0, so the caller can't go on using the pointer
  // from the earlier call.
  EXPECT_EQ(call(dev, kGetBackBuffer, {1, 0, out}), kD3dErrInvalidCall);
  EXPECT_EQ(get32(out), 0u);
  EXPECT_TRUE(logged("GetBackBuffer(index=1, type=0) -- this device presents one mono back buffer.")) << log_.text();
  ASSERT_EQ(call(dev, kGetRenderTarget, {out}), kD3dOk);
  EXPECT_EQ(get32(out), d3d8_object_guest(back));
  ASSERT_EQ(call(dev, kGetDepthStencilSurface, {out}), kD3dOk);
  EXPECT_EQ(get32(out), d3d8_object_guest(d3d8_device_depth()));
  EXPECT_EQ(d3d8_object_refs(d3d8_device_depth()), 2);

  // A valid, non-null guest address that holds no surface, so the refusal has to come from
  // recognising the object, not from a null check.
  const uint32_t plain = scratch(16);
  EXPECT_EQ(call(dev, kSetRenderTarget, {plain, 0}), kD3dErrInvalidCall);
  EXPECT_TRUE(logged("which is not a surface this host made")) << log_.text();
  D3D8Object* other = vd::d3d8::d3d8_surface_new(kSurfaceSystemMemory, 8, 8, 22, 0, 2);
  EXPECT_EQ(call(dev, kSetRenderTarget, {d3d8_object_guest(other), 0}), kD3dOk);
  ASSERT_EQ(call(dev, kGetRenderTarget, {out}), kD3dOk);
  EXPECT_EQ(get32(out), d3d8_object_guest(other));
  EXPECT_EQ(call(dev, kSetRenderTarget, {0, 0}), kD3dOk) << "0 keeps the current target";
  ASSERT_EQ(call(dev, kGetRenderTarget, {out}), kD3dOk);
  EXPECT_EQ(get32(out), d3d8_object_guest(other));
  EXPECT_EQ(call(dev, kSetRenderTarget, {d3d8_object_guest(back), 0}), kD3dOk);
  // Every SetRenderTarget above passed 0 for depth, yet the automatic surface stays in place.
  ASSERT_EQ(call(dev, kGetDepthStencilSurface, {out}), kD3dOk) << "the automatic surface, whatever was set";
  EXPECT_EQ(get32(out), d3d8_object_guest(d3d8_device_depth()));
}

TEST_F(D3d8Device, WithoutAutomaticDepthThereIsNoDepthSurface) {
  // Depth format 0 makes device() leave enable_auto_depth_stencil at 0.
  D3D8Object* dev = device(32, 32, 22, 0);
  const uint32_t out = scratch(4);
  EXPECT_EQ(call(dev, kGetDepthStencilSurface, {out}), kD3dErrInvalidCall);
  EXPECT_EQ(get32(out), 0u);
  EXPECT_TRUE(logged("EnableAutoDepthStencil false")) << log_.text();
}

TEST_F(D3d8Device, InformationalQueries) {
  // Format 23 instead of the default 22 shows that the display mode reports this device's own
  // format.
  D3D8Object* dev = device(64, 48, 23);
  EXPECT_EQ(call(dev, kTestCooperativeLevel), kD3dOk);
  // The result is a byte count, 256 MiB, not a status code.
  EXPECT_EQ(call(dev, kGetAvailableTextureMem), 0x10000000u);
  const uint32_t mode = scratch(16);
  ASSERT_EQ(call(dev, kGetDisplayMode, {mode}), kD3dOk);
  EXPECT_EQ(get32(mode), 64u);
  EXPECT_EQ(get32(mode + 4), 48u);
  EXPECT_EQ(get32(mode + 8), 60u);
  EXPECT_EQ(get32(mode + 12), 23u);
  const uint32_t cp = scratch(16);
  ASSERT_EQ(call(dev, kGetCreationParameters, {cp}), kD3dOk);
  EXPECT_EQ(get32(cp + 4), kHal);
  EXPECT_EQ(get32(cp + 12), kD3dCreateSoftwareVertexProcessing);
  const uint32_t caps = scratch(sizeof(D3DCAPS8));
  ASSERT_EQ(call(dev, kGetDeviceCaps, {caps}), kD3dOk);
  // The second call succeeds too, but the caps block is logged only once.
  ASSERT_EQ(call(dev, kGetDeviceCaps, {caps}), kD3dOk);
  EXPECT_EQ(get32(caps), kHal);
  // Dword 49 of D3DCAPS8 is the vertex shader version; 0xFFFE0101 means 1.1.
  EXPECT_EQ(get32(caps + 4 * 49), 0xFFFE0101u);
  EXPECT_EQ(log_.count("CAPS BLOCK from IDirect3DDevice8::GetDeviceCaps"), 1) << log_.text();
  EXPECT_EQ(call(dev, kGetDeviceCaps, {0}), kD3dErrInvalidCall);
}

TEST_F(D3d8Device, GetDirect3DHandsBackAReferenceOrRefuses) {
  D3D8Object* dev = device();
  const uint32_t out = scratch(4);
  // The fixture creates the device directly, so no Direct3D object exists until
  // d3d8_the_direct3d8_ensure() below.
  EXPECT_EQ(call(dev, kGetDirect3D, {out}), kD3dErrInvalidCall);
  EXPECT_EQ(get32(out), 0u);
  d3d8_the_direct3d8_ensure();
  const int before = d3d8_the_direct3d8_refs();
  EXPECT_EQ(call(dev, kGetDirect3D, {out}), kD3dOk);
  EXPECT_EQ(get32(out), vd::d3d8::d3d8_the_direct3d8());
  EXPECT_EQ(d3d8_the_direct3d8_refs(), before + 1);
}

TEST_F(D3d8Device, TheLiveResolutionChangeChecksAndResizes) {
  int result = 1;
  EXPECT_EQ(live(640, 480, &result), "no active D3D8 backbuffer");
  EXPECT_EQ(result, 0);
  device(64, 48, 23, 80);
  struct Case {
    uint32_t w, h;
    int result;
    const char* message;
  };
  // Order matters: the limit of 16384 is inclusive, and the last accepted size, 1280x720, is the
  // one that the surface checks after the loop rely on.
  const Case cases[] = {
      {0, 720, 0, "resolution is outside the supported range"},
      {16385, 100, 0, "resolution is outside the supported range"},
      {16384, 16384, 1, "game backbuffer is now 16384x16384"},
      {1280, 720, 1, "game backbuffer is now 1280x720"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(live(c.w, c.h, &result), c.message);
    EXPECT_EQ(result, c.result) << c.w << "x" << c.h;
  }
  const D3D8Surface* back = vd::d3d8::d3d8_surface_of(d3d8_device_backbuffer());
  // Both formats take 2 bytes per pixel: 1280 * 2 = 2560 per row, and 2560 * 720 = 1843200 in all.
  EXPECT_EQ(back->pitch, 2560u);
  EXPECT_EQ(back->size, 1843200u);
  EXPECT_EQ(vd::d3d8::d3d8_surface_of(d3d8_device_depth())->size, 1843200u);
  EXPECT_EQ(d3d8_device_state()->viewport.width, 1280u);
  EXPECT_EQ(d3d8_device_state()->viewport_set, 1u);
  char tiny[8];
  // 8 bytes hold 7 characters and the terminator. The cut affects only the text: the resize still
  // succeeds.
  EXPECT_EQ(vd::d3d8::d3d8_live_resolution_apply(800, 600, tiny, sizeof tiny), 1);
  EXPECT_STREQ(tiny, "game ba") << "the message is cut to the buffer";
  ASSERT_EQ(call(d3d8_device_object(), kBeginScene), kD3dOk);
  EXPECT_EQ(live(640, 480, &result), "cannot resize during an open D3D8 frame");
  EXPECT_EQ(result, 0);
  call(d3d8_device_object(), kPresent, {0, 0, 0, 0});
}

TEST_F(D3d8Device, HotMethodsBecomeThunkLeaves) {
  // Needs the vtables that SetUp installed, but no device. Leaves are looked up by the guest
  // address stored in a slot; Clear is the counterexample that gets none.
  vd::d3d8::d3d8_leaf_methods_install();
  const uint32_t vtable = d3d8_iface_vtable(kIfaceDevice);
  EXPECT_NE(x86_override_leaf_at(get32(vtable + 4 * 61), nullptr), nullptr) << "SetTexture";
  EXPECT_NE(x86_override_leaf_at(get32(vtable + 4 * 70), nullptr), nullptr) << "DrawPrimitive";
  EXPECT_EQ(x86_override_leaf_at(get32(vtable + 4 * kClear), nullptr), nullptr) << "Clear";
  const uint32_t vb = d3d8_iface_vtable(kIfaceVertexBuffer);
  EXPECT_NE(x86_override_leaf_at(get32(vb + 4 * 11), nullptr), nullptr) << "Lock";
  EXPECT_NE(x86_override_leaf_at(get32(d3d8_iface_vtable(kIfaceIndexBuffer) + 4 * 12), nullptr), nullptr) << "Unlock";
}

TEST_F(D3d8Device, TheReportCoversTheDeviceAndItsObjects) {
  d3d8_device_report();
  EXPECT_TRUE(logged("d3d8: no device was ever created")) << log_.text();
  D3D8Object* dev = device();
  call(dev, kBeginScene);
  call(dev, kClear, {0, 0, 1, 0, bits(1.0f), 0});
  call(dev, kPresent, {0, 0, 0, 0});
  // Drops the creation and frame messages, so the checks below can match only what the second
  // report prints.
  log_.clear();
  d3d8_device_report();
  EXPECT_TRUE(logged("d3d8: 1 scene(s) begun, 1 clear(s), 0 draw(s), 1 present(s)")) << log_.text();
  EXPECT_TRUE(logged("d3d8 state the engine set:")) << log_.text();
  EXPECT_TRUE(logged("d3d8: no state block was ever created.")) << log_.text();
  EXPECT_TRUE(logged("1 back buffer")) << log_.text();
  EXPECT_TRUE(logged("d3d8 resources: 0 texture(s)")) << log_.text();
  EXPECT_TRUE(logged("COM object(s)")) << log_.text();
  EXPECT_TRUE(logged("0 draw(s) had a texture BOUND that this host could not resolve (of 0 draws)")) << log_.text();
  EXPECT_TRUE(logged("gpu: 0 draw(s) submitted, 0 refused")) << "the renderer's draw report\n" << log_.text();
  EXPECT_FALSE(logged("d3d8 SetLight:")) << "the host report prints the SetLight paragraph\n" << log_.text();
}
