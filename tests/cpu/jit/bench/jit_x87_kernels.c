// x87 guest kernels for the recompiler benchmark (bench_jit_x87), in the format of the
// integer kernels: built as a static 32-bit program for the x87 alone (no SSE), run
// natively beside the benchmark it times batches of kernel calls on request; the benchmark
// runs the same image through the recompiler. Kernels call nothing outside this file: the square root, sine and cosine
// are the x87 instructions, and float-to-int conversions switch the control word to
// truncation around a FISTP as the game's runtime does.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static float g_a[16], g_b[16], g_c[16];
static double g_u[1024], g_v[1024];
static float g_f[1024];

static uint32_t bits_f(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}

static uint32_t bits_d(double d) {
  uint64_t u;
  memcpy(&u, &d, 8);
  return (uint32_t)(u ^ (u >> 32));
}

__attribute__((noinline)) uint32_t kernel_init(uint32_t seed) {
  uint32_t x = seed;
  for (int i = 0; i < 16; i++) {
    x = x * 1103515245u + 12345u;
    g_a[i] = (float)((x >> 16) % 1000) / 500.0f - 1.0f;
    x = x * 1103515245u + 12345u;
    g_b[i] = (float)((x >> 16) % 1000) / 500.0f - 1.0f;
  }
  for (int i = 0; i < 1024; i++) {
    x = x * 1103515245u + 12345u;
    g_u[i] = (double)((x >> 8) % 100000) / 1000.0 - 50.0;
    x = x * 1103515245u + 12345u;
    g_v[i] = (double)((x >> 8) % 100000) / 25000.0 - 2.0;
    g_f[i] = (float)(g_u[i] * 3.3);
  }
  return x;
}

// 4x4 single-precision matrix products, the result fed back as the next left operand.
__attribute__((noinline)) uint32_t kernel_matmul(uint32_t rounds) {
  float m[16];
  for (int i = 0; i < 16; i++) m[i] = g_a[i];
  for (uint32_t r = 0; r < rounds; r++) {
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++) {
        float s = 0;
        for (int k = 0; k < 4; k++) s += m[i * 4 + k] * g_b[k * 4 + j];
        g_c[i * 4 + j] = s;
      }
    for (int i = 0; i < 16; i++) m[i] = g_c[i] * 0.5f + g_a[i];
  }
  return bits_f(m[0] + m[5] + m[10] + m[15]);
}

__attribute__((noinline)) uint32_t kernel_dot(uint32_t rounds) {
  double total = 0;
  for (uint32_t r = 0; r < rounds; r++) {
    double s = 0;
    for (int i = 0; i < 1024; i++) s += g_u[i] * g_v[i];
    total += s;
  }
  return bits_d(total);
}

__attribute__((noinline)) uint32_t kernel_sqrt(uint32_t n) {
  double s = 0;
  for (uint32_t i = 1; i <= n; i++) s += __builtin_sqrt((double)i * 1.25);
  return bits_d(s);
}

__attribute__((noinline)) uint32_t kernel_trig(uint32_t n) {
  double s = 0, x = 0.001;
  for (uint32_t i = 0; i < n; i++) {
    s += __builtin_sin(x) * __builtin_cos(x * 0.5);
    x += 0.0137;
  }
  return bits_d(s);
}

__attribute__((noinline)) uint32_t kernel_ftol(uint32_t rounds) {
  int32_t total = 0;
  for (uint32_t r = 0; r < rounds; r++)
    for (int i = 0; i < 1024; i++) total += (int32_t)(g_f[i] * 1.75f);
  return (uint32_t)total;
}

struct kernel {
  const char* name;
  uint32_t (*fn)(uint32_t);
  uint32_t arg;
};

static const struct kernel kKernels[] = {
    {"matmul", kernel_matmul, 200}, {"dot", kernel_dot, 8},   {"sqrt", kernel_sqrt, 4000},
    {"trig", kernel_trig, 1000},    {"ftol", kernel_ftol, 4},
};

#include "kernel_driver.h"
