// The autosave policy, its runtime and the map-load override.
#include "game/autosave.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "game/autosave_notice.h"
#include "game/campaign_snapshot.h"
#include "game/save_catalog.h"
#include "game/save_trace.h"
#include "game/services.h"
#include "guest/boundary.h"
#include "guest/guest_call.h"
#include "guest/guest_clock.h"
#include "guest/modules.h"
#include "tarsel/log.h"

namespace vd::save {

namespace {
// Decides when a checkpoint becomes an autosave and carries the save out. A successful map load or
// an extraction pad arms a single pending checkpoint, and each poll restarts or advances its idle
// count until it becomes active. The runtime then captures the campaign, builds a header, picks a
// file name, publishes the file and reports the outcome back, which lets the policy start the next
// one. The runtime functions share one policy and a few last-result values, which the report and
// the view expose.
constexpr const char* kCheckpoint[] = {"none", "map load", "extraction pad"};
constexpr const char* kResult[] = {"none", "serializer-failed", "header-failed", "directory-failed", "publish-failed",
                                   "succeeded"};

// The running count doubles as the checkpoint's id, so ids start at 1. A newer checkpoint replaces
// a pending one and restarts its wait: a map load arms id 1, and a pad reached before it is due
// leaves only id 2 to be saved. An active checkpoint isn't touched.
void arm(AutosavePolicy* p, uint32_t kind) {
  ++p->scheduled;
  p->pending = {p->scheduled, kind};
  p->idle_polls = 0;
  p->is_pending = 1;
}
}  // namespace

// The bounds here and in the next function must grow with their tables; a value past the end
// yields "invalid" instead of an out-of-range read.
const char* autosave_checkpoint_name(uint32_t kind) { return kind < 3 ? kCheckpoint[kind] : "invalid"; }
const char* autosave_runtime_result_name(uint32_t result) { return result < 6 ? kResult[result] : "invalid"; }

void autosave_policy_init(AutosavePolicy* policy) {
  if (policy) memset(policy, 0, sizeof *policy);
}

void autosave_policy_map_return(AutosavePolicy* policy, bool succeeded) {
  if (!policy) return;
  ++policy->map_returns;
  // A failed load is counted but leaves an already pending checkpoint as it was.
  if (!succeeded) return;
  ++policy->map_successes;
  arm(policy, kCheckpointMapLoad);
}

void autosave_policy_extraction_pad(AutosavePolicy* policy) {
  if (policy) arm(policy, kCheckpointExtractionPad);
}

// Drops only a pending checkpoint; one that is already active runs on to autosave_policy_finish.
// The counter moves only when something was dropped.
void autosave_policy_menu_show(AutosavePolicy* policy) {
  if (!policy || !policy->is_pending) return;
  policy->idle_polls = 0;
  policy->is_pending = 0;
  ++policy->cancelled_menu;
}

// Moves the pending checkpoint one poll ahead. kPollDue is returned once per checkpoint, and the
// caller must then call autosave_policy_finish with its id.
int autosave_policy_poll(AutosavePolicy* policy, uint32_t manager_mode, bool in_control, AutosaveCheckpoint* out) {
  if (!policy) return kPollIdle;
  // Tested first, so a checkpoint armed during a save has to wait until that save is finished.
  if (policy->is_active) return kPollActive;
  if (!policy->is_pending) return kPollIdle;
  if (manager_mode != 0) {
    // Resetting here and below is what makes the required polls consecutive.
    policy->idle_polls = 0;
    ++policy->deferred;
    return kPollWaiting;
  }
  if (!in_control) {
    policy->idle_polls = 0;
    ++policy->deferred;
    // These polls are counted in deferred as well, so control_deferred is a part of it and not a
    // separate sum.
    ++policy->control_deferred;
    return kPollWaiting;
  }
  // The increment comes before the test: polls 1 to 63 wait and the 64th is due. An interruption
  // at 63 starts the count again from zero.
  if (++policy->idle_polls < kAutosaveIdlePolls) {
    ++policy->deferred;
    return kPollWaiting;
  }
  // Moving the checkpoint out of pending frees that place, so another can be armed while this one
  // is being saved.
  policy->active = policy->pending;
  policy->is_pending = 0;
  policy->is_active = 1;
  ++policy->attempts;
  if (out) *out = policy->active;
  return kPollDue;
}

bool autosave_policy_finish(AutosavePolicy* policy, uint64_t checkpoint_id, bool succeeded) {
  // A wrong id or a second finish for the same checkpoint returns false and changes no counter.
  if (!policy || !policy->is_active || policy->active.id != checkpoint_id) return false;
  policy->is_active = 0;
  if (succeeded) ++policy->successes;
  else ++policy->failures;
  return true;
}

}  // namespace vd::save

namespace vd::native {

namespace {

using namespace vd::save;

constexpr uint32_t kGameLinkedBase = 0x400000;
constexpr uint32_t kManagerModeOffset = 0x35CC94;
constexpr int kGateActive = 3;

AutosavePolicy g_policy;
bool g_initialized = false;
uint32_t g_last_manager_mode = 0;
int g_last_control = 0;
uint32_t g_last_result = kResultNone;
char g_last_leaf[kLeafBytes] = {};
int g_last_errno = 0;
CampaignSnapshot* g_snapshot = nullptr;
const char* g_directory_for_tests = nullptr;

AutosavePolicy* policy() {
  if (!g_initialized) {
    autosave_policy_init(&g_policy);
    g_initialized = true;
  }
  return &g_policy;
}

// The game executable: the mapped module linked at 0x400000; 0 when none.
uint32_t game_image() { return x86_module_base_linked_at(kGameLinkedBase); }

// Capture, header, directory, publish: the result.
uint32_t take_autosave(const X86pCpu* cpu) {
  // The snapshot is created on first use and kept for later saves.
  if (!g_snapshot) g_snapshot = campaign_snapshot_create();
  if (!campaign_snapshot_capture(g_snapshot, cpu)) return kResultSerializerFailed;
  const uint32_t buffer = campaign_snapshot_address(g_snapshot);
  // The payload is copied out of guest memory once, so the header and the published file come from
  // the same bytes.
  std::vector<uint8_t> image(kCampaignImageBytes);
  uint8_t header[kHeaderBytes];
  if (!buffer || guest_memory_try_read(buffer, image.data(), image.size()) != 1 ||
      !autosave_header_from_payload(image.data(), image.size(), header))
    return kResultHeaderFailed;
  const char* directory = g_directory_for_tests ? g_directory_for_tests : retail_save_directory();
  if (!directory) {
    // errno is saved right after the failing call, before later calls such as logging can
    // overwrite it.
    g_last_errno = errno;
    return kResultDirectoryFailed;
  }
  // The name goes straight into g_last_leaf, so a failed publish is still reported with the file
  // it was meant for.
  if (!save_catalog_next_autosave(directory, g_last_leaf)) {
    g_last_errno = errno;
    return kResultDirectoryFailed;
  }
  if (!autosave_storage_publish(directory, g_last_leaf, header, image.data(), image.size(), kFaultNone)) {
    g_last_errno = errno;
    return kResultPublishFailed;
  }
  return kResultSucceeded;
}

}  // namespace

void autosave_runtime_map_return(bool succeeded) { autosave_policy_map_return(policy(), succeeded); }
void autosave_runtime_extraction_pad() { autosave_policy_extraction_pad(policy()); }
void autosave_runtime_menu_show() { autosave_policy_menu_show(policy()); }

// Samples the manager mode and the control state, lets the policy decide, and performs the save
// within the same call when it is due.
void autosave_runtime_poll(X86pCpu* cpu) {
  AutosavePolicy* p = policy();
  const uint32_t image = game_image();
  // Until the game is mapped the policy isn't polled, so these calls don't count as deferred.
  if (!image || !cpu) return;
  uint32_t mode = 0;
  guest_memory_try_read(image + kManagerModeOffset, &mode, 4);
  g_last_manager_mode = mode;
  g_last_control = vd::game::gameplay_control_state(guest_clock_now_s());
  AutosaveCheckpoint checkpoint{};
  if (autosave_policy_poll(p, mode, g_last_control == kGateActive, &checkpoint) != kPollDue) return;

  // Cleared so that the reported errno belongs to this attempt.
  g_last_errno = 0;
  const uint32_t result = take_autosave(cpu);
  g_last_result = result;
  const bool ok = result == kResultSucceeded;
  // Needed on failure as well: if the checkpoint stayed active, every later poll would answer
  // kPollActive and no further autosave would be taken.
  autosave_policy_finish(p, checkpoint.id, ok);
  if (ok) autosave_notice().saved();
  else autosave_notice().failed();
  if (ok)
    tarsel_log_info("autosave", "%s %s (%s), errno %d\n", autosave_runtime_result_name(result), g_last_leaf,
                    autosave_checkpoint_name(checkpoint.kind), g_last_errno);
  else
    tarsel_log_error("autosave", "%s %s (%s), errno %d\n", autosave_runtime_result_name(result),
                     g_last_leaf[0] ? g_last_leaf : "none", autosave_checkpoint_name(checkpoint.kind), g_last_errno);
}

size_t autosave_runtime_report(char* buffer, size_t size) {
  const AutosavePolicy* p = policy();
  const std::string notice = std::as_const(autosave_notice()).text();
  if (!buffer || size == 0) return 0;
  int n = snprintf(buffer, size,
                   "autosave map-success=%llu/%llu scheduled=%llu cancelled-menu=%llu idle-polls=%u manager-mode=%u "
                   "control=%s deferred=%llu control-deferred=%llu attempts=%llu/%llu success=%llu/%llu "
                   "fail=%llu/%llu pending=%d active=%d last=%s leaf=%s errno=%d notice=\"%s\"\n",
                   (unsigned long long)p->map_successes, (unsigned long long)p->map_returns,
                   (unsigned long long)p->scheduled, (unsigned long long)p->cancelled_menu, p->idle_polls,
                   g_last_manager_mode, vd_gameplay_control_name(g_last_control), (unsigned long long)p->deferred,
                   (unsigned long long)p->control_deferred, (unsigned long long)p->attempts,
                   (unsigned long long)p->scheduled, (unsigned long long)p->successes,
                   (unsigned long long)p->attempts, (unsigned long long)p->failures,
                   (unsigned long long)p->attempts, int(p->is_pending), int(p->is_active),
                   autosave_runtime_result_name(g_last_result), g_last_leaf[0] ? g_last_leaf : "none", g_last_errno,
                   notice.c_str());
  // snprintf returns the length it needed without the terminator, so a result equal to the size is
  // already cut off: with 100 bytes, 99 characters fit and 100 don't. The buffer is then emptied
  // so that no partial line is shown.
  if (n < 0 || size_t(n) >= size) {
    buffer[0] = '\0';
    return 0;
  }
  return size_t(n);
}

AutosaveRuntimeView autosave_runtime_view() {
  AutosaveRuntimeView v{};
  // The policy is copied, so the view doesn't follow later polls.
  v.policy = *policy();
  v.manager_mode = g_last_manager_mode;
  v.control = g_last_control;
  v.result = g_last_result;
  memcpy(v.leaf, g_last_leaf, sizeof v.leaf);
  v.error = g_last_errno;
  return v;
}

// Only the pointer is kept, so the string must stay valid while it is set.
void autosave_runtime_directory_set_for_tests(const char* directory) { g_directory_for_tests = directory; }

// The directory set for tests stays in effect and has to be cleared separately.
void autosave_runtime_reset_for_tests() {
  autosave_policy_init(&g_policy);
  g_initialized = true;
  g_last_manager_mode = 0;
  g_last_control = 0;
  g_last_result = kResultNone;
  memset(g_last_leaf, 0, sizeof g_last_leaf);
  g_last_errno = 0;
}

int vd_autosave_register() { return x86_register_override("Vordo.exe", 0x484CE0, vd_autosave_override_00484ce0); }

}  // namespace vd::native

void vd_autosave_override_00484ce0(X86pCpu* cpu) {
  // ECX is read before the guest body runs, because the body may change it.
  const uint32_t loader = cpu->ecx;
  x86_guest_body(cpu, "Vordo.exe", 0x484CE0);
  // Only the low byte of EAX carries the result: 0x1200 counts as a failure, 0x1201 as a success.
  const bool succeeded = (cpu->eax & 0xFF) != 0;
  // The trace, the LAN session and the autosave policy hear of failed loads too; only the blackout
  // below depends on success.
  vd::save::save_trace_map_return(loader, succeeded);
  vd::native::lan_session_map_loaded(loader, succeeded ? 1 : 0);
  vd::native::autosave_runtime_map_return(succeeded);
  if (succeeded) vd::presentation::boot_blackout_disarm("the boot's map load returned");
}

namespace {
// Before main runs; resolved once the game is mapped.
const int kAutosaveRegistered = vd::native::vd_autosave_register();
}  // namespace

namespace vd::native {
int autosave_registered() { return kAutosaveRegistered; }
}  // namespace vd::native
