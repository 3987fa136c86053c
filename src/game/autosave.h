// When to autosave: a checkpoint is armed when a map finishes loading or the party reaches an
// extraction pad, and the save is taken once the player has been in control, outside menus,
// for 64 consecutive input polls. AutosavePolicy is the pure state machine; the runtime
// around it (one per process) is fed by the map-load override of Vordo.exe 0x484CE0, by the
// extraction revive and by the main menu, and is polled at every keyboard read: when a save
// is due it captures the campaign, writes the next autosave file and shows the notice.
// Guest thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct X86pCpu;

namespace vd::save {

enum AutosaveCheckpointKind : uint32_t { kCheckpointNone = 0, kCheckpointMapLoad = 1, kCheckpointExtractionPad = 2 };
const char* autosave_checkpoint_name(uint32_t kind);

struct AutosaveCheckpoint {
  uint64_t id;
  uint32_t kind;
};

inline constexpr uint32_t kAutosaveIdlePolls = 64;

struct AutosavePolicy {
  uint64_t map_returns, map_successes, scheduled, cancelled_menu, deferred, control_deferred, attempts, successes,
      failures;
  AutosaveCheckpoint pending, active;
  uint32_t idle_polls;
  uint32_t is_pending, is_active;
};

// Answers of autosave_policy_poll.
enum AutosavePoll : int { kPollIdle = 0, kPollWaiting = 1, kPollActive = 2, kPollDue = 3 };

void autosave_policy_init(AutosavePolicy* policy);
void autosave_policy_map_return(AutosavePolicy* policy, bool succeeded);
void autosave_policy_extraction_pad(AutosavePolicy* policy);
void autosave_policy_menu_show(AutosavePolicy* policy);
int autosave_policy_poll(AutosavePolicy* policy, uint32_t manager_mode, bool in_control, AutosaveCheckpoint* out);
bool autosave_policy_finish(AutosavePolicy* policy, uint64_t checkpoint_id, bool succeeded);

// Results of a due autosave, in `autosave_runtime_result_name` order.
enum AutosaveResult : uint32_t {
  kResultNone = 0, kResultSerializerFailed, kResultHeaderFailed, kResultDirectoryFailed, kResultPublishFailed,
  kResultSucceeded
};
const char* autosave_runtime_result_name(uint32_t result);

}  // namespace vd::save

namespace vd::native {

void autosave_runtime_map_return(bool succeeded);
void autosave_runtime_extraction_pad();
void autosave_runtime_menu_show();
// The per-poll step (the control pump, at every keyboard read).
void autosave_runtime_poll(X86pCpu* cpu);
// The one-line report: its length, 0 when it does not fit.
size_t autosave_runtime_report(char* buffer, size_t size);
// What the runtime last did (tests and the console).
struct AutosaveRuntimeView {
  vd::save::AutosavePolicy policy;
  uint32_t manager_mode;
  int control;
  uint32_t result;
  char leaf[16];
  int error;
};
AutosaveRuntimeView autosave_runtime_view();
// Where the runtime writes autosaves instead of the save directory (tests; null: the save
// directory again).
void autosave_runtime_directory_set_for_tests(const char* directory);
// Forgets the policy and the last result (tests; the snapshot block is kept).
void autosave_runtime_reset_for_tests();

int vd_autosave_register();
// What the start-up registration answered (pulls the override in where it is linked).
int autosave_registered();

}  // namespace vd::native

// The map-load override (Vordo.exe 0x484CE0).
void vd_autosave_override_00484ce0(X86pCpu* cpu);
