// The install picker: turning one chosen path (the executable, a folder holding it, or a ZIP
// of such a folder) into an installation folder, and the remembered folder in
// "install-path.txt" of the configuration folder. Every function answers 1 for success
// and 0 for failure unless said otherwise; buffers come with their size and are always
// terminated.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "install/setup_session.h"

namespace vd::native {

// How far a folder walk goes before it gives up.
inline constexpr std::uint64_t kPickerWalkLimit = 200000;

// Optional controls of a resolution on a worker: a cancel flag (checked at every folder
// entry and every extraction report), the walk's bound, and the ZIP's progress (0..1).
struct PickerControl {
  const std::atomic<bool>* cancel = nullptr;
  std::uint64_t walk_limit = kPickerWalkLimit;
  std::atomic<double>* progress = nullptr;
};

// The folder holding a valid game executable.
int install_picker_directory_from_executable(const char* executable, char* out, std::size_t size);
// One chosen path into an installation folder; on failure the message holds the reason (it
// may stay empty). Output and message sizes must be at least 2.
int install_picker_resolve_selection(const char* selection, const char* target, char* out, std::size_t out_size,
                                     char* message, std::size_t message_size,
                                     const PickerControl* control = nullptr);
int install_picker_prepare_selection(const char* selection, const char* target, char* message,
                                     std::size_t message_size);
// The remembered folder, only while it still holds a valid game executable.
int install_picker_saved_directory(char* out, std::size_t size);
// Writes "install-path.txt" (through a temporary sibling and a rename); nothing for no folder.
void install_picker_remember_directory(const char* folder);
// The path chosen on the setup screen: 1 written, 0 none, -1 it does not fit the output.
int install_picker_browse(char* out, std::size_t size);
// The text before a final "/Contents/MacOS/" when it names an application bundle (".app").
int macos_bundle_root(const char* executable, char* out, std::size_t size);

// The setup session's validator: with exactly one staged file, `resolve` turns its path into
// a folder (stored in `out`) or answers a reason.
using PickerResolve = std::function<int(const std::string& path, std::string& folder, std::string& message)>;
setup_ui::Validator ask(PickerResolve resolve, std::string& out);

namespace picker_detail {
// What install_picker_browse answers: the setup screen sets it before raising the request.
void set_screen_choice(const std::string& path);
}  // namespace picker_detail

}  // namespace vd::native
