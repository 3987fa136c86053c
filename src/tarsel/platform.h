// Platform services: the per-user data directory, and small operating-system shims with
// POSIX-style contracts (errno and -1 on failure): anonymous memory, page size and
// processor count, positioned reads, and atomic file replacement.
#pragma once

#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarsel::platform {

// What the look-up reads from the process environment.
struct Environment {
  std::string home;             // HOME
  std::string xdg_config_home;  // XDG_CONFIG_HOME
  std::string appdata;          // APPDATA (not consulted on this platform)
};

// The override when one is set; else XDG_CONFIG_HOME/<app>, else HOME/.config/<app>.
// An application name is 1+ characters of A-Z a-z 0-9 . _ - and neither "." nor "..";
// a base must be absolute. Nothing is created.
std::optional<std::filesystem::path> user_data_directory(std::string_view app);
std::optional<std::filesystem::path> resolve_user_data_directory(std::string_view app, const Environment& env);
// Empty clears the override; a relative path is refused (false).
bool set_user_data_directory(const std::filesystem::path& path);
// Creates the directory with its parents; false with the reason in `error`.
bool ensure_user_data_directory(const std::filesystem::path& path, std::string& error);

}  // namespace tarsel::platform

extern "C" {
#endif

// The directory as text, kept per thread until that thread's next call; null when none.
const char* tarsel_platform_user_data_directory(const char* app);
int tarsel_platform_set_user_data_directory(const char* directory);
int tarsel_platform_ensure_user_data_directory(const char* app);

// 1 gives the page size, 2 the number of processors; anything else EINVAL and -1.
int vd_sysconf(int name);
// Replaces `new_path` by `existing_path` in one rename, after flushing the file to disk,
// and flushes the directory afterwards: a crash leaves the old file or the new one.
// errno: ENOENT, EACCES, or EIO for anything else.
int vd_replace_file(const char* existing_path, const char* new_path);
// Work that must be done before the process's exit handlers and the libraries' static
// destructors run, which tear down what other threads (a GPU driver's) may still be using:
// up to 16 functions, run once in the reverse order of their adding by vd_before_exit_run.
// vd_process_exit(status) runs them and then exit(status); main runs them when it returns.
int vd_before_exit_add(void (*fn)(void));
void vd_before_exit_run(void);
__attribute__((noreturn)) void vd_process_exit(int status);
// Reads up to min(count, 0x7FFFFFFF) bytes at the 32-bit signed offset without moving the
// descriptor's position. errno: EBADF, or EIO for anything else. 0 past the end.
ssize_t vd_pread(int fd, void* buffer, size_t count, int offset);
// Opens an existing file for reading (O_RDONLY plus `extra_flags`, e.g. O_NOFOLLOW) without
// ever blocking in open: a FIFO, a device or a socket in the file's place fails with EINVAL,
// a directory with EISDIR (the open itself does not block, and the file is closed again). The descriptor
// returned is close-on-exec and blocking. Missing file: ENOENT as open gives it.
int vd_open_regular(const char* path, int extra_flags);
// The same, as a stream opened for reading ("r").
FILE* vd_fopen_regular(const char* path);
// Text for the errno of a failed vd_open_regular: "not a regular file" for EINVAL.
const char* vd_open_regular_error(int error);
// Opens `path` as open(2) does with `flags` and `mode` (plus O_CLOEXEC), for a file the guest
// names, without ever blocking in the open: anything but a regular file or a directory (a
// FIFO, a character or block device, a socket) fails with EINVAL and `refused` (when not
// null) set to a word for what it is. The path is looked at first, so a device is never
// opened; the descriptor is checked again once open, so a FIFO put in the file's place
// between the look and the open is refused too. The descriptor returned is blocking.
// Other failures: errno as open gives it, `refused` null.
int vd_open_file_or_directory(const char* path, int flags, mode_t mode, const char** refused);
// Creates a new, empty file beside `path` ("<path>.XXXXXX", mode 0600, exclusive) and opens
// it for writing; the name made is stored in `made` (at least `made_size` bytes). Null with
// errno on failure.
FILE* vd_create_sibling_temporary(const char* path, char* made, size_t made_size);

#ifdef __cplusplus
}

namespace vd::native {

// Protection bits: 1 read, 2 write, 4 execute; 0 reserves only (or, in protect, removes
// all access).
constexpr int kProtRead = 1;
constexpr int kProtWrite = 2;
constexpr int kProtExec = 4;

// Fresh anonymous memory; with an address it must start exactly there (else EEXIST).
void* map_anonymous(void* address, size_t size, int protection);
// Releases the range.
int unmap(void* address, size_t size);
// Changes the protection of a mapped range; an unmapped page gives ENOMEM.
int protect(void* address, size_t size, int protection);
unsigned page_size();

}  // namespace vd::native
#endif
