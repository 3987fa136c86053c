/* A Vordo.exe stand-in that writes 2000 registry values of 64 bytes each (the value's
 * number in its first word, the rest a pattern of it) under HKCU\Software\Vordo\Bulk and
 * reads every one back. On a disk that refuses a write it stops writing there: every value
 * whose call answered 0 must read back, the refused one must not be found, and the
 * program ends with the refused write's error as its exit code. Codes 90..95 name a
 * failing step. */
#include "programs.h"

PROG_DEFINE_PAD();

typedef void* Hkey;
#define HKEY_CURRENT_USER ((Hkey)0x80000001u)
#define KEY_ALL_ACCESS 0xF003Fu
#define REG_BINARY 3u
#define ERROR_FILE_NOT_FOUND 2

PROG_IMPORT long __stdcall RegCreateKeyExA(Hkey key, const char* sub, unsigned reserved, char* cls, unsigned options,
                                           unsigned access, void* security, Hkey* result, unsigned* disposition);
PROG_IMPORT long __stdcall RegSetValueExA(Hkey key, const char* name, unsigned reserved, unsigned type,
                                          const void* data, unsigned size);
PROG_IMPORT long __stdcall RegQueryValueExA(Hkey key, const char* name, unsigned* reserved, unsigned* type, void* data,
                                            unsigned* size);
PROG_IMPORT long __stdcall RegCloseKey(Hkey key);

enum { kValues = 2000, kBytes = 64 };
enum { kFailCreate = 90, kFailReadBack = 91, kFailContents = 92, kFailRefusedFound = 93, kFailClose = 94 };

/* "Value<n>" */
static void value_name(char* out, unsigned n) {
  char digits[12];
  int count = 0;
  do {
    digits[count++] = (char)('0' + n % 10);
    n /= 10;
  } while (n);
  const char* prefix = "Value";
  while (*prefix) *out++ = *prefix++;
  while (count) *out++ = digits[--count];
  *out = 0;
}

static void fill(unsigned char* data, unsigned n) {
  for (unsigned i = 0; i < kBytes; ++i) data[i] = (unsigned char)(n * 7 + i);
  data[0] = (unsigned char)n;
  data[1] = (unsigned char)(n >> 8);
  data[2] = data[3] = 0;
}

void fixture_program_entry(void) {
  Hkey key = 0;
  unsigned disposition = 0;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Vordo\\Bulk", 0, 0, 0, KEY_ALL_ACCESS, 0, &key, &disposition) != 0)
    ExitProcess(kFailCreate);
  unsigned char data[kBytes], back[kBytes];
  char name[24];
  unsigned written = 0;
  long refused = 0;
  for (; written < kValues; ++written) {
    value_name(name, written);
    fill(data, written);
    refused = RegSetValueExA(key, name, 0, REG_BINARY, data, kBytes);
    if (refused != 0) break;
  }
  for (unsigned n = 0; n < written; ++n) {
    value_name(name, n);
    fill(data, n);
    unsigned type = 0, size = kBytes;
    if (RegQueryValueExA(key, name, 0, &type, back, &size) != 0) ExitProcess(kFailReadBack);
    if (type != REG_BINARY || size != kBytes || !prog_same_bytes(data, back, kBytes)) ExitProcess(kFailContents);
  }
  if (written < kValues) {
    value_name(name, written);
    unsigned size = kBytes;
    if (RegQueryValueExA(key, name, 0, 0, back, &size) != ERROR_FILE_NOT_FOUND) ExitProcess(kFailRefusedFound);
  }
  if (RegCloseKey(key) != 0) ExitProcess(kFailClose);
  ExitProcess(written == kValues ? 0u : (unsigned)refused);
}
