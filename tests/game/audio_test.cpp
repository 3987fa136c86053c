// The IMA ADPCM decoders answered natively: single steps at the clamps and the table ends, the
// nibble order of both decoders, counts 3 and 0, and verify mode, each against the
// look-alike Vordo.exe's own decoders (their unregistered copies); the channel poll's
// channel states over live DirectSound buffers, against the look-alike's poll and in verify
// mode.
#include "game/audio_adpcm.h"
#include "game/audio_channel_poll.h"

#include <gtest/gtest.h>

#include <random>

#include "audio/dsound.h"
#include "audio/mixer.h"
#include "tests/audio/audio_test_support.h"
#include "tests/game/replacement_test_support.h"

using namespace replacementtest;
using namespace vd::native;

namespace {

struct GameAudio : ::testing::Test {
  X86pCpu cpu{};
  fixture::LogCapture log;
  // Guest addresses of the sample output, the packed input, and the two-word predictor and index
  // arrays.
  uint32_t out = 0, in = 0, pred = 0, index = 0;

  void SetUp() override {
    engine_once();
    memset(g_guest_memory_base + k32test::kScratchBase, 0, k32test::kScratchSize);
    set_flag("audio.adpcm_verify", false);
    set_flag("audio.channel_poll", true);
    set_flag("audio.channel_poll_verify", false);
    audio_adpcm_reset_for_tests();
    audio_channel_poll_reset_for_tests();
    // The output has 0x2000 bytes before the input starts; the largest decode here, 1024 stereo
    // frames, fills 4096 of them.
    out = k32test::kScratchBase + 0x20000, in = out + 0x2000, pred = out + 0x3000, index = out + 0x3010;
  }
  struct Run {
    uint32_t eax;
    std::vector<uint8_t> output;
    int32_t p[2], x[2];
  };
  // Runs one decoder at `target` from a known state and collects everything it can change.
  // `out_bytes` may exceed what is decoded, so that the untouched tail is captured too, but must
  // stay within the 0x2000 bytes filled here.
  Run decode(uint32_t target, uint32_t count, int32_t p0, int32_t p1, int32_t x0, int32_t x1, uint32_t out_bytes) {
    // The fill makes bytes the decoder did not write recognisable and equal between runs.
    memset(g_guest_memory_base + out, 0xA5, 0x2000);
    // Both channels' words are written even for mono, which is compared on the first pair alone.
    put32(pred, uint32_t(p0)), put32(pred + 4, uint32_t(p1)), put32(index, uint32_t(x0)), put32(index + 4, uint32_t(x1));
    x86p_cpu_reset(&cpu);
    cpu.esp = k32test::kStackBase + k32test::kStackSize - 2048;
    call(&cpu, inputfixture::at(target), {out, in, count, pred, index});
    Run r{cpu.eax, std::vector<uint8_t>(g_guest_memory_base + out, g_guest_memory_base + out + out_bytes), {}, {}};
    for (int c = 0; c < 2; ++c) r.p[c] = int32_t(get32(pred + 4 * c)), r.x[c] = int32_t(get32(index + 4 * c));
    return r;
  }
};

TEST_F(GameAudio, OneStepFollowsThePublishedAlgorithmAtItsEdges) {
  // The step is looked up by the index before it moves. At index 10 it is 19, so nibble 3 adds 2 +
  // 9 + 4 = 15 to 50, giving 65, and the index drops to 9. At index 88, nibble 4 adds 4095 + 32767
  // = 36862, which clamps to 32767.
  struct Row {
    const char* what;
    uint32_t nibble;
    int32_t predictor, index, want_sample, want_index;
  } rows[] = {
      {"nibble 8 at index 0", 8, 100, 0, 100, 0},       // step 7: diff 7 >> 3 = 0, index -1 clamps to 0
      {"nibble 7 at index 0", 7, 0, 0, 11, 8},          // 0 + 7 + 3 + 1, index + 8
      {"a large diff past 32767", 7, 32760, 88, 32767, 88},
      {"a large diff past -32768", 15, -32760, 88, -32768, 88},
      {"index 88 stays, the sum clamps", 4, 0, 88, 32767, 88},
      {"index 10, nibble 3", 3, 50, 10, 50 + 19 / 8 + 19 / 2 + 19 / 4, 9},
      {"index 1 falls to 0", 1, 0, 1, 1 + 2, 0},
  };
  for (const Row& row : rows) {
    int32_t p = row.predictor, x = row.index;
    EXPECT_EQ(ima_adpcm_step(row.nibble, &p, &x), row.want_sample) << row.what;
    // The step returns the sample and also stores it as the next predictor, so the clamped value,
    // not the raw sum, carries on.
    EXPECT_EQ(p, row.want_sample) << row.what;
    EXPECT_EQ(x, row.want_index) << row.what;
  }
  EXPECT_EQ(kStep[0], 7);
  EXPECT_EQ(kStep[88], 32767);
}

TEST_F(GameAudio, TheDecodersAreTheGameBodysForEveryCount) {
  // A fixed seed keeps the input the same on each run of the test.
  std::mt19937 rng(31);
  for (uint32_t i = 0; i < 0x800; ++i) g_guest_memory_base[in + i] = uint8_t(rng());
  struct Row {
    bool stereo;
    int32_t count, p0, p1, x0, x1;
  } rows[] = {{false, 3, 0, 0, 0, 0},       {false, 1024, 1000, 0, 40, 0},  {false, 0, 5, 0, 7, 0},
              {false, -4, 5, 0, 7, 0},      {true, 0, 11, -11, 3, 4},        {true, 1024, -2000, 2000, 60, 20},
              {true, 7, 32767, -32768, 88, 0}, {false, 777, -32768, 0, 88, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << (row.stereo ? "stereo " : "mono ") << row.count);
    // Counts of zero or below decode nothing. A mono sample takes 2 bytes and a stereo frame 4;
    // the 8 extra bytes are a tail that must keep its fill. Seven stereo frames therefore compare
    // 28 + 8 = 36 bytes.
    const uint32_t n = row.count > 0 ? uint32_t(row.count) : 0, bytes = (row.stereo ? 4 : 2) * n + 8;
    const uint32_t routine = row.stereo ? inputfixture::kAdpcmStereoRoutine : inputfixture::kAdpcmMonoRoutine;
    const uint32_t copy = row.stereo ? inputfixture::kAdpcmStereoCopy : inputfixture::kAdpcmMonoCopy;
    const Run guest = decode(copy, uint32_t(row.count), row.p0, row.p1, row.x0, row.x1, bytes);
    const Run live = decode(routine, uint32_t(row.count), row.p0, row.p1, row.x0, row.x1, bytes);
    EXPECT_EQ(live.output, guest.output);
    EXPECT_EQ(live.eax, guest.eax);
    EXPECT_EQ(live.p[0], guest.p[0]);
    EXPECT_EQ(live.x[0], guest.x[0]);
    if (row.stereo) {
      EXPECT_EQ(live.p[1], guest.p[1]);
      EXPECT_EQ(live.x[1], guest.x[1]);
      // The two decoders leave different values in EAX: stereo the address just past its output,
      // mono the count as passed, so -4 comes back as 0xFFFFFFFC.
      EXPECT_EQ(live.eax, out + 4 * n);
    } else {
      EXPECT_EQ(live.eax, uint32_t(row.count));
    }
    if (n == 0) {
      EXPECT_EQ(live.p[0], row.p0) << "the state is written back unchanged";
    }
    // This is the first byte after the samples. The remaining tail bytes are checked through the
    // comparison of the whole output.
    EXPECT_EQ(live.output[2 * (row.stereo ? 2 : 1) * n], 0xA5) << "nothing past the last sample";
  }
}

TEST_F(GameAudio, MonoCountThreeLeavesTheHighNibbleOfByteOneUnused) {
  // The third sample takes the low nibble of byte one, 3 in both runs. Just the high nibble
  // changes, from F to 0, and it would belong to a fourth sample.
  g_guest_memory_base[in] = 0x21, g_guest_memory_base[in + 1] = 0xF3;
  const Run a = decode(inputfixture::kAdpcmMonoRoutine, 3, 0, 0, 0, 0, 8);
  g_guest_memory_base[in + 1] = 0x03;
  const Run b = decode(inputfixture::kAdpcmMonoRoutine, 3, 0, 0, 0, 0, 8);
  EXPECT_EQ(a.output, b.output);
  EXPECT_EQ(a.p[0], b.p[0]);
}

TEST_F(GameAudio, VerifyModeRedecodesWithTheGameBody) {
  set_flag("audio.adpcm_verify", true);
  audio_adpcm_reset_for_tests();
  std::mt19937 rng(32);
  for (uint32_t i = 0; i < 0x800; ++i) g_guest_memory_base[in + i] = uint8_t(rng());
  const Run mono = decode(inputfixture::kAdpcmMonoRoutine, 500, 100, 0, 10, 0, 1000);
  const Run stereo = decode(inputfixture::kAdpcmStereoRoutine, 500, 100, -100, 10, 20, 2000);
  const Run mono_guest = decode(inputfixture::kAdpcmMonoCopy, 500, 100, 0, 10, 0, 1000);
  // The verify pass must start from the saved predictor and index; decoding on from the already
  // advanced state would give samples that differ from a single guest run.
  EXPECT_EQ(mono.output, mono_guest.output) << "decoded once";
  EXPECT_EQ(stereo.eax, out + 2000);
  EXPECT_FALSE(log.has("disagrees"));
}

// The channel table over live DirectSound buffers: each row is a channel before the poll and
// what the poll must leave.
enum class Buffer { kNone, kPlaying, kStopped };
// In these rows state 2 is a channel awaiting completion, 1 a finished one and 0 a free one.
// `want_object_kept` concerns the pointer at +12, `want_slot_freed` the channel's voice slot, and
// `want_released` whether the buffer's mixer voice is gone.
struct ChannelRow {
  const char* what;
  uint8_t state, flags;
  Buffer buffer;
  uint8_t want_state;
  bool want_object_kept, want_slot_freed, want_released;
};
// Rows in state 2 whose buffer is not playing change; bit 0 of the flags then decides between
// freeing the channel (state 0) and marking it finished (state 1). Without a buffer, "object kept"
// means that the null pointer stays null and there is nothing to release.
const ChannelRow kChannelRows[] = {
    {"playing, release flag", 2, 1, Buffer::kPlaying, 2, true, false, false},
    {"finished, release flag", 2, 1, Buffer::kStopped, 0, false, true, true},
    {"finished, other flags with bit 0", 2, 3, Buffer::kStopped, 0, false, true, true},
    {"finished, no release flag", 2, 0, Buffer::kStopped, 1, true, false, false},
    {"finished, flag bit 1 only", 2, 2, Buffer::kStopped, 1, true, false, false},
    {"no buffer, release flag", 2, 1, Buffer::kNone, 0, true, true, false},
    {"no buffer, no release flag", 2, 0, Buffer::kNone, 1, true, false, false},
    {"already finished", 1, 1, Buffer::kStopped, 1, true, false, false},
    {"free", 0, 1, Buffer::kStopped, 0, true, false, false},
    {"playing, no release flag", 2, 0, Buffer::kPlaying, 2, true, false, false},
};
// Channels take the rows in turn, so a row is exercised only while the table has no more rows than
// there are channels.
constexpr int kRows = int(sizeof kChannelRows / sizeof kChannelRows[0]);

struct GameAudioPoll : GameAudio {
  audiotest::DSoundCalls ds;
  uint32_t device = 0;
  // The buffers are remembered here because the poll may clear the pointer in the channel, and the
  // tests still need to ask the mixer about them.
  uint32_t objects[kSoundChannelCount] = {};

  void SetUp() override {
    GameAudio::SetUp();
    // The static initialiser runs once per process, so the DirectSound install and the fake clock
    // are shared by these tests, while the device is created anew for each.
    static const bool installed = [] {
      dsound_install();
      dsound_mixer_set_clock_for_tests(audiotest::fake_clock);
      return true;
    }();
    (void)installed;
    device = ds.create();
    ASSERT_NE(device, 0u);
    // lay_table() clears this whole span, from the voice slots through the four bytes of the
    // counter, so it must be writable before a test begins.
    ASSERT_TRUE(guest_memory_is_writable(kVoiceSlots, kPollCounter + 4 - kVoiceSlots));
  }
  // Channel c takes row c % kRows, voice slot 3 + c; every slot reads {7, 9} before the poll.
  void lay_table(uint32_t disabled, uint32_t counter) {
    memset(g_guest_memory_base + kVoiceSlots, 0, kPollCounter + 4 - kVoiceSlots);
    for (int i = 0; i < 256; ++i) g_guest_memory_base[kVoiceSlots + 2 * i] = 7, g_guest_memory_base[kVoiceSlots + 2 * i + 1] = 9;
    for (int c = 0; c < kSoundChannelCount; ++c) {
      const ChannelRow& row = kChannelRows[c % kRows];
      uint32_t object = 0;
      if (row.buffer != Buffer::kNone) {
        object = ds.secondary(device, 1, 22050, 16, 4096);
        if (row.buffer == Buffer::kPlaying) {
          // The last argument is the looping flag, so the buffer does not reach an end and stop
          // before the poll looks at it. Buffers of kStopped rows are never started.
          EXPECT_EQ(ds.method(object, audiotest::kPlay, {0, 0, 1}), 0u);
        }
      }
      objects[c] = object;
      // A channel entry is 16 bytes: state at +0, flags at +1, voice slot number at +3 and buffer
      // object at +12.
      const uint32_t at = kSoundChannels + 16u * uint32_t(c);
      g_guest_memory_base[at] = row.state;
      g_guest_memory_base[at + 1] = row.flags;
      // Starting at slot 3 leaves slots 0 to 2 without a channel, which lets expect_rows() notice
      // a write to a neighbouring slot.
      g_guest_memory_base[at + 3] = uint8_t(3 + c);
      put32(at + 12, object);
    }
    put32(kPollDisabled, disabled);
    put32(kPollCounter, counter);
  }
  uint32_t poll(uint32_t target) {
    x86p_cpu_reset(&cpu);
    cpu.esp = k32test::kStackBase + k32test::kStackSize - 2048;
    const uint32_t esp = cpu.esp;
    // The poll is expected to return 0, so a nonzero start value shows that it really sets EAX.
    cpu.eax = 0xCCCCCCCC;
    call(&cpu, target, std::vector<uint32_t>{});
    EXPECT_EQ(cpu.esp, esp);
    return cpu.eax;
  }
  // Checks the table against the wanted columns after one poll; lay_table() must have filled it
  // and `objects` just before.
  void expect_rows(const char* who) {
    for (int c = 0; c < kSoundChannelCount; ++c) {
      const ChannelRow& row = kChannelRows[c % kRows];
      SCOPED_TRACE(::testing::Message() << who << ", channel " << c << ": " << row.what);
      const uint32_t at = kSoundChannels + 16u * uint32_t(c), slot = kVoiceSlots + 2u * uint32_t(3 + c);
      EXPECT_EQ(g_guest_memory_base[at], row.want_state);
      EXPECT_EQ(get32(at + 12), row.want_object_kept ? objects[c] : 0u);
      // A freed slot reads {0, 255}; one left alone still has the {7, 9} from lay_table().
      EXPECT_EQ(g_guest_memory_base[slot], row.want_slot_freed ? 0 : 7);
      EXPECT_EQ(g_guest_memory_base[slot + 1], row.want_slot_freed ? 255 : 9);
      if (objects[c]) {
        // The mixer must have lost the voice exactly when the row wants a release, so this catches
        // a missing release as well as an unwanted one.
        EXPECT_EQ(dsound_mixer_voice_of(objects[c]) == nullptr, row.want_released);
      }
    }
    EXPECT_EQ(g_guest_memory_base[kVoiceSlots + 2 * 2], 7) << "slots of no channel stay";
  }
  void release_all() {
    for (uint32_t o : objects)
      if (o && dsound_mixer_voice_of(o)) dsound_buffer_release_guest(o);
  }
};

TEST_F(GameAudioPoll, EveryChannelStateAsTheGameBodyLeavesIt) {
  for (const uint32_t target : {inputfixture::kChannelPollCopy, inputfixture::kChannelPollRoutine}) {
    const char* who = target == inputfixture::kChannelPollCopy ? "guest body" : "native poll";
    // The table is laid again for each target because the first poll changes it and releases some
    // of the buffers.
    lay_table(0, 41);
    EXPECT_EQ(poll(inputfixture::at(target)), 0u) << who;
    expect_rows(who);
    EXPECT_EQ(get32(kPollCounter), 42u) << who;
    release_all();
  }
}

TEST_F(GameAudioPoll, TheOffWordStopsThePollBeforeTheCounter) {
  for (const uint32_t target : {inputfixture::kChannelPollCopy, inputfixture::kChannelPollRoutine}) {
    lay_table(1, 41);
    // The snapshot includes the counter, so the comparison below also proves that it stayed at 41.
    std::vector<uint8_t> before(g_guest_memory_base + kVoiceSlots, g_guest_memory_base + kPollCounter + 4);
    EXPECT_EQ(poll(inputfixture::at(target)), 0u);
    EXPECT_EQ(std::vector<uint8_t>(g_guest_memory_base + kVoiceSlots, g_guest_memory_base + kPollCounter + 4), before);
    for (uint32_t o : objects) {
      if (o) {
        EXPECT_NE(dsound_mixer_voice_of(o), nullptr);
      }
    }
    release_all();
  }
}

TEST_F(GameAudioPoll, SwitchedOffTheGameBodyPolls) {
  set_flag("audio.channel_poll", false);
  audio_channel_poll_reset_for_tests();
  lay_table(0, 0);
  // This calls the registered address, not the copy, so it shows that the game's body is still
  // reached there when the native poll is off.
  EXPECT_EQ(poll(inputfixture::at(inputfixture::kChannelPollRoutine)), 0u);
  expect_rows("game body through the registered address");
  EXPECT_EQ(get32(kPollCounter), 1u);
  release_all();
}

TEST_F(GameAudioPoll, VerifyModeRunsBothAndReportsAMatch) {
  set_flag("audio.channel_poll_verify", true);
  audio_channel_poll_reset_for_tests();
  lay_table(0, 7);
  EXPECT_EQ(poll(inputfixture::at(inputfixture::kChannelPollRoutine)), 0u);
  expect_rows("verify mode");
  EXPECT_EQ(get32(kPollCounter), 8u) << "counted once";
  int awaiting = 0;
  // Counts the channels that start in state 2, whatever their buffer, since the report is expected
  // to give that number.
  for (int c = 0; c < kSoundChannelCount; ++c) awaiting += kChannelRows[c % kRows].state == 2;
  EXPECT_TRUE(log.has("audio.channel_poll_verify: run 1, " + std::to_string(awaiting) +
                      " channel(s) awaiting completion, native poll matches the guest body"));
  EXPECT_FALSE(log.has("diverged"));
  release_all();

  // The first poll left channels freed or finished, so the second run gets a fresh table.
  lay_table(0, 7);
  EXPECT_EQ(poll(inputfixture::at(inputfixture::kChannelPollRoutine)), 0u);
  EXPECT_FALSE(log.has("run 2,")) << "only the first and every 4096th run reports";
  release_all();
}

}  // namespace
