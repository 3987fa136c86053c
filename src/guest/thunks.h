// Thunks: the synthetic guest addresses 0xC0000 + 16*i (one table of 2048 slots) that stand
// for host functions the guest may reach: emulated imports, native callbacks (COM methods
// and other host functions whose address the guest receives) and native exports offered to
// LoadLibraryA/GetProcAddress and the import binder. No guest bytes exist behind a thunk;
// the engine glue recognises the range and calls the host function instead.
//
// A host function gets the guest CPU record with ESP at the guest return address, reads
// its arguments at ESP+4..., sets EAX (EDX:EAX, or the modelled x87 stack) and moves ESP past
// the return address and, for stdcall, its arguments. It never sets EIP: the dispatcher
// continues at the return address it saved.
//
// Also here: the boundary ring of the last 96 import crossings, the fatal reports for an
// import the host refuses and for a broken x87 model.
#pragma once

#include <cstddef>
#include <cstdint>

#include "guest/host_imports.h"

struct X86pCpu;

inline constexpr uint32_t kThunkBase = 0xC0000;
inline constexpr uint32_t kThunkStride = 16;
inline constexpr int kThunkMax = 2048;  // THUNK_MAX in messages
inline constexpr uint32_t kThunkEnd = kThunkBase + kThunkStride * kThunkMax;  // 0xC8000
inline constexpr int kNativeExportMax = 32;
inline constexpr int kBoundaryRingSize = 96;

inline bool x86_is_thunk_addr(uint32_t address) { return address >= kThunkBase && address < kThunkEnd; }

// --- Thunks and native exports ---

// Thunk of a host import table entry by name; 0 when the host has none or the table is full.
uint32_t x86_native_thunk(const char* dll, const char* name);
// The same look-up by name or (name null) by ordinal.
uint32_t x86_native_thunk_at(const char* dll, const char* name, uint32_t ordinal);
// A new, never shared thunk for a host callback; refusals end the process.
uint32_t x86_native_callback(HostImportFn fn, const char* owner, const char* name, void* context);
namespace vd::native {
extern void* g_callback_ctx;  // read in place by the callbacks
}  // namespace vd::native
// The context pointer of the callback now running (0 outside callbacks and for imports).
inline void* x86_callback_ctx() { return vd::native::g_callback_ctx; }
// Publishes a host entry point; the new number of native exports. Failures end the process.
int x86_native_export(const char* dll, const char* name, HostImportFn fn);
uint32_t x86_native_export_addr(const char* dll, const char* name);
int x86_native_module_implemented(const char* dll);
void x86_native_export_report();
// Name and owner of the slot holding the address; null outside the slots in use.
const char* x86_thunk_name(uint32_t address, const char** owner_out);
// 1 for a thunk in use with a host function or an owned override address.
int x86_native_body_at(uint32_t address);
int x86_thunk_count();
int x86_thunk_capacity();
uint64_t x86_crossings();

// --- Calling ---

// 1 when host code handled a call at the address (trigger, thunk or override), 0 for guest code.
int x86_native_call_at(uint32_t address, X86pCpu* cpu);
// 1 when the address is a thunk in use and its host function ran.
int x86_native_thunk_call(uint32_t address, X86pCpu* cpu);

// --- State read by the reports and probes ---

// The thunk address most recently entered.
extern uint32_t g_sample_ep;
// The CPU record of the most recent host-boundary crossing (null before the first).
extern X86pCpu* g_cpu_current;

struct BoundaryCrossing {
  const char* name;
  uint32_t address;
  uint32_t module_base;  // 0 for a thunk crossing
  uint32_t esp_before;
  uint32_t esp_after;
  uint32_t caller;  // 0 when none is recorded
  uint32_t repeats;
};
// Ring entry k (0 = oldest still held) of the boundary ring; false beyond the entries held.
bool x86_boundary_ring_entry(int k, BoundaryCrossing* out);

// The import name of the poison slot holding the address (none by default: start-up
// supersedes this).
const char* x86_poison_name(uint32_t address, const char** dll_out);

// --- Fatal reports ---

[[noreturn]] void x86_missing_import(const char* dll, const char* name);
[[noreturn]] void x87_fault(const char* reason);
// ST(0) of the modelled x87 unit; an empty ST(0) is x87_fault(reason).
long double x87_require_st0(X86pCpu* cpu, const char* reason);

namespace vd::native {
// Forgets every thunk, export and ring entry (tests only).
void thunks_clear_for_tests();
}  // namespace vd::native
