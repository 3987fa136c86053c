/* A Vordo.exe stand-in that plays a tone through DirectSound the way the game plays its
 * sounds: DirectSoundCreate, a primary buffer set to 22050 Hz 16-bit stereo (which opens the
 * playback device), then a one-second looping 16-bit mono buffer holding a 440 Hz sine at
 * half scale, played while the main thread polls GetCurrentPosition back to back until the
 * play cursor has wrapped twice. Meanwhile a second thread twenty times locks part of the
 * buffer, sleeps 50 ms and unlocks it, and the main thread keeps calling SetVolume(0) between
 * its polls: a locked buffer must stop neither the cursor nor the other thread's calls.
 * Ends with ExitProcess(0); every step that goes wrong ends the process with its own code
 * (see kFail*). */
#include "programs.h"

PROG_DEFINE_PAD();

typedef long HResult;
typedef struct ComObject {
  void** vtable;
} ComObject;

typedef struct WaveFormat {
  unsigned short tag;
  unsigned short channels;
  unsigned samples_per_sec;
  unsigned avg_bytes_per_sec;
  unsigned short block_align;
  unsigned short bits;
  unsigned short extra;
} WaveFormat;

typedef struct BufferDesc {
  unsigned size;
  unsigned flags;
  unsigned bytes;
  unsigned reserved;
  WaveFormat* format;
} BufferDesc;

PROG_IMPORT HResult __stdcall DirectSoundCreate(const void* guid, ComObject** out, void* outer);
PROG_IMPORT unsigned __cdecl _beginthreadex(void* security, unsigned stack, unsigned(__stdcall* start)(void*),
                                            void* argument, unsigned flags, unsigned* thread_id);

enum {
  kFailCreate = 70,
  kFailPrimary,
  kFailSecondary,
  kFailCursorStuck, /* 73: the play cursor did not move for 5 s */
  kFailThread,
  kFailLocker,
  kFailLockerUnfinished,
  kFailPosition = 78,
  kFailVolume,
};

/* IDirectSound and IDirectSoundBuffer slots. */
enum { kDsCreateSoundBuffer = 3, kDsSetCooperativeLevel = 6 };
enum {
  kBufGetCurrentPosition = 4,
  kBufLock = 11,
  kBufPlay = 12,
  kBufSetFormat = 14,
  kBufSetVolume = 15,
  kBufUnlock = 19,
};

#define DSBCAPS_PRIMARYBUFFER 0x1u
#define DSBPLAY_LOOPING 0x1u
#define kRate 22050u
#define kToneHz 440u
#define kBufferBytes (2u * kRate)
#define kLockRounds 20
#define kStuckMs 5000ul

typedef HResult(__stdcall* CreateBufferFn)(ComObject*, const BufferDesc*, ComObject**, void*);
typedef HResult(__stdcall* CooperativeFn)(ComObject*, unsigned, unsigned);
typedef HResult(__stdcall* SetFormatFn)(ComObject*, const WaveFormat*);
typedef HResult(__stdcall* LockFn)(ComObject*, unsigned, unsigned, void**, unsigned*, void**, unsigned*, unsigned);
typedef HResult(__stdcall* UnlockFn)(ComObject*, void*, unsigned, void*, unsigned);
typedef HResult(__stdcall* PlayFn)(ComObject*, unsigned, unsigned, unsigned);
typedef HResult(__stdcall* PositionFn)(ComObject*, unsigned*, unsigned*);
typedef HResult(__stdcall* VolumeFn)(ComObject*, long);

#define METHOD(object, slot, type) ((type)((object)->vtable[slot]))

static volatile int g_locker_rounds;
static volatile int g_locker_failure;

/* sin(x) for |x| <= pi/2 (Taylor to x^13: error below 1e-9). */
static double sine_near_zero(double x) {
  double x2 = x * x, term = x, sum = x;
  for (int k = 1; k <= 6; ++k) {
    term = -term * x2 / (double)((2 * k) * (2 * k + 1));
    sum += term;
  }
  return sum;
}

/* sin(2 pi k / n) for 0 <= k < n. */
static double sine_turn(unsigned k, unsigned n) {
  const double pi = 3.14159265358979323846;
  double x = 2.0 * pi * (double)k / (double)n;
  if (x > pi) x -= 2.0 * pi;
  if (x > pi / 2) x = pi - x;
  if (x < -pi / 2) x = -pi - x;
  return sine_near_zero(x);
}

static unsigned __stdcall locker(void* argument) {
  ComObject* buffer = (ComObject*)argument;
  for (int round = 0; round < kLockRounds; ++round) {
    void *first = 0, *second = 0;
    unsigned first_bytes = 0, second_bytes = 0;
    unsigned offset = (unsigned)round * 4000u % kBufferBytes;
    if (METHOD(buffer, kBufLock, LockFn)(buffer, offset, 4096, &first, &first_bytes, &second, &second_bytes, 0) != 0 ||
        first == 0 || first_bytes + second_bytes != 4096) {
      g_locker_failure = 1;
      return 1;
    }
    Sleep(50);
    if (METHOD(buffer, kBufUnlock, UnlockFn)(buffer, first, first_bytes, second, second_bytes) != 0) {
      g_locker_failure = 1;
      return 1;
    }
    g_locker_rounds = round + 1;
  }
  return 0;
}

int fixture_program_entry(void) {
  ComObject* sound = 0;
  if (DirectSoundCreate(0, &sound, 0) != 0 || sound == 0) ExitProcess(kFailCreate);
  METHOD(sound, kDsSetCooperativeLevel, CooperativeFn)(sound, 0x10004, 2);

  BufferDesc primary_desc = {sizeof(BufferDesc), DSBCAPS_PRIMARYBUFFER, 0, 0, 0};
  ComObject* primary = 0;
  if (METHOD(sound, kDsCreateSoundBuffer, CreateBufferFn)(sound, &primary_desc, &primary, 0) != 0 || primary == 0)
    ExitProcess(kFailPrimary);
  WaveFormat stereo = {1, 2, kRate, kRate * 4, 4, 16, 0};
  if (METHOD(primary, kBufSetFormat, SetFormatFn)(primary, &stereo) != 0) ExitProcess(kFailPrimary);

  WaveFormat mono = {1, 1, kRate, kRate * 2, 2, 16, 0};
  BufferDesc tone_desc = {sizeof(BufferDesc), 0, kBufferBytes, 0, &mono};
  ComObject* tone = 0;
  if (METHOD(sound, kDsCreateSoundBuffer, CreateBufferFn)(sound, &tone_desc, &tone, 0) != 0 || tone == 0)
    ExitProcess(kFailSecondary);
  void *pcm = 0, *rest = 0;
  unsigned pcm_bytes = 0, rest_bytes = 0;
  if (METHOD(tone, kBufLock, LockFn)(tone, 0, 0, &pcm, &pcm_bytes, &rest, &rest_bytes, 0) != 0 ||
      pcm_bytes != kBufferBytes || rest_bytes != 0)
    ExitProcess(kFailSecondary);
  short* samples = (short*)pcm;
  for (unsigned n = 0; n < kRate; ++n) {
    double v = 16384.0 * sine_turn(kToneHz * n % kRate, kRate);
    samples[n] = (short)(v >= 0 ? v + 0.5 : v - 0.5);
  }
  if (METHOD(tone, kBufUnlock, UnlockFn)(tone, pcm, pcm_bytes, rest, rest_bytes) != 0) ExitProcess(kFailSecondary);
  if (METHOD(tone, kBufPlay, PlayFn)(tone, 0, 0, DSBPLAY_LOOPING) != 0) ExitProcess(kFailSecondary);

  unsigned thread_id = 0;
  if (_beginthreadex(0, 0, locker, tone, 0, &thread_id) == 0) ExitProcess(kFailThread);

  unsigned last = 0, wraps = 0;
  unsigned long moved_at = GetTickCount();
  while (wraps < 2) {
    unsigned play = 0, write = 0;
    if (METHOD(tone, kBufGetCurrentPosition, PositionFn)(tone, &play, &write) != 0) ExitProcess(kFailPosition);
    if (play != last) {
      if (play < last) ++wraps;
      last = play;
      moved_at = GetTickCount();
    } else if (GetTickCount() - moved_at > kStuckMs) {
      ExitProcess(kFailCursorStuck);
    }
    if (METHOD(tone, kBufSetVolume, VolumeFn)(tone, 0) != 0) ExitProcess(kFailVolume);
    if (g_locker_failure) ExitProcess(kFailLocker);
  }

  unsigned long waited = GetTickCount();
  while (g_locker_rounds < kLockRounds) {
    if (g_locker_failure) ExitProcess(kFailLocker);
    if (GetTickCount() - waited > kStuckMs) ExitProcess(kFailLockerUnfinished);
    Sleep(10);
  }
  ExitProcess(0);
  return 0;
}
