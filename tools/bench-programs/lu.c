/* A dense LU factorisation in double with partial pivoting, solved forward and back, and
 * the residual of the solution measured: x87 code with loads, multiplies and adds on rows. */
#include "bench.h"

/* The matrix a stays unchanged after set-up; factor works on a copy in lu and records its row
   swaps in pivot, which solve replays on b to get x. residual then checks x against the original a
   and b. The calls must keep that order in each round, and b changes only after the residual is
   taken. */
const char bench_name[] = "lu";

#define N 160

static double a[N][N];
static double lu[N][N];
static double b[N];
static double x[N];
static int pivot[N];

void bench_setup(void) {
  for (int i = 0; i < N; ++i) {
    double row = 0.0;
    for (int j = 0; j < N; ++j) {
      /* The unsigned subtraction may wrap, and the cast to int turns it into -1000 to 1000, so
         entries lie between -1 and 1. */
      a[i][j] = (double)(int)(bench_rand() % 2001u - 1000u) / 1000.0;
      row += a[i][j] < 0 ? -a[i][j] : a[i][j];
    }
    a[i][i] += row;  /* diagonally dominant: well conditioned */
    b[i] = (double)(i % 7) - 3.0;
  }
}

static int factor(void) {
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) lu[i][j] = a[i][j];
  for (int k = 0; k < N; ++k) {
    int best = k;
    double big = lu[k][k] < 0 ? -lu[k][k] : lu[k][k];
    for (int i = k + 1; i < N; ++i) {
      double v = lu[i][k] < 0 ? -lu[i][k] : lu[i][k];
      if (v > big) big = v, best = i;
    }
    /* A column with no non-zero candidate means a singular matrix, reported as 0 before any
       division. */
    if (big == 0.0) return 0;
    pivot[k] = best;
    /* Whole rows are swapped, including multipliers already stored left of column k, so solve can
       apply all swaps before it substitutes. */
    if (best != k)
      for (int j = 0; j < N; ++j) {
        double t = lu[k][j];
        lu[k][j] = lu[best][j];
        lu[best][j] = t;
      }
    double inverse = 1.0 / lu[k][k];
    for (int i = k + 1; i < N; ++i) {
      double f = lu[i][k] * inverse;
      /* The multiplier takes the place of the eliminated entry, which is why the update below
         starts at k + 1. */
      lu[i][k] = f;
      double* target = lu[i];
      const double* source = lu[k];
      for (int j = k + 1; j < N; ++j) target[j] -= f * source[j];
    }
  }
  return 1;
}

static void solve(void) {
  double y[N];
  for (int i = 0; i < N; ++i) y[i] = b[i];
  /* pivot[k] is the row exchanged at step k, not a finished permutation, so the swaps must run in
     ascending order. */
  for (int k = 0; k < N; ++k) {
    double t = y[k];
    y[k] = y[pivot[k]];
    y[pivot[k]] = t;
  }
  for (int i = 0; i < N; ++i) {
    double s = y[i];
    /* L has an implied diagonal of ones, so forward substitution needs no division. */
    for (int j = 0; j < i; ++j) s -= lu[i][j] * y[j];
    y[i] = s;
  }
  for (int i = N - 1; i >= 0; --i) {
    double s = y[i];
    for (int j = i + 1; j < N; ++j) s -= lu[i][j] * x[j];
    x[i] = s / lu[i][i];
  }
}

static double residual(void) {
  double worst = 0.0;
  for (int i = 0; i < N; ++i) {
    double s = -b[i];
    for (int j = 0; j < N; ++j) s += a[i][j] * x[j];
    if (s < 0) s = -s;
    if (s > worst) worst = s;
  }
  return worst;
}

/* Starts above the limit, so bench_check fails if factor gives up before any residual is measured. */
static double last_residual = 1.0;

u32 bench_work(void) {
  u32 sum = 0;
  for (int round = 0; round < 200; ++round) {
    if (!factor()) return 0;
    solve();
    last_residual = residual();
    for (int i = 0; i < N; ++i) sum = sum * 3u + (u32)(int)(x[i] * 1e6);
    b[round % N] += 0.25;
  }
  return sum;
}

int bench_check(u32 sum) {
  (void)sum;
  return last_residual < 1e-9 ? 0 : 1;
}
