// Bounded reads of a PE32 image in guest memory. Every access is checked against the
// image's size and the guest page state, so a damaged or since-overwritten header gives a
// failed read, never a host fault. Shared by the loader's checks and its readers.
#pragma once

#include <cstdint>

namespace vd::native {

// Offsets of the PE32 fields the host reads (relative to the PE signature unless noted).
inline constexpr uint32_t kPeDosMinSize = 64;
inline constexpr uint32_t kPeDosLfanew = 0x3C;        // in the DOS header
inline constexpr uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
inline constexpr uint32_t kPeNumberOfSections = 0x06;
inline constexpr uint32_t kPeSizeOfOptionalHeader = 0x14;
inline constexpr uint32_t kPeCharacteristics = 0x16;
inline constexpr uint32_t kPeOptionalMagic = 0x18;
inline constexpr uint32_t kPeEntryPoint = 0x28;
inline constexpr uint32_t kPeImageBase = 0x34;
inline constexpr uint32_t kPeSizeOfImage = 0x50;
inline constexpr uint32_t kPeSizeOfHeaders = 0x54;
inline constexpr uint32_t kPeSizeOfStackReserve = 0x60;
inline constexpr uint32_t kPeDataDirectory = 0x78;  // 8 bytes per directory
inline constexpr uint32_t kPeFixedHeaderEnd = 0xC8;  // past data directory 9
inline constexpr uint32_t kPeSectionTable = 0x18;    // + SizeOfOptionalHeader
inline constexpr uint32_t kPeSectionSize = 40;
inline constexpr uint16_t kPeMagic32 = 0x10B;
inline constexpr uint16_t kPeDllFlag = 0x2000;
inline constexpr uint32_t kPeSectionMemWrite = 0x80000000u;  // section Characteristics
inline constexpr uint32_t kPeSectionMemExecute = 0x20000000u;
inline constexpr uint32_t kPeSectionCode = 0x00000020u;  // contains code

enum PeDirectory : int {
  kPeDirExport = 0,
  kPeDirImport = 1,
  kPeDirBaseReloc = 5,
  kPeDirTls = 9,
};

inline constexpr uint32_t kPeExportDirSize = 40;
inline constexpr uint32_t kPeImportDescSize = 20;
inline constexpr uint32_t kPeTlsDirMinSize = 24;

// Little-endian reads of a byte buffer, with no alignment assumed.
inline uint16_t pe_le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t pe_le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

class PeGuestImage {
 public:
  // Reads the signature offset and SizeOfImage from the headers at base; valid() is false
  // when they cannot be read or make no sense.
  explicit PeGuestImage(uint32_t base);
  // An image whose headers were already checked (the loader, right after copying them).
  PeGuestImage(uint32_t base, uint32_t size, uint32_t pe_offset);

  bool valid() const { return valid_; }
  uint32_t base() const { return base_; }
  uint32_t size() const { return size_; }

  bool contains(uint32_t rva, uint64_t length) const;
  bool read16(uint32_t rva, uint16_t* value) const;
  bool read32(uint32_t rva, uint32_t* value) const;
  // Through the write watch.
  bool write32(uint32_t rva, uint32_t value) const;
  // A NUL-terminated text that lies wholly inside the image, else null.
  const char* text(uint32_t rva) const;
  // Host pointer to the image's first byte (valid only for contained ranges).
  const uint8_t* bytes() const;

  // A field of the PE headers (offset relative to the signature).
  bool header16(uint32_t offset, uint16_t* value) const { return read16(pe_ + offset, value); }
  bool header32(uint32_t offset, uint32_t* value) const { return read32(pe_ + offset, value); }
  // Data directory: false when it cannot be read; rva 0 means absent.
  bool directory(int index, uint32_t* rva, uint32_t* size) const;

 private:
  uint32_t base_ = 0;
  uint32_t size_ = 0;
  uint32_t pe_ = 0;
  bool valid_ = false;
};

}  // namespace vd::native
