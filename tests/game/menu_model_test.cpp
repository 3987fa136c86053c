// The menu model over menus, items, list boxes, labels and the function registry laid out in
// the look-alike image and the test's scratch memory.
#include <cmath>
#include <limits>

#include "game/menu_model.h"
#include "game_test_support.h"
#include "guest/modules.h"

using namespace vd::menu;
using namespace gametest;
using vd::native::LiveGuestMemory;

namespace {

// Vtable addresses as linked. item() passes them through at() before storing them, because classes
// are compared at the moved image; a raw value stored as it stands gives class 0, "unknown".
constexpr uint32_t kItem = 0x6A007C, kItemText = 0x6A10CC, kItemTextBox = 0x6A1154, kItemBar = 0x6A042C,
                   kItemListChars = 0x6A0CEC, kItemListBox = 0x6A062C, kItemCharSummary = 0x6A0244;
constexpr uint32_t kCMenu = 0x69E41C, kCMenuTeam = 0x6A2C94, kCMenuShop = 0x69EB4C;
// Enabled alone makes an item navigable here. Tests take that away by passing 0 or by adding
// kItemHidden or kItemSkipped.
constexpr uint8_t kNav = kItemEnabled;

// Builds menus by hand in scratch memory. Texts go into pool 2 through id(), items are hung on a
// menu by item(), and link() or chain() join them for navigation. A test then either calls read()
// on a menu's address, or calls up() to publish the menu and goes through read_live_menu().
struct GameMenuModel : GameTest {
  LiveGuestMemory view;
  uint32_t pool2 = 0, next_id = 1, next_offset = 0;

  void SetUp() override {
    GameTest::SetUp();
    // The text starts at 0x1008 and has 7,168 bytes. The pointer has to be in the image before a
    // menu is read, since item names, uses and labels are stored as ids into this block.
    pool2 = alloc(0x1008 + 7168);
    put32(img(0x60A81C), pool2);
  }
  // A pool-2 text and its id.
  uint32_t id(const std::string& t) {
    // Ids start at 1, so a field left at 0 never names a text made here. Texts are packed with
    // their NUL: after "start" at offset 0 the next one begins at offset 6. The room left in the
    // block is not checked.
    uint32_t i = next_id++;
    put32(pool2 + 4 + 4 * i, next_offset);
    put_text(pool2 + 0x1008 + next_offset, t);
    next_offset += uint32_t(t.size()) + 1;
    return i;
  }
  uint32_t menu(uint32_t vtable = kCMenu, const std::string& name = "menu") {
    uint32_t m = alloc(0x1900);
    put32(m, at(vtable));
    put_text(m + 0x0C, name);
    return m;
  }
  // Writes the three things a menu keeps for an item: the pointer, the presence bit and the count.
  // Slots may stay empty between items, but using one twice would raise the count twice.
  uint32_t item(uint32_t m, uint32_t slot, const std::string& name, uint8_t flags = kNav, uint32_t vtable = kItem) {
    uint32_t i = alloc(0xF0);
    put32(i, at(vtable));
    put32(i + 0x08, id(name));
    put8(i + 0x54, flags);
    put32(m + 0x160C + 4 * slot, i);
    // Slot 12, for example, is bit 4 of byte 1. The OR keeps the bits of slots added earlier.
    put8(m + 0x15F0 + slot / 8, uint8_t(get8(m + 0x15F0 + slot / 8) | (1u << (slot % 8))));
    put32(m + 0x1608, get32(m + 0x1608) + 1);
    return i;
  }
  // Sets the pointer one way only; the way back has to be linked separately.
  static void link(uint32_t from, int direction, uint32_t to) { put32(from + 0x5C + 4 * uint32_t(direction), to); }
  // A vertical chain of items (up and down links), optionally wrapping around.
  static void chain(const std::vector<uint32_t>& items, bool wrap) {
    // With k + 1 < size() an empty list ends the loop at once, where size() - 1 would wrap round
    // to a huge unsigned number.
    for (size_t k = 0; k + 1 < items.size(); ++k) {
      link(items[k], kDown, items[k + 1]);
      link(items[k + 1], kUp, items[k]);
    }
    // Wrapping needs at least one item, since front() and back() are undefined on an empty vector.
    if (wrap) {
      link(items.back(), kDown, items.front());
      link(items.front(), kUp, items.back());
    }
  }
  void up(uint32_t m) {
    uint32_t current = alloc(4);
    // Counting back from the allocated word makes manager + 0x86090 land exactly on it, which
    // spares the test a block of more than half a million bytes.
    uint32_t manager = current - 0x86090;  // only the current-menu word is read
    put32(img(0x4AFF18), manager);
    put32(current, m);
  }
  ReadStatus read(MenuSnapshot* s, uint32_t m) {
    // Each read gets a new model, so a failing address cannot carry over from an earlier one. It
    // is copied out because the model ends with the call.
    RetailMenuModel model(view, LookAlike::image());
    ReadStatus status = model.read_menu(m, s);
    failed_at = model.failed_at();
    return status;
  }
  std::vector<std::string> row_names(const MenuSnapshot& s) {
    std::vector<std::string> out;
    // Rows hold positions in s.items, not slot numbers.
    for (int32_t r : s.rows) out.push_back(s.items[size_t(r)].name);
    return out;
  }
  uint32_t failed_at = 0;
};

TEST_F(GameMenuModel, WithoutTheGameImageTheLiveMenuIsNoManagerYet) {
  X86Module* exe = nullptr;
  for (X86Module* m = x86_modules(); m && !exe; m = m->next)
    if (strcmp(m->name, "Vordo.exe") == 0) exe = m;
  ASSERT_NE(exe, nullptr);
  // The module record outlives the read under test, so its base is saved here and put back
  // straight after the call, before the checks run.
  const uint32_t base = *exe->base;
  *exe->base = 0;
  MenuSnapshot s;
  // Stale values show that the read resets the name, the focus and the failing address even when
  // it stops before any menu.
  s.name = "stale";
  s.focus = 4;
  uint32_t failing = 77;
  ReadStatus status = read_live_menu(&s, &failing);
  *exe->base = base;
  EXPECT_EQ(status, kReadNoManager);
  EXPECT_EQ(failing, 0u);
  EXPECT_EQ(s.name, "");
  EXPECT_EQ(s.focus, -1);

  // A program mapped as Vordo.exe whose image ends before the game's menu managers.
  uint32_t current = alloc(4);
  // The current-menu word stays 0, so a read that gets past the image size ends at kReadNoMenu.
  put32(img(0x4AFF18), current - 0x86090);
  const uint32_t size = exe->image_size;
  struct Case {
    uint32_t image_size;
    // The pointer at 0x4B13EC takes four bytes. A size of + 3 cuts off its last byte and the image
    // is refused; + 4 just holds it.
    ReadStatus status;
  } cases[] = {{0x4B13EC + 3, kReadNoManager}, {0x4B13EC + 4, kReadNoMenu}};
  for (const Case& c : cases) {
    exe->image_size = c.image_size;
    s.name = "stale";
    status = read_live_menu(&s, &failing);
    exe->image_size = size;
    EXPECT_EQ(status, c.status) << std::hex << c.image_size;
    EXPECT_EQ(failing, 0u);
  }
}

TEST_F(GameMenuModel, NoManagerAndNoMenuAreStatesWithThePopupStillRead) {
  uint32_t popups = alloc(0x4100);
  put32(img(0x4B13EC), popups);
  put32(popups + 0x403C, 1);
  // The flag is set in the block of index 1 only. The first block's flag stays 0, so the index of
  // 5 further down reads as no popup.
  put8(popups + 0x1575 + 0x1560, 1);
  MenuSnapshot s;
  uint32_t failing = 0;
  EXPECT_EQ(read_live_menu(&s, &failing), kReadNoManager);
  EXPECT_TRUE(s.popup);
  uint32_t current = alloc(4);
  put32(img(0x4AFF18), current - 0x86090);
  EXPECT_EQ(read_live_menu(&s, &failing), kReadNoMenu);
  EXPECT_TRUE(s.popup);
  EXPECT_STREQ(read_status_name(kReadNoMenu), "no menu is up");
  EXPECT_STREQ(read_status_name(9), "unreadable");
  put32(popups + 0x403C, 5);  // an index of 3 or more reads the first block
  EXPECT_EQ(read_live_menu(&s, &failing), kReadNoMenu);
  EXPECT_FALSE(s.popup);
}

TEST_F(GameMenuModel, TheItemCountMustStayBelow176) {
  uint32_t m = menu();
  item(m, 0, "only");
  up(m);
  // Only one slot is present although the count says 175, and the read still succeeds: the count
  // is checked against its limit, not against the items found.
  put32(m + 0x1608, 175);
  MenuSnapshot s;
  uint32_t failing = 0;
  EXPECT_EQ(read_live_menu(&s, &failing), kReadOk);
  put32(m + 0x1608, 176);
  EXPECT_EQ(read_live_menu(&s, &failing), kReadUnreadable);
  EXPECT_EQ(failing, m + 0x1608);
}

TEST_F(GameMenuModel, ItemsCarryTheirClassTextsRectangleAndFocus) {
  uint32_t m = menu(kCMenu, "Main Menu");
  // The description ids are four-byte words from + 0x2F4, so + 8 is the third and comes out as
  // desctext[2].
  put32(m + 0x2F4 + 8, id("third description"));
  uint32_t a = item(m, 3, "start", kNav);
  put32(a + 0x24, id("doStart"));
  put16(a + 0x70, 10);
  put16(a + 0x72, 20);
  put16(a + 0x74, 30);
  put16(a + 0x76, 8);
  // The extent is signed: -5 / 2 is -2, so the top is 20 - 2 = 18, where rounding down would give
  // 17. The bottom is then 18 - 8 - 1 = 9.
  put16(a + 0x7A, uint16_t(-5));
  uint32_t hidden = item(m, 7, "hidden", kNav | kItemHidden);
  uint32_t unmoved = item(m, 9, "unmoved", kNav);
  put32(unmoved, kItem);  // the linked address itself: no class at a moved image
  // The focus is stored as an item pointer and reported as a position in s.items: slot 7 comes out
  // as focus 1. It stays there although the item is hidden.
  put32(m + 0x324, hidden);
  put32(m + 0x160C + 4 * 12, 0);  // a present slot without an item
  put8(m + 0x15F0 + 1, uint8_t(get8(m + 0x15F0 + 1) | (1 << 4)));
  MenuSnapshot s;
  ASSERT_EQ(read(&s, m), kReadOk);
  EXPECT_EQ(s.name, "Main Menu");
  EXPECT_EQ(s.class_name, "CMenu");
  EXPECT_EQ(s.desctext[2], "third description");
  // Slots 3, 7 and 9 become items 0, 1 and 2. Slot 12 has its presence bit but a null pointer and
  // is left out without failing the read.
  ASSERT_EQ(s.items.size(), 3u);
  const MenuItem& i = s.items[0];
  EXPECT_EQ(i.slot, 3u);
  EXPECT_EQ(i.item_class, 1);
  EXPECT_EQ(i.use, "doStart");
  EXPECT_EQ(i.rect.left, 10);
  // The right edge is inclusive: 10 + 30 - 1.
  EXPECT_EQ(i.rect.right, 39);
  EXPECT_EQ(i.rect.top, 18) << "y + extent / 2, rounded towards 0";
  EXPECT_EQ(i.rect.bottom, 9) << "top - height - 1";
  EXPECT_TRUE(i.navigable);
  EXPECT_FALSE(s.items[1].navigable);
  EXPECT_TRUE(s.items[1].focused);
  EXPECT_EQ(s.focus, 1);
  EXPECT_EQ(s.items[2].item_class, 0);
  EXPECT_STREQ(item_class_name(s.items[2].item_class), "unknown");
  put32(m, kCMenu);
  ASSERT_EQ(read(&s, m), kReadOk);
  EXPECT_EQ(s.class_name, "unknown") << "menu classes are compared at the moved image too";
}

TEST_F(GameMenuModel, RowsFollowTheNavigationFromTheFirstRowItem) {
  // Both numbers are positions in the chain r0 to r4. With the wrap the rows begin at the flagged
  // r2 and go round to r1; without it r0 and r1 lie above r2 and must still be listed first.
  struct Case {
    const char* what;
    bool wrap;
    int start_flag;  // item given flags bit 0x02, -1 none
    int hidden;      // item hidden, -1 none
    std::vector<std::string> rows;
  } cases[] = {
      {"a list wrapping through the start", true, 2, -1, {"r2", "r3", "r4", "r0", "r1"}},
      {"the same list without the wrap", false, 2, -1, {"r0", "r1", "r2", "r3", "r4"}},
      {"no start flag: the first navigable item", true, -1, -1, {"r0", "r1", "r2", "r3", "r4"}},
      {"a hidden row is stepped over", false, -1, 1, {"r0", "r2", "r3", "r4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // This point has to stay above pool 2, which SetUp allocated and which takes 0x2C08 bytes,
    // because ids and text offsets carry on from case to case.
    next = k32test::kScratchBase + 0x3000;  // over the previous case's objects
    // The objects must start zeroed: item() adds to the presence bits and the count it finds, so
    // leftovers would show up as extra slots.
    memset(g_guest_memory_base + next, 0, k32test::kScratchBase + k32test::kScratchSize - next);
    uint32_t m = menu();
    std::vector<uint32_t> items;
    for (int k = 0; k < 5; ++k) {
      uint8_t flags = kNav;
      if (k == c.start_flag) flags |= kItemFirstRow;
      if (k == c.hidden) flags |= kItemHidden;
      items.push_back(item(m, uint32_t(k), "r" + std::to_string(k), flags));
    }
    // Reached only by a right link, so it must not become a row. Its slot is 10 but its position
    // in s.items is 5, and the link is not mirrored into its link_left.
    uint32_t decoration = item(m, 10, "second column", kNav);
    link(items[0], kRight, decoration);
    chain(items, c.wrap);
    MenuSnapshot s;
    ASSERT_EQ(read(&s, m), kReadOk);
    EXPECT_EQ(row_names(s), c.rows);
    EXPECT_EQ(s.items[0].link_right, 5);
    EXPECT_EQ(s.items[5].link_left, -1);
  }
}

TEST_F(GameMenuModel, AStepWalksPastItemsThatCannotBeNavigated) {
  uint32_t m = menu();
  // b lacks the enabled flag and c carries kItemSkipped. Neither can be landed on, but their links
  // are still followed.
  uint32_t a = item(m, 0, "a"), b = item(m, 1, "b", 0), c = item(m, 2, "c", kNav | kItemSkipped), d = item(m, 3, "d");
  link(a, kDown, b);
  link(b, kDown, c);
  link(c, kDown, d);
  link(d, kDown, c);  // c and d loop
  MenuSnapshot s;
  ASSERT_EQ(read(&s, m), kReadOk);
  RetailMenuModel model(view, LookAlike::image());
  // From a the walk passes b and c and lands on d, position 3. From d it passes c and meets d
  // again. With no link at all the answer is -1.
  EXPECT_EQ(model.step(s, 0, kDown), 3);
  EXPECT_EQ(model.step(s, 3, kDown), 3) << "a walk that comes round again answers where it began";
  EXPECT_EQ(model.step(s, 0, kUp), -1);
}

TEST_F(GameMenuModel, ARowIsPairedWithTheItemShowingItsValue) {
  // The name of function 5 is found in steps: its 16-byte record holds text id 300, entry 300
  // holds offset 40, and the text there is "optVolume". Its getter is in a second table of 8-byte
  // records.
  put32(img(0x3ACAEC + 16 * 5), 300);  // registered function 5
  put32(img(0x60A824 + 4 * 300), 40);
  put_text(img(0x612828 + 40), "optVolume");
  put32(img(0x3AD07C + 8 * 5), 0x00456789);
  uint32_t m = menu(kCMenu, "Options");
  uint32_t volume = item(m, 0, "volume");
  // The function name has to be found behind a leading word and before trailing spaces. It leads
  // to function 5, whose getter equals the one at + 0x34 of the value item, so item 0 is paired
  // with item 2.
  put32(volume + 0x24, id("setting optVolume   "));
  put32(volume + 0x34, 0x00456789);  // the row's own getter is not its value
  uint32_t music = item(m, 1, "music");
  put32(music + 0x28, id("optvolume"));  // the registry compares case-sensitively
  // Flags of 0 keep the value item out of the navigation, so it can be paired but is not a row
  // itself.
  uint32_t value = item(m, 2, "volume value", 0, kItemText);
  put32(value + 0x34, 0x00456789);
  chain({volume, music}, false);
  MenuSnapshot s;
  ASSERT_EQ(read(&s, m), kReadOk);
  ASSERT_EQ(s.rows.size(), 2u);
  EXPECT_EQ(s.items[0].value_item, 2);
  EXPECT_EQ(s.items[1].value_item, -1);
}

TEST_F(GameMenuModel, LabelSlotsAreBoundedAt20) {
  uint32_t m = menu();
  uint32_t t = item(m, 0, "text", kNav, kItemText);
  // 0xE0 is a Latin-1 letter that takes two bytes, C3 A0, in UTF-8. Slots are 32 bytes apart and
  // 19 is the last one accepted.
  put_text(img(0x4ADAB8 + 32 * 19), "Retour \xE0 la carte");
  struct Case {
    uint32_t slot, mask;
    ReadStatus status;
    std::string label;
  } cases[] = {
      {19, 0, kReadOk, ""}, {19, 1u << 19, kReadOk, "Retour \xC3\xA0 la carte"}, {20, 0xFFFFFFFF, kReadUnreadable, ""}};
  for (const Case& c : cases) {
    put32(t + 0xA0, c.slot);
    // Each slot has its bit in this mask: slot 19 shows its text only while bit 19 is set. Slot 20
    // fails even with all bits set, and the failure names the mask word.
    put32(img(0x4ADD9C), c.mask);
    MenuSnapshot s;
    ASSERT_EQ(read(&s, m), c.status) << c.slot;
    if (c.status == kReadOk) {
      EXPECT_EQ(s.items[0].label, c.label);
    } else {
      EXPECT_EQ(failed_at, img(0x4ADD9C));
    }
  }
  // The last case left slot 20 here, which would fail this read too.
  put32(t + 0xA0, 0);
  put32(t + 0x9C, id("pool label"));
  MenuSnapshot s;
  ASSERT_EQ(read(&s, m), kReadOk);
  EXPECT_EQ(s.items[0].label, "pool label");
  uint32_t box = item(m, 1, "box", kNav, kItemTextBox);
  // A text box holds pointers to its texts, not pool ids. With both set, the one at + 0xB0 wins.
  put32(box + 0xAC, text("first text"));
  put32(box + 0xB0, text("second text"));
  ASSERT_EQ(read(&s, m), kReadOk);
  EXPECT_EQ(s.items[1].label, "second text");
}

TEST_F(GameMenuModel, BarsKeepOnlyFiniteFills) {
  uint32_t m = menu();
  uint32_t bar = item(m, 0, "bar", kNav, kItemBar);
  putf(bar + 0x40, 0.25f);
  uint32_t nan_bar = item(m, 1, "nan", kNav, kItemBar);
  // A fill that is not a number leaves the optional empty; the read as a whole still succeeds.
  putf(nan_bar + 0x40, std::numeric_limits<float>::quiet_NaN());
  MenuSnapshot s;
  ASSERT_EQ(read(&s, m), kReadOk);
  ASSERT_TRUE(s.items[0].fill.has_value());
  EXPECT_FLOAT_EQ(*s.items[0].fill, 0.25f);
  EXPECT_FALSE(s.items[1].fill.has_value());
}

// Adds a hero table of 31 records of 1,272 bytes behind a four-byte header. Only the first record
// has a name, so "Ardent" is the one hero that can be found. The 0xFF means no mission, so its
// level stays 12 without a bonus.
struct GameMenuModelHeroes : GameMenuModel {
  void SetUp() override {
    GameMenuModel::SetUp();
    uint32_t table = alloc(4 + 1272 * 31);
    put32(img(0x31770C), table);
    put8(img(0x382728), 0xFF);
    uint32_t r = table + 4;
    put_text(r + 0x150, "Ardent");
    put8(r + 0x1C, 12);
    put16(r + 0x28E, 0xFFFF);
  }
  // One byte per id from the start of the block, with the count at + 0x84. That is 132 bytes in,
  // so a list of 133 ids would run into its own count.
  uint32_t entries(const std::vector<uint8_t>& ids) {
    uint32_t e = alloc(0x90);
    for (size_t k = 0; k < ids.size(); ++k) put8(e + uint32_t(k), ids[k]);
    put32(e + 0x84, uint32_t(ids.size()));
    return e;
  }
};

TEST_F(GameMenuModelHeroes, ListEntriesSplitIntoColumnsAndFindTheirHeroes) {
  // 13 characters and the NUL. The first column is the entry and the rest are its values; the
  // trailing tab makes a last, empty value, giving "Lv 12" and "". The second text has no tab and
  // so no values.
  memcpy(g_guest_memory_base + img(0x4A83F4 + 112 * 4), "ardent\tLv 12\t", 14);
  memcpy(g_guest_memory_base + img(0x4A83F4 + 112 * 9), "Nobody", 7);
  uint32_t m = menu(kCMenu, "Heroes");
  uint32_t list = item(m, 0, "list", kNav, kItemListChars);
  // The ids pick texts of 112 bytes each, so the list shows texts 4 and 9 in that order.
  put32(list + 0xBC, entries({4, 9}));
  put16(list + 0xAC, 1);
  put16(list + 0xD8, 0);
  put8(list + 0xDB, 6);
  put32(list + 0xE0, 18);
  put16(list + 0x70, 5);
  put16(list + 0x72, 100);
  put16(list + 0x74, 50);
  put16(list + 0x76, 40);
  // An extent of 10 would move the item's own top to 105, which tells the two rectangles apart:
  // the list box keeps 100 and ends at 100 - 40 - 1 = 59.
  put16(list + 0x7A, 10);
  uint32_t summary = item(m, 1, "summary", kNav, kItemCharSummary);
  put32(summary + 0x9C, id("ARDENT"));
  put8(summary + 0xBC, 3);
  MenuSnapshot s;
  ASSERT_EQ(read(&s, m), kReadOk);
  const MenuItem& l = s.items[0];
  ASSERT_TRUE(l.list_box.has_value());
  EXPECT_EQ(l.list_box->entries, (std::vector<std::string>{"ardent", "Nobody"}));
  EXPECT_EQ(l.list_box->values[0], (std::vector<std::string>{"Lv 12", ""}));
  EXPECT_TRUE(l.list_box->values[1].empty());
  EXPECT_EQ(l.list_box->selected, 1);
  EXPECT_EQ(l.list_box->visible_rows, 6);
  EXPECT_EQ(l.list_box->row_height, 18u);
  EXPECT_EQ(l.list_box->rect.top, 100) << "the list box's own rectangle takes no extent";
  EXPECT_EQ(l.list_box->rect.bottom, 59);
  ASSERT_EQ(l.heroes.size(), 2u);
  ASSERT_TRUE(l.heroes[0].has_value());
  EXPECT_EQ(l.heroes[0]->level, 12);
  // An entry without a hero keeps its place as an empty optional, so heroes and entries share
  // their positions. Names are matched without regard to case.
  EXPECT_FALSE(l.heroes[1].has_value());
  ASSERT_TRUE(s.items[1].hero.has_value());
  EXPECT_EQ(s.items[1].hero->name, "Ardent");
  EXPECT_TRUE(s.items[1].masks_locked);
}

TEST_F(GameMenuModelHeroes, AnEntryListLongerThan132IsUnreadable) {
  uint32_t m = menu();
  uint32_t list = item(m, 0, "list", kNav, kItemListBox);
  uint32_t e = entries({});
  put32(e + 0x84, 133);
  put32(list + 0xBC, e);
  MenuSnapshot s;
  EXPECT_EQ(read(&s, m), kReadUnreadable);
  EXPECT_EQ(failed_at, e + 0x84);
  put32(e + 0x84, 0);
  EXPECT_EQ(read(&s, m), kReadOk);
}

TEST_F(GameMenuModel, TeamCodexAndShopMenusCarryTheirModeWords) {
  // The team menu takes its mode from + 0x18D8 and the skill from + 0x18E8, where 0xFFFFFFFF means
  // none. The shop takes its mode from + 0x18E8. A plain menu reports neither, whatever the words
  // hold.
  struct Case {
    uint32_t vtable;
    uint32_t word_18d8, word_18e8;
    std::optional<uint32_t> mode;
    std::optional<int32_t> skill;
  } cases[] = {
      {kCMenuTeam, 2, 0xFFFFFFFF, 2u, std::nullopt},
      {kCMenuTeam, 1, 4, 1u, 4},
      {kCMenuShop, 9, 3, 3u, std::nullopt},
      {kCMenu, 9, 3, std::nullopt, std::nullopt},
  };
  MenuSnapshot s;  // one snapshot read again and again: nothing of a previous menu stays
  for (const Case& c : cases) {
    uint32_t m = menu(c.vtable);
    put32(m + 0x18D8, c.word_18d8);
    put32(m + 0x18E8, c.word_18e8);
    ASSERT_EQ(read(&s, m), kReadOk);
    EXPECT_EQ(s.mode, c.mode) << s.class_name;
    EXPECT_EQ(s.assigning_skill, c.skill) << s.class_name;
  }
}

}  // namespace
