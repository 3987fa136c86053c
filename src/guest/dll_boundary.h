// Entry points of the host/guest boundary (thunks, native exports, host-to-guest calls)
// that the emulated DLLs call (KERNEL32, WINMM, ADVAPI32, SHELL32 and the runtime library's
// setjmp). Declared here for those callers; the boundary layer defines them.
#pragma once

#include <cstdint>

#include "guest/host_imports.h"

// The thunk address 0xC0000 + 16*i of a host import table entry, 0 when the host has none.
uint32_t x86_native_thunk(const char* dll, const char* name);
// A published native export's thunk address, 0 when none.
uint32_t x86_native_export_addr(const char* dll, const char* name);
// 1 when any native export is published for that DLL (case-insensitive).
int x86_native_module_implemented(const char* dll);
// Publishes a host function as a native export; the new number of native exports.
int x86_native_export(const char* dll, const char* name, HostImportFn fn);
// Calls guest code as a stdcall function on the calling guest thread; its EAX.
uint32_t zek_call_stdcall(uint32_t fn, const uint32_t* args, int count);

// How these families call guest code: through zek_call_stdcall, unless a test installed
// its own caller (which then sees every call instead of the guest).
typedef uint32_t (*WinGuestCaller)(uint32_t fn, const uint32_t* args, int count);
uint32_t win_call_guest_stdcall(uint32_t fn, const uint32_t* args, int count);
void win_set_guest_caller_for_tests(WinGuestCaller caller);
