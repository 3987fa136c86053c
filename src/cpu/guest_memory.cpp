// Guest address space on Linux: one PROT_NONE reservation of 4 GiB plus a guard page;
// guest pages are committed by giving their host pages a protection with mprotect.
#include "cpu/guest_memory.h"

#include <signal.h>
#include <ucontext.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "tarsel/log.h"

uint8_t* g_guest_memory_base = nullptr;

namespace guest_memory_tables {
uint8_t g_pages[kGuestPageCount];
// 1 for a page translated blocks were made from (see guest_memory_watch_code).
uint8_t g_watched[kGuestPageCount];
}  // namespace guest_memory_tables

namespace {

using guest_memory_tables::g_pages;
using guest_memory_tables::g_watched;

constexpr uint64_t kSpaceBytes = 1ull << 32;

uint8_t g_mapped_before[kGuestPageCount];
GuestMemoryRemapObserver g_remapped = nullptr;
GuestCodeWriteObserver g_code_written = nullptr;
std::atomic<uint64_t> g_code_faults{0};
std::atomic<uint64_t> g_code_host_opens{0};
std::atomic<uint64_t> g_code_pages_watched{0};
std::atomic<uint64_t> g_code_watched_now{0};
std::atomic<uint64_t> g_remap_calls[3];
std::atomic<uint64_t> g_remap_pages[3];
std::atomic<uint8_t> g_ready{0};
std::atomic<uint64_t> g_state_generation{0};
uint32_t g_host_page_size = 0;
GuestMemoryWindow g_window{};
std::mutex g_pages_lock;
std::mutex g_init_lock;

const char* const kRemapCauseNames[3] = {"map", "protect", "release"};

uint8_t load_state(uint32_t page) { return __atomic_load_n(&g_pages[page], __ATOMIC_RELAXED); }
// Every change of a page's state moves the generation on.
void store_state(uint32_t page, uint8_t v) {
  __atomic_store_n(&g_pages[page], v, __ATOMIC_RELAXED);
  g_state_generation.fetch_add(1, std::memory_order_release);
}
void exchange_state(uint32_t page, uint8_t v) {
  (void)__atomic_exchange_n(&g_pages[page], v, __ATOMIC_RELAXED);
  g_state_generation.fetch_add(1, std::memory_order_release);
}
bool watched(uint32_t page) { return __atomic_load_n(&g_watched[page], __ATOMIC_RELAXED) != 0; }

// Whole pages touched by [address, address + size); false for an empty, wrapped or too
// long range.
struct PageRange {
  uint32_t first;  // page number
  uint32_t end;    // page number, exclusive
  uint64_t count() const { return uint64_t(end) - first; }
};

bool page_range(uint64_t address, uint64_t size, PageRange* out) {
  if (size == 0) return false;
  uint64_t first = address & ~uint64_t(kGuestPageSize - 1);
  uint64_t last = address + size;
  if (last < address) return false;  // wrapped in 64 bits
  uint64_t end = (last + kGuestPageSize - 1) & ~uint64_t(kGuestPageSize - 1);
  if (end <= first || end > kSpaceBytes) return false;
  out->first = uint32_t(first / kGuestPageSize);
  out->end = uint32_t(end / kGuestPageSize);
  return true;
}

int host_prot(uint8_t bits) {
  bits &= 7;
  if (bits == 0) return PROT_NONE;
  if (bits == 1) return PROT_READ;
  if (bits == 2 || bits == 3) return PROT_READ | PROT_WRITE;
  if (bits == 4 || bits == 5) return PROT_READ | PROT_EXEC;
  return PROT_READ | PROT_WRITE | PROT_EXEC;
}

uint32_t guest_pages_per_host_page() { return g_host_page_size / kGuestPageSize; }

// The guest protection a host page gets: the union of its mapped guest pages.
uint8_t host_page_bits(uint32_t first_guest_page, uint32_t per_host) {
  uint8_t bits = 0;
  for (uint32_t i = 0; i < per_host; i++) {
    uint8_t s = load_state(first_guest_page + i);
    if (s & kGuestPageMapped) bits |= s & 0x7F;
  }
  return bits;
}

// The host protection of the host page starting at that guest page: its guest pages' union,
// without write access while one of them is watched.
int host_page_prot(uint32_t first_guest_page, uint32_t per_host) {
  int prot = host_prot(host_page_bits(first_guest_page, per_host));
  for (uint32_t i = 0; i < per_host; i++)
    if (watched(first_guest_page + i)) return prot & ~PROT_WRITE;
  return prot;
}

int protect_host(uint64_t first_guest_page, uint64_t guest_pages, int prot) {
  if (mprotect(g_guest_memory_base + first_guest_page * kGuestPageSize, guest_pages * kGuestPageSize, prot) != 0) {
    if (errno != ENOMEM) errno = EINVAL;
    return -1;
  }
  return 0;
}

// Sets the host protection of every host page the range touches from the page states, in
// ascending order, coalescing neighbours that get the same protection; stops at the first
// failing change.
int apply_host_protection(PageRange r) {
  uint32_t g = guest_pages_per_host_page();
  uint64_t first = uint64_t(r.first) / g * g;
  uint64_t end = (uint64_t(r.end) + g - 1) / g * g;
  uint64_t run_start = first;
  int run_prot = -1;
  for (uint64_t p = first; p < end; p += g) {
    int prot = host_page_prot(uint32_t(p), g);
    if (prot != run_prot) {
      if (run_prot >= 0 && protect_host(run_start, p - run_start, run_prot) != 0) return -1;
      run_start = p;
      run_prot = prot;
    }
  }
  if (run_prot >= 0 && protect_host(run_start, end - run_start, run_prot) != 0) return -1;
  return 0;
}

// Makes guest pages that held an earlier mapping read as zeros, whatever their protection
// and without ever faulting: on 4 KiB hosts the pages are dropped (private anonymous memory
// comes back zero-filled); otherwise the host page is opened for writing, the guest page
// cleared and the host protection put back.
void clear_reused_pages(uint32_t first, uint32_t count) {
  uint8_t* host = g_guest_memory_base + uint64_t(first) * kGuestPageSize;
  uint32_t g = guest_pages_per_host_page();
  if (g == 1 && madvise(host, uint64_t(count) * kGuestPageSize, MADV_DONTNEED) == 0) return;
  for (uint32_t page = first; page < first + count; page++) {
    uint32_t host_first = page / g * g;
    uint8_t* host_page = g_guest_memory_base + uint64_t(host_first) * kGuestPageSize;
    if (mprotect(host_page, g_host_page_size, PROT_READ | PROT_WRITE) != 0) continue;
    memset(g_guest_memory_base + uint64_t(page) * kGuestPageSize, 0, kGuestPageSize);
    (void)protect_host(host_first, g, host_page_prot(host_first, g));
  }
}

bool pages_have(uint32_t address, uint64_t size, uint8_t need) {
  PageRange r;
  if (!page_range(address, size, &r)) return false;
  if (!g_ready.load(std::memory_order_acquire)) return false;
  for (uint32_t p = r.first; p < r.end; p++)
    if ((load_state(p) & need) != need) return false;
  return true;
}

// Ends the watch of the watched pages in [first, end): each run of them is told to the
// observer (its blocks dropped) before its host pages get their write access back.
// Returns the pages opened.
uint64_t open_watched(uint32_t first, uint32_t end) {
  uint32_t g = guest_pages_per_host_page();
  first = first / g * g;
  end = uint32_t((uint64_t(end) + g - 1) / g * g);
  uint64_t opened = 0;
  for (uint32_t p = first; p < end;) {
    if (!watched(p)) {
      p++;
      continue;
    }
    uint32_t run = p;
    while (run < end && watched(run)) run++;
    uint32_t from = p / g * g, to = uint32_t((uint64_t(run) + g - 1) / g * g);
    if (g_code_written) g_code_written(from * kGuestPageSize, (to - from) * kGuestPageSize);
    for (uint32_t q = from; q < to; q++)
      if (__atomic_exchange_n(&g_watched[q], 0, __ATOMIC_RELAXED)) {
        opened++;
        g_code_watched_now.fetch_sub(1, std::memory_order_relaxed);
      }
    for (uint32_t h = from; h < to; h += g) (void)protect_host(h, g, host_page_prot(h, g));
    p = to;
  }
  return opened;
}

// Whether a page of [first, end) is watched.
bool any_watched(uint32_t first, uint32_t end) {
  for (uint32_t p = first; p < end; p++)
    if (watched(p)) return true;
  return false;
}

// The range's pages stop being watched without telling the observer (the remap observer
// has just dropped their blocks); their host protection is set by the caller.
void forget_watched(PageRange r) {
  for (uint32_t p = r.first; p < r.end; p++)
    if (__atomic_exchange_n(&g_watched[p], 0, __ATOMIC_RELAXED))
      g_code_watched_now.fetch_sub(1, std::memory_order_relaxed);
}

void count(GuestMemoryRemapCause cause, uint64_t pages) {
  g_remap_calls[cause].fetch_add(1, std::memory_order_relaxed);
  g_remap_pages[cause].fetch_add(pages, std::memory_order_relaxed);
}

}  // namespace

int vd::native::guest_arena_acquire(GuestArena* arena) {
  if (!arena) {
    errno = EINVAL;
    return -1;
  }
  long page = sysconf(_SC_PAGESIZE);
  if (page < long(kGuestPageSize) || (page & (page - 1)) != 0) {
    vd_log_error("guest_memory: unsupported host page size %ld; expected a power-of-two multiple of the 4096-byte "
                 "guest page\n",
                 page);
    errno = EINVAL;
    return -1;
  }
  void* base = mmap(nullptr, kSpaceBytes + uint64_t(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                    -1, 0);
  if (base == MAP_FAILED) {
    int e = errno;
    vd_log_error("guest_memory: cannot reserve the 4 GB guest arena: %s\n", strerror(e));
    errno = e;
    return -1;
  }
  arena->base = static_cast<uint8_t*>(base);
  arena->host_page_size = uint32_t(page);
  arena->guard_bytes = uint32_t(page);
  vd_log_info("guest_memory: reserved guest arena 0x%llx..0x%llx\n", (unsigned long long)(uintptr_t)base,
              (unsigned long long)((uintptr_t)base + kSpaceBytes));
  return 0;
}

int guest_memory_init() {
  if (g_ready.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> hold(g_init_lock);
  if (g_ready.load(std::memory_order_acquire)) return 0;
  vd::native::GuestArena arena{};
  if (vd::native::guest_arena_acquire(&arena) != 0) return -1;
  g_guest_memory_base = arena.base;
  g_window = GuestMemoryWindow{arena.base, 0xFFFFFFFFu, nullptr, 0, arena.guard_bytes};
  g_host_page_size = arena.host_page_size;
  g_ready.store(1, std::memory_order_release);
  return 0;
}

GuestMemoryWindow guest_memory_window() { return g_window; }

int guest_memory_host_address(const void* host, uint32_t* guest_out) {
  if (!g_guest_memory_base || !host) return 0;
  uintptr_t p = reinterpret_cast<uintptr_t>(host);
  uintptr_t b = reinterpret_cast<uintptr_t>(g_guest_memory_base);
  if (p < b || p - b >= kSpaceBytes) return 0;
  if (guest_out) *guest_out = uint32_t(p - b);
  return 1;
}

int guest_memory_map_fixed(uint32_t address, uint64_t size, int protection) {
  if (guest_memory_init() != 0) return -1;
  PageRange r;
  if (!page_range(address, size, &r)) return -1;
  uint8_t state = uint8_t((protection & 7) | kGuestPageMapped);
  std::lock_guard<std::mutex> hold(g_pages_lock);
  for (uint32_t p = r.first; p < r.end; p++) {
    if (load_state(p) != 0) {
      errno = EEXIST;
      return -1;
    }
  }
  count(kGuestRemapMap, r.count());
  if (g_remapped) g_remapped(r.first * kGuestPageSize, uint32_t(r.count() * kGuestPageSize));
  forget_watched(r);
  for (uint32_t p = r.first; p < r.end; p++) store_state(p, state);
  if (apply_host_protection(r) != 0) {
    int e = errno;
    for (uint32_t p = r.first; p < r.end; p++) store_state(p, 0);
    (void)apply_host_protection(r);
    errno = e;
    return -1;
  }
  for (uint32_t p = r.first; p < r.end;) {
    if (!g_mapped_before[p]) {
      p++;
      continue;
    }
    uint32_t run = p;
    while (run < r.end && g_mapped_before[run]) run++;
    clear_reused_pages(p, run - p);
    p = run;
  }
  for (uint32_t p = r.first; p < r.end; p++) g_mapped_before[p] = 1;
  return 0;
}

int guest_memory_map_any(uint32_t low, uint32_t high, uint64_t alignment, uint64_t size, int protection,
                         uint32_t* address_out) {
  uint64_t align = alignment == 0 ? kGuestPageSize : (alignment + kGuestPageSize - 1) / kGuestPageSize * kGuestPageSize;
  uint64_t candidate = (uint64_t(low) + align - 1) / align * align;
  for (; candidate + size <= high; candidate += align) {
    if (guest_memory_map_fixed(uint32_t(candidate), size, protection) == 0) {
      if (address_out) *address_out = uint32_t(candidate);
      return 0;
    }
  }
  return -1;
}

int guest_memory_protect(uint32_t address, uint64_t size, int protection) {
  PageRange r;
  if (!page_range(address, size, &r)) return -1;
  if (guest_memory_init() != 0) return -1;
  count(kGuestRemapProtect, r.count());
  if (g_remapped) g_remapped(r.first * kGuestPageSize, uint32_t(r.count() * kGuestPageSize));
  uint8_t state = uint8_t((protection & 7) | kGuestPageMapped);
  std::lock_guard<std::mutex> hold(g_pages_lock);
  forget_watched(r);
  for (uint32_t p = r.first; p < r.end; p++)
    if (load_state(p) & kGuestPageMapped) exchange_state(p, state);
  return apply_host_protection(r);
}

int guest_memory_release(uint32_t address, uint64_t size) {
  PageRange r;
  if (!page_range(address, size, &r)) return -1;
  if (guest_memory_init() != 0) return -1;
  count(kGuestRemapRelease, r.count());
  if (g_remapped) g_remapped(r.first * kGuestPageSize, uint32_t(r.count() * kGuestPageSize));
  std::lock_guard<std::mutex> hold(g_pages_lock);
  forget_watched(r);
  for (uint32_t p = r.first; p < r.end; p++) exchange_state(p, 0);
  return apply_host_protection(r);
}

bool guest_memory_is_readable(uint32_t address, uint64_t size) {
  return pages_have(address, size, kGuestPageMapped | kGuestProtRead);
}

bool guest_memory_is_writable(uint32_t address, uint64_t size) {
  if (!pages_have(address, size, kGuestPageMapped | kGuestProtWrite)) return false;
  // The host is about to write there (or to have the kernel write there): pages holding
  // translated code lose their blocks and get their write access back first.
  PageRange r;
  if (page_range(address, size, &r) && any_watched(r.first, r.end))
    g_code_host_opens.fetch_add(open_watched(r.first, r.end), std::memory_order_relaxed);
  return true;
}

int guest_memory_try_read(uint32_t address, void* destination, uint64_t length) {
  if (!destination || !guest_memory_is_readable(address, length)) return 0;
  memcpy(destination, g_guest_memory_base + address, length);
  return 1;
}

int guest_memory_try_write(uint32_t address, const void* source, uint64_t length) {
  if (!source || !guest_memory_is_writable(address, length)) return 0;  // opens watched pages
  memcpy(g_guest_memory_base + address, source, length);
  return 1;
}

void* guest_memory_span(uint32_t address, uint64_t size) {
  if (address == 0 || size >= kSpaceBytes || uint64_t(address) + size > kSpaceBytes || !g_guest_memory_base) {
    errno = EFAULT;
    return nullptr;
  }
  return g_guest_memory_base + address;
}

uint32_t guest_memory_run(uint32_t address, int* mapped_out) {
  if (address >= kGuestRunLimit) {
    if (mapped_out) *mapped_out = 0;
    return 0;
  }
  uint32_t first = address / kGuestPageSize;
  uint32_t limit = kGuestRunLimit / kGuestPageSize;
  uint8_t mapped = load_state(first) & kGuestPageMapped;
  uint32_t p = first;
  while (p < limit && (load_state(p) & kGuestPageMapped) == mapped) p++;
  if (mapped_out) *mapped_out = mapped ? 1 : 0;
  return (p - first) * kGuestPageSize;
}

GuestRegionUse guest_memory_region_use(uint32_t low, uint32_t high) {
  GuestRegionUse use{0, 0, 0};
  uint32_t first = low / kGuestPageSize;
  uint32_t end = high == 0 ? kGuestPageCount : high / kGuestPageSize;
  std::lock_guard<std::mutex> hold(g_pages_lock);
  for (uint32_t p = first; p < end; p++) {
    if (g_mapped_before[p]) {
      use.touched_pages++;
      use.highest_touched_end = uint64_t(p) * kGuestPageSize + kGuestPageSize;
    }
    if (load_state(p) & kGuestPageMapped) use.mapped_pages++;
  }
  return use;
}

uint64_t guest_memory_state_generation() { return g_state_generation.load(std::memory_order_acquire); }

uint8_t guest_memory_page_state(uint32_t address) { return load_state(address / kGuestPageSize); }

void guest_memory_set_remap_observer(GuestMemoryRemapObserver observer) { g_remapped = observer; }

GuestMemoryRemapCounts guest_memory_remap_counts() {
  GuestMemoryRemapCounts c{};
  for (int i = 0; i < 3; i++) {
    c.calls[i] = g_remap_calls[i].load(std::memory_order_relaxed);
    c.pages[i] = g_remap_pages[i].load(std::memory_order_relaxed);
  }
  return c;
}

const char* guest_memory_remap_cause_name(uint32_t cause) {
  return cause < 3 ? kRemapCauseNames[cause] : "unknown";
}

void guest_memory_set_code_write_observer(GuestCodeWriteObserver observer) { g_code_written = observer; }

namespace {
// Until the process installs fault handlers of its own (which ask
// guest_memory_code_write_fault first), writes over watched pages are resumed by this one;
// any other fault gets the default action when it comes again.
void code_write_only(int signal_number, siginfo_t* info, void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  bool write = uc && (uint64_t(uc->uc_mcontext.gregs[REG_ERR]) & 0x2);
  if (info && info->si_code == SEGV_ACCERR && write && guest_memory_code_write_fault(info->si_addr) == 1) return;
  signal(signal_number, SIG_DFL);
}

void install_code_write_handler() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  struct sigaction now {};
  if (sigaction(SIGSEGV, nullptr, &now) != 0) return;
  if (!(now.sa_flags & SA_SIGINFO) && now.sa_handler != SIG_DFL) return;
  if ((now.sa_flags & SA_SIGINFO) && now.sa_sigaction) return;  // someone's own handler
  struct sigaction action {};
  action.sa_sigaction = code_write_only;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
}
}  // namespace

void guest_memory_watch_code(uint32_t address, uint64_t size) {
  PageRange r;
  if (!g_ready.load(std::memory_order_acquire) || !page_range(address, size, &r)) return;
  install_code_write_handler();
  uint32_t g = guest_pages_per_host_page();
  std::lock_guard<std::mutex> hold(g_pages_lock);
  for (uint32_t p = r.first; p < r.end; p++) {
    uint8_t s = load_state(p);
    if (!(s & kGuestPageMapped) || watched(p)) continue;
    __atomic_store_n(&g_watched[p], 1, __ATOMIC_RELAXED);
    g_code_pages_watched.fetch_add(1, std::memory_order_relaxed);
    g_code_watched_now.fetch_add(1, std::memory_order_relaxed);
    uint32_t h = p / g * g;
    if (host_page_bits(h, g) & kGuestProtWrite) (void)protect_host(h, g, host_page_prot(h, g));
  }
}

bool guest_memory_code_watched(uint32_t address) { return watched(address / kGuestPageSize); }

void guest_memory_open_code(uint32_t address, uint64_t size) {
  PageRange r;
  if (!g_ready.load(std::memory_order_acquire) || !page_range(address, size, &r)) return;
  if (any_watched(r.first, r.end)) g_code_host_opens.fetch_add(open_watched(r.first, r.end), std::memory_order_relaxed);
}

int guest_memory_code_write_fault(const void* host) {
  uint32_t guest = 0;
  if (!g_ready.load(std::memory_order_acquire) || !guest_memory_host_address(host, &guest)) return 0;
  uint32_t g = guest_pages_per_host_page();
  uint32_t page = guest / kGuestPageSize;
  uint32_t first = page / g * g;
  // Only a write the guest may make: anything else stays the fault it is.
  if ((load_state(page) & (kGuestPageMapped | kGuestProtWrite)) != (kGuestPageMapped | kGuestProtWrite)) return 0;
  if (!any_watched(first, first + g)) return 0;
  (void)open_watched(first, first + g);  // 0 when another thread opened it just now
  g_code_faults.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

GuestCodeWriteCounts guest_memory_code_write_counts() {
  return GuestCodeWriteCounts{g_code_faults.load(std::memory_order_relaxed),
                              g_code_host_opens.load(std::memory_order_relaxed),
                              g_code_pages_watched.load(std::memory_order_relaxed),
                              g_code_watched_now.load(std::memory_order_relaxed)};
}

int x86_peek(uint32_t address, void* buffer, uint64_t size) {
  if (!buffer || size == 0 || address == 0 || !g_guest_memory_base) return 0;
  if (uint64_t(address) + size > kSpaceBytes) return 0;
  iovec local{buffer, size_t(size)};
  iovec remote{g_guest_memory_base + address, size_t(size)};
  ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (got >= 0) return uint64_t(got) == size ? 1 : 0;
  if (errno == EFAULT) return 0;
  // The kernel refused the guarded copy itself (a sandbox without it): the page states
  // decide, since host protection follows them.
  return guest_memory_try_read(address, buffer, size);
}

int x86_peek32(uint32_t address, uint32_t* value) { return x86_peek(address, value, 4); }
