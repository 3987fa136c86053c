// Stand-ins for the sound layer's movie audio ring and its two DirectSound hooks (src/audio)
// until it is built. Each is weak, so the real definition replaces it. The ring takes every
// frame and discards it, so nothing is ever left queued; the movie clock runs by guest-clock
// time while the ring is open and playing, advanced where the silent device would advance it
// (the movie frame hook), so movies still play through and finish. The issue that builds the
// sound layer deletes this file.
#include "guest/guest_clock.h"
#include "movie/audio_services.h"

#define VD_WEAK __attribute__((weak))

namespace {
struct StandInRing {
  bool active = false;
  bool paused = true;
  double played = 0;
  double last = 0;  // guest time of the last advance
};
StandInRing g_ring;
}  // namespace

VD_WEAK bool vd::audio::movie_audio_open(int rate) {
  if (rate <= 0) return false;
  g_ring = StandInRing{true, true, 0, guest_clock_now_s()};
  return true;
}

VD_WEAK bool vd::audio::movie_audio_queue(const float* frames, size_t count) {
  return g_ring.active && (frames || count == 0);
}

VD_WEAK void vd::audio::movie_audio_play() {
  if (!g_ring.active) return;
  if (g_ring.paused) g_ring.last = guest_clock_now_s();
  g_ring.paused = false;
}

VD_WEAK void vd::audio::movie_audio_pause(int paused) {
  if (!g_ring.active) return;
  if (g_ring.paused && !paused) g_ring.last = guest_clock_now_s();
  g_ring.paused = paused != 0;
}

VD_WEAK void vd::audio::movie_audio_close() {
  g_ring.active = false;
  g_ring.paused = true;
}

VD_WEAK double vd::audio::movie_audio_played_seconds() { return g_ring.played; }

VD_WEAK double vd::audio::movie_audio_queued_seconds() { return 0; }

VD_WEAK bool vd::audio::movie_audio_active() { return g_ring.active; }

VD_WEAK void vd::native::dsound_movie_audio_begin() {}

VD_WEAK void vd::native::dsound_movie_audio_tick() {
  double now = guest_clock_now_s();
  if (g_ring.active && !g_ring.paused && now > g_ring.last) g_ring.played += now - g_ring.last;
  g_ring.last = now;
}
