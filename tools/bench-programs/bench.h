/* The frame every benchmark program shares. One source builds twice with the same flags:
 * as a native 32-bit Linux program (BENCH_NATIVE, gcc -m32) and as a bare PE32 Vordo.exe
 * stand-in run by vdnative (entry symbol fixture_program_entry, imports from KERNEL32 and
 * MSVCR71, which the host answers). A program defines
 *   const char bench_name[];          its name in the report
 *   void bench_setup(void);           untimed preparation
 *   unsigned bench_work(void);        the timed work loop; answers the checksum
 *   int bench_check(unsigned sum);    its own check of the result: 0 when it holds
 * and includes this file once. The frame prints
 *   bench-ready NAME                  at entry (the driver times start-up to this line)
 *   bench NAME checksum 0xXXXXXXXX work_ns N
 * and ends with status 0, or 1 when the program's own check failed. Both builds run with the
 * x87 control word they start with: 0x037F (64-bit precision, round to nearest, all
 * exceptions masked) natively and under vdnative alike. */
#ifndef BENCH_PROGRAMS_BENCH_H
#define BENCH_PROGRAMS_BENCH_H

typedef unsigned int u32;
typedef int i32;
typedef unsigned long long u64;

extern const char bench_name[];
void bench_setup(void);
u32 bench_work(void);
int bench_check(u32 sum);

#ifdef BENCH_NATIVE
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
static u64 bench_now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (u64)t.tv_sec * 1000000000ull + (u64)t.tv_nsec;
}
static void bench_write(const char* text, u32 size) {
  while (size) {
    long n = write(1, text, size);
    if (n <= 0) return;
    text += n;
    size -= (u32)n;
  }
}
#define bench_malloc malloc
#define bench_free free
#define bench_exit exit
#else
#define BENCH_IMPORT __declspec(dllimport)
BENCH_IMPORT void __stdcall ExitProcess(unsigned code);
BENCH_IMPORT void* __stdcall GetStdHandle(unsigned which);
BENCH_IMPORT int __stdcall QueryPerformanceCounter(u64* counter);
BENCH_IMPORT int __stdcall WriteFile(void* file, const void* buffer, unsigned size, unsigned* done, void* overlapped);
BENCH_IMPORT void* __cdecl malloc(unsigned size);
BENCH_IMPORT void __cdecl free(void* block);
/* The host's counter runs at 1 GHz. */
static u64 bench_now_ns(void) {
  u64 t = 0;
  QueryPerformanceCounter(&t);
  return t;
}
static void bench_write(const char* text, u32 size) {
  unsigned done = 0;
  WriteFile(GetStdHandle(0xFFFFFFF5u), text, size, &done, 0);
}
#define bench_malloc malloc
#define bench_free free
#define bench_exit ExitProcess
/* The image is as large as the retail executable's known addresses, which the host's
 * overrides resolve inside it (the same pad as the installation's own Vordo.exe). */
__attribute__((used)) char bench_pad[0x700000] = {1};
#endif

typedef struct BenchLine {
  char text[128];
  u32 size;
} BenchLine;

static void bench_put(BenchLine* line, const char* s) {
  while (*s && line->size < sizeof line->text) line->text[line->size++] = *s++;
}
static void bench_put_u64(BenchLine* line, u64 v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = (char)('0' + (int)(v % 10u));
    v /= 10u;
  } while (v);
  while (n && line->size < sizeof line->text) line->text[line->size++] = digits[--n];
}
static void bench_put_hex(BenchLine* line, u32 v) {
  bench_put(line, "0x");
  for (int shift = 28; shift >= 0; shift -= 4)
    if (line->size < sizeof line->text) line->text[line->size++] = "0123456789abcdef"[(v >> shift) & 15u];
}

/* A small deterministic generator the programs share (xorshift32). */
static u32 bench_rand_state = 2463534242u;
static inline u32 bench_rand(void) {
  u32 x = bench_rand_state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return bench_rand_state = x;
}

static int bench_main(void) {
  BenchLine line = {{0}, 0};
  bench_put(&line, "bench-ready ");
  bench_put(&line, bench_name);
  bench_put(&line, "\n");
  bench_write(line.text, line.size);
  bench_setup();
  u64 start = bench_now_ns();
  u32 sum = bench_work();
  u64 end = bench_now_ns();
  int bad = bench_check(sum);
  line.size = 0;
  bench_put(&line, "bench ");
  bench_put(&line, bench_name);
  bench_put(&line, " checksum ");
  bench_put_hex(&line, sum);
  bench_put(&line, " work_ns ");
  bench_put_u64(&line, end - start);
  bench_put(&line, bad ? " check FAILED\n" : "\n");
  bench_write(line.text, line.size);
  return bad ? 1 : 0;
}

#ifdef BENCH_NATIVE
int main(void) { return bench_main(); }
#else
void fixture_program_entry(void) { ExitProcess((unsigned)bench_main()); }
#endif

#endif
