// The frame table: rows of draws built through the real build (screen rectangle, behind and
// near counts, lighting estimate, uv line, vertex-shader rows through the CPU executor),
// arming by F9, SIGUSR1 and VD_FRAME_TABLE against the scene gate and the draw minimum, the
// end of the listing at the next frame, the OBJ file, draws whose vertices run past their
// stream, and the bone-matrix probe with its self-test and VD_VSCONST file.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "d3d8/draw.h"
#include "d3d8/frame_table.h"
#include "d3d8/vertex_shader.h"
#include "guest/fault.h"
#include "tests/d3d8/d3d8_test_support.h"
#include "win32/paths/guest_paths.h"

using namespace d3d8test;
using vd::gpu::GpuDraw;

namespace {

constexpr uint32_t kTsProjection = 3;
constexpr const char* kEnvironment[] = {"VD_FRAME_TABLE", "VD_LIGHT_DUMP_MIN", "VD_DRAW_OBJ", "VD_VSCONST",
                                        "VD_SHOT_AFTER_FILE"};

void clear_environment() {
  for (const char* name : kEnvironment) unsetenv(name);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int lines_starting(const std::string& text, const std::string& prefix) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) ++n;
  return n;
}

std::string temp_path(const char* name) {
  return testing::TempDir() + "vd_frame_table_" + std::to_string(getpid()) + "_" + name;
}

// Guest bytes holding the given floats (vertices), with room after them.
uint32_t guest_floats(const std::vector<float>& v, uint32_t slack = 64) {
  const uint32_t a = scratch(uint32_t(v.size() * 4) + slack);
  memcpy(at(a), v.data(), v.size() * 4);
  return a;
}

// Draws built through d3d8_build_draw on a small hand-made state, no GPU: the table is armed
// for each case (as F9 arms it) and the row it logs is read back.
class D3d8FrameTableRows : public D3d8Test {
 protected:
  void SetUp() override {
    clear_environment();
    D3d8Test::SetUp();
    vd::native::guest_paths_reset_for_tests();
    vd::d3d8::d3d8_frame_table_reset_for_tests();
    vd::fault::frame_table_signal_take();
    d3d8_state_reset(&s_);
  }
  void TearDown() override {
    vd::d3d8::d3d8_frame_table_reset_for_tests();
    clear_environment();
  }
  // Builds a non-indexed list over the floats at `stride` bytes; 1 when the build accepts it.
  int build(uint32_t fvf, const std::vector<float>& v, uint32_t stride, uint32_t primitives, uint32_t type = 4) {
    s_.vertex_shader = fvf;
    D3D8DrawRequest r{};
    r.vertex_buffer = 1;
    r.vertex_guest = guest_floats(v);
    r.vertex_bytes = uint32_t(v.size() * 4);
    r.stride = stride;
    r.primitive_type = type;
    r.primitive_count = primitives;
    GpuDraw d;
    return d3d8_build_draw(&s_, &r, &d);
  }

 public:  // the case table's set-up functions use these
  // Clip w = z: z <= 0 is behind the camera, 0 < z < 0.001 on the near plane.
  void w_is_z() {
    float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0};
    memcpy(s_.transforms[kTsProjection].m, m, sizeof m);
    s_.transform_set[kTsProjection] = 1;
  }
  void light(uint32_t index, const D3DLIGHT8& l) {
    s_.lights[index] = l;
    s_.light_set[index] = 1;
    s_.light_enable[index] = 1;
    s_.render[137] = {1, 1};
  }
  void material(float r, float g, float b) {
    s_.material = {};
    s_.material.diffuse = {r, g, b, 1};
    s_.material_set = 1;
  }

 protected:
  bool logged(const std::string& fragment) const { return log_.count(fragment) > 0; }
  D3D8State s_;
};

// The triangle (0,0), (0.5,0), (0.5,0.5) at z 0.5 under identity transforms covers x 400..600
// and y 150..300 of the 800x600 target (clip y up is screen y down).
const std::vector<float> kTriangle = {0, 0, 0.5f, 0.5f, 0, 0.5f, 0.5f, 0.5f, 0.5f};

TEST_F(D3d8FrameTableRows, RowsOfFixedFunctionDraws) {
  struct Case {
    const char* name;
    void (*setup)(D3d8FrameTableRows*);
    uint32_t fvf, stride, primitives;
    std::vector<float> vertices;
    std::vector<std::string> want;
  };
  const D3DLIGHT8 white_down = [] {
    D3DLIGHT8 l{};
    l.type = 3;
    l.diffuse = {1, 1, 1, 1};
    l.direction = {0, 0, 1};
    return l;
  }();
  static D3DLIGHT8 s_white_down;
  s_white_down = white_down;
  const Case cases[] = {
      {"unlit position-only triangle", nullptr, 0x002, 12, 1, kTriangle,
       {"fvf 0x00002  lit 0 texgen 0  screen x   400..600   y   150..300    z 0.500..0.500  object extent 0.5 x 0.5 "
        "x 0.0  no normal in this FVF  <- FLAT in one axis"}},
      {"behind and near",
       [](D3d8FrameTableRows* t) { t->w_is_z(); },
       0x002,
       12,
       2,
       {0, 0, 1, 0.5f, 0, 1, 0, 0.5f, 1, 0.1f, 0.1f, -1, 0.1f, 0.1f, 0.0005f, 0.5f, 0.5f, 1},
       {"screen x   400..600   y   150..300    z 1.000..1.000  object extent 0.5 x 0.5 x 2.0  no normal in this "
        "FVF  (some behind the camera)  (some on the near plane)"}},
      {"all behind",
       [](D3d8FrameTableRows* t) { t->w_is_z(); },
       0x002,
       12,
       1,
       {0, 0, -1, 1, 0, -1, 0, 1, -2},
       {"ALL 3 vertices behind the camera or out of range"}},
      {"lit by a directional light at index 3",
       [](D3d8FrameTableRows* t) {
         t->light(3, s_white_down);
         t->material(1, 0, 0);
       },
       0x012,
       24,
       1,
       {0, 0, 0.5f, 0, 0, -1, 0.5f, 0, 0.5f, 0, 0, -1, 0.5f, 0.5f, 0.5f, 0, 0, -1},
       {"lit 1 texgen 0", "|N| 1.00 scale 1.00 LIT 0.299 (N.L 1.00) nlights 1 matdiff 0.30 amb 0.00 emis 0.00 | best "
                          "light: type 3 diffuse 1.00 atten 1.0000 -> 0.299 | enabled: #3 t3 1.00"}},
      {"a point light beyond its range adds nothing",
       [](D3d8FrameTableRows* t) {
         D3DLIGHT8 l{};
         l.type = 1;
         l.diffuse = {1, 1, 1, 1};
         l.position = {0, 0, -100};
         l.range = 10;
         l.attenuation0 = 1;
         t->light(0, l);
       },
       0x012,
       24,
       1,
       {0, 0, 0.5f, 0, 0, -1, 0.5f, 0, 0.5f, 0, 0, -1, 0.5f, 0.5f, 0.5f, 0, 0, -1},
       {"LIT 0.000", "best light: type 0 diffuse 0.00 atten 0.0000 -> 0.000 | enabled: #0 t1 1.00"}},
      {"a point light in range with constant attenuation 2",
       [](D3d8FrameTableRows* t) {
         D3DLIGHT8 l{};
         l.type = 1;
         l.diffuse = {1, 1, 1, 1};
         l.position = {0.25f, 0.25f, -1000};
         l.range = 2000;
         l.attenuation0 = 2;
         t->light(1, l);
       },
       0x012,
       24,
       1,
       {0, 0, 0.5f, 0, 0, -1, 0.5f, 0, 0.5f, 0, 0, -1, 0.5f, 0.5f, 0.5f, 0, 0, -1},
       {"LIT 0.500 (N.L 1.00)", "best light: type 1 diffuse 1.00 atten 0.5000 -> 0.500 | enabled: #1 t1 1.00"}},
      {"unlit normals: mean length and zero-length share",
       nullptr,
       0x012,
       24,
       1,
       {0, 0, 0.5f, 0, 0, 2, 0.5f, 0, 0.5f, 0, 2, 0, 0.5f, 0.5f, 0.5f, 0, 0, 0},
       {"|N| 1.333 over 3 vertex(es), 33% zero-length"}},
      {"texture coordinates",
       nullptr,
       0x102,
       20,
       1,
       {0, 0, 0.5f, 0, 0.25f, 0.5f, 0, 0.5f, 1, 0.25f, 0.5f, 0.5f, 0.5f, 1, 0.75f},
       {"           uv 0.000..1.000 x 0.250..0.750, stage0 transform 0x0 mip 0"}},
  };
  for (const Case& c : cases) {
    log_.clear();
    d3d8_state_reset(&s_);
    vd::d3d8::d3d8_frame_table_reset_for_tests();
    if (c.setup) c.setup(this);
    d3d8_frame_table_arm();
    ASSERT_EQ(build(c.fvf, c.vertices, c.stride, c.primitives), 1) << c.name << "\n" << log_.text();
    EXPECT_TRUE(logged("[FRAME TABLE] presented frame")) << c.name;
    for (const std::string& w : c.want) EXPECT_TRUE(logged(w)) << c.name << ": " << w << "\n" << log_.text();
  }
}

TEST_F(D3d8FrameTableRows, AVertexColourFeedsTheMaterial) {
  // FVF XYZ | NORMAL | DIFFUSE: the vertex colour 0xFF00FF00 (green) replaces the material's
  // red diffuse while COLORVERTEX is on (its default), and not once it is off.
  D3DLIGHT8 l{};
  l.type = 3;
  l.diffuse = {1, 1, 1, 1};
  l.direction = {0, 0, 1};
  std::vector<float> v;
  for (float p : {0.0f, 0.5f, 0.25f}) {
    for (float f : {p, 0.0f, 0.5f, 0.0f, 0.0f, -1.0f}) v.push_back(f);
    uint32_t green = 0xFF00FF00u;
    float as_float;
    memcpy(&as_float, &green, 4);
    v.push_back(as_float);
  }
  struct Case {
    uint32_t color_vertex;
    const char* want;
  } cases[] = {{1, "LIT 0.587"}, {0, "LIT 0.299"}};
  for (const Case& c : cases) {
    log_.clear();
    d3d8_state_reset(&s_);
    vd::d3d8::d3d8_frame_table_reset_for_tests();
    light(0, l);
    material(1, 0, 0);
    s_.render[141] = {1, c.color_vertex};
    d3d8_frame_table_arm();
    ASSERT_EQ(build(0x052, v, 28, 1), 1) << log_.text();
    EXPECT_TRUE(logged(c.want)) << c.color_vertex << "\n" << log_.text();
  }
}

TEST(D3d8FrameTableMaterial, SourcesColourVertexAndMissingElements) {
  GpuDraw d{};
  d.diffuse_offset = 4;
  d.specular_offset = 8;
  const uint8_t vertex[12] = {0, 0, 0, 0, 0x33, 0x66, 0x99, 0xFF, 0xFF, 0x80, 0x00, 0xFF};
  const float material[4] = {0.1f, 0.2f, 0.3f, 1};
  struct Case {
    uint32_t source, color_vertex;
    int32_t diffuse_offset;
    bool from_vertex;
    float want[3];
  } cases[] = {
      {0, 1, 4, false, {0.1f, 0.2f, 0.3f}},
      {1, 1, 4, true, {0x99 / 255.0f, 0x66 / 255.0f, 0x33 / 255.0f}},
      {2, 1, 4, true, {0, 0x80 / 255.0f, 1}},
      {1, 0, 4, true, {0.1f, 0.2f, 0.3f}},   // COLORVERTEX off
      {1, 1, -1, true, {0.1f, 0.2f, 0.3f}},  // no diffuse element
      {1, 1, 4, false, {0.1f, 0.2f, 0.3f}},  // no vertex bytes
      {3, 1, 4, true, {0.1f, 0.2f, 0.3f}},
  };
  for (const Case& c : cases) {
    d.color_vertex = c.color_vertex;
    d.diffuse_offset = c.diffuse_offset;
    float out[3] = {-1, -1, -1};
    vd::d3d8::d3d8_frame_material_rgb(&d, c.source, c.from_vertex ? vertex : nullptr, material, out);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(out[i], c.want[i]) << "source " << c.source << " channel " << i;
  }
}

// A request over a stream of 4 vertices at stride 12 whose guest bytes go on: vertex 4 and
// beyond lie outside the stream and sit far away, so a row that read them would show it.
class D3d8FrameTablePastTheStream : public D3d8FrameTableRows {
 protected:
  void SetUp() override {
    D3d8FrameTableRows::SetUp();
    std::vector<float> v = {0, 0, 0.5f, 0.5f, 0, 0.5f, 0.5f, 0.5f, 0.5f, 0, 0.5f, 0.5f};
    for (int i = 0; i < 8; ++i)
      for (float f : {50.0f, 50.0f, 50.0f}) v.push_back(f);
    guest_ = guest_floats(v);
    d_.stride = 12;
    d_.texcoord_offset = d_.diffuse_offset = d_.specular_offset = d_.normal_offset = -1;
    d_.primitive_count = 2;
    for (int i = 0; i < 16; i += 5) d_.mvp[i] = 1;
    r_.vertex_buffer = 1, r_.vertex_guest = guest_, r_.vertex_bytes = 48, r_.stride = 12;
    r_.primitive_type = 4, r_.primitive_count = 2;
  }
  void note(uint32_t fvf) { vd::d3d8::frame_table_note(&s_, &r_, &d_, 12, 0, -1, fvf); }
  uint32_t guest_ = 0;
  D3D8DrawRequest r_{};
  GpuDraw d_{};
};

TEST_F(D3d8FrameTablePastTheStream, IndicesPastTheStreamContributeNothing) {
  const uint16_t idx[6] = {0, 1, 2, 0, 2, 9};
  const uint32_t ib = scratch(12);
  memcpy(at(ib), idx, 12);
  r_.index_buffer = 1, r_.index_guest = ib, r_.index_bytes = 12;
  r_.min_index = 0, r_.vertex_count = 40;  // claims more vertices than the stream holds
  const std::string obj = temp_path("past.obj");
  setenv("VD_DRAW_OBJ", obj.c_str(), 1);
  d3d8_frame_table_arm();
  note(0x002);
  EXPECT_TRUE(logged("object extent 0.5 x 0.5 x 0.0")) << log_.text();
  EXPECT_TRUE(logged("screen x   400..600   y   150..300 ")) << log_.text();
  vd::d3d8::d3d8_frame_table_reset_for_tests();  // closes the file
  const std::string text = slurp(obj);
  EXPECT_EQ(lines_starting(text, "o draw1_fvf00002_stride12_prims2"), 1) << text;
  EXPECT_EQ(lines_starting(text, "v "), 4) << text;  // vertices 0..3 of the claimed 40
  EXPECT_EQ(text.find("50.0000"), std::string::npos) << text;
}

TEST_F(D3d8FrameTablePastTheStream, PretransformedVerticesPastTheStreamContributeNothing) {
  // XYZRHW at stride 16: the stream of 48 bytes holds 3; a list from vertex 1 needs 1..3.
  const std::vector<float> v = {10, 20, 0.5f, 1, 30, 40, 0.5f, 1, 50, 60, 0.25f, 1, 700, 500, 0.9f, 1};
  r_.vertex_guest = guest_floats(v);
  r_.vertex_bytes = 48;
  r_.stride = 16;
  r_.start_vertex = 1;
  r_.primitive_count = 1;
  d_.pretransformed = 1;
  d_.primitive_count = 1;
  d3d8_frame_table_arm();
  vd::d3d8::frame_table_note(&s_, &r_, &d_, 16, 0, -1, 0x004);
  EXPECT_TRUE(logged("screen x    30..50    y    40..60     z 0.250..0.500")) << log_.text();
}

TEST_F(D3d8FrameTablePastTheStream, UnreadableVerticesAreSaidSo) {
  d3d8_frame_table_arm();
  r_.vertex_guest = 0;
  note(0x002);
  EXPECT_TRUE(logged("draw 1    NO host-readable vertices (guest 0x00000000 stride 12) -- position unknown"))
      << log_.text();
  r_.vertex_guest = 0xFFFF0000u;  // not mapped
  note(0x002);
  EXPECT_TRUE(logged("draw 2    NO host-readable vertices (guest 0xffff0000 stride 12)")) << log_.text();
}

// The probe over constant files.
class D3d8ConstantsProbe : public D3d8FrameTableRows {
 protected:
  float c_[256][4] = {};
};

TEST_F(D3d8ConstantsProbe, SelfTestPassesAndTellsTheTwoPalettesApart) {
  EXPECT_EQ(vd::d3d8::d3d8_constants_probe_selftest(), 0) << log_.text();
  EXPECT_TRUE(logged("=== d3d8 bone-matrix probe: a rigid palette and a corrupt one ==="));
  EXPECT_TRUE(logged("d3d8 bone-matrix probe: PASSED -- rigid palette 85 rigid bone(s), corrupt palette 0."))
      << log_.text();
  EXPECT_TRUE(logged("read as 3 register(s) per bone: 85 of 85 are rigid transforms, 0 are the IDENTITY"));
}

TEST_F(D3d8ConstantsProbe, CountsAndReadings) {
  EXPECT_EQ(vd::d3d8::constants_probe(&c_[0][0], 6), 0);
  EXPECT_TRUE(logged("[VS CONSTANTS] c[6..255]: 0 NaN, 0 infinite, ENTIRELY ZERO -- nothing was uploaded"));
  log_.clear();
  // Identity bones of 3 registers from register 6; two odd values before them.
  c_[0][0] = std::nanf("");
  c_[1][1] = INFINITY;
  c_[2][2] = -3.1e38f;
  for (int b = 0; b < 83; ++b)
    for (int i = 0; i < 3; ++i) c_[6 + 3 * b + i][i] = 1;
  EXPECT_EQ(vd::d3d8::constants_probe(&c_[0][0], 6), 83);
  EXPECT_TRUE(logged("[VS CONSTANTS] c[6..255]: 1 NaN, 2 infinite, not all zero")) << log_.text();
  EXPECT_TRUE(logged("read as 3 register(s) per bone: 83 of 83 are rigid transforms, 83 are the IDENTITY; bone 0 det "
                     "1.0000 row0 |1.0000|"))
      << log_.text();
  EXPECT_TRUE(logged("read as 4 register(s) per bone: "));
  EXPECT_TRUE(logged("[VS CONSTANTS]   c[  6]     1.0000     0.0000     0.0000     0.0000   <- bone row 0"));
  EXPECT_TRUE(logged("[VS CONSTANTS]   c[  9]     1.0000     0.0000     0.0000     0.0000   <- bone row 0"));
  EXPECT_TRUE(logged("[VS CONSTANTS]   c[ 14]     0.0000     0.0000     1.0000     0.0000"));
  EXPECT_EQ(log_.count("[VS CONSTANTS]   c["), 9);
  // A scaled bone is not rigid.
  c_[6][0] = 1.2f;
  EXPECT_EQ(vd::d3d8::constants_probe(&c_[0][0], 6), 82);
}

TEST_F(D3d8ConstantsProbe, WritesTheConstantFileOrSaysItCannot) {
  const std::string path = temp_path("vsconst.txt");
  setenv("VD_VSCONST", path.c_str(), 1);
  c_[6][0] = 1.5f, c_[255][3] = -2;
  vd::d3d8::constants_probe(&c_[0][0], 6);
  EXPECT_TRUE(logged("[VS CONSTANTS] 256 register(s) written to " + path)) << log_.text();
  const std::string text = slurp(path);
  EXPECT_EQ(lines_starting(text, "c["), 256);
  EXPECT_NE(text.find("c[6] 1.500000 0.000000 0.000000 0.000000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("c[255] 0.000000 0.000000 0.000000 -2.000000\n"), std::string::npos);
  setenv("VD_VSCONST", "/nonexistent-directory/vsconst.txt", 1);
  vd::d3d8::constants_probe(&c_[0][0], 6);
  EXPECT_TRUE(logged("d3d8: VD_VSCONST=/nonexistent-directory/vsconst.txt could not be opened; the constant file was "
                     "NOT written."));
}

// SIGUSR1 must be blocked in every thread before the GPU starts its own, as the start-up
// blocks it before any thread exists; the waiter then takes it.
class InterruptWaiterFirst : public testing::Environment {
 public:
  void SetUp() override { d3d8_frame_table_install_signal(); }
};
[[maybe_unused]] testing::Environment* const g_waiter_first =
    testing::AddGlobalTestEnvironment(new InterruptWaiterFirst);

// Frames drawn through the device on lavapipe, so that the presented-frame number and the
// frame's draw count move as in a run.
class D3d8FrameTableFrames : public D3d8GpuTest {
 protected:
  static constexpr int kBeginScene = 34, kClear = 36, kPresent = 15, kDrawPrimitiveUP = 72, kSetVertexShader = 76,
                       kCreateVertexShader = 75, kSetVertexShaderConstant = 79, kCreateVertexBuffer = 23,
                       kSetStreamSource = 83, kDrawPrimitive = 70, kLock = 11, kUnlock = 12;
  // The settings a test names are set before start(): the driver's threads read the process
  // environment, and changing it while they run is a race that can crash them.
  void SetUp() override {
    clear_environment();
    D3d8GpuTest::SetUp();
  }
  void start() {
    gpu();
    dev_ = device();
    ASSERT_NE(dev_, nullptr);
    vd::native::guest_paths_reset_for_tests();
    vd::d3d8::d3d8_frame_table_reset_for_tests();
    vd::fault::frame_table_signal_take();
    triangle_ = guest_floats(kTriangle);
    ASSERT_EQ(m(kSetVertexShader, {0x002}), kD3dOk);
  }
  void TearDown() override {
    vd::d3d8::d3d8_frame_table_reset_for_tests();
    D3d8GpuTest::TearDown();
    clear_environment();
  }
  uint32_t m(int slot, std::initializer_list<uint32_t> args = {}) { return call(dev_, slot, args); }
  // One frame of `draws` triangles.
  void frame(int draws) {
    ASSERT_EQ(m(kBeginScene), kD3dOk);
    ASSERT_EQ(m(kClear, {0, 0, 1, 0xFF000000u, bits(1.0f), 0}), kD3dOk);
    for (int i = 0; i < draws; ++i) ASSERT_EQ(m(kDrawPrimitiveUP, {4, 1, triangle_, 12}), kD3dOk) << log_.text();
    ASSERT_EQ(m(kPresent, {0, 0, 0, 0}), kD3dOk);
  }
  int rows() const { return log_.count("  draw "); }
  D3D8Object* dev_ = nullptr;
  uint32_t triangle_ = 0;
};

TEST_F(D3d8FrameTableFrames, F9ListsTheNextDrawingFrameBypassingTheGateAndMinimum) {
  setenv("VD_SHOT_AFTER_FILE", "never-opened.dat", 1);  // the scene gate stays closed
  ASSERT_NO_FATAL_FAILURE(start());
  frame(0);                                             // a frame that draws nothing is not it
  d3d8_frame_table_arm();
  EXPECT_TRUE(logged("[FRAME TABLE] armed (1) -- the NEXT frame that draws anything is listed in full"));
  frame(0);
  frame(2);
  EXPECT_EQ(log_.count("[FRAME TABLE] presented frame"), 1) << log_.text();
  EXPECT_EQ(rows(), 2) << log_.text();
  EXPECT_FALSE(logged("end of frame"));
  frame(3);  // its first draw ends the listing and is not listed; later frames are not either
  frame(3);
  EXPECT_EQ(log_.count("[FRAME TABLE] end of frame"), 1) << log_.text();
  EXPECT_TRUE(logged("-- 2 draw(s) listed.")) << log_.text();
  EXPECT_EQ(rows(), 2);
  // A later F9 lists another frame.
  d3d8_frame_table_arm();
  frame(1);
  frame(1);
  EXPECT_TRUE(logged("[FRAME TABLE] armed (2)"));
  EXPECT_EQ(log_.count("[FRAME TABLE] presented frame"), 2);
  EXPECT_TRUE(logged("-- 1 draw(s) listed."));
}

TEST_F(D3d8FrameTableFrames, TheEnvironmentWaitsForTheGateAndAHundredDraws) {
  setenv("VD_FRAME_TABLE", "1", 1);
  setenv("VD_SHOT_AFTER_FILE", "scene.dat", 1);
  ASSERT_NO_FATAL_FAILURE(start());
  frame(120);  // gate closed
  EXPECT_FALSE(logged("[FRAME TABLE]")) << log_.text();
  k32_open_note("DATA\\SCENE.DAT", 1, 0, "/tmp/scene.dat");
  ASSERT_EQ(k32_file_gate_open(), 1);
  frame(60);  // gate open, too few draws
  EXPECT_FALSE(logged("[FRAME TABLE]"));
  frame(120);  // listed from the 101st draw on
  EXPECT_EQ(log_.count("[FRAME TABLE] presented frame"), 1);
  EXPECT_EQ(rows(), 20) << log_.text();
  frame(120);
  EXPECT_TRUE(logged("-- 20 draw(s) listed.")) << log_.text();
  EXPECT_EQ(rows(), 20);
}

TEST_F(D3d8FrameTableFrames, TheMinimumComesFromTheLightDumpSetting) {
  setenv("VD_FRAME_TABLE", "1", 1);
  setenv("VD_LIGHT_DUMP_MIN", "3", 1);
  ASSERT_NO_FATAL_FAILURE(start());
  frame(2);
  frame(5);
  frame(1);
  EXPECT_EQ(log_.count("[FRAME TABLE] presented frame"), 1);
  EXPECT_TRUE(logged("-- 2 draw(s) listed.")) << log_.text();
}

TEST_F(D3d8FrameTableFrames, SigUsr1ArmsTheNextDraw) {
  ASSERT_NO_FATAL_FAILURE(start());
  d3d8_frame_table_install_signal();
  EXPECT_FALSE(logged("Windows"));
  frame(1);
  EXPECT_FALSE(logged("[FRAME TABLE]"));
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!vd::fault::frame_table_signal_flag().load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(vd::fault::frame_table_signal_flag().load()) << "the interrupt waiter never saw SIGUSR1";
  frame(2);
  frame(1);
  EXPECT_TRUE(logged("[FRAME TABLE] armed (1)")) << log_.text();
  EXPECT_TRUE(logged("-- 2 draw(s) listed.")) << log_.text();
  EXPECT_FALSE(vd::fault::frame_table_signal_flag().load());
}

TEST_F(D3d8FrameTableFrames, TheObjFileHoldsTheListedFrameAndIsTruncatedWhenArmedAgain) {
  const std::string obj = temp_path("frame.obj");
  setenv("VD_DRAW_OBJ", obj.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(start());
  d3d8_frame_table_arm();
  EXPECT_TRUE(logged("[FRAME TABLE] writing this frame's object-space vertices to " + obj));
  frame(2);
  frame(1);
  EXPECT_TRUE(logged("[FRAME TABLE] 6 vertex(es) written.")) << log_.text();
  std::string text = slurp(obj);
  EXPECT_EQ(lines_starting(text, "o draw1_fvf00002_stride12_prims1"), 1) << text;
  EXPECT_EQ(lines_starting(text, "o draw2_fvf00002_stride12_prims1"), 1) << text;
  EXPECT_EQ(lines_starting(text, "v 0.5000 0.5000 0.5000"), 2) << text;
  EXPECT_EQ(lines_starting(text, "v "), 6);
  d3d8_frame_table_arm();
  frame(1);
  frame(1);
  text = slurp(obj);
  EXPECT_EQ(lines_starting(text, "o "), 1) << text;
  EXPECT_EQ(lines_starting(text, "v "), 3) << text;
}

TEST_F(D3d8FrameTableFrames, AnObjFileThatCannotBeOpenedIsSaidSo) {
  setenv("VD_DRAW_OBJ", "/nonexistent-directory/frame.obj", 1);
  ASSERT_NO_FATAL_FAILURE(start());
  d3d8_frame_table_arm();
  EXPECT_TRUE(logged("d3d8: VD_DRAW_OBJ=/nonexistent-directory/frame.obj could not be opened; the frame's geometry "
                     "is NOT being written."));
}

TEST_F(D3d8FrameTableFrames, VertexShaderRowsRunTheExecutorAndTheProbeRunsOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr uint32_t kVersion = 0xFFFE0101u, kEnd = 0x0000FFFFu;
  // v0 FLOAT4; MOV oPos, v0.
  const std::vector<uint32_t> decl = {0x20000000u, 0x40000000u | 3u << 16 | 0u, 0xFFFFFFFFu};
  const std::vector<uint32_t> code = {kVersion, 1, 0x80000000u | 4u << 28 | 0xFu << 16, 0x80000000u | 1u << 28 | 0xE4u << 16,
                                      kEnd};
  const uint32_t handle = d3d8_vs_create(decl.data(), code.data(), 0);
  ASSERT_NE(handle, 0u) << log_.text();
  // Four vertices: three in front (x 400..600, y 150..300), one with w -1.
  const std::vector<float> v = {0, 0, 0, 1, 0.5f, 0, 0, 1, 0.5f, 0.5f, 0, 1, 0, 0, 0, -1};
  const uint32_t data = guest_floats(v);
  ASSERT_EQ(m(kSetVertexShader, {handle}), kD3dOk);
  ASSERT_EQ(m(kBeginScene), kD3dOk);
  ASSERT_EQ(m(kDrawPrimitiveUP, {5, 2, data, 16}), kD3dOk) << log_.text();  // not armed: nothing
  ASSERT_EQ(m(kPresent, {0, 0, 0, 0}), kD3dOk);
  EXPECT_FALSE(logged("[VS CONSTANTS]"));
  EXPECT_EQ(log_.count("  draw "), 0);
  d3d8_frame_table_arm();
  ASSERT_EQ(m(kBeginScene), kD3dOk);
  ASSERT_EQ(m(kDrawPrimitiveUP, {5, 2, data, 16}), kD3dOk) << log_.text();  // a strip over all four
  ASSERT_EQ(m(kDrawPrimitiveUP, {5, 2, data, 16}), kD3dOk) << log_.text();
  EXPECT_TRUE(logged(std::string("VS 0x") + [&] {
                char hex[16];
                snprintf(hex, sizeof hex, "%08x", handle);
                return std::string(hex);
              }() + " stride 16  tex 0    screen x   400..600   y   150..300    1 behind  diffuse luma "
                    "1.000..1.000 alpha 1.000..1.000  uv 0.000..0.000 x 0.000..0.000"))
      << log_.text();
  EXPECT_EQ(log_.count("[VS CONSTANTS] c[6..255]"), 1) << log_.text();
  ASSERT_EQ(m(kPresent, {0, 0, 0, 0}), kD3dOk);
  // A vertex-shader draw the executor cannot run is said so.
  D3D8DrawRequest r{};
  r.stride = 16, r.vertex_bytes = 64, r.primitive_count = 2;
  GpuDraw d{};
  vd::d3d8::d3d8_vs_frame_row(7, d3d8_device_state(), &r, &d);
  char want[160];
  snprintf(want, sizeof want, "  draw 7    VS 0x%08x stride 16: the CPU executor could not run vertices 0..+4", handle);
  EXPECT_TRUE(logged(want)) << log_.text();
}

}  // namespace
