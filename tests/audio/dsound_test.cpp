// DirectSound as the guest sees it: every method called through the native callback in its
// object's vtable, with what it answers, how far it moves ESP and what it writes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "audio_test_support.h"

namespace {

using namespace audiotest;
using vd::native::kDsErrInvalidCall;
using vd::native::kDsErrInvalidParam;

// Runs guest-style calls against the native sound code and checks three places where they leave
// traces: guest memory, the host record behind a buffer, and the log. The fixture starts a test
// with one IDirectSound object in `ds`; the tests make buffers from it, call methods by vtable
// slot through `calls`, and reach the matching host record through `voice`. Sound state is global,
// so it is reset before and after a test, and counts start from a known value. Tests that need
// sound to move either mix frames themselves or step `g_fake_now`, so exact positions can be
// expected.
class DSound : public ::testing::Test {
 protected:
  // The order matters: the reset comes before the install, and the create needs the installed
  // DirectSoundCreate export. A failed assertion here makes gtest skip the test body, so the tests
  // may rely on `ds` being nonzero.
  void SetUp() override {
    reset_sound();
    vd::native::dsound_install();
    ds = calls.create();
    ASSERT_NE(ds, 0u);
  }
  // Drops buffers that a test left locked, playing or unreleased, as many of them do.
  void TearDown() override { reset_sound(); }

  // A guest word to pass as an out-pointer, filled with a marker. It lets a test tell a method
  // that wrote 0 from one that wrote nothing, which the refusal tests depend on.
  uint32_t out_word() {
    uint32_t a = calls.call.alloc(4);
    GuestCall::put32(a, 0xFEEDFACE);
    return a;
  }
  // Looks up the host record by the buffer's guest address and gives null once that buffer has
  // been released. Tests use it to read fields that have no DirectSound getter and to place the
  // cursor directly.
  vd::native::DSBuffer* voice(uint32_t object) { return vd::native::dsound_mixer_voice_of(object); }

  // Lays out the guest call and keeps the CPU state, so `esp_delta` describes the most recent
  // call.
  DSoundCalls calls;
  // Guest address of the IDirectSound object; its first word is the vtable address and the word at
  // +4 is the reference count.
  uint32_t ds = 0;
};

// SetUp has already taken the count to 2, so the create here makes it 3. AddRef gives 4, Release 3
// and QueryInterface 4 again. Of the six Releases that follow, four reach 0 and two must leave it
// there rather than wrap below zero.
TEST_F(DSound, CreateGivesTheOneObjectAndCountsReferences) {
  EXPECT_EQ(calls.create(), ds);
  EXPECT_EQ(GuestCall::get32(ds + 4), 3u) << "count 1 at creation, + 1 per DirectSoundCreate";
  // Three arguments plus the return address: 3 * 4 + 4 = 16.
  EXPECT_EQ(calls.esp_delta(), 16u);
  EXPECT_EQ(calls.method(ds, 1, {}), 4u) << "AddRef";
  EXPECT_EQ(calls.method(ds, 2, {}), 3u) << "Release";
  uint32_t ppv = out_word();
  EXPECT_EQ(calls.method(ds, 0, {0x1234, ppv}), 0u) << "QueryInterface";
  EXPECT_EQ(GuestCall::get32(ppv), ds);
  EXPECT_EQ(GuestCall::get32(ds + 4), 4u);
  for (int i = 0; i < 6; ++i) calls.method(ds, 2, {});
  EXPECT_EQ(GuestCall::get32(ds + 4), 0u) << "Release stops at 0";
  EXPECT_EQ(calls.method(ds, 2, {}), 0u);
}

// A refused create still has to pop its arguments, and where it has an out-pointer it replaces the
// marker with 0, so the caller is not left with a stale object address.
TEST_F(DSound, CreateRefusals) {
  const uint32_t create = x86_native_export_addr("DSOUND.DLL", "DirectSoundCreate");
  uint32_t out = out_word();
  // The third argument is the outer object for COM aggregation; a nonzero value there is enough
  // for a refusal, even with a good out-pointer.
  EXPECT_EQ(calls.invoke(create, {0, out, 0x5000}), kDsErrInvalidParam) << "aggregation";
  EXPECT_EQ(GuestCall::get32(out), 0u);
  EXPECT_EQ(calls.invoke(create, {0, 0, 0}), kDsErrInvalidParam);
  EXPECT_EQ(calls.esp_delta(), 16u);
}

TEST_F(DSound, TheFirstCreateLogsTheObjectOnce) {
  // SetUp's own create has already used up the log line, so the sound state is reset and installed
  // again before the capture starts.
  reset_sound();
  vd::native::dsound_install();
  LogCapture log;
  uint32_t object = calls.create();
  calls.create();
  EXPECT_EQ(log.count("DSOUND: DirectSoundCreate -> native IDirectSound at 0x"), 1) << log.text();
  char expected[64];
  snprintf(expected, sizeof expected, "at 0x%08x; Vordo.exe FUN_00594290", object);
  EXPECT_TRUE(log.has(expected)) << log.text();
}

// Every method leaves ESP past its return address and its arguments.
TEST_F(DSound, EveryMethodPopsItsArguments) {
  // Guest methods are stdcall: the callee removes the arguments. A wrong count in one slot would
  // leave the guest's stack shifted after the call, even if the returned value were right.
  const uint32_t buffer = calls.secondary(ds, 1, 22050, 16, 256);
  const uint32_t scratch = calls.call.alloc(128);
  // The first 96 bytes of the scratch block serve as the caps structure, whose size field must be
  // set beforehand. The out-pointers in the table start at +100, so a full caps write does not run
  // into them.
  GuestCall::put32(scratch, 96);
  struct Case {
    bool on_buffer;
    int slot;
    std::vector<uint32_t> args;  // after `this`
  };
  const uint32_t fmt = calls.pcm_format(1, 22050, 16);
  // Rows run from top to bottom on the same two objects, so their order counts. The buffer starts
  // with one reference; QueryInterface and AddRef raise it to 3 before Release lowers it to 2,
  // which keeps it alive for the later rows. Lock likewise comes before Unlock.
  const Case cases[] = {
      {false, 0, {0, scratch + 100}}, {false, 1, {}},        {false, 2, {}},
      {false, 4, {scratch}},          {false, 6, {0x10004, 2}}, {false, 7, {}},
      {false, 8, {scratch + 100}},    {false, 9, {4}},       {false, 10, {0}},
      {true, kQueryInterface, {0, scratch + 100}},
      {true, kAddRef, {}},
      {true, kRelease, {}},
      {true, kGetCaps, {0}},
      {true, kGetCurrentPosition, {0, 0}},
      {true, kGetFormat, {0, 0, 0}},
      {true, kGetVolume, {0}},
      {true, kGetPan, {0}},
      {true, kGetFrequency, {0}},
      {true, kGetStatus, {0}},
      {true, kLock, {0, 16, scratch + 100, scratch + 104, scratch + 108, scratch + 112, 0}},
      {true, kUnlock, {0, 0, 0, 0}},
      {true, kPlay, {0, 0, 1}},
      {true, kSetCurrentPosition, {2}},
      {true, kSetFormat, {fmt}},
      {true, kSetVolume, {0}},
      {true, kSetPan, {0}},
      {true, kSetFrequency, {0}},
      {true, kStop, {}},
      {true, kRestore, {}},
  };
  for (const Case& c : cases) {
    // `this` travels as the first stack word, ahead of the listed arguments.
    std::vector<uint32_t> words{c.on_buffer ? buffer : ds};
    words.insert(words.end(), c.args.begin(), c.args.end());
    uint32_t object = words[0];
    // The object's first word points to the vtable, whose entries are 4 bytes wide; slot 3, for
    // example, is read at vtable + 12.
    uint32_t thunk = GuestCall::get32(GuestCall::get32(object) + 4 * uint32_t(c.slot));
    calls.call.lay_out(words.data(), words.size());
    ASSERT_EQ(x86_native_call_at(thunk, &calls.call.cpu), 1);
    // For Lock there are seven arguments and `this`, so 8 * 4 + 4 = 36 bytes. The return values
    // are not checked here, just the stack.
    EXPECT_EQ(calls.esp_delta(), 4u * words.size() + 4) << (c.on_buffer ? "buffer" : "IDirectSound") << " slot "
                                                          << c.slot;
  }
  // CreateSoundBuffer and DuplicateSoundBuffer.
  uint32_t out = out_word();
  // These two take a descriptor or a source buffer and create an object, so they stay out of the
  // table. Their sums are 4 * 4 + 4 = 20 and 3 * 4 + 4 = 16.
  calls.method(ds, 3, {calls.desc(1, 0, 0), out, 0});
  EXPECT_EQ(calls.esp_delta(), 20u);
  calls.method(ds, 5, {buffer, out});
  EXPECT_EQ(calls.esp_delta(), 16u);
}

TEST_F(DSound, DirectSoundCaps) {
  uint32_t caps = calls.call.alloc(96);
  // The nonzero fill makes the later check at +92 meaningful: a 0 there must have been written by
  // GetCaps. The size goes in after the fill, which would otherwise overwrite it.
  memset(g_guest_memory_base + caps, 0xEE, 96);
  GuestCall::put32(caps, 96);
  EXPECT_EQ(calls.method(ds, 4, {caps}), 0u);
  EXPECT_EQ(GuestCall::get32(caps), 96u);
  EXPECT_EQ(GuestCall::get32(caps + 4), 0xF1Fu);
  EXPECT_EQ(GuestCall::get32(caps + 8), 100u);
  EXPECT_EQ(GuestCall::get32(caps + 12), 200000u);
  EXPECT_EQ(GuestCall::get32(caps + 16), 1u);
  EXPECT_EQ(GuestCall::get32(caps + 92), 0u) << "the rest is cleared";
  // The caller's size field is an input, so a structure declared too small is refused, as is a
  // null pointer.
  GuestCall::put32(caps, 23);
  EXPECT_EQ(calls.method(ds, 4, {caps}), kDsErrInvalidParam);
  EXPECT_EQ(calls.method(ds, 4, {0}), kDsErrInvalidParam);
  uint32_t speakers = out_word();
  EXPECT_EQ(calls.method(ds, 8, {speakers}), 0u);
  EXPECT_EQ(GuestCall::get32(speakers), 4u);
}

TEST_F(DSound, CreateSoundBufferRefusesWhatItCannotPlay) {
  struct Case {
    const char* what;
    uint16_t tag, channels, bits, align;
    uint32_t rate, bytes;
    bool with_format;
  };
  // Each row departs in one respect from a playable format of 2 channels, 16 bits, align 4, 22050
  // Hz and 256 bytes. The 24-bit and 3-channel rows carry a matching align of 6 (2 * 3 and 3 * 2
  // bytes), so it is the depth or channel count that gets them refused, not the align check.
  const Case cases[] = {
      {"24-bit", 1, 2, 24, 6, 22050, 256, true},     {"3 channels", 1, 3, 16, 6, 22050, 256, true},
      {"not PCM", 2, 2, 16, 4, 22050, 256, true},    {"rate 0", 1, 2, 16, 4, 0, 256, true},
      {"align off", 1, 2, 16, 2, 22050, 256, true},  {"no bytes", 1, 2, 16, 4, 22050, 0, true},
      {"no format", 1, 2, 16, 4, 22050, 256, false},
  };
  for (const Case& c : cases) {
    LogCapture log;
    uint32_t f = c.with_format ? calls.format(c.tag, c.channels, c.rate, c.bits, c.align) : 0;
    // Starts at a nonzero value so that the 0 expected below proves the refusal cleared it.
    uint32_t object = 1;
    EXPECT_EQ(calls.create_buffer(ds, calls.desc(0, c.bytes, f), &object), kDsErrInvalidParam) << c.what;
    EXPECT_EQ(object, 0u) << c.what;
    EXPECT_TRUE(log.has("DSOUND: CreateSoundBuffer REFUSED desc=0x")) << c.what;
    // Starts at -1 so that a count which was never filled in cannot pass for 0. A refused buffer
    // that kept its record would show up here as a live voice.
    int live = -1;
    vd::native::dsound_mixer_voice_counts(&live, nullptr);
    EXPECT_EQ(live, 0) << c.what << ": the record goes back";
  }
  LogCapture log;
  uint32_t object = 1;
  calls.create_buffer(ds, calls.desc(0, 256, calls.format(1, 2, 22050, 24, 6)), &object);
  EXPECT_TRUE(log.has("DSOUND: unsupported WAVEFORMATEX tag=1 channels=2 rate=22050 bits=24 align=6")) << log.text();
  uint32_t out = out_word();
  // The last argument of `desc` is the declared descriptor size. Unlike a bad format, which clears
  // the out-pointer, a descriptor too small to read is turned down before anything is written.
  EXPECT_EQ(calls.method(ds, 3, {calls.desc(0, 256, calls.pcm_format(1, 22050, 16), 19), out, 0}),
            kDsErrInvalidParam)
      << "descriptor too small";
  EXPECT_EQ(GuestCall::get32(out), 0xFEEDFACEu) << "out untouched";
  EXPECT_EQ(calls.method(ds, 3, {0, out, 0}), kDsErrInvalidParam);
}

TEST_F(DSound, BuffersAreMadeStoppedAndSilent) {
  LogCapture log;
  uint32_t primary = 0;
  ASSERT_EQ(calls.create_buffer(ds, calls.desc(1, 0, 0), &primary), 0u) << "a primary buffer needs no format";
  ASSERT_NE(primary, 0u);
  // The primary buffer has a record but no sample memory of its own, which is why Lock and
  // DuplicateSoundBuffer refuse it in later tests.
  EXPECT_EQ(voice(primary)->pcm, nullptr);
  struct Case {
    uint16_t channels, bits;
    uint8_t silence;
  };
  // Silence depends on the sample depth: 8-bit PCM is unsigned with its midpoint at 0x80, while
  // 16-bit PCM is signed and rests at 0. Clearing an 8-bit buffer to 0 would give it full negative
  // level instead.
  for (Case c : {Case{1, 8, 0x80}, Case{2, 16, 0}}) {
    uint32_t b = calls.secondary(ds, c.channels, 11025, c.bits, 64);
    ASSERT_NE(b, 0u);
    vd::native::DSBuffer* v = voice(b);
    EXPECT_EQ(GuestCall::get32(b + 4), 1u);
    EXPECT_EQ(v->frequency, 11025u);
    EXPECT_EQ(v->playing, 0u);
    EXPECT_EQ(v->cursor, 0.0);
    const uint8_t* pcm = g_guest_memory_base + v->pcm->guest;
    for (int i = 0; i < 64; ++i) ASSERT_EQ(pcm[i], c.silence) << c.bits << "-bit byte " << i;
  }
  EXPECT_TRUE(log.has("DSOUND: secondary 1 -> object 0x")) << log.text();
  EXPECT_TRUE(log.has("64 bytes of 11025 Hz 8-bit mono PCM")) << log.text();
  EXPECT_TRUE(log.has("64 bytes of 11025 Hz 16-bit stereo PCM")) << log.text();
  EXPECT_EQ(GuestCall::get32(primary), GuestCall::get32(voice(primary)->guest_object)) << "one shared buffer vtable";
}

TEST_F(DSound, LockAnswersTheTwoPartsOfAWrap) {
  const uint32_t b = calls.secondary(ds, 1, 22050, 16, 256);
  const uint32_t pcm = voice(b)->pcm->guest;
  struct Case {
    uint32_t offset, bytes;
    uint32_t ptr1, bytes1, ptr2, bytes2;
  };
  // In the first row 256 - 100 = 156 bytes fit before the end and the other 44 continue at the
  // start. A request for 0 bytes locks the whole buffer, and 1000 is cut down to 256. 56 + 200
  // ends exactly at 256, so there is no second part and its pointer and size are 0.
  const Case cases[] = {
      {100, 200, pcm + 100, 156, pcm, 44},
      {0, 0, pcm, 256, 0, 0},
      {0, 1000, pcm, 256, 0, 0},
      {56, 200, pcm + 56, 200, 0, 0},
      {255, 2, pcm + 255, 1, pcm, 1},
  };
  for (const Case& c : cases) {
    uint32_t p1 = out_word(), n1 = out_word(), p2 = out_word(), n2 = out_word();
    ASSERT_EQ(calls.method(b, kLock, {c.offset, c.bytes, p1, n1, p2, n2, 0}), 0u);
    EXPECT_EQ(GuestCall::get32(p1), c.ptr1) << c.offset << "+" << c.bytes;
    EXPECT_EQ(GuestCall::get32(n1), c.bytes1) << c.offset << "+" << c.bytes;
    EXPECT_EQ(GuestCall::get32(p2), c.ptr2) << c.offset << "+" << c.bytes;
    EXPECT_EQ(GuestCall::get32(n2), c.bytes2) << c.offset << "+" << c.bytes;
    // The buffer has to be unlocked in each round, because a second Lock on a locked buffer is
    // refused.
    ASSERT_EQ(calls.method(b, kUnlock, {0, 0, 0, 0}), 0u);
  }
  EXPECT_EQ(calls.method(b, kLock, {0, 0, 0, 0, 0, 0, 0}), 0u) << "null out-pointers are skipped";
  // Five table rows plus the call with null out-pointers.
  EXPECT_EQ(voice(b)->lock_count, 6u);
}

// A buffer holds at most one lock at a time. Both a Lock while locked and an Unlock while unlocked
// answer an invalid call, and the refused Lock leaves the standing one untouched.
TEST_F(DSound, LockAndUnlockComeInPairs) {
  const uint32_t b = calls.secondary(ds, 1, 22050, 16, 256);
  uint32_t p1 = out_word(), n1 = out_word();
  ASSERT_EQ(calls.method(b, kLock, {0, 64, p1, n1, 0, 0, 0}), 0u);
  uint32_t p1b = out_word();
  EXPECT_EQ(calls.method(b, kLock, {8, 8, p1b, 0, 0, 0, 0}), kDsErrInvalidCall);
  EXPECT_EQ(GuestCall::get32(p1b), 0xFEEDFACEu) << "the second Lock writes nothing";
  EXPECT_EQ(voice(b)->locked, 1u) << "the first lock stays in force";
  EXPECT_EQ(calls.method(b, kUnlock, {0, 0, 0, 0}), 0u);
  EXPECT_EQ(calls.method(b, kUnlock, {0, 0, 0, 0}), kDsErrInvalidCall);
  // Valid offsets for this buffer are 0 to 255; 256 is its size and is refused rather than wrapped
  // to the start.
  EXPECT_EQ(calls.method(b, kLock, {256, 1, p1, n1, 0, 0, 0}), kDsErrInvalidParam) << "offset past the end";
  uint32_t primary = 0;
  calls.create_buffer(ds, calls.desc(1, 0, 0), &primary);
  EXPECT_EQ(calls.method(primary, kLock, {0, 0, p1, n1, 0, 0, 0}), kDsErrInvalidParam) << "no PCM";
}

TEST_F(DSound, PositionIsWholeFramesOfTheCursor) {
  struct Case {
    uint16_t channels, bits;
    double cursor;
    uint32_t bytes, position;
  };
  // The fraction is dropped before frames become bytes: 10.7 gives 10 frames, so 40 bytes for
  // 16-bit stereo, 20 for 16-bit mono and 10 for 8-bit mono. In the last row the buffer holds 256
  // / 4 = 64 frames, so frame 70 wraps to 6 and answers 24.
  const Case cases[] = {
      {2, 16, 10.7, 256, 40}, {1, 16, 10.7, 256, 20}, {1, 8, 10.7, 256, 10}, {2, 16, 70.2, 256, 24},
  };
  for (const Case& c : cases) {
    const uint32_t b = calls.secondary(ds, c.channels, 22050, c.bits, c.bytes);
    voice(b)->cursor = c.cursor;
    uint32_t play = out_word(), write = out_word();
    EXPECT_EQ(calls.method(b, kGetCurrentPosition, {play, write}), 0u);
    EXPECT_EQ(GuestCall::get32(play), c.position) << c.channels << "x" << c.bits << " at " << c.cursor;
    // The write position is reported equal to the play position, with no lead.
    EXPECT_EQ(GuestCall::get32(write), c.position);
  }
}

TEST_F(DSound, StoredVolumePanAndFrequency) {
  const uint32_t b = calls.secondary(ds, 1, 22050, 16, 64);
  struct Case {
    int slot_set, slot_get;
    uint32_t asked, stored;
  };
  // Out-of-range values are clamped and still answer success: volume to -10000..0, pan to
  // -10000..10000. The two frequency rows belong together: 44100 is stored first, so the 0 after
  // it visibly restores the buffer's own format rate of 22050.
  const Case cases[] = {
      {kSetVolume, kGetVolume, 5, 0},
      {kSetVolume, kGetVolume, uint32_t(-20000), uint32_t(-10000)},
      {kSetVolume, kGetVolume, uint32_t(-9999), uint32_t(-9999)},
      {kSetVolume, kGetVolume, uint32_t(-1234), uint32_t(-1234)},
      {kSetPan, kGetPan, 12000, 10000},
      {kSetPan, kGetPan, uint32_t(-12000), uint32_t(-10000)},
      {kSetPan, kGetPan, uint32_t(-300), uint32_t(-300)},
      {kSetFrequency, kGetFrequency, 44100, 44100},
      {kSetFrequency, kGetFrequency, 0, 22050},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(calls.method(b, c.slot_set, {c.asked}), 0u);
    uint32_t out = out_word();
    EXPECT_EQ(calls.method(b, c.slot_get, {out}), 0u);
    EXPECT_EQ(GuestCall::get32(out), c.stored) << "slot " << c.slot_set << " asked " << int32_t(c.asked);
  }
}

TEST_F(DSound, PlayStopAndStatus) {
  const uint32_t b = calls.secondary(ds, 1, 22050, 16, 64);
  uint32_t status = out_word();
  calls.method(b, kGetStatus, {status});
  EXPECT_EQ(GuestCall::get32(status), 0u);
  calls.method(b, kPlay, {0, 0, 1});
  calls.method(b, kGetStatus, {status});
  // Status combines the playing bit (1) and the looping bit (4). Looping comes from the last
  // argument of Play, so the later Play with 0 there reports 1.
  EXPECT_EQ(GuestCall::get32(status), 5u);
  EXPECT_EQ(vd::native::dsound_buffer_is_playing(b), 1);
  // Placed by hand because nothing mixes in this test; Stop and the next Play must both leave it
  // at 12.
  voice(b)->cursor = 12;
  calls.method(b, kStop, {});
  calls.method(b, kGetStatus, {status});
  EXPECT_EQ(GuestCall::get32(status), 0u);
  EXPECT_EQ(vd::native::dsound_buffer_is_playing(b), 0);
  calls.method(b, kPlay, {0, 0, 0});
  calls.method(b, kGetStatus, {status});
  EXPECT_EQ(GuestCall::get32(status), 1u);
  EXPECT_EQ(voice(b)->cursor, 12.0) << "Play resumes where Stop left the cursor";
  EXPECT_EQ(voice(b)->play_count, 2u);
  // An address that is not a buffer answers 0 here instead of stopping the run as a method call
  // would.
  EXPECT_EQ(vd::native::dsound_buffer_is_playing(0x1234), 0);
}

TEST_F(DSound, AOneShotBufferStopsAtItsEndAndReportsStopped) {
  // 8 bytes of 16-bit mono are 4 frames, and the mixer is asked for 6. The voice ends partway
  // through the request, and its cursor stays at the end, 4, instead of going back to 0.
  const uint32_t b = calls.secondary(ds, 1, 22050, 16, 8);
  calls.method(b, kPlay, {0, 0, 0});
  // The mixer writes stereo floats, so 6 frames need 12 values.
  std::vector<float> out(12, 0.0f);
  vd::native::mix_frames(out.data(), 6, 22050);
  uint32_t status = out_word();
  calls.method(b, kGetStatus, {status});
  EXPECT_EQ(GuestCall::get32(status), 0u);
  EXPECT_EQ(voice(b)->cursor, 4.0);
}

TEST_F(DSound, SetCurrentPositionTakesWholeFrames) {
  const uint32_t b = calls.secondary(ds, 2, 22050, 16, 256);
  // A frame is 4 bytes here, so byte 42 is rounded down to frame 10. Starting inside a frame would
  // swap or split the channels' samples.
  EXPECT_EQ(calls.method(b, kSetCurrentPosition, {42}), 0u);
  EXPECT_EQ(voice(b)->cursor, 10.0);
  // The buffer size itself is already out of range, and the refused call leaves the cursor where
  // it was.
  EXPECT_EQ(calls.method(b, kSetCurrentPosition, {256}), kDsErrInvalidParam);
  EXPECT_EQ(voice(b)->cursor, 10.0);
}

TEST_F(DSound, BufferCapsAndFormat) {
  const uint32_t b = calls.secondary(ds, 2, 22050, 16, 256);
  uint32_t caps = calls.call.alloc(20);
  GuestCall::put32(caps, 20);
  EXPECT_EQ(calls.method(b, kGetCaps, {caps}), 0u);
  EXPECT_EQ(GuestCall::get32(caps + 8), 256u);
  GuestCall::put32(caps, 19);
  EXPECT_EQ(calls.method(b, kGetCaps, {caps}), kDsErrInvalidParam);
  uint32_t wfx = calls.call.alloc(20), written = out_word();
  // A buffer one byte short is refused, yet the needed size, 18, is still reported, so a caller
  // can ask again with enough room. The last call in this test asks for just that size with a null
  // format pointer.
  EXPECT_EQ(calls.method(b, kGetFormat, {wfx, 17, written}), kDsErrInvalidParam);
  EXPECT_EQ(GuestCall::get32(written), 18u);
  EXPECT_EQ(calls.method(b, kGetFormat, {wfx, 18, 0}), 0u);
  const uint8_t expected[18] = {1, 0, 2, 0, 0x22, 0x56, 0, 0, 0x88, 0x58, 1, 0, 4, 0, 16, 0, 0, 0};
  EXPECT_EQ(memcmp(g_guest_memory_base + wfx, expected, 18), 0);
  EXPECT_EQ(calls.method(b, kGetFormat, {0, 0, written}), 0u) << "only the size asked for";
}

TEST_F(DSound, SetFormat) {
  const uint32_t b = calls.secondary(ds, 1, 22050, 16, 256);
  EXPECT_EQ(calls.method(b, kSetFormat, {0}), kDsErrInvalidParam);
  EXPECT_EQ(calls.method(b, kSetFormat, {calls.format(1, 2, 44100, 24, 6)}), kDsErrInvalidParam);
  EXPECT_EQ(voice(b)->bits, 16u) << "a refused format leaves the record alone";
  // The new format reinterprets the existing sample memory: a frame becomes 2 channels * 1 byte =
  // 2 bytes, and the playback frequency follows the format's rate.
  EXPECT_EQ(calls.method(b, kSetFormat, {calls.pcm_format(2, 11025, 8)}), 0u);
  EXPECT_EQ(voice(b)->block_align, 2u) << "the PCM is now read as 8-bit stereo";
  EXPECT_EQ(voice(b)->frequency, 11025u);
  EXPECT_EQ(vd::native::dsound_mixer_rate(), 22050) << "a secondary buffer leaves the device rate";
}

TEST_F(DSound, PrimarySetFormatSetsTheRateAndOpensTheDeviceOnce) {
  // A hidden run without an SDL audio driver named gets the timed silent device. The variable has
  // to be removed, since a hidden run on the dummy driver would still open SDL's device.
  win32_sdl_hide_windows(1);
  unsetenv("SDL_AUDIODRIVER");
  uint32_t primary = 0;
  ASSERT_EQ(calls.create_buffer(ds, calls.desc(1, 0, 0), &primary), 0u);
  LogCapture log;
  EXPECT_EQ(calls.method(primary, kSetFormat, {calls.pcm_format(2, 44100, 16)}), 0u);
  EXPECT_EQ(vd::native::dsound_mixer_rate(), 44100);
  EXPECT_TRUE(log.has("using the timed SILENT device. Play cursors still advance at 44100 Hz")) << log.text();
  // The second format answers success although the mixing rate does not change; the single SILENT
  // line shows that the device was not set up a second time.
  EXPECT_EQ(calls.method(primary, kSetFormat, {calls.pcm_format(2, 22050, 16)}), 0u);
  EXPECT_EQ(vd::native::dsound_mixer_rate(), 44100) << "the device keeps the rate it opened with";
  EXPECT_EQ(log.count("SILENT"), 1) << log.text();
}

// On the timed silent device the position queries move the cursor by guest time.
TEST_F(DSound, PositionQueriesAdvanceTheSilentDevice) {
  win32_sdl_hide_windows(1);
  unsetenv("SDL_AUDIODRIVER");
  // Makes the mixer choose its device now, so that the silent clock is in place before the voice
  // starts.
  vd::native::dsound_movie_audio_begin();
  // 88200 bytes of 16-bit mono are 44100 frames, or two seconds at 22050 Hz. The 0.75 seconds
  // stepped below therefore never reach the loop point, which would spoil the subtraction.
  const uint32_t b = calls.secondary(ds, 1, 22050, 16, 44100 * 2);
  calls.method(b, kPlay, {0, 0, 1});
  uint32_t play = out_word();
  calls.method(b, kGetCurrentPosition, {play, 0});
  const uint32_t first = GuestCall::get32(play);
  const double t0 = g_fake_now;
  // The steps are deliberately uneven in frames: 11025 / 1001 is about 11.01 per query. A clock
  // that dropped the fraction at each query would gain 11 * 1001 = 11011 frames and end 14 short,
  // so frequent polling must not slow the sound down.
  for (int q = 1; q <= 1000; ++q) {
    g_fake_now = t0 + 0.5 * q / 1001;
    calls.method(b, kGetCurrentPosition, {play, 0});
  }
  g_fake_now = t0 + 0.5;
  calls.method(b, kGetCurrentPosition, {play, 0});
  EXPECT_EQ(GuestCall::get32(play) - first, 11025u * 2) << "11025 frames of 16-bit mono";
  g_fake_now += 0.25;
  vd::native::dsound_movie_audio_tick();
  // The tick moves the same clock as the queries. A quarter second is 5512.5 frames, of which the
  // 5512 whole ones reach the cursor.
  EXPECT_EQ(voice(b)->cursor, 11025.0 + 5512);
}

TEST_F(DSound, ADuplicatePlaysOnAfterItsSourceIsReleased) {
  const uint32_t source = calls.secondary(ds, 1, 22050, 16, 8);
  uint32_t p1 = out_word(), n1 = out_word();
  ASSERT_EQ(calls.method(source, kLock, {0, 0, p1, n1, 0, 0, 0}), 0u);
  const int16_t samples[4] = {8192, 16384, -8192, -16384};
  memcpy(g_guest_memory_base + GuestCall::get32(p1), samples, 8);
  // Volume, looping and a cursor of 2 are set on the source so that the checks below can separate
  // what a duplicate copies (volume, looping) from what it starts afresh (playing state, cursor,
  // reference count).
  calls.method(source, kUnlock, {GuestCall::get32(p1), 8, 0, 0});
  calls.method(source, kSetVolume, {uint32_t(-600)});
  calls.method(source, kPlay, {0, 0, 1});
  voice(source)->cursor = 2;

  LogCapture log;
  uint32_t out = out_word();
  ASSERT_EQ(calls.method(ds, 5, {source, out}), 0u);
  const uint32_t dup = GuestCall::get32(out);
  ASSERT_NE(dup, 0u);
  ASSERT_NE(dup, source);
  EXPECT_TRUE(log.has("(shared PCM, independent cursor)")) << log.text();
  vd::native::DSBuffer* d = voice(dup);
  EXPECT_EQ(d->pcm, voice(source)->pcm);
  // The sample memory is counted separately from the objects: one reference for the source and one
  // for the duplicate. That is what lets it outlive the source's Release.
  EXPECT_EQ(d->pcm->refs, 2u);
  EXPECT_EQ(d->volume, -600);
  EXPECT_EQ(d->looping, 1u);
  EXPECT_EQ(d->playing, 0u) << "starts stopped";
  EXPECT_EQ(d->cursor, 0.0) << "its own cursor";
  EXPECT_EQ(GuestCall::get32(dup + 4), 1u);

  EXPECT_EQ(calls.method(source, kRelease, {}), 0u);
  EXPECT_TRUE(log.has(" released to zero (shared PCM remains through a duplicate)")) << log.text();
  EXPECT_EQ(voice(source), nullptr);
  // Undoes the copied -600 so that the mixed values equal the samples without attenuation.
  calls.method(dup, kSetVolume, {0});
  calls.method(dup, kPlay, {0, 0, 1});
  std::vector<float> mixed(12, 0.0f);
  vd::native::mix_frames(mixed.data(), 6, 22050);
  // Samples are scaled by 1 / 32768, so 8192 gives 0.25 and 16384 gives 0.5. After the four frames
  // the loop starts over for frames 4 and 5. The source was still playing when released, so these
  // values also show that it no longer adds to the mix.
  const float expected[6] = {0.25f, 0.5f, -0.25f, -0.5f, 0.25f, 0.5f};
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(mixed[2 * i], expected[i]) << "frame " << i;
  EXPECT_EQ(calls.method(dup, kRelease, {}), 0u);
  // Clears the message of the real release first, so the empty log applies to the repeated Release
  // alone.
  log.clear();
  EXPECT_EQ(calls.method(dup, kRelease, {}), 0u) << "a released object answers 0";
  EXPECT_EQ(log.text(), "");
}

// Refused in turn: a primary buffer, which has no PCM to share, an address that is no buffer, and
// a null out-pointer.
TEST_F(DSound, DuplicateRefusals) {
  uint32_t primary = 0;
  calls.create_buffer(ds, calls.desc(1, 0, 0), &primary);
  const uint32_t b = calls.secondary(ds, 1, 22050, 16, 8);
  uint32_t out = out_word();
  EXPECT_EQ(calls.method(ds, 5, {primary, out}), kDsErrInvalidParam);
  EXPECT_EQ(calls.method(ds, 5, {0x4321, out}), kDsErrInvalidParam);
  EXPECT_EQ(calls.method(ds, 5, {b, 0}), kDsErrInvalidParam);
}

// A duplicate made while the registry grows still copies its source.
TEST_F(DSound, DuplicatingAcrossRegistryGrowthCopiesTheSource) {
  // Stereo, 8-bit, 11025 Hz and panned, unlike the 62 buffers that follow, so a copy taken from
  // the wrong record would show.
  const uint32_t source = calls.secondary(ds, 2, 11025, 8, 16);
  calls.method(source, kSetPan, {uint32_t(-700)});
  for (int i = 0; i < 62; ++i) calls.secondary(ds, 1, 22050, 16, 8);
  int count = 0, capacity = 0;
  vd::native::dsound_mixer_registry_size(&count, &capacity);
  ASSERT_EQ(count, 63);
  ASSERT_EQ(capacity, 64);
  uint32_t out = out_word();
  // The first duplicate fills record 64 and the second forces the growth to 128. `out` is
  // overwritten, so the checks below look at the second one. Its PCM has 3 references: the source
  // and two duplicates.
  ASSERT_EQ(calls.method(ds, 5, {source, out}), 0u);
  ASSERT_EQ(calls.method(ds, 5, {source, out}), 0u);
  vd::native::dsound_mixer_registry_size(&count, &capacity);
  ASSERT_EQ(capacity, 128);
  vd::native::DSBuffer* d = voice(GuestCall::get32(out));
  EXPECT_EQ(d->pan, -700);
  EXPECT_EQ(d->channels, 2u);
  EXPECT_EQ(d->frequency, 11025u);
  EXPECT_EQ(d->pcm->refs, 3u);
}

TEST_F(DSound, ReleaseCountsDownAndFreesTheRecordForReuse) {
  // The count goes 1, 2 by AddRef, 3 by QueryInterface, then 2 and 1 by Release. The host-side
  // release function and the guest method lower the same count.
  const uint32_t b = calls.secondary(ds, 1, 22050, 16, 64);
  EXPECT_EQ(calls.method(b, kAddRef, {}), 2u);
  uint32_t ppv = out_word();
  EXPECT_EQ(calls.method(b, kQueryInterface, {0, ppv}), 0u);
  EXPECT_EQ(GuestCall::get32(ppv), b);
  EXPECT_EQ(GuestCall::get32(b + 4), 3u);
  EXPECT_EQ(vd::native::dsound_buffer_release_guest(b), 2u);
  EXPECT_EQ(calls.method(b, kRelease, {}), 1u);
  // Has to be read before the last Release, after which the record can no longer be looked up.
  const uint32_t pcm = voice(b)->pcm->guest;
  EXPECT_EQ(calls.method(b, kRelease, {}), 0u);
  EXPECT_EQ(GuestCall::get32(b + 4), 0u) << "the object stays behind with count 0";
  EXPECT_EQ(guest_heap_addr_is_live(pcm), 0) << "the PCM went back to the guest heap";
  EXPECT_EQ(vd::native::dsound_buffer_release_guest(b), 0u);
  const uint32_t again = calls.secondary(ds, 1, 22050, 16, 64);
  int count = 0;
  vd::native::dsound_mixer_registry_size(&count, nullptr);
  EXPECT_EQ(count, 1) << "the freed record is reused";
  // The host record is recycled but the guest object is not, so an old guest pointer cannot end up
  // naming the new buffer.
  EXPECT_NE(again, b) << "by a new guest object";
}

TEST_F(DSound, UnknownObjectsAndInitializeStopTheRun) {
  const uint32_t b = calls.secondary(ds, 1, 22050, 16, 64);
  const uint32_t vtable = GuestCall::get32(b);
  // Has a genuine vtable but no host record, so the call gets as far as the method and fails in
  // the lookup. Release is the exception that tolerates such an object.
  const uint32_t fake = calls.call.alloc(8);
  GuestCall::put32(fake, vtable);
  // gtest runs the dying statement in a child process, so the sound state in this process is still
  // usable for the calls that follow.
  EXPECT_DEATH(calls.method(fake, kPlay, {0, 0, 0}),
               "DSOUND: IDirectSoundBuffer method on unknown object 0x[0-9a-f]{8}");
  EXPECT_EQ(calls.method(fake, kRelease, {}), 0u) << "Release of an unknown object answers 0";
  EXPECT_DEATH(calls.method(b, kInitialize, {ds, 0}),
               "DSOUND: IDirectSoundBuffer::Initialize is not implemented; refusing instead of returning plausible "
               "silence");
  EXPECT_EQ(calls.method(ds, 10, {0}), 0u) << "IDirectSound::Initialize answers success";
}

// The names and owner are attached to the callback addresses found in the guest vtables, so a
// method placed in the wrong slot would be noticed here.
TEST_F(DSound, VtablesAreNamedCallbacks) {
  const uint32_t b = calls.secondary(ds, 1, 22050, 16, 64);
  const char* owner = nullptr;
  EXPECT_STREQ(x86_thunk_name(GuestCall::get32(GuestCall::get32(ds) + 4 * 3), &owner), "CreateSoundBuffer");
  EXPECT_STREQ(owner, "IDirectSound");
  EXPECT_STREQ(x86_thunk_name(GuestCall::get32(GuestCall::get32(b) + 4 * kUnlock), &owner), "Unlock");
  EXPECT_STREQ(owner, "IDirectSoundBuffer");
  EXPECT_STREQ(x86_thunk_name(GuestCall::get32(GuestCall::get32(b) + 4 * kRestore), &owner), "Restore");
}

TEST_F(DSound, EndOfRunReport) {
  const uint32_t b = calls.secondary(ds, 1, 22050, 16, 64);
  calls.method(b, kPlay, {0, 0, 1});
  uint32_t out = out_word();
  // The duplicate starts stopped, hence 2 live but 1 playing in the report. It is counted apart
  // from the secondary buffers.
  calls.method(ds, 5, {b, out});
  calls.method(b, kLock, {0, 0, 0, 0, 0, 0, 0});
  LogCapture log;
  vd::native::dsound_report();
  vd::native::dsound_report();
  EXPECT_TRUE(log.has("  dsound: 1 DirectSoundCreate, 1 secondary buffer(s), 1 duplicate(s); 2 live / 1 playing, 1 "
                      "Play, 1 Lock"))
      << log.text();
  EXPECT_TRUE(log.has("          mixer: 0 callback(s), 0 frame(s), 0 nonzero sample(s), peak 0.0000, 0 silent-clock "
                      "advance(s)"))
      << log.text();
  EXPECT_TRUE(log.has("          movie audio: 0 open(s)")) << log.text();
  EXPECT_EQ(log.count("  dsound: "), 1) << "once per process";
}

TEST_F(DSound, HeartbeatLines) {
  LogCapture log;
  // This beat runs before any device has been chosen and must stay quiet; later beats have a
  // device to describe.
  vd::native::dsound_audio_beat_report();
  EXPECT_EQ(log.text(), "") << "nothing before the device was tried";
  win32_sdl_hide_windows(1);
  unsetenv("SDL_AUDIODRIVER");
  vd::native::dsound_movie_audio_begin();
  const uint32_t b = calls.secondary(ds, 1, 22050, 16, 64);
  calls.method(b, kPlay, {0, 0, 1});
  g_fake_now += 0.1;
  // GetStatus moves the silent clock even with a null out-pointer, so each 0.1 second step
  // followed by a query counts as one advance.
  calls.method(b, kGetStatus, {0});
  log.clear();
  vd::native::dsound_audio_beat_report();
  g_fake_now += 0.1;
  calls.method(b, kGetStatus, {0});
  g_fake_now += 0.1;
  calls.method(b, kGetStatus, {0});
  // The figure in brackets is the change since the previous beat: one advance before the first
  // report, then two more, giving 3 (+2).
  vd::native::dsound_audio_beat_report();
  EXPECT_TRUE(log.has("[HB]           audio: timed SILENT device, 0 mixer callback(s) (+0), 0 frame(s) (+0), 1 silent "
                      "advance(s) (+1)"))
      << log.text();
  EXPECT_TRUE(log.has("3 silent advance(s) (+2)")) << log.text();
  EXPECT_TRUE(log.has("[HB]             movie clock: 0.000s played, 0.000s queued, idle")) << log.text();
  EXPECT_FALSE(log.has("NEVER")) << log.text();
}

}  // namespace
