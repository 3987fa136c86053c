/* A Vordo.exe stand-in that writes code after it has run and runs it again: a
 * VirtualAlloc page written, run, rewritten, run; a store into a later instruction of the
 * code that stores; the same page rewritten a hundred times; a function in a code section
 * patched over; memcpy and ReadFile into the page. Each check that finds the old code
 * still running ends the process with its own code (see kFail*); ExitProcess(0) when every
 * one ran the new bytes. */
#include "programs.h"

PROG_DEFINE_PAD();

#define MEM_COMMIT 0x1000
#define MEM_RESERVE 0x2000
#define PAGE_EXECUTE_READWRITE 0x40
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define INVALID_HANDLE ((void*)-1)

PROG_IMPORT void* __stdcall VirtualAlloc(void* address, unsigned size, unsigned type, unsigned protect);
PROG_IMPORT void* __stdcall CreateFileA(const char* name, unsigned access, unsigned share, void* security,
                                        unsigned disposition, unsigned flags, void* templ);
PROG_IMPORT int __stdcall ReadFile(void* file, void* buffer, unsigned size, unsigned* done, void* overlapped);
PROG_IMPORT int __stdcall WriteFile(void* file, const void* buffer, unsigned size, unsigned* done, void* overlapped);
PROG_IMPORT int __stdcall CloseHandle(void* handle);
PROG_IMPORT void* __cdecl memcpy(void* to, const void* from, unsigned size);

enum {
  kFailAlloc = 40,
  kFailFirstRun = 41,
  kFailRewritten = 42,
  kFailLaterInstruction = 43,
  kFailRepeated = 44,
  kFailPatchedSection = 45,
  kFailPatchedText = 46,
  kFailMemcpy = 47,
  kFailFileWrite = 48,
  kFailFileRead = 49,
  kFailReadFile = 50,
};

typedef int (*Answer)(void);

/* mov eax, value; ret */
static void put_answer(volatile unsigned char* at, int value) {
  at[0] = 0xB8;
  at[1] = (unsigned char)value;
  at[2] = (unsigned char)(value >> 8);
  at[3] = (unsigned char)(value >> 16);
  at[4] = (unsigned char)(value >> 24);
  at[5] = 0xC3;
}

/* Functions that are patched over once they have run: one in a code section of its own
 * that the image lets itself write (as a patcher asks of VirtualProtect first), and one in
 * .text itself. */
__asm__(".section .patch,\"xwr\"\n\t.text\n");
__attribute__((noinline, section(".patch"))) int patched_in_section(void) { return 11; }
__attribute__((noinline)) int patched_in_text(void) { return 21; }

/* Ends through an indirect call, so that the compiler cannot fold the first answer in. */
static int run(Answer fn) { return fn(); }
Answer volatile g_section = patched_in_section;
Answer volatile g_text = patched_in_text;

void fixture_program_entry(void) {
  volatile unsigned char* page = (volatile unsigned char*)VirtualAlloc(0, 4096, MEM_COMMIT | MEM_RESERVE,
                                                                       PAGE_EXECUTE_READWRITE);
  if (!page) ExitProcess(kFailAlloc);
  Answer code = (Answer)(void*)page;

  put_answer(page, 1);
  if (run(code) != 1) ExitProcess(kFailFirstRun);
  put_answer(page, 2);
  if (run(code) != 2) ExitProcess(kFailRewritten);

  /* mov byte [page + 0x41], 5 stores over the immediate of the mov at page + 0x40 that
   * the same straight run of code reaches next. */
  unsigned target = (unsigned)page + 0x40;
  unsigned i = 0;
  page[i++] = 0xC6;
  page[i++] = 0x05;
  page[i++] = (unsigned char)(target + 1);
  page[i++] = (unsigned char)((target + 1) >> 8);
  page[i++] = (unsigned char)((target + 1) >> 16);
  page[i++] = (unsigned char)((target + 1) >> 24);
  page[i++] = 5;
  while (i < 0x40) page[i++] = 0x90;
  put_answer(page + 0x40, 1);
  if (run(code) != 5) ExitProcess(kFailLaterInstruction);

  for (int n = 100; n < 200; ++n) {
    put_answer(page, n);
    if (run(code) != n) ExitProcess(kFailRepeated);
  }

  if (run(g_section) != 11) ExitProcess(kFailPatchedSection);
  put_answer((volatile unsigned char*)(void*)g_section, 12);
  if (run(g_section) != 12) ExitProcess(kFailPatchedSection);
  if (run(g_text) != 21) ExitProcess(kFailPatchedText);
  put_answer((volatile unsigned char*)(void*)g_text, 22);
  if (run(g_text) != 22) ExitProcess(kFailPatchedText);

  unsigned char fresh[6];
  put_answer(fresh, 3);
  memcpy((void*)page, fresh, sizeof fresh);
  if (run(code) != 3) ExitProcess(kFailMemcpy);

  put_answer(fresh, 4);
  unsigned done = 0;
  void* file = CreateFileA("S:\\code_writes.bin", GENERIC_WRITE, 0, 0, CREATE_ALWAYS, 0, 0);
  if (file == INVALID_HANDLE || !WriteFile(file, fresh, sizeof fresh, &done, 0) || done != sizeof fresh)
    ExitProcess(kFailFileWrite);
  CloseHandle(file);
  file = CreateFileA("S:\\code_writes.bin", GENERIC_READ, 0, 0, OPEN_EXISTING, 0, 0);
  if (file == INVALID_HANDLE) ExitProcess(kFailFileRead);
  done = 0;
  if (!ReadFile(file, (void*)page, sizeof fresh, &done, 0) || done != sizeof fresh) ExitProcess(kFailFileRead);
  CloseHandle(file);
  if (run(code) != 4) ExitProcess(kFailReadFile);

  ExitProcess(0);
}
