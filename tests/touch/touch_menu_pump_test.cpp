// The touch menu through the real SDL event pump: finger events pushed to SDL and drained by
// PeekMessageA as the game drains them, menu views handed to the touch runtime as the touch
// menu source hands them, and what reaches the game read back as it reads it (the synthetic
// pad through a DirectInput 8 device, clicks as mouse messages).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "input/synthetic_pad.h"
#include "pump_support.h"
#include "touch/touch_menu_source.h"

using namespace vd::native;
using namespace vd::input;
using tarsel::touch::Phase;

namespace {


constexpr uint32_t kPovDown = 18000;

struct Message {
  uint32_t message, lparam;
};

struct TouchMenuPump : ::testing::Test {
  touchtest::PumpHarness h;
  void SetUp() override {
    touch_menu_source() = TouchMenuSource{};
    touch_menu_source().paused_for_tests = true;
    ASSERT_TRUE(h.start());
  }
  void TearDown() override {
    h.stop();
    touch_menu_source() = TouchMenuSource{};
  }

  static TouchMenuView rows(int n, int focus, bool clicks = false) {
    TouchMenuView v;
    v.address = 0x5000;
    v.menu = "main";
    v.class_name = "CMenuMain";
    for (int i = 0; i < n; ++i) {
      TouchMenuRow r;
      r.label = "row";
      r.slot = i;
      r.focused = i == focus;
      r.clicks = clicks;
      r.point = {300 + i, 400 + 10 * i};
      v.rows.push_back(r);
    }
    v.focused_row = focus;
    return v;
  }
  // The window point of a row's centre as a normalised finger position.
  static tarsel::touch::Point row_centre(int row) {
    for (const TouchMenuButton& b : touch_menu_state().layout.buttons)
      if (b.part == kPartRow && b.index == row)
        return {(b.rect.left + b.rect.right) / 2 / 1280.0f, (b.rect.top + b.rect.bottom) / 2 / 720.0f};
    ADD_FAILURE() << "no row " << row;
    return {};
  }
  void tap(tarsel::touch::Point p) {
    ASSERT_TRUE(h.push(7, p.x, p.y, Phase::down));
    ASSERT_TRUE(h.push(7, p.x, p.y, Phase::up));
  }
  std::vector<Message> drain() {
    std::vector<Message> v;
    for (;;) {
      h.g.call(imp_USER32_PeekMessageA, {h.msg, 0, 0, 0, 1});
      if (h.g.eax() != 1) break;
      Win32Message m{};
      memcpy(&m, g_guest_memory_base + h.msg, sizeof m);
      v.push_back({m.message, m.lparam});
    }
    return v;
  }
  // A presented frame: what the game has read is let go, and the pump runs.
  void frame() {
    dinput_pad_virtual_tick(++frames);
    drain();
  }
  uint64_t frames = 0;
  // The pad's first hat after one GetDeviceState.
  uint32_t read_pov() {
    if (h.di.com(h.pad, 9, {176, h.buffer}) != 0) return 0xDEAD;
    uint32_t pov;
    memcpy(&pov, inputtest::Guest::at(h.buffer) + 32, 4);
    return pov;
  }
};

}  // namespace

TEST_F(TouchMenuPump, AHandedViewIsShownWithItsLayout) {
  touch_runtime_set_menu(rows(3, 0));
  TouchMenuState s = touch_menu_state();
  EXPECT_TRUE(s.visible);
  EXPECT_EQ(s.viewport.width, 1280);
  EXPECT_EQ(s.view.rows.size(), 3u);
  ASSERT_EQ(s.layout.buttons.size(), 3u);
  EXPECT_FLOAT_EQ(s.layout.scale, 1.0f);
  EXPECT_FLOAT_EQ(s.layout.list_rect.left, 160);
}

TEST_F(TouchMenuPump, ATapOnAWalkingRowStepsThePadDownAndConfirms) {
  touch_runtime_set_menu(rows(5, 0));
  tap(row_centre(2));
  EXPECT_TRUE(drain().empty()) << "the touch menu took the fingers";
  EXPECT_EQ(read_pov(), kPovDown) << "the first step";
  frame();
  EXPECT_NE(read_pov(), kPovDown) << "read once, then released";
  touch_runtime_set_menu(rows(5, 1));  // the game moved its focus
  EXPECT_EQ(read_pov(), kPovDown) << "the second step";
  frame();
  EXPECT_NE(read_pov(), kPovDown);
  EXPECT_FALSE(h.read_a());
  touch_runtime_set_menu(rows(5, 2));
  EXPECT_TRUE(h.read_a()) << "arrived: the confirm";
  frame();
  EXPECT_FALSE(h.read_a());
  touch_runtime_set_menu(rows(5, 2));
  frame();
  EXPECT_NE(read_pov(), kPovDown);
  EXPECT_FALSE(h.read_a()) << "the walk is over";
}

TEST_F(TouchMenuPump, ATapOnAClickingRowIsOneClickAtItsClientPoint) {
  touch_runtime_set_menu(rows(3, 0, true));
  tap(row_centre(1));
  std::vector<Message> got = drain();
  int downs = 0, ups = 0;
  for (const Message& m : got) {
    if (m.message != vd::native::kWmLButtonDown && m.message != vd::native::kWmLButtonUp) continue;
    (m.message == vd::native::kWmLButtonDown ? downs : ups)++;
    EXPECT_EQ(m.lparam & 0xFFFF, 301u);
    EXPECT_EQ(m.lparam >> 16, 410u);
  }
  EXPECT_EQ(downs, 1);
  EXPECT_EQ(ups, 1);
  EXPECT_FALSE(h.read_a());
}

TEST_F(TouchMenuPump, ADragScrollsTheListAndTapsNothing) {
  touch_runtime_set_menu(rows(12, 0));
  tarsel::touch::Point p = row_centre(2);
  ASSERT_TRUE(h.push(7, p.x, p.y, Phase::down));
  ASSERT_TRUE(h.push(7, p.x, p.y - 100 / 720.0f, Phase::motion));
  ASSERT_TRUE(h.push(7, p.x, p.y - 100 / 720.0f, Phase::up));
  EXPECT_TRUE(drain().empty());
  EXPECT_NEAR(touch_menu_state().layout.scroll, 100, 1);
  EXPECT_NE(read_pov(), kPovDown);
  EXPECT_FALSE(h.read_a());
}

TEST_F(TouchMenuPump, TurningTouchOffHandsOverOneAbsentView) {
  touch_menu_source().paused_for_tests = false;
  touch_menu_source().refreshed = true;  // as after a refresh while touch was on
  touch_menu_source().last_ms = SDL_GetTicks64();
  touch_runtime_set_menu(rows(3, 0));
  ASSERT_TRUE(touch_menu_state().visible);
  vd::config::settings_store().touch_controls = 0;
  drain();
  EXPECT_FALSE(touch_menu_state().visible);
  EXPECT_FALSE(touch_menu_source().refreshed);
}
