/* The program module of the look-alike installation ("Vordo.exe", linked at 0x400000 with
 * no relocations, like the retail executable). Its entry point pings every engine module
 * and returns the sum, so a run that reaches it shows that every import between the
 * modules was bound. The pad makes the image as large as the addresses the host knows
 * inside the retail executable; it is file-backed, so that the build can place the
 * operator delete[] route at its retail address inside it (place_delete_route.cpp).
 *
 * Variants built for the start-up's end-to-end tests:
 *   FIXTURE_EXIT_CODE     the entry point ends the process with ExitProcess(code) when
 *                         every ping came back right (ExitProcess(1) otherwise)
 *   FIXTURE_TLS_CALLBACK  the static TLS directory lists a callback */
#include "fixture.h"

#define FIXTURE_EACH_MODULE(X)                                                         \
  X(libQVDisplay) X(libQVCore) X(libQVSg) X(libQVMath) X(libQVAttrs) X(libQVGfx)        \
  X(libQVUtils) X(libQVGui) X(libQVLua) X(libQVOpt) X(libReel) X(libKanReel)            \
  X(libQVAudio) X(libQVCollision) X(libQVInsight) X(libQVViewer) X(sx) X(sxD3D8) X(symrd80)

#define FIXTURE_DECLARE(id) FIXTURE_DECLARE_MODULE(id);
FIXTURE_EACH_MODULE(FIXTURE_DECLARE)

#ifdef FIXTURE_TLS_CALLBACK
void __stdcall fixture_tls_callback(void* module, unsigned reason, void* reserved) {
  (void)module;
  (void)reason;
  (void)reserved;
}
FIXTURE_DEFINE_TLS_WITH_CALLBACK(8, fixture_tls_callback);
#else
FIXTURE_DEFINE_TLS(8);
#endif
int fixture_tls_value __attribute__((section(".tls$BBB"))) = 0x1234;

__attribute__((used)) char fixture_pad[FIXTURE_PAD] = {1};

/* Never called by the start-up: it only makes the image import these host entry points. */
unsigned fixture_host_calls(void) {
  void* block = malloc(32);
  free(block);
  return (unsigned)GetTickCount();
}

int fixture_program_entry(void) {
  int total = 0;
#define FIXTURE_PING(id) total += FIXTURE_CAT(id, _ping)(0);
  FIXTURE_EACH_MODULE(FIXTURE_PING)
  /* libQVCore's pointer to its own data, read through the bound import slot: it holds
     0x200 only when the loader moved the pointer along with the image. */
  if (*libQVCore_self_pointer != 0x200) total += 1000;
#ifdef FIXTURE_EXIT_CODE
  ExitProcess(total == 190 ? FIXTURE_EXIT_CODE : 1);
#endif
  return total; /* 1 + 2 + ... + 19 = 190 */
}
