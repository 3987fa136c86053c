// The printf and scanf entry points of the guest runtime library (cdecl). The va_list forms
// take the guest address of the first variable argument as their last argument word.
#include "win32/msvcrt/crt_stdio.h"

#include <string>

#include "cpu/cpu.h"
#include "win32/msvcrt/crt_files.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"

using namespace vd::native;

namespace {

// sprintf gets no size from the guest, so this stands in as a capacity large enough that ordinary
// results are not cut.
inline constexpr uint32_t kSprintfCapacity = 0x7FFFFFFF;
inline constexpr size_t kPrintfBuffer = 4096;
// Text bytes per scanned line; the buffer in fscanf adds one more for the NUL.
inline constexpr size_t kScanLineMax = 1023;

// Address of argument word n on the guest stack (the variable arguments start there).
uint32_t arg_address(const X86pCpu* cpu, int n) { return cpu->esp + 4u * static_cast<uint32_t>(n); }

// A result of exactly count characters also answers -1, because the formatter keeps the last byte
// for the NUL. With count 4, "abc" returns 3, while "abcd" stores "abc" and returns 0xFFFFFFFF. A
// count of 0 gives -1 for every length.
void snprintf_ret(X86pCpu* cpu, int64_t length, uint32_t count) {
  win_ret_cdecl(cpu, length >= 0 && length < static_cast<int64_t>(count) ? static_cast<uint32_t>(length) : 0xFFFFFFFFu);
}

// The log receives at most 4,095 characters, but the guest gets the length of the full result. A
// failed format logs nothing and returns -1. The text goes through "%s" so that percent signs in
// it are not formatted a second time.
void print_to_log(X86pCpu* cpu, uint32_t format, uint32_t args) {
  char buffer[kPrintfBuffer];
  int64_t length = guest_vformat_host(buffer, sizeof buffer, format, args);
  if (length >= 0) vd_log_info("%s", buffer);
  win_ret_cdecl(cpu, static_cast<uint32_t>(length));
}

}  // namespace

void imp_MSVCR71_sprintf(X86pCpu* cpu) {
  win_ret_cdecl(cpu, static_cast<uint32_t>(guest_vformat(win_arg(cpu, 1), kSprintfCapacity, win_arg(cpu, 2),
                                                         arg_address(cpu, 3))));
}

// Word 3 already holds the address of the first variable argument, so its value is passed on,
// where sprintf passes the address of the word itself.
void imp_MSVCR71_vsprintf(X86pCpu* cpu) {
  win_ret_cdecl(cpu, static_cast<uint32_t>(guest_vformat(win_arg(cpu, 1), kSprintfCapacity, win_arg(cpu, 2),
                                                         win_arg(cpu, 3))));
}

void imp_MSVCR71__snprintf(X86pCpu* cpu) {
  // Read once, since it serves both as the capacity and as the limit that decides the return
  // value.
  uint32_t count = win_arg(cpu, 2);
  snprintf_ret(cpu, guest_vformat(win_arg(cpu, 1), count, win_arg(cpu, 3), arg_address(cpu, 4)), count);
}

void imp_MSVCR71__vsnprintf(X86pCpu* cpu) {
  uint32_t count = win_arg(cpu, 2);
  snprintf_ret(cpu, guest_vformat(win_arg(cpu, 1), count, win_arg(cpu, 3), win_arg(cpu, 4)), count);
}

void imp_MSVCR71_printf(X86pCpu* cpu) { print_to_log(cpu, win_arg(cpu, 1), arg_address(cpu, 2)); }
void imp_MSVCR71_vprintf(X86pCpu* cpu) { print_to_log(cpu, win_arg(cpu, 1), win_arg(cpu, 2)); }

void imp_MSVCR71_sscanf(X86pCpu* cpu) {
  win_ret_cdecl(cpu, static_cast<uint32_t>(guest_vsscanf(win_arg(cpu, 1), win_arg(cpu, 2), arg_address(cpu, 3))));
}

void imp_MSVCR71_fscanf(X86pCpu* cpu) {
  uint32_t stream = win_arg(cpu, 1);
  char line[kScanLineMax + 1];
  // One line is read and then matched, so a call takes its fields from that line alone. End of
  // file or a read error returns -1 (EOF) without touching the guest's pointer arguments.
  if (!crt_stream_gets(stream, line, sizeof line)) return win_ret_cdecl(cpu, 0xFFFFFFFFu);
  win_ret_cdecl(cpu, static_cast<uint32_t>(guest_vsscanf_host(line, win_arg(cpu, 2), arg_address(cpu, 3))));
}

// Each row of the table below needs an imp_MSVCRT_ function too, so a new entry point takes an
// alias here as well as a row there.
VD_CRT_ALIAS(_snprintf)
VD_CRT_ALIAS(_vsnprintf)
VD_CRT_ALIAS(fscanf)
VD_CRT_ALIAS(printf)
VD_CRT_ALIAS(sprintf)
VD_CRT_ALIAS(sscanf)
VD_CRT_ALIAS(vprintf)
VD_CRT_ALIAS(vsprintf)

namespace vd::native {
const CrtImport kMsvcrtStdioImports[] = {
    {"_snprintf", imp_MSVCR71__snprintf, imp_MSVCRT__snprintf},
    {"_vsnprintf", imp_MSVCR71__vsnprintf, imp_MSVCRT__vsnprintf},
    {"fscanf", imp_MSVCR71_fscanf, imp_MSVCRT_fscanf},
    {"printf", imp_MSVCR71_printf, imp_MSVCRT_printf},
    {"sprintf", imp_MSVCR71_sprintf, imp_MSVCRT_sprintf},
    {"sscanf", imp_MSVCR71_sscanf, imp_MSVCRT_sscanf},
    {"vprintf", imp_MSVCR71_vprintf, imp_MSVCRT_vprintf},
    {"vsprintf", imp_MSVCR71_vsprintf, imp_MSVCRT_vsprintf},
};
const size_t kMsvcrtStdioImportCount = sizeof kMsvcrtStdioImports / sizeof kMsvcrtStdioImports[0];
}  // namespace vd::native
