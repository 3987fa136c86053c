// The native side of the recompiler benchmarks, included after a kernel image's kKernels
// table. The image runs as the benchmark's child on two pipes (kernel_wire.h): it tells
// where each kernel lives, so the benchmark can run the same bytes through the recompiler,
// and on request times a batch of calls of one kernel natively.
#pragma once

#include <stdint.h>
#include <string.h>
#include <time.h>

#include "../../snippet_runner32.h"
#include "kernel_wire.h"

static double now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

int main(void) {
  const uint32_t count = sizeof kKernels / sizeof kKernels[0];
  kernel_init(12345);
  struct bench_native_request req;
  while (read_all(&req, sizeof req)) {
    if (req.magic != BENCH_NATIVE_MAGIC) return 2;
    struct bench_native_reply r;
    memset(&r, 0, sizeof r);
    r.magic = BENCH_NATIVE_MAGIC;
    r.count = count;
    r.init_address = (uint32_t)(uintptr_t)kernel_init;
    r.init_arg = 12345;
    if (req.kernel < count) {
      const struct kernel* kn = &kKernels[req.kernel];
      strncpy(r.name, kn->name, sizeof r.name - 1);
      r.address = (uint32_t)(uintptr_t)kn->fn;
      r.arg = kn->arg;
      if (req.calls == 0) {
        r.result = kn->fn(kn->arg);
      } else {
        // One clock read per call: each call is timed from the end of the previous read.
        double start = now_ns(), last = start, fastest = 1e30;
        for (uint32_t i = 0; i < req.calls; i++) {
          r.result = kn->fn(kn->arg);
          double t = now_ns();
          if (t - last < fastest) fastest = t - last;
          last = t;
        }
        r.fastest_ns = fastest;
        r.total_ns = last - start;
      }
    }
    if (!write_all(&r, sizeof r)) return 3;
  }
  return 0;
}
