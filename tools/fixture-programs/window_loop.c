/* A Vordo.exe stand-in that makes its window the way the game does (RegisterClassA,
 * CreateWindowExA, ShowWindow, UpdateWindow) and runs a PeekMessage loop, dispatching what
 * it takes to its window procedure, until WM_QUIT arrives; closing the window from outside
 * is what posts it. Then it destroys the window and ends with ExitProcess(0). Every step
 * that goes wrong ends the process with its own code (see kFail*); a loop that sees no
 * WM_QUIT within kQuitWaitMs ends with kFailNoQuit. */
#include "programs.h"
#include "user32_window.h"

PROG_DEFINE_PAD();


enum {
  kFailRegister = 30,
  kFailCreate,
  kFailNoQuit,
  kFailQuitWindow,
  kFailForeignWindow,
  kFailDestroy,
};

#define WM_QUIT 0x0012u
#define PM_REMOVE 1u
#define SW_SHOWNORMAL 1
#define WS_OVERLAPPEDWINDOW 0x00CF0000ul
#define kQuitWaitMs 20000ul

/* The title the test's close client looks the window up by. */
static const char kTitle[] = "Vordo window loop";

static Handle g_window;
static unsigned g_dispatched;
static unsigned g_foreign;

static long __stdcall window_procedure(Handle window, unsigned message, unsigned wparam,
                                       long lparam) {
  ++g_dispatched;
  if (window != g_window) ++g_foreign;
  return DefWindowProcA(window, message, wparam, lparam);
}

int fixture_program_entry(void) {
  WindowClass window_class = {0, window_procedure, 0, 0, 0, 0, 0, 0, 0, "VordoLoopClass"};
  if (RegisterClassA(&window_class) == 0) ExitProcess(kFailRegister);
  g_window = CreateWindowExA(0, "VordoLoopClass", kTitle, WS_OVERLAPPEDWINDOW, 0, 0, 640, 480, 0,
                             0, 0, 0);
  if (g_window == 0) ExitProcess(kFailCreate);
  ShowWindow(g_window, SW_SHOWNORMAL);
  UpdateWindow(g_window);

  unsigned long start = GetTickCount();
  Message message;
  for (;;) {
    if (PeekMessageA(&message, 0, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) break;
      TranslateMessage(&message);
      DispatchMessageA(&message);
      continue;
    }
    if (GetTickCount() - start > kQuitWaitMs) ExitProcess(kFailNoQuit);
    Sleep(5);
  }
  /* WM_QUIT belongs to the thread, not to a window. */
  if (message.window != 0) ExitProcess(kFailQuitWindow);
  if (g_foreign != 0) ExitProcess(kFailForeignWindow);
  if (!DestroyWindow(g_window)) ExitProcess(kFailDestroy);
  ExitProcess(0);
  return 0;
}
