// Calls emulated entry points the way the dispatcher does: a CPU record whose ESP points at
// a return address with the argument words above it, on a guest stack page; a scratch area
// of guest memory for strings and structures; what the guest observes afterwards (EAX, EDX,
// the ESP delta, the last error, memory written).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "tools/fixture-game/test_support.h"
#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/guest_heap.h"
#include "guest/host_imports.h"
#include "guest/win_entry.h"

namespace k32test {

inline constexpr uint32_t kStackBase = 0x00300000;
inline constexpr uint32_t kStackSize = 0x10000;
inline constexpr uint32_t kScratchBase = 0x00320000;
inline constexpr uint32_t kScratchSize = 0x40000;
inline constexpr uint32_t kReturnAddress = 0x00401234;

inline void map_once() {
  static bool done = [] {
    if (guest_memory_init() != 0) return false;
    guest_memory_map_fixed(kStackBase, kStackSize, kGuestProtRead | kGuestProtWrite);
    guest_memory_map_fixed(kScratchBase, kScratchSize, kGuestProtRead | kGuestProtWrite);
    return true;
  }();
  ASSERT_TRUE(done);
}

// map_once() and a 16 MB guest heap at its usual base, made once per process.
inline void map_once_with_heap() {
  map_once();
  static bool heap = [] {
    guest_heap_init(kGuestHeapBase, 0x01000000);
    return true;
  }();
  (void)heap;
}

struct GuestCall {
  X86pCpu cpu{};
  uint32_t esp_before = 0;
  uint32_t next = kScratchBase;

  GuestCall() {
    map_once();
    memset(g_guest_memory_base + kScratchBase, 0, kScratchSize);
  }

  // Calls fn with the argument words; EAX is preset to a marker so a missed write shows.
  void call(HostImportFn fn, std::initializer_list<uint32_t> args) {
    lay_out(args.begin(), args.size());
    fn(&cpu);
  }
  // A fresh CPU record (EAX the marker) with ESP at the return address and the n argument
  // words above it, `slack` bytes below the stack's top; answers that ESP.
  uint32_t lay_out(const uint32_t* words, size_t n, uint32_t slack = 256) {
    x86p_cpu_reset(&cpu);
    cpu.eax = 0xCCCCCCCC;
    uint32_t esp = kStackBase + kStackSize - slack - 4 * static_cast<uint32_t>(n);
    put32(esp, kReturnAddress);
    for (size_t i = 0; i < n; ++i) put32(esp + 4 + 4 * static_cast<uint32_t>(i), words[i]);
    cpu.esp = esp;
    esp_before = esp;
    return esp;
  }
  uint32_t eax() const { return cpu.eax; }
  uint32_t esp_delta() const { return cpu.esp - esp_before; }

  // Scratch memory, 16-byte aligned.
  uint32_t alloc(uint32_t size) {
    uint32_t a = next;
    next += (size + 15) & ~15u;
    return a;
  }
  uint32_t str(const std::string& s) {
    uint32_t a = alloc(static_cast<uint32_t>(s.size() + 1));
    memcpy(g_guest_memory_base + a, s.c_str(), s.size() + 1);
    return a;
  }
  uint32_t wstr(const std::u16string& s) {
    uint32_t a = alloc(static_cast<uint32_t>(2 * (s.size() + 1)));
    memcpy(g_guest_memory_base + a, s.c_str(), 2 * (s.size() + 1));
    return a;
  }
  static void put32(uint32_t a, uint32_t v) { memcpy(g_guest_memory_base + a, &v, 4); }
  static uint32_t get32(uint32_t a) {
    uint32_t v;
    memcpy(&v, g_guest_memory_base + a, 4);
    return v;
  }
  static uint16_t get16(uint32_t a) {
    uint16_t v;
    memcpy(&v, g_guest_memory_base + a, 2);
    return v;
  }
  static uint8_t get8(uint32_t a) { return g_guest_memory_base[a]; }
  static std::string text(uint32_t a) { return std::string(reinterpret_cast<const char*>(g_guest_memory_base + a)); }
};

// Collects the log lines written while it lives.
using LogCapture = fixture::LogCapture;

}  // namespace k32test
