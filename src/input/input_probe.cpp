// The input probe: for one of the game's controller objects, the pad inventory, the
// binding table and which actions read down, the game's DirectInput wrapper, participation,
// the prompt label and hero handles, every controller object, the host pads and the poll
// side of the game's controller slots. It says what it could not read instead of guessing.
#include "input/input_probe.h"

#include <cstdio>
#include <cstring>

#include "cpu/cpu.h"
#include "guest/guest_clock.h"
#include "input/controller_slots.h"
#include "input/game_addresses.h"
#include "input/host_pads.h"
#include "input/input_services.h"
#include "input/participation.h"
#include "input/players.h"
#include "input/text_put.h"

namespace vd::input {

namespace {

// Pad codes 1..16 index this table as code - 1, two codes per axis with the positive direction
// first: code 6 is AXES[5], "Z- RT".
const char* const AXES[16] = {"X+",  "X- ", "Y+",  "Y- ", "Z+ LT", "Z- RT", "Rx+", "Rx-",
                              "Ry+", "Ry-", "Rz+", "Rz-", "S0+",   "S0-",   "S1+", "S1-"};
const char* const POV[4] = {"POV X+", "POV X-", "POV Y+", "POV Y-"};
// Names for codes 21..30, that is DirectInput buttons 0..9. The offset of 21 is the same one
// wrapper_section adds to a button number, so the two have to change together.
const char* const BUTTONS[10] = {"A", "B", "X", "Y", "LB", "RB", "Back", "Start", "LS click", "RS click"};

// Applies to input_probe_report; the lifecycle report accepts a buffer of any non-zero size.
constexpr size_t kMinimumBuffer = 64;
constexpr unsigned kMasterSets = 4;
// Bounds the controller listing, because the registered count is read from guest memory. The count
// itself is printed uncapped.
constexpr unsigned kListedControllers = 16;

// The tests run in ascending order, so "pad" means devices 3..12, the same range count_rows uses;
// 13 and above give "?".
const char* device_name(uint32_t device) {
  if (device == 0) return "--";
  if (device == 1) return "kb";
  if (device == 2) return "mouse";
  if (device <= 12) return "pad";
  return "?";
}

// Device 3 with value 0x15 gives "pad3:0x15". A slot counts as empty when both numbers are 0. The
// longest text, "?" with two full 32-bit numbers, is 22 characters, so the callers' 24-byte cells
// hold it.
void slot_text(uint32_t object, unsigned row, unsigned slot, char* out, size_t size) {
  uint32_t device = 0, value = 0;
  if (!input_bindings_read(object, row, slot, &device, &value))
    snprintf(out, size, "unread");
  else if (device == 0 && value == 0)
    snprintf(out, size, "--");
  else
    snprintf(out, size, "%s%u:0x%02x", device_name(device), device, value);
}

// The units differ: non_empty counts slots, the other two count rows.
struct RowCounts {
  unsigned non_empty = 0, pad_rows = 0, keyboard_rows = 0;
};

// A row with two pad slots and one keyboard slot adds 3 to non_empty but 1 to pad_rows and 1 to
// keyboard_rows. Slots that cannot be read are left out of all three.
RowCounts count_rows(uint32_t object) {
  RowCounts c;
  for (unsigned row = 0; row < game::kBindingRows; ++row) {
    bool pad = false, keyboard = false;
    for (unsigned slot = 0; slot < game::kBindingSlots; ++slot) {
      uint32_t device = 0, value = 0;
      if (!input_bindings_read(object, row, slot, &device, &value)) continue;
      if (device != 0 || value != 0) ++c.non_empty;
      pad = pad || (device >= 3 && device <= 12);
      keyboard = keyboard || device == 1;
    }
    c.pad_rows += pad;
    c.keyboard_rows += keyboard;
  }
  return c;
}

// Follows object, vtable and function pointer through guest memory; offset is in bytes. A null
// object, a null vtable or a failed read gives 0, which the caller takes as "nothing to call".
uint32_t method(uint32_t object, uint32_t offset) {
  uint32_t vtable = 0, fn = 0;
  if (!object || !game::read32(object, &vtable) || !vtable || !game::read32(vtable + offset, &fn)) return 0;
  return fn;
}

// All reads here are relative to w, the wrapper's guest address taken from its global pointer. The
// last part runs guest code, so cpu must be usable; text goes in at the shared cursor.
void wrapper_section(X86pCpu* cpu, char* buffer, size_t size, size_t* at) {
  uint32_t where = game::mapped(game::kDirectInputWrapper), w = 0;
  if (!where || !game::read32(where, &w) || !w) {
    text_put(buffer, size, at,
             "the game's DirectInput wrapper ([0x%08x]) is not constructed, so NO device state was read.\n", where);
    return;
  }
  uint32_t mask = 0;
  game::read32(w + game::kWrapperAnswerMask, &mask);
  text_put(buffer, size, at, "game DirectInput wrapper 0x%08x: joystick answer mask 0x%08x\n", w, mask);
  // Bit n of the mask stands for device n: a mask of 0x5 lists devices 0 and 2 and skips the rest,
  // whose blocks hold no answer for this frame.
  for (uint32_t n = 0; n < uint32_t(game::kGameSlots); ++n) {
    if (!((mask >> n) & 1u)) continue;
    text_put(buffer, size, at, "  device %u block 0x%08x buttons down:", n,
             w + game::kWrapperBlock + game::kWrapperDeviceStride * n);
    unsigned down = 0;
    for (uint32_t b = 0; b < 32; ++b) {
      uint8_t byte = 0;
      // DirectInput marks a pressed button with the high bit of its byte. Button 3 prints as code
      // 0x18 (3 + 21 = 24), which pad_code_name calls "Y".
      if (game::read8(w + game::kWrapperButtons + game::kWrapperDeviceStride * n + b, &byte) && (byte & 0x80)) {
        text_put(buffer, size, at, " %u(code 0x%02x)", b, b + 21);
        ++down;
      }
    }
    text_put(buffer, size, at, "%s\n", down ? "" : " none of 32");
  }
  // Separates "no device answered" from "a device answered but is idle", which would otherwise
  // both show as zeros further down.
  if (mask == 0)
    text_put(buffer, size, at,
             "  NO joystick device answered this frame, so every pad binding reads 0 by construction.\n");
  text_put(buffer, size, at, "  keyboard DIK down:");
  unsigned keys = 0;
  // The index is itself the DIK code, so it is printed without translation.
  for (uint32_t k = 0; k < 256; ++k) {
    uint8_t byte = 0;
    if (game::read8(w + game::kWrapperKeys + k, &byte) && (byte & 0x80)) {
      text_put(buffer, size, at, " 0x%02x", k);
      ++keys;
    }
  }
  text_put(buffer, size, at, "%s\n", keys ? "" : "  keyboard: none of 256 DIK bytes down");
  uint32_t registered = 0;
  game::read32(w + game::kWrapperRegistered, &registered);
  text_put(buffer, size, at, "  registered for binding evaluation: %u\n", registered);
  for (uint32_t i = 0; i < registered && i < kListedControllers; ++i) {
    uint32_t controller = 0;
    game::read32(w + game::kWrapperControllers + 4 * i, &controller);
    // The binding object sits at a fixed offset inside the controller. A null controller prints 0,
    // since adding the offset would show a plausible but meaningless address.
    text_put(buffer, size, at, "    [%u] controller 0x%08x -> binding object 0x%08x\n", i, controller,
             controller ? controller + game::kBindingObject : 0);
  }
  if (registered == 0) text_put(buffer, size, at, "    NONE -- no binding object is evaluated at all this frame.\n");
  text_put(buffer, size, at,
           "  FUN_00627650(pad 0, code) over all %u codes -- the value a binding on that code resolves to:\n",
           game::kActionCount);
  uint32_t evaluate = game::mapped(game::kPadCodeValue);
  unsigned nonzero = 0;
  // Codes start at 1, as in pad_code_name. If the routine has no mapped address the loop body does
  // not run, and the summary then reports 0 non-zero codes.
  for (uint32_t code = 1; evaluate && code <= game::kActionCount; ++code) {
    // The routine returns a float, which 32-bit x86 code leaves on the x87 stack and not in eax.
    // That is why the whole resulting CPU state is kept and st0 taken from it.
    X86pCpu out = game::call_thiscall(cpu, evaluate, w, {0, code});
    float v = game::st0(&out, "input probe guest call returned no x87 value");
    if (v == 0.0f) continue;
    ++nonzero;
    text_put(buffer, size, at, "    0x%02x %-14s %+.3f\n", code, pad_code_name(code), double(v));
  }
  text_put(buffer, size, at, "    %u of %u codes are non-zero%s\n", nonzero, game::kActionCount,
           nonzero ? "" : " -- nothing on this pad is deflected or held");
}

// Reads the label directly from guest memory without testing its address for 0, so the caller
// checks game_mapped() first. The hero part calls guest routines through cpu.
void label_and_heroes(X86pCpu* cpu, char* buffer, size_t size, size_t* at) {
  uint32_t label = game::mapped(game::kPromptLabel);
  text_put(buffer, size, at, "\nprompt label at 0x%08x: \"", label);
  uint8_t chars[32];
  // Counts the bytes read before a NUL, an unreadable byte or the 32-byte limit. The NUL is not
  // part of n, so chars must be used by length and not as a C string.
  unsigned n = 0;
  while (n < 32 && game::read8(label + n, &chars[n]) && chars[n] != 0) ++n;
  // Bytes outside printable ASCII become '.', to keep the report plain text; the hex dump after it
  // shows their real values.
  for (unsigned i = 0; i < n; ++i)
    text_put(buffer, size, at, "%c", chars[i] >= 32 && chars[i] <= 126 ? char(chars[i]) : '.');
  text_put(buffer, size, at, "\"  bytes:");
  for (unsigned i = 0; i < n; ++i) text_put(buffer, size, at, " %02x", chars[i]);
  text_put(buffer, size, at, "%s\n", n ? "" : " (empty -- nothing has composed a label)");
  text_put(buffer, size, at, "\n");
  uint32_t pad_manager_fn = game::mapped(game::kPadManager);
  uint32_t pads = pad_manager_fn ? game::call_cdecl(cpu, pad_manager_fn, {}).eax : 0;
  if (!pads) {
    text_put(buffer, size, at, "current player: the pad manager is not constructed, so there is no index to read.\n");
    return;
  }
  uint32_t index = 0;
  game::read32(pads + game::kPadCurrentPlayer, &index);
  // Printed as signed but compared as unsigned, so an index of 0xFFFFFFFF shows as -1 and also
  // gets the out-of-range note.
  text_put(buffer, size, at, "current player index %d%s\n", int32_t(index),
           index <= 3 ? "" : "  (out of 0..3, so the fallback handle is used)");
  uint32_t actor_fn = game::mapped(game::kHeroActor);
  unsigned readable = 0, resolved = 0;
  // Handles 0..3 belong to the players and the fifth is the fallback.
  for (unsigned i = 0; i < 5; ++i) {
    uint32_t where = game::mapped(game::kHeroHandles[i]), handle = 0;
    if (!where || !game::read32(where, &handle)) continue;
    ++readable;
    // Without a mapped actor routine the actor stays 0, so the handle still counts as readable but
    // is listed as UNRESOLVED.
    uint32_t actor = actor_fn ? game::call_cdecl(cpu, actor_fn, {handle}).eax : 0;
    resolved += actor != 0;
    text_put(buffer, size, at, "  %-8s handle 0x%08x -> actor 0x%08x%s\n", i < 4 ? "player" : "fallback", handle, actor,
             actor ? "" : "   UNRESOLVED");
  }
  text_put(buffer, size, at, "%u of %u hero handle(s) resolve to an actor.\n", resolved, readable);
}

}  // namespace

// Codes 1..16 are axis directions, 17..20 POV directions, 21..30 named buttons and 31..52 numbered
// ones, so code 31 is "button 10". The numbered names share one static buffer: a later call with
// such a code overwrites the text, so use or copy it first.
const char* pad_code_name(uint32_t code) {
  static char button[16];
  if (code >= 1 && code <= 16) return AXES[code - 1];
  if (code >= 17 && code <= 20) return POV[code - 17];
  if (code >= 21 && code <= 30) return BUTTONS[code - 21];
  if (code >= 31 && code <= 52) {
    snprintf(button, sizeof button, "button %u", code - 21);
    return button;
  }
  return "?";
}

// Needs neither a CPU nor a controller object, so it can be called alone. The pad table is
// refreshed first, so that the generation, the count and the slot lines describe the current
// inventory.
size_t input_probe_lifecycle_report(char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  size_t at = 0;
  buffer[0] = '\0';
  dinput_pad_refresh();
  text_put(buffer, size, &at, "controller inventory generation %llu: %d connected\n",
           static_cast<unsigned long long>(dinput_pad_generation()), dinput_pad_count());
  for (int pad = 0; pad < kHostPadMax; ++pad) {
    uint8_t g[16];
    // A zero answer marks an empty slot, which also means g is read only after it was filled.
    if (!dinput_pad_instance_guid(pad, g)) continue;
    const char* id = dinput_pad_persistent_id(pad);
    const char* name = dinput_pad_name(pad);
    text_put(buffer, size, &at,
             "  slot %d live-guid %02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x identity %s (%s) "
             "name %s\n",
             pad, g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15],
             id && *id ? id : "(none)", dinput_pad_persistent_id_is_stable(pad) ? "stable" : "session",
             name && *name ? name : "(none)");
  }
  text_put(buffer, size, &at, "  resolved players:");
  for (unsigned p = 0; p < kPlayers; ++p) {
    // A player without a resolved pad gets a null id here, printed as "keyboard/none".
    const char* id = dinput_pad_persistent_id(player_input_resolved_pad(p));
    text_put(buffer, size, &at, " P%u=%s", p + 1, id ? id : "keyboard/none");
  }
  text_put(buffer, size, &at, "\n\n");
  return at;
}

// Goes from host to game and stops early with a REFUSED line when a prerequisite is absent: first
// the controller object, then the CPU. The text so far is still returned with its length. Host
// pads are read through the uncounted readers, so probing does not change the poll counters.
size_t input_probe_report(X86pCpu* cpu, unsigned controller, char* buffer, size_t size) {
  if (!buffer || size < kMinimumBuffer) return 0;
  size_t at = 0;
  buffer[0] = '\0';
  text_put(buffer, size, &at, "input probe -- frame %lu, guest %.2fs\n",
           static_cast<unsigned long>(gpu_frames_presented()), guest_clock_elapsed_s());
  // The nested report starts its own text at the cursor and returns that text's length, hence the
  // addition; the sections that take &at move the cursor themselves.
  at += input_probe_lifecycle_report(buffer + at, size - at);

  char reason[160];
  uint32_t object = input_bindings_object_at(controller, reason, sizeof reason);
  if (!object) {
    text_put(buffer, size, &at,
             "REFUSED: %s.\n0 of %u binding rows and 0 of %u actions could be read for controller %u. This is the "
             "probe saying it cannot see, not the game saying nothing is bound.\n",
             reason, game::kBindingRows, game::kActionCount, controller);
    return at;
  }
  // Everything below calls guest routines. The table address is still given, because finding the
  // object needed no CPU.
  if (!cpu) {
    text_put(buffer, size, &at,
             "REFUSED: no guest CPU at this call site, so neither the action map (FUN_00619c40) nor the action state "
             "(input vtable +0x%x) can be asked. The binding table alone is at 0x%08x.\n",
             game::kActionDown, object);
    return at;
  }

  uint32_t singleton_fn = game::mapped(game::kInputSingleton);
  uint32_t singleton = singleton_fn ? game::call_cdecl(cpu, singleton_fn, {}).eax : 0;
  size_t skip = cutscene_skip_probe_report(cpu, controller, singleton, buffer + at, size - at);
  // Keeps the cursor inside the buffer if the nested report answers a length that does not fit.
  // With size 100, at 90 and skip 25, the room is 10, so at becomes 99, the place of the
  // terminator.
  at += skip < size - at ? skip : size - at - 1;

  text_put(buffer, size, &at, "controller %u binding table 0x%08x -- %u rows x %u slots%s\n\n", controller, object,
           game::kBindingRows, game::kBindingSlots,
           controller < kMasterSets ? "  (a MASTER set: edited and persisted, copied into 4..7 and 12..15)" : "");
  text_put(buffer, size, &at, "action  row  name              slot0     slot1     slot2/pad  slot3     state\n");
  // A null singleton makes this 0 as well, so no action is asked for its state and the column
  // shows "." throughout; the note after the table explains that case.
  uint32_t down_fn = method(singleton, game::kActionDown);
  unsigned resolved = 0, none = 0, downs = 0;
  for (unsigned action = 0; action < game::kActionCount; ++action) {
    // A negative row means the action has no binding row. It is counted but gets no line, so
    // resolved plus none equals kActionCount.
    int row = input_binding_row_of_action(cpu, action);
    if (row < 0) {
      ++none;
      continue;
    }
    ++resolved;
    char s[4][24];
    for (unsigned k = 0; k < 4; ++k) slot_text(object, unsigned(row), k, s[k], sizeof s[k]);
    // A guest bool comes back in al, the low byte of eax; the upper bits can hold leftovers and
    // must be masked off.
    bool down = down_fn && (game::call_thiscall(cpu, down_fn, singleton, {action}).eax & 0xFF) != 0;
    downs += down;
    const char* key = input_binding_row_storage_key(unsigned(row));
    text_put(buffer, size, &at, " 0x%02x   %2u  %-16s  %-9s %-9s %-10s %-9s %s\n", action, unsigned(row),
             key ? key : "(unnamed)", s[0], s[1], s[2], s[3], down ? "DOWN" : ".");
  }
  // Counts the whole table, including rows that no action above resolved to.
  RowCounts rows = count_rows(object);
  text_put(buffer, size, &at, "\n%u of %u slots populated: %u row(s) carry a pad binding, %u carry a keyboard one.\n",
           rows.non_empty, game::kBindingRows * game::kBindingSlots, rows.pad_rows, rows.keyboard_rows);
  text_put(buffer, size, &at, "%u of %u actions resolve to a row; %u resolve to none.\n", resolved, game::kActionCount,
           none);
  if (singleton)
    text_put(buffer, size, &at, "%u of %u resolved actions read DOWN through input vtable +0x%x at this instant.\n",
             downs, resolved, game::kActionDown);
  else
    text_put(buffer, size, &at,
             "the input singleton (FUN_005d8920) returned 0, so NO action was asked for its state -- the \"state\" "
             "column above is not a reading, it is an absence.\n");
  text_put(buffer, size, &at, "\n");

  wrapper_section(cpu, buffer, size, &at);

  size_t part = player_participation_probe_report(cpu, buffer + at, size - at);
  // The same clamp as for the cutscene report: at most size - 1, so that later size - at sums do
  // not wrap.
  at += part < size - at ? part : size - at - 1;

  if (game::game_mapped()) label_and_heroes(cpu, buffer, size, &at);

  text_put(buffer, size, &at, "\ncontroller  object      slots  pad rows  keyboard rows\n");
  unsigned constructed = 0;
  for (unsigned c = 0; c < game::kControllerCount; ++c) {
    // No reason text is requested, because an unconstructed controller is simply skipped here.
    uint32_t o = input_bindings_object_at(c, nullptr, 0);
    if (!o) continue;
    ++constructed;
    RowCounts r = count_rows(o);
    text_put(buffer, size, &at, "   %2u       0x%08x  %3u    %3u       %3u%s\n", c, o, r.non_empty, r.pad_rows,
             r.keyboard_rows, c == controller ? "   <- the table above" : "");
  }
  text_put(buffer, size, &at, "%u of %u controller objects are constructed.\n", constructed, game::kControllerCount);

  int pads = 0;
  for (int pad = 0; pad < kHostPadMax; ++pad) {
    const char* name = dinput_pad_name(pad);
    // A null name marks an empty slot; pads counts the remaining ones for the "no pad" line below.
    if (!name) continue;
    ++pads;
    int buttons = dinput_pad_button_count(pad);
    text_put(buffer, size, &at, "host pad %d \"%s\": %d button(s), POV 0x%08x, down:", pad, name, buttons,
             dinput_pad_pov_uncounted(pad));
    int down = 0;
    for (int b = 0; b < buttons; ++b)
      if (dinput_pad_button_uncounted(pad, b)) text_put(buffer, size, &at, " %d", b), ++down;
    text_put(buffer, size, &at, "%s\n", down ? "" : " none");
    int32_t a[6];
    // The scaling is done by the reader: with limits of -1000 and 1000 a centred stick shows close
    // to 0.
    for (int i = 0; i < 6; ++i) a[i] = dinput_pad_axis_uncounted(pad, i, -1000, 1000);
    text_put(buffer, size, &at, "host pad %d axes (game range -1000..1000): X %d Y %d Z %d RX %d RY %d RZ %d\n", pad,
             a[0], a[1], a[2], a[3], a[4], a[5]);
  }
  if (pads == 0)
    text_put(buffer, size, &at,
             "host: no pad is connected, so every pad binding above is unreachable by construction.\n");

  // Asks for room for at least one character besides the terminator before handing over the rest
  // of the buffer.
  if (at + 1 < size) at += dinput8_controller_slots_probe(buffer + at, size - at);
  return at;
}

}  // namespace vd::input
