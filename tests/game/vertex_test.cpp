// The vertex colour swizzle and the vertex builder answered natively: the swapped bytes, the
// state and counter bytes for every flag, descriptors of another kind, the write watch, a
// full builder and one without texture coordinates, the builder's leaf from translated code,
// and both verify modes. Each against the look-alike's own body (its unregistered copy).
#include <gtest/gtest.h>

#include "game/vertex_builder.h"
#include "game/vertex_color.h"
#include "guest/leaves.h"
#include "guest/write_watch.h"
#include "tests/game/replacement_test_support.h"

using namespace replacementtest;
using namespace vd::native;

namespace {

struct GameVertex : ::testing::Test {
  X86pCpu cpu{};
  fixture::LogCapture log;
  uint32_t buffer = 0, resource = 0, data = 0, descriptor = 0, builder = 0, positions = 0, colours = 0, texcoords = 0,
           args = 0;

  void SetUp() override {
    engine_once();
    inputfixture::LookAlike::get().reset();
    memset(g_guest_memory_base + k32test::kScratchBase, 0, k32test::kScratchSize);
    set_flag("gfx.vtx_swizzle_verify", false);
    set_flag("gfx.vtx_builder_verify", false);
    vertex_color_reset_for_tests();
    vertex_builder_reset_for_tests();
    const uint32_t base = k32test::kScratchBase + 0x20000;
    buffer = base, resource = base + 0x100, descriptor = base + 0x200, data = base + 0x1000;
    builder = base + 0x300, args = base + 0x400, positions = base + 0x2000, colours = base + 0x3000,
    texcoords = base + 0x3800;
  }
  void make_buffer(uint8_t stride, uint8_t colour_offset, uint8_t state, uint8_t counter) {
    put32(buffer + 8, resource);
    put32(resource + 80, data);
    g_guest_memory_base[buffer + 56] = stride;
    g_guest_memory_base[buffer + 59] = colour_offset;
    g_guest_memory_base[buffer + 96] = state;
    g_guest_memory_base[buffer + 104] = counter;
    for (uint32_t i = 0; i < 0x800; ++i) g_guest_memory_base[data + i] = uint8_t(i * 7 + 1);
  }
  void describe(uint32_t kind, uint32_t first, uint32_t count) {
    put32(descriptor + 4, kind);
    put32(descriptor + 8, first);
    put32(descriptor + 12, count);
  }
  void swizzle(uint32_t target, uint32_t flags) {
    x86p_cpu_reset(&cpu);
    cpu.esp = k32test::kStackBase + k32test::kStackSize - 2048;
    cpu.eax = 0xEAEAEAEA;
    thiscall(&cpu, target, buffer, {descriptor, flags});
  }
  std::vector<uint8_t> buffer_state() const {
    std::vector<uint8_t> s(g_guest_memory_base + data, g_guest_memory_base + data + 0x800);
    s.push_back(g_guest_memory_base[buffer + 96]);
    s.push_back(g_guest_memory_base[buffer + 104]);
    return s;
  }
  static uint32_t gfx(uint32_t linked) { return qvgfx().mapped(linked); }
  static uint32_t gfx_copy(uint32_t linked) { return qvgfx().mapped(linked) - kCopyDistance; }
};

TEST_F(GameVertex, TheSwizzleWordExchangesBytesZeroAndTwo) {
  EXPECT_EQ(vtx_color_swizzle_word(0xAABBCCDDu), 0xAADDCCBBu);
  EXPECT_EQ(vtx_color_swizzle_word(0x00FF0000u), 0x000000FFu);
}

TEST_F(GameVertex, TheSwizzleIsTheGameBodysForEveryKindFlagAndCounter) {
  struct Row {
    const char* what;
    uint32_t kind, first, count, flags;
    uint8_t stride, offset, state, counter;
    uint8_t want_state, want_counter;
  } rows[] = {
      {"kind 2, flags 0", 2, 3, 10, 0, 24, 12, 0x10, 5, 0x11, 4},
      {"flags 2", 2, 0, 4, 2, 16, 0, 0x10, 5, 0x12, 4},
      {"flags 1", 2, 1, 4, 1, 32, 28, 0x10, 5, 0x10, 4},
      {"flags 3", 2, 1, 4, 3, 32, 28, 0x10, 5, 0x10, 4},
      {"counter 0 wraps", 2, 0, 1, 0, 16, 4, 0, 0, 1, 255},
      {"kind 1: no colour changes", 1, 0, 8, 0, 16, 4, 0, 9, 1, 8},
      {"no vertices", 2, 0, 0, 2, 16, 4, 0, 9, 2, 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    make_buffer(row.stride, row.offset, row.state, row.counter);
    describe(row.kind, row.first, row.count);
    const std::vector<uint8_t> before = buffer_state();
    swizzle(gfx_copy(kVtxColorSwizzle), row.flags);
    const std::vector<uint8_t> guest = buffer_state();
    make_buffer(row.stride, row.offset, row.state, row.counter);
    swizzle(gfx(kVtxColorSwizzle), row.flags);
    EXPECT_EQ(buffer_state(), guest);
    EXPECT_EQ(cpu.eax, 0xEAEAEAEAu) << "EAX untouched";
    EXPECT_EQ(g_guest_memory_base[buffer + 96], row.want_state);
    EXPECT_EQ(g_guest_memory_base[buffer + 104], row.want_counter);
    if (row.kind != 2) {
      EXPECT_TRUE(std::equal(before.begin(), before.end() - 2, guest.begin())) << "no colour changes";
    }
  }
}

TEST_F(GameVertex, WithTheWriteWatchArmedTheSwapIsADwordStoreOfTheSameBytes) {
  make_buffer(16, 4, 0, 3);
  describe(2, 0, 6);
  swizzle(gfx_copy(kVtxColorSwizzle), 0);
  const std::vector<uint8_t> guest = buffer_state();
  make_buffer(16, 4, 0, 3);
  x86_write_watch_arm(std::to_string(data + 4 + 16 * 2).c_str());
  const uint32_t hits = x86_write_watch_hits();
  swizzle(gfx(kVtxColorSwizzle), 0);
  EXPECT_EQ(x86_write_watch_hits() - hits, 1u) << "the watched vertex's colour store is reported";
  vd::native::write_watch_reset_for_tests();
  EXPECT_EQ(buffer_state(), guest);
}

TEST_F(GameVertex, SwizzleVerifyUndoesAndComparesWithTheGameBody) {
  set_flag("gfx.vtx_swizzle_verify", true);
  vertex_color_reset_for_tests();
  make_buffer(24, 8, 0, 7);
  describe(2, 2, 12);
  swizzle(gfx_copy(kVtxColorSwizzle), 0);
  const std::vector<uint8_t> guest = buffer_state();
  make_buffer(24, 8, 0, 7);
  swizzle(gfx(kVtxColorSwizzle), 0);
  EXPECT_EQ(buffer_state(), guest) << "swapped once, not twice";
  EXPECT_FALSE(log.has("disagrees"));
}

// A builder: capacity, base, count, texture flag and the three write addresses and strides.
void make_builder(uint32_t b, int32_t capacity, int32_t base, int32_t count, int32_t flag, uint32_t positions,
                  uint32_t colours, uint32_t texcoords) {
  put32(b + 12, uint32_t(capacity));
  put32(b + 20, uint32_t(base));
  put32(b + 32, uint32_t(count));
  put32(b + 36, uint32_t(flag));
  put32(b + 40, positions);
  put32(b + 44, colours);
  put32(b + 48, texcoords);
  put32(b + 72, 12);
  put32(b + 100, 4);
  put32(b + 128, 8);
}

TEST_F(GameVertex, TheBuilderIsTheGameBodysFullOrNotWithOrWithoutTextureCoordinates) {
  const uint32_t position = args, texture = args + 16;
  put32(position, 0x3F800000), put32(position + 4, 0x40000000), put32(position + 8, 0x40400000);
  put32(texture, 0x3E800000), put32(texture + 4, 0x3F000000);
  struct Row {
    const char* what;
    int32_t capacity, base, count, flag;
    uint32_t want_eax;
    bool written;
  } rows[] = {{"room, with texture coordinates", 16, 2, 3, 1, 8, true},
              {"room, flag 0", 16, 2, 3, 0, 0, true},
              {"room, negative flag", 16, 2, 3, -4, uint32_t(-4), true},
              {"full: capacity - base - 1 vertices", 16, 2, 13, 1, 13, false},
              {"beyond full", 16, 2, 20, 0, 20, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto run = [&](uint32_t target) {
      memset(g_guest_memory_base + positions, 0, 0x2000);
      make_builder(builder, row.capacity, row.base, row.count, row.flag, positions, colours, texcoords);
      x86p_cpu_reset(&cpu);
      cpu.esp = k32test::kStackBase + k32test::kStackSize - 2048;
      thiscall(&cpu, inputfixture::at(target), builder, {position, texture, 0xFF102030});
      std::vector<uint8_t> s(g_guest_memory_base + builder, g_guest_memory_base + builder + 132);
      s.insert(s.end(), g_guest_memory_base + positions, g_guest_memory_base + positions + 0x2000);
      return std::make_pair(cpu.eax, s);
    };
    const auto guest = run(inputfixture::kAddVertexCopy);
    const auto live = run(inputfixture::kAddVertexRoutine);
    EXPECT_EQ(live.first, guest.first);
    EXPECT_EQ(live.second, guest.second);
    EXPECT_EQ(live.first, row.want_eax);
    EXPECT_EQ(get32(builder + 32), uint32_t(row.count + (row.written ? 1 : 0)));
    EXPECT_EQ(get32(colours), row.written ? 0xFF102030u : 0u);
    EXPECT_EQ(get32(texcoords), row.written && row.flag > 0 ? 0x3E800000u : 0u) << "texture slot";
  }
}

TEST_F(GameVertex, TheBuilderLeafCompletesTranslatedCallsAndDeclinesInVerifyMode) {
  const uint32_t position = args, texture = args + 16;
  make_builder(builder, 64, 0, 0, 1, positions, colours, texcoords);
  // A caller in the look-alike libQVSg image: four addVertex calls.
  const uint32_t caller = write_caller(40, inputfixture::at(inputfixture::kAddVertexRoutine), 3, 4, true);
  auto completed = [] {
    uint64_t sum = 0;
    for (int i = 0; i < 16; ++i) {
      uint64_t done = 0, declined = 0;
      x86_override_leaf_counts(i, &done, &declined);
      sum += done;
    }
    return sum;
  };
  const uint64_t before = completed();
  x86p_cpu_reset(&cpu);
  cpu.esp = k32test::kStackBase + k32test::kStackSize - 2048;
  cpu.ecx = builder;
  call(&cpu, caller, {position, texture, 0x01020304});
  EXPECT_EQ(completed() - before, 4u);
  EXPECT_EQ(get32(builder + 32), 4u);
  EXPECT_EQ(get32(builder + 40), positions + 48);
  set_flag("gfx.vtx_builder_verify", true);
  vertex_builder_reset_for_tests();
  x86p_cpu_reset(&cpu);
  cpu.esp = k32test::kStackBase + k32test::kStackSize - 2048;
  cpu.ecx = builder;
  call(&cpu, caller, {position, texture, 0x01020304});
  EXPECT_EQ(completed() - before, 4u) << "the leaf declines; the handler verifies";
  EXPECT_EQ(get32(builder + 32), 8u) << "appended once per call";
  EXPECT_EQ(get32(colours + 4 * 7), 0x01020304u);
  EXPECT_FALSE(log.has("disagrees"));
}

}  // namespace
