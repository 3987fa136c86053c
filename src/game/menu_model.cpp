// Reading the game's menu that is up into a MenuSnapshot.
#include "game/menu_model.h"

#include <cmath>
#include <cstring>
#include <unordered_map>

#include "guest/modules.h"

namespace vd::menu {

// Copies the game's current menu out of guest memory into a snapshot that no longer depends on the
// guest's pointers. The live entry point finds the module and runs the model over it; the model
// takes the popup flag, follows the manager to the menu, then reads the items slot by slot. Later
// passes turn item pointers into indexes, order the rows by their links, pair rows with value
// items and attach hero records. Their order matters, since ordering needs the resolved links and
// pairing needs the ordered rows. A failed guest read ends the whole read as unreadable, possibly
// with the snapshot partly filled.
const ItemClassEntry kItemClasses[16] = {
    {0x6A007C, 1},  {0x6A00FC, 5},  {0x6A0244, 15}, {0x6A0304, 4},  {0x6A0384, 6},  {0x6A042C, 7},
    {0x6A04B4, 8},  {0x6A053C, 9},  {0x6A062C, 10}, {0x6A0724, 11}, {0x6A081C, 12}, {0x6A0914, 13},
    {0x6A0CEC, 14}, {0x6A0F14, 16}, {0x6A10CC, 2},  {0x6A1154, 3},
};

const MenuClassEntry kMenuClasses[30] = {
    {0x69E41C, "CMenu"},
    {0x69E4C4, "CMenuAutoMap"},
    {0x69E6D4, "CMenuCodex"},
    {0x69E964, "CMenuKestrum"},
    {0x69EB4C, "CMenuShop"},
    {0x69EBD4, "CMenuOptions"},
    {0x69EC5C, "CMenuTrivia"},
    {0x69ECE4, "CMenuWorldMap"},
    {0x69ED6C, "CMenuPDA"},
    {0x69EDF4, "CMenuOptionsController"},
    {0x69EE7C, "CMenuReviewPaths"},
    {0x69EF04, "CMenuImageViewer"},
    {0x69EFA4, "CMenuOnline"},
    {0x69F06C, "CMenuTextEntry"},
    {0x69F134, "CMenuMain"},
    {0x69F1D4, "CMenuCredits"},
    {0x69F274, "CMenuHost"},
    {0x69F33C, "CMenuJoin"},
    {0x69F404, "CMenuCampaignLobby"},
    {0x69F4CC, "CMenuPlayersList"},
    {0x69F594, "CMenuRegion"},
    {0x69F65C, "CMenuGameOptions"},
    {0x69F724, "CMenuPlayerGameOptions"},
    {0x69F7EC, "CMenuHeroList"},
    {0x69F8B4, "CMenuGamesList"},
    {0x69F97C, "CMenuPersonal"},
    {0x69FA1C, "CMenuLoading"},
    {0x6A13BC, "CMenuMovie"},
    {0x6A1F64, "CMenuVemmo"},
    {0x6A2C94, "CMenuTeam"},
};

namespace {

// The class tables hold addresses for an image at this base and must be rebased before comparing.
// The manager, text, label and registry constants below are already offsets from the image base,
// so this is not subtracted from them.
constexpr uint32_t kLinkedBase = 0x400000;
constexpr uint32_t kMenuManager = 0x4AFF18;
constexpr uint32_t kCurrentMenu = 0x86090;
constexpr uint32_t kPopupManager = 0x4B13EC;
constexpr uint32_t kPopupIndex = 0x403C;
constexpr uint32_t kPopupStride = 0x1560;
constexpr uint32_t kPopupOpen = 0x1575;
constexpr uint32_t kEntryTexts = 0x4A83F4;
constexpr uint32_t kEntryTextStride = 112;
constexpr uint32_t kEntryTextBytes = 88;
constexpr uint32_t kLabelSlots = 0x4ADAB8;
constexpr uint32_t kLabelMask = 0x4ADD9C;
constexpr uint32_t kLabelSlotCount = 20;
constexpr uint32_t kRegistryNames = 0x3ACAEC;
constexpr uint32_t kRegistryAddresses = 0x3AD07C;
constexpr uint32_t kRegistryCount = 70;
constexpr uint32_t kItemBytes = 184;
constexpr uint32_t kListBoxBytes = 228;
constexpr uint32_t kEntryLimit = 132;
constexpr int kStepLimit = 32;

uint32_t get32(const uint8_t* p, uint32_t at) {
  uint32_t v;
  memcpy(&v, p + at, 4);
  return v;
}
int16_t get16s(const uint8_t* p, uint32_t at) {
  int16_t v;
  memcpy(&v, p + at, 2);
  return v;
}

bool has_list_box(ItemClass c) { return c == 10 || c == 11 || c == 14 || c == 16; }

int32_t link_of(const MenuItem& item, int direction) {
  switch (direction) {
    case kLeft: return item.link_left;
    case kRight: return item.link_right;
    case kUp: return item.link_up;
    default: return item.link_down;
  }
}

}  // namespace

const char* item_class_name(ItemClass c) {
  static const char* const kNames[17] = {"unknown",
                                         "CMenuItem",
                                         "CMenuItemText",
                                         "CMenuItemTextBox",
                                         "CMenuItemModel",
                                         "CMenuItemActorModel",
                                         "CMenuItemEffect",
                                         "CMenuItemBar",
                                         "CMenuItemBinary",
                                         "CMenuItemList",
                                         "CMenuItemListBox",
                                         "CMenuItemListCodex",
                                         "CMenuItemListItems",
                                         "CMenuItemListCycle",
                                         "CMenuItemListChars",
                                         "CMenuItemCharSummary",
                                         "CMenuItemSkills"};
  return c >= 1 && c <= 16 ? kNames[c] : "unknown";
}

// Rebases the table address before comparing: 0x6A007C in an image loaded at 0x500000 is looked
// for as 0x7A007C. An unlisted vtable gives 0, which reads no label or list box but does not fail
// the item.
ItemClass classify_item(uint32_t vtable, uint32_t image_base) {
  for (const ItemClassEntry& e : kItemClasses)
    if (vtable == image_base + (e.vtable - kLinkedBase)) return e.item_class;
  return 0;
}

const char* classify_menu(uint32_t vtable, uint32_t image_base) {
  for (const MenuClassEntry& e : kMenuClasses)
    if (vtable == image_base + (e.vtable - kLinkedBase)) return e.name;
  return "unknown";
}

const char* read_status_name(ReadStatus status) {
  switch (status) {
    case kReadOk: return "ok";
    case kReadNoManager: return "no menu manager yet";
    case kReadNoMenu: return "no menu is up";
    default: return "unreadable";
  }
}

// Returns false for a failed read alone; a popup manager that does not exist yet is a success with
// no popup open.
bool RetailMenuModel::read_popup(bool* out) {
  *out = false;
  uint32_t popups = 0, index = 0;
  if (!reader_.u32(reader_.image_base + kPopupManager, &popups)) return false;
  if (popups == 0) return true;
  if (!reader_.u32(popups + kPopupIndex, &index)) return false;
  // The index picks one of three blocks, so index 2 puts the flag at 0x2AC0 + 0x1575. An index out
  // of range falls back to the first block.
  uint32_t block = index < 3 ? popups + kPopupStride * index : popups;
  uint8_t flag = 0;
  if (!reader_.u8(block + kPopupOpen, &flag)) return false;
  *out = flag & 1;
  return true;
}

ReadStatus RetailMenuModel::read(MenuSnapshot* out) {
  *out = MenuSnapshot{};
  reader_.failed_at = 0;
  // Read before the menu, so the popup flag is filled in even when there is no manager or no menu.
  if (!read_popup(&out->popup)) return kReadUnreadable;
  uint32_t manager = 0, menu = 0;
  if (!reader_.u32(reader_.image_base + kMenuManager, &manager)) return kReadUnreadable;
  if (manager == 0) return kReadNoManager;
  if (!reader_.u32(manager + kCurrentMenu, &menu)) return kReadUnreadable;
  if (menu == 0) return kReadNoMenu;
  return read_menu(menu, out);
}

ReadStatus RetailMenuModel::read_menu(uint32_t menu, MenuSnapshot* out) {
  // Everything but the popup flag, which read() fills before it comes here.
  const bool popup = out->popup;
  *out = MenuSnapshot{};
  out->popup = popup;
  out->address = menu;
  uint32_t vtable = 0, count = 0, focused = 0;
  uint8_t present[24];
  if (!reader_.u32(menu, &vtable) || !reader_.c_string(menu + 0x0C, 64, &out->name) ||
      !reader_.u32(menu + 0x1608, &count) || !reader_.u32(menu + 0x324, &focused) ||
      !reader_.bytes(menu + 0x15F0, present, sizeof present))
    return kReadUnreadable;
  // The count serves as a plausibility check; which slots are read is decided by the presence
  // bits, not by this number.
  if (count >= kMenuSlots + 1) {
    reader_.fail(menu + 0x1608);
    return kReadUnreadable;
  }
  out->class_name = classify_menu(vtable, reader_.image_base);
  const bool team = out->class_name == "CMenuTeam";
  // The mode sits at a different offset in the shop. The offset the shop uses for it holds the
  // skill being assigned in the team menu, where a negative value leaves the field at its default.
  if (team || out->class_name == "CMenuCodex" || out->class_name == "CMenuShop") {
    uint32_t mode = 0;
    if (!reader_.u32(menu + (out->class_name == "CMenuShop" ? 0x18E8 : 0x18D8), &mode)) return kReadUnreadable;
    out->mode = mode;
  }
  if (team) {
    uint32_t skill = 0;
    if (!reader_.u32(menu + 0x18E8, &skill)) return kReadUnreadable;
    if (int32_t(skill) >= 0) out->assigning_skill = int32_t(skill);
  }
  for (uint32_t i = 0; i < 5; ++i) {
    uint32_t id = 0;
    if (!reader_.u32(menu + 0x2F4 + 4 * i, &id) || !reader_.pool2_string(id, &out->desctext[i]))
      return kReadUnreadable;
  }

  struct Links {
    uint32_t neighbour[4];
  };
  // Links and getters run parallel to the items, so the three must be appended together. Links are
  // resolved after the loop because a neighbour may sit in a later slot.
  std::vector<Links> links;
  std::vector<uint32_t> getters;
  std::unordered_map<uint32_t, int32_t> index_of;
  for (uint32_t slot = 0; slot < kMenuSlots; ++slot) {
    if (!((present[slot >> 3] >> (slot & 7)) & 1)) continue;
    uint32_t address = 0;
    if (!reader_.u32(menu + 0x160C + 4 * slot, &address)) return kReadUnreadable;
    if (address == 0) continue;
    MenuItem item;
    uint8_t head[kItemBytes];
    if (!read_item(address, slot, &item, head)) return kReadUnreadable;
    const int32_t index = int32_t(out->items.size());
    if (address == focused) {
      item.focused = true;
      out->focus = index;
    }
    // These words are later picked by kLeft, kRight, kUp and kDown, so the direction values must
    // match this order.
    links.push_back({{get32(head, 0x5C), get32(head, 0x60), get32(head, 0x64), get32(head, 0x68)}});
    getters.push_back(get32(head, 0x34));
    index_of.emplace(address, index);
    out->items.push_back(std::move(item));
  }
  for (size_t i = 0; i < out->items.size(); ++i) {
    int32_t resolved[4];
    for (int d = 0; d < 4; ++d) {
      // A null neighbour, or one that is not among the items read, becomes -1, which ends a walk
      // along the links.
      auto it = links[i].neighbour[d] ? index_of.find(links[i].neighbour[d]) : index_of.end();
      resolved[d] = it == index_of.end() ? -1 : it->second;
    }
    MenuItem& item = out->items[i];
    item.link_left = resolved[kLeft];
    item.link_right = resolved[kRight];
    item.link_up = resolved[kUp];
    item.link_down = resolved[kDown];
  }
  order_rows(out);
  if (!pair_values(out, getters) || !attach_heroes(out)) return kReadUnreadable;
  return kReadOk;
}

// Hands the raw bytes back through bytes_out so that the caller takes links and getter from the
// same copy; with null there, a local buffer is used.
bool RetailMenuModel::read_item(uint32_t address, uint32_t slot, MenuItem* out, uint8_t* bytes_out) {
  uint8_t own[kItemBytes];
  uint8_t* b = bytes_out ? bytes_out : own;
  if (!reader_.bytes(address, b, kItemBytes)) return false;
  out->address = address;
  out->slot = slot;
  out->item_class = classify_item(get32(b, 0), reader_.image_base);
  out->flags = b[0x54];
  if (!reader_.pool2_string(get32(b, 0x08), &out->name) || !reader_.pool2_string(get32(b, 0x24), &out->use) ||
      !reader_.pool2_string(get32(b, 0x28), &out->left) || !reader_.pool2_string(get32(b, 0x2C), &out->right) ||
      !read_label(address, b, out))
    return false;
  const int32_t x = get16s(b, 0x70), y = get16s(b, 0x72), w = get16s(b, 0x74), h = get16s(b, 0x76),
                extent = get16s(b, 0x7A);
  // Vertical values grow upwards: y 50, extent 20 and h 20 give top 60 and bottom 39.
  // Horizontally, x 10 and w 100 give 10 to 109.
  out->rect.left = x;
  out->rect.right = x + w - 1;
  out->rect.top = y + extent / 2;
  out->rect.bottom = out->rect.top - h - 1;
  out->navigable = (out->flags & kItemEnabled) && !(out->flags & (kItemHidden | kItemSkipped));
  if (out->item_class == 7) {
    uint32_t bits = get32(b, 0x40);
    // An exponent of all ones means infinity or NaN; such a value is not stored, and fill keeps
    // its default.
    if ((bits & 0x7F800000u) != 0x7F800000u) {
      float f;
      memcpy(&f, &bits, 4);
      out->fill = f;
    }
  }
  if (out->item_class == 15) {
    uint8_t masks = 0;  // past the 184 bytes read above
    if (!reader_.u8(address + 0xBC, &masks)) return false;
    out->masks_locked = masks & 1;
  }
  if (has_list_box(out->item_class)) {
    // The state must exist before read_list_box, which dereferences it without a check.
    out->list_box = ListBoxState{};
    if (!read_list_box(address, b, out)) return false;
  }
  return true;
}

// For class 2 and classes 7 to 16, number 0 means a pooled string and 1 to 19 a shared label slot.
// Class 3 takes the text pointer at 0xB0 or, when that is null, the one at 0xAC. The other classes
// succeed with an empty label.
bool RetailMenuModel::read_label(uint32_t, const uint8_t* b, MenuItem* item) {
  item->label.clear();
  const ItemClass c = item->item_class;
  if (c == 2 || (c >= 7 && c <= 16)) {
    const uint32_t n = get32(b, 0xA0);
    if (n == 0) return reader_.pool2_string(get32(b, 0x9C), &item->label);
    const uint32_t mask_address = reader_.image_base + kLabelMask;
    if (n >= kLabelSlotCount) return reader_.fail(mask_address);
    uint32_t mask = 0;
    if (!reader_.u32(mask_address, &mask)) return false;
    // Slot 5 is in use when bit 5 is set, and its text starts 160 bytes into the slots. A clear
    // bit means an empty label, not a failure.
    if (!((mask >> n) & 1)) return true;
    std::string raw;
    if (!reader_.c_string(reader_.image_base + kLabelSlots + 32 * n, 32, &raw)) return false;
    item->label = vd::native::latin1_to_utf8(raw);
    return true;
  }
  if (c == 3) {
    uint32_t text = get32(b, 0xB0);
    if (text == 0) text = get32(b, 0xAC);
    if (text == 0) return true;
    std::string raw;
    if (!reader_.c_string(text, 4096, &raw)) return false;
    item->label = vd::native::latin1_to_utf8(raw);
  }
  return true;
}

bool RetailMenuModel::read_list_box(uint32_t address, const uint8_t*, MenuItem* item) {
  // Read again from the start because the list fields lie past the 184 bytes the caller copied.
  uint8_t b[kListBoxBytes];
  if (!reader_.bytes(address, b, kListBoxBytes)) return false;
  ListBoxState& box = *item->list_box;
  box.top = get16s(b, 0xD8);
  box.selected = get16s(b, 0xAC);
  box.visible_rows = b[0xDB];
  box.row_height = get32(b, 0xE0);
  const int32_t x = get16s(b, 0x70), y = get16s(b, 0x72), w = get16s(b, 0x74), h = get16s(b, 0x76);
  box.rect = {x, y - h - 1, x + w - 1, y};
  const uint32_t list = get32(b, 0xBC);
  if (list == 0) return true;
  uint32_t count = 0;
  if (!reader_.u32(list + 0x84, &count)) return false;
  // The one-byte ids fill the list up to the count field at 0x84, which is 132, so a larger count
  // cannot be genuine and would overrun ids.
  if (count > kEntryLimit) return reader_.fail(list + 0x84);
  if (count == 0) return true;
  uint8_t ids[kEntryLimit];
  if (!reader_.bytes(list, ids, count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    char text[kEntryTextBytes];
    if (!reader_.bytes(reader_.image_base + kEntryTexts + kEntryTextStride * ids[i], text, kEntryTextBytes))
      return false;
    const size_t length = strnlen(text, kEntryTextBytes);
    std::string first;
    std::vector<std::string> columns;
    std::string* into = &first;
    for (size_t k = 0; k < length; ++k) {
      // Text before the first tab is the entry and the rest are its columns: "Sword", tab, "3",
      // tab, "10" gives "Sword" with "3" and "10". The pointer is renewed after emplace_back,
      // which may move the strings.
      if (text[k] == '\t') {
        columns.emplace_back();
        into = &columns.back();
        continue;
      }
      into->push_back(text[k]);
    }
    // Cut before the conversion, while a character is still one byte, so no UTF-8 sequence is
    // split.
    if (first.size() > 63) first.resize(63);
    box.entries.push_back(vd::native::latin1_to_utf8(first));
    for (std::string& column : columns) column = vd::native::latin1_to_utf8(column);
    box.values.push_back(std::move(columns));
  }
  return true;
}

// An unknown name succeeds with 0; false is kept for a failed guest read.
bool RetailMenuModel::registry_getter(const std::string& name, uint32_t* out) {
  *out = 0;
  const uint32_t image = reader_.image_base;
  std::string fresh;
  for (uint32_t k = 0; k < kRegistryCount; ++k) {
    // While the rows are paired the names read so far are kept, so that the registry is
    // read once per menu read; the look-up still stops at the first match.
    const std::string* entry = &fresh;
    if (pairing_ && k < registry_names_.size()) {
      entry = &registry_names_[k];
    } else {
      uint32_t id = 0;
      if (!reader_.u32(image + kRegistryNames + 16 * k, &id) || !reader_.pool0_string(id, &fresh)) return false;
      // The loop runs up from 0, so the name appended here lands at index k. After a first match
      // at 12, thirteen names are kept and the next look-up reads guest memory from 13 on.
      if (pairing_) {
        registry_names_.push_back(fresh);
        entry = &registry_names_.back();
      }
    }
    if (*entry == name) return reader_.u32(image + kRegistryAddresses + 8 * k, out);
  }
  return true;
}

// Follows links past items that cannot be focused: from 0 over a hidden 1 to 2 gives 2. A chain
// that ends gives -1; one that returns to its origin or gets stuck gives the origin, which
// order_rows has already marked and so stops on.
int32_t RetailMenuModel::step(const MenuSnapshot& snapshot, int32_t from, int direction) const {
  const int32_t count = int32_t(snapshot.items.size());
  if (from < 0 || from >= count) return -1;
  std::vector<bool> passed(size_t(count), false);
  int32_t at = link_of(snapshot.items[size_t(from)], direction);
  for (int walked = 0;; ++walked) {
    if (at < 0 || at == from) return at;
    if (at >= count) return -1;
    if (snapshot.items[size_t(at)].navigable) return at;
    // Catches a loop of skipped items that does not include the origin, which the test above would
    // miss.
    if (passed[size_t(at)] || walked >= kStepLimit) return from;
    passed[size_t(at)] = true;
    at = link_of(snapshot.items[size_t(at)], direction);
  }
}

void RetailMenuModel::order_rows(MenuSnapshot* s) const {
  s->rows.clear();
  int32_t start = -1;
  // A navigable item flagged as first row wins; failing that, the first navigable slot is used.
  for (size_t i = 0; i < s->items.size() && start < 0; ++i)
    if (s->items[i].navigable && (s->items[i].flags & kItemFirstRow)) start = int32_t(i);
  for (size_t i = 0; i < s->items.size() && start < 0; ++i)
    if (s->items[i].navigable) start = int32_t(i);
  if (start < 0) return;
  std::vector<bool> marked(s->items.size(), false);
  marked[size_t(start)] = true;
  int32_t top = start;
  for (;;) {
    int32_t up = step(*s, top, kUp);
    if (up < 0 || marked[size_t(up)]) break;
    marked[size_t(up)] = true;
    top = up;
  }
  // If going up from the top leads back to the start, the column is a ring and the start comes
  // first. A ring A, B, C started at B climbs to A, then C, and yields B, C, A. Without the ring
  // it climbs to A and yields A, B, C.
  int32_t at = step(*s, top, kUp) == start ? start : top;
  std::fill(marked.begin(), marked.end(), false);
  for (;;) {
    s->rows.push_back(at);
    marked[size_t(at)] = true;
    int32_t down = step(*s, at, kDown);
    if (down < 0 || marked[size_t(down)]) break;
    at = down;
  }
}

bool RetailMenuModel::pair_values(MenuSnapshot* s, const std::vector<uint32_t>& getters) {
  registry_names_.clear();
  pairing_ = true;
  // The work is a separate method so that its early returns still pass through the clean-up here.
  const bool ok = pair_rows(s, getters);
  pairing_ = false;
  registry_names_.clear();
  return ok;
}

bool RetailMenuModel::pair_rows(MenuSnapshot* s, const std::vector<uint32_t>& getters) {
  for (int32_t row : s->rows) {
    MenuItem& item = s->items[size_t(row)];
    // The last word of the text names the getter, trailing spaces ignored: "set volume  " has end
    // 9 and space 3, which gives the six characters "volume".
    const std::string& text = !item.use.empty() ? item.use : !item.left.empty() ? item.left : item.right;
    size_t end = text.find_last_not_of(' ');
    if (end == std::string::npos) continue;
    size_t space = text.rfind(' ', end);
    std::string word = text.substr(space == std::string::npos ? 0 : space + 1,
                                   end + 1 - (space == std::string::npos ? 0 : space + 1));
    uint32_t getter = 0;
    if (!registry_getter(word, &getter)) return false;
    // Without this test, an unknown name would match an item whose getter field is zero.
    if (getter == 0) continue;
    for (size_t i = 0; i < s->items.size() && i < getters.size(); ++i)
      if (int32_t(i) != row && getters[i] == getter) {
        item.value_item = int32_t(i);
        break;
      }
  }
  return true;
}

bool RetailMenuModel::attach_heroes(MenuSnapshot* s) {
  bool wanted = false;
  for (const MenuItem& item : s->items) wanted |= item.item_class == 14 || item.item_class == 15;
  // The hero table is read just for menus with class 14 or 15 items, so a bad table cannot fail
  // the others.
  if (!wanted) return true;
  std::vector<vd::native::HeroRecord> heroes;
  vd::native::RetailHeroTable table(reader_);
  if (!table.read(&heroes)) return false;
  for (MenuItem& item : s->items) {
    if (item.item_class == 15) {
      if (const vd::native::HeroRecord* h = vd::native::find_hero(heroes, item.label)) item.hero = *h;
    } else if (item.item_class == 14 && item.list_box) {
      item.heroes.clear();
      for (const std::string& entry : item.list_box->entries) {
        const vd::native::HeroRecord* h = vd::native::find_hero(heroes, entry);
        // Unmatched entries still add an empty element, which keeps heroes aligned with the list
        // box entries.
        item.heroes.push_back(h ? std::optional<vd::native::HeroRecord>(*h) : std::nullopt);
      }
    }
  }
  return true;
}

ReadStatus read_live_menu(MenuSnapshot* out, uint32_t* failing_address) {
  *failing_address = 0;
  const uint32_t image = x86_module_base("Vordo.exe");
  // A Vordo.exe whose image ends before the game's menu and popup managers is no game (a
  // test program): there is no menu, as without the game.
  const X86Module* exe = image ? x86_module_for(image) : nullptr;
  // The image must reach past the higher of the two manager pointers, here 0x4B13EC + 4 =
  // 0x4B13F0.
  const uint32_t reaches = (kMenuManager > kPopupManager ? kMenuManager : kPopupManager) + 4;
  if (image == 0 || (exe && exe->image_size < reaches)) {
    *out = MenuSnapshot{};
    return kReadNoManager;
  }
  vd::native::LiveGuestMemory view;
  RetailMenuModel model(view, image);
  ReadStatus status = model.read(out);
  *failing_address = model.failed_at();
  return status;
}

}  // namespace vd::menu
