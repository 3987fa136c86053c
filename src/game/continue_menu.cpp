// The main menu's Continue and LAN Join rows, the continue transaction and the exact save
// load.
#include "game/continue_menu.h"

#include <cstdio>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "game/autosave.h"
#include "game/boot_modes.h"
#include "game/guest_peek.h"
#include "game/load_plans.h"
#include "game/save_catalog.h"
#include "game/save_trace.h"
#include "game/services.h"
#include "guest/boundary.h"
#include "guest/guest_call.h"
#include "guest/guest_calls.h"
#include "guest/guest_heap.h"
#include "guest/modules.h"
#include "guest/overrides.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"

namespace vd::native {

namespace {

using vd::guest::GuestCall;
using namespace vd::save;

// Plans the six main-menu rows around the newest save and loads one chosen save file through the
// game's own save manager. A menu build runs the game's body, then picks the save and rewrites the
// rows' commands and labels; the Continue handler goes native only while that plan is armed. A
// load has two halves: the start fills the slot record, dispatches the game's loader and leaves
// the request in g_owner, g_completion and g_pending_exe, and the game's later slot load consumes
// it, swaps in the file name and reports the result.
constexpr const char* kModule = "Vordo.exe";
constexpr uint32_t kGameLinkedBase = 0x400000;

// Save manager M.
constexpr uint32_t kManagerMode = 0xD4, kManagerState = 0xD8, kSlotRecords = 0xE4, kSlotRecordBytes = 0xA8;
constexpr uint32_t kModeIdle = 0, kModeLoading = 3, kStateDispatched = 0x1C;
constexpr uint32_t kItemCommand = 0x24;
constexpr uint32_t kPrimaryPlayer = 0x34, kPrimarySetterSlot = 0x68;
// Image offsets.
constexpr uint32_t kContinueCommandText = 0x2A385C, kContinueCommandLength = 9;
// Indexed by row position. Entry 5 doubles as the default name of the online row, and the kestrum
// name slot is pointed at whichever entry the plan puts kestrum on.
constexpr uint32_t kLabelRva[kMenuRows] = {0x2A135C, 0x2A134C, 0x2A1290, 0x2A12D8, 0x2A133C, 0x2A1280};
constexpr uint32_t kKestrumNameSlot = 0x2E6628, kOnlineNameSlot = 0x2E662C, kReplacedOnlineName = 0x281968,
                   kOnlineOfferWord = 0x3298A8;
constexpr uint32_t kFindItem = 0x1ADC10, kSetLabel = 0x1ADCF0, kSetOffered = 0x1ADE70, kDisplayText = 0x229BF0,
                   kStringTable = 0x202200, kIntern = 0x1A460, kPrepareContinue = 0x1BB920, kContinueHandler = 0x1F2B70,
                   kPadManager = 0x151ED0, kAfterContinue = 0x9F140, kSaveManager = 0xB2880, kSetMode = 0xAEB80,
                   kClearSelection = 0xAECE0, kDispatchLoad = 0xAE850, kFileReader = 0x15E9A0,
                   kReadHeader = 0x15F580, kLoadFile = 0x15FCD0;
// The order is fixed: the plan's text numbers index this table through g_text.
constexpr const char* kTexts[7] = {"Continue", "new game", "load game", "kestrum", "review", "options", "Play Online"};
constexpr size_t kJoinLabelMax = 31;

uint32_t g_exe = 0;
ContinueTransaction g_transaction{};
// Interned once and kept; 0 means interning failed, and then the plan is made as if no save were
// available.
uint32_t g_continue_command = 0;
// Set when the load was begun for the boot instead of by the player, so that the acknowledgement
// selects the primary player again.
bool g_boot_load_pending = false;
// While false, the Continue handler runs the game's own body. Each re-plan clears it first and
// sets it only from a valid plan.
bool g_continue_command_armed = false;
uint32_t g_join_command = 0;
bool g_original_commands_ready = false;
// The rows' commands as the game built them, captured before the host's first write to them.
uint32_t g_original_command[kMenuRows] = {};
uint32_t g_join_text = 0;
std::string g_join_label;
uint32_t g_text[7] = {};
bool g_strings_ready = false;
char g_latest_leaf[kLeafBytes] = {};
bool g_latest_ready = false;
// The exact load.
uint32_t g_pending_exe = 0;
// Anything but kOwnerNone means that a dispatched load still waits for the game to open the slot's
// file; a second start is refused until then.
uint32_t g_owner = kOwnerNone;
ExactSaveLoadCompletion g_completion = nullptr;
uint32_t g_leaf_guest = 0;
const char* g_directory_for_tests = nullptr;

using vd::game::peek::word;

uint32_t find_exe() { return x86_module_base_linked_at(kGameLinkedBase); }

// Copies the text with its terminator into a new guest block that the caller owns; 0 when the
// allocation fails.
uint32_t guest_string(const char* text) {
  const uint32_t n = uint32_t(strlen(text)) + 1;
  const uint32_t block = guest_malloc(n);
  if (block) guest_memory_try_write(block, text, n);
  return block;
}

bool prepare_strings() {
  if (g_strings_ready) return true;
  // Blocks that were already allocated stay in g_text after a failure, so the next call retries
  // only the missing ones.
  for (int i = 0; i < 7; ++i)
    if (!g_text[i] && !(g_text[i] = guest_string(kTexts[i]))) return false;
  g_strings_ready = true;
  return true;
}

uint32_t intern_command(const X86pCpu* cpu, uint32_t text, uint32_t length) {
  const uint32_t table = GuestCall::cdecl_call(cpu, g_exe + kStringTable, 0, nullptr);
  if (!table) return 0;
  // The length counts the terminator: "port_lan_join" has 13 characters and is passed as 14.
  return GuestCall::thiscall(cpu, g_exe + kIntern, table, {text, length, 2});
}

// The file Continue loads: whether one is available.
bool latest_save() {
  // A file named by the boot wins over the directory search, and the catalog is not consulted at
  // all.
  if (const char* boot = boot_mode_runtime_continue_leaf()) {
    snprintf(g_latest_leaf, sizeof g_latest_leaf, "%s", boot);
    g_latest_ready = true;
    return true;
  }
  const char* directory = g_directory_for_tests ? g_directory_for_tests : retail_save_directory();
  SaveCandidate c{};
  int r = directory ? save_catalog_latest(directory, &c) : -1;
  // Only 1 means that a save was found. A negative result, which also stands for a missing
  // directory, is logged; 0 is an ordinary empty directory and stays silent. Both clear the old
  // leaf so that Continue cannot load a stale name.
  if (r != 1) {
    memset(g_latest_leaf, 0, sizeof g_latest_leaf);
    g_latest_ready = false;
    if (r < 0) vd_log_warn("continue: retail save directory is unavailable; showing the no-save menu\n");
    return false;
  }
  memcpy(g_latest_leaf, c.leaf, sizeof g_latest_leaf);
  g_latest_ready = true;
  return true;
}

// The label kept in g_join_text: whether one is usable.
bool keep_join_label(const char* label) {
  const std::string clean = lan_join_label_clean(label);
  if (clean.empty()) return false;
  if (g_join_text && clean == g_join_label) return true;
  // The new block is allocated before the old one is freed, so a failed allocation leaves
  // g_join_text and g_join_label matching each other.
  const uint32_t block = guest_string(clean.c_str());
  if (!block) return false;
  if (g_join_text) guest_free(g_join_text);
  g_join_text = block;
  g_join_label = clean;
  return true;
}

void apply_menu_plan(X86pCpu* cpu, uint32_t menu, bool continue_available) {
  const char* label = vd::game::lan_session_join_label();
  // Disarmed before anything can return early, so a plan that is abandoned halfway leaves the
  // Continue handler to the game.
  g_continue_command_armed = false;
  if (!prepare_strings()) {
    vd_log_warn("continue: guest string allocation failed; preserving the shipped main menu\n");
    return;
  }
  if (!g_continue_command) g_continue_command = intern_command(cpu, g_exe + kContinueCommandText, kContinueCommandLength);
  if (!g_join_command) {
    if (uint32_t block = guest_string("port_lan_join")) {
      g_join_command = intern_command(cpu, block, 14);
      guest_free(block);
    }
  }
  bool join = false;
  if (label) {
    join = g_join_command != 0 && keep_join_label(label);
    if (!join) vd_log_warn("main menu: the LAN Join row could not be prepared; leaving it out\n");
  }
  uint32_t items[kMenuRows];
  for (uint32_t i = 0; i < kMenuRows; ++i) {
    items[i] = GuestCall::thiscall(cpu, g_exe + kFindItem, menu, {g_exe + kLabelRva[i]});
    // All six items are looked up before the first write; one missing item therefore leaves the
    // menu untouched rather than half rewritten.
    if (!items[i]) return;
  }
  if (!g_original_commands_ready) {
    // Read once only: after the loop below has run, an item may hold a Continue or Join command
    // instead of its own.
    for (uint32_t i = 0; i < kMenuRows; ++i) g_original_command[i] = word(items[i] + kItemCommand);
    g_original_commands_ready = true;
  }
  ContinueMenuPlan plan;
  continue_menu_plan(continue_available && g_continue_command != 0, join, &plan);
  g_continue_command_armed = plan.valid != 0;
  for (uint32_t i = 0; i < kMenuRows; ++i) {
    const uint32_t c = plan.commands[i], t = plan.texts[i];
    // Apart from the two special values, a plan command is the index of the row whose original
    // command moves here.
    const uint32_t command = c == kCommandContinue ? g_continue_command
                             : c == kCommandJoin   ? g_join_command
                                                   : g_original_command[c];
    win_store32(items[i] + kItemCommand, command, "a main-menu item's command");
    const uint32_t text = t == kLabelJoin ? g_join_text : g_text[t];
    uint32_t display = GuestCall::cdecl_call(cpu, g_exe + kDisplayText, 1, &text);
    // The raw guest string stands in when the display lookup yields 0.
    const uint32_t args[3] = {menu, g_exe + kLabelRva[i], display ? display : text};
    GuestCall::cdecl_call(cpu, g_exe + kSetLabel, 3, args);
  }
  // Only the value 2 withdraws the online row: 0 or 1 gives offered = 1, 2 gives 0.
  const uint32_t offered = word(g_exe + kOnlineOfferWord) != 2 ? 1 : 0;
  GuestCall::thiscall(cpu, g_exe + kSetOffered, menu, {g_exe + kLabelRva[5], offered});
  win_store32(g_exe + kKestrumNameSlot, g_exe + kLabelRva[plan.kestrum_position], "the kestrum row's name");
  win_store32(g_exe + kOnlineNameSlot, g_exe + (plan.online_replaced ? kReplacedOnlineName : kLabelRva[5]),
              "the online row's name");
}

void continue_load_completed(bool succeeded) { continue_transaction_reader_result(&g_transaction, succeeded); }

void set_manager_mode(const X86pCpu* cpu, uint32_t image, uint32_t manager, uint32_t mode) {
  GuestCall::thiscall(cpu, image + kSetMode, manager, {mode});
}

bool name_usable(const char* name) {
  if (!name) return false;
  const size_t n = strlen(name);
  // Fifteen characters and the terminator make 16 bytes at most, which bounds what copy_leaf
  // writes to the guest.
  return n > 0 && n <= 15;
}

bool copy_leaf(const char* name) {
  if (!g_leaf_guest && !(g_leaf_guest = guest_malloc(kLeafBytes))) return false;
  // The block is allocated once and reused by every load, so it must not be rewritten while a load
  // is pending. Both callers check g_owner first.
  win_clear(g_leaf_guest, kLeafBytes, "the exact load's file name");
  guest_memory_try_write(g_leaf_guest, name, strlen(name) + 1);
  return true;
}

bool read_prepared_header(const X86pCpu* cpu, uint32_t image, uint32_t record) {
  const uint32_t reader = GuestCall::cdecl_call(cpu, image + kFileReader, 0, nullptr);
  if (!reader || !record) return false;
  // The record is wiped before the header is read, so a failed read destroys what the slot held.
  // The caller that needs the old content has to save it beforehand.
  win_clear(record, kSlotRecordBytes, "a save slot record");
  return (GuestCall::thiscall(cpu, image + kReadHeader, reader, {0, g_leaf_guest, record}) & 0xFF) != 0;
}

bool continue_start(X86pCpu* cpu) {
  uint32_t slot = 0;
  // Relies on an earlier latest_save having filled g_latest_leaf; the slot number is derived from
  // that name.
  if (!g_latest_ready || !prepare_strings() || !continue_leaf_slot(g_latest_leaf, &slot)) return false;
  return exact_save_load_start(cpu, g_exe, g_latest_leaf, slot, kOwnerContinue, continue_load_completed);
}

}  // namespace

std::string lan_join_label_clean(const char* label) {
  std::string out;
  if (!label) return out;
  const size_t n = strnlen(label, 4096);
  size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(label[i]);
    // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 0xE, so 3;
    // 0xF0 >> 3 is 0x1E, so 4. A stray continuation byte counts as 1.
    size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + length > n) length = n - i;
    // A whole sequence is dropped rather than split: after 30 bytes a 2-byte character would make
    // 32, more than 31, and the label ends at 30.
    if (out.size() + length > kJoinLabelMax) break;
    if (c < 0x20) out.push_back('?');
    else out.append(label + i, length);
    i += length;
  }
  return out;
}

bool exact_save_load_pending() { return g_owner != kOwnerNone; }

bool exact_save_load_start(X86pCpu* cpu, uint32_t image, const char* file_name, uint32_t slot, uint32_t owner,
                           ExactSaveLoadCompletion completion) {
  // Everything is rejected here before the manager is touched. Slots run from 0 to 9, and only one
  // load may be pending.
  if (!cpu || !image || slot >= 10 || (owner != kOwnerContinue && owner != kOwnerLoadMenu) ||
      g_owner != kOwnerNone || !name_usable(file_name))
    return false;
  if (!copy_leaf(file_name)) return false;
  const uint32_t m = GuestCall::cdecl_call(cpu, image + kSaveManager, 0, nullptr);
  if (!m) return false;
  // Continue must find the manager idle and switches it to load mode itself; the load menu must
  // already have it there.
  if (word(m + kManagerMode) != (owner == kOwnerContinue ? kModeIdle : kModeLoading)) return false;
  if (owner == kOwnerContinue) {
    set_manager_mode(cpu, image, m, kModeLoading);
    // The setter's effect is read back, since the game may not accept the mode; in that case idle
    // is put back.
    if (word(m + kManagerMode) != kModeLoading) {
      set_manager_mode(cpu, image, m, kModeIdle);
      return false;
    }
  }
  // For slot 2 the record lies at m + 0xE4 + 2 * 0xA8 = m + 0x234.
  const uint32_t record = m + kSlotRecords + kSlotRecordBytes * slot;
  uint8_t saved[kSlotRecordBytes];
  guest_memory_try_read(record, saved, sizeof saved);
  // Undoes the header read on failure. The mode is reset only for Continue, which changed it; for
  // the load menu it belongs to the caller.
  auto restore = [&] {
    guest_memory_try_write(record, saved, sizeof saved);
    if (owner == kOwnerContinue) set_manager_mode(cpu, image, m, kModeIdle);
  };
  if (!read_prepared_header(cpu, image, record)) {
    restore();
    return false;
  }
  GuestCall::thiscall(cpu, image + kClearSelection, m, {0});
  GuestCall::thiscall(cpu, image + kDispatchLoad, m, {slot});
  const uint32_t mode = word(m + kManagerMode), state = word(m + kManagerState);
  // The request is published only once the manager shows load mode and the dispatched state. A
  // refused dispatch thus leaves 0x55FF00 running the game's own load.
  if (mode == kModeLoading && state == kStateDispatched) {
    g_pending_exe = image;
    g_owner = owner;
    g_completion = completion;
    return true;
  }
  vd_log_warn("exact-save-load: retail manager refused mode3/state1c dispatch (mode=%u state=%u)\n", mode, state);
  restore();
  return false;
}

bool exact_save_load_read_header(X86pCpu* cpu, uint32_t image, const char* file_name, uint32_t record) {
  // Refused while a load is pending, because copy_leaf would overwrite the file name that load is
  // going to use.
  if (!cpu || !image || g_owner != kOwnerNone || !name_usable(file_name) || !copy_leaf(file_name)) return false;
  return read_prepared_header(cpu, image, record);
}

bool boot_player_select_primary(X86pCpu* cpu, uint32_t player) {
  if (!cpu || player >= 4) return false;
  const uint32_t image = g_exe ? g_exe : find_exe();
  if (!image) return false;
  const uint32_t pads = GuestCall::cdecl_call(cpu, image + kPadManager, 0, nullptr);
  if (!pads) return false;
  uint32_t vtable = 0, setter = 0;
  if (guest_memory_try_read(pads, &vtable, 4) != 1 || !vtable ||
      guest_memory_try_read(vtable + kPrimarySetterSlot, &setter, 4) != 1 || !setter)
    return false;
  GuestCall::thiscall(cpu, setter, pads, {player});
  // Success is judged by the manager's own field after the call, not by the setter's return value.
  const bool ok = word(pads + kPrimaryPlayer) == player;
  if (ok)
    vd_log_info("BOOT PLAYER: title/menu presentation was bypassed; CPadManager selected primary local player %u "
                "through its retail setter.\n",
                player + 1);
  else
    vd_log_warn("BOOT PLAYER: CPadManager rejected primary local player %u.\n", player + 1);
  return ok;
}

bool continue_boot_dispatch(X86pCpu* cpu) {
  g_exe = find_exe();
  if (!g_exe || !latest_save()) return false;
  g_latest_ready = true;
  if (!continue_start(cpu)) return false;
  continue_transaction_begin(&g_transaction);
  g_boot_load_pending = true;
  boot_mode_runtime_continue_started();
  return true;
}

void main_menu_refresh(X86pCpu* cpu, uint32_t menu) {
  g_exe = find_exe();
  if (!g_exe || !menu) return;
  apply_menu_plan(cpu, menu, latest_save());
}

// The pointer is kept, not the text, so the string must outlive its use.
void continue_menu_directory_set_for_tests(const char* directory) { g_directory_for_tests = directory; }

void continue_menu_reset_for_tests() {
  g_exe = 0;
  g_transaction = {};
  g_continue_command = 0;
  g_boot_load_pending = false;
  g_continue_command_armed = false;
  g_join_command = 0;
  g_original_commands_ready = false;
  memset(g_original_command, 0, sizeof g_original_command);
  memset(g_latest_leaf, 0, sizeof g_latest_leaf);
  g_latest_ready = false;
  g_pending_exe = 0;
  g_owner = kOwnerNone;
  g_completion = nullptr;
}

namespace {
int register_all() {
  // Counts the accepted registrations, so 4 means that all of them took.
  int n = x86_register_override(kModule, 0x5C9260, vd_override_005c9260) >= 0;
  n += x86_register_override(kModule, 0x5F2B70, vd_override_005f2b70) >= 0;
  n += x86_register_override(kModule, 0x4B1280, vd_override_004b1280) >= 0;
  n += x86_register_override(kModule, 0x55FF00, vd_override_0055ff00) >= 0;
  return n;
}
// Before main runs; resolved once the game is mapped.
const int kContinueRegistered = register_all();
}  // namespace

int continue_menu_registered() { return kContinueRegistered; }

}  // namespace vd::native

using namespace vd::native;

void vd_override_005c9260(X86pCpu* cpu) {
  // Taken before the game's body runs, because the body is free to change ecx.
  const uint32_t menu = cpu->ecx;
  // A menu build reports failure to any Continue transaction still open, so an old one is not
  // acknowledged later.
  vd::save::continue_transaction_reader_result(&g_transaction, false);
  autosave_runtime_menu_show();
  vd::save::save_trace_menu_open();
  bool selected = false;
  if (boot_mode_runtime_continue_leaf()) selected = boot_player_select_primary(cpu, 0);
  x86_guest_body(cpu, kModule, 0x5C9260);
  g_exe = find_exe();
  if (!g_exe) return;
  const bool available = latest_save();
  apply_menu_plan(cpu, menu, available);
  // The boot's continue goes through the finished menu: the player was selected before the body
  // ran, and the handler called here is 0x5F2B70, which is overridden below.
  if (selected && available && g_continue_command) {
    GuestCall::thiscall(cpu, g_exe + kPrepareContinue, menu, {});
    g_boot_load_pending = true;
    const uint32_t zero = 0;
    GuestCall::cdecl_call(cpu, g_exe + kContinueHandler, 1, &zero);
  }
}

void vd_override_005f2b70(X86pCpu* cpu) {
  if (!g_continue_command_armed) {
    x86_guest_body(cpu, kModule, 0x5F2B70);
    return;
  }
  if (continue_start(cpu)) {
    // The transaction begins only after a successful start; a refused one still returns 0 to the
    // game and leaves the menu open.
    vd::save::continue_transaction_begin(&g_transaction);
    boot_mode_runtime_continue_started();
  }
  cpu->eax = 0;
  // Pops the return address alone; the argument is left for the caller, as cdecl requires.
  cpu->esp += 4;
}

void vd_override_004b1280(X86pCpu* cpu) {
  const uint32_t m = cpu->ecx;
  x86_guest_body(cpu, kModule, 0x4B1280);
  // Mode and state are read after the game's body, so the transaction is judged by what this pass
  // left in the manager.
  if (!vd::save::continue_transaction_take_success_ack(&g_transaction, word(m + kManagerMode), word(m + kManagerState)))
    return;
  if (g_boot_load_pending) {
    g_boot_load_pending = false;
    boot_player_select_primary(cpu, 0);
  }
  const uint32_t image = g_exe ? g_exe : find_exe();
  if (image) GuestCall::cdecl_call(cpu, image + kAfterContinue, 0, nullptr);
}

void vd_override_0055ff00(X86pCpu* cpu) {
  if (g_owner == kOwnerNone) {
    x86_guest_body(cpu, kModule, 0x55FF00);
    return;
  }
  const uint32_t image = g_pending_exe;
  const ExactSaveLoadCompletion completion = g_completion;
  // The request is taken out before the load runs, so the completion may start another load and a
  // nested call here reaches the game's body.
  g_owner = kOwnerNone;
  g_completion = nullptr;
  g_pending_exe = 0;
  // At entry esp points at the return address, so esp + 8 is the second stack argument.
  win_store32(cpu->esp + 8, g_leaf_guest, "the slot load's file name argument");
  // The load itself, through whatever replaces the game's routine there (the save trace).
  if (!vd::native::x86_override_call(image + kLoadFile, cpu)) x86_guest_body(cpu, kModule, 0x400000 + kLoadFile);
  // The routine returns its success in the low byte of eax; the upper bytes carry no meaning.
  if (completion) completion((cpu->eax & 0xFF) != 0);
}
