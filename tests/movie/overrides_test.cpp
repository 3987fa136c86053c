// The movie decoder overrides in process: a stand-in libKanReel.dll mapped in guest memory
// with one-line bodies at the overridden addresses (each answers 0 and pops its arguments),
// a movie object and image record in guest memory, the generated movies of the build tree
// as the installation, and guest threads for the decoder rendezvous.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "config/overrides.h"
#include "cpu/guest_memory.h"
#include "guest/engine_test_support.h"
#include "guest/guest_heap.h"
#include "guest/modules.h"
#include "guest/thread_layer.h"
#include "guest/threads.h"
#include "audio/mixer.h"
#include "audio/movie_audio.h"
#include "movie/fmv_player.h"
#include "movie/movie_overrides.h"
#include "tarsel/cvar.h"
#include "tools/movie-fixture/sfd_pattern.h"
#include "win32/user32/user32.h"
#include "win32/kernel32/kernel32_test_support.h"

namespace {

using namespace vd::native;
using k32test::GuestCall;
using k32test::LogCapture;

constexpr uint32_t kCode = 0x00400000;
constexpr uint32_t kCodeSize = 0x00300000;  // the stand-in Vordo.exe, at its linked base
constexpr uint32_t kClearFlag = 0x00401000;  // decoder thread: clears the rendezvous flag
constexpr uint32_t kLeaveFlag = 0x00401100;  // decoder thread: returns at once
constexpr uint32_t kKanReelSize = 0x150000;
constexpr uint32_t kImageBytes = 512 * 256 * 4;

uint32_t g_kanreel = 0;  // the stand-in module's base
uint32_t g_object = 0, g_record = 0, g_pixels = 0;

void put32(uint32_t a, uint32_t v) { ASSERT_EQ(guest_memory_try_write(a, &v, 4), 1); }
uint32_t get32(uint32_t a) { return enginetest::word(a); }

bool setup_once() {
  static bool ok = [] {
    enginetest::configure_small_engine();
    k32test::map_once();
    const int rwx = kGuestProtRead | kGuestProtWrite | kGuestProtExec;
    if (guest_memory_map_fixed(kCode, kCodeSize, rwx) != 0) return false;
    if (guest_heap_init(kGuestHeapBase, 0x01000000) != 0) return false;
    enginetest::register_game_modules(kCode, kCodeSize);
    g_kanreel = x86_module_base("libKanReel.dll");
    if (g_kanreel == 0 || guest_memory_map_fixed(g_kanreel, kKanReelSize, rwx) != 0) return false;
    // The module's own bodies: xor eax, eax; ret n.
    struct Body {
      uint32_t linked;
      uint8_t pops;
    } bodies[] = {{kMovieLoad, 4},       {kMovieUnload, 4},    {kMoviePlay, 4}, {kMoviePause, 8},
                  {kMovieCheckState, 4}, {kMovieNextFrame, 4}, {kMovieRendezvous, 0}};
    for (const Body& b : bodies) {
      uint8_t code[] = {0x31, 0xC0, 0xC2, b.pops, 0x00};
      if (b.pops == 0) code[2] = 0xC3;
      guest_memory_try_write(g_kanreel + (b.linked - 0x10000000u), code, sizeof code);
    }
    // mov dword [flag], 0; xor eax, eax; ret 4
    uint32_t flag = g_kanreel + kRendezvousFlag;
    uint8_t clear[] = {0xC7, 0x05, uint8_t(flag), uint8_t(flag >> 8), uint8_t(flag >> 16), uint8_t(flag >> 24),
                       0, 0, 0, 0, 0x31, 0xC0, 0xC2, 0x04, 0x00};
    guest_memory_try_write(kClearFlag, clear, sizeof clear);
    uint8_t leave[] = {0x31, 0xC0, 0xC2, 0x04, 0x00};
    guest_memory_try_write(kLeaveFlag, leave, sizeof leave);
    if (!enginetest::start_engine()) return false;
    g_fsbase = 0xA0000;
    g_object = guest_malloc(96);
    g_record = guest_malloc(64);
    g_pixels = guest_malloc(kImageBytes);
    return g_object && g_record && g_pixels;
  }();
  return ok;
}

class MovieOverride : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(setup_once());
    movie_overrides_reset_for_tests();
    tarsel::cvar::set_arg("native_fmv", "1");
    tarsel::cvar::set_arg("spin", "");
    // Set once: a later test's set-up must not write the environment while the sound
    // device an earlier movie opened is still up.
    const std::string dir = std::string(VD_BINARY_DIR) + "/movies";
    const char* now = vd::config::config_override_get(vd::config::ConfigOverride::GAME_PC_DIR);
    if (!now || dir != now) vd::config::config_override_set(vd::config::ConfigOverride::GAME_PC_DIR, dir.c_str(), 1);
    guest_lock();
    name_ = g.str("MOVIE.SFD");  // found without regard to case
    object(name_, g_record);
    record(g_pixels, kImageBytes);
    memset(g_guest_memory_base + g_pixels, 0xAB, kImageBytes);
  }
  void TearDown() override {
    movie_overrides_reset_for_tests();
    guest_unlock();
  }
  void object(uint32_t name, uint32_t image_record) {
    memset(g_guest_memory_base + g_object, 0, 96);
    put32(g_object + kMovieNameOffset, name);
    put32(g_object + kMovieStateOffset, 0xEEEEEEEE);
    put32(g_object + kMovieImageOffset, image_record);
  }
  void record(uint32_t data, uint32_t bytes) {
    put32(g_record + kImageDataOffset, data);
    put32(g_record + kImageBytesOffset, bytes);
  }
  uint32_t call(X86OverrideFn fn, std::initializer_list<uint32_t> args, uint32_t pops) {
    g.call(fn, args);
    EXPECT_EQ(g.esp_delta(), pops);
    return g.eax();
  }
  uint32_t load() { return call(vd_movie_load, {g_object}, 8); }
  uint32_t next() { return call(vd_movie_next_frame, {g_object}, 8); }
  uint32_t state_word() { return get32(g_object + kMovieStateOffset); }
  int shown() {
    return vd::moviefixture::pattern_frame_number(g_guest_memory_base + g_pixels, 320, 240, 2048);
  }
  GuestCall g;
  uint32_t name_ = 0;
};

// ---- The image pitch ----

TEST(MovieOverridePitch, PowerOfTwoRowsMustFit) {
  struct Case {
    int w, h;
    uint32_t bytes;
    int ok;
    uint32_t pitch;
  } cases[] = {
      {320, 240, 524288, 1, 2048}, {320, 240, 262144, 0, 0},   {512, 256, 524288, 1, 2048}, {513, 256, 524288, 0, 0},
      {1, 1, 4, 1, 4},             {0, 240, 524288, 0, 0},     {320, -1, 524288, 0, 0},     {65536, 65536, 0xFFFFFFFF, 0, 0},
      {16, 9, 1024, 1, 64},        {16, 9, 1023, 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t pitch = 7;
    EXPECT_EQ(movie_image_pitch(c.w, c.h, c.bytes, &pitch), c.ok) << c.w << "x" << c.h << " " << c.bytes;
    if (c.ok) {
      EXPECT_EQ(pitch, c.pitch);
    }
  }
}

// ---- Playing a movie through the overrides ----

// The movie clock here is the timed silent device's, and the device reads a clock of the
// test's own that moves 1/60 s per frame ask: each of the 30 fps movie's frames is due at
// its own ask, however busy the machine is.
double g_test_clock = 0;
double test_clock() { return g_test_clock; }

TEST_F(MovieOverride, LoadPlayToTheEndAndUnload) {
  dsound_mixer_reset_for_tests();
  win32_sdl_hide_windows(1);
  g_test_clock = 100.0;
  dsound_mixer_set_clock_for_tests(test_clock);
  struct Restore {
    ~Restore() {
      dsound_mixer_set_clock_for_tests(nullptr);
      dsound_mixer_reset_for_tests();
      win32_sdl_hide_windows(0);
    }
  } restore;
  LogCapture log;
  ASSERT_EQ(load(), 1u) << log.text();
  EXPECT_EQ(get32(g_object + kMovieWidthOffset), 320u);
  EXPECT_EQ(get32(g_object + kMovieHeightOffset), 240u);
  EXPECT_TRUE(log.has("movie: loaded native MPEG-1/ADX SFD 'MOVIE.SFD' at 320x240, 22050 Hz")) << log.text();
  EXPECT_EQ(log.count("movie: native FFmpeg SFD playback; set VD_NATIVE_FMV=0"), 1);
  EXPECT_TRUE(log.has("using the timed SILENT device")) << log.text();
  // The frame decoded at load time is handed over once, before Play, into the top-left
  // 320x240 of the 512x256 image at pitch 2048.
  EXPECT_EQ(next(), 1u);
  EXPECT_EQ(shown(), 0);
  EXPECT_EQ(g_guest_memory_base[g_pixels + 1280], 0xAB);
  EXPECT_EQ(g_guest_memory_base[g_pixels + 2048 * 240], 0xAB);
  EXPECT_EQ(next(), 0u);
  EXPECT_EQ(call(vd_movie_play, {g_object}, 8), 1u);
  EXPECT_EQ(state_word(), 0u);
  uint32_t copied = 1;
  for (int ask = 0; ask < 600 && state_word() != 2; ++ask) {
    g_test_clock += 1.0 / 60.0;
    EXPECT_EQ(call(vd_movie_check_state, {g_object}, 8), 1u);
    copied += next();
  }
  ASSERT_EQ(state_word(), 2u) << log.text();
  EXPECT_EQ(copied, 61u) << "the frame shown at load, then each of the 60 frames once as it falls due";
  EXPECT_EQ(shown(), 59);
  EXPECT_EQ(g_movie_calls.frames_copied, copied);
  EXPECT_EQ(call(vd_movie_check_state, {g_object}, 8), 1u);
  EXPECT_EQ(call(vd_movie_unload, {g_object}, 8), 1u);
  EXPECT_TRUE(log.has("native FMV: 60 video decoded / 60 displayed / 0 dropped")) << log.text();
  EXPECT_EQ(g_native_movie.object, 0u);
  EXPECT_EQ(call(vd_movie_unload, {g_object}, 8), 0u);
  EXPECT_EQ(call(vd_movie_check_state, {g_object}, 8), 0u);
}

TEST_F(MovieOverride, PauseStoresTheFlagAndStillHandsOverTheLoadFrame) {
  ASSERT_EQ(load(), 1u);
  EXPECT_EQ(call(vd_movie_pause, {g_object, 5}, 12), 1u);
  EXPECT_EQ(state_word(), 5u);
  EXPECT_EQ(vd::media::fmv_state(g_native_movie.player), vd::media::kFmvPaused);
  EXPECT_EQ(next(), 1u);
  EXPECT_EQ(shown(), 0);
  EXPECT_EQ(next(), 0u);
  EXPECT_EQ(call(vd_movie_pause, {g_object, 0}, 12), 1u);
  EXPECT_EQ(state_word(), 0u);
  EXPECT_EQ(vd::media::fmv_state(g_native_movie.player), vd::media::kFmvPlaying);
  // Another object is not the loaded movie.
  uint32_t other = g.alloc(96);
  EXPECT_EQ(call(vd_movie_pause, {other, 1}, 12), 0u);
  EXPECT_EQ(call(vd_movie_play, {other}, 8), 0u);
  EXPECT_EQ(call(vd_movie_unload, {other}, 8), 0u);
  EXPECT_EQ(call(vd_movie_next_frame, {other}, 8), 0u);
  EXPECT_NE(g_native_movie.player, nullptr);
}

TEST_F(MovieOverride, LoadRefusals) {
  struct Case {
    const char* what;
    uint32_t name;  // 1: unterminated 300 bytes, 2: an unmapped address
    const char* log;
  } cases[] = {
      {"empty name", 3, nullptr},
      {"no name", 0, nullptr},
      {"unmapped name", 2, nullptr},
      {"unterminated name", 1, nullptr},
      {"missing file", 4, "movie: native SFD load failed for 'none.sfd': cannot open SFD: "},
      {"refused codecs", 5, "movie: native SFD load failed for 'mp2.sfd': unsupported movie streams: mpeg / mpeg1video / mp2"},
      {"a FIFO in the movie's place, never opened", 6, "is not a regular file; not played"},
  };
  // The FIFO has no writer: opening it for reading would block the run for ever.
  const std::string fifo_name = "fifo-" + std::to_string(getpid()) + ".sfd";
  const std::string fifo = std::string(VD_BINARY_DIR) + "/movies/" + fifo_name;
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const Case& c : cases) {
    LogCapture log;
    uint32_t name = 0;
    if (c.name == 1) {
      name = g.alloc(304);
      memset(g_guest_memory_base + name, 'a', 300);
      g_guest_memory_base[name + 300] = 0;  // 300 characters: longer than a name may be
    } else if (c.name == 2) {
      name = 0x7FFF0000;
    } else if (c.name == 3) {
      name = g.str("");
    } else if (c.name == 4) {
      name = g.str("none.sfd");
    } else if (c.name == 5) {
      name = g.str("mp2.sfd");
    } else if (c.name == 6) {
      name = g.str(fifo_name);
    }
    object(name, g_record);
    EXPECT_EQ(load(), 0u) << c.what;
    EXPECT_EQ(g_native_movie.player, nullptr) << c.what;
    if (c.log) {
      EXPECT_TRUE(log.has(c.log)) << c.what << "\n" << log.text();
    }
  }
  unlink(fifo.c_str());
  // A null object.
  EXPECT_EQ(call(vd_movie_load, {0}, 8), 0u);
}

// VD_FMV_PROBE naming the movie: the probe begins at load, checks each copy into the game's
// image and reports when the movie is unloaded.
TEST_F(MovieOverride, TheMovieProbeChecksTheCopyIntoTheImage) {
  using vd::config::ConfigOverride;
  vd::config::config_override_set(ConfigOverride::VD_FMV_PROBE, "MOVIE", 1);
  LogCapture log;
  ASSERT_EQ(load(), 1u);
  EXPECT_EQ(vd::media::fmv_probe_active(), 1);
  EXPECT_EQ(next(), 1u);
  vd::media::FmvProbeStats stats{};
  vd::media::fmv_probe_get_stats(&stats);
  EXPECT_EQ(stats.padded_checks, 1u);
  EXPECT_EQ(stats.padded_mismatched_rows, 0u);
  // The game's texture upload of the whole padded image matches the frame.
  vd::media::fmv_probe_upload(g_guest_memory_base + g_pixels, kImageBytes, 512, 256, 2048);
  vd::media::fmv_probe_get_stats(&stats);
  EXPECT_EQ(stats.exact_uploads, 1u);
  EXPECT_EQ(stats.complete_chains, 1u);
  call(vd_movie_unload, {g_object}, 8);
  EXPECT_EQ(vd::media::fmv_probe_active(), 0);
  EXPECT_TRUE(log.has("movie probe: 'MOVIE.SFD': "));
  EXPECT_TRUE(log.has("1 padded check(s) / 0 mismatched row(s), 1 upload candidate(s) / 1 exact")) << log.text();
  vd::config::config_override_unset(ConfigOverride::VD_FMV_PROBE);
}

TEST_F(MovieOverride, ANewLoadReplacesTheLoadedMovie) {
  ASSERT_EQ(load(), 1u);
  vd::media::FmvPlayer* first = g_native_movie.player;
  LogCapture log;
  ASSERT_EQ(load(), 1u);
  EXPECT_NE(g_native_movie.player, nullptr);
  EXPECT_TRUE(log.has("native FMV: ")) << log.text();  // the first one reported as it closed
  (void)first;
  EXPECT_EQ(g_movie_calls.loads, 2u);
}

// The game's image record cannot take the frame: the message, state word 3, EAX 0, and no
// further frames or state answers until the next load; never a host fault.
TEST_F(MovieOverride, InvalidImageStorage) {
  struct Case {
    const char* what;
    uint32_t record;  // 0: no record
    uint32_t data, bytes;
    const char* log;
  } cases[] = {
      {"storage too small", 1, 0, 262144, "(data=0x%08x bytes=262144)"},
      {"no image record", 0, 0, 0, "(data=0x00000000 bytes=0)"},
      {"no storage address", 1, 0xFFFFFFFF, kImageBytes, "(data=0x00000000 bytes=524288)"},
      {"storage on an unmapped page", 1, 0x7FFF0000, kImageBytes, "(data=0x7fff0000 bytes=524288)"},
      {"storage running past 4 GB", 1, 0xFFFC0000, kImageBytes, "(data=0xfffc0000 bytes=524288)"},
      {"storage running off its block", 1, 1, kImageBytes + 0x1000000, nullptr},
  };
  for (const Case& c : cases) {
    movie_overrides_reset_for_tests();
    object(name_, c.record ? g_record : 0);
    uint32_t data = c.data == 0 ? g_pixels : c.data == 0xFFFFFFFF ? 0 : c.data == 1 ? g_pixels : c.data;
    record(data, c.bytes);
    ASSERT_EQ(load(), 1u) << c.what;
    LogCapture log;
    EXPECT_EQ(next(), 0u) << c.what;
    EXPECT_EQ(state_word(), 3u) << c.what;
    EXPECT_TRUE(log.has("movie: qvImage storage is invalid for the 320x240 native SFD frame")) << c.what;
    if (c.log) {
      char want[96];
      snprintf(want, sizeof want, c.log, g_pixels);
      EXPECT_TRUE(log.has(want)) << c.what << "\n" << log.text();
    }
    EXPECT_EQ(g_native_movie.failed, 1u);
    EXPECT_EQ(next(), 0u);
    EXPECT_EQ(call(vd_movie_check_state, {g_object}, 8), 0u);
  }
  // The next load starts afresh.
  object(name_, g_record);
  record(g_pixels, kImageBytes);
  ASSERT_EQ(load(), 1u);
  EXPECT_EQ(next(), 1u);
  EXPECT_EQ(call(vd_movie_check_state, {g_object}, 8), 1u);
}

TEST_F(MovieOverride, NativeFmvOffRunsTheGameBodies) {
  tarsel::cvar::set_arg("native_fmv", "0");
  LogCapture log;
  // The stand-in bodies answer 0 and pop their own arguments.
  EXPECT_EQ(load(), 0u);
  EXPECT_EQ(call(vd_movie_pause, {g_object, 1}, 12), 0u);
  EXPECT_EQ(call(vd_movie_play, {g_object}, 8), 0u);
  EXPECT_EQ(next(), 0u);
  EXPECT_EQ(g_native_movie.player, nullptr);
  EXPECT_EQ(state_word(), 0xEEEEEEEEu);
  EXPECT_EQ(log.count("movie: guest SFD playback; set VD_NATIVE_FMV=0 for the retained guest KanReel bodies."), 1)
      << log.text();
  EXPECT_EQ(g_movie_calls.loads, 1u);
  EXPECT_EQ(g_movie_calls.pauses, 1u);
}

TEST_F(MovieOverride, BeatReport) {
  LogCapture log;
  movie_beat_report();
  EXPECT_EQ(log.lines().size(), 0u);
  ASSERT_EQ(load(), 1u);
  next();
  log.clear();
  movie_beat_report();
  EXPECT_TRUE(log.has("[HB]           movie: 1 load(s) (+1), 0 unload(s) (+0), 0 play(s) (+0), 0 state poll(s) (+0), "
                      "1 frame ask(s) (+1), 1 frame(s) copied (+1)"))
      << log.text();
  EXPECT_TRUE(log.has("the movie the guest holds is READY, and the guest's own state word reads 4008636142"))
      << log.text();
  call(vd_movie_unload, {g_object}, 8);
  log.clear();
  movie_beat_report();
  EXPECT_TRUE(log.has("1 load(s) (+0), 1 unload(s) (+1)")) << log.text();
  EXPECT_TRUE(log.has("[HB]             no movie is loaded, so nothing here is waiting on this owner")) << log.text();
}

// The audio decoded at load waits on the movie ring, paused, until Play: the whole 0.75 s
// lead, so the device's first callbacks after Play find their frames (this movie stores
// its sound behind more video than the frame queue holds).
TEST_F(MovieOverride, LoadQueuesTheSoundOnTheMovieRing) {
  ASSERT_EQ(load(), 1u);
  EXPECT_TRUE(vd::audio::movie_audio_active());
  EXPECT_GE(vd::audio::movie_audio_queued_seconds(), 0.75);
  // Paused until Play: frame asks do not move the movie clock.
  auto wait = [] {
    guest_unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    guest_lock();
  };
  wait();
  next();
  EXPECT_EQ(vd::audio::movie_audio_played_seconds(), 0.0);
  call(vd_movie_play, {g_object}, 8);
  // Playing, the device's callbacks move it on: waited for, however slowly they come.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    wait();
    next();
  } while (vd::audio::movie_audio_played_seconds() <= 0.03 && std::chrono::steady_clock::now() < until);
  EXPECT_GT(vd::audio::movie_audio_played_seconds(), 0.03);
}

// ---- The decoder rendezvous ----

class MovieOverrideRendezvous : public MovieOverride {
 protected:
  uint32_t decoder(uint32_t start) {
    uint32_t h = guest_thread_create_ex(start, 0, 0, 1, nullptr);
    EXPECT_NE(h, 0u);
    put32(g_kanreel + kRendezvousDecoderThread, h);
    threads_.push_back(h);
    return h;
  }
  void TearDown() override {
    for (uint32_t h : threads_) guest_thread_join(h, 5000);
    MovieOverride::TearDown();
  }
  std::vector<uint32_t> threads_;
};

TEST_F(MovieOverrideRendezvous, WaitsForTheDecoderToClearTheFlag) {
  put32(g_kanreel + kRendezvousWaitPriority, 2);
  put32(g_kanreel + kRendezvousDonePriority, 0xFFFFFFFF);  // -1
  LogCapture log;
  for (int round = 0; round < 2; ++round) {
    put32(g_kanreel + kRendezvousFlag, 0);
    decoder(kClearFlag);
    EXPECT_EQ(call(vd_override_10002520, {}, 4), 1u);
    EXPECT_EQ(get32(g_kanreel + kRendezvousFlag), 0u);
    EXPECT_EQ(guest_thread_priority_get(), -1);
  }
  EXPECT_EQ(log.count("is WAITED FOR rather than spun (issue #57)"), 1) << log.text();
  EXPECT_FALSE(log.has("DEFERRING"));
}

TEST_F(MovieOverrideRendezvous, ADecoderThatNeverAnswersFallsBackToTheSpin) {
  put32(g_kanreel + kRendezvousFlag, 0);
  decoder(kLeaveFlag);
  LogCapture log;
  EXPECT_EQ(call(vd_override_10002520, {}, 4), 0u);  // the module's own body answered
  EXPECT_TRUE(log.has("override: libKanReel 0x10002520: the decoder did not clear the flag within 1000 ms of being "
                      "resumed. DEFERRING to the original spin"))
      << log.text();
}

TEST_F(MovieOverrideRendezvous, SpinModeOnlyForExactlySpin) {
  struct Case {
    const char* value;
    uint32_t eax;
  } cases[] = {{"spin", 0}, {"1", 1}, {"spinning", 1}, {"", 1}};
  for (const Case& c : cases) {
    movie_overrides_reset_for_tests();
    tarsel::cvar::set_arg("spin", c.value);
    put32(g_kanreel + kRendezvousFlag, 0);
    if (c.eax == 1) decoder(kClearFlag);
    EXPECT_EQ(call(vd_override_10002520, {}, 4), c.eax) << "'" << c.value << "'";
    if (c.eax == 0) {
      EXPECT_EQ(get32(g_kanreel + kRendezvousFlag), 0u);  // nothing was armed
    }
  }
}

}  // namespace
