// The draw trace: the range and texture filters, the frame dump by number, busy and vs
// modes, the draws-so-far count, the text of one draw, and frame shots gated by the draw
// count and by programmable draws.
#include <sys/stat.h>

#include "draw_test_support.h"

namespace vd::gpu::test {
namespace {

// Occurrences of needle in the whole log (a held frame is logged as one block).
int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  // The search resumes one character after each hit, so overlapping matches would count too.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Runs simulated frames of small quads under settings from the environment. These settings are
// read once and kept, so a test sets its variables before start() and a test that changes them
// midway resets the readers first.
class RendererTrace : public DrawTest {
 protected:
  // The two spaces before and the one after pick out the dump's own lines, such as "  draw  400
  // trilist", from messages that merely mention draws.
  int draw_lines() { return occurrences(log_.text(), "  draw "); }
  // The settings are changed only while no device (and so no driver thread) is up.
  void TearDown() override {
    DrawTest::TearDown();
    for (const char* v : {"VD_FRAME_DUMP", "VD_DRAW_RANGE", "VD_DRAW_TEXTURES", "VD_SHOT", "VD_SHOT_EVERY",
                          "VD_SHOT_MIN_DRAWS", "VD_SHOT_VS"})
      unsetenv(v);
    // Drops the values already read, so the next test does not run with this one's settings.
    gpu_capture_settings_forget();
  }
  // Frames of the given draw counts, each draw one small quad; answers how many draws
  // gpu_draw accepted.
  int frames(const std::vector<int>& counts, uint32_t programmable_frame = ~0u) {
    // The quad's buffer is made once and reused. A test that destroys the device must set quad_
    // back to 0, or the next draws would use a handle from the old device.
    if (!quad_) quad_draw_ = color_quad(0xFF00FF00, &quad_);
    int accepted = 0;
    for (size_t f = 0; f < counts.size(); ++f) {
      EXPECT_EQ(gpu_frame_begin(), 1);
      for (int i = 0; i < counts[f]; ++i) {
        GpuDraw d = quad_draw_;
        // The frame is matched by its index within this call, not by its number since start; the
        // default ~0u matches none.
        d.programmable = f == programmable_frame ? 1 : 0;
        accepted += gpu_draw(&d);
      }
      gpu_frame_end();
    }
    return accepted;
  }
  uint32_t quad_ = 0;
  GpuDraw quad_draw_{};
};

TEST_F(RendererTrace, RangeSubmitsOnlyTheNamedDraws) {
  struct Case {
    const char* range;
    // A range whose end lies before its start, such as 10:3, shrinks to its first draw.
    int first, last;
  } cases[] = {{"5", 5, 5}, {"10:3", 10, 10}, {"2:4", 2, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    setenv("VD_DRAW_RANGE", c.range, 1);
    // Makes the draw path read the variable again, which has to happen before the first draw of
    // the case.
    gpu_draw_reset_for_test();
    start(4, 4);
    log_.clear();
    EXPECT_EQ(frames({12, 12}), 24);  // skipped draws still answer 1
    const uint64_t per_frame = uint64_t(c.last - c.first + 1);
    // For 2:4 that is 3 draws in each of two frames: 6 reach the device and 24 - 6 = 18 are
    // skipped.
    EXPECT_EQ(drawn(), 2 * per_frame);
    EXPECT_EQ(gpu_draw_trace_skipped(), 24 - 2 * per_frame);
    EXPECT_EQ(log_.count("gpu: VD_DRAW_RANGE -- ONLY draws " + std::to_string(c.first) + ".." +
                         std::to_string(c.last) + " of each frame are submitted."),
              1)
        << log_.text();
    gpu_draw_report();
    EXPECT_EQ(log_.count("VD_DRAW_RANGE WAS SET: " + std::to_string(24 - 2 * per_frame) + " further draw(s)"), 1);
    gpu_device_destroy();
    quad_ = 0;
  }
}

TEST_F(RendererTrace, ASkippedDrawStillCounts) {
  setenv("VD_DRAW_RANGE", "2", 1);
  start(4, 4);
  frames({3});
  // The count includes draws the filter held back, so a draw keeps its number whatever the filter
  // is and a range found in one run fits the next.
  EXPECT_EQ(gpu_frame_draws_so_far(), 3u);
  EXPECT_EQ(drawn(), 1u);
}

TEST_F(RendererTrace, TextureFilterTakesHandlesInAnyBase) {
  setenv("VD_DRAW_TEXTURES", "0x2a,7,010", 1);
  start(4, 4);
  uint32_t vb = 0;
  const GpuDraw base = color_quad(0xFF00FF00, &vb);
  struct Case {
    // The list means 42, 7 and 8, since 010 is octal. A match on either stage is enough, and a
    // draw without textures is not submitted.
    uint32_t texture0, texture1;
    bool submitted;
  } cases[] = {{0, 42, true}, {7, 0, true}, {8, 0, true}, {0, 0, false}, {3, 9, false}};
  ASSERT_EQ(gpu_frame_begin(), 1);
  uint64_t expect_drawn = 0;
  for (const Case& c : cases) {
    GpuDraw d = base;
    d.texture0 = c.texture0;  // stage 0 off: the handle is not looked at by the draw
    d.texture1 = c.texture1;
    // A filtered draw also answers 1; only the count of drawn quads tells the two apart.
    EXPECT_EQ(gpu_draw(&d), 1);
    expect_drawn += c.submitted;
    EXPECT_EQ(drawn(), expect_drawn) << c.texture0 << "/" << c.texture1;
  }
  gpu_frame_end();
  EXPECT_EQ(log_.count("gpu: VD_DRAW_TEXTURES -- ONLY draws using one of 3 named texture handle(s)"), 1);
}

TEST_F(RendererTrace, ANumberedFrameIsDumpedUpTo400Draws) {
  // Frames are numbered from 0, so this names the second frame, the one with 450 draws.
  setenv("VD_FRAME_DUMP", "1", 1);
  start(4, 4);
  frames({2, 450, 3});
  EXPECT_EQ(log_.count("gpu: VD_FRAME_DUMP -- every draw of frame 1 follows."), 1);
  EXPECT_EQ(draw_lines(), 400);
  EXPECT_EQ(log_.count("  ... capped at 400 draws; frame 1 had more."), 1);
  EXPECT_EQ(log_.count("  draw  450"), 0);
  // 400 lines with the last one numbered 400 show that draws within a frame are numbered from 1.
  EXPECT_EQ(log_.count("  draw  400 trilist"), 1) << log_.text().substr(0, 2000);
}

TEST_F(RendererTrace, BusyModeHoldsOnlyAFrameAfterABusyOne) {
  setenv("VD_FRAME_DUMP", "busy", 1);
  start(4, 4);
  // Frame 0 is under the default of 100, so frame 1 is not held. Frame 1 is busy, which makes
  // frame 2 the candidate, and it is dumped because it drew enough itself.
  frames({50, 120, 120, 1});
  EXPECT_EQ(log_.count("frame 1 drew"), 0);
  EXPECT_EQ(log_.count("gpu: VD_FRAME_DUMP=busy -- frame 2 drew 120 times itself (at least 100 asked for). Every draw "
                       "of it follows."),
            1)
      << log_.text().substr(0, 3000);
  EXPECT_EQ(draw_lines(), 120);
  frames({200, 200, 1});  // done: the mode keeps the dumped frame
  EXPECT_EQ(draw_lines(), 120);
}

TEST_F(RendererTrace, BusyModeDiscardsALightFrame) {
  setenv("VD_FRAME_DUMP", "busy:10", 1);
  start(4, 4);
  // With a threshold of 10, frame 0 is busy but frame 1 draws only 5 and is discarded. Frame 2
  // follows a light frame and is not held; its 12 draws make frame 3 the next candidate, whose 11
  // are enough.
  frames({12, 5, 12, 11, 1});
  EXPECT_EQ(log_.count("gpu: VD_FRAME_DUMP=busy -- frame 1 is DISCARDED: its predecessor drew 12 times but it drew only "
                       "5, under the 10 asked for. Looking for another (1 discarded so far)."),
            1)
      << log_.text().substr(0, 3000);
  EXPECT_EQ(log_.count("frame 3 drew 11 times itself (at least 10 asked for)"), 1);
  EXPECT_EQ(draw_lines(), 11);
  // Arming with 0 falls back to the default of 100; any other value given here is used as it is.
  EXPECT_EQ(gpu_draw_trace_arm_busy_frame(0), 100u);
  EXPECT_EQ(gpu_draw_trace_arm_busy_frame(7), 7u);
  // The call above left the mode armed at 7, so without this the 20-draw frames below would be
  // dumped.
  gpu_draw_trace_disarm_frame_dump();
  frames({20, 20, 1});
  EXPECT_EQ(draw_lines(), 11);
}

TEST_F(RendererTrace, VsModeDumpsTheFirstFrameWithAProgrammableDraw) {
  setenv("VD_FRAME_DUMP", "vs", 1);
  start(4, 4);
  // The second argument marks the draws of frame 1 as programmable; the frames around it have none
  // and must not be dumped.
  frames({3, 2, 4, 1}, 1);
  EXPECT_EQ(log_.count("gpu: VD_FRAME_DUMP=vs -- frame 1 contained a programmable draw and drew 2 times total. Every "
                       "draw of it follows."),
            1)
      << log_.text().substr(0, 3000);
  EXPECT_EQ(draw_lines(), 2);
  EXPECT_EQ(occurrences(log_.text(), " VS "), 2);
}

// Needs no device: print_draw only formats the fields of a draw, so made-up handles will do.
TEST(RendererTraceText, OneDrawInSixLines) {
  GpuDraw d = blank_draw(3, 36, 7);
  d.primitive = kGpuTriangleStrip;
  d.texture0 = 5;
  d.texture_op = 1;
  d.tfactor[0] = 0.5f;
  d.depth_test = d.depth_write = 1;
  d.normal_offset = 12;
  d.diffuse_offset = 24;
  d.texcoord_offset = 28;
  d.lighting = 1;
  d.light_count = 1;
  d.lights[0].type = 3;
  d.lights[0].range = 100;
  d.tex0_info_valid = 1;
  d.tex0_width = d.tex0_height = 64;
  d.tex0_hash = 0xabcdef;
  d.texture1 = 9;
  d.texgen = 2;
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  print_draw(out, &d, 12);
  // The stream must be closed before the text is read, because text and size are only brought up
  // to date by a flush or a close. The buffer then belongs to the caller, who frees it.
  std::fclose(out);
  const std::string s(text, size);
  std::free(text);
  // rfind with position 0 can only match at the start, so this checks that the text begins with
  // the line.
  EXPECT_EQ(s.rfind("  draw   12 tristrip      x7     tex 5    modulate  args2/1 a2/1 tf[0.500 0.000 0.000 0.000] FVF "
                    "ztest zwrite lit norm stride 36 col+24 uv+28 cull1 blend0/0 zfunc8 zbias0 atest0/ref0.000 cv0 nn0 "
                    "src0/0/0 stencil0/0,0,0,0 ref0 mask0 write0 rgbaf\n",
                    0),
            0u)
      << s;
  int lines = 0;
  for (char ch : s) lines += ch == '\n';
  EXPECT_EQ(lines, 7);  // six kinds of line, the light its own
  for (const char* part : {"           texture0 64x64 fmt0 levels0 faces0 uploads0 level-mask0x0 base-missing rev0 "
                           "hash0000000000abcdef\n",
                           "           lighting n1 cv0", "           light0 type3", "           stage1 tex 9    op0/0",
                           "           stage0 texgen2 transform0x0", "           mvp [ 1  0  0  0] [ 0  1  0  0]"})
    EXPECT_NE(s.find(part), std::string::npos) << part << "\n" << s;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST_F(RendererTrace, ShotsWaitForEnoughDrawsAndForAProgrammableDraw) {
  // The process id keeps test runs going on at the same time from sharing a file.
  const std::string path = ::testing::TempDir() + "vd-draw-shot-" + std::to_string(getpid()) + ".ppm";
  struct Case {
    const char* min_draws;
    const char* vs;
    std::vector<int> counts;
    // The minimum is inclusive: with 3 asked for, a frame of 2 draws writes nothing and one of 3
    // does.
    uint32_t programmable_frame;
    bool written;
  } cases[] = {
      {"3", nullptr, {2, 2}, ~0u, false},
      {"3", nullptr, {2, 3}, ~0u, true},
      {nullptr, "1", {2, 2}, ~0u, false},
      {nullptr, "1", {2, 2}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.min_draws ? c.min_draws : "-") + (c.vs ? " vs" : ""));
    std::remove(path.c_str());
    setenv("VD_SHOT", path.c_str(), 1);
    setenv("VD_SHOT_EVERY", "1", 1);
    // Each variable is either set or removed, since a value left from the case before would gate
    // this one too.
    if (c.min_draws) setenv("VD_SHOT_MIN_DRAWS", c.min_draws, 1);
    else unsetenv("VD_SHOT_MIN_DRAWS");
    if (c.vs) setenv("VD_SHOT_VS", c.vs, 1);
    else unsetenv("VD_SHOT_VS");
    // The settings, the draw and present state and the frame count all outlast a device, so they
    // are reset before start() to give each case the same beginning.
    gpu_capture_settings_forget();
    gpu_draw_reset_for_test();
    present_reset_for_test();
    frame_reset_for_test();
    start(4, 4);
    quad_ = 0;
    // The first frame is never a multiple that matters here: look only after the last.
    frames({c.counts[0]}, c.programmable_frame == 0 ? 0 : ~0u);
    // Removes any shot the first frame wrote, so the file's existence depends on the last frame
    // alone.
    std::remove(path.c_str());
    // Each call runs a single frame, whose index within the call is 0; that is why the case's
    // frame 1 is passed as 0 here.
    frames({c.counts[1]}, c.programmable_frame == 1 ? 0 : ~0u);
    EXPECT_EQ(exists(path), c.written) << log_.text().substr(0, 2000);
    std::remove(path.c_str());
    gpu_device_destroy();
  }
}

}  // namespace
}  // namespace vd::gpu::test
