// A small builder of menu snapshots for the touch menu tests: items with names, labels,
// flags, slots, rectangles, value items, list boxes and heroes; and the 16:9 scene plane
// over a 1920 x 1080 client area.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/menu_model.h"
#include "touch/presentation.h"
#include "touch/touch_menu_view.h"

namespace tmenu {

using vd::menu::MenuItem;
using vd::menu::MenuSnapshot;
using vd::menu::SceneRect;

inline constexpr uint8_t kShown = vd::menu::kItemEnabled;
inline constexpr uint8_t kLit = 0x01;

inline vd::presentation::RetailScenePlane plane() {
  auto p = vd::presentation::RetailScenePlane::from_viewport(16.0f / 9.0f, 1.0f, 1.0f, 1920, 1080);
  EXPECT_TRUE(p.has_value());
  return p.value_or(vd::presentation::RetailScenePlane{});
}

struct Snap {
  MenuSnapshot s;

  explicit Snap(std::string class_name, std::string name = "menu", uint32_t address = 0x1000) {
    s.class_name = std::move(class_name);
    s.name = std::move(name);
    s.address = address;
  }
  // Adds an item (slot = its index unless given) and returns its index.
  int item(std::string name, std::string label, uint8_t flags = kShown, SceneRect rect = {100, 100, 200, 140}) {
    MenuItem it;
    it.slot = static_cast<uint32_t>(s.items.size());
    it.name = std::move(name);
    it.label = std::move(label);
    it.flags = flags;
    it.rect = rect;
    s.items.push_back(std::move(it));
    return static_cast<int>(s.items.size()) - 1;
  }
  // A navigable item that is also a row.
  int row(std::string name, std::string label, uint8_t flags = kShown) {
    int i = item(std::move(name), std::move(label), flags, SceneRect{100, 300 - 30 * int(s.rows.size()), 300,
                                                                      320 - 30 * int(s.rows.size())});
    s.items[i].navigable = true;
    s.rows.push_back(i);
    return i;
  }
  MenuItem& at(int i) { return s.items[i]; }
  int list(std::string name, std::vector<std::string> entries, int selected,
           std::vector<std::vector<std::string>> values = {}) {
    int i = item(std::move(name), "");
    vd::menu::ListBoxState box;
    box.entries = std::move(entries);
    box.values = std::move(values);
    box.selected = selected;
    s.items[i].list_box = std::move(box);
    return i;
  }
  Snap& focus(int i) {
    s.focus = i;
    s.items[i].focused = true;
    return *this;
  }
};

}  // namespace tmenu
