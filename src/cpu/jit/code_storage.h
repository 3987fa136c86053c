// Executable memory for translated code.
//
// A code region is one piece of memory that is written through one address and run
// from another: a memfd mapped twice (writable view + executable view), or, when the
// host refuses that, one mapping toggled with mprotect between read-write and
// read-execute. The code storage is up to 16 such regions handed out by a bump pointer
// and given back only all at once.
#pragma once
#include <cstddef>
#include <cstdint>

#include "cpu/jit/jit_translate.h"

enum : uint32_t {
  kCodeMechUnresolved = 0,
  kCodeMechMprotect = 1,
  kCodeMechDualMapped = 2,
  kCodeMechMapJit = 3,
  kCodeMechVirtualProtect = 4,
};

enum : int {
  kCodeOk = 0,
  kCodeBadArgument = 1,
  kCodeNoMemory = 2,
  kCodeNoExecute = 3,
  kCodeNotWritable = 4,
};

struct X86pCodeRegion {
  uint8_t* writable;
  uint8_t* executable;
  uint64_t size;
  uint32_t write_open;
  uint32_t mechanism;
};

struct X86pJitStorage {
  X86pCodeRegion* chunks;
  uint64_t chunks_created;
  uint64_t chunks_planned;
  uint64_t chunk_size;
  uint64_t switch_threshold;
  uint64_t current;
  uint64_t used;
  uint64_t retired;
  uint64_t capacity;
};

// The least region a block is promised: its head, one instruction's room and the x87
// routines' room (see kInsnRoom).
inline constexpr uint64_t kStorageMinCapacity = 2240;

const char* jc_code_mechanism(void);
int jc_code_select_mechanism(const char* name);
int dual_section_available(void);
int jc_code_region_create(uint64_t size, X86pCodeRegion* out, char* msg, size_t msg_size);
void jc_code_region_destroy(X86pCodeRegion* r);
int jc_code_begin_write(X86pCodeRegion* r);
int jc_code_publish_range(X86pCodeRegion* r, uint64_t offset, uint64_t size);
int jc_code_publish(X86pCodeRegion* r, uint64_t size);
const char* jc_code_status_name(int status);

X86pJitStorage* x86p_jit_storage_create(uint64_t capacity, uint64_t block_count, char* msg, size_t msg_size);
void x86p_jit_storage_destroy(X86pJitStorage* s);
int x86p_jit_storage_translate(X86pJitStorage* s, const X86pMem* mem, uint32_t eip, const X86pJitLeafContext* leaf,
                               X86pJitTranslation* out, char* msg, size_t msg_size);
int x86p_jit_storage_room(const X86pJitStorage* s);
int x86p_jit_storage_has_room(const X86pJitStorage* s);
uint64_t x86p_jit_storage_used(const X86pJitStorage* s);
uint64_t x86p_jit_storage_chunks(const X86pJitStorage* s);
uint64_t x86p_jit_storage_capacity(const X86pJitStorage* s);
void x86p_jit_storage_reset(X86pJitStorage* s);
void x86p_jit_storage_invalidate(X86pJitStorage* s, uint32_t start, uint32_t end);
typedef void (*X86pJitEvictFn)(void* engine, uint32_t start, uint32_t end);
int x86p_jit_storage_evict(X86pJitStorage* s, X86pJitEvictFn fn, void* user);
const char* x86p_jit_storage_mechanism(void);
uint64_t x86p_jit_storage_min_capacity(void);
// This storage keeps no block records, never compacts and learns no size ceilings.
uint64_t x86p_jit_storage_block_records(const X86pJitStorage* s);
uint64_t x86p_jit_storage_compactions(const X86pJitStorage* s);
uint64_t x86p_jit_storage_direct_exits(const X86pJitStorage* s);
uint64_t x86p_jit_storage_compaction_refusals(const X86pJitStorage* s);
uint64_t x86p_jit_storage_compaction_pending(const X86pJitStorage* s);
uint64_t x86p_jit_storage_compaction_stopped(const X86pJitStorage* s);
uint64_t x86p_jit_storage_ceilings_learned(void);
uint64_t x86p_jit_storage_ceilings_retired(const X86pJitStorage* s);
const char* x86p_jit_storage_compaction_refusal_reason(const X86pJitStorage* s);
