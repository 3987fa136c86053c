// A writer of small qvb files for the reader's tests: either byte order, versions below 6
// (every field slot one higher), 6 and 8 (an extension block, 32-bit strings), the optional
// blocks of the version word's flags, image objects in every format with their pixel
// blocks, palettes, and a 4 x 4 atlas of distinct cells. Slots are given as the version-6
// numbers; the writer shifts them for older files.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qvbfix {

struct Field {
  uint16_t meta_field;  // index into the meta-field table
  uint16_t slot;        // version-6 slot number
  uint16_t size;
};

struct Meta {
  std::string name;
  uint32_t kept = 0;
  std::vector<Field> fields;
};

// One field value: a scalar, a string (length-prefixed before version 8) or raw bytes.
struct Value {
  uint32_t scalar = 0;
  std::string text;
  std::vector<uint8_t> bytes;
  bool is_text = false;
  bool is_bytes = false;
};

inline Value scalar(uint32_t v) {
  Value x;
  x.scalar = v;
  return x;
}
inline Value text(std::string s) {
  Value x;
  x.text = std::move(s);
  x.is_text = true;
  return x;
}
inline Value raw(std::vector<uint8_t> b) {
  Value x;
  x.bytes = std::move(b);
  x.is_bytes = true;
  return x;
}

class Writer {
 public:
  // Meta-field indexes of the standard table every file starts with.
  enum : uint16_t { kInt = 0, kObjectRef, kMemoryRef, kString, kFloat, kCharArray, kOdd };
  // Meta-object indexes of the standard table.
  enum : uint32_t { kMemoryDirEntry = 0, kImage, kClut, kUnsignedChar, kNode };

  Writer(bool little, uint32_t version, uint32_t flags = 0) : little_(little), version_(version), flags_(flags) {
    for (const char* n : {"qvIntMetaField", "qvObjectRefMetaField", "qvMemoryRefMetaField", "qvStringMetaField",
                          "qvFloatMetaField", "qvCharArrayMetaField", "qvMetaField"})
      metafields_.push_back(n);
    Meta dir{"qvMemoryDirEntry", 0, {}};
    for (uint16_t s = 1; s <= 11; ++s) dir.fields.push_back({kInt, s, 4});
    metas_.push_back(dir);
    Meta image{"qvImage", 0x11, {}};
    image.fields = {{kString, 1, 4},    {kInt, 2, 4},        {kInt, 3, 4},  {kInt, 4, 4},  {kInt, 11, 4},
                    {kInt, 12, 4},      {kMemoryRef, 13, 4}, {kObjectRef, 17, 4}, {kInt, 19, 4},
                    {kInt, 20, 4},      {kCharArray, 22, 6}, {kFloat, 23, 4}};
    metas_.push_back(image);
    metas_.push_back({"qvClut", 0x22, {{kInt, 2, 4}, {kInt, 3, 4}, {kInt, 4, 4}, {kMemoryRef, 5, 4}}});
    metas_.push_back({"qvUnsignedChar", 0, {}});
    metas_.push_back({"qvNode", 0x33, {{kString, 1, 4}, {kObjectRef, 2, 4}, {kOdd, 3, 2}}});
  }

  uint32_t add_meta(Meta m) {
    metas_.push_back(std::move(m));
    return uint32_t(metas_.size() - 1);
  }

  // An object of the meta-object with values in its field order; returns its slot.
  int add_object(uint32_t meta, std::vector<Value> values) {
    slots_.push_back({false, meta, std::move(values), {}, 0});
    return int(slots_.size() - 1);
  }

  // A memory block of the element type; returns its slot. declared_size < 0 takes the
  // byte count.
  int add_memory(std::vector<uint8_t> bytes, uint32_t element = kUnsignedChar, int64_t declared_size = -1) {
    Slot s{true, kMemoryDirEntry, {}, std::move(bytes), element};
    s.declared = declared_size < 0 ? int32_t(s.memory.size()) : int32_t(declared_size);
    slots_.push_back(std::move(s));
    return int(slots_.size() - 1);
  }

  // An image object with its pixel block (and a palette object when palette_slot >= 0).
  int add_image(int32_t width, int32_t height, int32_t format, std::vector<uint8_t> pixels, int palette_slot = -1,
                int32_t stride = 0) {
    const int block = add_memory(std::move(pixels));
    return add_object(kImage, {text("image" + std::to_string(slots_.size())), scalar(uint32_t(width)),
                               scalar(uint32_t(height)), scalar(4), scalar(uint32_t(format)), scalar(12),
                               scalar(uint32_t(block)), scalar(uint32_t(palette_slot)), scalar(uint32_t(stride)),
                               scalar(1), raw({1, 2, 3, 4, 5, 6}), scalar(0x3F800000)});
  }

  int add_palette(const std::vector<uint8_t>& rgba, int32_t count, int32_t stride = 4, int32_t format = 7) {
    const int block = add_memory(rgba);
    return add_object(kClut, {scalar(uint32_t(format)), scalar(uint32_t(count)), scalar(uint32_t(stride)),
                              scalar(uint32_t(block))});
  }

  std::vector<uint8_t> build() const {
    out_.clear();
    const int shift = version_ < 6 ? 1 : 0;
    put32(0), put32(0), put32(0), put32(uint32_t(metas_.size())), put32(0), put32(5), put32(6), put32(7), put32(0),
        put32(uint32_t(metafields_.size()));
    if (little_) {
      out_.insert(out_.end(), {0xDA, 0xFA, 0x00, 0x00});
    } else {
      out_.insert(out_.end(), {0x00, 0x00, 0xFA, 0xDA});
    }
    put32(version_ | flags_);
    if (version_ >= 8) {
      put32(12), put32(0xAAAA), put32(0xBBBB);
    }
    // Meta-field table.
    const size_t fields_start = out_.size();
    for (const auto& n : metafields_) put32(uint32_t(n.size())), put32(0), put32(0);
    for (const auto& n : metafields_) out_.insert(out_.end(), n.begin(), n.end());
    patch(32, uint32_t(out_.size() - fields_start));
    put32(8), put32(0x5555);  // the skipped block
    // Meta-object table.
    const size_t metas_start = out_.size();
    for (const auto& m : metas_) put32(uint32_t(m.name.size())), put32(0), put32(0),
        put32(uint32_t(m.fields.size())), put32(m.kept), put32(0);
    for (const auto& m : metas_) {
      out_.insert(out_.end(), m.name.begin(), m.name.end());
      for (const auto& f : m.fields) put16(f.meta_field), put16(uint16_t(f.slot + shift)), put16(f.size);
    }
    patch(8, uint32_t(out_.size() - metas_start));
    if (flags_ & (1u << 30)) put32(8), put32(0x3030);
    if (flags_ & (1u << 28)) put32(12), put32(0x2828), put32(0x2828);
    // Directory: one entry per slot.
    const size_t dir_start = out_.size();
    for (const auto& s : slots_) {
      const size_t at = out_.size();
      put32(s.meta), put32(0);
      if (s.is_memory) {
        for (uint32_t k = 1; k <= 11; ++k) {
          uint32_t v = k;
          if (k == 7) v = uint32_t(s.declared);
          if (k == 10) v = s.element;
          put32(v);
        }
      } else {
        values(metas_[s.meta], s.values);
      }
      patch(at + 4, uint32_t(out_.size() - at));
    }
    patch(0, uint32_t(out_.size() - dir_start));
    patch(4, uint32_t(slots_.size()));
    // Index block.
    const size_t index_start = out_.size();
    put32(0), put32(uint32_t(slots_.size()));
    for (size_t i = 0; i < slots_.size(); ++i) put16(uint16_t(i));
    while (out_.size() % 4) out_.push_back(0);
    patch(index_start, uint32_t(out_.size() - index_start));
    if ((flags_ & (1u << 31)) && version_ >= 6) put32(77);
    // Object records.
    const size_t objects_start = out_.size();
    for (const auto& s : slots_) {
      if (s.is_memory) continue;
      const size_t at = out_.size();
      put32(s.meta), put32(0);
      values(metas_[s.meta], s.values);
      patch(at + 4, uint32_t(out_.size() - at));
    }
    patch(16, uint32_t(out_.size() - objects_start));
    // Memory blocks.
    for (const auto& s : slots_) {
      if (!s.is_memory || s.declared <= 0) continue;
      out_.insert(out_.end(), s.memory.begin(), s.memory.end());
      while (out_.size() % 4) out_.push_back(0);
    }
    return out_;
  }

 private:
  struct Slot {
    bool is_memory;
    uint32_t meta;
    std::vector<Value> values;
    std::vector<uint8_t> memory;
    uint32_t element;
    int32_t declared = 0;
  };

  void put32(uint32_t v) const {
    if (little_) out_.insert(out_.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    else out_.insert(out_.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
  }
  void put16(uint16_t v) const {
    if (little_) out_.insert(out_.end(), {uint8_t(v), uint8_t(v >> 8)});
    else out_.insert(out_.end(), {uint8_t(v >> 8), uint8_t(v)});
  }
  void patch(size_t at, uint32_t v) const {
    uint8_t b[4];
    if (little_) b[0] = uint8_t(v), b[1] = uint8_t(v >> 8), b[2] = uint8_t(v >> 16), b[3] = uint8_t(v >> 24);
    else b[0] = uint8_t(v >> 24), b[1] = uint8_t(v >> 16), b[2] = uint8_t(v >> 8), b[3] = uint8_t(v);
    memcpy(out_.data() + at, b, 4);
  }
  // Field values in the meta-object's order: references (and version-8 strings) in the
  // file's order, other scalars with the first byte lowest, strings length-prefixed before
  // version 8, each padded to 4 bytes.
  void values(const Meta& m, const std::vector<Value>& vals) const {
    for (size_t i = 0; i < m.fields.size(); ++i) {
      const Field& f = m.fields[i];
      const Value v = i < vals.size() ? vals[i] : Value{};
      const std::string& type = metafields_[f.meta_field];
      const size_t start = out_.size();
      if (v.is_text && version_ < 8) {
        put32(uint32_t(v.text.size()));
        out_.insert(out_.end(), v.text.begin(), v.text.end());
      } else if (v.is_bytes) {
        out_.insert(out_.end(), v.bytes.begin(), v.bytes.end());
        out_.resize(start + f.size, 0);
      } else if (type == "qvObjectRefMetaField" || type == "qvMemoryRefMetaField" ||
                 type == "qvStringMetaField") {
        put32(v.is_text ? uint32_t(v.text.size()) : v.scalar);
      } else {
        for (uint16_t b = 0; b < f.size; ++b) out_.push_back(b < 4 ? uint8_t(v.scalar >> (8 * b)) : 0);
      }
      while ((out_.size() - start) % 4) out_.push_back(0);
    }
  }

  bool little_;
  uint32_t version_, flags_;
  std::vector<std::string> metafields_;
  std::vector<Meta> metas_;
  std::vector<Slot> slots_;
  mutable std::vector<uint8_t> out_;
};

// A W x H RGBA8 atlas whose 4 x 4 cells are each one colour: cell c (row by row from the
// top-left of the picture) is (c * 16, 255 - c * 16, 0x40 + c, 255). Rows are stored
// bottom-up, as the game's images are: the first stored row is the picture's bottom row.
inline std::vector<uint8_t> atlas_pixels(int w, int h) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (int row = 0; row < h; ++row) {
    const int picture_y = h - 1 - row;
    for (int x = 0; x < w; ++x) {
      const int cell = (picture_y / (h / 4 ? h / 4 : 1)) * 4 + x / (w / 4 ? w / 4 : 1);
      uint8_t* p = &px[(size_t(row) * w + x) * 4];
      p[0] = uint8_t(cell * 16), p[1] = uint8_t(255 - cell * 16), p[2] = uint8_t(0x40 + cell), p[3] = 255;
    }
  }
  return px;
}

inline std::vector<uint8_t> dxt1_block(uint16_t c0, uint16_t c1, uint32_t bits) {
  return {uint8_t(c0), uint8_t(c0 >> 8), uint8_t(c1), uint8_t(c1 >> 8),
          uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24)};
}

}  // namespace qvbfix
