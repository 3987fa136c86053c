/* A Vordo.exe stand-in that waits for keys nobody types: it opens the DirectInput 8 system
 * keyboard with a 256-byte format, acquires it and reads it every 5 ms, and ends with
 * ExitProcess(0) once it has seen DIK 0x1C (Return) down and, in a later read, DIK 0x01
 * (Escape) down. A step that waits 20 s in vain ends the run with its code: 60 no keyboard
 * read succeeded, 61 Return was never down, 62 Escape was never down after it. Codes 63..66
 * name a failed set-up step. */
#include "programs.h"

PROG_DEFINE_PAD();

enum {
  kFailNoRead = 60,
  kFailNoReturn,
  kFailNoEscape,
  kFailCreate,
  kFailDevice,
  kFailFormat,
  kFailAcquire,
};

static const ProgGuid kSysKeyboard = {0x6F1D2B61, 0xD5A0, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
static const ProgGuid kAnyInterface = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

#define DIK_ESCAPE 0x01
#define DIK_RETURN 0x1C
#define kWaitMs 20000u
#define kReadEveryMs 5u

static unsigned char g_keys[256];

int fixture_program_entry(void) {
  ProgComObject* di8 = 0;
  if (DirectInput8Create(0, 0x800, &kAnyInterface, (void**)&di8, 0) != 0 || !di8) ExitProcess(kFailCreate);
  ProgComObject* keyboard = 0;
  if (PROG_SLOT(di8, ProgCreateDevice, PROG_DI_CREATE_DEVICE)(di8, &kSysKeyboard, &keyboard, 0) != 0 || !keyboard)
    ExitProcess(kFailDevice);
  ProgDataFormat format = {24, 16, 0, sizeof g_keys, 0, 0};
  if (PROG_SLOT(keyboard, ProgOneArg, PROG_DEV_SET_FORMAT)(keyboard, &format) != 0) ExitProcess(kFailFormat);
  if (PROG_SLOT(keyboard, ProgNoArg, PROG_DEV_ACQUIRE)(keyboard) != 0) ExitProcess(kFailAcquire);

  unsigned step = kFailNoRead;
  unsigned long since = GetTickCount();
  for (;;) {
    if (PROG_SLOT(keyboard, ProgGetState, PROG_DEV_GET_STATE)(keyboard, sizeof g_keys, g_keys) == 0) {
      if (step == kFailNoRead) {
        step = kFailNoReturn;
        since = GetTickCount();
      }
      if (step == kFailNoReturn && (g_keys[DIK_RETURN] & 0x80)) {
        step = kFailNoEscape;
        since = GetTickCount();
      } else if (step == kFailNoEscape && (g_keys[DIK_ESCAPE] & 0x80)) {
        ExitProcess(0);
      }
    }
    if (GetTickCount() - since > kWaitMs) ExitProcess(step);
    Sleep(kReadEveryMs);
  }
}
