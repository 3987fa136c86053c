// The cutscene-skip section of the input probe: the skip boundary for one player, from the
// input the skip listens to through the player's epoch, work and dialogue counters.
#include <cstdio>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "game/cutscene_dialogue.h"
#include "game/cutscene_player.h"
#include "guest/guest_calls.h"
#include "input/input_services.h"
#include "input/players.h"
#include "input/text_put.h"
#include "win32/user32/window_services.h"

namespace {

using namespace vd::native;
using vd::input::text_put;

// Writes a plain text report that follows a cutscene skip from the input bindings to the finished
// work. It reads the three binding banks of one player, asks the live input object for its action
// masks, and then prints copies of the cutscene and dialogue counters. Each part appends to the
// caller's buffer through one shared position, so the order of the calls is the order of the text.
// Counters are widened to unsigned long to match the %lu formats.
unsigned long ul(uint32_t v) { return v; }

// The input object's action mask at a vtable slot; false when it cannot be asked.
bool action_mask(X86pCpu* cpu, uint32_t input, uint32_t slot_offset, uint32_t* mask) {
  // Follows the object to its vtable and the vtable to the routine, checking each pointer for
  // zero, then calls the routine with the object as this. The output is written only on success.
  uint32_t vtable = 0, slot = 0;
  if (!cpu || !input || guest_memory_try_read(input, &vtable, 4) != 1 || !vtable ||
      guest_memory_try_read(vtable + slot_offset, &slot, 4) != 1 || !slot)
    return false;
  *mask = vd::guest::GuestCall::thiscall(cpu, slot, input, {});
  return true;
}

CutsceneSkipPublicationBank read_bank(unsigned controller) {
  CutsceneSkipPublicationBank bank;
  char reason[160];
  const uint32_t object = vd::input::input_bindings_object_at(controller, reason, sizeof reason);
  bank.readable = object != 0;
  // Looks at all four slots of row 17, because either binding may sit in any of them. A failed
  // read ends the loop and marks the bank unreadable, but keeps what earlier slots had already
  // set.
  for (unsigned slot = 0; slot < 4 && bank.readable; ++slot) {
    uint32_t kind = 0, code = 0;
    if (!vd::input::input_bindings_read(object, 17, slot, &kind, &code)) {
      bank.readable = false;
      break;
    }
    if (kind == 1 && code == 1) bank.escape = true;
    // The kind has to match along with the code: code 28 sets start only for kinds 3 to 12, and
    // escape needs kind 1 with code 1.
    if (kind >= 3 && kind <= 12 && code == 28) bank.start = true;
  }
  return bank;
}

}  // namespace

size_t cutscene_skip_probe_report(X86pCpu* cpu, unsigned controller, uint32_t singleton, char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  // Terminated at once, so the caller has a valid empty string before the first append.
  buffer[0] = 0;
  size_t at = 0;
  // Only the low two bits are used, so controller 5 reports on index 1 and is printed as player 2.
  const unsigned p = controller & 3;
  text_put(buffer, size, &at, "cutscene skip input boundary -- player %u\n", p + 1);
  const bool captured = vd::ui::ui_captures_input();
  text_put(buffer, size, &at, "  host modal UI capture: %s%s\n", captured ? "yes" : "no",
           captured ? " (game DirectInput is intentionally zeroed; Escape closes the settings UI, not the cutscene)" : "");
  // Without a cpu the lookup cannot be made, and row −1 then shows up as an unexpected map.
  const int fmv_row = cpu ? vd::input::input_binding_row_of_action(cpu, 19) : -1;
  const int cinematic_row = cpu ? vd::input::input_binding_row_of_action(cpu, 20) : -1;
  text_put(buffer, size, &at, "  retail map: FMV action 19 -> row %d; scripted cinematic action 20 -> row %d%s\n",
           fmv_row, cinematic_row, fmv_row == 17 && cinematic_row == 17 ? "  (both Pause)" : "  (UNEXPECTED RETAIL MAP)");
  static const char* const kBankNames[3] = {"master", "working", "menu"};
  // One player's banks lie at fixed offsets from the index: player 2 has p = 1 and reads
  // controllers 1, 5 and 13.
  const unsigned controllers[3] = {p, p + 4, p + 12};
  CutsceneSkipPublicationBank banks[3];
  for (int b = 0; b < 3; ++b) {
    banks[b] = read_bank(controllers[b]);
    text_put(buffer, size, &at, "  %-7s controller %u row 17: Escape %s, Start %s%s\n", kBankNames[b], controllers[b],
             banks[b].escape ? "yes" : "no", banks[b].start ? "yes" : "no", banks[b].readable ? "" : "  (UNREADABLE)");
  }
  CutsceneSkipPublication publication;
  cutscene_skip_publication_classify(&publication, banks);
  // A binding is complete only when all three banks carry it; a count of 2 prints as 2/3 with
  // MISSING.
  text_put(buffer, size, &at, "  publication: Escape %u/%u banks%s; Start %u/%u banks%s; %u/%u readable\n",
           publication.escape, 3u, publication.escape == 3 ? " (complete)" : " (MISSING)", publication.start, 3u,
           publication.start == 3 ? " (complete)" : " (MISSING)", publication.readable, 3u);
  uint32_t mask = 0;
  if (action_mask(cpu, singleton, 0x12C, &mask))
    text_put(buffer, size, &at, "  FMV mask       0x%08x: action 19 %s\n", mask, mask & (1u << 19) ? "DOWN" : "up");
  else
    text_put(buffer, size, &at, "  FMV mask: UNREADABLE at input vtable +0x12c\n");
  // This is the same vtable slot and bit 20 that the control poll tests for a skip, so it shows
  // what the poll would see now. The FMV mask above comes from a different slot.
  if (action_mask(cpu, singleton, 0x140, &mask))
    text_put(buffer, size, &at, "  cinematic mask 0x%08x: action 20 %s\n", mask, mask & (1u << 20) ? "DOWN" : "up");
  else
    text_put(buffer, size, &at, "  cinematic mask: UNREADABLE at input vtable +0x140\n");

  // Taken once, after the mask calls, so the player lines below all describe the same moment.
  CutscenePlayerSnapshot s;
  cutscene_player_snapshot(cpu, &s);
  text_put(buffer, size, &at, "Cutscene player: active %u sequence %u; %u owned Kavelt context(s)\n", s.armed ? 1u : 0u,
           s.sequence, s.owned_contexts);
  text_put(buffer, size, &at,
           "  input: %lu poll(s), %lu skip edge(s); policy: %u request(s), %u invocation(s), %u completion(s)\n",
           ul(s.polls), ul(s.skip_edges), s.requests, s.invocations, s.completions);
  // The step total counts only steps that made progress, while the Kavelt and event figures count
  // every attempt, so their sum can be larger than the total.
  text_put(buffer, size, &at,
           "  work: %lu authored step(s) (%lu Kavelt, %lu event), %lu conversation payload(s); contexts: %lu "
           "allocation(s), %lu inherited, %lu freed\n",
           ul(s.steps), ul(s.context_steps), ul(s.event_steps), ul(s.payloads), ul(s.allocations), ul(s.inherited),
           ul(s.freed));
  // The fault figure covers the whole run; a non-zero value may predate the current epoch, which
  // compares against its own starting count.
  text_put(buffer, size, &at, "  timed events: window %s owner 0x%08x, refused %u, %lu insertion fault(s)\n",
           s.window_active ? "active" : "inactive", s.window_player, s.refused ? 1u : 0u, ul(s.insertion_faults));
  text_put(buffer, size, &at, "                last event target 0x%08x descriptor 0x%08x\n", s.last_event_target,
           s.last_event_descriptor);
  // Consumed counts only releases pulled forward during a skip, so ordinary cutscenes raise the
  // authored figure alone.
  text_put(buffer, size, &at, "  control release: %lu authored, %lu consumed on the private cutscene timeline\n",
           ul(s.releases_authored), ul(s.releases_consumed));
  // The drive returns one result per skip edge, so these six add up to the edge count. A press
  // with no armed epoch lands under inactive.
  text_put(buffer, size, &at,
           "  one-step invariant: %lu same-frame, %lu same-guest-time; results "
           "completed/inactive/choice/no-progress/runaway/error %lu/%lu/%lu/%lu/%lu/%lu\n",
           ul(s.same_frame), ul(s.same_guest_time), ul(s.results[0]), ul(s.results[1]), ul(s.results[2]),
           ul(s.results[3]), ul(s.results[4]), ul(s.results[5]));
  CutsceneDialogueSnapshot d;
  cutscene_dialogue_snapshot(&d);
  text_put(buffer, size, &at,
           "  dialogue presentation: %lu ordinary response, %lu ordinary line start(s); skip stopped %lu active "
           "voice(s), suppressed %lu response and %lu line start(s), leaked %lu; last line presenter 0x%08x\n",
           ul(d.ordinary_responses), ul(d.ordinary_line_starts), ul(d.voices_stopped), ul(d.suppressed_responses),
           ul(d.suppressed_line_starts), ul(d.leaked_voices), d.last_presenter);
  text_put(buffer, size, &at, "                         manager 0x%08x, last stopped handle 0x%08x\n", d.last_player,
           d.last_stopped_handle);
  text_put(buffer, size, &at, "  script sound commands: %lu ordinary, %lu silent; last context 0x%08x\n",
           ul(s.ordinary_commands), ul(s.silent_commands), s.last_command_context);
  // The state indexes the clock names directly. With no epoch armed the snapshot gives 2, so the
  // controls read as released.
  text_put(buffer, size, &at, "  boundary: controls %s; conversation payload %s\n",
           cutscene_control_clock_name(int(s.control_state)), conversation_state_name(conversation_player_state()));
  text_put(buffer, size, &at,
           "  boundary rule: an action 20 edge asks the ported cutscene player to finish its control-lock epoch. It "
           "drains only causally owned timed events and Kavelt fibers; deterministic conversation records are "
           "subordinate payloads and a branch refuses completion.\n\n");
  return at;
}
