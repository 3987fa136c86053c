/* program_movie: plays the installation's movie.sfd through the movie routines of
 * libKanReel.dll, as the game does: a movie object naming the file, an image record with
 * power-of-two storage, load, play, frame asks until the state word reads 2 (finished),
 * unload; then the decoder rendezvous with a suspended decoder thread of its own that
 * clears the rendezvous flag once it runs. ExitProcess(0) when every step held; 80 and up
 * name the failing step. */
#include "programs.h"

PROG_DEFINE_PAD();

/* MSVCR71 */
PROG_IMPORT unsigned __cdecl _beginthreadex(void* security, unsigned stack, unsigned(__stdcall* start)(void*),
                                            void* arg, unsigned flags, unsigned* thread_id);

/* The movie routines (linked addresses less the module's linked base 0x10000000). */
#define KR_LOAD 0x1AB0
#define KR_UNLOAD 0x1FA0
#define KR_PLAY 0x2040
#define KR_CHECK_STATE 0x2140
#define KR_NEXT_FRAME 0x21C0
#define KR_RENDEZVOUS 0x2520
/* The rendezvous words. */
#define KR_FLAG 0x572B0
#define KR_WAIT_PRIORITY 0x57294
#define KR_DONE_PRIORITY 0x572A8
#define KR_DECODER_THREAD 0x14A1FC

#define CREATE_SUSPENDED 4
#define IMAGE_W 512
#define IMAGE_H 256

typedef int(__stdcall* MovieCall)(void* movie);
typedef int(__stdcall* Rendezvous)(void);

static unsigned char g_movie[96];
static unsigned char g_image_record[64];
static unsigned char g_pixels[IMAGE_W * IMAGE_H * 4];
static char g_name[] = "movie.sfd";
static volatile unsigned* g_flag;

static void put32(unsigned char* at, unsigned v) { *(unsigned*)at = v; }
static unsigned get32(const unsigned char* at) { return *(const volatile unsigned*)at; }

/* The frame number the generated movie shows: eight bars across the top, bit 7 first. */
static int shown_frame(int w, int h) {
  int n = 0;
  for (int bar = 0; bar < 8; ++bar) {
    int x = (2 * bar + 1) * w / 16;
    unsigned char g = g_pixels[(h / 8) * IMAGE_W * 4 + x * 4 + 1];
    n = (n << 1) | (g > 128 ? 1 : 0);
  }
  return n;
}

static unsigned __stdcall decoder_thread(void* arg) {
  (void)arg;
  *g_flag = 0;
  return 0;
}

void fixture_program_entry(void) {
  unsigned char* base = (unsigned char*)GetModuleHandleA("libKanReel.dll");
  if (!base) ExitProcess(80);
  MovieCall load = (MovieCall)(base + KR_LOAD);
  MovieCall unload = (MovieCall)(base + KR_UNLOAD);
  MovieCall play = (MovieCall)(base + KR_PLAY);
  MovieCall check_state = (MovieCall)(base + KR_CHECK_STATE);
  MovieCall next_frame = (MovieCall)(base + KR_NEXT_FRAME);

  put32(g_movie + 20, (unsigned)g_name);
  put32(g_movie + 80, 0xFFFFFFFFu);
  put32(g_movie + 88, (unsigned)g_image_record);
  put32(g_image_record + 48, sizeof g_pixels);
  put32(g_image_record + 52, (unsigned)g_pixels);

  if (!load(g_movie)) ExitProcess(81);
  int w = (int)get32(g_movie + 32), h = (int)get32(g_movie + 36);
  if (w != 320 || h != 240) ExitProcess(82);
  if (!play(g_movie) || get32(g_movie + 80) != 0) ExitProcess(83);
  unsigned start = (unsigned)GetTickCount();
  int frames = 0;
  while (get32(g_movie + 80) != 2) {
    if (!check_state(g_movie)) ExitProcess(84);
    frames += next_frame(g_movie);
    if ((unsigned)GetTickCount() - start > 20000) ExitProcess(85);
    Sleep(5);
  }
  /* On a device that mixes in large periods the clock moves in steps of several frames, so
     only some frames reach the image; the last one must. */
  if (frames < 1 || shown_frame(w, h) != 59) ExitProcess(86);
  if (!unload(g_movie) || unload(g_movie)) ExitProcess(87);

  /* The rendezvous: the host resumes the decoder thread named at +0x14A1FC and waits for it
     to clear the flag. */
  g_flag = (volatile unsigned*)(base + KR_FLAG);
  *g_flag = 0;
  put32(base + KR_WAIT_PRIORITY, 2);
  put32(base + KR_DONE_PRIORITY, 0);
  unsigned tid = 0;
  unsigned thread = _beginthreadex(0, 0, decoder_thread, 0, CREATE_SUSPENDED, &tid);
  if (!thread) ExitProcess(88);
  put32(base + KR_DECODER_THREAD, (unsigned)thread);
  if (((Rendezvous)(base + KR_RENDEZVOUS))() != 1) ExitProcess(89);
  if (*g_flag != 0) ExitProcess(90);
  ExitProcess(0);
}
