// The game's cutscene event player, run natively: up to 1125 timed events in a min-heap
// with two scheduled-event bitmaps and an in-flight count. The player's update runs every
// event due before a time limit; the event insertion runs the game's own body inside a
// watch that checks it inserted exactly one event and, while an ownership window is
// watched, records whether the inserting code was owned. The cutscene skip steps owned
// events through the window.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "game/kavelt.h"
#include "game/timed_heap.h"

struct X86pCpu;

namespace vd::native {

inline constexpr uint32_t kEventPlayerUpdate = 0x4B2D70, kEventInsert = 0x4B2B40, kRunEvent = 0x4199F0,
                          kEventDone = 0x4B2EA0;
inline constexpr uint32_t kEventSlots = 1125, kEventNone = 1125, kEventBitmapWords = 36;
inline constexpr uint32_t kEventRecordSize = 24, kEventBitmap = 27000, kEventMirror = 31660, kEventInflight = 31804,
                          kEventEntries = 31808, kEventCount = 40812;

struct CutsceneEventOwnershipWindow {
  uint32_t player = 0;
  uint32_t unowned[kEventBitmapWords] = {};  // scheduled and not owned
  uint32_t owned[kEventBitmapWords] = {};
  uint32_t claimed[kEventBitmapWords] = {};  // owned events already reported
  bool active = false;
};

struct ValidatedEvents {
  uint32_t player = 0, count = 0;
  std::vector<TimedEntry> entries;  // id = event
  uint32_t scheduled[kEventBitmapWords] = {};
};

// `inflight`: the event executing now, kEventNone for none.
std::optional<ValidatedEvents> validate_events_with_inflight(uint32_t player, uint32_t inflight);
// Executes entry i of validated events: removes it, runs the event, reports it done.
void execute_entry(X86pCpu* cpu, const ValidatedEvents& events, uint32_t i);

uint32_t cutscene_event_player_captured_owner();
int cutscene_event_player_window_begin(CutsceneEventOwnershipWindow* window);
int cutscene_event_player_window_claim_new(CutsceneEventOwnershipWindow* window);
int cutscene_event_player_watch_insertions(CutsceneEventOwnershipWindow* window, CutscenePredicate predicate,
                                           void* opaque);
void cutscene_event_player_unwatch_insertions(CutsceneEventOwnershipWindow* window);
uint32_t cutscene_event_player_insertion_faults();
bool cutscene_event_player_executing_owned();
int cutscene_event_player_next_owned(CutsceneEventOwnershipWindow* window, uint32_t* out_event);
int cutscene_event_player_step_owned_slot(X86pCpu* cpu, CutsceneEventOwnershipWindow* window, uint32_t event);
int cutscene_event_player_step_owned(X86pCpu* cpu, CutsceneEventOwnershipWindow* window);

void override_004b2b40(X86pCpu* cpu);
void override_004b2d70(X86pCpu* cpu);

}  // namespace vd::native
