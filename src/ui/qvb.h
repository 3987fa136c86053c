// The reader of the game's qvb asset files: the type tables, the objects and the memory
// blocks of one file, the image objects with their palettes, and the decoding of an image
// to RGBA8 pixels. Flat functions, malloc'd memory, failure by return value, no log lines.
// Every size and count the file states is checked against what the file holds before it is
// used: a file whose tables run past its end is refused.
#pragma once

#include <cstddef>
#include <cstdint>

struct QvbField {
  uint16_t slot;
  uint16_t meta_field;
  uint32_t size;         // declared size in bytes
  uint32_t value;        // scalar value
  uint8_t* data;         // strings (NUL-terminated) and arrays, else null
  uint32_t data_length;
  char type_name[32];    // the normalised meta-field name, "Unknown" out of range
};

struct QvbObject {
  int memory;            // 1 for a memory block that was read
  char* type_name;       // null when the meta-object index is out of range
  QvbField* fields;
  uint32_t field_count;
  uint8_t* memory_data;  // memory blocks only
  uint64_t memory_size;
};

struct QvbFieldDescriptor {
  uint16_t meta_field;
  uint16_t slot;
  uint16_t size;
};

struct QvbMetaObject {
  char* name;
  uint32_t kept;
  uint32_t field_count;
  QvbFieldDescriptor* fields;
};

struct QvbFile {
  uint32_t header[11];   // the magic (word 10) stored as 0xFADA whatever the byte order
  uint32_t version_word;
  uint32_t version;
  int flag31, flag30, flag29, flag28;
  int old_layout;        // version below 6
  int little_endian;
  int32_t info_index;    // -1 when absent
  uint8_t* bytes;
  uint64_t byte_count;
  QvbObject* objects;
  int object_count;
  QvbMetaObject* metas;
  int meta_count;
  char** metafield_names;
  int metafield_count;
};

struct QvbImage {
  int32_t width, height;
  int32_t slot4;
  int32_t format;
  int32_t slot12;
  int32_t stride;        // row stride in bytes, 0 for tightly packed rows
  int32_t slot20;        // 1 when the field is absent, else whether it is nonzero
  const uint8_t* pixels;
  int64_t pixel_size;
  const uint8_t* slot22_data;
  int64_t slot22_size;
  int32_t palette_format;
  int32_t palette_count;
  int32_t palette_stride;
  const uint8_t* palette;
  int64_t palette_size;
};

// Image formats.
inline constexpr int32_t kQvbFormatRgb888 = 5;
inline constexpr int32_t kQvbFormatRgba8888 = 7;
inline constexpr int32_t kQvbFormatRgba5551 = 8;
inline constexpr int32_t kQvbFormatRgb565 = 10;
inline constexpr int32_t kQvbFormatDxt1 = 13;
inline constexpr int32_t kQvbFormatDxt1a = 14;
inline constexpr int32_t kQvbFormatDxt3 = 15;
inline constexpr int32_t kQvbFormatDxt5 = 16;
inline constexpr int32_t kQvbFormatClutIndex8 = 0x10000;

// 0 with the file parsed, -1 with every field zero and nothing allocated.
int qvb_open(QvbFile* out, const char* path);
// The same from bytes in memory (copied).
int qvb_open_bytes(QvbFile* out, const uint8_t* bytes, size_t size);
void qvb_close(QvbFile* file);
// Up to capacity image objects in slot order; the pointers borrow from the file.
int qvb_find_images(const QvbFile* file, QvbImage* out, int capacity);
// width x height RGBA8 pixels in a malloc buffer (the caller frees), or null; *out_size is
// 0 first and width x height x 4 on success.
uint8_t* qvb_image_to_rgba(const QvbImage* image, int* out_size);
uint8_t* qvb_image_decode_rgba5551(const QvbImage* image, int* out_size);
uint8_t* qvb_image_decode_clut_index8(const QvbImage* image, int* out_size);
// One BC1 block into 16 RGBA pixels (64 bytes, row order).
void decode_dxt1_block(const uint8_t* block, uint8_t* out_rgba);

QvbObject* qvb_object_by_index(const QvbFile* file, int slot);
QvbField* qvb_object_field(const QvbObject* object, int slot);
QvbMetaObject* qvb_meta_by_index(const QvbFile* file, int index);
const char* qvb_metafield_name(const QvbFile* file, unsigned index);
char* qvb_duplicate_string(const char* text);
