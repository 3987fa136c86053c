// PE32 image loader: the file view, mapping at the preferred base or in the relocation
// window, section copy, base relocations and the checks of every directory the readers use.
#include "guest/pe_loader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cpu/guest_memory.h"
#include "guest/pe_image.h"
#include "tarsel/log.h"
#include "tarsel/platform.h"

using vd::native::pe_le16;
using vd::native::pe_le32;
using vd::native::PeGuestImage;

namespace {

constexpr int kGuestReadWrite = kGuestProtRead | kGuestProtWrite;
constexpr uint16_t kRelocAbsolute = 0;
constexpr uint16_t kRelocHighLow = 3;
constexpr uint32_t kLowestImageBase = 0x10000;
constexpr uint16_t kMachineI386 = 0x14C;
constexpr uint32_t kImageBaseAlignment = 0x10000;
// PE+ offsets of the fields only the header checks read.
constexpr uint32_t kPeMachine = 0x04;
constexpr uint32_t kPeSectionAlignment = 0x38;
constexpr uint32_t kPeFileAlignment = 0x3C;
// The optional header must reach past data directory 9, the last one this loader reads.
constexpr uint32_t kPeOptionalHeaderMin = vd::native::kPeFixedHeaderEnd - vd::native::kPeSectionTable;

uint64_t align_up(uint64_t value, uint32_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// One refusal line: "pe_map: <path>: <fault>".
__attribute__((format(printf, 2, 3))) void refuse(const char* path, const char* format, ...) {
  char fault[512];
  va_list args;
  va_start(args, format);
  vsnprintf(fault, sizeof fault, format, args);
  va_end(args);
  vd_log_error("pe_map: %s: %s\n", path, fault);
}

// The file's header fields, read once and checked against the file.
struct FileHeaders {
  uint32_t pe;  // signature offset
  uint16_t section_count;
  uint16_t optional_size;
  uint32_t image_base;
  uint32_t image_size;
  uint32_t headers_size;
  uint32_t reloc_rva;
  uint32_t reloc_size;
  uint64_t section_table;  // file offset
};

// What the Windows loader refuses in the headers of an image it is given: another machine, an
// optional header too short for the fields read, an unaligned base, no alignment, an EXE
// without an entry point, a section over the headers, and a SizeOfImage beyond what the
// headers and sections take (which would otherwise only show as the next image finding no
// room). The section table lies inside the file and the headers (checked before).
int check_layout(const char* path, const FileMap& file, const FileHeaders& h) {
  using namespace vd::native;
  const uint8_t* p = file.data + h.pe;
  uint16_t machine = pe_le16(p + kPeMachine);
  if (machine != kMachineI386) {
    refuse(path, "its Machine is 0x%x, not i386 (0x14c)", machine);
    return -1;
  }
  if (h.optional_size < kPeOptionalHeaderMin) {
    refuse(path, "its optional header (SizeOfOptionalHeader 0x%x) is shorter than the 0x%x bytes of a PE32 header",
           h.optional_size, kPeOptionalHeaderMin);
    return -1;
  }
  if (h.image_base % kImageBaseAlignment != 0) {
    refuse(path, "its ImageBase 0x%08x is not a multiple of 64 KiB", h.image_base);
    return -1;
  }
  uint32_t section_alignment = pe_le32(p + kPeSectionAlignment);
  uint32_t file_alignment = pe_le32(p + kPeFileAlignment);
  if (section_alignment == 0 || file_alignment == 0) {
    refuse(path, "its SectionAlignment (0x%x) or FileAlignment (0x%x) is 0", section_alignment, file_alignment);
    return -1;
  }
  bool dll = (pe_le16(p + kPeCharacteristics) & kPeDllFlag) != 0;
  uint32_t entry = pe_le32(p + kPeEntryPoint);
  if (!dll && entry == 0) {
    refuse(path, "it is an EXE with no entry point (AddressOfEntryPoint 0)");
    return -1;
  }
  // A DLL without an entry point has 0 here; any other must be code of the image.
  if (entry != 0 && entry >= h.image_size) {
    refuse(path, "its entry point (AddressOfEntryPoint 0x%x) lies outside its image (0x%x bytes)", entry,
           h.image_size);
    return -1;
  }
  // Rounded to whole pages at least, as linkers with a smaller SectionAlignment round it.
  uint32_t rounding = section_alignment > kGuestPageSize ? section_alignment : kGuestPageSize;
  uint64_t needed = align_up(h.headers_size, rounding);
  for (uint32_t i = 0; i < h.section_count; ++i) {
    const uint8_t* s = file.data + h.section_table + uint64_t(i) * kPeSectionSize;
    uint32_t virtual_size = pe_le32(s + 8);
    uint32_t rva = pe_le32(s + 12);
    uint32_t raw_size = pe_le32(s + 16);
    if (rva < h.headers_size) {
      refuse(path, "section %u (rva 0x%x) overlaps its headers (0x%x bytes)", i, rva, h.headers_size);
      return -1;
    }
    uint64_t end = align_up(uint64_t(rva) + (virtual_size ? virtual_size : raw_size), rounding);
    if (end > needed) needed = end;
  }
  if (h.image_size > needed) {
    refuse(path, "its SizeOfImage (0x%x) is larger than its headers and sections take (0x%llx)", h.image_size,
           static_cast<unsigned long long>(needed));
    return -1;
  }
  return 0;
}

int read_headers(const char* path, const FileMap& file, FileHeaders* h) {
  const uint8_t* d = file.data;
  if (file.size < vd::native::kPeDosMinSize) {
    vd_log_error("pe_map: %s is not a file with a DOS header\n", path);
    return -1;
  }
  if (d[0] != 'M' || d[1] != 'Z') {
    vd_log_error("pe_map: %s has no MZ signature\n", path);
    return -1;
  }
  using namespace vd::native;
  uint32_t pe = pe_le32(d + kPeDosLfanew);
  // Every fixed field the loader reads must lie inside the file (64-bit sums: no wrap).
  if (uint64_t(pe) + kPeFixedHeaderEnd > file.size || pe_le32(d + pe) != kPeSignature) {
    vd_log_error("pe_map: %s has no PE header at 0x%x\n", path, pe);
    return -1;
  }
  const uint8_t* p = d + pe;
  uint16_t magic = pe_le16(p + kPeOptionalMagic);
  if (magic != kPeMagic32) {
    vd_log_error("pe_map: %s is not PE32 (optional magic 0x%x); this runtime targets 32-bit images only\n", path,
                 magic);
    return -1;
  }
  h->pe = pe;
  h->section_count = pe_le16(p + kPeNumberOfSections);
  h->optional_size = pe_le16(p + kPeSizeOfOptionalHeader);
  h->image_base = pe_le32(p + kPeImageBase);
  h->image_size = pe_le32(p + kPeSizeOfImage);
  h->headers_size = pe_le32(p + kPeSizeOfHeaders);
  h->reloc_rva = pe_le32(p + kPeDataDirectory + 8 * kPeDirBaseReloc);
  h->reloc_size = pe_le32(p + kPeDataDirectory + 8 * kPeDirBaseReloc + 4);
  h->section_table = uint64_t(pe) + kPeSectionTable + h->optional_size;

  if (h->image_size == 0) {
    refuse(path, "its image size (SizeOfImage) is 0");
    return -1;
  }
  uint64_t table_end = h->section_table + uint64_t(kPeSectionSize) * h->section_count;
  if (h->headers_size > file.size || h->headers_size > h->image_size) {
    refuse(path, "its headers (0x%x bytes) do not fit in the file (%llu bytes) and the image (0x%x bytes)",
           h->headers_size, static_cast<unsigned long long>(file.size), h->image_size);
    return -1;
  }
  if (uint64_t(pe) + kPeFixedHeaderEnd > h->headers_size || table_end > h->headers_size) {
    refuse(path, "its PE header and section table (%u sections, ending at 0x%llx) lie outside its headers (0x%x bytes)",
           h->section_count, static_cast<unsigned long long>(table_end), h->headers_size);
    return -1;
  }
  return check_layout(path, file, *h);
}

// Places SizeOfImage bytes at the preferred base, else at the first free 64 KiB step of the
// relocation window. 0 when nothing was free.
uint32_t place(uint32_t image_base, uint32_t image_size) {
  // The lowest 64 KiB stay unmapped, so that guest null pointers fault: an image that asks
  // for them is placed as if its base were taken.
  if (image_base >= kLowestImageBase && guest_memory_map_fixed(image_base, image_size, kGuestReadWrite) == 0) {
    return image_base;
  }
  for (uint64_t at = kPeRelocWindowLow; at + image_size <= kPeRelocWindowHigh; at += kPeRelocStep) {
    if (guest_memory_map_fixed(uint32_t(at), image_size, kGuestReadWrite) == 0) return uint32_t(at);
  }
  return 0;
}

bool all_zero(const uint8_t* p, uint32_t n) {
  uint64_t any = 0;
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    any |= w;
  }
  for (; i < n; ++i) any |= p[i];
  return any == 0;
}

// Copies a section's raw data into the freshly mapped image a guest page at a time. The
// image was mapped zeroed, so where nothing was copied there before, a page whose raw
// bytes are all zero is left as it is: it costs neither a copy nor host memory until the
// guest writes it.
void copy_raw(uint8_t* to, uint32_t guest_at, const uint8_t* from, uint32_t count) {
  uint32_t done = 0;
  while (done < count) {
    uint32_t page_left = uint32_t(kGuestPageSize - (uint64_t(guest_at) + done) % kGuestPageSize);
    uint32_t n = count - done < page_left ? count - done : page_left;
    if (!all_zero(from + done, n)) memcpy(to + done, from + done, n);
    done += n;
  }
}

int copy_sections(const char* path, const FileMap& file, const FileHeaders& h, uint32_t base) {
  // Everything below this RVA may hold copied bytes (the headers, earlier sections): a
  // section reaching below it (out of order, overlapping) is copied whole, zeros too.
  uint64_t copied_end = h.headers_size;
  for (uint32_t i = 0; i < h.section_count; ++i) {
    const uint8_t* s = file.data + h.section_table + uint64_t(i) * vd::native::kPeSectionSize;
    uint32_t virtual_size = pe_le32(s + 8);
    uint32_t rva = pe_le32(s + 12);
    uint32_t raw_size = pe_le32(s + 16);
    uint32_t raw_at = pe_le32(s + 20);
    uint32_t count = raw_size < virtual_size ? raw_size : virtual_size;
    if (uint64_t(raw_at) + count > file.size) {
      vd_log_error("pe_map: section %d of %s runs past the file\n", int(i), path);
      return -1;
    }
    if (count == 0) continue;
    if (uint64_t(rva) + count > h.image_size) {
      refuse(path, "section %u (rva 0x%x, 0x%x bytes) lies outside its image (0x%x bytes)", i, rva, count,
             h.image_size);
      return -1;
    }
    uint8_t* to = g_guest_memory_base + base + rva;
    if (rva >= copied_end) {
      copy_raw(to, base + rva, file.data + raw_at, count);
    } else {
      memcpy(to, file.data + raw_at, count);
    }
    if (uint64_t(rva) + count > copied_end) copied_end = uint64_t(rva) + count;
  }
  return 0;
}

// Applies the base relocations of a mapped image. The number of fixups, or -1 after a
// message when a block or a fixup lies outside the image or has a type a PE32 image has
// no business carrying.
int64_t apply_relocations(const char* path, const PeGuestImage& image, uint32_t dir_rva, uint32_t dir_size,
                          uint32_t delta) {
  if (dir_size < 8) return 0;
  if (!image.contains(dir_rva, dir_size)) {
    refuse(path, "its relocation directory (rva 0x%x, 0x%x bytes) lies outside its image (0x%x bytes)", dir_rva,
           dir_size, image.size());
    return -1;
  }
  const uint8_t* dir = image.bytes() + dir_rva;
  uint8_t* host = g_guest_memory_base + image.base();
  int64_t fixups = 0;
  uint32_t at = 0;
  while (dir_size - at >= 8) {
    uint32_t page = pe_le32(dir + at);
    uint32_t block = pe_le32(dir + at + 4);
    if (block < 8) {
      // A walk that stopped here would leave every later fixup unapplied without a word.
      refuse(path, "its relocation block at rva 0x%x has size %u, under the 8 bytes of a block header", dir_rva + at,
             block);
      return -1;
    }
    if (block > dir_size - at) {
      // As silent as a short block: the fixups it and every later block hold would stay
      // unapplied and the moved image would run against its linked addresses.
      refuse(path, "its relocation block at rva 0x%x has size %u, past the end of its relocation directory (0x%x bytes)",
             dir_rva + at, block, dir_size);
      return -1;
    }
    for (uint32_t e = 8; e + 2 <= block; e += 2) {
      uint16_t entry = pe_le16(dir + at + e);
      uint16_t type = entry >> 12;
      uint32_t target = page + (entry & 0xFFF);
      if (type == kRelocAbsolute) continue;
      if (type != kRelocHighLow) {
        vd_log_error("pe_map: relocation type %u at rva 0x%x is not HIGHLOW; a 32-bit image should not contain "
                     "one, so this is not safe to skip\n",
                     type, target);
        refuse(path, "refused for its relocation of type %u", type);
        return -1;
      }
      if (uint64_t(page) + (entry & 0xFFF) + 4 > image.size()) {
        refuse(path, "a relocation at rva 0x%llx lies outside its image (0x%x bytes)",
               static_cast<unsigned long long>(uint64_t(page) + (entry & 0xFFF)), image.size());
        return -1;
      }
      uint8_t* word = host + target;
      uint32_t value = pe_le32(word) + delta;
      memcpy(word, &value, 4);
      ++fixups;
    }
    at += block;
  }
  return fixups;
}

// The export directory: its tables inside the image, every name a text inside the image,
// every ordinal within the function table and every function inside the image.
int check_exports(const char* path, const PeGuestImage& image) {
  uint32_t rva = 0, size = 0;
  image.directory(vd::native::kPeDirExport, &rva, &size);
  if (rva == 0) return 0;
  uint32_t functions = 0, names = 0, function_table = 0, name_table = 0, ordinal_table = 0;
  if (!image.contains(rva, vd::native::kPeExportDirSize) || !image.read32(rva + 20, &functions) ||
      !image.read32(rva + 24, &names) || !image.read32(rva + 28, &function_table) ||
      !image.read32(rva + 32, &name_table) || !image.read32(rva + 36, &ordinal_table)) {
    refuse(path, "its export directory (rva 0x%x) lies outside its image", rva);
    return -1;
  }
  if (!image.contains(function_table, uint64_t(functions) * 4) || !image.contains(name_table, uint64_t(names) * 4) ||
      !image.contains(ordinal_table, uint64_t(names) * 2)) {
    refuse(path, "its export tables (%u functions, %u names) lie outside its image", functions, names);
    return -1;
  }
  for (uint32_t i = 0; i < names; ++i) {
    uint32_t name_rva = 0;
    uint16_t ordinal = 0;
    image.read32(name_table + 4 * i, &name_rva);
    image.read16(ordinal_table + 2 * i, &ordinal);
    if (!image.text(name_rva)) {
      refuse(path, "export name %u (rva 0x%x) is not a text inside its image", i, name_rva);
      return -1;
    }
    if (ordinal >= functions) {
      refuse(path, "export %s has ordinal index %u, beyond its %u functions", image.text(name_rva), ordinal,
             functions);
      return -1;
    }
  }
  for (uint32_t i = 0; i < functions; ++i) {
    uint32_t f = 0;
    image.read32(function_table + 4 * i, &f);
    if (f >= image.size()) {
      refuse(path, "export function %u (rva 0x%x) lies outside its image (0x%x bytes)", i, f, image.size());
      return -1;
    }
  }
  return 0;
}

// The import directory: every descriptor, DLL name, lookup entry, import address table slot
// and hint/name inside the image, and the lists terminated inside it.
int check_imports(const char* path, const PeGuestImage& image) {
  uint32_t rva = 0, size = 0;
  image.directory(vd::native::kPeDirImport, &rva, &size);
  if (rva == 0) return 0;
  for (uint32_t d = 0;; ++d) {
    uint64_t at = uint64_t(rva) + uint64_t(d) * vd::native::kPeImportDescSize;
    uint32_t lookup = 0, name = 0, thunk = 0;
    if (at > 0xFFFFFFFFu || !image.contains(uint32_t(at), vd::native::kPeImportDescSize)) {
      refuse(path, "import descriptor %u lies outside its image (the list has no end inside it)", d);
      return -1;
    }
    image.read32(uint32_t(at), &lookup);
    image.read32(uint32_t(at) + 12, &name);
    image.read32(uint32_t(at) + 16, &thunk);
    if (lookup == 0 && name == 0 && thunk == 0) return 0;
    const char* dll = image.text(name);
    if (!dll) {
      refuse(path, "import descriptor %u names its DLL at rva 0x%x, which is not a text inside its image", d, name);
      return -1;
    }
    if (lookup == 0) lookup = thunk;
    for (uint32_t k = 0;; ++k) {
      uint32_t entry = 0;
      if (!image.read32(lookup + 4 * k, &entry) || uint64_t(lookup) + 4ull * k > 0xFFFFFFFFu) {
        refuse(path, "the import lookup table of %s (rva 0x%x) runs outside its image", dll, lookup);
        return -1;
      }
      if (uint64_t(thunk) + 4ull * k + 4 > image.size()) {
        refuse(path, "the import address table of %s (rva 0x%x) runs outside its image", dll, thunk);
        return -1;
      }
      if (entry == 0) break;
      if (!(entry & 0x80000000u) && !image.text(entry + 2)) {
        refuse(path, "import %u of %s names itself at rva 0x%x, which is not inside its image", k, dll, entry);
        return -1;
      }
    }
  }
}

int check_tls(const char* path, const PeGuestImage& image) {
  uint32_t rva = 0, size = 0;
  image.directory(vd::native::kPeDirTls, &rva, &size);
  if (rva == 0 || size < vd::native::kPeTlsDirMinSize) return 0;
  if (!image.contains(rva, vd::native::kPeTlsDirMinSize)) {
    refuse(path, "its TLS directory (rva 0x%x) lies outside its image", rva);
    return -1;
  }
  return 0;
}

}  // namespace

int vd::native::file_map_readonly(const char* path, FileMap* out) {
  *out = {nullptr, 0};
  int fd = vd_open_regular(path, 0);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  if (st.st_size == 0) {
    close(fd);
    return 0;
  }
  void* view = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  int e = errno;
  close(fd);
  if (view == MAP_FAILED) {
    errno = e;
    return -1;
  }
  *out = {static_cast<const uint8_t*>(view), uint64_t(st.st_size)};
  return 0;
}

void vd::native::file_unmap(FileMap* map) {
  if (map->data) munmap(const_cast<uint8_t*>(map->data), size_t(map->size));
  *map = {nullptr, 0};
}

int pe_map(const char* path, PeImage* out) {
  *out = {0, 0, 0, 0};
  FileMap file;
  if (vd::native::file_map_readonly(path, &file) != 0) {
    vd_log_error("pe_map: cannot open %s: %s\n", path, vd_open_regular_error(errno));
    return -1;
  }
  FileHeaders h;
  if (read_headers(path, file, &h) != 0) {
    vd::native::file_unmap(&file);
    return -1;
  }
  uint32_t base = place(h.image_base, h.image_size);
  if (base == 0) {
    vd_log_error("pe_map: %s wants 0x%08x, which is taken, and no free span of %u bytes was found below 4 GB. Guest "
                 "pointers are 32-bit, so there is nowhere else to put it.\n",
                 path, h.image_base, h.image_size);
    vd::native::file_unmap(&file);
    return -1;
  }
  memcpy(g_guest_memory_base + base, file.data, h.headers_size);
  PeGuestImage image(base, h.image_size, h.pe);
  bool ok = copy_sections(path, file, h, base) == 0;
  if (ok && base != h.image_base) {
    if (h.reloc_rva == 0 || h.reloc_size == 0) {
      vd_log_error("pe_map: %s had to move from 0x%08x to 0x%08x and has NO relocation directory. Its data pointers "
                   "cannot be fixed, so it would run against the wrong addresses.\n",
                   path, h.image_base, base);
      ok = false;
    } else {
      int64_t fixups = apply_relocations(path, image, h.reloc_rva, h.reloc_size, base - h.image_base);
      if (fixups < 0) {
        ok = false;
      } else {
        vd_log_info("pe_map: %s relocated 0x%08x -> 0x%08x, %u fixups applied\n", path, h.image_base, base,
                    unsigned(fixups));
      }
    }
  }
  ok = ok && check_exports(path, image) == 0 && check_imports(path, image) == 0 && check_tls(path, image) == 0;
  vd::native::file_unmap(&file);
  if (!ok) {
    guest_memory_release(base, h.image_size);
    return -1;
  }
  *out = {base, h.image_base, h.image_size, h.section_count};
  return 0;
}

int pe_map_at(const char* path, uint32_t wanted_base, PeImage* out) {
  (void)wanted_base;
  return pe_map(path, out);
}

void pe_unmap(PeImage* image) {
  if (image->base != 0) guest_memory_release(image->base, image->image_size);
  image->base = 0;
}

int pe_map_anon_low(uint32_t address, uint32_t size) {
  if (guest_memory_map_fixed(address, size, kGuestReadWrite) != 0) {
    vd_log_error("pe_map_anon_low: wanted 0x%08x, %s\n", address, strerror(errno));
    return -1;
  }
  return 0;
}
