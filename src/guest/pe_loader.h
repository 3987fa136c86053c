// PE32 image loader: maps the game's executable and DLLs into the guest address space at
// their preferred base, or relocated into the window 0x20000000-0x21FFFFFF at the first free
// 64 KiB step, and answers questions about a mapped image from its headers in guest memory
// (named exports, the export nearest below an address, entry point, DLL flag, imported
// DLLs, TLS directory) and fills its import address table through a caller's resolver.
//
// Image files are outside input: every offset, size and count taken from one is checked
// against the file and the image before it is used, and an image that fails a check is
// refused with a message naming the file and the fault, with nothing left mapped. The
// readers after mapping read guest memory through page-tested, image-bounded accesses, so a
// header the guest has since overwritten gives "not found", never a host fault.
//
// Image pages are mapped read and write: guest code runs only through translation.
#pragma once

#include <cstdint>

struct FileMap {
  const uint8_t* data;
  uint64_t size;
};

struct PeImage {
  uint32_t base;         // mapped base (guest address), 0 when not mapped
  uint32_t linked_base;  // the ImageBase the file asks for
  uint32_t image_size;   // SizeOfImage
  uint32_t section_count;
};

// The first five words of an image's TLS directory, as the linker wrote them (guest virtual
// addresses, relocated with the image, except the zero-fill size).
struct PeTlsDirectory {
  uint32_t template_start;
  uint32_t template_end;
  uint32_t index_address;
  uint32_t callbacks_address;
  uint32_t zero_fill_size;
};

// Decides what one import becomes: the guest address stored in its import address table
// slot, 0 when it is not bound. name is null for an import by ordinal.
typedef uint32_t (*PeImportResolver)(const char* dll, const char* name, int by_ordinal, uint16_t ordinal,
                                     void* context);

// Guest layout of relocated images.
inline constexpr uint32_t kPeRelocWindowLow = 0x20000000;
inline constexpr uint32_t kPeRelocWindowHigh = 0x22000000;  // exclusive
inline constexpr uint32_t kPeRelocStep = 0x10000;

// 0, or -1 after a logged message with nothing left mapped. The record is zeroed first.
int pe_map(const char* path, PeImage* out);
// The same; the wanted base is ignored.
int pe_map_at(const char* path, uint32_t wanted_base, PeImage* out);
// Releases the image's guest range when it is mapped and sets its base to 0.
void pe_unmap(PeImage* image);
// Zero-filled read-write guest pages at exactly that address: 0, or -1 after
// "pe_map_anon_low: wanted 0x%08x, %s".
int pe_map_anon_low(uint32_t address, uint32_t size);

// RVA of the named export, 0 when there is none (or no export directory).
uint32_t pe_export_rva(uint32_t base, const char* name);
// The greatest named-export RVA not above rva, with its name (a pointer into guest memory),
// or 0 and no name.
uint32_t pe_export_containing(uint32_t base, uint32_t rva, const char** name_out);
// Fills every import address table slot with the resolver's answer; always 0.
int pe_bind_imports(uint32_t base, PeImportResolver resolver, void* context, int* bound_out,
                    int* unbound_out);
uint32_t pe_entry_rva(uint32_t base);
int pe_is_dll(uint32_t base);
// 1 when an import descriptor names that DLL (case-insensitive).
int pe_imports_module(uint32_t base, const char* dll);
// 1 and the five words, or 0 when there is no TLS directory or it is under 24 bytes.
int pe_tls_directory(uint32_t base, PeTlsDirectory* out);

namespace vd::native {
// A read-only view of a whole host file: 0, or -1 with errno set. An empty file gives a
// view of size 0 and no data.
int file_map_readonly(const char* path, FileMap* out);
void file_unmap(FileMap* map);
// Binary search of a name-pointer table (ascending byte order) of an image whose bytes are
// at image (image_size bytes): the index of the name, or -1. Names or table entries outside
// the image never match.
int pe_export_name_index(const uint8_t* image, uint32_t image_size, uint32_t names_rva, uint32_t count,
                         const char* name);
}  // namespace vd::native
