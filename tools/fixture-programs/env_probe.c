/* A Vordo.exe stand-in that changes its environment the way a game's start-up may, then
 * presents frames on the host Direct3D 8. The host's environment holds VD_ENV_PROBE=seeded
 * and no VD_SHOT (the runner sees to both). The program:
 *   - reads VD_ENV_PROBE with GetEnvironmentVariableA (also by its lower-case name) and the
 *     runtime library's getenv;
 *   - sets VD_SHOT=guest-shot.ppm and VD_SHOT_EVERY=1 with SetEnvironmentVariableA and reads
 *     VD_SHOT back through GetEnvironmentVariableA (a short buffer answers the size needed)
 *     and getenv;
 *   - finds VD_SHOT=guest-shot.ppm and VD_ENV_PROBE=seeded in the GetEnvironmentStrings
 *     block and the same first entry, widened, in the GetEnvironmentStringsW block;
 *   - removes VD_ENV_PROBE (a null value), after which neither call finds it;
 *   - makes a 160x120 device and presents three cleared frames.
 * A host whose environment the guest had changed would photograph those frames into
 * guest-shot.ppm; the runner checks that nothing was written there (and that a VD_SHOT of
 * the host's own still is). ExitProcess(0) when every step
 * answered as expected, else the step's code (100..114). */
#include "programs.h"

PROG_DEFINE_PAD();

PROG_IMPORT unsigned long __stdcall GetEnvironmentVariableA(const char* name, char* buffer, unsigned long size);
PROG_IMPORT int __stdcall SetEnvironmentVariableA(const char* name, const char* value);
PROG_IMPORT char* __stdcall GetEnvironmentStrings(void);
PROG_IMPORT unsigned short* __stdcall GetEnvironmentStringsW(void);
PROG_IMPORT int __stdcall FreeEnvironmentStringsA(char* block);
PROG_IMPORT char* __cdecl getenv(const char* name);
PROG_IMPORT unsigned short __stdcall RegisterClassA(const WindowClass* window_class);
PROG_IMPORT Handle __stdcall CreateWindowExA(unsigned long ex_style, const char* class_name, const char* window_name,
                                             unsigned long style, int x, int y, int width, int height, Handle parent,
                                             Handle menu, Handle instance, void* param);
PROG_IMPORT long __stdcall DefWindowProcA(Handle window, unsigned message, unsigned wparam, long lparam);
PROG_IMPORT ProgComObject* __stdcall Direct3DCreate8(unsigned sdk_version);

#define D3D_RELEASE 2
#define D3D_CREATE_DEVICE 15
#define DEV_PRESENT 15
#define DEV_BEGIN_SCENE 34
#define DEV_END_SCENE 35
#define DEV_CLEAR 36
#define SLOT(object, slot) ((object)->vtbl[slot])

typedef unsigned long(__stdcall* ComRelease)(ProgComObject* self);
typedef long(__stdcall* CreateDevice)(ProgComObject* self, unsigned adapter, unsigned type, Handle focus,
                                      unsigned long behaviour, void* parameters, ProgComObject** out);
typedef long(__stdcall* Present)(ProgComObject* self, const void* source, const void* dest, Handle window,
                                 const void* dirty);
typedef long(__stdcall* Clear)(ProgComObject* self, unsigned long count, const void* rects, unsigned long flags,
                               unsigned long colour, float z, unsigned long stencil);

enum {
  kFailSeeded = 100,       /* VD_ENV_PROBE not read as "seeded" */
  kFailSeededCase,         /* nor by its lower-case name */
  kFailSeededGetenv,       /* getenv does not see it */
  kFailSet,                /* SetEnvironmentVariableA answered 0 */
  kFailReadBack,           /* VD_SHOT not read back */
  kFailShortBuffer,        /* a short buffer did not answer the size needed */
  kFailReadBackGetenv,     /* getenv does not see the new value */
  kFailBlock,              /* the narrow block lacks an entry */
  kFailWideBlock,          /* the wide block's first entry differs */
  kFailRemove,             /* VD_ENV_PROBE still found after its removal */
  kFailWindow,
  kFailCreate8,
  kFailDevice,
  kFailFrame,
  kFailRelease,
};

static unsigned text_length(const char* s) {
  unsigned n = 0;
  while (s[n]) ++n;
  return n;
}

static int same_text(const char* a, const char* b) {
  unsigned n = text_length(b);
  return text_length(a) == n && prog_same_bytes(a, b, n);
}

/* 1 when "NAME=value\0...\0\0" holds the entry. */
static int block_holds(const char* block, const char* entry) {
  while (*block) {
    if (same_text(block, entry)) return 1;
    block += text_length(block) + 1;
  }
  return 0;
}

static long __stdcall window_procedure(Handle window, unsigned message, unsigned wparam, long lparam) {
  return DefWindowProcA(window, message, wparam, lparam);
}

static void check_environment(void) {
  char value[64];
  char* block;
  unsigned short* wide;
  unsigned i;

  if (GetEnvironmentVariableA("VD_ENV_PROBE", value, sizeof value) != 6 || !same_text(value, "seeded"))
    ExitProcess(kFailSeeded);
  if (GetEnvironmentVariableA("vd_env_probe", value, sizeof value) != 6 || !same_text(value, "seeded"))
    ExitProcess(kFailSeededCase);
  if (!getenv("VD_ENV_PROBE") || !same_text(getenv("VD_ENV_PROBE"), "seeded")) ExitProcess(kFailSeededGetenv);

  if (!SetEnvironmentVariableA("VD_SHOT", "guest-shot.ppm") || !SetEnvironmentVariableA("VD_SHOT_EVERY", "1"))
    ExitProcess(kFailSet);
  if (GetEnvironmentVariableA("VD_SHOT", value, sizeof value) != 14 || !same_text(value, "guest-shot.ppm"))
    ExitProcess(kFailReadBack);
  if (GetEnvironmentVariableA("VD_SHOT", value, 4) != 15) ExitProcess(kFailShortBuffer);
  if (!getenv("VD_SHOT") || !same_text(getenv("VD_SHOT"), "guest-shot.ppm")) ExitProcess(kFailReadBackGetenv);

  block = GetEnvironmentStrings();
  if (!block || !block_holds(block, "VD_SHOT=guest-shot.ppm") || !block_holds(block, "VD_ENV_PROBE=seeded"))
    ExitProcess(kFailBlock);
  wide = GetEnvironmentStringsW();
  if (!wide) ExitProcess(kFailWideBlock);
  for (i = 0; i <= text_length(block); ++i)
    if (wide[i] != (unsigned char)block[i]) ExitProcess(kFailWideBlock);
  FreeEnvironmentStringsA(block);

  if (!SetEnvironmentVariableA("VD_ENV_PROBE", 0)) ExitProcess(kFailSet);
  if (GetEnvironmentVariableA("VD_ENV_PROBE", value, sizeof value) != 0 || getenv("VD_ENV_PROBE"))
    ExitProcess(kFailRemove);
}

int fixture_program_entry(void) {
  WindowClass window_class = {0, window_procedure, 0, 0, 0, 0, 0, 0, 0, "VordoEnvClass"};
  PresentParameters pp = {160, 120, 22 /* X8R8G8B8 */, 1, 0, 1 /* DISCARD */, 0, 1, 0, 0, 0, 0, 0};
  ProgComObject* d3d;
  ProgComObject* device = 0;
  Handle window;
  int frame;

  check_environment();

  if (RegisterClassA(&window_class) == 0) ExitProcess(kFailWindow);
  window = CreateWindowExA(0, "VordoEnvClass", "Vordo environment", 0x00CF0000 /* OVERLAPPEDWINDOW */, 0, 0, 160,
                           120, 0, 0, 0, 0);
  if (window == 0) ExitProcess(kFailWindow);
  d3d = Direct3DCreate8(220);
  if (d3d == 0) ExitProcess(kFailCreate8);
  pp.window = window;
  if (((CreateDevice)SLOT(d3d, D3D_CREATE_DEVICE))(d3d, 0, 1 /* HAL */, window, 0x20 /* software vertices */, &pp,
                                                   &device) != 0 ||
      device == 0)
    ExitProcess(kFailDevice);
  for (frame = 0; frame < 3; ++frame) {
    if (((ProgNoArg)SLOT(device, DEV_BEGIN_SCENE))(device) != 0 ||
        ((Clear)SLOT(device, DEV_CLEAR))(device, 0, 0, 1 /* TARGET */, 0xFF2040C0ul, 1.0f, 0) != 0 ||
        ((ProgNoArg)SLOT(device, DEV_END_SCENE))(device) != 0 ||
        ((Present)SLOT(device, DEV_PRESENT))(device, 0, 0, 0, 0) != 0)
      ExitProcess(kFailFrame);
  }
  if (((ComRelease)SLOT(device, D3D_RELEASE))(device) != 0 || ((ComRelease)SLOT(d3d, D3D_RELEASE))(d3d) != 0)
    ExitProcess(kFailRelease);
  ExitProcess(0);
  return 0;
}
