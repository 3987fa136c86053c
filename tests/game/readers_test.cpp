// The bounded readers of guest memory, the hero table and the entity table, over tables laid
// out in the look-alike image and the test's scratch memory.
#include <cmath>
#include <limits>

#include "game/guest_readers.h"
#include "game_test_support.h"

using namespace vd::native;
using namespace gametest;

namespace {

constexpr uint32_t kScratchEnd = k32test::kScratchBase + k32test::kScratchSize;  // unmapped beyond

// Tests lay out tables with the helpers and read them through one shared reader. The reader keeps
// the address of the last failure in failed_at, also for the hero table built on it. view is
// declared before reader because reader is constructed from it.
struct GameReaders : GameTest {
  LiveGuestMemory view;
  GuestImageReader reader{view, LookAlike::image()};

  // Pool 2 at a scratch block: its pointer, offsets and text.
  uint32_t pool2 = 0;
  // Has to run before pool2_entry(), which writes relative to pool2.
  void make_pool2() {
    pool2 = alloc(kPool2TextOffset + kPool2TextBytes);
    put32(img(kPool2Pointer), pool2);
  }
  // Index and offset are taken as given, so a test can store an offset that the reader must
  // refuse.
  void pool2_entry(uint32_t index, uint32_t offset, const std::string& t) {
    put32(pool2 + 4 + 4 * index, offset);
    put_text(pool2 + kPool2TextOffset + offset, t);
  }
  // Pool 0 lies in the image itself and has no pointer to set up, unlike pool 2.
  void pool0_entry(uint32_t index, uint32_t offset, const std::string& t) {
    put32(img(kPool0Offsets + 4 * index), offset);
    put_text(img(kPool0Text + offset), t);
  }

  // A hero record at table slot i.
  uint32_t table = 0;
  // Records follow a four-byte header. The index is not checked, which lets a test write a record
  // past the last one that is read.
  uint32_t record(uint32_t i) const { return table + 4 + kHeroRecordBytes * i; }
  void make_table() {
    table = alloc(4 + kHeroRecordBytes * kHeroCount);
    put32(img(kHeroTablePointer), table);
    put8(img(kMissionIndex), 0xFF);  // no mission
  }
  // A display name left empty repeats the name, and a character of 0 means none. The unlock index
  // 0xFFFF is out of range, so a hero is locked until a test writes another one, which has to
  // happen after this call.
  void hero(uint32_t i, const std::string& name, uint8_t level, uint32_t character = 0,
            const std::string& display = "") {
    uint32_t r = record(i);
    put_text(r + 0x150, name);
    put_text(r + 0x170, display.empty() ? name : display);
    put8(r + 0x1C, level);
    put32(r + 0xC0, character);
    put16(r + 0x28E, 0xFFFF);
  }
  uint32_t character(float health, uint8_t flag) {
    uint32_t c = alloc(0x40);
    putf(c + 0x28, health);
    put8(c + 0x34, flag);
    return c;
  }
};

TEST_F(GameReaders, TheLiveViewIsAllOrNothing) {
  uint32_t a = alloc(16);
  put32(a, 0x11223344);
  uint32_t out = 0xAAAAAAAA;
  EXPECT_FALSE(view.read(0, &out, 4)) << "address 0 never reads";
  EXPECT_FALSE(view.read(a, &out, 0)) << "a read of 0 bytes fails";
  // Two of the four bytes are mapped, but a partial read must not reach the output.
  EXPECT_FALSE(view.read(kScratchEnd - 2, &out, 4)) << "a read running into an unmapped page";
  EXPECT_EQ(out, 0xAAAAAAAAu) << "a failed read copies nothing";
  EXPECT_TRUE(view.read(a, &out, 4));
  EXPECT_EQ(out, 0x11223344u);
}

TEST_F(GameReaders, BoundedStringsStopAtTheirNulOrFailWhereTheyStopped) {
  ASSERT_FALSE(guest_memory_is_readable(kScratchEnd, 1)) << "the page after the scratch area is unmapped";
  const std::string forty(40, 'x');
  struct Case {
    const char* what;
    // The addresses near kScratchEnd place a string against the unmapped page: "ninechars" with
    // its NUL ends two bytes before it, while only five bytes of "fourXX" fit and its NUL does
    // not.
    uint32_t address;
    std::string stored;  // written with its NUL
    // The maximum includes the NUL: with 4, "abc" fits and "abcd" does not.
    uint32_t maximum;
    bool ok;
    std::string out;
    // Without a NUL inside the maximum this is the start of the string; when memory ends first it
    // is the first address that could not be read.
    uint32_t failed_at;
  } cases[] = {
      {"maximum - 1 characters and the NUL", k32test::kScratchBase + 0x100, "abc", 4, true, "abc", 0},
      {"no NUL within the maximum", k32test::kScratchBase + 0x200, "abcd", 4, false, "", k32test::kScratchBase + 0x200},
      {"a maximum of 0", k32test::kScratchBase + 0x300, "a", 0, false, "", k32test::kScratchBase + 0x300},
      {"several chunks", k32test::kScratchBase + 0x400, forty, 64, true, forty, 0},
      {"ends two bytes before an unmapped page", kScratchEnd - 12, "ninechars", 64, true, "ninechars", 0},
      {"runs into the unmapped page", kScratchEnd - 5, "fourXX", 64, false, "", kScratchEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The one running off the end is written up to the page end only.
    uint32_t room = kScratchEnd - c.address;
    memcpy(g_guest_memory_base + c.address, c.stored.c_str(), std::min<size_t>(room, c.stored.size() + 1));
    // Cleared so that an address left by the previous case cannot show up in this one.
    reader.failed_at = 0;
    std::string out = "stale";
    EXPECT_EQ(reader.c_string(c.address, c.maximum, &out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.out);
    }
    EXPECT_EQ(reader.failed_at, c.failed_at);
  }
}

TEST_F(GameReaders, PoolZeroIndexesAndOffsetsAtTheirEdges) {
  pool0_entry(8191, 100, "last entry");
  pool0_entry(5, kPool0TextBytes - 1, "");  // only the NUL fits
  pool0_entry(6, kPool0TextBytes, "");
  pool0_entry(7, 200, "seven");
  // Points entry 8 at the last byte of the pool, the same one as entry 5, without writing a text.
  put32(img(kPool0Offsets + 4 * 8), kPool0TextBytes - 1);
  // Pool 0 is lenient: an index of 8,192 or an offset at the end of the text gives an empty string
  // and success. In 0xAB001FFF the masked id is 0x1FFF, which is 8,191.
  struct Case {
    uint32_t id;
    bool ok;
    std::string out;
  } cases[] = {
      {0, true, ""},
      {8191, true, "last entry"},
      {0xAB001FFF, true, "last entry"},  // the high byte is masked off
      {8192, true, ""},
      {5, true, ""},
      {6, true, ""},
      {7, true, "seven"},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(reader.pool0_string(c.id, &out), c.ok) << c.id;
    EXPECT_EQ(out, c.out) << c.id;
  }
  // Offset 82,943 holding a character with no room for its NUL: at most one byte is read.
  put8(img(kPool0Text + kPool0TextBytes - 1), 'Z');
  std::string out;
  EXPECT_FALSE(reader.pool0_string(8, &out));
  EXPECT_EQ(reader.failed_at, img(kPool0Text + kPool0TextBytes - 1));
}

TEST_F(GameReaders, PoolTwoIsBoundedAndConvertedFromLatin1) {
  make_pool2();
  pool2_entry(1023, 10, "caf\xE9");
  pool2_entry(3, kPool2TextBytes, "");
  std::string out;
  EXPECT_TRUE(reader.pool2_string(0, &out));
  EXPECT_TRUE(reader.pool2_string(1023, &out));
  EXPECT_EQ(out, "caf\xC3\xA9");
  EXPECT_FALSE(reader.pool2_string(1024, &out));
  // The failure names the offset entry the index would have had, even though that entry is outside
  // the table. The offset that is too large further down is reported at its entry as well, not at
  // the text.
  EXPECT_EQ(reader.failed_at, pool2 + 4 + 4 * 1024);
  EXPECT_FALSE(reader.pool2_string(3, &out)) << "an offset of 7,168 or more";
  EXPECT_EQ(reader.failed_at, pool2 + 4 + 4 * 3);
  put32(img(kPool2Pointer), 0);
  EXPECT_FALSE(reader.pool2_string(1, &out)) << "no pool";
  // With a null pool the entry address is worked out from 0, so id 1 fails at address 8.
  EXPECT_EQ(reader.failed_at, 0u + 4 + 4 * 1);
}

TEST_F(GameReaders, Latin1BecomesUtf8) {
  struct Case {
    // Bytes up to 0x7F stay as they are. Higher ones become two: 0xE9 gives 0xC3 from its top two
    // bits and 0xA9 from the lower six.
    std::string in, out;
  } cases[] = {{"\xE9", "\xC3\xA9"}, {"\x7F", "\x7F"}, {"A\x80\xFF", "A\xC2\x80\xC3\xBF"}, {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(latin1_to_utf8(c.in), c.out);
}

TEST_F(GameReaders, NoHeroTableIsAnEmptyListAndSuccess) {
  // Starts with three entries to show that the list is emptied even when there is no table to
  // read.
  std::vector<HeroRecord> heroes(3);
  RetailHeroTable t(reader);
  EXPECT_TRUE(t.read(&heroes));
  EXPECT_TRUE(heroes.empty());
}

TEST_F(GameReaders, TheHeroTableListsNamedRecordsWithTheirFields) {
  make_table();
  hero(0, "Ardent", 7, 0, "Ard\xE9nt");
  put_text(record(0) + 0xC4, "Fireball");
  // Power slots are 21 bytes apart: 0x103 - 0xC4 is 63, so this is slot 3.
  put_text(record(0) + 0x103, "Shield Wall");
  put16(record(0) + 0x28E, 40);
  // Unlock 40 is 32 + 8, hence bit 8 of the second word.
  put32(img(kUnlockBits + 4), 1u << 8);  // unlock 40
  // Record 1 stays without a name and is skipped, so this hero is the second in the list.
  // Positions in the list are not record numbers.
  hero(2, "Brisk", 3);
  hero(30, "Last", 1);  // the 31st record is read
  hero(31, "Beyond", 1);  // a 32nd is not
  std::vector<HeroRecord> heroes;
  RetailHeroTable t(reader);
  ASSERT_TRUE(t.read(&heroes));
  ASSERT_EQ(heroes.size(), 3u);
  EXPECT_EQ(heroes[0].name, "Ardent");
  EXPECT_EQ(heroes[0].display_name, "Ard\xC3\xA9nt");
  EXPECT_EQ(heroes[0].level, 7);
  EXPECT_TRUE(heroes[0].unlocked);
  EXPECT_EQ(heroes[0].power_slots[0], "Fireball");
  EXPECT_EQ(heroes[0].power_slots[3], "Shield Wall");
  EXPECT_FALSE(heroes[1].unlocked);
  EXPECT_EQ(heroes[1].name, "Brisk");
  EXPECT_EQ(heroes[2].name, "Last");
  ASSERT_NE(find_hero(heroes, "bRISK"), nullptr);
  EXPECT_EQ(find_hero(heroes, "bRISK")->level, 3);
  // The lookup ignores case but needs the whole name; a beginning is not enough.
  EXPECT_EQ(find_hero(heroes, "Bris"), nullptr);
}

TEST_F(GameReaders, TheMissionBonusGoesToItsHeroOnlyAndWrapsAt16Bits) {
  struct Case {
    uint16_t stored_bonus;
    uint8_t level;
    // The sum is kept as a signed 16-bit number: 40000 becomes 40000 - 65536 = -25536, 32767 + 200
    // = 32967 becomes -32569, and 0xFFFE counts as -2, so level 1 gives -1.
    int32_t expected;
  } cases[] = {{5, 10, 15}, {40000, 0, -25536}, {32767, 200, -32569}, {0xFFFE, 1, -1}};
  for (const Case& c : cases) {
    make_table();
    hero(0, "Ardent", c.level);
    hero(1, "Brisk", c.level);
    // The mission names its hero by a pool-0 id, here 42, and the name is matched without regard
    // to case.
    pool0_entry(42, 0, "ARDENT");
    put8(img(kMissionIndex), 3);
    put32(img(kMissionRecords + kMissionRecordBytes * 3), 42);
    put16(img(kMissionRecords + kMissionRecordBytes * 3 + 8), c.stored_bonus);
    std::vector<HeroRecord> heroes;
    RetailHeroTable t(reader);
    ASSERT_TRUE(t.read(&heroes));
    ASSERT_EQ(heroes.size(), 2u);
    EXPECT_EQ(heroes[0].level, c.expected) << c.stored_bonus;
    EXPECT_EQ(heroes[1].level, c.level) << "another hero gets no bonus";
  }
  // Not the 0xFF that means no mission, yet handled the same way: success, an empty name and a
  // bonus of 0.
  put8(img(kMissionIndex), 253);
  std::string name = "stale";
  int32_t bonus = 9;
  RetailHeroTable t(reader);
  EXPECT_TRUE(t.read_mission_bonus(&name, &bonus));
  EXPECT_EQ(name, "");
  EXPECT_EQ(bonus, 0);
}

TEST_F(GameReaders, AHeroHasFallenOnlyWithNoHealthAndTheFlagBit) {
  // Both conditions must hold. Health at or below 0 counts, but NaN does not, and the flag is
  // tested by its lowest bit: 1 and 3 have it, 2 does not.
  struct Case {
    float health;
    uint8_t flag;
    bool fallen;
  } cases[] = {{0.0f, 1, true},  {0.0f, 2, false}, {std::numeric_limits<float>::quiet_NaN(), 1, false},
               {-3.0f, 3, true}, {5.0f, 1, false}};
  for (const Case& c : cases) {
    make_table();
    hero(0, "Ardent", 1, character(c.health, c.flag));
    std::vector<HeroRecord> heroes;
    RetailHeroTable t(reader);
    ASSERT_TRUE(t.read(&heroes));
    ASSERT_EQ(heroes.size(), 1u);
    EXPECT_EQ(heroes[0].fallen, c.fallen) << c.health << " " << int(c.flag);
  }
}

TEST_F(GameReaders, UnlockBitsAreReadOnlyWithinTheirRange) {
  // 296 is 9 * 32 + 8.
  put32(img(kUnlockBits + 4 * 9), 1u << 8);  // unlock 296
  RetailHeroTable t(reader);
  bool on = false;
  EXPECT_TRUE(t.read_unlocked(296, &on));
  EXPECT_TRUE(on);
  // With every bit of the word set, 297 would read as on if only the bit were looked at. It must
  // be off because it is past the last unlock, and on has to be overwritten, since it is still
  // true here.
  put32(img(kUnlockBits + 4 * 9), 0xFFFFFFFF);
  EXPECT_TRUE(t.read_unlocked(297, &on));
  EXPECT_FALSE(on);
  EXPECT_TRUE(t.read_unlocked(0xFFFFFFFF, &on));
  EXPECT_FALSE(on);
}

TEST_F(GameReaders, ARecordThatDoesNotReadStopsTheTableWhereItFailed) {
  // Record 2 starts 0x100 bytes before the unmapped page, so its name cannot be read.
  table = kScratchEnd - 0x100 - 4 - 2 * kHeroRecordBytes;
  put32(img(kHeroTablePointer), table);
  // Without a mission no bonus is looked up, so the failure below comes from the table alone.
  put8(img(kMissionIndex), 0xFF);
  hero(0, "Ardent", 1);
  hero(1, "Brisk", 2);
  std::vector<HeroRecord> heroes;
  RetailHeroTable t(reader);
  EXPECT_FALSE(t.read(&heroes));
  EXPECT_EQ(heroes.size(), 2u) << "the heroes read before the failure stay";
  EXPECT_EQ(reader.failed_at, kScratchEnd + 0x50) << "its name at +0x150 lies past the page end";
}

// Works on the entity and text tables at the addresses the live lookup gives, so SetUp asks for
// them after the base fixture is ready. Entities are allocated in scratch memory; the table holds
// pointers to them.
struct GameReadersEntities : GameReaders {
  EntityTables tables;
  void SetUp() override {
    GameReaders::SetUp();
    tables = live_entity_tables();
  }
  void name(uint32_t id, uint32_t offset, const std::string& t) {
    put32(tables.text_pool + 4 + 4 * id, offset);
    put_text(tables.text_pool + 0x4008 + offset, t);
  }
  // The slot is not derived from the handle: for a lookup by handle the caller has to pass the
  // slot that the mask gives. Position values x, x + 1 and x + 2 make swapped axes show.
  uint32_t entity(uint32_t slot, uint32_t handle, uint32_t id, float x) {
    uint32_t e = alloc(0x40);
    put32(e + 0x1C, handle);
    put32(e + 0x14, id);
    putf(e + 0x20, x);
    putf(e + 0x24, x + 1);
    putf(e + 0x28, x + 2);
    put32(tables.entities + 4 + 4 * slot, e);
    return e;
  }
};

TEST_F(GameReadersEntities, TheTablesAreTheImagesOwn) {
  EXPECT_EQ(tables.entities, img(kEntityTable));
  EXPECT_EQ(tables.text_pool, img(kEntityTextPool));
}

TEST_F(GameReadersEntities, AHandleFindsItsEntityOnlyWhileItsSlotHoldsIt) {
  // The slot is the handle under this mask: 0x1234 & 0xFF is 0x34. 0x5534 falls into the same slot
  // but is another handle, so the whole handle has to be compared with the one stored in the
  // entity.
  put32(tables.entities + 0xC3C, 0xFF);
  name(7, 16, "marauder");
  uint32_t e = entity(0x34, 0x1234, 7, 10.0f);
  auto found = entity_by_handle(view, tables, 0x1234);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->address, e);
  EXPECT_EQ(found->definition, "marauder");
  EXPECT_FLOAT_EQ(found->z, 12.0f);
  put32(e + 0x1C, 0x5534);  // the slot reused by another entity
  EXPECT_FALSE(entity_by_handle(view, tables, 0x1234).has_value());
  EXPECT_FALSE(entity_by_handle(view, tables, 0).has_value());
  EXPECT_FALSE(entity_by_handle(view, tables, 0x1235).has_value()) << "an empty slot";
}

TEST_F(GameReadersEntities, AllEntitiesVisitsAtMost4096SlotsInOrder) {
  name(1, 0, "first");
  entity(0, 0x100, 1, 0);
  entity(4095, 0x200, 1, 0);
  entity(4096, 0x300, 1, 0);
  put32(tables.entities + 0xC3C, 0);
  auto only_zero = all_entities(view, tables);
  ASSERT_EQ(only_zero.size(), 1u) << "slot 0 is visited with a mask of 0";
  // The mask word lies where the pointer of slot 782 would be, since 4 + 4 * 782 is 0xC3C, so an
  // entity must not be put there. With this mask, that slot holds a pointer that does not read,
  // and it is passed over. A count of mask + 1 would wrap to 0, but the visit is capped at 4,096.
  put32(tables.entities + 0xC3C, 0xFFFFFFFF);
  auto all = all_entities(view, tables);
  ASSERT_EQ(all.size(), 2u) << "slots 0 to 4,095 and no more";
  EXPECT_EQ(all[0].handle, 0x100u);
  EXPECT_EQ(all[1].handle, 0x200u);
  EXPECT_EQ(all[1].definition, "first");
}

TEST_F(GameReadersEntities, DefinitionNamesAreBoundedAndEmptyOnFailure) {
  // A name that is too long is cut to 47 characters here, where c_string() would fail.
  name(2, 0, std::string(60, 'n'));
  EXPECT_EQ(pool_text(view, tables, 2), std::string(47, 'n'));
  EXPECT_EQ(pool_text(view, tables, 0), "");
  EXPECT_EQ(pool_text(view, tables, 0x77000002), std::string(47, 'n')) << "the id is masked";
  // A name within 47 bytes of the end of mapped memory reads as empty.
  put32(tables.text_pool + 4 + 4 * 3, kScratchEnd - 10 - (tables.text_pool + 0x4008));
  // The text and its NUL take six of the ten bytes and are fully mapped. The name still reads as
  // empty, so its full length has to be readable and not just the part up to the NUL.
  put_text(kScratchEnd - 10, "short");
  EXPECT_EQ(pool_text(view, tables, 3), "");
}

}  // namespace
