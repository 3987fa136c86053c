/* A Vordo.exe stand-in that drives the host Direct3D 8 the way the game starts it: a
 * 320x240 window (sized with MoveWindow), Direct3DCreate8(220), the adapter's mode count, a DXT1 format check and
 * the caps' vertex-shader version, a HAL device (software vertex processing, a 160x120
 * X8R8G8B8 back buffer with an automatic D24S8 depth buffer), then five frames of
 * BeginScene, Clear (target and depth) in a colour that cycles through three, EndScene and
 * Present, each followed by a PeekMessage drain. Both objects are released and the program
 * ends with ExitProcess(0); a failing step ends it with 50 + the step's number. */
#include "programs.h"

PROG_DEFINE_PAD();

typedef void* Handle;
typedef long(__stdcall* WindowProcedure)(Handle window, unsigned message, unsigned wparam,
                                         long lparam);

typedef struct WindowClass {
  unsigned style;
  WindowProcedure procedure;
  int class_extra;
  int window_extra;
  Handle instance;
  Handle icon;
  Handle cursor;
  Handle background;
  const char* menu_name;
  const char* class_name;
} WindowClass;

typedef struct Message {
  Handle window;
  unsigned message;
  unsigned wparam;
  long lparam;
  unsigned long time;
  long x;
  long y;
} Message;

PROG_IMPORT unsigned short __stdcall RegisterClassA(const WindowClass* window_class);
PROG_IMPORT Handle __stdcall CreateWindowExA(unsigned long ex_style, const char* class_name,
                                             const char* window_name, unsigned long style, int x,
                                             int y, int width, int height, Handle parent,
                                             Handle menu, Handle instance, void* param);
PROG_IMPORT int __stdcall ShowWindow(Handle window, int show);
PROG_IMPORT int __stdcall MoveWindow(Handle window, int x, int y, int width, int height, int repaint);
PROG_IMPORT int __stdcall PeekMessageA(Message* message, Handle window, unsigned first,
                                       unsigned last, unsigned remove);
PROG_IMPORT int __stdcall TranslateMessage(const Message* message);
PROG_IMPORT long __stdcall DispatchMessageA(const Message* message);
PROG_IMPORT long __stdcall DefWindowProcA(Handle window, unsigned message, unsigned wparam,
                                          long lparam);
PROG_IMPORT ProgComObject* __stdcall Direct3DCreate8(unsigned sdk_version);

/* The Direct3D 8 slots this program calls. */
#define D3D_RELEASE 2
#define D3D_GET_ADAPTER_MODE_COUNT 6
#define D3D_CHECK_DEVICE_FORMAT 10
#define D3D_GET_DEVICE_CAPS 13
#define D3D_CREATE_DEVICE 15
#define DEV_PRESENT 15
#define DEV_BEGIN_SCENE 34
#define DEV_END_SCENE 35
#define DEV_CLEAR 36

typedef unsigned long(__stdcall* ComRelease)(ProgComObject* self);
typedef unsigned(__stdcall* ModeCount)(ProgComObject* self, unsigned adapter);
typedef long(__stdcall* CheckFormat)(ProgComObject* self, unsigned adapter, unsigned type,
                                     unsigned adapter_format, unsigned long usage,
                                     unsigned resource_type, unsigned check_format);
typedef long(__stdcall* GetCaps)(ProgComObject* self, unsigned adapter, unsigned type, void* caps);
typedef long(__stdcall* CreateDevice)(ProgComObject* self, unsigned adapter, unsigned type,
                                      Handle focus, unsigned long behaviour, void* parameters,
                                      ProgComObject** out);
typedef long(__stdcall* Present)(ProgComObject* self, const void* source, const void* dest,
                                 Handle window, const void* dirty);
typedef long(__stdcall* Clear)(ProgComObject* self, unsigned long count, const void* rects,
                               unsigned long flags, unsigned long colour, float z,
                               unsigned long stencil);

typedef struct PresentParameters {
  unsigned width, height, format, count;
  unsigned multisample, swap_effect;
  Handle window;
  int windowed, auto_depth;
  unsigned depth_format;
  unsigned long flags;
  unsigned refresh, interval;
} PresentParameters;

enum {
  kFailWindow = 51,
  kFailCreate8,
  kFailModeCount,
  kFailFormat,
  kFailCaps,
  kFailDevice,
  kFailBeginScene,
  kFailClear,
  kFailEndScene,
  kFailPresent,
  kFailReleaseDevice,
  kFailReleaseD3d,
};

#define WS_OVERLAPPEDWINDOW 0x00CF0000ul
#define SW_SHOWNORMAL 1
#define PM_REMOVE 1u
#define D3DFMT_X8R8G8B8 22u
#define D3DFMT_D24S8 75u
#define D3DFMT_DXT1 0x31545844u
#define D3DDEVTYPE_HAL 1u
#define D3DRTYPE_TEXTURE 3u
#define D3DCREATE_SOFTWARE_VERTEXPROCESSING 0x40ul
#define D3DSWAPEFFECT_DISCARD 1u
#define D3DCLEAR_TARGET 1ul
#define D3DCLEAR_ZBUFFER 2ul
#define kCapsVertexShaderVersion 49
#define kFrames 5

static const unsigned long kColours[3] = {0xFF2040C0ul, 0xFFC04020ul, 0xFF20C040ul};

static long __stdcall window_procedure(Handle window, unsigned message, unsigned wparam,
                                       long lparam) {
  return DefWindowProcA(window, message, wparam, lparam);
}

#define SLOT(object, slot) ((object)->vtbl[slot])

int fixture_program_entry(void) {
  static unsigned caps[53];
  WindowClass window_class = {0, window_procedure, 0, 0, 0, 0, 0, 0, 0, "VordoD3d8Class"};
  Handle window;
  ProgComObject* d3d;
  ProgComObject* device = 0;
  PresentParameters pp;
  Message message;
  int frame;

  if (RegisterClassA(&window_class) == 0) ExitProcess(kFailWindow);
  window = CreateWindowExA(0, "VordoD3d8Class", "Vordo d3d8 frames", WS_OVERLAPPEDWINDOW, 0, 0,
                           320, 240, 0, 0, 0, 0);
  if (window == 0) ExitProcess(kFailWindow);
  /* The host opens its window at the configured size; the program sizes it as the game does. */
  if (!MoveWindow(window, 0, 0, 320, 240, 0)) ExitProcess(kFailWindow);
  ShowWindow(window, SW_SHOWNORMAL);

  d3d = Direct3DCreate8(220);
  if (d3d == 0) ExitProcess(kFailCreate8);
  if (((ModeCount)SLOT(d3d, D3D_GET_ADAPTER_MODE_COUNT))(d3d, 0) < 18) ExitProcess(kFailModeCount);
  if (((CheckFormat)SLOT(d3d, D3D_CHECK_DEVICE_FORMAT))(d3d, 0, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, 0,
                                                         D3DRTYPE_TEXTURE, D3DFMT_DXT1) != 0)
    ExitProcess(kFailFormat);
  if (((GetCaps)SLOT(d3d, D3D_GET_DEVICE_CAPS))(d3d, 0, D3DDEVTYPE_HAL, caps) != 0 ||
      caps[kCapsVertexShaderVersion] != 0xFFFE0101u)
    ExitProcess(kFailCaps);

  pp.width = 160;
  pp.height = 120;
  pp.format = D3DFMT_X8R8G8B8;
  pp.count = 1;
  pp.multisample = 0;
  pp.swap_effect = D3DSWAPEFFECT_DISCARD;
  pp.window = window;
  pp.windowed = 1;
  pp.auto_depth = 1;
  pp.depth_format = D3DFMT_D24S8;
  pp.flags = 0;
  pp.refresh = 0;
  pp.interval = 0;
  if (((CreateDevice)SLOT(d3d, D3D_CREATE_DEVICE))(d3d, 0, D3DDEVTYPE_HAL, window,
                                                   D3DCREATE_SOFTWARE_VERTEXPROCESSING, &pp,
                                                   &device) != 0 ||
      device == 0)
    ExitProcess(kFailDevice);

  for (frame = 0; frame < kFrames; ++frame) {
    if (((ProgNoArg)SLOT(device, DEV_BEGIN_SCENE))(device) != 0) ExitProcess(kFailBeginScene);
    if (((Clear)SLOT(device, DEV_CLEAR))(device, 0, 0, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER,
                                         kColours[frame % 3], 1.0f, 0) != 0)
      ExitProcess(kFailClear);
    if (((ProgNoArg)SLOT(device, DEV_END_SCENE))(device) != 0) ExitProcess(kFailEndScene);
    if (((Present)SLOT(device, DEV_PRESENT))(device, 0, 0, 0, 0) != 0) ExitProcess(kFailPresent);
    while (PeekMessageA(&message, 0, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
  }

  if (((ComRelease)SLOT(device, D3D_RELEASE))(device) != 0) ExitProcess(kFailReleaseDevice);
  if (((ComRelease)SLOT(d3d, D3D_RELEASE))(d3d) != 0) ExitProcess(kFailReleaseD3d);
  ExitProcess(0);
  return 0;
}
