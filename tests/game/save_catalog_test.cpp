// The save catalogue, the autosave file layout, the crash-safe writer and the notice, on
// real folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <utility>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "game/autosave_notice.h"
#include "game/save_catalog.h"
#include "win32/paths/guest_paths.h"

namespace fs = std::filesystem;
using namespace vd::save;

namespace {

// Gives each test a folder of its own under /tmp and removes it with all its contents afterwards,
// so no test meets another's files. The tests set up saves through file(), whose chosen times
// decide what the catalogue calls latest or oldest, then call the catalogue or the publisher on
// that folder and look at the result through read() and names().
struct GameSaveCatalogFiles : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vd_saves_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // A file with its last-write time at `seconds` (and `nanos`) after the epoch.
  void file(const std::string& name, int64_t seconds, long nanos = 0, const std::string& body = "x") {
    // The unnamed stream closes at the end of this statement. The time has to be set after that,
    // since a later flush would replace it with the present.
    std::ofstream(dir / name, std::ios::binary) << body;
    // utimensat takes the access time first and the modification time second. Both get the same
    // value here.
    struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
  }
  std::string d() const { return dir.string(); }
  std::string read(const std::string& name) const {
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted to make comparison with a
    // literal list possible.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The "?" is no valid leaf, so a call that fails without writing shows up in the caller's
// comparison as well as in the check here.
std::string next_of(const std::string& dir) {
  char leaf[kLeafBytes] = "?";
  EXPECT_TRUE(save_catalog_next_autosave(dir.c_str(), leaf));
  return leaf;
}

// Builds a payload that opens with the marker a header is made from. A size below the marker's
// length cuts the marker, and the remaining bytes are 0x5A.
std::vector<uint8_t> payload_named(const std::string& name, size_t size = kAutosavePayloadBytes) {
  std::string head = "\n[SAVEGAMEBEGIN: " + name + "]";
  std::vector<uint8_t> p(size, 0x5A);
  memcpy(p.data(), head.data(), std::min(head.size(), size));
  return p;
}

}  // namespace

TEST(GameSaveCatalog, NamesAndSlots) {
  struct Case {
    const char* name;
    bool accepted;
    int autosave_slot;  // -1: no autosave name
  } cases[] = {
      {"saveslot0.save", true, -1},   {"saveslot9.save", true, -1},   {"saveslot10.save", false, -1},
      {"autosave0.save", true, 0},    {"autosave4.save", true, 4},    {"autosave5.save", false, -1},
      {"Autosave0.save", false, -1},  {"autosave0.save.bak", false, -1}, {"autosave0.SAVE", false, -1},
      {"autosave.save", false, -1},   {"saveslotA.save", false, -1},  {"", false, -1},
  };
  for (const Case& c : cases) {
    // Set afresh for each name, so a slot number left by the previous case can't pass for this
    // one's.
    uint32_t slot = 99;
    EXPECT_EQ(save_leaf_accepted(c.name), c.accepted) << c.name;
    EXPECT_EQ(autosave_leaf_slot(c.name, &slot), c.autosave_slot >= 0) << c.name;
    if (c.autosave_slot >= 0) {
      EXPECT_EQ(slot, uint32_t(c.autosave_slot)) << c.name;
    }
  }
  uint32_t slot;
  EXPECT_FALSE(autosave_leaf_slot(nullptr, &slot));
  EXPECT_FALSE(autosave_leaf_slot("autosave1.save", nullptr));
  char leaf[kLeafBytes];
  // The result is the length without the NUL: 8 for "autosave", 1 for the digit and 5 for ".save"
  // make 14.
  EXPECT_EQ(autosave_slot_leaf(3, leaf), 14u);
  EXPECT_STREQ(leaf, "autosave3.save");
}

TEST(GameSaveCatalog, DirectoryFromRoot) {
  char buffer[64];
  ASSERT_TRUE(retail_save_directory_from_root("/home/p", buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "/home/p/Pellamarch/Vordo Saga 2/Save");
  // A root that already ends in a slash must not yield a double slash.
  ASSERT_TRUE(retail_save_directory_from_root("/home/p/", buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "/home/p/Pellamarch/Vordo Saga 2/Save");

  struct Bad {
    const char* root;
    char* buffer;
    size_t size;
    int error;
  } bad[] = {{nullptr, buffer, sizeof buffer, EINVAL},
             {"", buffer, sizeof buffer, EINVAL},
             {"/r", nullptr, 10, EINVAL},
             {"/r", buffer, 0, EINVAL},
             // "/r/Pellamarch/Vordo Saga 2/Save" is 31 characters: 31 bytes leave no room for NUL.
             {"/r", buffer, 31, ENAMETOOLONG}};
  for (const Bad& b : bad) {
    // Old text and a cleared errno make both effects visible: the error must come from this call,
    // and a result that is too long must leave an empty string rather than the old or a cut path.
    strcpy(buffer, "stale");
    errno = 0;
    EXPECT_FALSE(retail_save_directory_from_root(b.root, b.buffer, b.size));
    EXPECT_EQ(errno, b.error);
    if (b.error == ENAMETOOLONG) {
      EXPECT_STREQ(buffer, "");
    }
  }
  // One byte more than the failing row: 31 characters and the NUL fit exactly.
  EXPECT_TRUE(retail_save_directory_from_root("/r", buffer, 32));
}

// Pins the difference between nothing found and failure. An empty or absent folder gives 0 and
// slot 0 as the next autosave, while bad arguments or a path that can't be listed give -1 or
// false.
TEST_F(GameSaveCatalogFiles, EmptyAndMissingFolders) {
  SaveCandidate c{}, list[kAutosaveSlots];
  EXPECT_EQ(save_catalog_latest(d().c_str(), &c), 0);
  EXPECT_EQ(save_catalog_autosaves(d().c_str(), list), 0);
  EXPECT_EQ(next_of(d()), "autosave0.save");
  const std::string missing = d() + "/nothing";
  EXPECT_EQ(save_catalog_latest(missing.c_str(), &c), 0);
  EXPECT_EQ(save_catalog_autosaves(missing.c_str(), list), 0);
  EXPECT_EQ(next_of(missing), "autosave0.save");

  errno = 0;
  EXPECT_EQ(save_catalog_latest("", &c), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(save_catalog_latest(d().c_str(), nullptr), -1);
  EXPECT_EQ(save_catalog_autosaves(nullptr, list), -1);
  char leaf[kLeafBytes];
  EXPECT_FALSE(save_catalog_next_autosave(d().c_str(), nullptr));
  EXPECT_FALSE(save_catalog_next_autosave(nullptr, leaf));

  // A plain file where the folder should be: the listing fails.
  file("plain", 100);
  const std::string plain = d() + "/plain";
  EXPECT_EQ(save_catalog_latest(plain.c_str(), &c), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_FALSE(save_catalog_next_autosave(plain.c_str(), leaf));
}

TEST_F(GameSaveCatalogFiles, LatestAndOrder) {
  file("saveslot3.save", 1000);
  file("autosave1.save", 1000, 5);  // newer by 5 ns
  file("saveslot7.save", 900);
  file("saveslot10.save", 5000);    // not a save
  file("Autosave0.save", 5000);
  file("autosave0.save.bak", 5000);
  file("autosave5.save", 5000);
  // The folder and the link are made now, so their own times are far later than the 1000 seconds
  // of the real saves. Counting either by that time would make it the latest.
  fs::create_directory(dir / "autosave2.save");  // a folder with a save's name
  fs::create_symlink(dir / "saveslot3.save", dir / "saveslot4.save");
  SaveCandidate c{};
  ASSERT_EQ(save_catalog_latest(d().c_str(), &c), 1);
  EXPECT_STREQ(c.leaf, "autosave1.save");
  // The seconds are scaled to nanoseconds in 64 bits and the extra 5 is added, giving
  // 1000000000005.
  EXPECT_EQ(c.modified_ns, 1000 * 1000000000LL + 5);

  // Equal times: the greater name wins.
  file("saveslot9.save", 1000, 5);
  // saveslot9.save now ties with autosave1.save at 1000 s and 5 ns, and 's' sorts after 'a'.
  ASSERT_EQ(save_catalog_latest(d().c_str(), &c), 1);
  EXPECT_STREQ(c.leaf, "saveslot9.save");

  SaveCandidate list[kAutosaveSlots];
  file("autosave3.save", 2000);
  file("autosave4.save", 1000, 5);
  // Slots 1, 3 and 4 count. The folder named autosave2.save, the capitalised name, the .bak file
  // and slot 5 stay out of the list.
  ASSERT_EQ(save_catalog_autosaves(d().c_str(), list), 3);
  EXPECT_STREQ(list[0].leaf, "autosave3.save");
  EXPECT_STREQ(list[1].leaf, "autosave4.save");  // ties: greater name first
  EXPECT_STREQ(list[2].leaf, "autosave1.save");
}

TEST_F(GameSaveCatalogFiles, NextSlot) {
  file("autosave0.save", 100);
  file("autosave2.save", 50);
  // A free slot goes before the oldest file: slot 1 is taken although slot 2, at 50, is older than
  // slot 0. Slots 3 and 4 are free too, so the lowest number wins.
  EXPECT_EQ(next_of(d()), "autosave1.save");

  file("autosave1.save", 300);
  file("autosave3.save", 400);
  file("autosave4.save", 500);
  EXPECT_EQ(next_of(d()), "autosave2.save");  // every slot used: the oldest
  file("autosave3.save", 10);
  file("autosave1.save", 10);
  EXPECT_EQ(next_of(d()), "autosave1.save");  // shared oldest time: the smaller name
}

TEST_F(GameSaveCatalogFiles, OverlongPath) {
  // The test folder has 20 characters and each step adds 11, so the loop stops at 251. The leaf
  // and its slash add 15, which makes 266.
  std::string deep = d();
  while (deep.size() < 250) deep += "/abcdefghij";
  fs::create_directories(deep);
  std::ofstream(deep + "/saveslot1.save") << "x";
  SaveCandidate c{};
  errno = 0;
  // The system accepted this path when the file was created, so the limit is the catalogue's own.
  // It reports failure instead of skipping the file and answering that there are no saves.
  EXPECT_EQ(save_catalog_latest(deep.c_str(), &c), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(GameSaveCatalog, HeaderFromPayload) {
  // A name may have 33 characters, and 34 are refused, not cut. The strings are locals because the
  // table keeps a pointer into n33.
  const std::string n33(33, 'N'), n34(34, 'N');
  struct Case {
    std::string text;  // the payload's start; the rest is filled with 'z'
    const char* name;  // the header's name, null when it fails
  } cases[] = {
      {"\n[SAVEGAMEBEGIN: Kestrum Gate]", "Kestrum Gate"},
      {"\n[SAVEGAMEBEGIN: " + n33 + "]", n33.c_str()},
      {"\n[SAVEGAMEBEGIN: " + n34 + "]", nullptr},
      {"\n[SAVEGAMEBEGIN: tab\there]", nullptr},
      {std::string("\n[SAVEGAMEBEGIN: ends at nul\0", 29), "ends at nul"},
      {"\n[SAVEGAMEBEGIN: ]", nullptr},
      {"[SAVEGAMEBEGIN: no line feed]", nullptr},
      {"\n[SAVEGAMEBEGIN:no space]", nullptr},
      {"\n[SAVEGAMEBEGIN: caf\xc3\xa9]", nullptr},
  };
  for (const Case& c : cases) {
    // The 'z' filling holds neither a bracket nor a NUL, so a name can end only where the case's
    // own text ends it. The longest text, 17 + 34 + 1 = 52 bytes, fits in the 64.
    std::vector<uint8_t> payload(64, 'z');
    memcpy(payload.data(), c.text.data(), c.text.size());
    uint8_t header[kHeaderBytes];
    // Filling with 0xEE first proves that the function itself writes the zeros after the name, up
    // to the end of the header.
    memset(header, 0xEE, sizeof header);
    bool ok = autosave_header_from_payload(payload.data(), payload.size(), header);
    ASSERT_EQ(ok, c.name != nullptr) << c.text;
    if (!ok) continue;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(header)), c.name);
    for (size_t i = strlen(c.name); i < kHeaderBytes; ++i) ASSERT_EQ(header[i], 0) << i;
  }
  // 51 bytes is the marker's 17, the longest name's 33 and one terminator. A shorter payload is
  // refused even when its name, like "A" here, would have fitted.
  std::vector<uint8_t> p = payload_named("A", 51);
  uint8_t header[kHeaderBytes];
  EXPECT_TRUE(autosave_header_from_payload(p.data(), 51, header));
  EXPECT_FALSE(autosave_header_from_payload(p.data(), 50, header));
  EXPECT_FALSE(autosave_header_from_payload(nullptr, 51, header));
  EXPECT_FALSE(autosave_header_from_payload(p.data(), 51, nullptr));
}

TEST_F(GameSaveCatalogFiles, PublishWritesTheLayout) {
  std::vector<uint8_t> payload = payload_named("Kestrum Gate");
  // One byte that differs from the filling, so that the comparison below covers more than a
  // uniform block.
  payload[1000] = 0x01;
  uint8_t header[kHeaderBytes];
  ASSERT_TRUE(autosave_header_from_payload(payload.data(), payload.size(), header));
  ASSERT_TRUE(autosave_storage_publish(d().c_str(), "autosave2.save", header, payload.data(), payload.size(), 0));
  std::string bytes = read("autosave2.save");
  // 128 header bytes, 4 length bytes and 195584 payload bytes.
  ASSERT_EQ(bytes.size(), 195716u);
  EXPECT_EQ(bytes.substr(0, 13), std::string("Kestrum Gate\0", 13));
  // The length is stored with its low byte first: 00 fc 02 00 reads as 0x0002FC00, which is
  // 195584.
  EXPECT_EQ(bytes.substr(128, 4), std::string("\x00\xfc\x02\x00", 4));
  EXPECT_EQ(memcmp(bytes.data() + 132, payload.data(), payload.size()), 0);
  struct stat st;
  ASSERT_EQ(stat((dir / "autosave2.save").c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"autosave2.save"});  // no temporary left
  // Replaces what was there.
  std::vector<uint8_t> small = payload_named("Second", 60);
  ASSERT_TRUE(autosave_storage_publish(d().c_str(), "autosave2.save", header, small.data(), small.size(), 0));
  // The shorter file must not keep a tail of the longer one: 192 bytes remain of 195716.
  EXPECT_EQ(read("autosave2.save").size(), 128u + 4 + 60);
}

TEST_F(GameSaveCatalogFiles, FailedPublishKeepsThePreviousFile) {
  file("autosave0.save", 100, 0, "previous");
  std::vector<uint8_t> payload = payload_named("New");
  uint8_t header[kHeaderBytes];
  ASSERT_TRUE(autosave_header_from_payload(payload.data(), payload.size(), header));
  // The last argument makes the publish fail on purpose, and 0 turns that off. For each of the
  // values 1 to 5 the old file must keep its contents and no temporary may stay behind.
  for (uint32_t fault = 1; fault <= 5; ++fault) {
    errno = 0;
    EXPECT_FALSE(autosave_storage_publish(d().c_str(), "autosave0.save", header, payload.data(), payload.size(), fault));
    EXPECT_EQ(errno, EIO) << fault;
    EXPECT_EQ(read("autosave0.save"), "previous") << fault;
    EXPECT_EQ(names(), std::vector<std::string>{"autosave0.save"}) << fault;
  }
  // The table below stores bare pointers, so the path needs a string that outlives it. d() returns
  // a temporary that would be gone after the initialiser.
  const std::string keep = d();
  // Each row spoils one argument of an otherwise valid call. A length of 1 << 32 is one more than
  // the four-byte length field can hold, and it must be refused before the payload, which is much
  // shorter, is read.
  struct Bad {
    const char* dir;
    const char* name;
    const uint8_t* header;
    const uint8_t* payload;
    uint64_t length;
    uint32_t fault;
  } bad[] = {{"", "autosave0.save", header, payload.data(), 10, 0},
             {keep.c_str(), "", header, payload.data(), 10, 0},
             {keep.c_str(), "autosave0.save", nullptr, payload.data(), 10, 0},
             {keep.c_str(), "autosave0.save", header, payload.data(), 10, 6},
             {keep.c_str(), "autosave0.save", header, payload.data(), 1ull << 32, 0},
             {keep.c_str(), "autosave0.save", header, nullptr, 10, 0}};
  for (const Bad& b : bad) {
    errno = 0;
    EXPECT_FALSE(autosave_storage_publish(b.dir, b.name, b.header, b.payload, b.length, b.fault));
    EXPECT_EQ(errno, EINVAL);
  }
  // A null payload is an error with a length of 10, as in the table's last row, but allowed with a
  // length of 0.
  EXPECT_TRUE(autosave_storage_publish(keep.c_str(), "autosave0.save", header, nullptr, 0, 0));  // empty payload
  std::string deep(300, 'a');
  errno = 0;
  EXPECT_FALSE(autosave_storage_publish(keep.c_str(), deep.c_str(), header, nullptr, 0, 0));
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(GameSaveCatalogFiles, LeftoverTemporaryBlocksOnePublish) {
  std::vector<uint8_t> payload = payload_named("X", 60);
  uint8_t header[kHeaderBytes];
  ASSERT_TRUE(autosave_header_from_payload(payload.data(), payload.size(), header));
  ASSERT_TRUE(autosave_storage_publish(d().c_str(), "autosave0.save", header, payload.data(), 60, 0));  // sweeps
  // Temporaries are named after the process id and a sequence number. Asking for the next number
  // lets the test occupy the very name the next publish will try.
  const std::string leftover =
      ".autosave.tmp." + std::to_string(getpid()) + "." + std::to_string(autosave_storage_next_sequence());
  file(leftover, 10);
  errno = 0;
  EXPECT_FALSE(autosave_storage_publish(d().c_str(), "autosave1.save", header, payload.data(), 60, 0));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(fs::exists(dir / leftover));  // not ours to delete
  // The failed attempt used up its sequence number, so this one tries a new name and gets through
  // while the leftover is still there.
  EXPECT_TRUE(autosave_storage_publish(d().c_str(), "autosave1.save", header, payload.data(), 60, 0));
}

TEST_F(GameSaveCatalogFiles, FirstPublishSweepsDeadTemporaries) {
  pid_t child = fork();
  // _exit skips the exit handlers and the stdio buffers the child inherited, which would otherwise
  // run or print twice.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  // Waiting also reaps the child. Until then its id would still exist, and the sweep could take
  // the owner for a running process.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);  // a process id that no longer runs
  const std::string dead = ".autosave.tmp." + std::to_string(child) + ".3";
  // The parent process runs on during the test, so its temporary counts as in use and must stay.
  const std::string alive = ".autosave.tmp." + std::to_string(getppid()) + ".1";
  // The owner is dead here too, but "3x" is no plain number, so the name isn't a temporary's and
  // the file stays.
  const std::string other = ".autosave.tmp." + std::to_string(child) + ".3x";
  file(dead, 10);
  file(alive, 10);
  file(other, 10);
  // An earlier test in this process may already have used up the one sweep.
  autosave_storage_rearm_sweep_for_tests();
  std::vector<uint8_t> payload = payload_named("X", 60);
  uint8_t header[kHeaderBytes];
  ASSERT_TRUE(autosave_header_from_payload(payload.data(), payload.size(), header));
  ASSERT_TRUE(autosave_storage_publish(d().c_str(), "autosave0.save", header, payload.data(), 60, 0));
  EXPECT_FALSE(fs::exists(dir / dead));
  EXPECT_TRUE(fs::exists(dir / alive));
  EXPECT_TRUE(fs::exists(dir / other));
  // Only the first publish sweeps.
  file(dead, 10);
  ASSERT_TRUE(autosave_storage_publish(d().c_str(), "autosave1.save", header, payload.data(), 60, 0));
  EXPECT_TRUE(fs::exists(dir / dead));
}

TEST_F(GameSaveCatalogFiles, PublishRefreshesTheGuestListing) {
  vd::native::guest_paths_reset_for_tests();
  // The game's case-insensitive open looks the name up in a cached listing of the folder.
  EXPECT_EQ(host_dir_lookup(d().c_str(), "AUTOSAVE3.SAVE", 14), nullptr);
  std::vector<uint8_t> payload = payload_named("X", 60);
  uint8_t header[kHeaderBytes];
  ASSERT_TRUE(autosave_header_from_payload(payload.data(), payload.size(), header));
  ASSERT_TRUE(autosave_storage_publish(d().c_str(), "autosave3.save", header, payload.data(), 60, 0));
  // The upper-case request is answered with the spelling on disk.
  const char* found = host_dir_lookup(d().c_str(), "AUTOSAVE3.SAVE", 14);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found, "autosave3.save");
}

TEST(GameSaveCatalog, NoticeShowsForItsDuration) {
  AutosaveNotice notice;
  const AutosaveNotice& shown = notice;  // the host's callers read the const form
  EXPECT_EQ(notice.duration, 3.0);
  EXPECT_EQ(shown.text(), "");  // nothing before the first autosave
  // A short duration keeps the wait below brief. It is set before saved(), so it applies to that
  // notice.
  notice.duration = 0.2;
  notice.saved();
  EXPECT_EQ(shown.text(), "Autosaved");
  // A new notice takes the place of one that is still showing.
  notice.failed();
  EXPECT_EQ(shown.text(), "Autosave failed");
  // The deadline only stops a notice that never expires from hanging the test. Normally the loop
  // ends soon after the duration has passed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!shown.text().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(shown.text(), "");
  // An expired notice can be shown again, with text of the caller's choice.
  notice.show("Saved elsewhere");
  EXPECT_EQ(shown.text(), "Saved elsewhere");
  // The accessor has to return one shared object, or a notice raised in one place would not be
  // seen in another.
  EXPECT_EQ(&autosave_notice(), &autosave_notice());
}
