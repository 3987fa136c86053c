// The movie audio ring (see movie_audio.h).
#include "audio/movie_audio.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tarsel/log.h"

namespace vd::audio {
namespace {

// Keeps queued stereo frames in a growing circular buffer and resamples them by linear
// interpolation into the device's output. One process-wide ring behind one mutex holds all the
// state. Opening sets the source rate and leaves the ring paused; queueing writes behind the
// newest frame, and mixing reads from the oldest one and advances the clock once play has lifted
// the pause. Closing empties the ring but keeps its buffer for the next open.
struct MovieAudioRing {
  float* frames = nullptr;  // stereo pairs, left then right
  size_t capacity = 0;      // frames
  size_t head = 0;          // index of the oldest queued frame
  size_t queued = 0;
  int source_rate = 0;
  bool active = false;
  bool paused = true;
  bool complete = false;  // the movie has queued its last frame
  double read_position = 0;  // frames past the head, below 1 after each step
  double played_seconds = 0;
  uint32_t opens = 0;
  uint64_t underruns = 0;  // output frames mixed with nothing queued
  uint64_t queued_total = 0;
};

MovieAudioRing g_movie_audio;
std::mutex g_movie_audio_lock;

// The capacity that holds `need` frames: the current one (4096 when none) doubled until it
// does. False when that many frames cannot be addressed.
bool grown_capacity(size_t capacity, size_t need, size_t* out) {
  size_t c = capacity ? capacity : kMovieRingFirstCapacity;
  // A frame takes 8 bytes, so stopping at half of SIZE_MAX / 8 means neither the doubling nor the
  // byte count in alloc_frames can overflow. A need of 10000 from 4096 gives 8192, then 16384.
  const size_t limit = SIZE_MAX / (2 * sizeof(float)) / 2;
  while (c < need) {
    if (c > limit) return false;
    c *= 2;
  }
  *out = c;
  return true;
}

// The samples are uninitialised and the caller owns the block, to be released with free.
float* alloc_frames(size_t count) { return static_cast<float*>(malloc(count * 2 * sizeof(float))); }

}  // namespace

bool movie_audio_open(int rate) {
  std::lock_guard<std::mutex> hold(g_movie_audio_lock);
  MovieAudioRing& r = g_movie_audio;
  if (rate <= 0) return false;
  r.head = r.queued = 0;
  r.source_rate = rate;
  r.active = true;
  r.paused = true;
  r.complete = false;
  r.read_position = 0;
  r.played_seconds = 0;
  // The open, underrun and queued totals run on across movies; only the per-movie state above is
  // reset.
  r.opens++;
  // Room for one second at the source rate: 48000 Hz on a first open gives 65536 frames. Nothing
  // is copied into the new buffer because the ring was just emptied. It also keeps the capacity
  // above zero while the ring is active, which the modulo operations elsewhere depend on.
  if (r.capacity < size_t(rate)) {
    size_t c = 0;
    float* grown = grown_capacity(r.capacity, size_t(rate), &c) ? alloc_frames(c) : nullptr;
    if (!grown) {
      r.active = false;
      return false;
    }
    free(r.frames);
    r.frames = grown;
    r.capacity = c;
  }
  return true;
}

bool movie_audio_queue(const float* frames, size_t count) {
  std::lock_guard<std::mutex> hold(g_movie_audio_lock);
  MovieAudioRing& r = g_movie_audio;
  if (!r.active || (!frames && count != 0)) return false;
  // Keeps the sum in the next test from wrapping round to a small number.
  if (count > SIZE_MAX - r.queued) return false;
  if (r.queued + count > r.capacity) {
    size_t c = 0;
    float* grown = grown_capacity(r.capacity, r.queued + count, &c) ? alloc_frames(c) : nullptr;
    if (!grown) return false;
    // Unrolls the ring so that the oldest frame lands at index 0. With capacity 4096 and head
    // 4000, frame 96 comes from slot 0. The read position is relative to the head and needs no
    // change.
    for (size_t k = 0; k < r.queued; ++k) {
      size_t from = (r.head + k) % r.capacity;
      grown[2 * k] = r.frames[2 * from];
      grown[2 * k + 1] = r.frames[2 * from + 1];
    }
    free(r.frames);
    r.frames = grown;
    r.capacity = c;
    r.head = 0;
  }
  for (size_t k = 0; k < count; ++k) {
    size_t to = (r.head + r.queued + k) % r.capacity;
    r.frames[2 * to] = frames[2 * k];
    r.frames[2 * to + 1] = frames[2 * k + 1];
  }
  r.queued += count;
  r.queued_total += count;
  return true;
}

void movie_audio_play() {
  std::lock_guard<std::mutex> hold(g_movie_audio_lock);
  if (g_movie_audio.active) g_movie_audio.paused = false;
}

void movie_audio_pause(int paused) {
  std::lock_guard<std::mutex> hold(g_movie_audio_lock);
  if (g_movie_audio.active) g_movie_audio.paused = paused != 0;
}

void movie_audio_complete() {
  std::lock_guard<std::mutex> hold(g_movie_audio_lock);
  if (g_movie_audio.active) g_movie_audio.complete = true;
}

void movie_audio_close() {
  std::lock_guard<std::mutex> hold(g_movie_audio_lock);
  MovieAudioRing& r = g_movie_audio;
  r.active = false;
  r.paused = true;
  r.complete = false;
  r.queued = 0;
  r.head = 0;
  r.read_position = 0;
}

// Adds to what out already holds, so other sound in the buffer is kept. While paused or inactive
// it returns before the clock moves.
void movie_audio_mix(float* out, int frames, int rate) {
  std::lock_guard<std::mutex> hold(g_movie_audio_lock);
  MovieAudioRing& r = g_movie_audio;
  if (rate <= 0 || frames <= 0 || !r.active || r.paused) return;
  // Source frames per output frame: 22050 Hz into 44100 Hz gives 0.5, so each second output frame
  // lies halfway between two source frames.
  const double step = double(r.source_rate) / double(rate);
  for (int f = 0; f < frames; ++f) {
    double p = r.read_position;
    size_t i = size_t(p);
    if (i < r.queued) {
      if (out) {
        // The last queued frame has no successor yet, so it is blended with itself and holds its
        // value.
        size_t i2 = i + 1 < r.queued ? i + 1 : i;
        size_t a = (r.head + i) % r.capacity, b = (r.head + i2) % r.capacity;
        float t = float(p - double(i));
        out[2 * f] += r.frames[2 * a] + t * (r.frames[2 * b] - r.frames[2 * a]);
        out[2 * f + 1] += r.frames[2 * a + 1] + t * (r.frames[2 * b + 1] - r.frames[2 * a + 1]);
      }
      p += step;
      if (p >= 1) {
        size_t whole = size_t(p);
        // Drops the frames passed and keeps the fraction: p of 2.5 with ten queued moves the head
        // by 2 and leaves 0.5. With one queued, only that one is dropped and 1.5 stays in p, so
        // the next frame to arrive is skipped.
        size_t m = whole < r.queued ? whole : r.queued;
        r.head = (r.head + m) % r.capacity;
        r.queued -= m;
        p -= double(m);
      }
      r.read_position = p;
    } else if (!r.complete) {
      r.underruns++;
    }
    r.played_seconds += 1.0 / double(rate);
  }
}

double movie_audio_played_seconds() {
  std::lock_guard<std::mutex> hold(g_movie_audio_lock);
  return g_movie_audio.played_seconds;
}

double movie_audio_queued_seconds() {
  std::lock_guard<std::mutex> hold(g_movie_audio_lock);
  // The rate is zero until the first successful open, so this avoids dividing by zero.
  if (g_movie_audio.source_rate <= 0) return 0;
  return double(g_movie_audio.queued) / double(g_movie_audio.source_rate);
}

bool movie_audio_active() {
  std::lock_guard<std::mutex> hold(g_movie_audio_lock);
  return g_movie_audio.active;
}

void movie_audio_report() {
  std::lock_guard<std::mutex> hold(g_movie_audio_lock);
  const MovieAudioRing& r = g_movie_audio;
  vd_log_info("          movie audio: %lu open(s), %llu frame(s) queued, %lu underrun output frame(s)%s\n",
              (unsigned long)r.opens, (unsigned long long)r.queued_total, (unsigned long)r.underruns,
              r.active ? " -- ACTIVE" : "");
}

MovieAudioCounters movie_audio_counters() {
  std::lock_guard<std::mutex> hold(g_movie_audio_lock);
  const MovieAudioRing& r = g_movie_audio;
  return {r.capacity, r.head, r.queued, r.opens, r.underruns, r.queued_total, r.read_position};
}

void movie_audio_reset_for_tests() {
  std::lock_guard<std::mutex> hold(g_movie_audio_lock);
  free(g_movie_audio.frames);
  // Clears the pointer and the capacity together, so the next open allocates again instead of
  // using the freed buffer.
  g_movie_audio = MovieAudioRing{};
}

}  // namespace vd::audio
