// The guest's Microsoft runtime library (MSVCR71.dll and MSVCRT.dll): one set of host
// functions answers both DLLs. Every entry point is cdecl: arguments at ESP+4, ESP+8, ...,
// ESP += 4 (the return address only), result in EAX, EDX:EAX or on the guest x87 stack.
//
// Tables: each family of entry points keeps its own row array (name, the MSVCR71 function,
// and the MSVCRT alias or null for an MSVCR71-only name) declared below; the two published
// tables are the concatenation of every family's rows, made on first publication. A family
// added later appends its array to kCrtFamilies in msvcr71_table.cpp.
//
// Guest-visible runtime state (the _iob block, errno, _fmode, _commode, the locale name, the
// command line) lives on the guest heap, made on first use, so the guest can take its
// address. The host never reads or writes errno afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

#include "guest/host_imports.h"

struct X86pCpu;

struct CrtImport {
  const char* name;
  HostImportFn msvcr71;
  HostImportFn msvcrt;  // null: MSVCR71 only
};

// Defines imp_MSVCRT_<id>, which does nothing but call imp_MSVCR71_<id> (same behaviour,
// stack adjustment and messages).
#define VD_CRT_ALIAS(id) \
  void imp_MSVCRT_##id(X86pCpu* cpu) { imp_MSVCR71_##id(cpu); }

namespace vd::native {

// Family rows (each in its family's file).
extern const CrtImport kMsvcrtStartupImports[];
extern const size_t kMsvcrtStartupImportCount;
extern const CrtImport kMsvcrtHeapImports[];
extern const size_t kMsvcrtHeapImportCount;
extern const CrtImport kMsvcrtStringImports[];
extern const size_t kMsvcrtStringImportCount;
extern const CrtImport kMsvcrtMathImports[];
extern const size_t kMsvcrtMathImportCount;
extern const CrtImport kMsvcrtSetjmpImports[];
extern const size_t kMsvcrtSetjmpImportCount;
extern const CrtImport kMsvcrtRttiImports[];
extern const size_t kMsvcrtRttiImportCount;

// The concatenated tables (built on first call).
const HostImport* msvcr71_import_table(size_t* count);
const HostImport* msvcrt_import_table(size_t* count);

// The guest _iob block (96 bytes: stdin, stdout, stderr records of 32 bytes), made on the
// first call; a guest heap that cannot hold it stops the run.
uint32_t crt_iob();

// How the runtime library calls guest code (the comparator of qsort, _initterm's
// functions): x86_guest_call_args, unless a test installed its own caller.
typedef void (*CrtGuestCaller)(X86pCpu* cpu, uint32_t target, uint32_t arg_bytes);
void crt_guest_call(X86pCpu* cpu, uint32_t target, uint32_t arg_bytes);
void crt_set_guest_caller_for_tests(CrtGuestCaller caller);

// The write watch's report for a block write of `length` bytes at dest (after the write).
void crt_write_watch_dst(uint32_t dest, uint32_t length);

// The runtime library self-test: each check reported as (name, got, expected).
typedef void (*CrtSelftestReport)(const char* name, uint32_t got, uint32_t expected);
void crt_selftest_run(uint32_t stack_top, int skip, CrtSelftestReport report);

// Forgets the lazily made guest variables and the data page (tests only).
void crt_startup_reset_for_tests();
// Re-arms the once-per-run large-malloc report (tests only).
void crt_malloc_reset_for_tests();
// Marks malloc, free, operator new, delete and delete[], calloc, realloc and _strdup of both
// runtime libraries leaf-safe thunks: they never run guest code and never release the guest
// lock, so translated code completes their calls in place, through the thunk call with its
// boundary bookkeeping. Thunks already marked are left alone; the missing ones are allocated.
void crt_heap_leaves_install();
// Forgets strtok's position (tests only).
void crt_strtok_reset_for_tests();

}  // namespace vd::native

// The guest _iob block's address, 0 until first made.
extern uint32_t g_iob;

// Native data page: the words that data imports of the runtime library are carved from.
void x86_native_data_arena(uint32_t address, uint32_t size);
// Guest address of a data export of MSVCRT.dll / MSVCR71.dll (case-insensitive): _iob,
// _adjust_fdiv, _acmdln; 0 for anything else or when the page is full.
uint32_t x86_native_data_export(const char* dll, const char* symbol);

// A runtime-library case this host deliberately does not implement: the message, the stop.
[[noreturn]] void crt_unimpl(const char* name, const char* reason);

// x87 helpers: push a result (a full stack is an x87 fault) and the _ftol body.
void x87_crt_push(X86pCpu* cpu, long double value);
void x87_crt_ftol(X86pCpu* cpu);
namespace vd::native {
void crt_ftol2(X86pCpu* cpu);
int crt_ftol2_leaf(X86pCpu* cpu);
// The runtime library's control-word layout of _controlfp, to and from the x87 word.
uint32_t crt_control_from_x87(uint16_t x87);
uint16_t crt_control_to_x87(uint32_t control, uint16_t old_x87);
}  // namespace vd::native

// Exit report of the guest's dynamic casts.
void crt_rtti_report();

// --- Entry points (the MSVCRT alias of each shared name is imp_MSVCRT_<same id>) ---
// Start-up, process and exit.
void imp_MSVCR71___dllonexit(X86pCpu* cpu);
void imp_MSVCR71___getmainargs(X86pCpu* cpu);
void imp_MSVCR71___p__commode(X86pCpu* cpu);
void imp_MSVCR71___p__fmode(X86pCpu* cpu);
void imp_MSVCR71___security_error_handler(X86pCpu* cpu);
void imp_MSVCR71___set_app_type(X86pCpu* cpu);
void imp_MSVCR71___setusermatherr(X86pCpu* cpu);
void imp_MSVCR71__amsg_exit(X86pCpu* cpu);
void imp_MSVCR71__beginthreadex(X86pCpu* cpu);
void imp_MSVCR71__c_exit(X86pCpu* cpu);
void imp_MSVCR71__cexit(X86pCpu* cpu);
void imp_MSVCR71__endthreadex(X86pCpu* cpu);
void imp_MSVCR71__errno(X86pCpu* cpu);
void imp_MSVCR71__exit(X86pCpu* cpu);
void imp_MSVCR71__initterm(X86pCpu* cpu);
void imp_MSVCR71__onexit(X86pCpu* cpu);
void imp_MSVCR71__purecall(X86pCpu* cpu);
void imp_MSVCR71_abort(X86pCpu* cpu);
void imp_MSVCR71_exit(X86pCpu* cpu);
void imp_MSVCR71_getenv(X86pCpu* cpu);
void imp_MSVCR71_setlocale(X86pCpu* cpu);
// Heap.
void imp_MSVCR71_operator_new(X86pCpu* cpu);       // ??2@YAPAXI@Z
void imp_MSVCR71_operator_delete(X86pCpu* cpu);    // ??3@YAXPAX@Z
void imp_MSVCR71_operator_delete_array(X86pCpu* cpu);  // ??_V@YAXPAX@Z
void imp_MSVCR71__callnewh(X86pCpu* cpu);
void imp_MSVCR71__strdup(X86pCpu* cpu);
void imp_MSVCR71_calloc(X86pCpu* cpu);
void imp_MSVCR71_free(X86pCpu* cpu);
void imp_MSVCR71_malloc(X86pCpu* cpu);
void imp_MSVCR71_realloc(X86pCpu* cpu);
void imp_MSVCR71_qsort(X86pCpu* cpu);
// Memory, strings, character classes and conversions.
void imp_MSVCR71_memcpy(X86pCpu* cpu);
void imp_MSVCR71_memmove(X86pCpu* cpu);
void imp_MSVCR71_memset(X86pCpu* cpu);
void imp_MSVCR71_strcat(X86pCpu* cpu);
void imp_MSVCR71_strchr(X86pCpu* cpu);
void imp_MSVCR71_strcmp(X86pCpu* cpu);
void imp_MSVCR71_strcpy(X86pCpu* cpu);
void imp_MSVCR71_strcspn(X86pCpu* cpu);
void imp_MSVCR71_strlen(X86pCpu* cpu);
void imp_MSVCR71_strncat(X86pCpu* cpu);
void imp_MSVCR71_strncmp(X86pCpu* cpu);
void imp_MSVCR71_strncpy(X86pCpu* cpu);
void imp_MSVCR71_strrchr(X86pCpu* cpu);
void imp_MSVCR71_strstr(X86pCpu* cpu);
void imp_MSVCR71_strtok(X86pCpu* cpu);
void imp_MSVCR71__stricmp(X86pCpu* cpu);
void imp_MSVCR71__strcmpi(X86pCpu* cpu);
void imp_MSVCR71__strnicmp(X86pCpu* cpu);
void imp_MSVCR71__strlwr(X86pCpu* cpu);
void imp_MSVCR71__strupr(X86pCpu* cpu);
void imp_MSVCR71__strnset(X86pCpu* cpu);
void imp_MSVCR71_isalnum(X86pCpu* cpu);
void imp_MSVCR71_isalpha(X86pCpu* cpu);
void imp_MSVCR71_isdigit(X86pCpu* cpu);
void imp_MSVCR71_islower(X86pCpu* cpu);
void imp_MSVCR71_ispunct(X86pCpu* cpu);
void imp_MSVCR71_isspace(X86pCpu* cpu);
void imp_MSVCR71_tolower(X86pCpu* cpu);
void imp_MSVCR71_toupper(X86pCpu* cpu);
void imp_MSVCR71__ismbblead(X86pCpu* cpu);
void imp_MSVCR71_atoi(X86pCpu* cpu);
void imp_MSVCR71__itoa(X86pCpu* cpu);
// Math, time and the x87 helpers.
void imp_MSVCR71__CIacos(X86pCpu* cpu);
void imp_MSVCR71__CIasin(X86pCpu* cpu);
void imp_MSVCR71__CIfmod(X86pCpu* cpu);
void imp_MSVCR71__CIpow(X86pCpu* cpu);
void imp_MSVCR71__controlfp(X86pCpu* cpu);
void imp_MSVCR71__finite(X86pCpu* cpu);
void imp_MSVCR71__ftol(X86pCpu* cpu);
void imp_MSVCR71_atan2(X86pCpu* cpu);
void imp_MSVCR71_atof(X86pCpu* cpu);
void imp_MSVCR71_ceil(X86pCpu* cpu);
void imp_MSVCR71_clock(X86pCpu* cpu);
void imp_MSVCR71_exp(X86pCpu* cpu);
void imp_MSVCR71_fabs(X86pCpu* cpu);
void imp_MSVCR71_floor(X86pCpu* cpu);
void imp_MSVCR71_log(X86pCpu* cpu);
void imp_MSVCR71_pow(X86pCpu* cpu);
void imp_MSVCR71_rand(X86pCpu* cpu);
void imp_MSVCR71_sqrt(X86pCpu* cpu);
void imp_MSVCR71_srand(X86pCpu* cpu);
void imp_MSVCR71_strtod(X86pCpu* cpu);
void imp_MSVCR71_time(X86pCpu* cpu);
// setjmp / longjmp and dynamic_cast.
void imp_MSVCR71__setjmp3(X86pCpu* cpu);
void imp_MSVCR71_longjmp(X86pCpu* cpu);
void imp_MSVCR71___RTDynamicCast(X86pCpu* cpu);

// The MSVCRT aliases.
void imp_MSVCRT__CIacos(X86pCpu* cpu);
void imp_MSVCRT__CIasin(X86pCpu* cpu);
void imp_MSVCRT__CIfmod(X86pCpu* cpu);
void imp_MSVCRT__CIpow(X86pCpu* cpu);
void imp_MSVCRT___dllonexit(X86pCpu* cpu);
void imp_MSVCRT__beginthreadex(X86pCpu* cpu);
void imp_MSVCRT__endthreadex(X86pCpu* cpu);
void imp_MSVCRT__errno(X86pCpu* cpu);
void imp_MSVCRT__exit(X86pCpu* cpu);
void imp_MSVCRT__finite(X86pCpu* cpu);
void imp_MSVCRT__ftol(X86pCpu* cpu);
void imp_MSVCRT__initterm(X86pCpu* cpu);
void imp_MSVCRT__itoa(X86pCpu* cpu);
void imp_MSVCRT__onexit(X86pCpu* cpu);
void imp_MSVCRT__purecall(X86pCpu* cpu);
void imp_MSVCRT__strdup(X86pCpu* cpu);
void imp_MSVCRT__stricmp(X86pCpu* cpu);
void imp_MSVCRT__strlwr(X86pCpu* cpu);
void imp_MSVCRT__strnicmp(X86pCpu* cpu);
void imp_MSVCRT__strupr(X86pCpu* cpu);
void imp_MSVCRT_abort(X86pCpu* cpu);
void imp_MSVCRT_atan2(X86pCpu* cpu);
void imp_MSVCRT_atof(X86pCpu* cpu);
void imp_MSVCRT_atoi(X86pCpu* cpu);
void imp_MSVCRT_calloc(X86pCpu* cpu);
void imp_MSVCRT_ceil(X86pCpu* cpu);
void imp_MSVCRT_exit(X86pCpu* cpu);
void imp_MSVCRT_exp(X86pCpu* cpu);
void imp_MSVCRT_fabs(X86pCpu* cpu);
void imp_MSVCRT_floor(X86pCpu* cpu);
void imp_MSVCRT_free(X86pCpu* cpu);
void imp_MSVCRT_getenv(X86pCpu* cpu);
void imp_MSVCRT_isalnum(X86pCpu* cpu);
void imp_MSVCRT_isalpha(X86pCpu* cpu);
void imp_MSVCRT_isdigit(X86pCpu* cpu);
void imp_MSVCRT_isspace(X86pCpu* cpu);
void imp_MSVCRT_log(X86pCpu* cpu);
void imp_MSVCRT_malloc(X86pCpu* cpu);
void imp_MSVCRT_memcpy(X86pCpu* cpu);
void imp_MSVCRT_memmove(X86pCpu* cpu);
void imp_MSVCRT_memset(X86pCpu* cpu);
void imp_MSVCRT_operator_delete(X86pCpu* cpu);
void imp_MSVCRT_operator_delete_array(X86pCpu* cpu);
void imp_MSVCRT_operator_new(X86pCpu* cpu);
void imp_MSVCRT_pow(X86pCpu* cpu);
void imp_MSVCRT_qsort(X86pCpu* cpu);
void imp_MSVCRT_rand(X86pCpu* cpu);
void imp_MSVCRT_realloc(X86pCpu* cpu);
void imp_MSVCRT_setlocale(X86pCpu* cpu);
void imp_MSVCRT_sqrt(X86pCpu* cpu);
void imp_MSVCRT_srand(X86pCpu* cpu);
void imp_MSVCRT_strcat(X86pCpu* cpu);
void imp_MSVCRT_strchr(X86pCpu* cpu);
void imp_MSVCRT_strcmp(X86pCpu* cpu);
void imp_MSVCRT_strcpy(X86pCpu* cpu);
void imp_MSVCRT_strlen(X86pCpu* cpu);
void imp_MSVCRT_strncat(X86pCpu* cpu);
void imp_MSVCRT_strncmp(X86pCpu* cpu);
void imp_MSVCRT_strncpy(X86pCpu* cpu);
void imp_MSVCRT_strrchr(X86pCpu* cpu);
void imp_MSVCRT_strstr(X86pCpu* cpu);
void imp_MSVCRT_strtod(X86pCpu* cpu);
void imp_MSVCRT_strtok(X86pCpu* cpu);
void imp_MSVCRT_tolower(X86pCpu* cpu);
