// The menu Start/Back override and the world map's footer override.
#include "game/menu_overrides.h"

#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "game/guest_peek.h"
#include "guest/boundary.h"
#include "guest/guest_call.h"
#include "guest/guest_calls.h"
#include "guest/modules.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"

namespace vd::native {

namespace {

// Corrects two menu routines by running the game's own body first and adjusting the outcome
// afterwards. The Start override wraps the cpu in GuestMenuStart, which takes the menu and the
// return address from the entry state, and resolve_menu_start decides through it whether the Back
// handler runs as well. The footer override notes the menu before the body runs, reads it into a
// snapshot afterwards and sets one flag bit in guest memory. Static initialisers at the end
// register both.
constexpr const char* kModule = "Vordo.exe";
constexpr uint32_t kStartSlot = 0x20;      // vtable slot 8
constexpr uint32_t kBackSlot = 0x24;       // vtable slot 9
// Added to the image base: with the game at 0x400000 the return address is 0x5BC08A.
constexpr uint32_t kFocusedStartReturn = 0x1BC08A;  // image offset of the focused-item path's return
// Image offset of a function, not of data: back_pressed calls it and takes the object from the
// returned value.
constexpr uint32_t kInputObject = 0x1D8920;
constexpr uint32_t kButtonsSlot = 0x140;  // slot 80
constexpr uint32_t kBackButton = 1u << 21;

using vd::game::peek::word;

class GuestMenuStart final : public MenuStartDispatch {
 public:
  // Captured before run_start, because the body may change ecx and its return takes the return
  // address off the stack.
  explicit GuestMenuStart(X86pCpu* cpu)
      : cpu_(cpu), menu_(cpu->ecx), return_address_(word(cpu->esp)), image_base_(x86_module_base(kModule)) {}

  uint32_t run_start() override {
    x86_guest_body(cpu_, kModule, kMenuStartHandler);
    return cpu_->eax;
  }
  // A class with its own Start handler can still reach the base routine by calling it; its vtable
  // slot then holds another address and the answer is false.
  bool start_is_base_handler() override {
    uint32_t vtable = word(menu_);
    return vtable != 0 && word(vtable + kStartSlot) == image_base_ + (kMenuStartHandler - 0x400000);
  }
  bool from_focused_item() override { return return_address_ == image_base_ + kFocusedStartReturn; }
  bool back_pressed() override {
    uint32_t input = vd::guest::GuestCall::thiscall(cpu_, image_base_ + kInputObject, 0, {});
    if (input == 0) return false;
    uint32_t vtable = word(input), buttons_fn = vtable ? word(vtable + kButtonsSlot) : 0;
    if (buttons_fn == 0) return false;
    return vd::guest::GuestCall::thiscall(cpu_, buttons_fn, input, {}) & kBackButton;
  }
  // The override drops resolve_menu_start's answer, so the value is put in eax here for the guest
  // caller to see.
  uint32_t run_back() override {
    uint32_t vtable = word(menu_), back = vtable ? word(vtable + kBackSlot) : 0;
    if (back == 0) return 0;
    cpu_->eax = vd::guest::GuestCall::thiscall(cpu_, back, menu_, {});
    return cpu_->eax;
  }

 private:
  X86pCpu* cpu_;
  uint32_t menu_;
  uint32_t return_address_;
  uint32_t image_base_;
};

}  // namespace

uint32_t resolve_menu_start(MenuStartDispatch& dispatch) {
  if (uint32_t v = dispatch.run_start()) return v;
  // back_pressed comes after the two address tests because it calls into the guest; it and
  // run_back are reached only when Start answered 0.
  if (dispatch.start_is_base_handler() && dispatch.from_focused_item() && dispatch.back_pressed())
    return dispatch.run_back();
  return 0;
}

std::optional<uint32_t> secondary_back_footer(const vd::menu::MenuSnapshot& menu) {
  if (menu.class_name != "CMenuWorldMap") return std::nullopt;
  const vd::menu::MenuItem *first = nullptr, *second = nullptr;
  for (const vd::menu::MenuItem& item : menu.items) {
    if (item.name == "desctext1") first = &item;
    if (item.name == "desctext2") second = &item;
  }
  if (!first || !second || (second->flags & vd::menu::kItemHidden)) return std::nullopt;
  if (first->label.find("$MENU_BACK") == std::string::npos || second->label.find("$MENU_BACK") == std::string::npos)
    return std::nullopt;
  return second->address;
}

int vd_menu_start_register() { return x86_register_override(kModule, kMenuStartHandler, vd_override_005ad730); }
int vd_world_map_footer_register() { return x86_register_override(kModule, kWorldMapFooter, vd_override_005e8c40); }

}  // namespace vd::native

void vd_override_005ad730(X86pCpu* cpu) {
  vd::native::GuestMenuStart start(cpu);
  vd::native::resolve_menu_start(start);
}

void vd_override_005e8c40(X86pCpu* cpu) {
  const uint32_t menu = cpu->ecx;
  x86_guest_body(cpu, "Vordo.exe", vd::native::kWorldMapFooter);
  vd::native::LiveGuestMemory view;
  vd::menu::RetailMenuModel model(view, x86_module_base("Vordo.exe"));
  vd::menu::MenuSnapshot snapshot;
  if (model.read_menu(menu, &snapshot) != vd::menu::kReadOk) {
    tarsel_log_error("menu", "world map 0x%08x unreadable, both Backs stay\n", menu);
    return;
  }
  if (std::optional<uint32_t> footer = vd::native::secondary_back_footer(snapshot)) {
    uint8_t flags = 0;
    if (guest_memory_try_read(*footer + 0x54, &flags, 1) != 1) return;
    // Setting the bit keeps the other flags: 0x08 becomes 0x0C.
    win_store8(*footer + 0x54, uint8_t(flags | vd::menu::kItemHidden), "the world map's second Back footer");
  }
}

// Registered before main runs; resolved once the game is mapped.
static const int kMenuStartRegistered = vd::native::vd_menu_start_register();
static const int kWorldMapFooterRegistered = vd::native::vd_world_map_footer_register();
