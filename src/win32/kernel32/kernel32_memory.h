// KERNEL32 virtual memory, heaps and pointer probes, all in the one guest address space.
//
// Allocations without an address are placed at 64 KiB boundaries (the allocation
// granularity GetSystemInfo reports) in the window 0x22000000-0x26000000, the only span
// below the guest heap holding no module or host arena; committed ones are mapped
// read-write at once, reserved ones with no access until committed, and every one of them
// is a reservation that VirtualFree(MEM_RELEASE) can give back. Allocations at an address
// are placed exactly there when the range is free and count against the "physical memory"
// the guest is told about (runtime variable "phys_mb"). An allocation at an address that
// reaches into the first 64 KiB or into a range the host keeps for itself (its low pages
// 0x70000-0xDFFFF, the main stack and the guest heap, the file views, the threads' stacks,
// and the part of the main stack that grew down into the window) is refused with
// ERROR_INVALID_ADDRESS, mapped at the moment or not. Every heap the guest sees is the one
// guest heap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "guest/host_imports.h"

struct X86pCpu;

namespace vd::native {

inline constexpr uint32_t kReserveWindowLow = 0x22000000;
inline constexpr uint32_t kReserveWindowHigh = 0x26000000;
inline constexpr uint32_t kAllocationGranularity = 0x10000;
inline constexpr uint32_t kLowestGuestAllocation = 0x10000;  // below it null pointers must fault
inline constexpr int kReservationMax = 256;
inline constexpr int kDecommitMax = 256;
inline constexpr uint32_t kProcessHeap = 0x20001;
inline constexpr uint32_t kFirstCreatedHeap = 0x30001;

// Bytes of fixed-address allocations counted against the physical memory.
uint64_t k32_reserved_bytes();
// Fresh tables and cursor, and the physical memory in MiB as if "phys_mb" said so (tests).
void k32_memory_reset_for_tests(int phys_mb);

extern const HostImport kKernel32MemoryImports[];
extern const size_t kKernel32MemoryImportCount;

}  // namespace vd::native

void imp_KERNEL32_VirtualAlloc(X86pCpu* cpu);
void imp_KERNEL32_VirtualFree(X86pCpu* cpu);
void imp_KERNEL32_VirtualQuery(X86pCpu* cpu);
void imp_KERNEL32_GlobalMemoryStatus(X86pCpu* cpu);
void imp_KERNEL32_GetProcessHeap(X86pCpu* cpu);
void imp_KERNEL32_HeapCreate(X86pCpu* cpu);
void imp_KERNEL32_HeapDestroy(X86pCpu* cpu);
void imp_KERNEL32_HeapAlloc(X86pCpu* cpu);
void imp_KERNEL32_HeapReAlloc(X86pCpu* cpu);
void imp_KERNEL32_HeapFree(X86pCpu* cpu);
void imp_KERNEL32_HeapSize(X86pCpu* cpu);
void imp_KERNEL32_LocalFree(X86pCpu* cpu);
void imp_KERNEL32_IsBadReadPtr(X86pCpu* cpu);
void imp_KERNEL32_IsBadWritePtr(X86pCpu* cpu);
void imp_KERNEL32_IsBadCodePtr(X86pCpu* cpu);
