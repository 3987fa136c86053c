/* A particle step in x87 code: float positions and velocities, double accumulators,
 * gravity, drag, a spring to the centre with a square root, bounces off a box, and an
 * energy sum per step. */
#include "bench.h"

const char bench_name[] = "particles";

#define COUNT 2048

typedef struct Particle {
  float x, y, z;
  float vx, vy, vz;
  float mass;
  int bounces;
} Particle;

static Particle particles[COUNT];

void bench_setup(void) {
  for (int i = 0; i < COUNT; ++i) {
    Particle* p = &particles[i];
    p->x = (float)(bench_rand() % 2000u) * 0.01f - 10.0f;
    p->y = (float)(bench_rand() % 2000u) * 0.01f;
    p->z = (float)(bench_rand() % 2000u) * 0.01f - 10.0f;
    p->vx = (float)(bench_rand() % 200u) * 0.01f - 1.0f;
    p->vy = 0.0f;
    p->vz = (float)(bench_rand() % 200u) * 0.01f - 1.0f;
    p->mass = 0.5f + (float)(bench_rand() % 100u) * 0.01f;
    p->bounces = 0;
  }
}

static double step(float dt) {
  double energy = 0.0;
  for (int i = 0; i < COUNT; ++i) {
    Particle* p = &particles[i];
    float dx = -p->x, dy = 5.0f - p->y, dz = -p->z;
    float distance = __builtin_sqrtf(dx * dx + dy * dy + dz * dz) + 0.001f;
    float pull = 0.8f / (distance * p->mass);
    float drag = 1.0f - 0.02f * dt;
    p->vx = (p->vx + dx * pull * dt) * drag;
    p->vy = (p->vy + (dy * pull - 9.81f) * dt) * drag;
    p->vz = (p->vz + dz * pull * dt) * drag;
    p->x += p->vx * dt;
    p->y += p->vy * dt;
    p->z += p->vz * dt;
    if (p->y < 0.0f) {
      p->y = -p->y;
      p->vy = -p->vy * 0.9f;
      ++p->bounces;
    }
    if (p->x < -10.0f || p->x > 10.0f) {
      p->vx = -p->vx;
      p->x = p->x < 0.0f ? -10.0f : 10.0f;
    }
    if (p->z < -10.0f || p->z > 10.0f) {
      p->vz = -p->vz;
      p->z = p->z < 0.0f ? -10.0f : 10.0f;
    }
    double v2 = (double)p->vx * p->vx + (double)p->vy * p->vy + (double)p->vz * p->vz;
    energy += 0.5 * p->mass * v2 + p->mass * 9.81 * p->y;
  }
  return energy;
}

static double last_energy;

u32 bench_work(void) {
  u32 sum = 0;
  for (int round = 0; round < 5000; ++round) {
    last_energy = step(0.01f);
    sum = sum * 7u + (u32)(int)(last_energy * 16.0);
  }
  for (int i = 0; i < COUNT; ++i) sum += (u32)particles[i].bounces;
  return sum;
}

/* Every particle stays inside the box and the energy stays finite and positive. */
int bench_check(u32 sum) {
  (void)sum;
  if (!(last_energy > 0.0 && last_energy < 1e9)) return 1;
  for (int i = 0; i < COUNT; ++i) {
    const Particle* p = &particles[i];
    if (!(p->x >= -10.0f && p->x <= 10.0f && p->z >= -10.0f && p->z <= 10.0f && p->y >= 0.0f)) return 1;
  }
  return 0;
}
