// Host gamepads: up to eight SDL game controllers, each in a numbered slot (the "host pad"
// number used everywhere in input) with a stable identity (a persistent id the settings
// store, a DirectInput instance GUID and product GUID the game sees), all presented to the
// game as an Xbox 360 DirectInput pad: 6 axes, 10 buttons, 1 POV.
//
// Everything runs on the guest thread that reads input, except the touch queries. Readings
// of a missing pad answer the neutral value (centre, 0xFFFFFFFF, not pressed, pressure 0).
#pragma once

#include <SDL2/SDL.h>

#include <cstddef>
#include <cstdint>

namespace vd::input {

inline constexpr int kHostPadMax = 8;  // DINPUT_PAD_MAX in messages
inline constexpr int kHostPadButtons = 10;
inline constexpr int kHostPadAxes = 6;

// The first few lines of a message that repeats on every refresh; the rest are counted.
inline constexpr uint32_t kPadRepeatLines = 3;

struct HostPad {
  int32_t in_use;
  SDL_GameController* handle;
  uint32_t joystick_id;
  uint8_t instance_guid[16];
  uint8_t product_guid[16];
  char name[128];
  char persistent_id[64];
  int32_t button_count;
  int32_t xbox_glyphs;
};

struct VDPadPollCounts {
  uint32_t button_reads;
  uint32_t buttons_down;
  uint32_t unreadable;  // reads of a used slot without a handle
  uint32_t no_pad;      // reads of an empty slot
  uint32_t axis_reads;
  uint32_t axis_offcentre;
  uint32_t pumps;       // SDL state refreshes
};

// DirectInput button i is SDL controller button kPadButtonMap[i].
extern const int kPadButtonMap[kHostPadButtons];

// --- Identity (pure) ---

void dinput_pad_make_product_guid(uint16_t vendor, uint16_t product, uint8_t out[16]);
// SDL's joystick GUID with its four words mixed with the joystick id.
void dinput_pad_make_instance_guid(const uint8_t sdl_guid[16], uint32_t joystick_id, uint8_t out[16]);
// "sdl-VVVV-PPPP-HASH" from the serial (else the path) when either is non-empty, else
// "sdl-session-VVVV-PPPP-HASH" from the name and the joystick id. Null texts are empty.
void dinput_pad_make_persistent_id(const char* serial, const char* path, const char* name,
                                   const uint8_t sdl_guid[16], uint32_t joystick_id, uint16_t vendor,
                                   uint16_t product, char* out, size_t size);

// --- Inventory ---

int dinput_pad_subsystem_start();
void dinput_pad_refresh();
uint64_t dinput_pad_generation();
int dinput_pad_count();
int dinput_pad_handle(int pad, SDL_GameController** out);
int dinput_pad_instance_guid(int pad, uint8_t out[16]);
int dinput_pad_product_guid(int pad, uint8_t out[16]);
const char* dinput_pad_name(int pad);
const char* dinput_pad_persistent_id(int pad);
int dinput_pad_persistent_id_is_stable(int pad);
int dinput_pad_for_persistent_id(const char* text);
int dinput_pad_for_guid(const uint8_t guid[16]);
int dinput_pad_for_joystick_id(uint32_t id);
// The pad's device id: SDL's joystick instance id + 1 (SDL2 counts from 0); 0 for no pad.
uint32_t dinput_pad_device_id(int pad);
int dinput_pad_button_count(int pad);
int dinput_pad_uses_xbox_glyphs(int pad);
int dinput_pad_type_uses_xbox_glyphs(int sdl_controller_type);
int dinput_pad_describe(int pad, const char** name_out, int* buttons_out, int* glyphs_out);
void dinput_pad_device_counts(uint64_t* opens_out, uint64_t* closes_out);

// --- Reading ---

// One SDL refresh before a pad state read; answers the synthetic pad's reader view.
int dinput_pad_refresh_state();
int dinput_pad_button(int pad, int i);
int dinput_pad_button_uncounted(int pad, int i);
int32_t dinput_pad_axis(int pad, int axis, int32_t minimum, int32_t maximum);
int32_t dinput_pad_axis_uncounted(int pad, int axis, int32_t minimum, int32_t maximum);
uint32_t dinput_pad_pov(int pad);
uint32_t dinput_pad_pov_uncounted(int pad);
float dinput_pad_trigger_pressure(int pad, int t);
// SDL's own reading of an open controller: button 0/1 (-1 for no handle or a button SDL2
// does not have), axis raw value (0 otherwise).
int dinput_pad_open_gamepad_button(int pad, int sdl_button);
int dinput_pad_open_gamepad_axis(int pad, int sdl_axis);
uint32_t dinput_pad_button_read_count(int i);
uint32_t dinput_pad_axis_read_count(int i);
uint32_t dinput_pad_pov_read_count();
void dinput_pad_poll_counts(VDPadPollCounts* out);

inline bool axis_is_trigger(int axis) { return axis == 4 || axis == 5; }
// The virtual-joystick value of a trigger pressed to p: -32768 at rest.
int trigger_raw(float p);

// --- Touch ---

int host_touch_devices();
int host_touch_capable();

// Back to an empty table with zero counters; open controllers are closed (tests only).
void host_pads_reset_for_tests();

}  // namespace vd::input

// End-of-run paragraph (at most once) and the heartbeat's poll report.
void dinput_pad_report();
void dinput_pad_poll_report();
