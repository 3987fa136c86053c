// Seeded mutation of valid archives: whatever the damage, extraction must fail cleanly or
// succeed, never crash, and never write anything outside the destination.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "tarsel/zip.h"
#include "tarsel/zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace tarsel::zip;
using zipfix::ArchiveSpec;
using zipfix::Bytes;
using zipfix::EntrySpec;
using zipfix::file;

// Small limits keep a mutated size field from making the loop slow.
constexpr ExtractionLimits kLimits{1 << 20, 1 << 20, 256 << 10, 64};

// Undamaged starting points that between them cover stored and deflated data, an explicit folder,
// an archive comment, a data descriptor and a nested archive. Each must be valid, or its rounds
// would fail for reasons unrelated to the mutation.
std::vector<Bytes> seeds() {
  ArchiveSpec plain;
  plain.entries = {file("d/", "", 0), file("d/a.txt", "alpha alpha alpha", 8), file("d/b.bin", zipfix::noise(3000, 1), 0),
                   file("Vordo.exe", "MZ executable", 8)};
  plain.comment = "comment";
  ArchiveSpec descriptor;
  EntrySpec dd = file("x/y/z.txt", std::string(5000, 'q'), 8);
  // Puts zeros in the local header's CRC and sizes and the real values after the data, so
  // mutations also reach that layout.
  dd.data_descriptor = true;
  descriptor.entries = {dd, file("e", "", 0)};
  ArchiveSpec nested;
  // The inner archive is stored so that its headers lie open in the outer bytes; if it were
  // deflated, an edit would mostly just break the compressed stream.
  nested.entries = {file("inner.zip", zipfix::as_text(zipfix::build(plain)), 0), file("note", "n", 8)};
  return {zipfix::build(plain), zipfix::build(descriptor), zipfix::build(nested)};
}

void mutate(Bytes& b, std::mt19937& rng) {
  // Gives 0 to n - 1. It needs n above zero, because n - 1 would wrap; the loop's check for an
  // empty buffer keeps to that after a truncation to nothing.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const int edits = 1 + static_cast<int>(pick(4));
  for (int i = 0; i < edits && !b.empty(); ++i) {
    switch (pick(5)) {
      case 0: b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << pick(8)); break;
      case 1: b[pick(b.size())] = static_cast<std::uint8_t>(rng()); break;
      case 2: {  // a boundary value over a 16- or 32-bit field
        // Values at the edges of 8, 16 and 32 bits, where size arithmetic tends to wrap. 0xFFFF
        // and 0xFFFFFFFF are also the ZIP64 markers.
        static const std::uint32_t kValues[] = {0, 1, 0x7F, 0xFF, 0xFFFF, 0x10000, 0x7FFFFFFF, 0xFFFFFFFF};
        const std::uint32_t v = kValues[pick(std::size(kValues))];
        // The write may start at any byte, aligned to a field or not. It goes low byte first, as
        // ZIP stores numbers, and stops at the end of the buffer.
        const std::size_t at = pick(b.size());
        for (std::size_t k = 0; k < (pick(2) ? 2u : 4u) && at + k < b.size(); ++k)
          b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
        break;
      }
      // The new length is 0 to size - 1, so this always cuts at least one byte.
      case 3: b.resize(pick(b.size())); break;
      case 4: {  // a name byte turned into a path separator, dot or colon
        static const std::uint8_t kChars[] = {'/', '.', ':', '\\', 0, ' '};
        // The position is drawn from the whole archive, so the edit lands in a name only some of
        // the time.
        b[pick(b.size())] = kChars[pick(std::size(kChars))];
        break;
      }
    }
  }
}

TEST(ZipMutation, NeverCrashesNorWritesOutsideTheDestination) {
  zipfix::TempDir root("fuzz");
  // Kept apart from root, where in.zip is written, so that whatever appears in area was put there
  // by the extractor, staging directory included.
  const fs::path area = root / "area";
  const fs::path dest = area / "out";
  fs::create_directories(area);
  const std::vector<Bytes> bases = seeds();
  // A fixed seed makes the sequence repeat from run to run, so the round number in a failure
  // message is enough to find the archive again with the same standard library.
  std::mt19937 rng(20261218);
  int succeeded = 0, failed_while_writing = 0;
  for (int round = 0; round < 2400; ++round) {
    // A copy, so that damage does not build up in the seeds.
    Bytes bytes = bases[static_cast<std::size_t>(round) % bases.size()];
    mutate(bytes, rng);
    std::string error;
    std::vector<fs::path> written;
    fs::path found;
    bool ok = false;
    switch (round % 3) {
      case 0: ok = extract_archive(std::span<const std::uint8_t>(bytes), dest, written, error, kLimits); break;
      case 1:
        zipfix::write_file(root / "in.zip", bytes);
        ok = extract_install(root / "in.zip", dest, "Vordo.exe", found, error, kLimits);
        break;
      case 2:
        ok = extract_unique_install(std::span<const std::uint8_t>(bytes), dest,
                                    [](std::string_view name, std::span<const std::uint8_t>) {
                                      return name.ends_with("a.txt");
                                    },
                                    found, error, kLimits);
        break;
    }
    ASSERT_TRUE(ok || !error.empty()) << "round " << round << ": a failure always names its reason";
    // Only the destination may appear in the area, and only on success.
    std::vector<fs::path> present;
    for (auto& e : fs::directory_iterator(area)) present.push_back(e.path());
    if (ok) {
      ++succeeded;
      ASSERT_EQ(present, std::vector<fs::path>{dest}) << "round " << round;
      for (auto& e : fs::recursive_directory_iterator(dest)) {
        // Uses symlink_status because status would follow the link and report its target instead.
        ASSERT_FALSE(fs::is_symlink(e.symlink_status())) << e.path();
        const std::string rel = fs::relative(e.path(), dest).string();
        ASSERT_FALSE(rel.starts_with("..")) << rel;
      }
      // The next round would otherwise be refused because the destination exists.
      fs::remove_all(dest);
    } else {
      // Sorts failures by message text, so rewording these messages in the reader would bring the
      // count down and trip the check after the loop.
      if (error.find("CRC") != std::string::npos || error.find("deflate") != std::string::npos ||
          error.find("expanded size") != std::string::npos || error.find("local entry") != std::string::npos)
        ++failed_while_writing;
      // The streamed text is evaluated only when the assertion fails, so front() is not called on
      // an empty list.
      ASSERT_TRUE(present.empty()) << "round " << round << ": " << error << " left " << present.front();
    }
  }
  // These two counts guard against a loop that passes while testing nothing, for instance if every
  // archive were turned away at its end record.
  EXPECT_GT(succeeded, 0) << "some mutations are harmless (comments, data), so some rounds must succeed";
  EXPECT_GT(failed_while_writing, 0) << "some rounds must fail after staging began, to exercise its removal";
  std::printf("%d of 2400 mutated archives extracted, %d failed while writing\n", succeeded, failed_while_writing);
}

}  // namespace
