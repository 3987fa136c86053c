// The synthetic pad: an SDL virtual joystick that calls itself an Xbox 360 controller and
// carries a controller mapping of its own, so that it enters the host pad table and
// reaches the game through DirectInput like a real pad. Its controls are pressed and
// released by name; a release waits until the game has read the press at least once (with
// a 0.3 s safety deadline), so a tap shorter than the game's poll interval is never lost.
// Times are guest-clock seconds. Everything runs on the guest thread.
#pragma once

#include <SDL2/SDL.h>

#include <cstddef>
#include <cstdint>

namespace vd::input {

inline constexpr char kSyntheticPadName[] = "VD Virtual Xbox 360 Pad";
inline constexpr uint16_t kSyntheticPadVendor = 0x045E;
inline constexpr uint16_t kSyntheticPadProduct = 0x028E;
inline constexpr double kSyntheticReleaseDelay = 0.3;

// Attaches the pad now; 1 when it is attached (and opened or not, as logged).
int dinput_pad_virtual_attach();
int dinput_pad_virtual_attach_for_touch();
// Expiry, then the scheduled attach and unplug, given the frames presented so far.
void dinput_pad_virtual_tick(uint64_t frames_presented);
// 1 when the control was set; the reason or read-back text goes into the buffer.
int dinput_pad_virtual_set(const char* name, float value, double hold_seconds, char* reason, size_t reason_size);
int dinput_pad_virtual_release(const char* name);
int dinput_pad_virtual_release_now(const char* name);
uint32_t dinput_pad_virtual_joystick_id();
int dinput_pad_virtual_slot();
const char* dinput_pad_virtual_identity_override(uint32_t joystick_id);
void dinput_pad_virtual_counts(uint64_t* presses, uint64_t* axis_sets, uint64_t* deadline_clears);
uint64_t dinput_pad_virtual_deferred_releases();
int dinput_pad_virtual_report_reader_view();
// Probe lines written after the first few (each set reads the pad back).
uint64_t dinput_pad_virtual_probe_lines_counted();
// The scheduled attach and unplug frames (-1 when none).
void dinput_pad_virtual_schedule(int32_t* attach_at, int32_t* detach_at);

// Detaches the pad and forgets every state and counter (tests only).
void synthetic_pad_reset_for_tests();

}  // namespace vd::input

// Reads `virtual_pad` and `virtual_pad_id` once before the game starts.
void dinput_pad_virtual_from_env();
