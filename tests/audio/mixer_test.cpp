// The mixer on host arrays: one voice's resampling, gains and end handling, the sum of
// voices with its clamp and counters, the device callback's buffer, the voice registry, the
// timed silent device on a fake guest clock, and the self-test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "audio_test_support.h"

namespace {

using namespace audiotest;
using vd::native::advance_buffer;
using vd::native::DSBuffer;
using vd::native::mix_frames;

// Runs the mixer on small arrays whose results can be worked out by hand, and compares samples,
// cursors and counters. A HostVoice goes straight to advance_buffer, which mixes one voice. A
// voice from registered_mono_voice sits in the registry, where mix_frames and audio_more find it
// and add it to the others. In the silent-device tests dsound_mixer_tick_silent moves the
// registered voices by the time passed on g_fake_now. The registry, the counters and the device
// state outlive a test, so the fixture resets them on both sides of it.
class Mixer : public ::testing::Test {
 protected:
  void SetUp() override { reset_sound(); }
  void TearDown() override { reset_sound(); }
};

// Left channel of each output frame.
std::vector<float> lefts(const std::vector<float>& out) {
  std::vector<float> l;
  for (size_t i = 0; i < out.size(); i += 2) l.push_back(out[i]);
  return l;
}

// A registered, playing, looping voice of mono 16-bit PCM at 22050 Hz whose samples are
// copied into guest memory.
DSBuffer* registered_mono_voice(uint32_t guest_object, const std::vector<int16_t>& samples) {
  DSBuffer* v = vd::native::dsound_mixer_alloc_voice();
  if (!v) return nullptr;
  const uint32_t bytes = uint32_t(samples.size() * 2);
  // The third field is the reference count: this voice is the block's only holder, so freeing the
  // voice gives the guest memory back.
  auto* block = new vd::native::DsPcmBlock{guest_malloc(bytes), bytes, 1};
  memcpy(g_guest_memory_base + block->guest, samples.data(), bytes);  // little-endian, as the guest
  v->guest_object = guest_object;
  v->format_tag = 1;
  v->channels = 1;
  v->bits = 16;
  v->block_align = 2;
  // With both rates at 22050, mixing at 22050 Hz moves the cursor exactly one source frame per
  // output frame, so no interpolation blurs the expected values.
  v->samples_per_sec = v->frequency = 22050;
  v->pcm = block;
  v->playing = v->looping = 1;
  return v;
}

TEST_F(Mixer, OneShotVoiceCarriesItsFramesThenStopsAtItsEnd) {
  // Samples are divided by 32768, so 8192 becomes 0.25 and 16384 becomes 0.5. The voice and the
  // output both run at 8 Hz, a step of one frame.
  HostVoice h(pcm16({8192, 16384, -8192, -16384}), 1, 16, 8);
  std::vector<float> out(12, 0.0f);
  advance_buffer(&h.v, 6, 8, out.data());
  EXPECT_EQ(lefts(out), (std::vector<float>{0.25f, 0.5f, -0.25f, -0.5f, 0.0f, 0.0f}));
  EXPECT_EQ(h.v.playing, 0u) << "stops at the fifth output frame";
  // The cursor rests at the end of the four frames; stopping does not rewind it to 0.
  EXPECT_EQ(h.v.cursor, 4.0);
  EXPECT_EQ(out[1], out[0]) << "mono data feeds both channels";
}

TEST_F(Mixer, LoopingVoiceWrapsAndInterpolatesTowardsItsFirstFrame) {
  HostVoice h(pcm16({8192, 16384, -8192, -16384}), 1, 16, 8);
  h.v.looping = 1;
  std::vector<float> out(12, 0.0f);
  advance_buffer(&h.v, 6, 8, out.data());
  EXPECT_EQ(lefts(out), (std::vector<float>{0.25f, 0.5f, -0.25f, -0.5f, 0.25f, 0.5f}));
  EXPECT_EQ(h.v.playing, 1u);
  // Output frames five and six replay source frames 0 and 1, so the cursor ends at 6 - 4 = 2.
  EXPECT_EQ(h.v.cursor, 2.0);
}

// Half speed: every second output frame lies between two source frames, so the partner of
// the last frame shows: the first frame for a looping voice, the last frame itself otherwise.
TEST_F(Mixer, TheLastFramesPartnerDependsOnLooping) {
  struct Case {
    uint32_t looping;
    float at_3_5;
  };
  // At 4 Hz on an 8 Hz output the step is 0.5, so output frame 7 reads position 3.5. Looping
  // blends -0.5 with the first frame's 0.25 to give -0.125; a one-shot blends -0.5 with itself.
  for (Case c : {Case{1, (-0.5f + 0.25f) / 2}, Case{0, -0.5f}}) {
    HostVoice h(pcm16({8192, 16384, -8192, -16384}), 1, 16, 4);
    h.v.looping = c.looping;
    std::vector<float> out(16, 0.0f);
    advance_buffer(&h.v, 8, 8, out.data());
    // Output frame 1 reads position 0.5, between two real frames, so looping makes no difference
    // here: 0.375 both times.
    EXPECT_FLOAT_EQ(out[2], (0.25f + 0.5f) / 2) << "looping " << c.looping;
    EXPECT_FLOAT_EQ(out[14], c.at_3_5) << "looping " << c.looping;
  }
}

TEST_F(Mixer, VolumeAndPanGains) {
  struct Case {
    int32_t volume, pan;
    float left, right;
  };
  // Volume and pan are in hundredths of a decibel, so a gain is 10^(value / 2000): -2000 gives
  // 0.1. A positive pan lowers the left side, a negative one the right, and the two gains
  // multiply: 0.1 * 0.1 = 0.01. The bottom value -10000 is true silence rather than 1e-5, while
  // -9999 still follows the formula.
  const Case cases[] = {
      {0, 0, 1.0f, 1.0f},        {-2000, 0, 0.1f, 0.1f},   {0, 2000, 0.1f, 1.0f}, {0, -2000, 1.0f, 0.1f},
      {-2000, 2000, 0.01f, 0.1f}, {-10000, 0, 0.0f, 0.0f}, {-9999, 0, 1.00115e-5f, 1.00115e-5f},
  };
  for (const Case& c : cases) {
    HostVoice h(pcm16({32767, 32767}), 1, 16, 100);
    h.v.volume = c.volume;
    h.v.pan = c.pan;
    h.v.looping = 1;
    std::vector<float> out(2, 0.0f);
    advance_buffer(&h.v, 1, 100, out.data());
    // The largest 16-bit sample is one step short of 1.0, so the expected gains are scaled by it.
    const float s = 32767.0f / 32768.0f;
    // The tolerance is ten times smaller than the gain at -9999, so this check still tells that
    // gain from silence.
    EXPECT_NEAR(out[0], c.left * s, 1e-6) << "volume " << c.volume << " pan " << c.pan;
    EXPECT_NEAR(out[1], c.right * s, 1e-6) << "volume " << c.volume << " pan " << c.pan;
    EXPECT_EQ(h.v.cursor, 1.0) << "a muted voice still moves";
  }
}

TEST_F(Mixer, SampleFormats) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint16_t channels, bits;
    float left, right;
  };
  // 8-bit samples are unsigned around 128: 0xFF gives 127 / 128 = 0.9921875 and 0x40 gives -64 /
  // 128 = -0.5. 16-bit samples are signed with the low byte first: 0x00, 0xC0 is -16384, or -0.5.
  // Stereo frames hold the left sample first.
  const Case cases[] = {
      {{0x80}, 1, 8, 0.0f, 0.0f},
      {{0xFF}, 1, 8, 0.9921875f, 0.9921875f},
      {{0x00}, 1, 8, -1.0f, -1.0f},
      {{0x00, 0x80}, 1, 16, -1.0f, -1.0f},
      {{0xFF, 0x7F}, 1, 16, 32767.0f / 32768, 32767.0f / 32768},
      {{0x00, 0xC0, 0x00, 0x40}, 2, 16, -0.5f, 0.5f},
      {{0x40, 0xC0}, 2, 8, -0.5f, 0.5f},
  };
  for (const Case& c : cases) {
    HostVoice h(c.bytes, c.channels, c.bits, 10);
    std::vector<float> out(2, 0.0f);
    advance_buffer(&h.v, 1, 10, out.data());
    EXPECT_FLOAT_EQ(out[0], c.left) << c.bits << "-bit, " << c.channels << " channel(s)";
    EXPECT_FLOAT_EQ(out[1], c.right) << c.bits << "-bit, " << c.channels << " channel(s)";
  }
}

TEST_F(Mixer, VoicesTheMixerSkips) {
  struct Case {
    const char* what;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*change)(DSBuffer&);
  };
  const Case cases[] = {
      {"stopped", [](DSBuffer& v) { v.playing = 0; }},
      {"primary", [](DSBuffer& v) { v.primary = 1; }},
      {"without PCM", [](DSBuffer& v) { v.pcm = nullptr; }},
      {"block align 0", [](DSBuffer& v) { v.block_align = 0; }},
  };
  for (const Case& c : cases) {
    HostVoice h(pcm16({16384, 16384}), 1, 16, 10);
    c.change(h.v);
    std::vector<float> out(4, 0.0f);
    advance_buffer(&h.v, 2, 10, out.data());
    EXPECT_EQ(out, std::vector<float>(4, 0.0f)) << c.what;
    // A skipped voice keeps its cursor, unlike a muted one, which goes on moving.
    EXPECT_EQ(h.v.cursor, 0.0) << c.what;
  }
}

TEST_F(Mixer, ShortPcmStopsTheVoiceAndFractionsOfAFrameMoveNothing) {
  // The data holds no whole frame, so there is nothing to play or loop over and the voice is
  // stopped.
  HostVoice shorter(pcm16({1000}), 2, 16, 10);  // 2 bytes, block align 4
  // With a null output the voice is advanced without writing samples.
  advance_buffer(&shorter.v, 4, 10, nullptr);
  EXPECT_EQ(shorter.v.playing, 0u);
  HostVoice h(pcm16({1000, 2000}), 1, 16, 10);
  advance_buffer(&h.v, 0.9, 10, nullptr);
  EXPECT_EQ(h.v.cursor, 0.0);
  // The 0.9 cut off by the call before is not saved up: carried over, 0.9 + 1.9 would have moved
  // two frames instead of one.
  advance_buffer(&h.v, 1.9, 10, nullptr);
  EXPECT_EQ(h.v.cursor, 1.0) << "n is truncated to whole frames";
}

TEST_F(Mixer, FrequencyZeroPlaysAtTheFormatRateAndOtherFrequenciesResample) {
  HostVoice h(pcm16({0, 0, 0, 0, 0, 0, 0, 0}), 1, 16, 8);
  h.v.looping = 1;
  h.v.frequency = 0;
  advance_buffer(&h.v, 2, 4, nullptr);
  EXPECT_EQ(h.v.cursor, 4.0) << "8 Hz PCM on a 4 Hz output: two source frames per output frame";
  // The step is now 2 / 4 = 0.5, so two output frames move the cursor from 4 to 5.
  h.v.frequency = 2;
  advance_buffer(&h.v, 2, 4, nullptr);
  EXPECT_EQ(h.v.cursor, 5.0);
  h.v.frequency = 40;  // step 10 wraps more than once per output frame
  advance_buffer(&h.v, 1, 4, nullptr);
  EXPECT_EQ(h.v.cursor, 15.0) << "the cursor is stored past the end and wrapped at the next frame";
  advance_buffer(&h.v, 1, 4, nullptr);
  // 15 wraps to 7 in the eight-frame buffer, and the step of 10 then leaves 17, once more past the
  // end until the next frame is mixed.
  EXPECT_EQ(h.v.cursor, std::fmod(15.0, 8.0) + 10);
}

TEST_F(Mixer, TwoFullScaleVoicesClipToOneAndSetThePeak) {
  for (int i = 0; i < 2; ++i) {
    ASSERT_NE(registered_mono_voice(0x100 + i, {32767, 32767}), nullptr);
  }
  // Each voice contributes 32767 / 32768, so the plain sum is just under 2 and has to be clamped
  // to 1.
  std::vector<float> out(8, 0.5f);
  mix_frames(out.data(), 4, 22050);
  EXPECT_EQ(out, std::vector<float>(8, 1.0f));
  vd::native::DsoundMixerStats s{};
  vd::native::dsound_mixer_stats(&s);
  // The peak is taken after the clamp; before it, the value would be almost 2.
  EXPECT_EQ(s.peak, 1.0f);
  // The counter is in samples, not frames: four frames of two channels.
  EXPECT_EQ(s.nonzero, 8u);
  // Four steps through a two-frame loop end on 2.0, not 0, because the wrap waits for the next
  // frame. The three frames mixed below then take the cursor through 1 and 2 to 1.
  EXPECT_EQ(vd::native::dsound_mixer_voice_of(0x100)->cursor, 2.0);
  mix_frames(nullptr, 3, 22050);
  EXPECT_EQ(vd::native::dsound_mixer_voice_of(0x100)->cursor, 1.0) << "no output: the cursors still move and wrap";
}

TEST_F(Mixer, SilenceCountsNoNonzeroSamples) {
  // No voice is registered, so what is left in the buffer comes from the mixer's clearing alone.
  std::vector<float> out(8, 0.25f);
  mix_frames(out.data(), 4, 22050);
  EXPECT_EQ(out, std::vector<float>(8, 0.0f)) << "the output is cleared first";
  vd::native::DsoundMixerStats s{};
  vd::native::dsound_mixer_stats(&s);
  EXPECT_EQ(s.nonzero, 0u);
  EXPECT_EQ(s.peak, 0.0f);
}

TEST_F(Mixer, TheCallbackFillsEveryByteItIsGiven) {
  // A single looping sample makes a constant 0.5, so each mixed frame has the same expected value
  // whatever the cursor is.
  ASSERT_NE(registered_mono_voice(0x200, {16384}), nullptr);
  struct Case {
    int len;
    int mixed_frames;
  };
  // A frame is two floats, 8 bytes. 7 bytes hold no frame, and 44 bytes hold five frames plus a
  // 4-byte rest.
  for (Case c : {Case{7, 0}, Case{8, 1}, Case{8 * 5 + 4, 5}, Case{8 * 300, 300}}) {
    std::vector<uint8_t> stream(size_t(c.len), 0xAB);
    vd::native::audio_more(nullptr, stream.data(), c.len);
    for (int f = 0; f < c.mixed_frames * 2; ++f) {
      float x;
      // Copied out because the stream is a byte array and reading it through a float pointer would
      // break the aliasing rules.
      memcpy(&x, stream.data() + 4 * f, 4);
      ASSERT_EQ(x, 0.5f) << "len " << c.len << " sample " << f;
    }
    // The rest that is too short for a frame must be zeroed, or the 0xAB filling would reach the
    // device as noise.
    for (int b = c.mixed_frames * 8; b < c.len; ++b) ASSERT_EQ(stream[size_t(b)], 0) << "len " << c.len;
  }
  vd::native::DsoundMixerStats s{};
  vd::native::dsound_mixer_stats(&s);
  EXPECT_EQ(s.callbacks, 3u) << "a request under one frame mixes nothing";
  // 1 + 5 + 300 frames; the 7-byte request adds none.
  EXPECT_EQ(s.frames, 306u);
}

TEST_F(Mixer, RegistryReusesFreedRecordsAndGrowsByDoubling) {
  DSBuffer* a = vd::native::dsound_mixer_alloc_voice();
  // Voices are looked up by guest object, so each needs its own number before
  // dsound_mixer_voice_of can find it.
  a->guest_object = 0x10;
  DSBuffer* b = vd::native::dsound_mixer_alloc_voice();
  b->guest_object = 0x20;
  int count = 0, capacity = 0;
  vd::native::dsound_mixer_registry_size(&count, &capacity);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(capacity, 64);
  vd::native::dsound_mixer_free_voice(a);
  EXPECT_EQ(vd::native::dsound_mixer_voice_of(0x10), nullptr);
  DSBuffer* c = vd::native::dsound_mixer_alloc_voice();
  EXPECT_EQ(c->guest_object, 0u) << "handed out zeroed";
  EXPECT_EQ(c->refs, 1u);
  vd::native::dsound_mixer_registry_size(&count, &capacity);
  EXPECT_EQ(count, 2) << "the freed record was reused";
  // Two records are in use, so 63 more make 65, one more than the first table of 64 can hold.
  for (int i = 0; i < 63; ++i) vd::native::dsound_mixer_alloc_voice();
  vd::native::dsound_mixer_registry_size(&count, &capacity);
  EXPECT_EQ(count, 65);
  EXPECT_EQ(capacity, 128);
  // Looked up again instead of read through b: growing moves the records, so pointers handed out
  // earlier must not be used after it.
  EXPECT_EQ(vd::native::dsound_mixer_voice_of(0x20)->guest_object, 0x20u) << "records survive the move";
  int live = 0, playing = 0;
  vd::native::dsound_mixer_voice_counts(&live, &playing);
  EXPECT_EQ(live, 65);
  EXPECT_EQ(playing, 0);
}

TEST_F(Mixer, SharedPcmGoesBackToTheGuestHeapWithItsLastVoice) {
  uint32_t bytes = guest_malloc(64);
  // The count is set to 2 by hand because two voices are about to share the block.
  auto* block = new vd::native::DsPcmBlock{bytes, 64, 2};
  DSBuffer* a = vd::native::dsound_mixer_alloc_voice();
  a->pcm = block;
  DSBuffer* b = vd::native::dsound_mixer_alloc_voice();
  b->pcm = block;
  vd::native::dsound_mixer_free_voice(a);
  EXPECT_EQ(block->refs, 1u);
  // The guest address is kept in its own variable, so it can still be asked about once the block
  // has lost its last voice.
  EXPECT_EQ(guest_heap_addr_is_live(bytes), 1);
  vd::native::dsound_mixer_free_voice(b);
  EXPECT_EQ(guest_heap_addr_is_live(bytes), 0);
  // The freed record stays in the registry's table, marked as not in use, so its fields can still
  // be read here.
  EXPECT_EQ(b->pcm, nullptr);
  EXPECT_EQ(b->in_use, 0);
}

// The timed silent device, opened by a --no-window run.
class MixerSilent : public Mixer {
 protected:
  void SetUp() override {
    Mixer::SetUp();
    // Hiding the windows and clearing the driver variable must come before the open, because the
    // device is tried only once per run and that try decides on the silent device.
    win32_sdl_hide_windows(1);
    unsetenv("SDL_AUDIODRIVER");
    LogCapture log;
    vd::native::dsound_mixer_open_device();
    EXPECT_TRUE(log.has("using the timed SILENT device. Play cursors still advance at 22050 Hz")) << log.text();
    // One second of silence at 22050 Hz: the half-second test moves 11025 frames and so never
    // reaches the wrap.
    voice = registered_mono_voice(0x300, std::vector<int16_t>(22050, 0));
    ASSERT_NE(voice, nullptr);
    block = voice->pcm;
  }
  DSBuffer* voice = nullptr;
  vd::native::DsPcmBlock* block = nullptr;
};

TEST_F(MixerSilent, HalfASecondOfGuestTimeIsHalfTheRateInFrames) {
  // The same half second is covered once in a single jump and once through 1000 small steps of
  // about 11 frames each. Both must give the same total, so rounding may not pile up from step to
  // step.
  for (int between : {0, 1000}) {
    voice->cursor = 0;
    // This tick uses up the guest time left from before, so the measurement starts at t0.
    vd::native::dsound_mixer_tick_silent();
    const double start = voice->cursor;
    const double t0 = g_fake_now;
    for (int q = 1; q <= between; ++q) {
      g_fake_now = t0 + 0.5 * q / (between + 1);
      vd::native::dsound_mixer_tick_silent();
    }
    g_fake_now = t0 + 0.5;
    vd::native::dsound_mixer_tick_silent();
    EXPECT_EQ(voice->cursor - start, 11025.0) << between << " queries between";
  }
}

// Queries closer together than one frame still add up: the part of a frame a query falls
// short of carries over to the next.
TEST_F(MixerSilent, FractionsOfAFrameCarryOver) {
  // Steps of 2^-16 s (about a third of a frame) are exact in binary.
  const double t0 = g_fake_now;
  for (int q = 1; q <= 300; ++q) {
    g_fake_now = t0 + q / 65536.0;
    vd::native::dsound_mixer_tick_silent();
  }
  // 300 * 22050 / 65536 is about 100.9, so 100 whole frames have passed and the rest is still
  // waiting.
  EXPECT_EQ(voice->cursor, std::floor(300 * 22050 / 65536.0));
  vd::native::DsoundMixerStats s{};
  vd::native::dsound_mixer_stats(&s);
  EXPECT_EQ(s.silent, 1u);
  // Each step is worth about 0.34 frame, so a tick moves one frame or none, and 200 of the 300
  // ticks count as no advance.
  EXPECT_EQ(s.silent_advances, 100u) << "only the queries on which a whole frame passed advanced anything";
  g_fake_now = t0;  // a clock reading behind the last advance moves nothing
  vd::native::dsound_mixer_tick_silent();
  EXPECT_EQ(voice->cursor, 100.0);
}

TEST_F(MixerSilent, TheMovieClockRunsOnTheSilentDevice) {
  ASSERT_TRUE(vd::audio::movie_audio_open(44100));
  vd::audio::movie_audio_play();
  g_fake_now += 0.25;
  vd::native::dsound_mixer_tick_silent();
  // A quarter second is 5512.5 frames at 22050 Hz and only whole frames are mixed, so the clock
  // may lag by up to one frame. Nothing was queued: the clock follows the output, not the movie's
  // data.
  EXPECT_NEAR(vd::audio::movie_audio_played_seconds(), 0.25, 1.0 / 22050);
  vd::audio::movie_audio_close();
}

TEST_F(MixerSilent, TheRateStaysOnceTheDeviceWasTried) {
  LogCapture log;
  vd::native::dsound_mixer_set_rate(44100);
  vd::native::dsound_mixer_set_rate(11025);
  EXPECT_EQ(vd::native::dsound_mixer_rate(), 22050);
  // Both calls are refused, but the notice is written once.
  EXPECT_EQ(log.count("mixing stays at 22050 Hz"), 1) << log.text();
  LogCapture again;
  vd::native::dsound_mixer_open_device();
  EXPECT_EQ(again.text(), "") << "one attempt per run";
}

TEST_F(Mixer, RateIsSetBeforeTheDeviceIsTried) {
  vd::native::dsound_mixer_set_rate(44100);
  EXPECT_EQ(vd::native::dsound_mixer_rate(), 44100);
  // The tick does not open the device by itself, which the attempted counter below confirms.
  vd::native::dsound_mixer_tick_silent();  // nothing before the device is tried
  vd::native::DsoundMixerStats s{};
  vd::native::dsound_mixer_stats(&s);
  EXPECT_EQ(s.attempted, 0u);
  EXPECT_EQ(s.silent_advances, 0u);
}

TEST_F(Mixer, SelftestPasses) {
  LogCapture log;
  EXPECT_EQ(vd::native::dsound_mixer_selftest(), 0) << log.text();
  EXPECT_TRUE(log.has("DSOUND mixer selftest: PASSED -- shared PCM voices have independent cursors")) << log.text();
  // Starting from -1 shows that the call really wrote the zeros expected below.
  int count = -1, capacity = -1;
  vd::native::dsound_mixer_registry_size(&count, &capacity);
  EXPECT_EQ(count, 0);
  // The self-test gives up its table as well as its voices; merely freeing voices would leave the
  // records counted.
  EXPECT_EQ(capacity, 0);
}

TEST_F(Mixer, SelftestCountsALiveRegistryAsAFailureAndLeavesItAlone) {
  DSBuffer* v = vd::native::dsound_mixer_alloc_voice();
  v->guest_object = 0x400;
  LogCapture log;
  // The self-test needs the registry to itself, so with a live voice it reports one failure
  // instead of clearing voices that are in use.
  EXPECT_EQ(vd::native::dsound_mixer_selftest(), 1);
  EXPECT_TRUE(log.has("DSOUND mixer selftest: FAILED --")) << log.text();
  EXPECT_NE(vd::native::dsound_mixer_voice_of(0x400), nullptr);
}

}  // namespace
