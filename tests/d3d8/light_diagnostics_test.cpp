// The light dump and the light survey: the brightness bound of a lit draw, the scene gate and
// the busy-frame minimum that keep menus out, the dump's skip and count, the survey's
// classification, periodic lines and signature table, and their report lines. Draws go
// through the real light fill; the open frame's draw count comes from the draw trace.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/overrides.h"
#include "d3d8/draw.h"
#include "d3d8/light_diagnostics.h"
#include "gpu/draw_trace.h"
#include "gpu/frame_state.h"
#include "tests/d3d8/d3d8_test_support.h"
#include "win32/paths/guest_paths.h"

using namespace d3d8test;
using vd::config::ConfigOverride;
using vd::gpu::GpuDraw;
using vd::gpu::GpuLight;

namespace {

// Has to contain each switch a test in here sets. The resets clear only what is listed, so a
// switch left out would leak its value into the next test.
constexpr ConfigOverride kSwitches[] = {
    ConfigOverride::VD_LIGHT_DUMP,    ConfigOverride::VD_LIGHT_DUMP_MIN,     ConfigOverride::VD_LIGHT_DUMP_SKIP,
    ConfigOverride::VD_LIGHT_SURVEY,  ConfigOverride::VD_LIGHT_SURVEY_EVERY, ConfigOverride::VD_SHOT_AFTER_FILE,
    ConfigOverride::VD_FRAME_DUMP,    ConfigOverride::VD_DRAW_RANGE,         ConfigOverride::VD_DRAW_TEXTURES,
};

void unset_switches() {
  for (ConfigOverride o : kSwitches) vd::config::config_override_unset(o);
}

// Clears counters and latches but leaves the switches alone, so the device fixtures can call it
// while a device is up, when the environment must not change.
void reset_diagnostics() {
  vd::d3d8::d3d8_light_diagnostics_reset_for_tests();
  vd::d3d8::d3d8_lighting_reset_for_tests();
  vd::gpu::gpu_draw_trace_reset_for_test();
  vd::gpu::g_frames_presented.store(0);
  vd::native::guest_paths_reset_for_tests();
}

// For the fixture that runs without a device, and for loops that start several runs inside one
// test. It changes the switches, so it does not fit a test whose device is up.
void forget_everything() {
  unset_switches();
  reset_diagnostics();
}

// The switches of a test on a device, set before it starts and removed after it is gone:
// the driver's threads read the process environment, which must not change under them.
struct Switch {
  ConfigOverride which;
  const char* value;
};
// Unsets the whole list first, so the test sees exactly the values passed here and defaults for
// the rest.
void set_switches(std::initializer_list<Switch> switches) {
  unset_switches();
  for (const Switch& w : switches) vd::config::config_override_set(w.which, w.value, 1);
}

// Type 1 is a point light and type 3 a directional one. Diffuse and ambient are grey levels, the
// same in red, green and blue, which makes the expected luma easy to work out by hand.
GpuLight light(int32_t type, std::initializer_list<float> position, float range,
               std::initializer_list<float> attenuation, float diffuse = 1.0f, float ambient = 0.0f) {
  GpuLight l{};
  l.type = type;
  for (int c = 0; c < 3; ++c) l.diffuse[c] = diffuse, l.ambient[c] = ambient;
  l.diffuse[3] = 1;
  std::copy(position.begin(), position.end(), l.position);
  l.direction[2] = 1;
  l.range = range;
  // Three elements are read by index, so callers have to pass all three factors, even for a
  // directional light that ignores them.
  const float* a = attenuation.begin();
  l.attenuation0 = a[0], l.attenuation1 = a[1], l.attenuation2 = a[2];
  return l;
}

// A lit record as the fill leaves it: no vertex colours, identity world.
GpuDraw lit_record() {
  GpuDraw d{};
  d.lighting = 1;
  d.color_vertex = 1;
  d.diffuse_source = 1;
  // An offset of -1 means the vertex has no such element. That is why diffuse_source 1, the vertex
  // diffuse, still falls back to the material here.
  d.diffuse_offset = d.specular_offset = d.normal_offset = d.texcoord_offset = -1;
  d.world[0] = d.world[5] = d.world[10] = d.world[15] = 1;
  return d;
}

// The two expectations belong to the two modes of survey_bound: with distance and range applied,
// and with the light taken at full strength. A draw that is zero in the first and above zero in
// the second is black by distance alone.
struct BoundCase {
  const char* what;
  GpuDraw draw;
  double bound, bound_ignoring_distance;
};

// Takes the record by value, so the shared base records stay unlit. Lights are appended at
// light_count, which also keeps the count right when the record already has some.
GpuDraw with(GpuDraw d, std::initializer_list<GpuLight> lights) {
  for (const GpuLight& l : lights) d.lights[d.light_count++] = l;
  return d;
}
// Ambient and emissive are overwritten with zero when they are not passed, so nothing but the
// diffuse term can contribute unless a case asks for it.
GpuDraw material(GpuDraw d, std::initializer_list<float> diffuse, std::initializer_list<float> ambient = {0, 0, 0},
                 std::initializer_list<float> emissive = {0, 0, 0}) {
  std::copy(diffuse.begin(), diffuse.end(), d.mat_diffuse);
  std::copy(ambient.begin(), ambient.end(), d.mat_ambient);
  std::copy(emissive.begin(), emissive.end(), d.mat_emissive);
  return d;
}
// Elements 12 to 14 are the translation of a row-vector matrix, that is, where the draw's own
// origin lands in the world. Light distances are measured from that point.
GpuDraw at_origin(GpuDraw d, float x, float y, float z) {
  d.world[12] = x, d.world[13] = y, d.world[14] = z;
  return d;
}

std::vector<BoundCase> bound_cases() {
  const GpuDraw orange = material(lit_record(), {1, 0.5f, 0});
  const GpuDraw white = material(lit_record(), {1, 1, 1});
  const GpuDraw black_material = material(lit_record(), {0, 0, 0});
  // Luma weights are 0.299, 0.587 and 0.114. Orange is (1, 0.5, 0), so the blue term drops out and
  // the sum is 0.5925.
  const double orange_luma = 0.299 + 0.587 * 0.5;
  // The attenuated case has distance 10 and only a quadratic factor, giving 1 / (1 * 10 * 10) =
  // 0.01. The out-of-range case has distance 50 against range 20, giving 0. The saturating case
  // has orange times 4 = (4, 2, 0), which clamps to (1, 1, 0) and so to 0.886; clamping the sum
  // instead of each channel would give 1.
  std::vector<BoundCase> c = {
      {"directional light, orange material", with(orange, {light(3, {0, 0, 0}, 0, {0, 0, 0})}), orange_luma,
       orange_luma},
      {"point light within range at full strength", with(orange, {light(1, {0, 0, 5}, 10, {1, 0, 0})}), orange_luma,
       orange_luma},
      {"point light 10 units away, quadratic attenuation",
       with(white, {light(1, {0, 10, 0}, 100, {0, 0, 1})}), 0.01, 1.0},
      {"point light beyond its range from the world origin",
       at_origin(with(white, {light(1, {0, 0, 0}, 20, {1, 0, 0})}), 50, 0, 0), 0.0, 1.0},
      {"a directional light ignores range and position",
       at_origin(with(white, {light(3, {0, 0, 0}, 0, {0, 0, 100})}), 50, 0, 0), 1.0, 1.0},
      {"no denominator above zero counts as full strength", with(white, {light(1, {0, 0, 3}, 10, {0, 0, 0})}), 1.0,
       1.0},
      {"each channel saturates at one", with(orange, {light(3, {0, 0, 0}, 0, {0, 0, 0}, 4.0f)}), 0.299 + 0.587,
       0.299 + 0.587},
      {"emissive plus global ambient times material ambient, no light", [] {
         GpuDraw d = material(lit_record(), {0, 0, 0}, {0, 0.4f, 0}, {0.1f, 0, 0});
         // Global ambient 0.5 times material ambient 0.4 gives green 0.2, and emissive adds red
         // 0.1. Both terms have to count although the record has no light.
         d.global_ambient[0] = d.global_ambient[1] = d.global_ambient[2] = 0.5f;
         return d;
       }(),
       0.299 * 0.1 + 0.587 * 0.2, 0.299 * 0.1 + 0.587 * 0.2},
      {"light ambient times material ambient", with(material(lit_record(), {0, 0, 0}, {1, 1, 1}),
                                                    {light(3, {0, 0, 0}, 0, {0, 0, 0}, 0.0f, 0.5f)}),
       0.5, 0.5},
  };
  // Vertex colours: a black material lit by one white light.
  const GpuDraw lit_black = with(black_material, {light(3, {0, 0, 0}, 0, {0, 0, 0})});
  // The same record is edited from case to case and push_back stores a copy, so the order of the
  // edits below matters.
  GpuDraw d = lit_black;
  // The survey does not read vertex data, so a vertex colour that is present counts as the
  // brightest possible. The bound rises from 0 to 1 even though the material is black.
  d.diffuse_offset = 12;
  c.push_back({"diffuse from a present vertex diffuse counts as one", d, 1.0, 1.0});
  d.color_vertex = 0;
  c.push_back({"COLORVERTEX off keeps the material", d, 0.0, 0.0});
  // Starts again from the base, which turns color_vertex back on and takes the diffuse element
  // away.
  d = lit_black;
  c.push_back({"diffuse source 1 without a diffuse element keeps the material", d, 0.0, 0.0});
  d.diffuse_source = 2;
  d.specular_offset = 16;
  c.push_back({"diffuse from a present vertex specular counts as one", d, 1.0, 1.0});
  // Swaps which element is present while the source still asks for specular. A bound of 0 shows
  // that there is no fallback to the diffuse element.
  d.diffuse_offset = 12;
  d.specular_offset = -1;
  c.push_back({"source 2 reads the specular element, not the diffuse", d, 0.0, 0.0});
  // Drops the light as well, so the emissive term is the only one left that can raise the bound.
  d = material(lit_record(), {0, 0, 0});
  d.emissive_source = 1;
  d.diffuse_offset = 12;
  c.push_back({"emissive from the vertex diffuse lights without any light", d, 1.0, 1.0});
  return c;
}

TEST(D3d8LightDiagBound, BrightestColourWithEveryLightFacingEveryVertex) {
  for (const BoundCase& c : bound_cases()) {
    // The tolerance covers the step from float inputs to double expectations: 0.1f differs from
    // 0.1 by about 1.5e-9.
    EXPECT_NEAR(vd::d3d8::survey_bound(&c.draw, 0), c.bound, 1e-6) << c.what;
    EXPECT_NEAR(vd::d3d8::survey_bound(&c.draw, 1), c.bound_ignoring_distance, 1e-6) << c.what;
  }
}

// The real light fill on a state of our own, with the open frame's draw count driven through
// the draw trace and the presented-frame number set by hand.
class D3d8LightDiag : public D3d8Test {
 protected:
  void SetUp() override {
    D3d8Test::SetUp();
    // Runs after the base set-up so that counts or switches from before the test cannot shift the
    // exact numbers expected in the log.
    forget_everything();
    d3d8_state_reset(&s_);
    // The state is lit by default because an unlit draw does not qualify for the dump and is only
    // counted by the survey.
    d3d8_state_set_render(&s_, 137, 1);  // LIGHTING
  }
  void TearDown() override { forget_everything(); }

  static void env(ConfigOverride o, const char* value) { vd::config::config_override_set(o, value, 1); }
  // The renderer has presented `frame` frames and the open one has submitted `draws`.
  static void frame(uint32_t presented, uint32_t draws) {
    // The presented number and the trace have to agree on which frame is open, so the same number
    // is stored and passed with each draw. With draws at 0 only the number moves, which is enough
    // for tests that set the minimum to 0.
    vd::gpu::g_frames_presented.store(presented);
    GpuDraw any{};
    for (uint32_t i = 0; i < draws; ++i) vd::gpu::gpu_draw_trace_consider(&any, presented);
  }
  // A light takes part when its slot is both set and enabled. Tests later clear light_enable alone
  // to switch it off while keeping its values.
  void set_light(uint32_t index, const D3DLIGHT8& l) {
    s_.lights[index] = l;
    s_.light_set[index] = 1;
    s_.light_enable[index] = 1;
  }
  // One fixed-function draw through the fill.
  GpuDraw fill(uint32_t stride = 24, int32_t diffuse_offset = -1) {
    GpuDraw d{};
    d.stride = stride;
    d.primitive_count = 2;
    d.diffuse_offset = diffuse_offset;
    d.specular_offset = d.texcoord_offset = -1;
    // The normal follows the three position floats, hence byte 12.
    d.normal_offset = 12;
    vd::d3d8::d3d8_fill_lighting(&s_, &d);
    return d;
  }
  // The report also prints to stdout. That text is captured and dropped to keep the test output
  // quiet, and the expectations read the log instead.
  void report() {
    testing::internal::CaptureStdout();
    vd::d3d8::d3d8_lighting_report();
    testing::internal::GetCapturedStdout();
  }
  bool logged(const std::string& text) const { return log_.count(text) > 0; }
  // Gives npos, the largest value, when the text is absent, so an order check with EXPECT_LT fails
  // if its left-hand text was not logged.
  size_t where(const std::string& text) const { return log_.text().find(text); }
  D3D8State s_;
};

// The gate and the minimum are tried one at a time and then together. VD_LIGHT_DUMP_MIN is left
// unset so that the default of 100 applies.
TEST_F(D3d8LightDiag, TheSceneGateAndTheBusyFrameMinimumKeepMenusOut) {
  env(ConfigOverride::VD_LIGHT_DUMP, "1");
  env(ConfigOverride::VD_LIGHT_SURVEY, "1");
  env(ConfigOverride::VD_SHOT_AFTER_FILE, "level01");
  frame(0, 150);  // busy, but the level has not opened yet
  fill();
  // The guest path is in capitals and has a backslash, while the switch says level01. The
  // assertion below makes sure that the gate really opened, so the silence of the next frame can
  // only come from its draw count.
  k32_open_note("data\\LEVEL01.MAP", 1, 0, "/game/data/level01.map");
  ASSERT_EQ(k32_file_gate_open(), 1);
  frame(1, 99);  // a menu frame: fewer than the default 100 draws
  fill();
  fill();
  EXPECT_FALSE(logged("d3d8 light dump")) << log_.text();
  EXPECT_FALSE(logged("[SURVEY]")) << log_.text();
  EXPECT_FALSE(logged("VD_LIGHT_DUMP --"));

  // Exactly 100 draws is enough: the minimum is inclusive, as the 99 above shows from the other
  // side.
  frame(2, 100);
  fill();
  EXPECT_TRUE(logged("d3d8: VD_LIGHT_DUMP -- only frames that have already submitted 100 draw(s) are dumped (set "
                     "VD_LIGHT_DUMP_MIN to change). A menu frame submits far fewer, so this is NOT the menu."))
      << log_.text();
  EXPECT_TRUE(logged("d3d8 light dump 1/1 at presented frame 2: 0 light(s) enabled")) << log_.text();
  // The 3 draws are the one filled before the gate opened and the two in the menu frame. The draw
  // that starts gameplay is itself classified, so the report below counts 1.
  EXPECT_TRUE(logged("[SURVEY] gameplay reached at presented frame 2 (a frame submitted 100 draws); EVERY draw from "
                     "here on is classified. 3 draw(s) before this point were not."))
      << log_.text();
  report();
  EXPECT_TRUE(logged("VD_LIGHT_DUMP: 1 draw(s) qualified (lit, past the scene gate, in a busy frame); 0 skipped by "
                     "VD_LIGHT_DUMP_SKIP; 1 of the 1 asked for were printed."))
      << log_.text();
  EXPECT_TRUE(logged("VD_LIGHT_SURVEY: 1 draw(s) over 1 gameplay frame(s) -- EVERY draw submitted from presented "
                     "frame 2 on; 0 unlit, 1 lit"));
  EXPECT_TRUE(logged("3 draw(s) before gameplay started are not in this count"));
}

// Ten draws are filled in all: 2 are skipped, 5 are printed and 3 are only counted. The report's
// 10 qualifying draws include the skipped ones.
TEST_F(D3d8LightDiag, TheDumpSkipsTwoPrintsFiveAndOnlyCountsTheRest) {
  env(ConfigOverride::VD_LIGHT_DUMP, "5");
  env(ConfigOverride::VD_LIGHT_DUMP_SKIP, "2");
  // With a minimum of 0 no frame() call is needed, because a frame with no submitted draws already
  // counts as busy.
  env(ConfigOverride::VD_LIGHT_DUMP_MIN, "0");
  const std::string skipped = "d3d8: VD_LIGHT_DUMP_SKIP -- 2 qualifying draw(s) were skipped; what follows is LATER "
                              "in the level, not its first lit frames.";
  fill();
  EXPECT_FALSE(logged(skipped));
  fill();
  // The note comes with the last skipped draw and does not wait for the first printed one, so it
  // is there even if the level ends in between.
  EXPECT_TRUE(logged(skipped)) << "with the second skipped draw";
  EXPECT_FALSE(logged("d3d8 light dump "));
  for (int i = 0; i < 8; ++i) fill();
  for (int n = 1; n <= 5; ++n) EXPECT_EQ(log_.count("d3d8 light dump " + std::to_string(n) + "/5 "), 1) << n;
  EXPECT_FALSE(logged("d3d8 light dump 6/5"));
  // Both notes are logged once per run, however many draws follow.
  EXPECT_EQ(log_.count(skipped), 1);
  EXPECT_EQ(log_.count("VD_LIGHT_DUMP -- only frames"), 1);
  report();
  EXPECT_TRUE(logged("VD_LIGHT_DUMP: 10 draw(s) qualified (lit, past the scene gate, in a busy frame); 2 skipped by "
                     "VD_LIGHT_DUMP_SKIP; 5 of the 5 asked for were printed."))
      << log_.text();
}

// The light's distance is worked out twice, from the draw's world origin and from its camera-space
// origin, so that a light given in the wrong space shows up. The numbers are chosen so that the
// two answers differ tenfold.
TEST_F(D3d8LightDiag, TheDumpShowsEachSlotsLightAndPointLightDistances) {
  env(ConfigOverride::VD_LIGHT_DUMP, "2");
  env(ConfigOverride::VD_LIGHT_DUMP_MIN, "0");
  // The bytes 0x33, 0x66 and 0x99 are 51, 102 and 153, and over 255 they give the logged 0.200,
  // 0.400 and 0.600.
  d3d8_state_set_render(&s_, 139, 0x00336699u);  // AMBIENT
  s_.material_set = 1;
  s_.material.diffuse = {0.5f, 0.25f, 1, 1};
  D3DLIGHT8 l{};
  l.type = 1;
  l.diffuse = {1, 1, 1, 1};
  l.position = {0, 0, 100};
  l.range = 1000;
  // Only the linear factor is set, so attenuation is 1 / distance: 0.01 at 100 units and 0.1 at
  // 10.
  l.attenuation1 = 1;
  // Slot 3 is used so that the packed position in the draw, 0, differs from the D3D index. The log
  // line has to show both.
  set_light(3, l);
  float world[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  // The view moves the origin to z = 90. The light sits at z = 100, so it is 100 units from the
  // world origin and 10 from the camera-space one.
  float view[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 90, 1};
  // Transform 256 is the world matrix and 2 the view matrix. Their transform_set flags are raised
  // below along with the values.
  memcpy(s_.transforms[256].m, world, sizeof world);
  memcpy(s_.transforms[2].m, view, sizeof view);
  s_.transform_set[256] = s_.transform_set[2] = 1;
  frame(7, 0);
  fill(32);
  const std::string all = log_.text();
  EXPECT_TRUE(logged("d3d8 light dump 1/2 at presented frame 7: 1 light(s) enabled, ambient 0.200 0.400 0.600 "
                     "(D3DRS_AMBIENT raw 0x00336699), colorvertex 1, has_normal 1"))
      << all;
  EXPECT_TRUE(logged("material diffuse 0.500 0.250 1.000  ambient 0.000 0.000 0.000  emissive 0.000 0.000 0.000"));
  EXPECT_TRUE(logged("the same origin in CAMERA space (world*view): 0.0 0.0 90.0"));
  EXPECT_TRUE(logged("draw: 2 primitive(s), stride 32, texture 0, FVF"));
  EXPECT_TRUE(logged("light 0 (D3D index 3) type 1 diffuse 1.000 1.000 1.000")) << all;
  EXPECT_TRUE(logged("pos 0.0 0.0 100.0  dir 0.00 0.00 0.00  range 1000.0  atten 0.0000 1.000000 0.00000000"));
  EXPECT_TRUE(logged("from this draw's WORLD origin: 100 units, attenuation 0.0100   <- effectively BLACK"));
  EXPECT_TRUE(logged("from its CAMERA origin:        10 units, attenuation 0.1000")) << all;
  // The mark depends on the attenuation: 0.0100 gets it and 0.1000 does not.
  EXPECT_FALSE(logged("attenuation 0.1000   <- effectively BLACK"));
  EXPECT_FALSE(logged("NO LIGHT IS ENABLED"));

  // Only the enable flag goes. The slot keeps its light, yet the draw must come out with none.
  s_.light_enable[3] = 0;
  fill();
  EXPECT_TRUE(logged("d3d8 light dump 2/2 at presented frame 7: 0 light(s) enabled"));
  EXPECT_TRUE(logged("NO LIGHT IS ENABLED. With a zero emissive and a zero ambient this draw can only come out "
                     "BLACK, whatever its texture."));
}

// The draws add up to 3 in frame 5, 8 in frame 6 and 3 in frame 7. Of these 14, 13 are lit and 12
// of those black: 2 by distance and 10 with no light.
TEST_F(D3d8LightDiag, TheSurveyClassifiesDrawsAndDescribesEightBlackSignatures) {
  env(ConfigOverride::VD_LIGHT_SURVEY, "1");
  env(ConfigOverride::VD_LIGHT_DUMP_MIN, "0");
  // Zero reports on each gameplay frame, so the running totals can be checked at every frame
  // change.
  env(ConfigOverride::VD_LIGHT_SURVEY_EVERY, "0");
  frame(5, 0);
  // A point light out of reach of the world origin: black by distance alone, twice.
  D3DLIGHT8 far{};
  far.type = 1;
  far.diffuse = {1, 1, 1, 1};
  far.position = {500, 0, 0};
  far.range = 100;
  far.attenuation0 = 1;
  // The light is 500 units away with a range of 100, so it adds nothing. With distance ignored it
  // would light the draw, which makes this black by distance alone.
  set_light(0, far);
  fill(32);
  fill(32);
  // Vertex-coloured diffuse under the same light, with the light now near: not black.
  s_.lights[0].position = {10, 0, 0};
  fill(36, 12);
  frame(6, 0);
  // No light at all: black, not by distance, one signature per stride; 20 twice.
  s_.light_enable[0] = 0;
  // Seven distinct strides, which with stride 32 from frame 5 fill the table's eight rows. The
  // repeated 20 must raise a count instead of taking a row.
  for (uint32_t stride : {20u, 20u, 21u, 22u, 23u, 24u, 25u, 26u}) fill(stride);
  frame(7, 0);
  fill(27);  // a ninth and a tenth signature find the table full
  fill(28);
  d3d8_state_set_render(&s_, 137, 0);
  fill();  // unlit
  EXPECT_EQ(log_.count("[SURVEY] frame "), 3) << log_.text();
  // The line is written before the draw that opens the frame is counted, so frame 5 shows 0 lit
  // draws, frame 6 shows 3 and frame 7 shows 3 + 8 = 11.
  EXPECT_TRUE(logged("[SURVEY] frame 5: of 0 lit draw(s) so far, 0 are bounded BLACK (0 of those by distance alone); "
                     "0 unlit; 0 with no light enabled"));
  EXPECT_TRUE(logged("[SURVEY] frame 6: of 3 lit draw(s) so far, 2 are bounded BLACK (2 of those by distance alone)"));
  EXPECT_TRUE(logged("[SURVEY] frame 7: of 11 lit draw(s) so far, 10 are bounded BLACK (2 of those by distance "
                     "alone); 0 unlit; 8 with no light enabled"));
  report();
  EXPECT_TRUE(logged("VD_LIGHT_SURVEY: 14 draw(s) over 3 gameplay frame(s) -- EVERY draw submitted from presented "
                     "frame 5 on; 1 unlit, 13 lit"))
      << log_.text();
  EXPECT_TRUE(logged("0 draw(s) before gameplay started are not in this count"));
  EXPECT_TRUE(logged("of the 13 lit: 12 cannot come out brighter than black even with N.L=1, 2 of those ONLY because "
                     "of distance attenuation (they would light at atten=1), 10 have no light enabled at all, 1 take "
                     "their diffuse from the vertex"));
  EXPECT_FALSE(logged("NOT ONE lit draw is bounded black"));
  EXPECT_TRUE(logged("black x2: stride 32, texgen 0, NO texture, 1 light(s) -- distance alone"));
  EXPECT_TRUE(logged("black x2: stride 20, texgen 0, NO texture, 0 light(s)"));
  // Rows are kept for strides 32 and 20 to 26. Strides 27 and 28 are the 2 black draws counted but
  // not described.
  EXPECT_EQ(log_.count("black x"), 8);
  EXPECT_TRUE(logged("black x1: stride 26, texgen 0, NO texture, 0 light(s)"));
  EXPECT_FALSE(logged("stride 27"));
  EXPECT_TRUE(logged("2 black draw(s) had a 9th distinct signature and are counted above but not described."));
  // The report's order: the dump line (off here), the light table, then the survey.
  EXPECT_LT(where("light table vs SetLight"), where("VD_LIGHT_SURVEY:"));
}

TEST_F(D3d8LightDiag, ALitDrawWithVertexDiffuseIsNeverBoundedBlack) {
  env(ConfigOverride::VD_LIGHT_SURVEY, "1");
  env(ConfigOverride::VD_LIGHT_DUMP_MIN, "0");
  // With the flag set, the zeroed material replaces the default one, so the vertex diffuse is all
  // that can keep this draw from being black.
  s_.material_set = 1;  // a black material
  D3DLIGHT8 l{};
  l.type = 3;
  l.diffuse = {1, 1, 1, 1};
  set_light(0, l);
  fill(28, 12);
  report();
  EXPECT_TRUE(logged("of the 1 lit: 0 cannot come out brighter than black even with N.L=1, 0 of those ONLY because "
                     "of distance attenuation (they would light at atten=1), 0 have no light enabled at all, 1 take "
                     "their diffuse from the vertex"))
      << log_.text();
  EXPECT_TRUE(logged("NOT ONE lit draw is bounded black: whatever is dark on screen is not this stage's lighting "
                     "arithmetic."));
}

// A line is due on the first gameplay frame and on each one whose ordinal divides by the setting.
// For 2 that is frames 1, 2, 4 and 6, so 4 lines; for 3 it is 1, 3 and 6, so 3 lines.
TEST_F(D3d8LightDiag, TheSurveyReportsEveryNthPlayFrame) {
  struct Case {
    const char* every;
    int lines;  // over play frames 1..6
  };
  for (const Case& c : {Case{nullptr, 1}, Case{"0", 6}, Case{"1", 6}, Case{"2", 4}, Case{"3", 3}, Case{"120", 1}}) {
    // The gameplay frame count has to start over for each case, or the first-frame line would
    // appear in the first case only.
    forget_everything();
    log_.clear();
    env(ConfigOverride::VD_LIGHT_SURVEY, "1");
    env(ConfigOverride::VD_LIGHT_DUMP_MIN, "0");
    if (c.every) env(ConfigOverride::VD_LIGHT_SURVEY_EVERY, c.every);
    // Presented numbers 10 to 15 stand for gameplay frames 1 to 6. Counting by presented number
    // would give 3 lines for a setting of 2 (10, 12, 14) instead of 4.
    for (uint32_t f = 10; f < 16; ++f) {
      frame(f, 0);
      fill();
      // A second draw in the same frame must not produce a second line.
      fill();
    }
    EXPECT_EQ(log_.count("[SURVEY] frame "), c.lines) << (c.every ? c.every : "unset");
    EXPECT_TRUE(logged("[SURVEY] frame 10: ")) << "the first play frame always reports";
  }
}

// Covers the switches being off and then being on in a run that stays in menus. In the second part
// the report has to say outright that it proves nothing.
TEST_F(D3d8LightDiag, OffSilentAndNeverReached) {
  // A negative number turns the dump off, since it asks for no dumps, but turns the survey on,
  // which treats its switch as a yes or no.
  for (const char* off : {static_cast<const char*>(nullptr), "", "0", "-3"}) {
    forget_everything();
    log_.clear();
    if (off) {
      env(ConfigOverride::VD_LIGHT_DUMP, off);
      env(ConfigOverride::VD_LIGHT_SURVEY, off);
    }
    // The minimum is out of the way, so silence can only come from the switches themselves.
    env(ConfigOverride::VD_LIGHT_DUMP_MIN, "0");
    fill();
    report();
    EXPECT_FALSE(logged("VD_LIGHT_DUMP")) << (off ? off : "unset");
    EXPECT_FALSE(logged("d3d8 light dump"));
    EXPECT_EQ(log_.count("VD_LIGHT_SURVEY"), off && !strcmp(off, "-3") ? 1 : 0) << "any non-zero number is on";
    // The light table line does not depend on either switch.
    EXPECT_TRUE(logged("light table vs SetLight"));
  }

  // Also removes the minimum of 0 set in the loop, so the 40 draws below are measured against the
  // default of 100.
  forget_everything();
  log_.clear();
  env(ConfigOverride::VD_LIGHT_DUMP, "3");
  env(ConfigOverride::VD_LIGHT_SURVEY, "1");
  frame(1, 40);  // only menu frames
  fill();
  fill();
  report();
  EXPECT_TRUE(logged("VD_LIGHT_DUMP: 0 draw(s) qualified (lit, past the scene gate, in a busy frame); 0 skipped by "
                     "VD_LIGHT_DUMP_SKIP; 0 of the 3 asked for were printed -- so this run's dump says NOTHING about "
                     "the lighting."))
      << log_.text();
  EXPECT_TRUE(logged("VD_LIGHT_SURVEY: 0 draw(s) over 0 gameplay frame(s)"));
  EXPECT_TRUE(logged("NO DRAW WAS EVER SURVEYED -- gameplay was never reached (2 draw(s) went by before the "
                     "level-open gate or before any frame submitted enough draws). This says NOTHING about the "
                     "lighting."));
  // With nothing surveyed, the 2 earlier draws are named in the NO DRAW sentence and must not be
  // reported a second time in the usual one.
  EXPECT_FALSE(logged("before gameplay started are not in this count"));
  EXPECT_LT(where("VD_LIGHT_DUMP:"), where("light table vs SetLight"));
}

// The fill runs before the stage lowering, so the survey's signature reads the stage-0 texture
// and coordinate source from the state.
class D3d8LightDiagTextured : public D3d8GpuTest {
 protected:
  void SetUp() override {
    set_switches({{ConfigOverride::VD_LIGHT_SURVEY, "1"},
                  {ConfigOverride::VD_LIGHT_DUMP, "1"},
                  {ConfigOverride::VD_LIGHT_DUMP_MIN, "0"}});
    D3d8GpuTest::SetUp();
    gpu();
    // Comes last so that whatever the start-up left in the counters is dropped before the test
    // draws.
    reset_diagnostics();
  }
  void TearDown() override {
    reset_diagnostics();
    // The device has to be gone before the switches are removed, the reverse of the order in
    // SetUp.
    D3d8GpuTest::TearDown();
    unset_switches();
  }
};

TEST_F(D3d8LightDiagTextured, ASignatureNamesTheBoundTextureAndItsCoordinateSource) {
  D3D8Object* dev = d3d8_object_new(kIfaceDevice, nullptr);
  const uint32_t out = scratch(4);
  ASSERT_EQ(call(dev, 20, {4, 4, 1, 0, 21, 1, out}), kD3dOk) << log_.text();  // CreateTexture
  const uint32_t texture = get32(out);
  // The state refers to the texture by its guest address, while the log prints the GPU handle. The
  // test needs both.
  const uint32_t handle = d3d8_resource_texture(d3d8_object_from_guest(texture));
  ASSERT_NE(handle, 0u);
  D3D8State s;
  d3d8_state_reset(&s);
  d3d8_state_set_render(&s, 137, 1);
  s.textures[0] = texture;
  // Stage state 11 is the texture coordinate index, and its upper half selects generated
  // coordinates. The survey reports this one as texgen 1.
  d3d8_state_set_stage(&s, 0, 11, 0x30000);  // camera-space reflection vector
  GpuDraw d{};
  // The record's own texture field is left at 0, so the handle in the log can only have come from
  // the state.
  d.stride = 36;
  d.diffuse_offset = d.specular_offset = d.texcoord_offset = d.normal_offset = -1;
  vd::d3d8::d3d8_fill_lighting(&s, &d);
  testing::internal::CaptureStdout();
  vd::d3d8::d3d8_lighting_report();
  testing::internal::GetCapturedStdout();
  // The draw is black because no light is enabled and neither ambient nor emissive is set. That is
  // what earns it a signature row.
  EXPECT_TRUE(logged("black x1: stride 36, texgen 1, textured, 0 light(s)")) << log_.text();
  EXPECT_TRUE(logged("stride 36, texture " + std::to_string(handle) + ", FVF"));
}

}  // namespace

namespace {

// Through the device: draw building hands every fixed-function draw to the fill, and the
// renderer's own count of the open frame's draws decides when play begins.
class D3d8LightDiagDevice : public D3d8GpuTest {
 protected:
  void SetUp() override {
    set_switches({{ConfigOverride::VD_LIGHT_DUMP, "1"},
                  {ConfigOverride::VD_LIGHT_SURVEY, "1"},
                  {ConfigOverride::VD_LIGHT_DUMP_MIN, "2"}});
    D3d8GpuTest::SetUp();
    reset_diagnostics();
    dev_ = device();
    // A fatal failure in SetUp keeps the test body from running, so the tests may use dev_ without
    // checking it.
    ASSERT_NE(dev_, nullptr);
  }
  void TearDown() override {
    reset_diagnostics();
    D3d8GpuTest::TearDown();
    unset_switches();
  }
  uint32_t m(int slot, std::initializer_list<uint32_t> args = {}) { return call(dev_, slot, args); }
  // Copies the floats into guest scratch memory, because the device call takes a guest address and
  // not a host pointer.
  uint32_t floats(std::initializer_list<float> v) {
    const uint32_t a = scratch(uint32_t(v.size() * 4));
    memcpy(at(a), v.begin(), v.size() * 4);
    return a;
  }
  D3D8Object* dev_ = nullptr;
};

TEST_F(D3d8LightDiagDevice, TheFirstLitDrawOfABusyEnoughFrameIsDumpedAndStartsTheSurvey) {
  // Method slots in the Direct3D 8 device's vtable.
  constexpr int kPresent = 15, kBeginScene = 34, kClear = 36, kSetLight = 44, kLightEnable = 46,
                kSetRenderState = 50, kDrawPrimitiveUP = 72, kSetVertexShader = 76;
  const uint32_t light = guest_directional_light(1, 1, 1);
  ASSERT_EQ(m(kSetLight, {0, light}), kD3dOk);
  ASSERT_EQ(m(kLightEnable, {0, 1}), kD3dOk);
  ASSERT_EQ(m(kSetRenderState, {22, 1}), kD3dOk);  // no culling
  ASSERT_EQ(m(kBeginScene), kD3dOk);
  ASSERT_EQ(m(kClear, {0, 0, 1, 0xFF000000u, bits(1.0f), 0}), kD3dOk);
  // Two unlit triangles with normals, then the same lit.
  const uint32_t triangle = floats({-1, -1, 0.5f, 0, 0, -1, 1, -1, 0.5f, 0, 0, -1, 1, 1, 0.5f, 0, 0, -1});
  // 0x12 is the vertex format for position (0x002) plus normal (0x010), matching the 24-byte
  // stride.
  ASSERT_EQ(m(kSetVertexShader, {0x12}), kD3dOk);
  ASSERT_EQ(m(kDrawPrimitiveUP, {4, 1, triangle, 24}), kD3dOk) << log_.text();
  ASSERT_EQ(m(kDrawPrimitiveUP, {4, 1, triangle, 24}), kD3dOk);
  // These two draws found 0 and 1 draws already submitted, both under the minimum of 2. They still
  // count towards the frame, which lets the next draw through.
  EXPECT_FALSE(logged("[SURVEY]"));
  ASSERT_EQ(m(kSetRenderState, {137, 1}), kD3dOk);
  ASSERT_EQ(m(kDrawPrimitiveUP, {4, 1, triangle, 24}), kD3dOk);
  ASSERT_EQ(m(kPresent, {0, 0, 0, 0}), kD3dOk);
  // Draw building runs the fill before Present, so the frame is still number 0.
  EXPECT_TRUE(logged("d3d8 light dump 1/1 at presented frame 0: 1 light(s) enabled")) << log_.text();
  EXPECT_TRUE(logged("draw: 1 primitive(s), stride 24, texture 0, FVF"));
  EXPECT_TRUE(logged("light 0 (D3D index 0) type 3 diffuse 1.000 1.000 1.000"));
  EXPECT_TRUE(logged("[SURVEY] gameplay reached at presented frame 0 (a frame submitted 2 draws); EVERY draw from "
                     "here on is classified. 2 draw(s) before this point were not."))
      << log_.text();
  testing::internal::CaptureStdout();
  vd::d3d8::d3d8_lighting_report();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(logged("VD_LIGHT_SURVEY: 1 draw(s) over 1 gameplay frame(s) -- EVERY draw submitted from presented "
                     "frame 0 on; 0 unlit, 1 lit"));
  EXPECT_TRUE(logged("NOT ONE lit draw is bounded black"));
}

}  // namespace
