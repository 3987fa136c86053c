/* A Vordo.exe stand-in for the boot modes. Its pad lies in the code section, so the host
 * may call into it; at start it writes two bodies there: the console's command execution
 * 0x55BEB0 ends the run with status 10 and the main-menu opener 0x49FB00 with status 11.
 * It asks the DirectX presence check 0x617480 (status 12 unless it passes) and then executes
 * "runscript menus/intro_normal" through 0x55BEB0: a normal boot reaches the game's body
 * (10), a menu boot (or a continue boot without a save) opens the main menu (11). Status 13
 * would mean the command came back. */
#include "programs.h"

__attribute__((used, section(".text$zpad"))) char boot_pad[0x700000] = {1};

static void __cdecl leave(int code) { ExitProcess((unsigned)code); }

/* push code; mov eax, leave; call eax */
static void exit_body(unsigned address, int code) {
  unsigned char* p = (unsigned char*)address;
  unsigned target = (unsigned)leave;
  p[0] = 0x6A;
  p[1] = (unsigned char)code;
  p[2] = 0xB8;
  p[3] = (unsigned char)target;
  p[4] = (unsigned char)(target >> 8);
  p[5] = (unsigned char)(target >> 16);
  p[6] = (unsigned char)(target >> 24);
  p[7] = 0xFF;
  p[8] = 0xD0;
}

void fixture_program_entry(void) {
  exit_body(0x55BEB0, 10);
  exit_body(0x49FB00, 11);
  unsigned char (*presence_check)(void) = (unsigned char (*)(void))0x617480;
  if (presence_check() != 1) ExitProcess(12);
  void(__stdcall * execute)(const char*) = (void(__stdcall*)(const char*))0x55BEB0;
  execute("runscript menus/intro_normal");
  ExitProcess(13);
}
