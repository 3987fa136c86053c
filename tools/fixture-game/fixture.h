/* Shared declarations of the look-alike game installation's modules.
 *
 * Every module is a bare PE32 image: no C runtime start files, no TLS callbacks, code for
 * a Pentium (no CMOV), and imports only of entry points the host answers or of the other
 * fixture modules. Each engine module exports `<id>_ping` (its argument plus the module's
 * serial number) and `<id>_self_pointer` (an absolute pointer to its own data, which the
 * loader must move when it relocates the image). */
#ifndef FIXTURE_GAME_FIXTURE_H
#define FIXTURE_GAME_FIXTURE_H

#define FIXTURE_EXPORT __declspec(dllexport)
#define FIXTURE_IMPORT __declspec(dllimport)

#define FIXTURE_CAT2(a, b) a##b
#define FIXTURE_CAT(a, b) FIXTURE_CAT2(a, b)

/* Declares the exports of another fixture module by its id. */
#define FIXTURE_DECLARE_MODULE(id)                        \
  FIXTURE_IMPORT int FIXTURE_CAT(id, _ping)(int value);   \
  FIXTURE_IMPORT extern int* FIXTURE_CAT(id, _self_pointer)

/* Host entry points the fixtures import (the host answers them itself). */
typedef void* FixtureHandle;
FIXTURE_IMPORT unsigned long __stdcall GetTickCount(void);
FIXTURE_IMPORT void __stdcall ExitProcess(unsigned code);
FIXTURE_IMPORT int __stdcall DisableThreadLibraryCalls(FixtureHandle module);
FIXTURE_IMPORT FixtureHandle __stdcall GetModuleHandleA(const char* name);
FIXTURE_IMPORT void* __cdecl malloc(unsigned size);
FIXTURE_IMPORT void __cdecl free(void* block);
FIXTURE_IMPORT void* __stdcall Direct3DCreate8(unsigned version);
FIXTURE_IMPORT long __stdcall DirectInput8Create(FixtureHandle instance, unsigned long version,
                                                 const void* iid, void** out, void* outer);
FIXTURE_IMPORT unsigned __stdcall fixture_ws2_socket(int family, int type, int protocol);
FIXTURE_IMPORT unsigned short __stdcall fixture_ws2_htons(unsigned short value);

/* Static TLS without the runtime's support code: the template lies between the .tls$AAA and
 * .tls$ZZZ markers, and the linker points the image's TLS directory at _tls_used. */
typedef struct FixtureTlsDirectory {
  unsigned start_of_data;
  unsigned end_of_data;
  unsigned index_address;
  unsigned callbacks_address;
  unsigned zero_fill_size;
  unsigned characteristics;
} FixtureTlsDirectory;

#define FIXTURE_DEFINE_TLS(zero_fill) FIXTURE_DEFINE_TLS_WITH_CALLBACK(zero_fill, 0)

/* The same with one TLS callback (0 for none), which the host refuses to run. */
#define FIXTURE_DEFINE_TLS_WITH_CALLBACK(zero_fill, callback)                                 \
  char fixture_tls_start __attribute__((section(".tls$AAA"))) = 0;                          \
  char fixture_tls_end __attribute__((section(".tls$ZZZ"))) = 0;                            \
  unsigned _tls_index = 0xFFFFFFFFu;                                                          \
  void* const fixture_tls_callbacks[2] = {(void*)(callback), 0};                              \
  const FixtureTlsDirectory _tls_used = {                                                     \
      (unsigned)&fixture_tls_start, (unsigned)&fixture_tls_end + 1, (unsigned)&_tls_index, \
      (unsigned)fixture_tls_callbacks, (zero_fill), 0}

#endif
