// The guest's DirectSound: DirectSoundCreate, the one IDirectSound object and any number of
// IDirectSoundBuffer objects. Every method is a host function behind a vtable of native
// callback addresses; behind every buffer object stands one voice of the mixer (mixer.h),
// whose PCM stays in guest memory. Methods run on the calling guest thread under the guest
// lock, stdcall (`this` is argument 1), the HRESULT in EAX.
//
// Lock and Unlock take the device lock only for their own bookkeeping: the locked flag
// marks the buffer, and the mixer goes on reading the PCM while the game writes it. Holding
// the device lock from Lock to Unlock would stop the audio thread for that time and
// deadlock any other guest thread that enters a DirectSound method meanwhile (it would wait
// for the device lock while holding the guest lock the locking thread needs).
#pragma once

#include <cstdint>

struct X86pCpu;

namespace vd::native {

inline constexpr uint32_t kDsOk = 0;
inline constexpr uint32_t kDsErrInvalidParam = 0x8878000A;
inline constexpr uint32_t kDsErrInvalidCall = 0x88780032;
inline constexpr uint32_t kDsErrOutOfMemory = 0x8007000E;

inline constexpr int kDirectSoundSlots = 11;
inline constexpr int kDirectSoundBufferSlots = 21;

// Publishes DSOUND.DLL!DirectSoundCreate as a native export (start-up, once).
void dsound_install();
// 1 when the object is a live buffer that is playing (after advancing the silent device).
int dsound_buffer_is_playing(uint32_t guest_object);
// One Release of the buffer; the new count (0 for an address that is no live buffer).
uint32_t dsound_buffer_release_guest(uint32_t guest_object);
// The movie overrides: opening a movie opens the playback device; each frame advances the
// timed silent device.
void dsound_movie_audio_begin();
void dsound_movie_audio_tick();
// End-of-run and heartbeat lines.
void dsound_report();
void dsound_audio_beat_report();
// The mixer self-test's failure count.
int dsound_selftest();

// Forgets the objects, the counters and the report state (tests only; the thunk table is
// cleared separately).
void dsound_reset_for_tests();
// Lets dsound_report run again and forgets the heartbeat's previous totals (tests only).
void dsound_report_reset_for_tests();
// The IDirectSound object (0 before the first DirectSoundCreate).
uint32_t dsound_object_for_tests();

}  // namespace vd::native

// DSOUND.DLL!DirectSoundCreate(lpGuid, ppDS, pUnkOuter).
void imp_DSOUND_DirectSoundCreate(X86pCpu* cpu);
