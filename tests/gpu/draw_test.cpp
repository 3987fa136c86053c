// Draw execution on headless frames: vertex counts, the refusals, placeholders and cube
// binding, the combiner argument packing, the index range check (also for index buffers
// that do not start their chunk), bind de-duplication, the counters, the report, the
// release of a draw's own buffer and the matrix product.
#include "draw_test_support.h"
#include "gpu/timing.h"
#include "tarsel/cvar.h"

namespace vd::gpu::test {
namespace {

// Builds GpuDraw records by hand, submits them inside headless frames and judges each result by
// gpu_draw()'s return value, the pixels read back, the counters and the captured log. The fixture
// resets the draw path before and after each test, so counts start from zero. A test creates its
// buffers and textures first, opens a frame, draws, closes the frame and then reads pixels as row
// * width + column, with row 0 at the top. The matrix tests at the end need no device and check
// gpu_matrix_multiply() against a plain triple loop.
constexpr uint32_t kRed = 0xFFFF0000, kGreen = 0xFF00FF00;

using RendererDraw = DrawTest;

TEST_F(RendererDraw, AStripOfOneDrawsThreeVertices) {
  start(16, 16);
  // Four vertices of a quad as a strip: one primitive covers only the lower-left triangle.
  const ColorVert v[4] = {{-1, -1, 0.5f, kGreen}, {1, -1, 0.5f, kGreen}, {-1, 1, 0.5f, kGreen}, {1, 1, 0.5f, kGreen}};
  const uint32_t vb = vertex_buffer(std::vector<ColorVert>(v, v + 4));
  auto px = frame([&] {
    GpuDraw d = blank_draw(vb, sizeof(ColorVert), 1);
    d.primitive = kGpuTriangleStrip;
    // The colour follows three 4-byte floats, so it starts at byte 12 of a ColorVert.
    d.diffuse_offset = 12;
    EXPECT_EQ(gpu_draw(&d), 1) << log_.text();
  });
  // Row 14, column 1 has its centre at (-0.81, -0.81) in device coordinates, inside the triangle
  // (-1,-1), (1,-1), (-1,1). The pixel checked next is centred at (0.81, 0.81), on the far side of
  // the diagonal.
  EXPECT_EQ(px[14 * 16 + 1], kGreen);  // bottom left
  EXPECT_EQ(px[1 * 16 + 14], kOpaqueBlack);  // top right: the second triangle was not drawn
  EXPECT_EQ(drawn(), 1u);
}

TEST_F(RendererDraw, RefusalsAreLoggedAndCounted) {
  start(8, 8);
  const uint32_t vb = vertex_buffer(full_quad(ColorVert{0, 0, 0, kRed}));
  const uint32_t tex = gpu_texture_create(1, 1, kGpuFormatBGRA8, 1);
  const uint32_t cube = gpu_texture_create_cube(1, kGpuFormatBGRA8, 1);
  struct Case {
    const char* name;
    // A plain function pointer accepts only lambdas that capture nothing, so the two handles are
    // passed in as arguments.
    void (*edit)(GpuDraw&, uint32_t tex, uint32_t cube);
    const char* line;
    bool warn = false;  // a state this backend does not have, rather than a wrong one
  } cases[] = {
      {"list of 0", [](GpuDraw& d, uint32_t, uint32_t) { d.primitive_count = 0; },
       "gpu: draw REFUSED -- a primitive type this backend does not have"},
      {"point list", [](GpuDraw& d, uint32_t, uint32_t) { d.primitive = 4; },
       "gpu: draw REFUSED -- a primitive type this backend does not have"},
      {"stride 0", [](GpuDraw& d, uint32_t, uint32_t) { d.stride = 0; }, "gpu: draw REFUSED -- a vertex stride of zero"},
      {"no position", [](GpuDraw& d, uint32_t, uint32_t) { d.position_offset = -1; },
       "gpu: draw REFUSED -- no position in the vertex format"},
      {"never created", [](GpuDraw& d, uint32_t, uint32_t) { d.vertex_buffer = 999; },
       "gpu: draw given handle 999, which was never created."},
      {"texture as vertices", [](GpuDraw& d, uint32_t t, uint32_t) { d.vertex_buffer = t; }, "which is a texture."},
      {"buffer as texture", [](GpuDraw& d, uint32_t, uint32_t) { d.texture_op = 1, d.texture0 = d.vertex_buffer; },
       "which is a buffer."},
      {"blend 11", [](GpuDraw& d, uint32_t, uint32_t) { d.blend = 1, d.src_blend = 11, d.dest_blend = 2; },
       "gpu: draw REFUSED -- a blend factor this backend does not have", true},
      {"stage 1 cube", [](GpuDraw& d, uint32_t, uint32_t c) { d.stage1_color_op = 1, d.texture1 = c; },
       "gpu: draw REFUSED -- texture stage 1 binds a cube; only 2D is evidenced", true},
  };
  // One frame stays open for the whole table, so no case can be refused merely because no frame is
  // open.
  ASSERT_EQ(gpu_frame_begin(), 1);
  uint64_t expected_refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    // Each case starts from a fresh valid record and spoils one aspect of it, so the expected
    // message can only come from that edit.
    GpuDraw d = blank_draw(vb, sizeof(ColorVert), 2);
    c.edit(d, tex, cube);
    EXPECT_EQ(gpu_draw(&d), 0);
    EXPECT_EQ(refused(), ++expected_refused);
    EXPECT_EQ(log_.count(c.line), 1) << log_.text();
    // Exactly one line at the expected severity: a second message, or an error where a warning is
    // due, fails the case.
    EXPECT_EQ(log_.count(c.warn ? "[vd:warn] " : "[vd:error] "), 1) << log_.text();
  }
  gpu_frame_end();
  EXPECT_EQ(drawn(), 0u);
  // The record is unedited and would be drawable, which leaves the closed frame as the only reason
  // to refuse it.
  GpuDraw d = blank_draw(vb, sizeof(ColorVert), 2);
  EXPECT_EQ(gpu_draw(&d), 0);  // between frames
  EXPECT_EQ(log_.count("gpu: draw REFUSED -- no frame is open"), 1);
}

TEST_F(RendererDraw, AStaleStageZeroHandleWithOpZeroIsIgnored) {
  start(8, 8);
  // Without a texture of its own a textured stage samples the white placeholder.
  auto px = frame([&] {
    // White times diffuse leaves the diffuse colour unchanged, so any other placeholder colour
    // would show up as a value different from 0xFF336699.
    GpuDraw d = color_quad(0xFF336699);
    d.texture_op = 1;  // texture x diffuse
    EXPECT_EQ(gpu_draw(&d), 1);
  });
  EXPECT_EQ(px[4 * 8 + 4], 0xFF336699u);
  EXPECT_NE(gpu_draw_white_texture(), 0u);
  EXPECT_NE(gpu_draw_white_cube(), 0u);

  GpuDraw d = color_quad(kGreen);
  const uint32_t stale = gpu_texture_create(1, 1, kGpuFormatBGRA8, 1);
  gpu_texture_destroy(stale);
  px = frame([&] {
    // The handle is non-zero but destroyed. With operation 0 the draw must succeed without looking
    // it up; with operation 1 the same record must be refused.
    d.texture0 = stale;
    d.texture_op = 0;
    EXPECT_EQ(gpu_draw(&d), 1) << log_.text();
    d.texture_op = 1;  // the same handle, now looked at
    EXPECT_EQ(gpu_draw(&d), 0);
  });
  // Green comes from the first draw of the frame; the refused second one left the target alone.
  EXPECT_EQ(px[4 * 8 + 4], kGreen);
  // A count of one also proves that the draw with operation 0 did not complain about the handle.
  EXPECT_EQ(log_.count("which has been destroyed"), 1);
}

TEST_F(RendererDraw, ACubeWithTexgenBindsAtTexcube) {
  start(8, 8);
  const uint32_t faces[6] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFF00, 0xFFFF00FF, 0xFF00FFFF};
  const uint32_t cube = gpu_texture_create_cube(1, kGpuFormatBGRA8, 1);
  // Each face is a single texel with its own colour, so the pixel tells which face was sampled.
  // Faces run +X, -X, +Y, -Y, +Z, -Z: normal (0,0,-1) must give faces[5] and (0,1,0) must give
  // faces[2].
  for (uint32_t f = 0; f < 6; ++f) ASSERT_EQ(gpu_texture_upload_face(cube, f, 0, &faces[f], 4), 1);
  struct Case {
    float nx, ny, nz;
    uint32_t expect;
  } cases[] = {{1, 0, 0, faces[0]}, {0, 0, -1, faces[5]}, {0, 1, 0, faces[2]}};
  for (const Case& c : cases) {
    const uint32_t vb = vertex_buffer(full_quad(LitVert{0, 0, 0, c.nx, c.ny, c.nz, 0xFFFFFFFF, 0, 0}));
    auto px = frame([&] {
      GpuDraw d = blank_draw(vb, sizeof(LitVert), 2);
      // The normal follows the 12-byte position in LitVert. With identity matrices the
      // camera-space normal equals this vertex normal, so the case's direction reaches the cube
      // lookup as it is.
      d.normal_offset = 12;
      d.texture0 = cube;
      d.texture_op = 2;  // the texel
      d.texgen = 2;      // camera-space normal
      d.point = 1;
      d.min_filter = 1;
      EXPECT_EQ(gpu_draw(&d), 1) << log_.text();
      EXPECT_EQ(gpu_draw_last_pixel_state()->is_cube, 1u);
    });
    EXPECT_EQ(px[4 * 8 + 4], c.expect) << c.nx << "," << c.ny << "," << c.nz;
    gpu_buffer_destroy(vb);
  }
  // Without a generator there is no direction: refused, logged once per texture.
  const uint32_t vb = vertex_buffer(full_quad(LitVert{0, 0, 0, 1, 0, 0, 0xFFFFFFFF, 0, 0}));
  ASSERT_EQ(gpu_frame_begin(), 1);
  GpuDraw d = blank_draw(vb, sizeof(LitVert), 2);
  d.texture0 = cube;
  d.texture_op = 2;
  EXPECT_EQ(gpu_draw(&d), 0);
  EXPECT_EQ(gpu_draw(&d), 0);
  gpu_frame_end();
  // Both refusals are counted below, but the message for this texture appears just once.
  EXPECT_EQ(log_.count("gpu: a CUBE texture (handle"), 1);
  EXPECT_EQ(refused(), 2u);
}

TEST_F(RendererDraw, CombinerArgumentsPackWithTheirDefaults) {
  start(4, 4);
  struct Case {
    int32_t arg1, arg2, s1arg1, s1arg2;
    int32_t packed1, packed2, s1packed1, s1packed2;
  } cases[] = {
      {0, 5, 0, 5, 1, 0, 1, 3},
      {2, 4, 2, 4, 1, 3, 1, 3},
      {1, 3, 4, 1, 0, 2, 3, 0},
  };
  const uint32_t tex = gpu_texture_create(1, 1, kGpuFormatBGRA8, 1);
  const uint32_t white = 0xFFFFFFFF;
  ASSERT_EQ(gpu_texture_upload(tex, 0, &white, 4), 1);
  uint32_t vb = 0;
  GpuDraw base = color_quad(kRed, &vb);
  ASSERT_EQ(gpu_frame_begin(), 1);
  for (const Case& c : cases) {
    GpuDraw d = base;
    d.texture_op = 1;
    // Colour and alpha get the same input, so one packed value per slot serves both checks.
    d.color_arg1 = d.alpha_arg1 = c.arg1;
    d.color_arg2 = d.alpha_arg2 = c.arg2;
    d.texture1 = tex;
    d.stage1_color_op = 1;
    d.stage1_color_arg1 = d.stage1_alpha_arg1 = c.s1arg1;
    d.stage1_color_arg2 = d.stage1_alpha_arg2 = c.s1arg2;
    ASSERT_EQ(gpu_draw(&d), 1) << log_.text();
    const PixelState* p = gpu_draw_last_pixel_state();
    EXPECT_EQ(p->color_arg1, c.packed1);
    EXPECT_EQ(p->color_arg2, c.packed2);
    EXPECT_EQ(p->alpha_arg1, c.packed1);
    EXPECT_EQ(p->alpha_arg2, c.packed2);
    EXPECT_EQ(p->stage1_color_arg1, c.s1packed1);
    EXPECT_EQ(p->stage1_color_arg2, c.s1packed2);
    EXPECT_EQ(p->stage1_alpha_arg1, c.s1packed1);
    EXPECT_EQ(p->stage1_alpha_arg2, c.s1packed2);
    EXPECT_EQ(p->alpha_op, 1u);  // alpha operation 0 takes the colour operation
    EXPECT_EQ(p->stage1_enabled, 1u);
    EXPECT_EQ(p->stage1_alpha_op, 1u);
    EXPECT_EQ(p->shadow.shadow_enabled, 0u);
  }
  gpu_frame_end();
}

// 16-bit indices from 10, six of them, need 32 bytes: drawn from 32, refused from 30, also
// when the buffer's region is not the first of its chunk.
TEST_F(RendererDraw, IndexRangeIsTheDrawsOwnAgainstTheBuffersSize) {
  start(8, 8);
  const uint32_t vb = vertex_buffer(full_quad(ColorVert{0, 0, 0, kGreen}));
  uint16_t indices[16] = {};
  // Slots 10 to 15 hold vertices 0 to 5 and the first ten stay zero. A draw that ignored
  // first_index would get six zeros, two triangles without area, and the pixel check would fail.
  for (int i = 0; i < 6; ++i) indices[10 + i] = uint16_t(i);
  struct Case {
    uint32_t bytes;
    bool shifted;  // another index buffer takes the chunk's first region
    int drawn;
  } cases[] = {{32, false, 1}, {30, false, 0}, {32, true, 1}, {30, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + (c.shifted ? " shifted" : ""));
    // A new device and reset counters for each case: index buffers of earlier cases cannot occupy
    // the chunk, and the refusal count can only be 0 or 1.
    gpu_device_destroy();
    gpu_draw_reset_for_test();
    start(8, 8);
    const uint32_t vbuf = vertex_buffer(full_quad(ColorVert{0, 0, 0, kGreen}));
    uint32_t first = 0;
    if (c.shifted) first = gpu_buffer_create(kGpuBufferIndex, 64);
    const uint32_t ib = gpu_buffer_create(kGpuBufferIndex, c.bytes);
    ASSERT_NE(ib, 0u);
    // With 30 bytes only fifteen indices are uploaded, so the sixth one of the draw, at bytes 30
    // and 31, is outside the buffer.
    ASSERT_EQ(gpu_buffer_upload(ib, 0, indices, c.bytes), 1);
    if (c.shifted) {
      ASSERT_NE(first, 0u);
      // Confirms the set-up: at offset 0 the shifted cases would only repeat the unshifted ones.
      ASSERT_NE(res_get(ib, 0, "test")->index.region.offset, 0u);
    }
    log_.clear();
    auto px = frame([&] {
      GpuDraw d = blank_draw(vbuf, sizeof(ColorVert), 2);
      d.diffuse_offset = 12;
      d.index_buffer = ib;
      d.first_index = 10;
      EXPECT_EQ(gpu_draw(&d), c.drawn) << log_.text();
    });
    EXPECT_EQ(px[4 * 8 + 4], c.drawn ? kGreen : kOpaqueBlack);
    EXPECT_EQ(gpu_draw_refused_index_range(), c.drawn ? 0u : 1u);
    if (!c.drawn) {
      EXPECT_EQ(log_.count("6 index/indices of 2 byte(s) from index 10 needs 32 byte(s); the buffer is 30."), 1)
          << log_.text();
    }
  }
  (void)vb;
}

TEST_F(RendererDraw, IndexRangeRefusalsAreLoggedFourTimes) {
  start(8, 8);
  const uint32_t vb = vertex_buffer(full_quad(ColorVert{0, 0, 0, kGreen}));
  // Eight bytes hold four 16-bit indices, while two triangles need six, or 12 bytes, so each draw
  // below runs past the end.
  const uint32_t ib = gpu_buffer_create(kGpuBufferIndex, 8);
  ASSERT_EQ(gpu_frame_begin(), 1);
  GpuDraw d = blank_draw(vb, sizeof(ColorVert), 2);
  d.index_buffer = ib;
  for (int i = 0; i < 6; ++i) EXPECT_EQ(gpu_draw(&d), 0);
  gpu_frame_end();
  // Logging stops after four refusals with a single closing note, but the counter goes on to six.
  EXPECT_EQ(log_.count("the index range runs off the end of the bound index buffer"), 4);
  EXPECT_EQ(log_.count("(further ones are counted only)"), 1);
  EXPECT_EQ(gpu_draw_refused_index_range(), 6u);
  log_.clear();
  gpu_draw_report();
  EXPECT_EQ(log_.count("        6 of those ran off the end of their index buffer"), 1) << log_.text();
  EXPECT_EQ(log_.count("NOTHING was drawn"), 1);
}

TEST_F(RendererDraw, AVertexBufferIsBoundOnceUnlessUploadedBetween) {
  start(8, 8);
  uint32_t vb = 0;
  GpuDraw d = color_quad(kGreen, &vb);
  const std::vector<ColorVert> quad = full_quad(ColorVert{0, 0, 0, kRed});
  ASSERT_EQ(gpu_frame_begin(), 1);
  ASSERT_EQ(gpu_draw(&d), 1);
  // Taken after the first draw, so the test relies only on the change in the counter and not on
  // its starting value.
  const uint32_t saved = g_binds.saved_vertex;
  ASSERT_EQ(gpu_draw(&d), 1);
  EXPECT_EQ(g_binds.saved_vertex, saved + 1);
  // The same buffer is refilled with red while the frame is open. A bind check that compared the
  // buffer alone would see no change and skip the rebind.
  ASSERT_EQ(gpu_buffer_upload(vb, 0, quad.data(), uint32_t(quad.size() * sizeof(ColorVert))), 1);
  ASSERT_EQ(gpu_draw(&d), 1);
  EXPECT_EQ(g_binds.saved_vertex, saved + 1);  // bound again after the upload
  gpu_frame_end();
  EXPECT_EQ(read_headless()[4 * 8 + 4], kRed);  // the draw after the upload sees the new bytes
}

// A draw adds its host time to the draw share only while the host timer is armed, and
// adds nothing when it is not.
TEST_F(RendererDraw, ADrawIsTimedOnlyWhileTheHostTimerIsArmed) {
  start(8, 8);
  GpuDraw d = color_quad(kGreen, nullptr);
  // Off, on, off: the last round shows that disarming works after the timer has been running.
  for (const char* armed : {"0", "1", "0"}) {
    SCOPED_TRACE(armed);
    tarsel::cvar::set_arg("gpu.host_timing", armed);
    gpu_host_timer_forget();
    // Read after gpu_host_timer_forget(), so the comparison covers this round's eight draws alone.
    const uint64_t before = gpu_host_timer_totals().draw;
    frame([&] {
      for (int i = 0; i < 8; ++i) ASSERT_EQ(gpu_draw(&d), 1) << log_.text();
    });
    if (armed[0] == '1') EXPECT_GT(gpu_host_timer_totals().draw, before);
    else EXPECT_EQ(gpu_host_timer_totals().draw, before);
  }
  // Leaves the timer disarmed for whichever test runs next.
  tarsel::cvar::set_arg("gpu.host_timing", "0");
  gpu_host_timer_forget();
}

TEST_F(RendererDraw, CountsReportAndProgrammableFrames) {
  start(8, 8);
  uint32_t vb = 0;
  GpuDraw d = color_quad(kGreen, &vb);
  frame([&] { EXPECT_EQ(gpu_draw(&d), 1); });
  EXPECT_EQ(gpu_frame_had_programmable(), 0);
  frame([&] {
    GpuDraw p = d;
    p.programmable = 1;  // host-executed shader vertices would be clip-space already
    EXPECT_EQ(gpu_draw(&p), 1) << log_.text();
  });
  EXPECT_EQ(gpu_frame_had_programmable(), 1);
  // An empty frame is enough to drop the flag, which describes one frame, whereas the draw counter
  // keeps adding up across all three.
  frame([] {});
  EXPECT_EQ(gpu_frame_had_programmable(), 0);
  EXPECT_EQ(drawn(), 2u);
  log_.clear();
  gpu_draw_report();
  // The programmable draw reads four-float positions and colours: a pipeline of its own.
  EXPECT_EQ(log_.count("  gpu: 2 draw(s) submitted, 0 refused, 2 pipeline(s) built (2 still cached"), 1) << log_.text();
  EXPECT_EQ(log_.count("upload(s) using"), 1);
  gpu_draw_diagnostic_disable_depth(1);
  EXPECT_EQ(log_.count("gpu: DEBUG depth comparison is disabled."), 1);
}

TEST_F(RendererDraw, ReleaseDestroysOnlyAnOwnedBuffer) {
  start(4, 4);
  struct Case {
    uint32_t owns;
    bool alive_after;
  } cases[] = {{1, false}, {0, true}};
  for (const Case& c : cases) {
    const uint32_t vb = gpu_buffer_create(kGpuBufferVertex, 40 * 3);
    GpuDraw d = blank_draw(vb, 40, 1);
    d.owns_vertex_buffer = c.owns;
    // The record loses its handle and its ownership mark in both cases; only the buffer's fate
    // depends on owns. The local vb keeps the handle so that it can still be queried afterwards.
    d3d8_release_draw(&d);
    EXPECT_EQ(d.vertex_buffer, 0u);
    EXPECT_EQ(d.owns_vertex_buffer, 0u);
    // A serial of zero is how the test recognises a destroyed buffer.
    EXPECT_EQ(gpu_buffer_serial(vb) != 0, c.alive_after);
  }
}

TEST_F(RendererDraw, ShutdownForgetsThePlaceholders) {
  start(4, 4);
  GpuDraw d = color_quad(kGreen);
  frame([&] { EXPECT_EQ(gpu_draw(&d), 1); });
  // The quad has no texture of its own, yet drawing it is enough to bring the placeholder into
  // being.
  EXPECT_NE(gpu_draw_white_texture(), 0u);
  gpu_device_destroy();
  EXPECT_EQ(gpu_draw_white_texture(), 0u);
  EXPECT_EQ(gpu_pipelines_cached(), 0);
  start(4, 4);  // a new device makes them again
  // Builds a new quad because the buffer in d was created on the device that has just been
  // destroyed.
  GpuDraw again = color_quad(kRed);
  auto px = frame([&] { EXPECT_EQ(gpu_draw(&again), 1) << log_.text(); });
  EXPECT_EQ(px[5], kRed);
}

// Each element is the sum from 0 in the order k = 0..3, to the bit: values whose rounding
// depends on that order, and a negative zero (0 + -0 is +0).
TEST(RendererDrawMatrix, ProductRoundsAsTheElementBySum) {
  float a[16], b[16];
  // A fixed seed gives the same operands on every run, so a failing round and element can be
  // reproduced.
  uint32_t x = 12345;
  auto next = [&x] {
    x = x * 1103515245u + 12345u;
    // The shift leaves 24 bits, and subtracting 2^23 centres them around zero. A float holds such
    // integers exactly and dividing by 2^13 is exact too, so operands lie from -1024 to just under
    // 1024 and rounding starts only in the products and sums.
    return float(int32_t(x >> 8) - (1 << 23)) / float(1 << 13);
  };
  for (int round = 0; round < 64; ++round) {
    for (int i = 0; i < 16; ++i) a[i] = next(), b[i] = next();
    // Element 0 then adds up zeros only, beginning with -0 * 1 = -0. Starting from +0, the sum
    // must stay +0.
    if (round == 0) a[0] = -0.0f, b[0] = 1.0f, a[1] = a[2] = a[3] = 0.0f;
    float out[16];
    gpu_matrix_multiply(a, b, out);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        float s = 0;
        for (int k = 0; k < 4; ++k) s += a[i * 4 + k] * b[k * 4 + j];
        uint32_t want, got;
        // Compares bit patterns, because == treats -0 and +0 as equal and would hide a wrong sign.
        std::memcpy(&want, &s, 4);
        std::memcpy(&got, &out[i * 4 + j], 4);
        ASSERT_EQ(got, want) << "round " << round << " element " << i << "," << j;
      }
  }
}

TEST(RendererDrawMatrix, ProductMayAliasEitherOperand) {
  const float a[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const float b[16] = {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 1, 2, 3, 1};
  float expect[16];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      float s = 0;
      for (int k = 0; k < 4; ++k) s += a[i * 4 + k] * b[k * 4 + j];
      expect[i * 4 + j] = s;
    }
  float out[16], left[16], right[16];
  // Each aliased call overwrites one operand, so it works on a copy and leaves a and b intact for
  // the others.
  std::memcpy(left, a, sizeof a);
  std::memcpy(right, b, sizeof b);
  gpu_matrix_multiply(a, b, out);
  gpu_matrix_multiply(left, b, left);
  // Writing results straight into right would spoil later rows. Element 0 is 1*2 + 4*1 = 6; if
  // that replaced b[0], element 4 would become 5*6 + 8*1 = 38 instead of 5*2 + 8*1 = 18.
  gpu_matrix_multiply(a, right, right);
  for (int i = 0; i < 16; ++i) {
    // All operands are small integers, so the products and sums are exact in float and plain
    // equality is enough.
    EXPECT_EQ(out[i], expect[i]) << i;
    EXPECT_EQ(left[i], expect[i]) << i;
    EXPECT_EQ(right[i], expect[i]) << i;
  }
  EXPECT_EQ(out[12], 13 * 2 + 16 * 1);  // translation row: a point times the matrix
}

}  // namespace
}  // namespace vd::gpu::test
