// Host CPU time per draw of the Direct3D 8 draw road on lavapipe, against a bare loop making
// the GPU-layer calls the renderer makes for the same frame. The draws are made as the game
// makes them: a guest x86 loop in guest memory, run by the recompiler, calling the device
// through its vtable. Only the recording thread's CPU time is measured.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdio>

#include "config/settings.h"
#include "gpu/draw.h"
#include "gpu/draw_record.h"
#include "gpu/pipeline.h"
#include "gpu/shadow.h"
#include "gpu/upload.h"
#include "guest/engine_glue.h"
#include "guest/guest_call.h"
#include "guest/overrides.h"
#include "tests/d3d8/d3d8_test_support.h"

using namespace d3d8test;

namespace {

constexpr int kSetTransform = 37, kSetLight = 44, kLightEnable = 46, kSetRenderState = 50, kSetTexture = 61,
              kDrawIndexedPrimitive = 71, kDrawPrimitiveUP = 72, kSetVertexShader = 76, kSetStreamSource = 83,
              kSetIndices = 85, kBeginScene = 34, kEndScene = 35, kClear = 36, kPresent = 15, kCreateTexture = 20,
              kCreateVertexBuffer = 23, kCreateIndexBuffer = 24, kLock = 11, kUnlock = 12, kLockRect = 16,
              kUnlockRect = 17;
constexpr uint32_t kFvf = 0x152;  // XYZ | NORMAL | DIFFUSE | TEX1
constexpr uint32_t kStride = 36;
constexpr int kDrawsPerFrame = 3000, kFrames = 20, kWarmup = 3, kBuffers = 64, kTextures = 8;
constexpr uint32_t kCode = 0x00400000, kStack = 0x00500000, kStackSize = 0x10000;

struct Vertex {
  float x, y, z, n[3];
  uint32_t colour;
  float u, v;
};

double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One call record: the method's vtable offset, then five argument words last first.
struct Call {
  uint32_t offset, a5, a4, a3, a2, a1;
};

// push ebx/esi/edi/ebp; ebx = 0; esi = first record; edi = end
// loop: ebp = esp; push the five words; push device; edx = [device]; ecx = the record's offset;
//       a call site of its own for each method the frame calls: call [edx + offset], as the
//       game's code has one per method (an unknown offset goes through call [edx + ecx]);
//       ebx |= eax; esp = ebp; esi += 24; until esi reaches edi. eax = ebx (0: every call
//       returned D3D_OK).
void write_loop(uint32_t records, uint32_t count, uint32_t device, std::initializer_list<uint32_t> offsets) {
  std::vector<uint8_t> c = {0x53, 0x56, 0x57, 0x55, 0x31, 0xDB, 0xBE};
  auto imm = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) c.push_back(uint8_t(v >> (8 * i)));
  };
  auto rel32 = [&](size_t at, size_t to) {
    const int32_t d = int32_t(int64_t(to) - int64_t(at + 4));
    for (int i = 0; i < 4; ++i) c[at + size_t(i)] = uint8_t(uint32_t(d) >> (8 * i));
  };
  imm(records);
  c.push_back(0xBF);
  imm(records + count * uint32_t(sizeof(Call)));
  const size_t loop = c.size();
  for (uint8_t b : {0x89, 0xE5, 0xFF, 0x76, 0x04, 0xFF, 0x76, 0x08, 0xFF, 0x76, 0x0C, 0xFF, 0x76, 0x10, 0xFF, 0x76, 0x14})
    c.push_back(b);
  c.push_back(0xB8);
  imm(device);
  for (uint8_t b : {0x50, 0x8B, 0x10, 0x8B, 0x0E}) c.push_back(b);  // push eax; mov edx,[eax]; mov ecx,[esi]
  std::vector<size_t> to_after;
  for (uint32_t offset : offsets) {
    c.push_back(0x81);  // cmp ecx, offset
    c.push_back(0xF9);
    imm(offset);
    c.push_back(0x0F);  // jne next (rel32)
    c.push_back(0x85);
    const size_t next = c.size();
    imm(0);
    c.push_back(0xFF);  // call [edx + offset]
    c.push_back(0x92);
    imm(offset);
    c.push_back(0xE9);  // jmp after
    to_after.push_back(c.size());
    imm(0);
    rel32(next, c.size());
  }
  for (uint8_t b : {0xFF, 0x14, 0x0A}) c.push_back(b);  // call [edx + ecx]
  for (size_t at : to_after) rel32(at, c.size());
  for (uint8_t b : {0x09, 0xC3, 0x89, 0xEC, 0x83, 0xC6, 0x18, 0x39, 0xFE}) c.push_back(b);
  c.push_back(0x0F);  // jb loop (rel32)
  c.push_back(0x82);
  imm(0);
  rel32(c.size() - 4, loop);
  for (uint8_t b : {0x89, 0xD8, 0x5D, 0x5F, 0x5E, 0x5B, 0xC3}) c.push_back(b);
  ASSERT_LE(c.size(), size_t(0x10000));
  ASSERT_TRUE(guest_memory_try_write(kCode, c.data(), uint32_t(c.size())));
  vd::native::engine_code_written(kCode, uint32_t(c.size()));
}

class D3d8DrawBench : public D3d8GpuTest {
 protected:
  void SetUp() override {
    // Validation inspects every draw; a timing with it on is not a timing of the renderer.
    setenv("VD_GPU_DEBUG", "0", 0);
    D3d8GpuTest::SetUp();
    // Shadows off: no caster pass is recorded beside the frame.
    vd::config::settings_store().dynamic_shadows = 0;
    static bool mapped = [] {
      return guest_memory_map_fixed(kCode, 0x10000, kGuestProtRead | kGuestProtWrite | kGuestProtExec) == 0 &&
             guest_memory_map_fixed(kStack, kStackSize, kGuestProtRead | kGuestProtWrite) == 0;
    }();
    ASSERT_TRUE(mapped);
    // No game image is loaded, so none of its function overrides apply.
    vd::native::overrides_clear_for_tests();
    if (!vd::native::engine_active()) {
      char msg[256] = {};
      ASSERT_EQ(vd::native::engine_init(msg, sizeof msg), 1) << msg;
    }
    dev_ = device(64, 64);
    ASSERT_NE(dev_, nullptr);
    ASSERT_EQ(vd::gpu::gpu_shadow_enabled(), 0);
    guest_dev_ = d3d8_object_guest(dev_);
    // The device methods the game calls per draw complete in place, as after Direct3DCreate8.
    vd::d3d8::d3d8_leaf_methods_install();
  }
  uint32_t m(int slot, std::initializer_list<uint32_t> args = {}) { return call(dev_, slot, args); }
  uint32_t make(int slot, std::initializer_list<uint32_t> args) {
    const uint32_t out = scratch(4);
    std::vector<uint32_t> a(args);
    a.push_back(out);
    EXPECT_EQ(vd::d3d8::d3d8_selftest_call(guest_dev_, slot, a.data(), int(a.size())), kD3dOk) << log_.text();
    return get32(out);
  }
  void fill(uint32_t buffer, const void* bytes, uint32_t length) {
    const uint32_t out = scratch(4);
    ASSERT_EQ(call(buffer, kLock, {0, length, out, 0}), kD3dOk);
    memcpy(at(get32(out)), bytes, length);
    ASSERT_EQ(call(buffer, kUnlock), kD3dOk);
  }
  // Two directional lights, lighting on, no culling, the FVF; 64 buffers of each and 8 textures.
  void scene() {
    for (uint32_t i = 0; i < 2; ++i) {
      D3DLIGHT8 l{};
      l.type = 3;
      l.diffuse = {i ? 0.5f : 1.0f, 1, 1, 1};
      l.direction = {i ? 0.3f : 0.0f, 0, 1};
      const uint32_t light = scratch(sizeof l + 12);
      memcpy(at(light), &l, sizeof l);
      ASSERT_EQ(m(kSetLight, {i, light}), kD3dOk);
      ASSERT_EQ(m(kLightEnable, {i, 1}), kD3dOk);
    }
    ASSERT_EQ(m(kSetRenderState, {137, 1}), kD3dOk);
    ASSERT_EQ(m(kSetRenderState, {22, 1}), kD3dOk);
    ASSERT_EQ(m(kSetRenderState, {19, 5}), kD3dOk);  // SRCALPHA
    ASSERT_EQ(m(kSetRenderState, {20, 6}), kD3dOk);  // INVSRCALPHA
    ASSERT_EQ(m(kSetVertexShader, {kFvf}), kD3dOk);
    for (int i = 0; i < kBuffers; ++i) {
      const float s = 0.05f;
      Vertex v[4] = {{-s, -s, 0.5f, {0, 0, -1}, 0xFFFFFFFFu, 0, 0},
                     {-s, s, 0.5f, {0, 0, -1}, 0xFFFFFFFFu, 0, 1},
                     {s, -s, 0.5f, {0, 0, -1}, 0xFFFFFFFFu, 1, 0},
                     {s, s, 0.5f, {0, 0, -1}, 0xFFFFFFFFu, 1, 1}};
      vbs_.push_back(make(kCreateVertexBuffer, {uint32_t(sizeof v), 0, kFvf, 1}));
      fill(vbs_.back(), v, sizeof v);
      const uint16_t idx[6] = {0, 1, 2, 2, 1, 3};
      ibs_.push_back(make(kCreateIndexBuffer, {12, 0, 101, 1}));
      fill(ibs_.back(), idx, sizeof idx);
    }
    for (int i = 0; i < kTextures; ++i) {
      textures_.push_back(make(kCreateTexture, {8, 8, 1, 0, 21, 1}));
      const uint32_t locked = scratch(8);
      ASSERT_EQ(call(textures_.back(), kLockRect, {0, locked, 0, 0}), kD3dOk) << log_.text();
      const uint32_t pitch = get32(locked), bits = get32(locked + 4);
      for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) put32(bits + y * pitch + 4 * x, 0xFF000000u | (0x20u * uint32_t(i + 1)) << 8 | 0xFFu << 16);
      ASSERT_EQ(call(textures_.back(), kUnlockRect, {0}), kD3dOk);
    }
    // Per-draw world matrices: a 60 x 50 grid of small quads over the target.
    worlds_ = guest_malloc(kDrawsPerFrame * 64);
    for (int d = 0; d < kDrawsPerFrame; ++d) {
      float w[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -0.98f + 0.033f * float(d % 60), -0.98f + 0.04f * float(d / 60), 0, 1};
      memcpy(at(worlds_ + 64 * uint32_t(d)), w, 64);
    }
  }
  // The frame's calls as records in guest memory.
  uint32_t records(bool indexed, uint32_t* count) {
    std::vector<Call> calls;
    auto add = [&](int slot, std::initializer_list<uint32_t> a) {
      uint32_t w[5] = {};
      int i = 0;
      for (uint32_t v : a) w[i++] = v;
      calls.push_back({uint32_t(slot) * 4, w[4], w[3], w[2], w[1], w[0]});
    };
    for (int d = 0; d < kDrawsPerFrame; ++d) {
      if (d % 16 == 0) add(kSetRenderState, {27, uint32_t((d / 16) & 1)});
      if (indexed) {
        add(kSetTransform, {256, worlds_ + 64 * uint32_t(d)});
        add(kSetTexture, {0, textures_[size_t(d % kTextures)]});
        add(kSetStreamSource, {0, vbs_[size_t(d % kBuffers)], kStride});
        add(kSetIndices, {ibs_[size_t(d % kBuffers)], 0});
        add(kDrawIndexedPrimitive, {4, 0, 4, 0, 2});
      } else {
        add(kSetTexture, {0, textures_[size_t(d % kTextures)]});
        add(kSetTransform, {256, worlds_ + 64 * uint32_t(d)});
        add(kDrawPrimitiveUP, {5, 2, up_, kStride});
      }
    }
    const uint32_t a = guest_malloc(uint32_t(calls.size() * sizeof(Call)));
    memcpy(at(a), calls.data(), calls.size() * sizeof(Call));
    *count = uint32_t(calls.size());
    return a;
  }
  // Per frame: the timed guest loop between BeginScene/Clear and EndScene/Present.
  std::vector<double> road(bool indexed, std::vector<uint32_t>* last) {
    uint32_t count = 0;
    const uint32_t recs = records(indexed, &count);
    write_loop(recs, count, guest_dev_,
               {4u * kSetRenderState, 4u * kSetTransform, 4u * kSetTexture, 4u * kSetStreamSource, 4u * kSetIndices,
                4u * kDrawIndexedPrimitive, 4u * kDrawPrimitiveUP});
    std::vector<double> per_draw;
    for (int f = 0; f < kWarmup + kFrames; ++f) {
      EXPECT_EQ(m(kBeginScene), kD3dOk);
      EXPECT_EQ(m(kClear, {0, 0, 3, 0xFF000040u, bits(1.0f), 0}), kD3dOk);
      X86pCpu cpu;
      x86p_cpu_reset(&cpu);
      cpu.esp = kStack + kStackSize - 0x100;
      const double t0 = thread_seconds();
      x86_guest_call(&cpu, kCode);
      const double t1 = thread_seconds();
      EXPECT_EQ(cpu.eax, 0u) << "a draw-road call was refused\n" << log_.text();
      EXPECT_EQ(m(kEndScene), kD3dOk);
      if (f == kWarmup + kFrames - 1) {
        *last = present();
      } else {
        EXPECT_EQ(m(kPresent, {0, 0, 0, 0}), kD3dOk);
      }
      if (f >= kWarmup) per_draw.push_back((t1 - t0) / kDrawsPerFrame);
      fprintf(stderr, "frame %d: %.2f us/draw\n", f, (t1 - t0) / kDrawsPerFrame * 1e6);
    }
    return per_draw;
  }
  std::vector<uint32_t> present() {
    EXPECT_EQ(m(kPresent, {0, 0, 0, 0}), kD3dOk);
    return read_headless();
  }
  // The GPU-layer calls the renderer makes for the same frame, from a bare host loop.
  std::vector<double> bare(bool indexed) {
    using namespace vd::gpu;
    GpuDraw d{};
    d.stride = kStride;
    d.position_offset = 0;
    d.normal_offset = 12;
    d.diffuse_offset = 24;
    d.texcoord_offset = 28;
    d.specular_offset = -1;
    d.primitive = indexed ? kGpuTriangleList : kGpuTriangleStrip;
    d.depth_test = 1;
    d.depth_write = 1;
    d.depth_func = 4;
    d.cull = 1;
    d.src_blend = 5;
    d.dest_blend = 6;
    PipeKey key;
    GpuLayerGraphicsPipeline* pipes[2];
    for (int b = 0; b < 2; ++b) {
      d.blend = uint32_t(b);
      gpu_pipe_key_from_draw(&d, 0, &key);
      pipes[b] = gpu_pipeline_for(&key);
      EXPECT_NE(pipes[b], nullptr);
    }
    GpuLayerSampler* sampler = gpu_sampler_for(0, 0, 1, 0, 0, 1);
    EXPECT_NE(sampler, nullptr);
    std::vector<GpuLayerBuffer*> vb, ib;
    std::vector<uint32_t> handles;
    for (int i = 0; i < kBuffers; ++i) {
      handles.push_back(gpu_buffer_create(kGpuBufferVertex, 4 * kStride));
      vb.push_back(res_get(handles.back(), 0, "bench")->buffer);
      handles.push_back(gpu_buffer_create(kGpuBufferIndex, 12));
      ib.push_back(res_get(handles.back(), 0, "bench")->buffer);
    }
    // DrawPrimitiveUP's one staging vertex buffer, refilled by every draw.
    handles.push_back(gpu_buffer_create(kGpuBufferVertex, 4 * kStride));
    GpuLayerBuffer* up = res_get(handles.back(), 0, "bench")->buffer;
    const uint32_t up_handle = handles.back();
    std::vector<GpuLayerTexture*> tex;
    for (int i = 0; i < kTextures + 1; ++i) {
      handles.push_back(gpu_texture_create(8, 8, kGpuFormatBGRA8, 1));
      tex.push_back(res_get(handles.back(), 1, "bench")->texture);
    }
    static uint8_t vertex_state[1216], pixel_state[480], strip[4 * kStride];
    std::vector<double> per_draw;
    for (int f = 0; f < kWarmup + kFrames; ++f) {
      EXPECT_EQ(gpu_frame_begin(), 1) << log_.text();
      gpu_pass_begin();
      const double t0 = thread_seconds();
      for (int i = 0; i < kDrawsPerFrame; ++i) {
        if (i % 16 == 0) gpu_layer_bind_graphics_pipeline(g_pass, pipes[(i / 16) & 1]);
        GpuLayerBufferBinding binding{indexed ? vb[size_t(i % kBuffers)] : up, 0};
        if (!indexed) {
          // DrawPrimitiveUP: the vertices are written to staging and uploaded to the cycled buffer.
          memcpy(strip, &i, sizeof i);
          gpu_buffer_upload(up_handle, 0, strip, sizeof strip);
        }
        gpu_layer_bind_vertex_buffers(g_pass, 0, &binding, 1);
        // Every draw has its own world matrix, so its vertex block differs from the last one;
        // the pixel block is the same for every draw, as the road's is.
        memcpy(vertex_state, &i, sizeof i);
        gpu_layer_push_vertex_uniform_data(g_cmd, 0, vertex_state, sizeof vertex_state);
        gpu_layer_push_fragment_uniform_data(g_cmd, 0, pixel_state, sizeof pixel_state);
        GpuLayerTextureSamplerBinding samplers[4] = {{tex[size_t(i % kTextures)], sampler},
                                                      {tex[kTextures], sampler},
                                                      {tex[kTextures], sampler},
                                                      {tex[kTextures], sampler}};
        gpu_layer_bind_fragment_samplers(g_pass, 0, samplers, 4);
        if (indexed) {
          GpuLayerBufferBinding index{ib[size_t(i % kBuffers)], 0};
          gpu_layer_bind_index_buffer(g_pass, &index, GpuLayerIndexElementSize::Bits16);
          gpu_layer_draw_indexed_primitives(g_pass, 6, 1, 0, 0, 0);
        } else {
          gpu_layer_draw_primitives(g_pass, 4, 1, 0, 0);
        }
      }
      const double t1 = thread_seconds();
      gpu_frame_end();
      if (f >= kWarmup) per_draw.push_back((t1 - t0) / kDrawsPerFrame);
    }
    for (size_t i = 0; i < handles.size(); ++i) {
      if (i <= size_t(2 * kBuffers))
        gpu_buffer_destroy(handles[i]);
      else
        gpu_texture_destroy(handles[i]);
    }
    return per_draw;
  }
  void report(const char* name, const std::vector<double>& road, const std::vector<double>& bare_loop) {
    const double r = median(road) * 1e6, b = median(bare_loop) * 1e6;
    printf("d3d8 draw road (%s): %.2f us/draw, %.0f draws/s; bare GPU-layer loop: %.2f us/draw; ratio %.2f\n", name, r,
           1e6 / r, b, r / b);
    fflush(stdout);
  }
  void check_pixels(const std::vector<uint32_t>& px) {
    ASSERT_EQ(px.size(), 64u * 64u);
    size_t drawn = 0;
    for (uint32_t p : px)
      if ((p & 0xFFFFFFu) != 0x000040u) ++drawn;
    EXPECT_GT(drawn, px.size() / 4) << "the last frame shows too little of the draws";
    uint64_t refused = 0;
    gpu_draw_counts(nullptr, &refused);
    EXPECT_EQ(refused, 0u);
  }
  D3D8Object* dev_ = nullptr;
  uint32_t guest_dev_ = 0, worlds_ = 0, up_ = 0;
  std::vector<uint32_t> vbs_, ibs_, textures_;
};

TEST_F(D3d8DrawBench, IndexedAndUserPointerDraws) {
  scene();
  std::vector<uint32_t> px;
  const std::vector<double> indexed = road(true, &px);
  check_pixels(px);
  const float s = 0.05f;
  Vertex strip[4] = {{-s, -s, 0.5f, {0, 0, -1}, 0xFFFFFFFFu, 0, 0},
                     {-s, s, 0.5f, {0, 0, -1}, 0xFFFFFFFFu, 0, 1},
                     {s, -s, 0.5f, {0, 0, -1}, 0xFFFFFFFFu, 1, 0},
                     {s, s, 0.5f, {0, 0, -1}, 0xFFFFFFFFu, 1, 1}};
  up_ = guest_malloc(sizeof strip);
  memcpy(at(up_), strip, sizeof strip);
  const std::vector<double> user = road(false, &px);
  check_pixels(px);
  const std::vector<double> bare_indexed = bare(true);
  const std::vector<double> bare_user = bare(false);
  report("indexed", indexed, bare_indexed);
  report("DrawPrimitiveUP", user, bare_user);
}

}  // namespace
