// Engine glue: engine creation over the guest address space, the hooks the engine calls
// at host bodies, the run loop of one guest call (with setjmp continuations), the refusal
// report and the engine diagnostics sink.
#include "guest/engine_glue.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "diagnostics/run_log.h"
#include "guest/engine_glue_services.h"
#include "guest/guest_call.h"
#include "guest/services.h"
#include "guest/leaves.h"
#include "guest/modules.h"
#include "guest/overrides.h"
#include "guest/pe_image.h"
#include "guest/thunks.h"
#include "tarsel/cvar.h"
#include "tarsel/log.h"

// Runs guest x86 code through a JIT engine and takes control back where the host supplies the
// code. A call enters at engine_resume, which links a frame on the host stack; run_guest then
// alternates engine passes with host bodies until the guest is back at the return address read at
// entry. The engine's hooks ask the same questions from inside a pass, so both sides must agree on
// which addresses belong to the host. Before engine_init has succeeded, engine_resume runs nothing
// and returns 0. States that cannot be continued are logged, dumped and aborted.
thread_local uint32_t g_fsbase = 0;
// Both segment bases belong to the host thread; engine_resume copies them into the CPU context on
// entry, so a value set while guest code runs is not picked up there before the next entry.
thread_local uint32_t g_gsbase = 0;

namespace vd::native {
namespace {

// active is set only once the pool exists. in_service arms the TEB check in engine_resume, and
// program_entry names the one call that the step cap does not apply to.
struct EngineState {
  X86EngineJitPool* pool;
  int active;
  int in_service;
  EngineCounters counters;
  uint32_t program_entry;
};
EngineState g_engine{};
bool g_longjmp_reported = false;

// One guest call being driven by the glue.
struct EngineRun {
  X86pCpu* cpu;
  // The call's own entry point is exempt from override look-ups. Otherwise entering the guest code
  // at an overridden address would hand control straight back to the host body.
  uint32_t target;
  uint32_t entry_esp;
  uint32_t return_address;
  // Counts engine passes over the whole call: run_setjmps goes on with the same EngineRun, so a
  // longjmp does not restart the count.
  uint64_t passes;
  X86GuestCallFrame* frame;
};

enum RunStop { kStopReturned = 0, kStopSetjmp = 1 };

// Never returns null, so the result can go straight to a %s: the native name first, then the thunk
// name, then a fixed word.
const char* name_or_unnamed(uint32_t address) {
  const char* n = x86_native_name_at(address);
  if (n) return n;
  n = x86_thunk_name(address, nullptr);
  return n ? n : "unnamed";
}

// Pages whose translated code was written over at least once (saturating counts).
uint8_t g_code_page_writes[kGuestPageCount];

// Whether the mapped image holding the address gives it a section that its header says is
// not written (code and read-only data): the image is mapped read-write as a whole.
bool in_unwritten_section(uint32_t address) {
  // An address in no loaded module answers false, as do unreadable headers, and the caller then
  // treats the page as one the guest may write.
  X86Module* m = x86_module_for(address);
  if (!m || !m->base || !*m->base) return false;
  PeGuestImage image(*m->base);
  uint16_t count = 0, optional = 0;
  if (!image.valid() || !image.header16(kPeNumberOfSections, &count) ||
      !image.header16(kPeSizeOfOptionalHeader, &optional))
    return false;
  uint32_t rva = address - image.base();
  for (uint32_t i = 0; i < count; i++) {
    // The section table follows the optional header, whose size varies by image and so is read
    // from the file header. Within an entry, +8 is the virtual size, +12 the virtual address and
    // +36 the characteristics.
    uint32_t at = kPeSectionTable + optional + i * kPeSectionSize;
    uint32_t virtual_size = 0, virtual_address = 0, characteristics = 0;
    if (!image.header32(at + 8, &virtual_size) || !image.header32(at + 12, &virtual_address) ||
        !image.header32(at + 36, &characteristics))
      return false;
    // Subtracting after the >= test cannot wrap. For a section at 0x1000 of size 0x500, rva 0x14FF
    // gives 0x4FF and is inside, while 0x1500 gives 0x500 and is not. A virtual size of 0 counts
    // as one byte.
    if (rva >= virtual_address && rva - virtual_address < (virtual_size ? virtual_size : 1))
      return !(characteristics & kPeSectionMemWrite);
  }
  return false;
}

// Write detection over translated code: whether a block made from the range may store into
// its own bytes. It may where the guest may write the page, but for code sections of
// images (which only a patch from elsewhere writes), unless the page's code was written
// over before.
int code_pages_writable(void*, uint32_t start, uint32_t end) {
  // The last byte is inclusive and held in 64 bits, so stepping past the top page ends the loop
  // instead of wrapping to 0. An end not above start is taken as one byte.
  uint64_t last = end > start ? uint64_t(end) - 1 : start;
  for (uint64_t a = start & ~uint64_t(kGuestPageSize - 1); a <= last; a += kGuestPageSize) {
    uint8_t s = guest_memory_page_state(uint32_t(a));
    // Only a page that is both mapped and writable can be stored to by the guest; others cannot
    // make the block self-modifying.
    if ((s & (kGuestPageMapped | kGuestProtWrite)) != (kGuestPageMapped | kGuestProtWrite)) continue;
    // A recorded write outweighs the section header: the page has been changed although its
    // section may claim to be read-only.
    if (g_code_page_writes[a / kGuestPageSize] != 0) return 1;
    // The first page may begin before the block, perhaps in another section. For a block at offset
    // 0x200 of its page, the look-up uses the block's start and not the page's base.
    uint32_t probe = a < start ? start : uint32_t(a);
    if (!in_unwritten_section(probe)) return 1;
  }
  return 0;
}

// Blocks from a page whose code was written over this many times have their bytes checked
// on entry instead of faulting at the next write.
constexpr uint8_t kCheckedAfterWrites = 8;

// One page at the threshold is enough for the whole range: a count of 7 answers 0 and 8 answers 1.
// It stays so until engine_invalidate_memory clears the page's count.
int code_pages_checked(void*, uint32_t start, uint32_t end) {
  uint64_t last = end > start ? uint64_t(end) - 1 : start;
  for (uint64_t p = start / kGuestPageSize; p <= last / kGuestPageSize && p < kGuestPageCount; p++)
    if (g_code_page_writes[p] >= kCheckedAfterWrites) return 1;
  return 0;
}

// Puts the range under write watch; a later store into it is reported through the observer
// engine_code_written, which drops the block. An empty range still watches one byte.
void code_pages_cached(void*, uint32_t start, uint32_t end) {
  guest_memory_watch_code(start, end > start ? uint64_t(end) - start : 1);
}

// A _setjmp3 thunk always carries that name: the name test keeps the runtime library's
// look-up off every other import call.
bool setjmp3_at(uint32_t eip) {
  const char* name = x86_thunk_name(eip, nullptr);
  return name && name[0] == '_' && strcmp(name, "_setjmp3") == 0 && x86_setjmp3_thunk(eip);
}

// Reaching the return address is not enough, since a recursive inner call can return to the same
// address with a lower ESP. With entry ESP 0x1000, a plain return leaves 0x1004 and one that pops
// two arguments 0x100C; both pass, 0xFF4 does not. The 64-bit sum keeps an entry ESP near 4 GB
// from wrapping.
bool call_returned(const X86pCpu* cpu, const X86GuestCallFrame* f) {
  return f && cpu->eip == f->return_address && uint64_t(cpu->esp) >= uint64_t(f->entry_esp) + 4;
}

// Does not return, and its callers rely on that: they carry on without a check of their own after
// the condition that led here.
[[noreturn]] void refuse(uint32_t target, const X86pCpu* cpu, const char* reason) {
  tarsel_log_error("engine", "%s; entry point 0x%08x (%s), at 0x%08x (%s)", reason, target, name_or_unnamed(target),
                   cpu->eip, name_or_unnamed(cpu->eip));
  tarsel_log_error("engine", "guest registers: eax=%08x ecx=%08x edx=%08x ebx=%08x esp=%08x ebp=%08x esi=%08x edi=%08x",
                   cpu->eax, cpu->ecx, cpu->edx, cpu->ebx, cpu->esp, cpu->ebp, cpu->esi, cpu->edi);
  uint32_t words[16] = {};
  int readable = x86_peek(cpu->esp, words, sizeof words) ? 1 : 0;
  // After a failed peek the words are cleared, so the line prints zeros next to readable=0 and not
  // whatever a partial copy left.
  if (!readable) memset(words, 0, sizeof words);
  char line[256];
  int n = snprintf(line, sizeof line, "guest stack at %08x (readable=%d), 16 words: ", cpu->esp, readable);
  // snprintf returns the length it wanted to write, so n is tested against the buffer before it is
  // used as an offset. The full line is 48 + 143 = 191 characters and fits in 256.
  for (int i = 0; i < 16 && n > 0 && size_t(n) < sizeof line; i++)
    n += snprintf(line + n, sizeof line - size_t(n), "%08x%s", words[i], i < 15 ? " " : "");
  tarsel_log_error("engine", "%s", line);
  x86_diag_dump();
  abort();
}

// The frame holds the target and return address that the hooks compare EIP with. A frame of
// another CPU context would make those tests answer for the wrong call, so a mismatch aborts.
X86GuestCallFrame* checked_frame(X86pCpu* cpu, void* frame) {
  auto* f = static_cast<X86GuestCallFrame*>(frame);
  if (!f || f->cpu != cpu) {
    vd_log_error("engine: dispatch at 0x%08x has no matching canonical CPU context\n", cpu ? cpu->eip : 0);
    abort();
  }
  return f;
}

// The host body at EIP: the import fast path first, else the dispatcher; the run goes on
// at the guest return address.
void call_host_body(X86pCpu* cpu) {
  // On this path EIP is not touched here; the fast path itself has to leave it where the guest
  // goes on.
  if (x86_import_fastpath_dispatch(cpu)) {
    g_engine.counters.callouts++;
    return;
  }
  // One word, tested and copied here: a general copy costs more than the word.
  if (!guest_memory_is_readable(cpu->esp, 4)) {
    // The innermost frame names the call for the report; with no frame, the current EIP stands in.
    X86GuestCallFrame* f = x86_guest_call_top();
    refuse(f ? f->target : cpu->eip, cpu, "a host body was reached with an unreadable guest stack");
  }
  // The return address is read before the body runs, because the body may move ESP or reuse the
  // stack slot, and is put into EIP afterwards. x86_dispatch either returns 1 or aborts, so its
  // result needs no test.
  uint32_t ret;
  memcpy(&ret, g_guest_memory_base + cpu->esp, 4);
  g_engine.counters.callouts++;
  x86_dispatch(cpu, cpu->eip);
  cpu->eip = ret;
}

// A pass never exceeds kEnginePassBudget; a smaller nonzero quantum shortens it so that
// guest_quantum is reached on time. A quantum of 0 means the full budget.
uint64_t pass_budget() {
  uint64_t quantum = guest_quantum_size();
  if (quantum == 0 || quantum > kEnginePassBudget) return kEnginePassBudget;
  return quantum;
}

int run_guest(EngineRun* r) {
  X86pCpu* cpu = r->cpu;
  char msg[512];
  for (;;) {
    x86_engine_report_live_if_requested(g_engine.pool, g_engine.counters.callouts);
    uint32_t eip = cpu->eip;
    // Tested before the host-body case, because _setjmp3 is a thunk too and would otherwise run as
    // an ordinary import, without the live host frame that run_setjmps provides.
    if (eip != r->target && setjmp3_at(eip)) return kStopSetjmp;
    if (call_returned(cpu, r->frame) || eip == kEngineReturnPage) return kStopReturned;
    // Host bodies go round the loop without using a pass, so they do not count towards the step
    // cap.
    if (x86_engine_host_body_at(eip, r->target)) {
      call_host_body(cpu);
      continue;
    }
    // Nothing can run at an unused thunk slot; without this the engine would hand it back
    // on every pass.
    if (x86_is_thunk_addr(eip)) refuse(r->target, cpu, "guest control reached a thunk address with no host function");
    X86pJitEngine* engine = x86_engine_jit_pool_current(g_engine.pool);
    if (!engine) refuse(r->target, cpu, "");
    // Cleared on each pass so that a refusal falls back to the status name instead of printing an
    // old message.
    msg[0] = 0;
    int status = x86p_jit_engine_run(engine, cpu, r->frame, pass_budget(), msg, sizeof msg);
    // A spent budget and an intercepted address are the two normal ends of a pass; every other
    // status is fatal.
    if (status != kRunBudget && status != kRunIntercepted)
      refuse(r->target, cpu, msg[0] ? msg : x86p_jit_run_status_name(status));
    guest_quantum();
    // The cap catches a call that never finishes. The program's entry point is exempt, since that
    // call may last as long as the program.
    if (++r->passes >= kEngineStepCap && r->target != g_engine.program_entry)
      refuse(r->target, cpu, "the call has not returned within the step cap -- it is not finishing");
  }
}

// Runs on from a guest _setjmp3: the host frame captured here stays live for every
// continuation of this call, so a guest longjmp to any buffer recorded in it lands back
// here, after which the frame stack is unwound to this call's frame.
__attribute__((noinline)) int run_setjmps(EngineRun* r) {
  for (;;) {
    g_engine.counters.setjmps++;
    jmp_buf* host = x86_setjmp_buf(r->cpu);
    // setjmp has to be called in this function itself: its host frame must still exist when a
    // longjmp arrives. rc is 0 on the first pass and nonzero when a longjmp lands, and
    // x86_setjmp_done is told which.
    int rc = setjmp(*host);
    x86_setjmp_done(r->cpu, rc);
    if (rc != 0) {
      // The longjmp skipped the pops of the calls nested inside this one. Without the restore, the
      // frame stack would still point at host frames that are gone.
      x86_guest_call_restore(r->frame);
      g_engine.counters.longjmps++;
      if (!g_longjmp_reported) {
        g_longjmp_reported = true;
        tarsel_log_info("engine", "a longjmp resumed into guest code (guest esp 0x%08x); reported once, total in "
                                  "shutdown report",
                        r->cpu->esp);
      }
    }
    // A further _setjmp3 goes round again and records another buffer in the same host frame, so
    // the earlier buffers of this call stay usable.
    if (run_guest(r) != kStopSetjmp) return kStopReturned;
  }
}

// A fatal diagnostic adds the engine dump but does not abort here; control returns to the library.
void diagnostic_sink(const X86pDiagnostic* d, void*) {
  if (!d) {
    vd_log_error("r86idov[%s]: %s\n", "library", "unspecified diagnostic");
    return;
  }
  const char* source = d->component ? d->component : "library";
  const char* text = d->message ? d->message : "unspecified diagnostic";
  if (d->severity == kDiagnosticFatal) {
    vd_log_error("r86idov[%s]: fatal: %s\n", source, text);
    x86_diag_dump();
  } else {
    vd_log_error("r86idov[%s]: %s\n", source, text);
  }
}

}  // namespace

// --- Life ---

void x86_engine_diagnostic_install() { x86p_diagnostic_set_sink(diagnostic_sink, nullptr); }

int engine_init(char* message, size_t message_size) {
  x86_engine_diagnostic_install();
  if (!x86p_jit_available()) {
    snprintf(message, message_size,
             "the product requires r86idov guest execution on this host; no supported JIT backend is available");
    return 0;
  }
  if (guest_memory_page_state(kEngineReturnPage) & kGuestPageMapped) {
    snprintf(message, message_size,
             "the engine's return page at 0x%08x is already mapped -- something else claimed a range this "
             "dispatcher owns",
             kEngineReturnPage);
    return 0;
  }
  if (guest_memory_map_fixed(kEngineReturnPage, kGuestPageSize, kGuestProtRead | kGuestProtWrite) != 0) {
    snprintf(message, message_size, "the engine's return page at 0x%08x could not be mapped", kEngineReturnPage);
    return 0;
  }
  // 0xCC is the one-byte INT3 instruction, so executing the return page would trap. Normally
  // nothing does: reaching its address ends the run.
  uint8_t fill[kGuestPageSize];
  memset(fill, 0xCC, sizeof fill);
  guest_memory_try_write(kEngineReturnPage, fill, sizeof fill);
  // The observers can be installed before the pool exists, because both return at once while
  // g_engine.pool is null.
  guest_memory_set_remap_observer(engine_invalidate_memory);
  guest_memory_set_code_write_observer(engine_code_written);
  GuestMemoryWindow w = guest_memory_window();
  X86pMem view{};
  view.host_base = w.host_base;
  view.guest_base = 0;
  view.size = w.size;
  view.page_access = w.page_access;
  view.page_access_shift = static_cast<uint8_t>(w.page_access_shift);
  view.guard_bytes = w.guard_bytes;
  g_engine.pool = x86_engine_jit_pool_create(&view, message, message_size);
  // On failure active stays 0, so later calls into the engine return 0 instead of running without
  // a pool.
  if (!g_engine.pool) return 0;
  g_engine.active = 1;
  tarsel_log_info("engine", "runtime JIT ready; guest arena %s, %s, return trampoline at 0x%08x",
                  w.page_access ? "a window with its own page permissions"
                  : w.host_base == nullptr ? "at the host's own addresses"
                                           : "relocated",
                  w.guard_bytes ? "accesses unchecked under a guard page at 4 GB" : "every access bounds-checked",
                  kEngineReturnPage);
  return 1;
}

void engine_invalidate_memory(uint32_t address, uint32_t length) {
  if (!g_engine.pool || length == 0) return;
  // Mapped, protected or released afresh: the pages' earlier code writes no longer count.
  uint64_t end = uint64_t(address) + length;
  // The end is rounded up, so a page touched by a single byte is reset as well. In 64 bits,
  // 0xFFFFF000 + 0x1000 gives 0x100000000 and not 0.
  for (uint64_t p = address / kGuestPageSize; p < (end + kGuestPageSize - 1) / kGuestPageSize && p < kGuestPageCount; p++)
    g_code_page_writes[p] = 0;
  char msg[256];
  // Going on after a failure would run code translated from the old mapping, so it is fatal.
  if (!x86_engine_jit_pool_invalidate(g_engine.pool, address, length, msg, sizeof msg)) {
    vd_log_error("engine: failed to invalidate guest mapping: %s\n", msg);
    abort();
  }
}

void engine_code_written(uint32_t address, uint32_t length) {
  // Runs in the fault handler too: only the range invalidation, which neither allocates nor
  // frees code (a block that is running keeps its code and leaves after its store).
  if (!g_engine.pool || !g_engine.pool->engine || length == 0) return;
  uint64_t end = uint64_t(address) + length;
  // Saturates at 0xFF; wrapping to 0 would make a much-written page look untouched to
  // code_pages_writable and code_pages_checked.
  for (uint64_t p = address / kGuestPageSize; p < (end + kGuestPageSize - 1) / kGuestPageSize && p < kGuestPageCount; p++)
    if (g_code_page_writes[p] != 0xFF) g_code_page_writes[p]++;
  // An end of 4 GB does not fit in 32 bits and would become 0, so it is clamped. The whole-cache
  // invalidation used for remaps is avoided here.
  x86p_jit_engine_invalidate(g_engine.pool->engine, address, end >= (uint64_t(1) << 32) ? 0xFFFFFFFFu : uint32_t(end));
}

void engine_detach_thread() {}
int engine_active() { return g_engine.active; }
const char* engine_name() { return "jit"; }
void engine_program_entry(uint32_t address) { g_engine.program_entry = address; }
void engine_note_callout() { g_engine.counters.callouts++; }
// Clears the counters and the deepest nesting, so the shutdown report covers only what ran from
// here on.
void engine_enter_service() {
  g_engine.in_service = 1;
  g_engine.counters = {};
  x86_guest_call_reset_deepest();
}
int engine_in_service() { return g_engine.in_service; }
EngineCounters engine_counters() { return g_engine.counters; }
X86EngineJitPool* x86_engine_pool() { return g_engine.pool; }

void engine_where() {
  // Part of every dump, including one made during start-up, so it says nothing until the engine is
  // active.
  if (!g_engine.active) return;
  X86GuestCallFrame* top = x86_guest_call_top();
  if (!top) {
    tarsel_log_info("engine", "no translated guest call is on the stack; the runtime was not executing");
  } else {
    tarsel_log_info("engine", "%lu translated guest call(s) on the stack, innermost last",
                    static_cast<unsigned long>(top->depth));
    for (X86GuestCallFrame* f = top; f; f = f->previous) {
      if (f->cpu)
        tarsel_log_info("engine", "frame 0x%08x (%s), at 0x%08x (%s), esp 0x%08x", f->target,
                        name_or_unnamed(f->target), f->cpu->eip, name_or_unnamed(f->cpu->eip), f->cpu->esp);
      else
        tarsel_log_info("engine", "frame 0x%08x (%s), CPU state unavailable", f->target, name_or_unnamed(f->target));
    }
  }
  uint32_t last = g_engine.pool && g_engine.pool->engine ? x86p_jit_engine_last_block_entry(g_engine.pool->engine) : 0;
  tarsel_log_info("engine", "the main thread's engine last entered block 0x%08x (%s)", last, name_or_unnamed(last));
}

void engine_report() {
  if (!g_engine.pool) {
    tarsel_log_warn("engine", "runtime JIT was not initialized");
    return;
  }
  const EngineCounters& c = g_engine.counters;
  tarsel_log_info("engine",
                  "runtime JIT: %lu call(s) entered, %lu handed back to the dispatcher, deepest nesting %lu, %lu "
                  "setjmp(s), %lu longjmp(s); zero calls means the runtime boundary was not reached",
                  static_cast<unsigned long>(c.calls), static_cast<unsigned long>(c.callouts),
                  static_cast<unsigned long>(x86_guest_call_deepest()), static_cast<unsigned long>(c.setjmps),
                  static_cast<unsigned long>(c.longjmps));
  x86_engine_report_totals(g_engine.pool);
}

// --- The JIT pool ---

X86EngineJitPool* x86_engine_jit_pool_create(const X86pMem* mem, char* message, size_t message_size) {
  // Zeroed memory matters: totals starts at 0 and engine stays null until every hook has been
  // accepted.
  auto* pool = static_cast<X86EngineJitPool*>(calloc(1, sizeof(X86EngineJitPool)));
  if (!pool) {
    snprintf(message, message_size, "out of memory creating the JIT pool");
    return nullptr;
  }
  // The engine is given the address of this copy, which lives as long as the pool; the caller's
  // view is a local of engine_init.
  pool->mem = *mem;
  int32_t code_mb = tarsel_cvar_number("jit.code_mb", 0);
  int32_t blocks = tarsel_cvar_number("jit.blocks", 0);
  // The setting is in MiB: 64 << 20 gives 0x4000000 bytes. Zero or a negative value selects the
  // default of 0x20000000 bytes, which is 512 MiB.
  uint64_t code_bytes = code_mb > 0 ? uint64_t(code_mb) << 20 : 0x20000000ull;
  uint64_t block_limit = blocks > 0 ? uint64_t(blocks) : 0x200000ull;
  X86pJitEngine* e = x86p_jit_engine_create(&pool->mem, code_bytes, block_limit, message, message_size);
  if (!e) {
    free(pool);
    return nullptr;
  }
  x86p_jit_engine_set_intercept(e, x86_engine_jit_intercept, nullptr);
  // With this hook a host body runs inside the engine's pass; with it switched off, host bodies
  // are left to the loop in run_guest.
  if (tarsel_cvar_flag("jit.inline_dispatch", 1)) x86p_jit_engine_set_dispatch(e, x86_engine_jit_dispatch, nullptr);
  x86p_jit_engine_set_boundary(e, x86_engine_jit_boundary, nullptr);
  const X86pJitCodeWatch watch{code_pages_writable, code_pages_cached, nullptr, code_pages_checked};
  x86p_jit_engine_set_code_watch(e, &watch);
  // The setup steps stand or fall together: if one fails, the engine is destroyed before the pool
  // whose memory view it was given.
  if (!x86p_jit_engine_set_run_stop(e, x86_engine_jit_run_stop, message, message_size) ||
      !x86_engine_jit_diag_configure(e, message, message_size) ||
      !x86_override_leaves_install(e, message, message_size)) {
    x86p_jit_engine_destroy(e);
    free(pool);
    return nullptr;
  }
  pool->engine = e;
  return pool;
}

// A pool has one engine, so current and primary return the same one, and the publish and detach
// calls have nothing to do.
X86pJitEngine* x86_engine_jit_pool_current(X86EngineJitPool* pool) { return pool ? pool->engine : nullptr; }
X86pJitEngine* x86_engine_jit_pool_primary(X86EngineJitPool* pool) { return pool ? pool->engine : nullptr; }
void x86_engine_jit_pool_publish_stats(X86EngineJitPool*) {}
void x86_engine_jit_pool_detach_current(X86EngineJitPool*) {}

int x86_engine_jit_pool_invalidate(X86EngineJitPool* pool, uint32_t address, uint32_t length, char* message,
                                   size_t message_size) {
  if (!pool || !pool->engine || length == 0) return 1;
  uint64_t end = uint64_t(address) + length;
  // A range that reaches 4 GB has an end that 32 bits cannot hold, as 0xFFFFF000 + 0x1000 shows,
  // so the whole cache is dropped instead.
  if (end >= (uint64_t(1) << 32)) return x86p_jit_engine_invalidate_all(pool->engine, message, message_size);
  x86p_jit_engine_invalidate(pool->engine, address, static_cast<uint32_t>(end));
  return 1;
}

// The sum of the pool's stored totals and the live engine's figures. out is cleared first, so a
// null pool gives zeros.
void x86_engine_jit_pool_stats(const X86EngineJitPool* pool, X86pJitEngineStats* out) {
  if (!out) return;
  memset(out, 0, sizeof *out);
  if (!pool) return;
  *out = pool->totals;
  if (pool->engine) {
    X86pJitEngineStats s;
    x86p_jit_engine_stats(pool->engine, &s);
    x86p_jit_engine_stats_add(out, &s);
  }
}

// --- Running guest code ---

int engine_call(uint32_t target, X86pCpu* cpu) { return engine_resume(target, cpu, cpu->esp); }

// entry_esp must point at the guest return address; engine_call passes the current ESP, so its
// caller has already pushed one. Returns 0 only while the engine is inactive; otherwise it returns
// 1 after the guest call has finished, or aborts.
int engine_resume(uint32_t target, X86pCpu* cpu, uint32_t entry_esp) {
  x86_override_leaf_forbid("called guest code");
  if (!g_engine.active) return 0;
  x86_engine_attach_x87_diagnostics(cpu);
  if (g_engine.in_service && g_fsbase == 0) {
    tarsel_log_error("engine",
                     "call at 0x%08x (%s) is on a thread with no TEB (g_fsbase is 0), so every FS-relative access "
                     "would read low memory instead",
                     target, name_or_unnamed(target));
    x86_diag_dump();
    abort();
  }
  g_engine.counters.calls++;
  // Read once, so that the push and the matching end stay paired even if the probe is armed or
  // disarmed during the call.
  bool timed = x86_hotep_armed() != 0;
  if (timed) x86_probe_span_push();
  cpu->fs_base = g_fsbase;
  cpu->gs_base = g_gsbase;
  uint32_t ret = 0;
  if (!guest_memory_try_read(entry_esp, &ret, 4)) {
    // Set before the refusal so that the report shows the target and not an EIP left over from
    // earlier.
    cpu->eip = target;
    refuse(target, cpu, "the guest stack holds no readable return address at the entry ESP");
  }
  cpu->eip = target;
  // The frame lives on this host stack and is linked into the frame stack, so it has to be popped
  // before the function returns.
  X86GuestCallFrame frame;
  x86_guest_call_push(&frame, cpu, target, ret, entry_esp);
  EngineRun run{cpu, target, entry_esp, ret, 0, &frame};
  // The first run does without a host setjmp; only a call that reaches _setjmp3 goes on in
  // run_setjmps, with EIP still at the thunk.
  if (run_guest(&run) == kStopSetjmp) run_setjmps(&run);
  // run_guest also stops at the engine's return page without looking at ESP, so the stack is
  // checked here. With entry ESP 0x2000, 0x2004 or more is a completed return; 0x1FFC is fatal.
  if (uint64_t(cpu->esp) >= uint64_t(entry_esp) + 4) {
    x86_guest_call_pop(&frame);
    if (timed) x86_probe_guest_body_end(target);
    return 1;
  }
  tarsel_log_error("engine",
                   "call at 0x%08x (%s) returned with the guest stack below its own return address: entry esp "
                   "0x%08x, return esp 0x%08x",
                   target, name_or_unnamed(target), entry_esp, cpu->esp);
  x86_diag_dump();
  abort();
}

// --- Engine hooks ---

int x86_engine_jit_intercept(X86pCpu* cpu, void*, void* frame) {
  // A nonzero answer ends the pass at this EIP and leaves the decision to run_guest. An override
  // at the call's own target is passed over, so the guest code there can run.
  uint32_t eip = cpu->eip;
  // A first-call trigger runs when guest code reaches its address, before the code there.
  if (vd::native::x86_trigger_on(eip)) vd::native::x86_triggers_run(eip);
  if (eip == kEngineReturnPage || x86_is_thunk_addr(eip)) return 1;
  auto* f = static_cast<X86GuestCallFrame*>(frame);
  if (call_returned(cpu, f)) return 1;
  if (x86_override_filter_test(eip) && (!f || eip != f->target)) return x86_native_body_at(eip);
  return 0;
}

// Returns 0 after running a host body, so the guest goes on within the pass, and 1 to leave the
// address to run_guest. The tests follow run_guest's order; _setjmp3 must go back there because
// its host frame has to outlive this hook.
int x86_engine_jit_dispatch(X86pCpu* cpu, void*, void* frame) {
  X86GuestCallFrame* f = checked_frame(cpu, frame);
  uint32_t eip = cpu->eip;
  if (call_returned(cpu, f) || eip == kEngineReturnPage) return 1;
  if (eip != f->target && setjmp3_at(eip)) return 1;
  if (!x86_engine_host_body_at(eip, f->target)) return 1;
  call_host_body(cpu);
  return 0;
}

// Judges the address alone, without a frame, so an override counts as a boundary even when it is
// the entry point of the current call.
int x86_engine_jit_boundary(uint32_t address, void*) {
  if (address == kEngineReturnPage || x86_is_thunk_addr(address)) return 1;
  if (x86_override_filter_test(address) && x86_override_owner(address) >= 0) return 1;
  if (x86_trigger_on(address)) return 1;
  return 0;
}

uint32_t x86_engine_jit_run_stop(void* frame) {
  auto* f = static_cast<X86GuestCallFrame*>(frame);
  return f ? f->return_address : 0;
}

// Thunks are tested first, so the low host range cannot hide them. For other addresses the filter
// is a quick first test: a miss settles the matter, a hit still needs x86_native_body_at to
// confirm it.
int x86_engine_host_body_at(uint32_t address, uint32_t target) {
  if (x86_is_thunk_addr(address)) return x86_native_body_at(address);
  if (address >= kHostLowStart && address < kHostLowEnd) return 0;
  if (address == target) return 0;
  if (!x86_override_filter_test(address)) return 0;
  return x86_native_body_at(address);
}

// Unlike x86_engine_host_body_at, this knows no call target, and it answers 1 for every thunk
// address, even a slot with no host function.
int x86_engine_intercepts_addr(uint32_t address) {
  if (address == kEngineReturnPage || x86_is_thunk_addr(address)) return 1;
  if (!x86_override_filter_test(address)) return 0;
  return x86_native_body_at(address);
}

void x86_engine_run_host_at(X86pCpu* cpu, void* frame) {
  checked_frame(cpu, frame);
  call_host_body(cpu);
}

}  // namespace vd::native

// --- Dispatch and the diagnostic dump ---

int x86_dispatch(X86pCpu* cpu, uint32_t target) {
  // A host body takes precedence over guest code at the same address. engine_call returns 0 only
  // while the engine is inactive, and that ends in the missing-body report.
  if (x86_native_call_at(target, cpu)) return 1;
  if (vd::native::engine_call(target, cpu)) return 1;
  vd::native::x86_report_missing_body(cpu, target);
  abort();
}

void x86_diag_dump() { x86_diag_dump_at(3); }

void x86_diag_dump_at(int level) {
  static bool dumping = false;
  if (dumping) return;  // a fatal report inside the dump must not loop
  dumping = true;
  // The level is passed on through a global, so the old value is saved and put back for whatever
  // logs next.
  const int was = g_x86_dump_level;
  g_x86_dump_level = level;
  // A stop's crash report begins with this dump and the message logged just before it.
  vd::diagnostics::StopLines::dump_begins();
  vd::native::winmm_report();
  vd::native::engine_where();
  x86_peek_report();
  x86_ring_dump();
  vd::diagnostics::StopLines::dump_ends();
  g_x86_dump_level = was;
  dumping = false;
}
