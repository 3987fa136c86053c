// PE32 loader: placement and relocation, section copy, the relocation walk, exports,
// import binding, TLS directories, the refusal of every kind of damaged image, a seeded
// mutation loop over real images, and the look-alike installation mapped whole.
#include "guest/pe_loader.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tools/fixture-game/pe_writer.h"
#include "tools/fixture-game/test_support.h"
#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "cpu/jit/jit_engine.h"
#include "cpu/mem_view.h"
#include "guest/teb.h"

namespace {

using fixture::LogCapture;
using fixture::PeWriter;
using fixture::TempFile;

// Tests force a move by mapping one page at this address before pe_map, and have to release it
// again because TearDown counts the pages left here.
constexpr uint32_t kBase = 0x40000000;  // writer images ask for this
constexpr uint32_t kSize = 0x4000;
constexpr uint32_t kSectionRva = 0x1000;

using fixture::readable_word;

uint32_t mapped_pages(uint32_t low, uint32_t high) { return guest_memory_region_use(low, high).mapped_pages; }

// File offset of an RVA inside the single section of a writer image.
uint32_t file_at(uint32_t rva) { return PeWriter::kHeadersSize + (rva - kSectionRva); }

// Stores v in little-endian order, as PE fields are: 0x12345678 becomes 78 56 34 12. The at()
// calls throw on an offset outside the file bytes, so a wrong offset in a damage row can't
// silently write elsewhere.
void put32(std::vector<uint8_t>& f, uint32_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) f.at(at + i) = uint8_t(v >> (8 * i));
}
void put16(std::vector<uint8_t>& f, uint32_t at, uint16_t v) {
  f.at(at) = uint8_t(v);
  f.at(at + 1) = uint8_t(v >> 8);
}

// A small DLL with exports, imports (one by ordinal), two data pointers and a TLS
// directory, all covered by relocations.
PeWriter good_writer(uint32_t base = kBase) {
  PeWriter w(base, kSize, true);
  w.section(kSectionRva, 0x3000, 0x3000);
  w.entry_rva = 0x2000;
  // The number beside a name is an index into the function list, so "beta" with index 1 is the
  // function at 0x2010.
  w.exports(0x1000, "good.dll", {0x2000, 0x2010, 0x2020}, {{"alpha", 0}, {"beta", 1}, {"gamma", 2}});
  w.imports(0x1800, {{"KERNEL32.dll", {{"GetTickCount"}, {"Sleep"}}}, {"WS2_32.dll", {{"", 23}}}});
  // The word at 0x2100 points to 0x2200, which holds 0xC0FFEE. Following the pointer after a move
  // proves that it was rebased and that the data came along.
  w.put32(0x2100, base + 0x2200);
  w.put32(0x2104, base + 0x2000);
  w.put32(0x2200, 0xC0FFEE);
  w.tls(0x2400, base + 0x2500, base + 0x2510, base + 0x2520, base + 0x2530, 8);
  // Six words hold absolute addresses: the two data pointers and the first four fields of the TLS
  // directory. The zero-fill size at 0x2410 is a plain number and has no fixup; adding the load
  // delta would corrupt it.
  w.relocations(0x2800, {0x2100, 0x2104, 0x2400, 0x2404, 0x2408, 0x240C});
  return w;
}

class PeLoader : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(guest_memory_init(), 0); }
  void TearDown() override {
    // Every test leaves the guest address space as it found it.
    EXPECT_EQ(mapped_pages(kPeRelocWindowLow, kPeRelocWindowHigh), 0u);
    // This range starts at the writer images' preferred base and is far larger than the images
    // placed there, so both a leaked image and a forgotten blocking page show up here.
    EXPECT_EQ(mapped_pages(kBase, kBase + 0x100000), 0u);
  }
};

TEST_F(PeLoader, FreePreferredRangeMapsInPlaceWithoutRelocating) {
  TempFile file(good_writer().build());
  LogCapture log;
  PeImage image;
  ASSERT_EQ(pe_map(file.c_str(), &image), 0) << log.text();
  EXPECT_EQ(image.base, kBase);
  EXPECT_EQ(image.linked_base, kBase);
  EXPECT_EQ(image.image_size, kSize);
  EXPECT_EQ(image.section_count, 1u);
  EXPECT_FALSE(log.has("relocated"));
  EXPECT_EQ(readable_word(kBase + 0x2100), kBase + 0x2200);
  // Even the header page is mapped writable, so guest code can change the headers after loading.
  // ReadersSurviveHeadersTheGuestOverwrote depends on this.
  EXPECT_EQ(guest_memory_page_state(kBase), kGuestPageMapped | kGuestProtRead | kGuestProtWrite);
  pe_unmap(&image);
  // pe_unmap clears the base in the caller's record, which is what lets the second call below find
  // nothing to release.
  EXPECT_EQ(image.base, 0u);
  pe_unmap(&image);  // unmapping twice is harmless
}

TEST_F(PeLoader, TakenRangeMovesIntoTheWindowAndEveryFixupFollows) {
  TempFile file(good_writer().build());
  // A single occupied page inside the preferred range is enough to make the whole image move.
  ASSERT_EQ(guest_memory_map_fixed(kBase, 0x1000, 3), 0);
  // The first window step is taken too: the image goes to the next 64 KiB step.
  ASSERT_EQ(guest_memory_map_fixed(kPeRelocWindowLow, 0x1000, 3), 0);
  LogCapture log;
  PeImage image;
  ASSERT_EQ(pe_map(file.c_str(), &image), 0) << log.text();
  const uint32_t moved = kPeRelocWindowLow + kPeRelocStep;
  EXPECT_EQ(image.base, moved);
  EXPECT_EQ(image.linked_base, kBase);
  // The word was linked as kBase + 0x2200. The fixup adds moved - kBase, here 0x20010000 -
  // 0x40000000 in wrapping 32-bit arithmetic, which gives 0x20012200.
  EXPECT_EQ(readable_word(moved + 0x2100), moved + 0x2200);
  EXPECT_EQ(readable_word(readable_word(moved + 0x2100)), 0xC0FFEEu);  // the pointer reaches its data
  EXPECT_EQ(readable_word(moved + 0x2104), moved + 0x2000);
  PeTlsDirectory tls;
  ASSERT_EQ(pe_tls_directory(moved, &tls), 1);
  EXPECT_EQ(tls.template_start, moved + 0x2500);
  EXPECT_EQ(tls.index_address, moved + 0x2520);
  // The count of 6 is the two data pointers plus the four TLS addresses listed in good_writer.
  EXPECT_TRUE(log.has("relocated 0x40000000 -> 0x20010000, 6 fixups applied")) << log.text();
  pe_unmap(&image);
  // The blocking pages belong to the test and not to the image, so pe_unmap leaves them. Without
  // these releases TearDown would find mapped pages in both ranges.
  guest_memory_release(kBase, 0x1000);
  guest_memory_release(kPeRelocWindowLow, 0x1000);
}

TEST_F(PeLoader, ImageAskingForTheNullPagesIsMoved) {
  // With a linked base of 0 the pointers in the file equal their RVAs, so the delta is the whole
  // new base: the word at 0x2100 goes from 0x2200 to 0x20002200.
  TempFile file(good_writer(0).build());
  PeImage image;
  ASSERT_EQ(pe_map(file.c_str(), &image), 0);
  EXPECT_EQ(image.base, kPeRelocWindowLow);
  EXPECT_EQ(image.linked_base, 0u);
  EXPECT_EQ(guest_memory_page_state(0), 0) << "guest page 0 stays unmapped";
  EXPECT_EQ(readable_word(image.base + 0x2100), image.base + 0x2200);
  pe_unmap(&image);
}

TEST_F(PeLoader, MovedImageWithoutRelocationsIsRefusedAndLeavesNothing) {
  PeWriter w = good_writer();
  // Directory 5 is the base relocation entry of the PE optional header. The relocation blocks stay
  // in the section, but with RVA and size 0 the loader no longer finds them.
  w.directory(5, 0, 0);
  TempFile file(w.build());
  ASSERT_EQ(guest_memory_map_fixed(kBase, 0x1000, 3), 0);
  LogCapture log;
  PeImage image;
  EXPECT_EQ(pe_map(file.c_str(), &image), -1);
  EXPECT_TRUE(log.has("had to move from 0x40000000 to 0x20000000 and has NO relocation directory")) << log.text();
  EXPECT_EQ(image.base, 0u);
  guest_memory_release(kBase, 0x1000);
}

TEST_F(PeLoader, SectionsCopyTheSmallerOfRawAndVirtualSize) {
  PeWriter w(kBase, 0x4000, true);
  // The fill covers the bytes of the three sections, so a byte that reads 0 after mapping was not
  // copied from the file.
  for (uint32_t i = 0; i < 0x3000; ++i) w.image[0x1000 + i] = 0xAB;
  w.section(0x1000, 0x10, 0x200);  // raw larger than virtual: 16 bytes copied
  w.section(0x2000, 0, 0x200);     // VirtualSize 0: nothing copied
  w.section(0x3000, 0x100, 0x80);  // raw smaller: 0x80 bytes copied, the rest stays zero
  TempFile file(w.build());
  PeImage image;
  ASSERT_EQ(pe_map(file.c_str(), &image), 0);
  const uint8_t* g = g_guest_memory_base + kBase;
  // These two reads straddle the end of the copy: 0x10 bytes from 0x1000 end at 0x100F, and 0x1010
  // stays zero although the file has 0x200 bytes for the section.
  EXPECT_EQ(g[0x100F], 0xAB);
  EXPECT_EQ(g[0x1010], 0);
  EXPECT_EQ(g[0x2000], 0);
  // Here the raw size is the smaller one: 0x80 bytes from 0x3000 end at 0x307F, and the rest of
  // the virtual size is zero fill.
  EXPECT_EQ(g[0x307F], 0xAB);
  EXPECT_EQ(g[0x3080], 0);
  pe_unmap(&image);
}

// Raw pages of zeros land on the zeroed image without a copy (and without host memory),
// while a section that overlaps bytes copied before it still overwrites them, zeros too.
TEST_F(PeLoader, ZeroRawPagesStayUntouchedButOverlapsStillOverwrite) {
  PeWriter w(kBase, 0x5000, true);
  for (uint32_t i = 0; i < 0x100; ++i) {
    w.image[0x1000 + i] = 0xAB;
    w.image[0x3000 + i] = 0xCD;
    // The index i % 0x10 keeps the writes in the last 16 bytes of the page at 0x4000. A zero check
    // that looked at just the start of a raw page would skip this one and lose them.
    w.image[0x4FF0 + i % 0x10] = 0xEF;
  }
  w.section(0x1000, 0x3000, 0x3000);  // 0xAB page, zero page, 0xCD page
  w.section(0x3000, 0x1000, 0x200);   // overlaps the 0xCD page; its raw bytes are zeroed below
  w.section(0x4000, 0x1000, 0x1000);  // a zero page but for its last 16 bytes
  std::vector<uint8_t> f = w.build();
  // The second section's raw data follows the first one's 0x3000 bytes in the file. The writer
  // takes both sections from the same image bytes, so the overlap would carry 0xCD twice; patching
  // the built file is how the second copy becomes zeros.
  const uint32_t second_raw = PeWriter::kHeadersSize + 0x3000;
  std::fill(f.begin() + second_raw, f.begin() + second_raw + 0x200, 0);
  TempFile file(f);
  PeImage image;
  ASSERT_EQ(pe_map(file.c_str(), &image), 0);
  uint8_t* g = g_guest_memory_base + kBase;
  long host_page = sysconf(_SC_PAGESIZE);
  // mincore reports whole host pages. With larger ones, the page holding 0x2000 would also hold
  // bytes that really are copied, so the check makes sense for 4 KiB pages alone.
  if (host_page == 4096) {
    unsigned char resident = 1;
    // Bit 0 of the result says whether the page is in host memory. The check has to come before
    // the reads below, since reading an untouched page can bring it in as well.
    ASSERT_EQ(mincore(g + 0x2000, 4096, &resident), 0);
    EXPECT_EQ(resident & 1, 0) << "an all-zero raw page was written";
  }
  EXPECT_EQ(g[0x10FF], 0xAB);
  EXPECT_EQ(g[0x2000], 0);
  EXPECT_EQ(g[0x2FFF], 0);
  EXPECT_EQ(g[0x3000], 0) << "the overlapping section's zeros must overwrite the bytes before them";
  EXPECT_EQ(g[0x30FF], 0);
  EXPECT_EQ(g[0x4000], 0);
  EXPECT_EQ(g[0x4FF0], 0xEF);
  EXPECT_EQ(g[0x4FFF], 0xEF);
  pe_unmap(&image);
}

// Relocation walks over hand-written directories; the image is forced to move.
struct RelocCase {
  const char* name;
  // A block starts with two 32-bit values, the page RVA and the block size, each given here as two
  // words with the low half first. Entries follow, with the type in the top 4 bits and the page
  // offset in the low 12.
  std::vector<uint16_t> words;  // the directory as 16-bit words
  uint32_t expect_fixups;
  std::vector<uint32_t> moved;  // RVAs whose word must have moved
};

TEST_F(PeLoader, RelocationWalkStopsWhereTheDirectorySays) {
  // In the last row, 0x3010 is type 3 (HIGHLOW) at offset 0x010 of page 0x2000, so the word at
  // 0x2010 moves. In the 9-byte row, the single byte after the 8-byte header is too short for an
  // entry, so 0x3000 must not be applied to 0x2000. An entry of 0x0000 is padding.
  const std::vector<RelocCase> cases = {
      {"an 8-byte block has no entries", {0x2000, 0, 8, 0}, 0, {}},
      {"padding entries apply nothing", {0x2000, 0, 12, 0, 0x0000, 0x0000}, 0, {}},
      {"a 9-byte block has no entries", {0x2000, 0, 9, 0, 0x3000, 0}, 0, {}},
      {"one fixup, then padding", {0x2000, 0, 12, 0, 0x3010, 0x0000}, 1, {0x2010}},
  };
  for (const RelocCase& c : cases) {
    SCOPED_TRACE(c.name);
    PeWriter w(kBase, kSize, true);
    w.section(kSectionRva, 0x3000, 0x3000);
    // Fills 64 words with the same value, so a fixup applied at a wrong place in this range is
    // seen as 0x1000 + delta there.
    for (uint32_t rva = 0x2000; rva < 0x2100; rva += 4) w.put32(rva, 0x1000);
    for (size_t i = 0; i < c.words.size(); ++i) w.put16(0x2800 + 2 * uint32_t(i), c.words[i]);
    w.directory(5, 0x2800, 2 * uint32_t(c.words.size()));
    TempFile file(w.build());
    ASSERT_EQ(guest_memory_map_fixed(kBase, 0x1000, 3), 0);
    LogCapture log;
    PeImage image;
    ASSERT_EQ(pe_map(file.c_str(), &image), 0) << log.text();
    // The leading comma and space pin the start of the number. Without them, a search for "0
    // fixups applied" would also match "10 fixups applied".
    EXPECT_TRUE(log.has(", " + std::to_string(c.expect_fixups) + " fixups applied")) << log.text();
    const uint32_t delta = image.base - kBase;
    for (uint32_t rva = 0x2000; rva < 0x2100; rva += 4) {
      bool moved = std::find(c.moved.begin(), c.moved.end(), rva) != c.moved.end();
      EXPECT_EQ(readable_word(image.base + rva), moved ? 0x1000 + delta : 0x1000u) << std::hex << rva;
    }
    pe_unmap(&image);
    guest_memory_release(kBase, 0x1000);
  }
}

TEST_F(PeLoader, ExportsByNameAndNearestBelow) {
  PeWriter w(kBase, kSize, true);
  w.section(kSectionRva, 0x3000, 0x3000);
  // Twelve names so the binary search takes several steps; two names share one function.
  std::vector<std::pair<std::string, uint16_t>> named;
  std::vector<uint32_t> functions;
  for (uint16_t i = 0; i < 12; ++i) {
    // Gives function addresses 0x2000 to 0x20B0 in steps of 0x10, for the names "fna" to "fnl".
    // The names are added in ascending order, which a binary search over the name table needs.
    functions.push_back(0x2000 + 0x10 * i);
    named.push_back({"fn" + std::string(1, char('a' + i)), i});
  }
  // Index 2 is the function of "fnc" at 0x2020. The name sorts after the twelve others, so the
  // table stays in order.
  named.push_back({"zz_alias_of_fnc", 2});
  w.exports(0x1000, "exports.dll", functions, named);
  TempFile file(w.build());
  PeImage image;
  ASSERT_EQ(pe_map(file.c_str(), &image), 0);
  for (uint16_t i = 0; i < 12; ++i) {
    EXPECT_EQ(pe_export_rva(kBase, ("fn" + std::string(1, char('a' + i))).c_str()), 0x2000u + 0x10 * i);
  }
  // A shorter and a longer relative of "fna" must both fail, so the search has to compare up to
  // the terminator and not just a common prefix.
  EXPECT_EQ(pe_export_rva(kBase, "fn"), 0u);
  EXPECT_EQ(pe_export_rva(kBase, "fnaa"), 0u);
  EXPECT_EQ(pe_export_rva(kBase, "FNA"), 0u);  // exact bytes
  EXPECT_EQ(pe_export_rva(kBase, ""), 0u);

  const char* name = nullptr;
  // 0x2015 lies between "fnb" at 0x2010 and "fnc" at 0x2020; the answer is the closest export at
  // or below the address.
  EXPECT_EQ(pe_export_containing(kBase, 0x2015, &name), 0x2010u);
  EXPECT_STREQ(name, "fnb");
  // Among equal RVAs the later name in the table wins.
  EXPECT_EQ(pe_export_containing(kBase, 0x2020, &name), 0x2020u);
  EXPECT_STREQ(name, "zz_alias_of_fnc");
  EXPECT_EQ(pe_export_containing(kBase, 0x1FFF, &name), 0u);
  // The name still held the alias from the lookup before, so a failed lookup has to reset the
  // caller's pointer and not merely leave it alone.
  EXPECT_EQ(name, nullptr);
  // The highest possible RVA selects the last function, 0x2000 + 0x10 * 11 = 0x20B0. Callers that
  // don't want the name may pass null.
  EXPECT_EQ(pe_export_containing(kBase, 0xFFFFFFFF, nullptr), 0x20B0u);
  pe_unmap(&image);

  // An image without an export directory answers 0.
  PeWriter bare(kBase, kSize, false);
  bare.section(kSectionRva, 0x3000, 0x3000);
  // This image is an EXE, and pe_map refuses an EXE whose entry point is 0.
  bare.entry_rva = 0x2000;
  TempFile bare_file(bare.build());
  ASSERT_EQ(pe_map(bare_file.c_str(), &image), 0);
  EXPECT_EQ(pe_export_rva(kBase, "fna"), 0u);
  EXPECT_EQ(pe_export_containing(kBase, 0x2000, &name), 0u);
  EXPECT_EQ(pe_is_dll(kBase), 0);
  pe_unmap(&image);
}

struct ResolverCall {
  std::string dll;
  std::string name;
  int by_ordinal;
  uint16_t ordinal;
};

std::vector<ResolverCall> g_calls;
// Records the arguments and answers by call number. For an import by ordinal the name can be null,
// which is stored as "(none)". The context check proves that pe_bind_imports hands its caller's
// pointer through unchanged.
uint32_t recording_resolver(const char* dll, const char* name, int by_ordinal, uint16_t ordinal, void* context) {
  g_calls.push_back({dll, name ? name : "(none)", by_ordinal, ordinal});
  EXPECT_EQ(context, &g_calls);
  // "Sleep" stays unbound; everything else gets an address that names its call.
  if (name && strcmp(name, "Sleep") == 0) return 0;
  // The size is read after the push, so calls count from 1: the first gets 0xC0010. "Sleep" uses
  // up number 2 without getting an address, which is why the third call gets 0xC0030.
  return 0xC0000 + 16 * uint32_t(g_calls.size());
}

TEST_F(PeLoader, BindingFillsEverySlotWithTheResolversAnswer) {
  // Imports can be listed in a separate lookup table or in the address table alone. In the second
  // form the slot holds the import's name reference until it is overwritten, so it has to be read
  // before the answer is stored. Both forms must give the same calls and results.
  for (bool without_lookup : {false, true}) {
    SCOPED_TRACE(without_lookup ? "FirstThunk only" : "with OriginalFirstThunk");
    PeWriter w = good_writer();
    // good_writer has already put an import table here. Zeroing up to 0x2000, where the code
    // addresses start, keeps remains of the old layout out of the new one.
    for (uint32_t rva = 0x1800; rva < 0x2000; ++rva) w.put8(rva, 0);
    std::vector<uint32_t> slots = w.imports(
        0x1800, {{"KERNEL32.dll", {{"GetTickCount"}, {"Sleep"}}}, {"WS2_32.dll", {{"", 23}, {"", 9}}}}, without_lookup);
    TempFile file(w.build());
    PeImage image;
    ASSERT_EQ(pe_map(file.c_str(), &image), 0);
    g_calls.clear();
    int bound = -1, unbound = -1;
    EXPECT_EQ(pe_bind_imports(kBase, recording_resolver, &g_calls, &bound, &unbound), 0);
    ASSERT_EQ(g_calls.size(), 4u);
    EXPECT_EQ(g_calls[0].dll, "KERNEL32.dll");
    EXPECT_EQ(g_calls[0].name, "GetTickCount");
    EXPECT_EQ(g_calls[0].by_ordinal, 0);
    EXPECT_EQ(g_calls[1].name, "Sleep");
    EXPECT_EQ(g_calls[2].dll, "WS2_32.dll");
    EXPECT_EQ(g_calls[2].name, "(none)");
    EXPECT_EQ(g_calls[2].by_ordinal, 1);
    EXPECT_EQ(g_calls[2].ordinal, 23);
    EXPECT_EQ(g_calls[3].ordinal, 9);
    EXPECT_EQ(bound, 3);
    EXPECT_EQ(unbound, 1);
    EXPECT_EQ(readable_word(kBase + slots[0]), 0xC0010u);
    // A slot the resolver can't answer is set to 0 rather than keeping the file's value, and it is
    // counted as unbound while the return value stays 0.
    EXPECT_EQ(readable_word(kBase + slots[1]), 0u);
    EXPECT_EQ(readable_word(kBase + slots[2]), 0xC0030u);
    EXPECT_EQ(readable_word(kBase + slots[3]), 0xC0040u);
    EXPECT_EQ(pe_imports_module(kBase, "kernel32.DLL"), 1);
    EXPECT_EQ(pe_imports_module(kBase, "ws2_32.dll"), 1);
    EXPECT_EQ(pe_imports_module(kBase, "USER32.dll"), 0);
    // Binds the image a second time, now with null for both counters. In the FirstThunk-only round
    // the slots already hold addresses instead of name references, and the call still has to
    // return 0.
    EXPECT_EQ(pe_bind_imports(kBase, recording_resolver, &g_calls, nullptr, nullptr), 0);
    pe_unmap(&image);
  }
}

TEST_F(PeLoader, HeaderReadersAndTlsDirectory) {
  PeWriter w = good_writer();
  TempFile file(w.build());
  PeImage image;
  ASSERT_EQ(pe_map(file.c_str(), &image), 0);
  EXPECT_EQ(pe_entry_rva(kBase), 0x2000u);
  EXPECT_EQ(pe_is_dll(kBase), 1);
  PeTlsDirectory tls{};
  ASSERT_EQ(pe_tls_directory(kBase, &tls), 1);
  EXPECT_EQ(tls.template_start, kBase + 0x2500);
  EXPECT_EQ(tls.template_end, kBase + 0x2510);
  EXPECT_EQ(tls.index_address, kBase + 0x2520);
  EXPECT_EQ(tls.callbacks_address, kBase + 0x2530);
  EXPECT_EQ(tls.zero_fill_size, 8u);
  pe_unmap(&image);

  // The final argument shortens the directory to 23 bytes, one less than its six 32-bit fields
  // take. The image still maps, but the reader answers 0 instead of giving out a partly read
  // directory.
  w.tls(0x2400, kBase + 0x2500, kBase + 0x2510, kBase + 0x2520, 0, 0, 23);
  TempFile short_tls(w.build());
  ASSERT_EQ(pe_map(short_tls.c_str(), &image), 0);
  EXPECT_EQ(pe_tls_directory(kBase, &tls), 0);
  pe_unmap(&image);

  // Readers given an address with no image behind it answer nothing.
  EXPECT_EQ(pe_entry_rva(kBase), 0u);
  EXPECT_EQ(pe_export_rva(kBase, "alpha"), 0u);
  EXPECT_EQ(pe_tls_directory(kBase, &tls), 0);
  EXPECT_EQ(pe_imports_module(0, "KERNEL32.dll"), 0);
}

TEST_F(PeLoader, AnonymousLowPages) {
  LogCapture log;
  ASSERT_EQ(pe_map_anon_low(0x41000000, 0x2000), 0);
  // 0x41001FFC is the last word of the two new pages, so this covers the far end of the mapping
  // and its zero fill.
  EXPECT_EQ(readable_word(0x41001FFC), 0u);
  // The request overlaps the second page of the mapping above; an occupied range is refused and
  // not mapped over.
  EXPECT_EQ(pe_map_anon_low(0x41001000, 0x1000), -1);
  EXPECT_TRUE(log.has("pe_map_anon_low: wanted 0x41001000, ")) << log.text();
  guest_memory_release(0x41000000, 0x2000);
}

// ---- Damaged images: each one refused with a message naming the file and the fault ----

struct DamageCase {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> damage;
  const char* message;  // fragment of the refusal
  // Set on the relocation rows. An image placed at its preferred base applies no fixups, so the
  // damaged blocks come into play once kBase is occupied and the image has to move.
  bool force_move = false;
};

// The rows add standard PE offsets to the signature position: 4 is Machine, 6 the section count,
// 0x14 the optional header size, 0x16 the characteristics, 0x28 the entry point, 0x34 ImageBase,
// 0x38 and 0x3C the alignments, 0x50 SizeOfImage and 0x54 SizeOfHeaders.
const uint32_t kPe = PeWriter::kPeOffset;

// The rows start from good_writer's bytes. File offset 0x2808 in RVA terms is the first relocation
// entry, right after the 8-byte block header. Writing 0xA100 there means type 10 at offset 0x100.
// With the page set to 0x3000, entry 0x3FFE means a 4-byte word at 0x3FFE that would end at
// 0x4002, two bytes past the 0x4000-byte image.
std::vector<DamageCase> damage_cases() {
  return {
      {"short file", [](auto& f) { f.resize(63); }, "is not a file with a DOS header"},
      {"empty file", [](auto& f) { f.clear(); }, "is not a file with a DOS header"},
      {"no MZ", [](auto& f) { f[0] = 'Z'; }, "has no MZ signature"},
      {"signature offset wraps", [](auto& f) { put32(f, 0x3C, 0xFFFFFFF0); }, "has no PE header at 0xfffffff0"},
      {"signature offset past the file", [](auto& f) { put32(f, 0x3C, uint32_t(f.size()) - 8); }, "has no PE header"},
      {"bad signature", [](auto& f) { f[kPe + 1] = 'X'; }, "has no PE header at 0x80"},
      {"PE32+", [](auto& f) { put16(f, kPe + 0x18, 0x20B); }, "is not PE32 (optional magic 0x20b)"},
      {"image size 0", [](auto& f) { put32(f, kPe + 0x50, 0); }, "its image size (SizeOfImage) is 0"},
      {"headers past the file", [](auto& f) { put32(f, kPe + 0x54, 0x7FFFFFFF); }, "its headers (0x7fffffff bytes)"},
      {"headers past the image", [](auto& f) { put32(f, kPe + 0x50, 0x200); }, "do not fit in the file"},
      {"section table past the headers", [](auto& f) { put16(f, kPe + 6, 0xFFFF); }, "section table (65535 sections"},
      {"optional header size beyond the headers", [](auto& f) { put16(f, kPe + 0x14, 0xFFF0); }, "section table"},
      {"section data past the file",
       [](auto& f) { put32(f, PeWriter::section_header(0) + 20, uint32_t(f.size()) - 0x10); },
       "section 0 of"},
      {"section data offset wraps",
       [](auto& f) { put32(f, PeWriter::section_header(0) + 20, 0xFFFFFF00); },
       "runs past the file"},
      {"section outside the image",
       [](auto& f) { put32(f, PeWriter::section_header(0) + 12, 0xFFFFF000); },
       "section 0 (rva 0xfffff000"},
      {"relocation directory outside the image",
       [](auto& f) { put32(f, PeWriter::directory_field(5), 0x3FF0); },
       "its relocation directory (rva 0x3ff0",
       true},
      {"relocation of another type",
       [](auto& f) { put16(f, file_at(0x2808), 0xA100); },
       "relocation type 10 at rva 0x2100 is not HIGHLOW",
       true},
      {"fixup past the image",
       [](auto& f) { put32(f, file_at(0x2800), 0x3000); put16(f, file_at(0x2808), 0x3FFE); },
       "a relocation at rva 0x3ffe lies outside its image",
       true},
      {"export directory outside the image",
       [](auto& f) { put32(f, PeWriter::directory_field(0), 0x3FE0); },
       "its export directory (rva 0x3fe0)"},
      {"export tables outside the image",
       [](auto& f) { put32(f, file_at(0x1000 + 24), 0x40000000); },
       "its export tables (3 functions, 1073741824 names)"},
      {"export name outside the image",
       [](auto& f) {
         // Offset 32 of the export directory holds the RVA of the name table. Reading two bytes is
         // enough because RVAs in this image stay below 0x4000. The first table entry is then
         // replaced with an RVA far outside.
         uint32_t names = f[file_at(0x1000 + 32)] | (f[file_at(0x1000 + 33)] << 8);
         put32(f, file_at(names), 0x7FFFFFFF);
       },
       "export name 0 (rva 0x7fffffff)"},
      {"export ordinal beyond the functions",
       [](auto& f) {
         // Offset 36 of the export directory leads to the table that gives each name its function
         // index. The first entry belongs to "alpha"; index 7 doesn't exist among three functions.
         uint32_t ordinals = f[file_at(0x1000 + 36)] | (f[file_at(0x1000 + 37)] << 8);
         put16(f, file_at(ordinals), 7);
       },
       "export alpha has ordinal index 7, beyond its 3 functions"},
      {"export function outside the image",
       [](auto& f) { put32(f, file_at(0x1000 + 40), 0x12345678); },
       "export function 0 (rva 0x12345678)"},
      {"import list without an end",
       [](auto& f) { put32(f, PeWriter::directory_field(1), 0x3FF0); },
       "import descriptor 0 lies outside its image"},
      {"import DLL name outside the image",
       [](auto& f) { put32(f, file_at(0x1800 + 12), 0x00FFFFFF); },
       "import descriptor 0 names its DLL at rva 0xffffff"},
      {"import lookup table outside the image",
       [](auto& f) { put32(f, file_at(0x1800), 0x7FFFFF00); },
       "the import lookup table of KERNEL32.dll (rva 0x7fffff00) runs outside its image"},
      {"import address table outside the image",
       [](auto& f) { put32(f, file_at(0x1800 + 16), 0x3FFC); },
       "the import address table of KERNEL32.dll (rva 0x3ffc) runs outside its image"},
      {"import name outside the image",
       [](auto& f) {
         // The first field of the import descriptor is the RVA of the lookup table, whose first
         // entry refers to the name "GetTickCount". The table itself stays valid, so the fault is
         // in the entry.
         uint32_t lookup = f[file_at(0x1800)] | (f[file_at(0x1801)] << 8);
         put32(f, file_at(lookup), 0x7FFFFFF0);
       },
       "import 0 of KERNEL32.dll names itself at rva 0x7ffffff0"},
      {"TLS directory outside the image",
       [](auto& f) { put32(f, PeWriter::directory_field(9), 0x3FF0); },
       "its TLS directory (rva 0x3ff0)"},
      // What the Windows loader refuses too.
      {"another machine", [](auto& f) { put16(f, kPe + 4, 0x8664); }, "its Machine is 0x8664, not i386 (0x14c)"},
      {"optional header too small",
       [](auto& f) { put16(f, kPe + 0x14, 0x60); },
       "its optional header (SizeOfOptionalHeader 0x60) is shorter than the 0xb0 bytes"},
      {"section over the headers",
       [](auto& f) { put32(f, PeWriter::section_header(0) + 12, 0x200); },
       "section 0 (rva 0x200) overlaps its headers (0x400 bytes)"},
      {"image base not 64 KiB aligned",
       [](auto& f) { put32(f, kPe + 0x34, 0x400123); },
       "its ImageBase 0x00400123 is not a multiple of 64 KiB"},
      {"EXE without an entry point",
       [](auto& f) { put16(f, kPe + 0x16, 0x0102); put32(f, kPe + 0x28, 0); },
       "it is an EXE with no entry point (AddressOfEntryPoint 0)"},
      {"section alignment 0", [](auto& f) { put32(f, kPe + 0x38, 0); }, "its SectionAlignment (0x0) or FileAlignment"},
      {"file alignment 0", [](auto& f) { put32(f, kPe + 0x3C, 0); }, "or FileAlignment (0x0) is 0"},
      {"image size beyond its sections",
       [](auto& f) { put32(f, kPe + 0x50, 0x60000000); },
       "its SizeOfImage (0x60000000) is larger than its headers and sections take (0x4000)"},
      {"relocation block of size 0",
       [](auto& f) { put32(f, file_at(0x2804), 0); },
       "its relocation block at rva 0x2800 has size 0",
       true},
      {"relocation block of size 4 after a good one",
       [](auto& f) {
         // The writer's one block covers page 0x2000; a second, broken one follows it.
         uint32_t block = f[file_at(0x2804)] | (f[file_at(0x2805)] << 8);
         // Extends the directory by 16 bytes, so the header of the second block lies fully inside
         // it. The refusal is then about the block's size of 4 and not about the directory's end.
         put32(f, PeWriter::directory_field(5) + 4, block + 16);
         put32(f, file_at(0x2800 + block), 0x3000);
         put32(f, file_at(0x2800 + block + 4), 4);
       },
       "has size 4, under the 8 bytes of a block header",
       true},
      {"relocation block running past the directory",
       [](auto& f) {
         // A second block after the writer's one, whose size runs past the directory.
         uint32_t block = f[file_at(0x2804)] | (f[file_at(0x2805)] << 8);
         // Leaves 12 bytes for the second block, enough for its header and two entries, while the
         // block claims 0x100 = 256 bytes.
         put32(f, PeWriter::directory_field(5) + 4, block + 12);
         put32(f, file_at(0x2800 + block), 0x2000);
         put32(f, file_at(0x2800 + block + 4), 0x100);
       },
       "has size 256, past the end of its relocation directory",
       true},
      {"relocation block of size 0xfffffff0",
       [](auto& f) { put32(f, file_at(0x2804), 0xFFFFFFF0); },
       "its relocation block at rva 0x2800 has size 4294967280, past the end of its relocation directory",
       true},
      {"DLL entry point outside the image",
       [](auto& f) { put32(f, kPe + 0x28, 0x4000); },
       "its entry point (AddressOfEntryPoint 0x4000) lies outside its image (0x4000 bytes)"},
      {"DLL entry point far outside the image",
       [](auto& f) { put32(f, kPe + 0x28, 0xFFFFFFF0); },
       "its entry point (AddressOfEntryPoint 0xfffffff0) lies outside its image"},
  };
}

TEST_F(PeLoader, DamagedImagesAreRefusedWithTheirFault) {
  const std::vector<uint8_t> good = good_writer().build();
  for (const DamageCase& c : damage_cases()) {
    SCOPED_TRACE(c.name);
    // Damage is applied to a fresh copy, so faults don't pile up from row to row and the message
    // belongs to the current one.
    std::vector<uint8_t> bytes = good;
    c.damage(bytes);
    TempFile file(bytes, "damaged.dll");
    if (c.force_move) {
      ASSERT_EQ(guest_memory_map_fixed(kBase, 0x1000, 3), 0);
    }
    LogCapture log;
    // The record starts with nonzero values, so the base of 0 checked below must have been written
    // by the refusing pe_map.
    PeImage image{1, 2, 3, 4};
    EXPECT_EQ(pe_map(file.c_str(), &image), -1);
    EXPECT_EQ(image.base, 0u);
    std::string text = log.text();
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    EXPECT_NE(text.find(file.path()), std::string::npos) << "the message names the file: " << text;
    // The blocking page goes first, because the count that follows covers its address too and must
    // see just what pe_map left behind.
    if (c.force_move) guest_memory_release(kBase, 0x1000);
    EXPECT_EQ(mapped_pages(kBase, kBase + 0x10000), 0u);
    EXPECT_EQ(mapped_pages(kPeRelocWindowLow, kPeRelocWindowHigh), 0u);
  }
}

TEST_F(PeLoader, FilesThatCannotBeOpened) {
  LogCapture log;
  PeImage image;
  EXPECT_EQ(pe_map("/nonexistent/vd-loader/none.dll", &image), -1);
  EXPECT_TRUE(log.has("pe_map: cannot open /nonexistent/vd-loader/none.dll: No such file or directory")) << log.text();
  EXPECT_EQ(pe_map("/tmp", &image), -1);
  EXPECT_TRUE(log.has("pe_map: cannot open /tmp: Is a directory")) << log.text();
  // A FIFO in a DLL's place is refused at once; a blocking open would wait for a writer.
  std::string fifo = testing::TempDir() + "/vd-loader-fifo-" + std::to_string(getpid()) + ".dll";
  // Removes a leftover with the same name, since mkfifo fails when the path already exists.
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(pe_map(fifo.c_str(), &image), -1);
  EXPECT_TRUE(log.has("pe_map: cannot open " + fifo + ": not a regular file")) << log.text();
  EXPECT_EQ(pe_map("/dev/null", &image), -1);
  EXPECT_TRUE(log.has("pe_map: cannot open /dev/null: not a regular file")) << log.text();
  unlink(fifo.c_str());
}

TEST_F(PeLoader, NoFreeSpanAnywhere) {
  PeWriter w(kBase, 0x2400000, true);  // larger than the whole relocation window
  // The virtual size fills the image, so SizeOfImage agrees with the sections, while 0x200 raw
  // bytes keep the file small. The 0x2400000 bytes are the 37748736 in the message.
  w.section(kSectionRva, 0x2400000 - kSectionRva, 0x200);
  TempFile file(w.build());
  ASSERT_EQ(guest_memory_map_fixed(kBase, 0x1000, 3), 0);
  LogCapture log;
  PeImage image;
  EXPECT_EQ(pe_map(file.c_str(), &image), -1);
  EXPECT_TRUE(log.has("wants 0x40000000, which is taken, and no free span of 37748736 bytes")) << log.text();
  guest_memory_release(kBase, 0x1000);
}

// ---- Mutation loop: damaged copies of real images never hurt the host ----

uint32_t any_resolver(const char*, const char* name, int, uint16_t ordinal, void*) {
  // The answer is nonzero for names and ordinals alike, so imports that are reached get bound:
  // "Sleep" gives 0xC0000 + 5 * 16 = 0xC0050, and ordinal 23 gives 0x90017.
  return name ? 0xC0000 + uint32_t(strlen(name)) * 16 : 0x90000 + ordinal;
}

// Runs the readers over an image whose headers may be damaged. The results are ignored on purpose,
// since they depend on the damage; what counts is that the calls return without a crash in the
// host.
void exercise(const PeImage& image) {
  const char* name = nullptr;
  pe_export_rva(image.base, "alpha");
  pe_export_rva(image.base, "libQVAttrs_ping");
  pe_export_containing(image.base, 0xFFFFFFFF, &name);
  pe_export_containing(image.base, 0x1000, &name);
  int bound = 0, unbound = 0;
  pe_bind_imports(image.base, any_resolver, nullptr, &bound, &unbound);
  pe_imports_module(image.base, "KERNEL32.dll");
  PeTlsDirectory tls;
  pe_tls_directory(image.base, &tls);
  pe_entry_rva(image.base);
  pe_is_dll(image.base);
  // Static TLS reads the directory's guest addresses: damaged ones are refused.
  vd::native::guest_teb_clear_for_tests();
  vd::native::guest_teb_register_image(image.base);
  // Drops the registration again before the caller unmaps the image, so it can't carry over to a
  // later round.
  vd::native::guest_teb_clear_for_tests();
}

TEST_F(PeLoader, SeededMutationsOfRealImagesRunClean) {
  std::vector<std::vector<uint8_t>> seeds = {good_writer().build(), fixture::read_file(fixture::game_file("libQVAttrs.dll")),
                                             fixture::read_file(fixture::game_file("sxD3D8.dll")),
                                             fixture::read_file(fixture::game_file("Vordo.exe"))};
  // An empty seed would make span 0 in the loop below, and the modulo by it undefined, so the test
  // stops here when the installation can't be read.
  ASSERT_FALSE(seeds[1].empty()) << "the fixture installation is missing: " << fixture::game_dir();
  // The constant seed makes the generator give the same sequence on each run, so a failing round
  // can be repeated.
  std::mt19937 rng(0x5EED);
  TempFile file(seeds[0], "mutant.dll");
  // Keep the preferred bases taken half of the time, so relocation is exercised too.
  int mapped = 0, refused = 0;
  // Thousands of refusals would flood the log, so messages are dropped during the loop. The empty
  // sink set after the loop takes this one out again.
  tarsel::set_sink([](tarsel::Level, std::string_view) {});
  for (int round = 0; round < 4000; ++round) {
    std::vector<uint8_t> bytes = seeds[round % seeds.size()];
    int edits = 1 + int(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      uint32_t kind = rng() % 4;
      // Most edits land in the headers and the first pages, where the directories are.
      uint32_t span = (rng() % 4 == 0) ? uint32_t(bytes.size()) : std::min<uint32_t>(uint32_t(bytes.size()), 0x1200);
      uint32_t at = rng() % span;
      if (kind == 0) {
        bytes[at] ^= uint8_t(1u << (rng() % 8));
      } else if (kind == 1) {
        bytes[at] = uint8_t(rng());
      } else if (kind == 2 && at + 4 <= bytes.size()) {
        // Values at the edges where range checks go wrong: zero, the signed and unsigned limits, a
        // value that wraps when a small size is added, one page, and a common DLL base. When fewer
        // than four bytes remain at the chosen place, this kind of edit does nothing.
        static const uint32_t kInteresting[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFF000, 0x1000, 0x10000000};
        put32(bytes, at, kInteresting[rng() % 8]);
      } else if (kind == 3) {
        // Cuts the file to between 1 and its current size. The + 1 keeps it from becoming empty,
        // which the modulo in the next edit relies on.
        bytes.resize(rng() % bytes.size() + 1);
      }
    }
    file.write(bytes);
    bool occupy = round % 2 == 1;
    if (occupy) {
      guest_memory_map_fixed(0x10000000, 0x1000, 3);
      guest_memory_map_fixed(kBase, 0x1000, 3);
    }
    PeImage image;
    if (pe_map(file.c_str(), &image) == 0) {
      ++mapped;
      exercise(image);
      pe_unmap(&image);
    } else {
      ++refused;
    }
    if (occupy) {
      guest_memory_release(0x10000000, 0x1000);
      guest_memory_release(kBase, 0x1000);
    }
  }
  tarsel::set_sink({});
  // Both counters have to move: if the mutants were all refused, the readers would go untested,
  // and if none were, the edits would be missing the loader's checks.
  EXPECT_GT(mapped, 0);
  EXPECT_GT(refused, 0);
}

TEST_F(PeLoader, ReadersSurviveHeadersTheGuestOverwrote) {
  // After mapping, the headers and directories are guest memory the game may overwrite;
  // the readers must then answer nothing rather than read outside the image.
  TempFile file(fixture::read_file(fixture::game_file("libQVAttrs.dll")));
  std::mt19937 rng(77);
  static const uint32_t kInteresting[] = {0, 0x3C, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFF000, 0x1000, 0x18000};
  for (int round = 0; round < 300; ++round) {
    PeImage image;
    // Maps the image afresh in each round, because the writes below and the binding in exercise
    // both change the mapped copy.
    ASSERT_EQ(pe_map(file.c_str(), &image), 0);
    // With the PE signature at 0x80 these are, in order, the signature offset itself, SizeOfImage,
    // and the export, import and TLS directory entries.
    uint32_t spots[] = {0x3C, 0x80 + 0x50, 0x80 + 0x78, 0x80 + 0x80, 0x80 + 0xC0};
    for (int e = 0; e < 6; ++e) {
      uint32_t at;
      if (rng() % 2) {
        // A directory entry is 8 bytes, so the offset of 0 to 7 can hit its RVA, its size or a mix
        // of both.
        at = spots[rng() % 5] + (rng() % 8);
      } else {
        // Taking 4 off the image size keeps the whole 4-byte write inside the image.
        at = rng() % std::min<uint32_t>(image.image_size - 4, 0x20000);
      }
      // One time in three, up to 63 is added, which gives values slightly past an edge as well as
      // the edge itself.
      uint32_t v = kInteresting[rng() % 8] + (rng() % 3 == 0 ? rng() % 64 : 0);
      guest_memory_try_write(image.base + at, &v, 4);
    }
    exercise(image);
    pe_unmap(&image);
  }
}

// ---- The look-alike installation ----

struct FixtureModule {
  const char* file;
  uint32_t linked_end;  // the image must reach at least this linked address
};

// Module-list order (the executable first, then the DLLs in reverse table order).
const FixtureModule kInstallation[] = {
    {"Vordo.exe", 0xA6AECC},        {"symrd80.dll", 0x10001000},     {"sxD3D8.dll", 0x10001000},
    {"sx.dll", 0x10001000},         {"libQVViewer.dll", 0x10001000}, {"libQVInsight.dll", 0x10001000},
    {"libQVCollision.dll", 0x10001000}, {"libQVAudio.dll", 0x10001000}, {"libKanReel.dll", 0x10002524},
    {"libReel.dll", 0x10001000},    {"libQVOpt.dll", 0x10001000},    {"libQVLua.dll", 0x10001000},
    {"libQVGui.dll", 0x10001000},   {"libQVUtils.dll", 0x10001000},  {"libQVGfx.dll", 0x101895B8},
    {"libQVAttrs.dll", 0x10003DD4}, {"libQVMath.dll", 0x1002921C},   {"libQVSg.dll", 0x1014F4F0},
    {"libQVCore.dll", 0x1015F4DC},  {"libQVDisplay.dll", 0x10021D5C},
};

// Lets installation_resolver see the modules mapped so far. It points to a local map of the
// running test, so the test sets it back to null before that map goes away.
std::map<std::string, PeImage>* g_installed = nullptr;

std::string lower(std::string s) {
  for (char& c : s) c = char(tolower(c));
  return s;
}

// Resolves imports between the mapped fixture modules by name; host DLLs get a stand-in.
uint32_t installation_resolver(const char* dll, const char* name, int by_ordinal, uint16_t ordinal, void*) {
  // An import from a fixture module has to match a real export: an ordinal or an unknown name
  // gives 0 and is counted as unbound. Module names are compared without case, as import tables
  // may spell them differently.
  for (auto& [file, image] : *g_installed) {
    if (lower(file) != lower(dll)) continue;
    if (by_ordinal || !name) return 0;
    uint32_t rva = pe_export_rva(image.base, name);
    return rva ? image.base + rva : 0;
  }
  // Imports from other DLLs get a nonzero value so that they count as bound; ordinal 23 gives
  // 0xE0000017. An unbound count of 0 therefore says that the imports between fixture modules were
  // found.
  return by_ordinal ? 0xE0000000u | ordinal : 0xD0000000u;
}

TEST_F(PeLoader, TheWholeInstallationMapsRelocatesAndBinds) {
  std::map<std::string, PeImage> installed;
  g_installed = &installed;
  LogCapture log;
  uint32_t relocated = 0;
  for (const FixtureModule& m : kInstallation) {
    SCOPED_TRACE(m.file);
    PeImage image;
    ASSERT_EQ(pe_map(fixture::game_file(m.file).c_str(), &image), 0) << log.text();
    // The sum is taken in 64 bits so that it can't wrap for an image near the top of the address
    // space.
    EXPECT_GE(uint64_t(image.linked_base) + image.image_size, m.linked_end);
    if (image.base != image.linked_base) {
      ++relocated;
      EXPECT_GE(image.base, kPeRelocWindowLow);
      EXPECT_LT(image.base, kPeRelocWindowHigh);
      EXPECT_EQ(image.base % kPeRelocStep, 0u);
    }
    EXPECT_EQ(pe_is_dll(image.base), std::string(m.file) == "Vordo.exe" ? 0 : 1);
    EXPECT_NE(pe_entry_rva(image.base), 0u);
    installed[m.file] = image;
  }
  EXPECT_EQ(installed["Vordo.exe"].base, 0x400000u);
  EXPECT_EQ(installed["symrd80.dll"].base, 0x10000000u);
  // Depends on the order of kInstallation. Vordo.exe and the first DLL, symrd80.dll, get the bases
  // they ask for; the other 18 of the 20 modules find theirs taken.
  EXPECT_EQ(relocated, 18u);

  // A pointer inside each relocated DLL points into its new base.
  for (const char* id : {"libQVCore", "libQVGfx", "libQVDisplay", "sx"}) {
    SCOPED_TRACE(id);
    const PeImage& image = installed[std::string(id) + ".dll"];
    // Builds names such as "sx_self_pointer". The export is a data word holding an address in its
    // own image, so it is right only when its fixup was applied.
    uint32_t rva = pe_export_rva(image.base, (std::string(id) + "_self_pointer").c_str());
    ASSERT_NE(rva, 0u);
    uint32_t pointer = readable_word(image.base + rva);
    EXPECT_GE(pointer, image.base);
    EXPECT_LT(pointer, image.base + image.image_size);
  }
  EXPECT_EQ(readable_word(readable_word(installed["libQVCore.dll"].base +
                            pe_export_rva(installed["libQVCore.dll"].base, "libQVCore_self_pointer"))),
            0x200u);

  // Imports between modules resolve to the exporter's mapped address.
  int total_bound = 0;
  // Binding is a second pass because a module may import from one that comes later in the list,
  // whose base is not known until everything is mapped.
  for (const FixtureModule& m : kInstallation) {
    int bound = 0, unbound = 0;
    pe_bind_imports(installed[m.file].base, installation_resolver, nullptr, &bound, &unbound);
    EXPECT_EQ(unbound, 0) << m.file;
    total_bound += bound;
  }
  EXPECT_GT(total_bound, 40);
  const PeImage& core = installed["libQVCore.dll"];
  uint32_t ping = core.base + pe_export_rva(core.base, "libQVCore_ping");
  bool found = false;
  // The import address tables sit in the last pages of the image.
  for (uint32_t rva = installed["Vordo.exe"].image_size - 0x10000; rva + 4 <= installed["Vordo.exe"].image_size && !found;
       rva += 4) {
    // Searches the slots for the exporter's address instead of expecting it at a fixed place, so
    // the test doesn't depend on the order of the import table.
    found = readable_word(0x400000 + rva) == ping;
  }
  EXPECT_TRUE(found) << "Vordo.exe's import address table holds libQVCore_ping's mapped address";
  EXPECT_EQ(pe_imports_module(installed["libQVSg.dll"].base, "LIBQVMATH.DLL"), 1);
  EXPECT_EQ(pe_imports_module(installed["libQVInsight.dll"].base, "ws2_32.dll"), 1);
  EXPECT_EQ(pe_imports_module(installed["libQVCore.dll"].base, "libQVMath.dll"), 0);

  // Static TLS: libQVCore's directory moved with it; no image declares callbacks.
  PeTlsDirectory tls;
  ASSERT_EQ(pe_tls_directory(core.base, &tls), 1);
  EXPECT_GE(tls.template_start, core.base);
  EXPECT_LT(tls.template_end, core.base + core.image_size);
  // The callback list exists but its first entry is 0, which ends it at once.
  EXPECT_EQ(readable_word(tls.callbacks_address), 0u);
  EXPECT_EQ(pe_tls_directory(installed["sx.dll"].base, &tls), 0);

  for (auto& [file, image] : installed) pe_unmap(&image);
  g_installed = nullptr;
}

// Runs guest code at entry with the sentinel return address 0xDEADBEEF at [esp] (arguments
// already above it) until it returns there.
struct GuestRun {
  X86pJitEngine* engine = nullptr;
  X86pMem view{};  // the engine keeps a pointer to it
  char msg[512] = {};
  // The engine works on the process's guest memory through view. If creation fails, engine stays
  // null and msg holds the reason, so the test has to check engine before calling.
  GuestRun() {
    GuestMemoryWindow w = guest_memory_window();
    view.host_base = w.host_base;
    view.size = w.size;
    view.guard_bytes = w.guard_bytes;
    engine = x86p_jit_engine_create(&view, 4 << 20, 4096, msg, sizeof msg);
    if (!engine) return;
    // The sentinel return address ends the run: it is claimed and never translated.
    x86p_jit_engine_set_intercept(engine, [](X86pCpu* cpu, void*, void*) { return cpu->eip == 0xDEADBEEF ? 1 : 0; },
                                  nullptr);
    x86p_jit_engine_set_dispatch(engine, [](X86pCpu*, void*, void*) { return 1; }, nullptr);
  }
  ~GuestRun() {
    if (engine) x86p_jit_engine_destroy(engine);
  }
  // The caller sets esp and writes stack arguments from esp + 4 before the call; the return
  // address goes to [esp] here, in little-endian order. The result is true just when the run was
  // intercepted at the sentinel, so a stop for another reason counts as a failure and msg can
  // explain it.
  bool call(X86pCpu* cpu, uint32_t entry) {
    cpu->eip = entry;
    guest_memory_try_write(cpu->esp, "\xEF\xBE\xAD\xDE", 4);
    int status = x86p_jit_engine_run(engine, cpu, nullptr, 1000000, msg, sizeof msg);
    return status == kRunIntercepted && cpu->eip == 0xDEADBEEF;
  }
};

TEST_F(PeLoader, TheInstallationRunsUnderTheRecompiler) {
  std::map<std::string, PeImage> installed;
  g_installed = &installed;
  for (const FixtureModule& m : kInstallation) {
    PeImage image;
    ASSERT_EQ(pe_map(fixture::game_file(m.file).c_str(), &image), 0) << m.file;
    installed[m.file] = image;
  }
  for (const FixtureModule& m : kInstallation) pe_bind_imports(installed[m.file].base, installation_resolver, nullptr, nullptr, nullptr);
  // This is the guest stack. It ends at 0x26100000, and the esp values below start a little under
  // that end, which leaves room above them for the arguments.
  ASSERT_EQ(pe_map_anon_low(0x26000000, 0x100000), 0);
  GuestRun run;
  ASSERT_NE(run.engine, nullptr) << run.msg;

  // Every DLL entry point: (module, DLL_PROCESS_ATTACH, 0), stdcall; each returns 1.
  for (const FixtureModule& m : kInstallation) {
    const PeImage& image = installed[m.file];
    if (!pe_is_dll(image.base)) continue;
    X86pCpu cpu;
    x86p_cpu_reset(&cpu);
    cpu.esp = 0x260FFFB0;
    const uint32_t args[3] = {image.base, 1, 0};
    guest_memory_try_write(cpu.esp + 4, args, sizeof args);
    ASSERT_TRUE(run.call(&cpu, image.base + pe_entry_rva(image.base))) << m.file << ": " << run.msg;
    EXPECT_EQ(cpu.eax, 1u) << m.file;
    // The callee removes its own arguments: 4 bytes of return address plus three arguments of 4
    // bytes make 16.
    EXPECT_EQ(cpu.esp, 0x260FFFB0u + 16) << m.file;
  }

  // The program's entry pings every module through the bound imports: 1 + 2 + ... + 19.
  X86pCpu cpu;
  x86p_cpu_reset(&cpu);
  cpu.esp = 0x260FFFBC;
  const PeImage& exe = installed["Vordo.exe"];
  ASSERT_TRUE(run.call(&cpu, exe.base + pe_entry_rva(exe.base))) << run.msg;
  // The 19 DLLs add up to 19 * 20 / 2 = 190, so a slot bound to the wrong module would be likely
  // to change the total.
  EXPECT_EQ(cpu.eax, 190u);

  // libQVDisplay's bodies at their exact linked addresses, run relocated.
  const uint32_t display = installed["libQVDisplay.dll"].base;
  // The following calls are meant to test relocated code. At its linked base the DLL would work
  // without a single fixup.
  ASSERT_NE(display, 0x10000000u);
  // The byte gets a value other than the expected 1, and eax a value other than 0, so both results
  // below must come from the guest code.
  uint8_t marker = 0xA5;
  guest_memory_try_write(display + 0x21D4C, &marker, 1);
  x86p_cpu_reset(&cpu);
  cpu.esp = 0x260FFFB4;
  cpu.eax = 0x11223344;
  ASSERT_TRUE(run.call(&cpu, display + 0x5660)) << run.msg;
  EXPECT_EQ(g_guest_memory_base[display + 0x21D4C], 1);
  EXPECT_EQ(cpu.eax, 0u);
  // The return address and two arguments of 4 bytes are gone from the stack: 4 + 8 = 12.
  EXPECT_EQ(cpu.esp, 0x260FFFB4u + 12);

  // Puts a width and height pair in the DLL's data. The function at +0x6280 takes two output
  // pointers and must store 800 through the first and 600 through the second, reading from the
  // relocated data.
  const uint32_t size[2] = {800, 600};
  guest_memory_try_write(display + 0x21D54, size, 8);
  ASSERT_EQ(pe_map_anon_low(0x26200000, 0x1000), 0);
  x86p_cpu_reset(&cpu);
  cpu.esp = 0x260FFFB4;
  const uint32_t outs[2] = {0x26200000, 0x26200010};
  guest_memory_try_write(cpu.esp + 4, outs, 8);
  ASSERT_TRUE(run.call(&cpu, display + 0x6280)) << run.msg;
  EXPECT_EQ(readable_word(0x26200000), 800u);
  EXPECT_EQ(readable_word(0x26200010), 600u);

  // Four distinct words are placed at offset 0x14 of the object. The call must copy them in order
  // to the DLL's data at +0x21B34; distinct values expose a swapped or repeated word.
  const uint32_t object_words[4] = {0xC0DE0000, 0xC0DE0001, 0xC0DE0002, 0xC0DE0003};
  guest_memory_try_write(0x26200000 + 0x14, object_words, 16);
  x86p_cpu_reset(&cpu);
  cpu.esp = 0x260FFFB4;
  const uint32_t find_args[2] = {0x26200000, 0};
  guest_memory_try_write(cpu.esp + 4, find_args, 8);
  ASSERT_TRUE(run.call(&cpu, display + 0x51C0)) << run.msg;
  for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(readable_word(display + 0x21B34 + 4 * k), 0xC0DE0000 + k);
  EXPECT_EQ(cpu.esp, 0x260FFFB4u + 12);

  // Stores the object's address in the DLL's data at +0x21B80. The function returns that pointer
  // in eax and writes an address of its own image, +0x2370, into the object at offset 0x3C.
  const uint32_t meta = 0x26200000;
  guest_memory_try_write(display + 0x21B80, &meta, 4);
  x86p_cpu_reset(&cpu);
  cpu.esp = 0x260FFFBC;
  ASSERT_TRUE(run.call(&cpu, display + 0x2CC0)) << run.msg;
  EXPECT_EQ(cpu.eax, 0x26200000u);
  EXPECT_EQ(readable_word(0x2620003C), display + 0x2370) << "the image-relative immediate was rebased";

  // The import slot at +0x91F4 holds libQVCore's ping.
  const uint32_t core = installed["libQVCore.dll"].base;
  EXPECT_EQ(readable_word(display + 0x91F4), core + pe_export_rva(core, "libQVCore_ping"));

  guest_memory_release(0x26200000, 0x1000);
  guest_memory_release(0x26000000, 0x100000);
  // Unmapping comes last, after the guest code has finished and the import slot has been read,
  // because both need the images in place.
  for (auto& [file, image] : installed) pe_unmap(&image);
  g_installed = nullptr;
}

}  // namespace
