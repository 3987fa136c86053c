// KERNEL32 files as the guest sees them: dispositions and their last errors, byte-exact
// transfers, sizes and positions, attributes and directories, full path names, searches
// with wildcards and WIN32_FIND_DATAA, file views and their write-back, the standard handles.
#include "win32/kernel32/kernel32_files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "win32/kernel32/kernel32_test_support.h"
#include "win32/paths/guest_paths.h"
#include "win32/kernel32/kernel32_handles.h"
#include "tarsel/log.h"

using namespace vd::native;
using k32test::GuestCall;

namespace {

// The disposition numbers CreateFileA takes. They run from 1 to 5 without a gap, and the
// disposition test also passes 0 and 6, the values just outside.
inline constexpr uint32_t kCreateNew = 1, kCreateAlways = 2, kOpenExisting = 3, kOpenAlways = 4,
                          kTruncateExisting = 5;
inline constexpr uint32_t kRead = 0x80000000u, kWrite = 0x40000000u;
// One value with several meanings in these tests: a failed open or search, a failed attribute
// query, and a failed SetFilePointer.
inline constexpr uint32_t kInvalid = 0xFFFFFFFFu;

// The host directory that plays the installation, chosen by the first SetUp. The "outside" and
// "save" directories are its siblings.
std::string g_install;

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the caller goes on. An existing file is truncated first.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Yields an empty string for a file that cannot be opened as well as for an empty one; exists()
// tells the two apart.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Gives each test a small installation on the host's disk and lets it call the KERNEL32 imports on
// it with guest path names. The tests compare three views of one operation: eax, g_last_error, and
// what the host file system holds afterwards. The temporary root is made once per process, while
// the installation below it is rebuilt and the handle, file and path state reset before every
// test. Names are often passed in another case than on disk, so the lookup that ignores case is
// exercised throughout.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::once_flag once;
    std::call_once(once, [] {
      std::string root = fixture::make_temp_dir("vd-k32files");
      ASSERT_FALSE(root.empty());
      g_install = root + "/Game";
      mkdir(g_install.c_str(), 0755);
      // Stands next to the installation so that "..\outside" and the Escape.txt link lead to
      // something real; a refusal there cannot be mistaken for a missing target.
      mkdir((root + "/outside").c_str(), 0755);
      write_file(root + "/outside/secret.txt", "secret");
      // The save directory is set once and is not part of the tree rebuilt below, so what a test
      // leaves there is still present for the next one.
      setenv("VD_SAVE_DIR", (root + "/save").c_str(), 1);
    });
    setenv("GAME_PC_DIR", g_install.c_str(), 1);
    // A value inherited from the surrounding environment must not influence where the files are
    // looked up.
    unsetenv("VD_ASSETS");
    // A fresh tree per test.
    std::string cmd = "rm -rf '" + g_install + "' && mkdir -p '" + g_install + "/Data/SUB'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    write_file(g_install + "/Data/SUB/File.TXT", "hello");
    write_file(g_install + "/Data/SUB/Second.txt", "twelve bytes");
    write_file(g_install + "/Data/SUB/third.bin", "3");
    // The link's name matches *.txt but its target lies outside the installation. The attribute
    // and search tests rely on it being treated as absent.
    symlink((g_install + "/../outside").c_str(), (g_install + "/Data/SUB/Escape.txt").c_str());
    // The resets follow the rebuilding of the tree, so no handle or directory listing that
    // describes the deleted one survives into the test.
    k32_handles_reset_for_tests();
    kernel32_files_reset_for_tests();
    guest_paths_reset_for_tests();
  }

  // Passes no sharing, security or template and FILE_ATTRIBUTE_NORMAL (0x80). Seven arguments and
  // the return address make the 32 bytes popped.
  uint32_t open(const std::string& name, uint32_t access, uint32_t disposition) {
    g.call(imp_KERNEL32_CreateFileA, {g.str(name), access, 0, 0, disposition, 0x80, 0});
    EXPECT_EQ(g.esp_delta(), 32u);
    return g.eax();
  }
  // Closes a guest handle. Inside the fixture this name hides the host's close(), which is why a
  // host descriptor is closed with ::close.
  void close(uint32_t h) { g.call(imp_KERNEL32_CloseHandle, {h}); }

  GuestCall g;
};

TEST_F(Files, AFullHandleTableFailsOpensSearchesAndMappingsWithoutTouchingTheDisk) {
  // Opened before the table fills up, because the CreateFileMappingA row needs a valid file handle
  // to get as far as asking for a record.
  uint32_t file = open("DATA\\sub\\File.TXT", kRead, kOpenExisting);
  ASSERT_NE(file, kInvalid);
  // Takes records until the allocator answers 0, which leaves no room for the calls below.
  while (k32_handle_alloc(kHandleEvent) != 0) {
  }
  std::string made = g_install + "/Data/SUB/made.dat";
  uint32_t data = g.alloc(320);
  struct Case {
    const char* what;
    std::function<uint32_t()> call;
    // The value differs by function: CreateFileMappingA fails with 0, the others with
    // INVALID_HANDLE_VALUE.
    uint32_t failure;
  } const cases[] = {
      {"CreateFileA of an existing file", [&] { return open("DATA\\sub\\File.TXT", kRead, kOpenExisting); }, kInvalid},
      {"CreateFileA that would create", [&] { return open("DATA\\sub\\made.dat", kRead | kWrite, kCreateAlways); },
       kInvalid},
      {"FindFirstFileA",
       [&] {
         g.call(imp_KERNEL32_FindFirstFileA, {g.str("DATA\\sub\\*.txt"), data});
         return g.eax();
       },
       kInvalid},
      {"CreateFileMappingA",
       [&] {
         g.call(imp_KERNEL32_CreateFileMappingA, {file, 0, 0x02, 0, 0, 0});
         return g.eax();
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each row, so the error checked afterwards was set by this call and is not left
    // over from the previous one.
    g_last_error = 0;
    EXPECT_EQ(c.call(), c.failure);
    EXPECT_EQ(g_last_error, kErrorTooManyOpenFiles);
  }
  EXPECT_FALSE(exists(made)) << "nothing was created for a handle that could not be given";
  close(file);
  // Events hold the rest of the table, so the record just closed is the one that can be given out,
  // and the handle value repeats.
  uint32_t again = open("DATA\\sub\\File.TXT", kRead, kOpenExisting);
  EXPECT_EQ(again, file) << "the freed record serves the next open";
}

TEST_F(Files, DispositionsCreateOpenAndTruncate) {
  struct Case {
    uint32_t disposition;
    bool existed;
    bool opens;
    uint32_t last_error;  // after a failure
    const char* content_after;  // nullptr: the file does not exist afterwards
  } const cases[] = {
      {kCreateNew, false, true, 0, ""},
      {kCreateNew, true, false, 2, "old"},
      {kCreateAlways, true, true, 0, ""},
      {kCreateAlways, false, true, 0, ""},
      {kOpenExisting, true, true, 0, "old"},
      {kOpenExisting, false, false, 2, nullptr},
      {kOpenAlways, false, true, 0, ""},
      {kOpenAlways, true, true, 0, "old"},
      {kTruncateExisting, true, true, 0, ""},
      {kTruncateExisting, false, false, 2, nullptr},
      {0, false, false, 87, nullptr},
      {6, false, false, 87, nullptr},
  };
  // Rows are told apart by what happens to the content "old": CREATE_ALWAYS and TRUNCATE_EXISTING
  // leave an empty file, OPEN_EXISTING and OPEN_ALWAYS keep the text. An unknown disposition fails
  // with ERROR_INVALID_PARAMETER (87) and must create nothing.
  std::string host = g_install + "/Data/SUB/made.dat";
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << (c.existed ? " existing" : " missing"));
    // Each row starts from a known state, whatever the row before it left on disk.
    unlink(host.c_str());
    if (c.existed) write_file(host, "old");
    g_last_error = 0;
    uint32_t h = open("DATA\\sub\\made.dat", kRead | kWrite, c.disposition);
    if (c.opens) {
      // File handles are small numbers in the range 1 to 256, so 0 and INVALID_HANDLE_VALUE stay
      // free to mean failure.
      EXPECT_GE(h, 1u);
      EXPECT_LE(h, 256u);
      EXPECT_EQ(g_last_error, 0u);
      close(h);
    } else {
      EXPECT_EQ(h, kInvalid);
      EXPECT_EQ(g_last_error, c.last_error);
    }
    if (c.content_after) EXPECT_EQ(slurp(host), c.content_after);
    else EXPECT_FALSE(exists(host));
  }
}

TEST_F(Files, FailedOpensAreLoggedTwelveTimes) {
  k32test::LogCapture log;
  // Thirteen failures are one more than the log reports, so the last one shows that the limit
  // holds. The notice about silence appears once.
  for (int i = 0; i < 13; ++i) EXPECT_EQ(open("missing.txt", kRead, kOpenExisting), kInvalid);
  EXPECT_EQ(log.count("CreateFileA(\"missing.txt\", disposition 3) FAILED"), 12);
  EXPECT_EQ(log.count("(further ones are silent)"), 1);
}

// What is not a regular file or a directory is refused with ERROR_ACCESS_DENIED and one warn
// line naming it, in the installation and on the save drive: a FIFO without a writer (which
// would block the run for ever), a character device like /dev/zero (which never ends), a
// socket. A link to /dev/zero leaves the installation and is refused as every such link is.
TEST_F(Files, WhatIsNotAFileIsRefused) {
  const std::string save = getenv("VD_SAVE_DIR");
  // The result is ignored because an earlier test may already have made the directory.
  mkdir(save.c_str(), 0755);
  ASSERT_EQ(mkfifo((g_install + "/Data/pipe.dat").c_str(), 0600), 0);
  // mkfifo fails on a name that exists, and the save directory outlives the per-test rebuild, so a
  // leftover has to go first.
  unlink((save + "/pipe.sav").c_str());
  ASSERT_EQ(mkfifo((save + "/pipe.sav").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", (g_install + "/Data/zero.lnk").c_str()), 0);
  // A device node can be made only with the privilege for it; without, its rows are skipped.
  const bool device = mknod((g_install + "/Data/zero.dat").c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0;
  // Binding a local socket to a path creates the socket node that the sock.dat row opens; the
  // descriptor stays open until the rows are done.
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = g_install + "/Data/sock.dat";
  // sun_path is a fixed array. The strict comparison leaves room for the terminating NUL, which
  // the copy below includes.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The host member is the path the warning must quote, in the spelling found on disk and not the
  // one the guest used. The zero.lnk row fails with 2, like a missing file, and has no such
  // warning; the directory and the plain file show that ordinary opens still succeed.
  struct Case {
    const char* name;
    uint32_t access, disposition;
    uint32_t last_error;  // 0: opened
    const char* refused;  // what the warn line says it is
    std::string host;
    bool needs_device;
  } const cases[] = {
      {"data\\PIPE.DAT", kRead, kOpenExisting, 5, "a FIFO", g_install + "/Data/pipe.dat", false},
      {"data\\pipe.dat", kWrite, kCreateAlways, 5, "a FIFO", g_install + "/Data/pipe.dat", false},
      {"data\\pipe.dat", kRead | kWrite, kOpenAlways, 5, "a FIFO", g_install + "/Data/pipe.dat", false},
      {"S:\\PIPE.SAV", kRead, kOpenExisting, 5, "a FIFO", save + "/pipe.sav", false},
      {"S:\\pipe.sav", kWrite, kTruncateExisting, 5, "a FIFO", save + "/pipe.sav", false},
      {"data\\zero.dat", kRead, kOpenExisting, 5, "a character device", g_install + "/Data/zero.dat", true},
      {"data\\zero.dat", kRead | kWrite, kCreateAlways, 5, "a character device", g_install + "/Data/zero.dat", true},
      {"data\\sock.dat", kRead, kOpenExisting, 5, "a socket", g_install + "/Data/sock.dat", false},
      {"data\\zero.lnk", kRead, kOpenExisting, 2, nullptr, "", false},
      {"data\\sub", kRead, kOpenExisting, 0, nullptr, "", false},
      {"data\\sub\\file.txt", kRead, kOpenExisting, 0, nullptr, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " disposition " << c.disposition);
    // Without the device node the lookup would report a missing file, which is another outcome
    // than the one the row expects.
    if (c.needs_device && !device) continue;
    k32test::LogCapture log;
    g_last_error = 0;
    uint32_t h = open(c.name, c.access, c.disposition);
    EXPECT_EQ(g_last_error, c.last_error);
    if (c.last_error == 0) {
      EXPECT_NE(h, kInvalid);
      close(h);
    } else {
      EXPECT_EQ(h, kInvalid);
    }
    if (!c.refused) {
      EXPECT_FALSE(log.has("not a file")) << log.text();
      continue;
    }
    std::string line = std::string("kernel32: CreateFileA(\"") + c.name + "\"): \"" + c.host + "\" is " + c.refused +
                       ", not a file; refused (ERROR_ACCESS_DENIED)";
    EXPECT_EQ(log.count(line), 1) << log.text();
    // The refusal is the whole output: no general "FAILED" line may accompany it.
    EXPECT_EQ(log.lines().size(), 1u) << log.text();
  }
  if (!device) std::printf("note: no device node could be made here; its rows were skipped\n");
  struct stat st {};
  // Checks the node on the host too: after a refused CREATE_ALWAYS it must still be a character
  // device and not a new regular file.
  if (device) {
    ASSERT_EQ(stat((g_install + "/Data/zero.dat").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "CREATE_ALWAYS did not replace the device";
  }
  ::close(listener);
  unlink((save + "/pipe.sav").c_str());
}

TEST_F(Files, TransfersAreByteExact) {
  uint32_t h = open("data\\sub\\bytes.bin", kWrite, kCreateAlways);
  ASSERT_NE(h, kInvalid);
  // Seven characters and the literal's NUL make the 8 bytes. CR LF, a lone LF, 0x1A and NUL are
  // the ones a text-mode or string-based transfer would alter or stop at.
  const char bytes[] = "a\r\nb\x1a\nc";
  uint32_t buf = g.alloc(16);
  memcpy(g_guest_memory_base + buf, bytes, 8);
  uint32_t count = g.alloc(4);
  g.call(imp_KERNEL32_WriteFile, {h, buf, 8, count, 0});
  EXPECT_EQ(g.eax(), 1u);
  EXPECT_EQ(g.esp_delta(), 24u);
  EXPECT_EQ(GuestCall::get32(count), 8u);
  close(h);
  EXPECT_EQ(slurp(g_install + "/Data/SUB/bytes.bin"), std::string(bytes, 8));

  h = open("data\\sub\\BYTES.BIN", kRead, kOpenExisting);
  uint32_t in = g.alloc(16);
  // Asks for 16 bytes of an 8-byte file: a short read succeeds and the count tells how much
  // arrived.
  g.call(imp_KERNEL32_ReadFile, {h, in, 16, count, 0});
  EXPECT_EQ(g.eax(), 1u);
  EXPECT_EQ(GuestCall::get32(count), 8u);
  EXPECT_EQ(memcmp(g_guest_memory_base + in, bytes, 8), 0);
  // At the end of the file: success with nothing read.
  g.call(imp_KERNEL32_ReadFile, {h, in, 16, count, 0});
  EXPECT_EQ(g.eax(), 1u);
  EXPECT_EQ(GuestCall::get32(count), 0u);
  // A buffer the guest does not have: an error, nothing read, and the error Windows gives.
  g_last_error = 0;
  g.call(imp_KERNEL32_ReadFile, {h, 0x7FFF0000u, 16, count, 0});
  EXPECT_EQ(g.eax(), 0u);
  EXPECT_EQ(GuestCall::get32(count), 0u);
  EXPECT_EQ(g_last_error, 998u) << "ERROR_NOACCESS";
  close(h);
  // OPEN_EXISTING keeps the file as it is, so the failing write is tried on a file that has
  // content.
  h = open("data\\sub\\bytes.bin", kWrite, kOpenExisting);
  g_last_error = 0;
  g.call(imp_KERNEL32_WriteFile, {h, 0x7FFF0000u, 16, count, 0});
  EXPECT_EQ(g.eax(), 0u);
  EXPECT_EQ(GuestCall::get32(count), 0u);
  EXPECT_EQ(g_last_error, 998u) << "ERROR_NOACCESS";
  close(h);
}

TEST_F(Files, SizesAndPositions) {
  uint32_t h = open("data\\sub\\second.txt", kRead | kWrite, kOpenExisting);
  uint32_t high = g.alloc(4);
  // GetFileSize must store the upper half even when it is 0, and the marker shows that it did.
  GuestCall::put32(high, 0xAAAAAAAA);
  g.call(imp_KERNEL32_GetFileSize, {h, high});
  EXPECT_EQ(g.eax(), 12u);
  EXPECT_EQ(GuestCall::get32(high), 0u);
  EXPECT_EQ(g.esp_delta(), 12u);
  struct Case {
    int32_t distance;
    uint32_t method;
    uint32_t position;
  } const cases[] = {{5, 0, 5}, {2, 1, 7}, {-3, 2, 9}, {4, 7, 4}, {-1, 1, 3}};
  // The rows build on each other's position in the 12-byte file: 5 from the start, +2 gives 7, 3
  // back from the end gives 9. Method 7 is counted from the start, giving 4, and -1 from there
  // gives 3.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    g.call(imp_KERNEL32_SetFilePointer, {h, static_cast<uint32_t>(c.distance), 0, c.method});
    EXPECT_EQ(g.eax(), c.position);
    EXPECT_EQ(g.esp_delta(), 20u);
  }
  g_last_error = 0;
  // A target before the start of the file is refused with last error 5 and the all-ones result.
  g.call(imp_KERNEL32_SetFilePointer, {h, static_cast<uint32_t>(-100), 0, 0});
  EXPECT_EQ(g.eax(), kInvalid);
  EXPECT_EQ(g_last_error, 5u);
  // SetEndOfFile cuts at the current position, so moving to 6 first turns "twelve bytes" into
  // "twelve".
  g.call(imp_KERNEL32_SetFilePointer, {h, 6, 0, 0});
  g.call(imp_KERNEL32_SetEndOfFile, {h});
  EXPECT_EQ(g.eax(), 1u);
  EXPECT_EQ(slurp(g_install + "/Data/SUB/Second.txt"), "twelve");
  // A file past 4 GiB (sparse): the high part is the size's upper word.
  g.call(imp_KERNEL32_SetFilePointer, {h, 1, high, 0});
  GuestCall::put32(high, 1);
  // High word 1 and low word 0x10 form the offset 0x100000010. The low half comes back in eax and
  // the high half through the pointer.
  g.call(imp_KERNEL32_SetFilePointer, {h, 0x10, high, 0});
  EXPECT_EQ(g.eax(), 0x10u);
  EXPECT_EQ(GuestCall::get32(high), 1u);
  g.call(imp_KERNEL32_SetEndOfFile, {h});
  EXPECT_EQ(g.eax(), 1u);
  g.call(imp_KERNEL32_GetFileSize, {h, high});
  EXPECT_EQ(g.eax(), 0x10u);
  EXPECT_EQ(GuestCall::get32(high), 1u);
  g.call(imp_KERNEL32_FlushFileBuffers, {h});
  EXPECT_EQ(g.eax(), 1u);
  // 1 is FILE_TYPE_DISK.
  g.call(imp_KERNEL32_GetFileType, {h});
  EXPECT_EQ(g.eax(), 1u);
  close(h);
}

TEST_F(Files, AttributesDeletionAndDirectories) {
  struct Attr {
    const char* name;
    uint32_t answer;
  } const attrs[] = {{"data", 0x10}, {"DATA\\SUB\\file.txt", 0x80}, {"data\\sub\\nope", kInvalid},
                     {"data\\sub\\escape.txt", kInvalid}};
  // 0x10 marks a directory and 0x80 a plain file. The link that leaves the installation gets the
  // same answer as a name that does not exist.
  for (const Attr& a : attrs) {
    SCOPED_TRACE(a.name);
    g_last_error = 0;
    g.call(imp_KERNEL32_GetFileAttributesA, {g.str(a.name)});
    EXPECT_EQ(g.eax(), a.answer);
    EXPECT_EQ(g.esp_delta(), 8u);
    EXPECT_EQ(g_last_error, a.answer == kInvalid ? 2u : 0u);
  }
  g.call(imp_KERNEL32_CreateDirectoryA, {g.str("Data\\NewDir"), 0});
  EXPECT_EQ(g.eax(), 1u);
  EXPECT_EQ(g.esp_delta(), 12u);
  EXPECT_TRUE(exists(g_install + "/Data/NewDir"));
  // The parent's listing was dropped: the new directory is found in another case.
  g.call(imp_KERNEL32_GetFileAttributesA, {g.str("data\\newdir")});
  EXPECT_EQ(g.eax(), 0x10u);
  // The existing directory is recognised in another case as well, giving ERROR_ALREADY_EXISTS
  // (183). A missing parent gives ERROR_PATH_NOT_FOUND (3) instead.
  g.call(imp_KERNEL32_CreateDirectoryA, {g.str("data\\newdir"), 0});
  EXPECT_EQ(g.eax(), 0u);
  EXPECT_EQ(g_last_error, 183u);
  g.call(imp_KERNEL32_CreateDirectoryA, {g.str("data\\missing\\child"), 0});
  EXPECT_EQ(g_last_error, 3u);
  g.call(imp_KERNEL32_RemoveDirectoryA, {g.str("DATA\\NEWDIR")});
  EXPECT_EQ(g.eax(), 1u);
  EXPECT_FALSE(exists(g_install + "/Data/NewDir"));

  g.call(imp_KERNEL32_DeleteFileA, {g.str("data\\sub\\THIRD.BIN")});
  EXPECT_EQ(g.eax(), 1u);
  EXPECT_FALSE(exists(g_install + "/Data/SUB/third.bin"));
  // The second deletion must not find the name through a listing remembered from before the first.
  g.call(imp_KERNEL32_DeleteFileA, {g.str("data\\sub\\third.bin")});
  EXPECT_EQ(g.eax(), 0u);
  EXPECT_EQ(g_last_error, 2u);
  // An escape through '..' deletes nothing outside.
  g.call(imp_KERNEL32_DeleteFileA, {g.str("..\\outside\\secret.txt")});
  EXPECT_EQ(g.eax(), 0u);
  EXPECT_TRUE(exists(g_install + "/../outside/secret.txt"));
}

TEST_F(Files, FullPathNames) {
  struct Case {
    const char* name;
    uint32_t size;
    uint32_t answer;
    const char* text;  // nullptr: nothing written
    int file_part;     // offset of the file part in the answer
  } const cases[] = {
      {"data\\a.txt", 64, 13, "C:\\data\\a.txt", 8},
      {"\\data\\a.txt", 64, 13, "C:\\data\\a.txt", 8},
      {"D:x", 64, 3, "D:x", 0},
      {"", 64, 3, "C:\\", 3},
      {"data\\a.txt", 4, 14, nullptr, 0},   // the name's length + 4
      {"data\\a.txt", 13, 14, nullptr, 0},  // no room for the NUL
  };
  // On success the answer is the length without the NUL: "C:\" plus the 10 characters of
  // "data\a.txt" is 13. When the buffer is too small it is the space needed with the NUL, 14, so a
  // size of 13 still fails. The empty name yields the root, with the file part pointing at the
  // NUL.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t buf = g.str("untouched");
    uint32_t part = g.alloc(4);
    g.call(imp_KERNEL32_GetFullPathNameA, {g.str(c.name), c.size, buf, part});
    EXPECT_EQ(g.eax(), c.answer);
    EXPECT_EQ(g.esp_delta(), 20u);
    if (c.text) {
      EXPECT_EQ(GuestCall::text(buf), c.text);
      // The file part is a guest address inside the caller's buffer, here 8 bytes in, just after
      // "C:\data\".
      EXPECT_EQ(GuestCall::get32(part), buf + c.file_part);
    } else {
      EXPECT_EQ(GuestCall::text(buf), "untouched");
    }
  }
  g_last_error = 0;
  g.call(imp_KERNEL32_GetFullPathNameA, {0, 64, g.alloc(64), 0});
  EXPECT_EQ(g.eax(), 0u);
  EXPECT_EQ(g_last_error, 87u);
  // Room for three 64-bit values, of which two are requested; the third pointer is 0 and is
  // accepted.
  uint32_t sizes = g.alloc(24);
  g.call(imp_KERNEL32_GetDiskFreeSpaceExA, {0, sizes, sizes + 8, 0});
  EXPECT_EQ(g.eax(), 1u);
  // The low word of the first value, 1 GiB; sizes + 12 below is the high word of the second.
  EXPECT_EQ(GuestCall::get32(sizes), 0x40000000u);
  EXPECT_EQ(GuestCall::get32(sizes + 12), 0u);
}

// The pattern must cover the whole name, so "a*b" does not match "aXbY". A '?' stands for exactly
// one character, while '*' may stand for none. As on Windows, "*.*" also matches names without a
// dot, and so does "a*.*" for "ab".
TEST(WinMatch, WildcardsIgnoreCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } const cases[] = {
      {"*.*", "anything", true}, {"*", "", true},          {"a*b", "aXYb", true},    {"a*b", "ab", true},
      {"a*b", "aXbY", false},    {"?.txt", "1.TXT", true}, {"?.txt", "12.txt", false}, {"*.txt", "File.TXT", true},
      {"*.txt", "File.bin", false}, {"a*.*", "ab", true},  {"FILE.TXT", "file.txt", true}, {"f?le", "fle", false},
      {"*b*", "abc", true},      {"a**", "a", true},       {"", "", true},           {"", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pattern << " vs " << c.name);
    EXPECT_EQ(win_match(c.pattern, c.name), c.match);
  }
}

TEST_F(Files, SearchesFillFindData) {
  uint32_t data = g.alloc(320);
  g.call(imp_KERNEL32_FindFirstFileA, {g.str("DATA\\sub\\*.txt"), data});
  EXPECT_EQ(g.esp_delta(), 12u);
  uint32_t h = g.eax();
  ASSERT_NE(h, kInvalid);
  std::vector<std::string> names;
  do {
    // Offsets in WIN32_FIND_DATAA: attributes at 0, last write time at 20 and 24, size at 28
    // (high) and 32 (low), the name at 44 and the short name at 304.
    std::string name = GuestCall::text(data + 44);
    names.push_back(name);
    EXPECT_EQ(GuestCall::get32(data), 0x80u) << name;
    EXPECT_EQ(GuestCall::get32(data + 28), 0u);
    EXPECT_EQ(GuestCall::get32(data + 32), name == "File.TXT" ? 5u : 12u);
    uint64_t write_time = GuestCall::get32(data + 20) | (uint64_t(GuestCall::get32(data + 24)) << 32);
    // A FILETIME counts 100 ns steps from 1601, and this constant is 1 January 1970 on that scale.
    // A Unix time passed on without conversion would fall far below it.
    EXPECT_GT(write_time, 116444736000000000ull);
    // The short name is left empty.
    EXPECT_EQ(GuestCall::get8(data + 304), 0u);
    g.call(imp_KERNEL32_FindNextFileA, {h, data});
  } while (g.eax() == 1);
  // ERROR_NO_MORE_FILES (18) is how the guest tells the normal end of a search from a failure.
  EXPECT_EQ(g_last_error, 18u);
  // The file system promises no order for its entries, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  // Escape.txt links outside the installation and is not listed.
  EXPECT_EQ(names, (std::vector<std::string>{"File.TXT", "Second.txt"}));
  g.call(imp_KERNEL32_FindClose, {h});
  EXPECT_EQ(g.eax(), 1u);
  EXPECT_EQ(g.esp_delta(), 8u);

  // No separator: the installation directory, every entry it lists.
  g.call(imp_KERNEL32_FindFirstFileA, {g.str("*.*"), data});
  h = g.eax();
  ASSERT_NE(h, kInvalid);
  std::vector<std::string> top;
  do {
    top.push_back(GuestCall::text(data + 44));
    g.call(imp_KERNEL32_FindNextFileA, {h, data});
  } while (g.eax() == 1);
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{".", "..", "Data"}));
  g.call(imp_KERNEL32_FindClose, {h});

  struct Miss {
    const char* pattern;
  } const misses[] = {{"data\\sub\\*.xyz"}, {"nowhere\\*.*"}, {"..\\*.*"}};
  // A pattern without a match, a missing directory and a way out of the installation all look the
  // same to the guest: last error 2.
  for (const Miss& m : misses) {
    SCOPED_TRACE(m.pattern);
    g_last_error = 0;
    g.call(imp_KERNEL32_FindFirstFileA, {g.str(m.pattern), data});
    EXPECT_EQ(g.eax(), kInvalid);
    EXPECT_EQ(g_last_error, 2u);
  }
  g.call(imp_KERNEL32_FindFirstFileA, {0, data});
  EXPECT_EQ(g.eax(), kInvalid);
  // Every failed search gave its record back.
  EXPECT_EQ(k32_handle_alloc(kHandleEvent), 1);
}

TEST_F(Files, ViewsCopyTheFileAndWriteBackOnlyWhenWritable) {
  std::string text(9000, '.');
  // The repeating alphabet makes a wrong offset visible, because neighbouring positions hold
  // different letters.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  write_file(g_install + "/Data/SUB/map.bin", text);
  uint32_t file = open("data\\sub\\map.bin", kRead | kWrite, kOpenExisting);
  g.call(imp_KERNEL32_CreateFileMappingA, {file, 0, 0x04, 0, 0, 0});  // PAGE_READWRITE
  EXPECT_EQ(g.esp_delta(), 28u);
  uint32_t mapping = g.eax();
  ASSERT_NE(mapping, 0u);
  g.call(imp_KERNEL32_MapViewOfFile, {mapping, 0x02, 0, 5000, 10});  // FILE_MAP_WRITE
  EXPECT_EQ(g.esp_delta(), 24u);
  uint32_t view = g.eax();
  // The view keeps the file offset's place within a 4096-byte page: 5000 = 4096 + 904, so the
  // address ends in 904 although the mapped offset is not page-aligned.
  EXPECT_EQ(view & 0xFFF, 904u);
  EXPECT_GE(view, kViewArenaLow);
  EXPECT_LT(view, kViewArenaHigh);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_guest_memory_base + view), 10), text.substr(5000, 10));

  // The guest writes into the view: FlushFileBuffers and UnmapViewOfFile carry it to the file.
  memcpy(g_guest_memory_base + view, "XY", 2);
  // The flush takes the file handle, not the view, yet must write out the view's changes while it
  // is still mapped.
  g.call(imp_KERNEL32_FlushFileBuffers, {file});
  EXPECT_EQ(slurp(g_install + "/Data/SUB/map.bin").substr(5000, 2), "XY");
  // Changed after the flush, so this byte can reach the file just through UnmapViewOfFile.
  memcpy(g_guest_memory_base + view + 8, "Z", 1);
  close(mapping);  // the view outlives its mapping handle
  g.call(imp_KERNEL32_UnmapViewOfFile, {view});
  EXPECT_EQ(g.eax(), 1u);
  EXPECT_EQ(g.esp_delta(), 8u);
  std::string after = slurp(g_install + "/Data/SUB/map.bin");
  // The write-back must not extend the file to whole pages: 9000 bytes stay 9000 and do not become
  // 12288.
  EXPECT_EQ(after.size(), text.size());
  std::string expect = text;
  expect.replace(5000, 2, "XY");
  expect[5008] = 'Z';
  EXPECT_EQ(after, expect);

  // A read-only mapping's view is a private copy.
  g.call(imp_KERNEL32_CreateFileMappingA, {file, 0, 0x02, 0, 0, 0});  // PAGE_READONLY
  mapping = g.eax();
  // Offset 0 with length 0 maps from the start to the end of the file.
  g.call(imp_KERNEL32_MapViewOfFile, {mapping, 0x04, 0, 0, 0});
  view = g.eax();
  ASSERT_NE(view, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_guest_memory_base + view), 3), "abc");
  memcpy(g_guest_memory_base + view, "!!!", 3);
  g.call(imp_KERNEL32_UnmapViewOfFile, {view});
  // The guest could write to its copy, but unmapping must not carry the "!!!" into the file.
  EXPECT_EQ(slurp(g_install + "/Data/SUB/map.bin").substr(0, 3), "abc");
  close(mapping);

  g_last_error = 0;
  // A size with high word 1 asks for 4 GiB, which is refused with 0 and ERROR_NOT_ENOUGH_MEMORY
  // (8).
  g.call(imp_KERNEL32_CreateFileMappingA, {file, 0, 0x04, 1, 0, 0});
  EXPECT_EQ(g.eax(), 0u);
  EXPECT_EQ(g_last_error, 8u);
  close(file);
}

TEST_F(Files, ASixtyFifthViewIsMappedButCannotBeUnmapped) {
  write_file(g_install + "/Data/SUB/small.bin", "0123456789");
  uint32_t file = open("data\\sub\\small.bin", kRead, kOpenExisting);
  g.call(imp_KERNEL32_CreateFileMappingA, {file, 0, 0x02, 0, 0, 0});
  uint32_t mapping = g.eax();
  std::vector<uint32_t> views;
  // One more view than kViewMax records are kept for. The extra one is still mapped and readable,
  // but without a record UnmapViewOfFile cannot find it and returns 0.
  for (int i = 0; i < kViewMax + 1; ++i) {
    g.call(imp_KERNEL32_MapViewOfFile, {mapping, 0x04, 0, 0, 0});
    ASSERT_NE(g.eax(), 0u);
    views.push_back(g.eax());
  }
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_guest_memory_base + views.back()), 10), "0123456789");
  g.call(imp_KERNEL32_UnmapViewOfFile, {views.back()});
  EXPECT_EQ(g.eax(), 0u);
  for (int i = 0; i < kViewMax; ++i) {
    g.call(imp_KERNEL32_UnmapViewOfFile, {views[i] + 3});  // any address inside the view
    EXPECT_EQ(g.eax(), 1u);
  }
  // The unrecorded view is still mapped, so the test gives its memory back directly; the 10-byte
  // file takes up one page.
  guest_memory_release(views.back(), 4096);
  close(mapping);
  close(file);
}

TEST_F(Files, StandardHandlesNeverCloseTheHostsDescriptors) {
  // The identifiers are negative numbers: 0xFFFFFFF5 is -11, standard output, and 0xFFFFFFF4 is
  // -12, standard error.
  g.call(imp_KERNEL32_GetStdHandle, {0xFFFFFFF5u});
  EXPECT_EQ(g.esp_delta(), 8u);
  uint32_t out = g.eax();
  ASSERT_NE(out, kInvalid);
  // Asking again must return the same handle and not use up another record.
  g.call(imp_KERNEL32_GetStdHandle, {0xFFFFFFF5u});
  EXPECT_EQ(g.eax(), out);
  g.call(imp_KERNEL32_GetStdHandle, {0xFFFFFFF4u});
  EXPECT_NE(g.eax(), out);
  close(out);
  // Closing the guest's handle must leave the process's own descriptor 1 open; fcntl would return
  // -1 otherwise.
  EXPECT_NE(fcntl(1, F_GETFD), -1);
  g.call(imp_KERNEL32_GetStdHandle, {0xFFFFFFF5u});  // made again after the guest closed it
  EXPECT_NE(g.eax(), kInvalid);
  g.call(imp_KERNEL32_GetStdHandle, {7});
  EXPECT_EQ(g.eax(), kInvalid);
  g.call(imp_KERNEL32_SetStdHandle, {0xFFFFFFF5u, 3});
  EXPECT_EQ(g.eax(), 1u);
  EXPECT_EQ(g.esp_delta(), 12u);
  // SetHandleCount answers with the number it was given.
  g.call(imp_KERNEL32_SetHandleCount, {40});
  EXPECT_EQ(g.eax(), 40u);
}

}  // namespace

namespace {

// Follows one saved file through directory creation, writing, searching and reading on drive S:,
// which lives under VD_SAVE_DIR. The names change case at each step, while the host keeps the
// spelling used at creation, "Saves/Slot1.sav".
TEST_F(Files, TheSaveDriveHoldsWhatTheGuestWrites) {
  g.call(imp_KERNEL32_CreateDirectoryA, {g.str("S:\\Saves"), 0});
  uint32_t h = open("s:\\SAVES\\Slot1.sav", kWrite, kCreateAlways);
  ASSERT_NE(h, kInvalid);
  uint32_t buf = g.str("progress");
  uint32_t count = g.alloc(4);
  // Writes the 8 letters without the string's NUL, so the file and the size in the find data are
  // exactly 8 bytes.
  g.call(imp_KERNEL32_WriteFile, {h, buf, 8, count, 0});
  close(h);
  EXPECT_EQ(slurp(std::string(getenv("VD_SAVE_DIR")) + "/Saves/Slot1.sav"), "progress");
  uint32_t data = g.alloc(320);
  g.call(imp_KERNEL32_FindFirstFileA, {g.str("S:\\saves\\*.SAV"), data});
  ASSERT_NE(g.eax(), kInvalid);
  EXPECT_EQ(GuestCall::text(data + 44), "Slot1.sav");
  EXPECT_EQ(GuestCall::get32(data + 32), 8u);
  // eax still holds the search handle, because the checks in between read guest memory and call no
  // import.
  g.call(imp_KERNEL32_FindClose, {g.eax()});
  h = open("S:\\saves\\slot1.SAV", kRead, kOpenExisting);
  uint32_t in = g.alloc(16);
  g.call(imp_KERNEL32_ReadFile, {h, in, 16, count, 0});
  EXPECT_EQ(GuestCall::get32(count), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_guest_memory_base + in), 8), "progress");
  close(h);
}

}  // namespace
