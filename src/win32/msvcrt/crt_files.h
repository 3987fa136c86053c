// The guest runtime library's streams (fopen and its family) and console. A guest FILE* is
// either a slot number 1..64 standing for a stream this host opened, or a pointer into the
// guest _iob block standing for standard input, output or error. Guest paths go through
// the path layer (replacement trees for reads). Streams opened without "b" behave as the
// Microsoft runtime's text mode: CR LF reads as LF, LF writes as CR LF, and a Ctrl-Z (0x1A)
// ends what can be read. Text written to the guest's stdout or stderr becomes run-log lines
// "[guest] ...". Closing a standard stream closes the guest's stream only: the host's own
// descriptors stay open.
//
// Also the two descriptor transfers between host files and guest memory that KERNEL32's
// ReadFile and WriteFile use. All callers hold the guest lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "win32/msvcrt/msvcr71.h"

struct X86pCpu;

namespace vd::native {

inline constexpr int kCrtFileSlots = 64;

// The host stream behind a guest FILE* (slot or _iob pointer); anything else stops the run.
// `console` (may be null) is set for the guest's stdout and stderr.
FILE* crt_file(uint32_t guest_file, bool* console);

// The console line buffer: CR dropped, LF ends a line, 1,023 bytes at most per line.
bool crt_console_is(FILE* stream);
size_t crt_console_write(const char* bytes, size_t length);
void crt_console_flush();

// The guest _iob block.
uint32_t crt_iob_base();

// Writes formatted text to a guest stream the way fputs would; the bytes written or -1.
int64_t crt_stream_write(uint32_t guest_file, const char* bytes, size_t length);
// Reads one line of at most `max` bytes (text-mode translated) as fgets would; false at the
// end of the file or on an error.
bool crt_stream_gets(uint32_t guest_file, char* buffer, size_t max);

// Closes every slot and reopens the standard streams; empties the console buffer (tests).
void crt_files_reset_for_tests();

extern const CrtImport kMsvcrtFileImports[];
extern const size_t kMsvcrtFileImportCount;

}  // namespace vd::native

void imp_MSVCR71__mkdir(X86pCpu* cpu);
void imp_MSVCR71_fclose(X86pCpu* cpu);
void imp_MSVCR71_fflush(X86pCpu* cpu);
void imp_MSVCR71_fgetc(X86pCpu* cpu);
void imp_MSVCR71_fgets(X86pCpu* cpu);
void imp_MSVCR71_fopen(X86pCpu* cpu);
void imp_MSVCR71_fprintf(X86pCpu* cpu);
void imp_MSVCR71_fputc(X86pCpu* cpu);
void imp_MSVCR71_fputs(X86pCpu* cpu);
void imp_MSVCR71_fread(X86pCpu* cpu);
void imp_MSVCR71_fseek(X86pCpu* cpu);
void imp_MSVCR71_ftell(X86pCpu* cpu);
void imp_MSVCR71_fwrite(X86pCpu* cpu);
void imp_MSVCR71_ungetc(X86pCpu* cpu);
void imp_MSVCR71_vfprintf(X86pCpu* cpu);
// The MSVCRT names call the MSVCR71 functions (fputs shown; every shared name has one).
void imp_MSVCRT_fputs(X86pCpu* cpu);
