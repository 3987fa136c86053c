/* Recursion that never ends, one 1 KiB frame per level that the compiler can neither drop
 * nor turn into a loop: it runs off the stack of whichever thread calls it. */
#ifndef FIXTURE_PROGRAMS_DEEP_RECURSION_H
#define FIXTURE_PROGRAMS_DEEP_RECURSION_H

static volatile unsigned g_levels;

static unsigned __attribute__((noinline)) dive(unsigned n) {
  volatile unsigned char frame[1024];
  if (n == 0xFFFFFFFFu) return 0; /* never: keeps the compiler from calling it endless */
  frame[n & 1023] = (unsigned char)n;
  g_levels = n;
  return dive(n + 1) + frame[(n * 7) & 1023];
}

#endif
