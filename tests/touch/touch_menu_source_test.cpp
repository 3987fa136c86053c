// The touch menu source: its 33 ms refresh limit and its single absence once touch ends, the
// scene plane read from the game's title display record, and a view of the look-alike's live
// menu.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "game/game_test_support.h"
#include "touch/touch_menu_source.h"

using namespace vd::native;
using vd::input::TouchMenuView;

namespace {

// Stands in for both ends of the source: it counts the builds asked of it and keeps, in order,
// whether each hand-over was a view or an absence. Clearing give_view makes the following builds
// fail.
struct Recorder {
  int builds = 0;
  std::vector<bool> published;  // true: a view, false: an absence
  bool give_view = true;

  void refresh(TouchMenuSource& source, uint64_t now, bool active) {
    source.refresh_with(
        now, active,
        [this] {
          ++builds;
          return give_view ? std::optional<TouchMenuView>(TouchMenuView{}) : std::nullopt;
        },
        [this](std::optional<TouchMenuView> v) { published.push_back(v.has_value()); });
  }
};

TEST(TouchMenuSource, RefreshesAtMostOnceEvery33Ms) {
  struct Case {
    uint64_t gap;
    int builds;
  } cases[] = {{32, 1}, {33, 2}, {0, 1}, {100, 2}};
  // A new source for each gap, so the first refresh always builds and the count shows whether the
  // second did. The limit is inclusive: 32 ms is too soon, 33 is enough.
  for (const Case& c : cases) {
    TouchMenuSource source;
    Recorder r;
    r.refresh(source, 1000, true);
    r.refresh(source, 1000 + c.gap, true);
    EXPECT_EQ(r.builds, c.builds) << c.gap;
    EXPECT_EQ(r.published.size(), size_t(c.builds));
  }
  // The first refresh after touch turned active runs at once, even at tick 0.
  TouchMenuSource source;
  Recorder r;
  // A check of elapsed time alone could hold this back at tick 0, so being newly active has to
  // count by itself.
  r.refresh(source, 0, true);
  EXPECT_EQ(r.builds, 1);
}

// Failed builds at 100 and 200 each hand over an absence, 300 a view, and the end of touch at 310
// one last absence. That one comes 10 ms after a build, so the 33 ms limit does not delay it, and
// 320 and 900 add nothing.
TEST(TouchMenuSource, AbsenceOnEveryFailedBuildAndOnceWhenTouchEnds) {
  TouchMenuSource source;
  Recorder r;
  r.refresh(source, 10, false);
  EXPECT_TRUE(r.published.empty()) << "nothing while touch was never active";
  r.give_view = false;
  r.refresh(source, 100, true);
  r.refresh(source, 200, true);
  r.give_view = true;
  r.refresh(source, 300, true);
  r.refresh(source, 310, false);
  r.refresh(source, 320, false);
  r.refresh(source, 900, false);
  EXPECT_EQ(r.published, (std::vector<bool>{false, false, true, false}));
  EXPECT_EQ(r.builds, 3);
  // The flag is cleared when touch ends, which is what keeps the absence from being repeated and
  // lets the next active refresh run at once.
  EXPECT_FALSE(source.refreshed);
  r.refresh(source, 905, true);  // active again: at once
  EXPECT_EQ(r.builds, 4);
}

// Guest words by address; a read of any byte not stored fails.
struct FakeMemory : GuestMemoryView {
  std::map<uint32_t, uint32_t> words;
  bool read(uint32_t address, void* destination, uint32_t count) const override {
    // Only whole words at the exact address they were stored under can be read, so a wrong offset
    // or size shows up as a failed read, not as a stray value.
    if (count != 4) return false;
    auto it = words.find(address);
    if (it == words.end()) return false;
    memcpy(destination, &it->second, 4);
    return true;
  }
  // Stores the bit pattern, so floats and integers share one map of words.
  void f(uint32_t a, float v) { memcpy(&words[a], &v, 4); }
};

TEST(TouchMenuSource, ScenePlaneFromTheTitleDisplayRecord) {
  // Each address is this base plus an offset, so the function has to use the base it is given and
  // not a fixed address.
  constexpr uint32_t base = 0x500000;
  FakeMemory m;
  m.f(base + 0x60A148, 16.0f / 9.0f);
  m.f(base + 0x60A180, 1.0f);
  m.f(base + 0x60A184, 1.0f);
  m.words[base + 0x609FFC] = 1920;
  m.words[base + 0x60A000] = 1080;
  auto p = read_scene_plane(m, base);
  auto expect = vd::presentation::RetailScenePlane::from_viewport(16.0f / 9.0f, 1, 1, 1920, 1080);
  ASSERT_TRUE(p && expect);
  EXPECT_EQ(p->client_width, 1920u);
  EXPECT_EQ(p->client_height, 1080u);
  EXPECT_FLOAT_EQ(p->width, expect->width);
  EXPECT_FLOAT_EQ(p->left, expect->left);
  // Each word missing, and values that make no plane.
  for (uint32_t off : {0x60A148u, 0x60A180u, 0x60A184u, 0x609FFCu, 0x60A000u}) {
    // Works on a copy, so exactly one word is missing in each round.
    FakeMemory gap = m;
    gap.words.erase(base + off);
    EXPECT_FALSE(read_scene_plane(gap, base)) << std::hex << off;
  }
  FakeMemory zero = m;
  zero.words[base + 0x60A000] = 0;
  EXPECT_FALSE(read_scene_plane(zero, base));
  FakeMemory nan = m;
  // A NaN can be read without trouble, so it has to be rejected by the plane calculation and not
  // by the memory read.
  nan.f(base + 0x60A180, std::nanf(""));
  EXPECT_FALSE(read_scene_plane(nan, base));
}

// Builds the game's text pool by hand: a table of offsets from +4, then the texts from +0x1008,
// with a pointer to the pool in the game's image. Items refer to texts by id.
struct TouchMenuSourceLive : gametest::GameTest {
  uint32_t pool2 = 0, next_id = 1, next_offset = 0;
  void SetUp() override {
    GameTest::SetUp();
    pool2 = alloc(0x1008 + 7168);
    gametest::put32(gametest::img(0x60A81C), pool2);
  }
  // Ids start at 1, so 0 is never handed out. The extra byte in the offset keeps the terminating
  // zero: after a 3-letter text at offset 0, the next one starts at 4.
  uint32_t id(const std::string& t) {
    uint32_t i = next_id++;
    gametest::put32(pool2 + 4 + 4 * i, next_offset);
    gametest::put_text(pool2 + 0x1008 + next_offset, t);
    next_offset += uint32_t(t.size()) + 1;
    return i;
  }
};

TEST_F(TouchMenuSourceLive, TheLiveMainMenuBecomesARowView) {
  using namespace gametest;
  constexpr uint32_t kCMenuMain = 0x69F134, kItemText = 0x6A10CC;
  uint32_t m = alloc(0x1900);
  // The first word of the object is what tells its class; the test replaces it near the end to
  // turn the same object into another class.
  put32(m, at(kCMenuMain));
  put_text(m + 0x0C, "main");
  const char* labels[] = {"~05New Game", "L O A D"};
  uint32_t items[2] = {};
  for (uint32_t slot = 0; slot < 2; ++slot) {
    uint32_t i = items[slot] = alloc(0xF0);
    put32(i, at(kItemText));
    put32(i + 0x08, id(slot ? "load" : "new"));
    put8(i + 0x54, vd::menu::kItemEnabled);
    put32(i + 0x9C, id(labels[slot]));
    put16(i + 0x70, 100);
    // Slot 0 gets 200 and slot 1 gets 160. Scene y grows upwards and client y downwards, so the
    // smaller value must come out as the larger client y.
    put16(i + 0x72, uint16_t(200 - 40 * slot));
    put16(i + 0x74, 80);
    put16(i + 0x76, 20);
    put32(m + 0x160C + 4 * slot, i);
    // Each item is registered three ways: a pointer by slot, a bit in the mask at +0x15F0, which
    // ends as 3, and the count at +0x1608, which ends as 2.
    put8(m + 0x15F0, uint8_t(get8(m + 0x15F0) | (1u << slot)));
    put32(m + 0x1608, get32(m + 0x1608) + 1);
  }
  put32(items[0] + 0x5C + 4 * vd::menu::kDown, items[1]);  // the game's down and up links
  put32(items[1] + 0x5C + 4 * vd::menu::kUp, items[0]);
  uint32_t current = alloc(4);
  // The current menu is read 0x86090 past the stored pointer. Storing the address less that amount
  // makes the read land on this single word, with no need to allocate the whole structure.
  put32(img(0x4AFF18), current - 0x86090);
  put32(current, m);
  // The menu is complete at this point, so only the unset display values can be the reason for no
  // view.
  EXPECT_FALSE(build_live_touch_menu()) << "no scene plane yet";
  putf(img(0x60A148), 16.0f / 9.0f);
  putf(img(0x60A180), 1.0f);
  putf(img(0x60A184), 1.0f);
  put32(img(0x609FFC), 1280);
  put32(img(0x60A000), 720);
  auto v = build_live_touch_menu();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->class_name, "CMenuMain");
  EXPECT_EQ(v->address, m);
  ASSERT_EQ(v->rows.size(), 2u);
  EXPECT_EQ(v->rows[0].label, "New Game");
  EXPECT_EQ(v->rows[1].label, "LOAD");
  EXPECT_GT(v->rows[1].point.y, v->rows[0].point.y) << "the lower item lies lower on the client area";
  put32(m, at(0x69EBD4 + 0));  // another replaced class at the same object
  EXPECT_TRUE(build_live_touch_menu());
  put32(current, 0);
  EXPECT_FALSE(build_live_touch_menu()) << "no menu is up";
}

}  // namespace
