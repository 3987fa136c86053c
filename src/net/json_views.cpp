// The /menu, /entities and /party routes, their guest-thread readers and their documents.
#include "net/json_views.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "game/extraction_revive.h"
#include "guest/modules.h"
#include "net/control.h"
#include "net/control_routes.h"
#include "net/input_routes.h"
#include "tarsel/json_string.h"
#include "touch/revive_prompt.h"
#include "touch/touch_runtime.h"

namespace vd::control {
namespace {

using vd::menu::MenuItem;
using vd::menu::MenuSnapshot;

// The writers share a convention: a member brings its own trailing comma, and `close` later
// replaces the last one, so no writer has to know whether it is last. put_strings and put_hero
// leave the comma to their caller. The name is not escaped, so pass plain literals.
void key(std::string& text, const char* name) {
  text += '"';
  text += name;
  text += "\":";
}

// Flag tests such as `item.flags & mask` can be passed as they are: the conversion to bool turns
// any nonzero result into true.
void put_bool(std::string& text, const char* name, bool value) {
  key(text, name);
  text += value ? "true," : "false,";
}

// Unlike the name, the value may hold quotes, control characters or Latin-1 bytes, since
// put_string escapes and converts it.
void put_member(std::string& text, const char* name, const std::string& value) {
  key(text, name);
  put_string(text, value);
  text += ',';
}

// A float in the given format, null when it is not finite.
void put_float(std::string& text, const char* name, double value, const char* format = "%.1f") {
  key(text, name);
  // JSON has no notation for NaN or infinity, and a single one would make the whole document
  // unparseable.
  if (std::isfinite(value)) {
    // Enough for any float at the one or three decimals used here: the largest has 39 digits
    // before the point.
    char number[64];
    snprintf(number, sizeof number, format, value);
    text += number;
  } else {
    text += "null";
  }
  text += ',';
}

// Ends an object or array: the comma after its last member becomes the closing character.
void close(std::string& text, char closing) {
  // An empty container has no comma to drop, so "[" simply becomes "[]". Only the last byte is
  // looked at, so nothing may be appended between the last member and this call.
  if (!text.empty() && text.back() == ',') text.pop_back();
  text += closing;
}

// An array member of objects, each written between its braces by `members`; a comma follows.
template <typename Items, typename Members>
void put_objects(std::string& text, const char* name, const Items& items, Members members) {
  // `members` gets the item alone and has to append to this same `text` through its capture; its
  // output lands between the braces written here.
  key(text, name);
  text += '[';
  for (const auto& item : items) {
    text += '{';
    members(item);
    close(text, '}');
    text += ',';
  }
  close(text, ']');
  text += ',';
}

void put_rect(std::string& text, const vd::menu::SceneRect& r) {
  // The stored order is left, bottom, right, top: "top" carries the lower edge of the y-up
  // scene plane and "bottom" its upper edge.
  key(text, "rect");
  // A stored left 10, bottom 20, right 110, top 60 comes out as "left":10, "top":20, "right":110,
  // "bottom":60.
  text += '{';
  put_int(text, "left", r.left);
  put_int(text, "top", r.bottom);
  put_int(text, "right", r.right);
  put_int(text, "bottom", r.top);
  close(text, '}');
  text += ',';
}

// The members that "texts" and "items" entries have in common. The caller opens and closes the
// object around them.
void put_item_head(std::string& text, const MenuItem& item) {
  put_int(text, "slot", item.slot);
  put_member(text, "name", item.name);
  put_member(text, "class", vd::menu::item_class_name(item.item_class));
  put_member(text, "label", item.label);
  put_rect(text, item.rect);
}

// A negative or too large index gives null, which covers both an item without a value item and a
// row that points outside the list. The pointer leads into s.items, so it must not outlive the
// snapshot.
const MenuItem* item_at(const MenuSnapshot& s, int32_t index) {
  return index >= 0 && size_t(index) < s.items.size() ? &s.items[size_t(index)] : nullptr;
}

void put_list_box(std::string& text, const vd::menu::ListBoxState& box) {
  key(text, "list_box");
  text += '{';
  put_int(text, "top", box.top);
  put_int(text, "selected", box.selected);
  put_int(text, "visible_rows", box.visible_rows);
  put_int(text, "row_height", box.row_height);
  put_strings(text, "entries", box.entries);
  text += ',';
  // One text per entry, so "values" lines up with "entries" by index; an entry without columns
  // gets "". The columns "10" and "gold" become "10 gold".
  std::vector<std::string> values;
  for (size_t k = 0; k < box.entries.size(); ++k) {
    std::string joined;
    if (k < box.values.size())
      for (const std::string& column : box.values[k]) {
        if (!joined.empty()) joined += ' ';
        joined += column;
      }
    values.push_back(joined);
  }
  put_strings(text, "values", values);
  // A bare brace is enough, because put_strings leaves no comma to remove.
  text += '}';
  text += ',';
}

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool valid_utf8(const std::string& text) {
  // Read as unsigned: as a signed char a byte from 0x80 up would be negative, and the comparisons
  // and shifts below would go wrong.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    // The high bits of the first byte give the length of the sequence. 0 marks a byte that cannot
    // start one, such as a stray 0x80 or 0xF8.
    size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // Tested before the following bytes are read, so a sequence cut off by the end of the text is
    // refused without reading past it.
    if (length == 0 || size_t(end - p) < length) return false;
    // The mask keeps the payload bits of the first byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and
    // 4. For E2 82 AC the code goes 0x2, 0x82, 0x20AC.
    uint32_t code = length == 1 ? c : c & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[k] & 0x3F);
    }
    // The smallest code that needs each length, indexed by length. C0 80 decodes to 0, which is
    // below 0x80 for two bytes, so it is refused as overlong.
    static constexpr uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    p += length;
  }
  return true;
}

}  // namespace

std::string json_text(const std::string& raw) {
  // The game's own texts are Latin-1 where they are not UTF-8 already; the document stays
  // valid JSON either way.
  const std::string value = valid_utf8(raw) ? raw : vd::native::latin1_to_utf8(raw);
  std::string out(6 * value.size() + 3, '\0');
  // Six bytes per byte of text and the quotes always fit; a text with a NUL ends there.
  json_string_format(out.data(), out.size(), value.c_str());
  // Cuts off the unused zeros, which would otherwise end up inside the document.
  out.resize(strlen(out.c_str()));
  return out;
}

void put_string(std::string& text, const std::string& value) { text += json_text(value); }

void put_int(std::string& text, const char* name, int64_t value) {
  key(text, name);
  text += std::to_string(value);
  text += ',';
}

// null tells a missing fill from one that is 0.000. The key is written either way, so a reader can
// count on it.
void put_fill(std::string& text, std::optional<float> fill) {
  if (fill) {
    put_float(text, "fill", double(*fill), "%.3f");
  } else {
    key(text, "fill");
    text += "null,";
  }
}

void put_strings(std::string& text, const char* name, const std::vector<std::string>& values) {
  key(text, name);
  text += '[';
  for (const std::string& v : values) {
    put_string(text, v);
    text += ',';
  }
  // No comma follows the bracket, unlike after the other array writer, put_objects. A caller that
  // goes on with another member has to add it.
  close(text, ']');
}

// Writes a bare object without key or trailing comma, so it can serve both as the "hero" member
// and as an element of "heroes".
void put_hero(std::string& text, const vd::native::HeroRecord& hero) {
  text += '{';
  put_member(text, "name", hero.name);
  put_member(text, "display_name", hero.display_name);
  put_int(text, "level", hero.level);
  put_bool(text, "fallen", hero.fallen);
  put_bool(text, "unlocked", hero.unlocked);
  put_strings(text, "power_slots", std::vector<std::string>(hero.power_slots.begin(), hero.power_slots.end()));
  text += '}';
}

// The result must end in exactly "}" and a newline: menu_answer cuts those two bytes off to append
// the touch menu.
std::string menu_json(const MenuSnapshot& s, bool all_items) {
  std::string text = "{";
  put_bool(text, "active", true);
  put_member(text, "menu", s.name);
  put_member(text, "class", s.class_name);
  char address[16];
  snprintf(address, sizeof address, "0x%08x", unsigned(s.address));
  put_member(text, "address", address);
  put_bool(text, "popup", s.popup);
  // These two members are left out altogether when unset, where other missing values appear as
  // null or an empty string.
  if (s.mode) put_int(text, "mode", *s.mode);
  if (s.assigning_skill) put_int(text, "assigning_skill", *s.assigning_skill);
  put_int(text, "item_count", int64_t(s.items.size()));
  // A position in s.rows, not an item index: rows 4, 7, 9 with the focus on item 7 give 1. It
  // stays -1 when no row has the focus.
  int32_t focused_row = -1;
  for (size_t r = 0; r < s.rows.size(); ++r)
    if (s.rows[r] == s.focus) focused_row = int32_t(r);
  put_int(text, "focused_row", focused_row);
  put_strings(text, "desctext", std::vector<std::string>(std::begin(s.desctext), std::end(s.desctext)));
  text += ',';

  key(text, "rows");
  text += '[';
  // Indexed by item, like s.items. It is filled while the rows are written, so "texts" must come
  // after them to leave out what they already list.
  std::vector<bool> is_row(s.items.size(), false);
  for (int32_t r : s.rows) {
    const MenuItem* item = item_at(s, r);
    // An index outside the item list is dropped here, before it is used to write into is_row.
    if (!item) continue;
    is_row[size_t(r)] = true;
    // The value of a row is the label of a second item, found by index. Without one, "value" is
    // null and "value_item" is an empty string.
    const MenuItem* value = item_at(s, item->value_item);
    text += '{';
    put_int(text, "slot", item->slot);
    put_member(text, "name", item->name);
    put_member(text, "class", vd::menu::item_class_name(item->item_class));
    put_member(text, "label", item->label);
    key(text, "value");
    if (value) {
      put_string(text, value->label);
      text += ',';
    } else {
      text += "null,";
    }
    put_member(text, "value_item", value ? value->name : std::string());
    // When there is a value item its fill is used even if unset; the row's own fill counts only
    // when there is none.
    put_fill(text, value ? value->fill : item->fill);
    put_rect(text, item->rect);
    put_bool(text, "enabled", item->flags & vd::menu::kItemEnabled);
    put_bool(text, "hidden", item->flags & vd::menu::kItemHidden);
    put_bool(text, "never_focus", item->flags & vd::menu::kItemNeverFocused);
    put_bool(text, "focused", item->focused);
    put_bool(text, "has_use", !item->use.empty());
    put_bool(text, "has_left_right", !item->left.empty() || !item->right.empty());
    put_member(text, "use", item->use);
    put_member(text, "left", item->left);
    put_member(text, "right", item->right);
    close(text, '}');
    text += ',';
  }
  close(text, ']');
  text += ',';

  key(text, "texts");
  text += '[';
  for (size_t k = 0; k < s.items.size(); ++k) {
    const MenuItem& item = s.items[k];
    // Hidden items are skipped here, while a hidden row stays in "rows" and is marked by its
    // "hidden" member.
    if (is_row[k] || (item.flags & vd::menu::kItemHidden) || item.label.empty()) continue;
    text += '{';
    put_item_head(text, item);
    put_bool(text, "enabled", item.flags & vd::menu::kItemEnabled);
    close(text, '}');
    text += ',';
  }
  close(text, ']');
  text += ',';

  if (all_items) {
    put_objects(text, "items", s.items, [&](const MenuItem& item) {
      put_item_head(text, item);
      put_int(text, "flags", item.flags);
      put_bool(text, "focused", item.focused);
      put_bool(text, "navigable", item.navigable);
      put_fill(text, item.fill);
      put_member(text, "use", item.use);
      put_member(text, "left", item.left);
      put_member(text, "right", item.right);
      put_int(text, "link_up", item.link_up);
      put_int(text, "link_down", item.link_down);
      put_int(text, "link_left", item.link_left);
      put_int(text, "link_right", item.link_right);
      if (item.list_box) put_list_box(text, *item.list_box);
      // Written for this one class, so a missing "masks_locked" means that it does not apply, not
      // that it is false.
      if (strcmp(vd::menu::item_class_name(item.item_class), "CMenuItemCharSummary") == 0)
        put_bool(text, "masks_locked", item.masks_locked);
      if (item.hero) {
        key(text, "hero");
        put_hero(text, *item.hero);
        text += ',';
      }
      if (!item.heroes.empty()) {
        key(text, "heroes");
        text += '[';
        for (const auto& hero : item.heroes) {
          if (hero) {
            put_hero(text, *hero);
          } else {
            // An empty place is kept as null, so the heroes after it keep their index.
            text += "null";
          }
          text += ',';
        }
        close(text, ']');
        text += ',';
      }
    });
  }
  close(text, '}');
  text += '\n';
  return text;
}

// Ends without a newline, because menu_answer sets the result inside another object. With the menu
// not visible the whole text is {"visible":false}.
std::string touch_menu_json(const vd::input::TouchMenuState& state) {
  std::string text = "{";
  put_bool(text, "visible", state.visible);
  if (state.visible) {
    const vd::input::TouchMenuView& view = state.view;
    const vd::input::TouchMenuLayout& layout = state.layout;
    put_member(text, "menu", view.menu);
    put_member(text, "title", view.title);
    put_int(text, "focused_row", view.focused_row);
    put_float(text, "viewport_width", state.viewport.width);
    put_float(text, "viewport_height", state.viewport.height);
    put_float(text, "scroll", layout.scroll);
    key(text, "list");
    text += '{';
    put_float(text, "top", layout.list_rect.top);
    put_float(text, "bottom", layout.list_rect.bottom);
    close(text, '}');
    text += ',';

    put_objects(text, "rows", view.rows, [&](const vd::input::TouchMenuRow& row) {
      put_member(text, "label", row.label);
      put_member(text, "value", row.value);
      put_fill(text, row.fill);
      put_bool(text, "focused", row.focused);
      put_bool(text, "clicks", row.clicks);
      put_bool(text, "steps", row.steps);
    });

    put_objects(text, "tabs", view.tabs, [&](const vd::input::TouchMenuTab& tab) {
      put_member(text, "label", tab.label);
      put_bool(text, "lit", tab.lit);
    });

    put_objects(text, "facts", view.facts, [&](const vd::input::TouchMenuFact& fact) {
      put_member(text, "label", fact.label);
      put_member(text, "value", fact.value);
      put_bool(text, "warn", fact.warn);
    });

    put_strings(text, "detail", view.detail);
    text += ',';

    put_objects(text, "buttons", layout.buttons, [&](const vd::input::TouchMenuButton& button) {
      put_member(text, "part", std::string(vd::input::touch_menu_part_name(button.part)));
      put_int(text, "index", button.index);
      // A negative index becomes SIZE_MAX, which fails every size test below, so the label falls
      // back to an empty string.
      const size_t index = button.index >= 0 ? size_t(button.index) : SIZE_MAX;
      // The part decides which list the index belongs to: footers, tabs, or the rows for anything
      // else. Only a footer also has a token.
      if (button.part == vd::input::kPartFooter) {
        const bool known = index < view.footers.size();
        put_member(text, "label", known ? view.footers[index].label : std::string());
        put_member(text, "token", known ? view.footers[index].token : std::string());
      } else if (button.part == vd::input::kPartTab) {
        put_member(text, "label", index < view.tabs.size() ? view.tabs[index].label : std::string());
      } else {
        put_member(text, "label", index < view.rows.size() ? view.rows[index].label : std::string());
      }
      put_float(text, "left", button.rect.left);
      put_float(text, "top", button.rect.top);
      // The layout stores edges, the document gives sizes: left 40 and right 200 make a width of
      // 160.0.
      put_float(text, "width", double(button.rect.right) - double(button.rect.left));
      put_float(text, "height", double(button.rect.bottom) - double(button.rect.top));
    });
  }
  close(text, '}');
  return text;
}

// Work for guest_read. What it takes from the guest is turned into text before it returns, so the
// route afterwards handles only the finished request.
void read_menu_body(void* context) {
  MenuRequest& request = *static_cast<MenuRequest*>(context);
  MenuSnapshot snapshot;
  uint32_t failing = 0;
  request.status = vd::menu::read_live_menu(&snapshot, &failing);
  request.failed_address = failing;
  request.body.clear();
  if (request.status == vd::menu::kReadOk) {
    request.body = menu_json(snapshot, request.items);
  } else if (request.status != vd::menu::kReadUnreadable) {
    request.body = "{";
    put_bool(request.body, "active", false);
    put_bool(request.body, "popup", snapshot.popup);
    put_member(request.body, "reason", vd::menu::read_status_name(request.status));
    close(request.body, '}');
    request.body += '\n';
  }
}

void menu_answer(int sock, const MenuRequest& request, const vd::input::TouchMenuState& touch_menu) {
  // The size test also guards the subtraction below, which would wrap around for a body shorter
  // than two bytes.
  if (request.status == vd::menu::kReadUnreadable || request.body.size() < 2) {
    vd::native::control_reply_text(sock, 500, "Internal Server Error",
                                   "the menu model could not be read: guest address 0x%08x is unreadable\n",
                                   unsigned(request.failed_address));
    return;
  }
  // Takes off the closing brace and newline to add one more member: {"active":false} becomes
  // {"active":false,"touch_menu":{"visible":false}} with the newline put back.
  std::string body = request.body.substr(0, request.body.size() - 2);
  body += ",\"touch_menu\":";
  body += touch_menu_json(touch_menu);
  body += "}\n";
  vd::native::control_reply_json(sock, 200, "OK", body.data(), body.size());
}

// `match` has to be lower-case already, since only the definition is lowered here. An empty match
// lists every entity that all_entities returns.
std::string entities_json(const vd::native::GuestMemoryView& view, const vd::native::EntityTables& tables,
                          const std::string& match) {
  std::string text = "{\"entities\":[";
  for (const vd::native::EntityView& e : vd::native::all_entities(view, tables)) {
    if (!match.empty()) {
      // The lowered copy serves the comparison alone; the document shows the definition as stored.
      // The cast is needed because tolower is undefined for negative char values.
      std::string lowered = e.definition;
      for (char& c : lowered) c = char(std::tolower(static_cast<unsigned char>(c)));
      if (lowered.find(match) == std::string::npos) continue;
    }
    text += '{';
    put_member(text, "definition", e.definition);
    key(text, "handle");
    text += std::to_string(e.handle);
    text += ',';
    put_float(text, "x", e.x);
    put_float(text, "y", e.y);
    put_float(text, "z", e.z);
    close(text, '}');
    text += ',';
  }
  close(text, ']');
  text += "}\n";
  return text;
}

void read_entities(void* context) {
  EntitiesRequest& request = *static_cast<EntitiesRequest*>(context);
  vd::native::LiveGuestMemory view;
  request.body = entities_json(view, vd::native::live_entity_tables(), request.match);
}

// With `image` 0, money is null, "heroes" is empty and "conversation" is false; the pads and the
// revive offer are still written.
std::string party_json(const vd::native::GuestMemoryView& view, uint32_t image) {
  auto u32 = [&view](uint32_t address, uint32_t* out) { return view.read(address, out, 4); };
  std::string text = "{";
  key(text, "money");
  uint32_t money_at = 0;
  int32_t money = 0;
  // Two steps: the image holds a pointer, and the amount lies at a fixed offset from where it
  // points. A null pointer or a failed read gives null, which cannot be mistaken for having no
  // money.
  if (image && u32(image + kMoneyPointer, &money_at) && money_at != 0 && view.read(money_at + kMoneyValue, &money, 4)) {
    text += std::to_string(money);
  } else {
    text += "null";
  }
  text += ',';

  key(text, "heroes");
  text += '[';
  uint32_t count = 0;
  if (image && !u32(image + kPartyCount, &count)) count = 0;
  // Keeps an oversized count from carrying the loop past the last party place.
  if (count > kPartyPlaces) count = kPartyPlaces;
  const vd::native::EntityTables tables = vd::native::live_entity_tables();
  for (uint32_t k = 0; image && k < count; ++k) {
    uint32_t handle = 0;
    // Handles lie four bytes apart, so k = 2 reads 8 bytes past kPartyHandles. Places that cannot
    // be read or resolved are skipped, so an index in "heroes" need not be the party place.
    if (!u32(image + kPartyHandles + 4 * k, &handle)) continue;
    std::optional<vd::native::EntityView> hero = vd::native::entity_by_handle(view, tables, handle);
    if (!hero) continue;
    float health = 0, max_health = 0, energy = 0, max_energy = 0;
    // All four or nothing: a hero with one failed read is left out instead of being shown with
    // zeros.
    if (!view.read(hero->address + kHeroHealth, &health, 4) || !view.read(hero->address + kHeroMaxHealth, &max_health, 4) ||
        !view.read(hero->address + kHeroEnergy, &energy, 4) || !view.read(hero->address + kHeroMaxEnergy, &max_energy, 4))
      continue;
    text += '{';
    put_member(text, "definition", hero->definition);
    key(text, "handle");
    text += std::to_string(hero->handle);
    text += ',';
    put_float(text, "health", health);
    put_float(text, "max_health", max_health);
    put_float(text, "energy", energy);
    put_float(text, "max_energy", max_energy);
    put_float(text, "x", hero->x);
    put_float(text, "y", hero->y);
    close(text, '}');
    text += ',';
  }
  close(text, ']');
  text += ',';

  put_objects(text, "pads", vd::extraction::extraction_pad_positions(view), [&](const vd::extraction::PadPosition& pad) {
    put_float(text, "x", pad.x);
    put_float(text, "y", pad.y);
    put_float(text, "z", pad.z);
  });

  // Taken as one view, so that "offered", "offer" and "notice" describe the same state.
  const vd::input::RevivePromptView revive = vd::input::revive_prompt().view();
  put_bool(text, "offered", revive.offered);
  put_member(text, "offer", revive.text);
  put_member(text, "notice", revive.announcement);

  // Stays false if a read fails. Otherwise it is true when bit 0x02 is set, or when 0x10 is set
  // while 0x08 is clear: flags 0x10 and 0x1A give true, 0x18 gives false.
  bool conversation = false;
  uint32_t manager = 0;
  uint8_t flags = 0;
  if (image && u32(image + kConversationPointer, &manager) && manager != 0 &&
      view.read(manager + kConversationFlags, &flags, 1))
    conversation = (flags & 0x02) || (flags & 0x18) == 0x10;
  put_bool(text, "conversation", conversation);
  close(text, '}');
  text += '\n';
  return text;
}

void read_party(void* context) {
  PartyRequest& request = *static_cast<PartyRequest*>(context);
  vd::native::LiveGuestMemory view;
  request.body = party_json(view, x86_module_base("Vordo.exe"));
}

// The request lives on this stack and the guest's reader fills it through a pointer, so that
// reader must not run once guest_read has returned. The entities and party routes depend on the
// same rule.
void menu_route(int sock, const char* query) {
  MenuRequest request;
  char items[8];
  // Eight bytes suffice: a longer value is cut, but what is left is still too long to equal "all".
  request.items = vd::native::control_query_arg(query, "items", items, sizeof items) && strcmp(items, "all") == 0;
  if (vd::native::control_posts().guest_read(read_menu_body, &request) < 0)
    return vd::native::control_reply_text(sock, 504, "Gateway Timeout",
                                          "the guest did not reach an input poll within 10s, so the menu was not read\n");
  // The touch menu is fetched here, after the guest's read has finished, so the two halves of the
  // answer can come from slightly different moments.
  menu_answer(sock, request, vd::input::touch_menu_state());
}

void entities_route(int sock, const char* query) {
  EntitiesRequest request;
  char match[128];
  if (vd::native::control_query_arg(query, "match", match, sizeof match)) {
    // Lowered in place, because entities_json compares against lower-case text and leaves `match`
    // as it gets it.
    for (char* c = match; *c; ++c) *c = char(std::tolower(static_cast<unsigned char>(*c)));
    request.match = match;
  }
  if (vd::native::control_posts().guest_read(read_entities, &request) < 0)
    return vd::native::control_reply_text(sock, 504, "Gateway Timeout",
                                          "the guest did not reach an input poll within 10s, so no entity was read\n");
  vd::native::control_reply_json(sock, 200, "OK", request.body.data(), request.body.size());
}

void party_route(int sock, const char*) {
  PartyRequest request;
  if (vd::native::control_posts().guest_read(read_party, &request) < 0)
    return vd::native::control_reply_text(sock, 504, "Gateway Timeout",
                                          "the guest did not reach an input poll within 10s, so the party was not read\n");
  vd::native::control_reply_json(sock, 200, "OK", request.body.data(), request.body.size());
}

}  // namespace vd::control
