/* An integer image filter on a 512x384 8-bit picture: a 5-tap separable blur in fixed
 * point, a Sobel edge magnitude with clamping, and a 256-entry tone curve, over rounds. */
#include "bench.h"

const char bench_name[] = "filter";

#define W 512
#define H 384

static unsigned char image[H][W];
static unsigned short across[H][W];
static unsigned char blurred[H][W];
static unsigned char edges[H][W];
static unsigned char curve[256];

void bench_setup(void) {
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      image[y][x] = (unsigned char)(((x * x + y * 3) >> 4) ^ (bench_rand() & 31));
  for (int i = 0; i < 256; ++i) curve[i] = (unsigned char)((i * i + 255) >> 8);
}

static void blur(void) {
  /* 1 4 6 4 1 across, then down, each /16 with rounding. */
  for (int y = 0; y < H; ++y) {
    const unsigned char* row = image[y];
    across[y][0] = across[y][1] = (unsigned short)(row[0] << 4);
    for (int x = 2; x < W - 2; ++x)
      across[y][x] = (unsigned short)(row[x - 2] + 4 * row[x - 1] + 6 * row[x] + 4 * row[x + 1] + row[x + 2]);
    across[y][W - 2] = across[y][W - 1] = (unsigned short)(row[W - 1] << 4);
  }
  for (int y = 0; y < H; ++y) {
    int up2 = y < 2 ? 0 : y - 2, up1 = y < 1 ? 0 : y - 1;
    int dn1 = y + 1 >= H ? H - 1 : y + 1, dn2 = y + 2 >= H ? H - 1 : y + 2;
    for (int x = 0; x < W; ++x) {
      u32 v = across[up2][x] + 4u * across[up1][x] + 6u * across[y][x] + 4u * across[dn1][x] + across[dn2][x];
      blurred[y][x] = (unsigned char)((v + 128) >> 8);
    }
  }
}

static void sobel(void) {
  for (int y = 1; y < H - 1; ++y) {
    for (int x = 1; x < W - 1; ++x) {
      const unsigned char* a = &blurred[y - 1][x];
      const unsigned char* b = &blurred[y][x];
      const unsigned char* c = &blurred[y + 1][x];
      int gx = (a[1] + 2 * b[1] + c[1]) - (a[-1] + 2 * b[-1] + c[-1]);
      int gy = (c[-1] + 2 * c[0] + c[1]) - (a[-1] + 2 * a[0] + a[1]);
      if (gx < 0) gx = -gx;
      if (gy < 0) gy = -gy;
      int m = gx + gy;
      edges[y][x] = curve[m > 255 ? 255 : m];
    }
  }
}

static u32 digest(void) {
  u32 sum = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) sum = (sum << 5 | sum >> 27) + edges[y][x] + blurred[y][x];
  return sum;
}

static u32 first_round;

u32 bench_work(void) {
  u32 sum = 0;
  for (int round = 0; round < 70; ++round) {
    blur();
    sobel();
    u32 d = digest();
    if (round == 0) first_round = d;
    sum += d;
    /* The next round filters a slightly different picture. */
    image[round % H][(round * 7) % W] ^= 0x55;
  }
  return sum;
}

/* A flat picture blurs to itself and has no edges. */
int bench_check(u32 sum) {
  (void)sum;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) image[y][x] = 77;
  blur();
  sobel();
  for (int y = 1; y < H - 1; ++y)
    for (int x = 1; x < W - 1; ++x)
      if (blurred[y][x] != 77 || edges[y][x] != curve[0]) return 1;
  return first_round ? 0 : 1;
}
