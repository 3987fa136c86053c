// The fixed fragment program's shadow receiver, driven by a shadow sample this test hands
// to the draw path in place of the shadow maps: a map of depth 0 darkens by the darkness, the
// neutral binding leaves the fragment lit, a fragment at the edge of its tile is lit, and a
// draw after a receiver carries no shadow block.
#include <algorithm>

#include "draw_test_support.h"
#include "gpu/depth_binding.h"

namespace {
bool g_receive = false;
vd::gpu::GpuShadowSample g_sample;
vd::gpu::GpuLayerTextureSamplerBinding g_map{};
}  // namespace

// The draw path's shadow entry points, replaced for this executable.
int gpu_shadow_sample(const vd::gpu::GpuDraw*, vd::gpu::GpuShadowSample* out) {
  std::memset(out, 0, sizeof *out);
  if (!g_receive) return 0;
  *out = g_sample;
  return 1;
}

void gpu_shadow_binding(vd::gpu::GpuLayerTextureSamplerBinding* out, int receives) {
  *out = receives && g_map.texture ? g_map : vd::gpu::gpu_depth_binding_get();
}

namespace vd::gpu::test {
namespace {

class RendererShaderReceiver : public DrawTest {
 protected:
  void TearDown() override {
    if (g_gpu) {
      if (g_map.sampler) gpu_layer_release_sampler(g_gpu, g_map.sampler);
      if (g_map.texture) gpu_layer_release_texture(g_gpu, g_map.texture);
    }
    g_map = {};
    g_receive = false;
    DrawTest::TearDown();
  }
  // A 2x2 depth map cleared to 0 with a less-or-equal comparison sampler.
  void make_zero_map() {
    GpuLayerTextureCreateInfo info;
    info.format = gpu_sampleable_depth_format(g_gpu);
    info.usage = kGpuLayerTextureUsageSampler | kGpuLayerTextureUsageDepthStencilTarget;
    info.width = info.height = 2;
    g_map.texture = gpu_layer_create_texture(g_gpu, &info);
    ASSERT_NE(g_map.texture, nullptr) << gpu_layer_get_error();
    GpuLayerCommandBuffer* cmd = gpu_layer_acquire_command_buffer(g_gpu);
    GpuLayerDepthStencilTargetInfo depth;
    depth.texture = g_map.texture;
    depth.clear_depth = 0.0f;
    depth.load_op = GpuLayerLoadOp::Clear;
    gpu_layer_end_render_pass(gpu_layer_begin_render_pass(cmd, nullptr, 0, &depth));
    ASSERT_TRUE(gpu_layer_submit_command_buffer(cmd));
    GpuLayerSamplerCreateInfo s;
    s.address_mode_u = s.address_mode_v = s.address_mode_w = GpuLayerAddressMode::ClampToEdge;
    s.compare_op = GpuLayerCompareOp::LessOrEqual;
    s.enable_compare = true;
    g_map.sampler = gpu_layer_create_sampler(g_gpu, &s);
    ASSERT_NE(g_map.sampler, nullptr);
  }
};

// The receiver's world position is its vertex position (identity world), at depth 0.5 in
// cascade 0, which maps the world straight onto its tile.
TEST_F(RendererShaderReceiver, DarknessFollowsTheMap) {
  start(8, 8);
  make_zero_map();
  std::memset(&g_sample, 0, sizeof g_sample);
  g_sample.enabled = 1;
  std::memcpy(g_sample.shadow_unproject, kIdentity, sizeof kIdentity);
  GpuShadowBlock& b = g_sample.block;
  b.shadow_enabled = 1;
  b.shadow_darkness = 0.5f;
  b.shadow_depth_plane[2] = 1;  // depth = world z
  b.shadow_light[2] = 1;
  b.shadow_light[3] = 0.01f;
  for (int c = 0; c < 4; ++c) {
    b.shadow_step[c] = 0.001f;
    b.shadow_cascade[c][0] = 10.0f * float(c + 1);  // split
    b.shadow_cascade[c][1] = 9.0f * float(c + 1);   // blend band starts beyond the receiver
    std::memcpy(b.shadow_vp[c], kIdentity, sizeof kIdentity);
  }
  struct Case {
    const char* name;
    bool receive, zero_map, at_tile_edge;
    uint32_t expect;
  } cases[] = {
      {"not a receiver", false, true, false, 0xFF00FF00},
      {"depth 0 map: darkened by half", true, true, false, 0xFF008000},
      {"neutral map: lit", true, false, false, 0xFF00FF00},
      {"at the tile's edge: lit", true, true, true, 0xFF00FF00},
      // The block of the receivers before must not stay behind in the next draw's.
      {"not a receiver after receivers", false, true, false, 0xFF00FF00},
  };
  GpuLayerTextureSamplerBinding zero = g_map;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_receive = c.receive;
    g_map = c.zero_map ? zero : GpuLayerTextureSamplerBinding{};
    b.shadow_vp[0][0] = c.at_tile_edge ? 0.0f : 1.0f;  // x collapses onto -1: u = 0
    b.shadow_vp[0][12] = c.at_tile_edge ? -1.0f : 0.0f;
    GpuDraw d = color_quad(0xFF00FF00);
    auto px = frame([&] { EXPECT_EQ(gpu_draw(&d), 1) << log_.text(); });
    EXPECT_LE(channel_distance(px[4 * 8 + 4], c.expect), 1) << std::hex << px[36];
    if (!c.receive) {
      const uint8_t* block = reinterpret_cast<const uint8_t*>(&gpu_draw_last_pixel_state()->shadow);
      EXPECT_EQ(std::count(block, block + sizeof(GpuShadowBlock), 0), ptrdiff_t(sizeof(GpuShadowBlock)));
    }
    gpu_buffer_destroy(d.vertex_buffer);
  }
  g_map = zero;
}

}  // namespace
}  // namespace vd::gpu::test
