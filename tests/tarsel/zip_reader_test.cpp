// The ZIP reader: one table row per hostile archive, the names it refuses, the limits held
// across nested archives, and decoding of stored and deflated entries.
#include <gtest/gtest.h>

#include <functional>

#include "tarsel/zip.h"
#include "tarsel/zip_fixture.h"

namespace {

using namespace tarsel::zip;
using namespace tarsel::zip::detail;
using zipfix::archive;
using zipfix::ArchiveSpec;
using zipfix::Bytes;
using zipfix::EntrySpec;

// In order: 1 GiB of archive bytes, 1 GiB expanded in total, 256 MiB per entry and 1000 entries.
// No test archive here comes near these, so a refusal under them is due to the damage and not to a
// limit.
constexpr ExtractionLimits kRoomy{1ull << 30, 1ull << 30, 1ull << 28, 1000};

// Stored by default, so the data sits unchanged in the archive and tests of headers and names do
// not depend on the deflate decoder.
EntrySpec file(std::string name, std::string data, std::uint16_t method = 0) {
  return zipfix::file(std::move(name), std::move(data), method);
}

// Reads the directory, then decodes every entry; the first failure's message, or "" when
// everything passed.
std::string first_failure(const Bytes& bytes, ExtractionLimits limits = kRoomy) {
  SpanArchive reader(bytes);
  Budget budget;
  std::vector<Entry> list;
  std::string error;
  if (!entries(reader, list, limits, budget, error)) return "directory: " + error;
  for (const Entry& entry : list) {
    // The empty sink means that the entry is decoded and checked with its bytes going nowhere.
    if (!stream_entry(reader, entry, {}, error)) return "entry: " + error;
  }
  return "";
}

// A row holds a function instead of a finished spec, so that each archive is built only when its
// turn comes.
struct HostileCase {
  const char* name;
  std::function<ArchiveSpec()> make;
  std::string expect;
  // Rows about damage leave this out and get the roomy limits; only the rows about limits set
  // their own.
  ExtractionLimits limits = kRoomy;
};

std::vector<HostileCase> hostile_cases() {
  // 31 bytes long, which the limit rows rely on. One entry is over the per-entry limit of 8; two
  // make 62, over the total of 40, although the first alone would fit.
  std::string payload = "payload payload payload payload";
  // Wraps a change to a single deflated entry into a function that builds the archive. Payload and
  // damage are captured by value because the returned function outlives this one's locals.
  auto one = [payload](std::function<void(EntrySpec&)> damage) {
    return [payload, damage] {
      EntrySpec e = file("a.txt", payload, 8);
      // Runs before the archive is built, and the builder takes local header values from the
      // central ones unless they are overridden. Setting crc alone thus changes both headers alike
      // and reaches the decoder, while setting local_crc makes them disagree.
      damage(e);
      return archive({e});
    };
  };
  // The same for the archive as a whole, with one stored and one deflated entry. Two are needed so
  // that an entry count can be wrong in either direction and a total limit can be crossed by the
  // second.
  auto whole = [payload](std::function<void(ArchiveSpec&)> damage) {
    return [payload, damage] {
      ArchiveSpec a = archive({file("a.txt", payload), file("b.txt", payload, 8)});
      damage(a);
      return a;
    };
  };
  // The rows run from the end record through the directory, limits and names to local headers and
  // data. Messages are matched exactly, so they also fix which check answers first: a directory
  // offset past the archive is expected as a multi-disk refusal. The ZIP64 count row sets both
  // counts, since unequal counts have a message of their own.
  return {
      {"no end record", whole([](ArchiveSpec& a) { a.omit_end = true; }), "directory: archive has no valid end record"},
      {"end signature with fewer than 22 bytes after it",
       whole([](ArchiveSpec& a) { a.omit_end = true; a.after_end = std::string("PK\x05\x06", 4) + "short"; }),
       "directory: archive has no valid end record"},
      {"comment length past the end", whole([](ArchiveSpec& a) { a.comment = "abc"; a.comment_length = 4; }),
       "directory: archive end record is truncated"},
      {"disk number", whole([](ArchiveSpec& a) { a.disk = 1; }), "directory: multi-disk archives are not supported"},
      {"directory disk", whole([](ArchiveSpec& a) { a.directory_disk = 2; }),
       "directory: multi-disk archives are not supported"},
      {"directory offset past the archive", whole([](ArchiveSpec& a) { a.directory_offset = 0x7FFFFFF0; }),
       "directory: multi-disk archives are not supported"},
      {"entries on disk differ from total", whole([](ArchiveSpec& a) { a.disk_entries = 1; }),
       "directory: archive central directory is truncated"},
      {"gap between directory and end record", whole([](ArchiveSpec& a) { a.between = "gap!"; }),
       "directory: archive central directory is truncated"},
      {"directory size too large", whole([](ArchiveSpec& a) { a.directory_size = 1000; }),
       "directory: archive central directory is truncated"},
      {"ZIP64 entry count", whole([](ArchiveSpec& a) { a.disk_entries = 0xFFFF; a.total_entries = 0xFFFF; }),
       "directory: ZIP64 archives are not supported"},
      {"total claims more entries than recorded", whole([](ArchiveSpec& a) { a.disk_entries = 3; a.total_entries = 3; }),
       "directory: archive central directory entry is invalid"},
      {"total claims fewer entries than recorded", whole([](ArchiveSpec& a) { a.disk_entries = 1; a.total_entries = 1; }),
       "directory: archive central directory size does not match its entries"},
      {"central signature", one([](EntrySpec& e) { e.signature = 0x02014b51; }),
       "directory: archive central directory entry is invalid"},
      {"central name length past the directory", one([](EntrySpec& e) { e.name_length = 200; }),
       "directory: archive central directory entry is truncated"},
      {"central comment length past the directory", one([](EntrySpec& e) { e.comment_length = 60000; }),
       "directory: archive central directory entry is truncated"},
      {"ZIP64 compressed size", one([](EntrySpec& e) { e.compressed = 0xFFFFFFFF; }),
       "directory: ZIP64 archive entries are not supported"},
      {"ZIP64 local offset", one([](EntrySpec& e) { e.local_offset = 0xFFFFFFFF; }),
       "directory: ZIP64 archive entries are not supported"},
      {"entry above the per-entry limit", one([](EntrySpec&) {}), "directory: archive entry exceeds the expanded byte limit",
       ExtractionLimits{1 << 20, 1 << 20, 8, 10}},
      {"entries above the total expanded limit", whole([](ArchiveSpec&) {}),
       "directory: archive exceeds the total expanded byte limit across archive levels",
       ExtractionLimits{1 << 20, 40, 1 << 20, 10}},
      {"more entries than allowed", whole([](ArchiveSpec&) {}), "directory: archives exceed the combined entry-count limit",
       ExtractionLimits{1 << 20, 1 << 20, 1 << 20, 1}},
      {"archive larger than the compressed limit", whole([](ArchiveSpec&) {}),
       "directory: archives exceed the combined compressed byte limit", ExtractionLimits{64, 1 << 20, 1 << 20, 10}},
      {"parent component", one([](EntrySpec& e) { e.name = "x/../../etc/passwd"; }),
       "directory: archive contains an unsafe path"},
      {"absolute name", one([](EntrySpec& e) { e.name = "/etc/passwd"; }),
       "directory: archive contains an unsafe path"},
      {"NUL inside the name", one([](EntrySpec& e) { e.name = std::string("ok\0.txt", 7); }),
       "directory: archive contains an unsafe path"},
      {"names differing only in case",
       [] { return archive({file("Data/Readme.TXT", "1"), file("data/readme.txt", "2")}); },
       "directory: archive contains duplicate output paths"},
      {"file and directory of the same name", [] { return archive({file("data", "1"), file("DATA/", "")}); },
       "directory: archive contains duplicate output paths"},
      {"file used as a parent directory", [] { return archive({file("a", "1"), file("A/b", "2")}); },
       "directory: archive path is both a file and a parent directory"},
      {"local offset to nowhere", one([](EntrySpec& e) { e.local_offset = 5; }), "entry: archive local entry is invalid"},
      {"local signature", one([](EntrySpec& e) { e.local_signature = 0x04034b51; }),
       "entry: archive local entry is invalid"},
      {"local name differs", one([](EntrySpec& e) { e.local_name = "b.txt"; }),
       "entry: archive local entry disagrees with its central directory"},
      {"local name differs in case only", one([](EntrySpec& e) { e.local_name = "A.txt"; }),
       "entry: archive local entry disagrees with its central directory"},
      {"local method differs", one([](EntrySpec& e) { e.local_method = 0; }),
       "entry: archive local entry disagrees with its central directory"},
      {"local flags differ", one([](EntrySpec& e) { e.local_flags = 2; }),
       "entry: archive local entry disagrees with its central directory"},
      {"local CRC differs", one([](EntrySpec& e) { e.local_crc = 1; }),
       "entry: archive local entry disagrees with its central directory"},
      {"descriptor entry with a wrong non-zero local size", one([](EntrySpec& e) { e.data_descriptor = true; e.local_uncompressed = 3; }),
       "entry: archive local entry disagrees with its central directory"},
      {"compressed size past the end", one([](EntrySpec& e) { e.compressed = e.local_compressed = 0x00FFFFFF; }),
       "entry: archive entry data is truncated"},
      {"encrypted", one([](EntrySpec& e) { e.flags = 1; }),
       "entry: archive entry is encrypted or uses an unsupported compression method"},
      {"unsupported method", one([](EntrySpec& e) { e.method = 12; }),
       "entry: archive entry is encrypted or uses an unsupported compression method"},
      {"stored with unequal sizes",
       [] { EntrySpec e = file("s", "stored"); e.uncompressed = e.local_uncompressed = 5; return archive({e}); },
       "entry: stored archive entry has inconsistent sizes"},
      {"stored with a wrong CRC", [] { EntrySpec e = file("s", "stored"); e.crc = 1; return archive({e}); },
       "entry: archive entry failed CRC validation"},
      {"deflate with a wrong CRC", one([](EntrySpec& e) { e.crc = 7; }), "entry: archive entry failed CRC validation"},
      {"deflate with trailing bytes", one([](EntrySpec& e) { e.trailing = "junk"; }),
       "entry: archive entry has trailing compressed bytes"},
      {"deflate expanding past its declared size",
       one([](EntrySpec& e) { e.uncompressed = e.local_uncompressed = 4; }),
       "entry: archive entry exceeded its declared expanded size"},
      {"deflate shorter than its declared size",
       one([](EntrySpec& e) { e.uncompressed = e.local_uncompressed = 400; }),
       "entry: archive entry has inconsistent expanded size"},
      {"deflate stream cut short",
       [] {
         // Noise hardly compresses, so the deflated form is far longer than the 1000 bytes kept
         // below and the cut removes the end of the stream.
         EntrySpec e = file("cut", zipfix::noise(5000, 3), 8);
         Bytes full = zipfix::deflate_raw(e.data);
         // The compressed size is taken from these 1000 bytes while the CRC and expanded size
         // still describe all 5000. The headers are consistent with the data present, so only the
         // decoder can notice that the stream does not finish.
         e.raw_compressed = Bytes(full.begin(), full.begin() + 1000);
         return archive({e});
       },
       "entry: archive entry failed deflate decompression"},
      {"garbage deflate data",
       [] { EntrySpec e = file("bad", "xxxx", 8); e.raw_compressed = Bytes{0xFF, 0xFF, 0xFF, 0xFF}; return archive({e}); },
       "entry: archive entry failed deflate decompression"},
  };
}

TEST(ZipReader, HostileArchivesAreRefusedWithTheirMessage) {
  for (const HostileCase& hc : hostile_cases()) {
    SCOPED_TRACE(hc.name);
    // Compares the whole string; an archive that was accepted would give an empty one and fail as
    // well.
    EXPECT_EQ(first_failure(zipfix::build(hc.make()), hc.limits), hc.expect);
  }
}

TEST(ZipReader, ValidArchivesDecode) {
  const std::string big = zipfix::noise(300000, 1);  // several 64 KiB reads and inflates
  const std::string repetitive(1 << 20, 'z');        // one small input, much output
  EntrySpec descriptor = file("dd.bin", "with a data descriptor", 8);
  // The local header then holds zeros for CRC and sizes, which must be accepted, with the central
  // record supplying the real values.
  descriptor.data_descriptor = true;
  ArchiveSpec spec = archive({file("dir/", ""), file("dir/stored.bin", big), file("dir/deflated.bin", big, 8),
                              file("rep.txt", repetitive, 8), file("empty", ""), file("empty-deflate", "", 8),
                              descriptor});
  // Recorded offsets count from the start of the file and so include this prefix; the reader must
  // not expect the first local header at byte zero.
  spec.prefix = "self-extractor stub";
  // The longest comment a 16-bit length can state. It puts the end record 65557 bytes before the
  // end of the file, 22 plus 65535, the furthest back the search has to reach for an archive with
  // nothing after it.
  spec.comment = std::string(65535, 'c');
  const Bytes bytes = zipfix::build(spec);

  SpanArchive reader(bytes);
  Budget budget;
  std::vector<Entry> list;
  std::string error;
  ASSERT_TRUE(entries(reader, list, kRoomy, budget, error)) << error;
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list[0].name, "dir/");
  // The folder entry counts towards the entry limit like any file.
  EXPECT_EQ(budget.entry_count, 7u);
  // The compressed budget is charged with the size of the entire archive, prefix and comment
  // included, and not with the sum of the entries' compressed sizes.
  EXPECT_EQ(budget.compressed, bytes.size());
  // In archive order, matched to the list by index. The folder and both empty files give no bytes,
  // and the empty deflated one still has a stream to decode.
  const std::vector<std::string> want = {"", big, big, repetitive, "", "", "with a data descriptor"};
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(list[i].name);
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(unpack_entry(reader, list[i], out, error)) << error;
    EXPECT_TRUE(std::string(out.begin(), out.end()) == want[i]);
  }
}

TEST(ZipReader, BytesAfterTheCommentAreIgnored) {
  ArchiveSpec spec = archive({file("a", "alpha", 8)});
  spec.comment = "archive comment";
  // The comment length stays correct, so the comment ends before the file does. That is accepted,
  // while a length reaching past the end of the file is refused as truncated.
  spec.after_end = "appended by a careless tool";
  EXPECT_EQ(first_failure(zipfix::build(spec)), "");
}

TEST(ZipReader, EmptyArchiveHasNoEntries) {
  const Bytes bytes = zipfix::build(ArchiveSpec{});
  // Just the end record: a 4-byte signature, four 2-byte counts, two 4-byte directory fields and
  // the 2-byte comment length.
  EXPECT_EQ(bytes.size(), 22u);
  EXPECT_EQ(first_failure(bytes), "");
}

// The CRC is known only after the last byte, so a sink has by then been given data that may turn
// out to be bad. Callers must discard what they received when stream_entry returns false.
TEST(ZipReader, SinkSeesEveryByteBeforeTheCrcVerdict) {
  EntrySpec e = file("s", "0123456789");
  e.crc = 42;
  const Bytes bytes = zipfix::build(archive({e}));
  SpanArchive reader(bytes);
  Budget budget;
  std::vector<Entry> list;
  std::string error;
  ASSERT_TRUE(entries(reader, list, kRoomy, budget, error));
  std::string seen;
  EXPECT_FALSE(stream_entry(reader, list[0], [&](std::span<const std::uint8_t> p) {
    seen.append(p.begin(), p.end());
    return true;
  }, error));
  EXPECT_EQ(error, "archive entry failed CRC validation");
  EXPECT_EQ(seen, "0123456789");

  // A sink that returns false stops the entry, and the message names that entry. The CRC is wrong
  // here too, but the failed write is what gets reported.
  EXPECT_FALSE(stream_entry(reader, list[0], [](std::span<const std::uint8_t>) { return false; }, error));
  EXPECT_EQ(error, "could not write extracted archive entry: s");
}

TEST(ZipReader, EntryCountLimitHoldsAcrossArchiveLevels) {
  auto many = [](int n, const char* prefix) {
    ArchiveSpec a;
    for (int i = 0; i < n; ++i) a.entries.push_back(file(std::string(prefix) + std::to_string(i), ""));
    return zipfix::build(a);
  };
  // Either nested archive fits this limit of 20000 entries alone; only the sum with the outer one
  // decides.
  const ExtractionLimits limits{1ull << 30, 1ull << 30, 1ull << 20, 20000};
  // 10000 plus 10001 is one too many, while 10000 plus 10000 meets the limit exactly.
  const Bytes outer = many(10000, "o"), nested = many(10001, "n"), nested_fits = many(10000, "n");
  std::string error;
  {
    Budget budget;
    std::vector<Entry> list;
    // Both readers share one budget and one list, which is how a limit comes to hold across
    // levels; a new budget for each archive would let the second one through.
    SpanArchive a(outer), b(nested);
    ASSERT_TRUE(entries(a, list, limits, budget, error)) << error;
    EXPECT_FALSE(entries(b, list, limits, budget, error));
    EXPECT_EQ(error, "archives exceed the combined entry-count limit");
    EXPECT_EQ(budget.entry_count, 10000u) << "a refused reservation leaves the total unchanged";
    EXPECT_EQ(list.size(), 10000u) << "a failed read appends nothing";
  }
  {
    Budget budget;
    std::vector<Entry> list;
    SpanArchive a(outer), b(nested_fits);
    ASSERT_TRUE(entries(a, list, limits, budget, error));
    EXPECT_TRUE(entries(b, list, limits, budget, error)) << error;
    // The limit is inclusive: reaching it is allowed, passing it is not.
    EXPECT_EQ(budget.entry_count, 20000u);
  }
}

TEST(ZipReader, BudgetReservation) {
  std::string error;
  std::uint64_t total = 5;
  // The arguments are the running total, the limit, the amount to add and the message for a
  // refusal. Here 5 + 5 lands exactly on 10 and is accepted.
  EXPECT_TRUE(reserve_budget(total, 10, 5, "m", error));
  EXPECT_EQ(total, 10u);
  EXPECT_FALSE(reserve_budget(total, 10, 1, "full", error));
  EXPECT_EQ(error, "full");
  EXPECT_EQ(total, 10u);
  // Even a reservation of zero is refused from here. A check that only compared the amount with
  // limit - total would wrap for 10 - 20 and accept it.
  total = 20;  // already past the limit
  EXPECT_FALSE(reserve_budget(total, 10, 0, "past", error));
  total = 1;
  // 1 plus the largest 64-bit value wraps to 0, so comparing the plain sum with the limit would
  // accept it.
  EXPECT_FALSE(reserve_budget(total, ~0ull, ~0ull, "wrap", error)) << "no overflow of the running total";
}

TEST(ZipNames, SafetyRules) {
  struct Row {
    const char* name;
    bool safe;
  };
  // Every path component is checked, without regard to case. Windows device names are refused with
  // or without an extension, but only com1 to com9 and lpt1 to lpt9, so com0 and com10 pass, as
  // does conx. A component may begin with two dots, as in ..y, but may not be exactly two. The
  // trailing slash of a folder entry must be removed before the call, since a/ is refused.
  const Row rows[] = {
      {"a.txt", true},          {"dir/sub/file.bin", true}, {"com0", true},           {"lpt0.txt", true},
      {"com10", true},          {"a.b.c", true},            {"conx.txt", true},       {"x/..y", true},
      {"", false},              {"/abs", false},            {"a\\b", false},          {"a//b", false},
      {"a/", false},            {"./a", false},             {"a/./b", false},         {"..", false},
      {"a/../b", false},        {"c:x", false},             {"dir/a:b", false},       {"trail ", false},
      {"trail.", false},        {"dir./x", false},          {"NUL", false},           {"nul.txt", false},
      {"dir/Nul.tar.gz", false}, {"con", false},            {"PRN.x", false},         {"aux", false},
      {"com3", false},          {"LPT9.log", false},        {"com1/x", false},
  };
  for (const Row& row : rows) EXPECT_EQ(safe_name(row.name), row.safe) << '"' << row.name << '"';
  // The length is given explicitly because a view made from the bare literal would end at the NUL
  // and check only the harmless name a.
  EXPECT_FALSE(safe_name(std::string_view("a\0b", 3)));
}

TEST(ZipNames, NormalizationAndComparison) {
  EXPECT_EQ(normalized_name("Dir/Sub/"), "dir/sub");
  // Only one trailing slash is removed. The second stays, so the empty component is still there
  // for the name rules to refuse.
  EXPECT_EQ(normalized_name("Dir//"), "dir/");
  EXPECT_TRUE(equal_name("Vordo.EXE", "vordo.exe"));
  EXPECT_FALSE(equal_name("vordo.exe", "vordo.ex"));
  // Only A to Z change. The characters @ and [ are the direct neighbours of that range, and the
  // byte above 127 shows that no locale is involved.
  EXPECT_EQ(tarsel::text::ascii_lower("AbZ\xC4@["), "abz\xC4@[");
}

TEST(ZipFileArchive, OpenAndReadFailures) {
  zipfix::TempDir dir("file");
  std::string error;
  {
    FileArchive a;
    EXPECT_FALSE(a.open(dir / "missing.zip", kRoomy, error));
    EXPECT_EQ(error, "could not open archive: " + (dir / "missing.zip").string());
  }
  // The file opens but has zero bytes, so the refusal comes from the size check and not from
  // opening it.
  zipfix::write_file(dir / "empty.zip", {});
  {
    FileArchive a;
    EXPECT_FALSE(a.open(dir / "empty.zip", kRoomy, error));
    EXPECT_EQ(error, "could not inspect archive size: " + (dir / "empty.zip").string());
  }
  // With its headers the archive is 1100 bytes long, which puts it over the limit of 100 below and
  // leaves room for the read at 600 after the cut to 500.
  const Bytes bytes = zipfix::build(archive({file("a", std::string(1000, 'a'))}));
  zipfix::write_file(dir / "a.zip", bytes);
  {
    FileArchive a;
    EXPECT_FALSE(a.open(dir / "a.zip", ExtractionLimits{100, 1 << 20, 1 << 20, 10}, error));
    EXPECT_EQ(error, "archive exceeds the compressed byte limit");
  }
  FileArchive a;
  ASSERT_TRUE(a.open(dir / "a.zip", kRoomy, error)) << error;
  EXPECT_EQ(a.size(), bytes.size());
  std::vector<std::uint8_t> buf(10);
  // Ten bytes starting five before the end: the start is within the archive but the range is not,
  // so both must be checked.
  EXPECT_FALSE(a.read(bytes.size() - 5, buf, error));
  EXPECT_EQ(error, "archive read exceeds its declared size");
  // A read of no bytes is valid even at the very end, where no byte exists.
  EXPECT_TRUE(a.read(bytes.size(), std::span<std::uint8_t>(), error));
  std::filesystem::resize_file(dir / "a.zip", 500);  // truncated behind the reader's back
  // 600 to 610 is still inside the size noted at open, so the range check passes and the short
  // read itself has to be detected.
  EXPECT_FALSE(a.read(600, buf, error));
  EXPECT_EQ(error, "archive read failed or backing file was truncated at byte 600");
}

}  // namespace
