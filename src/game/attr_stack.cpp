// The attribute-stack resets (see attr_stack.h).
#include "game/attr_stack.h"

#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "game/box_cull.h"
#include "game/native_replacement.h"
#include "guest/boundary.h"
#include "guest/guest_call.h"
#include "guest/modules.h"
#include "guest/write_watch.h"

namespace vd::native {
namespace {

// Replaces two guest methods, the reset of one attribute stack and the reset of a whole set with
// its side objects, by direct writes to guest memory. Each override checks the memory it will
// write before changing anything, and hands the call to the guest body when a check fails or the
// switch is off. With the verify switch on, the set reset is also bracketed by a record: the old
// fields are saved, the native reset runs, the fields are put back and the guest body runs on
// them. Both overrides take their object in ecx.
ReplacementSwitch g_on("sg.attr_stack", true), g_verify("sg.attr_stack_verify", false);
uint32_t s_clear_light_handles_mapped = 0;
bool s_clear_resolved = false;

bool read32(uint32_t address, uint32_t* out) { return guest_memory_try_read(address, out, 4) == 1; }
// Writes straight through the memory base, so the caller must already know the address is
// writable. The write watch is told before the bytes change.
void store32(uint32_t address, uint32_t v) {
  vd_write_watch_store_check(address, v);
  memcpy(g_guest_memory_base + address, &v, 4);
}
void store8(uint32_t address, uint8_t v) { g_guest_memory_base[address] = v; }
// A failed read is not reported; v starts at 0, and callers take a zero side pointer as no object.
uint32_t get32(uint32_t address) {
  uint32_t v = 0;
  read32(address, &v);
  return v;
}

// Moves the linked address to where the module was loaded: a function 0x500 past the linked base
// is at base + 0x500. The flag is set before the lookup, so a failure is remembered too and 0 then
// means skip the call.
uint32_t clear_light_handles() {
  if (!s_clear_resolved) {
    s_clear_resolved = true;
    const uint32_t base = x86_module_base(kBoxCullModule);
    s_clear_light_handles_mapped = base ? base + (kClearLightHandles - kBoxCullLinkedBase) : 0;
    if (s_clear_light_handles_mapped && !guest_memory_is_readable(s_clear_light_handles_mapped, 1))
      s_clear_light_handles_mapped = 0;
  }
  return s_clear_light_handles_mapped;
}

// Side objects in the order of the record: set offset and the word saved and cleared.
constexpr struct {
  uint32_t offset, word;
} kSides[6] = {{24, 8}, {28, 8}, {44, 8}, {64, 20}, {36, 8}, {40, 8}};

// 52 bytes reach the end of the last word the reset writes, at offset 48.
bool stack_writable(uint32_t stack) { return guest_memory_is_writable(stack, 52); }

// The set's stacks (at most `limit` of them), false when the list cannot be read.
bool set_stacks(uint32_t set, uint32_t* count, uint32_t* array) {
  uint32_t n = 0, list = 0;
  // An unreadable, zero or negative count is an empty set, not a failure, and leaves *array unset.
  if (!read32(set + 12, &n) || int32_t(n) <= 0) return *count = 0, true;
  if (!read32(set + 16, &list) || !read32(list + 16, array)) return false;
  *count = n;
  // 4ull keeps the size in 64 bits; a count of 0x40000000 would otherwise wrap to 0 bytes.
  return guest_memory_is_readable(*array, 4ull * n);
}

}  // namespace

bool attr_stack_enabled() {
  g_verify.on();
  return g_on.on();
}

// Leaves the stack empty: count 0, index -1, and the current value taken from the fallback word at
// offset 20. The caller must have checked the stack with stack_writable.
void attr_stack_custom_reset(uint32_t stack) {
  const uint32_t fallback = get32(stack + 20);
  store32(stack + 8, 0);
  store32(stack + 24, 0xFFFFFFFFu);
  store32(stack + 36, fallback);
  store8(stack + 32, 0);
  store8(stack + 40, 0);
  store32(stack + 48, 0);
}

void attr_stack_verify_begin(AttrStackVerify* r, uint32_t set) {
  // Also leaves active false, so verify_end does nothing when the switch is off.
  memset(r, 0, sizeof *r);
  if (!g_verify.on()) return;
  r->active = true;
  r->set = set;
  uint32_t count = 0, array = 0;
  if (set_stacks(set, &count, &array)) {
    // Capped to the record's array; stacks past the cap are not saved.
    r->stacks = count < kAttrStackVerifyStacks ? count : kAttrStackVerifyStacks;
    for (uint32_t i = 0; i < r->stacks; ++i) {
      AttrStackVerify::Stack& s = r->stack[i];
      s.address = get32(array + 4 * i);
      s.count = get32(s.address + 8), s.index = get32(s.address + 24), s.current = get32(s.address + 36);
      s.word48 = get32(s.address + 48);
      guest_memory_try_read(s.address + 32, &s.flag32, 1);
      guest_memory_try_read(s.address + 40, &s.flag40, 1);
    }
  }
  for (int k = 0; k < 6; ++k) {
    // The address is kept with the word, so the restore goes to the same object even if the set's
    // pointer has changed since.
    r->side[k].address = get32(set + kSides[k].offset);
    if (r->side[k].address) r->side[k].word = get32(r->side[k].address + kSides[k].word);
  }
}

// All saved fields must be back before the guest body runs, so that it starts from the state the
// native reset saw. It runs on a copy, which keeps its register changes from the caller.
void attr_stack_verify_end(X86pCpu* cpu, const AttrStackVerify& r, uint32_t set) {
  if (!r.active) return;
  for (uint32_t i = 0; i < r.stacks; ++i) {
    const AttrStackVerify::Stack& s = r.stack[i];
    store32(s.address + 8, s.count);
    store32(s.address + 24, s.index);
    store32(s.address + 36, s.current);
    store8(s.address + 32, s.flag32);
    store8(s.address + 40, s.flag40);
    store32(s.address + 48, s.word48);
  }
  for (int k = 0; k < 6; ++k)
    if (r.side[k].address) store32(r.side[k].address + kSides[k].word, r.side[k].word);
  X86pCpu copy = *cpu;
  copy.ecx = set;
  x86_guest_body(&copy, kBoxCullModule, kAttrSetReset);
}

void override_10034d10(X86pCpu* cpu) {
  if (!attr_stack_enabled() || !stack_writable(cpu->ecx)) {
    x86_guest_body(cpu, kBoxCullModule, kAttrStackReset);
    return;
  }
  attr_stack_custom_reset(cpu->ecx);
  // Pops the return address, since no guest return instruction ran on this path.
  cpu->esp += 4;
}

void override_10034d30(X86pCpu* cpu) {
  const uint32_t set = cpu->ecx;
  uint32_t count = 0, array = 0;
  bool ok = attr_stack_enabled() && set_stacks(set, &count, &array);
  // Every stack and side object is checked before the first store, so a fallback hands the guest
  // body an untouched set.
  for (uint32_t i = 0; ok && i < count; ++i) ok = stack_writable(get32(array + 4 * i));
  for (int k = 0; ok && k < 6; ++k) {
    const uint32_t side = get32(set + kSides[k].offset);
    ok = side == 0 || guest_memory_is_writable(side + kSides[k].word, 4);
  }
  if (!ok) {
    x86_guest_body(cpu, kBoxCullModule, kAttrSetReset);
    return;
  }
  static AttrStackVerify record;  // guest thread only
  // Must come before the first store, or the record would hold values already reset.
  attr_stack_verify_begin(&record, set);
  for (uint32_t i = 0; i < count; ++i) attr_stack_custom_reset(get32(array + 4 * i));
  for (uint32_t offset : {24u, 28u})
    if (uint32_t side = get32(set + offset)) store32(side + 8, 0);
  if (const uint32_t clear = clear_light_handles()) {
    // The call gets a copy with the set in ecx, so cpu keeps its own registers and esp.
    X86pCpu copy = *cpu;
    copy.ecx = set;
    x86_guest_call_args(&copy, clear, 0);
  }
  // The pointers at 44 and 64 are read after the call above, so a change it made to them is
  // followed.
  if (uint32_t side = get32(set + 44)) store32(side + 8, 0);
  if (uint32_t side = get32(set + 64)) store32(side + 20, 0);
  // Runs before esp moves, so the copy made inside still has the return address on top of its
  // stack.
  attr_stack_verify_end(cpu, record, set);
  cpu->esp += 4;
}

// Returns a value only so that a static initializer can call it.
int register_attr_stack_overrides() {
  x86_register_override(kBoxCullModule, kAttrStackReset, override_10034d10);
  x86_register_override(kBoxCullModule, kAttrSetReset, override_10034d30);
  return 1;
}

void attr_stack_reset_for_tests() {
  g_on.reset_for_tests();
  g_verify.reset_for_tests();
  s_clear_resolved = false;
  s_clear_light_handles_mapped = 0;
}

}  // namespace vd::native

// Registered before main runs; resolved once the engine modules are mapped.
static const int kAttrStackRegistered = vd::native::register_attr_stack_overrides();
