// JSON views of what the game shows, for the console routes /menu, /entities and /party
// (net/control_routes.h): the request records their guest-thread readers fill inside one
// control pump pass, the readers, the documents and their writers.
//
// Documents are compact, keep a fixed key order, write integers in decimal, positions and
// layout values as "%.1f" and fills as "%.3f", absent values and floats that are not finite
// as null, strings through json_string_format (bytes that are no UTF-8 read as the game's
// Latin-1), and end with one line feed. The readers only read guest memory (guest thread,
// guest lock held).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "game/guest_readers.h"
#include "game/menu_model.h"
#include "touch/touch_menu.h"

namespace vd::control {

struct MenuRequest {
  bool items = false;  // every item was asked for
  vd::menu::ReadStatus status = vd::menu::kReadOk;
  uint32_t failed_address = 0;
  std::string body;
};

struct EntitiesRequest {
  std::string match;  // lowercased; empty lists every entity
  std::string body;
};

struct PartyRequest {
  std::string body;
};

// The guest-thread readers handed to control_command_guest_read; each takes its request.
void read_menu_body(void* request);   // MenuRequest
void read_entities(void* request);    // EntitiesRequest
void read_party(void* request);       // PartyRequest

// The /menu document of a snapshot, to its closing brace and line feed.
std::string menu_json(const vd::menu::MenuSnapshot& snapshot, bool all_items);
// The touch menu object.
std::string touch_menu_json(const vd::input::TouchMenuState& state);
// The /menu reply once the reader ran: 500 naming the unreadable address, else 200 with the
// reader's document and the touch menu object.
void menu_answer(int sock, const MenuRequest& request, const vd::input::TouchMenuState& touch_menu);

// Writers. Members are appended each followed by a comma; close() drops the comma before a
// closing bracket or brace.
std::string json_text(const std::string& text);
void put_string(std::string& text, const std::string& value);
void put_int(std::string& text, const char* key, int64_t value);
void put_fill(std::string& text, std::optional<float> fill);
void put_strings(std::string& text, const char* key, const std::vector<std::string>& values);
void put_hero(std::string& text, const vd::native::HeroRecord& hero);

// Offsets from the image base of Vordo.exe that the party reader uses.
inline constexpr uint32_t kMoneyPointer = 0x32A514, kMoneyValue = 0x2590;
inline constexpr uint32_t kPartyCount = 0x3298DC, kPartyHandles = 0x3298C8, kPartyPlaces = 5;
inline constexpr uint32_t kHeroHealth = 0x27C, kHeroMaxHealth = 0x284, kHeroEnergy = 0x288, kHeroMaxEnergy = 0x314;
inline constexpr uint32_t kConversationPointer = 0x317AAC, kConversationFlags = 0x21B24;

// The party document over any guest memory and image base (0: no game, nothing read there).
std::string party_json(const vd::native::GuestMemoryView& view, uint32_t image_base);
// The entities document over any guest memory.
std::string entities_json(const vd::native::GuestMemoryView& view, const vd::native::EntityTables& tables,
                          const std::string& match);

}  // namespace vd::control
