// KERNEL32 handle table, CloseHandle, DuplicateHandle and the last error.
#include "win32/kernel32/kernel32_handles.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cpu/cpu.h"
#include "guest/diag_dump.h"
#include "guest/thread_layer.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"

namespace vd::native {

// Backs guest handle values with one fixed array: a value is the record's index plus 1, so 0 can
// mean failure. A record is in use while its kind is not kHandleFree; allocation takes the lowest
// free record, and lookups turn the value back into an index and check the kind. Closing has two
// steps in a fixed order: release_host_side gives up the descriptor, directory stream or thread
// link, then the kind is set to free. Duplicates are separate records, so thread services scan the
// whole table to reach each alias of one thread.
Handle g_h[kHandleMax];

namespace {

uint64_t g_handles_refused = 0;

const char* kind_name(uint32_t kind) {
  switch (kind) {
    case kHandleFile: return "file";
    case kHandleFind: return "search";
    case kHandleFileMapping: return "file-mapping";
    case kHandleThread: return "thread";
    default: return k32_waitable_kind_name(kind);
  }
}

// A request the full table cannot take: the call fails with ERROR_TOO_MANY_OPEN_FILES and
// the run goes on. Said the first time, then at every tenfold of the count.
void refuse(uint32_t kind) {
  // The count is raised before the loop below, which would not end on 0, since 0 % 10 is 0.
  ++g_handles_refused;
  k32_set_last_error(kErrorTooManyOpenFiles);
  // Strips trailing zeros, so that just 1, 10, 100 and so on reduce to 1. The 20th refusal leaves
  // 2 and the 11th stays 11, and both return without a message.
  uint64_t n = g_handles_refused;
  while (n % 10 == 0) n /= 10;
  if (n != 1) return;
  if (g_handles_refused == 1)
    vd_log_warn("kernel32: more than %d handles open at once -- a new %s handle is refused with "
                "ERROR_TOO_MANY_OPEN_FILES (the guest is not closing its handles); the run goes on.\n",
                kHandleMax, kind_name(kind));
  else
    vd_log_warn("kernel32: %llu handle requests refused so far, all %d handles being open.\n",
                static_cast<unsigned long long>(g_handles_refused), kHandleMax);
}

}  // namespace

int k32_handle_alloc(uint32_t kind) {
  for (int i = 0; i < kHandleMax; ++i) {
    if (g_h[i].kind != kHandleFree) continue;
    // Freeing a record changes its kind and nothing else, so the old name, thread pointer,
    // counters and state are still there and must be wiped before reuse.
    memset(&g_h[i], 0, sizeof g_h[i]);
    // Zero is a valid descriptor number, so a cleared record needs -1 to say it has none;
    // release_host_side closes any value from 0 up.
    g_h[i].fd = -1;
    g_h[i].kind = kind;
    return i + 1;
  }
  refuse(kind);
  return 0;
}

// A false answer has already set the last error and counted the refusal. The caller should fail
// its call at once, as going on to k32_handle_alloc would count the same request twice.
bool k32_handle_room(uint32_t kind) {
  for (const Handle& h : g_h)
    if (h.kind == kHandleFree) return true;
  refuse(kind);
  return false;
}

uint64_t k32_handles_refused() { return g_handles_refused; }

Handle* k32_handle_get(uint32_t handle, uint32_t kind) {
  // Handle 0 wraps to 0xFFFFFFFF here, so the single unsigned comparison below rejects both 0 and
  // values above kHandleMax. Handle 256 gives index 255, the last record.
  uint32_t index = handle - 1;
  if (index < static_cast<uint32_t>(kHandleMax) && g_h[index].kind != kHandleFree) {
    Handle* h = &g_h[index];
    if (kind == kHandleFree || h->kind == kind) return h;
    vd_log_error("kernel32: handle %u is the wrong kind (%d, wanted %d)\n", handle, static_cast<int>(h->kind),
                 static_cast<int>(kind));
    win_stop();
  }
  vd_log_error("kernel32: handle %u is not open\n", handle);
  x86_diag_dump();
  win_stop();
}

// Marks the record free without touching the host, so anything it holds must be released first.
// Values outside the table, 0 included, are ignored.
void k32_handle_free(uint32_t handle) {
  uint32_t index = handle - 1;
  if (index < static_cast<uint32_t>(kHandleMax)) g_h[index].kind = kHandleFree;
}

const char* k32_waitable_kind_name(uint32_t kind) {
  switch (kind) {
    case kHandleSemaphore: return "semaphore";
    case kHandleEvent: return "event";
    case kHandleMutex: return "mutex";
    default: return "non-waitable object";
  }
}

static void set_name(Handle* h, const char* name) {
  strncpy(h->name, name, sizeof h->name - 1);
  h->name[sizeof h->name - 1] = 0;
}

// Each call makes a further record, so one thread can have several handles. Returns 0 when the
// table is full, with the last error already set by the allocation.
int k32_handle_for_thread(GuestThread* thread) {
  int handle = k32_handle_alloc(kHandleThread);
  if (handle == 0) return 0;
  Handle* h = &g_h[handle - 1];
  h->thread = thread;
  h->manual_reset = 1;
  set_name(h, "guest thread");
  return handle;
}

// Unlike k32_handle_get, this does not stop the run on a bad value. It answers null for an
// out-of-range, free or non-thread handle, which lets callers probe a number.
GuestThread* k32_thread_record(uint32_t handle) {
  uint32_t index = handle - 1;
  if (index >= static_cast<uint32_t>(kHandleMax) || g_h[index].kind != kHandleThread) return nullptr;
  return g_h[index].thread;
}

int k32_thread_handle_count(const GuestThread* thread) {
  int n = 0;
  for (const Handle& h : g_h)
    if (h.kind == kHandleThread && h.thread == thread) ++n;
  return n;
}

void k32_handle_thread_done(const GuestThread* thread) {
  // The finished flag is kept per record, not per thread, so each alias has to be marked;
  // otherwise a duplicated handle would still read as running.
  for (Handle& h : g_h)
    if (h.kind == kHandleThread && h.thread == thread) h.state = 1;
}

void k32_mutexes_abandon(uint32_t tid) {
  for (Handle& h : g_h) {
    // A state of 0 means the mutex is not held, whatever owner value is left in the record, so it
    // must not be flagged as abandoned. A held one drops its whole recursion depth at once, for
    // example from 3 to 0.
    if (h.kind != kHandleMutex || h.owner != tid || h.state <= 0) continue;
    h.owner = 0;
    h.state = 0;
    h.abandoned = 1;
  }
}

// Releases what a record holds on the host (descriptor, directory stream, thread), not the
// record itself.
static void release_host_side(uint32_t handle, Handle* h) {
  switch (h->kind) {
    case kHandleFile:
    case kHandleFileMapping:
      if (h->fd >= 0) close(h->fd);
      // Forgetting the descriptor keeps a second release from closing a number the host may since
      // have given to another file.
      h->fd = -1;
      break;
    case kHandleFind:
      if (h->dir) closedir(static_cast<DIR*>(h->dir));
      h->dir = nullptr;
      break;
    case kHandleThread:
      // The record still has its thread kind at this point. Once it is marked free,
      // k32_thread_record answers null for this handle.
      guest_thread_handle_closed(handle);
      break;
    default:
      break;
  }
}

int kernel32_thread_alias_selftest() {
  GuestThread* self = guest_thread_current_record();
  int a = k32_handle_for_thread(self);
  // The second handle is requested only if the first succeeded. If either is missing, the first is
  // undone and 2 is returned, so nothing stays allocated.
  int b = a ? k32_handle_alloc(kHandleThread) : 0;
  if (b == 0) {
    if (a) {
      guest_thread_handle_closed(a);
      k32_handle_free(a);
    }
    vd_log_error("kernel32 thread-alias selftest: FAILED -- no free handle to make the two aliases from.\n");
    return 2;
  }
  // Copying the whole record makes b an alias of a: two table entries with the same thread
  // pointer.
  g_h[b - 1] = g_h[a - 1];
  int failures = 0;
  if (k32_thread_record(a) != self || k32_thread_record(b) != self || !guest_thread_is_thread(b) ||
      static_cast<int32_t>(guest_thread_resume(b)) < 0) {
    vd_log_error("kernel32 thread-alias selftest: FAILED -- duplicated handle %u did not control the same "
                 "thread as %u.\n",
                 b, a);
    ++failures;
  }
  // The alias is closed first, and then a is tested, to show that the thread stays attached while
  // another handle to it is open.
  guest_thread_handle_closed(b);
  k32_handle_free(b);
  if (!guest_thread_is_thread(a)) {
    vd_log_error("kernel32 thread-alias selftest: FAILED -- closing one alias detached the still-open "
                 "original.\n");
    ++failures;
  }
  guest_thread_handle_closed(a);
  k32_handle_free(a);
  bool ok = failures == 0;
  vd_log_info("kernel32 thread-alias selftest: %s -- two numeric handles %s one guest thread object\n",
              ok ? "PASSED" : "FAILED", ok ? "preserved" : "did not preserve");
  return failures;
}

void k32_handles_reset_for_tests() {
  // All zero bytes means every record is free, because kHandleFree is 0. The descriptor fields
  // become 0 rather than -1, which k32_handle_alloc corrects when it hands a record out.
  memset(g_h, 0, sizeof g_h);
  g_last_error = 0;
  g_handles_refused = 0;
}

}  // namespace vd::native

using namespace vd::native;

void imp_KERNEL32_GetLastError(X86pCpu* cpu) { win_ret(cpu, g_last_error, 0); }

void imp_KERNEL32_SetLastError(X86pCpu* cpu) {
  g_last_error = win_arg(cpu, 1);
  win_ret(cpu, 0, 1);
}

void imp_KERNEL32_CloseHandle(X86pCpu* cpu) {
  uint32_t handle = win_arg(cpu, 1);
  // Passing kHandleFree as the wanted kind accepts any open handle; release_host_side then picks
  // the cleanup by the record's own kind.
  Handle* h = k32_handle_get(handle, kHandleFree);
  release_host_side(handle, h);
  h->kind = kHandleFree;
  win_ret(cpu, 1, 1);
}

void imp_KERNEL32_DuplicateHandle(X86pCpu* cpu) {
  uint32_t source = win_arg(cpu, 2);
  uint32_t target_ptr = win_arg(cpu, 4);
  uint32_t options = win_arg(cpu, 7);
  const char* what = "kernel32: DuplicateHandle target handle pointer";

  // The pseudo handles have no record in the table, so there is nothing to copy and a real
  // thread-kind record is made instead. For the process pseudo handle its thread pointer stays
  // null.
  if (source == kPseudoCurrentThread || source == kPseudoCurrentProcess) {
    int handle = k32_handle_alloc(kHandleThread);
    if (handle == 0) return win_ret(cpu, 0, 7);
    Handle* h = &g_h[handle - 1];
    if (source == kPseudoCurrentThread) {
      h->thread = guest_thread_current_record();
      set_name(h, "current thread");
    } else {
      set_name(h, "current process");
    }
    if (target_ptr) win_store32(target_ptr, static_cast<uint32_t>(handle), what);
    win_ret(cpu, 1, 7);
    return;
  }

  Handle* src = k32_handle_get(source, kHandleFree);
  // These records hold a directory stream or mapping descriptor that a plain copy would share, and
  // closing both copies would release it twice.
  if (src->kind == kHandleFind || src->kind == kHandleFileMapping) {
    vd_log_error("kernel32: DuplicateHandle on a %s handle is not implemented; copying the struct would "
                 "double-close\n",
                 src->kind == kHandleFind ? "find" : "file-mapping");
    win_stop();
  }
  int handle = k32_handle_alloc(src->kind);
  if (handle == 0) return win_ret(cpu, 0, 7);
  Handle* copy = &g_h[handle - 1];
  *copy = *src;
  if (copy->kind == kHandleFile && src->fd >= 0) {
    // Each file record closes its own descriptor, so the copy needs a separate one. After dup both
    // still share one file position, so a read through either handle moves the other.
    int fd = dup(src->fd);
    if (fd < 0) {
      // Saved at once, because later library calls may change errno.
      int err = errno;
      // The copy still holds the source's descriptor number here. Freeing the record directly,
      // without release_host_side, leaves the source file open.
      copy->kind = kHandleFree;
      vd_log_error("kernel32: DuplicateHandle could not dup fd %d: %s\n", src->fd, strerror(err));
      g_last_error = kErrorNotEnoughMemory;
      win_ret(cpu, 0, 7);
      return;
    }
    copy->fd = fd;
  }
  if (target_ptr) win_store32(target_ptr, static_cast<uint32_t>(handle), what);
  // The source is released last, when the copy is complete and a file copy already has its own
  // descriptor. The guest then holds just the new number.
  if (options & 1u) {  // DUPLICATE_CLOSE_SOURCE
    release_host_side(source, src);
    src->kind = kHandleFree;
  }
  win_ret(cpu, 1, 7);
}

void imp_KERNEL32_CreateFileW(X86pCpu* cpu) {
  (void)cpu;
  k32_unimpl("CreateFileW",
             "the wide-character file API is unused by the paths reached so far; implementing it blind would be "
             "untested code on a path nothing exercises");
}

namespace vd::native {
const HostImport kKernel32HandleImports[] = {
    {"GetLastError", 0, imp_KERNEL32_GetLastError},
    {"SetLastError", 0, imp_KERNEL32_SetLastError},
    {"CloseHandle", 0, imp_KERNEL32_CloseHandle},
    {"DuplicateHandle", 0, imp_KERNEL32_DuplicateHandle},
    {"CreateFileW", 0, imp_KERNEL32_CreateFileW},
};
// Derived from the array, so adding a row needs no second edit.
const size_t kKernel32HandleImportCount = sizeof kKernel32HandleImports / sizeof kKernel32HandleImports[0];
}  // namespace vd::native
