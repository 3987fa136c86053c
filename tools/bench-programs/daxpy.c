/* Double-precision daxpy and dot products over arrays in memory, counted loops of x87 loads,
 * multiplies and adds with memory operands. The values are small integers and halves, so
 * every result is exact and checked against the same sums in integers. The kernels stay out
 * of line, so they walk their arrays through pointer arguments. */
#include "bench.h"

const char bench_name[] = "daxpy";

#define N 2000

static double x[N];
static double y[N];
static double z[N];
static int xi[N];
static int yi[N];

__attribute__((noinline)) static void daxpy(u32 n, double a, const double* from, double* to) {
  for (u32 i = 0; i < n; ++i) to[i] += a * from[i];
}

__attribute__((noinline)) static double dot(u32 n, const double* a, const double* b) {
  double s = 0.0;
  for (u32 i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

/* y = a*x + b*y + z, one pass with three loads per element. */
static void combine(u32 n, double a, double b, const double* u, double* v, const double* w) {
  for (u32 i = 0; i < n; ++i) v[i] = a * u[i] + b * v[i] + w[i];
}

void bench_setup(void) {
  for (u32 i = 0; i < N; ++i) {
    xi[i] = (int)(bench_rand() % 17u) - 8;
    yi[i] = (int)(bench_rand() % 33u) - 16;
    x[i] = xi[i];
    y[i] = yi[i];
    z[i] = 0.0;
  }
}

static int exact = 1;

u32 bench_work(void) {
  u32 sum = 0;
  for (int round = 0; round < 42000; ++round) {
    /* Two steps that cancel: y += a x, then y -= a x leave y as it was. */
    double a = 0.5 * (double)(1 + round % 4);
    daxpy(N, a, x, y);
    double d1 = dot(N, x, y);
    daxpy(N, -a, x, y);
    double d2 = dot(N, y, y);
    combine(N, 1.0, 1.0, z, y, z);  /* z is zero: y stays */
    sum = sum * 31u + (u32)(int)(d1 * 2.0) + (u32)(int)d2;
  }
  /* The same sums in integers: x.(y + x/2) * 2 = 2 x.y + x.x, and y.y. */
  int xy = 0, xx = 0, yy = 0;
  for (u32 i = 0; i < N; ++i) xy += xi[i] * yi[i], xx += xi[i] * xi[i], yy += yi[i] * yi[i];
  double d1 = dot(N, x, y) * 2.0 + dot(N, x, x);
  if (d1 != (double)(2 * xy + xx) || dot(N, y, y) != (double)yy) exact = 0;
  for (u32 i = 0; i < N; ++i)
    if (y[i] != (double)yi[i]) exact = 0;
  return sum;
}

int bench_check(u32 sum) {
  (void)sum;
  return exact ? 0 : 1;
}
