// The movie decoder overrides: seven routines of the game's movie module libKanReel.dll
// answered by the native player (load, unload, play, pause, state check, next frame) and
// the decoder rendezvous the game otherwise spins on. The game's movie object and image
// are kept up to date where the game reads them; the movie clock is the movie audio ring's
// played time.
#pragma once

#include <cstdint>

struct X86pCpu;

namespace vd::media {
struct FmvPlayer;
}

namespace vd::native {

// The game's movie object and image record (guest memory).
inline constexpr uint32_t kMovieNameOffset = 20;
inline constexpr uint32_t kMovieWidthOffset = 32;
inline constexpr uint32_t kMovieHeightOffset = 36;
inline constexpr uint32_t kMovieStateOffset = 80;
inline constexpr uint32_t kMovieImageOffset = 88;
inline constexpr uint32_t kImageBytesOffset = 48;
inline constexpr uint32_t kImageDataOffset = 52;
inline constexpr uint32_t kMovieNameMax = 260;

// Linked addresses in libKanReel.dll.
inline constexpr uint32_t kMovieLoad = 0x10001AB0;
inline constexpr uint32_t kMovieUnload = 0x10001FA0;
inline constexpr uint32_t kMoviePlay = 0x10002040;
inline constexpr uint32_t kMoviePause = 0x100020C0;
inline constexpr uint32_t kMovieCheckState = 0x10002140;
inline constexpr uint32_t kMovieNextFrame = 0x100021C0;
inline constexpr uint32_t kMovieRendezvous = 0x10002520;
// The rendezvous words, relative to the module's base.
inline constexpr uint32_t kRendezvousFlag = 0x572B0;
inline constexpr uint32_t kRendezvousWaitPriority = 0x57294;
inline constexpr uint32_t kRendezvousDonePriority = 0x572A8;
inline constexpr uint32_t kRendezvousDecoderThread = 0x14A1FC;
inline constexpr int kRendezvousWaits = 1000;  // of 1000 microseconds each

struct NativeMovie {
  uint32_t object;  // guest address of the loaded movie object, 0 when none
  vd::media::FmvPlayer* player;
  uint32_t failed;
  uint32_t frame_pending;  // a frame decoded at load time not yet copied
};
struct MovieCalls {
  uint32_t loads, unloads, plays, pauses, state_polls, frame_asks, frames_copied;
};

extern NativeMovie g_native_movie;
extern MovieCalls g_movie_calls;

void vd_movie_load(X86pCpu* cpu);
void vd_movie_unload(X86pCpu* cpu);
void vd_movie_play(X86pCpu* cpu);
void vd_movie_pause(X86pCpu* cpu);
void vd_movie_check_state(X86pCpu* cpu);
void vd_movie_next_frame(X86pCpu* cpu);
void vd_override_10002520(X86pCpu* cpu);
// Registers the seven (at start-up, from a static initialiser).
int vd_movie_register_overrides();

// 1 with the image's row pitch (4 x the width's power of two) when the storage holds the
// height's power of two rows of it; else 0.
int movie_image_pitch(int width, int height, uint32_t storage_bytes, uint32_t* pitch_out);

// The heartbeat's movie lines and the end-of-run report.
void movie_beat_report();
void movie_report();

// Closes the loaded movie and forgets the cached switches and counters (tests only).
void movie_overrides_reset_for_tests();

}  // namespace vd::native
