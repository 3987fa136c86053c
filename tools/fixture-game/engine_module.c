/* One engine or middleware module of the look-alike installation. The build compiles this
 * file once per module with:
 *   FIXTURE_ID        the module's identifier (libQVCore, sxD3D8, ...)
 *   FIXTURE_SERIAL    its position in the module table (1-19)
 *   FIXTURE_PAD       bytes of zero-filled data that make the image as large as the
 *                     addresses the host knows inside the real module
 *   FIXTURE_DEP_A..C  up to three fixture modules it imports
 *   FIXTURE_USES_*    host DLLs it imports (KERNEL32, MSVCR71, D3D8, DINPUT8, WS2_32)
 *   FIXTURE_TLS       give it a static TLS template
 *   FIXTURE_ENTRY_RESULT  what its DLL entry point returns (1 when not given) */
#include "fixture.h"

#ifdef FIXTURE_DEP_A
FIXTURE_DECLARE_MODULE(FIXTURE_DEP_A);
#endif
#ifdef FIXTURE_DEP_B
FIXTURE_DECLARE_MODULE(FIXTURE_DEP_B);
#endif
#ifdef FIXTURE_DEP_C
FIXTURE_DECLARE_MODULE(FIXTURE_DEP_C);
#endif

#ifdef FIXTURE_TLS
FIXTURE_DEFINE_TLS(16);
int fixture_tls_value __attribute__((section(".tls$BBB"))) = 0x7E57;
#endif

/* Zero-filled space: only its size matters. */
__attribute__((used)) char fixture_pad[FIXTURE_PAD];

static int fixture_data = FIXTURE_SERIAL * 0x100;
FIXTURE_EXPORT int* FIXTURE_CAT(FIXTURE_ID, _self_pointer) = &fixture_data;

FIXTURE_EXPORT int FIXTURE_CAT(FIXTURE_ID, _ping)(int value) {
  int result = value + FIXTURE_SERIAL;
#ifdef FIXTURE_DEP_A
  result += FIXTURE_CAT(FIXTURE_DEP_A, _ping)(0) * 0;
#endif
#ifdef FIXTURE_DEP_B
  result += FIXTURE_CAT(FIXTURE_DEP_B, _ping)(0) * 0;
#endif
#ifdef FIXTURE_DEP_C
  result += FIXTURE_CAT(FIXTURE_DEP_C, _ping)(0) * 0;
#endif
  return result;
}

/* Never called by the start-up: it only makes the image import these host entry points. */
FIXTURE_EXPORT unsigned FIXTURE_CAT(FIXTURE_ID, _host_calls)(void) {
  unsigned total = 0;
#ifdef FIXTURE_USES_KERNEL32
  total += (unsigned)GetTickCount();
  total += (unsigned)GetModuleHandleA(0);
#endif
#ifdef FIXTURE_USES_MSVCR71
  void* block = malloc(16);
  free(block);
#endif
#ifdef FIXTURE_USES_D3D8
  total += (unsigned)Direct3DCreate8(220);
#endif
#ifdef FIXTURE_USES_DINPUT8
  total += (unsigned)DirectInput8Create(0, 0x800, 0, 0, 0);
#endif
#ifdef FIXTURE_USES_WS2_32
  total += fixture_ws2_socket(2, 2, 17) + fixture_ws2_htons(80);
#endif
  return total;
}

#ifndef FIXTURE_ENTRY_RESULT
#define FIXTURE_ENTRY_RESULT 1
#endif

/* The DLL entry point: process attach and everything else succeed (unless a variant says
   otherwise). */
int __stdcall fixture_dll_entry(FixtureHandle module, unsigned reason, void* reserved) {
  (void)module;
  (void)reason;
  (void)reserved;
  return FIXTURE_ENTRY_RESULT;
}
