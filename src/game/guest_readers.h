// Bounded readers of the running game's state in guest memory: an abstract view and its
// implementation over the live guest address space, a reader of Vordo.exe's image (words,
// bytes, bounded strings, entries of the game's string pools) that remembers where a read
// failed, Latin-1 to UTF-8, the hero table (31 heroes with level, unlock bit, power names
// and whether the hero has fallen) and the entity table (every live entity with its handle,
// definition name and position).
//
// Nothing here writes guest memory, calls guest code, logs or throws: every read may fail
// and every reader answers failure (false, an empty result, and for GuestImageReader the
// failing address in failed_at) instead of guessing. Callers run on the guest thread with
// the guest lock held, so guest memory does not change under a read; nothing is cached.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vd::native {

// Copies `count` bytes of guest memory at a 32-bit guest address, all or nothing.
class GuestMemoryView {
 public:
  virtual ~GuestMemoryView() = default;
  virtual bool read(uint32_t address, void* destination, uint32_t count) const = 0;
};

// The live guest address space: false for address 0, a count of 0, a range past 4 GB or
// any page not mapped readable. No state: make one on the stack for each use.
class LiveGuestMemory final : public GuestMemoryView {
 public:
  bool read(uint32_t address, void* destination, uint32_t count) const override;
};

// Reads the game image through a view; every failing operation leaves its address in
// failed_at, so after a failed chain of reads it names the read that stopped the chain.
class GuestImageReader {
 public:
  GuestImageReader(const GuestMemoryView& view, uint32_t image_base) : view(view), image_base(image_base) {}

  // Sets failed_at and answers false (a caller's own failure at an address).
  bool fail(uint32_t address);
  bool bytes(uint32_t address, void* destination, uint32_t count);
  bool u32(uint32_t address, uint32_t* out);
  bool u16(uint32_t address, uint16_t* out);
  bool u8(uint32_t address, uint8_t* out);
  // A NUL-terminated string of at most `maximum` bytes (the NUL counted), read in chunks of
  // 16 bytes with a byte-wise fallback, so a string that ends just before an unmapped page
  // reads. No NUL within `maximum` bytes fails at the string's start.
  bool c_string(uint32_t address, uint32_t maximum, std::string* out);
  // Pool 0 (as stored) and pool 2 (Latin-1, converted) of the game's text pools.
  bool pool0_string(uint32_t id, std::string* out);
  bool pool2_string(uint32_t id, std::string* out);

  const GuestMemoryView& view;
  uint32_t image_base;
  uint32_t failed_at = 0;
};

std::string latin1_to_utf8(const std::string& text);

struct HeroRecord {
  std::string name;          // internal name, as stored
  std::string display_name;  // UTF-8
  int32_t level = 0;
  uint32_t character = 0;  // the hero's character object, 0 when none
  bool fallen = false;
  bool unlocked = false;
  std::array<std::string, 4> power_slots;
};

inline constexpr uint32_t kHeroCount = 31;
inline constexpr uint32_t kHeroRecordBytes = 1272;
inline constexpr uint32_t kUnlockCount = 297;

// Offsets from the image base of Vordo.exe.
inline constexpr uint32_t kHeroTablePointer = 0x31770C;
inline constexpr uint32_t kUnlockBits = 0x32C6F0;
inline constexpr uint32_t kMissionIndex = 0x382728;
inline constexpr uint32_t kMissionRecords = 0x384E48;
inline constexpr uint32_t kMissionRecordBytes = 120;
inline constexpr uint32_t kPool0Offsets = 0x60A824;
inline constexpr uint32_t kPool0Text = 0x612828;
inline constexpr uint32_t kPool0Entries = 8192;
inline constexpr uint32_t kPool0TextBytes = 82944;
inline constexpr uint32_t kPool2Pointer = 0x60A81C;
inline constexpr uint32_t kPool2Entries = 1024;
inline constexpr uint32_t kPool2TextOffset = 0x1008;
inline constexpr uint32_t kPool2TextBytes = 7168;
inline constexpr uint32_t kEntityTable = 0x378B70;
inline constexpr uint32_t kEntityTextPool = 0x62C440;

class RetailHeroTable {
 public:
  explicit RetailHeroTable(GuestImageReader& reader) : reader_(reader) {}
  // The 31 records (those with an internal name), the mission's level bonus added to its
  // hero. A failed record answers false at once, leaving the heroes read before it.
  bool read(std::vector<HeroRecord>* heroes);
  bool read_record(uint32_t address, HeroRecord* out);
  // Unlock k's bit; an index above 296 answers true and false without reading.
  bool read_unlocked(uint32_t index, bool* out);
  // The current mission's bonus hero (internal name) and level bonus; none: empty and 0.
  bool read_mission_bonus(std::string* name, int32_t* bonus);

 private:
  GuestImageReader& reader_;
};

// The first hero whose internal name equals `name` without regard to ASCII case.
const HeroRecord* find_hero(const std::vector<HeroRecord>& heroes, const std::string& name);

struct EntityTables {
  uint32_t entities = 0;   // the game's entity table
  uint32_t text_pool = 0;  // the pool of entity definition names
};

struct EntityView {
  uint32_t address = 0;
  uint32_t handle = 0;
  std::string definition;
  float x = 0, y = 0, z = 0;
};

inline constexpr uint32_t kEntitySlotLimit = 4096;

// The tables of the mapped Vordo.exe (with no image mapped the bare offsets, where every
// read fails or finds nothing).
EntityTables live_entity_tables();
// An entity definition name (at most 47 characters); empty on any failure.
std::string pool_text(const GuestMemoryView& view, const EntityTables& tables, uint32_t id);
// The entity of a handle, only when its slot still holds that handle.
std::optional<EntityView> entity_by_handle(const GuestMemoryView& view, const EntityTables& tables,
                                           uint32_t handle);
// Every readable entity in slot order, at most 4,096 slots.
std::vector<EntityView> all_entities(const GuestMemoryView& view, const EntityTables& tables);

}  // namespace vd::native
