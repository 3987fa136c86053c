// What the movie overrides take from the sound layer (src/audio): the movie audio ring,
// whose played seconds are the movie clock, and the two DirectSound hooks that open the
// playback device and advance the timed silent device. Defined by the sound layer.
#pragma once

#include <cstddef>

namespace vd::audio {
// Opens the ring at the movie's rate, paused and empty: false for a rate of 0 or below or
// when it cannot be allocated.
bool movie_audio_open(int rate);
// Queues float stereo frames; false when the ring is closed or cannot grow.
bool movie_audio_queue(const float* frames, size_t count);
void movie_audio_play();
void movie_audio_pause(int paused);
void movie_audio_close();
double movie_audio_played_seconds();
double movie_audio_queued_seconds();
bool movie_audio_active();
}  // namespace vd::audio

namespace vd::native {
// Opens the playback device (once per run).
void dsound_movie_audio_begin();
// Advances the timed silent device by the guest time since its last advance.
void dsound_movie_audio_tick();
}  // namespace vd::native
