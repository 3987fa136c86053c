// Import fast paths: small host implementations of the hottest runtime-library and
// KERNEL32 imports, tried by the dispatcher before the regular host function and, when
// leaf-safe, called in place from translated code. Each reads its arguments at ESP+4...,
// sets its result, moves ESP as its convention demands and sets EIP to the return address.
// A fast path writes no boundary ring entry, notes no thread crossing and leaves the
// callback context alone.
#pragma once

#include <cstdint>

#include "guest/host_imports.h"

#include "guest/services.h"

struct X86pCpu;

namespace vd::native {

typedef int (*ImportFastPath)(X86pCpu* cpu);

// Registers the nine fast paths once (after binding; a missing thunk is allocated), and
// marks the runtime libraries' heap imports leaf-safe thunks (crt_heap_leaves_install).
void x86_import_fastpath_init();
int x86_import_fastpath_enable(int on);
int x86_import_fastpath_is_enabled();
// Programmatic registrations (never leaf-safe): 1, or 0 without a thunk.
int x86_import_fastpath_register_at(uint32_t thunk_address, ImportFastPath fn);
int x86_import_fastpath_register(const char* dll, const char* name, ImportFastPath fn);
// Forgets every registration (tests only).
void import_fastpath_clear_for_tests();

int import_ftol(X86pCpu* cpu);
int import_stricmp(X86pCpu* cpu);
int import_qpc(X86pCpu* cpu);
int import_qpf(X86pCpu* cpu);
int import_toupper(X86pCpu* cpu);
int import_tolower(X86pCpu* cpu);
int import_strstr(X86pCpu* cpu);
int import_tls_get_value(X86pCpu* cpu);

}  // namespace vd::native
