// Emulated entry points: arguments, results, guest-memory access and stops.
#include "guest/win_entry.h"

#include <cstdlib>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/diag_dump.h"
#include "guest/write_watch.h"
#include "tarsel/log.h"

// Lets host functions act on a guest CPU record and guest memory: they read argument words off the
// guest stack, move data through page-tested accesses, and finish by setting EAX and moving ESP.
// Loads share one copy-in and single stores share one copy-out, with the write watch consulted
// before the store. An access that fails its page test ends in a fault report that dumps
// diagnostics and aborts, so callers get no error value to check. Arguments must be read before
// the return helpers run, because those move the ESP that argument addresses are counted from.
uint32_t g_last_error = 0;

void vd::native::k32_set_last_error(uint32_t code) { g_last_error = code; }

// The flush comes first because abort need not write out buffered output, and the message
// explaining the stop could be lost.
void win_stop() {
  fflush(stderr);
  abort();
}

void win_guest_fault(const char* what, uint32_t address, size_t length, bool write) {
  vd_log_error("%s: guest pointer 0x%08x (%zu byte(s)) is not mapped %s. On Windows this is an access "
               "violation in the guest; this host has no exception dispatch to deliver it to, so the run "
               "stops here.\n",
               what ? what : "win32", address, length, write ? "writable" : "readable");
  // The dump has to precede the stop, which ends the process. Callers rely on control not coming
  // back here: win_arg, for one, would go on to return 0 as if it had been read.
  x86_diag_dump();
  win_stop();
}

uint32_t win_return_address(const X86pCpu* cpu) {
  uint32_t v = 0;
  if (!guest_memory_try_read(cpu->esp, &v, 4)) win_guest_fault("guest stack (return address)", cpu->esp, 4, false);
  return v;
}

namespace {
// The stack page this thread last read an argument from, with the page-state generation of
// that page test: while the generation stands the page is still readable.
thread_local uint32_t t_arg_page = ~0u;
// Needs no special start value: t_arg_page begins at ~0, which no 32-bit address divided by the
// page size gives, so a thread's first read takes the tested path.
thread_local uint64_t t_arg_generation = 0;
}  // namespace

uint32_t win_arg(const X86pCpu* cpu, int n) {
  uint32_t address = cpu->esp + 4u * static_cast<uint32_t>(n);
  uint32_t v = 0;
  // False when the four bytes straddle two pages. The cache vouches for a single page, so such a
  // read is tested afresh and not remembered.
  const bool one_page = address % kGuestPageSize <= kGuestPageSize - 4;
  // Read before the page test, so a page-state change during the test leaves an outdated
  // generation in the cache and the next call tests again.
  const uint64_t generation = guest_memory_state_generation();
  if (one_page && address / kGuestPageSize == t_arg_page && generation == t_arg_generation) {
    memcpy(&v, g_guest_memory_base + address, 4);
    return v;
  }
  if (!guest_memory_try_read(address, &v, 4)) win_guest_fault("guest stack (argument)", address, 4, false);
  if (one_page) {
    t_arg_page = address / kGuestPageSize;
    t_arg_generation = generation;
  }
  return v;
}

// The extra 4 is the return address: with ESP at 0x1000 and three argument words, ESP ends at
// 0x1010.
void win_ret(X86pCpu* cpu, uint32_t eax, int arg_words) {
  cpu->eax = eax;
  cpu->esp += 4u + 4u * static_cast<uint32_t>(arg_words);
}

void win_ret64(X86pCpu* cpu, uint64_t value, int arg_words) {
  cpu->edx = static_cast<uint32_t>(value >> 32);
  win_ret(cpu, static_cast<uint32_t>(value), arg_words);
}

void win_copy_in(void* destination, uint32_t address, size_t length, const char* what) {
  if (length == 0) return;
  // Address 0 is refused before the page test, so null faults whatever the state of page 0. A zero
  // length has already returned, even for a null address.
  if (address == 0 || !guest_memory_try_read(address, destination, length))
    win_guest_fault(what, address, length, false);
}

uint32_t win_load32(uint32_t address, const char* what) {
  // Left unset on purpose: win_copy_in either fills it or ends the run.
  uint32_t v;
  win_copy_in(&v, address, 4, what);
  return v;
}

uint16_t win_load16(uint32_t address, const char* what) {
  uint16_t v;
  win_copy_in(&v, address, 2, what);
  return v;
}

uint8_t win_load8(uint32_t address, const char* what) {
  uint8_t v;
  win_copy_in(&v, address, 1, what);
  return v;
}

void win_copy_out(uint32_t address, const void* source, size_t length, const char* what) {
  if (length == 0) return;
  if (address == 0 || !guest_memory_try_write(address, source, length)) win_guest_fault(what, address, length, true);
}

void win_clear(uint32_t address, size_t length, const char* what) {
  if (length == 0) return;
  // The whole range is tested before the memset, so a partly unwritable range stops the run with
  // nothing cleared.
  if (address == 0 || !guest_memory_is_writable(address, length)) win_guest_fault(what, address, length, true);
  memset(g_guest_memory_base + address, 0, length);
}

void win_store32(uint32_t address, uint32_t value, const char* what) {
  vd_write_watch_store_check(address, value);
  win_copy_out(address, &value, 4, what);
}

// The watch sees the value zero-extended: a stored -1 is compared as 0xFFFF, not 0xFFFFFFFF.
void win_store16(uint32_t address, uint16_t value, const char* what) {
  vd_write_watch_store_check(address, value);
  win_copy_out(address, &value, 2, what);
}

void win_store8(uint32_t address, uint8_t value, const char* what) {
  vd_write_watch_store_check(address, value);
  win_copy_out(address, &value, 1, what);
}

// Storing two words lets a watch on address + 4 see the high half as a store of its own.
void win_store64(uint32_t address, uint64_t value, const char* what) {
  win_store32(address, static_cast<uint32_t>(value), what);
  win_store32(address + 4, static_cast<uint32_t>(value >> 32), what);
}

// Walks a string page by page: a page is tested once when the scan first reaches it.
static size_t scan_units(uint32_t address, size_t unit, const char* what) {
  if (address == 0) win_guest_fault(what, address, unit, false);
  size_t count = 0;
  // Held in 64 bits so that a string running to the top of guest memory meets the 4 GiB limit
  // below instead of wrapping to address 0.
  uint64_t at = address;
  uint64_t checked_end = at;  // [address, checked_end) is known readable
  for (;;) {
    if (at + unit > 0x100000000ull) win_guest_fault(what, address, count * unit + unit, false);
    if (at + unit > checked_end) {
      if (!guest_memory_is_readable(static_cast<uint32_t>(at), unit))
        win_guest_fault(what, address, count * unit + unit, false);
      // Moves to the end of the page holding the unit's last byte; for a unit straddling two pages
      // that is the second page. The mask needs a power-of-two page size.
      checked_end = ((at + unit - 1) & ~uint64_t(kGuestPageSize - 1)) + kGuestPageSize;
    }
    const uint8_t* p = g_guest_memory_base + at;
    // A 16-bit unit ends the string only if both bytes are zero: 0x0100, stored as 00 01, does
    // not.
    if (p[0] == 0 && (unit == 1 || p[1] == 0)) return count;
    ++count;
    at += unit;
  }
}

size_t win_strlen(uint32_t address, const char* what) { return scan_units(address, 1, what); }

size_t win_wcslen(uint32_t address, const char* what) { return scan_units(address, 2, what); }

std::string win_string(uint32_t address, const char* what, size_t max) {
  // The whole string is scanned before the cut, so max does not shorten the scan: "abcdef" with
  // max 4 gives "abcd", but a missing NUL still stops the run.
  size_t n = win_strlen(address, what);
  if (n > max) n = max;
  return std::string(reinterpret_cast<const char*>(g_guest_memory_base + address), n);
}

void k32_unimpl(const char* name, const char* reason) {
  vd_log_error("kernel32: %s is reached but not implemented.\n  %s\n", name, reason);
  x86_diag_dump();
  win_stop();
}
