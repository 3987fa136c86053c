// GDI32 as the guest sees it: display properties, memory DCs and DIB sections (sizes,
// zeroed pixels on the guest heap, refusals that store 0 in *ppvBits), text that draws
// nothing, and the end-of-run paragraph.
#include "win32/gdi32/gdi32.h"

#include <gtest/gtest.h>

#include "win32/kernel32/kernel32_test_support.h"
#include "guest/guest_heap.h"
#include "win32/user32/window_test_support.h"

using namespace vd::native;
using k32test::GuestCall;
using k32test::LogCapture;

namespace {

// Calls the GDI32 imports the way guest code does: GuestCall pushes 32-bit arguments, runs the
// import, and hands back eax and the change in esp. The DC and DIB tables, their counters and the
// once-only log lines belong to the process, so they are reset before and after each test, which
// is what lets the tests expect exact handle values. Requests that need memory build their
// structures with bmi() and go through dib(); the rest use call() directly.
struct Gdi32 : ::testing::Test {
  GuestCall g;
  void SetUp() override {
    wintest::sdl_video_once();
    // The function-local static makes the guest heap start once per process, and each later test
    // asserts the remembered result.
    static bool heap = guest_heap_init(kGuestHeapBase, 0x04000000) == 0;
    ASSERT_TRUE(heap);
    gdi32_reset_for_tests();
  }
  void TearDown() override { gdi32_reset_for_tests(); }

  uint32_t call(HostImportFn fn, std::initializer_list<uint32_t> args) {
    g.call(fn, args);
    return g.eax();
  }
  // A BITMAPINFOHEADER.
  uint32_t bmi(int32_t width, int32_t height, uint16_t bits, uint32_t compression = 0) {
    // Writes the header fields by offset: size 0, width 4, height 8, planes 12, bits per pixel 14,
    // compression 16. A negative height keeps its two's complement form, so -480 is stored as
    // 0xFFFFFE20 and asks for a top-down image.
    uint32_t a = g.alloc(40);
    GuestCall::put32(a, 40);
    GuestCall::put32(a + 4, static_cast<uint32_t>(width));
    GuestCall::put32(a + 8, static_cast<uint32_t>(height));
    memcpy(g_guest_memory_base + a + 12, "\x01\x00", 2);
    memcpy(g_guest_memory_base + a + 14, &bits, 2);
    GuestCall::put32(a + 16, compression);
    return a;
  }
  // CreateDIBSection: the handle, with the pixel address through *bits_out.
  uint32_t dib(uint32_t info, uint32_t* bits_out, uint32_t section = 0) {
    uint32_t ppv = g.alloc(4);
    // The marker tells a stored 0 apart from an out pointer that was left alone.
    GuestCall::put32(ppv, 0xCDCDCDCD);
    g.call(imp_GDI32_CreateDIBSection, {0, info, 0, ppv, section, 0});
    // The callee pops its arguments: six of 4 bytes plus the return address make 28.
    EXPECT_EQ(g.esp_delta(), 28u);
    *bits_out = GuestCall::get32(ppv);
    return g.eax();
  }
};

TEST_F(Gdi32, DibSectionRowsArePaddedToWholeWords) {
  struct Case {
    int32_t w, h;
    uint16_t bits;
    uint32_t size;
  };
  // The expected size is the row's bits rounded up to 32, in bytes, times the absolute height. 33
  // pixels at 1 bit need two words, so 8 bytes; 5 x 3 at 16 bits is 80 bits a row, so 12 bytes,
  // and 36 in total.
  const Case cases[] = {
      {33, 1, 1, 8},     {33, 1, 8, 36},   {33, 1, 4, 20},    {1, 1, 24, 4},  {3, 2, 24, 24},
      {5, 3, 16, 36},    {7, 1, 32, 28},   {640, -480, 32, 1228800},          {1, -1, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "@" << c.bits);
    uint32_t bits = 0;
    uint32_t h = dib(bmi(c.w, c.h, c.bits), &bits);
    // Every pass deletes its section at the end, so the first slot is free again for the next one.
    ASSERT_EQ(h, kGdiDibHandleBase);
    ASSERT_NE(bits, 0u);
    uint32_t heap_base = 0, heap_size = 0;
    EXPECT_EQ(guest_heap_contains(bits, &heap_base, &heap_size), 1);
    // The pixels are zeroed and at least that large: the block header's size word says so.
    uint32_t block_size = GuestCall::get32(bits - 4) & ~7u;
    // The mask clears the low three bits of the size word, which leaves a multiple of 8. A block
    // may be larger than the image: 36 bytes of pixels need at least 40 here.
    EXPECT_GE(block_size, c.size);
    for (uint32_t i = 0; i < c.size; ++i) ASSERT_EQ(g_guest_memory_base[bits + i], 0) << i;
    EXPECT_EQ(call(imp_GDI32_DeleteObject, {h}), 1u);
  }
}

TEST_F(Gdi32, RefusedDibSectionsStoreZeroAndSayWhy) {
  // A layout this host does not build is a warning; a shape no DIB can have, or no memory
  // for it, is an error.
  struct Case {
    int32_t w, h;
    uint16_t bits;
    uint32_t compression, section;
    const char* message;
    const char* level;
  };
  const Case cases[] = {
      {8, 8, 32, 0, 0x1234, "with a SECTION handle (0x00001234)", "[vd:warn] "},
      {8, 8, 32, 3, 0, "with compression 3; only BI_RGB (0) is implemented", "[vd:warn] "},
      {0, 8, 32, 0, 0, "CreateDIBSection(0 x 8, 32 bpp) -- refusing a shape", "[vd:error] "},
      {-4, 8, 32, 0, 0, "CreateDIBSection(-4 x 8, 32 bpp)", "[vd:error] "},
      {8, 0, 32, 0, 0, "CreateDIBSection(8 x 0, 32 bpp)", "[vd:error] "},
      {8, 8, 2, 0, 0, "CreateDIBSection(8 x 8, 2 bpp)", "[vd:error] "},
      {8, 8, 0, 0, 0, "CreateDIBSection(8 x 8, 0 bpp)", "[vd:error] "},
      {0x7FFFFFFF, 0x7FFFFFFF, 32, 0, 0, "no guest memory for a", "[vd:error] "},
  };
  // The last row has a plausible shape but needs close to 2^64 bytes, so it must fail for lack of
  // memory and not wrap round to a small allocation.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    LogCapture log;
    uint32_t bits = 1;
    EXPECT_EQ(dib(bmi(c.w, c.h, c.bits, c.compression), &bits, c.section), 0u);
    // dib() filled the out word with its marker first, so this 0 was stored by the refusal.
    EXPECT_EQ(bits, 0u);
    EXPECT_EQ(log.count(c.message), 1);
    // Counting the level prefix as well as the message pins the severity and shows that a refusal
    // logs one GDI32 line at that level.
    EXPECT_EQ(log.count(std::string(c.level) + "GDI32: "), 1) << log.text();
  }
  // Without the info or the out pointer nothing is written at all.
  uint32_t ppv = g.alloc(4);
  GuestCall::put32(ppv, 0xCDCDCDCD);
  EXPECT_EQ(call(imp_GDI32_CreateDIBSection, {0, 0, 0, ppv, 0, 0}), 0u);
  EXPECT_EQ(GuestCall::get32(ppv), 0xCDCDCDCDu);
  EXPECT_EQ(call(imp_GDI32_CreateDIBSection, {0, bmi(8, 8, 32), 0, 0, 0, 0}), 0u);
}

TEST_F(Gdi32, SixteenDibSectionsThenTheSlotsAreReusedLowestFirst) {
  uint32_t info = bmi(4, 4, 32), bits = 0;
  // Nothing is deleted in the loop, so the handles climb by one per section until the table is
  // full.
  for (uint32_t i = 0; i < kGdiDibSlots; ++i) ASSERT_EQ(dib(info, &bits), kGdiDibHandleBase + i);
  LogCapture log;
  EXPECT_EQ(dib(info, &bits), 0u);
  EXPECT_EQ(bits, 0u);
  EXPECT_EQ(log.count("all 16 DIB sections are live"), 1);
  // Slot 5 is the single free slot after this, so the next creation has one possible handle.
  EXPECT_EQ(call(imp_GDI32_DeleteObject, {kGdiDibHandleBase + 5}), 1u);
  EXPECT_EQ(call(imp_GDI32_DeleteObject, {kGdiDibHandleBase + 5}), 0u);  // already freed
  EXPECT_EQ(dib(info, &bits), kGdiDibHandleBase + 5);
}

TEST_F(Gdi32, MemoryDcsTheirStateAndTheirHandles) {
  for (uint32_t i = 0; i < kGdiDcSlots; ++i) ASSERT_EQ(call(imp_GDI32_CreateCompatibleDC, {0}), kGdiDcHandleBase + i);
  LogCapture log;
  EXPECT_EQ(call(imp_GDI32_CreateCompatibleDC, {0}), 0u);
  EXPECT_EQ(log.count("all 8 memory DCs are live; CreateCompatibleDC fails"), 1);
  const uint32_t third = kGdiDcHandleBase + 2;
  // SetBkMode returns the previous mode, so each call checks what the one before it stored; 2 is
  // OPAQUE and 1 is TRANSPARENT. SetTextColor below works the same way, starting from black.
  EXPECT_EQ(call(imp_GDI32_SetBkMode, {third, 1}), 2u);  // starts OPAQUE
  EXPECT_EQ(call(imp_GDI32_SetBkMode, {third, 2}), 1u);
  EXPECT_EQ(call(imp_GDI32_SetTextColor, {third, 0x00FF00FF}), 0u);
  EXPECT_EQ(call(imp_GDI32_SetTextColor, {third, 0x00123456}), 0x00FF00FFu);
  EXPECT_EQ(call(imp_GDI32_DeleteDC, {third}), 1u);
  // The two setters report a dead DC differently: CLR_INVALID for the colour, 0 for the mode.
  EXPECT_EQ(call(imp_GDI32_SetTextColor, {third, 1}), 0xFFFFFFFFu);
  EXPECT_EQ(call(imp_GDI32_SetBkMode, {third, 1}), 0u);
  EXPECT_EQ(call(imp_GDI32_DeleteDC, {third}), 0u);
  EXPECT_EQ(call(imp_GDI32_CreateCompatibleDC, {0}), third);
  EXPECT_EQ(call(imp_GDI32_SetTextColor, {third, 1}), 0u);  // a fresh DC's state
  // Handles of the wrong kind or outside the tables.
  for (uint32_t h : {kGdiDibHandleBase, 0x0D000000u, 0x0D000009u, 0x0E000001u, 0u, kGdiDcHandleBase | 0x100000u}) {
    EXPECT_EQ(call(imp_GDI32_DeleteDC, {h}), 0u) << std::hex << h;
    // The last handle in the list is a live DC's handle with one extra high bit, so a lookup that
    // used just the low bits as the slot would wrongly accept it.
    EXPECT_EQ(call(imp_GDI32_SetTextColor, {h, 0}), 0xFFFFFFFFu) << std::hex << h;
  }
  EXPECT_EQ(call(imp_GDI32_DeleteObject, {kGdiDcHandleBase}), 0u);  // a DC is no object here
  // This DC stayed live through the refused calls above, so its deletion still succeeds.
  EXPECT_EQ(call(imp_GDI32_DeleteDC, {kGdiDcHandleBase}), 1u);
}

TEST_F(Gdi32, DeviceCapsOfTheDesktop) {
  LogCapture log;
  SDL_DisplayMode mode{};
  ASSERT_EQ(SDL_GetDesktopDisplayMode(0, &mode), 0);
  // The expectations come from the same SDL mode the import reads, with 32 bits and 60 Hz standing
  // in where SDL gives 0.
  const int bpp = SDL_BITSPERPIXEL(mode.format) ? static_cast<int>(SDL_BITSPERPIXEL(mode.format)) : 32;
  const int hz = mode.refresh_rate > 0 ? mode.refresh_rate : 60;
  // Millimetres follow from 96 dots per inch: pixels * 25.4 / 96, kept in integers as 254 / 960,
  // so a width of 1920 gives 508. Note that index 117 is the desktop height and 118 the width.
  // Index 40 has no answer and yields 0 with a log line.
  const std::pair<uint32_t, int32_t> cases[] = {
      {0, 0x4000}, {2, 1}, {4, mode.w * 254 / 960}, {6, mode.h * 254 / 960}, {8, mode.w}, {10, mode.h},
      {12, bpp},   {14, 1}, {24, -1},  {38, 0},  {88, 96},  {90, 96},  {104, 0}, {108, bpp},
      {116, hz},   {117, mode.h}, {118, mode.w}, {40, 0},
  };
  for (auto [index, want] : cases) {
    EXPECT_EQ(call(imp_GDI32_GetDeviceCaps, {kHdcScreen, index}), static_cast<uint32_t>(want)) << index;
    EXPECT_EQ(g.esp_delta(), 12u);
  }
  EXPECT_EQ(log.count("GetDeviceCaps answering from SDL's real desktop mode"), 1);
  EXPECT_EQ(log.count("GetDeviceCaps(index=40) is not implemented"), 1);
}

TEST_F(Gdi32, DeviceCapsWithoutADisplayAreTheBuiltInDefaults) {
  // A fresh process: quitting SDL video in a fork would close the parent's display connection.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child can report back just through its exit code, so the checks are folded into it. The
  // default width of 1024 gives 1024 * 254 / 960 = 270 in integer division.
  EXPECT_EXIT(
      {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        LogCapture log;
        GuestCall c;
        c.call(imp_GDI32_GetDeviceCaps, {0, 4});
        uint32_t mm = c.eax();
        c.call(imp_GDI32_GetDeviceCaps, {0, 116});
        bool said = log.count("answering from BUILT-IN DEFAULTS") == 1;
        exit(mm == 1024 * 254 / 960 && c.eax() == 60 && said ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Gdi32, TextDrawsNothingSaysSoOnceAndIsCounted) {
  LogCapture log;
  for (int i = 0; i < 3; ++i) {
    // No DC was created in this test, yet the call returns 1: the handle plays no part in the
    // answer.
    EXPECT_EQ(call(imp_GDI32_ExtTextOutA, {kGdiDcHandleBase, 0, 0, 0, 0, 0, 0, 0}), 1u);
    EXPECT_EQ(g.esp_delta(), 36u);
  }
  EXPECT_EQ(log.count("ExtTextOutA is IGNORED"), 1);
  gdi32_report();
  EXPECT_EQ(log.count("0 memory DC(s) and 0 DIB section(s) created; 0 and 0 still live"), 1);
  EXPECT_EQ(log.count("3 ExtTextOutA call(s) IGNORED"), 1);
}

TEST_F(Gdi32, TheReportCountsCreatedAndLive) {
  {
    // The inner scope ends this capture before the second report, so the counts of the two stay
    // apart.
    LogCapture log;
    gdi32_report();
    EXPECT_EQ(log.count("gdi32: no memory DC or DIB section was ever created."), 1);
  }
  uint32_t bits = 0;
  call(imp_GDI32_CreateCompatibleDC, {0});
  call(imp_GDI32_CreateCompatibleDC, {0});
  // Deleting one of two DCs separates the figures: 2 created but 1 live.
  call(imp_GDI32_DeleteDC, {kGdiDcHandleBase});
  dib(bmi(2, 2, 8), &bits);
  LogCapture log;
  gdi32_report();
  EXPECT_EQ(log.count("2 memory DC(s) and 1 DIB section(s) created; 1 and 1 still live"), 1);
  EXPECT_EQ(log.count("ExtTextOutA"), 0);
}

}  // namespace
