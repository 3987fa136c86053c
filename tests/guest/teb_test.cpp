// TEB and static TLS: index assignment in registration order, per-thread copies of every
// template with its zero fill, the refusals, attach failure without leaks, the main TEB,
// and the TLS directories of the look-alike installation.
#include "guest/teb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tools/fixture-game/pe_writer.h"
#include "tools/fixture-game/test_support.h"
#include "cpu/guest_memory.h"
#include "guest/guest_heap.h"
#include "guest/pe_loader.h"

namespace {

using fixture::LogCapture;
using fixture::PeWriter;
using fixture::TempFile;

// Maps small generated images with a TLS directory, registers them, and checks what each attached
// thread block in guest memory then holds. Registration gives an image its index and writes it to
// the image's index variable; attach allocates one block per registered image plus a pointer array
// and stores the array in the TEB; detach undoes that. The registration table, the guest heap and
// the TEB page are shared by the whole suite, so tests clear the table, unmap their images and
// compare live heap counts against a baseline. The last test does the same with the fixture
// installation's own modules and the main TEB.
constexpr uint32_t kHeap = 0x50000000;
constexpr uint32_t kHeapSize = 0x100000;
constexpr uint32_t kTeb = 0x51000000;

using fixture::readable_word;

// The defaults describe an acceptable directory with a 24-byte block, 16 copied and 8 zeroed; a
// test changes just the field it is about.
struct TlsSpec {
  uint32_t template_size = 16;
  uint32_t zero_fill = 8;
  uint32_t callback = 0;          // first callback-list entry
  bool callback_list = true;      // a list address at all
  bool reversed = false;          // end before start
};

// An image at base with a TLS template of bytes 0x10.. at +0x2500, its callback list at
// +0x2530 and its index variable at +0x2620 (preset to 0xFFFFFFFF).
std::vector<uint8_t> tls_image(uint32_t base, const TlsSpec& t) {
  PeWriter w(base, 0x4000, true);
  w.section(0x1000, 0x3000, 0x3000);
  // A template may be at most 0x30 bytes long here: beyond that it would run into the callback
  // list at +0x2530, which is written afterwards.
  for (uint32_t i = 0; i < t.template_size; ++i) w.put8(0x2500 + i, uint8_t(0x10 + i));
  // The preset is no valid index, so a test can tell an image that was given index 0 from one that
  // was refused.
  w.put32(0x2620, 0xFFFFFFFF);
  w.put32(0x2530, t.callback);
  // A TLS directory holds absolute addresses rather than offsets, hence the added base. Swapping
  // them with the default size gives start 0x40002510 and end 0x40002500 for an image at
  // 0x40000000.
  uint32_t start = base + 0x2500, end = start + t.template_size;
  if (t.reversed) std::swap(start, end);
  w.tls(0x2400, start, end, base + 0x2620, t.callback_list ? base + 0x2530 : 0, t.zero_fill);
  return w.build();
}

class StaticTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(guest_memory_init(), 0);
    ASSERT_EQ(guest_heap_init(kHeap, kHeapSize), 0);
    ASSERT_EQ(guest_memory_map_fixed(kTeb, 0x1000, 3), 0);
  }
  // Indexes are handed out in registration order, so an entry left by an earlier test would shift
  // every number expected here.
  void SetUp() override { vd::native::guest_teb_clear_for_tests(); }
  // Tests reuse the same bases, and a leftover mapping would keep the next image from getting its
  // address.
  void TearDown() override {
    for (PeImage& image : images_) pe_unmap(&image);
    vd::native::guest_teb_clear_for_tests();
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failed mapping
  // is reported but does not stop the caller. The image is recorded for TearDown to unmap.
  uint32_t map(const std::vector<uint8_t>& bytes, uint32_t base) {
    TempFile file(bytes);
    PeImage image;
    EXPECT_EQ(pe_map(file.c_str(), &image), 0);
    EXPECT_EQ(image.base, base);
    images_.push_back(image);
    return image.base;
  }
  std::vector<PeImage> images_;
};

TEST_F(StaticTls, ThreeImagesGetIndexesInOrderAndEveryThreadACopy) {
  const uint32_t bases[3] = {0x40000000, 0x40010000, 0x40020000};
  TlsSpec specs[3];
  specs[1].template_size = 0;  // an empty template and no zero fill still gets a block
  specs[1].zero_fill = 0;
  specs[2].callback_list = false;  // no callback list at all
  specs[2].zero_fill = 100;
  LogCapture log;
  for (int i = 0; i < 3; ++i) {
    uint32_t base = map(tls_image(bases[i], specs[i]), bases[i]);
    ASSERT_EQ(vd::native::guest_teb_register_image(base), 1) << log.text();
    EXPECT_EQ(readable_word(base + 0x2620), uint32_t(i)) << "the index variable holds the image's index";
  }
  EXPECT_TRUE(log.has("static tls: image at 0x40020000 is TLS index 2 (16 template byte(s) + 100 zero-filled)"))
      << log.text();
  EXPECT_EQ(vd::native::guest_teb_tls_count(), 3u);

  // Taken after registration, so the comparison at the end covers just what attach allocates.
  GuestHeapCounters before = guest_heap_counters();
  // Two TEBs 0x100 bytes apart in the one mapped page stand for two threads.
  for (uint32_t teb : {kTeb, kTeb + 0x100}) {
    ASSERT_EQ(vd::native::guest_teb_tls_attach(teb), 1);
    uint32_t array = readable_word(teb + kTebTlsPointer);
    ASSERT_NE(array, 0u);
    // Three 4-byte pointers take 12 bytes, so offset 11 is the last byte of the array.
    EXPECT_EQ(guest_heap_addr_is_live(array + 11), 1) << "the array holds three pointers";
    for (int i = 0; i < 3; ++i) {
      uint32_t block = readable_word(array + 4 * i);
      uint32_t size = specs[i].template_size + specs[i].zero_fill;
      ASSERT_EQ(guest_heap_addr_is_live(block), 1);
      // Checks the last byte of each block: sizes are 24, 0 and 116, and the empty one is still
      // expected to own at least one byte.
      EXPECT_EQ(guest_heap_addr_is_live(block + (size ? size : 1) - 1), 1);
      for (uint32_t k = 0; k < specs[i].template_size; ++k) EXPECT_EQ(g_guest_memory_base[block + k], 0x10 + k);
      // The zero fill begins right after the template. The fixed 16 holds because the one image
      // with another template size has no zero fill, so its loop does not run.
      for (uint32_t k = 0; k < specs[i].zero_fill; ++k) EXPECT_EQ(g_guest_memory_base[block + 16 + k], 0);
    }
  }
  // Each thread has its own blocks.
  EXPECT_NE(readable_word(readable_word(kTeb + kTebTlsPointer)),
            readable_word(readable_word(kTeb + 0x100 + kTebTlsPointer)));
  vd::native::guest_teb_tls_detach(kTeb);
  vd::native::guest_teb_tls_detach(kTeb + 0x100);
  EXPECT_EQ(readable_word(kTeb + kTebTlsPointer), 0u);
  EXPECT_EQ(guest_heap_counters().live, before.live) << "detach frees every block and the array";
  vd::native::guest_teb_tls_detach(kTeb);  // nothing attached: nothing happens
}

TEST_F(StaticTls, RefusedDirectories) {
  struct Case {
    const char* name;
    TlsSpec spec;
    const char* message;
  };
  TlsSpec callback;
  // A nonzero first entry means the list names a callback; the default 0 ends the list at once and
  // is accepted.
  callback.callback = 0x40001234;
  TlsSpec reversed;
  reversed.reversed = true;
  const Case cases[] = {
      {"a TLS callback", callback,
       "static tls: image at 0x40000000 declares TLS callback 0x40001234; this host does not run TLS callbacks"},
      {"template ends before it starts", reversed,
       "static tls: image at 0x40000000 has a TLS template that ends (0x40002500) before it starts (0x40002510)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t base = map(tls_image(0x40000000, c.spec), 0x40000000);
    LogCapture log;
    EXPECT_EQ(vd::native::guest_teb_register_image(base), 0);
    EXPECT_TRUE(log.has(c.message)) << log.text();
    EXPECT_EQ(vd::native::guest_teb_tls_count(), 0u);
    EXPECT_EQ(readable_word(base + 0x2620), 0xFFFFFFFFu) << "a refused image gets no index";
    // Each case maps at the same base, so the image goes before the next one. Popping the record
    // as well keeps TearDown from unmapping it a second time.
    pe_unmap(&images_.back());
    images_.pop_back();
  }
  // An image without a TLS directory is simply not counted.
  PeWriter plain(0x40000000, 0x4000, true);
  plain.section(0x1000, 0x3000, 0x3000);
  EXPECT_EQ(vd::native::guest_teb_register_image(map(plain.build(), 0x40000000)), 1);
  EXPECT_EQ(vd::native::guest_teb_tls_count(), 0u);
}

TEST_F(StaticTls, AtMostEightImages) {
  uint32_t base = map(tls_image(0x40000000, TlsSpec{}), 0x40000000);
  // Registering one image repeatedly is enough to fill the table, since each call takes a new
  // entry even for a known base.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(vd::native::guest_teb_register_image(base), 1);
  LogCapture log;
  EXPECT_EQ(vd::native::guest_teb_register_image(base), 0);
  EXPECT_TRUE(log.has("static tls: more than 8 images declare TLS")) << log.text();
}

TEST_F(StaticTls, AttachWithoutMemoryLeavesNothingBehind) {
  TlsSpec small;
  TlsSpec huge;
  // With the 16-byte template the block comes to 1048576 + 16 = 1048592 bytes, the number in the
  // expected message.
  huge.zero_fill = kHeapSize;  // more than the arena
  // The small image is registered first so that the failure comes at index 1, after an index that
  // would fit.
  ASSERT_EQ(vd::native::guest_teb_register_image(map(tls_image(0x40000000, small), 0x40000000)), 1);
  ASSERT_EQ(vd::native::guest_teb_register_image(map(tls_image(0x40010000, huge), 0x40010000)), 1);
  GuestHeapCounters before = guest_heap_counters();
  LogCapture log;
  EXPECT_EQ(vd::native::guest_teb_tls_attach(kTeb), 0);
  EXPECT_TRUE(log.has("static tls: no guest memory for TLS index 1's 1048592 byte(s)")) << log.text();
  EXPECT_EQ(readable_word(kTeb + kTebTlsPointer), 0u);
  EXPECT_EQ(guest_heap_counters().live, before.live);
}

TEST_F(StaticTls, MainTebAndTheInstallationsTlsImages) {
  // Vordo.exe and libQVCore.dll declare TLS; registered in module-list order.
  PeImage exe, core;
  ASSERT_EQ(pe_map(fixture::game_file("Vordo.exe").c_str(), &exe), 0);
  ASSERT_EQ(guest_memory_map_fixed(0x10000000, 0x1000, 3), 0);  // libQVCore is moved, as in a real run
  ASSERT_EQ(pe_map(fixture::game_file("libQVCore.dll").c_str(), &core), 0);
  // The placeholder page was needed just while the DLL was being mapped, to keep it from its
  // preferred base.
  guest_memory_release(0x10000000, 0x1000);
  // Hands both images to TearDown, since they were mapped without the map helper.
  images_ = {exe, core};
  ASSERT_EQ(vd::native::guest_teb_register_image(exe.base), 1);
  ASSERT_EQ(vd::native::guest_teb_register_image(core.base), 1);
  PeTlsDirectory tls;
  ASSERT_EQ(pe_tls_directory(core.base, &tls), 1);
  // The index address comes from the directory of the moved image, so this also shows that the
  // index was written at the relocated address.
  EXPECT_EQ(readable_word(tls.index_address), 1u);

  LogCapture log;
  ASSERT_EQ(vd::native::guest_teb_main_init(), kMainTebAddress) << log.text();
  // The first TEB word is the head of the exception handler chain, and 0xFFFFFFFF marks it as
  // empty.
  EXPECT_EQ(readable_word(kMainTebAddress), 0xFFFFFFFFu);
  uint32_t array = readable_word(kMainTebAddress + kTebTlsPointer);
  // Each template holds the fixture's marker value after its one-byte start marker.
  const uint32_t markers[2] = {0x1234, 0x7E57};
  for (int i = 0; i < 2; ++i) {
    uint32_t block = readable_word(array + 4 * i);
    const vd::native::StaticTlsEntry* e = vd::native::guest_teb_tls_entry(i);
    ASSERT_NE(e, nullptr);
    // Copies the template part alone, leaving the zero fill out of the search.
    std::vector<uint8_t> bytes(g_guest_memory_base + block, g_guest_memory_base + block + e->template_size);
    uint32_t marker = markers[i];
    bool found = false;
    // Steps one byte at a time because the marker follows a single byte and is not aligned; the
    // bound keeps the 4-byte compare inside the template.
    for (size_t k = 0; k + 4 <= bytes.size(); ++k) found = found || memcmp(&bytes[k], &marker, 4) == 0;
    EXPECT_TRUE(found) << "template " << i;
  }
  // The page is taken now: a second main TEB cannot be made.
  EXPECT_EQ(vd::native::guest_teb_main_init(), 0u);
  EXPECT_TRUE(log.has("guest teb: could not map the main thread's TEB at 0x000a0000")) << log.text();
  // Detach reads the array pointer out of the TEB, so it has to come before the page is released.
  vd::native::guest_teb_tls_detach(kMainTebAddress);
  guest_memory_release(kMainTebAddress, 0x1000);
}

}  // namespace
