// Runtime library streams as the guest sees them: slot numbers, text mode (CR LF and
// Ctrl-Z) against binary mode, console lines in the run log, standard streams that the
// guest may close without closing the host's, fprintf writing all of its output, _mkdir.
#include "win32/msvcrt/crt_files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "win32/kernel32/kernel32_test_support.h"
#include "guest/guest_heap.h"
#include "win32/paths/guest_paths.h"
#include "win32/msvcrt/msvcr71.h"
#include "tarsel/log.h"

using namespace vd::native;
using k32test::GuestCall;

namespace {

// Install root shared by the whole fixture. The first SetUp picks it under a temporary directory,
// and each SetUp then empties and rebuilds what lies below it.
std::string g_install;

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A file that can't be opened reads as an empty string, so comparing with "" does not by itself
// prove that the file exists.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class CrtFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::once_flag once;
    // The guest mapping and the temporary root are made once per process, while everything after
    // this block is redone for each test.
    std::call_once(once, [] {
      k32test::map_once_with_heap();
      std::string root = fixture::make_temp_dir("vd-crtfiles");
      ASSERT_FALSE(root.empty());
      g_install = root + "/Game";
      setenv("VD_SAVE_DIR", (root + "/save").c_str(), 1);
    });
    // Both variables are set back for each test because ReadOnlyOpensTakeReplacements sets
    // VD_ASSETS and does not clear it; left in place it could redirect the read-only opens of a
    // later test.
    setenv("GAME_PC_DIR", g_install.c_str(), 1);
    unsetenv("VD_ASSETS");
    std::string cmd = "rm -rf '" + g_install + "' && mkdir -p '" + g_install + "/Data'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    // Both resets follow the rebuild of the tree. The tests count on slots starting again at 1 and
    // on path lookups that remember nothing of the previous test's files.
    crt_files_reset_for_tests();
    guest_paths_reset_for_tests();
    // In this style the death test's child process runs the test again from its start, so the
    // slots opened before an EXPECT_DEATH are opened there too.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    iob = crt_iob_base();
    ASSERT_NE(iob, 0u);
  }
  void TearDown() override { stop_capture(); }

  // The stack check holds for a cdecl import: the return takes 4 bytes off the stack and the
  // arguments stay for the caller to remove.
  uint32_t fopen(const std::string& path, const char* mode) {
    g.call(imp_MSVCR71_fopen, {g.str(path), g.str(mode)});
    EXPECT_EQ(g.esp_delta(), 4u);
    return g.eax();
  }
  uint32_t call(HostImportFn fn, std::initializer_list<uint32_t> args) {
    g.call(fn, args);
    EXPECT_EQ(g.esp_delta(), 4u);
    return g.eax();
  }
  // emplace destroys a capture already running before it starts the new one, so counting begins
  // again from nothing.
  void capture() { log.emplace(); }
  void stop_capture() { log.reset(); }
  // The "[guest] ..." texts logged since capture().
  std::vector<std::string> guest_lines() const {
    // Lines without the marker are left out, and the prefix before it is dropped with it: a line
    // ending in "[guest] abc" gives "abc", 8 being the marker's length. Without a capture the
    // result is empty.
    std::vector<std::string> out;
    if (!log) return out;
    for (const std::string& l : log->lines()) {
      size_t at = l.find("[guest] ");
      if (at != std::string::npos) out.push_back(l.substr(at + 8));
    }
    return out;
  }

  GuestCall g;
  uint32_t iob = 0;
  std::optional<k32test::LogCapture> log;
};

TEST_F(CrtFiles, SlotsAreTakenLowestFirst) {
  write_file(g_install + "/Data/a.txt", "a");
  std::vector<uint32_t> files;
  // Handles count from 1, which leaves 0 free to mean a failed open. The path differs in case from
  // the file on disk, so the lookup has to ignore case as well.
  for (int i = 1; i <= kCrtFileSlots; ++i) {
    files.push_back(fopen("data\\A.TXT", "r"));
    ASSERT_EQ(files.back(), static_cast<uint32_t>(i));
  }
  // Freeing a slot in the middle tells lowest-first from next-in-line: the following open has to
  // return 3. That fills the table again, so one more open stops the run instead of returning
  // null.
  EXPECT_EQ(call(imp_MSVCR71_fclose, {3}), 0u);
  EXPECT_EQ(fopen("DATA\\a.txt", "rb"), 3u);
  EXPECT_DEATH(fopen("data\\a.txt", "r"), "crt: more than 64 files open at once");
  EXPECT_DEATH(call(imp_MSVCR71_fgetc, {65}), "crt: file handle 65 is not open, and it is not a pointer into _iob");
}

TEST_F(CrtFiles, FailedOpensLeaveTheSlotFree) {
  EXPECT_EQ(fopen("data\\missing.txt", "r"), 0u);
  EXPECT_EQ(fopen("..\\escape.txt", "w"), 0u);
  EXPECT_EQ(fopen("data\\x.txt", "q"), 0u);  // not a mode
  // Called directly because the helper takes a string and could not pass a null name.
  g.call(imp_MSVCR71_fopen, {0, g.str("r")});
  EXPECT_EQ(g.eax(), 0u);
  write_file(g_install + "/Data/here.txt", "x");
  // Getting slot 1 proves that none of the four failed opens above kept one.
  EXPECT_EQ(fopen("data\\here.txt", "r"), 1u);
  EXPECT_DEATH(call(imp_MSVCR71_fgetc, {2}), "file handle 2 is not open");
}

// fopen of a FIFO (no writer: the open would block the run), a device or a socket gives
// null, ERROR_ACCESS_DENIED and one warn line; a directory and a file open as before, and
// every mode keeps its meaning.
TEST_F(CrtFiles, WhatIsNotAFileIsRefused) {
  ASSERT_EQ(mkfifo((g_install + "/Data/pipe.dat").c_str(), 0600), 0);
  // Creating a device node usually needs privileges. Where mknod fails, the row that needs the
  // device is skipped rather than failed.
  const bool device = mknod((g_install + "/Data/zero.dat").c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0;
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = g_install + "/Data/sock.dat";
  // sun_path is a fixed array, so a long temporary directory has to fail here, before the memcpy
  // below could run past it.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  // bind is what creates the socket's entry in the directory; nothing ever connects to it.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  write_file(g_install + "/Data/file.txt", "old");
  struct Case {
    const char* name;
    const char* mode;
    const char* refused;   // null: opened
    const char* content;   // the file's after the open, when opened
    bool needs_device;
  } const cases[] = {
      {"data\\pipe.dat", "r", "a FIFO", nullptr, false},
      {"data\\pipe.dat", "w", "a FIFO", nullptr, false},
      {"data\\pipe.dat", "a+b", "a FIFO", nullptr, false},
      {"data\\zero.dat", "rb", "a character device", nullptr, true},
      {"data\\sock.dat", "r", "a socket", nullptr, false},
      {"data", "r", nullptr, nullptr, false},
      {"data\\file.txt", "r", nullptr, "old", false},
      {"data\\file.txt", "a", nullptr, "old", false},
      {"data\\file.txt", "r+b", nullptr, "old", false},
      {"data\\file.txt", "w", nullptr, "", false},
      {"data\\new.txt", "a+", nullptr, "", false},
  };
  // The rows share one tree and their order matters: file.txt must keep "old" through "r", "a" and
  // "r+b" before the "w" row empties it.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " \"" << c.mode << "\"");
    if (c.needs_device && !device) continue;
    capture();
    // Cleared for each row, so that a 5 left by an earlier refusal can't satisfy the check below.
    g_last_error = 0;
    uint32_t f = fopen(c.name, c.mode);
    if (c.refused) {
      EXPECT_EQ(f, 0u);
      EXPECT_EQ(g_last_error, 5u) << "ERROR_ACCESS_DENIED";
      // Skips the five characters of "data\", so "data\pipe.dat" becomes "pipe.dat" under the
      // host's Data directory.
      std::string host = g_install + "/Data/" + std::string(c.name).substr(5);
      std::string line = std::string("crt: fopen(\"") + c.name + "\"): \"" + host + "\" is " + c.refused +
                         ", not a file; refused (ERROR_ACCESS_DENIED)";
      EXPECT_EQ(log->count(line), 1) << log->text();
      EXPECT_EQ(log->lines().size(), 1u) << log->text();
    } else {
      EXPECT_NE(f, 0u);
      if (f) call(imp_MSVCR71_fclose, {f});
      if (c.content) {
        EXPECT_EQ(slurp(g_install + "/Data/" + std::string(c.name).substr(5)), c.content);
      }
    }
    stop_capture();
  }
  ::close(listener);
}

TEST_F(CrtFiles, TextModeTranslatesLineEndsAndStopsAtCtrlZ) {
  struct Case {
    const char* mode;
    const char* written;  // the file's bytes after fputs("a\nb\n") and fputc('\n')
  } const writes[] = {{"w", "a\r\nb\r\n\r\n"}, {"wt", "a\r\nb\r\n\r\n"}, {"wb", "a\nb\n\n"}, {"w+b", "a\nb\n\n"}};
  for (const Case& c : writes) {
    SCOPED_TRACE(c.mode);
    uint32_t f = fopen("data\\out.txt", c.mode);
    ASSERT_NE(f, 0u);
    EXPECT_EQ(call(imp_MSVCR71_fputs, {g.str("a\nb\n"), f}), 0u);
    EXPECT_EQ(call(imp_MSVCR71_fputc, {'\n', f}), static_cast<uint32_t>('\n'));
    EXPECT_EQ(call(imp_MSVCR71_fclose, {f}), 0u);
    EXPECT_EQ(slurp(g_install + "/Data/out.txt"), c.written);
  }

  // The length is given as 13: eight bytes up to and including the Ctrl-Z, then "after". The
  // literal is split because the hex escape would otherwise take in the "af" that follows.
  write_file(g_install + "/Data/in.txt", std::string("x\r\ny\r\r\n\x1a" "after", 13));
  uint32_t f = fopen("data\\in.txt", "r");
  uint32_t buf = g.alloc(64);
  EXPECT_EQ(call(imp_MSVCR71_fgets, {buf, 64, f}), buf);
  EXPECT_EQ(GuestCall::text(buf), "x\n");
  // Only the CR directly before the LF is dropped, so "y\r\r\n" keeps its first CR.
  EXPECT_EQ(call(imp_MSVCR71_fgets, {buf, 64, f}), buf);
  EXPECT_EQ(GuestCall::text(buf), "y\r\n");
  EXPECT_EQ(call(imp_MSVCR71_fgets, {buf, 64, f}), 0u);  // Ctrl-Z: nothing more
  EXPECT_EQ(call(imp_MSVCR71_fgetc, {f}), 0xFFFFFFFFu);
  EXPECT_EQ(call(imp_MSVCR71_ftell, {f}), 7u);             // the raw position of the Ctrl-Z
  // Seeking back also has to lift the end-of-file state, or the fread below would return nothing.
  EXPECT_EQ(call(imp_MSVCR71_fseek, {f, 0, 0}), 0u);
  EXPECT_EQ(call(imp_MSVCR71_fread, {buf, 1, 64, f}), 5u);  // "x\ny\r\n"
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_guest_memory_base + buf), 5), "x\ny\r\n");
  call(imp_MSVCR71_fclose, {f});

  f = fopen("data\\in.txt", "rb");
  EXPECT_EQ(call(imp_MSVCR71_fread, {buf, 1, 64, f}), 13u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_guest_memory_base + buf), 13), std::string("x\r\ny\r\r\n\x1a" "after", 13));
  // The offset is -2 as a 32-bit value, counted from the end: 13 - 2 = 11, the "e" of "after".
  EXPECT_EQ(call(imp_MSVCR71_fseek, {f, 0xFFFFFFFEu, 2}), 0u);
  EXPECT_EQ(call(imp_MSVCR71_fgetc, {f}), static_cast<uint32_t>('e'));
  // The pushed-back character differs from the file's next byte, "r", so reading it shows that it
  // came from ungetc.
  EXPECT_EQ(call(imp_MSVCR71_ungetc, {'Q', f}), static_cast<uint32_t>('Q'));
  EXPECT_EQ(call(imp_MSVCR71_fgetc, {f}), static_cast<uint32_t>('Q'));
  call(imp_MSVCR71_fclose, {f});
}

TEST_F(CrtFiles, ReadsAndWritesCheckTheGuestRange) {
  write_file(g_install + "/Data/b.bin", "0123456789");
  uint32_t f = fopen("data\\b.bin", "r+b");
  uint32_t buf = g.alloc(16);
  EXPECT_EQ(call(imp_MSVCR71_fread, {buf, 0, 4, f}), 0u);
  EXPECT_EQ(call(imp_MSVCR71_ftell, {f}), 0u);  // size 0 touches nothing
  EXPECT_EQ(call(imp_MSVCR71_fread, {0x7FFF0000u, 1, 4, f}), 0u);
  // The product is 0x100010000, which cut to 32 bits would be 0x10000 and look like a modest read.
  // The size has to be worked out in a wider type.
  EXPECT_EQ(call(imp_MSVCR71_fread, {buf, 0x10000, 0x10001, f}), 0u);  // past any guest range
  // Three items of 3 bytes, read from offset 0, which also shows that the refused reads above did
  // not move the position.
  EXPECT_EQ(call(imp_MSVCR71_fread, {buf, 3, 3, f}), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_guest_memory_base + buf), 9), "012345678");
  memcpy(g_guest_memory_base + buf, "AB", 2);
  // C requires a reposition between reading and writing on an update stream; this one also puts
  // "AB" over the first two bytes.
  call(imp_MSVCR71_fseek, {f, 0, 0});
  EXPECT_EQ(call(imp_MSVCR71_fwrite, {buf, 2, 1, f}), 1u);
  EXPECT_EQ(call(imp_MSVCR71_fwrite, {0x7FFF0000u, 2, 1, f}), 0u);
  // The stream is still open, so its buffered bytes have to be flushed before the host file is
  // read back.
  EXPECT_EQ(call(imp_MSVCR71_fflush, {f}), 0u);
  EXPECT_EQ(slurp(g_install + "/Data/b.bin"), "AB23456789");
  call(imp_MSVCR71_fclose, {f});
}

TEST_F(CrtFiles, ConsoleTextBecomesGuestLogLines) {
  // Entries in the guest's _iob are 32 bytes apart: stdin at 0, stdout at 32, stderr at 64.
  uint32_t out = iob + 32, err = iob + 64;
  capture();
  EXPECT_EQ(call(imp_MSVCR71_fputs, {g.str("abc\r\n"), out}), 0u);
  // A blank line logs nothing, which is why only three lines are expected below.
  EXPECT_EQ(call(imp_MSVCR71_fputs, {g.str("\n"), out}), 0u);
  EXPECT_EQ(call(imp_MSVCR71_fputc, {'Z', out}), static_cast<uint32_t>('Z'));
  // "Z" has no line end and waits in the stream's pending text; fflush(0) flushes every stream and
  // so brings it out.
  EXPECT_EQ(call(imp_MSVCR71_fflush, {0}), 0u);
  uint32_t big = g.alloc(2000);
  memset(g_guest_memory_base + big, 'x', 2000);
  // With no line end in 2000 characters, a line is cut at 1023 and logged at once. The other 977
  // wait for the fflush of stderr further down.
  EXPECT_EQ(call(imp_MSVCR71_fwrite, {big, 1, 2000, err}), 2000u);
  std::vector<std::string> got = guest_lines();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "abc");
  EXPECT_EQ(got[1], "Z");
  EXPECT_EQ(got[2], std::string(1023, 'x'));
  EXPECT_EQ(call(imp_MSVCR71_fflush, {err}), 0u);
  got = guest_lines();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3], std::string(977, 'x'));
}

TEST_F(CrtFiles, ClosingAStandardStreamKeepsTheHostsOpen) {
  uint32_t out = iob + 32;
  EXPECT_EQ(call(imp_MSVCR71_fclose, {out}), 0u);
  // Descriptor 1 belongs to the host process, and fcntl would give -1 if the guest's fclose had
  // closed it.
  EXPECT_NE(fcntl(1, F_GETFD), -1);
  EXPECT_EQ(call(imp_MSVCR71_fclose, {out}), 0xFFFFFFFFu);  // already closed
  EXPECT_EQ(call(imp_MSVCR71_fputs, {g.str("lost\n"), out}), 0xFFFFFFFFu);
  // fprintf reports that its text could not be written.
  EXPECT_EQ(call(imp_MSVCR71_fprintf, {out, g.str("%d\n"), 5}), 0xFFFFFFFFu);
  // The slots are untouched.
  write_file(g_install + "/Data/a.txt", "a");
  EXPECT_EQ(fopen("data\\a.txt", "r"), 1u);
}

TEST_F(CrtFiles, FprintfWritesAllOfItsOutput) {
  uint32_t f = fopen("data\\long.txt", "wb");
  std::string text(5000, 'q');
  uint32_t s = g.str(text);
  // 5000 characters, the bar and "42" make 5003. Binary mode keeps the returned count equal to the
  // bytes in the file.
  EXPECT_EQ(call(imp_MSVCR71_fprintf, {f, g.str("%s|%d"), s, 42}), 5003u);
  // The va_list is a guest address whose first 32-bit word is the first argument, here 7, printed
  // as the five characters "[007]".
  uint32_t va = g.alloc(8);
  GuestCall::put32(va, 7);
  EXPECT_EQ(call(imp_MSVCR71_vfprintf, {f, g.str("[%03d]"), va}), 5u);
  call(imp_MSVCR71_fclose, {f});
  EXPECT_EQ(slurp(g_install + "/Data/long.txt"), text + "|42[007]");

  capture();
  // The return value counts the newline, 15 + 1 = 16, although the logged line leaves it out.
  EXPECT_EQ(call(imp_MSVCR71_fprintf, {iob + 32, g.str("score %d of %s\n"), 3, g.str("five")}), 16u);
  EXPECT_EQ(guest_lines(), std::vector<std::string>{"score 3 of five"});
  // The MSVCRT name is the same function.
  EXPECT_EQ(call(imp_MSVCRT_fputs, {g.str("alias\n"), iob + 64}), 0u);
  EXPECT_EQ(guest_lines().back(), "alias");
}

TEST_F(CrtFiles, MkdirMapsThePathAndForgetsTheListing) {
  EXPECT_EQ(call(imp_MSVCR71__mkdir, {g.str("DATA\\Saves")}), 0u);
  struct stat st {};
  EXPECT_EQ(stat((g_install + "/Data/Saves").c_str(), &st), 0);
  // Another spelling of the directory just made, so it already exists and the call fails.
  EXPECT_EQ(call(imp_MSVCR71__mkdir, {g.str("data\\saves")}), 0xFFFFFFFFu);
  // A third spelling has to find the new directory, which a listing remembered from before the
  // _mkdir would not show.
  uint32_t f = fopen("data\\SAVES\\slot.sav", "w");
  ASSERT_NE(f, 0u);
  call(imp_MSVCR71_fclose, {f});
  EXPECT_EQ(access((g_install + "/Data/Saves/slot.sav").c_str(), F_OK), 0);
  EXPECT_EQ(call(imp_MSVCR71__mkdir, {g.str("..\\up")}), 0xFFFFFFFFu);
}

TEST_F(CrtFiles, ReadOnlyOpensTakeReplacements) {
  std::string assets = g_install + "/../assets";
  mkdir(assets.c_str(), 0755);
  mkdir((assets + "/data").c_str(), 0755);
  write_file(assets + "/data/tex.bin", "replacement");
  // The two contents differ in length, 11 bytes against 7, so the count fread returns tells which
  // file was opened.
  write_file(g_install + "/Data/Tex.bin", "shipped");
  setenv("VD_ASSETS", assets.c_str(), 1);
  uint32_t buf = g.alloc(32);
  uint32_t f = fopen("Data\\Tex.bin", "rb");
  EXPECT_EQ(call(imp_MSVCR71_fread, {buf, 1, 32, f}), 11u);
  call(imp_MSVCR71_fclose, {f});
  // "r+b" may write, so it opens the install's own file even though a replacement exists.
  f = fopen("Data\\Tex.bin", "r+b");
  EXPECT_EQ(call(imp_MSVCR71_fread, {buf, 1, 32, f}), 7u);
  call(imp_MSVCR71_fclose, {f});
}

}  // namespace
