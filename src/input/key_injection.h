// Keys no keyboard pressed, added to the game's DirectInput keyboard state at every keyboard
// read: presses asked for by name (the control console, the LAN director, the input FIFO
// named by VD_INPUT_FIFO), held in eight slots, and the timed script of VD_INPUT_SCRIPT.
// Everything runs on the guest thread. The key script's clock is guest seconds since
// dinput_script_start (or the first keyboard read).
//
// VD_INPUT_SCRIPT: items separated by spaces, tabs or commas, each one of
//   <time>:<key>   <time>+<hold>:<key>   <from>-<to>/<every>:<key>   <from>-<to>/<every>+<hold>:<key>
// in seconds with holds in milliseconds (default 100), or, with a leading F, in presented
// frames with holds in frames (default 10). Keys are SDL key names ("Return", "Escape", "A").
#pragma once

#include <cstddef>
#include <cstdint>

struct X86pCpu;

namespace vd::input {

inline constexpr int kInjectionSlots = 8;
inline constexpr int kScriptEventLimit = 128;
inline constexpr size_t kKeyNameSize = 24;
inline constexpr size_t kFifoNameLimit = 63;
inline constexpr double kDefaultHoldSeconds = 0.3;

// Places a press of the SDL key `name` in a hold slot, from `now` (the script clock of the
// caller's keyboard read) for `hold` seconds (0.3 when hold <= 0), applied from the next
// apply of the slots. 1 when placed; 0 with the reason written into `reason`.
int dinput_inject_press(const char* name, double now, double hold, const char* tag, char* reason,
                        size_t reason_size);

// The input FIFO, the control pump and the hold slots on one keyboard state, at script time t.
void dinput_fifo_apply(X86pCpu* cpu, uint8_t* state, uint32_t length, double t);

// One scheduled key of the script.
struct ScriptEvent {
  double start;
  double end;
  int32_t frame_based;  // start and end are presented-frame counts
  uint8_t dik;
  int32_t down;
  int32_t releases;
  char name[kKeyNameSize];
};

// The parsed script (parsed on first need); `count` receives the number of events.
const ScriptEvent* dinput_script_events(int* count);

// Complaints about the input FIFO's names counted rather than written, and the end-of-run
// line that gives their number (none when there are none).
uint64_t dinput_fifo_complaints_not_written();
void key_injection_report();

// Forgets the script, the slots and the FIFO (closing it) (tests only).
void key_injection_reset_for_tests();

}  // namespace vd::input

// Starts the key script's clock just before the game's entry point runs.
void dinput_script_start();
