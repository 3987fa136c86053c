// Guest kernels for the recompiler benchmark. Built once as a static 32-bit program: run
// natively beside the benchmark it times batches of kernel calls on request; the benchmark
// loads the same image into guest memory and runs the same code through the recompiler.
// Kernels call nothing outside this file.
#include <stdint.h>
#include <stdio.h>
#include <time.h>

// Every kernel must return the same result on every call with the same argument, because the
// benchmark checks a batch's last result against the first. So kernels only read the input
// kernel_init makes, and rewrite whatever they read from g_copy and g_sort.
static uint32_t g_crc_table[256];
static uint8_t g_buffer[8192];
static uint8_t g_copy[8192];
static int32_t g_sort[512];
// The zero tail behind the program decodes as halt, so running off its end stops the interpreter.
static uint8_t g_program[256];
static char g_text[4096];

// Fills the kernels' input; called once before anything else.
__attribute__((noinline)) uint32_t kernel_init(uint32_t seed) {
  for (uint32_t n = 0; n < 256; n++) {
    uint32_t c = n;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    g_crc_table[n] = c;
  }
  uint32_t x = seed;
  for (uint32_t i = 0; i < sizeof g_buffer; i++) {
    // Bits 16 to 23 are taken because the low bits of such a generator repeat after short periods.
    x = x * 1103515245u + 12345u;
    g_buffer[i] = (uint8_t)(x >> 16);
  }
  // A bytecode program: 0 halt, 1 push imm, 2 add, 3 sub, 4 mul, 5 dup, 6 jnz back, 7 swap, 8 dec.
  static const uint8_t prog[] = {1, 200, 5, 1, 3, 4, 1, 7, 2, 7, 8, 5, 6, 9, 0};
  for (uint32_t i = 0; i < sizeof prog; i++) g_program[i] = prog[i];
  for (uint32_t i = 0; i < sizeof g_text - 1; i++) g_text[i] = (char)('a' + (g_buffer[i] % 26));
  // kernel_bytes scans to this zero, so its len is always 4095.
  g_text[sizeof g_text - 1] = 0;
  return g_crc_table[255];
}

__attribute__((noinline)) uint32_t kernel_crc32(uint32_t rounds) {
  uint32_t crc = 0xFFFFFFFFu;
  // The register carries over between rounds, so 4 rounds give the CRC of the buffer repeated four
  // times, 32 KiB in all.
  for (uint32_t r = 0; r < rounds; r++)
    for (uint32_t i = 0; i < sizeof g_buffer; i++) crc = g_crc_table[(crc ^ g_buffer[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

__attribute__((noinline)) uint32_t kernel_sort(uint32_t seed) {
  uint32_t x = seed;
  // Refilling on each call restores the unsorted order; otherwise a second call would find sorted
  // input and do almost no moves.
  for (int i = 0; i < 512; i++) {
    x = x * 1664525u + 1013904223u;
    g_sort[i] = (int32_t)x;
  }
  for (int i = 1; i < 512; i++) {
    int32_t v = g_sort[i];
    int j = i - 1;
    // The j >= 0 test must come first, as it keeps g_sort[-1] from being read.
    while (j >= 0 && g_sort[j] > v) {
      g_sort[j + 1] = g_sort[j];
      j--;
    }
    g_sort[j + 1] = v;
  }
  return (uint32_t)g_sort[0] ^ (uint32_t)g_sort[511];
}

__attribute__((noinline)) uint32_t kernel_hash(uint32_t rounds) {
  uint32_t h = 2166136261u, m = 0;
  for (uint32_t r = 0; r < rounds; r++)
    for (uint32_t i = 0; i < sizeof g_buffer; i++) {
      h = (h ^ g_buffer[i]) * 16777619u;
      m += (h >> 7) * 0x9E3779B1u;
    }
  return h ^ m;
}

// fib(22) is 17711, reached through 2 * fib(23) - 1 = 57313 calls as written.
__attribute__((noinline)) static uint32_t fib(uint32_t n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }
__attribute__((noinline)) uint32_t kernel_fib(uint32_t n) { return fib(n); }

__attribute__((noinline)) uint32_t kernel_interp(uint32_t rounds) {
  uint32_t total = 0;
  for (uint32_t r = 0; r < rounds; r++) {
    int32_t stack[32];
    // The program has to open with a push: the floor of two values below applies only after an
    // instruction has run.
    int sp = 0;
    uint32_t pc = 0;
    for (;;) {
      uint8_t op = g_program[pc++];
      switch (op) {
        case 0: goto done;
        case 1: stack[sp++] = g_program[pc++]; break;
        case 2: sp--; stack[sp - 1] += stack[sp]; break;
        case 3: sp--; stack[sp - 1] -= stack[sp]; break;
        case 4: sp--; stack[sp - 1] *= stack[sp]; break;
        case 5: stack[sp] = stack[sp - 1]; sp++; break;
        case 6: {
          uint8_t back = g_program[pc++];
          // The distance counts from the byte after the operand: at pc 14 with operand 9, a taken
          // jump lands on 5.
          if (stack[--sp]) pc -= back;
          break;
        }
        case 7: { int32_t t = stack[sp - 1]; stack[sp - 1] = stack[sp - 2]; stack[sp - 2] = t; break; }
        case 8: stack[sp - 1]--; break;
        default: goto done;
      }
      // An instruction pushes at most one value, so this cap keeps writes inside the 32 slots, and
      // the floor of two gives add, mul and swap their operands.
      if (sp > 28) sp = 28;
      if (sp < 2) { stack[0] = stack[1] = 1; sp = 2; }
    }
  done:
    // With kernel_init's program a round halts at pc 15 with stack[0] at 1 and adds 16, so 40
    // rounds return 640.
    total += (uint32_t)stack[0] + pc;
  }
  return total;
}

__attribute__((noinline)) uint32_t kernel_memstr(uint32_t rounds) {
  uint32_t sum = 0;
  for (uint32_t r = 0; r < rounds; r++) {
    void* d = g_copy;
    const void* s = g_buffer;
    uint32_t n = sizeof g_buffer / 4;
    __asm__ volatile("cld\n\trep movsl" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
    // rep leaves the count at zero and the pointer past the end, so both are set again. The fill
    // covers the upper 4096 bytes and relies on the direction flag cleared above.
    d = g_copy + 4096;
    n = 1024;
    __asm__ volatile("rep stosl" : "+D"(d), "+c"(n) : "a"(r) : "memory");
    // The second term is byte r & 3 of the little-endian r: 4 for round 4, but 0 for round 5.
    sum += g_copy[r & 4095] + g_copy[4096 + (r & 1023)];
  }
  return sum;
}

__attribute__((noinline)) uint32_t kernel_bytes(uint32_t rounds) {
  uint32_t total = 0;
  for (uint32_t r = 0; r < rounds; r++) {
    const char* p = g_text;
    uint32_t vowels = 0, len = 0;
    while (*p) {
      char c = *p++;
      len++;
      if (c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u') vowels++;
    }
    for (uint32_t i = 0; i < 1024; i++) g_copy[i] = (uint8_t)(g_text[i] ^ (uint8_t)r);
    total += vowels * 3 + len + g_copy[r & 1023];
  }
  return total;
}

struct kernel {
  const char* name;
  uint32_t (*fn)(uint32_t);
  uint32_t arg;
};

// A kernel's position here is its number in requests.
static const struct kernel kKernels[] = {
    {"crc32", kernel_crc32, 4},   {"sort", kernel_sort, 7},     {"hash", kernel_hash, 4},
    {"fib", kernel_fib, 22},      {"interp", kernel_interp, 40}, {"memstr", kernel_memstr, 64},
    {"bytes", kernel_bytes, 8},
};

#include "kernel_driver.h"
