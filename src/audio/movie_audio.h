// The movie audio ring: float stereo frames queued by the movie player at the movie's own
// rate and mixed by the device callback (or the timed silent device) at the device rate.
// Its played seconds are the movie clock; they grow by one output frame's time for every
// frame mixed while the ring is active and playing, whether or not a frame was there
// (a starved frame counts as an underrun, unless the movie has queued its last frame:
// then its sound has ended).
//
// Every function takes the ring mutex for its whole body. The callback takes it inside the
// device lock; guest-thread callers take only the mutex, never the device lock while
// holding it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vd::audio {

inline constexpr size_t kMovieRingFirstCapacity = 4096;

// Opens the ring for a movie at `rate` Hz, paused and empty. False for a rate of 0 or below
// (nothing changes) or when the ring cannot hold one second (left inactive).
bool movie_audio_open(int rate);
// Appends `count` stereo frames (left, right pairs); the ring grows to fit. False when not
// active, frames is null with a count, or the ring cannot grow (nothing queued then).
bool movie_audio_queue(const float* frames, size_t count);
void movie_audio_play();
void movie_audio_pause(int paused);
// The movie has queued its last frame: once the ring has played it, the frames mixed are
// no longer underruns (the clock still runs). Until the next open or close; nothing when
// not active.
void movie_audio_complete();
// Inactive and empty; the played seconds stay readable.
void movie_audio_close();
// Mixes n output frames at `rate` into out (null: the clock and the read position move only).
void movie_audio_mix(float* out, int frames, int rate);
double movie_audio_played_seconds();
double movie_audio_queued_seconds();
bool movie_audio_active();
// The end-of-run line.
void movie_audio_report();

struct MovieAudioCounters {
  size_t capacity;
  size_t head;
  size_t queued;
  uint32_t opens;
  uint64_t underruns;
  uint64_t queued_total;
  double read_position;
};
MovieAudioCounters movie_audio_counters();

// Frees the ring and zeroes everything (tests only).
void movie_audio_reset_for_tests();

}  // namespace vd::audio
