// ZIP preparation: a good archive becomes the installation in T, a bad one is refused and
// leaves the earlier installation as it was with no sibling folder behind, an interrupted
// swap is recovered, and a preparation killed at any moment is followed by one that works.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "install/archive.h"
#include "install/install_fixture.h"

namespace {

namespace fs = std::filesystem;
using installfix::File;
using vd::native::install_archive_prepare_to;
namespace steps = vd::native::install_steps;

// Runs the ZIP preparation on real temporary folders and judges it by its return value, its two
// texts, the marker in build.ini and what is left beside the target. The fixture makes old.zip and
// new.zip, which differ only in that marker, so reading it back tells which installation is in
// place. Failures come in through the rename hook, which a test sets and TearDown puts back. For
// sudden death a forked child prepares an archive until SIGKILL ends it, and the parent then lets
// expect_recovers() check the remains and prepare once more.
struct Result {
  int ok = 0;
  std::string executable;
  std::string message;
};

// Both buffers start as "unchanged", so a test that expects an empty text also proves that the
// call wrote it. Without a control the preparation runs with no progress reports and no cancel
// flag.
Result prepare(const fs::path& zip, const fs::path& target, const vd::native::InstallPrepareControl* control = nullptr) {
  char exe[4096] = "unchanged";
  char message[512] = "unchanged";
  Result r;
  r.ok = install_archive_prepare_to(zip.c_str(), target.c_str(), exe, sizeof exe, message, sizeof message, control);
  r.executable = exe;
  r.message = message;
  return r;
}

// The folders beside T other than T itself.
std::vector<std::string> siblings(const fs::path& target) {
  // The dot added to the prefix keeps the target itself out: "vordo-install" does not match
  // "vordo-install.", while "vordo-install.previous" and "vordo-install.preparing" do.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(target.parent_path()))
    if (entry.path().filename().string().starts_with(target.filename().string() + "."))
      names.push_back(entry.path().filename().string());
  return names;
}

// A missing build.ini reads as an empty string, so a lost installation fails the comparison
// instead of throwing.
std::string marker_of(const fs::path& target) { return installfix::read(target / "build.ini"); }

// Each test gets its own folder with two good archives. The target is only named here, not
// created, so the first preparation of a test finds no earlier installation.
class InstallArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    installfix::write_zip(dir / "old.zip", installfix::zip_of(installfix::installation_files("old")));
    installfix::write_zip(dir / "new.zip", installfix::zip_of(installfix::installation_files("new")));
    target = dir / "vordo-install";
  }
  // The hook is shared by the whole process. Clearing it here covers a test that stops early at a
  // failed ASSERT, so the next test gets ordinary renames.
  void TearDown() override { steps::set_rename(nullptr); }
  installfix::TempDir dir;
  fs::path target;
};

TEST_F(InstallArchive, PreparesAndReplacesAnEarlierInstallation) {
  Result first = prepare(dir / "old.zip", target);
  ASSERT_EQ(first.ok, 1) << first.message;
  EXPECT_EQ(first.executable, (target / "Vordo.exe").string());
  EXPECT_EQ(first.message, "");
  EXPECT_EQ(marker_of(target), "marker=old\n");
  Result second = prepare(dir / "new.zip", target);
  ASSERT_EQ(second.ok, 1) << second.message;
  EXPECT_EQ(marker_of(target), "marker=new\n");
  EXPECT_TRUE(siblings(target).empty());
}

TEST_F(InstallArchive, ExecutableTwoFoldersDeep) {
  installfix::write_zip(dir / "deep.zip", installfix::zip_of(installfix::below(installfix::installation_files(), "first/second/")));
  Result r = prepare(dir / "deep.zip", target);
  ASSERT_EQ(r.ok, 1) << r.message;
  // The folders inside the archive are kept, so the reported path runs through both of them.
  EXPECT_EQ(r.executable, (target / "first/second/Vordo.exe").string());
}

TEST_F(InstallArchive, RefusedArchivesKeepTheEarlierInstallation) {
  ASSERT_EQ(prepare(dir / "old.zip", target).ok, 1);
  auto files = installfix::installation_files("bad");
  auto two = files;
  // A second Vordo.exe in another folder leaves no single executable to choose, so the archive is
  // refused.
  two.push_back({"copy/Vordo.exe", files[19].data});
  auto escaping = files;
  // Unpacked into a folder beside the target, this name would climb one level and land at
  // dir/escaped.txt, which is where the loop below looks for it.
  escaping.push_back({"../escaped.txt", "outside"});
  auto absolute = files;
  absolute.push_back({"/tmp/vd-install-absolute.txt", "outside"});
  auto linked = installfix::zip_of(installfix::without(files, "build.ini"));
  // Mode 0120777 is the symbolic link type 0120000 with permissions 0777, and the entry's data is
  // the link's destination. The ordinary build.ini was taken out first, so the link is the only
  // entry of that name.
  linked.entries.push_back(zipfix::unix_entry("build.ini", "/etc/passwd", 0120777));
  auto crc = installfix::zip_of(files);
  crc.entries[3].crc = 0x12345678;
  struct Case {
    const char* name;
    zipfix::ArchiveSpec zip;
    // Only the start is compared, because some messages go on with a detail that the test does not
    // fix.
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"two copies", installfix::zip_of(two), "That ZIP could not be used: archive contains more than one"},
      {"none", installfix::zip_of(installfix::without(files, "Vordo.exe")),
       "That ZIP could not be used: archive does not contain the required executable"},
      {"incomplete", installfix::zip_of(installfix::without(files, "symrd80.dll")),
       "Install is incomplete: missing symrd80.dll beside Vordo.exe."},
      {"escaping name", installfix::zip_of(escaping), "That ZIP could not be used: "},
      {"absolute name", installfix::zip_of(absolute), "That ZIP could not be used: "},
      {"wrong CRC", crc, "That ZIP could not be used: "},
      {"symbolic link", linked, "That ZIP could not be used: archive contains a symbolic link: build.ini"},
      {"not a ZIP", zipfix::archive({}), "That ZIP could not be used: "},
  };
  for (const Case& c : cases) {
    fs::path zip = dir / "bad.zip";
    // This case ignores its empty spec and writes plain text, as write_zip() would produce a
    // well-formed archive.
    if (std::string(c.name) == "not a ZIP")
      installfix::write(zip, "this is not an archive");
    else
      installfix::write_zip(zip, c.zip);
    Result r = prepare(zip, target);
    EXPECT_EQ(r.ok, 0) << c.name;
    EXPECT_TRUE(r.message.starts_with(c.expected_prefix)) << c.name << ": " << r.message;
    EXPECT_EQ(r.executable, "") << c.name;
    // The same installation stays in place through all the cases, so each refusal must leave both
    // the target and its surroundings as they were.
    EXPECT_EQ(marker_of(target), "marker=old\n") << c.name;
    EXPECT_TRUE(siblings(target).empty()) << c.name;
    EXPECT_FALSE(fs::exists(dir / "escaped.txt")) << c.name;
    EXPECT_FALSE(fs::exists("/tmp/vd-install-absolute.txt")) << c.name;
  }
  Result missing = prepare(dir / "absent.zip", target);
  EXPECT_TRUE(missing.message.starts_with("That ZIP could not be used: ")) << missing.message;
}

// Archives written by a real archiver (libarchive through cmake), with Unix modes recorded.
TEST_F(InstallArchive, ArchivesOfARealArchiver) {
  installfix::write_installation(dir / "src/Game", installfix::installation_files("real"));
  // Runs inside src so that the entry names begin with "Game/" and not with the temporary path.
  // The result is the shell's status, 0 for success, and cmake must be on the PATH.
  auto archive = [&](const std::string& name) {
    const std::string command = "cd '" + (dir / "src").string() + "' && cmake -E tar cf '" + (dir / name).string() +
                                "' --format=zip Game";
    return std::system(command.c_str());
  };
  ASSERT_EQ(archive("real.zip"), 0);
  Result r = prepare(dir / "real.zip", target);
  ASSERT_EQ(r.ok, 1) << r.message;
  EXPECT_EQ(r.executable, (target / "Game/Vordo.exe").string());
  EXPECT_EQ(marker_of(target / "Game"), "marker=real\n");

  // A link among the files is refused, and the installation stays.
  fs::remove(dir / "src/Game/vordo.ini");
  fs::create_symlink("/etc/hostname", dir / "src/Game/vordo.ini");
  ASSERT_EQ(archive("linked.zip"), 0);
  Result linked = prepare(dir / "linked.zip", target);
  EXPECT_EQ(linked.ok, 0);
  // The link is named by its path within the archive, including the Game folder.
  EXPECT_EQ(linked.message, "That ZIP could not be used: archive contains a symbolic link: Game/vordo.ini");
  EXPECT_EQ(marker_of(target / "Game"), "marker=real\n");
  EXPECT_TRUE(siblings(target).empty());
}

TEST_F(InstallArchive, RestoresThePreviousExtractionFirst) {
  ASSERT_EQ(prepare(dir / "old.zip", target).ok, 1);
  // This is the state after a swap that stopped half way: the earlier installation has been moved
  // aside and nothing has taken its place.
  fs::rename(target, dir / "vordo-install.previous");
  // A refused archive: the earlier installation is back in T all the same.
  installfix::write(dir / "bad.zip", "junk");
  // The archive has to be a bad one. A good one would put a new installation in the target and
  // hide whether the earlier one had been restored.
  EXPECT_EQ(prepare(dir / "bad.zip", target).ok, 0);
  EXPECT_EQ(marker_of(target), "marker=old\n");
  EXPECT_TRUE(siblings(target).empty());
}

TEST_F(InstallArchive, StaleSiblingsAreCleared) {
  ASSERT_EQ(prepare(dir / "old.zip", target).ok, 1);
  // A preparing folder, and the reader's staging folder without its marker.
  installfix::write(dir / "vordo-install.preparing/half.txt", "x");
  installfix::write(dir / "vordo-install.preparing.tarsel-stage/Vordo.exe", "x");
  Result r = prepare(dir / "new.zip", target);
  ASSERT_EQ(r.ok, 1) << r.message;
  // The stale staging folder also held a Vordo.exe, and the new marker shows that the installation
  // came from the archive.
  EXPECT_EQ(marker_of(target), "marker=new\n");
  EXPECT_TRUE(siblings(target).empty());
}

// The rename hook is a plain function pointer that cannot capture anything, so its counter and its
// setting are globals.
int g_renames = 0;
int g_fail_at = 0;
// Counts calls from 1 and fails only call number g_fail_at. With 2, the first rename moves the
// earlier installation aside, the second fails, and later ones succeed, so the way back stays
// open. errno is set as a real failing rename would set it.
int failing_rename(const char* from, const char* to) {
  if (++g_renames == g_fail_at) {
    errno = EXDEV;
    return -1;
  }
  return ::rename(from, to);
}

TEST_F(InstallArchive, AFailedRenameKeepsTheEarlierInstallation) {
  ASSERT_EQ(prepare(dir / "old.zip", target).ok, 1);
  struct Case {
    int fail_at;
    const char* expected;
  };
  // 1: T to V; 2: P to T (V then goes back to T).
  for (Case c : {Case{1, "cannot preserve the previous ZIP extraction: "},
                 Case{2, "cannot accept the prepared ZIP extraction: "}}) {
    // A count carried over from the first case would make the failure hit a different rename in
    // the second.
    g_renames = 0;
    g_fail_at = c.fail_at;
    steps::set_rename(failing_rename);
    Result r = prepare(dir / "new.zip", target);
    steps::set_rename(nullptr);
    EXPECT_EQ(r.ok, 0);
    EXPECT_TRUE(r.message.starts_with(c.expected)) << r.message;
    EXPECT_EQ(r.executable, "");
    EXPECT_EQ(marker_of(target), "marker=old\n");
  }
  // What was left is cleared by the next preparation.
  Result r = prepare(dir / "new.zip", target);
  ASSERT_EQ(r.ok, 1) << r.message;
  EXPECT_TRUE(siblings(target).empty());
}

TEST_F(InstallArchive, ProgressAndCancel) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  vd::native::InstallPrepareControl control;
  // The callback is a plain function pointer without captures, so the vector travels through
  // progress_value and is cast back here.
  control.progress = [](std::uint64_t done, std::uint64_t total, void* value) {
    static_cast<std::vector<std::pair<std::uint64_t, std::uint64_t>>*>(value)->emplace_back(done, total);
  };
  control.progress_value = &reports;
  ASSERT_EQ(prepare(dir / "old.zip", target, &control).ok, 1);
  ASSERT_GE(reports.size(), 2u);
  // The first report comes before any work is done and the last says that all of it is, which is
  // why at least two are required.
  EXPECT_EQ(reports.front().first, 0u);
  EXPECT_EQ(reports.back().first, reports.back().second);

  // The flag is already set when the preparation starts, so the outcome does not depend on timing.
  // The control holds a pointer, so the flag must outlive the call.
  std::atomic<bool> cancel{true};
  vd::native::InstallPrepareControl cancelled;
  cancelled.cancel = &cancel;
  Result r = prepare(dir / "new.zip", target, &cancelled);
  EXPECT_EQ(r.ok, 0);
  EXPECT_NE(r.message.find("cancelled"), std::string::npos) << r.message;
  EXPECT_EQ(marker_of(target), "marker=old\n");
  EXPECT_TRUE(siblings(target).empty());
}

// A child process that prepares new.zip and kills itself at one step.
enum class KillAt { entries, publish, t_to_v, p_to_t };
// Set in the child after the fork, so the parent's copy does not change.
KillAt g_kill_at;
// The signal is raised before the rename is made, so the disk stays as it was just before that
// step. SIGKILL cannot be caught, so no cleanup code runs in the child.
int killing_rename(const char* from, const char* to) {
  std::string f = from;
  // Only the target's own path ends this way, as the sibling folders carry a suffix. The earlier
  // installation is therefore still in place.
  if (g_kill_at == KillAt::t_to_v && f.ends_with("vordo-install")) raise(SIGKILL);
  // By now the earlier installation has been moved aside, so the child dies with no target at all.
  if (g_kill_at == KillAt::p_to_t && f.ends_with(".preparing")) raise(SIGKILL);
  if (g_kill_at == KillAt::p_to_t && f.ends_with(".previous")) raise(SIGKILL);
  return ::rename(from, to);
}

// A missing target is accepted here, as a kill between the two renames leaves one. The ASSERT ends
// only this helper, so a caller's loop goes on to its next round.
void expect_recovers(const fs::path& dir, const fs::path& target, const std::string& what) {
  // T is old or new, never mixed, and the next preparation succeeds.
  if (fs::exists(target)) {
    char message[256];
    EXPECT_EQ(vd::native::install_validate_executable((target / "Vordo.exe").c_str(), message, sizeof message), 1)
        << what << ": " << message;
  }
  Result r = prepare(dir / "new.zip", target);
  ASSERT_EQ(r.ok, 1) << what << ": " << r.message;
  EXPECT_EQ(marker_of(target), "marker=new\n") << what;
  EXPECT_TRUE(siblings(target).empty()) << what;
}

TEST_F(InstallArchive, KilledAtEachStepThenRecovered) {
  for (KillAt at : {KillAt::entries, KillAt::publish, KillAt::t_to_v, KillAt::p_to_t}) {
    // Each step starts again from the old installation alone, not from the new one that the
    // previous recovery left.
    fs::remove_all(target);
    ASSERT_EQ(prepare(dir / "old.zip", target).ok, 1);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      g_kill_at = at;
      steps::set_rename(killing_rename);
      vd::native::InstallPrepareControl control;
      control.progress = [](std::uint64_t done, std::uint64_t total, void*) {
        // Strictly between 0 and total means that part of the data has been written. The next line
        // waits until all of it is reported.
        if (g_kill_at == KillAt::entries && done > 0 && done < total) raise(SIGKILL);
        if (g_kill_at == KillAt::publish && done == total) raise(SIGKILL);
      };
      prepare(dir / "new.zip", target, &control);
      // Reached only if no kill happened. Returning instead would run the rest of the test in the
      // child, and its teardown would remove the folder that the parent still uses.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Death by SIGKILL proves that the chosen step was reached. A child that got through exits
    // normally and fails here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << int(at);
    if (fs::exists(target)) {
      std::string marker = marker_of(target);
      EXPECT_TRUE(marker == "marker=old\n" || marker == "marker=new\n") << marker;
    }
    expect_recovers(dir.path(), target, "step " + std::to_string(int(at)));
  }
}

TEST_F(InstallArchive, KilledAtRandomMomentsThenRecovered) {
  // A larger archive so that the moments fall inside the work.
  auto files = installfix::installation_files("big");
  // Forty blobs of 200000 bytes add about 8 MB.
  for (int i = 0; i < 40; ++i) files.push_back({"Extra/blob" + std::to_string(i), zipfix::noise(200000, unsigned(i))});
  installfix::write_zip(dir / "big.zip", installfix::zip_of(files));
  // A fixed seed repeats the same delays in every run, though where they fall in the child's work
  // still varies.
  std::mt19937 random(20261227);
  for (int round = 0; round < 20; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Prepares the same archive over and over without returning, so only the parent's signal
      // ends the child. Odd rounds use big.zip and even rounds old.zip.
      for (;;) prepare(dir / (round % 2 ? "big.zip" : "old.zip"), target);
    }
    // Waits from 0 to just under 30 ms.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
    kill(child, SIGKILL);
    int status = 0;
    // The child must be gone before the folder is examined, or it could still be changing it.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The first round starts without an installation, so an early kill may leave nothing to check.
    if (fs::exists(target / "Vordo.exe")) {
      std::string marker = marker_of(target);
      // The earlier round's recovery leaves "new"; the killed run may have finished either.
      EXPECT_TRUE(marker == "marker=new\n" || marker == "marker=old\n" || marker == "marker=big\n") << marker;
    }
    expect_recovers(dir.path(), target, "round " + std::to_string(round));
  }
}

TEST_F(InstallArchive, ExtractUnpublishedValidatesInPlace) {
  char exe[4096];
  char message[512];
  fs::path into = dir / "direct";
  int calls = 0;
  ASSERT_EQ(vd::native::install_archive_extract_unpublished(
                (dir / "old.zip").c_str(), into.c_str(), exe, sizeof exe, message, sizeof message,
                [](std::uint64_t, std::uint64_t, void* value) { ++*static_cast<int*>(value); }, &calls),
            1)
      << message;
  // The executable is reported inside the given folder itself, as nothing is moved afterwards.
  EXPECT_EQ(std::string(exe), (into / "Vordo.exe").string());
  EXPECT_GT(calls, 0);
  installfix::write_zip(dir / "incomplete.zip",
                        installfix::zip_of(installfix::without(installfix::installation_files(), "build.ini")));
  fs::path other = dir / "other";
  EXPECT_EQ(vd::native::install_archive_extract_unpublished((dir / "incomplete.zip").c_str(), other.c_str(), exe,
                                                            sizeof exe, message, sizeof message, nullptr, nullptr),
            0);
  EXPECT_STREQ(message, "Install is incomplete: missing game file build.ini.");
  // A failed extraction takes its own folder away again.
  EXPECT_FALSE(fs::exists(other));
}

TEST(InstallArchiveSteps, ValidatePreparedExecutablePaths) {
  installfix::TempDir dir;
  installfix::write_installation(dir / "p/sub", installfix::installation_files());
  char out[4096];
  char message[256];
  EXPECT_EQ(steps::validate_prepared_executable((dir / "p/sub/Vordo.exe").string(), (dir / "p").string(), "/T", out,
                                                sizeof out, message, sizeof message),
            1);
  // The preparing folder's part of the path is replaced by the final folder: p/sub/Vordo.exe under
  // p becomes /T/sub/Vordo.exe. That folder need not exist.
  EXPECT_STREQ(out, "/T/sub/Vordo.exe");
  // Outside the preparing folder.
  EXPECT_EQ(steps::validate_prepared_executable((dir / "p/sub/Vordo.exe").string(), (dir / "p/sub/x").string(), "/T",
                                                out, sizeof out, message, sizeof message),
            0);
  EXPECT_STREQ(message, "That ZIP produced an invalid executable path.");
  // The result has 16 characters and needs 17 bytes with its terminator, so 8 are too few.
  char small[8];
  EXPECT_EQ(steps::validate_prepared_executable((dir / "p/sub/Vordo.exe").string(), (dir / "p").string(), "/T",
                                                small, sizeof small, message, sizeof message),
            0);
  EXPECT_STREQ(message, "The extracted executable path is too long.");
}

TEST(InstallArchiveSteps, CleanTreeReportsTheFolderName) {
  installfix::TempDir dir;
  std::string message;
  // A folder that does not exist counts as cleaned.
  EXPECT_TRUE(steps::clean_tree((dir / "absent").string(), message));
  if (geteuid() == 0) GTEST_SKIP() << "root removes anything";
  installfix::write(dir / "locked/inner/file", "x");
  // Removing a file needs write permission on the folder that holds it, so without it the inner
  // file stays. Root is not bound by this, hence the skip above.
  fs::permissions(dir / "locked/inner", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(steps::clean_tree((dir / "locked").string(), message));
  EXPECT_TRUE(message.starts_with("cannot clean locked: ")) << message;
  // TempDir restores permissions only on its top folder, so without this line it could not remove
  // the inner one.
  fs::permissions(dir / "locked/inner", fs::perms::owner_all);
}

}  // namespace
