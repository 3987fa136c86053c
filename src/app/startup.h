// Start-up of the guest process: the fixed low guest pages the runtime lays out, the image
// slots the game's modules are mapped into, the import resolver used at binding time (with
// its unbound-import page), and the dependency-ordered run of the DLL entry points.
//
// Guest layout fixed here: 0x90000 (64 KiB, no access) is the unbound-import page, whose
// 16-byte steps stand for imports nobody answers; 0xB0000 is the native data page; the main
// guest stack is 1 MiB at 0x26000000. Everything here runs on the main thread before any
// other guest thread exists.
#pragma once
#include <cstdint>

#include "guest/pe_loader.h"

// Mapped base of libQVDisplay.dll, the engine module the battery calls into (0 until mapped).
extern uint32_t g_imgbase;

namespace vd::native {

inline constexpr uint32_t kPoisonPage = 0x90000;
inline constexpr uint32_t kPoisonPageSize = 0x10000;
inline constexpr uint32_t kPoisonStride = 16;
inline constexpr int kPoisonRecordMax = 512;
inline constexpr int kPoisonNameMax = 192;  // including the NUL
inline constexpr uint32_t kNativeDataPage = 0xB0000;
inline constexpr uint32_t kNativeDataPageSize = 4096;
inline constexpr uint32_t kMainStackBase = 0x26000000;
inline constexpr uint32_t kMainStackSize = 0x100000;
inline constexpr uint32_t kMainStackTop = kMainStackBase + kMainStackSize;
inline constexpr uint32_t kProgramEntryEsp = 0x260FFFBC;
inline constexpr uint32_t kDllEntryEsp = 0x260FFFB0;  // 0x50 below the stack's top
inline constexpr int kImageSlots = 24;
inline constexpr int kMaxInitModules = 24;  // MAX_INIT_MODULES in messages
inline constexpr uint32_t kDllProcessAttach = 1;

struct PoisonRecord {
  uint32_t address;
  const char* dll;  // the import directory's text
  char name[kPoisonNameMax];
};

// --- Import binding ---
// The resolver handed to pe_bind_imports: a runtime-library data export, the export of a
// mapped guest module of that name, a host import table entry's thunk, a native export; by
// ordinal only the host table. Anything else gets the next poison address. Never fails.
uint32_t resolve_import(const char* dll, const char* name, int by_ordinal, uint16_t ordinal, void* context);
// Maps the unbound-import page with no access: 1, or 0 after the message.
int poison_init();
int startup_imports_bound();
int startup_imports_poisoned();
// Record k (0-based) of the poisoned imports, null beyond those kept.
const PoisonRecord* poison_record(int k);

// --- Image slots ---
// Maps every registered module from the installation directory in module-list order and
// fills its record: 0, or the exit status (1) after the message.
int startup_map_modules(const char* install_dir);
// Releases every filled image slot.
void startup_unmap_images();
int startup_images_mapped();

// --- Binding and initialisation ---
// Binds every module's imports and registers its static TLS: 0, or 1 after a refusal.
int startup_bind_modules();
// Runs every guest DLL's entry point, dependencies first: 0, or -1 (the cycle and count
// messages are logged here; a refusing entry point is left to the caller to report).
int modules_init();
// The program module: the last module in list order that is not a DLL; null when none.
struct ProgramModule {
  const char* name;
  uint32_t base;
  uint32_t entry;
};
bool startup_program_module(ProgramModule* out);

// Forgets poison records, counters and image slots (tests only; nothing is unmapped).
void startup_reset_for_tests();

}  // namespace vd::native
