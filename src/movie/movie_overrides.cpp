// The movie decoder overrides of libKanReel.dll (see movie_overrides.h).
#include "movie/movie_overrides.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cpu/guest_memory.h"
#include "guest/guest_call.h"
#include "guest/modules.h"
#include "guest/thread_layer.h"
#include "guest/win_entry.h"
#include "audio/dsound.h"
#include "audio/movie_audio.h"
#include "movie/fmv_player.h"
#include "tarsel/cvar.h"
#include "tarsel/log.h"
#include "win32/paths/guest_paths.h"

namespace vd::native {

// Answers the guest's movie calls by driving one native player and one audio ring, then writes the
// size and state words back into the guest's movie object. Load opens both and decodes the first
// image; each next-frame call updates the player at the audio's played time and copies a new image
// into guest storage. The single g_native_movie record links the calls, and a call naming another
// object returns 0. One cached switch can send these six routines to the guest's own bodies, while
// the rendezvous has its own switch and works directly on the module's words.
NativeMovie g_native_movie;
MovieCalls g_movie_calls;

namespace {

constexpr const char* kKanReel = "libKanReel.dll";
constexpr size_t kMovieErrorSize = 256;

int g_native_fmv = -1;  // the runtime variable, -1 until first read
uint32_t g_movie_routine_calls = 0;
int g_rendezvous_mode = -1;  // 0 wait, 1 spin, -1 until first read
uint32_t g_rendezvous_calls = 0;
// The counters as they stood at the previous heartbeat, subtracted to print the growth since then.
MovieCalls g_beat_last;

// The rate goes unused because vd_movie_load has already opened the ring at the player's sample
// rate.
int queue_movie_audio(uint64_t, const float* frames, size_t count, int) {
  return vd::audio::movie_audio_queue(frames, count) ? 1 : 0;
}
double queued_movie_audio(uint64_t) { return vd::audio::movie_audio_queued_seconds(); }

// A page-tested guest word: false when unreadable.
bool read_word(uint32_t address, uint32_t* out) {
  return address != 0 && guest_memory_try_read(address, out, 4) != 0;
}

// The zero-terminated name at `address`, at most kMovieNameMax characters, page-tested.
bool read_name(uint32_t address, std::string* out) {
  out->clear();
  if (address == 0) return false;
  // The inclusive bound leaves room for the terminator: 260 characters pass, 261 are refused. On
  // failure `out` may hold part of the name, so callers must test the result.
  for (uint32_t i = 0; i <= kMovieNameMax; ++i) {
    char c;
    // The first test catches an address that wraps past the top of the 32-bit space. Reading byte
    // by byte lets a name end just before an unreadable page.
    if (address + i < address || !guest_memory_try_read(address + i, &c, 1)) return false;
    if (c == '\0') return true;
    out->push_back(c);
  }
  return false;
}

// The values written here are 0 on play, the guest's own flag on pause, 2 when finished and 3 when
// failed.
void set_state_word(uint32_t object, uint32_t value) {
  win_store32(object + kMovieStateOffset, value, "libKanReel movie state word");
}

// The common prologue: false when the game's own body ran instead.
bool movie_prologue(X86pCpu* cpu, uint32_t* counter, uint32_t linked) {
  // Counted before the switch is read, so the totals include calls the guest's body served. After
  // a false result the caller must return at once, without setting a result of its own.
  ++*counter;
  // Read once and kept, so a later change of the variable has no effect during the run.
  if (g_native_fmv < 0) g_native_fmv = tarsel_cvar_flag("native_fmv", 1) ? 1 : 0;
  if (g_movie_routine_calls++ == 0)
    vd_log_info("movie: %s SFD playback; set VD_NATIVE_FMV=0 for the retained guest KanReel bodies.",
                g_native_fmv ? "native FFmpeg" : "guest");
  if (g_native_fmv) return true;
  x86_guest_body(cpu, kKanReel, linked);
  return false;
}

bool is_loaded(uint32_t object) { return object != 0 && object == g_native_movie.object && g_native_movie.player; }

void close_loaded() {
  // The order matters: the reports need their state before it is cleared, and the player goes
  // before the ring because its sink queues into that ring. Clearing the record last makes
  // is_loaded refuse the old object.
  vd::media::fmv_probe_end();
  if (g_native_movie.player) {
    vd::media::fmv_report(g_native_movie.player);
    vd::media::fmv_close(g_native_movie.player);
  }
  vd::audio::movie_audio_close();
  g_native_movie = NativeMovie{};
}

// Zero gives 1. The int result holds because movie_image_pitch, the caller, limits its sizes to 1
// << 28.
int power_of_two_at_least(uint64_t v) {
  uint64_t p = 1;
  while (p < v) p <<= 1;
  return int(p);
}

// The player opens files by absolute path only; an installation given relative to the
// working directory gives relative host paths.
std::string absolute_host_path(const std::string& path) {
  // An empty path stays empty, and when the working directory cannot be read the path stays
  // relative; fmv_open is left to refuse either.
  if (path.empty() || path[0] == '/') return path;
  char cwd[kHostPathMax];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

const char* state_name(uint32_t state) {
  static const char* const kNames[] = {"READY", "PLAYING", "PAUSED", "FINISHED", "FAILED"};
  // The names follow the order of FmvState, whose last value is 4.
  return state < 5 ? kNames[state] : "?";
}

}  // namespace

int movie_image_pitch(int width, int height, uint32_t storage_bytes, uint32_t* pitch_out) {
  if (width <= 0 || height <= 0 || width > (1 << 28) || height > (1 << 28)) return 0;
  // Worked in 64 bits so the product cannot wrap before it is compared. For 640x480 the pitch is 4
  // x 1024 = 4096 and there are 512 rows, so storage of 2097152 bytes passes and one byte less
  // returns 0.
  uint64_t pitch = 4ull * uint64_t(power_of_two_at_least(uint64_t(width)));
  uint64_t rows = uint64_t(power_of_two_at_least(uint64_t(height)));
  if (pitch > UINT32_MAX || pitch * rows > UINT32_MAX || pitch * rows > storage_bytes) return 0;
  if (pitch_out) *pitch_out = uint32_t(pitch);
  return 1;
}

void vd_movie_load(X86pCpu* cpu) {
  if (!movie_prologue(cpu, &g_movie_calls.loads, kMovieLoad)) return;
  uint32_t object = win_arg(cpu, 1);
  uint32_t name_address = 0;
  std::string name;
  // An unreadable, overlong or empty name fails before close_loaded, so a movie already loaded
  // stays loaded.
  if (object == 0 || !read_word(object + kMovieNameOffset, &name_address) || !read_name(name_address, &name) ||
      name.empty()) {
    // The last number matches the count of guest arguments the routine takes: 1 here, 2 for pause,
    // 0 for the rendezvous.
    win_ret(cpu, 0, 1);
    return;
  }
  const char* path_text = k32_open_path(name.c_str(), 0);
  std::string path = absolute_host_path(path_text ? path_text : "");
  int replaced = k32_open_replaced(name.c_str(), 0);
  // The old movie goes before the new one is tried, since both use the same audio ring. Any
  // failure from here on leaves no movie loaded.
  close_loaded();

  // A FIFO, a device or a socket in the movie's place is refused before the player is asked
  // (which would refuse it too, without blocking, should it appear after this look).
  struct stat st;
  // A failed stat is not refused here: a missing file goes on to fmv_open, which supplies the
  // error text for the log.
  if (!path.empty() && stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    k32_open_note(name.c_str(), 0, replaced, path.c_str());
    vd_log_warn("movie: '%s' (\"%s\") is not a regular file; not played", name.c_str(), path.c_str());
    win_ret(cpu, 0, 1);
    return;
  }
  char message[kMovieErrorSize] = {};
  vd::media::VDFmvAudioSink sink{0, queue_movie_audio, queued_movie_audio};
  vd::media::FmvPlayer* player = vd::media::fmv_open(path.c_str(), &sink, message, sizeof message);
  k32_open_note(name.c_str(), player != nullptr, replaced, path.c_str());
  if (!player) {
    vd_log_error("movie: native SFD load failed for '%s': %s", name.c_str(),
                 message[0] ? message : "unknown decoder error");
    win_ret(cpu, 0, 1);
    return;
  }
  dsound_movie_audio_begin();
  // The ring must be open before the first fmv_update, which may already queue audio through the
  // sink.
  if (!vd::audio::movie_audio_open(vd::media::fmv_sample_rate(player))) {
    vd_log_error("movie: cannot allocate the SFD audio queue");
    vd::media::fmv_close(player);
    win_ret(cpu, 0, 1);
    return;
  }
  // Armed before the update below, so that frames decoded during the load can be traced too.
  vd::media::fmv_probe_begin(name.c_str());
  // Updating at clock 0 shows whether the file yields a picture at all. A file that opens but
  // decodes no video frame fails the load here.
  if (vd::media::fmv_update(player, 0) < 0 || vd::media::fmv_decoded_frames(player) == 0) {
    vd_log_error("movie: SFD '%s' produced no decodable video frame", name.c_str());
    vd::media::fmv_close(player);
    vd::audio::movie_audio_close();
    vd::media::fmv_probe_end();
    win_ret(cpu, 0, 1);
    return;
  }
  // A short audio stream may be fully decoded by that first update, so the ring is told here that
  // nothing more will come.
  if (vd::media::fmv_audio_complete(player)) vd::audio::movie_audio_complete();
  // The trailing 0 and 1 are `failed` and `frame_pending`: the first image is already current in
  // the player but has not reached the guest. The record and the size words are set only now, so a
  // failed load leaves the object's size untouched.
  g_native_movie = NativeMovie{object, player, 0, 1};
  win_store32(object + kMovieWidthOffset, uint32_t(vd::media::fmv_width(player)), "libKanReel movie width");
  win_store32(object + kMovieHeightOffset, uint32_t(vd::media::fmv_height(player)), "libKanReel movie height");
  vd_log_info("movie: loaded native MPEG-1/ADX SFD '%s' at %dx%d, %d Hz", name.c_str(), vd::media::fmv_width(player),
              vd::media::fmv_height(player), vd::media::fmv_sample_rate(player));
  win_ret(cpu, 1, 1);
}

void vd_movie_unload(X86pCpu* cpu) {
  if (!movie_prologue(cpu, &g_movie_calls.unloads, kMovieUnload)) return;
  uint32_t object = win_arg(cpu, 1);
  // Unloading an object other than the loaded one returns 0 and leaves the loaded movie running.
  if (!is_loaded(object)) {
    win_ret(cpu, 0, 1);
    return;
  }
  close_loaded();
  win_ret(cpu, 1, 1);
}

void vd_movie_play(X86pCpu* cpu) {
  if (!movie_prologue(cpu, &g_movie_calls.plays, kMoviePlay)) return;
  uint32_t object = win_arg(cpu, 1);
  if (!is_loaded(object)) {
    win_ret(cpu, 0, 1);
    return;
  }
  set_state_word(object, 0);
  vd::media::fmv_play(g_native_movie.player);
  vd::audio::movie_audio_play();
  win_ret(cpu, 1, 1);
}

void vd_movie_pause(X86pCpu* cpu) {
  if (!movie_prologue(cpu, &g_movie_calls.pauses, kMoviePause)) return;
  uint32_t object = win_arg(cpu, 1);
  uint32_t flag = win_arg(cpu, 2);
  if (!is_loaded(object)) {
    win_ret(cpu, 0, 2);
    return;
  }
  // The guest's flag is stored as given, while the player and the ring get plain 0 or 1. A zero
  // flag resumes and leaves the same state word as play.
  set_state_word(object, flag);
  vd::media::fmv_pause(g_native_movie.player, flag != 0);
  vd::audio::movie_audio_pause(flag != 0);
  win_ret(cpu, 1, 2);
}

void vd_movie_check_state(X86pCpu* cpu) {
  if (!movie_prologue(cpu, &g_movie_calls.state_polls, kMovieCheckState)) return;
  uint32_t object = win_arg(cpu, 1);
  // Once `failed` is set, each poll returns 0 without touching the state word, which keeps the
  // value vd_movie_next_frame gave it.
  if (!is_loaded(object) || g_native_movie.failed) {
    win_ret(cpu, 0, 1);
    return;
  }
  uint32_t state = vd::media::fmv_state(g_native_movie.player);
  if (state == vd::media::kFmvFailed) set_state_word(object, 3);
  if (state == vd::media::kFmvFinished) set_state_word(object, 2);
  // A finished movie still returns 1; the guest learns of the end from the state word.
  win_ret(cpu, state == vd::media::kFmvFailed ? 0 : 1, 1);
}

void vd_movie_next_frame(X86pCpu* cpu) {
  if (!movie_prologue(cpu, &g_movie_calls.frame_asks, kMovieNextFrame)) return;
  uint32_t object = win_arg(cpu, 1);
  if (!is_loaded(object) || g_native_movie.failed) {
    win_ret(cpu, 0, 1);
    return;
  }
  vd::media::FmvPlayer* player = g_native_movie.player;
  dsound_movie_audio_tick();
  int r = vd::media::fmv_update(player, vd::audio::movie_audio_played_seconds());
  // Checked after each update, since any of them may decode the last of the audio.
  if (vd::media::fmv_audio_complete(player)) vd::audio::movie_audio_complete();
  // The second case delivers the image decoded at load: a first ask at clock 0 can give r = 0
  // because that image is already current, yet the guest has no copy. A negative r never copies.
  bool fresh = r > 0 || (r == 0 && g_native_movie.frame_pending);
  bool copied = false;
  if (fresh) {
    // The image record and its storage come from the game: each read is page-tested and
    // the whole storage must be writable guest memory before the frame goes there.
    uint32_t record = 0, data = 0, bytes = 0, pitch = 0;
    // Each failed read ends with zero data and bytes, which the storage test below turns into a
    // failure.
    if (read_word(object + kMovieImageOffset, &record) && record != 0 &&
        (!read_word(record + kImageDataOffset, &data) || !read_word(record + kImageBytesOffset, &bytes))) {
      data = 0;
      bytes = 0;
    }
    int w = vd::media::fmv_width(player), h = vd::media::fmv_height(player);
    void* storage = nullptr;
    // The pitch test needs room for the padded power-of-two image, and the writable test covers
    // all the bytes the record claims, not just the visible rows.
    if (movie_image_pitch(w, h, bytes, &pitch) && data != 0 && guest_memory_is_writable(data, bytes))
      storage = guest_memory_span(data, bytes);
    if (!storage || !vd::media::fmv_copy_bgra(player, storage, bytes, pitch)) {
      vd_log_error("movie: qvImage storage is invalid for the %dx%d native SFD frame (data=0x%08x bytes=%u)", w, h,
                   data, bytes);
      // This lasts until the next load: later next-frame and state calls return 0 at once. The
      // state word becomes 2 if the player had already finished, otherwise 3.
      g_native_movie.failed = 1;
      set_state_word(object, vd::media::fmv_state(player) == vd::media::kFmvFinished ? 2 : 3);
      win_ret(cpu, 0, 1);
      return;
    }
    vd::media::fmv_probe_padded(storage, bytes, pitch);
    g_native_movie.frame_pending = 0;
    copied = true;
  }
  // Read after the copy, so one call can both deliver the last image with result 1 and set the
  // state word to 2.
  uint32_t state = vd::media::fmv_state(player);
  if (state == vd::media::kFmvFinished)
    set_state_word(object, 2);
  else if (state == vd::media::kFmvFailed || r < 0)
    set_state_word(object, 3);
  if (copied) g_movie_calls.frames_copied++;
  // 0 covers both no new image and a failed update; the state word tells them apart.
  win_ret(cpu, copied ? 1 : 0, 1);
}

void vd_override_10002520(X86pCpu* cpu) {
  // Does not pass through movie_prologue, so the native playback switch has no effect here. Only
  // the exact text "spin" selects the guest's loop; an absent or different value waits.
  if (g_rendezvous_mode < 0) {
    const char* text = tarsel_cvar_text("spin");
    g_rendezvous_mode = text && strcmp(text, "spin") == 0 ? 1 : 0;
  }
  if (g_rendezvous_mode == 1) {
    x86_guest_body(cpu, kKanReel, kMovieRendezvous);
    return;
  }
  uint32_t base = 0;
  // The rendezvous words are offsets from where the module is actually loaded, so its base is
  // looked up by name, ignoring case, rather than taken from the linked addresses.
  for (X86Module* m = x86_modules(); m; m = m->next)
    if (m->name && strcasecmp(m->name, kKanReel) == 0) {
      base = m->base ? *m->base : 0;
      break;
    }
  if (base == 0) {
    vd_log_warn("override: libKanReel 0x10002520 cannot find the module; deferring the spin to the original body.");
    x86_guest_body(cpu, kKanReel, kMovieRendezvous);
    return;
  }
  if (g_rendezvous_calls++ == 0)
    vd_log_info("override: libKanReel 0x10002520, the decoder rendezvous spin, is WAITED FOR rather than spun (issue "
                "#57).\n  Set VD_SPIN=spin to run the original 3,000,000-iteration resume loop instead -- the control "
                "this treatment is judged against.");
  // Set before the resume: if the decoder ran first, its clearing of the flag would be overwritten
  // and the wait would run to its limit.
  win_store32(base + kRendezvousFlag, 1, "libKanReel rendezvous flag");
  guest_thread_priority_set(int(win_load32(base + kRendezvousWaitPriority, "libKanReel rendezvous priority")));
  guest_thread_resume(win_load32(base + kRendezvousDecoderThread, "libKanReel decoder thread"));
  // Ends as soon as the flag is no longer 1, or after 1000 waits of 1000 microseconds, about one
  // second when each runs its full length. Waiting replaces the guest's busy loop.
  for (int i = 0; i < kRendezvousWaits && win_load32(base + kRendezvousFlag, "libKanReel rendezvous flag") == 1; ++i)
    guest_cond_wait_us(1000);
  if (win_load32(base + kRendezvousFlag, "libKanReel rendezvous flag") == 1) {
    vd_log_warn("override: libKanReel 0x10002520: the decoder did not clear the flag within %lu ms of being resumed. "
                "DEFERRING to the original spin, which is the faithful behaviour the override exists to avoid -- "
                "logged so the fallback is never silent.",
                (unsigned long)kRendezvousWaits);
    x86_guest_body(cpu, kKanReel, kMovieRendezvous);
    return;
  }
  // Reached only once the flag has changed; the thread then swaps the waiting priority for the one
  // the module keeps for afterwards.
  guest_thread_priority_set(int(win_load32(base + kRendezvousDonePriority, "libKanReel rendezvous priority")));
  win_ret(cpu, 1, 0);
}

// Returns a value so that a static initialiser can call it. The routines are named by linked
// address, as in the calls to x86_guest_body.
int vd_movie_register_overrides() {
  x86_register_override(kKanReel, kMovieLoad, vd_movie_load);
  x86_register_override(kKanReel, kMovieUnload, vd_movie_unload);
  x86_register_override(kKanReel, kMoviePlay, vd_movie_play);
  x86_register_override(kKanReel, kMoviePause, vd_movie_pause);
  x86_register_override(kKanReel, kMovieCheckState, vd_movie_check_state);
  x86_register_override(kKanReel, kMovieNextFrame, vd_movie_next_frame);
  x86_register_override(kKanReel, kMovieRendezvous, vd_override_10002520);
  return 1;
}

void movie_beat_report() {
  // Silent until the first load call, which counts even when it failed or the guest's own body
  // served it.
  if (g_movie_calls.loads == 0) return;
  const MovieCalls& c = g_movie_calls;
  const MovieCalls& l = g_beat_last;
  vd_log_info("[HB]           movie: %lu load(s) (+%lu), %lu unload(s) (+%lu), %lu play(s) (+%lu), %lu state poll(s) "
              "(+%lu), %lu frame ask(s) (+%lu), %lu frame(s) copied (+%lu)",
              (unsigned long)c.loads, (unsigned long)(c.loads - l.loads), (unsigned long)c.unloads,
              (unsigned long)(c.unloads - l.unloads), (unsigned long)c.plays, (unsigned long)(c.plays - l.plays),
              (unsigned long)c.state_polls, (unsigned long)(c.state_polls - l.state_polls),
              (unsigned long)c.frame_asks, (unsigned long)(c.frame_asks - l.frame_asks),
              (unsigned long)c.frames_copied, (unsigned long)(c.frames_copied - l.frames_copied));
  g_beat_last = c;
  if (g_native_movie.player) {
    // Stays 0 when the guest word cannot be read, so a printed 0 can mean playing or unreadable.
    uint32_t word = 0;
    guest_memory_try_read(g_native_movie.object + kMovieStateOffset, &word, 4);
    vd_log_info("[HB]             the movie the guest holds is %s, and the guest's own state word reads %u",
                state_name(vd::media::fmv_state(g_native_movie.player)), word);
  } else {
    vd_log_info("[HB]             no movie is loaded, so nothing here is waiting on this owner");
  }
}

void movie_report() {
  vd::media::fmv_probe_report();
  // The probe's report checks for itself whether it is active, but the player's needs a loaded
  // movie.
  if (g_native_movie.player) vd::media::fmv_report(g_native_movie.player);
}

void movie_overrides_reset_for_tests() {
  if (g_native_movie.player) vd::media::fmv_close(g_native_movie.player);
  vd::media::fmv_probe_end();
  g_native_movie = NativeMovie{};
  g_movie_calls = MovieCalls{};
  g_beat_last = MovieCalls{};
  // -1 makes the next call read the variable again, so each test can choose its own setting. The
  // zeroed call counts bring back the first-call log lines too.
  g_native_fmv = -1;
  g_movie_routine_calls = 0;
  g_rendezvous_mode = -1;
  g_rendezvous_calls = 0;
}

}  // namespace vd::native

// Registered before main, like every override of the game's routines.
static const int vd_movie_overrides_registered = vd::native::vd_movie_register_overrides();
