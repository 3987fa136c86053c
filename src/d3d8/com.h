// Guest COM objects of the host Direct3D 8 and the one method dispatcher behind them.
//
// Every Direct3D 8 object the game holds is a 12-byte block in the guest heap: the guest
// address of its interface's vtable, the magic 0x38443344 ("D3D8" in memory) and the index
// of its host record in the object list. Each vtable slot is a native callback whose
// context names the interface and the slot; all of them reach `dispatch`, which validates
// `this`, finds the host implementation and checks that it returned exactly once.
//
// A method implementation takes the object's host record and the guest CPU record, reads
// its arguments with d3d8_arg/d3d8_argf, writes results into guest memory and ends with
// exactly one d3d8_ret. Guest frame at entry: [ESP] return address, [ESP+4] `this`,
// [ESP+8+4n] argument n.
//
// Guest thread only, under the guest lock; nothing here takes a lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu/cpu.h"

// HRESULTs the methods answer.
inline constexpr uint32_t kD3dOk = 0;
inline constexpr uint32_t kD3dErrInvalidCall = 0x8876086C;
inline constexpr uint32_t kD3dErrNotAvailable = 0x8876086A;
inline constexpr uint32_t kD3dErrNoInterface = 0x80004002;
inline constexpr uint32_t kD3dErrOutOfMemory = 0x8007000E;

inline constexpr uint32_t kD3d8ObjectMagic = 0x38443344;
inline constexpr int kD3d8InterfaceCount = 11;

enum D3D8IfaceId : int {
  kIfaceDirect3D8 = 0,
  kIfaceDevice = 1,
  kIfaceBaseTexture = 2,
  kIfaceTexture = 3,
  kIfaceCubeTexture = 4,
  kIfaceVolumeTexture = 5,
  kIfaceVertexBuffer = 6,
  kIfaceIndexBuffer = 7,
  kIfaceSurface = 8,
  kIfaceVolume = 9,
  kIfaceSwapChain = 10,
};

struct MethodAbi {
  const char* name;
  int8_t args;  // 32-bit stack words after `this`
};

struct D3D8Object;
typedef void (*D3D8MethodFn)(D3D8Object* self, X86pCpu* cpu);
typedef void (*D3D8Destructor)(D3D8Object* self);

struct D3D8Object {
  uint32_t guest;        // the 12-byte guest object
  D3D8IfaceId iface;
  void* ctx;             // the implementation's record
  int32_t refs;          // 1 at creation
  D3D8Destructor destructor;
  int32_t alive;         // 0 once released to zero
  D3D8Object* owner;     // container whose count stands for this object's
  uint32_t dead_call_logged;  // a method was refused on it after its destructor ran
};

// What the dispatcher needs of one vtable slot, together: the implementation and the
// argument count are copies of the interface's tables.
struct D3D8MethodContext {
  int32_t iface;
  const char* name;
  int32_t slot;
  uint32_t permissive_calls;
  D3D8MethodFn fn;  // null: not implemented
  int32_t args;
};

// --- Interfaces ---
const char* d3d8_iface_name(int id);
int d3d8_iface_method_count(int id);
// The guest vtable, built on first request.
uint32_t d3d8_iface_vtable(int id);
// Installs (or replaces) an interface's implementation table; count must be its method count.
void d3d8_iface_implement(int id, const D3D8MethodFn* table, int count);
const MethodAbi* d3d8_iface_abi(int id);

// --- Objects ---
D3D8Object* d3d8_object_new(int id, void* ctx);
uint32_t d3d8_object_guest(const D3D8Object* obj);
void* d3d8_object_ctx(const D3D8Object* obj);
D3D8IfaceId d3d8_object_iface(const D3D8Object* obj);
void d3d8_object_set_destructor(D3D8Object* obj, D3D8Destructor fn);
void d3d8_object_set_owner(D3D8Object* obj, D3D8Object* owner);
D3D8Object* d3d8_object_owner(const D3D8Object* obj);
// All three act on the root of the owner chain.
int32_t d3d8_object_addref(D3D8Object* obj);
int32_t d3d8_object_release(D3D8Object* obj);
int32_t d3d8_object_refs(const D3D8Object* obj);
// The host record of a guest object address, or null; released objects are still found.
D3D8Object* d3d8_object_from_guest(uint32_t address);
// Counts the times every object was freed at once (tests only): an object found before keeps
// its guest address, and is still that object, while this count stands.
uint64_t d3d8_objects_epoch();
int d3d8_object_count();
int d3d8_object_capacity();

// --- Dispatch ---
const char* d3d8_current_method();
enum D3D8Access : int { kD3d8Read = 0, kD3d8Write = 1 };
// Host pointer for a guest pointer argument of `bytes` bytes. Null (after the null-pointer
// message) for address 0; a range that is not mapped (writable, for kD3d8Write) stops the
// run with the guest-fault report naming the method.
void* d3d8_guest_ptr(uint32_t address, uint32_t bytes, D3D8Access access, const char* what);
// A 32-bit store into guest memory on the guest's behalf (write watch first). The range
// must have passed d3d8_guest_ptr, or is host-made guest memory.
void d3d8_put32(uint32_t address, uint32_t value);
// Out-parameter store: d3d8_guest_ptr's check for 4 writable bytes, then d3d8_put32.
// Returns 0 without writing for a null address.
int d3d8_out32(uint32_t address, uint32_t value, const char* what);
uint32_t d3d8_get32(uint32_t address);

// The running method, read in place by the argument and return helpers below (every method
// call makes several of them).
namespace d3d8_detail {
extern const D3D8MethodContext* g_cur;
// The running method's arguments, read with its this in one go; null: read each from the stack.
extern const uint32_t* g_cur_args;
extern int g_returned;
// The refusals: outside a dispatched method, or an argument the method does not take.
[[noreturn]] void arg_refused(int n);
[[noreturn]] void ret_outside();
uint32_t arg_from_stack(X86pCpu* cpu, int n);
}  // namespace d3d8_detail

inline uint32_t d3d8_arg(X86pCpu* cpu, int n) {
  const D3D8MethodContext* cur = d3d8_detail::g_cur;
  if (__builtin_expect(!cur || static_cast<uint32_t>(n) >= static_cast<uint32_t>(cur->args), 0))
    d3d8_detail::arg_refused(n);
  if (const uint32_t* args = d3d8_detail::g_cur_args) return args[n];
  return d3d8_detail::arg_from_stack(cpu, n);
}
inline float d3d8_argf(X86pCpu* cpu, int n) {
  const uint32_t w = d3d8_arg(cpu, n);
  float f;
  __builtin_memcpy(&f, &w, 4);
  return f;
}
inline void d3d8_ret(X86pCpu* cpu, uint32_t hr) {
  const D3D8MethodContext* cur = d3d8_detail::g_cur;
  if (__builtin_expect(!cur, 0)) d3d8_detail::ret_outside();
  cpu->eax = hr;
  cpu->esp += 8u + 4u * static_cast<uint32_t>(cur->args);
  ++d3d8_detail::g_returned;
}
void dispatch(X86pCpu* cpu);

// The order check of the ABI tables: the number of entries that do not declare their own
// slot (each logged). The interfaces' own check stops the run on any.
int d3d8_abi_order_faults(const char* const* names, const int* const* slots, const int* counts, int n);

void d3d8_permissive(int on);
int d3d8_permissive_on();
void d3d8_permissive_report();
void d3d8_object_report();
int d3d8_com_selftest();

// The IUnknown methods every implemented interface shares. QueryInterface of the
// IDirect3D8 object logs its refusal; d3d8_unknown_qi_silent is the device's and the rest.
void d3d8_unknown_qi_logged(D3D8Object* self, X86pCpu* cpu);
void d3d8_unknown_qi_silent(D3D8Object* self, X86pCpu* cpu);
void d3d8_unknown_addref(D3D8Object* self, X86pCpu* cpu);
void d3d8_unknown_release(D3D8Object* self, X86pCpu* cpu);

// The run stops after a host-side inconsistency (the message is already written).
[[noreturn]] void d3d8_stop();

namespace vd::d3d8 {
// Calls slot `slot` of an object's vtable through the x86 dispatcher, as guest code would:
// a private guest stack from the guest heap, return address 0xD3D80000, then `this`, then
// the argument words. Answers EAX.
uint32_t d3d8_selftest_call(uint32_t object, int slot, const uint32_t* args, int count);
// The ESP movement of the last d3d8_selftest_call.
uint32_t d3d8_selftest_last_pop();
// Forgets the objects, vtables, tables and dispatch state (tests only; the thunk table
// is cleared separately).
void d3d8_com_reset_for_tests();
}  // namespace vd::d3d8
