// KERNEL32 files, directories, searches and file mappings over host descriptors. Every guest
// path goes through the path layer (reads may be served from a replacement tree); every
// handle is a record of the KERNEL32 handle table: kind 1 files, 2 searches, 3 mappings.
// Files are opened for byte-exact transfer. All entry points are stdcall.
//
// File views are copies of the file's bytes placed in guest memory (0x33000000 up to
// 0x35000000, on 64 KiB boundaries). A view of a read-write mapping taken with write access
// writes the bytes the guest changed back to the file at FlushFileBuffers of that file and
// at UnmapViewOfFile; other views never reach the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "guest/host_imports.h"

struct X86pCpu;

namespace vd::native {

inline constexpr uint32_t kViewArenaLow = 0x33000000;
inline constexpr uint32_t kViewArenaHigh = 0x35000000;
inline constexpr int kViewMax = 64;

// Windows wildcard match of a search pattern against a name ('*', '?', ASCII case ignored;
// "*" and "*.*" match everything).
bool win_match(const char* pattern, const char* name);

// fread/fwrite of size x count bytes straight between guest memory and a host stream: items
// moved; 0 when size or count is 0 or the guest range is not addressable.
uint32_t guest_fread(uint32_t guest_address, uint32_t size, uint32_t count, FILE* stream);
uint32_t guest_fwrite(uint32_t guest_address, uint32_t size, uint32_t count, FILE* stream);

// Byte-exact transfers between a host descriptor and guest memory: the bytes moved, 0 for
// size 0, -1 for a guest range that is not mapped (readable for writes, writable for reads)
// or a host error.
int64_t guest_read_fd(int fd, uint32_t guest_address, uint32_t size);
int64_t guest_write_fd(int fd, uint32_t guest_address, uint32_t size);

// Writes the changed bytes of every write-back view of the file behind the descriptor.
void k32_views_flush_for(int fd);

// Forgets the standard handles, the failure counter and every view (tests only).
void kernel32_files_reset_for_tests();
void kernel32_views_reset_for_tests();

extern const HostImport kKernel32FileImports[];
extern const size_t kKernel32FileImportCount;

}  // namespace vd::native

void imp_KERNEL32_CreateFileA(X86pCpu* cpu);
void imp_KERNEL32_ReadFile(X86pCpu* cpu);
void imp_KERNEL32_WriteFile(X86pCpu* cpu);
void imp_KERNEL32_GetFileSize(X86pCpu* cpu);
void imp_KERNEL32_SetEndOfFile(X86pCpu* cpu);
void imp_KERNEL32_SetFilePointer(X86pCpu* cpu);
void imp_KERNEL32_FlushFileBuffers(X86pCpu* cpu);
void imp_KERNEL32_GetFileType(X86pCpu* cpu);
void imp_KERNEL32_GetStdHandle(X86pCpu* cpu);
void imp_KERNEL32_SetStdHandle(X86pCpu* cpu);
void imp_KERNEL32_SetHandleCount(X86pCpu* cpu);
void imp_KERNEL32_GetFileAttributesA(X86pCpu* cpu);
void imp_KERNEL32_DeleteFileA(X86pCpu* cpu);
void imp_KERNEL32_CreateDirectoryA(X86pCpu* cpu);
void imp_KERNEL32_RemoveDirectoryA(X86pCpu* cpu);
void imp_KERNEL32_GetFullPathNameA(X86pCpu* cpu);
void imp_KERNEL32_GetDiskFreeSpaceExA(X86pCpu* cpu);
void imp_KERNEL32_FindFirstFileA(X86pCpu* cpu);
void imp_KERNEL32_FindNextFileA(X86pCpu* cpu);
void imp_KERNEL32_FindClose(X86pCpu* cpu);
void imp_KERNEL32_CreateFileMappingA(X86pCpu* cpu);
void imp_KERNEL32_MapViewOfFile(X86pCpu* cpu);
void imp_KERNEL32_UnmapViewOfFile(X86pCpu* cpu);
