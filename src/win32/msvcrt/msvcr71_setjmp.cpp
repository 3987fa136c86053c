// Guest setjmp and longjmp: the slot table, the run loop's capture and resume, and the
// refusals for a longjmp this host cannot resume.
#include "win32/msvcrt/msvcr71_setjmp.h"

#include <cstdlib>
#include <cstring>

#include "cpu/cpu.h"
#include "guest/boundary.h"
#include "guest/diag_dump.h"
#include "guest/guest_heap.h"
#include "guest/dll_boundary.h"
#include "guest/modules.h"
#include "win32/msvcrt/msvcr71.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"

namespace {

// Carries guest setjmp and longjmp over to host ones through a growable table of slots, looked up
// by the address of the guest's buffer. x86_setjmp_buf fills a slot and hands out its host
// jmp_buf, and x86_setjmp_done finishes the call on the first pass and again after a jump. longjmp
// leaves the slot's index in g_pending before it leaves the host frame, and x86_setjmp_done uses
// that index to restore the registers. Slots filled by the import stub have no host frame, so a
// longjmp to them ends in the refusal.
constexpr int kDumpSlots = 32;
// Half-open address range that a thunk must lie in, used to turn away ordinary call targets before
// any lookup.
constexpr uint32_t kThunkFirst = 0xC0000, kThunkEnd = 0xC8000;

// One recorded guest buffer. The table is moved with realloc and cleared with memset, so the
// members must stay plain data, and all-zero bytes must keep meaning a free slot.
struct SetjmpSlot {
  uint32_t buffer;
  X86pCpu cpu;
  // Filled by the run loop's own setjmp, and only meaningful while resumable is 1.
  jmp_buf host;
  uint32_t return_address;
  uint32_t live;
  uint32_t resumable;
};

SetjmpSlot* g_slots = nullptr;
int g_cap = 0;
unsigned long g_recorded = 0, g_reclaimed = 0, g_resumed = 0;
// Index of the slot a longjmp is travelling to, or -1. It must outlive the host jump, so it is
// kept here and not in a local.
int g_pending = -1;
bool g_grow_reported = false;

const char* name_or(uint32_t address, const char* fallback) {
  const char* n = x86_native_name_at(address);
  return n ? n : fallback;
}

// Lists up to kDumpSlots slots. The stack grows downwards, so a stack buffer below the current ESP
// lies in memory already popped, which is what the label shows.
void jmp_dump(const char* reason, uint32_t esp, uint32_t buffer) {
  vd_log_error("crt: %s. %d setjmp slot(s), all live; the guest ESP is now 0x%08x and the buffer being recorded is at "
               "0x%08x:\n",
               reason, g_cap, esp, buffer);
  for (int i = 0; i < g_cap && i < kDumpSlots; ++i) {
    const SetjmpSlot& s = g_slots[i];
    vd_log_error("    [%2d] env 0x%08x  %-14s esp was 0x%08x  taken from 0x%08x %s%s\n", i, s.buffer,
                 s.buffer < esp ? "(popped stack)" : "(live or heap)", s.cpu.esp, s.return_address,
                 name_or(s.return_address, "(unnamed)"), s.resumable ? "" : "  [not resumable]");
  }
  if (g_cap > kDumpSlots) vd_log_error("    ... and %d more.\n", g_cap - kDumpSlots);
}

// A slot may be dropped when its buffer lay in a heap block that is no longer live. A buffer
// outside the heap, such as one on the stack, is kept, because its address alone does not tell
// whether a longjmp may still come.
bool reclaimable(const SetjmpSlot& s) {
  if (s.buffer == 0) return true;
  uint32_t base = 0, size = 0;
  return guest_heap_contains(s.buffer, &base, &size) && !guest_heap_addr_is_live(s.buffer);
}

int find_live(uint32_t buffer) {
  for (int i = 0; i < g_cap; ++i)
    if (g_slots[i].live && g_slots[i].buffer == buffer) return i;
  return -1;
}

int find_free() {
  for (int i = 0; i < g_cap; ++i)
    if (!g_slots[i].live) return i;
  return -1;
}

// Enlarges the table to `to` slots, which must exceed g_cap. When realloc fails the old table and
// capacity stand. Only the added part is zeroed, which marks those slots free.
bool grow_table(int to) {
  void* grown = realloc(g_slots, sizeof(SetjmpSlot) * static_cast<size_t>(to));
  if (!grown) return false;
  g_slots = static_cast<SetjmpSlot*>(grown);
  memset(g_slots + g_cap, 0, sizeof(SetjmpSlot) * static_cast<size_t>(to - g_cap));
  g_cap = to;
  return true;
}

// Tries the cheapest source first: the live slot of the same buffer, which is overwritten, then a
// free slot, then a reclaim scan, then growth. Reusing the same buffer's slot keeps at most one
// live slot for each address, which find_live depends on.
int jmp_slot_for(uint32_t buffer, uint32_t esp) {
  if (g_cap == 0 && !grow_table(kSetjmpInitialSlots)) {
    vd_log_error("crt: out of memory\n");
    win_stop();
  }
  ++g_recorded;
  for (;;) {
    int i = find_live(buffer);
    if (i >= 0) return i;
    i = find_free();
    if (i >= 0) return i;
    // A scan that frees something guarantees that the next round finds a free slot, so the loop
    // ends.
    if (x86_setjmp_reclaim() == 0) break;
  }
  // Doubling from 16 reaches 4096 exactly after eight steps, so this test is met before the table
  // could pass its maximum.
  if (g_cap >= kSetjmpMaxSlots) {
    jmp_dump("the setjmp table is at its maximum and nothing in it could be reclaimed", esp, buffer);
    win_stop();
  }
  if (!g_grow_reported) {
    g_grow_reported = true;
    jmp_dump("every setjmp slot is still live, so the table is GROWING (reported once)", esp, buffer);
  }
  // The old capacity is the index of the first added slot: growing from 16 to 32 returns 16.
  int first_new = g_cap;
  if (!grow_table(g_cap * 2)) {
    vd_log_error("crt: out of memory\n");
    win_stop();
  }
  return first_new;
}

SetjmpSlot& record(X86pCpu* cpu, bool resumable) {
  uint32_t buffer = win_arg(cpu, 1);
  int i = jmp_slot_for(buffer, cpu->esp);
  SetjmpSlot& s = g_slots[i];
  s.buffer = buffer;
  // Saved while ESP still points at the return word, so a resume has to pop that word itself.
  s.cpu = *cpu;
  s.return_address = win_return_address(cpu);
  s.live = 1;
  s.resumable = resumable ? 1 : 0;
  win_store32(buffer, kSetjmpStamp, "_setjmp3(buffer)");
  return s;
}

void caller_line(const char* who, uint32_t address) {
  const char* n = x86_native_name_at(address);
  vd_log_error("    %s was called from 0x%08x%s%s\n", who, address, n ? " -- " : " (in no guest body this host can name)",
               n ? n : "");
}

}  // namespace

int x86_setjmp3_thunk(uint32_t address) {
  // Looked up once both are known (a thunk is only given when the import is bound).
  static uint32_t thunks[2] = {0, 0};
  // Besides being cheap, this check keeps address 0 from matching a thunk that is still unbound
  // and held as 0.
  if (address < kThunkFirst || address >= kThunkEnd) return 0;
  if (thunks[0] == 0) thunks[0] = x86_native_thunk("MSVCR71.DLL", "_setjmp3");
  if (thunks[1] == 0) thunks[1] = x86_native_thunk("MSVCRT.DLL", "_setjmp3");
  return (address == thunks[0] || address == thunks[1]) ? 1 : 0;
}

// The pointer leads into the table, and growth can move the table. The caller must use it at once,
// before another setjmp is recorded.
jmp_buf* x86_setjmp_buf(X86pCpu* cpu) { return &record(cpu, true).host; }

// With rc 0 this performs the guest's return from _setjmp3: EIP from the stack, EAX 0, and the
// return word popped. Any other rc means a longjmp arrived, and the whole register record is
// replaced.
void x86_setjmp_done(X86pCpu* cpu, int rc) {
  if (rc == 0) {
    cpu->eip = win_return_address(cpu);
    cpu->eax = 0;
    cpu->esp += 4;
    return;
  }
  if (g_pending < 0 || g_pending >= g_cap) {
    vd_log_error("crt: a setjmp resumed with rc=%d but no longjmp recorded which buffer it came through. The guest "
                 "register file cannot be restored.\n",
                 rc);
    win_stop();
  }
  const SetjmpSlot& s = g_slots[g_pending];
  *cpu = s.cpu;
  // Taken from the slot, not from the guest stack, whose return word may have been overwritten
  // since the setjmp.
  cpu->eip = s.return_address;
  cpu->eax = static_cast<uint32_t>(rc);
  cpu->esp += 4;
  // Cleared so that a later resume without a longjmp is caught above. The slot stays live, so the
  // guest can jump to the same buffer again.
  g_pending = -1;
  if (g_resumed++ == 0)
    vd_log_info("crt: longjmp RESUMED into a guest-call frame (rc=%d, guest esp restored to 0x%08x). Reported once; "
                "the total is printed at exit.\n",
                rc, cpu->esp);
}

void imp_MSVCR71__setjmp3(X86pCpu* cpu) {
  record(cpu, false);
  win_ret_cdecl(cpu, 0);
}

void imp_MSVCR71_longjmp(X86pCpu* cpu) {
  uint32_t buffer = win_arg(cpu, 1), value = win_arg(cpu, 2);
  uint32_t caller = win_return_address(cpu);
  int i = find_live(buffer);
  if (i >= 0 && g_slots[i].resumable) {
    // Must be set before the host longjmp, which does not come back here.
    g_pending = i;
    // C requires setjmp to return 1 when longjmp is given 0. It also keeps rc 0 reserved for the
    // first pass.
    longjmp(g_slots[i].host, value ? static_cast<int>(value) : 1);
  }
  vd_log_error("\n*** longjmp(0x%08x, %u) -- the guest is unwinding to a setjmp this host cannot resume.\n    That "
               "buffer %s\n",
               buffer, value,
               i < 0 ? "was NEVER recorded, so the guest may be unwinding to a frame that never ran."
                     : "was recorded by the IMPORT STUB, not by the title call loop, so no host frame was captured "
                       "with it.\n    That means the call reached _setjmp3 indirectly, or the call did not cross the "
                       "inline setjmp boundary\n    that owns the live host frame.");
  caller_line("longjmp", caller);
  if (i >= 0) caller_line("the setjmp it unwinds to", g_slots[i].return_address);
  x86_diag_dump();
  crt_unimpl("longjmp", "no resumable host frame was captured for that jmp_buf; see the comment in crt");
}

int x86_setjmp_live() {
  int n = 0;
  for (int i = 0; i < g_cap; ++i) n += g_slots[i].live ? 1 : 0;
  return n;
}

int x86_setjmp_reclaim() {
  int freed = 0;
  for (int i = 0; i < g_cap; ++i) {
    if (g_slots[i].live && reclaimable(g_slots[i])) {
      // Clearing the whole slot resets live as well, which is what find_free looks for.
      memset(&g_slots[i], 0, sizeof g_slots[i]);
      ++freed;
    }
  }
  g_reclaimed += static_cast<unsigned long>(freed);
  return freed;
}

void x86_setjmp_report() {
  if (g_resumed) vd_log_info("crt: %lu longjmp(s) resumed into a guest-call frame.\n", g_resumed);
  if (g_recorded)
    vd_log_info("crt: %lu setjmp buffer(s) recorded, %lu slot(s) reclaimed, %d slot(s) in the table.\n", g_recorded,
                g_reclaimed, g_cap);
}

int vd::native::crt_setjmp_capacity() { return g_cap; }

void vd::native::crt_setjmp_reset_for_tests() {
  free(g_slots);
  g_slots = nullptr;
  g_cap = 0;
  g_recorded = g_reclaimed = g_resumed = 0;
  g_pending = -1;
  g_grow_reported = false;
}

namespace vd::native {
const CrtImport kMsvcrtSetjmpImports[] = {
    {"_setjmp3", imp_MSVCR71__setjmp3, nullptr},
    {"longjmp", imp_MSVCR71_longjmp, nullptr},
};
const size_t kMsvcrtSetjmpImportCount = sizeof kMsvcrtSetjmpImports / sizeof kMsvcrtSetjmpImports[0];
}  // namespace vd::native
