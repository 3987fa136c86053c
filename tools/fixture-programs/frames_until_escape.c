/* A Vordo.exe stand-in that presents frames until Escape reads down, for the control console's
 * runs: a 320x240 window, Direct3DCreate8(220) and a HAL device of a 160x120 X8R8G8B8 back
 * buffer with an automatic D24S8 depth buffer, as d3d8_frames.c makes them; the DirectInput 8
 * system keyboard as keys_wait.c opens it; then, every frame, BeginScene, Clear of the target
 * and depth in 0xFF2040C0, EndScene, Present, a PeekMessage drain and one keyboard read, about
 * every 10 ms. It ends with ExitProcess(0) once DIK 0x01 (Escape) reads down, and with 120
 * when 60 s pass without it; codes 121..129 name a failed set-up or frame step. */
#include "programs.h"

PROG_DEFINE_PAD();

#include "d3d8_com.h"

enum {
  kFailNoEscape = 120,
  kFailWindow,
  kFailCreate8,
  kFailDevice,
  kFailKeyboard,
  kFailBeginScene,
  kFailClear,
  kFailEndScene,
  kFailPresent,
};

static const ProgGuid kSysKeyboard = {0x6F1D2B61, 0xD5A0, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
static const ProgGuid kAnyInterface = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

#define DIK_ESCAPE 0x01
#define kWaitMs 60000u
#define kFrameEveryMs 10u
#define kClearColour 0xFF2040C0ul

static unsigned char g_keys[256];

static long __stdcall window_procedure(Handle window, unsigned message, unsigned wparam, long lparam) {
  return DefWindowProcA(window, message, wparam, lparam);
}

static ProgComObject* open_keyboard(void) {
  ProgComObject* di8 = 0;
  ProgComObject* keyboard = 0;
  ProgDataFormat format = {24, 16, 0, sizeof g_keys, 0, 0};
  if (DirectInput8Create(0, 0x800, &kAnyInterface, (void**)&di8, 0) != 0 || !di8) ExitProcess(kFailKeyboard);
  if (PROG_SLOT(di8, ProgCreateDevice, PROG_DI_CREATE_DEVICE)(di8, &kSysKeyboard, &keyboard, 0) != 0 || !keyboard)
    ExitProcess(kFailKeyboard);
  if (PROG_SLOT(keyboard, ProgOneArg, PROG_DEV_SET_FORMAT)(keyboard, &format) != 0) ExitProcess(kFailKeyboard);
  if (PROG_SLOT(keyboard, ProgNoArg, PROG_DEV_ACQUIRE)(keyboard) != 0) ExitProcess(kFailKeyboard);
  return keyboard;
}

int fixture_program_entry(void) {
  WindowClass window_class = {0, window_procedure, 0, 0, 0, 0, 0, 0, 0, "VordoFramesClass"};
  PresentParameters pp;
  Message message;
  ProgComObject* device = 0;

  if (RegisterClassA(&window_class) == 0) ExitProcess(kFailWindow);
  Handle window = CreateWindowExA(0, "VordoFramesClass", "Vordo frames", WS_OVERLAPPEDWINDOW, 0, 0, 320, 240, 0, 0,
                                  0, 0);
  if (window == 0 || !MoveWindow(window, 0, 0, 320, 240, 0)) ExitProcess(kFailWindow);
  ShowWindow(window, SW_SHOWNORMAL);

  ProgComObject* d3d = Direct3DCreate8(220);
  if (d3d == 0) ExitProcess(kFailCreate8);
  windowed_parameters(&pp, window, 160, 120);
  if (((CreateDevice)SLOT(d3d, D3D_CREATE_DEVICE))(d3d, 0, D3DDEVTYPE_HAL, window, D3DCREATE_SOFTWARE_VERTEXPROCESSING,
                                                   &pp, &device) != 0 ||
      device == 0)
    ExitProcess(kFailDevice);

  ProgComObject* keyboard = open_keyboard();
  unsigned long since = GetTickCount();
  for (;;) {
    if (((ProgNoArg)SLOT(device, DEV_BEGIN_SCENE))(device) != 0) ExitProcess(kFailBeginScene);
    if (((Clear)SLOT(device, DEV_CLEAR))(device, 0, 0, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, kClearColour, 1.0f, 0) != 0)
      ExitProcess(kFailClear);
    if (((ProgNoArg)SLOT(device, DEV_END_SCENE))(device) != 0) ExitProcess(kFailEndScene);
    if (((Present)SLOT(device, DEV_PRESENT))(device, 0, 0, 0, 0) != 0) ExitProcess(kFailPresent);
    while (PeekMessageA(&message, 0, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
    if (PROG_SLOT(keyboard, ProgGetState, PROG_DEV_GET_STATE)(keyboard, sizeof g_keys, g_keys) == 0 &&
        (g_keys[DIK_ESCAPE] & 0x80))
      ExitProcess(0);
    if (GetTickCount() - since > kWaitMs) ExitProcess(kFailNoEscape);
    Sleep(kFrameEveryMs);
  }
}
