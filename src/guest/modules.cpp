// Module registry, address look-ups, the guest command line and the module-name memo.
#include "guest/modules.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "guest/pe_loader.h"
#include "tarsel/log.h"

namespace vd::native {

// Keeps a linked list of the game's images and answers address questions from it. Each record
// points at a base word, and a zero there means unmapped, so registration can come before mapping.
// Address look-ups go through module_holding, and export names then come from the PE loader by
// relative address. The memo at the end is a separate table that callers own and pass in.
const char* const kGuestModuleNames[kGuestModuleCount] = {
    "libQVDisplay.dll", "libQVCore.dll",    "libQVSg.dll",        "libQVMath.dll",    "libQVAttrs.dll",
    "libQVGfx.dll",     "libQVUtils.dll",   "libQVGui.dll",       "libQVLua.dll",     "libQVOpt.dll",
    "libReel.dll",      "libKanReel.dll",   "libQVAudio.dll",     "libQVCollision.dll", "libQVInsight.dll",
    "libQVViewer.dll",  "sx.dll",           "sxD3D8.dll",         "symrd80.dll",      "Vordo.exe",
};

// Records point into this array, so a base written here is seen by the next look-up without
// registering again.
uint32_t g_guest_module_base[kGuestModuleCount];

}  // namespace vd::native

namespace {

X86Module* g_head = nullptr;
X86Module g_guest_modules[vd::native::kGuestModuleCount];

// The first mapped module holding the address; a mapped module without a size is a host
// defect that would make every look-up into it miss.
X86Module* module_holding(uint32_t address) {
  for (X86Module* m = g_head; m; m = m->next) {
    uint32_t base = m->base ? *m->base : 0;
    if (base == 0) continue;
    if (m->image_size == 0) {
      vd_log_error("x86_module_for: %s has a base but no size -- the host mapped it and did not record how big it "
                   "is, so every lookup into it will miss\n",
                   m->name ? m->name : "(unnamed)");
      abort();
    }
    // Comparing the offset avoids computing base + size, which could wrap. With base 0x10000000
    // and size 0x5000, 0x10004FFF is inside and 0x10005000 is not.
    if (address >= base && address - base < m->image_size) return m;
  }
  return nullptr;
}

}  // namespace

void x86_module_register(X86Module* module) {
  // Overwrites the record's own link, so a record already in the list must not be pushed again:
  // the list would become a loop.
  module->next = g_head;
  g_head = module;
}

X86Module* x86_modules() { return g_head; }

uint32_t x86_module_base(const char* name) {
  if (!name) return 0;
  for (X86Module* m = g_head; m; m = m->next) {
    // The first name match decides, even when it is unmapped and gives 0.
    if (m->name && strcasecmp(m->name, name) == 0) return m->base ? *m->base : 0;
  }
  return 0;
}

uint32_t x86_module_base_linked_at(uint32_t linked_base) {
  for (X86Module* m = g_head; m; m = m->next)
    if (m->linked_base == linked_base && m->base && *m->base) return *m->base;
  return 0;
}

X86Module* x86_module_for(uint32_t address) { return module_holding(address); }

const char* x86_native_name_at(uint32_t address) {
  X86Module* m = module_holding(address);
  if (!m) return nullptr;
  uint32_t base = *m->base;
  const char* name = nullptr;
  uint32_t rva = pe_export_containing(base, address - base, &name);
  // The loader may return an export that starts below the address. For offset 0x1210 and an export
  // at 0x1200 the answer is null.
  return (name && rva == address - base) ? name : nullptr;
}

uint32_t x86_native_entry_containing(uint32_t address, const char** name_out) {
  if (name_out) *name_out = nullptr;
  X86Module* m = module_holding(address);
  if (!m) return 0;
  uint32_t base = *m->base;
  const char* name = nullptr;
  uint32_t rva = pe_export_containing(base, address - base, &name);
  if (rva == 0) return 0;
  if (name_out) *name_out = name;
  return base + rva;
}

X86Module* x86_guest_addr_of(uint32_t address, const char** module_name_out, uint32_t* linked_out) {
  X86Module* m = module_holding(address);
  if (module_name_out) *module_name_out = m ? m->name : nullptr;
  // Mapped at 0x20000000 and linked at 0x10000000, address 0x20001234 becomes 0x10001234.
  if (linked_out) *linked_out = m ? address - *m->base + m->linked_base : address;
  return m;
}

int vd::native::guest_modules_register() {
  for (int i = 0; i < kGuestModuleCount; ++i) {
    X86Module& m = g_guest_modules[i];
    // Size and linked base start at 0 and must be filled in before the base word is set, or
    // module_holding aborts.
    m = {kGuestModuleNames[i], &g_guest_module_base[i], 0, 0, nullptr};
    x86_module_register(&m);
  }
  return 0;
}

const char* vd::native::guest_command_line() {
  static char line[128];
  static std::once_flag once;
  // Concurrent first callers wait for one build, and all callers share the same buffer.
  std::call_once(once, [] { snprintf(line, sizeof line, "\"%s\"", "Vordo.exe"); });
  return line;
}

namespace {
uint32_t memo_home(const char* name) {
  uint64_t product = uint64_t(reinterpret_cast<uintptr_t>(name)) * 0x9E3779B97F4A7C15ull;
  // The top eight bits give 0 to 255, which fits exactly 256 slots; another slot count needs
  // another shift.
  return uint32_t(product >> 56);
}
}  // namespace

X86Module* vd::native::module_name_memo_get(ModuleNameMemo* memo, const char* name) {
  if (!memo || !name) return nullptr;
  uint32_t slot = memo_home(name);
  for (int probe = 0; probe < kModuleNameMemoSlots; ++probe) {
    const char* key = memo->keys[slot].load(std::memory_order_acquire);
    if (key == name) return memo->values[slot];
    // Keys are not removed one by one, so an empty slot proves the name was not stored further
    // along.
    if (key == nullptr) return nullptr;
    slot = (slot + 1) % kModuleNameMemoSlots;
  }
  return nullptr;
}

void vd::native::module_name_memo_put(ModuleNameMemo* memo, const char* name, X86Module* module) {
  if (!memo || !name) return;
  uint32_t slot = memo_home(name);
  for (int probe = 0; probe < kModuleNameMemoSlots; ++probe) {
    const char* expected = nullptr;
    // A failed exchange loads the present key into expected, which shows whether the slot already
    // belongs to this name.
    if (memo->keys[slot].compare_exchange_strong(expected, name, std::memory_order_acq_rel) || expected == name) {
      memo->values[slot] = module;
      return;
    }
    // When all slots hold other names the entry is dropped, and later gets simply miss.
    slot = (slot + 1) % kModuleNameMemoSlots;
  }
}

void vd::native::modules_clear_for_tests() {
  g_head = nullptr;
  for (uint32_t& base : g_guest_module_base) base = 0;
}
