// Start-up of the guest process: image slots, import binding with the unbound-import page,
// and the DLL entry points run dependencies first. See startup.h for the guest layout.
#include "app/startup.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/engine_glue.h"
#include "guest/modules.h"
#include "win32/msvcrt/msvcr71.h"
#include "guest/teb.h"
#include "guest/thunks.h"
#include "guest/write_watch.h"
#include "tarsel/log.h"
#include "win32/paths/guest_paths.h"

// Takes the registered guest modules from files to initialised code, with the module list as the
// shared state. Mapping fills each module's base, binding then looks up exports through those
// bases, and the entry points run last because they call through the bound imports. A base of 0
// marks a module as not mapped. An import that nothing answers still gets an address, backed by a
// record from which x86_poison_name later recovers the DLL and import name.
uint32_t g_imgbase = 0;

namespace vd::native {
namespace {

constexpr size_t kModulePathMax = 4096;

PoisonRecord g_poison[kPoisonRecordMax];
int g_npoison = 0;
int g_nbound = 0;

PeImage g_images[kImageSlots];
int g_nimages = 0;

bool is_runtime_library(const char* dll) {
  return strcasecmp(dll, "MSVCRT.dll") == 0 || strcasecmp(dll, "MSVCR71.dll") == 0;
}

// Returns 0 when nothing answers, which resolve_import turns into a poison address. A guest module
// of the right name that lacks the export does not end the search: the host thunk and then the
// native export are still tried. An import without a name takes the ordinal path too.
uint32_t resolve_bound(const char* dll, const char* name, int by_ordinal, uint16_t ordinal) {
  if (!by_ordinal && name) {
    if (is_runtime_library(dll)) {
      if (uint32_t data = x86_native_data_export(dll, name)) return data;
    }
    for (X86Module* m = x86_modules(); m; m = m->next) {
      if (strcasecmp(m->name, dll) != 0) continue;
      // The first module of that name decides: its export, or nothing from the modules.
      uint32_t base = *m->base;
      if (base != 0) {
        if (uint32_t rva = pe_export_rva(base, name)) return base + rva;
      }
      break;
    }
    if (uint32_t thunk = x86_native_thunk(dll, name)) return thunk;
    return x86_native_export_addr(dll, name);
  }
  // Another guest module's exports are never searched by ordinal.
  return x86_native_thunk_at(dll, nullptr, ordinal);
}

// The write watch is told of the address and value before the store is made, so guest memory set
// up here should go through this helper and not be written directly.
void write_word(uint32_t address, uint32_t value) {
  vd_write_watch_store_check(address, value);
  guest_memory_try_write(address, &value, 4);
}

}  // namespace

uint32_t resolve_import(const char* dll, const char* name, int by_ordinal, uint16_t ordinal, void*) {
  if (!dll) dll = "";
  if (uint32_t found = resolve_bound(dll, name, by_ordinal, ordinal)) {
    g_nbound++;
    return found;
  }
  if (g_npoison >= kPoisonRecordMax) return kPoisonPage;  // every further one shares the first address
  PoisonRecord& r = g_poison[g_npoison];
  // The address encodes the record's index: the third unresolved import has g_npoison 2 and gets
  // 0x90000 + 16 * 2 = 0x90020. Repeats are not merged, so the same missing import in two modules
  // takes two records.
  r.address = kPoisonPage + kPoisonStride * uint32_t(g_npoison);
  // Only the pointer is kept, so the DLL text must outlive the record; the import name below is
  // copied and cut to 191 characters.
  r.dll = dll;
  if (by_ordinal || !name)
    snprintf(r.name, sizeof r.name, "#%u (by ordinal)", unsigned(ordinal));
  else
    snprintf(r.name, sizeof r.name, "%s", name);
  g_npoison++;
  return r.address;
}

int poison_init() {
  if (guest_memory_map_fixed(kPoisonPage, kPoisonPageSize, 0) != 0) {
    vd_log_error("vdnative: could not reserve the unbound-import page; unresolved imports would read as plausible "
                 "values\n");
    return 0;
  }
  return 1;
}

int startup_imports_bound() { return g_nbound; }
// Stops at kPoisonRecordMax, so a result of 512 means 512 or more.
int startup_imports_poisoned() { return g_npoison; }

const PoisonRecord* poison_record(int k) {
  if (k < 0 || k >= g_npoison) return nullptr;
  return &g_poison[k];
}

int startup_map_modules(const char* install_dir) {
  for (X86Module* m = x86_modules(); m; m = m->next) {
    if (g_nimages >= kImageSlots) {
      vd_log_error("vdnative: more modules than image slots\n");
      return 1;
    }
    char path[kModulePathMax];
    int n = snprintf(path, sizeof path, "%s/%s", install_dir, m->name);
    // snprintf returns the length it needed without the NUL, so 4095 still fits the buffer and
    // 4096 is already cut short.
    if (n < 0 || size_t(n) >= sizeof path) {
      vd_log_error("vdnative: the path of %s under %s is longer than %zu bytes; NOTHING more was mapped.\n", m->name,
                   install_dir, kModulePathMax - 1);
      return 1;
    }
    // Module files are found as guest paths are: without regard to ASCII case.
    if (access(path, F_OK) != 0 && size_t(n) < kHostPathMax) {
      char found[kHostPathMax];
      memcpy(found, path, size_t(n) + 1);
      if (resolve_case_insensitive(found, install_dir)) memcpy(path, found, strlen(found) + 1);
    }
    PeImage& image = g_images[g_nimages];
    if (pe_map(path, &image) != 0) return 1;
    // Counted only after a successful mapping, so when a later module fails, startup_unmap_images
    // still releases exactly the slots filled so far.
    g_nimages++;
    *m->base = image.base;
    m->linked_base = image.linked_base;
    m->image_size = image.image_size;
    vd_log_info("mapped %-18s at 0x%08x (%u bytes)%s\n", m->name, image.base, image.image_size,
                image.base != image.linked_base ? "  [relocated]" : "");
  }
  return 0;
}

// Module records holding an image's base go back to 0 before that image is released, so that code
// testing for 0 no longer reaches into it.
void startup_unmap_images() {
  for (int i = 0; i < g_nimages; i++) {
    uint32_t base = g_images[i].base;
    for (X86Module* m = x86_modules(); m; m = m->next)
      if (*m->base == base && base != 0) *m->base = 0;
    pe_unmap(&g_images[i]);
  }
  g_nimages = 0;
}

int startup_images_mapped() { return g_nimages; }

// Every module must be mapped before this runs: an export of a guest module whose base is still 0
// is not found, and the import would fall through to a host entry or a poison address.
int startup_bind_modules() {
  for (X86Module* m = x86_modules(); m; m = m->next) {
    uint32_t base = *m->base;
    if (base == 0) continue;
    pe_bind_imports(base, resolve_import, nullptr, nullptr, nullptr);
    if (guest_teb_register_image(base) != 1) {
      vd_log_error("vdnative: %s cannot be prepared for its static TLS; NOTHING of it was run.\n", m->name);
      return 1;
    }
  }
  return 0;
}

int modules_init() {
  X86Module* list[kMaxInitModules];
  bool done[kMaxInitModules] = {};
  int total = 0;
  for (X86Module* m = x86_modules(); m; m = m->next) {
    if (total == kMaxInitModules) {
      vd_log_error("module_init: more than %d modules are linked; raise MAX_INIT_MODULES in src/app/vdnative. "
                   "Nothing was initialised.\n",
                   kMaxInitModules);
      return -1;
    }
    list[total++] = m;
  }
  int initialised = 0;
  // Each pass that continues finishes at least one module, so total passes are enough. If A
  // imports B and is listed first, pass 0 skips A and runs B, and pass 1 runs A. A pass without
  // progress means that the remaining modules wait on each other.
  for (int pass = 0; pass < total && initialised < total; pass++) {
    int progress = 0;
    for (int i = 0; i < total; i++) {
      if (done[i]) continue;
      uint32_t base = *list[i]->base;
      bool ready = true;
      // A module waits while any other unfinished module is among its imports; importing itself
      // does not hold it back.
      for (int j = 0; j < total && ready; j++)
        if (j != i && !done[j] && pe_imports_module(base, list[j]->name)) ready = false;
      if (!ready) continue;
      // An EXE is not run but still counts as done below, so DLLs that import from it are not held
      // up. The same goes for a DLL without an entry point.
      if (!pe_is_dll(base)) {
        vd_log_info("  skip %-18s it is an EXE; its entry point is the program (use --run)\n", list[i]->name);
      } else if (uint32_t rva = pe_entry_rva(base)) {
        uint32_t entry = base + rva;
        X86pCpu cpu;
        x86p_cpu_reset(&cpu);
        cpu.esp = kDllEntryEsp;
        // Lays out a stdcall DllMain frame: the return address at esp, then the module base, the
        // reason and a reserved 0. The sentinel stands where a guest caller's return address would
        // be.
        write_word(kDllEntryEsp, kGuestCallSentinel);
        write_word(kDllEntryEsp + 4, base);
        write_word(kDllEntryEsp + 8, kDllProcessAttach);
        write_word(kDllEntryEsp + 12, 0);
        vd_log_info("  init %-18s entry 0x%08x\n", list[i]->name, entry);
        x86_dispatch(&cpu, entry);
        vd_log_info("       returned eax=0x%08x\n", cpu.eax);
        // DllMain reports failure by returning 0; the modules after it are then left
        // uninitialised.
        if (cpu.eax == 0) return -1;
      }
      done[i] = true;
      initialised++;
      progress++;
    }
    if (progress == 0) break;
  }
  if (initialised == total) return 0;
  vd_log_error("module_init: %d of %d modules initialised; the rest import each other in a cycle, which this cannot "
               "order\n",
               initialised, total);
  return -1;
}

// Modules that are not mapped are passed over, and out is left untouched when false is returned.
// The name is borrowed from the module record.
bool startup_program_module(ProgramModule* out) {
  X86Module* program = nullptr;
  for (X86Module* m = x86_modules(); m; m = m->next)
    if (*m->base != 0 && !pe_is_dll(*m->base)) program = m;
  if (!program) return false;
  out->name = program->name;
  out->base = *program->base;
  out->entry = out->base + pe_entry_rva(out->base);
  return true;
}

void startup_reset_for_tests() {
  memset(g_poison, 0, sizeof g_poison);
  g_npoison = 0;
  g_nbound = 0;
  memset(g_images, 0, sizeof g_images);
  g_nimages = 0;
  g_imgbase = 0;
}

}  // namespace vd::native

// The name of the poisoned import behind an address of the unbound-import page.
const char* x86_poison_name(uint32_t address, const char** dll_out) {
  using namespace vd::native;
  if (address < kPoisonPage || address >= kPoisonPage + kPoisonPageSize) return nullptr;
  // The division drops the offset within a step, so 0x90025 gives record 2 just as 0x90020 does.
  // Addresses in the page beyond the records in use give null, and dll_out is then not written.
  const PoisonRecord* r = poison_record(int((address - kPoisonPage) / kPoisonStride));
  if (!r) return nullptr;
  if (dll_out) *dll_out = r->dll;
  return r->name;
}
