// The install picker (see picker.h).
#include "install/picker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include "config/config_dir.h"
#include "install/archive.h"
#include "tarsel/log.h"
#include "tarsel/zip.h"

namespace vd::native {

namespace fs = std::filesystem;

namespace {

constexpr char kExecutableName[] = "Vordo.exe";
constexpr char kRememberedFile[] = "install-path.txt";

// Cuts text that is too long. Functions that return a path compare its length first, since a cut
// path would name another place.
void put(char* out, std::size_t size, std::string_view text) {
  if (!out || size == 0) return;
  std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memmove(out, text.data(), n);
  out[n] = 0;
}

bool same_name(std::string_view a, std::string_view b) {
  return tarsel::text::ascii_lower(a) == tarsel::text::ascii_lower(b);
}

// Guards g_choice, which set_screen_choice writes and install_picker_browse reads.
std::mutex g_choice_mutex;
std::string g_choice;

// "%s/install-path.txt" in the configuration folder (made when missing); empty when none.
std::string remembered_path() {
  if (!vd::config::config_directory_ensure()) return {};
  const char* config = vd::config::config_directory();
  if (!config || !config[0]) return {};
  std::string path = std::string(config) + "/" + kRememberedFile;
  // A path of 4096 bytes or more is treated as if there were no configuration folder.
  return path.size() < 4096 ? path : std::string();
}

struct WalkStop {};

// The folder walk: 1 exactly one match, 0 none or two (message set for none), -1 error.
int walk_for_executable(const std::string& folder, const PickerControl* control, std::string& match,
                        std::string& message) {
  const std::uint64_t limit = control ? control->walk_limit : kPickerWalkLimit;
  std::error_code ec;
  // Subfolders without read permission are passed over instead of ending the walk. Links to
  // folders are not followed by default, so a link cycle cannot trap it.
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) {
    message = "Cannot inspect the selected folder.";
    return -1;
  }
  std::uint64_t seen = 0;
  int matches = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) {
      message = "Cannot inspect the selected folder.";
      return -1;
    }
    if (control && control->cancel && control->cancel->load()) {
      message = "The selection was cancelled.";
      return -1;
    }
    // Counts files and folders alike, before the name is looked at: with a limit of 3 the fourth
    // entry ends the walk.
    if (++seen > limit) {
      message = "That folder is too large to search; choose the folder that holds Vordo.exe.";
      return -1;
    }
    std::error_code type_error;
    // The name comes first, so the file type is queried only for entries that could match.
    if (!same_name(it->path().filename().string(), kExecutableName)) continue;
    if (!it->is_regular_file(type_error) || type_error) continue;
    // A second match settles the answer, so the rest is not searched. `match` still holds the
    // first one and is meaningful only when the result is 1.
    if (++matches == 2) return 0;
    match = it->path().string();
  }
  if (matches == 0) {
    message = "That folder must contain exactly one Vordo.exe, including in its subfolders.";
    return 0;
  }
  return 1;
}

// `value` must point to a std::atomic<double>, as set up in install_picker_resolve_selection. 50
// of 200 stores 0.25; a total of 0 stores nothing, which avoids the division.
void progress_to(std::uint64_t done, std::uint64_t total, void* value) {
  if (total) static_cast<std::atomic<double>*>(value)->store(double(done) / double(total));
}

}  // namespace

namespace picker_detail {
// An empty path withdraws the choice: install_picker_browse then answers 0.
void set_screen_choice(const std::string& path) {
  std::lock_guard<std::mutex> hold(g_choice_mutex);
  g_choice = path;
}
}  // namespace picker_detail

// Repeats the full installation check without a message, so a folder is only given out for an
// installation that is complete at this moment.
int install_picker_directory_from_executable(const char* executable, char* out, std::size_t size) {
  if (!executable || !out || size < 2) return 0;
  struct stat st {};
  if (::stat(executable, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const std::string path = executable;
  const std::size_t slash = path.find_last_of("/\\");
  // A slash at 0 would leave an empty folder, so "/Vordo.exe" is refused.
  if (slash == std::string::npos || slash == 0) return 0;
  if (!same_name(path.substr(slash + 1), kExecutableName)) return 0;
  if (!install_validate_executable(executable, nullptr, 0)) return 0;
  // `slash` is also the folder's length: "/g/Vordo.exe" has it at 2, so "/g" needs a size of at
  // least 3.
  if (slash >= size) return 0;
  put(out, size, path.substr(0, slash));
  return 1;
}

// Takes a folder, a ZIP or the executable itself; each way ends in
// install_picker_directory_from_executable, which fills the output.
int install_picker_resolve_selection(const char* selection, const char* target, char* out, std::size_t out_size,
                                     char* message, std::size_t message_size, const PickerControl* control) {
  if (!out || out_size < 2 || !message || message_size < 2) return 0;
  out[0] = 0;
  message[0] = 0;
  if (!selection || !selection[0]) {
    put(message, message_size, "No Vordo.exe or ZIP was selected.");
    return 0;
  }
  std::error_code ec;
  const fs::file_status status = fs::status(selection, ec);
  // A path that does not exist goes on and is refused further down with a message that fits its
  // kind.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    put(message, message_size, "Cannot inspect the selected path: " + ec.message());
    return 0;
  }
  // Tested before the extension, so a folder named "game.zip" is searched and not opened as an
  // archive.
  if (fs::is_directory(status)) {
    std::string match, text;
    int found = walk_for_executable(selection, control, match, text);
    put(message, message_size, text);
    if (found != 1) return 0;
    // Called for its message; the call after it repeats the check silently and yields the folder.
    if (!install_validate_executable(match.c_str(), message, message_size)) return 0;
    if (!install_picker_directory_from_executable(match.c_str(), out, out_size)) {
      put(message, message_size, "That is not a usable Vordo Saga II install.");
      return 0;
    }
    return 1;
  }
  const std::string text = selection;
  const std::size_t dot = text.find_last_of('.');
  if (dot != std::string::npos && same_name(text.substr(dot), ".zip")) {
    char executable[4096];
    InstallPrepareControl prepare;
    if (control) {
      prepare.cancel = control->cancel;
      if (control->progress) {
        prepare.progress = progress_to;
        prepare.progress_value = control->progress;
      }
    }
    // A null or empty target selects the default one in the configuration folder. `prepare` is a
    // local, which suffices because the observers are used only during this call.
    int ok = target && target[0] ? install_archive_prepare_to(selection, target, executable, sizeof executable,
                                                              message, message_size, &prepare)
                                 : install_archive_prepare(selection, executable, sizeof executable, message,
                                                           message_size, &prepare);
    // The check runs again on the final path, after the swap has moved the files there.
    if (ok && install_picker_directory_from_executable(executable, out, out_size)) return 1;
    out[0] = 0;
    // A reason given by the preparation is kept; this text only fills an empty message.
    if (!message[0]) put(message, message_size, "That ZIP did not produce a usable Vordo.exe.");
    return 0;
  }
  if (!install_validate_executable(selection, message, message_size)) return 0;
  if (!install_picker_directory_from_executable(selection, out, out_size)) {
    put(message, message_size,
        "That file is not Vordo.exe. Choose the executable or a ZIP containing exactly one Vordo.exe.");
    return 0;
  }
  return 1;
}

// The folder is dropped, but a ZIP is still extracted and put in place at the target.
int install_picker_prepare_selection(const char* selection, const char* target, char* message,
                                     std::size_t message_size) {
  char folder[4096];
  return install_picker_resolve_selection(selection, target, folder, sizeof folder, message, message_size);
}

int install_picker_saved_directory(char* out, std::size_t size) {
  if (!out || size < 2) return 0;
  out[0] = 0;
  const std::string path = remembered_path();
  if (path.empty()) return 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  std::string line(4095, '\0');
  in.read(line.data(), std::streamsize(line.size()));
  // gcount holds the bytes really read, also when the file is shorter than the buffer and the read
  // ends at end of file.
  line.resize(std::size_t(in.gcount()));
  // Cutting at either character accepts both line endings: "/g\r\n" gives "/g".
  line = line.substr(0, line.find_first_of("\r\n"));
  if (line.empty()) return 0;
  const std::string executable = line + "/" + kExecutableName;
  // The remembered folder is validated anew, so an installation since moved or damaged answers 0.
  return install_picker_directory_from_executable(executable.c_str(), out, size);
}

void install_picker_remember_directory(const char* folder) {
  if (!folder) return;
  const std::string path = remembered_path();
  if (path.empty()) {
    vd_log_warn("install picker: could not remember installation: %s\n", "no configuration folder");
    return;
  }
  // Written beside the real file and renamed over it once synced, so an interrupted write leaves
  // the earlier choice intact.
  const std::string temporary = path + ".tmp";
  std::FILE* f = std::fopen(temporary.c_str(), "wb");
  if (!f) {
    vd_log_warn("install picker: could not remember installation: %s\n", std::strerror(errno));
    return;
  }
  bool ok = std::fprintf(f, "%s\n", folder) >= 0;
  // The call stands before `&& ok` so that it runs even after an earlier failure; the file must be
  // closed in any case.
  ok = std::fflush(f) == 0 && ok;
  ok = ::fsync(fileno(f)) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
    vd_log_warn("install picker: could not remember installation: %s\n", std::strerror(errno));
    std::remove(temporary.c_str());
  }
}

int install_picker_browse(char* out, std::size_t size) {
  std::string choice;
  {
    // Held only for the copy; the checks below work on the local string.
    std::lock_guard<std::mutex> hold(g_choice_mutex);
    choice = g_choice;
  }
  if (choice.empty()) return 0;
  // A path that does not fit answers -1, distinct from 0 for no choice.
  if (!out || choice.size() >= size) return -1;
  put(out, size, choice);
  return 1;
}

// "/Applications/Vordo.app/Contents/MacOS/vordo" gives "/Applications/Vordo.app".
int macos_bundle_root(const char* executable, char* out, std::size_t size) {
  if (!executable || !out || size == 0) return 0;
  const std::string path = executable;
  const std::string marker = "/Contents/MacOS/";
  const std::size_t at = path.rfind(marker);
  if (at == std::string::npos || at == 0) return 0;
  // The executable must lie directly in the MacOS folder; a further slash means it is deeper.
  if (path.find('/', at + marker.size()) != std::string::npos) return 0;
  const std::string bundle = path.substr(0, at);
  // Five characters are ".app" with at least one before it.
  if (bundle.size() < 5 || bundle.size() >= size || !bundle.ends_with(".app")) return 0;
  put(out, size, bundle);
  return 1;
}

// `out` is captured by reference and must outlive the validator. An empty answer means accepted;
// `out` is emptied on each call, so a rejected choice leaves no earlier folder in it.
setup_ui::Validator ask(PickerResolve resolve, std::string& out) {
  return [resolve = std::move(resolve), &out](const std::vector<setup_ui::StagedFile>& files) -> std::string {
    out.clear();
    if (files.size() != 1) return "Choose one Vordo.exe, folder or ZIP.";
    std::string folder, message;
    if (resolve(files[0].path.string(), folder, message)) {
      out = folder;
      return {};
    }
    return message.empty() ? "That is not a usable Vordo Saga II install." : message;
  };
}

}  // namespace vd::native
