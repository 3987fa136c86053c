// The game bridge tests: the execution engine, the look-alike Vordo.exe (mapped 1 MiB above
// its linked base, so that every image-relative address is moved), a CPU record on the test
// stack, a scratch area for the game objects a test lays out, and the look-alike's pristine
// data and an empty call log before every test. The call log is the transcript a test
// compares with its expected table.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/engine_test_support.h"
#include "guest/guest_heap.h"
#include "tools/fixture-game/test_support.h"
#include "tools/input-fixture/lookalike.h"
#include "win32/kernel32/kernel32_test_support.h"

namespace gametest {

using inputfixture::at;
using inputfixture::LookAlike;

// The placement is the executable's: the first call chooses it.
inline void engine_once(inputfixture::Placement placement = inputfixture::Placement::kAboveLinkedBase) {
  static bool ok = [placement] {
    enginetest::configure_small_engine();
    k32test::map_once_with_heap();
    enginetest::register_game_modules(0, 0);
    LookAlike::get(placement);  // registered last, so it is the Vordo.exe every look-up finds
    return enginetest::start_engine();
  }();
  ASSERT_TRUE(ok);
}

// Guest memory of the test: stores at absolute guest addresses.
inline void put32(uint32_t a, uint32_t v) { memcpy(g_guest_memory_base + a, &v, 4); }
inline void put16(uint32_t a, uint16_t v) { memcpy(g_guest_memory_base + a, &v, 2); }
inline void put8(uint32_t a, uint8_t v) { g_guest_memory_base[a] = v; }
inline void putf(uint32_t a, float f) { memcpy(g_guest_memory_base + a, &f, 4); }
inline void put_text(uint32_t a, const std::string& t) { memcpy(g_guest_memory_base + a, t.c_str(), t.size() + 1); }
inline uint32_t get32(uint32_t a) {
  uint32_t v;
  memcpy(&v, g_guest_memory_base + a, 4);
  return v;
}
inline uint8_t get8(uint32_t a) { return g_guest_memory_base[a]; }
// An address of the mapped image by its offset from the image base.
inline uint32_t img(uint32_t offset) { return LookAlike::image() + offset; }

struct GameTest : ::testing::Test {
  X86pCpu cpu{};
  fixture::LogCapture log;
  uint32_t next = k32test::kScratchBase;

  // The image's placement for this executable.
  virtual inputfixture::Placement placement() const { return inputfixture::Placement::kAboveLinkedBase; }

  void SetUp() override {
    engine_once(placement());
    LookAlike::get(placement()).reset();
    memset(g_guest_memory_base + k32test::kScratchBase, 0, k32test::kScratchSize);
    x86p_cpu_reset(&cpu);
    cpu.esp = k32test::kStackBase + k32test::kStackSize - 2048;
    log.clear();
  }
  // Zeroed scratch for a game object, 16-aligned.
  uint32_t alloc(uint32_t size) {
    uint32_t a = next;
    next += (size + 15) & ~15u;
    EXPECT_LE(next, k32test::kScratchBase + k32test::kScratchSize) << "the test's scratch area is full";
    return a;
  }
  uint32_t text(const std::string& t) {
    uint32_t a = alloc(uint32_t(t.size()) + 1);
    put_text(a, t);
    return a;
  }
};

}  // namespace gametest
