// User data directory and the operating-system shims.
#include "tarsel/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <setjmp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using tarsel::platform::Environment;

namespace {

// Removes what an earlier run left but does not create the directory. Tests that need it to exist
// call `create_directories` themselves.
fs::path scratch(const char* name) {
  fs::path p = fs::path(testing::TempDir()) / (std::string(name) + "_" + std::to_string(getpid()));
  fs::remove_all(p);
  return p;
}

// An absolute XDG path wins, and an empty or relative one is passed over in favour of `.config`
// below an absolute home. The application data value is never used, even when it is the only one
// set. An application name may hold letters, digits, dots, underscores and hyphens, but not be
// empty, "." or "..".
TEST(UserDataDirectory, ChoiceOfBase) {
  struct Case {
    Environment env;
    const char* app;
    const char* expected;  // null: no directory
  } cases[] = {
      {{"/home/p", "/xdg", "/appdata"}, "vordo", "/xdg/vordo"},
      {{"/home/p", "", ""}, "vordo", "/home/p/.config/vordo"},
      {{"/home/p/", "", ""}, "vordo", "/home/p/.config/vordo"},
      {{"/home/p", "relative/xdg", ""}, "vordo", "/home/p/.config/vordo"},
      {{"", "", "/appdata"}, "vordo", nullptr},
      {{"home", "xdg", ""}, "vordo", nullptr},
      {{"", "", ""}, "vordo", nullptr},
      {{"/h", "", ""}, "a.B_9-z", "/h/.config/a.B_9-z"},
      {{"/h", "", ""}, "..", nullptr},
      {{"/h", "", ""}, ".", nullptr},
      {{"/h", "", ""}, "", nullptr},
      {{"/h", "", ""}, "a/b", nullptr},
      {{"/h", "", ""}, "a b", nullptr},
  };
  for (const Case& c : cases) {
    auto got = tarsel::platform::resolve_user_data_directory(c.app, c.env);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.app << " home=" << c.env.home;
      // Normalising first means that harmless differences in spelling, such as a doubled slash, do
      // not count.
      EXPECT_EQ(got->lexically_normal().string(), c.expected);
    } else {
      // The streamed text is evaluated when the check fails, which is exactly when `got` holds a
      // path, so the dereference needs no test of its own.
      EXPECT_FALSE(got.has_value()) << c.app << " home=" << c.env.home << " -> " << got->string();
    }
  }
}

TEST(UserDataDirectory, ProcessEnvironmentAndOverride) {
  std::string home = getenv("HOME") ? getenv("HOME") : "";
  const char* xdg = getenv("XDG_CONFIG_HOME");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv or
  // unsetenv has run.
  std::string xdg_saved = xdg ? xdg : "";
  setenv("HOME", "/tmp/vd-home", 1);
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_STREQ(tarsel_platform_user_data_directory("vordo"), "/tmp/vd-home/.config/vordo");
  setenv("XDG_CONFIG_HOME", "/tmp/vd-xdg", 1);
  EXPECT_STREQ(tarsel_platform_user_data_directory("vordo"), "/tmp/vd-xdg/vordo") << "read afresh each call";
  EXPECT_EQ(tarsel_platform_user_data_directory(nullptr), nullptr);
  // A relative override is refused and leaves the environment in charge.
  EXPECT_FALSE(tarsel::platform::set_user_data_directory("relative"));
  EXPECT_TRUE(tarsel::platform::set_user_data_directory("/tmp/vd-override"));
  // The override is the complete directory: the application name is not appended to it.
  EXPECT_STREQ(tarsel_platform_user_data_directory("anything"), "/tmp/vd-override");
  // Null removes the override and counts as success, after which the environment decides again.
  EXPECT_EQ(tarsel_platform_set_user_data_directory(nullptr), 1);
  EXPECT_STREQ(tarsel_platform_user_data_directory("vordo"), "/tmp/vd-xdg/vordo");
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  EXPECT_EQ(tarsel_platform_user_data_directory("vordo"), nullptr);
  setenv("HOME", home.c_str(), 1);
  if (xdg) setenv("XDG_CONFIG_HOME", xdg_saved.c_str(), 1);
}

// Missing parents are created along the way, and a directory that already exists is a success.
// Failures return false with a reason in `error`.
TEST(UserDataDirectory, EnsureCreatesOrExplains) {
  fs::path root = scratch("vd_ensure");
  std::string error;
  EXPECT_TRUE(tarsel::platform::ensure_user_data_directory(root / "a" / "b" / "c", error)) << error;
  EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
  EXPECT_TRUE(tarsel::platform::ensure_user_data_directory(root / "a", error));
  std::ofstream(root / "file") << "x";
  EXPECT_FALSE(tarsel::platform::ensure_user_data_directory(root / "file", error));
  EXPECT_EQ(error, "path exists but is not a directory");
  EXPECT_FALSE(tarsel::platform::ensure_user_data_directory("relative/dir", error));
  EXPECT_EQ(error, "directory must be an absolute path");
  EXPECT_FALSE(tarsel::platform::ensure_user_data_directory("", error));
  // A regular file stands where a parent directory is needed. The wording comes from elsewhere, so
  // the test asks just for some explanation.
  EXPECT_FALSE(tarsel::platform::ensure_user_data_directory(root / "file" / "below", error));
  EXPECT_FALSE(error.empty());
  fs::remove_all(root);
}

TEST(Shims, Sysconf) {
  // The shim has its own numbering: 1 must agree with the host's page size, and 2 must be at least
  // 1. Other numbers are refused with EINVAL.
  EXPECT_EQ(vd_sysconf(1), static_cast<int>(sysconf(_SC_PAGESIZE)));
  EXPECT_GE(vd_sysconf(2), 1);
  for (int name : {0, 3, -1}) {
    // Cleared first, so that the value checked below must come from this call.
    errno = 0;
    EXPECT_EQ(vd_sysconf(name), -1);
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST(Shims, ReplaceFileSwapsContentsAndMapsErrors) {
  fs::path root = scratch("vd_replace");
  fs::create_directories(root);
  std::ofstream(root / "target") << "old";
  std::ofstream(root / "target.tmp") << "new";
  // The new file takes the target's name in one step, so its old name is gone afterwards.
  ASSERT_EQ(vd_replace_file((root / "target.tmp").c_str(), (root / "target").c_str()), 0);
  std::ifstream in(root / "target");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "new");
  EXPECT_FALSE(fs::exists(root / "target.tmp"));

  errno = 0;
  EXPECT_EQ(vd_replace_file((root / "missing").c_str(), (root / "target").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  // One source file serves both failing calls below, which works because a failed replacement
  // leaves it in place.
  std::ofstream(root / "again") << "x";
  errno = 0;
  EXPECT_EQ(vd_replace_file((root / "again").c_str(), (root / "no-dir" / "target").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  // The inner directory makes `dir` non-empty, so the replacement cannot succeed and the error
  // falls through to EIO.
  fs::create_directories(root / "dir" / "inner");
  errno = 0;
  EXPECT_EQ(vd_replace_file((root / "again").c_str(), (root / "dir").c_str()), -1);
  EXPECT_EQ(errno, EIO) << "a non-empty directory in the way is no file-system answer we map";
  fs::remove_all(root);
}

// Only a regular file or a directory is opened; the rest is refused with what it is, and
// nothing blocks (the FIFO has no writer, and the device is never opened).
TEST(Shims, OpenFileOrDirectoryRefusesWhatIsNotAFile) {
  fs::path root = scratch("vd_open_guest");
  fs::create_directories(root / "dir");
  std::ofstream(root / "regular") << "text";
  ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", root / "zero");
  fs::create_symlink(root / "fifo", root / "to-fifo");
  // Binding the socket creates the file system entry that the "socket" row tries to open.
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socket_path = (root / "socket").string();
  // The path and its zero byte must fit into the fixed array. The copy below takes size + 1 bytes
  // for that reason.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  struct Case {
    const char* name;
    int flags;
    // Keeps two kinds of failure apart. A wrong file type gives a description and EINVAL, while an
    // ordinary failure, such as a directory opened for writing, gives null and the error of the
    // open itself.
    const char* refused;  // null: opened (or the open's own error)
    int error;            // 0: opened
  } const cases[] = {
      {"regular", O_RDONLY, nullptr, 0},
      {"regular", O_RDWR | O_TRUNC, nullptr, 0},
      {"dir", O_RDONLY, nullptr, 0},
      {"dir", O_RDWR, nullptr, EISDIR},
      {"new", O_RDWR | O_CREAT | O_EXCL, nullptr, 0},
      {"missing", O_RDONLY, nullptr, ENOENT},
      {"fifo", O_RDONLY, "a FIFO", EINVAL},
      {"fifo", O_WRONLY, "a FIFO", EINVAL},
      {"fifo", O_RDWR | O_CREAT | O_TRUNC, "a FIFO", EINVAL},
      {"to-fifo", O_RDONLY, "a FIFO", EINVAL},
      {"zero", O_RDONLY, "a character device", EINVAL},
      {"zero", O_RDWR | O_CREAT, "a character device", EINVAL},
      {"socket", O_RDONLY, "a socket", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " flags 0x" << std::hex << c.flags);
    // Starts with a marker so that the checks for null prove the call wrote to it, on success as
    // well as on an ordinary failure.
    const char* refused = "untouched";
    errno = 0;
    int fd = vd_open_file_or_directory((root / c.name).c_str(), c.flags, 0644, &refused);
    if (c.error == 0) {
      ASSERT_GE(fd, 0) << strerror(errno);
      EXPECT_EQ(refused, nullptr);
      // A non-blocking flag left on the descriptor would change how later reads behave, so it must
      // be clear. The close-on-exec flag must be set.
      EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "the descriptor is blocking";
      EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      close(fd);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.error);
      if (c.refused) EXPECT_STREQ(refused, c.refused);
      else EXPECT_EQ(refused, nullptr);
    }
  }
  // The file began with four bytes and the second row opened it with O_TRUNC, so nothing may
  // remain.
  EXPECT_EQ(fs::file_size(root / "regular"), 0u) << "truncated as asked";
  // Null is accepted for the description pointer too, when the caller does not want it.
  EXPECT_EQ(vd_open_file_or_directory(nullptr, O_RDONLY, 0, nullptr), -1);
  close(listener);
  fs::remove_all(root);
}

TEST(Shims, PositionedReadKeepsThePosition) {
  fs::path root = scratch("vd_pread");
  fs::create_directories(root);
  std::ofstream(root / "f") << "0123456789";
  int fd = open((root / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Moves away from 0 so that a read which disturbed or reset the position would be noticed.
  ASSERT_EQ(lseek(fd, 2, SEEK_SET), 2);
  char buf[16] = {};
  EXPECT_EQ(vd_pread(fd, buf, 4, 5), 4);
  EXPECT_EQ(std::string(buf, 4), "5678");
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 2);
  EXPECT_EQ(vd_pread(fd, buf, 4, 100), 0) << "past the end";
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 2);
  // The file has 10 bytes, so reading 16 from offset 8 returns the 2 that are left. A short count
  // is not an error.
  EXPECT_EQ(vd_pread(fd, buf, 16, 8), 2);
  errno = 0;
  // A negative offset is reported as EIO, the shim's own answer.
  EXPECT_EQ(vd_pread(fd, buf, 4, -1), -1);
  EXPECT_EQ(errno, EIO);
  close(fd);
  errno = 0;
  EXPECT_EQ(vd_pread(fd, buf, 4, 0), -1);
  EXPECT_EQ(errno, EBADF);
  fs::remove_all(root);
}

// Shared with the signal handler, which can be given no argument, so `readable` must not run on
// two threads at once.
sigjmp_buf g_fault_jump;
void on_fault(int) { siglongjmp(g_fault_jump, 1); }

// Finds out whether a byte can be read by reading it. If that faults, the handler jumps back to
// sigsetjmp, which then returns 1, and `ok` stays false.
bool readable(volatile const char* p) {
  struct sigaction sa = {}, old_segv = {}, old_bus = {};
  sa.sa_handler = on_fault;
  sigaction(SIGSEGV, &sa, &old_segv);
  // Some systems report a forbidden access as SIGBUS, so both signals are caught.
  sigaction(SIGBUS, &sa, &old_bus);
  // Volatile, because a local changed after sigsetjmp otherwise has no dependable value once the
  // jump has come back.
  volatile bool ok = false;
  // The second argument saves the signal mask. The signal is blocked while its handler runs, and
  // without restoring the mask a second fault would end the process.
  if (sigsetjmp(g_fault_jump, 1) == 0) {
    (void)*p;
    ok = true;
  }
  // Put back on both paths, so a real crash later in the test is not swallowed by the jump.
  sigaction(SIGSEGV, &old_segv, nullptr);
  sigaction(SIGBUS, &old_bus, nullptr);
  return ok;
}

TEST(Shims, AnonymousMemoryReserveCommitProtect) {
  size_t page = vd::native::page_size();
  ASSERT_EQ(page, static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  // Protection 0 reserves addresses without access: the first page must fault until `protect`
  // opens it.
  char* reserved = static_cast<char*>(vd::native::map_anonymous(nullptr, 4 * page, 0));
  ASSERT_NE(reserved, nullptr);
  EXPECT_FALSE(readable(reserved));
  // Opens the second page alone, which shows that protection applies to part of a mapping.
  ASSERT_EQ(vd::native::protect(reserved + page, page, vd::native::kProtRead | vd::native::kProtWrite), 0);
  reserved[page] = 7;
  EXPECT_EQ(reserved[page], 7);
  ASSERT_EQ(vd::native::protect(reserved + page, page, 0), 0);
  EXPECT_FALSE(readable(reserved + page));
  // A length of zero is accepted and changes nothing.
  EXPECT_EQ(vd::native::protect(reserved, 0, 0), 0);

  // A fixed address that is taken, or not page aligned, is not honoured.
  errno = 0;
  EXPECT_EQ(vd::native::map_anonymous(reserved, page, 3), nullptr);
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  // The address follows the reservation, so it fails for being one byte off a page boundary.
  EXPECT_EQ(vd::native::map_anonymous(reserved + 4 * page + 1, page, 3), nullptr);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(vd::native::unmap(reserved, 4 * page), 0);

  // The freed address can be asked for exactly, and an unmapped page cannot be protected.
  char* fixed = static_cast<char*>(vd::native::map_anonymous(reserved, page, 3));
  ASSERT_EQ(fixed, reserved);
  fixed[0] = 1;
  errno = 0;
  // The page after `fixed` belonged to the reservation that was just released, so nothing is
  // mapped there.
  EXPECT_EQ(vd::native::protect(fixed + page, page, 0), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(vd::native::unmap(fixed, page), 0);
}

}  // namespace

// The work before exit runs once, newest first, and vd_process_exit runs it before the
// exit handlers (a child process shows both, in order, on its pipe).
namespace {
// Global because the registered functions take no arguments. The child sets it before it registers
// them.
int g_exit_pipe = -1;
// Writes straight to the pipe, so the order of the bytes is the order of the calls, with no stdio
// buffer in between.
void note(char c) { (void)!write(g_exit_pipe, &c, 1); }
void before_a() { note('a'); }
void before_b() { note('b'); }
void exit_handler() { note('x'); }
}  // namespace

// The child exits for good in `vd_process_exit`, so it is forked to leave the test process alive.
// The explicit run writes "ba", the exit finds that work already done and adds nothing, and then
// the exit handler writes "x", giving "bax".
TEST(Shims, BeforeExitRunsOnceNewestFirstAheadOfTheExitHandlers) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    g_exit_pipe = fds[1];
    atexit(exit_handler);
    vd_before_exit_add(before_a);
    vd_before_exit_add(before_b);
    // A null function must be refused. If it is not, the child leaves with status 1, which the
    // parent tells from the expected 7.
    if (vd_before_exit_add(nullptr) != -1) _exit(1);
    vd_before_exit_run();
    vd_process_exit(7);
  }
  // The parent's copy of the write end has to be closed, or the read loop would wait forever for
  // the end of the data.
  close(fds[1]);
  // Zero-filled, and the loop reads at most 15 bytes, so the text stays terminated for the
  // comparison.
  char seen[16] = {};
  size_t n = 0;
  ssize_t got;
  while (n < sizeof seen - 1 && (got = read(fds[0], seen + n, sizeof seen - 1 - n)) > 0) n += size_t(got);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_STREQ(seen, "bax");
}
