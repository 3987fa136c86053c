/* A double polynomial of degree 12 with known roots, evaluated by Horner's rule across an
 * interval; its sign changes found by compares and every root refined by bisection, each
 * step a compare whose outcome the x87 status word carries to a branch. */
#include "bench.h"

const char bench_name[] = "horner";

#define DEGREE 12

static double coefficients[DEGREE + 1];  /* coefficients[0] is the constant term */
static double roots[DEGREE];

static double horner(const double* c, int degree, double x) {
  double s = c[degree];
  for (int i = degree - 1; i >= 0; --i) s = s * x + c[i];
  return s;
}

/* Refines a root in [lo, hi] where the polynomial changes sign. */
static double bisect(double lo, double hi) {
  double flo = horner(coefficients, DEGREE, lo);
  for (int step = 0; step < 60; ++step) {
    double mid = 0.5 * (lo + hi);
    if (mid <= lo || mid >= hi) break;
    double fmid = horner(coefficients, DEGREE, mid);
    if (fmid == 0.0) return mid;
    if ((fmid < 0.0) == (flo < 0.0))
      lo = mid, flo = fmid;
    else
      hi = mid;
  }
  return 0.5 * (lo + hi);
}

void bench_setup(void) {
  /* The product of (x - r) over roots r = -0.9, -0.75, ... spread over (-1, 1). */
  for (int k = 0; k < DEGREE; ++k) roots[k] = -0.9 + (double)k * (1.8 / (DEGREE - 1)) + (double)(k % 3) * 0.01;
  coefficients[0] = 1.0;
  for (int k = 0; k < DEGREE; ++k) {
    double r = roots[k];
    for (int i = k + 1; i >= 0; --i) coefficients[i] = (i ? coefficients[i - 1] : 0.0) - r * (i <= k ? coefficients[i] : 0.0);
  }
}

static double worst_error = 1.0;
static int roots_found;

u32 bench_work(void) {
  u32 sum = 0;
  for (int round = 0; round < 1600; ++round) {
    /* A scan of the interval with a shifting grid, then bisection at each sign change. */
    int steps = 20000 + round;
    double width = 2.2 / steps;
    double x = -1.1;
    double previous = horner(coefficients, DEGREE, x);
    int found = 0;
    double error = 0.0;
    for (int i = 1; i <= steps; ++i) {
      double next_x = -1.1 + width * i;
      double value = horner(coefficients, DEGREE, next_x);
      if ((value < 0.0) != (previous < 0.0)) {
        double root = bisect(x, next_x);
        double e = root - roots[found < DEGREE ? found : DEGREE - 1];
        if (e < 0.0) e = -e;
        if (e > error) error = e;
        sum = sum * 31u + (u32)(int)(root * 1e9);
        ++found;
      }
      if (value > 1e-3) sum += 1u;
      else if (value < -1e-3) sum += 3u;
      x = next_x;
      previous = value;
    }
    roots_found = found;
    worst_error = error;
  }
  return sum;
}

/* Every one of the twelve roots is found, in order, to better than 1e-9. */
int bench_check(u32 sum) {
  (void)sum;
  return roots_found == DEGREE && worst_error < 1e-9 ? 0 : 1;
}
