// The qvb reader. The whole file is read into memory and walked with offsets that are
// checked against its end before every read: a table, name, descriptor, directory entry,
// index or memory block that runs past the end refuses the file, except in the object
// records, where damage ends the walk and keeps the slots read so far.
#include "ui/qvb.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The word at byte 40 tells the byte order. Read low byte first, it gives 0xFADA in a
// little-endian file. A big-endian file stores 00 00 FA DA there, which the same read turns into
// 0xDAFA0000.
constexpr uint32_t kMagic = 0xFADA;
constexpr uint32_t kMagicSwapped = 0xDAFA0000u;

// Rounds up to the next multiple of 4, so 9 becomes 12 and 12 stays 12. The argument is 64 bits
// wide so that adding 3 to a 32-bit size cannot wrap before the mask.
uint32_t round4(uint64_t v) { return uint32_t((v + 3) & ~uint64_t(3)); }

// A view over the file's bytes that it does not own. u32 and u16 do no bounds check of their own,
// so a caller proves the range first, with fits or with a count limit worked out from the size.
struct Reader {
  const uint8_t* bytes;
  uint64_t size;
  bool little;

  // The offset is compared first because size - offset would wrap round for an offset past the
  // end. A length of 0 at offset == size fits, which parse uses to test a bare position.
  bool fits(uint64_t offset, uint64_t length) const { return offset <= size && length <= size - offset; }
  uint32_t u32(uint64_t offset) const {
    const uint8_t* p = bytes + offset;
    if (little) return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
  }
  uint16_t u16(uint64_t offset) const {
    const uint8_t* p = bytes + offset;
    if (little) return uint16_t(p[0] | p[1] << 8);
    return uint16_t(p[1] | p[0] << 8);
  }
};

// One directory record: where it starts in the file, the index of its meta-object and its length.
// The length includes the 8 bytes of meta index and length at its start, so the field values begin
// at offset + 8.
struct DirEntry {
  uint64_t offset;
  uint32_t meta;
  uint32_t length;
};

// Frees what a partly built record holds and zeroes it.
void release(QvbFile* f) {
  // This works on a record abandoned at nearly any step, because parse takes its arrays from
  // calloc and sets each count only once the array exists. Entries not reached yet hold null
  // pointers, which free ignores.
  if (f->objects) {
    for (int i = 0; i < f->object_count; ++i) {
      QvbObject& o = f->objects[i];
      free(o.type_name);
      for (uint32_t k = 0; k < o.field_count; ++k) free(o.fields[k].data);
      free(o.fields);
      free(o.memory_data);
    }
    free(f->objects);
  }
  if (f->metas) {
    for (int i = 0; i < f->meta_count; ++i) {
      free(f->metas[i].name);
      free(f->metas[i].fields);
    }
    free(f->metas);
  }
  if (f->metafield_names) {
    for (int i = 0; i < f->metafield_count; ++i) free(f->metafield_names[i]);
    free(f->metafield_names);
  }
  free(f->bytes);
  // Zeroing the pointers and counts makes a second release of the same record do nothing.
  memset(f, 0, sizeof *f);
}

// A name of at most `length` bytes at `offset` (a NUL ends it early), malloc'd.
char* copy_name(const Reader& r, uint64_t offset, uint32_t length) {
  // The caller has already checked that the whole length lies inside the file. The result has its
  // own terminator, so a name that fills its length without a NUL is still a proper string.
  const uint8_t* p = r.bytes + offset;
  const void* nul = memchr(p, 0, length);
  const size_t n = nul ? size_t(static_cast<const uint8_t*>(nul) - p) : length;
  char* s = static_cast<char*>(malloc(n + 1));
  if (!s) return nullptr;
  memcpy(s, p, n);
  s[n] = 0;
  return s;
}

// "qvFloatMetaField" -> "Float": a leading "qv" dropped, then a trailing "MetaField" when
// the rest is longer than 9 characters, cut to 31 characters.
char* normalise_metafield(const char* raw) {
  const char* s = raw;
  if (s[0] == 'q' && s[1] == 'v') s += 2;
  size_t n = strlen(s);
  if (n > 9 && strcmp(s + n - 9, "MetaField") == 0) n -= 9;
  if (n > 31) n = 31;
  char* out = static_cast<char*>(malloc(n + 1));
  if (!out) return nullptr;
  memcpy(out, s, n);
  out[n] = 0;
  return out;
}

// The names are compared in their normalised form, without the leading "qv" or the trailing
// "MetaField". A match makes decode_field copy the raw bytes instead of packing them into value.
bool is_array_type(const char* t) {
  static const char* const kArrays[] = {"CharArray",  "UnsignedCharArray",  "FloatArray", "IntArray",
                                        "UnsignedIntArray", "ShortArray", "UnsignedShortArray",
                                        "Vec2f", "Vec3f", "Vec4f", "Quaternionf", "Matrix44f"};
  for (const char* a : kArrays)
    if (strcmp(t, a) == 0) return true;
  return false;
}

// The bytes a field takes at `pos` in a record ending at `end`; false when it does not lie
// inside the record.
bool field_width(const Reader& r, const QvbFile* f, const char* type, uint32_t size, uint64_t pos, uint64_t end,
                 uint64_t* width) {
  // Without this test end - pos would wrap to a huge number and the checks below would pass.
  if (pos > end) return false;
  // Before version 8 a string sits inline: a length word, the characters, then padding to 4 bytes.
  // A length of 5 takes 4 + 5 = 9 bytes, rounded to 12. From version 8 the descriptor's size
  // decides, as for the other types.
  if (f->version < 8 && strcmp(type, "String") == 0) {
    if (end - pos < 4) return false;
    *width = round4(uint64_t(4) + r.u32(pos));
  } else {
    *width = round4(size);
  }
  return *width <= end - pos;
}

// Returns null for an index outside the table or a name that could not be allocated. Callers put
// "" or "Unknown" in its place, and as neither equals "String", the field's width then comes from
// its descriptor.
const char* metafield_type(const QvbFile* f, unsigned index) {
  if (index < unsigned(f->metafield_count) && f->metafield_names[index]) return f->metafield_names[index];
  return nullptr;
}

// Decodes one field value of an object record into `out`; false when memory runs out.
bool decode_field(const Reader& r, const QvbFile* f, const QvbFieldDescriptor& d, uint64_t pos, uint64_t width,
                  uint64_t record_end, QvbField* out) {
  // Clearing first leaves data null and value 0 when a branch below finds too few bytes. Such a
  // field still counts as decoded; only a failed allocation returns false.
  memset(out, 0, sizeof *out);
  out->slot = d.slot;
  out->meta_field = d.meta_field;
  out->size = d.size;
  const char* type = metafield_type(f, d.meta_field);
  snprintf(out->type_name, sizeof out->type_name, "%s", type ? type : "Unknown");
  const char* t = out->type_name;
  if (strcmp(t, "ObjectRef") == 0 || strcmp(t, "MemoryRef") == 0 || (strcmp(t, "String") == 0 && f->version >= 8)) {
    if (width >= 4) out->value = r.u32(pos);
  } else if (strcmp(t, "Float") == 0) {
    if (width >= 4) memcpy(&out->value, r.bytes + pos, 4);
  } else if (strcmp(t, "String") == 0) {
    const uint32_t length = r.u32(pos);
    out->value = length;
    // The length came from the file, so it is tested against both the file and the record before
    // the copy. Zero, or a length with the top bit set, leaves data null while value still holds
    // the stored length.
    if (int32_t(length) > 0 && r.fits(pos + 4, length) && pos + 4 + length <= record_end) {
      out->data = static_cast<uint8_t*>(malloc(size_t(length) + 1));
      if (!out->data) return false;
      memcpy(out->data, r.bytes + pos + 4, length);
      // The added NUL lets the bytes be used as a C string; data_length does not count it.
      out->data[length] = 0;
      out->data_length = length;
    }
  } else if (is_array_type(t)) {
    // The exact descriptor size is copied, not the width rounded to 4, so data_length holds no
    // padding.
    if (d.size != 0 && uint64_t(d.size) <= record_end - pos) {
      out->data = static_cast<uint8_t*>(malloc(d.size));
      if (!out->data) return false;
      memcpy(out->data, r.bytes + pos, d.size);
      out->data_length = d.size;
    }
  } else {
    // At most four bytes go into value, the first one lowest: a 2-byte field holding 34 12 gives
    // 0x1234. Bytes after the fourth are passed over, though the caller still steps by the full
    // width.
    const uint32_t n = d.size < 4 ? d.size : 4;
    uint32_t v = 0;
    for (uint32_t i = 0; i < n && i < width; ++i) v |= uint32_t(r.bytes[pos + i]) << (8 * i);
    out->value = v;
  }
  return true;
}

// Skips a block whose first word is its own length; false when it runs past the end.
bool skip_block(const Reader& r, uint64_t* pos) {
  // The length counts its own word, so a block that says 20 moves the position by 20, not 24. On
  // failure the position stays where it was.
  if (!r.fits(*pos, 4)) return false;
  const uint64_t length = r.u32(*pos);
  if (!r.fits(*pos, length)) return false;
  *pos += length;
  return true;
}

// Walks the sections in file order: meta-field names, meta-objects, directory, slot index, object
// records, memory blocks. It needs at least 48 bytes, since the header is read unchecked. On
// failure the record stays partly built for qvb_open_bytes to release; the directory and index go
// out through the two pointers as soon as they exist, so the caller frees them on every path.
int parse(QvbFile* f, DirEntry** dir_out, uint32_t** index_out) {
  const uint64_t size = f->byte_count;
  const uint8_t* b = f->bytes;
  uint32_t magic = uint32_t(b[40]) | uint32_t(b[41]) << 8 | uint32_t(b[42]) << 16 | uint32_t(b[43]) << 24;
  if (magic != kMagic && magic != kMagicSwapped) return -1;
  Reader r{b, size, magic == kMagic};
  f->little_endian = r.little ? 1 : 0;
  for (int i = 0; i < 11; ++i) f->header[i] = r.u32(uint64_t(i) * 4);
  f->header[10] = kMagic;
  f->version_word = r.u32(44);
  // The low 16 bits are the version and the top four are separate flags, so 0x80000007 means
  // version 7 with flag31 set.
  f->version = f->version_word & 0xFFFF;
  f->flag31 = (f->version_word >> 31) & 1;
  f->flag30 = (f->version_word >> 30) & 1;
  f->flag29 = (f->version_word >> 29) & 1;
  f->flag28 = (f->version_word >> 28) & 1;
  // Below version 6 the field slots are numbered one higher. Later lookups use the newer numbers
  // and add a shift of 1 when this is set.
  f->old_layout = f->version < 6 ? 1 : 0;
  f->info_index = -1;
  const uint32_t entry_buffer = f->header[0], entry_count = f->header[1];
  const uint32_t meta_buffer = f->header[2], meta_count = f->header[3];
  const uint32_t object_buffer = f->header[4];
  const uint32_t field_buffer = f->header[8], field_count = f->header[9];

  // The header is eleven words and the version word, 48 bytes in all. From version 8 a block with
  // its own length comes before the table and is stepped over.
  uint64_t table = 48;
  if (f->version >= 8 && !skip_block(r, &table)) return -1;

  // Meta-field table: 12-byte records, then the names.
  if (field_count > (size - table) / 12) return -1;
  // Asking for at least one element keeps an empty table from looking like a failed allocation,
  // because calloc of zero elements may return null.
  f->metafield_names = static_cast<char**>(calloc(field_count ? field_count : 1, sizeof(char*)));
  if (!f->metafield_names) return -1;
  f->metafield_count = int(field_count);
  // The names lie back to back behind the records, each as long as the first word of its record
  // says. With the table at 48 and 3 records they start at 48 + 36 = 84.
  uint64_t name_pos = table + uint64_t(field_count) * 12;
  for (uint32_t i = 0; i < field_count; ++i) {
    const uint32_t length = r.u32(table + uint64_t(i) * 12);
    if (!r.fits(name_pos, length)) return -1;
    char* raw = copy_name(r, name_pos, length);
    char* name = raw ? normalise_metafield(raw) : nullptr;
    free(raw);
    // A name that could not be built becomes "Unknown". The copy of that word may fail too, which
    // is why readers of this table test each entry for null.
    f->metafield_names[i] = name ? name : qvb_duplicate_string("Unknown");
    name_pos += length;
  }

  // The skipped block, then the meta-object table: 24-byte records, then each name and its
  // 6-byte field descriptors.
  uint64_t pos = table + field_buffer;
  if (!skip_block(r, &pos)) return -1;
  const uint64_t meta_start = pos;
  // The position is tested before the subtraction, which would wrap if it lay past the end.
  // Dividing the remaining bytes by the record size limits the count before anything is allocated
  // or multiplied.
  if (!r.fits(meta_start, 0) || meta_count > (size - meta_start) / 24) return -1;
  f->metas = static_cast<QvbMetaObject*>(calloc(meta_count ? meta_count : 1, sizeof(QvbMetaObject)));
  if (!f->metas) return -1;
  f->meta_count = int(meta_count);
  uint64_t meta_pos = meta_start + uint64_t(meta_count) * 24;
  for (uint32_t i = 0; i < meta_count; ++i) {
    const uint64_t rec = meta_start + uint64_t(i) * 24;
    const uint32_t name_length = r.u32(rec);
    QvbMetaObject& m = f->metas[i];
    m.field_count = r.u32(rec + 12);
    m.kept = r.u32(rec + 16);
    if (!r.fits(meta_pos, name_length)) return -1;
    m.name = copy_name(r, meta_pos, name_length);
    if (!m.name) return -1;
    meta_pos += name_length;
    // Once the count is known to fit in the remaining bytes, the loop below can read its 6-byte
    // descriptors without a check for each one.
    if (m.field_count > (size - meta_pos) / 6) return -1;
    m.fields = static_cast<QvbFieldDescriptor*>(calloc(m.field_count ? m.field_count : 1, sizeof(QvbFieldDescriptor)));
    if (!m.fields) return -1;
    for (uint32_t k = 0; k < m.field_count; ++k) {
      m.fields[k].meta_field = r.u16(meta_pos);
      m.fields[k].slot = r.u16(meta_pos + 2);
      m.fields[k].size = r.u16(meta_pos + 4);
      meta_pos += 6;
    }
  }
  // The next section is found from the header's size for this one, not from where the walk over
  // names and descriptors stopped.
  pos = meta_start + meta_buffer;
  if (!r.fits(pos, 0)) return -1;
  if (f->flag30 && !skip_block(r, &pos)) return -1;
  if (f->flag28 && !skip_block(r, &pos)) return -1;

  // Directory entries.
  const uint64_t dir_start = pos;
  // An entry takes at least 8 bytes, so a count too large for the rest of the file is refused
  // before the allocation.
  if (entry_count > (size - dir_start) / 8) return -1;
  DirEntry* dir = static_cast<DirEntry*>(calloc(entry_count ? entry_count : 1, sizeof(DirEntry)));
  if (!dir) return -1;
  *dir_out = dir;
  uint64_t entry = dir_start;
  for (uint32_t i = 0; i < entry_count; ++i) {
    if (!r.fits(entry, 8)) return -1;
    dir[i].offset = entry;
    dir[i].meta = r.u32(entry);
    dir[i].length = r.u32(entry + 4);
    // The minimum of 8 keeps the walk moving forward and guarantees that offset + 8, where the
    // fields start, is not past the entry's end.
    if (dir[i].length < 8 || !r.fits(entry, dir[i].length)) return -1;
    entry += dir[i].length;
  }

  // Index block: one 16-bit entry index per object slot.
  const uint64_t index_start = dir_start + entry_buffer;
  if (!r.fits(index_start, 8)) return -1;
  const uint32_t index_length = r.u32(index_start);
  const uint32_t slots = r.u32(index_start + 4);
  // The block starts with its length and slot count, 8 bytes, followed by 2 bytes per slot. The
  // division bounds the count, so the reads into index need no further check.
  if (slots > (size - index_start - 8) / 2 || !r.fits(index_start, index_length)) return -1;
  uint32_t* index = static_cast<uint32_t*>(calloc(slots ? slots : 1, sizeof(uint32_t)));
  if (!index) return -1;
  *index_out = index;
  for (uint32_t s = 0; s < slots; ++s) index[s] = r.u16(index_start + 8 + uint64_t(s) * 2);
  pos = index_start + index_length;
  if (f->flag31 && f->version >= 6) {
    if (!r.fits(pos, 4)) return -1;
    f->info_index = int32_t(r.u32(pos));
    pos += 4;
  }
  f->objects = static_cast<QvbObject*>(calloc(slots ? slots : 1, sizeof(QvbObject)));
  if (!f->objects) return -1;
  f->object_count = int(slots);

  // Memory slots and their sizes and element types.
  const int shift = f->old_layout ? 1 : 0;
  bool* is_memory = static_cast<bool*>(calloc(slots ? slots : 1, sizeof(bool)));
  int32_t* mem_size = static_cast<int32_t*>(calloc(slots ? slots : 1, sizeof(int32_t)));
  uint32_t* mem_type = static_cast<uint32_t*>(calloc(slots ? slots : 1, sizeof(uint32_t)));
  // Stays at failure until the end is reached. From here on errors leave through done, because the
  // three work arrays belong to this function alone.
  int result = -1;
  if (!is_memory || !mem_size || !mem_type) goto done;
  for (uint32_t s = 0; s < slots; ++s) {
    // Marks "no element type": it is above any possible meta_count, so the later range test
    // rejects it. A zero left by calloc would wrongly name the first meta-object.
    mem_type[s] = 0xFFFFFFFFu;
    // An index that points at no directory entry is not an error; the slot is treated as an
    // ordinary object with a record of its own.
    if (index[s] >= entry_count) continue;
    const DirEntry& e = dir[index[s]];
    if (e.meta >= meta_count || strcmp(f->metas[e.meta].name, "qvMemoryDirEntry") != 0) continue;
    is_memory[s] = true;
    const QvbMetaObject& m = f->metas[e.meta];
    const uint64_t end = e.offset + e.length;
    uint64_t fp = e.offset + 8;
    for (uint32_t k = 0; k < m.field_count; ++k) {
      const char* type = metafield_type(f, m.fields[k].meta_field);
      uint64_t width = 0;
      if (!field_width(r, f, type ? type : "", m.fields[k].size, fp, end, &width)) break;
      if (width >= 4) {
        const uint32_t v = r.u32(fp);
        // Slot 7 gives the block's size in bytes and slot 10 the meta-object of its elements, or 8
        // and 11 in the old layout. Either is taken only from a field wide enough for a full word.
        if (m.fields[k].slot == 7 + shift) mem_size[s] = int32_t(v);
        if (m.fields[k].slot == 10 + shift) mem_type[s] = v;
      }
      fp += width;
    }
  }

  {
    // Object records, one per non-memory slot; damage ends the walk.
    const uint64_t objects_start = pos;
    uint64_t rec = objects_start;
    for (uint32_t s = 0; s < slots; ++s) {
      // A memory slot has no record here, so it must be passed over without moving rec, or later
      // records would land in the wrong slots.
      if (is_memory[s]) continue;
      if (rec > size || size - rec < 8) break;
      const uint32_t meta = r.u32(rec);
      const uint32_t length = r.u32(rec + 4);
      if (length < 8 || !r.fits(rec, length)) break;
      QvbObject& o = f->objects[s];
      const uint64_t end = rec + length;
      // A record with an unknown meta index leaves its slot empty, with a null type name, but the
      // walk still steps over it by its length.
      if (meta < meta_count) {
        const QvbMetaObject& m = f->metas[meta];
        o.type_name = qvb_duplicate_string(m.name);
        if (!o.type_name) goto done;
        o.fields = static_cast<QvbField*>(calloc(m.field_count ? m.field_count : 1, sizeof(QvbField)));
        if (!o.fields) goto done;
        uint64_t fp = rec + 8;
        for (uint32_t k = 0; k < m.field_count; ++k) {
          const char* type = metafield_type(f, m.fields[k].meta_field);
          uint64_t width = 0;
          if (!field_width(r, f, type ? type : "Unknown", m.fields[k].size, fp, end, &width)) break;
          // The value goes into the next free element and the count rises only after success, so
          // release sees only finished fields.
          if (!decode_field(r, f, m.fields[k], fp, width, end, &o.fields[o.field_count])) goto done;
          ++o.field_count;
          fp += width;
        }
      }
      // Steps by the record's own length, not by the fields read, so a record whose fields stopped
      // early does not upset the next one.
      rec = end;
    }

    // Memory blocks after the object records; one that does not fit is left out.
    uint64_t mem = objects_start + object_buffer;
    for (uint32_t s = 0; s < slots; ++s) {
      if (!is_memory[s] || mem_size[s] <= 0 || !r.fits(mem, uint64_t(mem_size[s]))) continue;
      QvbObject& o = f->objects[s];
      o.memory_data = static_cast<uint8_t*>(malloc(size_t(mem_size[s])));
      if (!o.memory_data) goto done;
      memcpy(o.memory_data, b + mem, size_t(mem_size[s]));
      o.memory_size = uint64_t(mem_size[s]);
      // Set only once the bytes are in place. A memory slot whose block was left out keeps 0 here,
      // and qvb_find_images then drops an image that refers to it.
      o.memory = 1;
      if (mem_type[s] < meta_count) {
        o.type_name = qvb_duplicate_string(f->metas[mem_type[s]].name);
        if (!o.type_name) goto done;
      }
      // Blocks are padded to 4 bytes: one of 10 bytes moves the position by 12, while memory_size
      // stays 10.
      mem += round4(uint64_t(mem_size[s]));
    }
  }
  result = 0;
done:
  free(is_memory);
  free(mem_size);
  free(mem_type);
  return result;
}

// Callers pass slot numbers of the newer layout, and the shift of 0 or 1 maps them onto the file's
// own.
const QvbField* field_at(const QvbObject* o, int slot, int shift) { return qvb_object_field(o, slot + shift); }
int32_t value_or(const QvbField* field, int32_t fallback) { return field ? int32_t(field->value) : fallback; }

// Output RGBA buffer of width x height, or null when it would pass an int.
uint8_t* output_buffer(const QvbImage* im, int* out_size) {
  // The limit is that of the int through which the size is returned. out_size is written only when
  // the allocation succeeds, so the zero set by the decoders stands on failure.
  const int64_t bytes = int64_t(im->width) * im->height * 4;
  if (bytes <= 0 || bytes > 0x7FFFFFFF) return nullptr;
  uint8_t* out = static_cast<uint8_t*>(malloc(size_t(bytes)));
  if (out) *out_size = int(bytes);
  return out;
}

// Spreads 0..31 over 0..255 so that both ends are exact; values between are cut down, as 16 * 255
// / 31 gives 131.
uint8_t widen5(uint32_t v) { return uint8_t(v * 255 / 31); }
uint8_t widen6(uint32_t v) { return uint8_t(v * 255 / 63); }

// Red is in the top five bits, green in the middle six and blue in the low five: 0xF800 becomes
// 255, 0, 0 with full alpha.
void rgb565(uint16_t p, uint8_t* out) {
  out[0] = widen5((p >> 11) & 31);
  out[1] = widen6((p >> 5) & 63);
  out[2] = widen5(p & 31);
  out[3] = 255;
}

// Sixteen 4-bit alphas, low half of each byte first. Multiplying by 17 maps 15 to 255 and 8 to
// 136. Only the alpha bytes are written, so this has to run after decode_dxt1_block, which fills
// all four channels.
void decode_bc2_alpha(const uint8_t* block, uint8_t* px) {
  for (int i = 0; i < 16; ++i) {
    const uint8_t byte = block[i / 2];
    const uint8_t nibble = (i & 1) ? byte >> 4 : byte & 15;
    px[i * 4 + 3] = uint8_t(nibble * 17);
  }
}

void decode_bc3_alpha(const uint8_t* block, uint8_t* px) {
  uint32_t a[8];
  a[0] = block[0];
  a[1] = block[1];
  // The order of the two end values picks the table. With 255 and 0, six steps lie between them,
  // the first (6 * 255 + 3) / 7 = 219. Otherwise there are four steps, and the last two entries
  // are fixed at 0 and 255.
  if (a[0] > a[1]) {
    for (int i = 1; i <= 6; ++i) a[1 + i] = ((7 - i) * a[0] + i * a[1] + 3) / 7;
  } else {
    for (int i = 1; i <= 4; ++i) a[1 + i] = ((5 - i) * a[0] + i * a[1] + 2) / 5;
    a[6] = 0;
    a[7] = 255;
  }
  // Sixteen 3-bit indices take 48 bits and cross byte borders, so the six bytes are joined in one
  // 64-bit value first.
  uint64_t bits = 0;
  for (int i = 0; i < 6; ++i) bits |= uint64_t(block[2 + i]) << (8 * i);
  for (int k = 0; k < 16; ++k) px[k * 4 + 3] = uint8_t(a[(bits >> (3 * k)) & 7]);
}

uint8_t* decode_blocks(const QvbImage* im, int* out_size, int block_bytes, int kind) {
  // Partial blocks at the right and bottom edges are stored whole, so the counts round up: a width
  // of 10 takes 3 blocks. The breaks in the copy loops drop the pixels beyond the image.
  const int64_t bw = (int64_t(im->width) + 3) / 4, bh = (int64_t(im->height) + 3) / 4;
  if (im->pixel_size < bw * bh * block_bytes) return nullptr;
  uint8_t* out = output_buffer(im, out_size);
  if (!out) return nullptr;
  uint8_t px[64];
  for (int64_t by = 0; by < bh; ++by) {
    for (int64_t bx = 0; bx < bw; ++bx) {
      const uint8_t* block = im->pixels + (by * bw + bx) * block_bytes;
      if (kind == 1) {
        decode_dxt1_block(block, px);
      } else {
        // In the 16-byte kinds the first 8 bytes hold alpha and the last 8 colour. Colour is
        // decoded first because it also writes alpha, which the next step replaces.
        decode_dxt1_block(block + 8, px);
        if (kind == 2) decode_bc2_alpha(block, px);
        else decode_bc3_alpha(block, px);
      }
      for (int y = 0; y < 4; ++y) {
        const int64_t oy = by * 4 + y;
        if (oy >= im->height) break;
        for (int x = 0; x < 4; ++x) {
          const int64_t ox = bx * 4 + x;
          if (ox >= im->width) break;
          memcpy(out + (oy * im->width + ox) * 4, px + (y * 4 + x) * 4, 4);
        }
      }
    }
  }
  return out;
}

}  // namespace

void decode_dxt1_block(const uint8_t* block, uint8_t* out) {
  const uint16_t c0 = uint16_t(block[0] | block[1] << 8), c1 = uint16_t(block[2] | block[3] << 8);
  uint8_t colour[4][4];
  rgb565(c0, colour[0]);
  rgb565(c1, colour[1]);
  // The order of the two stored colours chooses the palette. If the first is larger, two blends
  // lie between them: 255 and 0 give 170 and 85. If not, the third colour is their average and the
  // fourth is transparent black.
  if (c1 < c0) {
    for (int ch = 0; ch < 3; ++ch) {
      colour[2][ch] = uint8_t((2 * colour[0][ch] + colour[1][ch] + 1) / 3);
      colour[3][ch] = uint8_t((colour[0][ch] + 2 * colour[1][ch] + 1) / 3);
    }
    colour[2][3] = colour[3][3] = 255;
  } else {
    for (int ch = 0; ch < 3; ++ch) colour[2][ch] = uint8_t((colour[0][ch] + colour[1][ch]) / 2);
    colour[2][3] = 255;
    memset(colour[3], 0, 4);
  }
  const uint32_t bits = uint32_t(block[4]) | uint32_t(block[5]) << 8 | uint32_t(block[6]) << 16 |
                        uint32_t(block[7]) << 24;
  // Each pixel takes two bits, starting with the lowest, row by row from the top left.
  for (int i = 0; i < 16; ++i) memcpy(out + i * 4, colour[(bits >> (2 * i)) & 3], 4);
}

// Works on its own copy, so the caller keeps its buffer. The record is overwritten without being
// freed, so one already open must be closed first. After a failure it is all zero again.
int qvb_open_bytes(QvbFile* out, const uint8_t* bytes, size_t size) {
  if (!out) return -1;
  memset(out, 0, sizeof *out);
  // parse reads the first 48 bytes unchecked, hence the lower limit. The upper one keeps the
  // counts it derives from the size within an int.
  if (!bytes || size < 48 || size > 0x7FFFFFFF) return -1;
  out->bytes = static_cast<uint8_t*>(malloc(size));
  if (!out->bytes) return -1;
  memcpy(out->bytes, bytes, size);
  out->byte_count = size;
  DirEntry* dir = nullptr;
  uint32_t* index = nullptr;
  const int rc = parse(out, &dir, &index);
  free(dir);
  free(index);
  if (rc != 0) release(out);
  return rc;
}

int qvb_open(QvbFile* out, const char* path) {
  if (!out) return -1;
  memset(out, 0, sizeof *out);
  if (!path) return -1;
  FILE* file = fopen(path, "rb");
  if (!file) return -1;
  long size = -1;
  if (fseek(file, 0, SEEK_END) == 0) size = ftell(file);
  if (size < 48 || size > 0x7FFFFFFF || fseek(file, 0, SEEK_SET) != 0) {
    fclose(file);
    return -1;
  }
  uint8_t* bytes = static_cast<uint8_t*>(malloc(size_t(size)));
  if (!bytes) {
    fclose(file);
    return -1;
  }
  // A short read counts as failure. The buffer is freed either way, because qvb_open_bytes keeps a
  // copy and not this pointer.
  const bool whole = fread(bytes, 1, size_t(size), file) == size_t(size);
  fclose(file);
  const int rc = whole ? qvb_open_bytes(out, bytes, size_t(size)) : -1;
  free(bytes);
  return rc;
}

void qvb_close(QvbFile* file) {
  if (file) release(file);
}

// The pointer leads into the file's own array and is good until qvb_close. Slot numbers read from
// the file can be passed in unchecked, since one out of range gives null.
QvbObject* qvb_object_by_index(const QvbFile* file, int slot) {
  if (!file || !file->objects || slot < 0 || slot >= file->object_count) return nullptr;
  return &file->objects[slot];
}

// Searches by slot number, not position. If two fields share a slot, the first one read is
// returned.
QvbField* qvb_object_field(const QvbObject* object, int slot) {
  if (!object || !object->fields) return nullptr;
  for (uint32_t i = 0; i < object->field_count; ++i)
    if (object->fields[i].slot == uint16_t(slot)) return &object->fields[i];
  return nullptr;
}

QvbMetaObject* qvb_meta_by_index(const QvbFile* file, int index) {
  if (!file || !file->metas || index < 0 || index >= file->meta_count) return nullptr;
  return &file->metas[index];
}

// Gives "?" instead of null, so the result can be printed directly.
const char* qvb_metafield_name(const QvbFile* file, unsigned index) {
  if (!file || index > 0xFFFF || index >= unsigned(file->metafield_count) || !file->metafield_names[index]) return "?";
  return file->metafield_names[index];
}

char* qvb_duplicate_string(const char* text) {
  if (!text) return nullptr;
  const size_t n = strlen(text);
  char* s = static_cast<char*>(malloc(n + 1));
  if (s) memcpy(s, text, n + 1);
  return s;
}

// Fills out with up to capacity images and returns how many. The pixel, palette and slot 22
// pointers are borrowed from the file, so the images must not be used after qvb_close.
int qvb_find_images(const QvbFile* file, QvbImage* out, int capacity) {
  if (!file || !out || capacity <= 0 || file->object_count <= 0 || !file->objects) return 0;
  const int shift = file->old_layout ? 1 : 0;
  int found = 0;
  for (int s = 0; s < file->object_count && found < capacity; ++s) {
    const QvbObject* o = &file->objects[s];
    if (o->memory || !o->type_name || strcmp(o->type_name, "qvImage") != 0) continue;
    const QvbField* width = field_at(o, 2, shift);
    const QvbField* height = field_at(o, 3, shift);
    const QvbField* format = field_at(o, 11, shift);
    const QvbField* pixels = field_at(o, 13, shift);
    // Without these four fields the object is passed over and takes no place in out; the other
    // fields fall back to defaults.
    if (!width || !height || !format || !pixels || pixels->type_name[0] == 0) continue;
    const QvbObject* block = qvb_object_by_index(file, int(pixels->value));
    if (!block || !block->memory) continue;
    QvbImage& im = out[found];
    memset(&im, 0, sizeof im);
    im.width = int32_t(width->value);
    im.height = int32_t(height->value);
    im.slot4 = value_or(field_at(o, 4, shift), 0);
    im.format = int32_t(format->value);
    im.slot12 = value_or(field_at(o, 12, shift), 0);
    im.stride = value_or(field_at(o, 19, shift), 0);
    const QvbField* flag = field_at(o, 20, shift);
    // A missing field counts as 1, unlike the slots above, which fall back to 0.
    im.slot20 = flag ? (flag->value != 0) : 1;
    im.pixels = block->memory_data;
    im.pixel_size = int64_t(block->memory_size);
    if (const QvbField* extra = field_at(o, 22, shift)) {
      im.slot22_data = extra->data;
      im.slot22_size = extra->data_length;
    }
    if (const QvbField* palette_ref = field_at(o, 17, shift)) {
      const QvbObject* clut = qvb_object_by_index(file, int(palette_ref->value));
      if (clut && !clut->memory && clut->type_name && strcmp(clut->type_name, "qvClut") == 0) {
        const QvbField* pf = field_at(clut, 2, shift);
        const QvbField* pc = field_at(clut, 3, shift);
        const QvbField* ps = field_at(clut, 4, shift);
        const QvbField* pm = field_at(clut, 5, shift);
        const QvbObject* data = pm ? qvb_object_by_index(file, int(pm->value)) : nullptr;
        // The palette is filled in completely or not at all. An image without one is still listed
        // with these members zero, and qvb_image_decode_clut_index8 then refuses it.
        if (pf && pc && ps && data && data->memory) {
          im.palette_format = int32_t(pf->value);
          im.palette_count = int32_t(pc->value);
          im.palette_stride = int32_t(ps->value);
          im.palette = data->memory_data;
          im.palette_size = int64_t(data->memory_size);
        }
      }
    }
    ++found;
  }
  return found;
}

uint8_t* qvb_image_decode_rgba5551(const QvbImage* im, int* out_size) {
  if (out_size) *out_size = 0;
  if (!im || !out_size || !im->pixels || im->width <= 0 || im->height <= 0) return nullptr;
  const int64_t row = int64_t(im->width) * 2;
  const int64_t stride = im->stride > 0 ? im->stride : row;
  // The last row needs only its pixels, not a full stride. Width 4, height 3 and stride 16 need 2
  // * 16 + 8 = 40 bytes, and (40 - 8) / 16 = 2 passes.
  if (im->pixel_size < row || stride < row || (im->pixel_size - row) / stride < int64_t(im->height) - 1) return nullptr;
  uint8_t* out = output_buffer(im, out_size);
  if (!out) return nullptr;
  for (int64_t y = 0; y < im->height; ++y) {
    const uint8_t* src = im->pixels + y * stride;
    uint8_t* dst = out + y * im->width * 4;
    for (int64_t x = 0; x < im->width; ++x) {
      // Red is in the lowest five bits here, the reverse of rgb565, and the top bit is alpha:
      // 0x801F becomes 255, 0, 0, 255.
      const uint16_t p = uint16_t(src[x * 2] | src[x * 2 + 1] << 8);
      dst[x * 4 + 0] = widen5(p & 31);
      dst[x * 4 + 1] = widen5((p >> 5) & 31);
      dst[x * 4 + 2] = widen5((p >> 10) & 31);
      dst[x * 4 + 3] = (p & 0x8000) ? 255 : 0;
    }
  }
  return out;
}

uint8_t* qvb_image_decode_clut_index8(const QvbImage* im, int* out_size) {
  if (out_size) *out_size = 0;
  if (!im || !out_size || !im->pixels || im->width <= 0 || im->height <= 0) return nullptr;
  const int64_t stride = im->stride >= 1 ? im->stride : im->width;
  if (im->pixel_size < im->width || stride < im->width ||
      (im->pixel_size - im->width) / stride < int64_t(im->height) - 1)
    return nullptr;
  // Only 4-byte palette entries are handled. As with the rows, the last entry needs just its 4
  // bytes: 256 entries at stride 4 need 1024, and (1024 - 4) / 4 = 255 passes.
  if (im->palette_format != kQvbFormatRgba8888 || im->palette_count <= 0 || im->palette_stride < 4 || !im->palette ||
      im->palette_size < 4 || (im->palette_size - 4) / im->palette_stride < int64_t(im->palette_count) - 1)
    return nullptr;
  uint8_t* out = output_buffer(im, out_size);
  if (!out) return nullptr;
  for (int64_t y = 0; y < im->height; ++y) {
    const uint8_t* src = im->pixels + y * stride;
    for (int64_t x = 0; x < im->width; ++x) {
      const uint8_t index = src[x];
      // A palette may have fewer than 256 entries, so each index is tested. One bad index refuses
      // the whole image, and the size goes back to 0 with the buffer freed.
      if (index >= im->palette_count) {
        free(out);
        *out_size = 0;
        return nullptr;
      }
      memcpy(out + (y * im->width + x) * 4, im->palette + int64_t(index) * im->palette_stride, 4);
    }
  }
  return out;
}

// Returns a malloc'd buffer of 4 bytes per pixel that the caller frees, or null with the size at 0
// for an unknown format or too little pixel data.
uint8_t* qvb_image_to_rgba(const QvbImage* im, int* out_size) {
  if (!out_size) return nullptr;
  *out_size = 0;
  if (!im || !im->pixels || im->width <= 0 || im->height <= 0) return nullptr;
  const int64_t count = int64_t(im->width) * im->height;
  if (count * 4 > 0x7FFFFFFF) return nullptr;
  uint8_t* out = nullptr;
  switch (im->format) {
    case kQvbFormatRgb888:
      // The source size is tested before output_buffer runs, so an image with too few bytes is
      // refused with nothing allocated.
      if (im->pixel_size < count * 3 || !(out = output_buffer(im, out_size))) return nullptr;
      for (int64_t i = 0; i < count; ++i) {
        memcpy(out + i * 4, im->pixels + i * 3, 3);
        out[i * 4 + 3] = 255;
      }
      return out;
    case kQvbFormatRgba8888:
      if (im->pixel_size < count * 4 || !(out = output_buffer(im, out_size))) return nullptr;
      memcpy(out, im->pixels, size_t(count) * 4);
      return out;
    case kQvbFormatRgba5551:
      return qvb_image_decode_rgba5551(im, out_size);
    case kQvbFormatRgb565:
      if (im->pixel_size < count * 2 || !(out = output_buffer(im, out_size))) return nullptr;
      for (int64_t i = 0; i < count; ++i) rgb565(uint16_t(im->pixels[i * 2] | im->pixels[i * 2 + 1] << 8), out + i * 4);
      return out;
    // Both formats share one decoder, since each block chooses between opaque and transparent
    // colours by itself.
    case kQvbFormatDxt1:
    case kQvbFormatDxt1a:
      return decode_blocks(im, out_size, 8, 1);
    case kQvbFormatDxt3:
      return decode_blocks(im, out_size, 16, 2);
    case kQvbFormatDxt5:
      return decode_blocks(im, out_size, 16, 3);
    case kQvbFormatClutIndex8:
      return qvb_image_decode_clut_index8(im, out_size);
    default:
      return nullptr;
  }
}
