// The game's behaviour-script ("Kavelt") scheduler, run natively: the context runner that
// walks one script context's nodes, the player that runs every context due before a time
// limit, and the interface the cutscene skip uses to find and step the contexts it owns.
// Every guest structure is validated before it is trusted; a structure that is not what
// the game keeps gives −1 (or runs nothing in the overrides).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "game/timed_heap.h"

struct X86pCpu;

namespace vd::native {

// Linked addresses in Vordo.exe.
inline constexpr uint32_t kKaveltContextRun = 0x4D8B30, kKaveltPlayerUpdate = 0x4D9640;
inline constexpr uint32_t kScriptManagerRoutine = 0x4D8770, kVariableMapSearch = 0x4D59E0, kNameLookup = 0x456440,
                          kFreeResult = 0x4D5FF0, kFinishContext = 0x4D8EA0, kReleaseContext = 0x4D7C10,
                          kAfterHeapStep = 0x4D5D00;
inline constexpr uint32_t kCurrentContextGlobal = 0x787730;

// Offsets of the script manager, its context heap and a context.
inline constexpr uint32_t kManagerResultPool = 0x5DB8, kManagerResultInUse = 0xBFCC, kManagerContextPool = 0x2F2F4,
                          kManagerHeap = 0x3A080;
inline constexpr uint32_t kResultSize = 12, kResultPoolBytes = 0x48F0;
inline constexpr uint32_t kContextSize = 1476, kContextSlots = 30;
inline constexpr uint32_t kHeapEntries = 268, kHeapCount = 512;
inline constexpr uint32_t kVariableMapEmpty = 0x3FFFFFFF;
inline constexpr uint32_t kMaxNodeArguments = 7;

// Whether a context (or, for the insertion watch, the inserting code's current context)
// belongs to the caller.
using CutscenePredicate = int (*)(void* opaque, uint32_t context);

struct ValidatedHeap {
  uint32_t manager = 0, heap = 0, count = 0;
  std::vector<TimedEntry> entries;  // id = slot
  std::vector<uint32_t> contexts;   // the context of each entry
};

// The current-context global (0 when the executable is not mapped).
uint32_t kavelt_current_context();
std::optional<ValidatedHeap> validate_heap(uint32_t heap);
// Executes heap entry i of a validated heap: 1 ran, 2 ran and finished, −1 refused.
int execute_entry(X86pCpu* cpu, const ValidatedHeap& heap, uint32_t i);

// The context runner: bit 0 set when the context finished, else the resume node with the
// low byte 0; 0 when the executable is not mapped or an argument is 0.
uint32_t kavelt_context_run(X86pCpu* cpu, uint32_t context);
int kavelt_player_next_owned(X86pCpu* cpu, CutscenePredicate predicate, void* opaque, uint32_t* out_context);
int kavelt_player_step_context(X86pCpu* cpu, uint32_t context);
int kavelt_player_step_owned(X86pCpu* cpu, CutscenePredicate predicate, void* opaque);

void override_004d8b30(X86pCpu* cpu);
void override_004d9640(X86pCpu* cpu);

}  // namespace vd::native
