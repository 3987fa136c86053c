// The game's menu that is up, read into a plain host record: the menu object and its up to
// 175 items with their texts, rectangles, flags, list boxes and neighbour links; menu and
// item classes recognised by their virtual tables; the navigable items in the order the
// game's up/down navigation visits them; each row paired with the item that shows its value;
// hero records attached to the hero-list and hero-summary items.
//
// Only reads guest memory, through a GuestImageReader, and answers a read status instead of
// a partial picture. Keeps nothing between reads. Guest thread, guest lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "game/guest_readers.h"

namespace vd::menu {

// The class of a guest menu item; 0 is an item of no known class.
using ItemClass = uint8_t;

struct ItemClassEntry {
  uint32_t vtable;  // linked address in Vordo.exe
  ItemClass item_class;
};
extern const ItemClassEntry kItemClasses[16];

struct MenuClassEntry {
  uint32_t vtable;  // linked address in Vordo.exe
  const char* name;
};
extern const MenuClassEntry kMenuClasses[30];

// "CMenuItem" .. "CMenuItemSkills" for 1-16, "unknown" otherwise.
const char* item_class_name(ItemClass c);
// The item class of a virtual table, comparing at image_base + (linked - 0x400000).
ItemClass classify_item(uint32_t vtable, uint32_t image_base);
// The menu class name of a virtual table, "unknown" when none.
const char* classify_menu(uint32_t vtable, uint32_t image_base);

using ReadStatus = uint8_t;
inline constexpr ReadStatus kReadOk = 0, kReadNoManager = 1, kReadNoMenu = 2, kReadUnreadable = 3;
const char* read_status_name(ReadStatus status);

inline constexpr uint8_t kItemFirstRow = 0x02, kItemHidden = 0x04, kItemEnabled = 0x08, kItemSkipped = 0x10,
                         kItemNeverFocused = 0x20;
inline constexpr uint32_t kMenuSlots = 175;

// Left, bottom, right, top in the scene plane (y grows upwards).
struct SceneRect {
  int32_t left = 0, bottom = 0, right = 0, top = 0;
};

struct ListBoxState {
  std::vector<std::string> entries;              // first column
  std::vector<std::vector<std::string>> values;  // further columns
  int32_t top = 0;
  int32_t selected = -1;
  int32_t visible_rows = 0;
  uint32_t row_height = 0;
  SceneRect rect;
};

struct MenuItem {
  uint32_t address = 0;
  uint32_t slot = 0;
  ItemClass item_class = 0;
  std::string name, label, use, left, right;
  SceneRect rect;
  uint8_t flags = 0;
  bool focused = false;
  bool navigable = false;
  std::optional<float> fill;
  std::optional<ListBoxState> list_box;
  std::optional<vd::native::HeroRecord> hero;
  bool masks_locked = false;
  std::vector<std::optional<vd::native::HeroRecord>> heroes;
  int32_t value_item = -1;
  int32_t link_left = -1, link_right = -1, link_up = -1, link_down = -1;
};

struct MenuSnapshot {
  uint32_t address = 0;
  std::string name;
  std::string class_name;
  std::string desctext[5];
  std::vector<MenuItem> items;  // slot order
  std::vector<int32_t> rows;    // navigation order, indexes into items
  int32_t focus = -1;
  bool popup = false;
  std::optional<uint32_t> mode;
  std::optional<int32_t> assigning_skill;
};

// Directions of step().
inline constexpr int kLeft = 0, kRight = 1, kUp = 2, kDown = 3;

class RetailMenuModel {
 public:
  RetailMenuModel(const vd::native::GuestMemoryView& view, uint32_t image_base) : reader_(view, image_base) {}

  ReadStatus read(MenuSnapshot* out);
  ReadStatus read_menu(uint32_t menu, MenuSnapshot* out);
  bool read_popup(bool* out);

  // One item; its first 184 bytes also go to bytes_out when given.
  bool read_item(uint32_t address, uint32_t slot, MenuItem* out, uint8_t* bytes_out = nullptr);
  bool read_list_box(uint32_t address, const uint8_t* item_bytes, MenuItem* item);
  bool read_label(uint32_t address, const uint8_t* item_bytes, MenuItem* item);
  // The address of the registered function of that name, 0 when none; false on a failed read.
  bool registry_getter(const std::string& name, uint32_t* out);
  int32_t step(const MenuSnapshot& snapshot, int32_t from, int direction) const;
  void order_rows(MenuSnapshot* snapshot) const;
  bool pair_values(MenuSnapshot* snapshot, const std::vector<uint32_t>& getters);
  bool attach_heroes(MenuSnapshot* snapshot);

  uint32_t failed_at() const { return reader_.failed_at; }
  vd::native::GuestImageReader& reader() { return reader_; }

 private:
  bool pair_rows(MenuSnapshot* snapshot, const std::vector<uint32_t>& getters);

  vd::native::GuestImageReader reader_;
  // The registered functions' names read so far while pair_values runs (nothing is kept
  // between reads).
  std::vector<std::string> registry_names_;
  bool pairing_ = false;
};

// The live menu; the failing address is the reader's failed_at after the read. Without a
// mapped Vordo.exe, or with one whose image ends before the game's menu managers: a default
// snapshot and status 1.
ReadStatus read_live_menu(MenuSnapshot* out, uint32_t* failing_address);

}  // namespace vd::menu
