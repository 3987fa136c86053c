// Installation check and ZIP preparation (see archive.h).
#include "install/archive.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "config/config_dir.h"
#include "tarsel/log.h"
#include "tarsel/zip.h"

namespace vd::native {

namespace fs = std::filesystem;

// check_images stops at the first name it cannot find, so the order decides which missing module
// the message names.
const char* const vd_install_required_images[20] = {
    "libQVDisplay.dll", "libQVCore.dll",  "libQVSg.dll",     "libQVMath.dll",      "libQVAttrs.dll",
    "libQVGfx.dll",     "libQVUtils.dll", "libQVGui.dll",    "libQVLua.dll",       "libQVOpt.dll",
    "libReel.dll",      "libKanReel.dll", "libQVAudio.dll",  "libQVCollision.dll", "libQVInsight.dll",
    "libQVViewer.dll",  "sx.dll",         "sxD3D8.dll",      "symrd80.dll",        "Vordo.exe"};

// check_content_path splits these at '/' only and refuses empty, "." and ".." parts, so a new
// entry must be a plain relative path.
const char* const vd_install_required_content[14] = {
    "build.ini",
    "vordo.ini",
    "Actors/0000.QVB",
    "Conversations/1_deadzone2_0040.XMLB",
    "Data/common_ents.XMLB",
    "Dialogs/standard_ok.XMLB",
    "HUD/hud_head_0000.QVB",
    "Maps/Act0/tutorial/tutorial1.QVB",
    "Movies/cine01.XMLB",
    "Packages/generated/characters/vesko_0101.PKGB",
    "Scripts/act0/tutorial/tutorial1/1stspscr_set_invisible_f.PY",
    "Sounds/badaudio.wav",
    "Textures/alphagrit.QVB",
    "UI/fonts/fonts.XMLB"};

namespace {

constexpr char kExecutableName[] = "Vordo.exe";

// Cuts the text to size - 1 bytes and then terminates it: size 5 and "abcdef" give "abcd". memmove
// keeps the copy correct if the text overlaps the buffer.
void put(char* message, std::size_t size, std::string_view text) {
  if (!message || size == 0) return;
  std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memmove(message, text.data(), n);
  message[n] = 0;
}

// Run on the outputs before any argument is checked, so an early failure does not leave an earlier
// result in the caller's buffer.
void clear(char* buffer, std::size_t size) {
  if (buffer && size) buffer[0] = 0;
}

bool same_name(std::string_view a, std::string_view b) {
  return tarsel::text::ascii_lower(a) == tarsel::text::ascii_lower(b);
}

// A path without a separator is its own file name; "a/b\Vordo.exe" gives "Vordo.exe".
std::string file_name_of(const std::string& path) {
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The answer can go to opendir in each case: "Vordo.exe" gives ".", "/Vordo.exe" gives "/" and
// "/g/Vordo.exe" gives "/g".
std::string folder_of(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// 1 found as a regular file, 0 not found, -1 the listing failed or a match's type cannot
// be read.
int find_regular_file(const std::string& folder, std::string_view name) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return -1;
  int result = 0;
  // Listing the folder instead of opening the name directly is what finds a differently spelled
  // file on a case-sensitive file system.
  while (struct dirent* entry = ::readdir(dir)) {
    if (!same_name(entry->d_name, name)) continue;
    struct stat st {};
    std::string path = folder + "/" + entry->d_name;
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == EACCES) continue;
      result = -1;
      break;
    }
    // stat follows links, so a link to a regular file counts. A folder with the wanted name does
    // not end the scan, since a file spelled in another case may still follow.
    if (S_ISREG(st.st_mode)) {
      result = 1;
      break;
    }
  }
  ::closedir(dir);
  return result;
}

int check_images(const std::string& folder, char* message, std::size_t size) {
  // A failed listing and an absent name get different messages, because only the second shows that
  // the installation is incomplete.
  for (const char* image : vd_install_required_images) {
    int found = find_regular_file(folder, image);
    if (found < 0) {
      put(message, size, "Cannot inspect the directory beside Vordo.exe.");
      return 0;
    }
    if (found == 0) {
      put(message, size, std::string("Install is incomplete: missing ") + image + " beside Vordo.exe.");
      return 0;
    }
  }
  return 1;
}

// One content path walked part by part, each part matched without regard to case.
int check_content_path(const std::string& folder, const std::string& relative, char* message, std::size_t size) {
  // This and the next lambda write the message and answer 0, so a failing branch can return the
  // call itself.
  auto missing = [&] {
    put(message, size, "Install is incomplete: missing game file " + relative + ".");
    return 0;
  };
  auto uninspectable = [&] {
    put(message, size, "Cannot inspect the selected game content: " + relative + ".");
    return 0;
  };
  // Holds the path as it is spelled on disk, one part longer after each pass of the loop.
  std::string current = folder;
  std::size_t start = 0;
  // For "Data/common_ents.XMLB" the first pass takes "Data" (start 0, slash 4) and may find "data"
  // on disk; the second starts at 5, finds no further slash, takes the file name and leaves the
  // loop.
  while (true) {
    std::size_t slash = relative.find('/', start);
    std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return missing();
    DIR* dir = ::opendir(current.c_str());
    // ENOTDIR means an earlier part matched something other than a folder, so the wanted file
    // cannot exist below it; other errors leave the question open.
    if (!dir) return errno == ENOTDIR ? missing() : uninspectable();
    std::string found;
    while (struct dirent* entry = ::readdir(dir)) {
      if (same_name(entry->d_name, part)) {
        found = entry->d_name;
        break;
      }
    }
    ::closedir(dir);
    if (found.empty()) return missing();
    // The entry's own spelling goes in, not the listed one, because the next opendir and the final
    // stat need the exact name on a case-sensitive file system.
    current += "/" + found;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  struct stat st {};
  // A name just listed can still give ENOENT here, for instance when it is a link whose
  // destination is gone.
  if (::stat(current.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? missing() : uninspectable();
  return S_ISREG(st.st_mode) ? 1 : missing();
}

int rename_default(const char* from, const char* to) { return ::rename(from, to); }
// The swap and recovery steps rename through this pointer, so a test can make a chosen rename
// fail. No lock guards it: replace it only while no preparation runs.
install_steps::RenameFn g_rename = rename_default;

// The text is copied at once because a later strerror call may reuse the buffer.
std::string error_text(int error) { return std::strerror(error); }

// 1 exists, 0 missing, -1 cannot be inspected (errno kept).
int exists(const std::string& path) {
  // lstat looks at the entry itself, so a dangling link at the target counts as existing and gets
  // moved aside like a folder; rename also acts on the link itself.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return 1;
  return errno == ENOENT ? 0 : -1;
}

// Appends "; text" without going beyond the message size.
void append(char* message, std::size_t size, const std::string& text) {
  if (!message || size == 0) return;
  // The joined text is a temporary cut by put as a whole, so the first message keeps its place and
  // the added text is what gets lost.
  put(message, size, std::string(message) + "; " + text);
}

// Thrown inside the progress callback, so it unwinds into the extraction that made the call; no
// function in this file catches it.
struct Cancelled : std::runtime_error {
  Cancelled() : std::runtime_error("the preparation was cancelled") {}
};

// The callback keeps the pointer, not a copy, so the control must outlive the extraction. With
// nothing to observe the callback is empty.
tarsel::zip::ProgressCallback progress_of(const InstallPrepareControl* control) {
  if (!control || (!control->progress && !control->cancel)) return {};
  return [control](std::uint64_t done, std::uint64_t total) {
    // Checked before the report, so a cancelled run sends no further progress.
    if (control->cancel && control->cancel->load()) throw Cancelled();
    if (control->progress) control->progress(done, total, control->progress_value);
  };
}

bool arguments_usable(const char* zip_path, const char* target, const char* out, std::size_t out_size,
                      char* message, std::size_t message_size) {
  // Two bytes are the least that hold one character and its terminator. The message buffer itself
  // may be what is unusable; put copes with null and 0.
  if (zip_path && zip_path[0] && target && target[0] && out && out_size >= 2 && message && message_size >= 2)
    return true;
  put(message, message_size, "That ZIP could not be used: no archive or target was given");
  return false;
}

}  // namespace

// A short read is a failure, so on success the whole buffer is filled.
int read_at(std::FILE* file, long offset, void* buffer, std::size_t length) {
  if (!file || offset < 0 || std::fseek(file, offset, SEEK_SET) != 0) return 0;
  return std::fread(buffer, 1, length, file) == length ? 1 : 0;
}

// Reads headers only: the DOS header, the PE header it points to, then the first two bytes of the
// optional header. Each range is compared with the file size before it is read.
int pe32_validate_file(const char* path, char* message, std::size_t size) {
  if (!path || !path[0]) {
    put(message, size, "Executable path is empty.");
    return 0;
  }
  std::FILE* file = std::fopen(path, "rb");
  if (!file) {
    put(message, size, "Executable cannot be opened.");
    return 0;
  }
  // Closes the file too, so any failure after the open has to leave through here.
  auto fail = [&](const char* text) {
    std::fclose(file);
    put(message, size, text);
    return 0;
  };
  // A failed seek or ftell gives -1, which the size test below turns into the "too small" failure.
  long file_size = std::fseek(file, 0, SEEK_END) == 0 ? std::ftell(file) : -1;
  unsigned char dos[64];
  if (file_size < 64 || !read_at(file, 0, dos, sizeof dos)) return fail("Executable is too small for a DOS header.");
  if (dos[0] != 'M' || dos[1] != 'Z') return fail("Executable has no DOS signature.");
  // Bytes are combined by hand, so neither host byte order nor alignment matters. 'P', 'E', 0, 0
  // gives 0x4550 for the low half and 0x00004550 in full.
  auto le16 = [](const unsigned char* p) { return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8; };
  auto le32 = [&](const unsigned char* p) { return le16(p) | le16(p + 2) << 16; };
  // The header offset comes from the file and may be any 32-bit value. In 64 bits 0xFFFFFFF0 + 24
  // is 0x100000008 and fails the size test; in 32 bits it would wrap to 8 and pass.
  std::uint64_t e = le32(dos + 60);
  // The 4-byte signature followed by the 20-byte COFF file header; the optional header begins
  // right after them, at e + 24.
  unsigned char pe[24];
  if (e + 24 > std::uint64_t(file_size) || !read_at(file, long(e), pe, sizeof pe))
    return fail("Executable has no PE header.");
  if (le32(pe) != 0x00004550u) return fail("Executable has no PE signature.");
  if (le16(pe + 4) != 0x014Cu) return fail("Executable is not an x86 PE image.");
  // The optional header must be long enough for its magic and must end within the file, although
  // only the magic is read.
  std::uint64_t optional_size = le16(pe + 20);
  unsigned char magic[2];
  if (optional_size < 2 || e + 24 + optional_size > std::uint64_t(file_size) ||
      !read_at(file, long(e + 24), magic, sizeof magic))
    return fail("Executable has an incomplete PE32 header.");
  // 0x010B marks PE32; the 64-bit format PE32+ has 0x020B and is refused.
  if (le16(magic) != 0x010Bu) return fail("Executable is not a PE32 image.");
  std::fclose(file);
  return 1;
}

// Goes from cheap to costly: path, file type, name, PE headers, modules, game files. The first
// failure supplies the message; on success the message is left as it was.
int install_validate_executable(const char* path, char* message, std::size_t size) {
  if (!path || !path[0]) {
    put(message, size, "No Vordo.exe was selected.");
    return 0;
  }
  struct stat st {};
  // Done before the file is opened, since opening a named pipe for reading would block.
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
    put(message, size, "Cannot read the selected Vordo.exe.");
    return 0;
  }
  const std::string text = path;
  if (!same_name(file_name_of(text), kExecutableName)) {
    put(message, size, "That file is not Vordo.exe.");
    return 0;
  }
  char pe_message[160] = {};
  if (!pe32_validate_file(path, pe_message, sizeof pe_message)) {
    put(message, size, pe_message);
    return 0;
  }
  const std::string folder = folder_of(text);
  if (!check_images(folder, message, size)) return 0;
  for (const char* relative : vd_install_required_content)
    if (!check_content_path(folder, relative, message, size)) return 0;
  return 1;
}

namespace install_steps {

// Null brings back rename_default, so the pointer is never null and the returned value can be
// passed in again to undo the replacement.
RenameFn set_rename(RenameFn rename) {
  RenameFn previous = g_rename;
  g_rename = rename ? rename : rename_default;
  return previous;
}

// The message is written on failure only and names just the last path part, such as
// "vordo-install.preparing".
bool clean_tree(const std::string& folder, std::string& message) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (!ec) return true;
  message = "cannot clean " + fs::path(folder).filename().string() + ": " + ec.message();
  return false;
}

// Checks the installation where it lies now but reports where it will lie:
// "/c/t.preparing/Game/Vordo.exe" with target "/c/t" gives "/c/t/Game/Vordo.exe". During a staged
// preparation that path becomes valid only after accept_preparation.
int validate_prepared_executable(const std::string& executable, const std::string& preparing,
                                 const std::string& target, char* out, std::size_t out_size, char* message,
                                 std::size_t message_size) {
  if (!install_validate_executable(executable.c_str(), message, message_size)) return 0;
  // Works on the text alone, without touching the disk; it is empty when no relative path can be
  // formed and starts with ".." when the executable lies outside the folder.
  const std::string relative = fs::path(executable).lexically_relative(preparing).generic_string();
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  bool drive = relative.size() >= 3 && relative[1] == ':' && separator(relative[2]);
  bool rooted = !relative.empty() && separator(relative[0]);
  std::string first = relative.substr(0, relative.find_first_of("/\\"));
  // Any of these forms could make the joined path point outside the target. The whole first part
  // is compared, so a folder named "..x" is still accepted.
  if (relative.empty() || relative == "." || drive || rooted || first == "..") {
    put(message, message_size, "That ZIP produced an invalid executable path.");
    return 0;
  }
  const std::string result = (fs::path(target) / relative).string();
  // The length must stay below out_size to leave room for the terminator; put would otherwise cut
  // the path and name a different file.
  if (!out || result.empty() || result.size() >= out_size) {
    put(message, message_size, "The extracted executable path is too long.");
    return 0;
  }
  put(out, out_size, result);
  return 1;
}

// Moves the target to previous, then preparing to target. Until the second rename succeeds the
// earlier extraction exists under one of the two names, which is what lets an interrupted run be
// recovered.
bool accept_preparation(const std::string& preparing, const std::string& target, const std::string& previous,
                        std::string& message) {
  // Must come first: rename cannot replace a folder that has content.
  if (!clean_tree(previous, message)) return false;
  bool moved = false;
  switch (exists(target)) {
    case -1: message = "cannot preserve the previous ZIP extraction: " + error_text(errno); return false;
    case 1:
      if (g_rename(target.c_str(), previous.c_str()) != 0) {
        message = "cannot preserve the previous ZIP extraction: " + error_text(errno);
        return false;
      }
      moved = true;
      break;
    default: break;
  }
  // From here on the new extraction is in place, so failing to remove the old one is only logged;
  // the next accepted preparation clears it first.
  if (g_rename(preparing.c_str(), target.c_str()) == 0) {
    std::string removal;
    if (moved && !clean_tree(previous, removal))
      vd_log_warn("install picker: accepted ZIP but could not remove its previous extraction: %s\n", removal.c_str());
    return true;
  }
  // Built before the rename back, which may overwrite errno.
  message = "cannot accept the prepared ZIP extraction: " + error_text(errno);
  if (moved && g_rename(previous.c_str(), target.c_str()) != 0)
    message += "; the previous extraction could not be restored: " + error_text(errno);
  return false;
}

}  // namespace install_steps

// Clears leftovers, restores an interrupted swap, extracts into P, validates there and only then
// swaps. Up to the swap a failure leaves an existing T untouched.
int install_archive_prepare_to(const char* zip_path, const char* target, char* executable_out,
                               std::size_t executable_size, char* message, std::size_t message_size,
                               const InstallPrepareControl* control) {
  clear(executable_out, executable_size);
  clear(message, message_size);
  if (!arguments_usable(zip_path, target, executable_out, executable_size, message, message_size)) return 0;
  // P and V are made by suffix, so they share T's parent folder and the swap needs only renames,
  // no copying.
  const std::string t = target;
  const std::string p = t + ".preparing";
  const std::string v = t + ".previous";
  std::string step_message;
  // With P goes the reader's own staging folder, which a run killed between making it and
  // marking it (or between unmarking and publishing it) leaves unmarked.
  if (!install_steps::clean_tree(p, step_message) ||
      !install_steps::clean_tree(p + std::string(tarsel::zip::kStagingSuffix), step_message)) {
    put(message, message_size, step_message);
    return 0;
  }
  // T missing while V exists is the state between the two renames of accept_preparation, so V goes
  // back to T. When T exists, V is a mere leftover and accept_preparation removes it.
  switch (exists(t)) {
    case -1: put(message, message_size, "cannot inspect the previous ZIP extraction: " + error_text(errno)); return 0;
    case 0:
      switch (exists(v)) {
        case -1: put(message, message_size, "cannot inspect the ZIP extraction backup: " + error_text(errno)); return 0;
        case 1:
          if (g_rename(v.c_str(), t.c_str()) != 0) {
            put(message, message_size, "cannot restore the previous ZIP extraction: " + error_text(errno));
            return 0;
          }
          break;
        default: break;
      }
      break;
    default: break;
  }
  fs::path extracted;
  std::string error;
  if (!tarsel::zip::extract_install(zip_path, p, kExecutableName, extracted, error, tarsel::zip::kInstallLimits,
                                    progress_of(control))) {
    // The cause comes first and any cleanup trouble after it, so a small message buffer keeps the
    // cause.
    std::string text = "That ZIP could not be used: " + error;
    if (!install_steps::clean_tree(p, step_message)) text += "; " + step_message;
    put(message, message_size, text);
    return 0;
  }
  if (!install_steps::validate_prepared_executable(extracted.string(), p, t, executable_out, executable_size,
                                                   message, message_size)) {
    clear(executable_out, executable_size);
    if (!install_steps::clean_tree(p, step_message)) append(message, message_size, step_message);
    return 0;
  }
  // The output already names a path below T at this point, so a failed swap has to clear it. P may
  // stay behind; the next run removes it at its start.
  if (!install_steps::accept_preparation(p, t, v, step_message)) {
    clear(executable_out, executable_size);
    put(message, message_size, step_message);
    return 0;
  }
  return 1;
}

int install_archive_prepare(const char* zip_path, char* executable_out, std::size_t executable_size, char* message,
                            std::size_t message_size, const InstallPrepareControl* control) {
  // Cleared here as well, because the configuration failure below returns before
  // install_archive_prepare_to is reached.
  clear(executable_out, executable_size);
  clear(message, message_size);
  const char* config = vd::config::config_directory_ensure() ? vd::config::config_directory() : nullptr;
  if (!config || !config[0]) {
    put(message, message_size, "The user configuration directory could not be created.");
    return 0;
  }
  const std::string target = std::string(config) + "/vordo-install";
  return install_archive_prepare_to(zip_path, target.c_str(), executable_out, executable_size, message,
                                    message_size, control);
}

int install_archive_extract_unpublished(const char* zip_path, const char* target, char* executable_out,
                                        std::size_t executable_size, char* message, std::size_t message_size,
                                        InstallProgressFn progress, void* progress_value) {
  clear(executable_out, executable_size);
  clear(message, message_size);
  if (!arguments_usable(zip_path, target, executable_out, executable_size, message, message_size)) return 0;
  // Stays empty without a progress function, so the extraction is never handed a callback that
  // would call null.
  tarsel::zip::ProgressCallback forward;
  if (progress)
    forward = [progress, progress_value](std::uint64_t done, std::uint64_t total) {
      progress(done, total, progress_value);
    };
  fs::path extracted;
  std::string error;
  if (!tarsel::zip::extract_install_unpublished(zip_path, target, kExecutableName, extracted, error,
                                                tarsel::zip::kInstallLimits, forward)) {
    put(message, message_size, "That ZIP could not be used: " + error);
    return 0;
  }
  // The target serves as both folders, so the path is made relative and joined to the same folder
  // again; the checks on its form and length still apply.
  if (!install_steps::validate_prepared_executable(extracted.string(), target, target, executable_out,
                                                   executable_size, message, message_size)) {
    clear(executable_out, executable_size);
    std::string step_message;
    if (!install_steps::clean_tree(target, step_message)) append(message, message_size, step_message);
    return 0;
  }
  return 1;
}

}  // namespace vd::native
