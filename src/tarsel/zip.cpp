// tarsel zip: the archive reader. Byte sources, the central directory with every check in
// the order the format is walked, local headers, and entry decoding (stored or raw deflate
// through zlib) with size and CRC-32 checks. Memory stays bounded: 65557 bytes for the end
// record search, the directory held whole only up to 16 MiB, 64 KiB reading and inflating.
#include "tarsel/zip.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <unordered_set>

namespace tarsel::text {

// Compares against A-Z directly instead of asking the locale, so name comparisons give the same
// result everywhere and the bytes of UTF-8 letters pass through.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

}  // namespace tarsel::text

namespace tarsel::zip::detail {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint64_t kEndRecordBytes = 22;
// The end record stores its comment length in 16 bits, which sets this bound and with it how far
// back the search has to go.
constexpr std::uint64_t kMaxCommentBytes = 65535;
constexpr std::uint64_t kEndSearchBytes = kEndRecordBytes + kMaxCommentBytes;  // 65557
constexpr std::uint64_t kCentralRecordBytes = 46;
constexpr std::uint64_t kLocalHeaderBytes = 30;
constexpr std::uint64_t kMaxDirectoryInMemory = 16ull << 20;
// ZIP64 archives fill a 32-bit size or offset with ones to say that the real value is stored
// elsewhere, so this value is never taken as a number here.
constexpr std::uint32_t kZip64Marker = 0xFFFFFFFFu;
constexpr std::uint16_t kZip64EntryCount = 0xFFFF;
constexpr std::uint16_t kFlagEncrypted = 1u << 0;
constexpr std::uint16_t kFlagDataDescriptor = 1u << 3;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;

constexpr const char* kReservedDeviceNames[] = {"con", "prn", "aux", "nul"};

// Returns false in every case, so a check can set the message and leave its function in one
// statement.
bool fail(std::string& error, std::string message) {
  error = std::move(message);
  return false;
}

// Where the central directory's bytes come from: a copy in memory, or the archive itself.
class DirectorySource {
 public:
  DirectorySource(ArchiveReader& reader, std::uint64_t offset, std::uint64_t size)
      : reader_(reader), offset_(offset) {
    // An empty copy_ is the sign for reading straight from the archive, which covers both an empty
    // directory and one above the limit.
    if (size >= 1 && size <= kMaxDirectoryInMemory) copy_.resize(size);
  }
  // Has to succeed before the first read(): until then a sized copy_ holds only zeros.
  bool load(std::string& error) { return copy_.empty() || reader_.read(offset_, copy_, error); }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out, std::string& error) {
    if (copy_.empty()) return reader_.read(offset, out, error);
    // Offsets are positions in the archive in both modes; only the copy needs them rebased. With
    // the directory at 5000, offset 5046 is byte 46 of copy_.
    std::uint64_t at = offset - offset_;  // callers stay inside the directory
    std::copy_n(copy_.begin() + static_cast<std::ptrdiff_t>(at), out.size(), out.begin());
    return true;
  }

 private:
  ArchiveReader& reader_;
  std::uint64_t offset_;
  std::vector<std::uint8_t> copy_;
};

// Both decoders pass their output through here, so the declared size, the running CRC and the sink
// are handled alike for stored and deflated data. It holds references, so the entry and the sink
// must outlive it.
struct EntryOutput {
  const Entry& entry;
  const EntrySink& sink;
  std::uint64_t produced = 0;
  std::uint32_t crc = 0;

  bool append(std::span<const std::uint8_t> chunk, std::string& error) {
    // produced never passes the declared size, so the subtraction cannot wrap. With 100 bytes
    // declared and 90 produced, a chunk of 11 is refused before the sink sees it.
    if (chunk.size() > entry.uncompressed_size - produced)
      return fail(error, "archive entry exceeded its declared expanded size");
    produced += chunk.size();
    if (!chunk.empty()) {
      // Zero is the start value zlib expects for a CRC-32, so each chunk simply continues from the
      // last result.
      crc = static_cast<std::uint32_t>(::crc32(crc, chunk.data(), static_cast<uInt>(chunk.size())));
      // An empty sink is allowed: the entry is then decoded only for its size and CRC checks.
      if (sink && !sink(chunk)) return fail(error, "could not write extracted archive entry: " + entry.name);
    }
    return true;
  }
};

// Owns the zlib state so that every return from stream_deflated() releases it. Copying is disabled
// because two copies would both end the same state.
class Inflater {
 public:
  Inflater() = default;
  ~Inflater() {
    if (ready_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool init() {
    // Negative window bits select raw deflate: ZIP entries carry no zlib header or checksum around
    // the data.
    ready_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
    return ready_;
  }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

bool stream_stored(ArchiveReader& reader, const Entry& entry, std::uint64_t data, EntryOutput& output,
                   std::string& error) {
  if (entry.compressed_size != entry.uncompressed_size)
    return fail(error, "stored archive entry has inconsistent sizes");
  std::vector<std::uint8_t> buffer(kReadChunkBytes);
  std::uint64_t done = 0;
  // An entry of 150000 bytes is read as 65536, 65536 and 18928; an entry of zero bytes skips the
  // loop and succeeds.
  while (done < entry.compressed_size) {
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunkBytes, entry.compressed_size - done));
    std::span<std::uint8_t> span(buffer.data(), chunk);
    if (!reader.read(data + done, span, error)) return false;
    if (!output.append(span, error)) return false;
    done += chunk;
  }
  return true;
}

bool stream_deflated(ArchiveReader& reader, const Entry& entry, std::uint64_t data, EntryOutput& output,
                     std::string& error) {
  Inflater inflater;
  if (!inflater.init()) return fail(error, "could not initialize archive deflate decompression");
  z_stream& zs = inflater.stream();
  std::vector<std::uint8_t> in(kReadChunkBytes);
  std::vector<std::uint8_t> out(kReadChunkBytes);
  std::uint64_t read_so_far = 0;
  for (;;) {
    // Refills only once zlib has used up its input, since the buffer is overwritten. When no
    // compressed bytes are left, the loop still runs so that pending output can drain.
    if (zs.avail_in == 0 && read_so_far < entry.compressed_size) {
      std::size_t chunk = static_cast<std::size_t>(
          std::min<std::uint64_t>(kReadChunkBytes, entry.compressed_size - read_so_far));
      if (!reader.read(data + read_so_far, std::span<std::uint8_t>(in.data(), chunk), error)) return false;
      read_so_far += chunk;
      zs.next_in = in.data();
      zs.avail_in = static_cast<uInt>(chunk);
    }
    // Taken after the refill, so that the comparison below shows what this one inflate() call
    // consumed.
    const uInt in_before = zs.avail_in;
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = out.size() - zs.avail_out;
    const bool consumed = zs.avail_in != in_before;
    // Z_BUF_ERROR only says that this call could make no progress, which the check at the end of
    // the loop judges. Other codes, such as a data error or a request for a preset dictionary, end
    // the entry.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      return fail(error, "archive entry failed deflate decompression");
    if (!output.append(std::span<const std::uint8_t>(out.data(), produced), error)) return false;
    if (rc == Z_STREAM_END) {
      // The deflate stream has to end on the last declared compressed byte, so neither buffered
      // nor unread input may remain.
      if (zs.avail_in != 0 || read_so_far != entry.compressed_size)
        return fail(error, "archive entry has trailing compressed bytes");
      return true;
    }
    // A stream cut short reaches a point with no input left and no output to give; without this
    // test the loop would never end.
    if (!consumed && produced == 0) return fail(error, "archive entry failed deflate decompression");
  }
}

// Windows reserves these names whatever extension follows, so only the part before the first dot
// counts: "NUL.txt" is reduced to "nul" and matches.
bool reserved_device_name(std::string_view component) {
  std::string base = tarsel::text::ascii_lower(component.substr(0, component.find('.')));
  for (const char* reserved : kReservedDeviceNames)
    if (base == reserved) return true;
  // The length test limits this to one digit: "com1.log" is reserved, while "com10" and "com0" are
  // not.
  if (base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '1' &&
      base[3] <= '9')
    return true;
  return false;
}

// An entry a Unix archiver marked as something other than a file or folder would be written
// as a regular file holding, for a link, its target: the refusal's text, or null.
const char* special_file_kind(const Entry& entry) {
  constexpr std::uint32_t kTypeMask = 0170000, kRegular = 0100000, kDirectory = 0040000, kLink = 0120000;
  // Only a Unix host's attributes are read as a file mode; for other hosts the high bits are left
  // uninterpreted.
  if ((entry.version_made_by >> 8) != 3) return nullptr;
  const std::uint32_t type = (entry.external_attributes >> 16) & kTypeMask;
  // A mode of 0120777 masks to 0120000, a link. Type 0 means that the archiver stored no file
  // type, and such an entry is accepted.
  if (type == 0 || type == kRegular || type == kDirectory) return nullptr;
  return type == kLink ? "archive contains a symbolic link: " : "archive contains a special file: ";
}

// Removes one slash at most: "a//" becomes "a/", whose empty last component safe_name() then
// refuses.
std::string_view without_trailing_slash(std::string_view name) {
  if (!name.empty() && name.back() == '/') name.remove_suffix(1);
  return name;
}

}  // namespace

bool reserve_budget(std::uint64_t& total, std::uint64_t limit, std::uint64_t amount, const char* message,
                    std::string& error) {
  // Comparing the remaining room avoids the sum total + amount, which could wrap. With a limit of
  // 100 and a total of 90, an amount of 10 fits and 11 does not.
  if (limit >= total && limit - total >= amount) {
    total += amount;
    return true;
  }
  return fail(error, message);
}

// Checks the whole range before the first chunk, so a refused range leaves out untouched. An empty
// span inside the archive succeeds without calling read_chunk().
bool ArchiveReader::read(std::uint64_t offset, std::span<std::uint8_t> out, std::string& error) {
  if (!contains(offset, out.size())) return fail(error, "archive read exceeds its declared size");
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t chunk = std::min(kReadChunkBytes, out.size() - done);
    if (!read_chunk(offset + done, out.subspan(done, chunk), error)) return false;
    done += chunk;
  }
  return true;
}

FileArchive::~FileArchive() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileArchive::open(const std::filesystem::path& path, const ExtractionLimits& limits, std::string& error) {
  // Lets the same object open another archive without leaking the earlier descriptor. If a later
  // step here fails, the new descriptor stays in fd_ and is closed by the next open() or the
  // destructor.
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return fail(error, "could not open archive: " + path.string());
  off_t end = ::lseek(fd_, 0, SEEK_END);
  // Refuses an empty file along with a failed seek.
  if (end <= 0) return fail(error, "could not inspect archive size: " + path.string());
  if (static_cast<std::uint64_t>(end) > limits.max_compressed_bytes)
    return fail(error, "archive exceeds the compressed byte limit");
  size_ = static_cast<std::uint64_t>(end);
  return true;
}

bool FileArchive::read_chunk(std::uint64_t offset, std::span<std::uint8_t> out, std::string& error) {
  std::size_t done = 0;
  while (done < out.size()) {
    // pread takes an explicit offset and may return fewer bytes than asked, so the loop continues
    // from what has arrived. A result of 0 means that the file has become shorter than the size
    // taken in open().
    ssize_t got = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0)
      return fail(error, "archive read failed or backing file was truncated at byte " + std::to_string(offset));
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool SpanArchive::read_chunk(std::uint64_t offset, std::span<std::uint8_t> out, std::string& error) {
  // read_chunk() is public and can be called without read(), so the range is checked here too
  // before the copy.
  if (!contains(offset, out.size())) return fail(error, "archive read exceeds its declared size");
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
  return true;
}

// Collects into a local list and appends to out only at the end, so a failure leaves out
// unchanged. Amounts already added to the budget are not taken back.
bool entries(ArchiveReader& reader, std::vector<Entry>& out, const ExtractionLimits& limits, Budget& budget,
             std::string& error) {
  const std::uint64_t size = reader.size();
  if (!reserve_budget(budget.compressed, limits.max_compressed_bytes, size,
                      "archives exceed the combined compressed byte limit", error))
    return false;

  // The end record: the last signature in the final 22 + 65535 bytes.
  const std::uint64_t tail_size = std::min(size, kEndSearchBytes);
  std::vector<std::uint8_t> tail(tail_size);
  if (!reader.read(size - tail_size, tail, error)) return false;
  if (tail.size() < 4) return fail(error, "archive has no valid end record");
  // Scans backwards from the last place where four bytes fit. In a bare 22-byte archive it starts
  // at 18 and finds the signature at 0.
  std::uint64_t at = tail.size() - 4;
  for (;;) {
    if (u32(tail, at) == kEndSignature) break;
    if (at == 0) return fail(error, "archive has no valid end record");
    --at;
  }
  if (tail.size() - at < kEndRecordBytes) return fail(error, "archive has no valid end record");
  std::span<const std::uint8_t> end(tail.data() + at, tail.size() - at);
  // Turns the index in the tail into an archive position. For 100000 bytes without a comment, the
  // tail starts at 34443 and at is 65535, giving 99978, which is 22 before the end.
  const std::uint64_t end_position = size - tail_size + at;
  const std::uint16_t disk = u16(end, 4);
  const std::uint16_t directory_disk = u16(end, 6);
  const std::uint16_t disk_entries = u16(end, 8);
  const std::uint16_t total_entries = u16(end, 10);
  const std::uint64_t directory_size = u32(end, 12);
  const std::uint64_t directory_offset = u32(end, 16);
  const std::uint16_t comment_length = u16(end, 20);
  if (kEndRecordBytes + comment_length > end.size()) return fail(error, "archive end record is truncated");
  if (disk != 0 || directory_disk != 0 || directory_offset > size)
    return fail(error, "multi-disk archives are not supported");
  // The directory must end exactly where the end record begins: with offset 500 and size 200, that
  // record has to be at 700. A gap, an overlap, or data put in front without adjusting the offsets
  // is refused.
  if (disk_entries != total_entries || directory_offset > end_position ||
      !reader.contains(directory_offset, directory_size) || directory_offset + directory_size != end_position)
    return fail(error, "archive central directory is truncated");
  // The full 16-bit count is the ZIP64 marker, so 65534 entries is the most an archive can declare
  // here.
  if (total_entries == kZip64EntryCount) return fail(error, "ZIP64 archives are not supported");
  if (!reserve_budget(budget.entry_count, limits.max_entries, total_entries,
                      "archives exceed the combined entry-count limit", error))
    return false;

  DirectorySource directory(reader, directory_offset, directory_size);
  if (!directory.load(error)) return false;
  const std::uint64_t directory_end = directory_offset + directory_size;
  std::vector<Entry> found;
  found.reserve(total_entries);
  std::unordered_set<std::string> seen;
  std::uint64_t position = directory_offset;
  std::uint8_t fixed[kCentralRecordBytes];
  // position never passes directory_end, because each record's full length is checked before
  // advancing; that keeps the subtractions below from wrapping.
  for (std::uint32_t i = 0; i < total_entries; ++i) {
    if (directory_end - position < kCentralRecordBytes || !reader.contains(position, kCentralRecordBytes))
      return fail(error, "archive central directory entry is invalid");
    if (!directory.read(position, fixed, error)) return false;
    std::span<const std::uint8_t> record(fixed, sizeof fixed);
    if (u32(record, 0) != kCentralSignature) return fail(error, "archive central directory entry is invalid");
    Entry entry;
    entry.version_made_by = u16(record, 4);
    entry.external_attributes = u32(record, 38);
    entry.flags = u16(record, 8);
    entry.method = u16(record, 10);
    entry.crc32 = u32(record, 16);
    entry.compressed_size = u32(record, 20);
    entry.uncompressed_size = u32(record, 24);
    const std::uint64_t name_length = u16(record, 28);
    // Name, extra field and comment follow the fixed part. A 9-byte name with a 24-byte extra
    // field and no comment makes 46 + 9 + 24 = 79 bytes, the step to the next record.
    const std::uint64_t record_length = kCentralRecordBytes + name_length + u16(record, 30) + u16(record, 32);
    entry.local_header_offset = u32(record, 42);
    if (!reader.contains(position, record_length) || directory_end - position < record_length)
      return fail(error, "archive central directory entry is truncated");
    entry.name.resize(name_length);
    if (!directory.read(position + kCentralRecordBytes,
                        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(entry.name.data()), name_length),
                        error))
      return false;
    if (entry.compressed_size == kZip64Marker || entry.uncompressed_size == kZip64Marker ||
        entry.local_header_offset == kZip64Marker)
      return fail(error, "ZIP64 archive entries are not supported");
    if (entry.uncompressed_size > limits.max_entry_bytes)
      return fail(error, "archive entry exceeds the expanded byte limit");
    // Charges the declared size before anything is decoded. EntryOutput later holds the decoder to
    // that same size, so the budget also bounds the bytes really produced.
    if (!reserve_budget(budget.expanded, limits.max_expanded_bytes, entry.uncompressed_size,
                        "archive exceeds the total expanded byte limit across archive levels", error))
      return false;
    if (!safe_name(without_trailing_slash(entry.name))) return fail(error, "archive contains an unsafe path");
    if (const char* kind = special_file_kind(entry)) return fail(error, std::string(kind) + entry.name);
    // The set holds folded names without the trailing slash, so "A.txt" collides with "a.txt", and
    // a file "data" with a folder "data/".
    if (!seen.insert(normalized_name(entry.name)).second)
      return fail(error, "archive contains duplicate output paths");
    found.push_back(std::move(entry));
    position += record_length;
  }
  // Catches a directory with bytes left over after the counted entries, such as a further record
  // that the count omits.
  if (position != directory_end) return fail(error, "archive central directory size does not match its entries");
  // Needs the complete list, since a file may be listed after the paths that treat it as a folder.
  if (!validate_file_directory_shapes(found, error)) return false;
  out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  return true;
}

// The data position can only come from the local header, because its extra field may differ in
// length from the central one. offset is written only on success.
bool local_data_offset(ArchiveReader& reader, const Entry& entry, std::uint64_t& offset, std::string& error) {
  const std::uint64_t header = entry.local_header_offset;
  std::uint8_t fixed[kLocalHeaderBytes];
  if (!reader.contains(header, kLocalHeaderBytes)) return fail(error, "archive local entry is invalid");
  if (!reader.read(header, fixed, error)) return false;
  std::span<const std::uint8_t> local(fixed, sizeof fixed);
  if (u32(local, 0) != kLocalSignature) return fail(error, "archive local entry is invalid");
  const char* disagrees = "archive local entry disagrees with its central directory";
  const std::uint16_t flags = u16(local, 6);
  const std::uint16_t method = u16(local, 8);
  const std::uint32_t crc = u32(local, 14);
  const std::uint32_t compressed = u32(local, 18);
  const std::uint32_t uncompressed = u32(local, 22);
  const std::uint64_t name_length = u16(local, 26);
  const std::uint64_t extra_length = u16(local, 28);
  if (!reader.contains(header + kLocalHeaderBytes, name_length + extra_length)) return fail(error, disagrees);
  // Comparing lengths first avoids allocating and reading a name that cannot match.
  if (name_length != entry.name.size()) return fail(error, disagrees);
  std::string name(name_length, '\0');
  if (!reader.read(header + kLocalHeaderBytes,
                   std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(name.data()), name_length), error))
    return false;
  if (name != entry.name || flags != entry.flags || method != entry.method) return fail(error, disagrees);
  const bool descriptor = (entry.flags & kFlagDataDescriptor) != 0;
  // With the descriptor flag, the writer may not have known the CRC and sizes when it wrote the
  // header, so zero is accepted in their place. A nonzero value must still match the central
  // record.
  auto agrees = [descriptor](std::uint32_t local_value, std::uint32_t central_value) {
    return local_value == central_value || (descriptor && local_value == 0);
  };
  if (!agrees(crc, entry.crc32) || !agrees(compressed, entry.compressed_size) ||
      !agrees(uncompressed, entry.uncompressed_size))
    return fail(error, disagrees);
  // For a header at 1000 with an 8-byte name and a 20-byte extra field, the data starts at 1000 +
  // 30 + 8 + 20 = 1058.
  const std::uint64_t data = header + kLocalHeaderBytes + name_length + extra_length;
  if (!reader.contains(data, entry.compressed_size)) return fail(error, "archive entry data is truncated");
  offset = data;
  return true;
}

// The sink receives chunks while decoding runs, before the final size and CRC are known. A caller
// must therefore discard what it was given when this returns false.
bool stream_entry(ArchiveReader& reader, const Entry& entry, const EntrySink& sink, std::string& error) {
  if ((entry.flags & kFlagEncrypted) != 0 || (entry.method != kMethodStored && entry.method != kMethodDeflate))
    return fail(error, "archive entry is encrypted or uses an unsupported compression method");
  std::uint64_t data = 0;
  if (!local_data_offset(reader, entry, data, error)) return false;
  EntryOutput output{entry, sink};
  bool ok = entry.method == kMethodStored ? stream_stored(reader, entry, data, output, error)
                                          : stream_deflated(reader, entry, data, output, error);
  if (!ok) return false;
  // Only a shortfall can show up here, as append() already stops any excess.
  if (output.produced != entry.uncompressed_size) return fail(error, "archive entry has inconsistent expanded size");
  if (output.crc != entry.crc32) return fail(error, "archive entry failed CRC validation");
  return true;
}

bool unpack_entry(ArchiveReader& reader, const Entry& entry, std::vector<std::uint8_t>& out, std::string& error) {
  out.clear();
  // Allocates by the declared size, which entries() has checked against max_entry_bytes for the
  // entries it returns. After a failure, out may hold part of the data.
  out.reserve(entry.uncompressed_size);
  return stream_entry(
      reader, entry,
      [&out](std::span<const std::uint8_t> chunk) {
        out.insert(out.end(), chunk.begin(), chunk.end());
        return true;
      },
      error);
}

bool safe_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  // A backslash separates folders on Windows, and a NUL byte would cut the name short in C
  // interfaces.
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = name.find('/', start);
    std::string_view component = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // An empty component comes from a doubled or trailing slash; ".." would climb out of the
    // destination.
    if (component.empty() || component == "." || component == "..") return false;
    // On Windows a colon marks a drive or an alternate data stream.
    if (component.find(':') != std::string_view::npos) return false;
    // Windows drops trailing dots and spaces, so "a.txt." would land on "a.txt" and slip past the
    // duplicate check.
    if (component.back() == ' ' || component.back() == '.') return false;
    if (reserved_device_name(component)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string normalized_name(std::string_view name) { return tarsel::text::ascii_lower(without_trailing_slash(name)); }

bool equal_name(std::string_view a, std::string_view b) {
  // Unlike normalized_name(), this keeps a trailing slash, so "a" and "a/" are not equal. The size
  // test spares two copies when the lengths differ.
  return a.size() == b.size() && tarsel::text::ascii_lower(a) == tarsel::text::ascii_lower(b);
}

// Gathers the names of all files first, then looks up every parent path of each one. Files "a" and
// "A/b.txt" conflict, because the second normalizes to "a/b.txt" and its parent "a" is in the set.
bool validate_file_directory_shapes(const std::vector<Entry>& entries, std::string& error) {
  std::unordered_set<std::string> files;
  for (const Entry& entry : entries)
    if (entry.name.empty() || entry.name.back() != '/') files.insert(normalized_name(entry.name));
  for (const std::string& file : files) {
    // Each slash ends one parent path: for "a/b/c.txt" the lookups are "a" and then "a/b".
    for (std::size_t slash = file.find('/'); slash != std::string::npos; slash = file.find('/', slash + 1))
      if (files.count(file.substr(0, slash)) != 0)
        return fail(error, "archive path is both a file and a parent directory");
  }
  return true;
}

}  // namespace tarsel::zip::detail
