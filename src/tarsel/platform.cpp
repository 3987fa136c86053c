// User data directory and operating-system shims (see platform.h). The shims never print.
#include "tarsel/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace tarsel::platform {
namespace {

// Finds the per-user data directory and wraps file, memory and exit calls that report failure
// through errno. The directory is a process-wide override, guarded by this mutex, or else a path
// built from environment variables; the flat C functions forward to the C++ ones. The checked
// opens use non-blocking mode, test the type of the open descriptor, and share one last step that
// makes it blocking again. Functions to run before exit collect in a fixed table that is run once,
// newest first.
std::mutex& platform_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

// Empty means no override. Use it only with platform_mutex held; like the mutex it is never
// destroyed, so it stays usable while static destructors run.
std::filesystem::path& override_path() {
  static std::filesystem::path* p = new std::filesystem::path();
  return *p;
}

// Refusing the slash keeps the name to a single path component, and "." or ".." would lead to the
// base itself or its parent.
bool valid_app_name(std::string_view app) {
  if (app.empty() || app == "." || app == "..") return false;
  for (char c : app) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

bool absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Builds base/sub/app: "/home/u", ".config" and "demo" give "/home/u/.config/demo". An empty or
// relative base, or a bad name, gives no path.
std::optional<std::filesystem::path> join(std::string_view base, std::string_view sub, std::string_view app) {
  if (!absolute(base) || !valid_app_name(app)) return std::nullopt;
  std::filesystem::path p(base);
  if (!sub.empty()) p /= sub;
  p /= app;
  return p;
}

// An unset variable reads as empty text, which join then refuses as not absolute.
std::string env_text(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

}  // namespace

std::optional<std::filesystem::path> resolve_user_data_directory(std::string_view app, const Environment& env) {
  // An XDG_CONFIG_HOME that is unset, empty or relative falls through to HOME; a bad application
  // name fails both ways.
  if (auto p = join(env.xdg_config_home, "", app)) return p;
  return join(env.home, ".config", app);
}

std::optional<std::filesystem::path> user_data_directory(std::string_view app) {
  {
    std::lock_guard lock(platform_mutex());
    // The override is returned as it stands: the application name is neither checked nor appended.
    // The copy is made while the lock is held.
    if (!override_path().empty()) return override_path();
  }
  Environment env{env_text("HOME"), env_text("XDG_CONFIG_HOME"), env_text("APPDATA")};
  return resolve_user_data_directory(app, env);
}

bool set_user_data_directory(const std::filesystem::path& path) {
  if (!path.empty() && !absolute(path.native())) return false;
  std::lock_guard lock(platform_mutex());
  override_path() = path;
  return true;
}

bool ensure_user_data_directory(const std::filesystem::path& path, std::string& error) {
  if (path.empty() || !absolute(path.native())) {
    error = "directory must be an absolute path";
    return false;
  }
  std::error_code ec;
  // status follows symbolic links, so a link to a directory is accepted as one.
  std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (std::filesystem::exists(st)) {
    if (std::filesystem::is_directory(st)) return true;
    error = "path exists but is not a directory";
    return false;
  }
  // A missing path is the normal reason to go on and create it. Other errors, such as a parent
  // that may not be searched, end here with the system's text.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    error = ec.message();
    return false;
  }
  std::filesystem::create_directories(path, ec);
  // Success is judged by ec and not by the return value, which is also false when the directory
  // already exists, for instance because another process has just made it.
  if (ec) {
    error = ec.message();
    return false;
  }
  return true;
}

}  // namespace tarsel::platform

extern "C" const char* tarsel_platform_user_data_directory(const char* app) {
  thread_local std::string result;
  if (!app) return nullptr;
  auto dir = tarsel::platform::user_data_directory(app);
  if (!dir) return nullptr;
  // Assigned only on success, so a call that returns null leaves the text of an earlier result
  // untouched.
  result = dir->string();
  return result.c_str();
}

extern "C" int tarsel_platform_set_user_data_directory(const char* directory) {
  // Null acts as empty text and so clears the override.
  return tarsel::platform::set_user_data_directory(directory ? directory : "") ? 1 : 0;
}

extern "C" int tarsel_platform_ensure_user_data_directory(const char* app) {
  if (!app) return 0;
  auto dir = tarsel::platform::user_data_directory(app);
  std::string error;
  return dir && tarsel::platform::ensure_user_data_directory(*dir, error) ? 1 : 0;
}

namespace {
constexpr int kBeforeExitMax = 16;
void (*g_before_exit[kBeforeExitMax])(void);
std::atomic<int> g_before_exit_count{0};
std::atomic<bool> g_before_exit_ran{false};
}  // namespace

extern "C" int vd_before_exit_add(void (*fn)(void)) {
  if (!fn) return -1;
  // Taking the slot number atomically gives simultaneous callers different entries.
  const int slot = g_before_exit_count.fetch_add(1);
  if (slot >= kBeforeExitMax) {
    g_before_exit_count.store(kBeforeExitMax);
    errno = ENOSPC;
    return -1;
  }
  g_before_exit[slot] = fn;
  return 0;
}

extern "C" void vd_before_exit_run(void) {
  // Only the first caller runs the functions. A later one returns at once, so a registered
  // function that itself calls vd_process_exit does not start the list again.
  if (g_before_exit_ran.exchange(true)) return;
  // With three functions added, i takes the values 2, 1, 0. The count is read once, so a function
  // added by one of those running is not called.
  for (int i = g_before_exit_count.load(); i-- > 0;)
    if (g_before_exit[i]) g_before_exit[i]();
}

extern "C" void vd_process_exit(int status) {
  vd_before_exit_run();
  exit(status);
}

extern "C" int vd_sysconf(int name) {
  if (name == 1) return static_cast<int>(sysconf(_SC_PAGESIZE));
  if (name == 2) return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  errno = EINVAL;
  return -1;
}

namespace {

// Narrows the system's errors to the three that vd_replace_file promises; a full disk, for
// example, becomes EIO.
int file_errno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR: return ENOENT;
    case EACCES:
    case EPERM:
    case EBUSY:
    case ETXTBSY:
    case EROFS: return EACCES;
    default: return EIO;
  }
}

int fail(int e) {
  errno = e;
  return -1;
}

int fsync_path(const char* path, int flags) {
  int fd = open(path, flags | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = fsync(fd);
  // close may overwrite errno, so the result of fsync is kept across it.
  int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}

}  // namespace

extern "C" int vd_replace_file(const char* existing_path, const char* new_path) {
  if (!existing_path || !new_path) return fail(ENOENT);
  // The new contents must be on disk before the name points at them.
  if (fsync_path(existing_path, O_RDONLY) != 0) return fail(file_errno(errno));
  // The rename swaps the name in one step; when it fails, new_path still names what it did before.
  if (rename(existing_path, new_path) != 0) return fail(file_errno(errno));
  std::string dir(new_path);
  size_t slash = dir.rfind('/');
  // The directory that holds the name: "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  // The rename has already taken effect here, so a failure means that its reaching the disk is
  // unconfirmed, not that the old file is still in place.
  if (fsync_path(dir.c_str(), O_RDONLY | O_DIRECTORY) != 0) return fail(EIO);
  return 0;
}

namespace {

// The descriptor of a checked open, made blocking again for its reader; -1 (closed) when
// that fails.
int blocking_again(int fd) {
  int fl = fcntl(fd, F_GETFL);
  // Clears only O_NONBLOCK and keeps the other status flags, such as O_APPEND.
  if (fl == -1 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1) {
    int e = errno;
    close(fd);
    return fail(e);
  }
  return fd;
}

}  // namespace

extern "C" int vd_open_regular(const char* path, int extra_flags) {
  if (!path) return fail(ENOENT);
  // Non-blocking so that a FIFO in the file's place cannot stall the open.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extra_flags);
  if (fd < 0) return -1;
  struct stat st;
  // Checks the open descriptor rather than the path, so the answer holds for the very file that
  // will be read even if the name changes meanwhile.
  int status = fstat(fd, &st);
  if (status != 0 || !S_ISREG(st.st_mode)) {
    // errno means something only when fstat itself failed; otherwise the file type picks the
    // error.
    int e = status != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    close(fd);
    return fail(e);
  }
  return blocking_again(fd);
}

namespace {

// Null for a regular file or a directory, else what the file is.
const char* not_a_file(mode_t mode) {
  if (S_ISREG(mode) || S_ISDIR(mode)) return nullptr;
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

int refuse(const char* kind, const char** refused) {
  if (refused) *refused = kind;
  return fail(EINVAL);
}

}  // namespace

extern "C" int vd_open_file_or_directory(const char* path, int flags, mode_t mode, const char** refused) {
  // Cleared first, so that after a failure a non-null word always means the file's kind was the
  // reason.
  if (refused) *refused = nullptr;
  if (!path) return fail(ENOENT);
  struct stat st;
  const char* kind = nullptr;
  // A failed stat is not an error yet: the file may be about to be created through O_CREAT, and
  // open gives the final answer.
  if (stat(path, &st) == 0 && (kind = not_a_file(st.st_mode))) return refuse(kind, refused);
  int fd = open(path, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) {
    // A FIFO with no reader, put in the file's place since the look, fails a write open
    // with ENXIO: it is refused as the look would have refused it.
    int e = errno;
    if (stat(path, &st) == 0 && (kind = not_a_file(st.st_mode))) return refuse(kind, refused);
    return fail(e);
  }
  int status = fstat(fd, &st);
  // When fstat fails, the type test is skipped and the saved errno is returned; otherwise kind
  // holds the reason for refusing.
  if (status != 0 || (kind = not_a_file(st.st_mode))) {
    int e = errno;
    close(fd);
    return status != 0 ? fail(e) : refuse(kind, refused);
  }
  return blocking_again(fd);
}

extern "C" FILE* vd_fopen_regular(const char* path) {
  int fd = vd_open_regular(path, 0);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "r");
  // On success the stream owns the descriptor and fclose closes it; on failure it must be closed
  // here.
  if (!f) {
    int e = errno;
    close(fd);
    errno = e;
  }
  return f;
}

extern "C" const char* vd_open_regular_error(int error) {
  return error == EINVAL ? "not a regular file" : strerror(error);
}

extern "C" FILE* vd_create_sibling_temporary(const char* path, char* made, size_t made_size) {
  if (!path || !made) {
    errno = EINVAL;
    return nullptr;
  }
  int n = snprintf(made, made_size, "%s.XXXXXX", path);
  // snprintf returns the length it needed, so n equal to made_size already means a cut name. A
  // path of 10 characters needs 18 bytes: 10, the 7 of the suffix and the zero.
  if (n < 0 || static_cast<size_t>(n) >= made_size) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  // Replaces the X characters in made itself, which is how the caller learns the name. Being in
  // the same directory, the file can later be renamed over path without crossing file systems.
  int fd = mkostemp(made, O_CLOEXEC);  // 0600, O_EXCL
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "w");
  if (!f) {
    int e = errno;
    close(fd);
    // Without this the empty file would stay behind with no stream to it.
    unlink(made);
    errno = e;
  }
  return f;
}

extern "C" ssize_t vd_pread(int fd, void* buffer, size_t count, int offset) {
  // Tests the descriptor on its own first, so a closed one gives EBADF whatever the other
  // arguments are.
  if (fcntl(fd, F_GETFD) == -1) return fail(EBADF);
  if (count > 0x7FFFFFFF) count = 0x7FFFFFFF;
  ssize_t n = pread(fd, buffer, count, static_cast<off_t>(offset));
  // Other errors are folded into EIO, including the EINVAL that pread gives for a negative offset.
  if (n < 0) return fail(errno == EBADF ? EBADF : EIO);
  return n;
}

namespace vd::native {
namespace {

// Any access includes reading: 2 alone gives read and write, 4 alone read and execute.
int host_prot(int bits) {
  if (bits == 0) return PROT_NONE;
  int prot = PROT_READ;
  if (bits & kProtWrite) prot |= PROT_WRITE;
  if (bits & kProtExec) prot |= PROT_EXEC;
  return prot;
}

int memory_errno(int e) { return e == ENOMEM || e == EAGAIN ? ENOMEM : (e == EEXIST ? EEXIST : EINVAL); }

}  // namespace

void* map_anonymous(void* address, size_t size, int protection) {
  int flags = MAP_PRIVATE | MAP_ANONYMOUS;
  // Memory without access only holds address space, so no swap is reserved for it.
  if (protection == 0) flags |= MAP_NORESERVE;
  if (address) {
    // Memory cannot start exactly at an address inside a page, so this is reported like an
    // occupied one.
    if (reinterpret_cast<uintptr_t>(address) % page_size() != 0) {
      errno = EEXIST;
      return nullptr;
    }
    // Makes the call fail when the range is in use, where plain MAP_FIXED would silently replace
    // the mappings already there.
    flags |= MAP_FIXED_NOREPLACE;
  }
  void* p = mmap(address, size, host_prot(protection), flags, -1, 0);
  if (p == MAP_FAILED) {
    errno = memory_errno(errno);
    return nullptr;
  }
  if (address && p != address) {  // kernels without MAP_FIXED_NOREPLACE treat it as a hint
    munmap(p, size);
    errno = EEXIST;
    return nullptr;
  }
  return p;
}

int unmap(void* address, size_t size) {
  if (munmap(address, size) != 0) {
    errno = memory_errno(errno);
    return -1;
  }
  return 0;
}

int protect(void* address, size_t size, int protection) {
  // An empty range succeeds before the address is looked at.
  if (size == 0) return 0;
  if (mprotect(address, size, host_prot(protection)) != 0) {
    errno = memory_errno(errno);
    return -1;
  }
  return 0;
}

unsigned page_size() { return static_cast<unsigned>(sysconf(_SC_PAGESIZE)); }

}  // namespace vd::native
