// How the emulated DLLs call guest code.
#include "guest/dll_boundary.h"

namespace {
WinGuestCaller g_caller = nullptr;
}

uint32_t win_call_guest_stdcall(uint32_t fn, const uint32_t* args, int count) {
  return g_caller ? g_caller(fn, args, count) : zek_call_stdcall(fn, args, count);
}

void win_set_guest_caller_for_tests(WinGuestCaller caller) { g_caller = caller; }
