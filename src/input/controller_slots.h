// The game's own table of ten controller slots and pad hot-plug. The game fills its table
// once, in its controller enumeration routine; the host learns the input manager and that
// routine from the first enumeration, maps game slots to host pads by instance GUID and, on
// every keyboard read, calls the routine again when the pad inventory changed since.
#pragma once

#include <cstddef>
#include <cstdint>

struct X86pCpu;

namespace vd::input {

struct ControllerHotplug {
  uint64_t generation;  // the inventory generation the game has been brought up to
  int32_t known;
  int32_t pads;     // connected at the last game enumeration
  int32_t offered;  // offered to the game then
  uint32_t admissions;  // calls of the game's routine made by the pump
};

void controller_hotplug_invalidate(ControllerHotplug* h);
// 1 (and the generation stored as known) unless it is already known with that generation.
int controller_hotplug_needs_admission(ControllerHotplug* h, uint64_t generation);
void controller_hotplug_enumerated(ControllerHotplug* h, uint64_t generation, int pads, int offered);
void controller_hotplug_admitted(ControllerHotplug* h);

// The game slot 0..9 holding the pad (attached and the same instance GUID), or -1.
int dinput8_controller_slot_for_host_pad(int pad);
// The host pad named by an attached game slot, or -1.
int dinput8_controller_host_pad_for_slot(int slot);
void dinput8_check_controller_table();
// The poll-side text of the input probe; the characters placed (never beyond `size`).
size_t dinput8_controller_slots_probe(char* buffer, size_t size);

// The manager, the recognised manager and the routine (0 until known); the hot-plug record.
uint32_t dinput8_controller_manager();
uint32_t dinput8_hotplug_routine();
uint32_t dinput8_hotplug_manager();
ControllerHotplug* dinput8_hotplug_state();

// Forgets the manager, the routine and the once-only lines (tests only).
void controller_slots_reset_for_tests();
// Forgets the pump's once-only lines (tests only).
void hotplug_pump_reset_for_tests();

}  // namespace vd::input
