// The thirteen trace overrides of the game's save and load routines: each records an event
// and then runs the game's own body, whose result and stack handling stand. M is the save
// manager in ECX: its mode at +0xD4, its state at +0xD8, the device byte at +0xDC, the
// selection at +0xDD and the buffer at +0xE0.
#include <cstdio>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "game/guest_peek.h"
#include "game/save_trace.h"
#include "guest/boundary.h"
#include "guest/guest_call.h"
#include "guest/modules.h"

namespace vd::save {

namespace {

// Puts a recording function in front of each traced game routine. At registration a table pairs
// the routine's linked address with its function; when called, that function reads registers,
// stack or globals, marks an event in the process-wide trace and passes control to the game's body
// at the same address. Arguments and return addresses have to be read before the body runs, as
// they are found through ESP at entry. Mode changes are the exception in timing: they are recorded
// after the body, from the manager's mode on both sides of it.
constexpr const char* kModule = "Vordo.exe";
constexpr uint32_t kLinkedBase = 0x400000;
constexpr uint32_t kManagerMode = 0xD4, kManagerState = 0xD8, kManagerDevice = 0xDC, kManagerSelection = 0xDD,
                   kManagerBuffer = 0xE0;
// The manager state for which trace_save_state answers yes; other states are recorded with no.
constexpr uint32_t kSavingState = 27;
// Game globals and return sites (linked addresses).
constexpr uint32_t kLoadFlagByte = 0xA3BC40, kSaveStateWord = 0x75CC98;
// Return addresses that identify one particular call site of a routine, compared with the word at
// ESP on entry.
constexpr uint32_t kSlotWriteReturn = 0x4B174C, kFinishReturn = 0x4B177D, kExtractionQueueReturn = 0x4A6D01;

// A linked address of the game moved to where the game is mapped.
uint32_t moved(uint32_t linked) {
  // With the game mapped at 0x500000, 0x4B174C becomes 0x5B174C. A base of 0 falls back to the
  // linked base, which returns the address unchanged.
  uint32_t base = x86_module_base(kModule);
  return (base ? base : kLinkedBase) + (linked - kLinkedBase);
}
using vd::game::peek::word;
using vd::game::peek::byte;
// At entry ESP points at the return address, so argument 0 lies at ESP + 4 and argument 1 at ESP +
// 8.
uint32_t stack_arg(const X86pCpu* cpu, int index) { return word(cpu->esp + 4 + 4 * uint32_t(index)); }
uint32_t return_address(const X86pCpu* cpu) { return word(cpu->esp); }
uint32_t manager_mode(uint32_t m) { return m ? word(m + kManagerMode) : 0; }

void mark(uint32_t point, uint32_t answer, const char* label) { save_trace_mark(save_trace(), point, answer, label); }
void mark_value(uint32_t point, uint32_t answer, const char* name, uint32_t value) {
  char label[kSaveTraceLabelBytes];
  snprintf(label, sizeof label, "%s=0x%08x", name, value);
  mark(point, answer, label);
}
// The address given here must be the one the table pairs with the calling override, or another
// routine would run in its place.
void body(X86pCpu* cpu, uint32_t linked) { x86_guest_body(cpu, kModule, linked); }

void trace_menu_build(X86pCpu* cpu) {
  mark(kPointMenuBuild, kAnswerUnknown, "CMenuMain::Build");
  body(cpu, 0x5C9970);
}

void trace_load_named(X86pCpu* cpu) {
  // The name argument, cut one past the label's room so that the cut shows.
  char label[kSaveTraceLabelBytes + 1] = {};
  if (uint32_t text = stack_arg(cpu, 1)) {
    // Reads up to 48 characters, while an event label keeps 47, so a longer name reaches record
    // with one too many and is flagged as truncated. Reading one byte at a time lets a failed read
    // end the label and keep what came before.
    for (size_t i = 0; i < kSaveTraceLabelBytes; ++i) {
      if (guest_memory_try_read(text + uint32_t(i), &label[i], 1) != 1) label[i] = '\0';
      if (!label[i]) break;
    }
  }
  mark(kPointLoad0055fcd0, kAnswerUnknown, label);
  body(cpu, 0x55FCD0);
}

void trace_load_manager(X86pCpu* cpu) {
  const uint32_t m = cpu->ecx;
  const uint32_t answer = byte(moved(kLoadFlagByte)) ? kAnswerYes : kAnswerNo;
  // The selection byte is sign-extended: 0xFF is recorded as 0xFFFFFFFF and printed as 4294967295.
  save_trace_load_manager(save_trace(), answer, word(m + kManagerMode), word(m + kManagerState),
                          byte(m + kManagerDevice), uint32_t(int32_t(int8_t(byte(m + kManagerSelection)))),
                          word(m + kManagerBuffer));
  body(cpu, 0x4AED10);
}

void trace_load_buffer(X86pCpu* cpu) {
  char label[kSaveTraceLabelBytes];
  snprintf(label, sizeof label, "buffer=0x%08x kind=%u", stack_arg(cpu, 0), stack_arg(cpu, 1));
  mark(kPointLoad0046e2b0, kAnswerUnknown, label);
  body(cpu, 0x46E2B0);
}

void trace_load_state(X86pCpu* cpu) {
  mark_value(kPointLoad0049f140, kAnswerUnknown, "state", word(moved(kSaveStateWord)));
  body(cpu, 0x49F140);
}

void trace_save_request(X86pCpu* cpu) {
  // ECX is copied first because the body may change it, and the manager is needed again
  // afterwards. One call leaves two events: the requested mode before the body, then the mode
  // before and after it, even when both are equal.
  const uint32_t m = cpu->ecx;
  mark_value(kPointSave004aeb80, kAnswerUnknown, "requested-mode", stack_arg(cpu, 0));
  const uint32_t before = manager_mode(m);
  body(cpu, 0x4AEB80);
  save_trace_mode_cycle(save_trace(), before, manager_mode(m));
}

void trace_mode_cycle(X86pCpu* cpu) {
  const uint32_t m = cpu->ecx;
  const uint32_t before = manager_mode(m);
  body(cpu, 0x4AE990);
  save_trace_mode_cycle(save_trace(), before, manager_mode(m));
}

void trace_save_state(X86pCpu* cpu) {
  // A null manager is recorded as state 0, which answers no.
  const uint32_t state = cpu->ecx ? word(cpu->ecx + kManagerState) : 0;
  mark_value(kPointSave004b15b0, state == kSavingState ? kAnswerYes : kAnswerNo, "state", state);
  body(cpu, 0x4B15B0);
}

void trace_slot_write(X86pCpu* cpu) {
  // The routine is recorded for every caller; yes means that the call came from the expected site,
  // not that the write succeeded.
  const uint32_t r = return_address(cpu);
  mark_value(kPointSave004b1746, r == moved(kSlotWriteReturn) ? kAnswerYes : kAnswerNo, "return", r);
  body(cpu, 0x46BAF0);
}

void trace_finish(X86pCpu* cpu) {
  const uint32_t r = return_address(cpu);
  // As in trace_slot_write, the answer tells where the call came from, not how it ended.
  mark_value(kPointSave004b177a, r == moved(kFinishReturn) ? kAnswerYes : kAnswerNo, "return", r);
  body(cpu, 0x55FE70);
}

void trace_lock_combat(X86pCpu* cpu) {
  mark(kPointLockCombat, kAnswerUnknown, "lockCombat");
  body(cpu, 0x49F860);
}

void trace_extraction_entry(X86pCpu* cpu) {
  mark(kPointExtractionSaveCommand, kAnswerUnknown, "extractionPoint entry");
  body(cpu, 0x4A6B50);
}

void trace_extraction_queue(X86pCpu* cpu) {
  // Unlike the two return checks above, calls from other sites leave no event at all. The point is
  // shared with trace_extraction_entry, so its unknown count gives entries and its yes count gives
  // queued commands.
  if (return_address(cpu) == moved(kExtractionQueueReturn))
    mark(kPointExtractionSaveCommand, kAnswerYes, "queued saveloadProcess(4)");
  body(cpu, 0x5604F0);
}

struct TraceOverride {
  uint32_t linked;
  X86OverrideFn fn;
};
// The array length comes from kSaveTraceOverrides, so a new entry needs that constant raised; a
// constant larger than the list would leave entries with address 0 and a null function.
constexpr TraceOverride kTraceOverrides[kSaveTraceOverrides] = {
    {0x5C9970, trace_menu_build},      {0x55FCD0, trace_load_named},   {0x4AED10, trace_load_manager},
    {0x46E2B0, trace_load_buffer},     {0x49F140, trace_load_state},   {0x4AEB80, trace_save_request},
    {0x4AE990, trace_mode_cycle},      {0x4B15B0, trace_save_state},   {0x46BAF0, trace_slot_write},
    {0x55FE70, trace_finish},          {0x49F860, trace_lock_combat},  {0x4A6B50, trace_extraction_entry},
    {0x5604F0, trace_extraction_queue},
};

}  // namespace

int save_trace_register_overrides() {
  int registered = 0;
  // A refused registration does not stop the loop, so a result below 13 means that some routines
  // run untraced.
  for (const TraceOverride& o : kTraceOverrides)
    if (x86_register_override(kModule, o.linked, o.fn) >= 0) ++registered;
  return registered;
}

}  // namespace vd::save
