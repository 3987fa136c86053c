/* A software triangle rasteriser: integer edge functions over each triangle's bounding
 * box (4 bits of sub-pixel precision, top-left fill rule), a 16-bit depth buffer, and
 * colours interpolated in fixed point, into a 320x240 32-bit frame. */
#include "bench.h"

/* Set-up fixes a list of random triangles, and each round clears both buffers, draws shifted
   copies of them and hashes a sample of the frame. draw keeps the nearest pixel through the depth
   buffer and counts each write in drawn, which runs on across rounds and is added to the sum.
   bench_check reuses the same buffers and counter, so it resets them before drawing its square. */
const char bench_name[] = "raster";

#define W 320
#define H 240
#define TRIANGLES 600

static u32 frame[H][W];
static unsigned short depth[H][W];

typedef struct Vertex {
  int x, y;  /* 28.4 fixed point */
  int z;     /* 0..65535 */
  int r, g, b;
} Vertex;

static Vertex vertices[TRIANGLES][3];

/* A cross product: zero when the point lies on the line from a to b, with a sign that tells the
   side. For a third vertex it gives twice the signed area. */
static inline int edge(const Vertex* a, const Vertex* b, int px, int py) {
  return (b->x - a->x) * (py - a->y) - (b->y - a->y) * (px - a->x);
}

static inline int min3(int a, int b, int c) { return a < b ? (a < c ? a : c) : (b < c ? b : c); }
static inline int max3(int a, int b, int c) { return a > b ? (a > c ? a : c) : (b > c ? b : c); }

static u32 drawn;

static void draw(const Vertex* v0, const Vertex* v1, const Vertex* v2) {
  int area = edge(v0, v1, v2->x, v2->y);
  if (area == 0) return;
  /* Swapping two vertices reverses the winding, so inside points give three non-negative weights
     whichever way the triangle was listed. */
  if (area < 0) {
    const Vertex* t = v1;
    v1 = v2;
    v2 = t;
    area = -area;
  }
  /* The minimum rounds down and the maximum up to an exclusive bound: corners at 160 and 800 give
     pixels 10 to 49. */
  int x0 = min3(v0->x, v1->x, v2->x) >> 4, x1 = (max3(v0->x, v1->x, v2->x) + 15) >> 4;
  int y0 = min3(v0->y, v1->y, v2->y) >> 4, y1 = (max3(v0->y, v1->y, v2->y) + 15) >> 4;
  if (x0 < 0) x0 = 0;
  if (y0 < 0) y0 = 0;
  if (x1 > W) x1 = W;
  if (y1 > H) y1 = H;
  /* Top-left rule: edges that are not top or left lose the pixel centre on them. */
  int bias0 = (v2->y - v1->y < 0 || (v2->y == v1->y && v2->x - v1->x > 0)) ? 0 : -1;
  int bias1 = (v0->y - v2->y < 0 || (v0->y == v2->y && v0->x - v2->x > 0)) ? 0 : -1;
  int bias2 = (v1->y - v0->y < 0 || (v1->y == v0->y && v1->x - v0->x > 0)) ? 0 : -1;
  /* Interpolation in 16.16 of the weights' share of the area. */
  int inverse = (int)(0x7FFFFFFF / (unsigned)area) >> 7;
  for (int y = y0; y < y1; ++y) {
    /* Half a pixel is 8 in 28.4, so samples fall on pixel centres. */
    int py = (y << 4) + 8;
    for (int x = x0; x < x1; ++x) {
      int px = (x << 4) + 8;
      int w0 = edge(v1, v2, px, py) + bias0;
      int w1 = edge(v2, v0, px, py) + bias1;
      int w2 = edge(v0, v1, px, py) + bias2;
      /* The OR is negative as soon as one weight is; a weight of 0 on an edge with bias -1 has
         become negative too. */
      if ((w0 | w1 | w2) < 0) continue;
      int s0 = (int)(((long long)w0 * inverse) >> 8);
      int s1 = (int)(((long long)w1 * inverse) >> 8);
      /* Taking the remainder makes the three weights add up to exactly 65536 despite the
         truncation in s0 and s1. */
      int s2 = 65536 - s0 - s1;
      /* 64-bit products are needed because 65535 * 65536 exceeds an int; colours up to 255 fit
         without them. */
      int z = (int)(((long long)v0->z * s0 + (long long)v1->z * s1 + (long long)v2->z * s2) >> 16);
      if (z < 0) z = 0;
      if (z > 65535) z = 65535;
      /* Equal depth loses, so the earlier triangle stays, and a z of 65535 never passes against a
         cleared buffer. */
      if ((unsigned)z >= depth[y][x]) continue;
      depth[y][x] = (unsigned short)z;
      int r = (v0->r * s0 + v1->r * s1 + v2->r * s2) >> 16;
      int g = (v0->g * s0 + v1->g * s1 + v2->g * s2) >> 16;
      int b = (v0->b * s0 + v1->b * s1 + v2->b * s2) >> 16;
      frame[y][x] = (u32)(r & 255) << 16 | (u32)(g & 255) << 8 | (u32)(b & 255);
      ++drawn;
    }
  }
}

void bench_setup(void) {
  for (int t = 0; t < TRIANGLES; ++t) {
    int cx = (int)(bench_rand() % (W * 16)), cy = (int)(bench_rand() % (H * 16));
    int size = 100 + (int)(bench_rand() % 900u);
    for (int k = 0; k < 3; ++k) {
      Vertex* v = &vertices[t][k];
      v->x = cx + (int)(bench_rand() % (u32)(2 * size)) - size;
      v->y = cy + (int)(bench_rand() % (u32)(2 * size)) - size;
      v->z = (int)(bench_rand() & 0xFFFF);
      v->r = (int)(bench_rand() & 255);
      v->g = (int)(bench_rand() & 255);
      v->b = (int)(bench_rand() & 255);
    }
  }
}

u32 bench_work(void) {
  u32 sum = 0;
  for (int round = 0; round < 60; ++round) {
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        frame[y][x] = 0;
        depth[y][x] = 0xFFFF;
      }
    int shift = round & 7;
    for (int t = 0; t < TRIANGLES; ++t) {
      /* The shift applies to a copy, so offsets do not build up; they repeat every eight rounds. */
      Vertex moved[3];
      for (int k = 0; k < 3; ++k) {
        moved[k] = vertices[t][k];
        moved[k].x += shift * 3;
        moved[k].y -= shift * 2;
      }
      draw(&moved[0], &moved[1], &moved[2]);
    }
    for (int y = 0; y < H; y += 3)
      for (int x = 0; x < W; x += 2) sum = (sum << 3 | sum >> 29) ^ frame[y][x];
  }
  return sum + drawn;
}

/* Two triangles that share an edge cover a square once: no pixel drawn twice, none left. */
int bench_check(u32 sum) {
  (void)sum;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      frame[y][x] = 0;
      depth[y][x] = 0xFFFF;
    }
  /* The corners span pixels 10 to 49 both ways. Centres on the diagonal from a to c lie exactly on
     the shared edge, where the fill rule gives them to the first triangle. */
  Vertex a = {16 * 10, 16 * 10, 100, 255, 0, 0}, b = {16 * 50, 16 * 10, 100, 255, 0, 0};
  Vertex c = {16 * 50, 16 * 50, 100, 255, 0, 0}, d = {16 * 10, 16 * 50, 100, 255, 0, 0};
  drawn = 0;
  draw(&a, &b, &c);
  draw(&a, &c, &d);
  return drawn == 40u * 40u ? 0 : 1;
}
