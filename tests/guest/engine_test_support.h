// Setting up the real execution engine in a test process: a small code cache, module
// records for the game's modules (so the overrides other parts of the host register on
// them resolve), then the engine itself. One engine per process: call these once, from
// the test's one-time setup.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

#include "tools/fixture-game/test_support.h"
#include "config/runtime_config.h"
#include "cpu/guest_memory.h"
#include "guest/engine_glue.h"
#include "guest/guest_heap.h"
#include "guest/modules.h"
#include "guest/overrides.h"
#include "guest/pe_loader.h"
#include "tarsel/cvar.h"

namespace enginetest {

// The runtime settings registered, with a code cache small enough for a test.
inline void configure_small_engine() {
  vd::config::runtime_config_register();
  tarsel::cvar::set_arg("jit.code_mb", "32");
  tarsel::cvar::set_arg("jit.blocks", "16384");
}

// A small engine's settings and fresh guest memory with code (read, write, execute) at
// code_base, a stack below stack_top and the guest heap at heap_base, 16 MiB: false when a
// mapping fails.
inline bool map_code_stack_heap(uint32_t code_base, uint32_t code_size, uint32_t stack_base, uint32_t stack_top,
                                uint32_t heap_base) {
  configure_small_engine();
  if (guest_memory_init() != 0) return false;
  const int rwx = kGuestProtRead | kGuestProtWrite | kGuestProtExec;
  if (guest_memory_map_fixed(code_base, code_size, rwx) != 0) return false;
  if (guest_memory_map_fixed(stack_base, stack_top - stack_base, kGuestProtRead | kGuestProtWrite) != 0) return false;
  return guest_heap_init(heap_base, 0x01000000) == 0;
}

// Registers a record for every game module. With exe_base nonzero the stand-in Vordo.exe is
// mapped there at its linked base, exe_size long; with 0 it is a record far from everything
// like the others.
inline void register_game_modules(uint32_t exe_base, uint32_t exe_size) {
  static X86Module game[vd::native::kGuestModuleCount];
  static uint32_t game_base[vd::native::kGuestModuleCount];
  for (int i = 0; i < vd::native::kGuestModuleCount; i++) {
    const char* name = vd::native::kGuestModuleNames[i];
    bool exe = strstr(name, ".exe") != nullptr;
    bool mapped = exe && exe_base != 0;
    game_base[i] = mapped ? exe_base : 0x40000000u + 0x01000000u * uint32_t(i);
    uint32_t linked = mapped ? exe_base : exe ? 0x00400000u : 0x10000000u;
    game[i] = {name, &game_base[i], linked, mapped ? exe_size : 0x01000000u, nullptr};
    x86_module_register(&game[i]);
  }
}

// Resolves the registered overrides and starts the engine; a refusal is printed.
inline bool start_engine() {
  x86_overrides_resolve();
  char msg[256] = "";
  if (!vd::native::engine_init(msg, sizeof msg)) {
    fprintf(stderr, "engine_init: %s\n", msg);
    return false;
  }
  return true;
}

// A small engine on fresh guest memory, with the guest heap at its usual place.
inline void start_engine_with_heap() {
  configure_small_engine();
  ASSERT_EQ(guest_memory_init(), 0);
  char msg[256] = "";
  ASSERT_EQ(vd::native::engine_init(msg, sizeof msg), 1) << msg;
  ASSERT_EQ(guest_heap_init(kGuestHeapBase, kGuestHeapSize), 0);
}

// The module record of the stand-in libQVCore.dll that map_core_module registers.
inline X86Module& core_module() {
  static uint32_t base = 0;
  static X86Module core = {"libQVCore.dll", &base, 0, 0, nullptr};
  return core;
}

// Maps a stand-in libQVCore.dll made by the image writer and registers it as the only module;
// the host's own overrides are dropped too, since they name the real modules, which are not
// here. Once per process.
inline void map_core_module(const std::vector<uint8_t>& bytes, PeImage* image) {
  static fixture::TempFile file(bytes, "libQVCore.dll");
  ASSERT_EQ(pe_map(file.path().c_str(), image), 0);
  vd::native::modules_clear_for_tests();
  X86Module& core = core_module();
  *core.base = image->base;
  core.linked_base = image->linked_base;
  core.image_size = image->image_size;
  x86_module_register(&core);
  vd::native::overrides_clear_for_tests();
}

// A guest word, 0 where nothing readable is mapped.
inline uint32_t word(uint32_t address) {
  uint32_t v = 0;
  guest_memory_try_read(address, &v, 4);
  return v;
}

// A small guest assembler for code written at `at`; call_iat(i) calls through the i-th word
// of the import address table at iat_base.
struct GuestAsm {
  std::vector<uint8_t> b;
  uint32_t at;
  uint32_t iat_base;
  GuestAsm(uint32_t address, uint32_t iat) : at(address), iat_base(iat) {}
  uint32_t here() const { return at + uint32_t(b.size()); }
  GuestAsm& bytes(std::initializer_list<uint8_t> v) {
    b.insert(b.end(), v);
    return *this;
  }
  GuestAsm& d(uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  GuestAsm& push(uint32_t v) { return bytes({0x68}).d(v); }
  GuestAsm& call_iat(int i) { return bytes({0xFF, 0x15}).d(iat_base + 4u * uint32_t(i)); }
  GuestAsm& call(uint32_t target) {
    bytes({0xE8});
    return d(target - (here() + 4));
  }
  GuestAsm& add_esp(uint8_t n) { return bytes({0x83, 0xC4, n}); }
  GuestAsm& store_eax(uint32_t address) { return bytes({0xA3}).d(address); }
  GuestAsm& store_edx(uint32_t address) { return bytes({0x89, 0x15}).d(address); }
  GuestAsm& ret() { return bytes({0xC3}); }
  GuestAsm& ret_n(uint16_t n) { return bytes({0xC2, uint8_t(n), uint8_t(n >> 8)}); }
  void write() { ASSERT_EQ(guest_memory_try_write(at, b.data(), b.size()), 1); }
};

}  // namespace enginetest
