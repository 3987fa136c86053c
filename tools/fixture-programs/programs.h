/* Shared declarations of the fixture programs: Vordo.exe stand-ins that exercise one host
 * surface end to end under vdnative. Bare images like the rest of the look-alike
 * installation (no runtime start files, entry symbol fixture_program_entry); every entry
 * point here is one the host answers, WinSock by ordinal only (imports/WS2_32.def). */
#ifndef FIXTURE_PROGRAMS_PROGRAMS_H
#define FIXTURE_PROGRAMS_PROGRAMS_H

#define PROG_IMPORT __declspec(dllimport)

/* KERNEL32 */
PROG_IMPORT void __stdcall ExitProcess(unsigned code);
PROG_IMPORT unsigned long __stdcall GetTickCount(void);
PROG_IMPORT void __stdcall Sleep(unsigned long ms);
PROG_IMPORT void* __stdcall GetModuleHandleA(const char* name);

/* MSVCR71 */
PROG_IMPORT unsigned long __cdecl _beginthreadex(void* security, unsigned stack_size,
                                                 unsigned(__stdcall* start)(void*), void* arg,
                                                 unsigned flags, unsigned* thread_id);

/* The image is as large as the retail executable's known addresses, which the host's
 * overrides resolve inside it (the same pad as the installation's own Vordo.exe). */
#define PROG_DEFINE_PAD() __attribute__((used)) char prog_pad[0x700000] = {1}

/* Byte comparison without the runtime library. */
static inline int prog_same_bytes(const void* a, const void* b, unsigned n) {
  const unsigned char* x = (const unsigned char*)a;
  const unsigned char* y = (const unsigned char*)b;
  for (unsigned i = 0; i < n; ++i)
    if (x[i] != y[i]) return 0;
  return 1;
}

#endif
