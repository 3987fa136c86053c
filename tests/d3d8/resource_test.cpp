// Textures, cube textures and buffers on lavapipe: the format table and staging layout, the
// level surfaces, texture and buffer locks and their refusals, what each unlock uploads (read
// back from the GPU), provenance and its fingerprint, the lock counters, the destructor, and
// the sizes that do not fit in 32 bits.
#include "tests/d3d8/d3d8_test_support.h"

using namespace d3d8test;

namespace {

// Vtable slots. The texture ones serve cube textures too, whose methods sit in the same slots but
// take the face as an extra first argument.
constexpr int kCreateTexture = 20, kCreateCubeTexture = 22, kCreateVertexBuffer = 23, kCreateIndexBuffer = 24;
constexpr int kGetType = 10, kGetLevelCount = 13, kGetLevelDesc = 14, kGetSurfaceLevel = 15, kLockRect = 16,
              kUnlockRect = 17;
constexpr int kLock = 11, kUnlock = 12, kBufferGetDesc = 13;
// Release is slot 2 on each COM interface, so the tests also use kSurfaceRelease on a texture.
constexpr int kSurfaceRelease = 2, kSurfaceGetDesc = 8, kSurfaceLockRect = 9, kSurfaceUnlockRect = 10;

class D3d8Resource : public D3d8GpuTest {
 protected:
  void SetUp() override {
    D3d8GpuTest::SetUp();
    gpu();
    // The device object is made directly, with no call to CreateDevice, as these tests only need
    // something to create resources on.
    dev_ = d3d8_object_new(kIfaceDevice, nullptr);
  }
  // Returns the guest address of the texture, or 0 when creation is refused. It does not expect
  // success itself, so the refusal tests can use it and read the result through hr.
  uint32_t texture(uint32_t w, uint32_t h, uint32_t levels, uint32_t format, uint32_t* hr = nullptr) {
    const uint32_t out = scratch(4);
    const uint32_t r = call(dev_, kCreateTexture, {w, h, levels, 0, format, 1, out});
    if (hr) *hr = r;
    return get32(out);
  }
  // Unlike texture(), this expects success. Refused cubes are tested by calling the device
  // directly.
  uint32_t cube(uint32_t edge, uint32_t levels, uint32_t format) {
    const uint32_t out = scratch(4);
    EXPECT_EQ(call(dev_, kCreateCubeTexture, {edge, levels, 0, format, 1, out}), kD3dOk) << log_.text();
    return get32(out);
  }
  // The third argument of both create calls is the one that differs in meaning: the vertex format
  // for a vertex buffer, the index format for an index buffer.
  uint32_t buffer(bool index, uint32_t length, uint32_t fvf_or_format) {
    const uint32_t out = scratch(4);
    EXPECT_EQ(call(dev_, index ? kCreateIndexBuffer : kCreateVertexBuffer, {length, 0, fvf_or_format, 1, out}),
              kD3dOk);
    return get32(out);
  }
  Resource* res(uint32_t object) { return d3d8_resource_of(d3d8_object_from_guest(object)); }
  // LockRect of a texture level; the answer, pitch and pointer.
  uint32_t lock(uint32_t tex, uint32_t level, uint32_t r, uint32_t* pitch, uint32_t* bits) {
    const uint32_t out = scratch(8);
    const uint32_t hr = call(tex, kLockRect, {level, out, r, 0});
    *pitch = get32(out);
    *bits = get32(out + 4);
    return hr;
  }
  uint32_t buffer_lock(uint32_t b, uint32_t offset, uint32_t size, uint32_t flags, uint32_t* bits) {
    const uint32_t out = scratch(4);
    const uint32_t hr = call(b, kLock, {offset, size, out, flags});
    *bits = get32(out);
    return hr;
  }
  vd::gpu::GpuLayerTexture* gpu_texture(uint32_t tex) {
    return res_get(res(tex)->gpu_texture, 1, "test read-back")->texture;
  }
  D3D8Object* dev_ = nullptr;
};

}  // namespace

TEST(D3d8ResourceFormat, FnvFingerprintAndLevelLayout) {
  EXPECT_EQ(vd::d3d8::d3d8_fnv1a64("abc", 3), 0xE71FA2190541574Bull);
  EXPECT_EQ(vd::d3d8::d3d8_fnv1a64("", 0), 0xCBF29CE484222325ull);
  struct Case {
    uint32_t format, w, h, level;
    D3D8LevelLayout layout;
  };
  // DXT levels are counted in 4x4 blocks of 8 bytes (DXT1) or 16 (DXT3, DXT5). 256x64 in DXT1 is
  // 64 blocks, so pitch 512, times 16 rows is 8192. Sides under 4 still take one block. Format 20
  // has 3 bytes a pixel and no row padding, so width 5 gives pitch 15. The last case needs 2^34
  // bytes, which do not fit in 32 bits and are reported as 0.
  const Case cases[] = {
      {kD3dFmtDxt1, 256, 64, 0, {256, 64, 512, 8192}}, {kD3dFmtDxt1, 256, 64, 8, {1, 1, 8, 8}},
      {kD3dFmtDxt5, 64, 64, 0, {64, 64, 256, 4096}},   {kD3dFmtDxt3, 2, 2, 0, {2, 2, 16, 16}},
      {20, 5, 3, 0, {5, 3, 15, 45}},                   {21, 64, 32, 1, {32, 16, 128, 2048}},
      {21, 65536, 65536, 0, {65536, 65536, 262144, 0}},
  };
  for (const Case& c : cases) {
    const D3D8LevelLayout l = d3d8_texture_level_layout(c.format, c.w, c.h, c.level);
    EXPECT_EQ(l.width, c.layout.width);
    EXPECT_EQ(l.height, c.layout.height);
    EXPECT_EQ(l.pitch, c.layout.pitch) << c.format << " " << c.w << "x" << c.h << " level " << c.level;
    EXPECT_EQ(l.bytes, c.layout.bytes) << c.format << " " << c.w << "x" << c.h << " level " << c.level;
  }
}

TEST_F(D3d8Resource, TheFullChainAndItsStagingCopy) {
  // A level count of 0 asks for the full chain. The longer side, 256, halves to 1 in 8 steps,
  // which makes 9 levels; the shorter side stays at 1 from level 6 on.
  const uint32_t t = texture(256, 64, 0, kD3dFmtDxt1);
  ASSERT_NE(t, 0u) << log_.text();
  EXPECT_EQ(call(t, kGetLevelCount), 9u);
  uint32_t sum = 0;
  for (uint32_t l = 0; l < 9; ++l) sum += d3d8_texture_level_layout(kD3dFmtDxt1, 256, 64, l).bytes;
  // The levels are packed one after another with no padding between them.
  EXPECT_EQ(res(t)->staging_bytes, sum);
  EXPECT_EQ(call(t, kGetType), 3u);
  // In the level description the size is at byte 16, the width at 24 and the height at 28.
  const uint32_t desc = scratch(32);
  EXPECT_EQ(call(t, kGetLevelDesc, {8, desc}), kD3dOk);
  EXPECT_EQ(get32(desc + 16), 8u) << "level 8 (1x1) is one 8-byte block";
  EXPECT_EQ(get32(desc + 24), 1u);
  EXPECT_EQ(call(t, kGetLevelDesc, {9, desc}), kD3dErrInvalidCall);
}

TEST_F(D3d8Resource, AFormatOutsideTheTableIsRefused) {
  uint32_t hr = 0;
  EXPECT_EQ(texture(64, 64, 1, 23, &hr), 0u);
  EXPECT_EQ(hr, kD3dErrInvalidCall);
  EXPECT_TRUE(logged("CreateTexture in format 23 (0x00000017), which this backend does not have.")) << log_.text();
  EXPECT_EQ(texture(0, 64, 1, 21, &hr), 0u);
  EXPECT_TRUE(logged("CreateTexture was asked for a 0x64 texture.")) << log_.text();
  // Everything but the null output address is valid here, so that address alone causes the
  // refusal.
  EXPECT_EQ(call(dev_, kCreateTexture, {4, 4, 1, 0, 21, 1, 0}), kD3dErrInvalidCall);
}

// Sides from 2^30 to 2^32-1, on one axis or both, with one level or the full chain: each is
// refused at once (a side of 2^31 or more once spun for ever counting its chain).
TEST_F(D3d8Resource, HugeSidesAreRefusedWithNothingMade) {
  // The values lie on both sides of 2^30 and 2^31, where shifts and signed arithmetic change
  // behaviour, and at the top of the range.
  const uint32_t sides[] = {0x40000000u, 0x40000001u, 0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0xC0000000u,
                            0xFFFFFFFEu, 0xFFFFFFFFu};
  struct Shape {
    const char* name;
    bool wide, tall;
  };
  const Shape shapes[] = {{"width", true, false}, {"height", false, true}, {"both", true, true}};
  const uint32_t formats[] = {21, 20, kD3dFmtDxt1, kD3dFmtDxt5};
  for (uint32_t side : sides)
    for (const Shape& shape : shapes)
      for (uint32_t levels : {0u, 1u})
        for (uint32_t format : formats) {
          // The side not under test is kept tiny, so the refusal cannot be blamed on it.
          const uint32_t w = shape.wide ? side : 2, h = shape.tall ? side : 1;
          uint32_t hr = 0;
          EXPECT_EQ(texture(w, h, levels, format, &hr), 0u)
              << shape.name << " 0x" << std::hex << side << " levels " << levels << " format " << std::dec << format;
          EXPECT_EQ(hr, kD3dErrInvalidCall) << shape.name << " 0x" << std::hex << side << " levels " << levels;
        }
  const uint32_t out = scratch(4);
  for (uint32_t edge : {0x40000000u, 0x80000000u, 0xFFFFFFFFu}) {
    // A marker goes in first, so reading 0 afterwards proves that the refused call wrote the
    // output itself.
    d3d8_put32(out, 0xDEADBEEF);
    EXPECT_EQ(call(dev_, kCreateCubeTexture, {edge, 0, 0, 21, 1, out}), kD3dErrInvalidCall) << edge;
    EXPECT_EQ(get32(out), 0u);
  }
  // The report counts textures that were made. Zero here shows that the refusals came before any
  // object existed.
  d3d8_resource_report();
  EXPECT_TRUE(logged("d3d8 resources: 0 texture(s), 0 cube texture(s)")) << log_.text();
}

// Levels past the full chain are 1x1: a count that takes the staging copy past 32 bits is
// refused at once however many levels it names, and a long tail is laid out without a walk.
TEST_F(D3d8Resource, LevelCountsPastTheChain) {
  struct Case {
    uint32_t w, h, levels, format, faces;
    bool made;
  };
  // 0x40000000 levels is the close call: 64 + 16 + 4 and then 4 bytes for each remaining level
  // comes to 2^32 + 72, just past the limit. In 32-bit arithmetic it would wrap to 72 and look
  // tiny.
  const Case cases[] = {
      {4, 4, 0xFFFFFFFFu, 21, 1, false}, {4, 4, 0x40000000u, 21, 1, false}, {1, 1, 0x80000000u, kD3dFmtDxt1, 1, false},
      {8, 8, 0x7FFFFFFFu, 20, 6, false}, {4, 4, 1000, 21, 1, true},          {4, 4, 1000, 21, 6, true},
  };
  for (const Case& c : cases) {
    const uint32_t out = scratch(4);
    const uint32_t hr = c.faces == 6 ? call(dev_, kCreateCubeTexture, {c.w, c.levels, 0, c.format, 1, out})
                                     : call(dev_, kCreateTexture, {c.w, c.h, c.levels, 0, c.format, 1, out});
    EXPECT_EQ(hr, c.made ? kD3dOk : kD3dErrInvalidCall) << c.w << "x" << c.h << " levels " << c.levels;
    if (!c.made) {
      EXPECT_EQ(get32(out), 0u);
      continue;
    }
    const uint32_t t = get32(out);
    ASSERT_NE(t, 0u) << log_.text();
    // 4x4, 2x2, 1x1 and then 997 more 1x1 levels of 4 bytes.
    EXPECT_EQ(res(t)->face_bytes, 64u + 16u + 4u + 997u * 4u);
    EXPECT_EQ(res(t)->staging_bytes, res(t)->face_bytes * c.faces);
    // Only for the plain texture, since lock() passes no face and a cube's LockRect expects one.
    if (c.faces == 1) {
      uint32_t pitch = 0, bits = 0;
      EXPECT_EQ(lock(t, 999, 0, &pitch, &bits), kD3dOk);
      // Level 999 is the last. Before it lie the three real levels and 996 tail levels, so it
      // starts at 84 + 3984 = 4068 and ends exactly at face_bytes.
      EXPECT_EQ(bits, res(t)->staging + 64u + 16u + 4u + 996u * 4u);
      EXPECT_EQ(call(t, kUnlockRect, {999}), kD3dOk);
    }
  }
  EXPECT_TRUE(logged("d3d8: cannot size level")) << log_.text();
}

TEST_F(D3d8Resource, ATextureTooLargeForThirtyTwoBitsIsRefusedBeforeAnythingIsMade) {
  uint32_t hr = 0;
  // 65536 * 65536 * 4 is 2^34 bytes, so already the first level cannot be sized.
  EXPECT_EQ(texture(65536, 65536, 1, 21, &hr), 0u);
  EXPECT_EQ(hr, kD3dErrInvalidCall);
  EXPECT_TRUE(logged("d3d8: cannot size level 0")) << log_.text();
  // Six faces of 2 GB sum past 32 bits although each face fits.
  const uint32_t out = scratch(4);
  // One face is 16384 * 16384 * 4 = 2^30 bytes, which fits. Six faces come to 6 * 2^30, above
  // 2^32, so the check has to cover the sum as well.
  EXPECT_EQ(call(dev_, kCreateCubeTexture, {16384, 1, 0, 21, 1, out}), kD3dErrInvalidCall);
  EXPECT_EQ(get32(out), 0u);
}

TEST_F(D3d8Resource, LevelsPastTheFullChainStayInTheStagingCopy) {
  const uint32_t t = texture(4, 4, 5, 21);
  ASSERT_NE(t, 0u) << log_.text();
  EXPECT_EQ(call(t, kGetLevelCount), 5u);
  // The GPU texture stops at 1x1, after 4x4, 2x2 and 1x1. The guest still sees the 5 levels it
  // asked for, and the two extra ones exist only in staging memory.
  EXPECT_EQ(res(t)->gpu_levels, 3u);
  uint32_t pitch = 0, bits = 0;
  EXPECT_EQ(lock(t, 4, 0, &pitch, &bits), kD3dOk);
  EXPECT_EQ(pitch, 4u);
  // The offsets of the levels before it add up: 4x4 is 64 bytes, 2x2 is 16, and two 1x1 levels are
  // 4 each.
  EXPECT_EQ(bits, res(t)->staging + 64 + 16 + 4 + 4);
  log_.clear();
  // The unlock has to succeed without uploading, because the GPU texture has no level 4 to receive
  // the bytes.
  EXPECT_EQ(call(t, kUnlockRect, {4}), kD3dOk);
  EXPECT_EQ(d3d8_texture_uploads(d3d8_object_from_guest(t)), 0u);
  EXPECT_FALSE(logged("REFUSED")) << log_.text();
  // Level 2 is the last one the GPU texture has, so this unlock does upload and takes the count
  // from 0 to 1.
  EXPECT_EQ(lock(t, 2, 0, &pitch, &bits), kD3dOk);
  EXPECT_EQ(call(t, kUnlockRect, {2}), kD3dOk);
  EXPECT_EQ(d3d8_texture_uploads(d3d8_object_from_guest(t)), 1u) << log_.text();
}

TEST_F(D3d8Resource, TextureLocksMoveThePointerByTheRectangle) {
  const uint32_t t = texture(64, 64, 1, 21);
  const uint32_t base = res(t)->staging;
  struct Case {
    int32_t l, tp, r, b;
    uint32_t hr, offset;
  };
  // Rows are 64 * 4 = 256 bytes, so the rectangle at (4, 2) starts at 2 * 256 + 4 * 4 = 528. A
  // rectangle one pixel too wide and one with no width are refused.
  const Case cases[] = {
      {0, 0, 16, 16, kD3dOk, 0},         {4, 2, 8, 8, kD3dOk, 528},         {0, 0, 65, 1, kD3dErrInvalidCall, 0},
      {3, 3, 3, 4, kD3dErrInvalidCall, 0},
  };
  for (const Case& c : cases) {
    uint32_t pitch = 0, bits = 0;
    EXPECT_EQ(lock(t, 0, rect(c.l, c.tp, c.r, c.b), &pitch, &bits), c.hr);
    // Checked for the refused rectangles too: they still get the pitch and the start of the level,
    // not zeros.
    EXPECT_EQ(pitch, 256u);
    EXPECT_EQ(bits, base + c.offset);
  }
  uint32_t pitch = 0, bits = 0;
  EXPECT_EQ(lock(t, 1, 0, &pitch, &bits), kD3dErrInvalidCall) << "level beyond the count";
  const uint32_t d = texture(64, 64, 1, kD3dFmtDxt1);
  EXPECT_EQ(lock(d, 0, rect(8, 4, 16, 8), &pitch, &bits), kD3dOk);
  // DXT1 rows of blocks are 16 * 8 = 128 bytes. Pixel (8, 4) is block (2, 1), so the offset is 128
  // + 2 * 8 = 144.
  EXPECT_EQ(bits, res(d)->staging + 144);
  // A left edge of 2 falls inside a block, and a compressed level can only be addressed at whole
  // blocks.
  EXPECT_EQ(lock(d, 0, rect(2, 0, 16, 8), &pitch, &bits), kD3dErrInvalidCall);
}

TEST_F(D3d8Resource, UnlockUploadsTheLevelItNames) {
  // Level 1 of an 8x8 texture is 4x4, hence the 16 pixels written and read back.
  const uint32_t t = texture(8, 8, 2, 21);
  uint32_t pitch = 0, bits = 0;
  ASSERT_EQ(lock(t, 1, 0, &pitch, &bits), kD3dOk);
  // Gives each pixel its own value, so a wrong row order or pitch shows. The largest, 15 *
  // 0x010203, stays below the alpha byte.
  for (uint32_t i = 0; i < 16; ++i) put32(bits + 4 * i, 0xFF000000u | (i * 0x010203u));
  EXPECT_EQ(call(t, kUnlockRect, {1}), kD3dOk);
  D3D8Object* obj = d3d8_object_from_guest(t);
  EXPECT_EQ(d3d8_texture_uploads(obj), 1u);
  EXPECT_EQ(d3d8_texture_last_upload_level(obj), 1u);
  const std::vector<uint32_t> px = read_level(gpu_texture(t), 1, 4, 4);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(px[i], 0xFF000000u | (i * 0x010203u)) << i;
  vd::d3d8::D3D8TextureProvenance p;
  ASSERT_EQ(d3d8_resource_texture_provenance(obj, &p), 1);
  // Bit n stands for level n. Only level 1 was uploaded, so the mask is 2 and level 0 counts as
  // absent.
  EXPECT_EQ(p.level_mask, 2u);
  EXPECT_EQ(p.level0_present, 0u);
  EXPECT_EQ(call(t, kUnlockRect, {1}), kD3dErrInvalidCall) << "not locked";
  EXPECT_TRUE(logged("UnlockRect on a texture that was not locked")) << log_.text();
  // The device is not a texture. The call answers 0 and also clears valid, so a caller that
  // ignores the answer does not read stale data.
  EXPECT_EQ(d3d8_resource_texture_provenance(dev_, &p), 0);
  EXPECT_EQ(p.valid, 0u);
}

TEST_F(D3d8Resource, IdenticalLevelZeroUploadsKeepTheFingerprintAndCountRevisions) {
  const uint32_t t = texture(1, 1, 1, 22);
  uint32_t pitch = 0, bits = 0;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(lock(t, 0, 0, &pitch, &bits), kD3dOk);
    memcpy(at(bits), "abc", 3);
    at(bits)[3] = 0;
    ASSERT_EQ(call(t, kUnlockRect, {0}), kD3dOk);
  }
  vd::d3d8::D3D8TextureProvenance p;
  ASSERT_EQ(d3d8_resource_texture_provenance(d3d8_object_from_guest(t), &p), 1);
  // The revision counts uploads of level 0, not changes of content: two identical uploads leave
  // the fingerprint alone but give revision 2.
  EXPECT_EQ(p.level0_revision, 2u);
  // The level is one 4-byte pixel. The loop writes a, b, c and a zero, which are the same bytes as
  // the literal with its terminator, so the length is 4.
  EXPECT_EQ(p.level0_fingerprint, vd::d3d8::d3d8_fnv1a64("abc", 4));
  EXPECT_EQ(p.upload_count, 2u);
  EXPECT_EQ(p.level_mask, 1u);
}

TEST_F(D3d8Resource, ALevelSurfaceIsAViewOnTheTexturesBytes) {
  const uint32_t t = texture(64, 32, 3, 21);
  D3D8Object* tex = d3d8_object_from_guest(t);
  const uint32_t out = scratch(4);
  ASSERT_EQ(call(t, kGetSurfaceLevel, {0, out}), kD3dOk);
  const uint32_t s0 = get32(out);
  ASSERT_NE(d3d8_object_from_guest(s0), nullptr);
  EXPECT_EQ(d3d8_object_iface(d3d8_object_from_guest(s0)), kIfaceSurface);
  // A surface has no count of its own; its references are added to the texture's. Creating the
  // texture gave 1, and this surface makes it 2.
  EXPECT_EQ(d3d8_object_refs(tex), 2);
  ASSERT_EQ(call(t, kGetSurfaceLevel, {0, out}), kD3dOk);
  // Asking for the same level again returns the same object and takes another reference. The two
  // releases below therefore answer 2 and then 1, the texture's own.
  EXPECT_EQ(get32(out), s0);
  EXPECT_EQ(call(s0, kSurfaceRelease), 2u);
  EXPECT_EQ(call(s0, kSurfaceRelease), 1u);
  ASSERT_EQ(call(t, kGetSurfaceLevel, {1, out}), kD3dOk);
  const uint32_t s1 = get32(out);
  EXPECT_NE(s1, s0);
  EXPECT_EQ(call(t, kGetSurfaceLevel, {3, out}), kD3dErrInvalidCall);
  // The out value held s1 from the call before, so 0 shows that a refusal clears it.
  EXPECT_EQ(get32(out), 0u);
  EXPECT_EQ(call(t, kGetSurfaceLevel, {1, 0}), kD3dErrInvalidCall);

  const uint32_t desc = scratch(32);
  ASSERT_EQ(call(s1, kSurfaceGetDesc, {desc}), kD3dOk);
  EXPECT_EQ(get32(desc), 21u);
  EXPECT_EQ(get32(desc + 16), 2048u);
  EXPECT_EQ(get32(desc + 24), 32u);
  EXPECT_EQ(get32(desc + 28), 16u);
  const uint32_t locked = scratch(8);
  ASSERT_EQ(call(s1, kSurfaceLockRect, {locked, 0, 0}), kD3dOk);
  uint32_t pitch = 0, bits = 0;
  // Locks the level a second time through the texture while the surface holds it. Both answers
  // must give the same pointer, since the surface has no memory of its own.
  ASSERT_EQ(lock(t, 1, 0, &pitch, &bits), kD3dOk);
  EXPECT_EQ(get32(locked), 128u);
  EXPECT_EQ(get32(locked + 4), bits);
  memset(at(bits), 0x5A, 2048);
  const uint32_t before = d3d8_texture_uploads(tex);
  // Unlocking through the surface has to upload to the parent texture, at the level the surface
  // stands for.
  EXPECT_EQ(call(s1, kSurfaceUnlockRect), kD3dOk);
  EXPECT_EQ(d3d8_texture_uploads(tex), before + 1);
  EXPECT_EQ(d3d8_texture_last_upload_level(tex), 1u);
  EXPECT_EQ(read_level(gpu_texture(t), 1, 32, 16)[100], 0x5A5A5A5Au);
}

TEST_F(D3d8Resource, CubeFacesHaveTheirOwnStorage) {
  const uint32_t c = cube(32, 1, 21);
  EXPECT_EQ(res(c)->staging_bytes, 6u * 4096);
  EXPECT_EQ(call(c, kGetType), 5u);
  const uint32_t out = scratch(8);
  ASSERT_EQ(call(c, kLockRect, {2, 0, out, 0, 0}), kD3dOk);
  // A face is 32 * 32 * 4 = 4096 bytes, so face 2 starts at 8192.
  EXPECT_EQ(get32(out + 4), res(c)->staging + 8192);
  EXPECT_EQ(call(c, kLockRect, {6, 0, out, 0, 0}), kD3dErrInvalidCall);

  const uint32_t big = cube(64, 3, 21);
  const uint32_t face0 = scratch(8), face4 = scratch(8);
  ASSERT_EQ(call(big, kLockRect, {0, 1, face0, 0, 0}), kD3dOk);
  ASSERT_EQ(call(big, kLockRect, {4, 1, face4, 0, 0}), kD3dOk);
  // Faces are stored whole, each with all its levels. One is 16384 + 4096 + 1024 = 0x5400 bytes,
  // so the same level four faces on lies 4 * 0x5400 = 0x15000 further.
  EXPECT_EQ(get32(face4 + 4) - get32(face0 + 4), 0x15000u);
  EXPECT_EQ(get32(face4), 128u);
  const uint32_t surf_out = scratch(4);
  ASSERT_EQ(call(big, kGetSurfaceLevel, {4, 1, surf_out}), kD3dOk);  // GetCubeMapSurface
  const uint32_t s = get32(surf_out);
  const uint32_t locked = scratch(8);
  ASSERT_EQ(call(s, kSurfaceLockRect, {locked, rect(8, 4, 16, 12), 0}), kD3dOk);
  // The surface adds the rectangle to its own face and level: 4 rows of 128 bytes plus 8 pixels of
  // 4 bytes is 544.
  EXPECT_EQ(get32(locked + 4), get32(face4 + 4) + 544);
  // Level 1 is 32 wide, so a right edge of 64 is outside it although it would fit level 0.
  EXPECT_EQ(call(s, kSurfaceLockRect, {locked, rect(0, 0, 64, 8), 0}), kD3dErrInvalidCall);
  memset(at(get32(face4 + 4)), 0x33, 32 * 32 * 4);
  EXPECT_EQ(call(s, kSurfaceUnlockRect), kD3dOk);
  EXPECT_EQ(d3d8_texture_last_upload_level(d3d8_object_from_guest(big)), 1u);
  EXPECT_EQ(read_level(gpu_texture(big), 1, 32, 32, 4)[0], 0x33333333u);
  EXPECT_EQ(read_level(gpu_texture(big), 1, 32, 32, 3)[0], 0u) << "face 3 was not written";
}

TEST_F(D3d8Resource, BufferLocksStayInsideTheBuffer) {
  const uint32_t vb = buffer(false, 1000, 0x44);
  const uint32_t staging = res(vb)->staging;
  struct Case {
    uint32_t offset, size, hr, pointer;
  };
  // A size of 0 means up to the end of the buffer. The last case is there for its sum: 0xFFFFFF00
  // + 0x200 wraps to 0x100 in 32 bits, which would pass a plain end check.
  const Case cases[] = {
      {0, 0, kD3dOk, staging},
      {900, 0, kD3dOk, staging + 900},
      {900, 100, kD3dOk, staging + 900},
      {900, 200, kD3dErrInvalidCall, 0},
      {1001, 0, kD3dErrInvalidCall, 0},
      {0xFFFFFF00u, 0x200, kD3dErrInvalidCall, 0},
  };
  // The three accepted locks are not unlocked in between, so a buffer that is already locked can
  // be locked again.
  for (const Case& c : cases) {
    uint32_t bits = 0xA5A5A5A5;
    EXPECT_EQ(buffer_lock(vb, c.offset, c.size, 0, &bits), c.hr) << c.offset << "+" << c.size;
    EXPECT_EQ(bits, c.pointer) << c.offset << "+" << c.size;
  }
  EXPECT_TRUE(logged("d3d8: Lock(900, 200) is outside a 1000 byte buffer.")) << log_.text();
  const uint32_t desc = scratch(24);
  ASSERT_EQ(call(vb, kBufferGetDesc, {desc}), kD3dOk);
  // Type 6 is a vertex buffer. The length is at byte 16 and the vertex format at 20.
  EXPECT_EQ(get32(desc + 4), 6u);
  EXPECT_EQ(get32(desc + 16), 1000u);
  EXPECT_EQ(get32(desc + 20), 0x44u);
}

TEST_F(D3d8Resource, UnlockUploadsTheWholeBufferAndCountsRewrites) {
  const uint32_t vb = buffer(false, 64, 0x42);
  uint32_t bits = 0;
  uint32_t locks0 = 0, discards0 = 0;
  // Takes the two starting values that the expectations below subtract. Outputs that are not
  // wanted may be null.
  d3d8_buffer_lock_counts(&locks0, &discards0, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_EQ(buffer_lock(vb, 16, 8, 0x2000, &bits), kD3dOk);
  // Writes all 64 bytes through the staging copy although the lock covers only bytes 16 to 23, so
  // the read-back can tell a full upload from a partial one.
  for (uint32_t i = 0; i < 64; ++i) at(res(vb)->staging)[i] = uint8_t(i);
  ASSERT_EQ(call(vb, kUnlock), kD3dOk);
  const std::vector<uint8_t> bytes = read_buffer(res_get(res(vb)->gpu_buffer, 0, "test")->buffer, 0, 64);
  for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(bytes[i], i) << "the locked range does not narrow the upload";
  ASSERT_EQ(buffer_lock(vb, 0, 0, 0, &bits), kD3dOk);
  ASSERT_EQ(call(vb, kUnlock), kD3dOk);
  // Stands in for a draw that reads the buffer. The next lock then rewrites data the frame has
  // already used, which is what the logged warning is about.
  d3d8_resource_note_drawn(d3d8_object_from_guest(vb));
  ASSERT_EQ(buffer_lock(vb, 0, 0, 0x1000, &bits), kD3dOk);
  ASSERT_EQ(call(vb, kUnlock), kD3dOk);
  ASSERT_EQ(buffer_lock(vb, 0, 0, 0, &bits), kD3dOk);
  ASSERT_EQ(call(vb, kUnlock), kD3dOk);
  // A fifth unlock without a lock is refused and must not count, so unlocks stays at 4 and the
  // bytes at 4 * 64 = 256.
  EXPECT_EQ(call(vb, kUnlock), kD3dErrInvalidCall);
  uint32_t locks, discards, nooverwrite, unlocks, unlock_bytes, relocks, generations;
  d3d8_buffer_lock_counts(&locks, &discards, &nooverwrite, &unlocks, &unlock_bytes, &relocks, &generations);
  EXPECT_EQ(locks - locks0, 4u);
  EXPECT_EQ(discards - discards0, 1u);
  EXPECT_EQ(nooverwrite, 1u);
  EXPECT_EQ(unlocks, 4u);
  EXPECT_EQ(unlock_bytes, 256u);
  // Each lock after the buffer's first counts as a relock, so 4 locks give 3.
  EXPECT_EQ(relocks, 3u);
  EXPECT_EQ(generations, 2u);
  EXPECT_EQ(log_.count("a buffer this frame's draws ALREADY READ is being rewritten (64 bytes)"), 1) << log_.text();
}

TEST_F(D3d8Resource, IndexBuffersKnowTheirWidth) {
  const uint32_t i16 = buffer(true, 12, kD3dFmtIndex16), i32 = buffer(true, 12, kD3dFmtIndex32);
  EXPECT_EQ(d3d8_resource_index_is_32bit(d3d8_object_from_guest(i16)), 0);
  EXPECT_EQ(d3d8_resource_index_is_32bit(d3d8_object_from_guest(i32)), 1);
  const uint32_t desc = scratch(20);
  ASSERT_EQ(call(i32, kBufferGetDesc, {desc}), kD3dOk);
  EXPECT_EQ(get32(desc), kD3dFmtIndex32);
  // Type 7 is an index buffer.
  EXPECT_EQ(get32(desc + 4), 7u);
  const uint32_t out = scratch(4);
  EXPECT_EQ(call(dev_, kCreateIndexBuffer, {0, 0, 101, 1, out}), kD3dErrInvalidCall);
  EXPECT_TRUE(logged("a zero-length buffer was asked for.")) << log_.text();
}

TEST_F(D3d8Resource, TheLastReleaseFreesTheCopiesAndStrandsItsSurfaces) {
  const uint32_t t = texture(16, 16, 1, 21);
  const uint32_t staging = res(t)->staging;
  const uint32_t out = scratch(4);
  ASSERT_EQ(call(t, kGetSurfaceLevel, {0, out}), kD3dOk);
  const uint32_t s = get32(out);
  // The surface shares the texture's count, so this leaves the texture's own reference and the
  // next release is the last.
  EXPECT_EQ(call(s, kSurfaceRelease), 1u);
  EXPECT_EQ(call(t, kSurfaceRelease), 0u);
  // The record can still be looked up after the last release. Its staging address and GPU handle
  // have to be 0, so that later calls can tell that the texture is gone.
  EXPECT_EQ(res(t)->staging, 0u);
  EXPECT_EQ(res(t)->gpu_texture, 0u);
  EXPECT_FALSE(guest_heap_addr_is_live(staging));
  // The guest still holds the surface's address. Using it has to be refused with a message, not
  // reach the freed staging memory.
  const uint32_t locked = scratch(8);
  EXPECT_EQ(call(s, kSurfaceLockRect, {locked, 0, 0}), kD3dErrInvalidCall);
  EXPECT_TRUE(logged("LockRect on level 0 of a texture that has already been destroyed.")) << log_.text();
  uint32_t pitch = 0, bits = 0;
  EXPECT_EQ(lock(t, 0, 0, &pitch, &bits), kD3dErrInvalidCall) << "the texture itself is refused after its release";
  d3d8_resource_report();
  // The report counts textures made over the run, so the destroyed one is still in it.
  EXPECT_TRUE(logged("d3d8 resources: 1 texture(s), 0 cube texture(s), 0 vertex buffer(s), 0 index buffer(s)"))
      << log_.text();
}

// The setting is changed only while no device is up (the driver's threads read the
// environment), so each value gets a device of its own; a fresh device hands out the same
// texture handles, which the value naming texture a's handle relies on.
TEST_F(D3d8Resource, TextureLevelsNamesTheUploadsOfTheTexturesItSelects) {
  uint32_t first_a = 0;
  struct Case {
    const char* value;  // null: texture a's handle
    bool logs_a, logs_b;
  };
  // The order matters: the first case learns texture a's handle, and the second builds its value
  // from it.
  const Case cases[] = {{"*", true, true}, {nullptr, true, false}, {"0", false, false}, {"", false, false}};
  for (const Case& c : cases) {
    char hex[16];
    snprintf(hex, sizeof hex, "0x%x", first_a);
    // The fixture's own TearDown and SetUp are called by hand to get a window with no device, in
    // which the variable may change.
    TearDown();
    setenv("VD_TEXTURE_LEVELS", c.value ? c.value : hex, 1);
    SetUp();
    const uint32_t a = texture(4, 4, 1, 21), b = texture(4, 4, 1, 21);
    // Both handles are read before the uploads because the expected log lines are built from them.
    // The setting takes the handle in hex here, while the log prints it in decimal.
    const uint32_t ha = res(a)->gpu_texture, hb = res(b)->gpu_texture;
    if (!first_a) first_a = ha;
    ASSERT_EQ(ha, first_a) << "a fresh device gave the first texture another handle";
    log_.clear();
    for (uint32_t t : {a, b}) {
      uint32_t pitch = 0, bits = 0;
      ASSERT_EQ(lock(t, 0, 0, &pitch, &bits), kD3dOk);
      ASSERT_EQ(call(t, kUnlockRect, {0}), kD3dOk);
    }
    char line_a[96], line_b[96];
    snprintf(line_a, sizeof line_a, "d3d8: texture %u uploaded face 0 level 0 of 1 (4x4, 64 bytes)", ha);
    snprintf(line_b, sizeof line_b, "d3d8: texture %u uploaded face 0 level 0 of 1 (4x4, 64 bytes)", hb);
    EXPECT_EQ(logged(line_a), c.logs_a) << "VD_TEXTURE_LEVELS=" << (c.value ? c.value : hex);
    EXPECT_EQ(logged(line_b), c.logs_b) << "VD_TEXTURE_LEVELS=" << (c.value ? c.value : hex);
  }
  // Removes the variable while no device is up, then starts one again so that the TearDown run
  // after the test has a device to take down.
  TearDown();
  unsetenv("VD_TEXTURE_LEVELS");
  SetUp();
}

// Buffer lengths no guest heap and no GPU heap can hold are refused with 0 written, without
// asking the driver for more memory than its heap has (the fixture fails on any validation
// error).
TEST_F(D3d8Resource, HugeBuffersAreRefused) {
  for (uint32_t length : {0xFFFFFFFFu, 0xFFFFFFF0u, 0xC0000000u, 0x80000001u})
    for (bool index : {false, true}) {
      const uint32_t out = scratch(4);
      d3d8_put32(out, 0xDEADBEEF);
      // Both kinds are tried with a valid format, 101 for 16-bit indices and 0x44 for vertices, so
      // only the length can cause the refusal.
      EXPECT_EQ(call(dev_, index ? kCreateIndexBuffer : kCreateVertexBuffer, {length, 0, index ? 101u : 0x44u, 1, out}),
                kD3dErrInvalidCall)
          << std::hex << length << (index ? " index" : " vertex");
      EXPECT_EQ(get32(out), 0u);
    }
  d3d8_resource_report();
  EXPECT_TRUE(logged("0 vertex buffer(s), 0 index buffer(s)")) << log_.text();
}
