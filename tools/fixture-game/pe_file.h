// A PE32 file read whole for the fixture tools that patch linked images in place: its
// image base, its sections, and the file offset behind an RVA.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace fixture {

struct Image {
  std::vector<uint8_t> file;
  uint32_t base = 0;
  struct Section {
    uint32_t va, vsize, raw, rawsize;
  };
  std::vector<Section> sections;

  bool u32(uint32_t off, uint32_t* v) const {
    if (off > file.size() || file.size() - off < 4) return false;
    memcpy(v, &file[off], 4);
    return true;
  }
  // File offset of an RVA backed by file data (n bytes), or -1.
  long offset(uint32_t rva, uint32_t n) const {
    for (const Section& s : sections)
      if (rva >= s.va && rva - s.va < s.rawsize && s.rawsize - (rva - s.va) >= n) {
        uint64_t off = uint64_t(s.raw) + (rva - s.va);
        if (off + n <= file.size()) return long(off);
      }
    return -1;
  }
  const char* text(uint32_t rva) const {
    long off = offset(rva, 1);
    if (off < 0) return nullptr;
    if (!memchr(&file[size_t(off)], 0, file.size() - size_t(off))) return nullptr;
    return reinterpret_cast<const char*>(&file[size_t(off)]);
  }
};

inline bool load(const char* path, Image* img) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) img->file.insert(img->file.end(), chunk, chunk + n);
  fclose(f);
  uint32_t pe = 0, sig = 0;
  if (!img->u32(0x3C, &pe) || !img->u32(pe, &sig) || sig != 0x4550) return false;
  uint16_t nsec = 0, optsize = 0;
  if (pe + 24 > img->file.size()) return false;
  memcpy(&nsec, &img->file[pe + 6], 2);
  memcpy(&optsize, &img->file[pe + 20], 2);
  if (!img->u32(pe + 24 + 28, &img->base)) return false;
  uint32_t table = pe + 24 + optsize;
  for (uint32_t i = 0; i < nsec; i++) {
    Image::Section s{};
    uint32_t h = table + 40 * i;
    if (!img->u32(h + 8, &s.vsize) || !img->u32(h + 12, &s.va) || !img->u32(h + 16, &s.rawsize) ||
        !img->u32(h + 20, &s.raw))
      return false;
    img->sections.push_back(s);
  }
  return true;
}

}  // namespace fixture
