// KERNEL32 virtual memory, heaps and pointer probes.
#include "win32/kernel32/kernel32_memory.h"

#include <cerrno>
#include <cstring>

#include "config/overrides.h"
#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/engine_glue.h"
#include "guest/guest_heap.h"
#include "guest/guest_stacks.h"
#include "guest/modules.h"
#include "guest/win_entry.h"
#include "tarsel/cvar.h"
#include "tarsel/log.h"
#include "win32/kernel32/kernel32_files.h"
#include "win32/kernel32/kernel32_process.h"

namespace vd::native {
namespace {

// Answers the guest's virtual memory, heap and pointer-probe calls from one guest address space.
// Handlers read their parameters with win_arg, counted from 1, and answer through win_ret, whose
// last argument is the Win32 parameter count, as stdcall has the callee remove them. VirtualAlloc
// maps pages and records them in g_reserved, decommitting adds to g_decommit, and VirtualQuery
// reads both tables, so a block must be recorded before a later commit or release can recognise
// it. Fixed-address allocations also feed g_reserved_bytes, from which GlobalMemoryStatus derives
// the free memory it reports. Heap calls share one guest allocator, and heap handles are plain
// numbers.
constexpr uint32_t kMemCommit = 0x1000;
constexpr uint32_t kMemDecommit = 0x4000;
constexpr uint32_t kMemRelease = 0x8000;
constexpr uint32_t kHeapZeroMemory = 0x8;
constexpr uint32_t kHeapReallocInPlaceOnly = 0x10;
// 64 attempts of 1 MiB add up to 64 MiB, the size of the window 0x22000000-0x26000000. Changing
// the step or the number of attempts alone changes how much of the window one search can reach.
constexpr int kPlacementAttempts = 64;
constexpr uint32_t kPlacementStep = 0x100000;

// A span of guest pages, used for reservations and for decommitted pieces; the latter set counted
// to 0. Code that adds base and size widens to 64 bits first, because an end of 0x100000000 would
// wrap to 0.
struct Range {
  uint32_t base;
  uint32_t size;
  int counted;  // its size is part of g_reserved_bytes
};

// Unordered: the first g_nreserved entries are live, and a removal moves the last one into the
// gap, so an index must not be kept across a removal.
Range g_reserved[kReservationMax];
int g_nreserved = 0;
uint64_t g_reserved_bytes = 0;
Range g_decommit[kDecommitMax];
int g_ndecommit = 0;
uint32_t g_decommit_lost = 0;
// Where the next address-less search starts. It moves past each success, so space freed lower down
// is considered again once the search wraps.
uint32_t g_cursor = kReserveWindowLow;
uint64_t g_phys_bytes = 0;  // 0: not read yet
// -1 means the setting has not been read yet; 0 and 1 are the cached answer.
int g_verbose = -1;
uint32_t g_heaps = 0;
bool g_heap_destroy_said = false;
bool g_bad_write_said = false;

uint64_t physical_bytes() {
  if (g_phys_bytes == 0) {
    int64_t mb = tarsel_cvar_number("phys_mb", 512);
    // Zero and negative settings also end up as 64, so the cached value cannot be 0, which would
    // mean "not read yet". The shift turns MiB into bytes: 512 becomes 536870912.
    if (mb < 65) mb = 64;
    g_phys_bytes = static_cast<uint64_t>(mb) << 20;
  }
  return g_phys_bytes;
}

bool verbose() {
  if (g_verbose < 0) {
    const char* v = vd::config::config_override_get(vd::config::ConfigOverride::VD_VERBOSE);
    g_verbose = v && v[0] == '1';
  }
  return g_verbose;
}

// Adding one byte less than a page and clearing the low bits rounds up, which needs a power-of-two
// page size. With 4096-byte pages 1 becomes 4096 and 4096 stays. 0 stays 0, so callers test for an
// empty length themselves.
uint64_t round_page(uint64_t n) { return (n + kGuestPageSize - 1) & ~uint64_t(kGuestPageSize - 1); }

// Gives the index of a single reservation that holds the whole span, or -1. A span that runs
// across two neighbouring reservations does not match.
int find_reservation_covering(uint32_t base, uint64_t length) {
  for (int i = 0; i < g_nreserved; ++i)
    if (base >= g_reserved[i].base && uint64_t(base) + length <= uint64_t(g_reserved[i].base) + g_reserved[i].size)
      return i;
  return -1;
}

// With a full table nothing is added and the caller is not told, so a caller that wants to report
// it has to test g_nreserved first.
void record_reservation(uint32_t base, uint32_t size, int counted) {
  if (g_nreserved < kReservationMax) g_reserved[g_nreserved++] = {base, size, counted};
}

// Overwrites slot i with the last entry, so whatever is still needed from slot i has to be read
// before this call.
void remove_reservation(int i) { g_reserved[i] = g_reserved[--g_nreserved]; }

// Guest ranges the host keeps for itself, whether or not they are mapped at the moment: no
// guest allocation may be placed over them, whatever address it asks for.
struct HostRange {
  uint64_t low, high;  // [low, high)
  const char* what;
};
constexpr HostRange kHostRanges[] = {
    {0, kLowestGuestAllocation, "the first 64 KiB, kept unmapped so that null pointers fault"},
    {kEngineSelftestPage, kSysModHandleBase + uint64_t(kSysModMax) * kGuestPageSize,
     "the host's low pages (the engine's scratch and return pages, the unbound-import page, the main TEB, the "
     "native data page, the import thunks and the module handles)"},
    {kReserveWindowHigh, uint64_t(kGuestHeapBase) + kGuestHeapSize,
     "the main stack's top, the battery scratch page and the guest heap"},
    {kViewArenaLow, kViewArenaHigh, "the file views"},
    {kThreadStackArenaLow, kThreadStackArenaHigh, "the guest threads' stacks"},
};

const HostRange* host_range_in(uint64_t base, uint64_t length) {
  // Half-open spans overlap when each starts before the other ends, so touching is allowed: a page
  // at 0x25FFF000 ends at 0x26000000 and does not hit the range that starts there.
  for (const HostRange& r : kHostRanges)
    if (base < r.high && base + length > r.low) return &r;
  return nullptr;
}

// Stops on an unknown handle instead of returning an error. With two created heaps the accepted
// handles are 0x20001, 0x30001 and 0x30002.
void check_heap(uint32_t heap, const char* entry) {
  if (heap == kProcessHeap || (heap >= kFirstCreatedHeap && heap < kFirstCreatedHeap + g_heaps)) return;
  vd_log_error("kernel32: heap handle 0x%08x names no heap -- it is neither the process heap nor one of the %d "
               "created by HeapCreate.\n",
               heap, static_cast<int>(g_heaps));
  (void)entry;
  win_stop();
}

// An address-less allocation: the first free 64 KiB-aligned span of the window, mapped with
// the protection; 0 after 64 failed attempts.
uint32_t place_in_window(uint64_t size, int protection) {
  for (int attempt = 0; attempt < kPlacementAttempts; ++attempt) {
    // Rounds the cursor up to 64 KiB: 0x22012345 becomes 0x22020000.
    uint64_t at = (uint64_t(g_cursor) + kAllocationGranularity - 1) & ~uint64_t(kAllocationGranularity - 1);
    // A block that would cross the top restarts at the bottom. One larger than the window still
    // fails the next test there, so nothing gets mapped beyond the window.
    if (at + size > kReserveWindowHigh) at = kReserveWindowLow;
    if (at + size <= kReserveWindowHigh &&
        guest_memory_map_fixed(static_cast<uint32_t>(at), size, protection) == 0) {
      g_cursor = static_cast<uint32_t>(at + size);
      return static_cast<uint32_t>(at);
    }
    // A refused spot moves the search 1 MiB on and wraps at the top, so a search begun in
    // mid-window also tries addresses below its start.
    uint64_t next = at + kPlacementStep;
    g_cursor = next >= kReserveWindowHigh ? kReserveWindowLow : static_cast<uint32_t>(next);
  }
  return 0;
}

}  // namespace

uint64_t k32_reserved_bytes() { return g_reserved_bytes; }

void k32_memory_reset_for_tests(int phys_mb) {
  // The pages go first because the table is the record of what to release; clearing the count
  // earlier would leave them mapped for the next test.
  for (int i = 0; i < g_nreserved; ++i) guest_memory_release(g_reserved[i].base, g_reserved[i].size);
  g_nreserved = 0;
  g_reserved_bytes = 0;
  g_ndecommit = 0;
  g_decommit_lost = 0;
  g_cursor = kReserveWindowLow;
  // A nonzero value here keeps physical_bytes from reading the runtime variable, just as g_verbose
  // 0 below keeps the override from being read.
  g_phys_bytes = static_cast<uint64_t>(phys_mb < 65 ? 64 : phys_mb) << 20;
  g_verbose = 0;
  g_heaps = 0;
  g_heap_destroy_said = g_bad_write_said = false;
}

}  // namespace vd::native

using namespace vd::native;

// A nonzero address either maps new pages exactly there or commits pages of an existing
// reservation; address 0 lets place_in_window choose. On the first path the type is merely logged,
// so new pages are read-write at once. The fourth parameter, the protection, is not read.
void imp_KERNEL32_VirtualAlloc(X86pCpu* cpu) {
  uint32_t address = win_arg(cpu, 1);
  uint32_t size = win_arg(cpu, 2);
  uint32_t type = win_arg(cpu, 3);
  if (verbose())
    vd_log_info("[mem] VirtualAlloc(0x%08x, %u = %.1f MB, type 0x%x)\n", address, size, size / 1048576.0, type);

  if (address != 0) {
    uint32_t base = address & ~(kGuestPageSize - 1);
    // The offset inside the first page is added before rounding so that the last requested byte is
    // covered. With 4096-byte pages, address 0x501234 and size 0x1000 give base 0x501000 and
    // length 0x2000.
    uint64_t length = round_page(uint64_t(size) + (address & (kGuestPageSize - 1)));
    // The end may equal 0x100000000 but not pass it. The length is 0 when the size is 0 and the
    // address lies on a page boundary.
    if (uint64_t(base) + length > 0x100000000ull || length == 0) {
      g_last_error = kErrorInvalidParameter;
      return win_ret(cpu, 0, 4);
    }
    GuestStackOwner stack{};
    if (const HostRange* r = host_range_in(base, length)) {
      vd_log_warn("kernel32: VirtualAlloc(0x%08x, %u) reaches into 0x%08llx-0x%08llx, %s; refused with "
                  "ERROR_INVALID_ADDRESS\n",
                  address, size, static_cast<unsigned long long>(r->low), static_cast<unsigned long long>(r->high - 1),
                  r->what);
      g_last_error = kErrorInvalidAddress;
      return win_ret(cpu, 0, 4);
    }
    // The fixed table cannot describe thread stacks that come and go, so they are looked up
    // separately; the lookup also fills in the owner for the log line.
    if (guest_stack_overlaps(base, length, &stack)) {
      vd_log_warn("kernel32: VirtualAlloc(0x%08x, %u) reaches into the stack of guest thread tid %u (0x%08x-0x%08x "
                  "and its guard page below); refused with ERROR_INVALID_ADDRESS\n",
                  address, size, stack.tid, stack.low, stack.high - 1);
      g_last_error = kErrorInvalidAddress;
      return win_ret(cpu, 0, 4);
    }
    int rc = guest_memory_map_fixed(base, length, kGuestProtRead | kGuestProtWrite);
    // Saved at once, since later calls may overwrite errno before it is examined.
    int err = errno;
    if (rc == 0) {
      // The budget is tested after mapping succeeded because only then is the range known to be
      // new: committing recorded pages again fails with EEXIST and must not be charged twice. With
      // 512 MiB in total and 500 counted, 12 more fit and 13 are unmapped again.
      if (g_reserved_bytes + length > physical_bytes()) {
        if (verbose())
          vd_log_info("[mem] refusing: %.0f MB reserved already, and GlobalMemoryStatus reports %.0f MB of physical "
                      "memory\n",
                      g_reserved_bytes / 1048576.0, physical_bytes() / 1048576.0);
        guest_memory_release(base, length);
        g_last_error = kErrorNotEnoughMemory;
        return win_ret(cpu, 0, 4);
      }
      record_reservation(base, static_cast<uint32_t>(length), 1);
      g_reserved_bytes += length;
      return win_ret(cpu, address, 4);
    }
    // Already mapped and wholly inside a recorded reservation means the guest is committing
    // reserved pages or repeating a commit. Access is restored, while the reservation and the byte
    // count stay as they are.
    if (err == EEXIST && find_reservation_covering(base, length) >= 0) {
      if (guest_memory_protect(base, length, kGuestProtRead | kGuestProtWrite) != 0)
        vd_log_error("kernel32: VirtualAlloc could not restore access to 0x%08x+%u: %s\n", base,
                     static_cast<uint32_t>(length), strerror(errno));
      // These pages are accessible again, so their decommit entries go; otherwise VirtualQuery
      // would keep calling them reserved. After a removal i stays put, because the last entry has
      // moved into that slot.
      for (int i = 0; i < g_ndecommit;) {
        const Range& d = g_decommit[i];
        if (d.base >= base && uint64_t(d.base) + d.size <= uint64_t(base) + length) g_decommit[i] = g_decommit[--g_ndecommit];
        else ++i;
      }
      return win_ret(cpu, address, 4);
    }
    if (err == EEXIST) {
      vd_log_error("kernel32: VirtualAlloc(0x%08x, %u) collides with memory the guest never reserved -- that is the "
                   "runtime's, and granting it would hand the game our own heap or a mapped module\n",
                   base, size);
    } else {
      vd_log_error("kernel32: VirtualAlloc could not place %u bytes at 0x%08x: %s\n", size, base, strerror(err));
    }
    g_last_error = kErrorNotEnoughMemory;
    return win_ret(cpu, 0, 4);
  }

  uint64_t length = round_page(size);
  if (length == 0) {
    g_last_error = kErrorInvalidParameter;
    return win_ret(cpu, 0, 4);
  }
  // Protection 0 leaves the pages without access. A later VirtualAlloc at an address inside the
  // block finds the reservation and makes them read-write.
  bool commit = (type & kMemCommit) != 0;
  uint32_t base = place_in_window(length, commit ? (kGuestProtRead | kGuestProtWrite) : 0);
  if (!base) {
    vd_log_error("kernel32: VirtualAlloc could not RESERVE %u bytes anywhere in 0x%08x-0x%08x after 64 attempts. That "
                 "window is the only 32-bit space not already holding a module or the runtime arena.\n",
                 size, kReserveWindowLow, kReserveWindowHigh);
    g_last_error = kErrorNotEnoughMemory;
    return win_ret(cpu, 0, 4);
  }
  if (g_nreserved == kReservationMax)
    vd_log_error("kernel32: the reservation table is full (%d); 0x%08x+%u is mapped but NOT tracked, so committing it "
                 "later will be refused.\n",
                 kReservationMax, base, static_cast<uint32_t>(length));
  // Recorded as not counted: window blocks leave g_reserved_bytes alone, and the flag keeps
  // VirtualFree from subtracting them.
  record_reservation(base, static_cast<uint32_t>(length), 0);
  if (verbose())
    vd_log_info(commit ? "[mem] committed 0x%08x+%u (read-write, zero-filled)\n"
                       : "[mem] reserved 0x%08x+%u (PROT_NONE; it faults until committed)\n",
                base, static_cast<uint32_t>(length));
  win_ret(cpu, base, 4);
}

void imp_KERNEL32_VirtualFree(X86pCpu* cpu) {
  uint32_t address = win_arg(cpu, 1);
  uint32_t size = win_arg(cpu, 2);
  uint32_t type = win_arg(cpu, 3);
  if (verbose()) vd_log_info("[mem] VirtualFree(0x%08x, %u, type 0x%x)\n", address, size, type);
  if (address == 0) {
    g_last_error = kErrorInvalidAddress;
    return win_ret(cpu, 0, 3);
  }
  if (type & kMemRelease) {
    if (size != 0) {
      vd_log_error("kernel32: VirtualFree(MEM_RELEASE) with size %u; Win32 requires 0 and releases the whole "
                   "reservation\n",
                   size);
      g_last_error = kErrorInvalidParameter;
      return win_ret(cpu, 0, 3);
    }
    for (int i = 0; i < g_nreserved; ++i) {
      // The address must be the recorded base itself; one in the middle of a reservation ends in
      // the error below.
      if (g_reserved[i].base != address) continue;
      guest_memory_release(g_reserved[i].base, g_reserved[i].size);
      // Subtracts at most the current total, so the unsigned counter cannot wrap.
      if (g_reserved[i].counted) g_reserved_bytes -= g_reserved[i].size < g_reserved_bytes ? g_reserved[i].size : g_reserved_bytes;
      // Decommit entries inside a released reservation go with it.
      uint64_t end = uint64_t(g_reserved[i].base) + g_reserved[i].size;
      for (int k = 0; k < g_ndecommit;) {
        if (g_decommit[k].base >= g_reserved[i].base && g_decommit[k].base < end) g_decommit[k] = g_decommit[--g_ndecommit];
        else ++k;
      }
      remove_reservation(i);
      return win_ret(cpu, 1, 3);
    }
    vd_log_error("kernel32: VirtualFree(MEM_RELEASE) of 0x%08x, which this host never reserved -- refusing rather than "
                 "unmapping something it does not own\n",
                 address);
    g_last_error = kErrorInvalidAddress;
    return win_ret(cpu, 0, 3);
  }
  if (type & kMemDecommit) {
    // Widens to whole pages: with 4096-byte pages, address 0x22000800 and size 0x1000 take away
    // access from 0x22000000 up to 0x22002000. The mapping and its reservation remain.
    uint64_t length = round_page(uint64_t(size) + (address & (kGuestPageSize - 1)));
    if (length == 0) return win_ret(cpu, 1, 3);
    uint32_t base = address & ~(kGuestPageSize - 1);
    if (guest_memory_protect(base, length, 0) != 0) {
      vd_log_error("kernel32: VirtualFree(MEM_DECOMMIT) could not protect 0x%08x+%u: %s\n", base,
                   static_cast<uint32_t>(length), strerror(errno));
      return win_ret(cpu, 1, 3);
    }
    // Decommitting the same span twice keeps one entry, so repeated calls do not fill the table.
    for (int i = 0; i < g_ndecommit; ++i)
      if (g_decommit[i].base == base && g_decommit[i].size == length) return win_ret(cpu, 1, 3);
    if (g_ndecommit < kDecommitMax) g_decommit[g_ndecommit++] = {base, static_cast<uint32_t>(length), 0};
    else ++g_decommit_lost;
    return win_ret(cpu, 1, 3);
  }
  vd_log_error("kernel32: VirtualFree(0x%08x) with type 0x%x, which is neither MEM_DECOMMIT nor MEM_RELEASE\n", address,
               type);
  g_last_error = kErrorInvalidParameter;
  win_ret(cpu, 0, 3);
}

void imp_KERNEL32_VirtualQuery(X86pCpu* cpu) {
  uint32_t address = win_arg(cpu, 1);
  uint32_t info = win_arg(cpu, 2);
  uint32_t length = win_arg(cpu, 3);
  // 0x34FFFFFF is also the highest address GetSystemInfo reports, so the two have to change
  // together. 28 is the size of the 32-bit structure written below.
  if (address > 0x34FFFFFF || length < 28) return win_ret(cpu, 0, 3);
  uint32_t base = 0, region = 0, protect = 0, state = 0;
  uint32_t heap_base = 0, heap_size = 0;
  // Subtracting instead of computing b + s keeps a range that ends at the top of the 32-bit space
  // from wrapping.
  auto in = [address](uint32_t b, uint32_t s) { return address >= b && address - b < s; };
  X86Module* module = x86_module_for(address);
  bool found = false;
  if (module) {
    base = *module->base, region = module->image_size, protect = 2, state = 0x1000, found = true;
  }
  // Decommitted pieces lie inside reservations, so they are searched first; the other way round
  // the enclosing reservation would answer for them.
  for (int i = 0; !found && i < g_ndecommit; ++i)
    if (in(g_decommit[i].base, g_decommit[i].size))
      base = g_decommit[i].base, region = g_decommit[i].size, protect = 1, state = 0x2000, found = true;
  for (int i = 0; !found && i < g_nreserved; ++i)
    if (in(g_reserved[i].base, g_reserved[i].size))
      base = g_reserved[i].base, region = g_reserved[i].size, protect = 4, state = 0x1000, found = true;
  if (!found && guest_heap_contains(address, &heap_base, &heap_size))
    base = heap_base, region = heap_size, protect = 4, state = 0x1000, found = true;
  // No table knows the address, so the page map is asked for the run starting at its page: mapped
  // pages are reported as reserved, others as free.
  if (!found) {
    int mapped = 0;
    base = address & ~(kGuestPageSize - 1);
    region = guest_memory_run(base, &mapped);
    protect = 1;
    state = mapped ? 0x2000 : 0x10000;
  }
  const char* what = "kernel32: VirtualQuery MEMORY_BASIC_INFORMATION";
  win_clear(info, 28, what);
  // The same base fills BaseAddress and AllocationBase. For a recorded range, both it and the
  // region size count from the start of that range, not from the queried page.
  win_store32(info + 0, base, what);
  win_store32(info + 4, base, what);
  win_store32(info + 8, protect, what);
  win_store32(info + 12, region, what);
  win_store32(info + 16, state, what);
  win_store32(info + 20, protect, what);
  win_store32(info + 24, 0x1000000, what);
  if (verbose())
    vd_log_info("[mem] VirtualQuery(0x%08x) -> base 0x%08x size %u (%.1f MB) state %s\n", address, base, region,
                region / 1048576.0, state == 0x10000 ? "FREE" : state == 0x2000 ? "RESERVE" : "COMMIT");
  win_ret(cpu, 28, 3);
}

void imp_KERNEL32_GlobalMemoryStatus(X86pCpu* cpu) {
  uint32_t status = win_arg(cpu, 1);
  const char* what = "kernel32: GlobalMemoryStatus MEMORYSTATUS";
  uint64_t phys = physical_bytes();
  // Only counted allocations lower this figure: with 512 MiB in total and 100 MiB counted, 412 MiB
  // are available. VirtualAlloc enforces the same budget, so its refusals agree with what the
  // guest reads here.
  uint64_t avail = g_reserved_bytes >= phys ? 0 : phys - g_reserved_bytes;
  // The fields are 32 bits wide, so a total of 4096 MiB is reported as 0xFFFFFFFF instead of
  // wrapping to 0.
  auto clamp = [](uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); };
  win_store32(status + 0, 32, what);
  win_store32(status + 4, 50, what);
  win_store32(status + 8, clamp(phys), what);
  win_store32(status + 12, clamp(avail), what);
  win_store32(status + 16, clamp(phys), what);
  win_store32(status + 20, clamp(avail), what);
  win_store32(status + 24, 0x7FFF0000, what);
  win_store32(status + 28, 0x40000000, what);
  win_ret(cpu, 0, 1);
}

void imp_KERNEL32_GetProcessHeap(X86pCpu* cpu) { win_ret(cpu, kProcessHeap, 0); }

// Creating a heap just issues the next number, 0x30001 and then 0x30002; raising g_heaps is what
// makes check_heap accept it. The size parameters are not read.
void imp_KERNEL32_HeapCreate(X86pCpu* cpu) { win_ret(cpu, kFirstCreatedHeap + g_heaps++, 3); }

void imp_KERNEL32_HeapDestroy(X86pCpu* cpu) {
  if (!g_heap_destroy_said) {
    g_heap_destroy_said = true;
    vd_log_warn("kernel32: HeapDestroy frees the HANDLE, not the blocks -- the guest arena has no per-heap "
                "bookkeeping to walk. Whatever was allocated from it stays allocated.\n");
  }
  win_ret(cpu, 1, 1);
}

void imp_KERNEL32_HeapAlloc(X86pCpu* cpu) {
  check_heap(win_arg(cpu, 1), "HeapAlloc");
  uint32_t flags = win_arg(cpu, 2);
  uint32_t size = win_arg(cpu, 3);
  uint32_t block = guest_malloc(size);
  // The test for a null block comes first so that a failed allocation is returned to the guest
  // rather than cleared at address 0.
  if (block && (flags & kHeapZeroMemory)) win_clear(block, size, "kernel32: HeapAlloc block");
  win_ret(cpu, block, 3);
}

void imp_KERNEL32_HeapReAlloc(X86pCpu* cpu) {
  uint32_t flags = win_arg(cpu, 2);
  uint32_t block = win_arg(cpu, 3);
  uint32_t size = win_arg(cpu, 4);
  // No in-place resize is offered, so a caller that forbids moving gets null and its block is left
  // untouched.
  if (flags & kHeapReallocInPlaceOnly) return win_ret(cpu, 0, 4);
  win_ret(cpu, guest_realloc(block, size), 4);
}

void imp_KERNEL32_HeapFree(X86pCpu* cpu) {
  check_heap(win_arg(cpu, 1), "HeapFree");
  guest_free(win_arg(cpu, 3));
  win_ret(cpu, 1, 3);
}

void imp_KERNEL32_HeapSize(X86pCpu* cpu) {
  uint32_t block = win_arg(cpu, 3);
  uint32_t base = 0, size = 0;
  // The size is read from the four bytes before the block, so an address outside the heap, or
  // within 8 bytes of its start, gets the Win32 failure value instead.
  if (!guest_heap_contains(block, &base, &size) || block - base < 8) return win_ret(cpu, 0xFFFFFFFFu, 3);
  // The low three bits are masked off, so the answer is a multiple of 8: a stored 0x45 gives 0x40.
  win_ret(cpu, win_load32(block - 4, "kernel32: HeapSize block header") & ~7u, 3);
}

// Also frees the blocks FormatMessageA allocates, which come from the same guest heap. 0 is the
// Win32 success answer.
void imp_KERNEL32_LocalFree(X86pCpu* cpu) {
  guest_free(win_arg(cpu, 1));
  win_ret(cpu, 0, 1);
}

// Returns 1 for a bad pointer, as the Win32 probes do. A size of 0 still probes one byte.
static uint32_t bad_ptr(uint32_t address, uint32_t size) {
  if (address == 0) return 1;
  return guest_memory_is_readable(address, size ? size : 1) ? 0 : 1;
}

void imp_KERNEL32_IsBadReadPtr(X86pCpu* cpu) { win_ret(cpu, bad_ptr(win_arg(cpu, 1), win_arg(cpu, 2)), 2); }

void imp_KERNEL32_IsBadWritePtr(X86pCpu* cpu) {
  if (!g_bad_write_said) {
    g_bad_write_said = true;
    vd_log_info("kernel32: IsBadWritePtr is answered by the READ probe -- testing writability by writing would "
                "corrupt the buffer being checked. Every guest mapping this host makes is read-write, so the "
                "answers coincide here.\n");
  }
  win_ret(cpu, bad_ptr(win_arg(cpu, 1), win_arg(cpu, 2)), 2);
}

void imp_KERNEL32_IsBadCodePtr(X86pCpu* cpu) { win_ret(cpu, bad_ptr(win_arg(cpu, 1), 1), 1); }

namespace vd::native {
// The extern declaration in the header gives this const array external linkage; without it the
// table would be private to this source file.
const HostImport kKernel32MemoryImports[] = {
    {"VirtualAlloc", 0, imp_KERNEL32_VirtualAlloc},
    {"VirtualFree", 0, imp_KERNEL32_VirtualFree},
    {"VirtualQuery", 0, imp_KERNEL32_VirtualQuery},
    {"GlobalMemoryStatus", 0, imp_KERNEL32_GlobalMemoryStatus},
    {"GetProcessHeap", 0, imp_KERNEL32_GetProcessHeap},
    {"HeapCreate", 0, imp_KERNEL32_HeapCreate},
    {"HeapDestroy", 0, imp_KERNEL32_HeapDestroy},
    {"HeapAlloc", 0, imp_KERNEL32_HeapAlloc},
    {"HeapReAlloc", 0, imp_KERNEL32_HeapReAlloc},
    {"HeapFree", 0, imp_KERNEL32_HeapFree},
    {"HeapSize", 0, imp_KERNEL32_HeapSize},
    {"LocalFree", 0, imp_KERNEL32_LocalFree},
    {"IsBadReadPtr", 0, imp_KERNEL32_IsBadReadPtr},
    {"IsBadWritePtr", 0, imp_KERNEL32_IsBadWritePtr},
    {"IsBadCodePtr", 0, imp_KERNEL32_IsBadCodePtr},
};
const size_t kKernel32MemoryImportCount = sizeof kKernel32MemoryImports / sizeof kKernel32MemoryImports[0];
}  // namespace vd::native
