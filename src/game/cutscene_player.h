// The cutscene skip: a control-lock epoch (a script context locks the player's controls on
// a control clock) is followed by causal ownership (contexts created by owned contexts,
// events inserted by them), and a skip request runs exactly that owned work to its end,
// one step at a time, until the clock releases.
#pragma once

#include <cstdint>

struct X86pCpu;

namespace vd::native {

inline constexpr uint32_t kControlLock = 0x469130, kContextAllocate = 0x4D8700, kContextRelease = 0x4D7C10,
                          kControlPoll = 0x4A00D0, kScriptSoundCommand = 0x4A7130, kInputObjectRoutine = 0x5D8920;
inline constexpr uint32_t kClockNow = 1000, kClockRelease = 1012;
inline constexpr uint32_t kSkipActionBit = 1u << 20;

enum CutscenePlayerFlag : uint32_t {
  kPlayerArmed = 0x01,
  kPlayerFinishing = 0x02,
  kPlayerSkipHeld = 0x04,
  kPlayerReleaseAuthored = 0x08,
  kPlayerRefused = 0x10,
};
enum CutsceneFinishResult : int {
  kFinishCompleted = 0,
  kFinishInactive = 1,
  kFinishChoice = 2,
  kFinishNoProgress = 3,
  kFinishRunaway = 4,
  kFinishError = 5,
};
inline constexpr uint64_t kDefaultStepBudget = 4096;
inline constexpr uint64_t kConversationFiber = ~uint64_t(0);
inline constexpr uint64_t kEventFiber = uint64_t(1) << 32;

// Control clock: 0 unreadable, 1 locked, 2 released.
const char* cutscene_control_clock_name(int state);
float cutscene_control_clock_seconds(uint32_t bits);
int cutscene_control_clock_now_bits(uint32_t clock, uint32_t* out);
int cutscene_control_clock_state(uint32_t clock);
int cutscene_control_clock_release_now(uint32_t clock);

struct CutscenePlayerPolicy {
  uint64_t step_budget = 0;  // 0: kDefaultStepBudget
  uint32_t requests = 0, invocations = 0, completions = 0, choices = 0, no_progress = 0, runaway = 0, errors = 0,
           steps = 0, payloads = 0;
};

// The skip drive's operations over one epoch (its sequence number).
struct CutscenePlayerOps {
  int (*active_sequence)(X86pCpu* cpu, uint32_t* sequence);                          // 1 armed, 0 not
  int (*control_state)(X86pCpu* cpu, uint32_t sequence);                             // 0 locked, 1 released, −1
  int (*next_owned_fiber)(X86pCpu* cpu, uint32_t sequence, uint64_t* fiber);         // 1, 0 none, −1
  int (*step_owned_fiber)(X86pCpu* cpu, uint32_t sequence, uint64_t fiber, int* conversation);  // 0..4, −1
  bool (*play_conversation)(X86pCpu* cpu, uint32_t sequence, int conversation);
};

int cutscene_player_finish(CutscenePlayerPolicy* policy, const CutscenePlayerOps* ops, X86pCpu* cpu);
bool cutscene_player_inherits_context(bool armed, bool current_owned, bool owned_event_executing,
                                      bool payload_executing);

struct CutscenePlayerSnapshot {
  uint32_t sequence = 0;
  bool armed = false;
  uint32_t owned_contexts = 0;
  bool window_active = false, refused = false;
  uint32_t window_player = 0;
  uint32_t control_state = 0;  // 1 locked, 2 released, 0 unreadable; 2 when not armed
  uint32_t requests = 0, invocations = 0, completions = 0, choices = 0, no_progress = 0, runaway = 0, errors = 0,
           steps = 0, payloads = 0;
  uint32_t polls = 0, skip_edges = 0, context_steps = 0, event_steps = 0, allocations = 0, inherited = 0, freed = 0;
  uint32_t releases_authored = 0, releases_consumed = 0, same_frame = 0, same_guest_time = 0;
  uint32_t insertion_faults = 0;
  uint32_t results[6] = {};
  uint32_t last_event_target = 0, last_event_descriptor = 0;
  uint32_t epochs = 0;
  uint32_t silent_commands = 0, ordinary_commands = 0, last_command_context = 0;
};
void cutscene_player_snapshot(const X86pCpu* cpu, CutscenePlayerSnapshot* out);
// Whether a script sound command now would be silenced; the current context through `out`.
bool cutscene_player_silences_current_context(uint32_t* out);

// The operation table over the one player record.
const CutscenePlayerOps& cutscene_player_ops();

void override_004a7130(X86pCpu* cpu);

}  // namespace vd::native

// The control lock, context allocation and release, and the control poll.
void vd_override_00469130(X86pCpu* cpu);
void vd_override_004d8700(X86pCpu* cpu);
void vd_override_004d7c10(X86pCpu* cpu);
void vd_override_004a00d0(X86pCpu* cpu);
