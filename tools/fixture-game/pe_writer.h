// A small PE32 writer for test images that need code, data or an import slot at an exact
// address, and for damaged images. The caller lays the image out in its virtual form
// (image[rva] is the byte at base + rva), declares the sections that cover it, and gets
// the file bytes from build(); the helpers write export, import, relocation and TLS
// directories at chosen RVAs. Field offsets of the built file are exposed so that a test
// can damage exactly one of them afterwards.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace fixture {

class PeWriter {
 public:
  // File layout of the headers build() writes.
  static constexpr uint32_t kPeOffset = 0x80;
  static constexpr uint32_t kOptionalSize = 0xE0;
  static constexpr uint32_t kHeadersSize = 0x400;
  static constexpr uint32_t kFileAlign = 0x200;
  static constexpr uint32_t kSectionTable = kPeOffset + 0x18 + kOptionalSize;
  static uint32_t section_header(uint32_t index) { return kSectionTable + 40 * index; }
  static uint32_t directory_field(uint32_t index) { return kPeOffset + 0x78 + 8 * index; }

  struct Section {
    uint32_t rva;
    uint32_t virtual_size;
    uint32_t raw_size;  // bytes taken from image[rva..] into the file
  };

  // One imported entry: by name (ordinal 0) or by ordinal (name empty).
  struct Import {
    std::string name;
    uint16_t ordinal = 0;
  };
  struct ImportDll {
    std::string dll;
    std::vector<Import> entries;
  };

  PeWriter(uint32_t image_base, uint32_t image_size, bool dll)
      : image(image_size, 0), image_base_(image_base), dll_(dll) {}

  std::vector<uint8_t> image;
  uint32_t entry_rva = 0;

  void section(uint32_t rva, uint32_t virtual_size, uint32_t raw_size) {
    sections_.push_back({rva, virtual_size, raw_size});
  }
  void directory(uint32_t index, uint32_t rva, uint32_t size) { dirs_[index] = {rva, size}; }

  void put8(uint32_t rva, uint8_t v) { image.at(rva) = v; }
  void put16(uint32_t rva, uint16_t v) {
    put8(rva, uint8_t(v));
    put8(rva + 1, uint8_t(v >> 8));
  }
  void put32(uint32_t rva, uint32_t v) {
    put16(rva, uint16_t(v));
    put16(rva + 2, uint16_t(v >> 16));
  }
  void put_bytes(uint32_t rva, const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) put8(rva + uint32_t(i), bytes[i]);
  }
  // Writes the text and its terminator; the RVA just past it.
  uint32_t put_text(uint32_t rva, const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) put8(rva + uint32_t(i), uint8_t(text[i]));
    put8(rva + uint32_t(text.size()), 0);
    return rva + uint32_t(text.size()) + 1;
  }

  // Export directory at dir_rva, followed by its tables and texts; names are sorted as a
  // linker sorts them. Ordinal index i of the function table is functions[i]; each named
  // export gives the index it refers to. Returns the RVA just past what was written.
  uint32_t exports(uint32_t dir_rva, const std::string& dll_name, const std::vector<uint32_t>& functions,
                   std::vector<std::pair<std::string, uint16_t>> named) {
    std::sort(named.begin(), named.end());
    uint32_t functions_rva = dir_rva + 40;
    uint32_t names_rva = functions_rva + 4 * uint32_t(functions.size());
    uint32_t ordinals_rva = names_rva + 4 * uint32_t(named.size());
    uint32_t text = ordinals_rva + 2 * uint32_t(named.size());
    text = (text + 3) & ~3u;
    uint32_t dll_text = text;
    text = put_text(text, dll_name);
    put32(dir_rva + 12, dll_text);
    put32(dir_rva + 16, 1);  // ordinal base
    put32(dir_rva + 20, uint32_t(functions.size()));
    put32(dir_rva + 24, uint32_t(named.size()));
    put32(dir_rva + 28, functions_rva);
    put32(dir_rva + 32, names_rva);
    put32(dir_rva + 36, ordinals_rva);
    for (size_t i = 0; i < functions.size(); ++i) put32(functions_rva + 4 * uint32_t(i), functions[i]);
    for (size_t i = 0; i < named.size(); ++i) {
      put32(names_rva + 4 * uint32_t(i), text);
      put16(ordinals_rva + 2 * uint32_t(i), named[i].second);
      text = put_text(text, named[i].first);
    }
    directory(0, dir_rva, text - dir_rva);
    return text;
  }

  // Import directory at dir_rva, then per DLL a lookup table (unless without_lookup), an
  // import address table and the texts. Returns the IAT slot RVA of every entry, in order.
  std::vector<uint32_t> imports(uint32_t dir_rva, const std::vector<ImportDll>& dlls, bool without_lookup = false) {
    std::vector<uint32_t> slots;
    uint32_t at = dir_rva + 20 * uint32_t(dlls.size() + 1);
    for (size_t d = 0; d < dlls.size(); ++d) {
      const ImportDll& dll = dlls[d];
      uint32_t n = uint32_t(dll.entries.size()) + 1;
      uint32_t lookup = without_lookup ? 0 : at;
      if (!without_lookup) at += 4 * n;
      uint32_t iat = at;
      at += 4 * n;
      uint32_t name = at;
      at = put_text(at, dll.dll);
      for (size_t k = 0; k < dll.entries.size(); ++k) {
        uint32_t entry;
        if (dll.entries[k].name.empty()) {
          entry = 0x80000000u | dll.entries[k].ordinal;
        } else {
          at = (at + 1) & ~1u;
          entry = at;
          put16(at, 0);  // hint
          at = put_text(at + 2, dll.entries[k].name);
        }
        if (lookup) put32(lookup + 4 * uint32_t(k), entry);
        put32(iat + 4 * uint32_t(k), entry);
        slots.push_back(iat + 4 * uint32_t(k));
      }
      at = (at + 3) & ~3u;
      uint32_t desc = dir_rva + 20 * uint32_t(d);
      put32(desc + 0, lookup);
      put32(desc + 12, name);
      put32(desc + 16, iat);
    }
    directory(1, dir_rva, 20 * uint32_t(dlls.size() + 1));
    return slots;
  }

  // Base relocation directory of HIGHLOW fixups, one block per 4 KiB page, each padded to a
  // multiple of 4 bytes with a type-0 entry. Returns its size.
  uint32_t relocations(uint32_t dir_rva, const std::vector<uint32_t>& fixups) {
    std::map<uint32_t, std::vector<uint16_t>> pages;
    for (uint32_t f : fixups) pages[f & ~0xFFFu].push_back(uint16_t(0x3000 | (f & 0xFFF)));
    uint32_t at = dir_rva;
    for (auto& [page, entries] : pages) {
      if (entries.size() % 2) entries.push_back(0);
      put32(at, page);
      put32(at + 4, 8 + 2 * uint32_t(entries.size()));
      for (size_t i = 0; i < entries.size(); ++i) put16(at + 8 + 2 * uint32_t(i), entries[i]);
      at += 8 + 2 * uint32_t(entries.size());
    }
    directory(5, dir_rva, at - dir_rva);
    return at - dir_rva;
  }

  // TLS directory (guest virtual addresses, as a linker writes them).
  void tls(uint32_t dir_rva, uint32_t start, uint32_t end, uint32_t index_address, uint32_t callbacks,
           uint32_t zero_fill, uint32_t size = 24) {
    put32(dir_rva + 0, start);
    put32(dir_rva + 4, end);
    put32(dir_rva + 8, index_address);
    put32(dir_rva + 12, callbacks);
    put32(dir_rva + 16, zero_fill);
    put32(dir_rva + 20, 0);
    directory(9, dir_rva, size);
  }

  std::vector<uint8_t> build() const {
    std::vector<uint32_t> raw_at(sections_.size());
    uint32_t file_end = kHeadersSize;
    for (size_t i = 0; i < sections_.size(); ++i) {
      raw_at[i] = file_end;
      file_end += (sections_[i].raw_size + kFileAlign - 1) & ~(kFileAlign - 1);
    }
    std::vector<uint8_t> f(file_end, 0);
    auto w16 = [&](uint32_t at, uint16_t v) {
      f[at] = uint8_t(v);
      f[at + 1] = uint8_t(v >> 8);
    };
    auto w32 = [&](uint32_t at, uint32_t v) {
      w16(at, uint16_t(v));
      w16(at + 2, uint16_t(v >> 16));
    };
    f[0] = 'M';
    f[1] = 'Z';
    w32(0x3C, kPeOffset);
    const uint32_t p = kPeOffset;
    w32(p, 0x00004550);
    w16(p + 4, 0x14C);
    w16(p + 6, uint16_t(sections_.size()));
    w16(p + 0x14, kOptionalSize);
    w16(p + 0x16, uint16_t(0x0102 | (dll_ ? 0x2000 : 0)));
    w16(p + 0x18, 0x10B);
    w32(p + 0x28, entry_rva);
    w32(p + 0x34, image_base_);
    w32(p + 0x38, 0x1000);
    w32(p + 0x3C, kFileAlign);
    w32(p + 0x50, uint32_t(image.size()));
    w32(p + 0x54, kHeadersSize);
    w16(p + 0x5C, 3);
    w32(p + 0x74, 16);
    for (const auto& [index, d] : dirs_) {
      w32(p + 0x78 + 8 * index, d.first);
      w32(p + 0x7C + 8 * index, d.second);
    }
    for (size_t i = 0; i < sections_.size(); ++i) {
      const Section& s = sections_[i];
      uint32_t h = section_header(uint32_t(i));
      std::memcpy(&f[h], ".sect", 5);
      w32(h + 8, s.virtual_size);
      w32(h + 12, s.rva);
      w32(h + 16, s.raw_size);
      w32(h + 20, raw_at[i]);
      w32(h + 36, 0xC0000040);  // initialised data, read, write
      for (uint32_t k = 0; k < s.raw_size && s.rva + k < image.size(); ++k) f[raw_at[i] + k] = image[s.rva + k];
    }
    return f;
  }

 private:
  uint32_t image_base_;
  bool dll_;
  std::vector<Section> sections_;
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> dirs_;
};

}  // namespace fixture
