// KERNEL32 handle table: 256 typed records behind the small integers (1..256) that file,
// search, mapping, semaphore, event, mutex and thread calls hand to the guest; the
// handle-generic CloseHandle and DuplicateHandle; the last error entry points; and the
// thread-handle services of the guest thread layer.
//
// Other handle spaces belong elsewhere: the pseudo handles 0xFFFFFFFF (current process)
// and 0xFFFFFFFE (current thread), heap handles 0x20001 and 0x30001 up, module handles
// 0xD0000 + 0x1000*i, registry keys 0x0E000000 + i, multimedia timer ids 1..16.
#pragma once

#include <cstddef>
#include <cstdint>

#include "guest/host_imports.h"
#include "guest/services.h"

struct X86pCpu;

namespace vd::native {

struct GuestThread;

enum HandleKind : uint32_t {
  kHandleFree = 0,
  kHandleFile = 1,
  kHandleFind = 2,
  kHandleFileMapping = 3,
  kHandleSemaphore = 4,
  kHandleEvent = 5,
  kHandleMutex = 6,
  kHandleThread = 7,
};

inline constexpr int kHandleMax = 256;
inline constexpr uint32_t kInvalidHandleValue = 0xFFFFFFFFu;
inline constexpr uint32_t kPseudoCurrentProcess = 0xFFFFFFFFu;
inline constexpr uint32_t kPseudoCurrentThread = 0xFFFFFFFEu;

struct Handle {
  uint32_t kind;
  int32_t fd;                // file and file-mapping records; -1 where none
  void* dir;                 // find records: the open directory stream
  char pattern[256];         // find records: the last path component asked for
  char host_dir[1024];       // find records: the mapped directory read
  uint64_t map_size;         // file-mapping records
  int32_t waiters;           // guest threads waiting on the object now
  int32_t pulse_gen;         // bumped by PulseEvent on a manual-reset event
  uint32_t creator;          // guest return address of the CreateEventA call
  uint32_t set_count, pulse_count, lost_pulses, wait_count;
  int32_t state;             // semaphore count, event flag, mutex depth, thread finished
  uint32_t owner;            // mutex owner's guest thread id
  int32_t maximum;           // semaphore maximum
  int32_t manual_reset;      // events; 1 for thread records of a guest thread
  GuestThread* thread;       // thread records
  char name[128];            // for reports
  int32_t abandoned;         // mutexes: the owner ended holding it; the next take says so
};

extern Handle g_h[kHandleMax];

inline constexpr uint32_t kErrorTooManyOpenFiles = 4;

// The lowest free record, cleared (descriptor -1) with its kind set; its handle value.
// A full table answers 0 with the last error ERROR_TOO_MANY_OPEN_FILES (said once, then
// counted): the caller fails its call and the run goes on.
int k32_handle_alloc(uint32_t kind);
// Whether a record is free; false as a full k32_handle_alloc would answer (for calls that
// must not touch the host before they know they can hand out a handle).
bool k32_handle_room(uint32_t kind);
// Requests refused because the table was full.
uint64_t k32_handles_refused();
// The record of an open handle; kind 0 accepts any kind. A wrong kind, or a handle that is
// not open, stops the run with its message.
Handle* k32_handle_get(uint32_t handle, uint32_t kind);
// Kind-name text for reports ("semaphore", "event", "mutex", else "non-waitable object").
const char* k32_waitable_kind_name(uint32_t kind);


// 0 both checks passed, 1 one failed, 2 both failed.
int kernel32_thread_alias_selftest();

// Every record free and the last error 0 (tests only).
void k32_handles_reset_for_tests();

extern const HostImport kKernel32HandleImports[];
extern const size_t kKernel32HandleImportCount;

}  // namespace vd::native

void imp_KERNEL32_GetLastError(X86pCpu* cpu);
void imp_KERNEL32_SetLastError(X86pCpu* cpu);
void imp_KERNEL32_CloseHandle(X86pCpu* cpu);
void imp_KERNEL32_DuplicateHandle(X86pCpu* cpu);
void imp_KERNEL32_CreateFileW(X86pCpu* cpu);
