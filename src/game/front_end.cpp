// The front end, net session and campaign snapshot bridges.
#include "game/front_end.h"

#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "game/campaign_snapshot.h"
#include "game/guest_peek.h"
#include "guest/guest_calls.h"
#include "guest/guest_heap.h"
#include "guest/guest_text.h"
#include "guest/modules.h"
#include "guest/win_entry.h"

namespace vd::retail {

using vd::guest::GuestCall;
using vd::guest::GuestText;

namespace {

// Offsets from the image base of Vordo.exe.
constexpr uint32_t kFrontEndObject = 0x1D8920;
// Slots in this file are byte offsets, already multiplied by 4 (132 * 4 = 0x210), and method()
// adds them unchanged.
constexpr uint32_t kActiveMenuSlot = 0x210;  // slot 132
constexpr uint32_t kCommandConsole = 0x15C890;
constexpr uint32_t kQueueCommandSlot = 0x1C;  // slot 7
constexpr uint32_t kFindItem = 0x1ADC10;
constexpr uint32_t kFocusSlot = 0x04;  // slot 1
constexpr uint32_t kPopupManager = 0x1EB300;
constexpr uint32_t kChooseOptionSlot = 0x34;  // slot 13
constexpr uint32_t kOnlineObject = 0x2097B0;
constexpr uint32_t kLocalPlayer = 0x2111F0;
constexpr uint32_t kLocalPlayerThis = 0x653058;
constexpr uint32_t kResetHostInfo = 0x2156D0;
constexpr uint32_t kHostInfoThis = 0x6533FC;
constexpr uint32_t kPlayerList = 0x6532C4;
constexpr uint32_t kPlayerCount = 0x6532D0;
constexpr uint32_t kGameMode = 0x653437;
constexpr uint32_t kGameStarted = 0x6534A4;
// Relative to the online object, not to the image base.
constexpr uint32_t kListedGames = 0x2208;
// Both the listed games and the players are linked nodes of this shape: the next node at +8, the
// entry itself at +16.
constexpr uint32_t kNodeNext = 8, kNodeEntry = 16;
// A flags byte of 0x06 has bit 2 (value 4) set and counts as ready; 0x03 does not.
constexpr uint32_t kPlayerFlags = 0x1C, kReadyBit = 1u << 2;
constexpr uint32_t kJoinable = 0x11;
constexpr uint32_t kListLimit = 4096;  // a list longer than this is taken as damaged

uint32_t image_base() { return x86_module_base("Vordo.exe"); }

// Address 0 is refused before any read and leaves *out untouched, so callers initialise their
// variables first.
bool read32(uint32_t address, uint32_t* out) { return address && guest_memory_try_read(address, out, 4) == 1; }
bool read8(uint32_t address, uint8_t* out) { return address && guest_memory_try_read(address, out, 1) == 1; }
using vd::game::peek::word;
// The virtual function at a byte offset of an object's table, 0 when there is none.
uint32_t method(uint32_t object, uint32_t slot) {
  uint32_t vtable = word(object);
  return vtable ? word(vtable + slot) : 0;
}
uint32_t call0(const X86pCpu* cpu, uint32_t target) { return GuestCall::cdecl_call(cpu, target, 0, nullptr); }

}  // namespace

// Two steps: a routine returns the front end object, then a method from its table returns the
// menu. A zero at any step ends the chain with 0.
uint32_t FrontEnd::active_menu_object(const X86pCpu* cpu) {
  const uint32_t image = image_base();
  if (!image) return 0;
  uint32_t front = call0(cpu, image + kFrontEndObject);
  if (!front) return 0;
  uint32_t slot = method(front, kActiveMenuSlot);
  return slot ? GuestCall::thiscall(cpu, slot, front, {}) : 0;
}

std::string FrontEnd::active_menu(const X86pCpu* cpu) {
  uint32_t menu = active_menu_object(cpu);
  if (!menu) return {};
  // One byte more than the loop can fill, and zeroed, so a name of all 64 characters is still
  // terminated.
  char name[65] = {};
  for (uint32_t i = 0; i < 64; ++i) {
    uint8_t c = 0;
    // Read byte by byte, so an unreadable byte ends the name and keeps what came before it.
    if (!read8(menu + 0x0C + i, &c) || c == 0) break;
    name[i] = char(c);
  }
  return name;
}

bool FrontEnd::queue_command(const X86pCpu* cpu, const std::string& text) {
  const uint32_t image = image_base();
  if (!image) return false;
  // Owns the guest copy of the text, so each return below releases it.
  GuestText command(text);
  if (!command) return false;
  uint32_t console = call0(cpu, image + kCommandConsole);
  if (!console) return false;
  uint32_t slot = method(console, kQueueCommandSlot);
  if (!slot) return false;
  // The console's answer is the low byte of the result; the upper bits are masked off so they
  // cannot turn a refusal into true.
  return (GuestCall::call1(cpu, slot, console, command.get()) & 0xFF) != 0;
}

// Looks the item up by name in the active menu, then hands the item to the menu's focus method.
// True means that call was made; the method's own answer is not looked at.
bool FrontEnd::focus(const X86pCpu* cpu, const std::string& item_name) {
  const uint32_t image = image_base();
  if (!image) return false;
  uint32_t menu = active_menu_object(cpu);
  GuestText name(item_name);
  if (!name || !menu) return false;
  uint32_t item = GuestCall::call1(cpu, image + kFindItem, menu, name.get());
  if (!item) return false;
  uint32_t slot = method(menu, kFocusSlot);
  // The slot value comes from live guest memory, so it is checked to be callable code before the
  // jump.
  if (!slot || !vd::guest::guest_code_callable(slot)) return false;
  GuestCall::call1(cpu, slot, menu, item);
  return true;
}

// Finds the current popup's block, walks its action texts and chooses the first exact match
// through the popup manager. A closed popup, a count of zero or less, or an unreadable byte gives
// false.
bool FrontEnd::focus_popup_option(const X86pCpu* cpu, const std::string& action) {
  const uint32_t image = image_base();
  if (!image) return false;
  uint32_t popups = call0(cpu, image + kPopupManager);
  if (!popups) return false;
  uint32_t index = 0;
  uint8_t open = 0, count = 0;
  if (!read32(popups + 0x403C, &index)) return false;
  // Blocks lie 0x1560 bytes apart: index 2 gives popups + 0x2AC0, whose open byte is at popups +
  // 0x4035, still below the index word at 0x403C. An index of 3 or more falls back to the first
  // block.
  const uint32_t block = index < 3 ? popups + 0x1560 * index : popups;
  // The count is a signed byte, so 0x80 and above are negative and rejected, not taken for 128 or
  // more options.
  if (!read8(block + 0x1575, &open) || !(open & 1) || !read8(block + 0x1570, &count) || int8_t(count) <= 0)
    return false;
  for (int32_t j = 0; j < int8_t(count); ++j) {
    char text[128];
    // Action texts are 128 bytes each; option 2 starts at block + 0xA19.
    const uint32_t at = block + 0x919 + 128 * uint32_t(j);
    size_t length = 0;
    for (; length < sizeof text; ++length) {
      uint8_t c = 0;
      if (!read8(at + uint32_t(length), &c)) return false;
      if (c == 0) break;
      text[length] = char(c);
    }
    // Comparing lengths first keeps memcmp inside both texts. A text without a terminator counts
    // as 128 characters long.
    if (length != action.size() || memcmp(text, action.data(), length) != 0) continue;
    uint32_t slot = method(popups, kChooseOptionSlot);
    if (!slot) return false;
    return (GuestCall::call1(cpu, slot, popups, uint32_t(j)) & 0xFF) != 0;
  }
  return false;
}

// The online object is fetched once here; one that appears later is seen only by a new NetSession.
// The CPU pointer is kept, so the record must outlive this object.
NetSession::NetSession(const X86pCpu* cpu) : cpu_(cpu), image_(image_base()), online_(0) {
  if (image_) online_ = call0(cpu, image_ + kOnlineObject);
}

bool NetSession::online() const {
  uint8_t flag = 0;
  return online_ && read8(online_, &flag) && flag != 0;
}

uint32_t NetSession::joinable_listed_games() const {
  if (!online_) return 0;
  uint32_t count = 0, node = word(online_ + kListedGames);
  // The limit ends the walk on a list that loops back on itself; the count reached so far is still
  // returned.
  for (uint32_t walked = 0; node && walked < kListLimit; ++walked) {
    uint32_t entry = 0;
    uint8_t joinable = 0;
    // An entry that cannot be read is not counted, but the walk goes on to the next node.
    if (read32(node + kNodeEntry, &entry) && entry && read8(entry + kJoinable, &joinable) && joinable) ++count;
    node = word(node + kNodeNext);
  }
  return count;
}

uint32_t NetSession::player_count() const { return image_ ? word(image_ + kPlayerCount) : 0; }

bool NetSession::ready(uint32_t player) {
  uint8_t flags = 0;
  return player && read8(player + kPlayerFlags, &flags) && (flags & kReadyBit);
}

// Stops at the first player who is not ready. The minimum is needed because an empty list would
// otherwise pass as ready; with a minimum of 0 it does.
bool NetSession::all_ready(uint32_t minimum) const {
  if (!image_ || player_count() < minimum) return false;
  uint32_t node = word(image_ + kPlayerList);
  for (uint32_t walked = 0; node; ++walked) {
    // Unlike the listed games, an overlong list makes the whole answer false.
    if (walked == kListLimit) return false;
    if (!ready(word(node + kNodeEntry))) return false;
    node = word(node + kNodeNext);
  }
  return true;
}

bool NetSession::local_player_ready() const {
  if (!image_) return false;
  uint32_t player = GuestCall::thiscall(cpu_, image_ + kLocalPlayer, image_ + kLocalPlayerThis, {});
  return ready(player);
}

bool NetSession::game_started() const {
  uint8_t started = 0;
  return image_ && read8(image_ + kGameStarted, &started) && started != 0;
}

void NetSession::set_game_mode(uint8_t mode) const {
  // Tested first so that an unmapped or read-only byte means no write, not a fault.
  if (!image_ || !guest_memory_is_writable(image_ + kGameMode, 1)) return;
  win_store8(image_ + kGameMode, mode, "the net session's game mode");
}

void NetSession::reset_host_info() const {
  if (image_) GuestCall::thiscall(cpu_, image_ + kResetHostInfo, image_ + kHostInfoThis, {});
}

}  // namespace vd::retail

namespace vd::save {

namespace {
constexpr uint32_t kSaveObject = 0x6DCE0;
constexpr uint32_t kSerialiseSlot = 0x208;  // slot 130
constexpr uint32_t kTrailerSelf = 0x2FC00;
}  // namespace

// The snapshot owns its guest block, which lives across captures and is freed only here.
CampaignSnapshot::~CampaignSnapshot() {
  if (buffer) guest_free(buffer);
}

// Clears the flag first, so a failed repeat also hides the earlier capture. The block is allocated
// once and reused, which means each capture overwrites the previous contents at the same address.
bool CampaignSnapshot::capture(const X86pCpu* cpu) {
  captured = false;
  const uint32_t image = x86_module_base("Vordo.exe");
  if (!image) return false;
  if (!buffer) {
    buffer = guest_malloc(kCampaignBufferBytes);
    if (!buffer) return false;
  }
  win_clear(buffer, kCampaignBufferBytes, "the campaign snapshot's block");
  // The trailer holds the block's own guest address; it is in place before the game's serialiser
  // runs on the block.
  win_store32(buffer + kTrailerSelf, buffer, "the campaign snapshot's trailer");
  win_store8(buffer + 0x2FC04, 0, "the campaign snapshot's trailer");
  win_store8(buffer + 0x2FC44, 0, "the campaign snapshot's trailer");
  uint32_t save = vd::guest::GuestCall::cdecl_call(cpu, image + kSaveObject, 0, nullptr);
  uint32_t vtable = 0, serialise = 0;
  if (!save || guest_memory_try_read(save, &vtable, 4) != 1 || !vtable ||
      guest_memory_try_read(vtable + kSerialiseSlot, &serialise, 4) != 1 || !serialise)
    return false;
  if (!vd::guest::guest_code_callable(serialise)) return false;
  vd::guest::GuestCall::call1(cpu, serialise, save, buffer);
  // Written again because the serialiser had the whole block and may have changed this word.
  win_store32(buffer + kTrailerSelf, buffer, "the campaign snapshot's trailer");
  captured = true;
  return true;
}

}  // namespace vd::save

namespace vd::native {

// The caller owns the returned object.
CampaignSnapshot* campaign_snapshot_create() { return new CampaignSnapshot(); }

bool campaign_snapshot_capture(CampaignSnapshot* snapshot, const X86pCpu* cpu) {
  return snapshot && cpu && snapshot->capture(cpu);
}

// Gives 0 until a capture succeeds, and again after one fails. The address is borrowed: it is
// valid while the snapshot lives, and the next capture rewrites what it points at.
uint32_t campaign_snapshot_address(const CampaignSnapshot* snapshot) {
  return snapshot && snapshot->captured ? snapshot->buffer : 0;
}

}  // namespace vd::native
