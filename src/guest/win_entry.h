// Emulated Windows entry points: how every host function that answers a guest import or a
// COM method reads its arguments, returns and leaves the guest stack, stores into guest
// memory, keeps the one process-wide last error, and stops the run.
//
// Convention (all emulated DLLs):
//   - the n-th argument word is at ESP+4n (n = 1, 2, ...); [ESP] is the return address,
//     which the dispatcher saved and is left alone; a COM method's `this` is argument 1;
//   - the result goes into EAX (EDX:EAX for 64-bit results); VOID entry points write 0;
//   - the function moves ESP itself: 4 for cdecl and for stdcall without arguments,
//     4 + 4n for stdcall with n argument words; it never writes EIP;
//   - every single 32-, 16- or 8-bit value stored into guest memory passes the write watch
//     first (win_store32/16/8); block copies (strings, buffers, clearing) are not watched;
//   - a Win32 failure stores its code in g_last_error; success leaves it alone.
//
// Guest pointers are 32-bit guest addresses, never host pointers; 0 is null. Arguments and
// guest pointers are outside input: every access here is page-tested, and a pointer the
// guest cannot legally have handed over stops the run with a message naming it (there is
// no structured exception dispatch to deliver an access violation to).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct X86pCpu;

// The one Win32 last-error value of the emulated process (one for all guest threads).
extern uint32_t g_last_error;

namespace vd::native {
// The host-side setter used by every emulated DLL.
void k32_set_last_error(uint32_t code);
}  // namespace vd::native

// Win32 error codes the emulated DLLs answer with.
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorProcNotFound = 127;
inline constexpr uint32_t kErrorNotOwner = 288;
inline constexpr uint32_t kErrorInvalidAddress = 487;
inline constexpr uint32_t kErrorNoAccess = 998;
inline constexpr uint32_t kErrorWriteFault = 29;
inline constexpr uint32_t kErrorReadFault = 30;
inline constexpr uint32_t kErrorDiskFull = 112;

// --- Arguments and results ---

// Argument word n (1-based) at ESP+4n. An unreadable guest stack stops the run.
uint32_t win_arg(const X86pCpu* cpu, int n);
// The return address at [ESP] (the guest call site).
uint32_t win_return_address(const X86pCpu* cpu);

// EAX = value; ESP += 4 + 4 * arg_words (stdcall; 0 words for cdecl and argument-less).
void win_ret(X86pCpu* cpu, uint32_t eax, int arg_words);
// EDX:EAX = value; ESP as win_ret.
void win_ret64(X86pCpu* cpu, uint64_t value, int arg_words);
// cdecl: EAX = value; ESP += 4.
inline void win_ret_cdecl(X86pCpu* cpu, uint32_t eax) { win_ret(cpu, eax, 0); }

// --- Guest memory ---

// Checked loads: an address whose bytes are not all mapped readable stops the run, naming
// `what` (the entry point and the argument).
uint32_t win_load32(uint32_t address, const char* what);
uint16_t win_load16(uint32_t address, const char* what);
uint8_t win_load8(uint32_t address, const char* what);
// Watched single stores: the write watch first, then the store. An address that is not
// mapped writable stops the run naming `what`.
void win_store32(uint32_t address, uint32_t value, const char* what);
void win_store16(uint32_t address, uint16_t value, const char* what);
void win_store8(uint32_t address, uint8_t value, const char* what);
// 64-bit value as two watched words, low word first.
void win_store64(uint32_t address, uint64_t value, const char* what);
// Unwatched block copy into guest memory and clearing (stop on an unwritable range).
void win_copy_out(uint32_t address, const void* source, size_t length, const char* what);
void win_clear(uint32_t address, size_t length, const char* what);
void win_copy_in(void* destination, uint32_t address, size_t length, const char* what);

// A guest NUL-terminated byte string: its length (stops when it runs into an unreadable
// page before its NUL), and a host copy. The copy is cut at `max` bytes when given.
size_t win_strlen(uint32_t address, const char* what);
std::string win_string(uint32_t address, const char* what, size_t max = SIZE_MAX);
// A guest NUL-terminated 16-bit string: its length in units.
size_t win_wcslen(uint32_t address, const char* what);

// --- Stops ---

// Abnormal end of the run after the message (and the diagnostic dump where the caller
// asked for it). Never returns.
[[noreturn]] void win_stop();
// "<what>: guest pointer 0x%08x ... is not mapped ..." then the dump and the stop.
[[noreturn]] void win_guest_fault(const char* what, uint32_t address, size_t length, bool write);

// An entry point reached that was deliberately not written: the message with the reason,
// the diagnostic dump, the stop.
[[noreturn]] void k32_unimpl(const char* name, const char* reason);

// The body of host entry points that exist only to refuse: names the entry point and the
// guest caller, writes the diagnostic dump and stops the run.
[[noreturn]] void x86_missing_import(const char* dll, const char* name);

// A message site that reports the first few occurrences and then only counts them.
struct WinOnce {
  uint32_t seen = 0;
  // True for the first `limit` calls.
  bool first(uint32_t limit = 1) { return seen++ < limit; }
};
