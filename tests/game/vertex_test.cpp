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

// Runs the vertex colour swizzle and the builder's addVertex on identical memory, once through the
// unregistered copy and once through the registered routine, and compares the bytes and registers
// they leave. Swizzle tests lay out a buffer with make_buffer and describe, call swizzle and take
// buffer_state; builder tests fill a builder with make_builder and compare it together with the
// areas it writes. Both routines change their input in place, so the layout is rebuilt before each
// run. Some builder tests also call the leaf directly on a hand-made stack frame, where it must
// either finish the call or leave registers and memory as they were.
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
    // The three vertex areas lie back to back: positions takes 0x1000 bytes, colours 0x800 and
    // texcoords 0x800. The builder tests rely on this when they clear or compare 0x2000 bytes from
    // positions and so cover the three at once.
    builder = base + 0x300, args = base + 0x400, positions = base + 0x2000, colours = base + 0x3000,
    texcoords = base + 0x3800;
  }
  // The vertex data is reached in two steps, from buffer + 8 to the resource and from resource +
  // 80 to the data. The fill pattern rises by 7 per byte, so bytes 0 and 2 of a dword differ by 14
  // modulo 256 and a swap shows wherever it happens.
  void make_buffer(uint8_t stride, uint8_t colour_offset, uint8_t state, uint8_t counter) {
    put32(buffer + 8, resource);
    put32(resource + 80, data);
    g_guest_memory_base[buffer + 56] = stride;
    g_guest_memory_base[buffer + 59] = colour_offset;
    g_guest_memory_base[buffer + 96] = state;
    g_guest_memory_base[buffer + 104] = counter;
    for (uint32_t i = 0; i < 0x800; ++i) g_guest_memory_base[data + i] = uint8_t(i * 7 + 1);
  }
  // Kind 2 is the descriptor whose colours get swapped; first and count choose the vertices.
  void describe(uint32_t kind, uint32_t first, uint32_t count) {
    put32(descriptor + 4, kind);
    put32(descriptor + 8, first);
    put32(descriptor + 12, count);
  }
  void swizzle(uint32_t target, uint32_t flags) {
    x86p_cpu_reset(&cpu);
    cpu.esp = k32test::kStackBase + k32test::kStackSize - 2048;
    // A recognisable value in EAX, so the test can show that the routine returns without touching
    // it.
    cpu.eax = 0xEAEAEAEA;
    thiscall(&cpu, target, buffer, {descriptor, flags});
  }
  // The state byte and the counter byte come last, which lets a caller compare the vertex data
  // alone by leaving off the final two elements.
  std::vector<uint8_t> buffer_state() const {
    std::vector<uint8_t> s(g_guest_memory_base + data, g_guest_memory_base + data + 0x800);
    s.push_back(g_guest_memory_base[buffer + 96]);
    s.push_back(g_guest_memory_base[buffer + 104]);
    return s;
  }
  static uint32_t gfx(uint32_t linked) { return qvgfx().mapped(linked); }
  // Here the copy lies below the registered routine, hence the subtraction.
  static uint32_t gfx_copy(uint32_t linked) { return qvgfx().mapped(linked) - kCopyDistance; }
};

TEST_F(GameVertex, TheSwizzleWordExchangesBytesZeroAndTwo) {
  // Byte 0, DD, and byte 2, BB, change places while AA and CC stay where they are.
  EXPECT_EQ(vtx_color_swizzle_word(0xAABBCCDDu), 0xAADDCCBBu);
  EXPECT_EQ(vtx_color_swizzle_word(0x00FF0000u), 0x000000FFu);
}

TEST_F(GameVertex, TheSwizzleIsTheGameBodysForEveryKindFlagAndCounter) {
  // The state byte follows the flags: 0x10 becomes 0x11 for flags 0 and 0x12 for flags 2, and
  // stays 0x10 for flags 1 and 3. The counter drops by one in each row, wrapping from 0 to 255,
  // even when the kind or a count of 0 means no colour changes.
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
    // For another kind the data must equal what it was before the call; the two bytes left out are
    // the state and the counter, which do change.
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
  // Watches data + 36, the colour of vertex 2 at stride 16 and colour offset 4. One of the six
  // swaps touches it, so a single hit is expected.
  x86_write_watch_arm(std::to_string(data + 4 + 16 * 2).c_str());
  // Read after arming and subtracted later, so hits from earlier use of the watch do not count.
  const uint32_t hits = x86_write_watch_hits();
  swizzle(gfx(kVtxColorSwizzle), 0);
  EXPECT_EQ(x86_write_watch_hits() - hits, 1u) << "the watched vertex's colour store is reported";
  vd::native::write_watch_reset_for_tests();
  EXPECT_EQ(buffer_state(), guest);
}

// Swapping two bytes twice restores them, so verify mode has to undo the native swap before the
// game's body runs, or the buffer would end unswapped. The reference result comes from the copy,
// which swaps once.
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
  // The strides: 12 bytes for a position, 4 for a colour and 8 for texture coordinates. The last
  // one, at offset 128, is why tests save 132 bytes of the builder.
  put32(b + 72, 12);
  put32(b + 100, 4);
  put32(b + 128, 8);
}

TEST_F(GameVertex, TheBuilderIsTheGameBodysFullOrNotWithOrWithoutTextureCoordinates) {
  const uint32_t position = args, texture = args + 16;
  // The position is 1.0, 2.0, 3.0 and the texture coordinates are 0.25 and 0.5, written as float
  // bits so that they can be compared as dwords.
  put32(position, 0x3F800000), put32(position + 4, 0x40000000), put32(position + 8, 0x40400000);
  put32(texture, 0x3E800000), put32(texture + 4, 0x3F000000);
  // EAX is part of the answer: 8 after storing texture coordinates, the flag itself when it is
  // zero or negative, and the count when the builder is full. Full begins at capacity - base - 1,
  // here 16 - 2 - 1 = 13, so a count of 13 is already refused.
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
    // Returns EAX with the whole builder and the whole write area, so a stray store or a wrongly
    // advanced address shows up as well as a wrong vertex.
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
    // Texture coordinates are stored for a positive flag; a negative flag behaves like 0 here.
    EXPECT_EQ(get32(texcoords), row.written && row.flag > 0 ? 0x3E800000u : 0u) << "texture slot";
  }
}

// The stack of one addVertex call: the return address at the entry ESP, the three
// arguments above it.
constexpr uint32_t kCallTop = k32test::kStackBase + k32test::kStackSize - 2048;
// 16 bytes below the call's top: 4 for the return address and 12 for the three arguments. A leaf
// that completes must move ESP back up by those 16 bytes, since the callee removes its arguments.
constexpr uint32_t kEntryEsp = kCallTop - 16, kArguments = kEntryEsp + 4;

// Builders whose stores land in memory the game's body reads after them: what they leave
// (EAX, the builder, the vertex areas, the stack) is the body's, whether the append runs in
// its in-page form or, with the write watch armed elsewhere, in its checked form. Where a
// store would change an address tested before the first store, the leaf declines.
TEST_F(GameVertex, StoresIntoWhatTheGameReadsLaterLeaveWhatItsBodyLeaves) {
  const uint32_t position = args, texture = args + 16;
  // The first three addresses are the targets put into the builder, and position_source is the
  // pointer passed as argument. In the first row the position lands on offsets 36, 40 and 44,
  // replacing the flag with 1 and the position and colour addresses with others inside the test
  // areas. In the colour row, 0xFFFFFFF0 stored over the flag reads as -16, a builder without
  // texture coordinates.
  struct Row {
    const char* what;
    uint32_t position_at, colour_at, texture_at, position_source;
    uint32_t position[3], colour;
    bool leaf_completes;
  } rows[] = {
      {"position over the flag, position and colour addresses", builder + 36, colours, texcoords, position,
       {1, positions + 0x100, colours + 0x40}, 0xC0FFEE, false},
      {"position over the texture-source and colour arguments", kArguments + 4, colours, texcoords, position,
       {texture + 4, 0xABCDEF01, 0x1234}, 0xC0FFEE, false},
      {"texture coordinates over the colour and texture addresses", positions, colours, builder + 44, position,
       {7, 8, 9}, 0xC0FFEE, false},
      {"the colour over the flag", positions, builder + 36, texcoords, position, {7, 8, 9}, 0xFFFFFFF0u, true},
      {"the position read from the count", positions, colours, texcoords, builder + 32, {0, 0, 0}, 0xC0FFEE, true},
      {"the position copied one dword past its own source", position + 4, colours, texcoords, position,
       {0x11, 0x22, 0x33}, 0xC0FFEE, true},
  };
  for (const Row& row : rows) {
    for (bool checked : {false, true}) {
      SCOPED_TRACE(testing::Message() << row.what << (checked ? ", checked form" : ", in-page form"));
      auto lay_out = [&] {
        memset(g_guest_memory_base + positions, 0, 0x2000);
        // Clears the frame and the dwords above it. The row that writes its position at kArguments
        // + 4 reaches one dword past the last argument, so that one needs a known value too.
        memset(g_guest_memory_base + kEntryEsp, 0, 32);
        make_builder(builder, 64, 0, 5, 1, row.position_at, row.colour_at, row.texture_at);
        for (uint32_t k = 0; k < 3; ++k) put32(position + 4 * k, row.position[k]);
        // The texture source holds addresses rather than floats, because one row stores them over
        // the builder's colour and texture addresses, which must still point into the test areas.
        put32(texture, colours + 0x80), put32(texture + 4, texcoords + 0x40);
        // Arms the watch on the first scratch dword, far below the places these rows write.
        // Nothing hits it, yet an armed watch is enough to select the checked form.
        if (checked) x86_write_watch_arm(std::to_string(k32test::kScratchBase).c_str());
      };
      // Covers the places a row may store to: the builder, the position and texture sources, the
      // vertex areas, and the arguments with the dword above them. The return address is left out
      // because the direct leaf call has none to match.
      auto state = [&] {
        std::vector<uint8_t> s(g_guest_memory_base + builder, g_guest_memory_base + builder + 132);
        s.insert(s.end(), g_guest_memory_base + args, g_guest_memory_base + args + 32);
        s.insert(s.end(), g_guest_memory_base + positions, g_guest_memory_base + positions + 0x2000);
        s.insert(s.end(), g_guest_memory_base + kArguments, g_guest_memory_base + kArguments + 16);
        return s;
      };
      auto run = [&](uint32_t target) {
        lay_out();
        x86p_cpu_reset(&cpu);
        cpu.esp = kCallTop;
        thiscall(&cpu, inputfixture::at(target), builder, {row.position_source, texture, row.colour});
        vd::native::write_watch_reset_for_tests();
        return std::make_pair(cpu.eax, state());
      };
      const auto guest = run(inputfixture::kAddVertexCopy);
      const auto live = run(inputfixture::kAddVertexRoutine);
      EXPECT_EQ(live.first, guest.first);
      EXPECT_EQ(live.second, guest.second);

      // The leaf on the same call: completes with the body's answer, or declines untouched.
      lay_out();
      // No guest call pushes the arguments for the leaf, so they are written into their slots by
      // hand, before the snapshot that a declining leaf must leave unchanged.
      put32(kArguments, row.position_source), put32(kArguments + 4, texture), put32(kArguments + 8, row.colour);
      const std::vector<uint8_t> before = state();
      x86p_cpu_reset(&cpu);
      cpu.esp = kEntryEsp, cpu.ecx = builder, cpu.eax = 0xEAEAEAEA;
      const int done = vertex_builder_leaf(&cpu);
      vd::native::write_watch_reset_for_tests();
      EXPECT_EQ(done, row.leaf_completes ? 1 : 0);
      if (done) {
        EXPECT_EQ(cpu.eax, guest.first);
        EXPECT_EQ(cpu.esp, kEntryEsp + 16);
        std::vector<uint8_t> after = state();
        // The game's body ran from a call that wrote its own return address below the
        // arguments; everything else must match.
        EXPECT_EQ(after, guest.second);
      } else {
        EXPECT_EQ(cpu.eax, 0xEAEAEAEAu);
        EXPECT_EQ(cpu.esp, kEntryEsp);
        EXPECT_EQ(state(), before) << "a declining leaf writes nothing";
      }
    }
  }
}

// The leaf's page tests: it declines, writing nothing, where a read or write the game's
// body makes would fault; it completes (with the body's answer) across page boundaries, on a
// page holding translated code (which is opened) and under the write watch (which is told).
TEST_F(GameVertex, TheBuilderLeafDeclinesWhereTheGameWouldFaultAndCompletesElsewhere) {
  const uint32_t base = k32test::kScratchBase + 0x20000, read_only = base + 0x5000, no_access = base + 0x6000,
                 position = args, texture = args + 16;
  // Both pages lie above the vertex areas, which end at base + 0x4000, so the protection affects
  // just the rows that point there.
  ASSERT_EQ(guest_memory_protect(read_only, kGuestPageSize, kGuestProtRead), 0);
  ASSERT_EQ(guest_memory_protect(no_access, kGuestPageSize, 0), 0);
  enum Extra { kNone, kWatchCode, kWriteWatch };
  // Two targets test the ends of a store. At read_only - 8, the first 8 bytes of a position are
  // writable and the last 4 are not, so checking the start address alone would miss it. At colours
  // - 4 the position crosses into another writable page and must complete; its colour goes to
  // colours + 8, right behind it.
  struct Row {
    const char* what;
    uint32_t builder_at, position_at, colour_at, texture_at, position_source, texture_source;
    int32_t flag;
    bool completes;
    Extra extra;
  } rows[] = {
      {"all in place", builder, positions, colours, texcoords, position, texture, 1, true, kNone},
      {"position source without access", builder, positions, colours, texcoords, no_access + 8, texture, 1, false,
       kNone},
      {"position target read-only", builder, read_only + 16, colours, texcoords, position, texture, 1, false, kNone},
      {"position target ending in a read-only page", builder, read_only - 8, colours, texcoords, position, texture, 1,
       false, kNone},
      {"colour target without access", builder, positions, no_access, texcoords, position, texture, 1, false, kNone},
      {"texture target without access", builder, positions, colours, no_access, position, texture, 1, false, kNone},
      {"texture source without access", builder, positions, colours, texcoords, position, no_access, 1, false, kNone},
      {"no texture coordinates: their target is not touched", builder, positions, colours, no_access, position,
       no_access, 0, true, kNone},
      {"builder ending in a read-only page", read_only - 64, positions, colours, texcoords, position, texture, 1, false,
       kNone},
      {"position target across two writable pages", builder, colours - 4, colours + 8, texcoords, position, texture, 1,
       true, kNone},
      {"position target on a page of translated code", builder, positions, colours, texcoords, position, texture, 1,
       true, kWatchCode},
      {"the write watch on the colour target", builder, positions, colours, texcoords, position, texture, 1, true,
       kWriteWatch},
  };
  put32(position, 0x3F800000), put32(position + 4, 0x40000000), put32(position + 8, 0x40400000);
  put32(texture, 0x3E800000), put32(texture + 4, 0x3F000000);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // For this row the fields from offset 64 on, among them the strides, lie in the read-only
    // page. lay_out therefore skips the builder, which is filled once below while the page is
    // briefly writable. That is enough, because the leaf declines and leaves it unchanged.
    const bool builder_writable = row.builder_at != read_only - 64;
    auto lay_out = [&] {
      memset(g_guest_memory_base + positions, 0, 0x2000);
      if (builder_writable)
        make_builder(row.builder_at, 64, 0, 5, row.flag, row.position_at, row.colour_at, row.texture_at);
      put32(kArguments, row.position_source), put32(kArguments + 4, row.texture_source),
          put32(kArguments + 8, 0xFF102030);
    };
    auto state = [&] {
      std::vector<uint8_t> s(g_guest_memory_base + positions, g_guest_memory_base + positions + 0x2000);
      s.insert(s.end(), g_guest_memory_base + row.builder_at, g_guest_memory_base + row.builder_at + 132);
      return s;
    };
    if (!builder_writable) {
      // The builder's first fields lie in the writable page before the read-only one.
      ASSERT_EQ(guest_memory_protect(read_only, kGuestPageSize, kGuestProtRead | kGuestProtWrite), 0);
      make_builder(row.builder_at, 64, 0, 5, row.flag, row.position_at, row.colour_at, row.texture_at);
      ASSERT_EQ(guest_memory_protect(read_only, kGuestPageSize, kGuestProtRead), 0);
    }
    std::vector<uint8_t> guest;
    uint32_t guest_eax = 0;
    // The game's body serves as reference just for the rows that complete; the others are judged
    // by their memory staying as it was before the leaf.
    if (row.completes) {
      lay_out();
      x86p_cpu_reset(&cpu);
      cpu.esp = kCallTop;
      thiscall(&cpu, inputfixture::at(inputfixture::kAddVertexCopy), row.builder_at,
               {row.position_source, row.texture_source, 0xFF102030});
      guest = state(), guest_eax = cpu.eax;
    }
    lay_out();
    const std::vector<uint8_t> before = state();
    // The page watch and the write watch are set after the reference run and the new layout, whose
    // own stores would otherwise open the page or add hits.
    if (row.extra == kWatchCode) guest_memory_watch_code(row.position_at, 4);
    if (row.extra == kWriteWatch) x86_write_watch_arm(std::to_string(row.colour_at).c_str());
    const uint32_t hits = x86_write_watch_hits();
    x86p_cpu_reset(&cpu);
    cpu.esp = kEntryEsp, cpu.ecx = row.builder_at, cpu.eax = 0xEAEAEAEA;
    const int done = vertex_builder_leaf(&cpu);
    // The hits are taken before the reset, which ends the watch.
    const uint32_t reported = x86_write_watch_hits() - hits;
    vd::native::write_watch_reset_for_tests();
    ASSERT_EQ(done, row.completes ? 1 : 0);
    if (done) {
      EXPECT_EQ(cpu.eax, guest_eax);
      EXPECT_EQ(cpu.esp, kEntryEsp + 16);
      EXPECT_EQ(state(), guest);
    } else {
      EXPECT_EQ(cpu.eax, 0xEAEAEAEAu);
      EXPECT_EQ(cpu.esp, kEntryEsp);
      EXPECT_EQ(state(), before) << "a declining leaf writes nothing";
    }
    if (row.extra == kWatchCode) {
      EXPECT_FALSE(guest_memory_code_watched(row.position_at)) << "opened for the store";
    }
    EXPECT_EQ(reported, row.extra == kWriteWatch ? 1u : 0u);
  }
  // The scratch area is shared, and SetUp clears it whole, so both pages must be writable again
  // before the next test.
  ASSERT_EQ(guest_memory_protect(read_only, kGuestPageSize, kGuestProtRead | kGuestProtWrite), 0);
  ASSERT_EQ(guest_memory_protect(no_access, kGuestPageSize, kGuestProtRead | kGuestProtWrite), 0);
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
  // The leaf counts run on from earlier tests, so the four completions are measured as a
  // difference.
  const uint64_t before = completed();
  x86p_cpu_reset(&cpu);
  cpu.esp = k32test::kStackBase + k32test::kStackSize - 2048;
  cpu.ecx = builder;
  call(&cpu, caller, {position, texture, 0x01020304});
  EXPECT_EQ(completed() - before, 4u);
  EXPECT_EQ(get32(builder + 32), 4u);
  // Four appends of 12 bytes move the position address by 48.
  EXPECT_EQ(get32(builder + 40), positions + 48);
  // The builder is not rebuilt here, so the second round appends vertices 4 to 7 behind the first
  // four.
  set_flag("gfx.vtx_builder_verify", true);
  vertex_builder_reset_for_tests();
  x86p_cpu_reset(&cpu);
  cpu.esp = k32test::kStackBase + k32test::kStackSize - 2048;
  cpu.ecx = builder;
  call(&cpu, caller, {position, texture, 0x01020304});
  EXPECT_EQ(completed() - before, 4u) << "the leaf declines; the handler verifies";
  // Verify mode runs both versions of an append, yet the vertex must be added once: 4 + 4 = 8,
  // where a double append would give 12. The colour checked next, at index 7, belongs to the last
  // of them.
  EXPECT_EQ(get32(builder + 32), 8u) << "appended once per call";
  EXPECT_EQ(get32(colours + 4 * 7), 0x01020304u);
  EXPECT_FALSE(log.has("disagrees"));
}

}  // namespace
