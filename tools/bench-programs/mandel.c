/* A float Mandelbrot set on a grid symmetric about the real axis: an escape test per
 * iteration, a compare of floats whose outcome goes through the x87 status word to a
 * branch, and an iteration count per point. */
#include "bench.h"

const char bench_name[] = "mandel";

#define WIDTH 320
#define HEIGHT 240 /* even: every row has its mirror */
#define LIMIT 256

static unsigned short counts[HEIGHT][WIDTH];

static int escape(float cr, float ci) {
  float zr = 0.0f, zi = 0.0f;
  int n = 0;
  while (n < LIMIT) {
    float rr = zr * zr, ii = zi * zi;
    if (rr + ii > 4.0f) break;
    zi = 2.0f * zr * zi + ci;
    zr = rr - ii + cr;
    ++n;
  }
  return n;
}

void bench_setup(void) {}

static int mirrored = 1;
static int inside_origin, outside_corner;

u32 bench_work(void) {
  u32 sum = 0;
  for (int round = 0; round < 18; ++round) {
    float left = -2.1f + 0.01f * (float)round, step = 2.8f / WIDTH;
    for (int y = 0; y < HEIGHT; ++y) {
      /* Rows y and HEIGHT-1-y have imaginary parts of the same size and opposite sign. */
      float ci = ((float)(2 * y + 1 - HEIGHT)) * (1.2f / HEIGHT);
      for (int x = 0; x < WIDTH; ++x) counts[y][x] = (unsigned short)escape(left + step * (float)x, ci);
    }
    for (int y = 0; y < HEIGHT; ++y)
      for (int x = 0; x < WIDTH; ++x) {
        if (counts[y][x] != counts[HEIGHT - 1 - y][x]) mirrored = 0;
        sum = sum * 31u + counts[y][x];
      }
  }
  inside_origin = escape(0.0f, 0.0f);
  outside_corner = escape(2.0f, 2.0f);
  return sum;
}

/* The picture mirrors about the real axis, the origin never escapes, (2, 2) at once. */
int bench_check(u32 sum) {
  (void)sum;
  return mirrored && inside_origin == LIMIT && outside_corner == 1 ? 0 : 1;
}
