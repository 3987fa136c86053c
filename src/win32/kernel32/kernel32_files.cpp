// KERNEL32 files: opening and creating, transfers, size and position, the standard
// handles, attributes, deleting, directories, full path names and free space. Searches are
// in kernel32_files_find.cpp, mappings and views in kernel32_files_mapping.cpp.
#include "win32/kernel32/kernel32_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "win32/paths/guest_paths.h"
#include "win32/kernel32/kernel32_handles.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"
#include "tarsel/platform.h"

using namespace vd::native;

namespace {

// Serves the guest's file calls with host descriptors. CreateFileA maps the guest name to a host
// path, opens it and stores the descriptor in a handle record; the calls that take a file handle
// get the descriptor back through file_fd. ReadFile and WriteFile share transfer, which moves the
// bytes with guest_read_fd and guest_write_fd. Each entry point ends in win_ret, whose last
// argument is the number of arguments the Win32 function takes, so it must match on every return
// path.
inline constexpr uint32_t kGenericWrite = 0x40000000u;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorAlreadyExists = 183;
// Guest names longer than this are cut (the path layer holds 1023 bytes anyway).
inline constexpr size_t kGuestNameMax = 4096;
// Failed opens logged one by one; later ones are silent.
inline constexpr uint32_t kOpenFailuresLogged = 12;

// Dispositions: the host open flags of each.
struct Disposition {
  uint32_t value;
  int flags;          // besides the access mode
  // Also covers the rows with O_TRUNC, whose effect POSIX leaves unspecified on a descriptor
  // opened read-only.
  bool always_rw;     // read-write whatever the access mask
  // Decides whether CreateFileA calls host_dir_forget_for after the open. TRUNCATE_EXISTING
  // changes only contents, so its row says false.
  bool creates;       // may add a name to its directory
};
constexpr Disposition kDispositions[] = {
    {1, O_CREAT | O_EXCL, true, true},   // CREATE_NEW
    {2, O_CREAT | O_TRUNC, true, true},  // CREATE_ALWAYS
    {3, 0, false, false},                // OPEN_EXISTING
    {4, O_CREAT, true, true},            // OPEN_ALWAYS
    {5, O_TRUNC, true, false},           // TRUNCATE_EXISTING
};

// Goes on counting after the log falls silent; it is compared with kOpenFailuresLogged to mark the
// last logged line.
uint32_t g_open_failures = 0;
uint32_t g_open_refusals = 0;  // opens of what is not a file
// Holds handle numbers, which are one-based: handle n is the record g_h[n - 1].
uint32_t g_std[3];  // input, output, error: 0 until first asked for
// Meaningful only while the matching g_std entry is non-zero, which is why the reset for tests
// need not clear it.
int g_std_fd[3];    // the descriptor each one was made over
bool g_set_std_noted = false;

std::string guest_name(uint32_t address, const char* what) {
  return win_string(address, what, kGuestNameMax);
}

int file_fd(uint32_t handle) { return k32_handle_get(handle, kHandleFile)->fd; }

}  // namespace

void imp_KERNEL32_CreateFileA(X86pCpu* cpu) {
  uint32_t name_at = win_arg(cpu, 1);
  uint32_t access = win_arg(cpu, 2);
  uint32_t disposition = win_arg(cpu, 5);
  // A null name leaves guest null, so no path is mapped, fd stays -1 and error keeps ENOENT: the
  // call ends in the ordinary failure branch with ERROR_FILE_NOT_FOUND.
  std::string name = name_at ? guest_name(name_at, "CreateFileA name") : std::string();
  const char* guest = name_at ? name.c_str() : nullptr;
  const Disposition* d = nullptr;
  for (const Disposition& e : kDispositions)
    if (e.value == disposition) d = &e;
  if (!d) {
    vd_log_error("kernel32: CreateFileA with disposition %u, which is not one of the five Win32 defines. Refusing.\n",
                 disposition);
    k32_set_last_error(kErrorInvalidParameter);
    return win_ret(cpu, kInvalidHandleValue, 7);
  }
  // A full handle table fails the call before anything is opened or created.
  if (!k32_handle_room(kHandleFile)) return win_ret(cpu, kInvalidHandleValue, 7);
  bool writing = (access & kGenericWrite) != 0;
  int replaced = guest ? k32_open_replaced(guest, writing) : 0;
  const char* mapped = guest ? k32_open_path(guest, writing) : nullptr;
  // A copy, so the path used for opening, logging and tracing does not depend on how long the path
  // layer's pointer stays valid.
  std::string host = mapped ? mapped : "";
  int fd = -1;
  int error = ENOENT;
  const char* refused = nullptr;
  if (mapped) {
    // OPEN_EXISTING with access 0x80000000 lacks the write bit and opens O_RDONLY; with 0xC0000000
    // it opens O_RDWR. CREATE_ALWAYS opens O_RDWR with either.
    int mode = (d->always_rw || writing) ? O_RDWR : O_RDONLY;
    fd = vd_open_file_or_directory(host.c_str(), mode | d->flags, 0644, &refused);
    // Saved at once, since the calls that follow may overwrite errno before the message is built.
    error = errno;
    if (d->creates) host_dir_forget_for(host.c_str());
  }
  k32_open_note(guest, fd >= 0, replaced, mapped ? host.c_str() : nullptr);
  // Tested ahead of the descriptor, so that a refusal is counted apart and answered with access
  // denied instead of file not found.
  if (refused) {
    // A FIFO, a device or a socket would block the run or never end: the guest is told no.
    ++g_open_refusals;
    if (g_open_refusals <= kOpenFailuresLogged)
      vd_log_warn("kernel32: CreateFileA(\"%s\"): \"%s\" is %s, not a file; refused (ERROR_ACCESS_DENIED)%s\n", guest,
                  host.c_str(), refused, g_open_refusals == kOpenFailuresLogged ? "  (further ones are silent)" : "");
    k32_file_trace("CreateFile", guest, host.c_str(), "refused: not a regular file or a directory");
    k32_set_last_error(kErrorAccessDenied);
    return win_ret(cpu, kInvalidHandleValue, 7);
  }
  if (fd < 0) {
    ++g_open_failures;
    if (g_open_failures <= kOpenFailuresLogged)
      vd_log_error("kernel32: CreateFileA(\"%s\", disposition %u) FAILED -- \"%s\": %s%s\n", guest ? guest : "(null)",
                   disposition, mapped ? host.c_str() : "(null)", strerror(error),
                   g_open_failures == kOpenFailuresLogged ? "  (further ones are silent)" : "");
    k32_file_trace("CreateFile", guest, mapped ? host.c_str() : nullptr, strerror(error));
    k32_set_last_error(kErrorFileNotFound);
    return win_ret(cpu, kInvalidHandleValue, 7);
  }
  int h = k32_handle_alloc(kHandleFile);
  // The room check above reserves nothing, so the allocation is tested again. The descriptor
  // belongs to no record yet and must be closed here or it would leak.
  if (h == 0) {
    close(fd);
    return win_ret(cpu, kInvalidHandleValue, 7);
  }
  // From here on the handle record holds the descriptor.
  g_h[h - 1].fd = fd;
  k32_file_trace("CreateFile", guest, host.c_str(), writing ? "opened for WRITING" : "opened for reading");
  win_ret(cpu, static_cast<uint32_t>(h), 7);
}

// ReadFile and WriteFile: the count pointer gets the bytes moved (0 after an error).
static void transfer(X86pCpu* cpu, bool reading) {
  int fd = file_fd(win_arg(cpu, 1));
  uint32_t buffer = win_arg(cpu, 2);
  uint32_t count = win_arg(cpu, 3);
  uint32_t moved_at = win_arg(cpu, 4);
  // Worked out here only to choose the error code. The transfer functions make the same check
  // themselves and return -1 without setting errno, so a bad buffer could not be told from a
  // device error afterwards.
  bool mapped =
      count == 0 || (reading ? guest_memory_is_writable(buffer, count) : guest_memory_is_readable(buffer, count));
  int64_t moved = reading ? guest_read_fd(fd, buffer, count) : guest_write_fd(fd, buffer, count);
  if (moved < 0) {
    // What Windows answers: a buffer not mapped for the whole count, else the device's error.
    int e = errno;
    // The mapping test comes first because errno is stale when the buffer was refused before any
    // system call.
    k32_set_last_error(!mapped          ? kErrorNoAccess
                       : e == EBADF     ? kErrorInvalidHandle
                       : e == ENOSPC    ? kErrorDiskFull
                       : reading        ? kErrorReadFault
                                        : kErrorWriteFault);
  }
  if (moved_at)
    win_store32(moved_at, moved < 0 ? 0 : static_cast<uint32_t>(moved),
                reading ? "ReadFile bytes read" : "WriteFile bytes written");
  // Zero bytes moved is still success: a read at end of file returns 1 with a count of 0, which is
  // how the guest recognises the end.
  win_ret(cpu, moved < 0 ? 0 : 1, 5);
}

void imp_KERNEL32_ReadFile(X86pCpu* cpu) { transfer(cpu, true); }
void imp_KERNEL32_WriteFile(X86pCpu* cpu) { transfer(cpu, false); }

void imp_KERNEL32_GetFileSize(X86pCpu* cpu) {
  int fd = file_fd(win_arg(cpu, 1));
  uint32_t high_at = win_arg(cpu, 2);
  struct stat st {};
  if (fstat(fd, &st) != 0) return win_ret(cpu, 0xFFFFFFFFu, 2);
  // The size is returned in two halves. A file of 5 GiB is 0x140000000 bytes: the high word
  // receives 1 and the return value is 0x40000000.
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (high_at) win_store32(high_at, static_cast<uint32_t>(size >> 32), "GetFileSize high part");
  win_ret(cpu, static_cast<uint32_t>(size), 2);
}

void imp_KERNEL32_SetEndOfFile(X86pCpu* cpu) {
  int fd = file_fd(win_arg(cpu, 1));
  // A seek of 0 from the current position only reports the offset. ftruncate then cuts the file
  // there, or extends it with zero bytes if the offset lies past the end; the offset itself does
  // not move.
  off_t at = lseek(fd, 0, SEEK_CUR);
  win_ret(cpu, at >= 0 && ftruncate(fd, at) == 0 ? 1 : 0, 1);
}

void imp_KERNEL32_SetFilePointer(X86pCpu* cpu) {
  int fd = file_fd(win_arg(cpu, 1));
  // Signed when it stands alone: 0xFFFFFFF0 moves back 16 bytes. With a high word of 0 the same
  // low word means 4294967280 bytes forward, so the sign then comes from the high word.
  int64_t distance = static_cast<int32_t>(win_arg(cpu, 2));
  uint32_t high_at = win_arg(cpu, 3);
  uint32_t method = win_arg(cpu, 4);
  // With a high-distance word the distance is the 64-bit value high:low, as Windows reads it.
  if (high_at)
    distance = static_cast<int64_t>((static_cast<uint64_t>(win_load32(high_at, "SetFilePointer high distance")) << 32) |
                                    win_arg(cpu, 2));
  // Method 1 is FILE_CURRENT and 2 is FILE_END; FILE_BEGIN, which is 0, takes the last branch.
  int whence = method == 1 ? SEEK_CUR : method == 2 ? SEEK_END : SEEK_SET;
  off_t at = lseek(fd, static_cast<off_t>(distance), whence);
  if (at < 0) {
    k32_set_last_error(kErrorAccessDenied);
    return win_ret(cpu, 0xFFFFFFFFu, 4);
  }
  uint64_t position = static_cast<uint64_t>(at);
  // The same guest word carries the high distance in and the high position out, so it must be
  // loaded before this store. It is left alone when the seek fails.
  if (high_at) win_store32(high_at, static_cast<uint32_t>(position >> 32), "SetFilePointer high part");
  win_ret(cpu, static_cast<uint32_t>(position), 4);
}

void imp_KERNEL32_FlushFileBuffers(X86pCpu* cpu) {
  int fd = file_fd(win_arg(cpu, 1));
  // Must come before fsync, so that bytes written back from views are part of what is synced.
  // Views are matched by device and inode, so those made through another handle to the same file
  // are included.
  k32_views_flush_for(fd);
  win_ret(cpu, fsync(fd) == 0 ? 1 : 0, 1);
}

void imp_KERNEL32_GetFileType(X86pCpu* cpu) {
  int fd = file_fd(win_arg(cpu, 1));
  struct stat st {};
  // The answers are the Win32 file types: 1 disk, 2 character device, 3 pipe. The 0 for unknown
  // stands when fstat fails or the descriptor is of another kind.
  uint32_t type = 0;
  if (fstat(fd, &st) == 0) {
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) type = 1;
    else if (S_ISCHR(st.st_mode)) type = 2;
    else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) type = 3;
  }
  win_ret(cpu, type, 1);
}

void imp_KERNEL32_GetStdHandle(X86pCpu* cpu) {
  uint32_t which = win_arg(cpu, 1);
  // The three accepted values are -10, -11 and -12 as unsigned words: 0xFFFFFFF6 for input,
  // 0xFFFFFFF5 for output and 0xFFFFFFF4 for error.
  if (which < 0xFFFFFFF4u || which > 0xFFFFFFF6u) {
    vd_log_error("kernel32: GetStdHandle(0x%08x) is not one of the three standard handles; returning "
                 "INVALID_HANDLE_VALUE rather than inventing one.\n",
                 which);
    return win_ret(cpu, kInvalidHandleValue, 1);
  }
  // For output, 0xFFFFFFF6 - 0xFFFFFFF5 gives 1, which is also the number of the host's stdout
  // descriptor; the fcntl call below relies on this match.
  int index = static_cast<int>(0xFFFFFFF6u - which);  // 0 input, 1 output, 2 error
  // The handle made earlier is looked up again, because the guest may have closed it and its slot
  // may now serve something else. It is reused only if the record is still a file over the
  // descriptor noted for it; otherwise a new one is made.
  const Handle* made = g_std[index] ? &g_h[g_std[index] - 1] : nullptr;
  if (!made || made->kind != kHandleFile || made->fd != g_std_fd[index]) {
    // A duplicate of the host's descriptor: CloseHandle on it never closes the host's own.
    int fd = fcntl(index, F_DUPFD_CLOEXEC, 3);
    // The duplicate is asked for at 3 or above, so it cannot take the place of a standard
    // descriptor even if the host was started with one of them closed.
    if (fd < 0) return win_ret(cpu, kInvalidHandleValue, 1);
    int h = k32_handle_alloc(kHandleFile);
    if (h == 0) {
      close(fd);
      return win_ret(cpu, kInvalidHandleValue, 1);
    }
    g_h[h - 1].fd = fd;
    g_std[index] = static_cast<uint32_t>(h);
    g_std_fd[index] = fd;
  }
  win_ret(cpu, g_std[index], 1);
}

// Reports success without looking at its arguments, so a later GetStdHandle still answers with the
// handle over the host's own stream.
void imp_KERNEL32_SetStdHandle(X86pCpu* cpu) {
  if (!g_set_std_noted) {
    g_set_std_noted = true;
    vd_log_warn("kernel32: SetStdHandle is accepted but NOT honoured -- redirecting it would rebind this process's "
                "own stdout, not just the guest's. Guest output keeps going to the real streams.\n");
  }
  win_ret(cpu, 1, 2);
}

// Echoes the requested count as if it were granted; no table is resized.
void imp_KERNEL32_SetHandleCount(X86pCpu* cpu) { win_ret(cpu, win_arg(cpu, 1), 1); }

void imp_KERNEL32_GetFileAttributesA(X86pCpu* cpu) {
  uint32_t name_at = win_arg(cpu, 1);
  std::string name = name_at ? guest_name(name_at, "GetFileAttributesA name") : std::string();
  const char* host = name_at ? win_path(name.c_str()) : nullptr;
  struct stat st {};
  // The null test must come first, as it keeps stat from being called without a path. A name that
  // cannot be examined for whatever reason is reported as not found.
  if (!host || stat(host, &st) != 0) {
    k32_file_trace("GetFileAttributes", name_at ? name.c_str() : nullptr, host, "does not exist");
    k32_set_last_error(kErrorFileNotFound);
    return win_ret(cpu, 0xFFFFFFFFu, 1);
  }
  bool dir = S_ISDIR(st.st_mode);
  k32_file_trace("GetFileAttributes", name.c_str(), host, dir ? "a directory" : "a file");
  // The values are FILE_ATTRIBUTE_DIRECTORY and FILE_ATTRIBUTE_NORMAL; Win32 defines the latter as
  // valid only on its own.
  win_ret(cpu, dir ? 0x10u : 0x80u, 1);
}

void imp_KERNEL32_DeleteFileA(X86pCpu* cpu) {
  std::string name = guest_name(win_arg(cpu, 1), "DeleteFileA name");
  std::string host = win_path(name.c_str());
  int ok = unlink(host.c_str()) == 0;
  // Taken before host_dir_forget_for and the trace can disturb errno. The value means something
  // only when unlink failed.
  int error = errno;
  host_dir_forget_for(host.c_str());
  k32_file_trace("DeleteFile", name.c_str(), host.c_str(), ok ? "deleted" : strerror(error));
  if (!ok) k32_set_last_error(error == ENOENT ? kErrorFileNotFound : kErrorAccessDenied);
  win_ret(cpu, ok ? 1 : 0, 1);
}

void imp_KERNEL32_CreateDirectoryA(X86pCpu* cpu) {
  std::string name = guest_name(win_arg(cpu, 1), "CreateDirectoryA name");
  std::string host = win_path(name.c_str());
  int ok = mkdir(host.c_str(), 0755) == 0;
  int error = errno;
  host_dir_forget_for(host.c_str());
  k32_file_trace("CreateDirectory", name.c_str(), host.c_str(), ok ? "created" : strerror(error));
  // An existing directory gets its own code, so a guest that creates its folders at every start
  // can tell this harmless case from a missing parent or a denied one.
  if (!ok)
    k32_set_last_error(error == EEXIST ? kErrorAlreadyExists : error == ENOENT ? kErrorPathNotFound : kErrorAccessDenied);
  win_ret(cpu, ok ? 1 : 0, 2);
}

void imp_KERNEL32_RemoveDirectoryA(X86pCpu* cpu) {
  std::string name = guest_name(win_arg(cpu, 1), "RemoveDirectoryA name");
  std::string host = win_path(name.c_str());
  int ok = rmdir(host.c_str()) == 0;
  // Called whether or not rmdir succeeded, as the other calls that change directories do.
  host_dir_forget_for(host.c_str());
  win_ret(cpu, ok ? 1 : 0, 1);
}

// Works on the text alone and never looks at the disk. On success the result is the length without
// the NUL; when the buffer is missing or too small it is the size needed with the NUL, so a caller
// can ask first and allocate afterwards.
void imp_KERNEL32_GetFullPathNameA(X86pCpu* cpu) {
  uint32_t name_at = win_arg(cpu, 1);
  uint32_t size = win_arg(cpu, 2);
  uint32_t buffer = win_arg(cpu, 3);
  uint32_t file_part_at = win_arg(cpu, 4);
  if (name_at == 0) {
    k32_set_last_error(kErrorInvalidParameter);
    return win_ret(cpu, 0, 4);
  }
  std::string name = guest_name(name_at, "GetFullPathNameA name");
  std::string answer;
  // Relative names are taken from the root of C:. "data\x.txt" becomes "C:\data\x.txt", "\x.txt"
  // becomes "C:\x.txt", and a name with a drive letter is kept as it is.
  if (name.size() >= 2 && name[1] == ':') answer = name;
  else if (!name.empty() && (name[0] == '\\' || name[0] == '/')) answer = "C:" + name;
  else answer = "C:\\" + name;
  if (answer.size() > 1023) answer.resize(1023);  // the answer buffer holds 1024 bytes
  if (answer.find("..") != std::string::npos || answer.find("\\.\\") != std::string::npos)
    vd_log_warn("kernel32: GetFullPathNameA(\"%s\") -- this host does not collapse . or .., so the answer keeps "
                "them. A wrong collapse would name a DIFFERENT valid file.\n",
                name.c_str());
  uint32_t length = static_cast<uint32_t>(answer.size());
  // "C:\a.txt" has 8 characters: a buffer of 8 gets the answer 9 and no bytes, a buffer of 9 gets
  // the text and the answer 8.
  if (buffer == 0 || size < length + 1) return win_ret(cpu, length + 1, 4);
  win_copy_out(buffer, answer.c_str(), length + 1, "GetFullPathNameA buffer");
  if (file_part_at) {
    // The file part is a guest address inside the caller's buffer. For "C:\dir\a.txt" the last
    // backslash is at 6, so the pointer is buffer + 7.
    size_t slash = answer.rfind('\\');
    win_store32(file_part_at, buffer + (slash == std::string::npos ? 0 : static_cast<uint32_t>(slash) + 1),
                "GetFullPathNameA file part");
  }
  win_ret(cpu, length, 4);
}

// Every non-null output gets the same fixed 1 GiB, whatever the host's disk holds; the path in
// argument 1 is not read.
void imp_KERNEL32_GetDiskFreeSpaceExA(X86pCpu* cpu) {
  for (int arg = 2; arg <= 4; ++arg) {
    uint32_t at = win_arg(cpu, arg);
    if (at) win_store64(at, 0x40000000ull, "GetDiskFreeSpaceExA size");
  }
  win_ret(cpu, 1, 4);
}

void vd::native::kernel32_files_reset_for_tests() {
  g_open_failures = 0;
  g_open_refusals = 0;
  // Zero makes the next GetStdHandle create a fresh duplicate.
  g_std[0] = g_std[1] = g_std[2] = 0;
  g_set_std_noted = false;
  kernel32_views_reset_for_tests();
}

namespace vd::native {
// Also lists the search and mapping entry points, whose bodies are in the sibling files. A name
// here must not occur in another family, or building the joint table aborts.
const HostImport kKernel32FileImports[] = {
    {"CreateFileA", 0, imp_KERNEL32_CreateFileA},
    {"ReadFile", 0, imp_KERNEL32_ReadFile},
    {"WriteFile", 0, imp_KERNEL32_WriteFile},
    {"GetFileSize", 0, imp_KERNEL32_GetFileSize},
    {"SetEndOfFile", 0, imp_KERNEL32_SetEndOfFile},
    {"SetFilePointer", 0, imp_KERNEL32_SetFilePointer},
    {"FlushFileBuffers", 0, imp_KERNEL32_FlushFileBuffers},
    {"GetFileType", 0, imp_KERNEL32_GetFileType},
    {"GetStdHandle", 0, imp_KERNEL32_GetStdHandle},
    {"SetStdHandle", 0, imp_KERNEL32_SetStdHandle},
    {"SetHandleCount", 0, imp_KERNEL32_SetHandleCount},
    {"GetFileAttributesA", 0, imp_KERNEL32_GetFileAttributesA},
    {"DeleteFileA", 0, imp_KERNEL32_DeleteFileA},
    {"CreateDirectoryA", 0, imp_KERNEL32_CreateDirectoryA},
    {"RemoveDirectoryA", 0, imp_KERNEL32_RemoveDirectoryA},
    {"GetFullPathNameA", 0, imp_KERNEL32_GetFullPathNameA},
    {"GetDiskFreeSpaceExA", 0, imp_KERNEL32_GetDiskFreeSpaceExA},
    {"FindFirstFileA", 0, imp_KERNEL32_FindFirstFileA},
    {"FindNextFileA", 0, imp_KERNEL32_FindNextFileA},
    {"FindClose", 0, imp_KERNEL32_FindClose},
    {"CreateFileMappingA", 0, imp_KERNEL32_CreateFileMappingA},
    {"MapViewOfFile", 0, imp_KERNEL32_MapViewOfFile},
    {"UnmapViewOfFile", 0, imp_KERNEL32_UnmapViewOfFile},
};
// Computed from the array, so a new row is counted without further edits.
const size_t kKernel32FileImportCount = sizeof kKernel32FileImports / sizeof kKernel32FileImports[0];
}  // namespace vd::native

// ---------------------------------------------------------------------------------------
// Transfers between guest memory and host streams and descriptors

uint32_t vd::native::guest_fread(uint32_t guest_address, uint32_t size, uint32_t count, FILE* stream) {
  // The product is 64-bit because it can exceed 32 bits: 0x10000 items of 0x10000 bytes would wrap
  // to 0 and pass for an empty request.
  uint64_t total = static_cast<uint64_t>(size) * count;
  if (total == 0 || !guest_memory_is_writable(guest_address, total)) return 0;
  // Counts whole items, as fread does, so a last partial item is not included although its bytes
  // may be in guest memory.
  return static_cast<uint32_t>(fread(g_guest_memory_base + guest_address, size, count, stream));
}

uint32_t vd::native::guest_fwrite(uint32_t guest_address, uint32_t size, uint32_t count, FILE* stream) {
  uint64_t total = static_cast<uint64_t>(size) * count;
  if (total == 0 || !guest_memory_is_readable(guest_address, total)) return 0;
  return static_cast<uint32_t>(fwrite(g_guest_memory_base + guest_address, size, count, stream));
}

int64_t vd::native::guest_read_fd(int fd, uint32_t guest_address, uint32_t size) {
  if (size == 0) return 0;
  // Checked for the full size before reading, so a range that is only partly writable gets no
  // bytes at all.
  if (!guest_memory_is_writable(guest_address, size)) return -1;
  for (;;) {
    ssize_t n = read(fd, g_guest_memory_base + guest_address, size);
    // Only an interrupted call is repeated. A short read is returned as it is, and 0 means end of
    // file.
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

int64_t vd::native::guest_write_fd(int fd, uint32_t guest_address, uint32_t size) {
  if (size == 0) return 0;
  if (!guest_memory_is_readable(guest_address, size)) return -1;
  const uint8_t* from = g_guest_memory_base + guest_address;
  uint32_t done = 0;
  // Unlike the read, this goes on until the whole buffer is out, since write may accept only a
  // part at a time.
  while (done < size) {
    ssize_t n = write(fd, from + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // An error after some progress is reported as a short count: if 60 of 100 bytes went out
    // before the failure, the result is 60, and -1 is kept for the case where nothing was written.
    // Stopping on 0 also prevents an endless loop.
    if (n <= 0) return done ? static_cast<int64_t>(done) : -1;
    done += static_cast<uint32_t>(n);
  }
  return done;
}
