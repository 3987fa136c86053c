// The host playback device on SDL's dummy driver in a visible run: it opens at the mixing
// rate, its callback runs on SDL's audio thread and mixes the playing voices, and a locked
// buffer neither stops that thread nor blocks another thread's DirectSound call.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "audio_test_support.h"

namespace {

using namespace audiotest;
using namespace std::chrono_literals;

uint32_t callbacks() {
  vd::native::DsoundMixerStats s{};
  vd::native::dsound_mixer_stats(&s);
  return s.callbacks;
}

// Waits up to `limit` for the callback count to pass `above`.
bool callbacks_pass(uint32_t above, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (callbacks() > above) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

class DSoundDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    reset_sound();
    vd::native::dsound_mixer_set_clock_for_tests(nullptr);
    vd::native::dsound_install();
    ds = calls.create();
    ASSERT_NE(ds, 0u);
  }
  void TearDown() override {
    reset_sound();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    unsetenv("SDL_AUDIODRIVER");
  }
  uint32_t primary_at(uint32_t rate) {
    uint32_t primary = 0;
    EXPECT_EQ(calls.create_buffer(ds, calls.desc(1, 0, 0), &primary), 0u);
    EXPECT_EQ(calls.method(primary, kSetFormat, {calls.pcm_format(2, rate, 16)}), 0u);
    return primary;
  }

  DSoundCalls calls;
  uint32_t ds = 0;
};

TEST_F(DSoundDevice, OpensAtThePrimaryRateAndTheCallbackRuns) {
  LogCapture log;
  primary_at(22050);
  EXPECT_TRUE(log.has("DSOUND: SDL2 playback opened at 22050 Hz, stereo F32; the game supplies PCM through "
                      "DirectSound buffers."))
      << log.text();
  EXPECT_FALSE(log.has("Hidden run")) << log.text();
  EXPECT_TRUE(vd::native::dsound_mixer_host_device_open());
  EXPECT_TRUE(callbacks_pass(2, 60s));
  vd::native::DsoundMixerStats s{};
  vd::native::dsound_mixer_stats(&s);
  EXPECT_EQ(s.silent, 0u);
  EXPECT_GT(s.frames, 0u);
  log.clear();
  vd::native::dsound_audio_beat_report();
  EXPECT_TRUE(log.has("[HB]           audio: host device, ")) << log.text();
  EXPECT_FALSE(log.has("NEVER")) << log.text();
}

TEST_F(DSoundDevice, AHiddenRunOnTheDummyDriverStillOpensIt) {
  win32_sdl_hide_windows(1);
  LogCapture log;
  vd::native::dsound_movie_audio_begin();
  EXPECT_TRUE(log.has("Hidden run on SDL's dummy driver: cursors advance on SDL's audio thread")) << log.text();
  EXPECT_TRUE(vd::native::dsound_mixer_host_device_open());
}

TEST_F(DSoundDevice, TheCallbackMixesAPlayingVoice) {
  primary_at(22050);
  const uint32_t b = calls.secondary(ds, 1, 22050, 16, 4);
  uint32_t p1 = calls.call.alloc(4);
  ASSERT_EQ(calls.method(b, kLock, {0, 0, p1, 0, 0, 0, 0}), 0u);
  const int16_t half[2] = {16384, -16384};
  memcpy(g_guest_memory_base + GuestCall::get32(p1), half, 4);
  calls.method(b, kUnlock, {0, 0, 0, 0});
  calls.method(b, kPlay, {0, 0, 1});
  const uint32_t from = callbacks();
  ASSERT_TRUE(callbacks_pass(from + 2, 60s));
  vd::native::DsoundMixerStats s{};
  vd::native::dsound_mixer_stats(&s);
  EXPECT_FLOAT_EQ(s.peak, 0.5f);
  EXPECT_GT(s.nonzero, 0u);
  vd::native::dsound_mixer_lock();
  const double cursor = vd::native::dsound_mixer_voice_of(b)->cursor;
  vd::native::dsound_mixer_unlock();
  EXPECT_GT(cursor, 0.0);
}

// A buffer locked by one guest thread: the audio thread keeps mixing, and another thread's
// DirectSound call comes back, both before the Unlock.
TEST_F(DSoundDevice, ALockedBufferStopsNeitherTheMixerNorOtherCallers) {
  primary_at(22050);
  const uint32_t b = calls.secondary(ds, 1, 22050, 16, 2048);
  calls.method(b, kPlay, {0, 0, 1});
  uint32_t p1 = calls.call.alloc(4), n1 = calls.call.alloc(4);
  ASSERT_EQ(calls.method(b, kLock, {0, 1024, p1, n1, 0, 0, 0}), 0u);
  const uint32_t at_lock = callbacks();
  EXPECT_TRUE(callbacks_pass(at_lock + 3, 60s)) << "the callback count rises while the buffer is locked";

  const uint32_t set_volume = GuestCall::get32(GuestCall::get32(b) + 4 * kSetVolume);
  // A thread of its own, left behind (detached) if it never returns, so a fault fails the
  // test instead of hanging it.
  auto done = std::make_shared<std::promise<uint32_t>>();
  std::future<uint32_t> answer = done->get_future();
  std::thread other([done, set_volume, b] {
    X86pCpu cpu;
    x86p_cpu_reset(&cpu);
    cpu.esp = k32test::kStackBase + 0x1000;
    GuestCall::put32(cpu.esp, k32test::kReturnAddress);
    GuestCall::put32(cpu.esp + 4, b);
    GuestCall::put32(cpu.esp + 8, uint32_t(-500));
    x86_native_call_at(set_volume, &cpu);
    done->set_value(cpu.eax);
  });
  if (answer.wait_for(60s) != std::future_status::ready) {
    other.detach();
    FAIL() << "another thread's SetVolume did not return";
  }
  other.join();
  EXPECT_EQ(answer.get(), 0u);
  EXPECT_EQ(vd::native::dsound_mixer_voice_of(b)->volume, -500);
  EXPECT_EQ(vd::native::dsound_mixer_voice_of(b)->locked, 1u);
  EXPECT_EQ(calls.method(b, kUnlock, {0, 0, 0, 0}), 0u);
}

TEST_F(DSoundDevice, WithoutADriverTheSilentDeviceTakesOver) {
  setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  LogCapture log;
  vd::native::dsound_movie_audio_begin();
  EXPECT_TRUE(log.has("using a timed SILENT device; cursors still advance.")) << log.text();
  EXPECT_FALSE(vd::native::dsound_mixer_host_device_open());
  vd::native::DsoundMixerStats s{};
  vd::native::dsound_mixer_stats(&s);
  EXPECT_EQ(s.silent, 1u);
}

}  // namespace
