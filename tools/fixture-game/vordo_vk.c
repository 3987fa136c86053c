/* The program module of the installation's `vk` case: it drives the engine's visual context
 * the way the engine does, through libQVCore's createInstance and the object's vtable, so
 * that a run with --vk shows the substitution end to end. It calls createInstance on the
 * qvVisualContext meta until an object comes back (the substitution installs itself at the
 * first call), sets the object's clear colour to red and its viewport, runs userInstantiate,
 * open and setNativeWindowHandle, three frames of beginDraw, clearRenderDestination(0xF),
 * setViewport and endDraw, then the cleared slot 35 once and userRelease, and checks the
 * engine's frame counter and current-context word. A failed check exits with 60 + its
 * number; success with 0. */
#include "fixture.h"

FIXTURE_IMPORT void libQVCore_create_instance(void);
FIXTURE_IMPORT extern unsigned libQVGfx_visual_meta_slot;
FIXTURE_IMPORT extern unsigned libQVGfx_frame_counter[2];
FIXTURE_IMPORT extern unsigned libQVGfx_current_context;

FIXTURE_DEFINE_TLS(8);
int fixture_tls_value __attribute__((section(".tls$BBB"))) = 0x1234;

__attribute__((used)) char fixture_pad[FIXTURE_PAD] = {1};

/* Never called: it gives the image its MSVCR71.dll!free slot, which the build routes operator
   delete[] through (place_delete_route.cpp). */
unsigned fixture_host_calls(void) {
  void* block = malloc(32);
  free(block);
  return (unsigned)GetTickCount();
}

#define THISCALL __attribute__((thiscall))
typedef char* (THISCALL* CreateFn)(unsigned meta, unsigned pool);
typedef unsigned (THISCALL* Slot0)(char* self);
typedef unsigned (THISCALL* Slot1)(char* self, unsigned a);
typedef unsigned (THISCALL* Slot6)(char* self, int x, int y, int w, int h, float min_z, float max_z);

static void* slot(char* object, int index) { return (*(void***)object)[index]; }

int fixture_program_entry(void) {
  CreateFn create = (CreateFn)(void*)libQVCore_create_instance;
  char* object = 0;
  for (int tries = 0; tries < 4 && !object; tries++) object = create(libQVGfx_visual_meta_slot, 0);
  if (!object) ExitProcess(61);

  float* clear = (float*)(object + 0x190);
  clear[0] = 1.0f, clear[1] = 0.0f, clear[2] = 0.0f, clear[3] = 1.0f;
  *(float*)(object + 0x1A0) = 1.0f;
  *(unsigned*)(object + 0x1A4) = 0;
  int* viewport = (int*)(object + 0x1A8);
  viewport[0] = 0, viewport[1] = 0, viewport[2] = 800, viewport[3] = 600;
  *(float*)(object + 0x1B8) = 0.0f;
  *(float*)(object + 0x1BC) = 1.0f;

  unsigned status = 0;
  ((Slot1)slot(object, 7))(object, 0);
  ((Slot1)slot(object, 30))(object, (unsigned)&status);
  ((Slot1)slot(object, 36))(object, 0x10004);
  for (int frame = 0; frame < 3; frame++) {
    ((Slot0)slot(object, 174))(object);
    ((Slot1)slot(object, 177))(object, 0xF);
    ((Slot6)slot(object, 186))(object, 0, 0, 800, 600, 0.0f, 1.0f);
    ((Slot0)slot(object, 175))(object);
  }
  ((Slot1)slot(object, 35))(object, 0);
  ((Slot0)slot(object, 8))(object);

  if (libQVGfx_frame_counter[0] != 3 || libQVGfx_frame_counter[1] != 0) ExitProcess(62);
  if (libQVGfx_current_context != (unsigned)object) ExitProcess(63);
  ExitProcess(0);
  return 0;
}
