// Code regions (memfd mapped twice, or mprotect toggling) and the bump-allocated storage.
#include "cpu/jit/code_storage.h"

#include "cpu/jit/block_cache.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Shared by the whole process and left unresolved until a region is created or the name is asked
// for. Each region keeps its own copy in `mechanism`, so a later change of choice affects only
// regions created after it.
uint8_t g_mechanism = kCodeMechUnresolved;

// Indexed directly by the mechanism value, so the order must follow the kCodeMech constants.
const char* const kMechanismNames[] = {"unresolved", "mprotect", "dual-mapped section", "MAP_JIT", "VirtualProtect"};
const char* const kStatusNames[] = {"ok", "bad-argument", "no-memory", "no-execute-permission", "not-writable"};

// The three size bands meet without a jump: a storage of 512 MiB divided by 16 is exactly this 32
// MiB chunk, and one of kSmallStorage divided by 16 is exactly kStorageMinCapacity.
inline constexpr uint64_t kChunkMax = 0x2000000;          // 32 MiB
inline constexpr uint64_t kLargeStorage = 0x20000000;     // 512 MiB
inline constexpr uint64_t kSmallStorage = 16 * kStorageMinCapacity;
inline constexpr uint64_t kThresholdCap = 512 * 1024;

void say(char* msg, size_t size, const char* fmt, ...) {
  if (!msg || size == 0) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, size, fmt, ap);
  va_end(ap);
}

uint64_t page_size() {
  long p = sysconf(_SC_PAGESIZE);
  return p > 0 ? uint64_t(p) : 4096;
}

// Two views of one memfd; 1 on success.
bool map_dual(uint64_t size, uint8_t** w, uint8_t** x) {
  int fd = memfd_create("vdnative-jit", MFD_CLOEXEC);
  if (fd < 0) return false;
  // A new memfd has length zero, and touching a mapping beyond the file's end raises SIGBUS, so
  // the size is set before mapping.
  if (ftruncate(fd, off_t(size)) != 0) {
    close(fd);
    return false;
  }
  // Both views must be MAP_SHARED: bytes written through this one then appear in the executable
  // one, and neither view is ever writable and executable at once.
  void* wv = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (wv == MAP_FAILED) {
    close(fd);
    return false;
  }
  void* xv = mmap(nullptr, size, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
  // close and munmap may overwrite errno, which jc_code_region_create prints as the cause of the
  // failure.
  int saved = errno;
  close(fd);  // the views keep the memory alive
  if (xv == MAP_FAILED) {
    munmap(wv, size);
    errno = saved;
    return false;
  }
  *w = static_cast<uint8_t*>(wv);
  *x = static_cast<uint8_t*>(xv);
  return true;
}

void resolve_mechanism() {
  if (g_mechanism == kCodeMechUnresolved)
    g_mechanism = dual_section_available() ? kCodeMechDualMapped : kCodeMechMprotect;
}

}  // namespace

// Probes by really mapping one page both ways, since a system may refuse the executable view even
// where memfd_create works.
int dual_section_available(void) {
  uint8_t *w, *x;
  uint64_t size = page_size();
  if (!map_dual(size, &w, &x)) return 0;
  munmap(w, size);
  munmap(x, size);
  return 1;
}

const char* jc_code_mechanism(void) {
  resolve_mechanism();
  return g_mechanism <= kCodeMechVirtualProtect ? kMechanismNames[g_mechanism] : "unresolved";
}

// Null returns to the unresolved state, so the next use probes again. A name that is unknown or
// unavailable returns 0 and leaves the current choice as it was.
int jc_code_select_mechanism(const char* name) {
  if (!name) {
    g_mechanism = kCodeMechUnresolved;
    return 1;
  }
  if (strcmp(name, "mprotect") == 0) {
    g_mechanism = kCodeMechMprotect;
    return 1;
  }
  if (strcmp(name, "dual-mapped section") == 0 && dual_section_available()) {
    g_mechanism = kCodeMechDualMapped;
    return 1;
  }
  return 0;
}

const char* jc_code_status_name(int status) {
  return status >= 0 && status <= 4 ? kStatusNames[status] : "unknown";
}

int jc_code_region_create(uint64_t size, X86pCodeRegion* out, char* msg, size_t msg_size) {
  if (!out || size == 0) {
    say(msg, msg_size, "a code region needs a destination and a non-zero size");
    return kCodeBadArgument;
  }
  // From here on a failure leaves `writable` null, which destroy, begin_write and publish all take
  // to mean no region.
  memset(out, 0, sizeof *out);
  uint64_t ps = page_size();
  // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 9095 and then 8192. A size near
  // the top of the 64-bit range wraps to a smaller value, which the next test catches.
  uint64_t rounded = (size + ps - 1) & ~(ps - 1);
  if (rounded < size || rounded == 0) {
    say(msg, msg_size, "size %zu overflows when rounded to pages", size_t(size));
    return kCodeBadArgument;
  }
  resolve_mechanism();
  if (g_mechanism == kCodeMechDualMapped) {
    uint8_t *w, *x;
    if (!map_dual(rounded, &w, &x)) {
      say(msg, msg_size, "dual-mapped section of %zu bytes failed (error %d)", size_t(rounded), errno);
      return kCodeNoMemory;
    }
    *out = {w, x, rounded, 1, kCodeMechDualMapped};
    return kCodeOk;
  }
  // Starts writable and not executable; publishing swaps the protection.
  void* p = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    say(msg, msg_size, "mmap of %zu bytes failed (error %d)", size_t(rounded), errno);
    return kCodeNoMemory;
  }
  *out = {static_cast<uint8_t*>(p), static_cast<uint8_t*>(p), rounded, 1, kCodeMechMprotect};
  return kCodeOk;
}

void jc_code_region_destroy(X86pCodeRegion* r) {
  if (!r || !r->writable) return;
  munmap(r->writable, r->size);
  // Under mprotect both pointers name the same mapping, which must be unmapped only once.
  if (r->executable != r->writable) munmap(r->executable, r->size);
  memset(r, 0, sizeof *r);
}

// Under mprotect the whole region loses execute permission, so no block in it may run until the
// range is published.
int jc_code_begin_write(X86pCodeRegion* r) {
  if (!r || !r->writable) return kCodeBadArgument;
  if (r->write_open) return kCodeOk;
  if (r->mechanism != kCodeMechDualMapped && mprotect(r->writable, r->size, PROT_READ | PROT_WRITE) != 0)
    return kCodeNotWritable;
  r->write_open = 1;
  return kCodeOk;
}

int jc_code_publish_range(X86pCodeRegion* r, uint64_t offset, uint64_t size) {
  // Comparing with `size - offset` avoids the overflow that adding offset and size could cause.
  if (!r || !r->writable || offset > r->size || size > r->size - offset) return kCodeBadArgument;
  if (r->mechanism != kCodeMechDualMapped && mprotect(r->writable, r->size, PROT_READ | PROT_EXEC) != 0)
    return kCodeNoExecute;
  char* start = reinterpret_cast<char*>(r->executable + offset);
  __builtin___clear_cache(start, start + size);
  r->write_open = 0;
  return kCodeOk;
}

int jc_code_publish(X86pCodeRegion* r, uint64_t size) { return jc_code_publish_range(r, 0, size); }

// ---- storage ----

X86pJitStorage* x86p_jit_storage_create(uint64_t n, uint64_t, char* msg, size_t msg_size) {
  uint64_t chunk;
  if (n < kSmallStorage) chunk = n < kStorageMinCapacity ? n : kStorageMinCapacity;
  else if (n < kLargeStorage) chunk = n / 16;
  else chunk = kChunkMax;
  // Rounds up so the chunks cover n: 1 GiB gives 32 chunks of 32 MiB, and one byte more gives 33.
  uint64_t planned = (n == 0 || chunk == 0) ? 1 : (n + chunk - 1) / chunk;
  if (chunk == 0) chunk = 1;
  X86pJitStorage* s = static_cast<X86pJitStorage*>(calloc(1, sizeof(X86pJitStorage)));
  X86pCodeRegion* chunks = static_cast<X86pCodeRegion*>(calloc(planned, sizeof(X86pCodeRegion)));
  if (!s || !chunks) {
    free(s);
    free(chunks);
    say(msg, msg_size, "out of memory creating JIT storage");
    return nullptr;
  }
  s->chunks = chunks;
  s->chunks_planned = planned;
  s->chunk_size = chunk;
  // An eighth of the chunk, at most 64 KiB (512 KiB / 8), but not below kStorageMinCapacity.
  uint64_t t = (chunk < kThresholdCap ? chunk : kThresholdCap) / 8;
  s->switch_threshold = t > kStorageMinCapacity ? t : kStorageMinCapacity;
  s->capacity = n;
  // Only the first chunk is mapped now; the translate call maps later ones as it reaches them.
  if (jc_code_region_create(chunk, &chunks[0], msg, msg_size) != kCodeOk) {
    free(chunks);
    free(s);
    return nullptr;
  }
  s->chunks_created = 1;
  return s;
}

void x86p_jit_storage_destroy(X86pJitStorage* s) {
  if (!s) return;
  for (uint64_t i = 0; i < s->chunks_created; i++) jc_code_region_destroy(&s->chunks[i]);
  free(s->chunks);
  free(s);
}

int x86p_jit_storage_translate(X86pJitStorage* s, const X86pMem* mem, uint32_t eip, const X86pJitLeafContext* leaf,
                               X86pJitTranslation* out, char* msg, size_t msg_size) {
  if (!s) {
    say(msg, msg_size, "null argument");
    return 4;
  }
  // Moves on before translating when the space left is under the threshold, giving up the chunk's
  // tail. The last planned chunk is used to its end.
  if (s->chunk_size - s->used < s->switch_threshold && s->current + 1 < s->chunks_planned) {
    uint64_t next = s->current + 1;
    // After a reset, later chunks are still mapped and are reused here.
    if (next >= s->chunks_created) {
      if (jc_code_region_create(s->chunk_size, &s->chunks[next], msg, msg_size) != kCodeOk) return 4;
      s->chunks_created = next + 1;
    }
    s->retired += s->used;
    s->current = next;
    s->used = 0;
  }
  X86pCodeRegion* r = &s->chunks[s->current];
  if (jc_code_begin_write(r) != kCodeOk) {
    say(msg, msg_size, "code memory (%s) refused a write window", jc_code_mechanism());
    return 4;
  }
  // Exits with fixed targets get jumps the engine may patch later through the writable
  // view, which stays writable only when the region is mapped twice.
  X86pJitChain* ch = leaf ? leaf->chain : nullptr;
  if (ch) x86p_jit_chain_set_patchable(ch, r->mechanism == kCodeMechDualMapped, 
                                           int64_t(reinterpret_cast<uintptr_t>(r->executable) -
                                                   reinterpret_cast<uintptr_t>(r->writable)));
  int st = x86p_jit_translate_bounded(mem, eip, r->writable + s->used, s->chunk_size - s->used, leaf, out, msg,
                                      msg_size);
  // Cleared on success and failure alike, so the setting covers just this one translation.
  if (ch) x86p_jit_chain_set_patchable(ch, 0, 0);
  if (st != 0) {
    // An empty range closes the write window, making earlier blocks in the chunk executable again
    // under mprotect. `used` stays put, so the next translation overwrites the failed one's bytes.
    if (jc_code_publish_range(r, s->used, 0) != kCodeOk) {
      say(msg, msg_size, "code memory (%s) refused publication", jc_code_mechanism());
      return 4;
    }
    return st;
  }
  if (jc_code_publish_range(r, s->used, out->host_size) != kCodeOk) {
    say(msg, msg_size, "code memory (%s) refused publication", jc_code_mechanism());
    return 4;
  }
  // The translator wrote through the writable view; callers must get the address in the executable
  // one.
  out->host_code = r->executable + s->used;
  s->used += out->host_size;
  return 0;
}

// Returns 1 when the storage is full: under kStorageMinCapacity left and no further chunk planned.
// Null also counts as full.
int x86p_jit_storage_room(const X86pJitStorage* s) {
  if (!s) return 1;
  return (s->chunk_size - s->used < kStorageMinCapacity && s->current + 1 >= s->chunks_planned) ? 1 : 0;
}
int x86p_jit_storage_has_room(const X86pJitStorage* s) { return !x86p_jit_storage_room(s); }
uint64_t x86p_jit_storage_used(const X86pJitStorage* s) { return s ? s->retired + s->used : 0; }
uint64_t x86p_jit_storage_chunks(const X86pJitStorage* s) { return s ? s->chunks_created : 0; }
uint64_t x86p_jit_storage_capacity(const X86pJitStorage* s) { return s ? s->capacity : 0; }
// Chunks stay mapped, and new code overwrites the old from the first chunk on, so nothing may
// still jump to earlier blocks.
void x86p_jit_storage_reset(X86pJitStorage* s) {
  if (!s) return;
  s->current = 0;
  s->used = 0;
  s->retired = 0;
}
// Storage is handed out by advancing `used`, so a single block's space cannot be returned; only a
// reset reclaims it.
void x86p_jit_storage_invalidate(X86pJitStorage*, uint32_t, uint32_t) {}
int x86p_jit_storage_evict(X86pJitStorage*, X86pJitEvictFn, void*) { return 0; }
const char* x86p_jit_storage_mechanism(void) { return jc_code_mechanism(); }
uint64_t x86p_jit_storage_min_capacity(void) { return kStorageMinCapacity; }
uint64_t x86p_jit_storage_block_records(const X86pJitStorage*) { return 0; }
uint64_t x86p_jit_storage_compactions(const X86pJitStorage*) { return 0; }
uint64_t x86p_jit_storage_direct_exits(const X86pJitStorage*) { return 0; }
uint64_t x86p_jit_storage_compaction_refusals(const X86pJitStorage*) { return 0; }
uint64_t x86p_jit_storage_compaction_pending(const X86pJitStorage*) { return 0; }
uint64_t x86p_jit_storage_compaction_stopped(const X86pJitStorage*) { return 0; }
uint64_t x86p_jit_storage_ceilings_learned(void) { return 0; }
uint64_t x86p_jit_storage_ceilings_retired(const X86pJitStorage*) { return 0; }
const char* x86p_jit_storage_compaction_refusal_reason(const X86pJitStorage*) { return ""; }
