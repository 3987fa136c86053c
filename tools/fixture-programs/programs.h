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

/* USER32: the window class the windowed programs register. */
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

/* Direct3D 8: the present parameters CreateDevice takes. */
typedef struct PresentParameters {
  unsigned width, height, format, count;
  unsigned multisample, swap_effect;
  Handle window;
  int windowed, auto_depth;
  unsigned depth_format;
  unsigned long flags;
  unsigned refresh, interval;
} PresentParameters;

/* DirectInput: the two entry points and the few interface slots the programs call. An
 * interface pointer is a pointer to its vtable pointer; every method is stdcall with the
 * object first. */
typedef struct ProgGuid {
  unsigned long data1;
  unsigned short data2, data3;
  unsigned char data4[8];
} ProgGuid;
typedef struct ProgComObject {
  void** vtbl;
} ProgComObject;
typedef int(__stdcall* ProgEnumCallback)(const unsigned char* instance, void* ref);
typedef long(__stdcall* ProgEnumDevices)(ProgComObject* self, unsigned type, ProgEnumCallback cb, void* ref,
                                         unsigned flags);
typedef long(__stdcall* ProgCreateDevice)(ProgComObject* self, const ProgGuid* guid, ProgComObject** out,
                                          void* outer);
typedef long(__stdcall* ProgOneArg)(ProgComObject* self, const void* arg);
typedef long(__stdcall* ProgNoArg)(ProgComObject* self);
typedef long(__stdcall* ProgGetState)(ProgComObject* self, unsigned size, void* state);
/* Slots shared by IDirectInput7 and IDirectInput8, and of IDirectInputDevice8. */
#define PROG_DI_CREATE_DEVICE 3
#define PROG_DI_ENUM_DEVICES 4
#define PROG_DEV_ACQUIRE 7
#define PROG_DEV_UNACQUIRE 8
#define PROG_DEV_GET_STATE 9
#define PROG_DEV_SET_FORMAT 11
#define PROG_SLOT(object, type, slot) ((type)((object)->vtbl[slot]))
typedef struct ProgDataFormat {
  unsigned size, object_size, flags, data_size, objects;
  void* object_formats;
} ProgDataFormat;

PROG_IMPORT long __stdcall DirectInputCreateEx(void* instance, unsigned version, const ProgGuid* iid, void** out,
                                               void* outer);
PROG_IMPORT long __stdcall DirectInput8Create(void* instance, unsigned version, const ProgGuid* iid, void** out,
                                              void* outer);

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
