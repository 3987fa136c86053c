/* A Vordo.exe stand-in that walks both DirectInput roots the way a game does: the
 * DirectInput 7 root must offer the system keyboard, then the mouse; the DirectInput 8 root
 * must offer a gamepad, which the program opens by its instance GUID, gives a 272-byte
 * DIJOYSTATE2 format, acquires and reads at rest (every axis at the centre 32767 of the
 * default range, the first POV centred); the keyboard opened through either root must be one
 * object. ExitProcess(0) when all of that held; otherwise the code of the failing step
 * (see kFail*; 51: no pad was offered). */
#include "programs.h"

PROG_DEFINE_PAD();

enum {
  kFailCreate7 = 50,
  kFailNoPad,
  kFailEnum7,
  kFailCreate8,
  kFailOpenPad,
  kFailFormat,
  kFailAcquire,
  kFailRead,
  kFailRest,
  kFailKeyboard,
};

static const ProgGuid kSysKeyboard = {0x6F1D2B61, 0xD5A0, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
static const ProgGuid kSysMouse = {0x6F1D2B60, 0xD5A0, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
static const ProgGuid kAnyInterface = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

#define DI8DEVCLASS_GAMECTRL 4
#define DIEDFL_ATTACHEDONLY 1
#define DIDF_ABSAXIS 1
#define INSTANCE_GUID_OFFSET 4

static int g_offered7 = 0;
static int g_order_ok = 1;
static int g_pads = 0;
static unsigned char g_pad_guid[16];

static int __stdcall on_system_device(const unsigned char* instance, void* ref) {
  const ProgGuid* want = g_offered7 == 0 ? &kSysKeyboard : &kSysMouse;
  if (g_offered7 > 1 || !prog_same_bytes(instance + INSTANCE_GUID_OFFSET, want, 16)) g_order_ok = 0;
  ++g_offered7;
  (void)ref;
  return 1;
}

static int __stdcall on_pad(const unsigned char* instance, void* ref) {
  if (g_pads == 0)
    for (int i = 0; i < 16; ++i) g_pad_guid[i] = instance[INSTANCE_GUID_OFFSET + i];
  ++g_pads;
  (void)ref;
  return 1;
}

static unsigned char g_state[272];

int fixture_program_entry(void) {
  ProgComObject* di7 = 0;
  if (DirectInputCreateEx(0, 0x700, &kAnyInterface, (void**)&di7, 0) != 0 || !di7) ExitProcess(kFailCreate7);
  if (PROG_SLOT(di7, ProgEnumDevices, PROG_DI_ENUM_DEVICES)(di7, 0, on_system_device, 0, 0) != 0 ||
      g_offered7 != 2 || !g_order_ok)
    ExitProcess(kFailEnum7);

  ProgComObject* di8 = 0;
  if (DirectInput8Create(0, 0x800, &kAnyInterface, (void**)&di8, 0) != 0 || !di8) ExitProcess(kFailCreate8);
  if (PROG_SLOT(di8, ProgEnumDevices, PROG_DI_ENUM_DEVICES)(di8, DI8DEVCLASS_GAMECTRL, on_pad, 0,
                                                            DIEDFL_ATTACHEDONLY) != 0)
    ExitProcess(kFailCreate8);
  if (g_pads == 0) ExitProcess(kFailNoPad);

  ProgComObject* pad = 0;
  if (PROG_SLOT(di8, ProgCreateDevice, PROG_DI_CREATE_DEVICE)(di8, (const ProgGuid*)g_pad_guid, &pad, 0) != 0 ||
      !pad)
    ExitProcess(kFailOpenPad);
  ProgDataFormat format = {24, 16, DIDF_ABSAXIS, sizeof g_state, 0, 0};
  if (PROG_SLOT(pad, ProgOneArg, PROG_DEV_SET_FORMAT)(pad, &format) != 0) ExitProcess(kFailFormat);
  if (PROG_SLOT(pad, ProgNoArg, PROG_DEV_ACQUIRE)(pad) != 0) ExitProcess(kFailAcquire);
  for (unsigned i = 0; i < sizeof g_state; ++i) g_state[i] = 0xA5;
  if (PROG_SLOT(pad, ProgGetState, PROG_DEV_GET_STATE)(pad, sizeof g_state, g_state) != 0) ExitProcess(kFailRead);
  const long* axes = (const long*)g_state;
  for (int a = 0; a < 8; ++a)
    if (axes[a] != 32767) ExitProcess(kFailRest);
  if (((const unsigned*)g_state)[8] != 0xFFFFFFFFu) ExitProcess(kFailRest);
  for (unsigned i = 48; i < sizeof g_state; ++i)
    if (g_state[i] != 0) ExitProcess(kFailRest);
  PROG_SLOT(pad, ProgNoArg, PROG_DEV_UNACQUIRE)(pad);

  ProgComObject* keyboard7 = 0;
  ProgComObject* keyboard8 = 0;
  if (PROG_SLOT(di7, ProgCreateDevice, PROG_DI_CREATE_DEVICE)(di7, &kSysKeyboard, &keyboard7, 0) != 0 ||
      PROG_SLOT(di8, ProgCreateDevice, PROG_DI_CREATE_DEVICE)(di8, &kSysKeyboard, &keyboard8, 0) != 0 ||
      !keyboard7 || keyboard7 != keyboard8)
    ExitProcess(kFailKeyboard);
  ExitProcess(0);
  return 0;
}
