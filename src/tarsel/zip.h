// tarsel zip: a defensive reader of ZIP archives (stored and deflate entries, no ZIP64,
// no multi-disk, no encryption) and extraction through a staging directory that is moved
// into place in one step once every entry was written and verified.
//
// Every check runs against ExtractionLimits with one Budget per request, shared by an
// archive and the archive nested in it. Failures return false with one message in the
// caller's error string; on success the public operations clear it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarsel::text {
// A copy with A-Z turned into a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);
}  // namespace tarsel::text

namespace tarsel::zip {

struct ExtractionLimits {
  std::uint64_t max_compressed_bytes = 0;  // total size of the archives read
  std::uint64_t max_expanded_bytes = 0;    // total declared uncompressed size of all entries
  std::uint64_t max_entry_bytes = 0;       // declared uncompressed size of one entry
  std::uint64_t max_entries = 0;           // total number of entries
};

// What the first-run installation allows one archive request.
inline constexpr ExtractionLimits kInstallLimits{4ull << 30, 4ull << 30, 256ull << 20, 20000};

// Bytes written so far, total bytes. Throwing fails the extraction with the exception's text.
using ProgressCallback = std::function<void(std::uint64_t, std::uint64_t)>;
// Entry name and its whole decoded bytes; true when this is the entry being looked for.
using ContentMatcher = std::function<bool(std::string_view, std::span<const std::uint8_t>)>;
using PathMatcher = std::function<bool(const std::filesystem::path&)>;

// The suffix of a published extraction's working directory, beside the destination.
inline constexpr std::string_view kStagingSuffix = ".tarsel-stage";

bool extract_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                     std::vector<std::filesystem::path>& written, std::string& error,
                     ExtractionLimits limits);
bool extract_archive(std::span<const std::uint8_t> archive, const std::filesystem::path& destination,
                     std::vector<std::filesystem::path>& written, std::string& error,
                     ExtractionLimits limits);

// The archive must hold exactly one file whose last path component is `executable` (ASCII
// case folded); everything is extracted and published; `executable_path` is its written path.
bool extract_install(const std::filesystem::path& archive, const std::filesystem::path& destination,
                     std::string_view executable, std::filesystem::path& executable_path,
                     std::string& error, ExtractionLimits limits);
// The same with progress reports (bytes written, total) during the extraction.
bool extract_install(const std::filesystem::path& archive, const std::filesystem::path& destination,
                     std::string_view executable, std::filesystem::path& executable_path,
                     std::string& error, ExtractionLimits limits, const ProgressCallback& progress);
// As extract_install, but written straight into `destination` and left there for the caller.
bool extract_install_unpublished(const std::filesystem::path& archive,
                                 const std::filesystem::path& destination, std::string_view executable,
                                 std::filesystem::path& executable_path, std::string& error,
                                 ExtractionLimits limits, const ProgressCallback& progress);

// Exactly one entry of the archive, or of the single ZIP nested in it, must satisfy the
// matcher; that archive level is extracted and published; `matched_path` is the destination
// joined with the matching entry's name.
bool extract_unique_install(const std::filesystem::path& archive, const std::filesystem::path& destination,
                            const ContentMatcher& matcher, std::filesystem::path& matched_path,
                            std::string& error, ExtractionLimits limits);
bool extract_unique_install(std::span<const std::uint8_t> archive, const std::filesystem::path& destination,
                            const ContentMatcher& matcher, std::filesystem::path& matched_path,
                            std::string& error, ExtractionLimits limits);

// Exactly one of `paths` must satisfy the matcher.
bool find_unique_file(const std::vector<std::filesystem::path>& paths, const PathMatcher& matcher,
                      std::filesystem::path& found, std::string& error);

namespace detail {

struct Budget {
  std::uint64_t compressed = 0;
  std::uint64_t expanded = 0;
  std::uint64_t entry_count = 0;
};

// Adds `amount` to `total` when it fits under `limit`; otherwise writes `message` and
// leaves the total as it was.
bool reserve_budget(std::uint64_t& total, std::uint64_t limit, std::uint64_t amount,
                    const char* message, std::string& error);

// One central-directory record. A name ending in "/" is a directory.
struct Entry {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
  std::uint32_t local_header_offset = 0;
  std::uint16_t version_made_by = 0;      // high byte: the host system that wrote it (3 Unix)
  std::uint32_t external_attributes = 0;  // from a Unix host: the file mode in the high 16 bits
};

inline constexpr std::size_t kReadChunkBytes = 65536;

class ArchiveReader {
 public:
  virtual ~ArchiveReader() = default;
  virtual std::uint64_t size() const = 0;
  virtual bool read_chunk(std::uint64_t offset, std::span<std::uint8_t> out, std::string& error) = 0;

  bool contains(std::uint64_t offset, std::uint64_t length) const {
    return offset <= size() && size() - offset >= length;
  }
  // Reads the range in chunks of at most kReadChunkBytes; refuses a range past size().
  bool read(std::uint64_t offset, std::span<std::uint8_t> out, std::string& error);
};

class FileArchive final : public ArchiveReader {
 public:
  FileArchive() = default;
  ~FileArchive() override;
  FileArchive(const FileArchive&) = delete;
  FileArchive& operator=(const FileArchive&) = delete;

  bool open(const std::filesystem::path& path, const ExtractionLimits& limits, std::string& error);
  std::uint64_t size() const override { return size_; }
  bool read_chunk(std::uint64_t offset, std::span<std::uint8_t> out, std::string& error) override;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Borrows the caller's bytes, which must outlive the reader.
class SpanArchive final : public ArchiveReader {
 public:
  explicit SpanArchive(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read_chunk(std::uint64_t offset, std::span<std::uint8_t> out, std::string& error) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// The free bytes of the file system holding a folder (statvfs unless a test replaces it);
// false when they cannot be read. Answers the previous probe; null restores statvfs.
using FreeSpaceProbe = bool (*)(const std::filesystem::path& folder, std::uint64_t& free_bytes);
FreeSpaceProbe set_free_space_probe(FreeSpaceProbe probe);

using EntrySink = std::function<bool(std::span<const std::uint8_t>)>;

// Appends the archive's entries in central-directory order after every directory check.
bool entries(ArchiveReader& reader, std::vector<Entry>& out, const ExtractionLimits& limits,
             Budget& budget, std::string& error);
// Checks the entry's local header against its central record; `offset` is where its data starts.
bool local_data_offset(ArchiveReader& reader, const Entry& entry, std::uint64_t& offset, std::string& error);
// Decodes the entry into the sink (which may be empty), checking its size and CRC-32.
bool stream_entry(ArchiveReader& reader, const Entry& entry, const EntrySink& sink, std::string& error);
bool unpack_entry(ArchiveReader& reader, const Entry& entry, std::vector<std::uint8_t>& out,
                  std::string& error);

// Given a name with one trailing "/" removed.
bool safe_name(std::string_view name);
// One trailing "/" removed, then ASCII letters lowered.
std::string normalized_name(std::string_view name);
bool equal_name(std::string_view a, std::string_view b);
bool validate_file_directory_shapes(const std::vector<Entry>& entries, std::string& error);

// Little-endian fields of a byte span; the caller checks the range with `has` first.
inline bool has(std::span<const std::uint8_t> bytes, std::uint64_t offset, std::uint64_t length) {
  return offset <= bytes.size() && bytes.size() - offset >= length;
}
inline std::uint16_t u16(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}
inline std::uint32_t u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) | (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

}  // namespace detail
}  // namespace tarsel::zip
