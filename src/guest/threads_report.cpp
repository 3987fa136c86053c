// Reports of the guest thread layer: the per-beat state lines, the end-of-run thread
// summary, and the guest engine's own thread manager read out of guest memory.
#include <strings.h>

#include <cmath>

#include "cpu/guest_memory.h"
#include "guest/guest_clock.h"
#include "guest/services.h"
#include "guest/modules.h"
#include "guest/threads.h"
#include "guest/threads_internal.h"
#include "tarsel/log.h"

using namespace vd::native;

namespace {

constexpr uint32_t kEngineManagerSlot = 0x1015F438;
// Like the manager slot, this is an address in the image as linked. It has to be moved by the load
// offset before it is read.
constexpr uint32_t kEngineTlsKeySlot = 0x1015F4D8;
// Highest count the element walk accepts: 64 entries are listed, 65 are refused. A count read from
// a wrong or stale pointer could otherwise produce an enormous listing.
constexpr uint32_t kEngineThreadCountLimit = 64;

// Addresses under 0x1000 fail before x86_peek32 is called. This catches a field read through a
// null pointer: a thread pointer of 0 gives 0x40 for the id field, which is refused here.
bool peek(uint32_t address, uint32_t* value) { return address >= 0x1000 && x86_peek32(address, value); }

void list_module_ranges() {
  vd_log_info("          the ranges checked were the guest heap and these modules:\n");
  for (X86Module* m = x86_modules(); m; m = m->next) {
    // The module holds a pointer to its base, so a missing pointer and a base of 0 both come out
    // as not mapped.
    uint32_t base = m->base ? *m->base : 0;
    vd_log_info("            %-20s base 0x%08x size 0x%08x%s\n", m->name ? m->name : "(unnamed)", base, m->image_size,
                base ? "" : "   <- never mapped, so nothing lands in it");
  }
}

}  // namespace

void guest_thread_state_report() {
  int printed = 0;
  double now = guest_clock_now_s();
  // Crossing times are stamped from the coarse clock by guest_thread_note_crossing, so their age
  // must be taken against that same clock. Mixing in the finer one would skew the difference.
  double coarse = guest_clock_coarse_now_s();
  // The loop covers all 17 records, the main thread's included. It binds by reference because the
  // running mark compares the record's address with g_self; a copy would never match.
  for (const GuestThread& t : g_thread) {
    if (!t.in_use || t.finished) continue;
    ++printed;
    vd_log_info("[HB]           %s%u start 0x%08x: %s for %.1fs%s\n", t.is_main ? "MAIN tid " : "tid ", t.tid, t.start,
                guest_thread_state_name(t.state), now - t.state_since, &t == g_self ? "  <- running" : "");
    // The name is null until the thread's first thunk call, and the address and time mean nothing
    // before then.
    if (t.last_crossing_name)
      vd_log_info("[HB]             last crossed into %s at guest 0x%08x, %.1fs ago\n", t.last_crossing_name,
                  t.last_crossing_address, coarse - t.last_crossing_time);
    else
      vd_log_info("[HB]             has never crossed the host boundary\n");
  }
  if (printed == 0)
    vd_log_error(
        "[HB]           no live guest thread at all, not even the main one -- which cannot happen while this line is "
        "being printed, so the table is wrong\n");
}

void guest_thread_report() {
  GuestThreadTotals x{};
  guest_thread_totals(&x);
  if (x.created == 0) {
    vd_log_info("  threads: no guest thread was ever created; everything ran on the main thread.\n");
  } else {
    int running = 0;
    // Stops at 16 and so leaves out the main thread's record in slot 16, in keeping with a summary
    // of created threads.
    for (int i = 0; i < kMaxThreads; ++i)
      if (g_thread[i].in_use && !g_thread[i].finished) ++running;
    vd_log_info(
        "  threads: %lu created, %lu exited, %lu reaped (handle closed, stacks freed), %d still running; %lu "
        "suspend(s), %lu resume(s)\n",
        (unsigned long)x.created, (unsigned long)x.exited, (unsigned long)x.reaped, running, (unsigned long)x.suspends,
        (unsigned long)x.resumes);
    if (x.resume_noops)
      vd_log_info(
          "         %lu resume(s) were of a thread that was NOT suspended -- Win32 no-ops those, and a loop doing them "
          "is waiting for something else.\n",
          (unsigned long)x.resume_noops);
    if (x.resume_unknown || x.suspend_unknown)
      vd_log_info(
          "         %lu resume(s) and %lu suspend(s) named NO live thread -- a handle whose thread had already been "
          "reaped. A loop doing that is waiting for something that cannot happen.\n",
          (unsigned long)x.resume_unknown, (unsigned long)x.suspend_unknown);
    for (int i = 0; i < kMaxThreads; ++i) {
      const GuestThread& t = g_thread[i];
      // A record no longer in use but with a tid still set belonged to a reaped thread and is
      // listed as such. A tid of 0 marks a slot with nothing to tell.
      if (!t.in_use && t.tid == 0) continue;
      vd_log_info("         tid %u  start 0x%08x  %lu suspend(s) %lu resume(s) %lu turn(s)%s%s\n", t.tid, t.start,
                  (unsigned long)t.suspends, (unsigned long)t.resumes, (unsigned long)t.turns,
                  !t.in_use ? "  REAPED" : (t.finished ? "  EXITED" : ""),
                  t.suspend_count != 0
                      ? "  SUSPENDED NOW -- if the run stalled, this is a thread waiting for a ResumeThread that never "
                        "came"
                      : "");
    }
  }
  vd_log_info(
      "         %lu condition/mutex hand-off(s), %lu of them preemptions (at a host crossing, or after %lu JIT step(s) "
      "without one)%s\n",
      (unsigned long)x.switches, (unsigned long)x.quanta, (unsigned long)x.quantum,
      x.quanta == 0 ? " -- NO preemption happened: either no second guest thread was ever runnable, or the quantum is "
                      "larger than this run"
                    : "");
  vd_log_info("         the guest mutex was contended %lu time(s)\n", (unsigned long)x.contended);
}

// Works down a chain in which each step needs the one before: module, image base, manager slot,
// manager, thread array, elements, and last the TLS key. Each failed check logs its own reason, so
// the last line printed shows how far the chain held.
void guest_engine_thread_report() {
  X86Module* core = nullptr;
  int count = 0;
  for (X86Module* m = x86_modules(); m; m = m->next) {
    ++count;
    // The first match is kept, but the loop runs on to count every module for the message below.
    if (!core && m->name && strcasecmp(m->name, "libQVCore.dll") == 0) core = m;
  }
  if (!core) {
    vd_log_info(
        "  engine threads: no module named libQVCore.dll among the %d linked, so the engine's thread manager could "
        "not be read AT ALL. The names present are:",
        count);
    for (X86Module* m = x86_modules(); m; m = m->next) vd_log_info(" %s", m->name ? m->name : "(unnamed)");
    vd_log_info("\n");
    return;
  }
  uint32_t base = core->base ? *core->base : 0;
  if (!base) {
    vd_log_info(
        "  engine threads: libQVCore.dll is registered but has no image base, so the host never mapped it. NOTHING "
        "was read.\n");
    return;
  }
  // Moves the linked address by the distance the image was loaded from its preferred base. Linked
  // for 0x10000000 and mapped at 0x20000000, the slot becomes 0x2015F438. Unsigned wrap-around
  // makes this work for a lower load address too.
  uint32_t slot = base - core->linked_base + kEngineManagerSlot;
  uint32_t manager = 0;
  if (!peek(slot, &manager)) {
    vd_log_info(
        "  engine threads: the singleton slot computes to 0x%08x, which is not readable guest memory (libQVCore.dll "
        "at 0x%08x, linked for 0x%08x). NOTHING was read.\n",
        slot, base, core->linked_base);
    return;
  }
  if (manager == 0) {
    vd_log_info(
        "  engine threads: the qvThreadManager singleton is NULL (slot 0x%08x). Either it was never registered, or "
        "userUnregister already cleared it -- it writes 0 there on its way out.\n",
        slot);
    return;
  }
  uint32_t array = 0;
  // The array pointer sits 8 bytes into the manager. This is also the first read through the
  // manager pointer, so a failure here means that pointer is bad.
  if (!peek(manager + 8, &array)) {
    vd_log_info(
        "  engine threads: the singleton at slot 0x%08x holds 0x%08x, which is in NEITHER the guest heap NOR any "
        "mapped module. Not followed. Either the manager is not what this diagnostic thinks it is, or the run caught "
        "it mid-teardown.\n",
        slot, manager);
    list_module_ranges();
    return;
  }
  if (array == 0) {
    vd_log_info(
        "  engine threads: the manager at 0x%08x holds a NULL thread array, so getCallingThread cannot match "
        "ANYTHING.\n",
        manager);
    return;
  }
  uint32_t n = 0, elements = 0;
  // The array object keeps its count at offset 8 and the pointer to its elements at offset 16.
  if (!peek(array + 8, &n) || !peek(array + 16, &elements)) {
    vd_log_info(
        "  engine threads: manager 0x%08x names a thread array at 0x%08x, which is not readable guest memory. Not "
        "followed.\n",
        manager, array);
    return;
  }
  vd_log_info("  engine threads: qvThreadManager 0x%08x, array 0x%08x, %u thread(s) registered%s\n", manager, array, n,
              n == 0 ? " -- EMPTY, which is one of issue #61's two candidates" : ":");
  if (n > kEngineThreadCountLimit) {
    vd_log_info("          count %u is not credible; refusing to walk it.\n", n);
    return;
  }
  uint32_t probe = 0;
  // Tests just the first element, to tell an unreadable array from unreadable threads. An empty
  // array skips the test, since its element pointer may be anything, and goes on to the TLS part.
  if (n > 0 && !peek(elements, &probe)) {
    vd_log_info(
        "          the element array at 0x%08x is not readable; the count above stands but the entries cannot be "
        "listed.\n",
        elements);
    return;
  }
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t thread = 0, id = 0, refs = 0;
    // An unreadable array entry ends the walk, while an unreadable thread object below gets a line
    // and the walk continues.
    if (!peek(elements + 4 * i, &thread)) break;
    if (peek(thread + 0x40, &id) && peek(thread + 4, &refs))
      vd_log_info("          [%u] thread 0x%08x  id 0x%08x  refcount %u\n", i, thread, id, refs);
    else
      vd_log_info("          [%u] thread 0x%08x -- not readable, not followed\n", i, thread);
  }
  uint32_t key_slot = base - core->linked_base + kEngineTlsKeySlot;
  uint32_t key_ptr = 0, index = 0;
  // Two reads are needed: the slot holds a pointer, and the word it points to is the TLS index. An
  // index of 0 is taken as a key not yet allocated.
  if (!peek(key_slot, &key_ptr) || key_ptr == 0 || !peek(key_ptr, &index) || index == 0) {
    vd_log_info(
        "          pthread TLS key: not allocated yet (slot 0x%08x), so no coroutine has a pthread handle to "
        "compare.\n",
        key_slot);
    return;
  }
  vd_log_info(
      "          pthread handles by guest-thread slot (TLS index %u, the value getCallingThread compares):\n", index);
  int shown = 0;
  for (int row = 0; row < k32_tls_slot_count(); ++row) {
    uint32_t value = k32_tls_peek(row, index);
    // Zero means the row stores no handle under this index.
    if (value == 0) continue;
    ++shown;
    vd_log_info("            slot %-2d handle 0x%08x\n", row, value);
  }
  if (shown == 0)
    vd_log_info(
        "            NONE of the %d slots holds a handle -- every coroutine would allocate a fresh one on its next "
        "pthread_self(), and none of them can match a thread registered earlier.\n",
        k32_tls_slot_count());
}
