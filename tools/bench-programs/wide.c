/* 64-bit integer work in 32-bit code: a prime sieve whose indices are 64-bit (each step an
 * ADD/ADC pair, each bound a CMP/SBB compare before its branch), Collatz walks on 64-bit
 * values (SHLD, SHRD and ADD/ADC chains) and an FNV-1a hash of the results. */
#include "bench.h"

const char bench_name[] = "wide";

#define LIMIT 2000000u
#define ROUNDS 28

static unsigned char* composite;
static u32 primes_found;

void bench_setup(void) { composite = bench_malloc(LIMIT + 1); }

static u32 sieve(void) {
  for (u32 i = 0; i <= LIMIT; ++i) composite[i] = 0;
  u32 count = 0;
  for (u64 i = 2; i <= LIMIT; ++i) {
    if (composite[i]) continue;
    ++count;
    for (u64 j = i * i; j <= LIMIT; j += i) composite[j] = 1;
  }
  return count;
}

u32 bench_work(void) {
  u32 h = 2166136261u;
  for (int round = 0; round < ROUNDS; ++round) {
    u32 count = sieve();
    primes_found = count;
    u32 longest = 0, at = 0;
    for (u64 s = 1; s < 60000u + (u32)round; ++s) {
      u64 x = s;
      u32 steps = 0;
      while (x != 1) {
        x = (x & 1) ? 3 * x + 1 : x >> 1;
        ++steps;
      }
      if (steps > longest) longest = steps, at = (u32)s;
    }
    u32 v[3] = {count, longest, at};
    for (int k = 0; k < 3; ++k)
      for (int b = 0; b < 4; ++b) {
        h ^= (v[k] >> (8 * b)) & 0xFFu;
        h *= 16777619u;
      }
  }
  return h;
}

/* There are 148933 primes below two million. */
int bench_check(u32 sum) {
  (void)sum;
  return primes_found == 148933u ? 0 : 1;
}
