// The mixer: the voice registry, the device callback, one voice's resampling, the device
// (host or timed silent) and its lock (see mixer.h).
#include "audio/mixer.h"

#include <SDL2/SDL.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "audio/movie_audio.h"
#include "config/overrides.h"
#include "cpu/guest_memory.h"
#include "guest/guest_clock.h"
#include "guest/guest_heap.h"
#include "win32/user32/user32.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"

namespace vd::native {
namespace {

// Atomic because the audio callback reads it on SDL's thread. It stops changing once
// g_audio_attempted is set.
std::atomic<int> g_primary_rate{kDefaultPrimaryRate};

// The host device (0 = none); opened once, never closed before the process ends.
std::atomic<SDL_AudioDeviceID> g_device{0};
// Set at the first try to open a device, whether or not the try succeeds.
std::atomic<uint32_t> g_audio_attempted{0};
std::atomic<uint32_t> g_audio_silent{0};

// The timed silent device counts whole frames played since it started; its time is the
// start plus those frames, so the fraction of a frame a query falls short of carries over.
double g_silent_origin = 0;
uint64_t g_silent_frames = 0;
double g_silent_time = 0;
double (*g_clock)() = guest_clock_now_s;

// One contiguous array that realloc may move, so a DSBuffer pointer must not be kept across a call
// that can allocate a voice.
DSBuffer* g_buf = nullptr;
// Counts the slots handed out so far, free ones included; loops over the voices must check in_use.
int g_nbuf = 0;
int g_capbuf = 0;

// Float buffer of the device callback. It only grows, and is kept between callbacks to avoid an
// allocation each time.
float* g_mix_scratch = nullptr;
int g_mix_scratch_frames = 0;

std::atomic<uint32_t> g_mix_callbacks{0};
std::atomic<uint32_t> g_mix_frames{0};
std::atomic<uint32_t> g_mix_nonzero{0};
std::atomic<uint32_t> g_silent_advances{0};
std::atomic<float> g_mix_peak{0.0f};

WinOnce g_rate_fixed_note;

// One frame's (left, right) samples; the right is channel 0 of mono data.
struct FramePair {
  float left, right;
};

// Scales a sample to -1..1. 16-bit data is signed and little-endian: bytes 0x00 0x40 give 16384 /
// 32768 = 0.5. 8-bit data is unsigned around 128: byte 192 gives 64 / 128 = 0.5.
float sample_at(const uint8_t* p, uint16_t bits) {
  if (bits == 16) return float(int16_t(uint16_t(p[0] | (p[1] << 8)))) / 32768.0f;
  if (bits == 8) return float(int(p[0]) - 128) / 128.0f;
  return 0.0f;
}

// frames must not be 0, because of the remainder below; advance_buffer returns before that case.
// Missing PCM or another sample size gives silence.
FramePair frame_at(const uint8_t* pcm, const DSBuffer* v, uint64_t frame, uint64_t frames) {
  if (!pcm || (v->bits != 8 && v->bits != 16)) return {0.0f, 0.0f};
  const uint8_t* p = pcm + (frame % frames) * v->block_align;
  float left = sample_at(p, v->bits);
  float right = v->channels >= 2 ? sample_at(p + v->bits / 8, v->bits) : left;
  return {left, right};
}

void use_silent_device() {
  g_audio_silent.store(1, std::memory_order_relaxed);
  // Time starts counting here, so what passed before the device was chosen does not move any
  // cursor.
  g_silent_origin = g_clock();
  g_silent_time = g_silent_origin;
  g_silent_frames = 0;
}

}  // namespace

void dsound_mixer_lock() {
  // The SDL check avoids calling into an audio subsystem that has been shut down while g_device
  // still holds its number. The unlock tests the same condition, so the two stay paired.
  if (g_device != 0 && SDL_WasInit(SDL_INIT_AUDIO)) SDL_LockAudioDevice(g_device);
}

void dsound_mixer_unlock() {
  if (g_device != 0 && SDL_WasInit(SDL_INIT_AUDIO)) SDL_UnlockAudioDevice(g_device);
}

int dsound_mixer_rate() { return g_primary_rate.load(std::memory_order_relaxed); }

void dsound_mixer_set_rate(int rate) {
  int now = dsound_mixer_rate();
  if (g_audio_attempted.load(std::memory_order_relaxed)) {
    // The device runs at the rate it was opened with; resampling stays matched to it.
    if (rate != now && g_rate_fixed_note.first())
      vd_log_info("DSOUND: the primary buffer asks for %d Hz, but the playback device is already running at %d Hz; "
                  "mixing stays at %d Hz.\n",
                  rate, now, now);
    return;
  }
  g_primary_rate.store(rate, std::memory_order_relaxed);
}

bool dsound_mixer_host_device_open() { return g_device != 0; }

void dsound_mixer_open_device() {
  if (g_audio_attempted.load(std::memory_order_relaxed)) return;
  // Marked before the attempt, so a failed open is not retried and each path below settles on one
  // device.
  g_audio_attempted.store(1, std::memory_order_relaxed);
  const char* driver = vd::config::config_override_get(vd::config::ConfigOverride::SDL_AUDIODRIVER);
  const bool dummy = driver && strcmp(driver, "dummy") == 0;
  // --no-window asks for silence; a run hidden only for want of a display still plays.
  const bool hidden = win32_sdl_windows_hidden() != 0;
  const int rate = dsound_mixer_rate();
  // The dummy driver is the exception: it makes no sound but still drives the callback, so it is
  // opened like a real device.
  if (win32_sdl_windows_hidden_on_request() && !dummy) {
    vd_log_info("DSOUND: --no-window, so no host playback device is opened -- using the timed SILENT device. Play "
                "cursors still advance at %d Hz, so audio-gated logic (cutscene advance, stream-complete waits) runs "
                "exactly as it does with sound.\n",
                rate);
    use_silent_device();
    return;
  }
  if (!SDL_WasInit(SDL_INIT_AUDIO) && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    vd_log_warn("DSOUND: SDL audio init failed: %s -- using a timed SILENT device; cursors still advance.\n",
                SDL_GetError());
    use_silent_device();
    return;
  }
  SDL_AudioSpec want;
  SDL_zero(want);
  want.freq = rate;
  want.format = AUDIO_F32SYS;
  want.channels = 2;
  want.samples = 0;  // SDL's default period for the rate
  want.callback = audio_more;
  SDL_AudioSpec got;
  SDL_zero(got);
  // The last 0 allows SDL no change to the format. If the hardware differs, SDL converts, so the
  // callback can rely on stereo float frames at the requested rate.
  SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &got, 0);
  if (device == 0) {
    vd_log_warn("DSOUND: no host playback stream: %s -- using a timed SILENT device; cursors still advance.\n",
                SDL_GetError());
    use_silent_device();
    return;
  }
  // SDL opens the device paused. Storing the id before the start means the device lock already
  // works when the first callback runs.
  g_device = device;
  SDL_PauseAudioDevice(device, 0);
  vd_log_info("DSOUND: SDL2 playback opened at %d Hz, stereo F32; the game supplies PCM through DirectSound "
              "buffers.%s\n",
              rate,
              hidden && dummy ? " Hidden run on SDL's dummy driver: cursors advance on SDL's audio thread at the real device "
                       "cadence, so playback timing matches a player while staying silent."
                     : "");
}

void dsound_mixer_tick_silent() {
  if (!g_audio_silent.load(std::memory_order_relaxed)) return;
  const double now = g_clock();
  // Written as a negated comparison so that a clock that stood still, ran backwards or gave NaN
  // leaves the cursors alone.
  if (!(now - g_silent_time > 0)) return;
  const int rate = dsound_mixer_rate();
  // Counted from the origin, not from the last query, so fractions are not lost. At 22050 Hz,
  // 0.0001 s is 2.2 frames and plays 2; at 0.0002 s the total is 4.4, so 2 more play.
  const double played = std::floor((now - g_silent_origin) * double(rate));
  if (!(played > double(g_silent_frames))) return;
  const uint64_t total = uint64_t(played);
  uint64_t n = total - g_silent_frames;
  // The movie mixer takes an int. Frames cut off here are not lost, because g_silent_frames grows
  // only by n and the next query finds the rest.
  if (n > uint64_t(INT32_MAX)) n = uint64_t(INT32_MAX);
  g_silent_frames += n;
  g_silent_time = g_silent_origin + double(g_silent_frames) / double(rate);
  for (int i = 0; i < g_nbuf; ++i)
    if (g_buf[i].in_use) advance_buffer(&g_buf[i], double(n), double(rate), nullptr);
  vd::audio::movie_audio_mix(nullptr, int(n), rate);
  g_silent_advances.fetch_add(1, std::memory_order_relaxed);
}

void advance_buffer(DSBuffer* v, double n, double rate, float* out) {
  // Primary buffers are never mixed; they carry the format and rate but no PCM.
  if (!v->playing || v->primary || !v->pcm || v->block_align == 0) return;
  const uint64_t frames = v->pcm->length / v->block_align;
  // The data is shorter than one frame, so there is nothing to play and the voice ends.
  if (frames == 0) {
    v->playing = 0;
    return;
  }
  const double freq = v->frequency ? double(v->frequency) : double(v->samples_per_sec);
  // Source frames per output frame: a 44100 Hz voice on a 22050 Hz device moves 2 frames at a
  // time, an 11025 Hz voice half a frame.
  const double step = freq / rate;
  // Volume is in hundredths of a decibel, so the exponent is volume / 2000: -600 gives 10^-0.3,
  // about 0.5. Below -9999 the gain is exactly 0.
  const float gain = v->volume < -9999 ? 0.0f : std::pow(10.0f, float(v->volume) / 2000.0f);
  float left_gain = gain, right_gain = gain;
  // Pan only turns down the far side. A pan of 1000 leaves the right at full gain and scales the
  // left by 10^-0.5, about 0.32.
  if (v->pan > 0) left_gain = gain * std::pow(10.0f, float(-v->pan) / 2000.0f);
  if (v->pan < 0) right_gain = gain * std::pow(10.0f, float(v->pan) / 2000.0f);
  if (!(n >= 1)) return;
  const uint64_t k = uint64_t(n);
  // A block with no guest address still advances the cursor, but frame_at reads it as silence.
  const uint8_t* pcm = v->pcm->guest ? g_guest_memory_base + v->pcm->guest : nullptr;
  for (uint64_t f = 0; f < k; ++f) {
    double c = v->cursor;
    uint64_t i = uint64_t(c);
    // Checked before each read, so a one-shot voice plays its last frame and stops on the step
    // after it.
    if (i >= frames) {
      if (!v->looping) {
        v->playing = 0;
        return;
      }
      // Keeps the fraction across the loop point: with 100 frames, cursor 101.5 becomes 1.5, so
      // the pitch does not jitter.
      c = std::fmod(c, double(frames));
      v->cursor = c;
      i = uint64_t(c);
    }
    if (out) {
      uint64_t j = i + 1;
      // The neighbour of the last frame is frame 0 when looping, which joins the ends smoothly. A
      // one-shot voice uses the last frame twice instead of reading past the data.
      if (j >= frames) j = v->looping ? 0 : i;
      FramePair a = frame_at(pcm, v, i, frames), b = frame_at(pcm, v, j, frames);
      float t = float(c - double(i));
      // Linear interpolation between the two frames: at cursor 10.25 with samples 0.2 and 0.6 it
      // gives 0.3. It adds to out, so voices sum, and mix_frames clamps the sum afterwards.
      out[2 * f] += (a.left + t * (b.left - a.left)) * left_gain;
      out[2 * f + 1] += (a.right + t * (b.right - a.right)) * right_gain;
    }
    // Runs with or without an output buffer, so cursors move alike on the silent and the host
    // device.
    v->cursor = c + step;
  }
}

void mix_frames(float* out, int frames, int rate) {
  // Cleared first because the voices add into it.
  if (out) memset(out, 0, size_t(frames) * 2 * sizeof(float));
  for (int i = 0; i < g_nbuf; ++i)
    if (g_buf[i].in_use) advance_buffer(&g_buf[i], double(frames), double(rate), out);
  vd::audio::movie_audio_mix(out, frames, rate);
  // Without output there are no samples to measure, so peak and nonzero count stay unchanged.
  if (!out) return;
  float peak = g_mix_peak.load(std::memory_order_relaxed);
  uint32_t nonzero = 0;
  // Clamping comes after all sources are summed. The peak is taken from the clamped value, so it
  // never exceeds 1.0 and does not show how far a mix went over.
  for (int s = 0; s < 2 * frames; ++s) {
    float x = out[s];
    if (x > 1.0f) x = 1.0f;
    if (x < -1.0f) x = -1.0f;
    out[s] = x;
    float m = std::fabs(x);
    if (m > peak) peak = m;
    if (x != 0.0f) nonzero++;
  }
  g_mix_peak.store(peak, std::memory_order_relaxed);
  g_mix_nonzero.fetch_add(nonzero, std::memory_order_relaxed);
}

void audio_more(void*, uint8_t* stream, int len) {
  if (len < 8) {
    if (len > 0) memset(stream, 0, size_t(len));
    return;
  }
  // A frame is two 4-byte floats. A len of 20 gives 2 frames and 4 leftover bytes, which are
  // zeroed below.
  const int frames = len / 8;
  if (g_mix_scratch_frames < frames) {
    void* grown = realloc(g_mix_scratch, size_t(frames) * 2 * sizeof(float));
    // On failure realloc leaves the old buffer valid, so pointer and size are kept and this period
    // is plain silence, not counted as a callback.
    if (!grown) {
      memset(stream, 0, size_t(len));
      return;
    }
    g_mix_scratch = static_cast<float*>(grown);
    g_mix_scratch_frames = frames;
  }
  mix_frames(g_mix_scratch, frames, dsound_mixer_rate());
  memcpy(stream, g_mix_scratch, size_t(frames) * 8);
  if (len > frames * 8) memset(stream + size_t(frames) * 8, 0, size_t(len - frames * 8));
  g_mix_callbacks.fetch_add(1, std::memory_order_relaxed);
  g_mix_frames.fetch_add(uint32_t(frames), std::memory_order_relaxed);
}

// Freed slots keep their old guest address, so in_use has to be tested along with it.
DSBuffer* dsound_mixer_voice_of(uint32_t guest_object) {
  for (int i = 0; i < g_nbuf; ++i)
    if (g_buf[i].in_use && g_buf[i].guest_object == guest_object) return &g_buf[i];
  return nullptr;
}

DSBuffer* dsound_mixer_alloc_voice() {
  DSBuffer* v = nullptr;
  // A freed slot is reused before the array grows, which keeps the registry at the peak number of
  // voices.
  for (int i = 0; i < g_nbuf && !v; ++i)
    if (!g_buf[i].in_use) v = &g_buf[i];
  if (!v) {
    if (g_nbuf == g_capbuf) {
      int capacity = g_capbuf ? g_capbuf * 2 : kVoiceRegistryFirstCapacity;
      void* grown = realloc(g_buf, size_t(capacity) * sizeof(DSBuffer));
      if (!grown) return nullptr;
      g_buf = static_cast<DSBuffer*>(grown);
      // Only the new part is cleared; the existing records were carried over by realloc. Growth
      // doubles the capacity: 64, 128, 256.
      memset(g_buf + g_capbuf, 0, size_t(capacity - g_capbuf) * sizeof(DSBuffer));
      g_capbuf = capacity;
    }
    v = &g_buf[g_nbuf++];
  }
  // A reused slot still holds the former voice's fields, such as its cursor and PCM settings.
  memset(v, 0, sizeof *v);
  v->in_use = 1;
  v->refs = 1;
  return v;
}

void dsound_mixer_free_voice(DSBuffer* v) {
  if (!v) return;
  if (v->pcm) {
    // Duplicates share the block, so the guest bytes and the host record go only with the last
    // reference.
    if (v->pcm->refs > 0) v->pcm->refs--;
    if (v->pcm->refs == 0) {
      guest_free(v->pcm->guest);
      delete v->pcm;
    }
  }
  v->pcm = nullptr;
  v->playing = 0;
  // The slot stays in the array for reuse. The guest object itself is not freed here.
  v->in_use = 0;
}

void dsound_mixer_voice_counts(int* live, int* playing) {
  int l = 0, p = 0;
  for (int i = 0; i < g_nbuf; ++i) {
    if (!g_buf[i].in_use) continue;
    l++;
    if (g_buf[i].playing) p++;
  }
  if (live) *live = l;
  if (playing) *playing = p;
}

void dsound_mixer_stats(DsoundMixerStats* out) {
  if (!out) return;
  // Each value is loaded on its own, so the set may span two callbacks and the counters need not
  // match exactly.
  out->callbacks = g_mix_callbacks.load(std::memory_order_relaxed);
  out->frames = g_mix_frames.load(std::memory_order_relaxed);
  out->nonzero = g_mix_nonzero.load(std::memory_order_relaxed);
  out->silent_advances = g_silent_advances.load(std::memory_order_relaxed);
  out->peak = g_mix_peak.load(std::memory_order_relaxed);
  out->attempted = g_audio_attempted.load(std::memory_order_relaxed);
  out->silent = g_audio_silent.load(std::memory_order_relaxed);
}

void dsound_mixer_registry_size(int* count, int* capacity) {
  if (count) *count = g_nbuf;
  if (capacity) *capacity = g_capbuf;
}

// Frees only the records, not PCM they may point to, so voices have to be released first.
void dsound_mixer_registry_drop() {
  free(g_buf);
  g_buf = nullptr;
  g_nbuf = 0;
  g_capbuf = 0;
}

void dsound_mixer_reset_for_tests() {
  // Closing the device first ends the callback, so the voices and the scratch buffer can then be
  // freed without the lock. A clock set for tests is not restored here.
  if (SDL_AudioDeviceID device = g_device.exchange(0)) SDL_CloseAudioDevice(device);
  for (int i = 0; i < g_nbuf; ++i)
    if (g_buf[i].in_use && g_buf[i].pcm) {
      // Shared blocks are freed once, by their last voice.
      dsound_mixer_free_voice(&g_buf[i]);
    }
  dsound_mixer_registry_drop();
  free(g_mix_scratch);
  g_mix_scratch = nullptr;
  g_mix_scratch_frames = 0;
  g_primary_rate.store(kDefaultPrimaryRate);
  g_audio_attempted.store(0);
  g_audio_silent.store(0);
  g_silent_origin = g_silent_time = 0;
  g_silent_frames = 0;
  g_mix_callbacks.store(0);
  g_mix_frames.store(0);
  g_mix_nonzero.store(0);
  g_silent_advances.store(0);
  g_mix_peak.store(0.0f);
  g_rate_fixed_note = WinOnce{};
}

// Should be set before the silent device starts, since use_silent_device takes its origin from
// this clock.
void dsound_mixer_set_clock_for_tests(double (*clock)()) { g_clock = clock ? clock : guest_clock_now_s; }

}  // namespace vd::native
