// The bounded readers of guest memory, the hero table and the entity table.
#include "game/guest_readers.h"

#include <cmath>
#include <cstring>

#include "cpu/guest_memory.h"
#include "guest/modules.h"

namespace vd::native {

// Address 0 counts as a null guest pointer and is refused before any read.
bool LiveGuestMemory::read(uint32_t address, void* destination, uint32_t count) const {
  if (address == 0) return false;
  return guest_memory_try_read(address, destination, count) == 1;
}

// Records the address and returns false, so a reader can fail with a single `return
// fail(address)`. A later failure replaces the earlier address.
bool GuestImageReader::fail(uint32_t address) {
  failed_at = address;
  return false;
}

bool GuestImageReader::bytes(uint32_t address, void* destination, uint32_t count) {
  if (!view.read(address, destination, count)) return fail(address);
  return true;
}

// Assembled from bytes in little-endian order, so the result does not depend on the host: 50 EE 4A
// 00 gives 0x004AEE50.
bool GuestImageReader::u32(uint32_t address, uint32_t* out) {
  uint8_t b[4];
  if (!bytes(address, b, 4)) return false;
  *out = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return true;
}

bool GuestImageReader::u16(uint32_t address, uint16_t* out) {
  uint8_t b[2];
  if (!bytes(address, b, 2)) return false;
  *out = uint16_t(b[0] | b[1] << 8);
  return true;
}

bool GuestImageReader::u8(uint32_t address, uint8_t* out) { return bytes(address, out, 1); }

// `maximum` counts the terminator: with 32, a text of 31 characters fits and 32 characters without
// a zero fail. After a failure `out` keeps the characters read so far.
bool GuestImageReader::c_string(uint32_t address, uint32_t maximum, std::string* out) {
  out->clear();
  if (maximum == 0) return fail(address);
  uint32_t n = 0;
  while (n < maximum) {
    uint8_t chunk[16];
    uint32_t length = maximum - n < 16 ? maximum - n : 16;
    if (!view.read(address + n, chunk, length)) {
      // A 16-byte chunk may run past the terminator into unreadable memory, so a failed chunk is
      // retried as a single byte. Only when that byte fails too is the string unreadable, and its
      // exact address is recorded.
      length = 1;
      if (!view.read(address + n, chunk, 1)) return fail(address + n);
    }
    for (uint32_t i = 0; i < length; ++i) {
      if (chunk[i] == 0) return true;
      out->push_back(char(chunk[i]));
    }
    n += length;
  }
  // No terminator within the limit; this reports the start of the string, not the place where
  // reading stopped.
  return fail(address);
}

// The low 24 bits of the id are the index, so 0x01000005 means entry 5. An id of 0, or an index or
// offset out of range, is a success with an empty text; only a failed read gives false.
bool GuestImageReader::pool0_string(uint32_t id, std::string* out) {
  out->clear();
  uint32_t index = id & 0xFFFFFF;
  if (id == 0 || index >= kPool0Entries) return true;
  uint32_t offset = 0;
  if (!u32(image_base + kPool0Offsets + 4 * index, &offset)) return false;
  if (offset >= kPool0TextBytes) return true;
  // The limit is what remains of the text area, so a missing terminator cannot carry the read
  // beyond it.
  return c_string(image_base + kPool0Text + offset, kPool0TextBytes - offset, out);
}

// Stricter than pool 0: apart from id 0, an index or offset out of range is a failure. The text
// comes back as UTF-8, whereas pool 0 text is returned as stored.
bool GuestImageReader::pool2_string(uint32_t id, std::string* out) {
  out->clear();
  if (id == 0) return true;
  uint32_t pool = 0;
  if (!u32(image_base + kPool2Pointer, &pool)) return false;
  uint32_t index = id & 0xFFFFFF;
  // Worked out before the checks so that a failure can report it; with a null pool it is only the
  // small offset 4 + 4 * index.
  uint32_t entry = pool + 4 + 4 * index;
  if (pool == 0 || index >= kPool2Entries) return fail(entry);
  uint32_t offset = 0;
  if (!u32(entry, &offset)) return false;
  if (offset >= kPool2TextBytes) return fail(entry);
  std::string raw;
  bool ok = c_string(pool + kPool2TextOffset + offset, kPool2TextBytes - offset, &raw);
  if (ok) *out = latin1_to_utf8(raw);
  return ok;
}

std::string latin1_to_utf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // char may be signed, and without the cast bytes from 0x80 up could be negative and pass the
    // test below.
    uint8_t b = uint8_t(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      // Latin-1 values equal their code points, so two bytes are enough: 0xE9 becomes 0xC3 0xA9.
      out.push_back(char(0xC0 | (b >> 6)));
      out.push_back(char(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

namespace {

// Folds only A to Z, whatever the locale; bytes from 0x80 up must match exactly.
bool ascii_iequal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Flags are packed 32 to a word: index 37 is bit 5 of word 1. An index out of range reads as
// locked and is not an error.
bool RetailHeroTable::read_unlocked(uint32_t index, bool* out) {
  *out = false;
  if (index >= kUnlockCount) return true;
  uint32_t word = 0;
  if (!reader_.u32(reader_.image_base + kUnlockBits + 4 * (index >> 5), &word)) return false;
  *out = (word >> (index & 31)) & 1;
  return true;
}

// An empty name with true means there is no bonus; false means a read failed. The caller therefore
// tests the name before it uses the number.
bool RetailHeroTable::read_mission_bonus(std::string* name, int32_t* bonus) {
  name->clear();
  *bonus = 0;
  const uint32_t image = reader_.image_base;
  uint8_t mission = 0;
  if (!reader_.u8(image + kMissionIndex, &mission)) return false;
  if (mission > 252) return true;
  const uint32_t record = image + kMissionRecords + kMissionRecordBytes * mission;
  uint32_t id = 0;
  if (!reader_.u32(record, &id)) return false;
  if (id == 0) return true;
  if (!reader_.pool0_string(id, name)) return false;
  uint16_t value = 0;
  if (!reader_.u16(record + 8, &value)) return false;
  *bonus = int16_t(value);
  return true;
}

// One unreadable field fails the whole record. The name stays in its stored bytes, which the
// comparisons use, and only the display name is converted to UTF-8.
bool RetailHeroTable::read_record(uint32_t address, HeroRecord* out) {
  std::string display;
  uint8_t level = 0;
  uint16_t unlock = 0;
  if (!reader_.c_string(address + 0x150, 32, &out->name) || !reader_.c_string(address + 0x170, 32, &display) ||
      !reader_.u8(address + 0x1C, &level) || !reader_.u32(address + 0xC0, &out->character) ||
      !reader_.u16(address + 0x28E, &unlock))
    return false;
  out->unlocked = false;
  if (unlock < kUnlockCount && !read_unlocked(unlock, &out->unlocked)) return false;
  static constexpr uint32_t kPowerSlots[4] = {0xC4, 0xD9, 0xEE, 0x103};
  for (int i = 0; i < 4; ++i)
    if (!reader_.c_string(address + kPowerSlots[i], 20, &out->power_slots[i])) return false;
  out->display_name = latin1_to_utf8(display);
  out->level = level;
  out->fallen = false;
  // Without a character object there is no health to read, and the hero counts as not fallen.
  if (out->character != 0) {
    uint32_t health_bits = 0;
    uint8_t flag = 0;
    if (!reader_.u32(out->character + 0x28, &health_bits) || !reader_.u8(out->character + 0x34, &flag))
      return false;
    float health;
    memcpy(&health, &health_bits, 4);
    // Both are needed, no health left and bit 0 of the flag byte; zero health alone is not fallen.
    out->fallen = health <= 0.0f && (flag & 1);  // a NaN compares false
  }
  return true;
}

// A null table pointer is a success with no heroes. When a record fails, the heroes read before it
// stay in the list.
bool RetailHeroTable::read(std::vector<HeroRecord>* heroes) {
  heroes->clear();
  uint32_t table = 0;
  if (!reader_.u32(reader_.image_base + kHeroTablePointer, &table)) return false;
  if (table == 0) return true;
  std::string bonus_hero;
  int32_t bonus = 0;
  if (!read_mission_bonus(&bonus_hero, &bonus)) return false;
  for (uint32_t i = 0; i < kHeroCount; ++i) {
    HeroRecord hero;
    // Records start 4 bytes into the table.
    if (!read_record(table + 4 + kHeroRecordBytes * i, &hero)) return false;
    // Unnamed slots are dropped, so a position in the result is not a table index.
    if (hero.name.empty()) continue;
    // The sum wraps to a signed 16-bit value: level 10 with a bonus of -2 gives 8.
    if (!bonus_hero.empty() && ascii_iequal(bonus_hero, hero.name)) hero.level = int16_t(uint16_t(hero.level + bonus));
    heroes->push_back(std::move(hero));
  }
  return true;
}

// The pointer leads into the caller's vector and is valid only until that vector changes or is
// destroyed.
const HeroRecord* find_hero(const std::vector<HeroRecord>& heroes, const std::string& name) {
  for (const HeroRecord& h : heroes)
    if (ascii_iequal(h.name, name)) return &h;
  return nullptr;
}

EntityTables live_entity_tables() {
  const uint32_t image = x86_module_base("Vordo.exe");
  return {image + kEntityTable, image + kEntityTextPool};
}

namespace {

bool read_u32(const GuestMemoryView& view, uint32_t address, uint32_t* out) { return view.read(address, out, 4); }

// The handle, the text id and the position must all be readable. An unreadable name only leaves
// the definition empty, so the entity is still returned.
std::optional<EntityView> read_entity(const GuestMemoryView& view, const EntityTables& tables, uint32_t address) {
  EntityView e;
  uint32_t id = 0;
  float position[3];
  if (!read_u32(view, address + 0x1C, &e.handle) || !read_u32(view, address + 0x14, &id) ||
      !view.read(address + 0x20, position, 12))
    return std::nullopt;
  e.address = address;
  e.definition = pool_text(view, tables, id);
  e.x = position[0];
  e.y = position[1];
  e.z = position[2];
  return e;
}

}  // namespace

// Offsets start 4 bytes into the pool and texts at 0x4008: id 3 takes its offset from pool + 16.
// All 47 bytes must be readable or the result is empty, and longer texts are cut at 47.
std::string pool_text(const GuestMemoryView& view, const EntityTables& tables, uint32_t id) {
  if (id == 0) return {};
  uint32_t offset = 0;
  if (!read_u32(view, tables.text_pool + 4 + 4 * (id & 0xFFFFFF), &offset)) return {};
  char buffer[48] = {};
  if (!view.read(tables.text_pool + 0x4008 + offset, buffer, 47)) return {};
  return std::string(buffer, strnlen(buffer, 47));
}

std::optional<EntityView> entity_by_handle(const GuestMemoryView& view, const EntityTables& tables,
                                           uint32_t handle) {
  if (handle == 0) return std::nullopt;
  uint32_t mask = 0, slot = 0;
  if (!read_u32(view, tables.entities + 0xC3C, &mask)) return std::nullopt;
  if (!read_u32(view, tables.entities + 4 + 4 * (handle & mask), &slot) || slot == 0) return std::nullopt;
  std::optional<EntityView> e = read_entity(view, tables, slot);
  // Different handles can share a slot: with mask 0xFF, 0x101 and 0x201 both lead to slot 1.
  // Comparing the stored handle rejects one whose slot now holds another entity.
  if (!e || e->handle != handle) return std::nullopt;
  return e;
}

std::vector<EntityView> all_entities(const GuestMemoryView& view, const EntityTables& tables) {
  std::vector<EntityView> out;
  uint32_t mask = 0;
  if (!read_u32(view, tables.entities + 0xC3C, &mask)) return out;
  // The mask is also the last slot index, so 0xFF means 256 slots. Clamping it keeps a damaged
  // mask from running the loop past the table.
  const uint32_t last = mask < kEntitySlotLimit - 1 ? mask : kEntitySlotLimit - 1;
  for (uint32_t i = 0; i <= last; ++i) {
    uint32_t slot = 0;
    // Empty and unreadable slots are passed over, so the result can be shorter than the table and
    // its positions are not slot numbers.
    if (!read_u32(view, tables.entities + 4 + 4 * i, &slot) || slot == 0) continue;
    if (std::optional<EntityView> e = read_entity(view, tables, slot)) out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace vd::native
