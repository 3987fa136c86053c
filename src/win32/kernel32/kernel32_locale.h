// KERNEL32 locale, code pages and character conversion. The host is single-locale by
// construction: English (United States, LCID 1033), ANSI code page 1252 and OEM code page
// 437. Bytes and 16-bit characters convert through the published Windows-1252 table;
// anything the host cannot answer exactly is refused (a stop, an error answer, or a
// logged and counted substitution) rather than approximated silently.
#pragma once

#include <cstddef>
#include <cstdint>

#include "guest/host_imports.h"

struct X86pCpu;

namespace vd::native {

// Code points of bytes 0x80-0x9F in Windows-1252 (the five unassigned bytes stand for
// themselves).
extern const uint16_t cp1252_80_9f[32];

// The CT_CTYPE1 class bits of a character (ASCII classification; 0x80 and up: 0).
uint16_t ctype1(uint32_t c);
// One byte to its code point, and a code point to its byte (-1: no Windows-1252 byte).
uint16_t cp1252_to_unicode(uint8_t byte);
int cp1252_from_unicode(uint16_t unit);

// Characters narrowed to the default character so far.
uint64_t kernel32_narrowed_count();
void k32_locale_reset_for_tests();

extern const HostImport kKernel32LocaleImports[];
extern const size_t kKernel32LocaleImportCount;

}  // namespace vd::native

// Exit report: how many characters were narrowed to a substitute.
void kernel32_narrowing_report();

void imp_KERNEL32_GetACP(X86pCpu* cpu);
void imp_KERNEL32_GetOEMCP(X86pCpu* cpu);
void imp_KERNEL32_GetUserDefaultLCID(X86pCpu* cpu);
void imp_KERNEL32_IsValidCodePage(X86pCpu* cpu);
void imp_KERNEL32_IsValidLocale(X86pCpu* cpu);
void imp_KERNEL32_GetCPInfo(X86pCpu* cpu);
void imp_KERNEL32_GetLocaleInfoA(X86pCpu* cpu);
void imp_KERNEL32_GetLocaleInfoW(X86pCpu* cpu);
void imp_KERNEL32_EnumSystemLocalesA(X86pCpu* cpu);
void imp_KERNEL32_CompareStringA(X86pCpu* cpu);
void imp_KERNEL32_CompareStringW(X86pCpu* cpu);
void imp_KERNEL32_LCMapStringA(X86pCpu* cpu);
void imp_KERNEL32_LCMapStringW(X86pCpu* cpu);
void imp_KERNEL32_GetStringTypeA(X86pCpu* cpu);
void imp_KERNEL32_GetStringTypeW(X86pCpu* cpu);
void imp_KERNEL32_MultiByteToWideChar(X86pCpu* cpu);
void imp_KERNEL32_WideCharToMultiByte(X86pCpu* cpu);
