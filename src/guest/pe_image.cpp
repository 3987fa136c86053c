// Bounded reads of a PE32 image in guest memory.
#include "guest/pe_image.h"

#include <strings.h>

#include <cstring>

#include "cpu/guest_memory.h"
#include "guest/pe_loader.h"
#include "guest/write_watch.h"

namespace vd::native {

// The fields keep their zero defaults until every check has passed, so an early return leaves an
// image whose contains() refuses every range. The readers below can then call header16 or header32
// without testing valid() first.
PeGuestImage::PeGuestImage(uint32_t base) : base_(base) {
  if (base == 0 || !g_guest_memory_base) return;
  uint32_t lfanew = 0;
  uint32_t size = 0;
  if (!guest_memory_try_read(base + kPeDosLfanew, &lfanew, 4)) return;
  // The offset comes from guest memory and can hold anything. With base 0x10000000 and offset
  // 0xF0000000, a 32-bit sum would wrap to 0x50; the 64-bit sum is 0x100000050 and is refused.
  uint64_t size_at = uint64_t(base) + lfanew + kPeSizeOfImage;
  if (size_at + 4 > (1ull << 32) || !guest_memory_try_read(uint32_t(size_at), &size, 4)) return;
  uint64_t end = uint64_t(lfanew) + kPeFixedHeaderEnd;
  // An image may end exactly at 4 GB but not beyond, so base_ + rva cannot wrap for a contained
  // rva.
  if (end > size || uint64_t(base) + size > (1ull << 32)) return;
  size_ = size;
  pe_ = lfanew;
  valid_ = true;
}

PeGuestImage::PeGuestImage(uint32_t base, uint32_t size, uint32_t pe_offset)
    : base_(base), size_(size), pe_(pe_offset), valid_(base != 0 && g_guest_memory_base != nullptr) {}

// The end is inclusive: a range may finish exactly at size_. The sum is 64-bit, so rva 0xFFFFFFFE
// with length 4 fails instead of wrapping to 2.
bool PeGuestImage::contains(uint32_t rva, uint64_t length) const {
  return valid_ && uint64_t(rva) + length <= size_;
}

bool PeGuestImage::read16(uint32_t rva, uint16_t* value) const {
  return contains(rva, 2) && guest_memory_try_read(base_ + rva, value, 2);
}

bool PeGuestImage::read32(uint32_t rva, uint32_t* value) const {
  return contains(rva, 4) && guest_memory_try_read(base_ + rva, value, 4);
}

bool PeGuestImage::write32(uint32_t rva, uint32_t value) const {
  if (!contains(rva, 4) || !guest_memory_is_writable(base_ + rva, 4)) return false;
  // The watch is told before the bytes change, and only about stores that passed the range and
  // page checks.
  vd_write_watch_store_check(base_ + rva, value);
  return guest_memory_try_write(base_ + rva, &value, 4) != 0;
}

// The result points into guest memory and is no copy, so a later guest write to those bytes
// changes the text the caller holds.
const char* PeGuestImage::text(uint32_t rva) const {
  if (!contains(rva, 1)) return nullptr;
  uint32_t at = rva;
  while (at < size_) {
    // One guest page at a time: each must be readable before it is scanned.
    uint32_t page_end = ((base_ + at) | (kGuestPageSize - 1)) - base_ + 1;
    // With 4 KiB pages, base 0x400000 and at 0x1234, page_end is 0x2000; if size_ is 0x1800, the
    // scan covers only the bytes up to 0x1800.
    uint32_t chunk_end = page_end < size_ ? page_end : size_;
    uint32_t length = chunk_end - at;
    if (!guest_memory_is_readable(base_ + at, length)) return nullptr;
    if (memchr(g_guest_memory_base + base_ + at, 0, length)) {
      return reinterpret_cast<const char*>(g_guest_memory_base + base_ + rva);
    }
    at = chunk_end;
  }
  return nullptr;
}

const uint8_t* PeGuestImage::bytes() const { return g_guest_memory_base + base_; }

bool PeGuestImage::directory(int index, uint32_t* rva, uint32_t* size) const {
  // Each entry is an RVA followed by a size. Index 9 occupies 0xC0 to 0xC8, which is exactly where
  // kPeFixedHeaderEnd lies; index itself is not checked.
  uint32_t at = kPeDataDirectory + 8u * uint32_t(index);
  return header32(at, rva) && header32(at + 4, size);
}

}  // namespace vd::native

// ---- Readers of a mapped image ----

using vd::native::PeGuestImage;

namespace {

// The first two fields are entry counts, the other three are RVAs. They are held as read, so users
// must bound each table access themselves.
struct ExportTables {
  uint32_t functions, names, function_table, name_table, ordinal_table;
};

bool export_tables(const PeGuestImage& image, ExportTables* t) {
  uint32_t rva = 0, size = 0;
  if (!image.valid() || !image.directory(vd::native::kPeDirExport, &rva, &size) || rva == 0) return false;
  return image.read32(rva + 20, &t->functions) && image.read32(rva + 24, &t->names) &&
         image.read32(rva + 28, &t->function_table) && image.read32(rva + 32, &t->name_table) &&
         image.read32(rva + 36, &t->ordinal_table);
}

// Function RVA of name-table index i; false when any table entry is unreadable or the
// ordinal lies beyond the function table.
bool export_function(const PeGuestImage& image, const ExportTables& t, uint32_t i, uint32_t* rva) {
  // Takes two steps: name index 5 reads the 16-bit entry at ordinal_table + 10, and if that holds
  // 3, the RVA is at function_table + 12. The entry indexes the function table directly, with no
  // ordinal base subtracted.
  uint16_t ordinal = 0;
  if (!image.read16(t.ordinal_table + 2 * i, &ordinal) || ordinal >= t.functions) return false;
  return image.read32(t.function_table + 4 * uint32_t(ordinal), rva);
}

// RVA of the import descriptor table; false when the image has none.
bool import_table(const PeGuestImage& image, uint32_t* rva) {
  uint32_t size = 0;
  return image.valid() && image.directory(vd::native::kPeDirImport, rva, &size) && *rva != 0;
}

struct ImportDesc {
  uint32_t lookup, name, thunk;
};

// Descriptor d of the table at rva; false past the image's edge or at the all-zero one
// that ends the table.
bool import_desc(const PeGuestImage& image, uint32_t rva, uint32_t d, ImportDesc* desc) {
  uint32_t at = rva + d * vd::native::kPeImportDescSize;
  if (!image.contains(at, vd::native::kPeImportDescSize)) return false;
  *desc = {};
  // Results are not tested here: the fields were cleared first, so a read that stores nothing
  // counts as zero and can end the table.
  image.read32(at, &desc->lookup);
  image.read32(at + 12, &desc->name);
  image.read32(at + 16, &desc->thunk);
  return desc->lookup != 0 || desc->name != 0 || desc->thunk != 0;
}

}  // namespace

// Binary search, so the names must be sorted in ascending byte order. The result indexes the name
// table and still has to go through the ordinal table. Only image bounds are checked; the caller
// makes sure the pages are readable.
int vd::native::pe_export_name_index(const uint8_t* image, uint32_t image_size, uint32_t names_rva, uint32_t count,
                                     const char* name) {
  if (!image || !name || uint64_t(names_rva) + uint64_t(count) * 4 > image_size) return -1;
  // Counting the terminator keeps a prefix from matching: "Open" against "OpenFile" compares NUL
  // with 'F' and moves the search lower.
  size_t want = strlen(name) + 1;
  uint32_t low = 0, high = count;
  while (low < high) {
    uint32_t middle = low + (high - low) / 2;
    uint32_t at = vd::native::pe_le32(image + names_rva + 4 * middle);
    if (at >= image_size) return -1;
    size_t room = image_size - at;
    // Compare at most the wanted name and its terminator, never past the image.
    size_t n = want < room ? want : room;
    int c = memcmp(image + at, name, n);
    if (c == 0 && n < want) c = -1;  // the image ends inside the name: it sorts below
    if (c == 0) return int(middle);
    if (c > 0) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return -1;
}

uint32_t pe_export_rva(uint32_t base, const char* name) {
  PeGuestImage image(base);
  ExportTables t;
  if (!name || !export_tables(image, &t)) return 0;
  // The name table and the names are read in place: check that the pages are there first.
  if (!image.contains(t.name_table, uint64_t(t.names) * 4) ||
      !guest_memory_is_readable(base, image.size())) {
    // One unreadable page anywhere refuses the lookup, because a name RVA may lead the search to
    // any part of the image.
    return 0;
  }
  int index = vd::native::pe_export_name_index(image.bytes(), image.size(), t.name_table, t.names, name);
  uint32_t rva = 0;
  if (index < 0 || !export_function(image, t, uint32_t(index), &rva)) return 0;
  return rva;
}

// Scans all names for the highest export at or below rva: with exports at 0x1000 and 0x2000, rva
// 0x1800 gives 0x1000. When several names share an address, the last readable one wins.
uint32_t pe_export_containing(uint32_t base, uint32_t rva, const char** name_out) {
  if (name_out) *name_out = nullptr;
  PeGuestImage image(base);
  ExportTables t;
  if (!export_tables(image, &t)) return 0;
  uint32_t best = 0;
  const char* best_name = nullptr;
  for (uint32_t i = 0; i < t.names; ++i) {
    uint32_t name_rva = 0, f = 0;
    if (!image.read32(t.name_table + 4 * i, &name_rva) || !export_function(image, t, i, &f)) break;
    if (f <= rva && f >= best) {
      const char* n = image.text(name_rva);
      // Skipped before best changes, so the address and the name returned stay a pair.
      if (!n) continue;
      best = f;
      best_name = n;
    }
  }
  if (name_out) *name_out = best_name;
  return best;
}

// Returns 0 even when a damaged table cuts the walk short; only the counts tell how far it got,
// and slots never written are in neither.
int pe_bind_imports(uint32_t base, PeImportResolver resolver, void* context, int* bound_out, int* unbound_out) {
  int bound = 0, unbound = 0;
  PeGuestImage image(base);
  uint32_t rva = 0;
  if (resolver && import_table(image, &rva)) {
    ImportDesc desc;
    for (uint32_t d = 0; import_desc(image, rva, d, &desc); ++d) {
      const char* dll = image.text(desc.name);
      if (!dll) break;
      // Without a lookup table, the thunk array itself holds the entries. This works because slot
      // k is read before it is overwritten.
      uint32_t lookup = desc.lookup != 0 ? desc.lookup : desc.thunk, thunk = desc.thunk;
      for (uint32_t k = 0;; ++k) {
        uint32_t entry = 0;
        if (!image.read32(lookup + 4 * k, &entry) || entry == 0) break;
        bool by_ordinal = (entry & 0x80000000u) != 0;
        // A set top bit means import by ordinal in the low 16 bits, so 0x80000010 is ordinal 16.
        // Otherwise the entry is an RVA, and the 2 skips the 16-bit hint before the name.
        const char* import = by_ordinal ? nullptr : image.text(entry + 2);
        if (!by_ordinal && !import) break;
        uint32_t value = resolver(dll, import, by_ordinal ? 1 : 0, by_ordinal ? uint16_t(entry & 0xFFFF) : 0, context);
        // An unresolved import is stored as 0 as well, replacing the entry the slot held.
        if (!image.write32(thunk + 4 * k, value)) break;
        if (value != 0) {
          ++bound;
        } else {
          ++unbound;
        }
      }
    }
  }
  if (bound_out) *bound_out = bound;
  if (unbound_out) *unbound_out = unbound;
  return 0;
}

// 0 stands both for headers that cannot be read and for an image with no entry point.
uint32_t pe_entry_rva(uint32_t base) {
  PeGuestImage image(base);
  uint32_t entry = 0;
  image.header32(vd::native::kPeEntryPoint, &entry);
  return entry;
}

int pe_is_dll(uint32_t base) {
  PeGuestImage image(base);
  uint16_t characteristics = 0;
  image.header16(vd::native::kPeCharacteristics, &characteristics);
  return (characteristics & vd::native::kPeDllFlag) ? 1 : 0;
}

int pe_imports_module(uint32_t base, const char* dll) {
  PeGuestImage image(base);
  uint32_t rva = 0;
  if (!dll || !import_table(image, &rva)) return 0;
  ImportDesc desc;
  for (uint32_t d = 0; import_desc(image, rva, d, &desc); ++d) {
    const char* n = image.text(desc.name);
    // Case is ignored but the extension counts: "kernel32" does not match "KERNEL32.dll". An
    // unreadable name is passed over here, while pe_bind_imports stops at one.
    if (n && strcasecmp(n, dll) == 0) return 1;
  }
  return 0;
}

int pe_tls_directory(uint32_t base, PeTlsDirectory* out) {
  PeGuestImage image(base);
  uint32_t rva = 0, size = 0;
  if (!image.valid() || !image.directory(vd::native::kPeDirTls, &rva, &size) || rva == 0 ||
      size < vd::native::kPeTlsDirMinSize) {
    return 0;
  }
  // Filled locally so that *out stays untouched on failure. The address fields are virtual
  // addresses, not RVAs, and are passed on without a range check.
  PeTlsDirectory t;
  if (!image.read32(rva, &t.template_start) || !image.read32(rva + 4, &t.template_end) ||
      !image.read32(rva + 8, &t.index_address) || !image.read32(rva + 12, &t.callbacks_address) ||
      !image.read32(rva + 16, &t.zero_fill_size)) {
    return 0;
  }
  *out = t;
  return 1;
}
