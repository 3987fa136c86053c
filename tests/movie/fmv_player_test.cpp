// The native movie player on generated movies (tools/movie-fixture): opening and its
// refusals, the timeline, the drain driver, decoding ahead, presenting by the clock, the
// audio handed to the sink, the copy into a padded image and the movie probe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "config/overrides.h"
#include "movie/fmv_player.h"
#include "tools/movie-fixture/sfd_pattern.h"

using namespace vd::media;

namespace {

std::string movie(const char* name) { return std::string(VD_BINARY_DIR) + "/movies/" + name + ".sfd"; }

// A sink that keeps every sample; its queued seconds are what a test says.
struct Collect {
  std::vector<float> samples;  // interleaved stereo
  int rate = 0;
  double queued = 0;  // reported as queued seconds
  bool refuse = false;
  static int queue(uint64_t user, const float* frames, size_t count, int rate) {
    auto* c = reinterpret_cast<Collect*>(user);
    if (c->refuse) return 0;
    c->samples.insert(c->samples.end(), frames, frames + 2 * count);
    c->rate = rate;
    return 1;
  }
  static double queued_seconds(uint64_t user) { return reinterpret_cast<Collect*>(user)->queued; }
  VDFmvAudioSink sink(bool with_queued = false) {
    return VDFmvAudioSink{reinterpret_cast<uint64_t>(this), queue, with_queued ? queued_seconds : nullptr};
  }
};

struct PlayerHolder {
  FmvPlayer* p = nullptr;
  ~PlayerHolder() { fmv_close(p); }
};

int frame_number(const FmvPlayer* p) {
  return vd::moviefixture::pattern_frame_number(p->image, p->width, p->height, p->width * 4);
}

}  // namespace

// ---- Policy and timeline ----

TEST(FmvPolicy, OnlyMpegWithMpeg1VideoAndAdx) {
  struct Case {
    const char *format, *video, *audio;
    int want;
  } cases[] = {
      {"mpeg", "mpeg1video", "adpcm_adx", 1}, {"mpeg", "mpeg2video", "adpcm_adx", 0}, {"mpeg", "mpeg1video", "mp2", 0},
      {"mpegts", "mpeg1video", "adpcm_adx", 0}, {"MPEG", "mpeg1video", "adpcm_adx", 0}, {nullptr, "a", "b", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fmv_codec_policy(c.format, c.video, c.audio), c.want) << (c.format ? c.format : "null") << c.video;
}

TEST(FmvTimeline, MissingTimestampsFallBackToExpectedTimes) {
  FmvTimeline tl;
  fmv_timeline_init(&tl, 25);
  AVRational tb{1, 90000};
  for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(fmv_timestamp(&tl, AV_NOPTS_VALUE, tb, 0), i / 25.0);
  EXPECT_EQ(tl.fallbacks, 4u);
  EXPECT_EQ(tl.clamped, 0u);
}

TEST(FmvTimeline, EdgeCases) {
  struct Step {
    int64_t pts;
    AVRational tb;
    int64_t duration;
    double want;
    double want_duration;
  };
  struct Case {
    const char* name;
    double fps;
    std::vector<Step> steps;
    uint32_t fallbacks, clamped;
  } cases[] = {
      {"backwards is clamped to last + duration", 30,
       {{3000, {1, 90000}, 3000, 3000 / 90000.0, 3000 / 90000.0}, {0, {1, 90000}, 3000, 6000 / 90000.0, 3000 / 90000.0}},
       0, 1},
      {"a repeated time is clamped", 10, {{5, {1, 10}, 0, 0.5, 0.1}, {5, {1, 10}, 0, 0.6, 0.1}}, 0, 1},
      {"negative time falls back", 10, {{-5, {1, 10}, 0, 0.0, 0.1}}, 1, 0},
      {"bad time base falls back", 10, {{5, {0, 1}, 7, 0.0, 0.1}}, 1, 0},
      {"frame duration from the frame", 30, {{0, {1, 1000}, 40, 0.0, 0.04}, {AV_NOPTS_VALUE, {1, 1000}, 40, 0.04, 0.04}},
       1, 0},
      {"a leap of more than a second ahead takes the expected time", 10,
       {{5, {1, 10}, 0, 0.5, 0.1}, {20, {1, 10}, 0, 0.6, 0.1}, {21, {1, 10}, 0, 0.7, 0.1}}, 0, 2},
      {"a leap of a second or less is kept", 10, {{5, {1, 10}, 0, 0.5, 0.1}, {16, {1, 10}, 0, 1.6, 0.1}}, 0, 0},
      {"fps not positive is 1/30", 0, {{AV_NOPTS_VALUE, {1, 1000}, 0, 0.0, 1 / 30.0}, {AV_NOPTS_VALUE, {1, 1000}, 0, 1 / 30.0, 1 / 30.0}},
       2, 0},
  };
  for (const Case& c : cases) {
    FmvTimeline tl;
    fmv_timeline_init(&tl, c.fps);
    for (const Step& s : c.steps) {
      EXPECT_NEAR(fmv_timestamp(&tl, s.pts, s.tb, s.duration), s.want, 1e-12) << c.name;
      EXPECT_NEAR(tl.frame_duration, s.want_duration, 1e-12) << c.name;
    }
    EXPECT_EQ(tl.fallbacks, c.fallbacks) << c.name;
    EXPECT_EQ(tl.clamped, c.clamped) << c.name;
  }
}

// ---- The drain driver on scripted steps ----

namespace {
struct Script {
  std::vector<int> flush, receive, tail;
  size_t fi = 0, ri = 0, ti = 0;
  static int next(std::vector<int>& v, size_t& i) { return i < v.size() ? v[i++] : 99; }
  static int f(void* c) { auto* s = static_cast<Script*>(c); return next(s->flush, s->fi); }
  static int r(void* c) { auto* s = static_cast<Script*>(c); return next(s->receive, s->ri); }
  static int t(void* c) { auto* s = static_cast<Script*>(c); return next(s->tail, s->ti); }
};
}  // namespace

TEST(FmvDrain, ScriptedDecoders) {
  struct Case {
    const char* name;
    Script script;
    bool with_tail;
    int want;
    FmvDecoderDrain after;
  } cases[] = {
      {"flush, frames, end, tail empty", {{0}, {0, 0, 3}, {3}}, true, 1, {1, 1, 1}},
      {"flush must wait: frames then end drains", {{1}, {0, 3}, {0, 3}}, true, 1, {1, 1, 1}},
      {"flush must wait: queue full comes back later", {{1}, {0, 1}, {}}, true, 0, {0, 0, 0}},
      {"flush must wait: wants input, then sent", {{1, 0}, {2, 3}, {}}, false, 1, {1, 1, 1}},
      {"flush error", {{2}, {}, {}}, true, -1, {0, 0, 0}},
      {"receive error", {{0}, {0, 4}, {}}, true, -1, {1, 0, 0}},
      {"receive wants input after flush is an error", {{0}, {2}, {}}, true, -1, {1, 0, 0}},
      {"queue full while draining", {{0}, {0, 1}, {}}, true, 0, {1, 0, 0}},
      {"tail full comes back", {{0}, {3}, {0, 1}}, true, 0, {1, 1, 0}},
      {"tail error", {{0}, {3}, {4}}, true, -1, {1, 1, 0}},
  };
  for (Case& c : cases) {
    FmvDecoderDrain st{};
    FmvDecoderDrainOps ops{Script::f, Script::r, c.with_tail ? Script::t : nullptr};
    EXPECT_EQ(fmv_decoder_drain(&st, &ops, &c.script), c.want) << c.name;
    EXPECT_EQ(st.flush_sent, c.after.flush_sent) << c.name;
    EXPECT_EQ(st.drained, c.after.drained) << c.name;
    EXPECT_EQ(st.tail_flushed, c.after.tail_flushed) << c.name;
  }
}

TEST(FmvDrain, ComesBackAndFinishes) {
  Script s{{0}, {0, 1, 0, 3}, {0, 3}};
  FmvDecoderDrain st{};
  FmvDecoderDrainOps ops{Script::f, Script::r, Script::t};
  EXPECT_EQ(fmv_decoder_drain(&st, &ops, &s), 0);
  EXPECT_EQ(fmv_decoder_drain(&st, &ops, &s), 1);
  EXPECT_EQ(s.fi, 1u);  // the flush is sent once
  EXPECT_EQ(st.tail_flushed, 1);
}

// ---- Opening ----

TEST(FmvPlayerOpen, Refusals) {
  const std::string scratch = testing::TempDir() + "fmv-refusals-" + std::to_string(getpid());
  mkdir(scratch.c_str(), 0700);
  ASSERT_EQ(mkfifo((scratch + "/fifo.sfd").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", (scratch + "/zero.sfd").c_str()), 0);
  struct Case {
    std::string path;
    const char* want;
  } cases[] = {
      {"movies/movie.sfd", "cannot open SFD: the movie path is not absolute"},
      {movie("does-not-exist"), "cannot open SFD: "},
      {movie("mpeg2"), "unsupported movie streams: mpeg / mpeg2video / adpcm_adx (need mpeg / mpeg1video / adpcm_adx)"},
      {movie("mp2"), "unsupported movie streams: mpeg / mpeg1video / mp2 (need mpeg / mpeg1video / adpcm_adx)"},
      // Read as MP2, the ADX packets give the stream no parameters: no usable audio stream.
      {movie("nosig"), "SFD requires one video and one audio stream"},
      // What is not a file is refused without blocking in the open (a FIFO has no writer).
      {scratch + "/fifo.sfd", "cannot open SFD: not a regular file"},
      {scratch + "/zero.sfd", "cannot open SFD: not a regular file"},
      {scratch, "cannot open SFD: Is a directory"},
  };
  for (const Case& c : cases) {
    char error[256] = "x";
    FmvPlayer* p = fmv_open(c.path.c_str(), nullptr, error, sizeof error);
    EXPECT_EQ(p, nullptr) << c.path;
    fmv_close(p);
    EXPECT_EQ(std::string(error).rfind(c.want, 0), 0u) << c.path << ": " << error;
  }
  unlink((scratch + "/fifo.sfd").c_str());
  unlink((scratch + "/zero.sfd").c_str());
  rmdir(scratch.c_str());
}

TEST(FmvPlayerOpen, GeneratedMovieOpensReady) {
  Collect c;
  VDFmvAudioSink sink = c.sink();
  char error[256] = "";
  PlayerHolder h{fmv_open(movie("movie").c_str(), &sink, error, sizeof error)};
  ASSERT_NE(h.p, nullptr) << error;
  EXPECT_EQ(fmv_width(h.p), 320);
  EXPECT_EQ(fmv_height(h.p), 240);
  EXPECT_EQ(fmv_sample_rate(h.p), 22050);
  EXPECT_EQ(fmv_state(h.p), kFmvReady);
  EXPECT_EQ(h.p->sfd.parser_in_use, 0u);  // the demuxer typed both streams itself
  EXPECT_EQ(h.p->sfd.parser, nullptr);
  EXPECT_NEAR(h.p->timeline.frame_duration, 1 / 30.0, 1e-9);
}

TEST(FmvPlayerOpen, NullPlayerAccessors) {
  EXPECT_EQ(fmv_state(nullptr), kFmvFailed);
  EXPECT_EQ(fmv_width(nullptr), 0);
  EXPECT_EQ(fmv_update(nullptr, 0), -1);
  EXPECT_EQ(fmv_copy_bgra(nullptr, nullptr, 0, 0), 0);
  EXPECT_EQ(fmv_audio_decode_error(nullptr), -22);
  fmv_close(nullptr);
}

// ---- Playing ----

namespace {

struct Played {
  int decoded = 0, displayed = 0, dropped = 0;
  uint32_t state = 0;
  std::vector<int> shown;  // frame numbers read back, one per new image
  Collect audio;
};

// Plays the movie to its end on a clock that advances `step` seconds per update.
void play_through(FmvPlayer* p, Collect* c, double step, std::vector<int>* shown) {
  fmv_play(p);
  double t = 0;
  for (int i = 0; i < 100000 && fmv_state(p) != kFmvFinished && fmv_state(p) != kFmvFailed; ++i, t += step) {
    int r = fmv_update(p, t);
    ASSERT_GE(r, 0);
    if (r == 1 && shown) shown->push_back(frame_number(p));
  }
  (void)c;
}

// Zero crossings upward per second of the left channel.
double tone_hz(const std::vector<float>& stereo, int rate) {
  int crossings = 0;
  size_t frames = stereo.size() / 2;
  for (size_t i = 1; i < frames; ++i)
    if (stereo[2 * (i - 1)] < 0 && stereo[2 * i] >= 0) ++crossings;
  return frames ? crossings * double(rate) / double(frames) : 0;
}

}  // namespace

TEST(FmvPlayerPlay, WholeMovieFrameByFrame) {
  Collect c;
  VDFmvAudioSink sink = c.sink();
  char error[256] = "";
  PlayerHolder h{fmv_open(movie("movie").c_str(), &sink, error, sizeof error)};
  ASSERT_NE(h.p, nullptr) << error;
  std::vector<int> shown;
  play_through(h.p, &c, 1 / 30.0, &shown);
  EXPECT_EQ(fmv_state(h.p), kFmvFinished);
  EXPECT_EQ(fmv_decoded_frames(h.p), 60u);
  EXPECT_EQ(h.p->frames_displayed, 60u);
  EXPECT_EQ(h.p->frames_dropped, 0u);
  // The generated movie's first frame is due at 1/30 s (the MPEG-1 encoder's one frame of
  // reordering delay): at 0 it is shown without leaving the queue, then shown again when due.
  ASSERT_EQ(shown.size(), 61u);
  EXPECT_EQ(shown[0], 0);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(shown[size_t(i) + 1], i) << "image " << i;
  // Two seconds of sound at 22050 Hz, a 440 Hz tone, handed over as stereo.
  EXPECT_EQ(c.rate, 22050);
  EXPECT_NEAR(double(fmv_decoded_audio_frames(h.p)), 2 * 22050.0, 1024);
  EXPECT_EQ(c.samples.size(), size_t(fmv_decoded_audio_frames(h.p)) * 2);
  EXPECT_NEAR(tone_hz(c.samples, 22050), 440.0, 5.0);
  float peak = 0;
  for (float v : c.samples) peak = std::max(peak, std::fabs(v));
  EXPECT_NEAR(peak, 0.5 / std::sqrt(2.0), 0.06);  // mono spread over both channels at -3 dB
}

// The clock a movie plays by in the game: the sound played so far. It follows a wall clock
// (60 updates a second) but never passes the sound handed to the sink, and stands still
// once the sound has all been played.
namespace {
struct AudioClockRun {
  uint32_t state = 0;
  double finished_at = -1;  // wall seconds
  uint32_t decoded = 0, displayed = 0;
};
AudioClockRun play_by_the_sound(const char* name, bool with_queued) {
  Collect c;
  VDFmvAudioSink sink = c.sink(with_queued);
  char error[256] = "";
  PlayerHolder h{fmv_open(movie(name).c_str(), &sink, error, sizeof error)};
  AudioClockRun run;
  if (!h.p) {
    ADD_FAILURE() << error;
    return run;
  }
  fmv_play(h.p);
  double wall = 0;
  for (; wall < 20 && fmv_state(h.p) == kFmvPlaying; wall += 1 / 60.0) {
    const double delivered = c.rate ? double(c.samples.size() / 2) / c.rate : 0;
    const double clock = with_queued ? std::min(wall, delivered) : wall;
    c.queued = delivered - clock;
    if (fmv_update(h.p, clock) < 0) break;
  }
  run.state = fmv_state(h.p);
  run.finished_at = run.state == kFmvFinished ? wall : -1;
  run.decoded = fmv_decoded_frames(h.p);
  run.displayed = h.p->frames_displayed;
  return run;
}
}  // namespace

// A movie whose timestamps jump 1000 s ahead halfway, or whose last frames are stamped after
// the end of its sound, finishes with its sound, every frame decoded and shown, by a clock
// driven by the sound or by a wall clock; the plain movie the same way for comparison.
TEST(FmvPlayerPlay, AMovieWhoseClockJumpsFinishesWithItsSound) {
  struct Case {
    const char* movie;
    bool sound_clock;
  } cases[] = {{"jump", true},    {"jump", false},  {"jumpend", true},
               {"jumpend", false}, {"movie", true}, {"movie", false}};
  for (const Case& c : cases) {
    const AudioClockRun run = play_by_the_sound(c.movie, c.sound_clock);
    const std::string what = std::string(c.movie) + (c.sound_clock ? " by the sound" : " by a wall clock");
    EXPECT_EQ(run.state, kFmvFinished) << what;
    EXPECT_GE(run.finished_at, 0) << what;
    EXPECT_LE(run.finished_at, 2.0 + 1.0) << what << ": a 2 s movie must finish within a second of its end";
    EXPECT_EQ(run.decoded, 60u) << what;
    EXPECT_EQ(run.displayed, 60u) << what;
  }
}

TEST(FmvPlayerPlay, StereoAudioKeepsBothChannels) {
  Collect c;
  VDFmvAudioSink sink = c.sink();
  char error[256] = "";
  PlayerHolder h{fmv_open(movie("stereo").c_str(), &sink, error, sizeof error)};
  ASSERT_NE(h.p, nullptr) << error;
  play_through(h.p, &c, 1 / 30.0, nullptr);
  EXPECT_EQ(fmv_state(h.p), kFmvFinished);
  EXPECT_EQ(fmv_decoded_frames(h.p), 30u);
  EXPECT_NEAR(double(fmv_decoded_audio_frames(h.p)), 22050.0, 1024);
  float diff = 0;
  for (size_t i = 0; i + 1 < c.samples.size(); i += 2) diff = std::max(diff, std::fabs(c.samples[i] - c.samples[i + 1]));
  EXPECT_LT(diff, 0.02);
  EXPECT_NEAR(tone_hz(c.samples, 22050), 440.0, 10.0);
}

TEST(FmvPlayerPlay, FirstFrameBeforePlayAndSeveralDueAtOnce) {
  Collect c;
  VDFmvAudioSink sink = c.sink();
  char error[256] = "";
  PlayerHolder h{fmv_open(movie("movie").c_str(), &sink, error, sizeof error)};
  ASSERT_NE(h.p, nullptr) << error;
  // READY: the first frame (due at 1/30 s) is decoded and shown, and stays queued.
  EXPECT_EQ(fmv_update(h.p, 0), 1);
  EXPECT_EQ(frame_number(h.p), 0);
  EXPECT_EQ(h.p->frames_displayed, 0u);
  EXPECT_EQ(fmv_state(h.p), kFmvReady);
  // Decoding stays 0.2 s ahead of the clock.
  EXPECT_LE(h.p->queue_count, 7);
  EXPECT_EQ(fmv_update(h.p, 0), 0);
  // The clock jumps to 0.3 s: frames 0..8 (due at 1/30 ... 9/30 s) are due, the newest is
  // shown, all count as displayed and all but the first as dropped.
  fmv_play(h.p);
  EXPECT_EQ(fmv_update(h.p, 0.3), 1);
  EXPECT_EQ(frame_number(h.p), 8);
  EXPECT_EQ(h.p->frames_displayed, 9u);
  EXPECT_EQ(h.p->frames_dropped, 8u);
}

TEST(FmvPlayerPlay, PausedAndStoppedClock) {
  Collect c;
  c.queued = 5.0;  // the sink holds plenty: only the video lead matters
  VDFmvAudioSink sink = c.sink(true);
  char error[256] = "";
  PlayerHolder h{fmv_open(movie("movie").c_str(), &sink, error, sizeof error)};
  ASSERT_NE(h.p, nullptr) << error;
  fmv_play(h.p);
  EXPECT_EQ(fmv_update(h.p, 0), 1);
  uint32_t decoded = fmv_decoded_frames(h.p);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(fmv_update(h.p, 0), 0);
  EXPECT_EQ(fmv_decoded_frames(h.p), decoded);
  fmv_pause(h.p, 1);
  EXPECT_EQ(fmv_state(h.p), kFmvPaused);
  EXPECT_EQ(fmv_update(h.p, 1.0), 0);
  EXPECT_EQ(h.p->frames_displayed, 0u);
  fmv_pause(h.p, 0);
  EXPECT_EQ(fmv_state(h.p), kFmvPlaying);
  // Finished only once the sink has nothing left queued.
  double t = 0;
  for (int i = 0; i < 400; ++i, t += 0.05) fmv_update(h.p, t);
  EXPECT_EQ(fmv_state(h.p), kFmvPlaying);
  c.queued = 0;
  fmv_update(h.p, t);
  EXPECT_EQ(fmv_state(h.p), kFmvFinished);
  fmv_play(h.p);
  fmv_pause(h.p, 1);
  EXPECT_EQ(fmv_state(h.p), kFmvFinished);
}

TEST(FmvPlayerPlay, ShortAudioLeadDecodesAhead) {
  Collect c;
  c.queued = 0;  // the sink never holds enough sound: video decodes up to the queue's 16 frames
  VDFmvAudioSink sink = c.sink(true);
  char error[256] = "";
  PlayerHolder h{fmv_open(movie("movie").c_str(), &sink, error, sizeof error)};
  ASSERT_NE(h.p, nullptr) << error;
  EXPECT_EQ(fmv_update(h.p, 0), 1);
  EXPECT_EQ(h.p->queue_count, kFmvQueueFrames);
}

// A sink played at the movie clock: it holds what it was given less what the clock has
// played. The generated movie stores its sound well behind the video shown with it, so a
// lead that waited for room in the 16-frame queue would run dry.
struct PlayedSink {
  double delivered_s = 0, clock_s = 0;
  static int queue(uint64_t user, const float*, size_t count, int rate) {
    reinterpret_cast<PlayedSink*>(user)->delivered_s += double(count) / rate;
    return 1;
  }
  static double queued_seconds(uint64_t user) {
    auto* s = reinterpret_cast<PlayedSink*>(user);
    return s->delivered_s > s->clock_s ? s->delivered_s - s->clock_s : 0;
  }
};

TEST(FmvPlayerPlay, TheAudioLeadDoesNotWaitForRoomInTheFrameQueue) {
  PlayedSink s;
  VDFmvAudioSink sink{reinterpret_cast<uint64_t>(&s), PlayedSink::queue, PlayedSink::queued_seconds};
  char error[256] = "";
  PlayerHolder h{fmv_open(movie("movie").c_str(), &sink, error, sizeof error)};
  ASSERT_NE(h.p, nullptr) << error;
  ASSERT_GE(fmv_update(h.p, 0), 0);
  EXPECT_EQ(h.p->queue_count, kFmvQueueFrames);
  EXPECT_GE(s.delivered_s, 0.75) << "the sound to start with is short";
  EXPECT_GT(h.p->pending_count, 0) << "this movie's sound lies behind video the queue has no room for";
  fmv_play(h.p);
  double least_lead = 1e9;
  for (int step = 1; step < 1000 && fmv_state(h.p) == kFmvPlaying; ++step) {
    s.clock_s = step / 100.0;
    ASSERT_GE(fmv_update(h.p, s.clock_s), 0);
    // Until the whole file is read the lead stays near 0.75 s, less one stored block of sound.
    if (!h.p->end_of_file) least_lead = std::min(least_lead, s.delivered_s - s.clock_s);
  }
  EXPECT_EQ(fmv_state(h.p), kFmvFinished);
  EXPECT_EQ(fmv_audio_complete(h.p), 1);
  EXPECT_GE(least_lead, 0.5) << "the sound ran short of the clock before the file was read";
  EXPECT_EQ(h.p->frames_decoded, 60u);
  EXPECT_EQ(h.p->frames_displayed, 60u);
  EXPECT_EQ(h.p->pending_count, 0);
  EXPECT_NEAR(s.delivered_s, 2.0, 0.01);
}

TEST(FmvPlayerPlay, RefusingSinkFails) {
  Collect c;
  c.refuse = true;
  VDFmvAudioSink sink = c.sink();
  char error[256] = "";
  PlayerHolder h{fmv_open(movie("movie").c_str(), &sink, error, sizeof error)};
  ASSERT_NE(h.p, nullptr) << error;
  int r = 0;
  for (int i = 0; i < 100 && r >= 0; ++i) r = fmv_update(h.p, i / 30.0);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(fmv_state(h.p), kFmvFailed);
  EXPECT_EQ(h.p->failures, 1u);
  EXPECT_EQ(fmv_audio_decode_error(&h.p->audio), -12);
  EXPECT_EQ(fmv_update(h.p, 10), -1);
  EXPECT_EQ(h.p->failures, 1u);
}

// Without the demuxer's own typing the SFD preparation forces the codecs, finds the sequence
// header, holds the first audio and video packets and parses the video itself.
TEST(FmvPlayerPlay, ForcedCodecsUseTheHeldPacketsAndTheParser) {
  Collect c;
  VDFmvAudioSink sink = c.sink();
  char error[256] = "";
  auto untype = [](AVFormatContext* demuxer) {
    for (unsigned i = 0; i < demuxer->nb_streams; ++i) {
      demuxer->streams[i]->codecpar->codec_id = AV_CODEC_ID_NONE;
      demuxer->streams[i]->codecpar->width = 0;
      demuxer->streams[i]->codecpar->height = 0;
    }
  };
  PlayerHolder h{fmv_open_with(movie("movie").c_str(), &sink, error, sizeof error, untype)};
  ASSERT_NE(h.p, nullptr) << error;
  EXPECT_EQ(h.p->sfd.parser_in_use, 1u);
  EXPECT_NE(h.p->sfd.parser, nullptr);
  ASSERT_NE(h.p->sfd.held_video, nullptr);
  ASSERT_NE(h.p->sfd.held_audio, nullptr);
  EXPECT_EQ(fmv_width(h.p), 320);
  EXPECT_EQ(fmv_height(h.p), 240);
  std::vector<int> shown;
  play_through(h.p, &c, 1 / 30.0, &shown);
  EXPECT_EQ(fmv_state(h.p), kFmvFinished);
  EXPECT_EQ(h.p->sfd.held_video, nullptr);
  EXPECT_EQ(h.p->sfd.held_audio, nullptr);
  EXPECT_GE(fmv_decoded_frames(h.p), 55u);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), 59);
  EXPECT_GT(fmv_decoded_audio_frames(h.p), 30000u);
}

// ---- The copy into a padded image ----

TEST(FmvPlayerCopy, PitchAndSizeChecks) {
  char error[256] = "";
  PlayerHolder h{fmv_open(movie("movie").c_str(), nullptr, error, sizeof error)};
  ASSERT_NE(h.p, nullptr) << error;
  std::vector<uint8_t> image(512 * 256 * 4, 0xAB);
  EXPECT_EQ(fmv_copy_bgra(h.p, image.data(), image.size(), 2048), 0);  // no image yet
  ASSERT_EQ(fmv_update(h.p, 0), 1);
  struct Case {
    size_t size, pitch;
    int want;
  } cases[] = {{image.size(), 2048, 1}, {image.size(), 1279, 0}, {2048 * 239, 2048, 0}, {2048 * 240, 2048, 1},
               {262144, 2048, 0},       {1280 * 240, 1280, 1}};
  for (const Case& c : cases) EXPECT_EQ(fmv_copy_bgra(h.p, image.data(), c.size, c.pitch), c.want) << c.size << " " << c.pitch;
  std::fill(image.begin(), image.end(), 0xAB);
  ASSERT_EQ(fmv_copy_bgra(h.p, image.data(), image.size(), 2048), 1);
  EXPECT_EQ(vd::moviefixture::pattern_frame_number(image.data(), 320, 240, 2048), 0);
  EXPECT_EQ(memcmp(image.data() + 2048 * 17, h.p->image + 1280 * 17, 1280), 0);
  EXPECT_EQ(image[1280], 0xAB);             // right of the frame untouched
  EXPECT_EQ(image[2048 * 240 + 5], 0xAB);   // below it too
}

// ---- The movie probe ----

TEST(FmvProbe, FollowsFramesIntoTheImageAndTheUpload) {
  using vd::config::ConfigOverride;
  vd::config::config_override_set(ConfigOverride::VD_FMV_PROBE, "movie", 1);
  fmv_probe_begin("MOVIE/other.sfd");
  EXPECT_EQ(fmv_probe_active(), 0);  // case-sensitive
  fmv_probe_begin("data/movie.sfd");
  EXPECT_EQ(fmv_probe_active(), 1);
  char error[256] = "";
  PlayerHolder h{fmv_open(movie("movie").c_str(), nullptr, error, sizeof error)};
  ASSERT_NE(h.p, nullptr) << error;
  ASSERT_EQ(fmv_update(h.p, 0), 1);
  std::vector<uint8_t> image(512 * 256 * 4, 0);
  // An upload before the image was checked is no candidate.
  fmv_probe_upload(image.data(), image.size(), 512, 256, 2048);
  ASSERT_EQ(fmv_copy_bgra(h.p, image.data(), image.size(), 2048), 1);
  fmv_probe_padded(image.data(), image.size(), 2048);
  fmv_probe_upload(image.data(), image.size(), 512, 256, 2048);
  fmv_probe_upload(image.data(), image.size(), 512, 256, 2048);  // the same frame: one chain
  fmv_probe_upload(image.data(), image.size(), 320, 240, 1280);  // not the padded shape
  image[2048 * 3] ^= 0xFF;
  fmv_probe_upload(image.data(), image.size(), 512, 256, 2048);
  fmv_probe_padded(image.data(), image.size(), 2048);
  FmvProbeStats s{};
  fmv_probe_get_stats(&s);
  EXPECT_EQ(s.decoded, 1u);
  EXPECT_EQ(s.padded_checks, 2u);
  EXPECT_EQ(s.padded_mismatched_rows, 1u);
  EXPECT_EQ(s.upload_candidates, 3u);
  EXPECT_EQ(s.exact_uploads, 2u);
  EXPECT_EQ(s.upload_mismatched_rows, 1u);
  EXPECT_EQ(s.complete_chains, 1u);
  fmv_probe_end();
  EXPECT_EQ(fmv_probe_active(), 0);
  vd::config::config_override_unset(ConfigOverride::VD_FMV_PROBE);
}
