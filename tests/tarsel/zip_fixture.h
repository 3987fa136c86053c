// Test-side ZIP writer with knobs for damage: every field of the local header, the central
// record and the end record can be overridden, bytes can be inserted or appended, and the
// compressed data can be given raw.
#pragma once

#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace zipfix {

using Bytes = std::vector<std::uint8_t>;

struct EntrySpec {
  std::string name;
  std::string data;  // uncompressed content
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  bool data_descriptor = false;  // flag bit 3, zeros in the local header, descriptor after data
  std::string trailing;          // appended after the compressed stream (counted as compressed)
  std::optional<Bytes> raw_compressed;
  std::string extra;
  std::string comment;
  // Central record overrides.
  std::optional<std::uint32_t> crc, compressed, uncompressed, local_offset;
  std::optional<std::uint16_t> name_length, extra_length, comment_length;
  std::optional<std::uint32_t> signature;
  // "Version made by" (its high byte is the host system: 3 Unix) and the external
  // attributes (on Unix the file mode in the high 16 bits).
  std::uint16_t version_made_by = 20;
  std::uint32_t external_attributes = 0;
  // Local header overrides.
  std::optional<std::uint32_t> local_signature, local_crc, local_compressed, local_uncompressed;
  std::optional<std::uint16_t> local_flags, local_method;
  std::optional<std::string> local_name;
};

struct ArchiveSpec {
  std::vector<EntrySpec> entries;
  std::string comment;
  std::optional<std::uint16_t> comment_length;
  std::string after_end;  // bytes after the end record and its comment
  std::string prefix;     // bytes before the first local header
  std::string between;    // bytes between the central directory and the end record
  std::optional<std::uint16_t> disk, directory_disk, disk_entries, total_entries;
  std::optional<std::uint32_t> directory_size, directory_offset;
  bool omit_end = false;
};

// A plain entry: its name, its content and its compression method (0 stored, 8 deflated).
inline EntrySpec file(std::string name, std::string data, std::uint16_t method) {
  EntrySpec e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.method = method;
  return e;
}

// An entry a Unix archiver wrote with this file mode (0120777 a symbolic link whose data is
// its target, 0100644 a regular file).
inline EntrySpec unix_entry(std::string name, std::string data, std::uint32_t mode) {
  EntrySpec e = file(std::move(name), std::move(data), 0);
  e.version_made_by = 0x031E;
  e.external_attributes = mode << 16;
  return e;
}

// An archive of these entries and nothing more.
inline ArchiveSpec archive(std::vector<EntrySpec> entries) {
  ArchiveSpec a;
  a.entries = std::move(entries);
  return a;
}

inline Bytes deflate_raw(const std::string& data, int level = 6) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  Bytes out(deflateBound(&zs, static_cast<uLong>(data.size())) + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline std::uint32_t crc_of(const std::string& data) {
  return static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

inline void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
inline void put(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
inline void put(Bytes& b, const Bytes& s) { b.insert(b.end(), s.begin(), s.end()); }

inline Bytes build(const ArchiveSpec& spec) {
  Bytes out;
  put(out, spec.prefix);
  Bytes directory;
  for (const EntrySpec& e : spec.entries) {
    Bytes data = e.raw_compressed ? *e.raw_compressed
                 : e.method == 8  ? deflate_raw(e.data)
                                  : Bytes(e.data.begin(), e.data.end());
    put(data, e.trailing);
    const std::uint32_t crc = e.crc.value_or(crc_of(e.data));
    const std::uint32_t csize = e.compressed.value_or(static_cast<std::uint32_t>(data.size()));
    const std::uint32_t usize = e.uncompressed.value_or(static_cast<std::uint32_t>(e.data.size()));
    const std::uint16_t flags = static_cast<std::uint16_t>(e.flags | (e.data_descriptor ? 8 : 0));
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const std::string local_name = e.local_name.value_or(e.name);

    put32(out, e.local_signature.value_or(0x04034b50));
    put16(out, 20);
    put16(out, e.local_flags.value_or(flags));
    put16(out, e.local_method.value_or(e.method));
    put16(out, 0);
    put16(out, 0x21);
    put32(out, e.local_crc.value_or(e.data_descriptor ? 0 : crc));
    put32(out, e.local_compressed.value_or(e.data_descriptor ? 0 : csize));
    put32(out, e.local_uncompressed.value_or(e.data_descriptor ? 0 : usize));
    put16(out, static_cast<std::uint32_t>(local_name.size()));
    put16(out, static_cast<std::uint32_t>(e.extra.size()));
    put(out, local_name);
    put(out, e.extra);
    put(out, data);
    if (e.data_descriptor) {
      put32(out, 0x08074b50);
      put32(out, crc);
      put32(out, csize);
      put32(out, usize);
    }

    put32(directory, e.signature.value_or(0x02014b50));
    put16(directory, e.version_made_by);
    put16(directory, 20);
    put16(directory, flags);
    put16(directory, e.method);
    put16(directory, 0);
    put16(directory, 0x21);
    put32(directory, crc);
    put32(directory, csize);
    put32(directory, usize);
    put16(directory, e.name_length.value_or(static_cast<std::uint16_t>(e.name.size())));
    put16(directory, e.extra_length.value_or(static_cast<std::uint16_t>(e.extra.size())));
    put16(directory, e.comment_length.value_or(static_cast<std::uint16_t>(e.comment.size())));
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, e.external_attributes);
    put32(directory, e.local_offset.value_or(offset));
    put(directory, e.name);
    put(directory, e.extra);
    put(directory, e.comment);
  }
  const std::uint32_t directory_offset = static_cast<std::uint32_t>(out.size());
  put(out, directory);
  put(out, spec.between);
  if (!spec.omit_end) {
    const std::uint16_t count = static_cast<std::uint16_t>(spec.entries.size());
    put32(out, 0x06054b50);
    put16(out, spec.disk.value_or(0));
    put16(out, spec.directory_disk.value_or(0));
    put16(out, spec.disk_entries.value_or(count));
    put16(out, spec.total_entries.value_or(count));
    put32(out, spec.directory_size.value_or(static_cast<std::uint32_t>(directory.size())));
    put32(out, spec.directory_offset.value_or(directory_offset));
    put16(out, spec.comment_length.value_or(static_cast<std::uint16_t>(spec.comment.size())));
    put(out, spec.comment);
  }
  put(out, spec.after_end);
  return out;
}

inline std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Text that deflates poorly, so entries span several 64 KiB buffers.
inline std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A fresh directory under the build tree, removed when the fixture ends.
class TempDir {
 public:
  explicit TempDir(const std::string& tag) {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("vd-zip-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace zipfix
