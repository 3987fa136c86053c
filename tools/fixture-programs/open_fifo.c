/* program_open_fifo: opens FIFOs the runner put in its installation and on the save drive,
 * none of which has a writer, so an open that waited for one would never come back:
 * CreateFileA for reading ("pipe.dat") and for writing ("S:\pipe.sav"), fopen ("pipe.dat"),
 * and a movie load of "pipe.sfd" through libKanReel.dll. Each must fail at once, CreateFileA
 * with ERROR_ACCESS_DENIED; the program's own executable, a regular file, still opens.
 * ExitProcess(0) when every step held; 90 and up name the failing step. */
#include "programs.h"

PROG_DEFINE_PAD();

PROG_IMPORT void* __stdcall CreateFileA(const char* name, unsigned access, unsigned share, void* security,
                                        unsigned disposition, unsigned attributes, void* template_file);
PROG_IMPORT int __stdcall CloseHandle(void* handle);
PROG_IMPORT unsigned __stdcall GetLastError(void);
/* MSVCR71 */
PROG_IMPORT void* __cdecl fopen(const char* path, const char* mode);

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define FILE_ATTRIBUTE_NORMAL 0x80
#define INVALID_HANDLE ((void*)-1)
#define ERROR_ACCESS_DENIED 5
#define KR_LOAD 0x1AB0

typedef int(__stdcall* MovieCall)(void* movie);

static unsigned char g_movie[96];
static unsigned char g_image_record[64];
static unsigned char g_pixels[64];
static char g_movie_name[] = "pipe.sfd";

/* The open is refused with ERROR_ACCESS_DENIED: 0, else the step's code. */
static unsigned refused(const char* name, unsigned access, unsigned disposition, unsigned code) {
  void* h = CreateFileA(name, access, 0, 0, disposition, FILE_ATTRIBUTE_NORMAL, 0);
  if (h != INVALID_HANDLE) return code;
  if (GetLastError() != ERROR_ACCESS_DENIED) return code + 1;
  return 0;
}

void fixture_program_entry(void) {
  unsigned failed = refused("pipe.dat", GENERIC_READ, OPEN_EXISTING, 90);
  if (!failed) failed = refused("S:\\pipe.sav", GENERIC_WRITE, CREATE_ALWAYS, 92);
  if (failed) ExitProcess(failed);
  if (fopen("pipe.dat", "rb")) ExitProcess(94);

  unsigned char* base = (unsigned char*)GetModuleHandleA("libKanReel.dll");
  if (!base) ExitProcess(95);
  *(unsigned*)(g_movie + 20) = (unsigned)g_movie_name;
  *(unsigned*)(g_movie + 88) = (unsigned)g_image_record;
  *(unsigned*)(g_image_record + 48) = sizeof g_pixels;
  *(unsigned*)(g_image_record + 52) = (unsigned)g_pixels;
  if (((MovieCall)(base + KR_LOAD))(g_movie)) ExitProcess(96);

  void* self = CreateFileA("Vordo.exe", GENERIC_READ, 0, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
  if (self == INVALID_HANDLE) ExitProcess(97);
  CloseHandle(self);
  ExitProcess(0);
}
