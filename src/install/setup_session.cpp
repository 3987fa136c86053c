// The setup step's model (see setup_session.h).
#include "install/setup_session.h"

#include <random>
#include <system_error>

namespace setup_ui {

namespace fs = std::filesystem;

// Tracks a set of required files from selection to verdict. add_selected stages the chosen paths,
// either as they are or as copies in a randomly named folder, marks the matching entries present
// and turns the status to ready once the set is complete. validate_if_ready then runs the caller's
// validator once and moves to accepted or rejected. The state sits in Session::Impl without any
// locking, so one thread has to own a session. reset and the destructor delete the staging folder.
std::string random_suffix() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device()};
  std::mt19937 engine(seed);
  // The bounds are inclusive and sizeof counts the terminator: 32 bytes, 31 characters, last index
  // 30.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string suffix;
  for (int i = 0; i < 8; ++i) suffix += kAlphabet[pick(engine)];
  return suffix;
}

struct Session::Impl {
  Config config;
  fs::path staging_root;
  std::uint64_t max_file_bytes;
  Validator validator;
  std::vector<Entry> entries;
  std::vector<StagedFile> staged;
  Status status = Status::collecting;
  std::string message;
  fs::path staging;
  double progress = 0;
  bool validated = false;

  // In-place sessions leave `staging` empty, so the user's own files are not deleted here.
  // Clearing the path lets ensure_staging create a new folder.
  void remove_staging() {
    if (staging.empty()) return;
    std::error_code ec;
    fs::remove_all(staging, ec);
    staging.clear();
  }

  // Back to an empty set; the configuration and the validator stay. Entries are kept and just
  // marked absent, since they mirror the configured files.
  void reset() {
    remove_staging();
    staged.clear();
    validated = false;
    message.clear();
    progress = 0;
    status = Status::collecting;
    for (Entry& e : entries) {
      e.present = false;
      e.size = 0;
    }
  }

  // Creates the folder on first need; later calls find it set and return at once. The path is
  // stored after success, so a failed attempt is tried again next time.
  bool ensure_staging() {
    if (config.adopt_in_place || !staging.empty()) return true;
    std::error_code ec;
    fs::create_directories(staging_root, ec);
    fs::path folder = staging_root / ("setup-" + random_suffix());
    if (!ec) fs::create_directory(folder, ec);
    if (ec) {
      message = "The setup area could not be created: " + ec.message();
      return false;
    }
    staging = folder;
    return true;
  }

  // Stages the selection without a copy. A folder is accepted too, with size 0, and so is a file
  // whose size cannot be read.
  bool adopt_file(const FileSpec& spec, const fs::path& path, bool archive, std::string& out) {
    std::error_code ec;
    std::uint64_t size = 0;
    if (!fs::is_directory(path, ec)) {
      if (!fs::is_regular_file(path, ec)) {
        out = "the selected location could not be read";
        return false;
      }
      size = fs::file_size(path, ec);
      if (ec) size = 0;
    }
    staged.push_back({spec.key, spec.file_name, spec.label, path, size, archive});
    return true;
  }

  bool copy_into_staging(const FileSpec& spec, const fs::path& path, bool archive, std::string& out) {
    std::error_code ec;
    std::uint64_t size = fs::is_regular_file(path, ec) ? fs::file_size(path, ec) : 0;
    if (ec || !fs::is_regular_file(path, ec)) {
      out = "the selected file could not be read";
      return false;
    }
    // The limit itself still passes: with the default, 67108864 bytes are copied and 67108865 are
    // refused.
    if (size > max_file_bytes) {
      out = "the selected file is larger than this setup accepts";
      return false;
    }
    // An archive gets a random name; a normal file gets the name the set requires.
    const std::string name = archive ? "archive-" + random_suffix() + ".zip" : spec.file_name;
    const fs::path copy = staging / name;
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      out = "the selected file could not be copied: " + ec.message();
      return false;
    }
    staged.push_back({spec.key, spec.file_name, spec.label, copy, size, archive});
    return true;
  }

  bool place_file(const FileSpec& spec, const fs::path& path, bool archive, std::string& out) {
    return config.adopt_in_place ? adopt_file(spec, path, archive, out) : copy_into_staging(spec, path, archive, out);
  }

  // Recomputes presence from the staged list instead of adjusting it, so repeated calls give the
  // same result. Archives match no single entry and are skipped.
  void apply_staged_to_entries() {
    for (Entry& e : entries) {
      e.present = false;
      e.size = 0;
    }
    for (const StagedFile& s : staged) {
      if (s.archive) continue;
      for (Entry& e : entries)
        if (e.key == s.key) {
          e.present = true;
          e.size = s.size;
        }
    }
  }

  // Decides whether the set is complete: one staged archive is enough, otherwise every configured
  // file must be present. With files a, b and c and only b staged, the message becomes "Still
  // needed: a, c" and the status stays as it was.
  void refresh_ready() {
    const std::size_t n = config.files.size();
    bool complete = false;
    for (const StagedFile& s : staged) complete = complete || s.archive;
    if (!complete) {
      if (entries.empty()) {
        message.clear();
        return;
      }
      std::size_t present = 0;
      for (const Entry& e : entries) present += e.present;
      if (present >= n && n >= 1) {
        complete = true;
      } else if (present > 0) {
        std::string missing;
        for (const Entry& e : entries)
          if (!e.present) missing += (missing.empty() ? "" : ", ") + e.file_name;
        message = "Still needed: " + missing;
        return;
      } else {
        message.clear();
        return;
      }
    }
    // An accepted set stays accepted, while a rejected one that is complete becomes ready for
    // another validation.
    if (status != Status::accepted) status = Status::ready;
  }
};

Session::Session(Config config, SessionOptions options, Validator validator) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  impl_->staging_root = std::move(options.staging_root);
  impl_->max_file_bytes = options.max_file_bytes;
  impl_->validator = std::move(validator);
  for (const FileSpec& spec : impl_->config.files) impl_->entries.push_back({spec.key, spec.file_name, spec.label});
}

Session::~Session() { impl_->remove_staging(); }

std::uint64_t Session::add_selected(const std::vector<fs::path>& paths, std::string& message) {
  Impl& s = *impl_;
  message.clear();
  if (paths.empty()) {
    message = "no files were selected";
    return 0;
  }
  if (!s.ensure_staging()) {
    message = s.message;
    return 0;
  }
  // One entry that takes any file: each choice replaces the last.
  if (s.config.files.size() == 1 && s.config.files[0].file_name.empty()) {
    // Refused before the reset, so the earlier selection survives.
    if (paths.size() > 1) {
      message = "choose a single file or folder";
      return 0;
    }
    s.reset();
    // The reset removed the staging folder, so it has to be made again before the copy.
    if (!s.ensure_staging()) {
      message = s.message;
      return 0;
    }
    if (!s.place_file(s.config.files[0], paths[0], false, message)) return 0;
    s.apply_staged_to_entries();
    s.refresh_ready();
    return 1;
  }
  const std::string first_name = paths[0].filename().string();
  // The length test keeps a bare ".zip" from counting as an archive, and the suffix match is
  // case-sensitive.
  if (paths.size() == 1 && s.config.accept_archive && first_name.size() > 4 && first_name.ends_with(".zip")) {
    s.reset();
    if (!s.ensure_staging()) {
      message = s.message;
      return 0;
    }
    FileSpec archive{"archive", first_name, first_name};
    if (!s.place_file(archive, paths[0], true, message)) return 0;
    s.status = Status::ready;
    s.message.clear();
    return 1;
  }
  std::uint64_t count = 0;
  for (const fs::path& path : paths) {
    const std::string name = path.filename().string();
    const FileSpec* spec = nullptr;
    for (const FileSpec& f : s.config.files)
      if (f.file_name == name) {
        spec = &f;
        break;
      }
    if (!spec) {
      // Keeps the first problem for the user and goes on, so one foreign file does not block the
      // others.
      if (message.empty()) message = "the selection contains a file that is not part of the set: " + name;
      continue;
    }
    bool taken = false;
    for (const StagedFile& staged : s.staged) taken = taken || (!staged.archive && staged.key == spec->key);
    // The file staged first for a key wins; a duplicate is skipped without a message and is not
    // counted.
    if (taken) continue;
    std::string placement;
    if (s.place_file(*spec, path, false, placement))
      ++count;
    else if (message.empty())
      message = placement;
  }
  s.apply_staged_to_entries();
  if (count > 0 && message.empty()) s.message.clear();
  s.refresh_ready();
  // With nothing else to report, the caller receives the list of files still needed.
  if (message.empty() && s.status != Status::ready && s.status != Status::accepted) message = s.message;
  return count;
}

void Session::reset() { impl_->reset(); }

void Session::validate_if_ready() {
  Impl& s = *impl_;
  if (s.status != Status::ready || s.validated || (s.entries.empty() && s.staged.empty())) return;
  // Set before the validator runs; it is cleared on rejection so that the next complete set is
  // checked anew.
  s.validated = true;
  if (!s.validator) {
    s.status = Status::accepted;
    return;
  }
  std::string answer = s.validator(s.staged);
  if (!answer.empty()) {
    s.status = Status::rejected;
    s.message = std::move(answer);
    s.validated = false;
  } else {
    s.status = Status::accepted;
    s.message = s.config.accepted_text;
  }
}

const Config& Session::config() const { return impl_->config; }
const std::vector<Entry>& Session::entries() const { return impl_->entries; }
Status Session::status() const { return impl_->status; }
const std::string& Session::message() const { return impl_->message; }
double Session::progress() const { return impl_->progress; }
void Session::set_progress(double value) { impl_->progress = value < 0 ? 0 : value > 1 ? 1 : value; }
const fs::path& Session::staging_directory() const { return impl_->staging; }

// Matches by the prefix ensure_staging uses and cannot tell an old folder from one in use, so call
// it before a session stages anything there. One entry that cannot be removed does not stop the
// others.
void Session::discard_stale_staging(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with("setup-")) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

}  // namespace setup_ui
