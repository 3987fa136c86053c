// Key-cap labels lettered with the build tree's key typeface: the cache, the sheet's
// shelves and its capacity, a missing typeface, and the sheet itself (also written to
// ui-shots/key-labels.png) holding only ink inside the labels' rectangles.
#include <SDL2/SDL.h>
#include <SDL2/SDL_image.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <string>
#include <vector>

#include "config/overrides.h"
#include "tools/fixture-game/test_support.h"
#include "touch/prompt_keycap_labels.h"

namespace {

using namespace vd::native;

// Letters binding names onto one 1024 by 512 RGBA sheet and checks the art each name gets back. u
// turns a narrow literal into 16-bit units and label hands them to keycap_label_art, which answers
// with a rectangle in texture coordinates or with null. The cache, its counters and the sheet
// outlive a single test, so the fixture resets them on both sides and the asserted counts start
// from zero. v runs upward, so a label's top pixel row is (1 - v1) * 512.
std::u16string u(const char* s) {
  // Each byte passes through uint8_t first, since a signed char such as 0x9A would otherwise widen
  // to 0xFF9A.
  std::u16string out;
  while (*s) out.push_back(char16_t(uint8_t(*s++)));
  return out;
}

const vd_keycap_art* label(const std::u16string& name) {
  return keycap_label_art(reinterpret_cast<const uint16_t*>(name.data()), uint32_t(name.size()));
}

class KeycapLabels : public ::testing::Test {
 protected:
  void SetUp() override { keycap_labels_reset_for_tests(); }
  void TearDown() override {
    vd::config::config_override_unset(vd::config::ConfigOverride::VD_UI_RESOURCE_DIR);
    keycap_labels_reset_for_tests();
  }
};

TEST_F(KeycapLabels, OneNameIsLetteredOnceAndItsArtKeepsFourPixelsPerUnit) {
  const vd_keycap_art* first = label(u"ESC");
  ASSERT_NE(first, nullptr);
  uint64_t generation = 0;
  keycap_label_sheet(&generation);
  EXPECT_EQ(generation, 1u);
  EXPECT_EQ(label(u"ESC"), first) << "the cached art";
  keycap_label_sheet(&generation);
  EXPECT_EQ(generation, 1u) << "nothing was lettered again";
  EXPECT_EQ(keycap_label_counts().lettered, 1u);
  EXPECT_EQ(first->sheet, 1);
  EXPECT_EQ(first->u0, 0.0f);
  EXPECT_FLOAT_EQ(first->v1, 1.0f);
  // The label is 72 rows high from row 0, so v spans 1.0 down to 0.859375.
  EXPECT_FLOAT_EQ(first->v0, 1.0f - 72.0f / 512.0f);
  // Four pixels make a unit: a label 80 pixels wide reports 20 units.
  EXPECT_FLOAT_EQ(first->units, (first->u1 - first->u0) * 1024.0f / 4.0f);
  // A name differing only in length or in one unit is another label, placed after the
  // first with a gap of 2 pixels past its rectangle.
  const vd_keycap_art* second = label(u"ES");
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_FLOAT_EQ(second->u0, first->u1 + 2.0f / 1024.0f);
}

TEST_F(KeycapLabels, NamesOutsideOneToThirtyOneUnitsAreRefusedWithoutLettering) {
  EXPECT_EQ(label(u""), nullptr);
  EXPECT_EQ(label(std::u16string(32, u'K')), nullptr);
  EXPECT_EQ(keycap_label_art(nullptr, 3), nullptr);
  EXPECT_NE(label(std::u16string(31, u'I')), nullptr);
  EXPECT_EQ(keycap_label_counts().lettered, 1u);
}

TEST_F(KeycapLabels, SixtyFifthNameIsRefusedAsSheetFullWithOneMessage) {
  fixture::LogCapture log;
  for (int i = 0; i < 64; ++i) {
    char name[8];
    snprintf(name, sizeof name, "K%02d", i);
    ASSERT_NE(label(u(name)), nullptr) << name;
  }
  EXPECT_EQ(label(u"Q64"), nullptr);
  EXPECT_EQ(label(u"Q65"), nullptr);
  // K07 answers although the sheet is full, so the cache has to be searched before the limit is
  // applied.
  EXPECT_NE(label(u"K07"), nullptr) << "a cached name still answers";
  const KeycapLabelCounts counts = keycap_label_counts();
  EXPECT_EQ(counts.cached, 64u);
  EXPECT_EQ(counts.refused_full, 2u);
  EXPECT_EQ(log.count("KEY LABELS: the label sheet is full (64 labels); later binding names stay the game's [NAME] "
                      "text."),
            1);
}

TEST_F(KeycapLabels, LongNamesOpenNewShelvesUntilTheLastShelfIsTaken) {
  fixture::LogCapture log;
  // Wide names: two to a shelf; six shelves (rows 0 .. 370) fit, the seventh (444) does not.
  const std::u16string wide(15, u'W');
  std::vector<const vd_keycap_art*> arts;
  // At two labels to a shelf the thirteenth name is the first refused, so 20 tries are more than
  // enough and the loop ends at that refusal.
  for (int i = 0; i < 20; ++i) {
    std::u16string name = wide;
    name[0] = char16_t(u'A' + i);
    const vd_keycap_art* art = label(name);
    if (!art) break;
    arts.push_back(art);
  }
  ASSERT_GE(arts.size(), 6u);
  const float last_top = (1.0f - arts.back()->v1) * 512.0f;
  EXPECT_NEAR(last_top, 370.0f, 0.01f);
  for (const vd_keycap_art* a : arts) {
    const float top = (1.0f - a->v1) * 512.0f;
    // Shelves start 74 rows apart, 72 for the label and 2 for the gap. Whole rows over 512 are
    // exact in a float, so fmod does not see a value just below 74, which would leave a remainder
    // near 74.
    EXPECT_NEAR(std::fmod(top, 74.0f), 0.0f, 0.01f);
    EXPECT_LE(a->u1, 1.0f);
  }
  EXPECT_EQ(keycap_label_counts().refused_full, 1u);
  EXPECT_EQ(log.count("KEY LABELS: the label sheet is full"), 1);
}

TEST_F(KeycapLabels, MissingTypefaceGivesNoArtAndOneMessage) {
  fixture::LogCapture log;
  ASSERT_EQ(vd::config::config_override_set(vd::config::ConfigOverride::VD_UI_RESOURCE_DIR, "/nonexistent/ui", 1), 0);
  EXPECT_EQ(label(u"ESC"), nullptr);
  EXPECT_EQ(label(u"TAB"), nullptr);
  EXPECT_EQ(keycap_label_counts().refused_typeface, 2u);
  EXPECT_EQ(log.count("KEY LABELS: the shared key typeface /nonexistent/ui/NotoSans-Bold-keys.ttf could not be "
                      "opened; keyboard prompts stay the game's [NAME] text."),
            1);
  // Starting at 7 shows that the call itself writes 0 when nothing was lettered.
  uint64_t generation = 7;
  keycap_label_sheet(&generation);
  EXPECT_EQ(generation, 0u);
}

TEST_F(KeycapLabels, SheetHoldsOnlyInkInsideTheLabelsAndIsSavedAsItsPicture) {
  const char* names[] = {"J", "SPACE", "ESC", "ENTER", "TAB", "SHIFT", "F1"};
  struct Rect {
    int x0, y0, x1, y1;
  };
  std::vector<Rect> rects;
  for (const char* n : names) {
    const vd_keycap_art* a = label(u(n));
    ASSERT_NE(a, nullptr) << n;
    // v1 is the upper edge, so it gives y0. Rounding takes off float error before whole pixels are
    // compared with the exclusive x1 and y1.
    rects.push_back({int(std::lround(a->u0 * 1024)), int(std::lround((1 - a->v1) * 512)),
                     int(std::lround(a->u1 * 1024)), int(std::lround((1 - a->v0) * 512))});
  }
  uint64_t generation = 0;
  const uint8_t* sheet = keycap_label_sheet(&generation);
  EXPECT_EQ(generation, 7u);
  std::vector<int> inked(rects.size(), 0);
  int outside = 0, wrong_colour = 0;
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 1024; ++x) {
      const uint8_t* p = sheet + (size_t(y) * 1024 + x) * 4;
      if (!p[3]) continue;
      // The colour bytes must be the same at partial coverage, so the softness of an edge is held
      // in alpha alone.
      wrong_colour += p[0] != 0x10 || p[1] != 0x10 || p[2] != 0x14;
      bool in = false;
      for (size_t i = 0; i < rects.size(); ++i)
        if (x >= rects[i].x0 && x < rects[i].x1 && y >= rects[i].y0 && y < rects[i].y1) in = true, ++inked[i];
      outside += !in;
    }
  EXPECT_EQ(outside, 0) << "coverage outside every label (a negative bearing wrapping a row)";
  EXPECT_EQ(wrong_colour, 0);
  // A label whose rectangle was reserved but never drawn would pass the two checks above; the ink
  // count catches it.
  for (size_t i = 0; i < rects.size(); ++i) EXPECT_GT(inked[i], 40) << names[i];

  const std::string dir = std::string(VD_BINARY_DIR) + "/ui-shots";
  mkdir(dir.c_str(), 0755);
  // The surface borrows the sheet's pixels and copies nothing, so the sheet must outlive it and
  // SDL_FreeSurface leaves them alone. RGBA32 names the byte order, whatever the machine's
  // endianness.
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint8_t*>(sheet), 1024, 512, 32, 1024 * 4,
                                                      SDL_PIXELFORMAT_RGBA32);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(IMG_SavePNG(s, (dir + "/key-labels.png").c_str()), 0) << IMG_GetError();
  SDL_FreeSurface(s);
}

}  // namespace
