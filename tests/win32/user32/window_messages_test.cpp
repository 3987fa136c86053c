// The guest message queue and the mouse record, without SDL: what PeekMessageA's filters
// take, WM_QUIT's once-only rule, move coalescing, button state and the pointer mapping.
#include "win32/user32/window_messages.h"

#include <gtest/gtest.h>

#include <vector>

using namespace vd::native;

namespace {

constexpr uint32_t kHwnd = 0x10004;

struct Queue : ::testing::Test {
  Win32Mouse m{};
  void post(uint32_t hwnd, uint32_t message, uint32_t wparam = 0) {
    Win32Message msg{hwnd, message, wparam, 0, 0, 0, 0};
    ASSERT_EQ(win32_message_post(&m, &msg), 1);
  }
  std::vector<uint32_t> messages() const {
    std::vector<uint32_t> v;
    for (uint64_t i = 0; i < m.count; ++i) v.push_back(m.queue[i].message);
    return v;
  }
};

TEST_F(Queue, NullRecordOrMessageGivesZero) {
  Win32Message msg{};
  EXPECT_EQ(win32_message_post(nullptr, &msg), 0);
  EXPECT_EQ(win32_message_post(&m, nullptr), 0);
  EXPECT_EQ(win32_message_post_quit(nullptr), 0);
  EXPECT_EQ(win32_message_take(&m, 0, 0, 0, 1, nullptr), 0);
  EXPECT_EQ(win32_message_take(nullptr, 0, 0, 0, 1, &msg), 0);
  EXPECT_EQ(win32_message_take(&m, 0, 0, 0, 1, &msg), 0);  // empty queue
}

TEST_F(Queue, HoldsSixtyFourThenRefuses) {
  for (int i = 0; i < kWin32QueueCapacity; ++i) post(kHwnd, kWmLButtonDown);
  Win32Message msg{kHwnd, kWmLButtonUp, 0, 0, 0, 0, 0};
  EXPECT_EQ(win32_message_post(&m, &msg), 0);
  EXPECT_EQ(win32_message_post_quit(&m), 0);
  EXPECT_EQ(m.quit_posted, 0);
  EXPECT_EQ(m.count, 64u);
}

TEST_F(Queue, FiltersTakeTheFirstMatchOrWmQuit) {
  struct Case {
    uint32_t hwnd, first, last;
    uint32_t taken;  // 0: nothing
  };
  const Case cases[] = {
      {0, 0x0201, 0x0201, kWmLButtonDown},  // the button message before the later WM_QUIT
      {0, 0x0100, 0x0108, kWmQuit},         // nothing else in range: WM_QUIT whatever the filter says
      {0, 0, 0, kWmMouseMove},              // no filter: the oldest
      {0xFFFFFFFF, 0, 0, kWmActivate},      // only messages of hwnd 0 (and WM_QUIT)
      {kHwnd, 0x0202, 0x0300, kWmQuit},     // unsigned range, none of the window's in it
      {0x1234, 0, 0, kWmQuit},              // another window: only WM_QUIT
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    m = Win32Mouse{};
    post(kHwnd, kWmMouseMove);
    post(kHwnd, kWmLButtonDown);
    post(0, kWmActivate);
    ASSERT_EQ(win32_message_post_quit(&m), 1);
    Win32Message out{};
    ASSERT_EQ(win32_message_take(&m, c.hwnd, c.first, c.last, 0, &out), 1);
    EXPECT_EQ(out.message, c.taken);
    EXPECT_EQ(m.count, 4u);  // peeked, not removed
  }
}

TEST_F(Queue, RemovingKeepsOrderAndClearsQuit) {
  post(kHwnd, kWmMouseMove);
  post(kHwnd, kWmLButtonDown);
  ASSERT_EQ(win32_message_post_quit(&m), 1);
  ASSERT_EQ(win32_message_post_quit(&m), 1);  // once at a time
  post(kHwnd, kWmLButtonUp);
  EXPECT_EQ(messages(), (std::vector<uint32_t>{kWmMouseMove, kWmLButtonDown, kWmQuit, kWmLButtonUp}));
  Win32Message out{};
  ASSERT_EQ(win32_message_take(&m, 0, 0x0201, 0x0201, 1, &out), 1);
  EXPECT_EQ(messages(), (std::vector<uint32_t>{kWmMouseMove, kWmQuit, kWmLButtonUp}));
  ASSERT_EQ(win32_message_take(&m, 0, 0x0300, 0x0400, 1, &out), 1);
  EXPECT_EQ(out.message, kWmQuit);
  EXPECT_EQ(out.hwnd, 0u);
  EXPECT_EQ(m.quit_posted, 0);
  EXPECT_EQ(messages(), (std::vector<uint32_t>{kWmMouseMove, kWmLButtonUp}));
  ASSERT_EQ(win32_message_post_quit(&m), 1);  // a later quit request queues a new one
  EXPECT_EQ(messages().back(), kWmQuit);
}

TEST_F(Queue, ConsecutiveMovesCoalesceIntoTheNewest) {
  EXPECT_EQ(win32_mouse_motion(&m, kHwnd, 1, 2, 11, 12, 100, 0, 0), 1);
  EXPECT_EQ(win32_mouse_motion(&m, kHwnd, 3, 4, 13, 14, 101, 0, 0), 1);
  EXPECT_EQ(win32_mouse_motion(&m, kHwnd, 5, 6, 15, 16, 102, kMkRButton, kMkShift), 1);
  ASSERT_EQ(m.count, 1u);
  const Win32Message& mv = m.queue[0];
  EXPECT_EQ(mv.lparam, win32_mouse_pack_point(5, 6));
  EXPECT_EQ(mv.wparam, kMkRButton | kMkShift);
  EXPECT_EQ(mv.time, 102u);
  EXPECT_EQ(mv.pt_x, 15u);
  EXPECT_EQ(mv.pt_y, 16u);
  // Another window's move, or one after a button message, is appended.
  EXPECT_EQ(win32_mouse_motion(&m, 0x20000, 7, 8, 0, 0, 103, 0, 0), 1);
  EXPECT_EQ(win32_mouse_button(&m, kHwnd, kWin32MouseLeft, 1, 7, 8, 0, 0, 104, 0), 1);
  EXPECT_EQ(win32_mouse_motion(&m, kHwnd, 9, 9, 0, 0, 105, kMkLButton, 0), 1);
  EXPECT_EQ(messages(), (std::vector<uint32_t>{kWmMouseMove, kWmMouseMove, kWmLButtonDown, kWmMouseMove}));
}

TEST_F(Queue, AMoveCoalescesIntoAFullQueueButAButtonDoesNot) {
  for (int i = 0; i < kWin32QueueCapacity - 1; ++i) post(kHwnd, kWmLButtonDown);
  EXPECT_EQ(win32_mouse_motion(&m, kHwnd, 1, 1, 0, 0, 0, 0, 0), 1);
  EXPECT_EQ(win32_mouse_motion(&m, kHwnd, 2, 2, 0, 0, 0, 0, 0), 1);  // full, but coalesced
  EXPECT_EQ(m.count, 64u);
  EXPECT_EQ(win32_mouse_button(&m, kHwnd, kWin32MouseRight, 1, 0, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(m.buttons, kMkRButton);  // the mask change stays
}

TEST_F(Queue, ButtonMessagesAndTheirMask) {
  struct Case {
    int button, down;
    uint32_t message, wparam;
  };
  const Case steps[] = {
      {kWin32MouseLeft, 1, kWmLButtonDown, kMkLButton},
      {kWin32MouseRight, 1, kWmRButtonDown, kMkLButton | kMkRButton},
      {kWin32MouseMiddle, 1, kWmMButtonDown, kMkLButton | kMkRButton | kMkMButton},
      {kWin32MouseLeft, 0, kWmLButtonUp, kMkRButton | kMkMButton | kMkControl},
      {kWin32MouseRight, 0, kWmRButtonUp, kMkMButton},
      {kWin32MouseMiddle, 0, kWmMButtonUp, 0},
  };
  for (const Case& s : steps) {
    uint32_t keys = s.message == kWmLButtonUp ? kMkControl : 0;
    ASSERT_EQ(win32_mouse_button(&m, kHwnd, s.button, s.down, 3, 4, 30, 40, 7, keys), 1);
    const Win32Message& b = m.queue[m.count - 1];
    EXPECT_EQ(b.message, s.message);
    EXPECT_EQ(b.wparam, s.wparam);
    EXPECT_EQ(b.lparam, (4u << 16) | 3u);
  }
  EXPECT_EQ(win32_mouse_button(&m, kHwnd, 3, 1, 0, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(win32_mouse_button(&m, kHwnd, -1, 1, 0, 0, 0, 0, 0, 0), 0);
  // Motion keeps only the three button bits of what it is given.
  ASSERT_EQ(win32_mouse_motion(&m, kHwnd, 0, 0, 0, 0, 0, 0xFFFFFFFF, 0), 1);
  EXPECT_EQ(m.buttons, 0x13u);
}

TEST(WindowPoint, PackedPointKeepsNegativeXInItsLowWord) {
  EXPECT_EQ(win32_mouse_pack_point(-1, 2), 0x0002FFFFu);
  EXPECT_EQ(win32_mouse_pack_point(640, 480), (480u << 16) | 640u);
}

TEST(WindowPoint, MappingWindowToGame) {
  struct Case {
    int32_t x, y;
    uint32_t ww, wh, gw, gh;
    int32_t gx, gy;
  };
  // 1280x720 window, 640x480 game: picture 960x720 at x 160 (pillarbox).
  const Case cases[] = {
      {160, 0, 1280, 720, 640, 480, 0, 0},        // the picture's top-left corner
      {0, 0, 1280, 720, 640, 480, 0, 0},          // left of the picture
      {1200, 719, 1280, 720, 640, 480, 639, 479}, // past the right edge
      {640, 360, 1280, 720, 640, 480, 320, 240},  // centre
      {161, 1, 1280, 720, 640, 480, 0, 0},        // rounded down
      {100, 50, 640, 480, 640, 480, 100, 50},     // same size: identity
      {-5, -5, 640, 480, 320, 240, 0, 0},
      {639, 479, 640, 480, 320, 240, 319, 239},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    int32_t gx = -1, gy = -1;
    ASSERT_EQ(win32_mouse_map_point(c.x, c.y, c.ww, c.wh, c.gw, c.gh, &gx, &gy), 1);
    EXPECT_EQ(gx, c.gx);
    EXPECT_EQ(gy, c.gy);
  }
}

TEST(WindowPoint, UnmappingGameToThePixelUnderItsCentre) {
  int32_t wx = 0, wy = 0;
  // 1280x960 window, 640x480 game: window pixel 1 is under game pixel 0's centre.
  ASSERT_EQ(win32_mouse_unmap_point(0, 0, 1280, 960, 640, 480, &wx, &wy), 1);
  EXPECT_EQ(wx, 1);
  EXPECT_EQ(wy, 1);
  // Letterboxed: 1280x1024 window, picture 1280x960 at y 32.
  ASSERT_EQ(win32_mouse_unmap_point(0, 0, 1280, 1024, 640, 480, &wx, &wy), 1);
  EXPECT_EQ(wy, 32 + 1);
  // Clamped to the game: beyond the edge is the last pixel, below 0 the first.
  ASSERT_EQ(win32_mouse_unmap_point(5000, -7, 1280, 960, 640, 480, &wx, &wy), 1);
  EXPECT_EQ(wx, 1279);
  EXPECT_EQ(wy, 1);
  // At a whole scale every game column comes back from the window pixel it maps to.
  for (int32_t x = 0; x < 640; ++x) {
    int32_t back = -1, unused = 0;
    ASSERT_EQ(win32_mouse_unmap_point(x, 0, 1920, 1440, 640, 480, &wx, &wy), 1);
    ASSERT_EQ(win32_mouse_map_point(wx, wy, 1920, 1440, 640, 480, &back, &unused), 1);
    ASSERT_EQ(back, x);
  }
}

TEST(WindowPoint, RefusedMappings) {
  int32_t x = 0, y = 0;
  EXPECT_EQ(win32_mouse_map_point(0, 0, 640, 480, 0x8001, 480, &x, &y), 0);
  EXPECT_EQ(win32_mouse_map_point(0, 0, 640, 480, 640, 0x8001, &x, &y), 0);
  EXPECT_EQ(win32_mouse_map_point(0, 0, 640, 480, 640, 480, nullptr, &y), 0);
  EXPECT_EQ(win32_mouse_map_point(0, 0, 0, 480, 640, 480, &x, &y), 0);
  EXPECT_EQ(win32_mouse_map_point(0, 0, 640, 480, 0, 480, &x, &y), 0);
  EXPECT_EQ(win32_mouse_unmap_point(0, 0, 0x80000000u, 480, 640, 480, &x, &y), 0);
  EXPECT_EQ(win32_mouse_unmap_point(0, 0, 640, 480, 640, 480, &x, nullptr), 0);
  EXPECT_EQ(win32_mouse_map_point(0, 0, 640, 480, 0x8000, 0x8000, &x, &y), 1);
}

TEST(WindowPoint, OsCursorShowsUnlessTheGameHasFocusAndThePointer) {
  struct Case {
    int hidden, focused, inside, overlay, modal, visible;
  };
  const Case cases[] = {
      {0, 1, 1, 0, 0, 0}, {0, 0, 1, 0, 0, 1}, {0, 1, 0, 0, 0, 1}, {0, 1, 1, 1, 0, 1},
      {0, 1, 1, 0, 1, 1}, {1, 0, 0, 1, 1, 0}, {1, 1, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Win32Mouse m{};
    win32_mouse_window_state(&m, c.hidden, c.focused * 7, c.inside);
    win32_mouse_overlay(&m, c.overlay);
    win32_mouse_modal(&m, c.modal);
    EXPECT_EQ(m.focused, c.focused);  // stored as 0 or 1
    EXPECT_EQ(win32_mouse_os_cursor_visible(&m), c.visible)
        << c.hidden << c.focused << c.inside << c.overlay << c.modal;
  }
  EXPECT_EQ(win32_mouse_os_cursor_visible(nullptr), 0);
}

TEST(WindowPoint, GuestShowCursorCountsBothWays) {
  Win32Mouse m{};
  EXPECT_EQ(win32_mouse_guest_show_cursor(&m, 0), -1);
  EXPECT_EQ(win32_mouse_guest_show_cursor(&m, 0), -2);
  EXPECT_EQ(win32_mouse_guest_show_cursor(&m, 5), -1);
  EXPECT_EQ(win32_mouse_guest_show_cursor(&m, 1), 0);
}

}  // namespace
