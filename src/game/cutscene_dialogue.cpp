// Conversations during a cutscene skip: swallowed lines and responses, the voice stop and
// the advance of a deterministic conversation.
#include "game/cutscene_dialogue.h"

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "game/guest_peek.h"
#include "guest/boundary.h"
#include "guest/guest_call.h"
#include "guest/guest_calls.h"
#include "guest/modules.h"
#include "guest/win_entry.h"

namespace vd::native {

namespace {

using vd::guest::GuestCall;

// Reads the guest's conversation player out of guest memory and keeps dialogue from starting while
// a skip runs. The skip raises a depth counter; while it is above zero the two overrides return to
// the guest without starting a line or response, and at zero they run the guest bodies and count
// the results. The advance runs the single response of a deterministic conversation, stopping the
// voice before and after it. Depths and counters share one plain global without locking.
constexpr const char* kModule = "Vordo.exe";

bool read32(uint32_t address, uint32_t* v) { return guest_memory_try_read(address, v, 4) == 1; }
using vd::game::peek::word;
// Rebases an address linked for an image at 0x400000: with the module at 0x10000000, 0x458700
// becomes 0x10058700. Gives 0 while the module has no base.
uint32_t exe(uint32_t linked) {
  const uint32_t base = x86_module_base(kModule);
  return base ? base + (linked - 0x400000) : 0;
}
uint32_t no_voice() { return word(exe(kNoVoiceHandle)); }

// skip_depth counts nested skips and drives the suppression; payload_depth is raised only around
// the guest call that applies a response.
struct Dialogue {
  uint32_t skip_depth = 0, payload_depth = 0;
  CutsceneDialogueSnapshot counts;
};
Dialogue g_dialogue;

}  // namespace

const char* conversation_state_name(int state) {
  static const char* const kNames[] = {"inactive", "waiting", "deterministic", "choice", "unreadable"};
  return state >= 0 && state <= 4 ? kNames[state] : "unreadable";
}

uint32_t conversation_player() {
  const uint32_t global = exe(kConversationPlayerGlobal);
  return global ? word(global) : 0;
}

int conversation_player_state() {
  const uint32_t q = conversation_player();
  if (!q) return kConversationUnreadable;
  uint8_t state = 0;
  uint32_t count = 0;
  // A count of 9 or more is treated as unreadable, which also bounds the loop below.
  if (guest_memory_try_read(q + kConvState, &state, 1) != 1 || !read32(q + kConvOptionCount, &count) || count >= 9)
    return kConversationUnreadable;
  if (!(state & 2)) return kConversationInactive;
  uint32_t held = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t option = 0;
    if (!read32(q + kConvOptions + 4 * i, &option)) return kConversationUnreadable;
    // 0xFFFFFFFF marks a slot without an option, so a count of 3 holding 5 and two such slots is
    // deterministic, not a choice.
    if (option != 0xFFFFFFFFu) ++held;
  }
  return held == 0 ? kConversationWaiting : held == 1 ? kConversationDeterministic : kConversationChoice;
}

int conversation_player_selection(const X86pCpu* cpu, ConversationPlayerSelection* out) {
  if (!cpu || !out || conversation_player_state() != kConversationDeterministic) return 0;
  const uint32_t q = conversation_player();
  uint32_t vtable = 0, method = 0;
  uint16_t response = 0;
  if (!q || !read32(q, &vtable) || !vtable || !read32(vtable + 24, &method) || !method ||
      guest_memory_try_read(q + kConvResponse, &response, 2) != 1)
    return 0;
  ConversationPlayerSelection s;
  s.player = q;
  s.method = method;
  s.response = response;
  // The presenter is optional: if the lookup or the read fails it stays 0 and the selection still
  // succeeds.
  const uint32_t a = GuestCall::thiscall(cpu, exe(kLineLookup), q, {word(q + kConvLookupWord)});
  uint32_t presenter_pointer = 0;
  if (a && read32(a, &presenter_pointer)) s.presenter = word(presenter_pointer);
  *out = s;
  return 1;
}

void cutscene_dialogue_skip_begin() { ++g_dialogue.skip_depth; }

int cutscene_dialogue_skip_end(const X86pCpu* cpu) {
  if (g_dialogue.skip_depth == 0) return 0;
  // Only the outermost end looks for a leftover voice; an inner one just lowers the depth. An end
  // without a begin returned 0 above, so the depth cannot wrap.
  if (g_dialogue.skip_depth == 1) {
    const uint32_t q = conversation_player();
    if (q && word(q + kConvVoice) != no_voice()) {
      ++g_dialogue.counts.leaked_voices;
      stop_active_voice(cpu, q);
    }
  }
  --g_dialogue.skip_depth;
  return 1;
}

int stop_active_voice(const X86pCpu* cpu, uint32_t player) {
  if (!cpu || !player) return 0;
  const uint32_t handle = word(player + kConvVoice), none = no_voice();
  // No voice playing counts as success but not as a stop, so a repeated call is harmless to the
  // counters.
  if (handle == none) return 1;
  const uint32_t manager = GuestCall::cdecl_call(cpu, exe(kSoundManager), 0, nullptr);
  const uint32_t vtable = manager ? word(manager) : 0, stop = vtable ? word(vtable + 116) : 0;
  if (!stop) return 0;
  GuestCall::thiscall(cpu, stop, manager, {handle});
  uint8_t flags = 0;
  if (guest_memory_try_read(player + kConvVoiceFlags, &flags, 1) == 1)
    win_store8(player + kConvVoiceFlags, uint8_t(flags & ~1u), "the conversation's voice flags");
  // The handle is cleared only after the guest's stop call was made; when the manager or its
  // method can't be found, the player is left as it was.
  win_store32(player + kConvVoice, none, "the conversation's voice handle");
  ++g_dialogue.counts.voices_stopped;
  g_dialogue.counts.last_stopped_handle = handle;
  return 1;
}

int cutscene_dialogue_advance(const X86pCpu* cpu) {
  ConversationPlayerSelection s;
  if (!conversation_player_selection(cpu, &s) || !stop_active_voice(cpu, s.player)) return 0;
  g_dialogue.counts.last_presenter = s.presenter;
  g_dialogue.counts.last_player = s.player;
  // Raised before the guest call so that any line or response it starts runs into the suppressing
  // branches of the overrides.
  ++g_dialogue.skip_depth;
  ++g_dialogue.payload_depth;
  // The 16-bit response is sign-extended, so 0xFFFF is passed as 0xFFFFFFFF.
  GuestCall::thiscall(cpu, s.method, s.player, {uint32_t(int32_t(int16_t(s.response)))});
  --g_dialogue.payload_depth;
  cutscene_dialogue_skip_end(cpu);
  // Inside an outer skip the end above leaves the voice alone, so it is checked again here. A
  // failed stop returns 0 even though the response has already been applied.
  if (word(s.player + kConvVoice) != no_voice()) {
    ++g_dialogue.counts.leaked_voices;
    if (!stop_active_voice(cpu, s.player)) return 0;
  }
  ++g_dialogue.counts.advances;
  return 1;
}

bool cutscene_dialogue_payload_active() { return g_dialogue.payload_depth > 0; }

void cutscene_dialogue_snapshot(CutsceneDialogueSnapshot* out) {
  if (out) *out = g_dialogue.counts;
}

void cutscene_skip_publication_classify(CutsceneSkipPublication* out, const CutsceneSkipPublicationBank* banks) {
  if (!out) return;
  *out = {};
  // A non-null banks pointer must hold three entries; null leaves the result all zero. Unreadable
  // banks add nothing, whatever their other flags say.
  for (int b = 0; banks && b < 3; ++b) {
    if (!banks[b].readable) continue;
    ++out->readable;
    out->escape += banks[b].escape ? 1 : 0;
    out->start += banks[b].start ? 1 : 0;
  }
}

void vd_override_00458700(X86pCpu* cpu) {
  if (g_dialogue.skip_depth > 0) {
    // Clears the pending line and zeroes the low byte of eax, the byte the normal path reads as "a
    // line started". Adding 8 to esp drops the return address and one argument, as the callee
    // must.
    win_store32(cpu->ecx + kConvLinePending, 0, "the conversation's pending line");
    cpu->eax &= 0xFFFFFF00u;
    cpu->esp += 8;
    ++g_dialogue.counts.suppressed_line_starts;
    return;
  }
  x86_guest_body(cpu, kModule, kLineStart);
  if (cpu->eax & 0xFF) ++g_dialogue.counts.ordinary_line_starts;
}

void vd_override_0045a170(X86pCpu* cpu) {
  if (g_dialogue.skip_depth > 0) {
    cpu->esp += 8;
    ++g_dialogue.counts.suppressed_responses;
    return;
  }
  const uint32_t q = conversation_player();
  const uint32_t before = q ? word(q + kConvVoice) : 0;
  x86_guest_body(cpu, kModule, kResponseStart);
  const uint32_t after = q ? word(q + kConvVoice) : 0;
  // Counts a response only when the guest body left a real voice handle that differs from the one
  // before it.
  if (q && after != no_voice() && after != before) ++g_dialogue.counts.ordinary_responses;
}

}  // namespace vd::native

// Registered before main runs; resolved once the game is mapped.
static const int kLineStartRegistered =
    x86_register_override("Vordo.exe", vd::native::kLineStart, vd::native::vd_override_00458700);
static const int kResponseRegistered =
    x86_register_override("Vordo.exe", vd::native::kResponseStart, vd::native::vd_override_0045a170);
