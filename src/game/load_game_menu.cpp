// The load-game menu's autosave rows, its window and the autosave choice.
#include "game/load_game_menu.h"

#include <cstdio>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "game/continue_menu.h"
#include "game/guest_peek.h"
#include "game/load_plans.h"
#include "game/save_catalog.h"
#include "guest/boundary.h"
#include "guest/guest_call.h"
#include "guest/guest_calls.h"
#include "guest/guest_heap.h"
#include "guest/modules.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"

namespace vd::native {

namespace {

using vd::guest::GuestCall;
using namespace vd::save;

// Adds autosave rows to the game's ten-option load popup. When the list is built in loading mode,
// the manual rows are copied out of the popup, autosave rows are put after them, and a window of
// at most ten is written back. Navigation moves that window, and choosing an autosave's number,
// from 10 upward, starts its load in place of the game's own routine. The overrides share the
// plan, window and rows in globals, which count while g_active is set; otherwise navigation and
// choice run the game's code.
constexpr const char* kModule = "Vordo.exe";
constexpr uint32_t kGameLinkedBase = 0x400000;
constexpr uint32_t kPopupPointer = 0x4B13EC, kFrontEnd = 0x1D8920, kPopupRedraw = 0x1E9C90, kArgumentObject = 0x4D5830;
constexpr uint32_t kNavigationSlot = 0x1F8, kNavigatedSlot = 0xE8, kIntegerSlot = 0x10;
// The popup: the block's page and options.
constexpr uint32_t kBlockIndex = 0x403C, kBlockStride = 0x1560, kPageOffset = 24;
// Three arrays of ten 128-byte texts, 0x500 bytes apiece: the labels take 0x418 to 0x917, and one
// byte lies between them and the actions.
constexpr uint32_t kLabels = 0x418, kActions = 0x919, kThirds = 0xE1A, kText = 128;
constexpr uint32_t kMasks = 0x131C, kOptionCount = 0x1570, kVisibleMax = 0x1571, kZero = 0x1572, kFocused = 0x1573;
constexpr uint32_t kOptions = 10;
// The save manager.
constexpr uint32_t kManagerEntries = 0xCC, kManagerMode = 0xD4, kManagerSelected = 0xDD, kSlotRecords = 0xE4,
                   kSlotRecordBytes = 0xA8, kSlotEmpty = 0xA4;
constexpr uint32_t kModeLoading = 3;
// Manual slots are 0 to 9, so numbers from 10 tell an autosave apart in the choice routine.
constexpr uint32_t kFirstAutosaveNumber = 10;

struct Row {
  char text[3][kText];
  uint32_t flags[3];
};

// Cleared when a list build begins and set once plan, rows and window agree; the navigation and
// choice overrides test it first.
bool g_active = false;
LoadGameMenuWindow g_window{};
LoadGameMenuPlan g_plan{};
char g_selected_leaf[32] = {};
uint32_t g_refreshes = 0, g_manual_choices = 0, g_autosave_choices = 0;
uint32_t g_exe = 0, g_ui = 0, g_page = 0;
uint32_t g_autosave_count = 0;
Row g_rows[kLoadGameEntriesMax];
uint32_t g_manager = 0;
uint32_t g_autosave_metadata[kAutosaveSlots] = {};
SaveCandidate g_autosaves[kAutosaveSlots];
int32_t g_last_manager_selection = -1;
const char* g_directory_for_tests = nullptr;

using vd::game::peek::word;
using vd::game::peek::byte;

uint32_t find_exe() { return x86_module_base_linked_at(kGameLinkedBase); }

const char* directory() { return g_directory_for_tests ? g_directory_for_tests : retail_save_directory(); }

uint32_t popup_block(uint32_t popup) {
  // A block index above 2 falls back to the popup's own address; index 2 gives the popup plus
  // 0x2AC0.
  const uint32_t k = word(popup + kBlockIndex);
  return k < 3 ? popup + kBlockStride * k : popup;
}

void select_leaf() {
  g_selected_leaf[0] = '\0';
  if (g_window.focus >= g_plan.count) return;
  const LoadGameEntry& e = g_plan.entries[g_window.focus];
  if (e.kind == 1) snprintf(g_selected_leaf, sizeof g_selected_leaf, "%s", g_autosaves[e.autosave].leaf);
  else snprintf(g_selected_leaf, sizeof g_selected_leaf, "saveslot%d.save", e.slot);
}

}  // namespace

void refresh_projection() {
  if (!g_active || !g_page) return;
  const uint32_t block = g_page - kPageOffset;
  const uint64_t visible = load_game_menu_window_count(&g_plan, &g_window);
  const uint64_t focused = load_game_menu_window_focus(&g_plan, &g_window);
  // An empty window fails here too, as a focus of 0 is not below a count of 0. The menu then turns
  // itself off and the game's own code takes over.
  if (!(visible <= kOptions && focused < visible)) {
    g_active = false;
    return;
  }
  // Read first and changed bit by bit, so mask bits above the ten options keep their values.
  uint32_t masks[3] = {word(block + kMasks), word(block + kMasks + 4), word(block + kMasks + 8)};
  for (uint32_t j = 0; j < kOptions; ++j) {
    const uint32_t at[3] = {block + kLabels + kText * j, block + kActions + kText * j, block + kThirds + kText * j};
    if (j < visible) {
      // With the window starting at row 3, option 0 shows row 3 and option 9 shows row 12.
      const Row& row = g_rows[g_window.first + j];
      for (int t = 0; t < 3; ++t) {
        guest_memory_try_write(at[t], row.text[t], kText);
        masks[t] = row.flags[t] ? (masks[t] | (1u << j)) : (masks[t] & ~(1u << j));
      }
    } else {
      for (int t = 0; t < 3; ++t) win_clear(at[t], kText, "a load-game popup option");
      for (uint32_t& m : masks) m &= ~(1u << j);
    }
  }
  for (int t = 0; t < 3; ++t) win_store32(block + kMasks + 4 * uint32_t(t), masks[t], "a load-game popup mask");
  win_store8(block + kOptionCount, uint8_t(visible), "the load-game popup's option count");
  win_store8(block + kVisibleMax, uint8_t(kOptions), "the load-game popup's visible rows");
  // Scrolling is done by choosing which rows are written, so the popup itself starts at option 0
  // and its focus is relative to the window.
  win_store8(block + kZero, 0, "the load-game popup's first option");
  win_store8(block + kFocused, uint8_t(focused), "the load-game popup's focused option");
  ++g_refreshes;
  select_leaf();
}

size_t load_game_menu_runtime_report(char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  const size_t logical = g_active ? size_t(g_plan.count) : 0;
  const size_t resident = g_active ? size_t(load_game_menu_window_count(&g_plan, &g_window)) : 0;
  const size_t first = g_active ? size_t(g_window.first) : 0;
  const long selected = g_active && g_window.focus < g_plan.count ? long(g_window.focus) : -1;
  int n = snprintf(buffer, size,
                   "load-menu logical=%zu resident=%zu first=%zu selected=%ld leaf=%s manager-selected=%d refresh=%u "
                   "manual=%u autosave=%u\n",
                   logical, resident, first, selected, g_selected_leaf[0] ? g_selected_leaf : "none",
                   g_last_manager_selection, g_refreshes, g_manual_choices, g_autosave_choices);
  if (n < 0 || size_t(n) >= size) {
    buffer[0] = '\0';
    return 0;
  }
  return size_t(n);
}

void load_game_menu_directory_set_for_tests(const char* d) { g_directory_for_tests = d; }

void load_game_menu_reset_for_tests() {
  g_active = false;
  g_window = {};
  g_plan = {};
  g_selected_leaf[0] = '\0';
  g_refreshes = g_manual_choices = g_autosave_choices = 0;
  g_exe = g_ui = g_page = 0;
  g_autosave_count = 0;
  g_manager = 0;
  g_last_manager_selection = -1;
}

int vd_load_game_menu_register() {
  int n = x86_register_override(kModule, 0x4B0800, vd_override_004b0800) >= 0;
  n += x86_register_override(kModule, 0x4B0D20, vd_override_004b0d20) >= 0;
  n += x86_register_override(kModule, 0x5E9D30, vd_override_005e9d30) >= 0;
  n += x86_register_override(kModule, 0x49F010, vd_override_0049f010) >= 0;
  return n;
}

namespace {
// Before main runs; resolved once the game is mapped.
const int kLoadMenuRegistered = vd_load_game_menu_register();
}  // namespace

int load_game_menu_registered() { return kLoadMenuRegistered; }

}  // namespace vd::native

using namespace vd::native;

void vd_override_004b0800(X86pCpu* cpu) {
  const uint32_t m = cpu->ecx;
  const char* dir = directory();
  if (dir && m && word(m + kManagerMode) == kModeLoading) {
    SaveCandidate list[kAutosaveSlots];
    int n = save_catalog_autosaves(dir, list);
    // Raised before the game's routine runs, so that routine already sees the larger count.
    // Outside loading mode, or without autosaves, the count is untouched.
    if (n > 0) win_store32(m + kManagerEntries, word(m + kManagerEntries) + uint32_t(n), "the load list's size");
  }
  x86_guest_body(cpu, kModule, 0x4B0800);
}

void vd_override_004b0d20(X86pCpu* cpu) {
  const uint32_t m = cpu->ecx;
  // Runs first, because the manual rows copied below are the ones it leaves in the popup.
  x86_guest_body(cpu, kModule, 0x4B0D20);
  // Set false before the checks, so an early return leaves the popup to the game's code.
  g_active = false;
  g_selected_leaf[0] = '\0';
  g_exe = find_exe();
  if (!g_exe || !m || word(m + kManagerMode) != kModeLoading) return;
  g_ui = word(g_exe + kPopupPointer);
  if (!g_ui) {
    g_page = 0;
    return;
  }
  const uint32_t block = popup_block(g_ui);
  g_page = block + kPageOffset;
  const char* dir = directory();
  SaveCandidate listed[kAutosaveSlots];
  const int n = dir ? save_catalog_autosaves(dir, listed) : 0;
  g_autosave_count = 0;
  for (int i = 0; i < n; ++i) {
    // Indexed by the accepted count, not by i: if the second of three headers fails, the third
    // reuses its buffer and becomes entry 1.
    uint32_t& record = g_autosave_metadata[g_autosave_count];
    if (!record) record = guest_malloc(kSlotRecordBytes);
    if (!record || !exact_save_load_read_header(cpu, g_exe, listed[i].leaf, record)) continue;
    g_autosaves[g_autosave_count++] = listed[i];
  }
  if (g_autosave_count == 0) return;
  uint32_t slot_bits = 0;
  for (uint32_t s = 0; s < 10; ++s)
    if (byte(m + kSlotRecords + kSlotRecordBytes * s + kSlotEmpty) == 0) slot_bits |= 1u << s;
  load_game_menu_plan(slot_bits, g_autosave_count, &g_plan);
  const uint32_t slots = uint32_t(g_plan.count) - g_autosave_count;
  // The popup must show as many options as the plan has manual slots, or the copied rows would not
  // line up with the plan; on a mismatch the game's menu stays as it is.
  if (slots > 0 && slots != byte(block + kOptionCount)) return;
  memset(g_rows, 0, sizeof g_rows);
  for (uint32_t k = 0; k < slots && k < kOptions; ++k) {
    guest_memory_try_read(block + kLabels + kText * k, g_rows[k].text[0], kText);
    guest_memory_try_read(block + kActions + kText * k, g_rows[k].text[1], kText);
    guest_memory_try_read(block + kThirds + kText * k, g_rows[k].text[2], kText);
    for (int t = 0; t < 3; ++t) g_rows[k].flags[t] = (word(block + kMasks + 4 * uint32_t(t)) >> k) & 1u;
  }
  for (uint32_t k = 0; k < g_autosave_count; ++k) {
    Row& row = g_rows[slots + k];
    char name[96] = {};
    guest_memory_try_read(g_autosave_metadata[k], name, 95);
    name[95] = '\0';
    if (name[0]) snprintf(row.text[0], kText, "AUTOSAVE %u - %s", k + 1, name);
    else snprintf(row.text[0], kText, "AUTOSAVE %u", k + 1);
    // Row k = 2 is labelled AUTOSAVE 3 and carries number 12, which the choice override turns back
    // into index 2.
    snprintf(row.text[1], kText, "saveloadChooseFile(%u)", k + kFirstAutosaveNumber);
    row.flags[0] = 1;
    row.flags[1] = 0;
    row.flags[2] = 1;
  }
  load_game_menu_window_init(&g_plan, &g_window);
  g_manager = m;
  g_active = true;
  refresh_projection();
}

void vd_override_005e9d30(X86pCpu* cpu) {
  const uint32_t popup = cpu->ecx;
  // The routine is replaced just for the popup and page that were filled, with the manager still
  // in loading mode; other popups run the game's code.
  if (!g_active || popup != g_ui || popup_block(popup) + kPageOffset != g_page || !g_manager ||
      word(g_manager + kManagerMode) != kModeLoading) {
    x86_guest_body(cpu, kModule, 0x5E9D30);
    return;
  }
  const uint32_t block = g_page - kPageOffset;
  if (load_game_menu_window_select(&g_plan, &g_window, byte(block + kFocused))) select_leaf();
  X86pCpu copy = *cpu;
  // Reserves one word under the caller's stack for the step result; calls made with the copy push
  // below it. It is zeroed, so a missing step routine reads as no movement.
  copy.esp -= 4;
  const uint32_t slot = copy.esp;
  win_store32(slot, 0, "the navigation step's slot");
  const uint32_t front = GuestCall::cdecl_call(&copy, g_exe + kFrontEnd, 0, nullptr);
  const uint32_t vtable = front ? word(front) : 0;
  const uint32_t step_fn = vtable ? word(vtable + kNavigationSlot) : 0;
  if (front && step_fn) GuestCall::thiscall(&copy, step_fn, front, {slot, 0});
  // The step is the second byte, read as signed: 0x0000FF00 gives −1.
  const int8_t step = int8_t(byte(slot + 1));
  if (step != 0 && load_game_menu_window_move(&g_plan, &g_window, step)) {
    refresh_projection();
    GuestCall::thiscall(&copy, g_exe + kPopupRedraw, popup, {});
    if (uint32_t navigated = vtable ? word(vtable + kNavigatedSlot) : 0)
      GuestCall::thiscall(&copy, navigated, front, {0});
  }
  cpu->esp += 4;
}

void vd_override_0049f010(X86pCpu* cpu) {
  if (g_active) {
    const uint32_t context = word(cpu->esp + 4);
    X86pCpu copy = *cpu;
    const uint32_t object = GuestCall::thiscall(&copy, g_exe + kArgumentObject, context, {0});
    const uint32_t vtable = object ? word(object) : 0;
    const uint32_t integer = vtable ? word(vtable + kIntegerSlot) : 0;
    const uint32_t n = integer ? GuestCall::thiscall(&copy, integer, object, {}) : 0;
    // With three autosaves, 10, 11 and 12 are handled here and 13 goes to the game's routine.
    if (n >= kFirstAutosaveNumber && n < kFirstAutosaveNumber + g_autosave_count) {
      // Started or refused, the choice ends here with 0 in EAX, so an autosave's number does not
      // reach the game's routine.
      if (exact_save_load_start(cpu, g_exe, g_autosaves[n - kFirstAutosaveNumber].leaf, 0, kOwnerLoadMenu, nullptr)) {
        ++g_autosave_choices;
        g_last_manager_selection = byte(g_manager + kManagerSelected);
      } else {
        vd_log_warn("load-menu: exact autosave transaction refused; the retail manager state was not changed\n");
      }
      cpu->eax = 0;
      cpu->esp += 4;
      return;
    }
  }
  x86_guest_body(cpu, kModule, 0x49F010);
  // Tested again, because the game's routine may have rebuilt the list; the selection is read
  // after that routine has run.
  if (g_manager && g_active) {
    ++g_manual_choices;
    g_last_manager_selection = byte(g_manager + kManagerSelected);
  }
}
