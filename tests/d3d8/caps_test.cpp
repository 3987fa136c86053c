// Direct3DCreate8 and IDirect3D8: arming, the one object, the adapter's modes with the
// published seed, the capability block and its dump, the format checks, the identifier and
// CreateDevice's refusals.
#include "d3d8/services.h"
#include "tests/d3d8/d3d8_test_support.h"

using namespace d3d8test;

// The published display-mode seed, set by each test (replaces the stand-in).
namespace {
// Both stay zero unless a test sets them, which stands for "no seed published".
uint32_t g_seed_w = 0, g_seed_h = 0;
}
// These two are defined outside the unnamed namespace because they need external linkage: they are
// the functions that the Direct3D 8 code links against, so a value put in the globals reaches the
// mode list.
uint32_t vd::presentation::display_mode_seed_width() { return g_seed_w; }
uint32_t vd::presentation::display_mode_seed_height() { return g_seed_h; }

namespace {

// Vtable slot numbers, passed to `call` to pick the method; they must match the interface's
// published order.
constexpr int kQueryInterface = 0, kRelease = 2, kGetAdapterCount = 4, kGetAdapterIdentifier = 5,
              kGetAdapterModeCount = 6, kEnumAdapterModes = 7, kGetAdapterDisplayMode = 8, kCheckDeviceType = 9,
              kCheckDeviceFormat = 10, kCheckDeviceMultiSampleType = 11, kCheckDepthStencilMatch = 12,
              kGetDeviceCaps = 13, kGetAdapterMonitor = 14, kCreateDevice = 15;

// Each test starts from reset Direct3D 8 state, with its log captured in `log_` so that messages
// can be checked as well as results.
class D3d8Caps : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threadsafe style runs a death test's child by starting the test binary again, so it does
    // not depend on a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    reset_d3d8();
    // The seed is a process-wide global, so one left by the mode list test would otherwise reach
    // the tests after it.
    g_seed_w = g_seed_h = 0;
  }
  // Direct3DCreate8(version) as the guest's import call makes it; EAX.
  uint32_t create8(uint32_t version = kD3dSdkVersion) {
    k32test::GuestCall g;
    g.call(imp_d3d8_Direct3DCreate8, {version});
    // The callee pops its own frame: 4 bytes of return address plus 4 for the one argument.
    EXPECT_EQ(g.esp_delta(), 8u);
    return g.eax();
  }
  // Arms the host before the call; an unarmed import stops the run, as the first test below shows.
  uint32_t d3d() {
    vd::d3d8::d3d8_host_enable();
    return create8();
  }
  fixture::LogCapture log_;
};

}  // namespace

TEST_F(D3d8Caps, UnarmedTheImportStaysMissing) {
  // Calls `create8` directly, so nothing is armed. Dropping the log sink first lets the message
  // reach stderr, where the death test matches it. This happens in the child process, so the
  // parent's capture stays in place.
  EXPECT_DEATH((tarsel::set_sink(nullptr), create8()), "LINKED but not ARMED");
}

TEST_F(D3d8Caps, EveryCallAnswersTheOneObject) {
  const uint32_t a = d3d();
  ASSERT_NE(a, 0u);
  EXPECT_TRUE(log_.has("d3d8: IDirect3DDevice8            60 of  97 methods implemented")) << log_.text();
  // A version other than 220 is logged but not refused, and the call still adds a reference: two
  // creates give 2, and the Release below answers 1, which keeps the object alive for the calls
  // after it.
  const uint32_t b = create8(120);
  EXPECT_EQ(a, b);
  EXPECT_EQ(d3d8_the_direct3d8_refs(), 2);
  EXPECT_TRUE(log_.has("Direct3DCreate8(SDKVersion=120); this host implements 220.")) << log_.text();
  EXPECT_EQ(call(a, kRelease), 1u);
  EXPECT_EQ(call(a, kGetAdapterCount), 1u);
  EXPECT_EQ(call(a, kGetAdapterMonitor, {0}), 0x00110001u);
  const uint32_t ppv = scratch(4);
  EXPECT_EQ(call(a, kQueryInterface, {scratch(16), ppv}), kD3dErrNoInterface);
  // Scratch memory starts as 0xA5 bytes, so a zero here proves that the refusal wrote the out
  // pointer.
  EXPECT_EQ(get32(ppv), 0u);
  EXPECT_TRUE(log_.has("IDirect3D8::QueryInterface -- refusing an interface this host does not implement")) << log_.text();
}

TEST_F(D3d8Caps, TheCapsFillWritesEveryDword) {
  D3DCAPS8 caps;
  // The fill is a marker: a dword that still reads 0xAAAAAAAA afterwards was never written.
  memset(&caps, 0xAA, sizeof caps);
  D3D8CapsLimits limits;
  d3d8_caps_limits_default(&limits);
  d3d8_caps_fill(&caps, 0, 1, &limits);
  for (int i = 0; i < kD3dCapsDwords; ++i) EXPECT_NE(caps.dw[i], 0xAAAAAAAAu) << d3d8_caps_field_name(i);
  EXPECT_EQ(caps.dw[0], 1u);
  EXPECT_EQ(caps.dw[22], 4096u);
  EXPECT_EQ(caps.dw[27], 16u);
  EXPECT_EQ(caps.dw[38], 8u);
  EXPECT_EQ(caps.dw[49], 0xFFFE0101u);
  EXPECT_EQ(caps.dw[51], 0xFFFF0101u);
  // The block is kept as dwords, so a float field is read by copying its bits.
  float w;
  memcpy(&w, &caps.dw[28], 4);
  EXPECT_FLOAT_EQ(w, 1.0e10f);
  EXPECT_STREQ(d3d8_caps_field_name(22), "MaxTextureWidth");
  EXPECT_STREQ(d3d8_caps_field_name(52), "MaxPixelShaderValue");
  d3d8_caps_dump(&caps, "test");
  // Indexes 0 to 52 make the 53 fields.
  EXPECT_TRUE(log_.has("CAPS BLOCK from test -- 53 field(s)")) << log_.text();
  EXPECT_TRUE(log_.has("CAPS VertexShaderVersion          = 0xfffe0101")) << log_.text();
  EXPECT_TRUE(log_.has("CAPS MaxPointSize                 = 64.000000")) << log_.text();
}

TEST_F(D3d8Caps, GetDeviceCapsAnswersHalOnlyAndDumpsOnce) {
  const uint32_t a = d3d();
  const uint32_t caps = scratch(sizeof(D3DCAPS8));
  EXPECT_EQ(call(a, kGetDeviceCaps, {0, 1, caps}), kD3dOk);
  // The same query is made twice so that the count below can show that the block is dumped only
  // the first time.
  EXPECT_EQ(call(a, kGetDeviceCaps, {0, 1, caps}), kD3dOk);
  EXPECT_EQ(get32(caps + 4 * 49), 0xFFFE0101u);
  EXPECT_EQ(log_.count("CAPS BLOCK from IDirect3D8::GetDeviceCaps"), 1) << log_.text();
  EXPECT_EQ(call(a, kGetDeviceCaps, {0, 2, caps}), kD3dErrNotAvailable);
  // Both the device type and the pointer are bad here, so the error code tells which test ran
  // first.
  EXPECT_EQ(call(a, kGetDeviceCaps, {0, 2, 0}), kD3dErrInvalidCall) << "the null pointer is tested first";
}

TEST_F(D3d8Caps, TheModeListWithAndWithoutAPublishedSeed) {
  struct Case {
    uint32_t w, h, count;
  };
  // Nine sizes in two formats give 18 modes. A seed of 2560x1440 is a tenth size and adds two;
  // 1920x1080 adds none, and neither does a seed with a zero height.
  const Case cases[] = {{0, 0, 18}, {1920, 1080, 18}, {2560, 1440, 20}, {2560, 0, 18}};
  for (const Case& c : cases) {
    reset_d3d8();
    g_seed_w = c.w;
    g_seed_h = c.h;
    const uint32_t a = d3d();
    EXPECT_EQ(call(a, kGetAdapterModeCount, {0}), c.count) << c.w << "x" << c.h;
    const uint32_t mode = scratch(16);
    // The count itself is the first index out of range.
    EXPECT_EQ(call(a, kEnumAdapterModes, {0, c.count, mode}), kD3dErrInvalidCall);
    if (c.count == 20) {
      // Size 9 takes indexes 2 * 9 = 18 and 19, format 22 at the even one and 23 at the odd one.
      for (uint32_t m : {18u, 19u}) {
        ASSERT_EQ(call(a, kEnumAdapterModes, {0, m, mode}), kD3dOk);
        EXPECT_EQ(get32(mode), 2560u);
        EXPECT_EQ(get32(mode + 4), 1440u);
        EXPECT_EQ(get32(mode + 12), m == 18 ? 22u : 23u);
      }
      EXPECT_TRUE(log_.has("d3d8: adapter enumerates the published 2560x1440 as mode 9")) << log_.text();
    }
  }
  // This is the object of the last case, whose half-set seed left the plain 18 modes.
  const uint32_t a = vd::d3d8::d3d8_the_direct3d8();
  const uint32_t mode = scratch(16);
  ASSERT_EQ(call(a, kEnumAdapterModes, {0, 1, mode}), kD3dOk);
  EXPECT_EQ(get32(mode), 640u);
  EXPECT_EQ(get32(mode + 4), 480u);
  EXPECT_EQ(get32(mode + 8), 60u);
  EXPECT_EQ(get32(mode + 12), 23u);
  ASSERT_EQ(call(a, kEnumAdapterModes, {0, 17, mode}), kD3dOk);
  EXPECT_EQ(get32(mode), 1920u);
  // Mode 0 exists, so it is the null pointer that is refused.
  EXPECT_EQ(call(a, kEnumAdapterModes, {0, 0, 0}), kD3dErrInvalidCall);
  ASSERT_EQ(call(a, kGetAdapterDisplayMode, {0, mode}), kD3dOk);
  EXPECT_EQ(get32(mode + 12), 22u);
  EXPECT_NE(get32(mode), 0u);
}

TEST_F(D3d8Caps, FormatChecksAnswerFromFixedSets) {
  const uint32_t a = d3d();
  struct Case {
    int slot;
    // The words live in arrays that last as long as `cases`, so a copied Case must not outlive it.
    std::initializer_list<uint32_t> args;
    uint32_t hr;
  };
  // Neighbouring rows mostly differ in one argument, so a failure points at it: depth format 75
  // passes with target format 22, but is refused with 20, and 79 is refused with 22.
  const Case cases[] = {
      {kCheckDeviceFormat, {0, 1, 22, 0, 3, 27}, kD3dErrNotAvailable},
      {kCheckDeviceFormat, {0, 1, 22, 0, 3, 28}, kD3dOk},
      {kCheckDeviceFormat, {0, 1, 22, 0, 3, kD3dFmtDxt3}, kD3dOk},
      {kCheckDeviceFormat, {0, 1, 22, 0, 3, kD3dFmtDxt1}, kD3dOk},
      {kCheckDeviceFormat, {0, 1, 22, 0, 3, 80}, kD3dOk},
      {kCheckDeviceFormat, {0, 1, 22, 0, 3, 79}, kD3dErrNotAvailable},
      {kCheckDepthStencilMatch, {0, 1, 22, 22, 79}, kD3dErrNotAvailable},
      {kCheckDepthStencilMatch, {0, 1, 22, 22, 75}, kD3dOk},
      {kCheckDepthStencilMatch, {0, 1, 22, 20, 75}, kD3dErrNotAvailable},
      {kCheckDeviceType, {0, 1, 22, 23, 1}, kD3dOk},
      {kCheckDeviceType, {0, 1, 22, 26, 1}, kD3dErrNotAvailable},
      {kCheckDeviceMultiSampleType, {0, 1, 22, 1, 0}, kD3dOk},
      {kCheckDeviceMultiSampleType, {0, 1, 22, 1, 2}, kD3dErrNotAvailable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(a, c.slot, c.args), c.hr) << "slot " << c.slot << " last argument " << *(c.args.end() - 1);
  }
  EXPECT_EQ(log_.count("d3d8: IDirect3D8::Check"), 0) << "refusals are silent";
}

TEST_F(D3d8Caps, TheAdapterIdentifierNamesThisHost) {
  const uint32_t a = d3d();
  // Two 512-byte strings come first, then the 8-byte driver version at 1024, low half first, and
  // the last dword at 1064, which makes 1068 bytes.
  const uint32_t id = scratch(1068);
  ASSERT_EQ(call(a, kGetAdapterIdentifier, {0, 0, id}), kD3dOk);
  EXPECT_STREQ(reinterpret_cast<const char*>(at(id)), "vdnative");
  EXPECT_STREQ(reinterpret_cast<const char*>(at(id + 512)), "vdnative host Direct3D 8");
  EXPECT_EQ(get32(id + 1024), 0u);
  EXPECT_EQ(get32(id + 1028), 0x00080000u);
  EXPECT_EQ(get32(id + 1032), 0u);
  EXPECT_EQ(get32(id + 1064), 1u);
  EXPECT_EQ(call(a, kGetAdapterIdentifier, {0, 0, 0}), kD3dErrInvalidCall);
  EXPECT_TRUE(log_.has("IDirect3D8::GetAdapterIdentifier (slot 5) was given a NULL identifier")) << log_.text();
}

TEST_F(D3d8Caps, CreateDeviceRefusesWhatItCannotMake) {
  const uint32_t a = d3d();
  const uint32_t params = scratch(sizeof(D3DPRESENT_PARAMETERS));
  const uint32_t out = scratch(4);
  // Each call has a single fault: the device type, then the null parameters, then the null out
  // pointer.
  EXPECT_EQ(call(a, kCreateDevice, {0, 2, 0, 0x40, params, out}), kD3dErrNotAvailable);
  EXPECT_EQ(get32(out), 0xA5A5A5A5u) << "the out pointer is left alone";
  EXPECT_EQ(call(a, kCreateDevice, {0, 1, 0, 0x40, 0, out}), kD3dErrInvalidCall);
  EXPECT_EQ(call(a, kCreateDevice, {0, 1, 0, 0x40, params, 0}), kD3dErrInvalidCall);
  EXPECT_EQ(get32(out), 0xA5A5A5A5u);
  EXPECT_TRUE(log_.has("was given a NULL present parameters")) << log_.text();
}

TEST_F(D3d8Caps, CreateDeviceMakesTheDeviceOnceAndRefusesTheSecond) {
  // The headless 32x32 GPU device is set up before CreateDevice, and the present parameters below
  // ask for the same size.
  vd::gpu::test::renderer_environment();
  vd::gpu::frame_reset_for_test();
  gpu_device_headless(1, 32, 32);
  const uint32_t a = d3d();
  const uint32_t params = scratch(sizeof(D3DPRESENT_PARAMETERS));
  memset(at(params), 0, sizeof(D3DPRESENT_PARAMETERS));
  // The first four dwords are width, height, format and back buffer count, as the log line checked
  // below prints them.
  put32(params, 32);
  put32(params + 4, 32);
  put32(params + 8, 22);
  put32(params + 12, 1);
  const uint32_t out = scratch(4);
  ASSERT_EQ(call(a, kCreateDevice, {0, 1, 0, 0, params, out}), kD3dOk) << log_.text();
  const uint32_t dev = get32(out);
  EXPECT_EQ(d3d8_object_iface(d3d8_object_from_guest(dev)), kIfaceDevice);
  EXPECT_TRUE(log_.has("hardware-vertex 32x32 fmt=22 backbuffers=1 depth=none(0)")) << log_.text();
  EXPECT_EQ(call(dev, 2), 0u);
  // The Release above took the count to 0, yet a second device is still refused. Unlike the
  // refusals in the test before, this one clears the out pointer.
  EXPECT_EQ(call(a, kCreateDevice, {0, 1, 0, 0, params, out}), kD3dErrNotAvailable);
  EXPECT_EQ(get32(out), 0u);
  gpu_device_destroy();
}
