// The /menu, /entities and /party documents: golden documents of menu snapshots and touch
// menu states, and the guest-thread readers over menus, entities, the party, money and the
// conversation laid out in the look-alike image. Every document is parsed as JSON.
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <thread>

#include "game/game_test_support.h"
#include "game/menu_model.h"
#include "net/input_routes.h"
#include "net/control_routes.h"
#include "net/json_views.h"
#include "route_test_support.h"
#include "touch/revive_prompt.h"

using namespace gametest;
using namespace vd::control;
using nlohmann::ordered_json;
using routetest::call;
using routetest::Reply;
using vd::menu::MenuItem;
using vd::menu::MenuSnapshot;

namespace {

// Stands for a float the guest left unusable. JSON has no NaN, so the writers are expected to turn
// it into null, and the tests plant it in fills, the viewport height and positions.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Parses a document that must end with one line feed; order-sensitive when compared.
ordered_json document(const std::string& text) {
  EXPECT_FALSE(text.empty());
  // EXPECT_FALSE records a failure but does not stop the function, so this return keeps back()
  // from running on an empty string, which would be undefined.
  if (text.empty()) return {};
  EXPECT_EQ(text.back(), '\n') << text;
  // The first line feed must also be the last character, so a line break inside the document fails
  // here even though the parser would accept it as white space.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
  return ordered_json::parse(text);
}

ordered_json rect(int left, int top, int right, int bottom) {
  return {{"left", left}, {"top", top}, {"right", right}, {"bottom", bottom}};
}

// Gives every item the same rectangle, so row_json and item_json can hard-code it. Class, fill,
// links and actions keep the MenuItem defaults until a test sets them.
MenuItem make_item(uint32_t slot, const std::string& name, const std::string& label, uint8_t flags = 0) {
  MenuItem item;
  item.slot = slot;
  item.name = name;
  item.label = label;
  item.flags = flags;
  item.rect = {10, 20, 110, 40};  // left, bottom, right, top
  return item;
}

// The two bytes after the name are a UTF-8 e-acute, which must come through the document
// unchanged. The empty second power slot checks that a gap keeps its place instead of moving the
// later powers up. Keep this in step with hero_json, which spells out the same values.
vd::native::HeroRecord hero(const std::string& name, int level) {
  vd::native::HeroRecord h;
  h.name = name;
  h.display_name = name + " \xC3\xA9";
  h.level = level;
  h.unlocked = true;
  h.power_slots = {"fire", "", "ice", "bolt"};
  return h;
}

ordered_json hero_json(const std::string& name, int level) {
  return {{"name", name}, {"display_name", name + " \xC3\xA9"}, {"level", level}, {"fallen", false},
          {"unlocked", true}, {"power_slots", {"fire", "", "ice", "bolt"}}};
}

// Options menu: two rows (the first paired with a value item that has no fill, the second
// with its own fill), a text, a hidden text, a list box, a hero summary and a hero list.
MenuSnapshot options_menu() {
  MenuSnapshot s;
  // The leading zeros matter: the document writes addresses with eight lowercase digits, so this
  // one becomes "0x00c0ffee".
  s.address = 0x00C0FFEE;
  s.name = "Options";
  s.class_name = "CMenuMain";
  // The quotes force the writer to escape. With only places 0 and 4 filled, the document must
  // still list five strings, the middle three empty.
  s.desctext[0] = "Change \"settings\"";
  s.desctext[4] = "last";
  s.popup = true;
  s.mode = 2;
  s.assigning_skill = -1;
  MenuItem volume = make_item(0, "volume", "Volume", vd::menu::kItemEnabled);
  // This fill must not show in the row. Volume is paired with item 2, so its row takes the value
  // "75%" from that item and its fill is null, as item 2 has none. The full item list still
  // reports 0.75 for volume itself.
  volume.fill = 0.75f;
  volume.value_item = 2;
  volume.focused = true;
  volume.use = "setVolume";
  volume.left = "down";
  volume.item_class = 7;  // CMenuItemBar
  volume.navigable = true;
  volume.link_down = 1;
  // No item_class is set here, so the expected class name is "unknown"; with no value item either,
  // the row's value is null and its own fill of 0.5 is used.
  MenuItem music = make_item(1, "music", "Music", vd::menu::kItemEnabled | vd::menu::kItemNeverFocused);
  music.fill = 0.5f;
  music.navigable = true;
  music.link_up = 0;
  MenuItem value = make_item(2, "volume value", "75%");
  value.item_class = 2;  // CMenuItemText
  // Counts towards item_count and appears in the full item list, but in neither rows nor texts.
  MenuItem hidden = make_item(3, "hidden", "Secret", vd::menu::kItemHidden);
  MenuItem list = make_item(4, "list", "");
  list.item_class = 14;  // CMenuItemListChars
  vd::menu::ListBoxState box;
  box.entries = {"ardent", "Nobody"};
  box.values = {{"Lv 12", "", "x"}, {}};
  box.top = 1;
  box.selected = 0;
  box.visible_rows = 6;
  box.row_height = 18;
  list.list_box = box;  // an empty column still takes its separating space
  // The empty second entry must be written as null, so that heroes stay lined up with the list box
  // entries.
  list.heroes = {hero("Ardent", 12), std::nullopt};
  MenuItem summary = make_item(5, "summary", "");
  summary.item_class = 15;  // CMenuItemCharSummary
  summary.masks_locked = true;
  summary.hero = hero("Ardent", 12);
  s.items = {volume, music, value, hidden, list, summary};
  // Rows hold positions in items, and focus is compared against them: focus 0 is the first row, so
  // focused_row is 0.
  s.rows = {0, 1};
  s.focus = 0;
  return s;
}

// Builds one expected row. The value and fill are JSON values so that a caller can pass nullptr
// for null. Flags are spelled out as booleans here, while item_json keeps the raw number. The
// order of the keys is part of the check, because ordered_json compares members in sequence.
ordered_json row_json(const MenuItem& item, const char* item_class, ordered_json value, const std::string& value_item,
                      ordered_json fill) {
  return {{"slot", item.slot},
          {"name", item.name},
          {"class", item_class},
          {"label", item.label},
          {"value", value},
          {"value_item", value_item},
          {"fill", fill},
          {"rect", rect(10, 20, 110, 40)},
          {"enabled", bool(item.flags & vd::menu::kItemEnabled)},
          {"hidden", bool(item.flags & vd::menu::kItemHidden)},
          {"never_focus", bool(item.flags & vd::menu::kItemNeverFocused)},
          {"focused", item.focused},
          {"has_use", !item.use.empty()},
          {"has_left_right", !item.left.empty() || !item.right.empty()},
          {"use", item.use},
          {"left", item.left},
          {"right", item.right}};
}

ordered_json item_json(const MenuItem& item, const char* item_class, ordered_json fill) {
  return {{"slot", item.slot},        {"name", item.name},           {"class", item_class},
          {"label", item.label},      {"rect", rect(10, 20, 110, 40)}, {"flags", item.flags},
          {"focused", item.focused},  {"navigable", item.navigable}, {"fill", fill},
          {"use", item.use},          {"left", item.left},           {"right", item.right},
          {"link_up", item.link_up},  {"link_down", item.link_down}, {"link_left", item.link_left},
          {"link_right", item.link_right}};
}

// Expected document for options_menu(), with literals wherever the writer has to derive something.
// item_count is 6 although only two rows and one text are listed, since it counts hidden and
// special items too.
ordered_json options_menu_json(bool with_items) {
  const MenuSnapshot s = options_menu();
  ordered_json doc = {
      {"active", true},
      {"menu", "Options"},
      {"class", "CMenuMain"},
      {"address", "0x00c0ffee"},
      {"popup", true},
      {"mode", 2},
      {"assigning_skill", -1},
      {"item_count", 6},
      {"focused_row", 0},
      {"desctext", {"Change \"settings\"", "", "", "", "last"}},
      {"rows",
       {row_json(s.items[0], "CMenuItemBar", "75%", "volume value", nullptr),
        row_json(s.items[1], "unknown", nullptr, "", 0.5)}},
      {"texts",
       {{{"slot", 2}, {"name", "volume value"}, {"class", "CMenuItemText"}, {"label", "75%"},
         {"rect", rect(10, 20, 110, 40)}, {"enabled", false}}}},
  };
  // The item list goes at the end of the document, and the key is absent, not empty, when it was
  // not asked for.
  if (with_items) {
    ordered_json items = ordered_json::array();
    items.push_back(item_json(s.items[0], "CMenuItemBar", 0.75));
    items.push_back(item_json(s.items[1], "unknown", 0.5));
    items.push_back(item_json(s.items[2], "CMenuItemText", nullptr));
    items.push_back(item_json(s.items[3], "unknown", nullptr));
    ordered_json list = item_json(s.items[4], "CMenuItemListChars", nullptr);
    // The keys special to a class follow the common ones, and plain items must not carry them at
    // all. The three columns "Lv 12", "" and "x" are joined by single spaces, which leaves two
    // spaces in the middle; a row without columns gives an empty string.
    list["list_box"] = {{"top", 1},
                        {"selected", 0},
                        {"visible_rows", 6},
                        {"row_height", 18},
                        {"entries", {"ardent", "Nobody"}},
                        {"values", {"Lv 12  x", ""}}};
    list["heroes"] = {hero_json("Ardent", 12), nullptr};
    items.push_back(list);
    ordered_json summary = item_json(s.items[5], "CMenuItemCharSummary", nullptr);
    summary["masks_locked"] = true;
    summary["hero"] = hero_json("Ardent", 12);
    items.push_back(summary);
    doc["items"] = items;
  }
  return doc;
}

TEST(NetJsonViews, TheMenuDocumentListsRowsTextsAndOnRequestEveryItem) {
  const MenuSnapshot s = options_menu();
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "every item" : "rows and texts");
    const std::string text = menu_json(s, all);
    EXPECT_EQ(ordered_json::parse(text), options_menu_json(all)) << text;
    EXPECT_EQ(text.back(), '\n');
    // Parsing makes 0.5 and 0.500 equal, so the number format has to be checked on the raw text.
    // The match comes from the music row, whose fill is 0.5.
    EXPECT_NE(text.find("\"fill\":0.500,"), std::string::npos) << "fills are written with three decimals";
  }
}

// Starts from the full menu and takes pieces away: a focus outside the rows gives -1, unset
// optional words drop their keys, and a NaN fill becomes null.
TEST(NetJsonViews, TheFocusedRowIsMinusOneWhenTheFocusIsNoRowAndOptionalWordsAreLeftOut) {
  MenuSnapshot s = options_menu();
  s.focus = 2;  // the value item, which is no row
  s.mode.reset();
  s.assigning_skill.reset();
  s.items[1].fill = kNaN;  // a float read from the guest that is not finite
  ordered_json doc = ordered_json::parse(menu_json(s, false));
  EXPECT_EQ(doc["focused_row"], -1);
  EXPECT_FALSE(doc.contains("mode"));
  EXPECT_FALSE(doc.contains("assigning_skill"));
  EXPECT_TRUE(doc["rows"][1]["fill"].is_null());
  // A default snapshot, compared as exact text, pins the key order and the spacing. The desctext
  // array keeps its five places, and items is present but empty because it was requested.
  MenuSnapshot empty;
  EXPECT_EQ(menu_json(empty, true),
            "{\"active\":true,\"menu\":\"\",\"class\":\"\",\"address\":\"0x00000000\",\"popup\":false,\"item_count\":0,"
            "\"focused_row\":-1,\"desctext\":[\"\",\"\",\"\",\"\",\"\"],\"rows\":[],\"texts\":[],\"items\":[]}\n");
}

vd::input::TouchMenuState touch_state() {
  vd::input::TouchMenuState t;
  t.visible = true;
  t.viewport.width = 1280;
  // Not a finite number, so viewport_height is expected as null while the width beside it is
  // written normally.
  t.viewport.height = kNaN;
  t.view.menu = "Options";
  t.view.title = "OPTIONS";
  t.view.focused_row = 1;
  vd::input::TouchMenuRow volume;
  volume.label = "Volume";
  volume.value = "75%";
  volume.fill = 0.75f;
  volume.steps = true;
  vd::input::TouchMenuRow back;
  back.label = "Back";
  back.focused = true;
  back.clicks = true;
  t.view.rows = {volume, back};
  t.view.tabs = {{"Sound", true, {}}, {"Video", false, {}}};
  t.view.facts = {{"Gold", "120", true}};
  t.view.detail = {"line one", "line two"};
  t.view.footers = {{"$MENU_BACK", "Back", {}, 0, false, false}};
  // 12.25 is exact in binary and lies midway between 12.2 and 12.3. Rounding the tie to the even
  // digit gives the 12.2 that the test expects.
  t.layout.scroll = 12.25f;
  t.layout.list_rect = {100, 80, 900, 560.5f};
  // Each button names a part, an index within that part and a rectangle as left, top, right,
  // bottom. The document gives width and height instead, so 100 to 900 and 80 to 140 become 800 by
  // 60. Row 9 does not exist, which checks that an index out of range gives an empty label.
  t.layout.buttons = {{vd::input::kPartRow, 0, {100, 80, 900, 140}},
                      {vd::input::kPartStepLeft, 0, {100, 80, 160, 140}},
                      {vd::input::kPartTab, 1, {300, 20, 400, 60}},
                      {vd::input::kPartFooter, 0, {20, 650, 220, 700}},
                      {vd::input::kPartRow, 9, {0, 0, 1, 1}}};
  return t;
}

TEST(NetJsonViews, TheTouchMenuObjectDescribesTheViewAndItsButtons) {
  // A hidden touch menu shrinks to this one key. The object has no line feed of its own because
  // the menu route embeds it in a larger document.
  EXPECT_EQ(touch_menu_json(vd::input::TouchMenuState{}), "{\"visible\":false}");
  const std::string text = touch_menu_json(touch_state());
  // Builds an expected button. The token is added between label and left, and only for the footer,
  // because both the place and the absence of a key count in the comparison.
  auto button = [](const char* part, int index, ordered_json label, double left, double top, double width,
                   double height, const char* token = nullptr) {
    ordered_json b = {{"part", part}, {"index", index}, {"label", label}};
    if (token) b["token"] = token;
    b["left"] = left;
    b["top"] = top;
    b["width"] = width;
    b["height"] = height;
    return b;
  };
  // Labels are looked up from the view by part and index: the step-left button of row 0 is
  // labelled "Volume" like the row itself, and tab 1 is "Video".
  ordered_json expected = {
      {"visible", true},
      {"menu", "Options"},
      {"title", "OPTIONS"},
      {"focused_row", 1},
      {"viewport_width", 1280.0},
      {"viewport_height", nullptr},
      {"scroll", 12.2},
      {"list", {{"top", 80.0}, {"bottom", 560.5}}},
      {"rows",
       {{{"label", "Volume"}, {"value", "75%"}, {"fill", 0.75}, {"focused", false}, {"clicks", false}, {"steps", true}},
        {{"label", "Back"}, {"value", ""}, {"fill", nullptr}, {"focused", true}, {"clicks", true}, {"steps", false}}}},
      {"tabs", {{{"label", "Sound"}, {"lit", true}}, {{"label", "Video"}, {"lit", false}}}},
      {"facts", {{{"label", "Gold"}, {"value", "120"}, {"warn", true}}}},
      {"detail", {"line one", "line two"}},
      {"buttons",
       {button("row", 0, "Volume", 100, 80, 800, 60), button("step-left", 0, "Volume", 100, 80, 60, 60),
        button("tab", 1, "Video", 300, 20, 100, 40), button("footer", 0, "Back", 20, 650, 200, 50, "$MENU_BACK"),
        button("row", 9, "", 0, 0, 1, 1)}},
  };
  EXPECT_EQ(ordered_json::parse(text), expected) << text;
  EXPECT_NE(text.find("\"scroll\":12.2,"), std::string::npos) << "layout values are written with one decimal";
}

// The readers over guest memory laid out in the look-alike image.
struct NetJsonViewsGuest : GameTest {
  vd::native::LiveGuestMemory view;
  vd::native::EntityTables tables;
  // Ids start at 1, so 0 is never handed out for a string. next_offset is the first free byte of
  // the text area.
  uint32_t pool2 = 0, next_id = 1, next_offset = 0;

  static constexpr uint32_t kItemVtable = 0x6A007C, kItemTextVtable = 0x6A10CC, kMenuVtable = 0x69E41C;

  void SetUp() override {
    GameTest::SetUp();
    // The block holds a table of offsets from +4 and the text from +0x1008, with room for 7168
    // bytes of text. Nothing checks that limit, so a test with many long strings needs a larger
    // block.
    pool2 = alloc(0x1008 + 7168);
    put32(img(0x60A81C), pool2);
    tables = vd::native::live_entity_tables();
  }
  void TearDown() override {
    // The prompt and the installed posts are shared by the whole process, so both are put back
    // here; otherwise an offer or a fake guest thread would carry over into the next test.
    vd::input::revive_prompt().reset();
    vd::native::control_posts_set_for_tests(nullptr);
  }
  // Adds a string to the pool and returns its id. The first call with "start" returns 1 at offset
  // 0; the next string gets id 2 at offset 6, past five letters and the terminator. Equal strings
  // are not shared.
  uint32_t id(const std::string& t) {
    uint32_t i = next_id++;
    put32(pool2 + 4 + 4 * i, next_offset);
    put_text(pool2 + 0x1008 + next_offset, t);
    next_offset += uint32_t(t.size()) + 1;
    return i;
  }
  uint32_t menu(const std::string& name) {
    uint32_t m = alloc(0x1900);
    put32(m, at(kMenuVtable));
    put_text(m + 0x0C, name);
    return m;
  }
  // Registers an item in three places that must agree: the pointer table, the bitmap of used slots
  // and the count. Slot 2 puts its pointer at 0x1614 and sets bit 4 in the byte at 0x15F0. Using a
  // slot twice would raise the count without adding an item.
  uint32_t item(uint32_t m, uint32_t slot, const std::string& name, uint8_t flags, uint32_t vtable = kItemVtable) {
    uint32_t i = alloc(0xF0);
    put32(i, at(vtable));
    put32(i + 0x08, id(name));
    put8(i + 0x54, flags);
    put32(m + 0x160C + 4 * slot, i);
    put8(m + 0x15F0 + slot / 8, uint8_t(get8(m + 0x15F0 + slot / 8) | (1u << (slot % 8))));
    put32(m + 0x1608, get32(m + 0x1608) + 1);
    return i;
  }
  // Makes m the current menu. The reader finds that pointer 0x86090 bytes into the manager, so the
  // manager's address is set that far below a four-byte cell, which saves allocating over half a
  // megabyte.
  void up(uint32_t m) {
    uint32_t current = alloc(4);
    put32(img(0x4AFF18), current - 0x86090);
    put32(current, m);
  }
  // The caller picks the offset and must keep names apart. Steps of 16 leave room for 15
  // characters and a terminator; the 17-character name in the party test fits only because nothing
  // follows it.
  void name(uint32_t id, uint32_t offset, const std::string& t) {
    put32(tables.text_pool + 4 + 4 * id, offset);
    put_text(tables.text_pool + 0x4008 + offset, t);
  }
  // The block is large enough for the health and energy fields that the party test writes, up to
  // 0x314. Tests choose handles whose low bits equal the slot, such as 0x102 in slot 2.
  uint32_t entity(uint32_t slot, uint32_t handle, uint32_t name_id, float x, float y, float z) {
    uint32_t e = alloc(0x320);
    put32(e + 0x1C, handle);
    put32(e + 0x14, name_id);
    putf(e + 0x20, x);
    putf(e + 0x24, y);
    putf(e + 0x28, z);
    put32(tables.entities + 4 + 4 * slot, e);
    return e;
  }
  // Entity slots 0..mask.
  void slots(uint32_t mask) { put32(tables.entities + 0xC3C, mask); }

  // The route with its guest read run on a thread of its own, as the guest's input poll would.
  static int run_on_guest_thread(void (*work)(void*), void* context) {
    std::thread guest(work, context);
    // Joining before the return keeps the caller's context alive while the work uses it, and means
    // the result is complete when the route goes on. The 1 reports that the work ran.
    guest.join();
    return 1;
  }
  void route_reads_on_a_guest_thread() {
    // Static because only its address is handed over and it is used after this function returns.
    // The routes tested here need just the fifth entry, so the others stay null.
    static const vd::native::ControlPosts posts = {nullptr, nullptr, nullptr, nullptr, run_on_guest_thread};
    vd::native::control_posts_set_for_tests(&posts);
  }
};

TEST_F(NetJsonViewsGuest, TheMenuRouteReadsTheLiveMenuAndAddsTheTouchMenu) {
  uint32_t m = menu("Main Menu");
  uint32_t start = item(m, 0, "start", vd::menu::kItemEnabled);
  uint32_t quit = item(m, 1, "quit", vd::menu::kItemEnabled);
  // Links hold the guest address of the neighbouring item, one word per direction from +0x5C.
  put32(start + 0x5C + 4 * vd::menu::kDown, quit);
  put32(quit + 0x5C + 4 * vd::menu::kUp, start);
  uint32_t title = item(m, 2, "title", 0, kItemTextVtable);
  put32(title + 0x9C, id("Vordo"));
  put32(m + 0x324, quit);  // the focused item
  up(m);
  route_reads_on_a_guest_thread();
  // Only the exact, lower-case "items=all" adds the item list; another case or a longer value is
  // ignored without an error.
  struct Case {
    const char* query;
    bool items;
  } cases[] = {{"", false}, {"items=ALL", false}, {"items=all", true}, {"items=allx", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = call([&](int sock) { menu_route(sock, c.query); });
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.content_type, "application/json");
    ordered_json doc = document(r.body);
    EXPECT_EQ(doc["menu"], "Main Menu");
    EXPECT_EQ(doc["class"], "CMenu");
    EXPECT_EQ(doc["focused_row"], 1);
    EXPECT_EQ(doc["rows"].size(), 2u);
    EXPECT_EQ(doc["rows"][1]["name"], "quit");
    EXPECT_EQ(doc["texts"][0]["label"], "Vordo");
    EXPECT_EQ(doc.contains("items"), c.items);
    // back() is the last member in document order, so this checks both the content and the
    // position of the touch menu.
    EXPECT_EQ(doc.back(), ordered_json::parse(touch_menu_json(vd::input::touch_menu_state())))
        << "the touch menu object comes last";
  }
}

TEST_F(NetJsonViewsGuest, WithoutAMenuTheDocumentIsInactiveAndAnUnreadableMenuIs500) {
  route_reads_on_a_guest_thread();
  Reply none = call([](int sock) { menu_route(sock, ""); });
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body,
            "{\"active\":false,\"popup\":false,\"reason\":\"no menu manager yet\",\"touch_menu\":{\"visible\":false}}\n");
  document(none.body);
  // The manager now exists but its current-menu cell is still zero, which gives a different
  // reason. read_menu_body is called directly, so the body lacks the touch menu that the route
  // adds.
  uint32_t current = alloc(4);
  put32(img(0x4AFF18), current - 0x86090);
  MenuRequest request;
  read_menu_body(&request);
  EXPECT_EQ(request.body, "{\"active\":false,\"popup\":false,\"reason\":\"no menu is up\"}\n");
  uint32_t m = menu("Broken");
  item(m, 0, "only", vd::menu::kItemEnabled);
  up(m);
  // Must come after item(), which raises the count itself. The word is readable memory; it is the
  // value that is refused, and the error names the address of the count.
  put32(m + 0x1608, 176);  // more items than a menu holds
  Reply broken = call([](int sock) { menu_route(sock, ""); });
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.reason, "Internal Server Error");
  char expected[128];
  snprintf(expected, sizeof expected, "the menu model could not be read: guest address 0x%08x is unreadable\n",
           m + 0x1608);
  EXPECT_EQ(broken.body, expected);
}

TEST_F(NetJsonViewsGuest, EntitiesMatchTheirDefinitionInAnyLetterCase) {
  name(1, 0, "ORC_Grunt");
  name(2, 16, "Hero_Knight");
  name(3, 32, "orcish_Banner");
  entity(0, 0x100, 1, 1.5f, -2.25f, 3);
  // Slot 1 stays empty between these two, so the scan must step over a null pointer instead of
  // stopping at it.
  entity(2, 0x102, 2, 0, 0, 0);
  // Three awkward numbers for the one-decimal format: NaN becomes null, 1e30f is written out in
  // full without an exponent, and -0.04 rounds to -0.0, which is still valid JSON.
  entity(3, 0x203, 3, kNaN, 1e30f, -0.04f);
  slots(3);
  route_reads_on_a_guest_thread();
  struct Case {
    const char* query;
    std::vector<std::string> found;
  } cases[] = {
      {"", {"ORC_Grunt", "Hero_Knight", "orcish_Banner"}},
      {"match=", {"ORC_Grunt", "Hero_Knight", "orcish_Banner"}},
      {"match=OrC", {"ORC_Grunt", "orcish_Banner"}},
      {"match=_KNIGHT", {"Hero_Knight"}},
      {"match=dragon", {}},
      {"match=%C9", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = call([&](int sock) { entities_route(sock, c.query); });
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json");
    ordered_json doc = document(r.body);
    std::vector<std::string> found;
    for (const auto& e : doc["entities"]) found.push_back(e["definition"]);
    // The order counts as well: entities are listed by slot.
    EXPECT_EQ(found, c.found);
  }
  EXPECT_EQ(call([](int sock) { entities_route(sock, "match=zzz"); }).body, "{\"entities\":[]}\n");
  EntitiesRequest request;
  request.match = "grunt";
  read_entities(&request);
  EXPECT_EQ(request.body, "{\"entities\":[{\"definition\":\"ORC_Grunt\",\"handle\":256,\"x\":1.5,\"y\":-2.2,\"z\":3.0}]}\n");
  request.match = "banner";
  read_entities(&request);
  EXPECT_EQ(request.body,
            "{\"entities\":[{\"definition\":\"orcish_Banner\",\"handle\":515,\"x\":null,\"y\":"
            "1000000015047466219876688855040.0,\"z\":-0.0}]}\n");
  document(request.body);
  // A definition that is no UTF-8 is the game's Latin-1.
  name(4, 48, "Caf\xE9_guard");
  entity(4, 0x304, 4, 0, 0, 0);
  slots(4);
  request.match = "caf";
  read_entities(&request);
  // The lone byte E9 must become the pair C3 A9. Left as it was, it would make the document
  // invalid UTF-8 and the parse itself would throw.
  EXPECT_EQ(document(request.body)["entities"][0]["definition"], "Caf\xC3\xA9_guard");
}

TEST_F(NetJsonViewsGuest, ThePartyReadsMoneyFiveHandlesPadsTheReviveOfferAndTheConversation) {
  name(1, 0, "hero_ardent");
  name(2, 16, "hero_bryn");
  name(3, 32, "xtraction_point_1");
  // Six party members behind a count of 9: the game's array has five places.
  for (uint32_t k = 0; k < 6; ++k) {
    // Member k sits in slot k with handle 0x10 + k and health 50 + k, so each expected hero can be
    // traced to its slot. Member 1 has the second name and member 2 a NaN for y.
    uint32_t e = entity(k, 0x10 + k, k == 1 ? 2 : 1, float(k), k == 2 ? kNaN : 10.0f + float(k), 0);
    putf(e + 0x27C, 50.0f + float(k));
    putf(e + 0x284, 100);
    putf(e + 0x288, 7.25f);
    putf(e + 0x314, 20);
    put32(img(kPartyHandles + 4 * k), 0x10 + k);
  }
  // 0x99 & 7 is 1, but slot 1 holds handle 0x11, so the handle does not resolve. The entity in
  // slot 3 still exists, yet it is not listed, because heroes come from the handle array.
  put32(img(kPartyHandles + 4 * 3), 0x99);  // a handle no slot holds: left out
  entity(7, 0x17, 3, 100, 200, 300);
  slots(7);
  put32(img(kPartyCount), 9);
  uint32_t money = alloc(0x2600);
  // Stored as an unsigned word but read as signed, so the document must show -25.
  put32(money + kMoneyValue, uint32_t(-25));
  put32(img(kMoneyPointer), money);
  uint32_t conversation = alloc(0x21B30);
  put8(conversation + kConversationFlags, 0x12);
  put32(img(kConversationPointer), conversation);
  vd::input::revive_prompt().offer("Revive \"Bryn\" for 200 gold?", true);

  const std::string text = party_json(view, LookAlike::image());
  auto hero_at = [](const char* definition, int handle, double health, ordered_json y, double x) {
    return ordered_json{{"definition", definition}, {"handle", handle},  {"health", health},
                        {"max_health", 100.0},      {"energy", 7.2},      {"max_energy", 20.0},
                        {"x", x},                   {"y", y}};
  };
  ordered_json expected = {
      {"money", -25},
      {"heroes",
       {hero_at("hero_ardent", 0x10, 50, 10.0, 0), hero_at("hero_bryn", 0x11, 51, 11.0, 1),
        hero_at("hero_ardent", 0x12, 52, nullptr, 2), hero_at("hero_ardent", 0x14, 54, 14.0, 4)}},
      {"pads", {{{"x", 100.0}, {"y", 200.0}, {"z", 300.0}}}},
      {"offered", true},
      {"offer", "Revive \"Bryn\" for 200 gold?"},
      {"notice", ""},
      {"conversation", true},
  };
  EXPECT_EQ(document(text), expected) << text;

  // Either 0x02 or 0x10 alone means a conversation is running, but 0x08 cancels 0x10, as 0x18
  // shows.
  struct Conversation {
    uint8_t flags;
    bool running;
  } flag_cases[] = {{0x02, true}, {0x10, true}, {0x18, false}, {0x08, false}, {0x00, false}};
  for (const Conversation& c : flag_cases) {
    put8(conversation + kConversationFlags, c.flags);
    EXPECT_EQ(document(party_json(view, LookAlike::image()))["conversation"], c.running) << int(c.flags);
  }
  // Without a money object the amount is unknown and written as null, not 0; a missing
  // conversation object simply means false.
  put32(img(kMoneyPointer), 0);
  put32(img(kConversationPointer), 0);
  ordered_json without = document(party_json(view, LookAlike::image()));
  EXPECT_TRUE(without["money"].is_null());
  EXPECT_EQ(without["conversation"], false);
  // The handles are still in the array, so the empty heroes list comes from the count alone. Pads
  // do not depend on the party and stay.
  put32(img(kPartyCount), 0);
  vd::input::revive_prompt().reset();
  route_reads_on_a_guest_thread();
  Reply r = call([](int sock) { party_route(sock, ""); });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body,
            "{\"money\":null,\"heroes\":[],\"pads\":[{\"x\":100.0,\"y\":200.0,\"z\":300.0}],\"offered\":false,"
            "\"offer\":\"\",\"notice\":\"\",\"conversation\":false}\n");
}

TEST_F(NetJsonViewsGuest, WithoutTheGameThePartyIsEmptyAndAReadThatTimesOutIs504) {
  // An image base of 0 stands for no game. All the keys are still present, so a client can read
  // the document the same way.
  EXPECT_EQ(party_json(view, 0),
            "{\"money\":null,\"heroes\":[],\"pads\":[],\"offered\":false,\"offer\":\"\",\"notice\":\"\","
            "\"conversation\":false}\n");
  // The mailbox's own post: the guest never polls in this test.
  struct Case {
    void (*route)(int, const char*);
    const char* body;
  } cases[] = {
      {menu_route, "the guest did not reach an input poll within 10s, so the menu was not read\n"},
      {entities_route, "the guest did not reach an input poll within 10s, so no entity was read\n"},
      {party_route, "the guest did not reach an input poll within 10s, so the party was not read\n"},
  };
  // Returns -1 at once without running the work, which the routes must report as 504. The test
  // therefore does not wait the ten seconds named in the messages.
  static const vd::native::ControlPosts silent = {nullptr, nullptr, nullptr, nullptr,
                                                  [](void (*)(void*), void*) { return -1; }};
  vd::native::control_posts_set_for_tests(&silent);
  for (const Case& c : cases) {
    Reply r = call([&](int sock) { c.route(sock, ""); });
    EXPECT_EQ(r.status, 504);
    EXPECT_EQ(r.body, c.body);
  }
}

}  // namespace
