// The cutscene skip player: epochs, causal ownership, the skip edge and the skip drive.
#include "game/cutscene_player.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "game/cutscene_dialogue.h"
#include "game/cutscene_events.h"
#include "game/game_services.h"
#include "game/kavelt.h"
#include "gpu/frame.h"
#include "guest/boundary.h"
#include "guest/guest_call.h"
#include "guest/guest_calls.h"
#include "guest/modules.h"
#include "guest/win_entry.h"

namespace vd::native {

namespace {

using vd::guest::GuestCall;

// Follows one control-lock epoch at a time and, on a skip press, runs the work that epoch caused
// until its clock releases. A negative lock time set by a script context arms the epoch and makes
// that context its first owned one. The allocation and release hooks then keep the owned list
// current, while the event window tracks insertions. The poll hook detects the press and calls
// cutscene_player_finish, which reaches the epoch only through the operation table. The state is
// shared in g_player, and the sequence number ties the drive's calls to the epoch they began in.
constexpr const char* kModule = "Vordo.exe";
// The release hook accepts slots 0 to 29, so thirty entries can hold every context it is able to
// remove.
constexpr uint32_t kMaxOwned = 30;

bool read32(uint32_t address, uint32_t* v) { return guest_memory_try_read(address, v, 4) == 1; }
// Rebases an address linked for 0x400000 onto the loaded module: with the module at 0x10000000,
// 0x5D8920 becomes 0x101D8920. Zero means the module has no base yet, and callers test for it
// before calling.
uint32_t exe(uint32_t linked) {
  const uint32_t base = x86_module_base(kModule);
  return base ? base + (linked - 0x400000) : 0;
}

struct Player {
  CutscenePlayerPolicy policy;
  CutsceneEventOwnershipWindow window;
  uint32_t clock = 0;
  uint32_t owned[kMaxOwned] = {};
  uint32_t owned_count = 0;
  uint32_t sequence = 0;
  std::atomic<uint32_t> flags{0};
  // Arming a new epoch leaves these counters and the results alone, so they are totals for the
  // run, not for one cutscene.
  uint32_t epochs = 0, releases_authored = 0, releases_consumed = 0, allocations = 0, inherited = 0, freed = 0,
           polls = 0, skip_edges = 0, same_frame = 0, same_guest_time = 0, epoch_faults = 0, context_steps = 0,
           event_steps = 0, last_event_target = 0, last_event_descriptor = 0;
  uint32_t results[6] = {};
};
Player g_player;
uint32_t g_silent_commands = 0, g_ordinary_commands = 0, g_last_context = 0;

uint32_t flags() { return g_player.flags.load(std::memory_order_relaxed); }
void set_flags(uint32_t f) { g_player.flags.store(f, std::memory_order_relaxed); }
// Raising and lowering are a load followed by a separate store, so two threads must not change the
// flags at the same time.
void raise(uint32_t bits) { set_flags(flags() | bits); }
void lower(uint32_t bits) { set_flags(flags() & ~bits); }
bool armed() { return flags() & kPlayerArmed; }

bool owns(uint32_t context) {
  for (uint32_t i = 0; i < g_player.owned_count; ++i)
    if (g_player.owned[i] == context) return true;
  return false;
}
// False covers both a context already owned and a full list; callers count an inheritance only on
// true, so a duplicate is not counted twice.
bool own(uint32_t context) {
  if (owns(context) || g_player.owned_count >= kMaxOwned) return false;
  g_player.owned[g_player.owned_count++] = context;
  return true;
}
bool disown(uint32_t context) {
  for (uint32_t i = 0; i < g_player.owned_count; ++i) {
    if (g_player.owned[i] != context) continue;
    // The last entry fills the hole, so order is not kept: removing A from A, B, C leaves C, B
    // with a count of 2.
    g_player.owned[i] = g_player.owned[--g_player.owned_count];
    return true;
  }
  return false;
}

// Both arguments are ignored because the insertion watch asks about the code that is running now,
// not about a context it could pass in.
int owns_inserting_context(void*, uint32_t) { return owns(kavelt_current_context()) ? 1 : 0; }
int owns_context(void*, uint32_t context) { return owns(context) ? 1 : 0; }

// Leaves the owned list, clock and sequence as they are; a caller that ends an epoch with contexts
// still listed must clear the count itself.
void disarm() {
  lower(kPlayerArmed | kPlayerReleaseAuthored);
  cutscene_event_player_unwatch_insertions(&g_player.window);
}

bool matching(uint32_t sequence) { return armed() && sequence == g_player.sequence; }
bool trusted() {
  // The fault counter is never reset here, so it is compared with the value saved when the epoch
  // was armed. One new fault, or a refusal, stops the drive for the rest of the epoch.
  return !(flags() & kPlayerRefused) && cutscene_event_player_insertion_faults() == g_player.epoch_faults;
}
// 1 the window is active, 0 no captured player, −1 it cannot be opened.
int ensure_window() {
  if (g_player.window.active) return 1;
  // No captured player is not an error: the caller skips event work and goes on, and a later call
  // can open the window once a player is known.
  if (cutscene_event_player_captured_owner() == 0) return 0;
  return cutscene_event_player_window_begin(&g_player.window) == 1 ? 1 : -1;
}
// Claims new owned events; false (refused set) on failure.
bool claim() {
  if (cutscene_event_player_window_claim_new(&g_player.window) >= 0) return true;
  raise(kPlayerRefused);
  return false;
}

int op_active_sequence(X86pCpu*, uint32_t* sequence) {
  if (!armed()) return 0;
  *sequence = g_player.sequence;
  return 1;
}

int op_control_state(X86pCpu*, uint32_t sequence) {
  if (!matching(sequence)) return -1;
  const int state = cutscene_control_clock_state(g_player.clock);
  // Translates clock states to the drive's codes: locked 1 becomes 0, released 2 becomes 1, and
  // unreadable 0 becomes −1.
  return state == 1 ? 0 : state == 2 ? 1 : -1;
}

int op_next_owned_fiber(X86pCpu* cpu, uint32_t sequence, uint64_t* fiber) {
  if (!matching(sequence) || !trusted()) return -1;
  const int window = ensure_window();
  if (window < 0) return -1;
  if (window > 0) {
    // Events inserted since the last step must be claimed before the search. Work is then offered
    // in a fixed order: timed events, then a waiting conversation, then script contexts.
    if (!claim()) return -1;
    uint32_t e = 0;
    const int found = cutscene_event_player_next_owned(&g_player.window, &e);
    if (found < 0) return -1;
    if (found > 0) {
      *fiber = kEventFiber + e;
      return 1;
    }
  }
  const int conversation = conversation_player_state();
  // A choice is handed out as a fiber too, so that the step can answer 4 and end the drive with
  // the choice left to the player.
  if (conversation == kConversationDeterministic || conversation == kConversationChoice) {
    *fiber = kConversationFiber;
    return 1;
  }
  if (conversation == kConversationUnreadable) return -1;
  uint32_t context = 0;
  const int found = kavelt_player_next_owned(cpu, owns_context, nullptr, &context);
  if (found < 0) return -1;
  if (found == 0) return 0;
  *fiber = context;
  return 1;
}

int op_step_owned_fiber(X86pCpu* cpu, uint32_t sequence, uint64_t fiber, int* conversation) {
  if (!matching(sequence)) return -1;
  if (fiber == kConversationFiber) {
    const int state = conversation_player_state();
    if (state == kConversationDeterministic) {
      *conversation = 1;
      return 3;
    }
    return state == kConversationChoice ? 4 : 0;
  }
  // A context is a 32-bit address, so any high bit marks an event: event 7 is 0x100000007. The
  // conversation value also has high bits set, which is why it has to be tested first.
  if (fiber >> 32) {
    const uint64_t e = fiber - kEventFiber;
    if (e >= kEventSlots) return -1;
    const uint32_t player = g_player.window.player, record = player + kEventRecordSize * uint32_t(e);
    // Read before the step, so the snapshot names the event even when running it fails.
    read32(record, &g_player.last_event_target);
    read32(record + 4, &g_player.last_event_descriptor);
    const int r = cutscene_event_player_step_owned_slot(cpu, &g_player.window, uint32_t(e));
    ++g_player.event_steps;
    return r == 1 ? 1 : r == 0 ? 0 : -1;
  }
  const int r = kavelt_player_step_context(cpu, uint32_t(fiber));
  ++g_player.context_steps;
  // A context step can insert events or bring about the first captured player, so faults are
  // checked, the window opened if possible and new events claimed before the result is passed on.
  if (!trusted()) return -1;
  const int window = ensure_window();
  if (window < 0) return -1;
  if (window > 0 && !claim()) return -1;
  // Results 3 and 4 mean conversation work to the drive, so a context step may not return them and
  // they become an error.
  return r < 3 ? r : -1;
}

bool op_play_conversation(X86pCpu* cpu, uint32_t sequence, int conversation) {
  if (!conversation || !matching(sequence)) return false;
  // Advancing the dialogue is followed by the same checks as a context step, so owned events it
  // inserted are claimed before the drive asks for more work.
  if (!cutscene_dialogue_advance(cpu)) return false;
  if (!trusted()) return false;
  const int window = ensure_window();
  if (window < 0) return false;
  return window == 0 || claim();
}

const CutscenePlayerOps kOps = {op_active_sequence, op_control_state, op_next_owned_fiber, op_step_owned_fiber,
                                op_play_conversation};

}  // namespace

const char* cutscene_control_clock_name(int state) {
  static const char* const kNames[] = {"unreadable", "locked", "released"};
  return state >= 0 && state <= 2 ? kNames[state] : "invalid";
}

float cutscene_control_clock_seconds(uint32_t bits) {
  float f;
  memcpy(&f, &bits, 4);
  return f;
}

int cutscene_control_clock_now_bits(uint32_t clock, uint32_t* out) {
  return clock && out && read32(clock + kClockNow, out) ? 1 : 0;
}

int cutscene_control_clock_state(uint32_t clock) {
  uint32_t now = 0, release = 0;
  if (!clock || !read32(clock + kClockNow, &now) || !read32(clock + kClockRelease, &release)) return 0;
  const float n = cutscene_control_clock_seconds(now), r = cutscene_control_clock_seconds(release);
  // A negative release time locks with no end, and a later one locks until it is reached. With now
  // at 10, release −1 or 15 gives locked, and release 10 gives released.
  return (n < r || r < 0) ? 1 : 2;
}

int cutscene_control_clock_release_now(uint32_t clock) {
  uint32_t now = 0;
  // Copies the raw bits of the current time, so the two fields match exactly and the test now <
  // release turns false. Nothing is written unless both the read and the writability check
  // succeed.
  if (!cutscene_control_clock_now_bits(clock, &now) || !guest_memory_is_writable(clock + kClockRelease, 4)) return 0;
  win_store32(clock + kClockRelease, now, "a control clock's release time");
  return 1;
}

bool cutscene_player_inherits_context(bool is_armed, bool current_owned, bool owned_event_executing,
                                      bool payload_executing) {
  // An owned context, an owned event or a conversation payload can each be the cause of a new
  // context; outside an armed epoch none of them counts.
  return is_armed && (current_owned || owned_event_executing || payload_executing);
}

const CutscenePlayerOps& cutscene_player_ops() { return kOps; }

int cutscene_player_finish(CutscenePlayerPolicy* policy, const CutscenePlayerOps* ops, X86pCpu* cpu) {
  if (!policy) return kFinishError;
  if (!ops || !ops->active_sequence || !ops->control_state || !ops->next_owned_fiber || !ops->step_owned_fiber ||
      !ops->play_conversation) {
    ++policy->errors;
    return kFinishError;
  }
  ++policy->requests;
  uint32_t sequence = 0;
  if (ops->active_sequence(cpu, &sequence) != 1) return kFinishInactive;
  ++policy->invocations;
  // The drive may start only on a locked clock; one already released is reported as an error here,
  // not as a completion.
  if (ops->control_state(cpu, sequence) != 0) {
    ++policy->errors;
    return kFinishError;
  }
  uint64_t budget = policy->step_budget ? policy->step_budget : kDefaultStepBudget;
  for (;;) {
    uint64_t fiber = 0;
    const int next = ops->next_owned_fiber(cpu, sequence, &fiber);
    if (next < 0) {
      ++policy->errors;
      return kFinishError;
    }
    if (next == 0) {
      ++policy->no_progress;
      return kFinishNoProgress;
    }
    int conversation = 0;
    switch (ops->step_owned_fiber(cpu, sequence, fiber, &conversation)) {
      case 0:
        ++policy->no_progress;
        return kFinishNoProgress;
      case 1:
      case 2:
        ++policy->steps;
        break;
      case 3:
        if (!ops->play_conversation(cpu, sequence, conversation)) {
          ++policy->errors;
          return kFinishError;
        }
        ++policy->payloads;
        break;
      case 4:
        ++policy->choices;
        return kFinishChoice;
      default:
        ++policy->errors;
        return kFinishError;
    }
    // The clock is checked after every successful step and before the budget, so a release on the
    // very last permitted step still counts as completed.
    const int state = ops->control_state(cpu, sequence);
    if (state == 1) {
      ++policy->completions;
      return kFinishCompleted;
    }
    if (state < 0) {
      ++policy->errors;
      return kFinishError;
    }
    // With the default budget, 4096 steps without a release end the drive as runaway; conversation
    // payloads use up the budget as well.
    if (--budget == 0) {
      ++policy->runaway;
      return kFinishRunaway;
    }
  }
}

void cutscene_player_snapshot(const X86pCpu*, CutscenePlayerSnapshot* out) {
  if (!out) return;
  const Player& p = g_player;
  CutscenePlayerSnapshot s;
  s.sequence = p.sequence;
  s.armed = armed();
  s.owned_contexts = p.owned_count;
  s.window_active = p.window.active;
  s.refused = flags() & kPlayerRefused;
  s.window_player = p.window.player;
  s.control_state = s.armed ? uint32_t(cutscene_control_clock_state(p.clock)) : 2;
  s.requests = p.policy.requests;
  s.invocations = p.policy.invocations;
  s.completions = p.policy.completions;
  s.choices = p.policy.choices;
  s.no_progress = p.policy.no_progress;
  s.runaway = p.policy.runaway;
  s.errors = p.policy.errors;
  s.steps = p.policy.steps;
  s.payloads = p.policy.payloads;
  s.polls = p.polls;
  s.skip_edges = p.skip_edges;
  s.context_steps = p.context_steps;
  s.event_steps = p.event_steps;
  s.allocations = p.allocations;
  s.inherited = p.inherited;
  s.freed = p.freed;
  s.releases_authored = p.releases_authored;
  s.releases_consumed = p.releases_consumed;
  s.same_frame = p.same_frame;
  s.same_guest_time = p.same_guest_time;
  s.insertion_faults = cutscene_event_player_insertion_faults();
  memcpy(s.results, p.results, sizeof s.results);
  s.last_event_target = p.last_event_target;
  s.last_event_descriptor = p.last_event_descriptor;
  s.epochs = p.epochs;
  s.silent_commands = g_silent_commands;
  s.ordinary_commands = g_ordinary_commands;
  s.last_command_context = g_last_context;
  *out = s;
}

bool cutscene_player_silences_current_context(uint32_t* out) {
  const uint32_t current = kavelt_current_context();
  if (out) *out = current;
  // Both conditions matter: sounds from contexts outside the cutscene still play during a skip,
  // and owned contexts are heard in ordinary play.
  return (flags() & kPlayerFinishing) && owns(current);
}

void override_004a7130(X86pCpu* cpu) {
  uint32_t current = 0;
  const bool silent = cutscene_player_silences_current_context(&current);
  g_last_context = current;
  if (silent) {
    ++g_silent_commands;
    win_ret(cpu, 0, 0);
    return;
  }
  x86_guest_body(cpu, kModule, kScriptSoundCommand);
  ++g_ordinary_commands;
}

}  // namespace vd::native

using namespace vd::native;

void vd_override_00469130(X86pCpu* cpu) {
  // The clock and the stack argument are taken before the game's body runs, since the body is free
  // to change registers and the stack.
  const uint32_t clock = cpu->ecx;
  uint32_t bits = 0;
  read32(cpu->esp + 4, &bits);
  const float seconds = cutscene_control_clock_seconds(bits);
  const uint32_t current = kavelt_current_context();
  if (seconds < 0 && current) {
    if (!armed()) {
      g_player.clock = clock;
      g_player.owned_count = 0;
      // Zero is skipped when the counter wraps, so 0xFFFFFFFF is followed by 1.
      if (++g_player.sequence == 0) g_player.sequence = 1;
      // The mask 0x19 clears armed, release authored and refused from the previous epoch.
      // Finishing and skip held survive, because they belong to the running drive and to the
      // button.
      set_flags((flags() & ~0x19u) | kPlayerArmed);
      g_player.epoch_faults = cutscene_event_player_insertion_faults();
      ++g_player.epochs;
      if (own(current)) ++g_player.inherited;
      g_player.window = CutsceneEventOwnershipWindow{};
      if (cutscene_event_player_captured_owner() && cutscene_event_player_window_begin(&g_player.window) != 1)
        raise(kPlayerRefused);
      if (cutscene_event_player_watch_insertions(&g_player.window, owns_inserting_context, nullptr) != 1)
        raise(kPlayerRefused);
    }
    // A further negative lock within the epoch cancels a release seen earlier, so the poll will
    // not end the epoch on it.
    lower(kPlayerReleaseAuthored);
  }
  x86_guest_body(cpu, "Vordo.exe", kControlLock);
  // NaN needs its own test, because !(seconds < 0) is true for it and it would otherwise pass as a
  // release.
  if (!std::isnan(seconds) && !(seconds < 0) && armed()) {
    raise(kPlayerReleaseAuthored);
    ++g_player.releases_authored;
    // During a skip the timed release is pulled forward to the current time, which lets the drive
    // see the clock released without waiting for time to pass.
    if ((flags() & kPlayerFinishing) && cutscene_control_clock_release_now(clock)) ++g_player.releases_consumed;
  }
}

void vd_override_004d8700(X86pCpu* cpu) {
  x86_guest_body(cpu, "Vordo.exe", kContextAllocate);
  ++g_player.allocations;
  if (cpu->eax && cutscene_player_inherits_context(armed(), owns(kavelt_current_context()),
                                                   cutscene_event_player_executing_owned(),
                                                   cutscene_dialogue_payload_active())) {
    if (own(cpu->eax)) ++g_player.inherited;
  }
}

void vd_override_004d7c10(X86pCpu* cpu) {
  uint32_t slot = 0;
  // The slot argument and the manager are fetched before the body releases the context. Addresses
  // come from the slot number, so an entry left in the list would make the next context in that
  // slot look owned.
  read32(cpu->esp + 4, &slot);
  const uint32_t manager = exe(kScriptManagerRoutine) ? GuestCall::thiscall(cpu, exe(kScriptManagerRoutine), 0, {}) : 0;
  x86_guest_body(cpu, "Vordo.exe", kContextRelease);
  if (slot < 30 && manager && disown(manager + kManagerContextPool + kContextSize * slot)) ++g_player.freed;
}

void vd_override_004a00d0(X86pCpu* cpu) {
  x86_guest_body(cpu, "Vordo.exe", kControlPoll);
  // A cutscene that ends by itself is closed here, but only once its release was authored, its
  // last owned context is gone and the clock reads released.
  if (armed() && (flags() & kPlayerReleaseAuthored) && g_player.owned_count == 0 &&
      cutscene_control_clock_state(g_player.clock) == 2)
    disarm();
  const bool cutscene = armed() && cutscene_control_clock_state(g_player.clock) == 1;
  vd_gameplay_control_set_cutscene_locked(cutscene ? 1 : 0);
  vd_cutscene_skip_offer(cutscene ? 1 : 0);
  ++g_player.polls;

  uint32_t mask = 0;
  bool mask_read = false;
  const uint32_t input = exe(kInputObjectRoutine) ? GuestCall::cdecl_call(cpu, exe(kInputObjectRoutine), 0, nullptr) : 0;
  uint32_t vtable = 0, slot = 0;
  if (input && read32(input, &vtable) && vtable && read32(vtable + 0x140, &slot) && slot) {
    mask = GuestCall::thiscall(cpu, slot, input, {});
    mask_read = true;
  }
  const bool touch = vd_cutscene_skip_take_request() != 0;
  const bool held = mask & kSkipActionBit;
  // The held flag carries over between polls, so a long press gives one edge. A touch request
  // counts as an edge of its own, even while the button is down.
  const bool edge = touch || (held && !(flags() & kPlayerSkipHeld));
  if (edge) {
    ++g_player.skip_edges;
    const uint32_t frames = gpu_frames_presented();
    // The fallbacks differ, 0 before and 1 after, so two failed reads are not counted as equal
    // times.
    uint32_t time_before = 0, time_after = 1;
    if (!cutscene_control_clock_now_bits(g_player.clock, &time_before)) time_before = 0;
    cutscene_dialogue_skip_begin();
    // This flag is up only around the drive; it silences owned sound commands and lets the lock
    // hook pull a release forward.
    raise(kPlayerFinishing);
    const int result = cutscene_player_finish(&g_player.policy, &kOps, cpu);
    lower(kPlayerFinishing);
    cutscene_dialogue_skip_end(cpu);
    if (gpu_frames_presented() == frames) ++g_player.same_frame;
    if (!cutscene_control_clock_now_bits(g_player.clock, &time_after)) time_after = 1;
    if (time_after == time_before) ++g_player.same_guest_time;
    if (result >= 0 && result <= 5) ++g_player.results[result];
    // Any other result leaves the epoch armed with its owned contexts, so a later press can
    // continue, for example after the player has answered a choice.
    if (result == kFinishCompleted) {
      disarm();
      g_player.owned_count = 0;
    }
  }
  if (mask_read && held)
    raise(kPlayerSkipHeld);
  else
    lower(kPlayerSkipHeld);
}

// Registered before main runs; resolved once the game is mapped.
static const int kLockRegistered = x86_register_override("Vordo.exe", kControlLock, vd_override_00469130);
static const int kAllocateRegistered = x86_register_override("Vordo.exe", kContextAllocate, vd_override_004d8700);
static const int kReleaseRegistered = x86_register_override("Vordo.exe", kContextRelease, vd_override_004d7c10);
static const int kPollRegistered = x86_register_override("Vordo.exe", kControlPoll, vd_override_004a00d0);
static const int kSoundRegistered = x86_register_override("Vordo.exe", kScriptSoundCommand, override_004a7130);
