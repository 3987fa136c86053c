// Wire format between the recompiler benchmarks and their native kernel image, which runs
// beside them as a child (kernel_driver.h) so that native and recompiled batches of one
// kernel can be timed close together. The layout is the same in the 32-bit image and the
// 64-bit benchmark: the doubles come first, at offsets a multiple of 8.
#pragma once
#include <assert.h>
#include <stdint.h>

#define BENCH_NATIVE_MAGIC 0x424E4348u

// calls == 0 asks for the description of kernel number `kernel` of the image's table;
// otherwise the image calls that kernel `calls` times, timing every call.
struct bench_native_request {
  uint32_t magic;
  uint32_t kernel;
  uint32_t calls;
  uint32_t reserved;
};

struct bench_native_reply {
  double fastest_ns;  // the fastest call of the batch: the least disturbed one
  double total_ns;    // the whole batch
  uint32_t magic;
  uint32_t count;  // kernels in the table; a request for a kernel past it gets only this
  uint32_t init_address, init_arg;  // the set-up function, already run in the image
  uint32_t address, arg;
  uint32_t result;  // of the first call after the set-up (description) or of the batch's last call
  uint32_t reserved;
  char name[16];
};

static_assert(sizeof(struct bench_native_request) == 16, "request layout");
static_assert(sizeof(struct bench_native_reply) == 64, "reply layout");
