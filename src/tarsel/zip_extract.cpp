// tarsel zip: extraction. A published extraction writes into "<destination>.tarsel-stage"
// and renames it to the destination only when every entry was written and verified, so a
// failed or interrupted run never leaves a half-filled destination. An unpublished one
// writes into the destination itself and leaves validating and moving it to its caller.
//
// The staging directory carries an owner marker whose name no archive entry can have (a
// ":" is never a safe entry name). A staging directory left by an interrupted run of this
// extractor is recognised by that marker and cleared before staging again; anything else
// at that path stops the extraction.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "tarsel/zip.h"

namespace tarsel::zip {

namespace fs = std::filesystem;
using detail::ArchiveReader;
using detail::Budget;
using detail::Entry;

namespace {

// Lists an archive's entries, writes them under a working directory and reports the resulting
// files, with an optional step that picks out one executable or one content match. The public
// functions wrap a file or a byte span in a reader and pass it to an implementation that does its
// listing and matching first, so an archive that fails those checks leaves the disk untouched. All
// of them end in extract_entries, which checks paths and free space, creates the working
// directory, has write_entries fill it and, when publishing, renames it. Failures return false
// with a message in the caller's error string, and a working directory created by the failed run
// is removed.
enum class Publication { publish = 0, unpublished = 1 };

constexpr const char* kStagingMarker = ".tarsel-stage:owner";
// Written for a person who finds the directory; recognising a stale one looks at the marker's name
// and file type, not at this text.
constexpr std::string_view kStagingMarkerText = "tarsel extraction staging directory\n";

// Returns false so a caller can set the message and leave in one statement. The message is taken
// by value, so it may be built from the old error text, as the nested ZIP prefix is.
bool fail(std::string& error, std::string message) {
  error = std::move(message);
  return false;
}

// A trailing slash is the only mark of a directory entry used here: "data/" is a directory, "data"
// a file.
bool is_directory_entry(const Entry& entry) { return !entry.name.empty() && entry.name.back() == '/'; }

// Drops one trailing slash before searching, so "bin/tool" gives "tool" and "bin/" gives "bin"
// rather than an empty string. A name without a slash comes back whole.
std::string last_component(std::string_view name) {
  if (!name.empty() && name.back() == '/') name.remove_suffix(1);
  std::size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// lstat: a symbolic link counts as existing and is never followed. 1 exists, 0 missing,
// -1 when the state cannot be read.
int path_exists(const fs::path& path, struct stat* st = nullptr) {
  // Receives the result when the caller only wants the answer and passed no buffer.
  struct stat local {};
  if (::lstat(path.c_str(), st ? st : &local) == 0) return 1;
  // ENOENT alone means missing. Another error, such as ENOTDIR from a path that runs through a
  // regular file, gives -1, and callers must not treat that as free to use.
  return errno == ENOENT ? 0 : -1;
}

// Turns an exception from the callback into an ordinary failure, so it cannot unwind past the open
// descriptor and the staging cleanup. An empty callback counts as success, and throwing is the
// callback's only way to stop the extraction.
bool notify_progress(const ProgressCallback& progress, std::uint64_t done, std::uint64_t total,
                     std::string& error) {
  if (!progress) return true;
  try {
    progress(done, total);
    return true;
  } catch (const std::exception& ex) {
    return fail(error, std::string("archive extraction progress callback failed: ") + ex.what());
  } catch (...) {
    return fail(error, "archive extraction progress callback failed");
  }
}

// Appends to the error instead of replacing it, so the original cause stays in front. Callers
// therefore set their own message before calling this.
void discard_extraction(const fs::path& directory, std::string& error) {
  std::error_code ec;
  fs::remove_all(directory, ec);
  if (ec) error += "; additionally could not remove extraction directory: " + directory.string();
}

// A staging directory this extractor made and did not finish: a real directory of ours
// holding the owner marker as a regular file.
bool stale_staging_directory(const fs::path& staging, const struct stat& st) {
  // The state comes from lstat, so a symbolic link to a directory fails the first test. The owner
  // test keeps another user's directory from being cleared.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  struct stat marker {};
  return ::lstat((staging / kStagingMarker).c_str(), &marker) == 0 && S_ISREG(marker.st_mode);
}

bool write_marker(const fs::path& staging) {
  // O_EXCL makes an already present marker an error, which is right because the staging directory
  // was created just before.
  int fd = ::open((staging / kStagingMarker).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A short write counts as failure; the text is small enough that no retry loop is used.
  bool ok = ::write(fd, kStagingMarkerText.data(), kStagingMarkerText.size()) ==
            static_cast<ssize_t>(kStagingMarkerText.size());
  // The close comes first in the expression so the descriptor is released even when the write
  // failed.
  return ::close(fd) == 0 && ok;
}

// Repeats until the whole chunk is written, since write may accept only part of it: of 100 bytes
// with 60 accepted, the next round offers the last 40. An empty chunk succeeds without a call.
bool write_all(int fd, std::span<const std::uint8_t> chunk) {
  while (!chunk.empty()) {
    ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    // A result of zero is a failure too, otherwise the loop could spin without making progress.
    if (n <= 0) return false;
    chunk = chunk.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Succeeds for a directory that already exists, because the result rests on the error code and the
// final state, not on whether something was created. symlink_status does not follow the last
// component, so a symbolic link standing there is refused even if it leads to a directory.
bool make_directories(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  return !ec && fs::is_directory(fs::symlink_status(path, ec));
}

// Writes the entries in archive order and creates missing parents on the way, so an archive need
// not list its directories. On failure it leaves partial files behind; extract_entries removes the
// whole working directory.
bool write_entries(ArchiveReader& reader, const std::vector<Entry>& entries, const fs::path& working,
                   const ProgressCallback& progress, std::string& error) {
  std::uint64_t total = 0;
  for (const Entry& entry : entries) total += entry.uncompressed_size;
  // Aims at about a hundred reports: a total of 5000 bytes gives a step of 50. The lower bound of
  // 1 keeps the step from being zero for totals under 100.
  const std::uint64_t step = std::max<std::uint64_t>(total / 100, 1);
  std::uint64_t next_report = step;
  std::uint64_t written = 0;
  if (!notify_progress(progress, 0, total, error)) return false;
  // An empty archive still gets a start and an end report, both 0 of 0.
  if (entries.empty()) return notify_progress(progress, total, total, error);

  for (const Entry& entry : entries) {
    const fs::path target = working / entry.name;
    if (is_directory_entry(entry)) {
      if (!make_directories(target))
        return fail(error, "could not create extracted archive directory: " + target.string());
      continue;
    }
    const fs::path parent = target.parent_path();
    if (!make_directories(parent))
      return fail(error, "could not create extracted archive directory: " + parent.string());
    // O_NOFOLLOW makes the open fail if the last component is a symbolic link, so the data cannot
    // be redirected through one.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return fail(error, "could not create extracted archive file: " + target.string());
    // Kept apart from the error that stream_entry receives, so the callback's own message can be
    // told from a read or write failure.
    std::string progress_error;
    bool ok = detail::stream_entry(
        reader, entry,
        [&](std::span<const std::uint8_t> chunk) {
          if (!write_all(fd, chunk)) return false;
          written += chunk.size();
          // Leaves the report of the full total to the end of the function, after the last file
          // has been closed.
          if (written >= next_report && written < total) {
            if (!notify_progress(progress, written, total, progress_error)) return false;
            // Counts from the bytes actually written, so a chunk spanning several steps gives one
            // report: with a step of 50, a chunk that reaches 180 sets the next report at 230.
            next_report = written + step;
          }
          return true;
        },
        error);
    if (!ok) {
      ::close(fd);
      // The callback's message takes precedence over whatever streaming left in the error.
      if (!progress_error.empty()) error = progress_error;
      return false;
    }
    // A close can report a write error that was delayed until then, so the entry counts as written
    // only when it succeeds.
    if (::close(fd) != 0) return fail(error, "could not finish extracted archive file: " + target.string());
  }
  return notify_progress(progress, total, total, error);
}

bool statvfs_free_bytes(const fs::path& folder, std::uint64_t& free_bytes) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return false;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. Both are widened
  // before multiplying so that large disks do not overflow a narrower type.
  free_bytes = std::uint64_t(vfs.f_bavail) * std::uint64_t(vfs.f_frsize);
  return true;
}

// Process-wide and not synchronised; replace it through set_free_space_probe while no extraction
// is running.
detail::FreeSpaceProbe g_free_space = statvfs_free_bytes;

// An extraction that cannot fit is refused before it writes anything, instead of filling
// the disk first. A folder whose free space cannot be read is not refused here.
bool check_free_space(const std::vector<Entry>& entries, const fs::path& parent, std::string& error) {
  std::uint64_t total = 0;
  for (const Entry& entry : entries) total += entry.uncompressed_size;
  std::uint64_t free_bytes = 0;
  if (!g_free_space(parent, free_bytes) || total <= free_bytes) return true;
  constexpr std::uint64_t kMiB = 1u << 20;
  // The need is rounded up and the free space down, so the message never shows two equal numbers:
  // 1500000 bytes needed with 1400000 free reads as 2 MiB against 1 MiB.
  return fail(error, "archive expands to " + std::to_string((total + kMiB - 1) / kMiB) + " MiB and only " +
                         std::to_string(free_bytes / kMiB) + " MiB are free");
}

// Appends to the last component instead of adding a new one, so staging is a sibling of the
// destination, where a rename can normally move it without copying.
fs::path staging_path(const fs::path& destination) {
  fs::path staging = destination;
  staging += kStagingSuffix;
  return staging;
}

// Moves the finished staging directory onto a destination that must still be absent.
bool publish_rename(const fs::path& from, const fs::path& to) {
  // The kernel checks for an existing target and renames in one step, so a destination created
  // since the earlier check is not replaced.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only these two errors lead to the fallback; any other, including an existing destination, is
  // final.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without no-replace renames: the destination was checked absent above.
  if (path_exists(to) != 0) return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// Common end of every extraction. The destination must be absent and its parent must exist; the
// list of written files is replaced only on success.
bool extract_entries(ArchiveReader& reader, const std::vector<Entry>& entries, const fs::path& destination,
                     Publication publication, const ProgressCallback& progress,
                     std::vector<fs::path>& written, std::string& error) {
  fs::path parent = destination.parent_path();
  // A bare relative name such as "out" has an empty parent path, which stat would reject.
  if (parent.empty()) parent = ".";
  struct stat st {};
  // Uses stat rather than lstat, so the parent may be a symbolic link to a directory.
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(error, "extraction destination parent does not exist: " + parent.string());
  switch (path_exists(destination)) {
    case 1: return fail(error, "extraction destination already exists");
    case -1: return fail(error, "could not inspect extraction destination");
    default: break;
  }
  // For an unpublished run both paths are the same, so the check below inspects the destination
  // once more.
  const fs::path working = publication == Publication::publish ? staging_path(destination) : destination;
  switch (path_exists(working, &st)) {
    case 1:
      // Leaves the switch only when the old staging directory was completely removed; every other
      // existing path falls through to the error.
      if (publication == Publication::publish && stale_staging_directory(working, st)) {
        std::error_code ec;
        fs::remove_all(working, ec);
        if (!ec) break;
      }
      return fail(error, "extraction staging path already exists: " + working.string());
    case -1: return fail(error, "could not inspect extraction staging path");
    default: break;
  }
  // Runs after the clearing of a stale staging directory, so its space can count as free, and
  // before mkdir, so a refusal has nothing to clean up.
  if (!check_free_space(entries, parent, error)) return false;
  // mkdir fails on an existing path, so from here on the working directory is known to be new and
  // the later failure paths may delete it.
  if (::mkdir(working.c_str(), 0755) != 0)
    return fail(error, "could not create extraction staging directory: " + working.string());
  if (publication == Publication::publish && !write_marker(working)) {
    fail(error, "could not create extraction staging directory: " + working.string());
    discard_extraction(working, error);
    return false;
  }

  if (!write_entries(reader, entries, working, progress, error)) {
    // For an unpublished run this removes the destination itself, so the caller finds nothing
    // there after a failure.
    discard_extraction(working, error);
    return false;
  }
  if (publication == Publication::publish) {
    // The marker goes first so the published directory holds only archive content. The rename is
    // not tried if the marker could not be removed.
    if (::unlink((working / kStagingMarker).c_str()) != 0 || !publish_rename(working, destination)) {
      fail(error, "could not publish extracted archive: " + destination.string());
      discard_extraction(working, error);
      return false;
    }
  }
  std::vector<fs::path> files;
  // Paths are built on the destination, not the working directory, because staging no longer
  // exists after the rename. Directory entries are left out.
  for (const Entry& entry : entries)
    if (!is_directory_entry(entry)) files.push_back(destination / entry.name);
  written = std::move(files);
  return true;
}

bool extract_archive_reader(ArchiveReader& reader, const fs::path& destination, std::vector<fs::path>& written,
                            std::string& error, const ExtractionLimits& limits) {
  Budget budget;
  std::vector<Entry> list;
  if (!detail::entries(reader, list, limits, budget, error)) return false;
  if (!extract_entries(reader, list, destination, Publication::publish, {}, written, error)) return false;
  error.clear();
  return true;
}

// Counts matching file names in the listing before extracting, so an archive with no executable or
// an ambiguous one is refused without touching the disk.
bool extract_install_impl(const fs::path& archive, const fs::path& destination, std::string_view executable,
                          fs::path& executable_path, std::string& error, const ExtractionLimits& limits,
                          Publication publication, const ProgressCallback& progress) {
  detail::FileArchive reader;
  if (!reader.open(archive, limits, error)) return false;
  Budget budget;
  std::vector<Entry> list;
  if (!detail::entries(reader, list, limits, budget, error)) return false;
  std::size_t matches = 0;
  for (const Entry& entry : list)
    if (!is_directory_entry(entry) && detail::equal_name(last_component(entry.name), executable)) ++matches;
  if (matches == 0) return fail(error, "archive does not contain the required executable");
  if (matches > 1) return fail(error, "archive contains more than one matching executable");
  std::vector<fs::path> written;
  if (!extract_entries(reader, list, destination, publication, progress, written, error)) return false;
  // Exactly one entry matched above, so the first hit is the executable.
  for (const fs::path& path : written) {
    if (detail::equal_name(path.filename().string(), executable)) {
      executable_path = path;
      break;
    }
  }
  error.clear();
  return true;
}

// Either sign is enough: the name ending in any letter case, or the signature of a ZIP with
// entries (50 4B 03 04) or of an empty one (50 4B 05 06). A file called "data.ZIP" is thus opened
// as an archive whatever its bytes are.
bool zip_candidate(const Entry& entry, std::span<const std::uint8_t> bytes) {
  const std::string name = tarsel::text::ascii_lower(entry.name);
  if (name.size() >= 4 && name.ends_with(".zip")) return true;
  if (bytes.size() < 4 || bytes[0] != 0x50 || bytes[1] != 0x4B) return false;
  return (bytes[2] == 0x03 && bytes[3] == 0x04) || (bytes[2] == 0x05 && bytes[3] == 0x06);
}

struct Candidate {
  // Points into the outer or the nested entry list, so that list must not change while the
  // candidate is in use.
  const Entry* entry = nullptr;
  bool nested = false;
};

// True means the search may go on, not that the entry matched. A second match fails, even when one
// is in the outer archive and the other in the nested one.
bool match_content(const ContentMatcher& matcher, const Entry& entry, std::span<const std::uint8_t> bytes,
                   bool nested, std::optional<Candidate>& match, std::string& error) {
  bool matched = false;
  try {
    matched = matcher(entry.name, bytes);
  } catch (const std::exception& ex) {
    return fail(error, "content matcher failed for " + entry.name + ": " + ex.what());
  }
  if (!matched) return true;
  if (match) return fail(error, "more than one archive entry matched the required content identity");
  match = Candidate{&entry, nested};
  return true;
}

// Offers every entry of the nested archive to the matcher; any failure is the caller's to prefix.
bool search_nested(detail::SpanArchive& nested, std::vector<Entry>& nested_entries, const ContentMatcher& matcher,
                   const ExtractionLimits& limits, Budget& budget, std::optional<Candidate>& match,
                   std::string& error) {
  if (!detail::entries(nested, nested_entries, limits, budget, error)) return false;
  std::vector<std::uint8_t> bytes;
  for (const Entry& entry : nested_entries) {
    // Directory entries are unpacked before being skipped, so one that cannot be unpacked also
    // fails the search.
    if (!detail::unpack_entry(nested, entry, bytes, error)) return false;
    if (is_directory_entry(entry)) continue;
    if (zip_candidate(entry, bytes))
      return fail(error, "archive contains a ZIP nested more than one level deep: " + entry.name);
    if (!match_content(matcher, entry, bytes, true, match, error)) return false;
  }
  return true;
}

// Makes two passes: the first unpacks every entry in memory to find the single match, the second
// extracts the archive holding it. Nothing reaches the disk until the whole search has succeeded.
bool extract_unique_install_impl(ArchiveReader& reader, const fs::path& destination, const ContentMatcher& matcher,
                                 fs::path& matched_path, std::string& error, const ExtractionLimits& limits) {
  if (!matcher) return fail(error, "archive content matcher is empty");
  Budget budget;
  std::vector<Entry> list;
  if (!detail::entries(reader, list, limits, budget, error)) return false;

  std::optional<Candidate> match;
  // These outlive the loop because the second pass reads the nested archive again and the match
  // may point into its entry list.
  std::vector<std::uint8_t> nested_bytes;
  std::vector<Entry> nested_entries;
  bool have_nested = false;
  std::vector<std::uint8_t> bytes;
  for (const Entry& entry : list) {
    if (!detail::unpack_entry(reader, entry, bytes, error)) return false;
    if (is_directory_entry(entry)) continue;
    // A ZIP entry is not itself offered to the matcher; only its contents are.
    if (!zip_candidate(entry, bytes)) {
      if (!match_content(matcher, entry, bytes, false, match, error)) return false;
      continue;
    }
    // A second nested ZIP is refused even if the first held no match, so one buffer and one entry
    // list are enough.
    if (have_nested) return fail(error, "archive contains more than one nested ZIP");
    have_nested = true;
    // Copied because the next unpack reuses the buffer.
    nested_bytes = bytes;
    detail::SpanArchive nested(nested_bytes);
    if (!search_nested(nested, nested_entries, matcher, limits, budget, match, error))
      return fail(error, "nested ZIP " + entry.name + ": " + error);
  }
  if (!match) return fail(error, "no archive entry matched the required content identity");

  std::vector<fs::path> written;
  // Only the archive that holds the match is extracted. If the outer one has "readme.txt" and
  // "inner.zip", and "bin/tool" inside the latter matches, the destination receives the nested
  // entries and no "readme.txt".
  if (match->nested) {
    detail::SpanArchive nested(nested_bytes);
    if (!extract_entries(nested, nested_entries, destination, Publication::publish, {}, written, error))
      return false;
  } else if (!extract_entries(reader, list, destination, Publication::publish, {}, written, error)) {
    return false;
  }
  matched_path = destination / match->entry->name;
  error.clear();
  return true;
}

}  // namespace

detail::FreeSpaceProbe detail::set_free_space_probe(FreeSpaceProbe probe) {
  FreeSpaceProbe previous = g_free_space;
  // A null probe restores the statvfs one. The previous probe is returned so the caller can put it
  // back.
  g_free_space = probe ? probe : statvfs_free_bytes;
  return previous;
}

bool extract_archive(const fs::path& archive, const fs::path& destination, std::vector<fs::path>& written,
                     std::string& error, ExtractionLimits limits) {
  detail::FileArchive reader;
  if (!reader.open(archive, limits, error)) return false;
  return extract_archive_reader(reader, destination, written, error, limits);
}

bool extract_archive(std::span<const std::uint8_t> archive, const fs::path& destination,
                     std::vector<fs::path>& written, std::string& error, ExtractionLimits limits) {
  detail::SpanArchive reader(archive);
  return extract_archive_reader(reader, destination, written, error, limits);
}

bool extract_install(const fs::path& archive, const fs::path& destination, std::string_view executable,
                     fs::path& executable_path, std::string& error, ExtractionLimits limits) {
  return extract_install_impl(archive, destination, executable, executable_path, error, limits,
                              Publication::publish, {});
}

bool extract_install(const fs::path& archive, const fs::path& destination, std::string_view executable,
                     fs::path& executable_path, std::string& error, ExtractionLimits limits,
                     const ProgressCallback& progress) {
  return extract_install_impl(archive, destination, executable, executable_path, error, limits,
                              Publication::publish, progress);
}

// The executable path lies under the given destination, so a caller that moves the directory must
// rebuild it.
bool extract_install_unpublished(const fs::path& archive, const fs::path& destination, std::string_view executable,
                                 fs::path& executable_path, std::string& error, ExtractionLimits limits,
                                 const ProgressCallback& progress) {
  return extract_install_impl(archive, destination, executable, executable_path, error, limits,
                              Publication::unpublished, progress);
}

bool extract_unique_install(const fs::path& archive, const fs::path& destination, const ContentMatcher& matcher,
                            fs::path& matched_path, std::string& error, ExtractionLimits limits) {
  // Checked before opening so an empty matcher is reported without reading the archive.
  if (!matcher) return fail(error, "archive content matcher is empty");
  detail::FileArchive reader;
  if (!reader.open(archive, limits, error)) return false;
  return extract_unique_install_impl(reader, destination, matcher, matched_path, error, limits);
}

bool extract_unique_install(std::span<const std::uint8_t> archive, const fs::path& destination,
                            const ContentMatcher& matcher, fs::path& matched_path, std::string& error,
                            ExtractionLimits limits) {
  detail::SpanArchive reader(archive);
  return extract_unique_install_impl(reader, destination, matcher, matched_path, error, limits);
}

// Stops at the second match without trying the remaining paths. An empty list counts as no match,
// and the found path is left alone on failure.
bool find_unique_file(const std::vector<fs::path>& paths, const PathMatcher& matcher, fs::path& found,
                      std::string& error) {
  if (!matcher) return fail(error, "extracted-file matcher is empty");
  const fs::path* match = nullptr;
  for (const fs::path& path : paths) {
    bool matched = false;
    try {
      matched = matcher(path);
    } catch (const std::exception& ex) {
      return fail(error, std::string("extracted-file matcher failed: ") + ex.what());
    }
    if (!matched) continue;
    if (match) return fail(error, "more than one extracted file matched the required identity");
    match = &path;
  }
  if (!match) return fail(error, "no extracted file matched the required identity");
  found = *match;
  error.clear();
  return true;
}

}  // namespace tarsel::zip
