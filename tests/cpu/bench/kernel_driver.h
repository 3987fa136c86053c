// The native side of the recompiler benchmarks, included after a kernel image's kKernels
// table: times each kernel natively and prints where it lives, so the benchmark can run
// the same bytes through the recompiler.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <time.h>

static double now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

// Prints "init <address> <arg>" and one line "<name> <address> <arg> <result> <ns per call>" per kernel.
int main(void) {
  kernel_init(12345);
  printf("init %lu 12345\n", (unsigned long)(uintptr_t)kernel_init);
  for (unsigned k = 0; k < sizeof kKernels / sizeof kKernels[0]; k++) {
    const struct kernel* kn = &kKernels[k];
    uint32_t result = kn->fn(kn->arg);
    double best = 1e30;
    for (int rep = 0; rep < 7; rep++) {
      int calls = 0;
      double t0 = now_ns(), t1;
      do {
        kn->fn(kn->arg);
        calls++;
        t1 = now_ns();
      } while (t1 - t0 < 2e7);
      double per = (t1 - t0) / calls;
      if (per < best) best = per;
    }
    printf("%s %lu %u %u %.1f\n", kn->name, (unsigned long)(uintptr_t)kn->fn, kn->arg, result, best);
  }
  return 0;
}
