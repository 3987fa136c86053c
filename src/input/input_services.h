// What the DirectInput layer calls in its neighbours: the game's controller slots and pad
// hot-plug, key injection and scripts, the players' input notes, input recording, the
// controller-manager mirror, the renderer's frame count, the network services' pump and the
// game bridges' probe section. Each is answered by its own subsystem; until that exists a
// stand-in under input/pending/ does nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "input/controller_sample.h"

struct X86pCpu;

// The renderer's presented-frame count (defined in src/gpu/frame.h).
uint32_t gpu_frames_presented();

// The network services' per-keyboard-read hook (console command, autosave, revive and LAN
// polls), run after the input FIFO and before the hold slots; t is the key script's clock.
void control_pump(X86pCpu* cpu, double t);

// The game bridges' cutscene-skip section of the input probe, for a controller and the
// game's input singleton: the length written.
size_t cutscene_skip_probe_report(X86pCpu* cpu, unsigned controller, uint32_t singleton, char* buffer, size_t size);

namespace vd::input {

// The game's controller slots and pad hot-plug.
void dinput8_controller_slots_set_manager(uint32_t manager);
void dinput8_hotplug_note_game_enumeration(uint32_t callback, uint32_t manager, uint32_t return_address);
void dinput8_hotplug_enumerated(uint64_t generation, int pads, int offered);
uint32_t dinput8_hotplug_admissions();
void dinput8_hotplug_pump(X86pCpu* cpu);

// Key injection, the input FIFO, the control pump and input scripts on a keyboard state.
void dinput_script_apply(X86pCpu* cpu, uint8_t* state, uint32_t length);

// Players' notes of what was read.
void player_input_note_keyboard_state(const uint8_t* state, uint32_t length);
void player_input_note_gamepad_activity(int pad);
void player_input_note_gamepad_state(int pad, const uint8_t* state, uint32_t length);

// Input recording.
void input_record_keyboard(const uint8_t* state, uint32_t length, uint64_t frame, double guest_time);
void input_record_mouse(const uint8_t* state, uint32_t length, uint64_t frame, double guest_time);
void input_record_gamepad(int pad, const char* persistent_id, const uint8_t* state, uint32_t length,
                          uint64_t frame, double guest_time);

// The controller-manager mirror.
void tessary_controller_observe(int pad, const DirectInputControllerSample& sample, int32_t minimum,
                                int32_t maximum);

}  // namespace vd::input
