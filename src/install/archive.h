// Installation check and ZIP preparation: whether a "Vordo.exe" is the game's PE32 image
// beside a complete installation, and turning a ZIP of such a folder into an installation
// under the user configuration folder. A new extraction replaces the earlier one only once
// it is complete and valid; an interrupted run leaves the earlier one recoverable.
//
// Target T, with P = T + ".preparing" (the new extraction while it is checked) and
// V = T + ".previous" (the earlier one while the new one is moved into place).
//
// Every function answers 1 for success and 0 for failure with one sentence in the message
// buffer (always terminated; a null buffer or a size of 0 only suppresses the message).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace vd::native {

// The 20 modules that stand beside the executable, in the order they are checked.
extern const char* const vd_install_required_images[20];
// The 14 game files below the executable's folder ('/' separated), in check order.
extern const char* const vd_install_required_content[14];

// The whole installation check of one executable path.
int install_validate_executable(const char* path, char* message, std::size_t size);
// The file is a PE32 image for i386.
int pe32_validate_file(const char* path, char* message, std::size_t size);
// Seeks to `offset` from the start and reads exactly `length` bytes; 1 on success.
int read_at(std::FILE* file, long offset, void* buffer, std::size_t length);

// Bytes done, bytes total, the caller's value.
using InstallProgressFn = void (*)(std::uint64_t, std::uint64_t, void*);

// Optional observers of a preparation: progress reports and a cancel flag that stops the
// extraction at its next report.
struct InstallPrepareControl {
  InstallProgressFn progress = nullptr;
  void* progress_value = nullptr;
  const std::atomic<bool>* cancel = nullptr;
};

// Into the default target "vordo-install" in the user configuration folder.
int install_archive_prepare(const char* zip_path, char* executable_out, std::size_t executable_size,
                            char* message, std::size_t message_size,
                            const InstallPrepareControl* control = nullptr);
// Into `target`; on success the output holds the executable's path inside the target.
int install_archive_prepare_to(const char* zip_path, const char* target, char* executable_out,
                               std::size_t executable_size, char* message, std::size_t message_size,
                               const InstallPrepareControl* control = nullptr);
// Straight into `target` without staging or swap; the target is removed when the result
// fails validation.
int install_archive_extract_unpublished(const char* zip_path, const char* target, char* executable_out,
                                        std::size_t executable_size, char* message, std::size_t message_size,
                                        InstallProgressFn progress, void* progress_value);

// The steps of a preparation, for their tests.
namespace install_steps {
// Removes `folder` with everything below it; a missing folder is no failure.
bool clean_tree(const std::string& folder, std::string& message);
int validate_prepared_executable(const std::string& executable, const std::string& preparing,
                                 const std::string& target, char* out, std::size_t out_size, char* message,
                                 std::size_t message_size);
bool accept_preparation(const std::string& preparing, const std::string& target, const std::string& previous,
                        std::string& message);
// The rename every step uses (rename(2) unless a test replaces it); answers the previous one.
using RenameFn = int (*)(const char* from, const char* to);
RenameFn set_rename(RenameFn rename);
}  // namespace install_steps

}  // namespace vd::native
