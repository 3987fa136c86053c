// The setup step's model: a set of required files, the user's selections (used where they
// are or copied into a private staging folder), which are still missing, and the caller's
// validator, run once the set is complete. It knows nothing of the game.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace setup_ui {

struct FileSpec {
  std::string key;        // staged files are matched to entries by it
  std::string file_name;  // exact name a selection must have; empty: any single file (or folder in place)
  std::string label;      // what the screen shows
};

struct Config {
  std::string title;
  std::string heading;
  std::string hint;
  std::string footer;
  std::vector<FileSpec> files;
  bool accept_archive = false;  // one selected "*.zip" stands for the whole set
  bool adopt_in_place = false;  // selections are used where they are, not copied
  std::string browse_label = "Choose files";
  std::string accepted_text = "Files accepted.";
};

struct SessionOptions {
  std::filesystem::path staging_root;
  std::uint64_t max_file_bytes = 67108864;  // largest file copied into staging
};

struct Entry {
  std::string key;
  std::string file_name;
  std::string label;
  bool present = false;
  std::uint64_t size = 0;
};

struct StagedFile {
  std::string key;
  std::string file_name;
  std::string label;
  std::filesystem::path path;  // the selection itself in place, else its copy in staging
  std::uint64_t size = 0;
  bool archive = false;
};

enum class Status : std::uint8_t { collecting = 0, ready = 1, rejected = 2, accepted = 3 };

// Empty to accept the staged files, else the reason they are refused.
using Validator = std::function<std::string(const std::vector<StagedFile>&)>;

// "abcdefghjkmnpqrstuvwxyz23456789": letters and digits that cannot be mistaken for others.
inline constexpr char kAlphabet[] = "abcdefghjkmnpqrstuvwxyz23456789";
// Eight characters drawn uniformly from kAlphabet.
std::string random_suffix();

class Session {
 public:
  Session(Config config, SessionOptions options, Validator validator);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Takes the user's selection; answers how many files were staged and leaves a message
  // for the user (empty when there is nothing to say).
  std::uint64_t add_selected(const std::vector<std::filesystem::path>& paths, std::string& message);
  void reset();
  // Runs the validator once the set is ready; cheap to call every frame.
  void validate_if_ready();

  const Config& config() const;
  const std::vector<Entry>& entries() const;
  Status status() const;
  const std::string& message() const;
  double progress() const;
  void set_progress(double value);
  const std::filesystem::path& staging_directory() const;

  // Removes the "setup-*" entries an earlier run left in `folder`; errors are ignored.
  static void discard_stale_staging(const std::filesystem::path& folder);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace setup_ui
