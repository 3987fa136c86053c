// The setup step's model: the three ways a selection is taken (one entry for anything, one
// archive for the set, named files), the copy limit, the validator's verdicts and the
// staging folder's life.
#include <gtest/gtest.h>

#include <regex>

#include "install/install_fixture.h"
#include "install/setup_session.h"

namespace {

namespace fs = std::filesystem;
using setup_ui::Config;
using setup_ui::Session;
using setup_ui::SessionOptions;
using setup_ui::StagedFile;
using setup_ui::Status;

// Eight characters from an alphabet without i, l, o, 0 and 1, which are easily confused when read
// aloud or copied.
const std::regex kStagingName("setup-[abcdefghjkmnpqrstuvwxyz23456789]{8}");

// Each test has its own temporary folder. Selected files lie under in/ and staged copies under
// staging/, so a test can tell a copy from its source.
struct Fixture {
  installfix::TempDir dir;
  // Writes the file as well as naming it. A second call with the same name overwrites the source,
  // which is how the first test offers a changed a.dat.
  fs::path file(const std::string& name, const std::string& data = "data") {
    installfix::write(dir / ("in/" + name), data);
    return dir / ("in/" + name);
  }
  // The default copy limit is 64 MiB; CopyLimitAppliesOnlyWhenCopying passes 4 bytes instead.
  SessionOptions options(std::uint64_t max = 67108864) { return {dir / "staging", max}; }
};

// The middle value is the file name a selection is matched against, and the one shown in "Still
// needed: b.dat".
Config two_files() {
  Config c;
  c.files = {{"a", "a.dat", "First"}, {"b", "b.dat", "Second"}};
  return c;
}

TEST(SetupSession, NamedFilesAreCollectedUntilTheSetIsComplete) {
  Fixture f;
  // Without a validator a complete set is simply accepted, as the call to validate_if_ready()
  // below shows.
  Session s(two_files(), f.options(), nullptr);
  std::string message;
  // The return value counts the files newly taken by this call, not those staged so far.
  EXPECT_EQ(s.add_selected({f.file("a.dat", "first")}, message), 1u);
  EXPECT_EQ(s.status(), Status::collecting);
  EXPECT_EQ(message, "Still needed: b.dat");
  EXPECT_EQ(s.message(), "Still needed: b.dat");
  EXPECT_TRUE(s.entries()[0].present);
  EXPECT_EQ(s.entries()[0].size, 5u);
  EXPECT_TRUE(std::regex_match(s.staging_directory().filename().string(), kStagingName));
  EXPECT_EQ(s.staging_directory().parent_path(), f.dir / "staging");

  // a.dat again does not replace the first choice; c.dat is named, b.dat still staged.
  EXPECT_EQ(s.add_selected({f.file("a.dat", "replacement"), f.file("c.dat"), f.file("b.dat")}, message), 1u);
  EXPECT_EQ(message, "the selection contains a file that is not part of the set: c.dat");
  EXPECT_EQ(s.status(), Status::ready);
  EXPECT_EQ(installfix::read(s.staging_directory() / "a.dat"), "first");
  s.validate_if_ready();
  EXPECT_EQ(s.status(), Status::accepted);

  // Copied before the reset, because the session's own path can't be relied on to name the old
  // folder afterwards.
  const fs::path staging = s.staging_directory();
  s.reset();
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(s.status(), Status::collecting);
  EXPECT_FALSE(s.entries()[0].present);
  EXPECT_EQ(s.add_selected({}, message), 0u);
  EXPECT_EQ(message, "no files were selected");
}

TEST(SetupSession, SingleEntryTakesExactlyOnePath) {
  Fixture f;
  Config c;
  // An empty file name lets the single entry take a path of whatever name.
  c.files = {{"install", "", "PC installation"}};
  std::string message;
  {
    Config in_place = c;
    // In place, the session only records the path. A folder can then be chosen, and no staging
    // folder is made.
    in_place.adopt_in_place = true;
    Session s(std::move(in_place), f.options(), nullptr);
    fs::create_directories(f.dir / "game");
    EXPECT_EQ(s.add_selected({f.dir / "game"}, message), 1u);
    EXPECT_EQ(s.status(), Status::ready);
    EXPECT_EQ(s.add_selected({f.dir / "game", f.file("x")}, message), 0u);
    EXPECT_EQ(message, "choose a single file or folder");
    EXPECT_EQ(s.add_selected({f.dir / "absent"}, message), 0u);
    EXPECT_EQ(message, "the selected location could not be read");
    // The folder accepted first does not survive the failed picks: the session is collecting
    // again, so a stale choice can't be started by mistake.
    EXPECT_EQ(s.status(), Status::collecting);
    EXPECT_TRUE(s.staging_directory().empty());
  }
  // The same folder is refused when the session has to copy, since copying works on single files.
  Session copying(c, f.options(), nullptr);
  EXPECT_EQ(copying.add_selected({f.dir / "game"}, message), 0u);
  EXPECT_EQ(message, "the selected file could not be read");
}

TEST(SetupSession, ArchiveStandsForTheWholeSet) {
  Fixture f;
  Config c = two_files();
  c.accept_archive = true;
  Session s(c, f.options(), nullptr);
  std::string message;
  EXPECT_EQ(s.add_selected({f.file("game.zip", "zip bytes")}, message), 1u);
  EXPECT_EQ(s.status(), Status::ready);
  // The folder is listed rather than probed by name, because the copy gets a random name in place
  // of game.zip.
  std::vector<fs::path> copies;
  for (const auto& e : fs::directory_iterator(s.staging_directory())) copies.push_back(e.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(std::regex_match(copies[0].filename().string(),
                               std::regex("archive-[abcdefghjkmnpqrstuvwxyz23456789]{8}\\.zip")));
  EXPECT_FALSE(s.entries()[0].present);  // an archive marks no entry
  // Letter case as written: GAME.ZIP is just a file that is not part of the set.
  EXPECT_EQ(s.add_selected({f.file("GAME.ZIP")}, message), 0u);
  EXPECT_EQ(message, "the selection contains a file that is not part of the set: GAME.ZIP");
}

TEST(SetupSession, CopyLimitAppliesOnlyWhenCopying) {
  Fixture f;
  Config c;
  c.files = {{"big", "big.bin", "Big"}};
  c.files.push_back({"other", "other.bin", "Other"});
  std::string message;
  Session copying(c, f.options(4), nullptr);
  // Five bytes against a limit of four. With adopt_in_place below nothing is copied, so the same
  // file passes and its real size of 5 is still recorded.
  EXPECT_EQ(copying.add_selected({f.file("big.bin", "12345")}, message), 0u);
  EXPECT_EQ(message, "the selected file is larger than this setup accepts");
  c.adopt_in_place = true;
  Session adopting(c, f.options(4), nullptr);
  EXPECT_EQ(adopting.add_selected({f.file("big.bin", "12345")}, message), 1u);
  EXPECT_EQ(adopting.entries()[0].size, 5u);
}

TEST(SetupSession, ValidatorVerdicts) {
  Fixture f;
  Config c;
  c.files = {{"install", "", "PC installation"}};
  c.adopt_in_place = true;
  c.accepted_text = "Installation accepted.";
  int calls = 0;
  std::string verdict = "That is not a usable install.";
  // `verdict` is captured by reference, so the test changes the next answer by changing the
  // string. An empty answer means accepted.
  Session s(c, f.options(), [&](const std::vector<StagedFile>& files) {
    ++calls;
    EXPECT_EQ(files.size(), 1u);
    return verdict;
  });
  std::string message;
  s.add_selected({f.file("one")}, message);
  s.validate_if_ready();
  s.validate_if_ready();  // a rejected set is not asked again
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(s.status(), Status::rejected);
  EXPECT_EQ(s.message(), "That is not a usable install.");
  verdict.clear();
  // A new selection takes a rejected session back to ready, which is what allows the validator to
  // be asked a second time.
  s.add_selected({f.file("two")}, message);
  EXPECT_EQ(s.status(), Status::ready);
  s.validate_if_ready();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(s.status(), Status::accepted);
  EXPECT_EQ(s.message(), "Installation accepted.");
}

TEST(SetupSession, ProgressIsClampedAndStagingGoesWithTheSession) {
  Fixture f;
  fs::path staging;
  {
    Session s(two_files(), f.options(), nullptr);
    // Values outside 0 to 1 are pulled to the nearer end: -1 becomes 0 and 3 becomes 1, while
    // 0.457 passes unchanged.
    for (auto [in, out] : {std::pair{-1.0, 0.0}, {0.457, 0.457}, {3.0, 1.0}}) {
      s.set_progress(in);
      EXPECT_DOUBLE_EQ(s.progress(), out);
    }
    std::string message;
    s.add_selected({f.file("a.dat")}, message);
    // Kept outside the block, so that the path can be checked after the session's destructor has
    // removed the folder.
    staging = s.staging_directory();
    EXPECT_TRUE(fs::is_directory(staging));
  }
  EXPECT_FALSE(fs::exists(staging));

  // Only names that start with "setup-" are cleared away; other content of the staging root stays.
  // "setup-abc" is shorter than a real staging name, so the prefix is enough. A root that does not
  // exist must be tolerated.
  installfix::write(f.dir / "old/setup-abc/file", "x");
  installfix::write(f.dir / "old/keep-me", "x");
  Session::discard_stale_staging(f.dir / "old");
  Session::discard_stale_staging(f.dir / "absent");
  EXPECT_FALSE(fs::exists(f.dir / "old/setup-abc"));
  EXPECT_TRUE(fs::exists(f.dir / "old/keep-me"));
}

TEST(SetupSession, RandomSuffixUsesTheAlphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string s = setup_ui::random_suffix();
    EXPECT_TRUE(std::regex_match(s, std::regex("[abcdefghjkmnpqrstuvwxyz23456789]{8}"))) << s;
    seen.insert(s);
  }
  // Thirty-one characters in eight places give about 850 billion suffixes, so 50 draws should all
  // differ. The looser bound still catches a generator that repeats itself.
  EXPECT_GT(seen.size(), 45u);
}

}  // namespace
