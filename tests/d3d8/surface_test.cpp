// Surfaces: image surfaces made through the device, locks of each kind with their pointer
// arithmetic and refusals (DXT block origins among them), unlocks, descriptions, and the
// 32-bit size limit.
#include "tests/d3d8/d3d8_test_support.h"

using namespace d3d8test;

namespace {

// Slot 27 is in the device's vtable; the slots on the next line are in the surface's. The two
// tables are numbered separately, so a slot only makes sense with the right object.
constexpr int kCreateImageSurface = 27;
constexpr int kGetDesc = 8, kLockRect = 9, kUnlockRect = 10, kGetDevice = 3;

class D3d8Surface : public D3d8Test {
 protected:
  void SetUp() override {
    D3d8Test::SetUp();
    dev_ = d3d8_object_new(kIfaceDevice, nullptr);
  }
  // Returns the guest address of the new surface, or 0 when the call is refused. Callers that care
  // why pass hr.
  uint32_t image(uint32_t w, uint32_t h, uint32_t format, uint32_t* hr = nullptr) {
    const uint32_t out = scratch(4);
    const uint32_t r = call(dev_, kCreateImageSurface, {w, h, format, out});
    if (hr) *hr = r;
    return get32(out);
  }
  // LockRect: the answer, and the pitch and pointer written.
  uint32_t lock(uint32_t surface, uint32_t rect, uint32_t* pitch, uint32_t* bits) {
    const uint32_t out = scratch(8);
    // A rect of 0 is a null pointer and asks for the whole surface. The last argument is the
    // flags. The answer is two words in out: the pitch first, then the guest pointer to the
    // pixels.
    const uint32_t hr = call(surface, kLockRect, {out, rect, 0});
    *pitch = get32(out);
    *bits = get32(out + 4);
    return hr;
  }
  D3D8Object* dev_ = nullptr;
};

}  // namespace

TEST_F(D3d8Surface, AnImageSurfaceOwnsAZeroedBlockAndLocksAtItsStart) {
  const uint32_t s = image(64, 32, 21);
  ASSERT_NE(s, 0u);
  const D3D8Surface* rec = vd::d3d8::d3d8_surface_of(d3d8_object_from_guest(s));
  // Format 21 takes 4 bytes a pixel, so a row is 64 * 4 = 256 bytes and 32 rows make 8192. Pool 2
  // below is system memory.
  EXPECT_EQ(rec->pitch, 256u);
  EXPECT_EQ(rec->size, 8192u);
  EXPECT_EQ(rec->pool, 2u);
  uint32_t pitch = 0, bits = 0;
  EXPECT_EQ(lock(s, 0, &pitch, &bits), kD3dOk);
  EXPECT_EQ(pitch, 256u);
  EXPECT_EQ(bits, rec->storage_guest);
  EXPECT_TRUE(guest_heap_addr_is_live(bits));
  // ASSERT stops at the first byte that is not zero, so a dirty block does not print thousands of
  // failures.
  for (uint32_t i = 0; i < 8192; ++i) ASSERT_EQ(at(bits)[i], 0) << i;
}

TEST_F(D3d8Surface, ImageSurfacesInFormatsWithoutAPixelSizeAreRefused) {
  // A format without a known pixel size is reported as out of memory, not as an invalid call. The
  // null out-pointer below, used with the good format 21, gives the invalid call.
  for (uint32_t format : {27u, kD3dFmtDxt1, 70u}) {
    uint32_t hr = 0;
    EXPECT_EQ(image(16, 16, format, &hr), 0u) << format;
    EXPECT_EQ(hr, kD3dErrOutOfMemory) << format;
  }
  EXPECT_TRUE(log_.has("whose pixel size this host does not know")) << log_.text();
  EXPECT_EQ(call(dev_, kCreateImageSurface, {16, 16, 21, 0}), kD3dErrInvalidCall);
}

TEST_F(D3d8Surface, ASizeBeyondThirtyTwoBitsIsRefusedNotWrapped) {
  uint32_t hr = 0;
  // At 4 bytes a pixel this needs 65536 * 65536 * 4 = 2^34 bytes, which is 0 in 32 bits. A wrapped
  // size would look like a tiny surface. The 65536 by 32768 back buffer below needs 2^33 and would
  // wrap to 0 as well.
  EXPECT_EQ(image(65536, 65536, 21, &hr), 0u);
  EXPECT_EQ(hr, kD3dErrOutOfMemory);
  EXPECT_EQ(vd::d3d8::d3d8_surface_new(kSurfaceBackBuffer, 65536, 32768, 22, 1, 0), nullptr);
}

TEST_F(D3d8Surface, LockRectChecksTheRectangleAndMovesThePointer) {
  const uint32_t s = image(64, 32, 21);
  const uint32_t base = vd::d3d8::d3d8_surface_of(d3d8_object_from_guest(s))->storage_guest;
  struct Case {
    int32_t l, t, r, b;
    uint32_t hr;
    uint32_t offset;
  };
  // Right and bottom are exclusive, so 64 is allowed on a surface 64 wide and 65 is not. The
  // second row starts at (4,2): 2 rows of 256 plus 4 pixels of 4 bytes is offset 528. The last two
  // rows are empty (left equals right) and upside down (top 7, bottom 3).
  const Case cases[] = {
      {0, 0, 64, 10, kD3dOk, 0},
      {4, 2, 8, 8, kD3dOk, 2 * 256 + 4 * 4},
      {0, 0, 65, 10, kD3dErrInvalidCall, 0},
      {0, 0, 64, 33, kD3dErrInvalidCall, 0},
      {5, 0, 5, 4, kD3dErrInvalidCall, 0},
      {0, 7, 4, 3, kD3dErrInvalidCall, 0},
  };
  for (const Case& c : cases) {
    uint32_t pitch = 0, bits = 0;
    EXPECT_EQ(lock(s, rect(c.l, c.t, c.r, c.b), &pitch, &bits), c.hr) << c.l << "," << c.t << "-" << c.r << "," << c.b;
    EXPECT_EQ(pitch, 256u);
    // A refused lock still writes the pitch and a pointer to the start of the surface, which is
    // why the refused rows expect offset 0 and not an untouched value.
    EXPECT_EQ(bits, base + c.offset) << c.l << "," << c.t << "-" << c.r << "," << c.b;
  }
  EXPECT_TRUE(log_.has("LockRect asked for (0,0)-(65,10) of a 64x32 surface, which is empty or outside it.")) << log_.text();
}

TEST_F(D3d8Surface, ABlockCompressedLevelLocksOnBlockBoundariesOnly) {
  D3D8Object* owner = d3d8_object_new(kIfaceTexture, nullptr);
  // A 64x64 DXT1 level is 16 by 16 blocks of 8 bytes, so a row of blocks is 128 bytes and there
  // are 16 such rows. The level uses this storage directly and makes no block of its own.
  const uint32_t storage = scratch(128 * 16);
  D3D8Object* level =
      vd::d3d8::d3d8_surface_new_texlevel(owner, 0, 64, 64, kD3dFmtDxt1, 0, 1, 128, 128 * 16, storage);
  ASSERT_NE(level, nullptr);
  uint32_t pitch = 0, bits = 0;
  EXPECT_EQ(lock(d3d8_object_guest(level), rect(8, 4, 16, 8), &pitch, &bits), kD3dOk);
  EXPECT_EQ(pitch, 128u);
  // The origin (8,4) is block column 2 in block row 1: 1 * 128 + 2 * 8 = 144. Counting in pixel
  // rows would give a far larger offset.
  EXPECT_EQ(bits, storage + 144);
  // Left is 2, which falls inside a block and has no byte address of its own, so the lock is
  // refused instead of being rounded down to 0.
  EXPECT_EQ(lock(d3d8_object_guest(level), rect(2, 0, 16, 8), &pitch, &bits), kD3dErrInvalidCall);
  EXPECT_TRUE(log_.has("the origin must be on a 4x4 block boundary and this one is not (block size 8 bytes)"))
      << log_.text();
  EXPECT_EQ(vd::d3d8::d3d8_surface_new_texlevel(owner, 0, 4, 4, 21, 0, 0, 16, 64, 0), nullptr)
      << "a level with no storage";
}

TEST_F(D3d8Surface, SurfacesWhosePixelsLiveOnTheGpuDoNotLock) {
  // These two kinds have no guest memory to point at. Each lock is refused with a message that
  // names its kind, so the log shows which surface was asked for.
  D3D8Object* back = vd::d3d8::d3d8_surface_new(kSurfaceBackBuffer, 64, 48, 22, 1, 0);
  D3D8Object* depth = vd::d3d8::d3d8_surface_new(kSurfaceDepthStencil, 64, 48, 75, 2, 0);
  uint32_t pitch = 0, bits = 0;
  EXPECT_EQ(lock(d3d8_object_guest(back), 0, &pitch, &bits), kD3dErrInvalidCall);
  EXPECT_TRUE(log_.has("d3d8: LockRect on the back buffer. This backend does not read back from the GPU")) << log_.text();
  EXPECT_EQ(lock(d3d8_object_guest(depth), 0, &pitch, &bits), kD3dErrInvalidCall);
  EXPECT_TRUE(log_.has("LockRect on the depth/stencil.")) << log_.text();
  EXPECT_EQ(call(back, kLockRect, {0, 0, 0}), kD3dErrInvalidCall) << "a null out-pointer";
}

TEST_F(D3d8Surface, GetDescDescribesTheSurface) {
  D3D8Object* depth = vd::d3d8::d3d8_surface_new(kSurfaceDepthStencil, 64, 48, 75, 2, 0);
  const uint32_t out = scratch(32);
  EXPECT_EQ(call(depth, kGetDesc, {out}), kD3dOk);
  // The eight words in order: format 75, resource type 1 (surface), usage 2 (depth/stencil), pool
  // 0, size 64 * 48 * 4 = 12288 bytes, multisample type 0, width and height.
  const uint32_t expected[8] = {75, 1, 2, 0, 64 * 48 * 4, 0, 64, 48};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(get32(out + 4 * i), expected[i]) << "word " << i;
  EXPECT_EQ(call(depth, kGetDesc, {0}), kD3dErrInvalidCall);
  const uint32_t dev_out = scratch(4);
  // GetDevice answers with a refusal and leaves 0 in the out-pointer, so a caller that ignores the
  // result reads null.
  EXPECT_EQ(call(depth, kGetDevice, {dev_out}), kD3dErrInvalidCall);
  EXPECT_EQ(get32(dev_out), 0u);
}

TEST_F(D3d8Surface, UnlockingTwiceLogsOnceAndAnswersZero) {
  const uint32_t s = image(8, 8, 22);
  uint32_t pitch = 0, bits = 0;
  ASSERT_EQ(lock(s, 0, &pitch, &bits), kD3dOk);
  EXPECT_EQ(call(s, kUnlockRect), kD3dOk);
  // The extra unlock still succeeds and is only noted in the log. The count of 1 also shows that
  // the matched unlock before it logged nothing.
  EXPECT_EQ(call(s, kUnlockRect), kD3dOk);
  EXPECT_EQ(log_.count("UnlockRect on a surface that was not locked"), 1) << log_.text();
}

TEST_F(D3d8Surface, TheReportCountsEachKind) {
  // This report has to come before the first surface is made, since it checks the wording for an
  // empty count.
  vd::d3d8::d3d8_surface_report();
  EXPECT_TRUE(log_.has("d3d8: no surface was ever created.")) << log_.text();
  image(4, 4, 22);
  image(4, 4, 22);
  vd::d3d8::d3d8_surface_new(kSurfaceBackBuffer, 4, 4, 22, 1, 0);
  log_.clear();
  vd::d3d8::d3d8_surface_report();
  EXPECT_TRUE(log_.has("1 back buffer")) << log_.text();
  EXPECT_TRUE(log_.has("2 system memory")) << log_.text();
  // A kind with no surfaces is left out of the report and not listed with a count of 0.
  EXPECT_FALSE(log_.has("depth/stencil")) << log_.text();
}
