// Module registry: the game's own PE images (Vordo.exe and the 19 DLLs beside it), where
// each was mapped, and the look-ups from a guest address to its module and linked address
// and back that overrides, reports and game bridges rely on. Also the guest's command-line
// text and a memo that speeds up module look-ups by name-text identity.
//
// The list runs in reverse registration order (registration pushes at the head), so after
// guest_modules_register it starts with Vordo.exe and ends with libQVDisplay.dll. Records
// are static and never unregistered; look-ups walk the list without locks once start-up has
// filled it.
#pragma once

#include <atomic>
#include <cstdint>

struct X86Module {
  const char* name;      // as the game's import tables spell it; compared without case
  uint32_t* base;        // word holding the mapped base, 0 while unmapped
  uint32_t linked_base;  // the image's ImageBase, written when mapped
  uint32_t image_size;   // written when mapped
  X86Module* next;
};

void x86_module_register(X86Module* module);
X86Module* x86_modules();
// Mapped base of the first module of that name (case-insensitive); 0 when none or unmapped.
uint32_t x86_module_base(const char* name);
// Mapped base of the first mapped module linked at `linked_base`; 0 when none.
uint32_t x86_module_base_linked_at(uint32_t linked_base);
// The first mapped module whose [base, base + size) holds the address, or null. A mapped
// module without a size is a host defect: message, abort.
X86Module* x86_module_for(uint32_t address);
// Name of the export starting exactly at the address in the module holding it, or null.
const char* x86_native_name_at(uint32_t address);
// Guest address and name of the nearest named export at or below the address in the module
// holding it; 0 and no name when none (an export at relative address 0 also gives 0).
uint32_t x86_native_entry_containing(uint32_t address, const char** name_out);
// The module holding the address, its name and the address in its linked space; null, no
// name and the address unchanged when no module holds it.
X86Module* x86_guest_addr_of(uint32_t address, const char** module_name_out, uint32_t* linked_out);

namespace vd::native {

// The guest module table, in registration order.
inline constexpr int kGuestModuleCount = 20;
extern const char* const kGuestModuleNames[kGuestModuleCount];

// Each module's base word, in table order (kGuestModuleNames[i] uses g_guest_module_base[i]).
extern uint32_t g_guest_module_base[kGuestModuleCount];

// Fills and registers the 20 records in table order; 0.
int guest_modules_register();

// "\"Vordo.exe\"", built once on first use.
const char* guest_command_line();

// Memo from a module-name pointer (its identity, not its text) to a module.
inline constexpr int kModuleNameMemoSlots = 256;
struct ModuleNameMemo {
  std::atomic<const char*> keys[kModuleNameMemoSlots];
  X86Module* values[kModuleNameMemoSlots];
};
X86Module* module_name_memo_get(ModuleNameMemo* memo, const char* name);
void module_name_memo_put(ModuleNameMemo* memo, const char* name, X86Module* module);

// Empties the list (tests only; the process never unregisters).
void modules_clear_for_tests();

}  // namespace vd::native
