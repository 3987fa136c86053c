/* Integer matrix products over 2-D arrays whose rows are not a power of two wide, so the
 * compiler computes every element's address from row and column: C = A*B walked row by
 * column, and the transposed product walked row by row. */
#include "bench.h"

const char bench_name[] = "matmul";

#define N 120
#define M 136

static int a[N][M];
static int b[M][N];
static int bt[N][M];
static int c[N][N];
static int d[N][N];
static int vector[N];
static int left[N];
static int right[N];

void bench_setup(void) {
  for (int i = 0; i < N; ++i)
    for (int k = 0; k < M; ++k) a[i][k] = (int)(bench_rand() % 41u) - 20;
  for (int k = 0; k < M; ++k)
    for (int j = 0; j < N; ++j) b[k][j] = (int)(bench_rand() % 41u) - 20;
  for (int j = 0; j < N; ++j) vector[j] = (int)(bench_rand() % 9u) - 4;
}

/* c = a * b, the inner loop stepping down a column of b. */
static void multiply(void) {
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) {
      int s = 0;
      for (int k = 0; k < M; ++k) s += a[i][k] * b[k][j];
      c[i][j] = s;
    }
}

/* d = a * b through b's transpose, both inner operands walked along a row. */
static void multiply_transposed(void) {
  for (int k = 0; k < M; ++k)
    for (int j = 0; j < N; ++j) bt[j][k] = b[k][j];
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) {
      int s = 0;
      for (int k = 0; k < M; ++k) s += a[i][k] * bt[j][k];
      d[i][j] = s;
    }
}

static int products_agree = 1;

u32 bench_work(void) {
  u32 sum = 0;
  for (int round = 0; round < 360; ++round) {
    a[round % N][round % M] += round + 1;
    b[(round * 7) % M][(round * 5) % N] -= round;
    multiply();
    multiply_transposed();
    for (int i = 0; i < N; ++i)
      for (int j = 0; j < N; ++j) {
        if (c[i][j] != d[i][j]) products_agree = 0;
        sum = sum * 33u + (u32)c[i][j];
      }
  }
  /* (A*B)*v against A*(B*v), in integers both ways. */
  for (int i = 0; i < N; ++i) {
    int s = 0;
    for (int j = 0; j < N; ++j) s += c[i][j] * vector[j];
    left[i] = s;
  }
  int bv[M];
  for (int k = 0; k < M; ++k) {
    int s = 0;
    for (int j = 0; j < N; ++j) s += b[k][j] * vector[j];
    bv[k] = s;
  }
  for (int i = 0; i < N; ++i) {
    int s = 0;
    for (int k = 0; k < M; ++k) s += a[i][k] * bv[k];
    right[i] = s;
  }
  return sum;
}

int bench_check(u32 sum) {
  (void)sum;
  if (!products_agree) return 1;
  for (int i = 0; i < N; ++i)
    if (left[i] != right[i]) return 1;
  return 0;
}
