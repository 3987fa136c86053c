/* A Vordo.exe stand-in whose one created thread (_beginthreadex with the image's stack
 * size) recurses without end while the main thread waits for it. The run must stop with
 * the stack-overflow report naming that thread (status 3); the codes 61..63 say the thread
 * could not be made or ended without it. */
#include "deep_recursion.h"
#include "programs.h"

PROG_DEFINE_PAD();

PROG_IMPORT unsigned __cdecl _beginthreadex(void* security, unsigned stack, unsigned(__stdcall* start)(void*),
                                            void* argument, unsigned flags, unsigned* tid);
PROG_IMPORT unsigned __stdcall WaitForSingleObject(unsigned handle, unsigned ms);

static unsigned __stdcall body(void* argument) {
  (void)argument;
  return dive(0);
}

void fixture_program_entry(void) {
  unsigned tid = 0;
  unsigned thread = _beginthreadex(0, 0, body, 0, 0, &tid);
  if (!thread) ExitProcess(61);
  if (WaitForSingleObject(thread, 0xFFFFFFFFu) != 0) ExitProcess(62);
  ExitProcess(63);
}
