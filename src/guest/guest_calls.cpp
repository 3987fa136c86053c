// Typed host-to-guest calls and the check that their target is guest code.
#include "guest/guest_calls.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/boundary.h"
#include "guest/modules.h"
#include "guest/pe_image.h"
#include "guest/guest_text.h"
#include "guest/thunks.h"
#include "guest/win_entry.h"
#include "tarsel/log.h"

namespace vd::guest {

// Hands host text to the game and calls game routines by their conventions. GuestText copies a
// string into a guest block one byte longer than the text, and stays empty if the allocation
// fails. Each GuestCall routine that enters the game first asks guest_code_callable, then sets up
// a copy of the CPU record, runs it through x86_guest_call_args and takes the result from that
// copy. Refusals share one counter and one table of addresses already named in the log.
GuestText::GuestText(std::string_view text) : block_(GuestBlock::allocate(uint32_t(text.size()) + 1)) {
  if (!block_) return;
  win_copy_out(block_.get(), text.data(), text.size(), "a host text handed to the game");
  // A string_view need not end in a zero, so the terminator is stored separately in the extra
  // byte.
  win_store8(block_.get() + uint32_t(text.size()), 0, "a host text handed to the game");
}

namespace {

constexpr int kRefusedNamed = 64;
uint32_t g_refused[kRefusedNamed];
int g_refused_named = 0;
uint32_t g_refusals = 0;

// ESP moves once and the slots are filled upward. From ESP 0x1000, two arguments land at 0xFF8 and
// 0xFFC, and the call's sentinel then goes to 0xFF4.
void store_arguments(X86pCpu* copy, const uint32_t* args, uint32_t count) {
  copy->esp -= 4 * count;
  for (uint32_t i = 0; i < count; ++i) win_store32(copy->esp + 4 * i, args[i], "an argument of a call into the game");
}

// Whether the mapped image holding the address gives it a section that its header marks as
// code or executable: the loader maps images read-write as a whole, so the section, not the
// page, says where an image's code is.
bool in_code_section(uint32_t address) {
  X86Module* m = x86_module_for(address);
  // The module's base is held through a pointer, and a zero there counts as not mapped.
  if (!m || !m->base || !*m->base) return false;
  vd::native::PeGuestImage image(*m->base);
  uint16_t count = 0, optional = 0;
  if (!image.valid() || !image.header16(vd::native::kPeNumberOfSections, &count) ||
      !image.header16(vd::native::kPeSizeOfOptionalHeader, &optional))
    return false;
  const uint32_t rva = address - image.base();
  for (uint32_t i = 0; i < count; i++) {
    // The section table follows the optional header, whose size varies, so each entry's position
    // is worked out from the size the image states.
    const uint32_t at = vd::native::kPeSectionTable + optional + i * vd::native::kPeSectionSize;
    uint32_t virtual_size = 0, virtual_address = 0, characteristics = 0;
    if (!image.header32(at + 8, &virtual_size) || !image.header32(at + 12, &virtual_address) ||
        !image.header32(at + 36, &characteristics))
      return false;
    // Subtracting after the first comparison avoids a sum that could wrap. A section at 0x1000 of
    // size 0x200 holds 0x11FF but not 0x1200, and a section of size 0 still holds its first byte.
    // The first section that matches decides.
    if (rva >= virtual_address && rva - virtual_address < (virtual_size ? virtual_size : 1))
      return (characteristics & (vd::native::kPeSectionMemExecute | vd::native::kPeSectionCode)) != 0;
  }
  // The address lies in the headers or in a gap between sections, which is not code.
  return false;
}

}  // namespace

bool guest_code_callable(uint32_t target) {
  // A thunk is accepted by its address alone, before any look at page state or image headers.
  if (x86_is_thunk_addr(target)) return true;
  // Code is a readable page that is mapped executable, or that an image's header marks as
  // code (image pages themselves are all read-write).
  const uint8_t state = guest_memory_page_state(target);
  const uint8_t readable = kGuestPageMapped | kGuestProtRead;
  // Both readable bits must be set together. The header walk runs only for a readable page that is
  // not mapped executable.
  if ((state & readable) == readable && ((state & kGuestProtExec) || in_code_section(target))) return true;
  // Counted before the search for duplicates, so repeated calls to one missing routine keep
  // raising the total.
  ++g_refusals;
  for (int i = 0; i < g_refused_named; ++i)
    if (g_refused[i] == target) return false;
  // Once 64 different addresses have been named, further ones are still refused and counted, but
  // without a log line.
  if (g_refused_named == kRefusedNamed) return false;
  g_refused[g_refused_named++] = target;
  tarsel_log_warn("vd",
                  "guest call: 0x%08x is not executable guest code, so the game routine expected there is not "
                  "present; the host answered the call as it does without the game and did NOT run it.\n",
                  target);
  return false;
}

uint32_t guest_code_refusals() { return g_refusals; }

uint32_t GuestCall::thiscall(const X86pCpu* cpu, uint32_t target, uint32_t self,
                             std::initializer_list<uint32_t> args) {
  // A refused call and a routine that returns 0 look the same to the caller.
  if (!guest_code_callable(target)) return 0;
  X86pCpu copy = *cpu;
  copy.ecx = self;
  store_arguments(&copy, args.begin(), uint32_t(args.size()));
  // The callee pops its own arguments here, so two of them make 8 expected bytes.
  x86_guest_call_args(&copy, target, 4 * uint32_t(args.size()));
  return copy.eax;
}

uint32_t GuestCall::call1(const X86pCpu* cpu, uint32_t target, uint32_t self, uint32_t arg) {
  return thiscall(cpu, target, self, {arg});
}

uint32_t GuestCall::cdecl_call(const X86pCpu* cpu, uint32_t target, uint32_t count, const uint32_t* args) {
  if (!guest_code_callable(target)) return 0;
  X86pCpu copy = *cpu;
  store_arguments(&copy, args, count);
  // Zero bytes, because a cdecl callee leaves the arguments in place. Nobody has to remove them
  // afterwards, since the adjusted ESP is discarded with the copy.
  x86_guest_call_args(&copy, target, 0);
  return copy.eax;
}

bool GuestCall::call_float(long double* out, const X86pCpu* cpu, uint32_t target, uint32_t self,
                           std::optional<uint32_t> arg) {
  *out = 0;
  if (!guest_code_callable(target)) return false;
  X86pCpu copy = *cpu;
  copy.ecx = self;
  // The optional argument counts towards the expected pop as well: 4 bytes when present, otherwise
  // 0.
  uint32_t count = arg ? 1 : 0;
  if (arg) store_arguments(&copy, &*arg, 1);
  x86_guest_call_args(&copy, target, 4 * count);
  *out = x87_require_st0(&copy, "conversation guest call returned no x87 value");
  return true;
}

uint32_t GuestCall::exe_address(uint32_t offset) {
  const uint32_t base = x86_module_base("Vordo.exe");
  if (!base) {
    tarsel_log_error("vd",
                     "conversation: Vordo.exe is not mapped, so no conversation address can be resolved. Refusing to "
                     "guess.\n");
    abort();
  }
  return base + offset;
}

uint32_t GuestCall::call_ftol(const X86pCpu* cpu, long double value) {
  // The offset is relative to the image base: with a base of 0x400000 it gives 0x67217C.
  const uint32_t target = exe_address(0x27217C);
  if (!guest_code_callable(target)) return 0;
  X86pCpu copy = *cpu;
  // The value travels on the x87 stack, so no guest stack slots are stored and the call below
  // expects 0 argument bytes.
  if (!x86p_x87_push(&copy.x87, value)) x87_fault("x87 stack overflow");
  x86_guest_call_args(&copy, target, 0);
  return copy.eax;
}

}  // namespace vd::guest
