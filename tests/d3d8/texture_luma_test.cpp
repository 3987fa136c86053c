// The texture brightness collector: the mean luma of each readable format, the per-handle
// table with its replacement and its 512-entry limit, the darkest-first report with its
// BLACK marks, the full listing, the off text, and the upload road that feeds it.
#include <string>
#include <vector>

#include "config/overrides.h"
#include "d3d8/texture_luma.h"
#include "tests/d3d8/d3d8_test_support.h"

using namespace d3d8test;
using vd::config::ConfigOverride;
using vd::d3d8::D3D8TextureLumaStats;

namespace {

constexpr uint32_t kR8G8B8 = 20, kA8R8G8B8 = 21, kX8R8G8B8 = 22, kR5G6B5 = 23, kA8 = 28, kL8 = 50;
// The first character goes in the lowest byte. "DXT1" becomes 0x31545844, which is 827611204 in
// decimal, the number the report prints as its fmt. The array length of 5 counts the closing zero,
// so only four-character literals compile.
constexpr uint32_t fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}
constexpr uint32_t kDxt1 = fourcc("DXT1"), kDxt2 = fourcc("DXT2"), kDxt3 = fourcc("DXT3"), kDxt5 = fourcc("DXT5");

bool logged_in(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Clears both switches and the table. It runs before and after each test because the overrides and
// the table are shared by the whole process.
void forget() {
  vd::config::config_override_unset(ConfigOverride::VD_TEXTURE_LUMA);
  vd::config::config_override_unset(ConfigOverride::VD_TEXTURE_LUMA_ALL);
  vd::d3d8::d3d8_texture_luma_reset_for_tests();
}

std::vector<uint8_t> repeat(std::initializer_list<uint8_t> unit, int times) {
  std::vector<uint8_t> v;
  for (int i = 0; i < times; ++i) v.insert(v.end(), unit);
  return v;
}
// A DXT1 block (8 bytes) with its two endpoints; the index bits are 0x55 so they are not zero.
std::vector<uint8_t> dxt1(uint16_t c0, uint16_t c1) {
  // Endpoints are stored low byte first. In index bits of 0x55 each pixel picks the second
  // endpoint, so a full decode and an average of the two endpoints give different answers when the
  // endpoints differ.
  return {uint8_t(c0), uint8_t(c0 >> 8), uint8_t(c1), uint8_t(c1 >> 8), 0x55, 0x55, 0x55, 0x55};
}
// A 16-byte DXT2-5 block: an alpha half of 0xFF bytes, then the colour block.
std::vector<uint8_t> dxt_alpha(uint16_t c0, uint16_t c1) {
  std::vector<uint8_t> v(8, 0xFF);
  const std::vector<uint8_t> colour = dxt1(c0, c1);
  v.insert(v.end(), colour.begin(), colour.end());
  return v;
}
std::vector<uint8_t> join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class D3d8Luma : public D3d8Test {
 protected:
  void SetUp() override {
    D3d8Test::SetUp();
    forget();
    vd::config::config_override_set(ConfigOverride::VD_TEXTURE_LUMA, "1", 1);
  }
  void TearDown() override { forget(); }
  static void note(uint32_t handle, uint32_t format, const std::vector<uint8_t>& bytes, uint32_t w = 2,
                   uint32_t h = 2) {
    // The byte count comes from the vector, not from the width and height, so a test can pass
    // fewer or more bytes than the size calls for.
    vd::d3d8::d3d8_texture_luma_note(handle, format, w, h, bytes.data(), uint32_t(bytes.size()));
  }
  // A 2x2 A8R8G8B8 level of one grey, whose luma is the grey itself.
  static void grey(uint32_t handle, uint8_t v) { note(handle, kA8R8G8B8, repeat({v, v, v, 0xFF}, 4)); }
  static D3D8TextureLumaStats stats() {
    D3D8TextureLumaStats s{};
    // The mean is both returned and stored in the structure. Checking here that they agree covers
    // the tests that use this helper.
    const double mean = vd::d3d8::d3d8_texture_luma_get_stats(&s);
    EXPECT_DOUBLE_EQ(mean, s.mean);
    return s;
  }
  std::vector<std::string> report_lines() {
    log_.clear();
    // What the report writes to stdout is captured and dropped. The lines returned come from the
    // log, which was cleared just above so that it holds this report alone.
    testing::internal::CaptureStdout();
    vd::d3d8::d3d8_texture_luma_report();
    testing::internal::GetCapturedStdout();
    std::vector<std::string> lines;
    std::string text = log_.text();
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      // Without the time stamp and the channel: "[time] [vd] text".
      std::string line = text.substr(at, nl - at);
      // The second search starts after the first "] ", so a bracket later in the text is not taken
      // for the prefix. A line without both marks is kept whole.
      const size_t stamp = line.find("] "), channel = line.find("] ", stamp + 2);
      lines.push_back(channel == std::string::npos ? line : line.substr(channel + 2));
    }
    return lines;
  }
  // The handles of the listed entries, in report order, and how many were marked BLACK.
  static std::vector<uint32_t> listed(const std::vector<std::string>& lines, int* black) {
    std::vector<uint32_t> handles;
    *black = 0;
    for (const std::string& l : lines) {
      const size_t at = l.find("          handle ");
      if (at == std::string::npos) continue;
      // The search text is 17 characters long, ten spaces and "handle ", so the number starts at
      // 17. stoul stops at the space after it.
      handles.push_back(uint32_t(std::stoul(l.substr(at + 17))));
      if (l.find("   <- BLACK") != std::string::npos) ++*black;
    }
    return handles;
  }
};

TEST_F(D3d8Luma, EachReadableFormatMeasuresItsMeanLuma) {
  struct Case {
    const char* what;
    uint32_t format;
    std::vector<uint8_t> bytes;
    double mean;
  };
  // The luma weights 0.299, 0.587 and 0.114 add up to 1. Pure blue is 0.114 * 255 = 29.07, green
  // 149.685 and red 76.245.
  const double blue = 0.114 * 255, green = 0.587 * 255, red = 0.299 * 255;
  // The compressed rows expect the average of a block's two endpoints, not of its decoded pixels.
  // White and black give 127.5 although the 0x55 indexes pick black throughout. With a green block
  // after it the mean is (127.5 + 149.685) / 2 = 138.5925. In the DXT2, DXT3 and DXT5 rows the
  // 0xFF alpha half would push the mean up if it were read as colour.
  const std::vector<Case> cases = {
      {"pure white A8R8G8B8", kA8R8G8B8, repeat({0xFF, 0xFF, 0xFF, 0xFF}, 4), 255.0},
      {"X8R8G8B8 red, stored blue green red", kX8R8G8B8, repeat({0, 0, 0xFF, 0}, 4), red},
      {"A8R8G8B8 alpha does not count", kA8R8G8B8, repeat({0, 0, 0, 0xFF}, 4), 0.0},
      {"R8G8B8 three bytes a pixel: blue then green", kR8G8B8, {0xFF, 0, 0, 0, 0xFF, 0}, (blue + green) / 2},
      {"DXT1 block with both endpoints 0x001F (blue)", kDxt1, dxt1(0x001F, 0x001F), blue},
      {"DXT1 endpoints white and black, then green", kDxt1, join(dxt1(0xFFFF, 0), dxt1(0x07E0, 0x07E0)),
       (127.5 + green) / 2},
      {"DXT5 colour block in the second half", kDxt5, dxt_alpha(0xF800, 0xF800), red},
      {"DXT3 colour block in the second half", kDxt3, dxt_alpha(0, 0x001F), blue / 2},
      {"DXT2 likewise", kDxt2, dxt_alpha(0x07E0, 0), green / 2},
  };
  for (const Case& c : cases) {
    // Without the reset, the entry for handle 1 would carry over from one case to the next.
    vd::d3d8::d3d8_texture_luma_reset_for_tests();
    note(1, c.format, c.bytes);
    const D3D8TextureLumaStats s = stats();
    EXPECT_EQ(s.measured, 1u) << c.what;
    EXPECT_NEAR(s.mean, c.mean, 1e-9) << c.what;
  }
  vd::d3d8::d3d8_texture_luma_reset_for_tests();
  note(1, kDxt1, dxt1(0x001F, 0x001F));
  const std::vector<std::string> lines = report_lines();
  // The same 29.07 appears as 29.1 in the summary, which prints one decimal, and as 29.07 in the
  // entry, which prints two.
  EXPECT_TRUE(logged_in(lines, "texture brightness: 1 texture(s) measured, 0 upload(s) in a format this cannot "
                               "read, mean luma 29.1; 0 of them are effectively BLACK (mean luma < 8 of 255)"));
  EXPECT_TRUE(logged_in(lines, "          handle 1       2x2    fmt 827611204  mean luma  29.07"));
}

TEST_F(D3d8Luma, OtherFormatsAreCountedAndEmptyUploadsIgnored) {
  // Five uploads to the same handle count as 5: this counter follows uploads, not textures. "DXT6"
  // and 0 show that an unknown code is counted like a known format that cannot be read.
  for (uint32_t format : {kR5G6B5, kA8, kL8, 0u, fourcc("DXT6")}) note(3, format, repeat({0xFF}, 16));
  note(4, kA8R8G8B8, {});                      // no bytes
  note(5, kA8R8G8B8, repeat({0xFF}, 16), 0);   // no width
  note(6, kA8R8G8B8, repeat({0xFF}, 16), 2, 0);
  // Three bytes do not fill one 4-byte pixel, so there is nothing to average. Like the other empty
  // uploads here, it raises neither counter.
  note(7, kA8R8G8B8, {0xFF, 0xFF, 0xFF});      // less than one pixel
  vd::d3d8::d3d8_texture_luma_note(8, kA8R8G8B8, 2, 2, nullptr, 16);
  D3D8TextureLumaStats s = stats();
  EXPECT_EQ(s.measured, 0u);
  EXPECT_EQ(s.unreadable, 5u);
  EXPECT_EQ(s.mean, 0.0);
  const std::vector<std::string> lines = report_lines();
  EXPECT_TRUE(logged_in(lines, "texture brightness: 0 texture(s) measured, 5 upload(s) in a format this cannot "
                               "read, mean luma 0.0; 0 of them are effectively BLACK"));
  EXPECT_TRUE(logged_in(lines, "none measured -- either no texture was uploaded, or every one used a format this "
                               "check cannot read. It says NOTHING about the textures."));
}

TEST_F(D3d8Luma, AHandleMeasuredAgainReplacesItsValue) {
  grey(9, 200);
  grey(10, 100);
  grey(9, 0);
  D3D8TextureLumaStats s = stats();
  EXPECT_EQ(s.measured, 2u);
  // Handle 9 now counts as 0, not 200, so the mean is (0 + 100) / 2 = 50. Adding up uploads would
  // give 300 / 3 = 100.
  EXPECT_DOUBLE_EQ(s.mean, 50.0);
  note(9, kX8R8G8B8, repeat({0, 0, 0xFF, 0}, 16), 4, 4);  // its format and size change with it
  int black = 0;
  const std::vector<std::string> lines = report_lines();
  EXPECT_EQ(listed(lines, &black), (std::vector<uint32_t>{9, 10}));
  // Red is 76.245 and prints as 76.25. That is still darker than handle 10 at 100, so 9 stays
  // first in the list.
  EXPECT_TRUE(logged_in(lines, "          handle 9       4x4    fmt 22   mean luma  76.25"));
}

TEST_F(D3d8Luma, The513thHandleIsNotStored) {
  for (uint32_t h = 1; h <= 512; ++h) grey(h, 10);
  // Exactly 512 handles fit. The counter starts with the first handle that is turned away, not
  // when the last place is taken.
  EXPECT_EQ(stats().table_full, 0u);
  // Both new handles are black, so storing either would pull the mean down. They are only counted
  // as turned away.
  grey(513, 0);
  grey(514, 0);
  grey(5, 20);  // a known handle is still measured again
  const D3D8TextureLumaStats s = stats();
  EXPECT_EQ(s.measured, 512u);
  EXPECT_EQ(s.table_full, 2u);
  // 511 entries at 10 and handle 5 at 20 add up to 5130, and 5130 / 512 = 10 + 10 / 512.
  EXPECT_NEAR(s.mean, 10.0 + 10.0 / 512, 1e-9);
  const std::vector<std::string> lines = report_lines();
  EXPECT_TRUE(logged_in(lines, "texture brightness: 512 texture(s) measured (TABLE FULL -- more exist), 0 upload(s)"));
  int black = 0;
  for (uint32_t h : listed(lines, &black)) EXPECT_LE(h, 512u);
}

TEST_F(D3d8Luma, TheReportListsTheTenDarkestFirstAndMarksTheBlackOnes) {
  // Handles are the index plus one. The values add up to 727, and 727 / 12 = 60.58. Four of them
  // are below 8: 3, 7, 7 and 0.
  const uint8_t greys[12] = {50, 3, 200, 7, 7, 100, 0, 30, 8, 250, 12, 60};
  for (uint32_t i = 0; i < 12; ++i) grey(i + 1, greys[i]);
  std::vector<std::string> lines = report_lines();
  EXPECT_TRUE(logged_in(lines, "texture brightness: 12 texture(s) measured, 0 upload(s) in a format this cannot "
                               "read, mean luma 60.6; 4 of them are effectively BLACK (mean luma < 8 of 255)"));
  int black = 0;
  // Equal means (handles 4 and 5) keep table order; 8 is not below 8.
  EXPECT_EQ(listed(lines, &black), (std::vector<uint32_t>{7, 2, 4, 5, 9, 11, 8, 1, 12, 6}));
  EXPECT_EQ(black, 4);
  EXPECT_TRUE(logged_in(lines, "          handle 7       2x2    fmt 21   mean luma   0.00   <- BLACK"));
  EXPECT_TRUE(logged_in(lines, "          handle 9       2x2    fmt 21   mean luma   8.00"));
  EXPECT_FALSE(logged_in(lines, "mean luma   8.00   <- BLACK"));
  EXPECT_EQ(report_lines(), lines) << "the report can be asked for again";

  vd::config::config_override_set(ConfigOverride::VD_TEXTURE_LUMA_ALL, "1", 1);
  lines = report_lines();
  // The full listing is in table order. Coming after two darkest-first reports, it also shows that
  // their sorting did not move the stored entries.
  EXPECT_EQ(listed(lines, &black), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(black, 0) << "the full listing carries no marks";
}

TEST_F(D3d8Luma, OffMeasuresNothingAndSaysSo) {
  // SetUp switched the collector on, and switching it off here takes effect on the very next
  // upload. The L8 upload below is not even counted as unreadable.
  vd::config::config_override_unset(ConfigOverride::VD_TEXTURE_LUMA);
  grey(1, 255);
  note(2, kL8, repeat({1}, 4));
  const D3D8TextureLumaStats s = stats();
  EXPECT_EQ(s.measured, 0u);
  EXPECT_EQ(s.unreadable, 0u);
  const std::vector<std::string> lines = report_lines();
  // With the collector off, the report is this one line, so no summary of zeros can be mistaken
  // for a measurement.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(logged_in(lines, "        texture brightness: NOT MEASURED -- the collector is off. It scans every "
                               "level-0 upload, so it is armed with VD_TEXTURE_LUMA=1. This says NOTHING about the "
                               "textures."));
}

// The level-0 upload of a texture feeds the collector; other levels do not.
class D3d8LumaUpload : public D3d8GpuTest {
 protected:
  // The collector is switched on before the device starts and off after it is gone: the
  // driver's threads read the environment.
  void SetUp() override {
    forget();
    vd::config::config_override_set(ConfigOverride::VD_TEXTURE_LUMA, "1", 1);
    D3d8GpuTest::SetUp();
    gpu();
    // Cleared again once the device is up, so an upload made while it starts cannot count towards
    // the test.
    vd::d3d8::d3d8_texture_luma_reset_for_tests();
  }
  void TearDown() override {
    // The table is cleared while the device still exists, but the switches stay as they are until
    // it is gone.
    vd::d3d8::d3d8_texture_luma_reset_for_tests();
    D3d8GpuTest::TearDown();
    forget();
  }
};

TEST_F(D3d8LumaUpload, UnlockingLevelZeroMeasuresIt) {
  D3D8Object* dev = d3d8_object_new(kIfaceDevice, nullptr);
  const uint32_t out = scratch(4);
  // The arguments are width 2, height 2, 2 levels, usage 0, the format, pool 1 (managed) and the
  // address that receives the texture.
  ASSERT_EQ(call(dev, 20, {2, 2, 2, 0, kA8R8G8B8, 1, out}), kD3dOk) << log_.text();  // CreateTexture, 2 levels
  const uint32_t texture = get32(out);
  for (uint32_t level : {1u, 0u}) {
    const uint32_t locked = scratch(8);
    ASSERT_EQ(call(texture, 16, {level, locked, 0, 0}), kD3dOk);  // LockRect
    // The pixel pointer is the second word of the lock result, after the pitch. Level 1 is a
    // single pixel, so 4 bytes are made black; level 0 is 2x2, so 16 bytes are made white.
    memset(at(get32(locked + 4)), level ? 0x00 : 0xFF, level ? 4 : 16);
    ASSERT_EQ(call(texture, 17, {level}), kD3dOk);  // UnlockRect
  }
  D3D8TextureLumaStats s{};
  // White gives a mean of exactly 255, and the two unlocks leave one entry because the table is
  // kept per texture handle.
  EXPECT_DOUBLE_EQ(vd::d3d8::d3d8_texture_luma_get_stats(&s), 255.0);
  EXPECT_EQ(s.measured, 1u);
}

}  // namespace
