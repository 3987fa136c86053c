// The end-of-run and heartbeat lines of DirectSound and the mixer, the movie overrides'
// device hooks and the self-test entry.
#include "audio/dsound.h"
#include "audio/dsound_internal.h"
#include "audio/mixer.h"
#include "audio/movie_audio.h"
#include "tarsel/log.h"

namespace vd::native {
namespace {

// Set by the first dsound_report, so a second call prints nothing.
bool g_reported = false;

// The totals of the previous heartbeat line (heartbeat thread only).
struct BeatTotals {
  uint32_t callbacks, frames, silent_advances;
};
// Starts at zero, so the increments on the first heartbeat line equal the totals.
BeatTotals g_beat_then{};

}  // namespace

// Opens the device if nothing has done so yet. From then on the mixing rate is fixed, even if a
// primary buffer asks for another one later.
void dsound_movie_audio_begin() { dsound_mixer_open_device(); }

// Moves the movie clock along on the timed silent device; with a host device the callback does
// this.
void dsound_movie_audio_tick() { dsound_mixer_tick_silent(); }

int dsound_selftest() { return dsound_mixer_selftest(); }

void dsound_report() {
  if (g_reported) return;
  g_reported = true;
  const dsound::Counters& c = dsound::g_counters;
  int live = 0, playing = 0;
  // The audio callback can clear a voice's playing flag, so the walk over the voices is done under
  // the device lock.
  dsound_mixer_lock();
  dsound_mixer_voice_counts(&live, &playing);
  dsound_mixer_unlock();
  vd_log_info("  dsound: %lu DirectSoundCreate, %lu secondary buffer(s), %lu duplicate(s); %d live / %d playing, "
              "%lu Play, %lu Lock\n",
              (unsigned long)c.creates, (unsigned long)c.secondary_created, (unsigned long)c.duplicates, live,
              playing, (unsigned long)c.buffer_plays, (unsigned long)c.buffer_locks);
  DsoundMixerStats s{};
  dsound_mixer_stats(&s);
  vd_log_info("          mixer: %lu callback(s), %lu frame(s), %lu nonzero sample(s), peak %.4f, %lu silent-clock "
              "advance(s)%s\n",
              (unsigned long)s.callbacks, (unsigned long)s.frames, (unsigned long)s.nonzero, double(s.peak),
              (unsigned long)s.silent_advances, s.silent ? " -- NO HOST AUDIO DEVICE" : "");
  vd::audio::movie_audio_report();
}

void dsound_audio_beat_report() {
  DsoundMixerStats s{};
  dsound_mixer_stats(&s);
  // Until a device has been tried there is nothing to report, and the saved totals stay as they
  // are.
  if (!s.attempted) return;
  vd_log_info("[HB]           audio: %s device, %lu mixer callback(s) (+%lu), %lu frame(s) (+%lu), %lu silent "
              "advance(s) (+%lu)\n",
              s.silent ? "timed SILENT" : "host", (unsigned long)s.callbacks,
              (unsigned long)(s.callbacks - g_beat_then.callbacks), (unsigned long)s.frames,
              (unsigned long)(s.frames - g_beat_then.frames), (unsigned long)s.silent_advances,
              (unsigned long)(s.silent_advances - g_beat_then.silent_advances));
  // The silent device also has no callbacks, so the test for an open host device keeps it from
  // raising this error.
  if (dsound_mixer_host_device_open() && s.callbacks == 0)
    vd_log_error("[HB]             the host stream is open and its callback has NEVER run, so no play cursor is "
                 "advancing and every audio-gated wait in the guest is stopped\n");
  vd_log_info("[HB]             movie clock: %.3fs played, %.3fs queued, %s\n", vd::audio::movie_audio_played_seconds(),
              vd::audio::movie_audio_queued_seconds(), vd::audio::movie_audio_active() ? "ACTIVE" : "idle");
  // Stored after printing, since the lines above subtract the previous totals. Unsigned
  // subtraction keeps an increment right across one counter wrap.
  g_beat_then = {s.callbacks, s.frames, s.silent_advances};
}

// Clears only this file's state; the mixer's counters have their own reset.
void dsound_report_reset_for_tests() {
  g_reported = false;
  g_beat_then = BeatTotals{};
}

}  // namespace vd::native
