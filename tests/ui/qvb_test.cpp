// The qvb reader on files of the fixture writer: both byte orders and the three layouts,
// every image format, palettes, and damaged files (every size and count is checked against
// the file's end; a fixed-seed mutation run must never read outside the file).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tools/qvb-fixture/qvb_writer.h"
#include "ui/qvb.h"

namespace {

using qvbfix::Writer;

// Closes its record on every way out of a test, a failed ASSERT included, and also after a refused
// open. Callers often pass a temporary vector that is gone before the test reads file, so nothing
// checked later may lean on the caller's bytes.
struct Opened {
  QvbFile file{};
  int rc = -1;
  explicit Opened(const std::vector<uint8_t>& bytes) { rc = qvb_open_bytes(&file, bytes.data(), bytes.size()); }
  ~Opened() { qvb_close(&file); }
};

// The bytes run 3, 10, 17 and so on modulo 256. As 7 is odd, a value comes back only after 256
// bytes, so the 16 bytes of a 2 x 2 image all differ.
std::vector<uint8_t> rgba_image(int w, int h) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 7 + 3);
  return px;
}

// One file with an RGBA image, a palette image, a node with a string and a reference.
std::vector<uint8_t> sample_file(bool little, uint32_t version, uint32_t flags) {
  // Tests rely on this content by index: the node is object 0, the first image's pixel block is 1
  // and its qvImage is 2. Each image and the palette take two objects, so the total is 1 + 3 * 2 =
  // 7. Adding or reordering objects here changes those numbers.
  Writer w(little, version, flags);
  w.add_object(Writer::kNode, {qvbfix::text("root node"), qvbfix::scalar(1), qvbfix::scalar(0xBEEF)});
  w.add_image(2, 2, kQvbFormatRgba8888, rgba_image(2, 2));
  const int pal = w.add_palette({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 3);
  w.add_image(3, 1, kQvbFormatClutIndex8, {2, 0, 1, 0}, pal);
  return w.build();
}

// Returns the path of a new file, which the caller must unlink. Failures use EXPECT because
// gtest's ASSERT macros need a function that returns void.
std::string write_temp(const std::vector<uint8_t>& bytes) {
  char path[] = "/tmp/vd-qvb-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  if (!bytes.empty()) {
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  close(fd);
  return path;
}

bool zeroed(const QvbFile& f) {
  const QvbFile zero{};
  return memcmp(&f, &zero, sizeof f) == 0;
}

TEST(QvbOpen, RefusesShortMissingAndForeignFiles) {
  std::vector<uint8_t> good = sample_file(true, 6, 0);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"47 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 47)},
      {"empty", {}},
      {"no magic", [&] {
         auto b = good;
         b[40] = 0xDB;
         return b;
       }()},
      {"magic in the other half", [&] {
         auto b = good;
         // The magic is header word 10, at byte 40, stored here as DA FA 00 00. Moved two bytes
         // on, the word reads 0xFADA0000 little-endian and 0x0000DAFA big-endian, so neither order
         // gives 0xFADA and the file must be refused.
         b[40] = 0, b[41] = 0, b[42] = 0xDA, b[43] = 0xFA;
         return b;
       }()},
  };
  for (const auto& c : cases) {
    const std::string path = write_temp(c.bytes);
    QvbFile f;
    // Filling the record with 0xCC first gives the zero check its meaning: qvb_open has to clear
    // the record itself, even when it refuses the file.
    memset(&f, 0xCC, sizeof f);
    EXPECT_EQ(qvb_open(&f, path.c_str()), -1) << c.what;
    EXPECT_TRUE(zeroed(f)) << c.what;
    unlink(path.c_str());
  }
  QvbFile f;
  EXPECT_EQ(qvb_open(&f, "/nonexistent/vd/file.qvb"), -1);
  EXPECT_TRUE(zeroed(f));
  const std::string path = write_temp(good);
  ASSERT_EQ(qvb_open(&f, path.c_str()), 0);
  EXPECT_EQ(f.object_count, 7);
  qvb_close(&f);
  EXPECT_TRUE(zeroed(f));
  unlink(path.c_str());
  qvb_close(nullptr);
}

// The same content in either byte order gives the same tables, slots, references and texts,
// for each layout and with every optional block.
TEST(QvbByteOrder, BothOrdersReadAlike) {
  const uint32_t kAll = (1u << 31) | (1u << 30) | (1u << 29) | (1u << 28);
  for (uint32_t version : {5u, 6u, 8u}) {
    for (uint32_t flags : {0u, kAll}) {
      SCOPED_TRACE("version " + std::to_string(version) + " flags " + std::to_string(flags));
      Opened le(sample_file(true, version, flags)), be(sample_file(false, version, flags));
      ASSERT_EQ(le.rc, 0);
      ASSERT_EQ(be.rc, 0);
      EXPECT_EQ(le.file.little_endian, 1);
      EXPECT_EQ(be.file.little_endian, 0);
      EXPECT_EQ(0, memcmp(le.file.header, be.file.header, sizeof le.file.header));
      EXPECT_EQ(be.file.header[10], 0xFADAu);
      EXPECT_EQ(le.file.version, version);
      EXPECT_EQ(be.file.version_word, le.file.version_word);
      EXPECT_EQ(be.file.flag31, flags ? 1 : 0);
      EXPECT_EQ(be.file.old_layout, version < 6 ? 1 : 0);
      // The index needs both the flags and a layout from version 6 on: version 5 with all four
      // flags set still gives -1.
      EXPECT_EQ(be.file.info_index, (flags && version >= 6) ? 77 : -1);
      EXPECT_EQ(le.file.info_index, be.file.info_index);
      ASSERT_EQ(le.file.metafield_count, be.file.metafield_count);
      for (int i = 0; i < le.file.metafield_count; ++i)
        EXPECT_STREQ(le.file.metafield_names[i], be.file.metafield_names[i]);
      EXPECT_STREQ(qvb_metafield_name(&le.file, 0), "Int");
      EXPECT_STREQ(qvb_metafield_name(&le.file, 1), "ObjectRef");
      EXPECT_STREQ(qvb_metafield_name(&le.file, 6), "MetaField");
      EXPECT_STREQ(qvb_metafield_name(&le.file, 99), "?");
      ASSERT_EQ(le.file.meta_count, be.file.meta_count);
      for (int i = 0; i < le.file.meta_count; ++i) {
        const QvbMetaObject *a = qvb_meta_by_index(&le.file, i), *b = qvb_meta_by_index(&be.file, i);
        EXPECT_STREQ(a->name, b->name);
        EXPECT_EQ(a->kept, b->kept);
        ASSERT_EQ(a->field_count, b->field_count);
        EXPECT_EQ(0, memcmp(a->fields, b->fields, a->field_count * sizeof(QvbFieldDescriptor)));
      }
      ASSERT_EQ(le.file.object_count, 7);
      ASSERT_EQ(be.file.object_count, 7);
      for (int s = 0; s < 7; ++s) {
        const QvbObject *a = qvb_object_by_index(&le.file, s), *b = qvb_object_by_index(&be.file, s);
        EXPECT_EQ(a->memory, b->memory) << s;
        // A null type name is treated as an empty one, so this line does not tell the two apart.
        EXPECT_STREQ(a->type_name ? a->type_name : "", b->type_name ? b->type_name : "") << s;
        ASSERT_EQ(a->field_count, b->field_count) << s;
        for (uint32_t k = 0; k < a->field_count; ++k) {
          EXPECT_EQ(a->fields[k].slot, b->fields[k].slot);
          EXPECT_EQ(a->fields[k].value, b->fields[k].value) << s << " field " << a->fields[k].slot;
          EXPECT_EQ(a->fields[k].data_length, b->fields[k].data_length);
          EXPECT_STREQ(a->fields[k].type_name, b->fields[k].type_name);
        }
        ASSERT_EQ(a->memory_size, b->memory_size);
        if (a->memory_size) {
          EXPECT_EQ(0, memcmp(a->memory_data, b->memory_data, a->memory_size));
        }
      }
      // Version 5 numbers each slot one higher, so the node's text is in slot 2 there and in slot
      // 1 from version 6 on; its third field moves from slot 3 to 4 likewise.
      const int shift = version < 6 ? 1 : 0;
      const QvbField* name = qvb_object_field(qvb_object_by_index(&be.file, 0), 1 + shift);
      ASSERT_NE(name, nullptr);
      if (version < 8) {
        ASSERT_NE(name->data, nullptr);
        EXPECT_STREQ(reinterpret_cast<const char*>(name->data), "root node");
      } else {
        EXPECT_EQ(name->value, 9u);  // a 32-bit word from version 8 on
      }
      const QvbField* odd = qvb_object_field(qvb_object_by_index(&be.file, 0), 3 + shift);
      ASSERT_NE(odd, nullptr);
      EXPECT_EQ(odd->value, 0xBEEFu);
      EXPECT_STREQ(qvb_object_by_index(&be.file, 1)->type_name, "qvUnsignedChar");
      EXPECT_EQ(qvb_object_by_index(&be.file, 1)->memory, 1);
    }
  }
}

TEST(QvbVersion5, SlotsAreOneHigher) {
  Opened f(sample_file(true, 5, 0));
  ASSERT_EQ(f.rc, 0);
  const QvbObject* image = qvb_object_by_index(&f.file, 2);
  ASSERT_STREQ(image->type_name, "qvImage");
  ASSERT_NE(qvb_object_field(image, 3), nullptr);
  EXPECT_EQ(qvb_object_field(image, 3)->value, 2u);  // the width
  QvbImage images[4];
  ASSERT_EQ(qvb_find_images(&f.file, images, 4), 2);
  EXPECT_EQ(images[0].width, 2);
  EXPECT_EQ(images[0].pixel_size, 16);  // the memory size came from slot 8
  EXPECT_EQ(images[1].palette_count, 3);
  EXPECT_EQ(images[0].slot20, 1);
  EXPECT_EQ(images[0].slot22_size, 6);
}

TEST(QvbFindImages, ListsImagesWithPalettesAndHonoursCapacity) {
  Opened f(sample_file(false, 8, 0));
  ASSERT_EQ(f.rc, 0);
  QvbImage images[4];
  // The return value counts the entries stored, not the images present: with two images in the
  // file, capacities 0, 1 and 4 give 0, 1 and 2. A null file gives 0.
  EXPECT_EQ(qvb_find_images(&f.file, images, 0), 0);
  EXPECT_EQ(qvb_find_images(nullptr, images, 4), 0);
  ASSERT_EQ(qvb_find_images(&f.file, images, 1), 1);
  ASSERT_EQ(qvb_find_images(&f.file, images, 4), 2);
  EXPECT_EQ(images[0].format, kQvbFormatRgba8888);
  EXPECT_EQ(images[0].palette, nullptr);
  EXPECT_EQ(images[0].slot4, 4);
  EXPECT_EQ(images[0].slot12, 12);
  EXPECT_EQ(images[1].palette_format, 7);
  EXPECT_EQ(images[1].palette_stride, 4);
  EXPECT_EQ(images[1].palette_size, 12);
  int size = -1;
  uint8_t* px = qvb_image_to_rgba(&images[1], &size);
  ASSERT_NE(px, nullptr);
  ASSERT_EQ(size, 12);
  // Indices 2, 0, 1 pick the palette's third, first and second entries. The fourth index byte of
  // the sample lies past the 3 x 1 picture, so the result stays at 3 * 4 = 12 bytes.
  const uint8_t want[12] = {9, 10, 11, 12, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(0, memcmp(px, want, 12));
  free(px);
}

// One image per case, decoded through the file.
struct DecodeCase {
  const char* what;
  int32_t width, height, format;
  std::vector<uint8_t> pixels;
  std::vector<uint8_t> want;  // empty: no image
  int32_t stride = 0;
};

// Builds, opens, lists and decodes a one-image file, so a case runs the whole path and not only
// the pixel code. The flag tells a refusal from an empty result. The want field is not read here;
// comparing is left to the caller.
std::vector<uint8_t> decode_one(const DecodeCase& c, bool* decoded) {
  Writer w(true, 6);
  w.add_image(c.width, c.height, c.format, c.pixels, -1, c.stride);
  Opened f(w.build());
  EXPECT_EQ(f.rc, 0);
  QvbImage im;
  EXPECT_EQ(qvb_find_images(&f.file, &im, 1), 1);
  int size = -1;
  uint8_t* px = qvb_image_to_rgba(&im, &size);
  *decoded = px != nullptr;
  std::vector<uint8_t> out;
  if (px) out.assign(px, px + size);
  else EXPECT_EQ(size, 0) << c.what;
  free(px);
  return out;
}

TEST(QvbDecode, EveryFormat) {
  // RGBA5551 keeps red in bits 0 to 4, green in 5 to 9, blue in 10 to 14 and alpha in bit 15.
  // Five-bit values scale as v * 255 / 31, cut to an integer: 16 gives 131, where repeating the
  // high bits would give 132. The second pixel has blue 1, hence 8, and alpha 0.
  const uint16_t p5551 = uint16_t(16 | 31 << 5 | 3 << 10 | 0x8000), p5551b = uint16_t(1 << 10);
  // Here red sits in the top bits and blue at the bottom. Six-bit green scales by 63: 32 * 255 /
  // 63 = 129.5, cut to 129. With no alpha stored, 255 is filled in.
  const uint16_t p565 = uint16_t(16 << 11 | 32 << 5 | 3);
  // The stride cases check the size sum as well as the pixels. One pixel wide with stride 4, two
  // rows need 4 + 2 = 6 bytes: the 0xEE padding is skipped and the last row needs none. Three rows
  // need 2 * 4 + 2 = 10, so 8 bytes are refused. A stride of 2 is below the 4 bytes of a two-pixel
  // row. A 4 x 4 block takes 8 bytes in DXT1 and 16 in DXT3.
  std::vector<DecodeCase> cases = {
      {"RGB888", 2, 1, kQvbFormatRgb888, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 255, 4, 5, 6, 255}},
      {"RGB888 short", 2, 1, kQvbFormatRgb888, {1, 2, 3, 4, 5}, {}},
      {"RGBA8888", 1, 1, kQvbFormatRgba8888, {9, 8, 7, 6}, {9, 8, 7, 6}},
      {"RGBA5551: 16 -> 131, 3 -> 24, alpha bit",
       2,
       1,
       kQvbFormatRgba5551,
       {uint8_t(p5551), uint8_t(p5551 >> 8), uint8_t(p5551b), uint8_t(p5551b >> 8)},
       {131, 255, 24, 255, 0, 0, 8, 0}},
      {"RGBA5551 with a row stride", 1, 2, kQvbFormatRgba5551, {0xFF, 0xFF, 0xEE, 0xEE, 0x00, 0x80},
       {255, 255, 255, 255, 0, 0, 0, 255}, 4},
      {"RGBA5551 stride below the row", 2, 2, kQvbFormatRgba5551, std::vector<uint8_t>(8, 0), {}, 2},
      {"RGBA5551 rows past the data", 1, 3, kQvbFormatRgba5551, std::vector<uint8_t>(8, 0), {}, 4},
      {"RGB565: 6-bit 32 -> 129", 1, 1, kQvbFormatRgb565, {uint8_t(p565), uint8_t(p565 >> 8)}, {131, 129, 24, 255}},
      {"format 6 is not an image", 1, 1, 6, {0, 0, 0, 0}, {}},
      {"zero width", 0, 1, kQvbFormatRgba8888, {0, 0, 0, 0}, {}},
      {"DXT1 short", 4, 4, kQvbFormatDxt1, std::vector<uint8_t>(7, 0), {}},
      {"DXT3 short", 4, 4, kQvbFormatDxt3, std::vector<uint8_t>(15, 0), {}},
  };
  for (const auto& c : cases) {
    bool decoded = false;
    auto out = decode_one(c, &decoded);
    EXPECT_EQ(decoded, !c.want.empty()) << c.what;
    if (decoded) {
      EXPECT_EQ(out, c.want) << c.what;
    }
  }
}

TEST(QvbDecode, Dxt1SixBySixDropsTheOuterColumnsAndRows) {
  // Four blocks, each a solid colour chosen by index 0: red, green, blue, white.
  std::vector<uint8_t> blocks;
  for (uint16_t c : {uint16_t(0xF800), uint16_t(0x07E0), uint16_t(0x001F), uint16_t(0xFFFF)}) {
    auto b = qvbfix::dxt1_block(c, 0, 0);
    blocks.insert(blocks.end(), b.begin(), b.end());
  }
  bool decoded = false;
  // A 6 x 6 image still takes 2 x 2 whole blocks, 32 bytes, stored left to right and then
  // downwards. The {1} is a filler, as decode_one does not read want.
  auto out = decode_one({"6x6", 6, 6, kQvbFormatDxt1, blocks, {1}}, &decoded);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(out.size(), 36u * 4);
  // Pixel (4, 3) starts at byte (3 * 6 + 4) * 4 = 88. Column 4 belongs to the second block and row
  // 3 is its last, so that pixel is green.
  auto at = [&](int x, int y) { return std::vector<uint8_t>(out.begin() + (y * 6 + x) * 4, out.begin() + (y * 6 + x) * 4 + 4); };
  EXPECT_EQ(at(0, 0), (std::vector<uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(at(5, 0), (std::vector<uint8_t>{0, 255, 0, 255}));
  EXPECT_EQ(at(0, 5), (std::vector<uint8_t>{0, 0, 255, 255}));
  EXPECT_EQ(at(5, 5), (std::vector<uint8_t>{255, 255, 255, 255}));
  EXPECT_EQ(at(4, 3), (std::vector<uint8_t>{0, 255, 0, 255}));
}

TEST(QvbDecode, Dxt1ColourCases) {
  uint8_t px[64];
  // Equal colours: the three-colour case, index 3 transparent black, index 2 the average.
  auto three = qvbfix::dxt1_block(0xF800, 0xF800, 0xE4);  // pixels 0..3: indices 0, 1, 2, 3
  decode_dxt1_block(three.data(), px);
  EXPECT_EQ(std::vector<uint8_t>(px + 8, px + 12), (std::vector<uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(std::vector<uint8_t>(px + 12, px + 16), (std::vector<uint8_t>{0, 0, 0, 0}));
  // Colour 1 below colour 0: four opaque colours with thirds rounded.
  auto four = qvbfix::dxt1_block(0xF800, 0x001F, 0xE4);
  // 0xF800 is the greater number, which selects the four-colour case. Index 2 is (2 * red + blue)
  // / 3, or 170, 0, 85, and index 3 swaps the weights.
  decode_dxt1_block(four.data(), px);
  EXPECT_EQ(std::vector<uint8_t>(px + 8, px + 12), (std::vector<uint8_t>{170, 0, 85, 255}));
  EXPECT_EQ(std::vector<uint8_t>(px + 12, px + 16), (std::vector<uint8_t>{85, 0, 170, 255}));
}

TEST(QvbDecode, Dxt3AndDxt5Alpha) {
  // DXT3: alpha nibbles low first, times 17; the colour half keeps the three-colour case.
  std::vector<uint8_t> bc2 = {0x21, 0xF0, 0, 0, 0, 0, 0, 0};
  // In DXT1 index 3 of two equal colours is transparent. Here only its black is kept, since alpha
  // comes from the other half: pixel 3 has nibble F, 15 * 17 = 255, so it is opaque.
  auto colour = qvbfix::dxt1_block(0x07E0, 0x07E0, 0xC0);  // pixel 3 index 3: black
  bc2.insert(bc2.end(), colour.begin(), colour.end());
  bool decoded = false;
  auto out = decode_one({"DXT3", 4, 4, kQvbFormatDxt3, bc2, {1}}, &decoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(out[3], 17);
  EXPECT_EQ(out[7], 34);
  EXPECT_EQ(out[11], 0);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 12, out.begin() + 16), (std::vector<uint8_t>{0, 0, 0, 255}));
  // DXT5: a0 > a1 gives six steps between; a0 <= a1 four steps, 0 and 255.
  auto bc3 = [](uint8_t a0, uint8_t a1) {
    // A block is two alpha end points, 48 bits of three-bit indices with the lowest first, and a
    // colour half. Pixels 0 to 7 show each table entry once; pixels 8 to 15 stay at index 0.
    std::vector<uint8_t> b = {a0, a1};
    uint64_t bits = 0;
    for (int k = 0; k < 8; ++k) bits |= uint64_t(k) << (3 * k);  // pixel k index k
    for (int i = 0; i < 6; ++i) b.push_back(uint8_t(bits >> (8 * i)));
    auto c = qvbfix::dxt1_block(0xFFFF, 0, 0);
    b.insert(b.end(), c.begin(), c.end());
    return b;
  };
  out = decode_one({"DXT5 eight", 4, 4, kQvbFormatDxt5, bc3(200, 10), {1}}, &decoded);
  ASSERT_TRUE(decoded);
  // The steps are sevenths rounded to nearest: index 2 is (6 * 200 + 10) / 7 = 172.9, so 173, and
  // index 7 is (200 + 6 * 10) / 7 = 37.1, so 37.
  const uint8_t eight[8] = {200, 10, 173, 146, 119, 91, 64, 37};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(out[k * 4 + 3], eight[k]) << k;
  out = decode_one({"DXT5 six", 4, 4, kQvbFormatDxt5, bc3(10, 200), {1}}, &decoded);
  ASSERT_TRUE(decoded);
  // Here the steps are fifths: index 2 is (4 * 10 + 200) / 5 = 48 and index 5 is (10 + 4 * 200) /
  // 5 = 162.
  const uint8_t six[8] = {10, 200, 48, 86, 124, 162, 0, 255};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(out[k * 4 + 3], six[k]) << k;
}

TEST(QvbDecode, PaletteFailures) {
  struct Case {
    const char* what;
    std::vector<uint8_t> indices;
    int32_t count, stride, format;
    bool decoded;
  } cases[] = {
      {"in range", {0, 1, 2, 1}, 3, 4, 7, true},
      {"an index equal to the count", {0, 1, 3, 1}, 3, 4, 7, false},
      {"palette not RGBA8888", {0, 0, 0, 0}, 3, 4, 5, false},
      {"entry stride below 4", {0, 0, 0, 0}, 3, 3, 7, false},
      {"count past the palette data", {0, 0, 0, 0}, 5, 4, 7, false},
  };
  for (const auto& c : cases) {
    Writer w(true, 6);
    // The palette data is 16 bytes whatever the case claims, so five entries, 20 bytes, do not
    // fit. Index 3 would still lie inside the data; its refusal shows that the count is the limit.
    const int pal = w.add_palette(std::vector<uint8_t>(16, 0x77), c.count, c.stride, c.format);
    w.add_image(2, 2, kQvbFormatClutIndex8, c.indices, pal);
    Opened f(w.build());
    ASSERT_EQ(f.rc, 0);
    QvbImage im;
    ASSERT_EQ(qvb_find_images(&f.file, &im, 1), 1);
    int size = -1;
    uint8_t* px = qvb_image_to_rgba(&im, &size);
    EXPECT_EQ(px != nullptr, c.decoded) << c.what;
    EXPECT_EQ(size, c.decoded ? 16 : 0) << c.what;
    free(px);
  }
  // A palette reference naming a memory block gives no palette, so no pixels.
  Writer w(true, 6);
  // The block's 16 bytes would be enough for a palette, so it is the kind of object referred to
  // that rules it out. The image is still listed.
  const int block = w.add_memory(std::vector<uint8_t>(16, 1));
  w.add_image(2, 2, kQvbFormatClutIndex8, {0, 0, 0, 0}, block);
  Opened f(w.build());
  QvbImage im;
  ASSERT_EQ(qvb_find_images(&f.file, &im, 1), 1);
  EXPECT_EQ(im.palette, nullptr);
  EXPECT_EQ(im.palette_count, 0);
  int size = -1;
  EXPECT_EQ(qvb_image_to_rgba(&im, &size), nullptr);
}

TEST(QvbDecode, OversizedImageGivesNothing) {
  Writer w(true, 6);
  // 0x10000 * 0x8000 * 4 is 2^33, which is 0 in 32 bits, so a 32-bit size sum would pass. The
  // second image's 1.6 * 10^9 pixels fit in an int, but its 6.4 * 10^9 output bytes do not.
  // Listing returns both; only decoding refuses.
  w.add_image(0x10000, 0x8000, kQvbFormatRgba8888, std::vector<uint8_t>(64, 0));
  w.add_image(40000, 40000, kQvbFormatDxt1, std::vector<uint8_t>(64, 0));
  Opened f(w.build());
  QvbImage im[2];
  ASSERT_EQ(qvb_find_images(&f.file, im, 2), 2);
  for (auto& i : im) {
    int size = -1;
    EXPECT_EQ(qvb_image_to_rgba(&i, &size), nullptr);
    EXPECT_EQ(size, 0);
  }
}

// Word offsets of the header fields the damage cases overwrite.
void put_le(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  // The offset counts bytes and is not checked here: the four bytes from it must lie inside b.
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

TEST(QvbDamage, SizesAndCountsPastTheEndRefuseTheFile) {
  const std::vector<uint8_t> good = sample_file(true, 8, 0);
  struct Case {
    const char* what;
    size_t offset;
    uint32_t value;
  } cases[] = {
      {"entry count", 4, 0x7FFFFFF0},          {"meta-object count", 12, 0x10000000},
      {"meta-field count", 36, 0x40000000},    {"meta-field buffer size", 32, 0xFFFFFF00},
      {"meta-object buffer size", 8, 0x7FFFFFF0}, {"entry buffer size", 0, 0xFFFFFFF0},
      {"extension length", 48, 0xFFFFFFF0},    {"first meta-field name length", 60, 0x7FFFFFFF},
  };
  for (const auto& c : cases) {
    auto b = good;
    put_le(b, c.offset, c.value);
    Opened f(b);
    EXPECT_EQ(f.rc, -1) << c.what;
    EXPECT_TRUE(zeroed(f.file)) << c.what;
  }
  // Every cut of the file short of its object records is refused; a cut inside the object
  // records or memory blocks keeps what was read.
  for (size_t n = 48; n < good.size(); ++n) {
    Opened f(std::vector<uint8_t>(good.begin(), good.begin() + n));
    if (f.rc == 0) {
      QvbImage im[4];
      const int found = qvb_find_images(&f.file, im, 4);
      for (int i = 0; i < found; ++i) {
        int size = 0;
        free(qvb_image_to_rgba(&im[i], &size));
      }
    } else {
      EXPECT_TRUE(zeroed(f.file));
    }
  }
  Opened whole(good);
  EXPECT_EQ(whole.rc, 0);
}

TEST(QvbDamage, ObjectWalkEndsEarlyAndMemoryThatDoesNotFitIsLeftOut) {
  Writer w(true, 6);
  w.add_object(Writer::kNode, {qvbfix::text("a"), qvbfix::scalar(1), qvbfix::scalar(2)});
  w.add_object(Writer::kNode, {qvbfix::text("b"), qvbfix::scalar(3), qvbfix::scalar(4)});
  w.add_memory(std::vector<uint8_t>(8, 1), Writer::kUnsignedChar, 4096);  // claims more than the file holds
  auto b = w.build();
  Opened f(b);
  ASSERT_EQ(f.rc, 0);
  // The claimed 4096 bytes do not fit, so the object can still be looked up but is not marked as
  // memory, and the nodes before it keep their fields.
  EXPECT_EQ(qvb_object_by_index(&f.file, 2)->memory, 0);
  EXPECT_EQ(qvb_object_by_index(&f.file, 1)->field_count, 3u);
  // The second record's length overruns the file: the walk stops after the first.
  const size_t objects = b.size() - 8 - 2 * 24;  // two records of 8 + 16 bytes, then the 8 block bytes
  // The second record starts 24 bytes after the first, with its length word 4 bytes in. 0x1000 is
  // more than the rest of the file holds.
  put_le(b, objects + 24 + 4, 0x1000);
  Opened g(b);
  ASSERT_EQ(g.rc, 0);
  EXPECT_EQ(qvb_object_by_index(&g.file, 0)->field_count, 3u);
  EXPECT_EQ(qvb_object_by_index(&g.file, 1)->field_count, 0u);
  EXPECT_EQ(qvb_object_by_index(&g.file, 1)->type_name, nullptr);
}

// A fixed-seed mutation run over valid files of every layout: whatever the bytes, opening,
// listing and decoding read only inside the file (the sanitizer build checks every access)
// and a refused file leaves the record zeroed.
TEST(QvbMutation, FixedSeedRunNeverReadsOutsideTheFile) {
  std::vector<std::vector<uint8_t>> seeds;
  for (bool little : {true, false})
    for (uint32_t version : {5u, 6u, 8u}) seeds.push_back(sample_file(little, version, version == 8 ? 0xF0000000u : 0));
  {
    Writer w(true, 6);
    std::vector<uint8_t> blocks;
    for (int i = 0; i < 4; ++i) {
      auto b = qvbfix::dxt1_block(uint16_t(0x1234 * i), uint16_t(0x4321 + i), 0x5A5A5A5A);
      blocks.insert(blocks.end(), b.begin(), b.end());
    }
    w.add_image(6, 6, kQvbFormatDxt1, blocks);
    w.add_image(8, 8, kQvbFormatRgba8888, qvbfix::atlas_pixels(8, 8));
    seeds.push_back(w.build());
  }
  // mt19937 gives a fixed sequence for a given seed, so a failing round comes back on the next
  // run. Adding or reordering rng() calls changes all later rounds.
  std::mt19937 rng(20240611u);
  int opened = 0;
  for (int round = 0; round < 6000; ++round) {
    auto b = seeds[size_t(round) % seeds.size()];
    const int edits = 1 + int(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % b.size();
      switch (rng() % 4) {
        case 0: b[at] = uint8_t(rng()); break;
        case 1: b[at] ^= uint8_t(1u << (rng() % 8)); break;
        case 2:
          if (at + 4 <= b.size()) put_le(b, at, rng() % 2 ? 0xFFFFFFFFu : uint32_t(rng() % 4096));
          break;
        // The new size runs from 48 to the current size, both included, so a file shrinks or stays
        // as it is and never becomes empty. That keeps rng() % b.size() from dividing by zero.
        default: b.resize(48 + rng() % (b.size() - 47)); break;
      }
    }
    Opened f(b);
    if (f.rc != 0) {
      ASSERT_TRUE(zeroed(f.file));
      continue;
    }
    ++opened;
    QvbImage im[8];
    const int found = qvb_find_images(&f.file, im, 8);
    for (int i = 0; i < found; ++i) {
      int size = -1;
      uint8_t* px = qvb_image_to_rgba(&im[i], &size);
      if (px) {
        ASSERT_EQ(int64_t(size), int64_t(im[i].width) * im[i].height * 4);
      }
      free(px);
    }
    for (int s = 0; s < f.file.object_count; ++s) {
      const QvbObject* o = qvb_object_by_index(&f.file, s);
      for (uint32_t k = 0; k < o->field_count; ++k)
        if (o->fields[k].data && o->fields[k].data_length) {
          // The volatile read cannot be optimised away. Touching the last byte of each field lets
          // the sanitizer report a length that reaches past its buffer.
          volatile uint8_t last = o->fields[k].data[o->fields[k].data_length - 1];
          (void)last;
        }
    }
  }
  EXPECT_GT(opened, 100);  // the run reached the later walks, not only the header checks
}

}  // namespace
