// The mixer self-test: shared PCM with independent cursors, mute, one-shot stop and
// registry growth, on real guest memory.
#include <cmath>
#include <cstring>

#include "audio/mixer.h"
#include "cpu/guest_memory.h"
#include "guest/guest_heap.h"
#include "tarsel/log.h"

namespace vd::native {
namespace {

// Mixes a few hand-built voices over four PCM samples in guest memory, so the expected output can
// be worked out by hand, then allocates 300 voices to make the registry grow. Two voices read the
// same block, so each must keep its own cursor. Failed checks are counted in one Checker, whose
// total is the return value; 0 means a pass. The registry stage comes last and ends by dropping
// the registry, so it runs only when no voice was live at the start.
constexpr int kSelftestVoices = 300;

// A failed check is logged and counted but does not stop the run, so one run can report several
// failures.
struct Checker {
  int failures = 0;
  void require(bool ok, const char* what, double seen, const char* expected) {
    if (ok) return;
    failures++;
    vd_log_info("DSOUND mixer selftest: FAILED -- %s: saw %.6f, expected %s\n", what, seen, expected);
  }
};

// Zeroing first leaves the cursor and volume at 0. The frequency of 4 matches the rate passed to
// advance_buffer, so one source frame goes to one output frame.
void shared_voice(DSBuffer* v, DsPcmBlock* pcm) {
  memset(v, 0, sizeof *v);
  v->in_use = 1;
  v->refs = 1;
  v->format_tag = 1;
  v->channels = 1;
  v->bits = 16;
  v->block_align = 2;
  v->samples_per_sec = 4;
  v->avg_bytes_per_sec = 8;
  v->frequency = 4;
  v->pcm = pcm;
  v->playing = 1;
  v->looping = 1;
}

}  // namespace

int dsound_mixer_selftest() {
  vd_log_info("DSOUND mixer selftest: shared PCM voices, mute, one-shot stop and registry growth\n");
  const uint32_t guest = guest_malloc(8);
  if (!guest) {
    vd_log_info("DSOUND mixer selftest: FAILED -- no guest PCM allocation\n");
    return 1;
  }
  // Scaled by 1/32768 these are 0, 0.5, -1 and -0.5, which the thresholds below allow for with a
  // margin of 0.01.
  const int16_t frames[4] = {0, 16384, -32768, -16384};
  memcpy(g_guest_memory_base + guest, frames, sizeof frames);
  Checker c;

  int count = 0, capacity = 0;
  dsound_mixer_registry_size(&count, &capacity);
  int live = 0;
  dsound_mixer_voice_counts(&live, nullptr);
  const bool registry_empty = live == 0;
  c.require(registry_empty, "live voices in the registry at the start", live, "0");

  DsPcmBlock pcm{guest, 8, 2};
  DSBuffer a, b;
  shared_voice(&a, &pcm);
  shared_voice(&b, &pcm);
  b.volume = -10000;
  float out[8] = {};
  advance_buffer(&a, 4, 4, out);
  advance_buffer(&b, 4, 4, out);
  // The voice loops, yet after exactly four frames its cursor must rest at the end, 4, and not
  // have wrapped to 0.
  c.require(a.cursor == 4, "first voice's cursor after 4 frames", a.cursor, "exactly 4");
  c.require(b.cursor == 4, "muted voice's cursor after 4 frames", b.cursor, "exactly 4");
  c.require(std::fabs(out[0]) <= 0.0001f, "output frame 0", out[0], "0");
  c.require(out[2] >= 0.49f, "output frame 1", out[2], "at least 0.49");
  c.require(out[4] <= -0.99f, "output frame 2", out[4], "at most -0.99");
  c.require(out[6] <= -0.49f, "output frame 3", out[6], "at most -0.49");

  // One frame is left and two are asked for, so the voice must stop and its cursor must stay at 4,
  // not reach 5.
  a.cursor = 3;
  a.playing = 1;
  a.looping = 0;
  advance_buffer(&a, 2, 4, nullptr);
  c.require(a.playing == 0, "one-shot voice playing past its end", a.playing, "0 (stopped)");
  c.require(a.cursor == 4, "one-shot voice's cursor at its end", a.cursor, "exactly 4");
  guest_free(guest);

  if (registry_empty) {
    int made = 0;
    for (int i = 0; i < kSelftestVoices; ++i) {
      DSBuffer* v = dsound_mixer_alloc_voice();
      if (!v) break;
      v->guest_object = 0xD5000000u + uint32_t(i);
      made++;
    }
    c.require(made == kSelftestVoices, "voices the registry could hold", made, "300 (growth failed)");
    dsound_mixer_voice_counts(&live, nullptr);
    dsound_mixer_registry_size(&count, &capacity);
    c.require(live == kSelftestVoices, "records in use", live, "300");
    c.require(capacity >= kSelftestVoices, "registry capacity", capacity, "at least 300");
    dsound_mixer_registry_drop();
  }

  vd_log_info("DSOUND mixer selftest: %s -- shared PCM voices have independent cursors, mute and one-shot stop "
              "semantics; the registry grows past 256 objects\n",
              c.failures ? "FAILED" : "PASSED");
  return c.failures;
}

}  // namespace vd::native
