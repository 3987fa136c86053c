/* A Vordo.exe stand-in that sends control where no code is. The environment variable
 * WILD_JUMP names what it does:
 *   call0           call 0
 *   call50000000    call 0x50000000
 *   ret60000000     push 0x60000000; ret
 *   released        call into a VirtualAlloc page after VirtualFree released it
 *   random:<seed>   fill 64 KiB with bytes of a xorshift generator seeded with <seed>,
 *                   set every register but ESP from it and jump to the first byte
 * None of them can come back: the run must stop on the guest's side (status 3). Codes
 * 90..93 name a step that did come back or could not be taken. */
#include "programs.h"

PROG_DEFINE_PAD();

#define MEM_COMMIT 0x1000
#define MEM_RESERVE 0x2000
#define MEM_RELEASE 0x8000
#define PAGE_EXECUTE_READWRITE 0x40

PROG_IMPORT void* __stdcall VirtualAlloc(void* address, unsigned size, unsigned type, unsigned protect);
PROG_IMPORT int __stdcall VirtualFree(void* address, unsigned size, unsigned type);
PROG_IMPORT unsigned __stdcall GetEnvironmentVariableA(const char* name, char* buffer, unsigned size);

enum {
  kFailCameBack = 90,
  kFailNoCase = 91,
  kFailAlloc = 92,
  kFailFree = 93,
};

#define RANDOM_BYTES 0x10000

static unsigned g_state;

static unsigned next_random(void) {
  unsigned x = g_state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  g_state = x;
  return x;
}

static int starts_with(const char* text, const char* prefix) {
  while (*prefix)
    if (*text++ != *prefix++) return 0;
  return 1;
}

static unsigned decimal(const char* text) {
  unsigned v = 0;
  while (*text >= '0' && *text <= '9') v = v * 10 + (unsigned)(*text++ - '0');
  return v;
}

typedef void (*Target)(void);

/* Registers from the generator's next seven words (ESP aside), then a jump to the code. */
__attribute__((used)) static void* volatile g_code;
__attribute__((used)) static volatile unsigned g_regs[7];

static void __attribute__((noinline)) enter_random(void) {
  __asm__ volatile(
      "pushl _g_code\n\t"
      "movl _g_regs+0, %%eax\n\t"
      "movl _g_regs+4, %%ebx\n\t"
      "movl _g_regs+8, %%ecx\n\t"
      "movl _g_regs+12, %%edx\n\t"
      "movl _g_regs+16, %%edi\n\t"
      "movl _g_regs+20, %%ebp\n\t"
      "movl _g_regs+24, %%esi\n\t"
      "ret\n\t"
      :
      :
      : "eax", "ebx", "ecx", "edx", "esi", "edi", "memory");
}

void fixture_program_entry(void) {
  char what[64];
  unsigned n = GetEnvironmentVariableA("WILD_JUMP", what, sizeof what);
  if (n == 0 || n >= sizeof what) ExitProcess(kFailNoCase);
  if (starts_with(what, "call0") && what[5] == 0) {
    Target volatile t = (Target)0;
    t();
  } else if (starts_with(what, "call50000000")) {
    Target volatile t = (Target)0x50000000;
    t();
  } else if (starts_with(what, "ret60000000")) {
    __asm__ volatile("pushl $0x60000000\n\tret\n\t");
  } else if (starts_with(what, "released")) {
    unsigned char* page = (unsigned char*)VirtualAlloc((void*)0x23400000, 4096, MEM_COMMIT | MEM_RESERVE,
                                                       PAGE_EXECUTE_READWRITE);
    if (!page) ExitProcess(kFailAlloc);
    page[0] = 0xC3; /* ret: it ran while the page was there */
    ((Target)(void*)page)();
    if (!VirtualFree(page, 0, MEM_RELEASE)) ExitProcess(kFailFree);
    ((Target)(void*)page)();
  } else if (starts_with(what, "random:")) {
    g_state = decimal(what + 7) * 2654435761u + 0x9E3779B9u;
    if (g_state == 0) g_state = 1;
    unsigned* code = (unsigned*)VirtualAlloc(0, RANDOM_BYTES, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
    if (!code) ExitProcess(kFailAlloc);
    for (unsigned i = 0; i < RANDOM_BYTES / 4; ++i) code[i] = next_random();
    for (unsigned i = 0; i < 7; ++i) g_regs[i] = next_random();
    g_code = code;
    enter_random();
  } else {
    ExitProcess(kFailNoCase);
  }
  ExitProcess(kFailCameBack);
}
