// The host's only sound output: one SDL2 playback device whose callback, on SDL's audio
// thread, mixes every playing DirectSound voice and the movie audio ring into float stereo
// frames at g_primary_rate. The voices' PCM is read straight from guest memory.
//
// Without a visible window (unless SDL_AUDIODRIVER is "dummy"), or when SDL gives no
// playback device, a timed silent device takes its place: no device and no thread; the same
// mixing steps advance play cursors and the movie clock by guest-clock time whenever the
// game asks for a position, a status or the next movie frame.
//
// Locks: the device lock (SDL_LockAudioDevice, held by SDL around the callback, recursive
// per thread) guards every voice; inside it the movie ring's mutex. Never the other way
// round. The voice registry is searched and grown on guest threads only, growth under the
// device lock. Counters the audio thread writes and the heartbeat reads are relaxed atomics.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vd::native {

inline constexpr int kDefaultPrimaryRate = 22050;
inline constexpr int kVoiceRegistryFirstCapacity = 64;

// PCM bytes in guest memory shared by a secondary buffer and its duplicates.
struct DsPcmBlock {
  uint32_t guest;   // guest heap address of the bytes
  uint32_t length;  // bytes
  uint32_t refs;
};

// One DirectSound voice.
struct DSBuffer {
  int32_t in_use;
  uint32_t primary;  // creation flags & 1
  uint32_t guest_object;
  uint32_t refs;
  uint32_t flags;  // creation flags as the game passed them
  uint16_t format_tag;
  uint16_t channels;
  uint16_t block_align;
  uint16_t bits;
  uint32_t samples_per_sec;
  uint32_t avg_bytes_per_sec;
  DsPcmBlock* pcm;  // null for a primary buffer
  double cursor;    // play cursor in frames from the start of the PCM
  uint32_t frequency;
  int32_t volume;  // hundredths of a decibel, -10000..0
  int32_t pan;     // -10000..10000
  uint32_t playing;
  uint32_t looping;
  uint32_t locked;
  uint32_t play_count;
  uint32_t lock_count;
};

struct DsoundMixerStats {
  uint32_t callbacks;
  uint32_t frames;
  uint32_t nonzero;
  uint32_t silent_advances;
  float peak;
  uint32_t attempted;
  uint32_t silent;
};

// The device lock; nothing without an open host device.
void dsound_mixer_lock();
void dsound_mixer_unlock();

// Opens the host device or the timed silent device, once per run.
void dsound_mixer_open_device();
// Advances voices and the movie ring by the guest time since the last advance (timed silent
// device only).
void dsound_mixer_tick_silent();

int dsound_mixer_rate();
// Sets the mixing rate until the device has been tried; afterwards the rate stays (said once).
void dsound_mixer_set_rate(int rate);

// The live record whose guest object is the address, or null.
DSBuffer* dsound_mixer_voice_of(uint32_t guest_object);
// A zeroed record with in use 1 and count 1, or null when the registry cannot grow. Callers
// with a host device hold the device lock (growth moves the records).
DSBuffer* dsound_mixer_alloc_voice();
// Drops the voice's reference on its PCM (the last one frees it), clears the PCM link,
// playing and in use.
void dsound_mixer_free_voice(DSBuffer* voice);

void dsound_mixer_voice_counts(int* live, int* playing);
void dsound_mixer_stats(DsoundMixerStats* out);
// True while a host device is open (not the timed silent device).
bool dsound_mixer_host_device_open();

// The number of failed checks (0 passes).
int dsound_mixer_selftest();
// Frees the registry array and sets its count and capacity to 0 (the self-test, which runs
// with no live voice).
void dsound_mixer_registry_drop();

// The device callback (SDL2 pull form): fills all `len` bytes.
void audio_more(void* userdata, uint8_t* stream, int len);
// Mixes every voice in use and the movie ring into `frames` stereo frames (out may be null:
// cursors move, nothing is written).
void mix_frames(float* out, int frames, int rate);
// Advances one voice by n output frames at the output rate, adding into out when given.
void advance_buffer(DSBuffer* voice, double n, double rate, float* out);

// --- Tests only ---
// Forgets the registry, counters, device state and rate (closes an open host device).
void dsound_mixer_reset_for_tests();
// Replaces the guest clock the silent device reads (null restores guest_clock_now_s).
void dsound_mixer_set_clock_for_tests(double (*clock)());
// The registry's record count and capacity.
void dsound_mixer_registry_size(int* count, int* capacity);

}  // namespace vd::native
