// The game's controller slots: the manager and routine learnt from its enumeration, the
// slot/pad look-ups, the table check and the slots probe. The pump is in hotplug_pump.cpp.
#include "input/controller_slots.h"

#include <cstring>

#include "cpu/guest_memory.h"
#include "guest/modules.h"
#include "input/game_addresses.h"
#include "input/host_pads.h"
#include "input/input_services.h"
#include "input/text_put.h"
#include "tarsel/log.h"

namespace vd::input {

namespace {

// The game's own enumeration supplies a manager address and, when it comes from the expected call
// site, the routine that can be run again. Slot look-ups read the attached bytes and GUIDs from
// guest memory on every call and cache nothing, so they follow a table that a restored save has
// replaced. The table check sets those slots against the pads connected now and, by forgetting the
// known generation, makes the next admission query answer 1. The look-ups use g_manager, while
// g_pad_ref comes from the enumeration; the two are set by separate calls.
uint32_t g_manager = 0;
uint32_t g_pad_ref = 0;
uint32_t g_pad_enum = 0;
ControllerHotplug g_hotplug{};
// Set while a broken table has already been reported, so the log line and the invalidation happen
// once per episode and not on every check.
bool g_was_broken = false;

// A slot whose attached byte is 0 or cannot be read has no GUID here, even if the table still
// holds old GUID bytes for it.
bool slot_guid(int slot, uint8_t guid[16]) {
  if (!g_manager || slot < 0 || slot >= game::kGameSlots) return false;
  uint8_t attached = 0;
  if (!game::read8(g_manager + game::kManagerAttached + uint32_t(slot), &attached) || attached == 0) return false;
  return guest_memory_try_read(g_manager + game::kManagerGuids + 16u * uint32_t(slot), guid, 16) == 1;
}

}  // namespace

void controller_hotplug_invalidate(ControllerHotplug* h) {
  if (h) h->known = 0;
}

// The query also records the generation, so it answers 1 once per change: with 5 known, asking
// with 6 gives 1 and asking with 6 again gives 0. A caller that gets 1 must act on it, because it
// is not told twice.
int controller_hotplug_needs_admission(ControllerHotplug* h, uint64_t generation) {
  if (!h) return 0;
  if (h->known && h->generation == generation) return 0;
  h->generation = generation;
  h->known = 1;
  return 1;
}

// Storing the generation as known means that an enumeration the game has just made is not followed
// by an admission for the same inventory.
void controller_hotplug_enumerated(ControllerHotplug* h, uint64_t generation, int pads, int offered) {
  if (!h) return;
  h->generation = generation;
  h->known = 1;
  h->pads = pads;
  h->offered = offered;
}

void controller_hotplug_admitted(ControllerHotplug* h) {
  if (h) ++h->admissions;
}

void dinput8_controller_slots_set_manager(uint32_t manager) { g_manager = manager; }

int dinput8_controller_slot_for_host_pad(int pad) {
  uint8_t want[16];
  if (!g_manager || !dinput_pad_instance_guid(pad, want)) return -1;
  static const uint8_t kZero[16] = {};
  if (memcmp(want, kZero, 16) == 0) return -1;
  for (int slot = 0; slot < game::kGameSlots; ++slot) {
    uint8_t guid[16];
    if (slot_guid(slot, guid) && memcmp(guid, want, 16) == 0) return slot;
  }
  return -1;
}

int dinput8_controller_host_pad_for_slot(int slot) {
  uint8_t guid[16];
  if (!slot_guid(slot, guid)) return -1;
  return dinput_pad_for_guid(guid);
}

// The manager is recorded on every call, the routine only when the return address equals the
// mapped call site. A call from elsewhere is logged and leaves a routine learnt earlier in place.
void dinput8_hotplug_note_game_enumeration(uint32_t, uint32_t manager, uint32_t return_address) {
  g_pad_ref = manager;
  char reason[160] = "";
  uint32_t routine = game::mapped(game::kEnumRoutine, reason, sizeof reason);
  // The site is mapped only once the routine has been, so the reason in the warning belongs to the
  // step that failed.
  uint32_t site = routine ? game::mapped(game::kEnumCallSite, reason, sizeof reason) : 0;
  if (!routine || !site) {
    tarsel_log_warn("vd",
                    "DINPUT8: the game's controller enumeration cannot be mapped (%s), so a pad that arrives later "
                    "cannot be admitted.\n",
                    reason);
    return;
  }
  if (return_address == site) {
    g_pad_enum = routine;
    return;
  }
  X86Module* holder = x86_module_for(return_address);
  vd_log_info(
      "DINPUT8: EnumDevices(GAMECTRL) returns to 0x%08x (%s%s), not to the enumeration routine's call site "
      "0x%08x -- this caller is not admitted as the hotswap routine.\n",
      return_address, holder ? "in " : "in NO mapped module", holder ? holder->name : "", site);
}

void dinput8_hotplug_enumerated(uint64_t generation, int pads, int offered) {
  controller_hotplug_enumerated(&g_hotplug, generation, pads, offered);
}

uint32_t dinput8_hotplug_admissions() { return g_hotplug.admissions; }

void dinput8_check_controller_table() {
  // Without the routine and its manager there is nothing that could be run again, so a broken
  // table is not even looked for.
  if (!g_pad_enum || !g_pad_ref) return;
  int connected = dinput_pad_count();
  bool live = false;
  for (int slot = 0; slot < game::kGameSlots && !live; ++slot) live = dinput8_controller_host_pad_for_slot(slot) >= 0;
  // Having no pad connected is a normal state, not a broken table. Both cases rearm the latch, so
  // a later break is reported and invalidated afresh.
  if (connected <= 0 || live) {
    g_was_broken = false;
    return;
  }
  if (!g_was_broken) {
    vd_log_info(
        "DINPUT8: the game's controller table names NO live pad while %d pad(s) are connected -- a restored "
        "save's device table replaced the live inventory. Re-running the game's enumeration so it re-admits "
        "them by its own rules.\n",
        connected);
    g_was_broken = true;
    controller_hotplug_invalidate(&g_hotplug);
  }
}

size_t dinput8_controller_slots_probe(char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  buffer[0] = '\0';
  size_t at = 0;
  if (!g_manager) {
    text_put(buffer, size, &at,
             "  dinput8 poll side: the game's input manager has not been published to this host yet, so NOTHING below "
             "is a statement about the poll side.\n");
    return at;
  }
  text_put(buffer, size, &at,
           "  dinput8 poll side (manager 0x%08x, FUN_006285c0's own array at +0x%x and mask at +0x%x):\n", g_manager,
           game::kManagerInterfaces, game::kManagerReadMask);
  uint32_t mask = 0;
  game::read32(g_manager + game::kManagerReadMask, &mask);
  // The three counts are kept apart because a slot can hold a device interface without being named
  // by the attached table, or be named and still not have been read.
  int with_interface = 0, named = 0, read = 0;
  for (int slot = 0; slot < game::kGameSlots; ++slot) {
    uint32_t device = 0;
    game::read32(g_manager + game::kManagerInterfaces + 4u * uint32_t(slot), &device);
    bool live = dinput8_controller_host_pad_for_slot(slot) >= 0;
    // Bit n of the mask belongs to slot n, so a mask of 0x5 shows slots 0 and 2 as READ.
    bool was_read = (mask >> slot) & 1u;
    with_interface += device != 0;
    named += live;
    read += was_read;
    text_put(buffer, size, &at, "    slot %d  device 0x%08x  %s  attached-table %s  last frame %s\n", slot, device,
             device ? "        " : "NULL -- SKIPPED by the poll loop", live ? "yes" : "no ",
             was_read ? "READ" : "not read");
  }
  text_put(buffer, size, &at,
           "    %d of %d slot(s) hold a device interface, %d named by the attached table, %d read last frame (mask "
           "0x%08x). %d host pad(s) are connected.\n",
           with_interface, game::kGameSlots, named, read, mask, dinput_pad_count());
  return at;
}

uint32_t dinput8_controller_manager() { return g_manager; }
uint32_t dinput8_hotplug_routine() { return g_pad_enum; }
uint32_t dinput8_hotplug_manager() { return g_pad_ref; }
ControllerHotplug* dinput8_hotplug_state() { return &g_hotplug; }

void controller_slots_reset_for_tests() {
  g_manager = g_pad_ref = g_pad_enum = 0;
  g_hotplug = {};
  g_was_broken = false;
}

}  // namespace vd::input
