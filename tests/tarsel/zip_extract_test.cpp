// ZIP extraction: staging and publication, the installation's executable rule, progress,
// content-matched extraction through one nested level, and picking one extracted file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "tarsel/zip.h"
#include "tarsel/zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace tarsel::zip;
using zipfix::ArchiveSpec;
using zipfix::Bytes;
using zipfix::EntrySpec;

constexpr ExtractionLimits kLimits = kInstallLimits;

// Deflates unless a test passes 0, so even a folder entry with no data carries a short deflate
// stream; the stored path is covered only where a test asks for it.
EntrySpec file(std::string name, std::string data, std::uint16_t method = 8) {
  return zipfix::file(std::move(name), std::move(data), method);
}

Bytes zip(std::vector<EntrySpec> entries) { return zipfix::build(zipfix::archive(std::move(entries))); }

// Every path under root, relative to it, sorted: what an extraction left on disk.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets a new fixture and so its own empty directory; dest and staging are only names
// until something creates them. The members are public because row lambdas reach them through a
// ZipExtract&, which protected access from the generated test class would not allow.
class ZipExtract : public ::testing::Test {
 public:
  // Must stay the first member: dest and staging are built from it, and members are initialised in
  // declaration order.
  zipfix::TempDir dir{"extract"};
  fs::path dest = dir / "out";
  // The sibling name the extractor is expected to stage under, the destination's name plus a
  // suffix. It has to follow any change to that suffix, or the checks for leftovers would look in
  // the wrong place.
  fs::path staging = dir / "out.tarsel-stage";
  std::string error;
  std::vector<fs::path> written;

  // The archive is written beside dest, which is why in.zip appears in every listing of the whole
  // directory. A second call with the same name replaces the earlier file.
  fs::path write_archive(const Bytes& bytes, const std::string& name = "in.zip") {
    zipfix::write_file(dir / name, bytes);
    return dir / name;
  }
};

TEST_F(ZipExtract, PublishesEveryEntry) {
  const std::string big = zipfix::noise(200000, 9);
  // Only docs/ has an entry of its own; bin and deep/er/still must be created from the paths of
  // the files in them. The same noise goes in once stored and once deflated, so both decoders have
  // to give identical bytes.
  const Bytes bytes = zip({file("docs/", ""), file("docs/readme.txt", "hello"), file("bin/tool", big, 0),
                           file("deep/er/still/x.dat", big)});
  ASSERT_TRUE(extract_archive(write_archive(bytes), dest, written, error, kLimits)) << error;
  EXPECT_EQ(error, "");
  // The written list holds files only, in archive order: docs/ has an entry but is not reported.
  EXPECT_EQ(written, (std::vector<fs::path>{dest / "docs/readme.txt", dest / "bin/tool", dest / "deep/er/still/x.dat"}));
  EXPECT_EQ(zipfix::read_file(dest / "docs/readme.txt"), "hello");
  // Compared inside EXPECT_TRUE, not EXPECT_EQ, so that a mismatch does not print 200000 bytes of
  // noise.
  EXPECT_TRUE(zipfix::read_file(dest / "bin/tool") == big);
  EXPECT_TRUE(zipfix::read_file(dest / "deep/er/still/x.dat") == big);
  // Lists the parent directory, not dest, since staging is a sibling of dest and would not be seen
  // from inside it.
  EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"in.zip", "out", "out/bin", "out/bin/tool", "out/deep",
                                                       "out/deep/er", "out/deep/er/still", "out/deep/er/still/x.dat",
                                                       "out/docs", "out/docs/readme.txt"}))
      << "no staging directory or marker is left behind";
}

// An archive with no entries counts as a success, and the destination is still created, so a
// caller may rely on it existing after any true result.
TEST_F(ZipExtract, EmptyArchiveGivesAnEmptyDirectory) {
  const Bytes bytes = zipfix::build(ArchiveSpec{});
  ASSERT_TRUE(extract_archive(std::span<const std::uint8_t>(bytes), dest, written, error, kLimits)) << error;
  EXPECT_TRUE(fs::is_directory(dest));
  EXPECT_TRUE(fs::is_empty(dest));
  EXPECT_TRUE(written.empty());
}

// Each row puts something in the way, records the directory listing, and expects the refusal to
// change neither the disk nor the written list.
TEST_F(ZipExtract, RefusesExistingTargetsWithoutWriting) {
  const Bytes bytes = zip({file("a", "1")});
  struct Row {
    const char* name;
    std::function<void(ZipExtract&)> setup;
    std::string expect;
  };
  // The dangling link row matters because a plain existence check follows the link, finds nothing
  // and would let the extraction go on. The staging rows carry no owner marker, so whatever stands
  // there must be treated as somebody else's and kept.
  const std::vector<Row> rows = {
      {"destination exists", [](ZipExtract& t) { fs::create_directory(t.dest); }, "extraction destination already exists"},
      {"destination is a dangling link", [](ZipExtract& t) { fs::create_symlink(t.dir / "nowhere", t.dest); },
       "extraction destination already exists"},
      {"foreign staging directory", [](ZipExtract& t) { fs::create_directory(t.staging); },
       "extraction staging path already exists: " + staging.string()},
      {"staging path is a file", [](ZipExtract& t) { zipfix::write_file(t.staging, {1}); },
       "extraction staging path already exists: " + staging.string()},
      {"staging path is a link to a directory", [](ZipExtract& t) {
         fs::create_directory(t.dir / "elsewhere");
         fs::create_symlink(t.dir / "elsewhere", t.staging);
       },
       "extraction staging path already exists: " + staging.string()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears what the previous row set up. For a link, remove_all deletes the link itself and not
    // its target, so the order of entries does not matter.
    for (auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    row.setup(*this);
    const std::vector<std::string> before = tree(dir.path());
    // A non-empty value is needed here: with an empty list, a failure that cleared the output
    // could not be told from one that left it alone.
    written = {"untouched"};
    EXPECT_FALSE(extract_archive(std::span<const std::uint8_t>(bytes), dest, written, error, kLimits));
    EXPECT_EQ(error, row.expect);
    EXPECT_EQ(tree(dir.path()), before);
    EXPECT_EQ(written, std::vector<fs::path>{"untouched"}) << "outputs are unchanged on failure";
  }
}

TEST_F(ZipExtract, MissingParentIsNamed) {
  const Bytes bytes = zip({file("a", "1")});
  // Two levels are missing, no and no/such. The message names the immediate parent, and the
  // extractor does not create missing parents for the destination.
  EXPECT_FALSE(extract_archive(std::span<const std::uint8_t>(bytes), dir / "no/such/out", written, error, kLimits));
  EXPECT_EQ(error, "extraction destination parent does not exist: " + (dir / "no/such").string());
}

TEST_F(ZipExtract, StaleStagingOfAnInterruptedRunIsCleared) {
  // What an interrupted extraction leaves: the staging directory with its owner marker.
  fs::create_directories(staging / "half");
  zipfix::write_file(staging / "half/written.bin", {1, 2, 3});
  // The marker is what separates this case from the foreign staging directory refused above: with
  // it the directory may be deleted, without it the run must stop. Its name contains a colon,
  // which the name rules refuse in archive entries, so an extracted file cannot pass for the
  // marker.
  zipfix::write_file(staging / ".tarsel-stage:owner", {'x'});
  const Bytes bytes = zip({file("a", "fresh")});
  ASSERT_TRUE(extract_archive(std::span<const std::uint8_t>(bytes), dest, written, error, kLimits)) << error;
  // Only the new entry may arrive; if the old staging directory were reused, half/written.bin
  // would be published along with it.
  EXPECT_EQ(tree(dest), std::vector<std::string>{"a"});
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
}

TEST_F(ZipExtract, FailureLeavesNeitherDestinationNorStaging) {
  EntrySpec bad = file("b.bin", "second file", 8);
  // The local header takes its CRC from this value as well, so both headers agree and the error
  // appears only once the data has been decoded. By then a.bin has already been extracted, which
  // gives the cleanup something to remove.
  bad.crc = 0xBAD;
  const Bytes bytes = zip({file("a.bin", "first file"), bad, file("c.bin", "never reached")});
  EXPECT_FALSE(extract_archive(write_archive(bytes), dest, written, error, kLimits));
  EXPECT_EQ(error, "archive entry failed CRC validation");
  EXPECT_EQ(tree(dir.path()), std::vector<std::string>{"in.zip"});
}

// The file type comes from the Unix mode that unix_entry puts in the high half of the external
// attributes. The data is the same in each case, so the mode alone decides: 0120777 is a link,
// 0010644 a FIFO, 0020644 a character device and 0100644 a regular file.
TEST_F(ZipExtract, RefusesLinksAndSpecialFilesOfUnixArchivers) {
  struct Case {
    std::uint32_t mode;
    const char* expected;  // empty: extracted
  };
  for (Case c : {Case{0120777, "archive contains a symbolic link: game/Vordo.exe"},
                 Case{0010644, "archive contains a special file: game/Vordo.exe"},
                 Case{0020644, "archive contains a special file: game/Vordo.exe"},
                 Case{0100644, ""}}) {
    // Extraction refuses an existing destination, so the result of a successful case must go
    // before the next one runs, whatever order the cases are in.
    fs::remove_all(dest);
    const Bytes bytes = zip({file("game/a.bin", "data"), zipfix::unix_entry("game/Vordo.exe", "/etc/passwd", c.mode)});
    bool ok = extract_archive(write_archive(bytes), dest, written, error, kLimits);
    EXPECT_EQ(ok, c.expected[0] == 0) << std::oct << c.mode;
    // The error string is shared by all cases, so the last one also shows that success clears the
    // message left by the refusal before it.
    EXPECT_EQ(error, c.expected) << std::oct << c.mode;
    if (!ok) {
      EXPECT_EQ(tree(dir.path()), std::vector<std::string>{"in.zip"});
    }
  }
}

// Set by the test before each call; the substitute probe below reports it in place of the real
// disk's free space.
std::uint64_t g_free_bytes = 0;
bool fixed_free_space(const fs::path&, std::uint64_t& free_bytes) {
  free_bytes = g_free_bytes;
  return true;
}

TEST_F(ZipExtract, RefusesAnExpansionBeyondTheFreeSpaceBeforeWriting) {
  // The entries expand to 3 MiB and 0.5 MiB, together 3.5 MiB, which the message gives as 4 MiB.
  // Runs of one letter deflate to very little, so a check against the archive's own size would not
  // refuse it.
  const Bytes bytes = zip({file("a.bin", std::string(3 << 20, 'a')), file("b.bin", std::string(1 << 19, 'b'))});
  // The probe is process-wide state, so the previous one is kept and put back at the end;
  // otherwise later tests would see the made-up free space.
  detail::FreeSpaceProbe previous = detail::set_free_space_probe(fixed_free_space);
  g_free_bytes = 2u << 20;
  EXPECT_FALSE(extract_archive(write_archive(bytes), dest, written, error, kLimits));
  EXPECT_EQ(error, "archive expands to 4 MiB and only 2 MiB are free");
  EXPECT_EQ(tree(dir.path()), std::vector<std::string>{"in.zip"});
  g_free_bytes = 4u << 20;
  // An EXPECT and not an ASSERT, because an ASSERT that failed would return from the test before
  // the probe is restored.
  EXPECT_TRUE(extract_archive(write_archive(bytes), dest, written, error, kLimits)) << error;
  detail::set_free_space_probe(previous);
}

TEST_F(ZipExtract, InstallFindsExactlyOneExecutable) {
  struct Row {
    const char* name;
    std::vector<EntrySpec> entries;
    std::string expect;  // "" for success
    std::string exe;     // expected written path under the destination
  };
  // The name must equal the last path component regardless of case, and it must belong to a file.
  // A folder called Vordo.exe does not count, nor does xVordo.exe, and two matches are refused
  // instead of picking the first.
  const std::vector<Row> rows = {
      {"one executable in a folder", {file("Game/", ""), file("Game/data.pak", "d"), file("Game/VORDO.EXE", "MZ")}, "",
       "Game/VORDO.EXE"},
      {"two executables in any case", {file("a/Vordo.exe", "1"), file("b/vordo.EXE", "2")},
       "archive contains more than one matching executable", ""},
      {"only a folder of that name", {file("Vordo.exe/", ""), file("Vordo.exe/readme", "r")},
       "archive does not contain the required executable", ""},
      {"no entries", {}, "archive does not contain the required executable", ""},
      {"a longer name is not the executable", {file("xVordo.exe", "1")},
       "archive does not contain the required executable", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dest);
    const fs::path archive = write_archive(zip(row.entries));
    // A marker value that shows the output path is assigned only on success.
    fs::path exe = "unset";
    const bool ok = extract_install(archive, dest, "Vordo.exe", exe, error, kLimits);
    if (row.expect.empty()) {
      ASSERT_TRUE(ok) << error;
      // The returned path keeps the archive's own spelling, VORDO.EXE, and not the spelling that
      // was asked for.
      EXPECT_EQ(exe, dest / row.exe);
      EXPECT_EQ(zipfix::read_file(exe), "MZ");
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, row.expect);
      EXPECT_EQ(exe, "unset");
      EXPECT_FALSE(fs::exists(dest));
    }
  }
}

TEST_F(ZipExtract, UnpublishedInstallReportsProgress) {
  const std::string big = zipfix::noise(500000, 4);
  const fs::path archive = write_archive(zip({file("Vordo.exe", big), file("data/a.bin", big, 0), file("z", "")}));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  fs::path exe;
  ASSERT_TRUE(extract_install_unpublished(archive, dest, "vordo.exe", exe, error, kLimits,
                                          [&](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); }))
      << error;
  EXPECT_EQ(exe, dest / "Vordo.exe");
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(tree(dest), (std::vector<std::string>{"Vordo.exe", "data", "data/a.bin", "z"}));
  // Progress counts expanded bytes: two files of 500000 give 1000000, whether stored or deflated,
  // and the empty file z adds nothing.
  const std::uint64_t total = 2 * big.size();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_LE(calls.size(), 103u);
  EXPECT_EQ(calls.front(), std::make_pair(std::uint64_t{0}, total));
  EXPECT_EQ(calls.back(), std::make_pair(total, total));
  // Repeated values are allowed but going backwards is not, and the total must be the same in
  // every report so that a caller can compute a percentage from any of them.
  for (std::size_t i = 1; i < calls.size(); ++i) {
    EXPECT_LE(calls[i - 1].first, calls[i].first);
    EXPECT_EQ(calls[i].second, total);
  }
}

TEST_F(ZipExtract, ProgressCallbackFailures) {
  const fs::path archive = write_archive(zip({file("Vordo.exe", zipfix::noise(300000, 5))}));
  fs::path exe;
  // Throwing on the first report stops before any entry is written.
  EXPECT_FALSE(extract_install_unpublished(archive, dest, "Vordo.exe", exe, error, kLimits,
                                           [](std::uint64_t, std::uint64_t) { throw std::runtime_error("cancelled"); }));
  // The text of a std::exception is appended to the message; the int thrown further down has no
  // text, so there the message ends without one.
  EXPECT_EQ(error, "archive extraction progress callback failed: cancelled");
  EXPECT_FALSE(fs::exists(dest)) << "the half-written destination is removed";
  // Throwing inside an entry's write reports the callback, not the write.
  int calls = 0;
  EXPECT_FALSE(extract_install_unpublished(archive, dest, "Vordo.exe", exe, error, kLimits,
                                           [&](std::uint64_t, std::uint64_t) {
                                             // The first report is the one at zero bytes, so the
                                             // second is the earliest that can come from inside an
                                             // entry's write.
                                             if (++calls == 2) throw 42;
                                           }));
  EXPECT_EQ(error, "archive extraction progress callback failed");
  EXPECT_FALSE(fs::exists(dest));
}

// The id becomes the whole content of Vordo.exe, which is what is_game compares; with vordo-2 the
// archive holds exactly one match.
Bytes nested_game(const std::string& id) {
  return zip({file("game/", ""), file("game/Vordo.exe", id), file("game/data.pak", "pak")});
}

// Both the name's ending and the full content must agree. Unlike the install lookup, this name
// test is case-sensitive.
bool is_game(std::string_view name, std::span<const std::uint8_t> bytes) {
  return name.ends_with("Vordo.exe") && std::string(bytes.begin(), bytes.end()) == "vordo-2";
}

TEST_F(ZipExtract, ContentMatchInsideANestedZipExtractsTheNestedLevel) {
  const Bytes nested = nested_game("vordo-2");
  // Upper-case extension on purpose: the nested archive has to be recognised all the same.
  EntrySpec inner = file("inner.ZIP", zipfix::as_text(nested), 0);
  const Bytes outer = zip({file("readme.txt", "outer readme"), inner});
  fs::path matched;
  ASSERT_TRUE(extract_unique_install(std::span<const std::uint8_t>(outer), dest, is_game, matched, error, kLimits))
      << error;
  EXPECT_EQ(matched, dest / "game/Vordo.exe");
  // Paths start at the nested archive's root, and neither the outer readme.txt nor inner.ZIP
  // itself is extracted: the level that holds the match is the one installed.
  EXPECT_EQ(tree(dest), (std::vector<std::string>{"game", "game/Vordo.exe", "game/data.pak"}));
  // The same from a file, matching at the outer level.
  fs::remove_all(dest);
  ASSERT_TRUE(extract_unique_install(write_archive(nested), dest, is_game, matched, error, kLimits)) << error;
  EXPECT_EQ(matched, dest / "game/Vordo.exe");
}

TEST_F(ZipExtract, ContentMatchRefusals) {
  const Bytes nested = nested_game("vordo-2");
  // An archive inside an archive under a name that does not end in .zip; wrapped once more in a
  // row below, it puts a ZIP two levels deep.
  const Bytes deeper = zip({file("deeper.bin", zipfix::as_text(zip({file("x", "x")})), 0)});  // found by its magic
  struct Row {
    const char* name;
    Bytes archive;
    ContentMatcher matcher;
    std::string expect;
  };
  // The nested ZIP prefix in a message tells at which level the failure was found. Uniqueness
  // spans both levels: a match outside and one inside are two, reported while the nested archive
  // is read. Two nested ZIPs are refused outright, although the first alone would be accepted.
  const std::vector<Row> rows = {
      {"empty matcher", nested, nullptr, "archive content matcher is empty"},
      {"no match", nested, [](std::string_view, std::span<const std::uint8_t>) { return false; },
       "no archive entry matched the required content identity"},
      {"two matches", zip({file("a/Vordo.exe", "vordo-2"), file("b/Vordo.exe", "vordo-2")}), is_game,
       "more than one archive entry matched the required content identity"},
      {"a match outside and inside", zip({file("Vordo.exe", "vordo-2"), file("n.zip", zipfix::as_text(nested), 0)}),
       is_game, "nested ZIP n.zip: more than one archive entry matched the required content identity"},
      {"two nested ZIPs", zip({file("one.zip", zipfix::as_text(nested)), file("two.zip", zipfix::as_text(nested))}),
       is_game, "archive contains more than one nested ZIP"},
      {"a ZIP two levels deep", zip({file("outer.zip", zipfix::as_text(deeper), 0)}), is_game,
       "nested ZIP outer.zip: archive contains a ZIP nested more than one level deep: deeper.bin"},
      {"a damaged nested ZIP", zip({file("bad.zip", "PK\x05\x06 not really")}), is_game,
       "nested ZIP bad.zip: archive has no valid end record"},
      {"matcher throws", nested,
       [](std::string_view, std::span<const std::uint8_t>) -> bool { throw std::runtime_error("boom"); },
       "content matcher failed for game/Vordo.exe: boom"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::path matched = "unset";
    EXPECT_FALSE(extract_unique_install(std::span<const std::uint8_t>(row.archive), dest, row.matcher, matched, error,
                                        kLimits));
    EXPECT_EQ(error, row.expect);
    EXPECT_EQ(matched, "unset");
    EXPECT_FALSE(fs::exists(dest));
  }
}

TEST(ZipFindUniqueFile, Table) {
  // None of these files need exist, since the matchers look only at the path's text.
  const std::vector<fs::path> paths = {"/x/a.exe", "/x/b.dll", "/x/c.exe"};
  struct Row {
    const char* name;
    PathMatcher matcher;
    std::string expect_error;
    fs::path expect;
  };
  const std::vector<Row> rows = {
      {"one match", [](const fs::path& p) { return p.filename() == "b.dll"; }, "", "/x/b.dll"},
      {"two matches", [](const fs::path& p) { return p.extension() == ".exe"; },
       "more than one extracted file matched the required identity", ""},
      {"none", [](const fs::path&) { return false; }, "no extracted file matched the required identity", ""},
      {"empty", nullptr, "extracted-file matcher is empty", ""},
      {"throws", [](const fs::path&) -> bool { throw std::runtime_error("io"); }, "extracted-file matcher failed: io", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::path found;
    // Starts with old text so that the successful row shows the message being cleared.
    std::string error = "stale";
    EXPECT_EQ(find_unique_file(paths, row.matcher, found, error), row.expect_error.empty());
    EXPECT_EQ(error, row.expect_error);
    // On failure the result stays an empty path, also when two files matched, so the first match
    // is not leaked to the caller.
    EXPECT_EQ(found, row.expect);
  }
}

}  // namespace
