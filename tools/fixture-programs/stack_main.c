/* A Vordo.exe stand-in whose main thread recurses without end. The run must stop with the
 * stack-overflow report naming the main thread (status 3); ExitProcess(60) would mean the
 * recursion came back, which it cannot. */
#include "deep_recursion.h"
#include "programs.h"

PROG_DEFINE_PAD();

void fixture_program_entry(void) {
  dive(0);
  ExitProcess(60);
}
