// Prompt glyphs through the game's own text writer: the look-alike Vordo.exe's writer
// 0x5EE780 calls its glyph loop 0x5EE400 once per emitting character, and the loop logs
// the rectangle it received and moves the text batch's vertex cursor by one quad. The
// overrides of both run around those bodies.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "config/runtime_config.h"
#include "cpu/guest_memory.h"
#include "guest/modules.h"
#include "guest/engine_test_support.h"
#include "win32/kernel32/kernel32_test_support.h"
#include "input/game_addresses.h"
#include "input/players.h"
#include "tools/fixture-game/test_support.h"
#include "tools/input-fixture/lookalike.h"
#include "touch/prompt_codepoints.h"
#include "touch/prompt_draw.h"
#include "touch/prompt_keycap_labels.h"
#include "touch/prompt_labels.h"
#include "touch/prompt_queue.h"
#include "touch/prompt_text_writer.h"

namespace {

using namespace vd::native;
using inputfixture::at;
using inputfixture::LookAlike;

constexpr uint32_t kString = 0x99C040;  // linked, inside the writer fixture's page

// The engine starts once per process and the tests share it. The configuration, memory, modules
// and look-alike image are put in place before the start. The function returns void because
// ASSERT_TRUE needs that.
void engine_once() {
  static bool ok = [] {
    vd::config::runtime_config_register();
    enginetest::configure_small_engine();
    k32test::map_once_with_heap();
    enginetest::register_game_modules(0, 0);
    LookAlike::get();
    return enginetest::start_engine();
  }();
  ASSERT_TRUE(ok);
}

// Four floats in the layout of one entry of the loop's log, so an entry can be copied straight
// into it.
struct Rect {
  float x0, y0, x1, y1;
};

class PromptDrawGame : public ::testing::Test {
 protected:
  X86pCpu cpu{};
  void SetUp() override {
    engine_once();
    // The look-alike's guest state and the port's own queues and counters are separate, so each
    // needs its reset. Tests below reset just the look-alike between strings and let the port's
    // counters add up.
    LookAlike::get().reset();
    prompt_codepoints_reset_for_tests();
    prompt_draw_reset_for_tests();
    prompt_queue_reset_for_tests();
    prompt_text_writer_reset_for_tests();
    keycap_labels_reset_for_tests();
    prompt_labels_reset_for_tests();
    x86p_cpu_reset(&cpu);
    // The stack pointer is set after the CPU reset and starts 2048 bytes below the top, which
    // leaves mapped stack above the first frame.
    cpu.esp = k32test::kStackBase + k32test::kStackSize - 2048;
  }
  // Stores the string with its terminating zero at a fixed guest address and runs the writer
  // routine on it. The effects are read back with logged() and emitted() and from the prompt
  // queue, so the next call overwrites the string but not those results.
  void write(const std::vector<uint16_t>& units) {
    std::vector<uint16_t> z = units;
    z.push_back(0);
    memcpy(g_guest_memory_base + at(kString), z.data(), z.size() * 2);
    vd::input::game::call_cdecl(&cpu, at(inputfixture::kTextWriterRoutine), {at(kString), at(inputfixture::kPromptWriter)});
  }
  // Entries are 16 bytes apart, in the order the glyphs were emitted. Spaces emit nothing, so the
  // index is that of the glyph and not of the character in the string.
  static Rect logged(uint32_t glyph) {
    Rect r;
    memcpy(&r, g_guest_memory_base + at(inputfixture::kPromptQuadLog) + 16 * glyph, sizeof r);
    return r;
  }
  static uint32_t emitted() {
    uint32_t v;
    memcpy(&v, g_guest_memory_base + at(inputfixture::kTextBatch) + 0x14, 4);
    // The batch's cursor counts vertices, four to a quad: 48 means 12 glyphs. It keeps growing
    // from one string to the next until the look-alike is reset.
    return v / 4;
  }
};

std::vector<uint16_t> text(std::initializer_list<const char*> parts, std::initializer_list<uint16_t> codes) {
  std::vector<uint16_t> out;
  auto code = codes.begin();
  for (const char* p : parts) {
    while (*p) out.push_back(uint8_t(*p++));
    if (code != codes.end()) out.push_back(*code++);
  }
  return out;
}

// Press gives glyphs 0 to 4, the space none, so 128 is glyph 5 and the six letters after it make
// 12. Its rectangle shrinks to a point, but the quad is still emitted, which keeps the game's
// vertex numbering as it would be.
TEST_F(PromptDrawGame, PressAJumpQueuesOneQuadAndCollapsesTheGamesGlyph) {
  write(text({"Press ", " to jump"}, {128}));
  ASSERT_EQ(emitted(), 12u);
  for (uint32_t g = 0; g < 12; ++g) {
    const Rect r = logged(g);
    EXPECT_FLOAT_EQ(r.x0, 10.0f * float(g)) << g;
    EXPECT_EQ(r.x1 == r.x0 && r.y1 == r.y0, g == 5) << "only the sixth glyph, 128, collapses: " << g;
  }
  PromptQuad out[kPromptQueueCapacity];
  ASSERT_EQ(prompt_quads_pending(), 1u);
  // Glyph 5 owns the four vertices from 5 * 4 = 20, and the native quad is filed under them. It
  // takes over the rectangle the game meant for the glyph, x from 50 to 60.
  ASSERT_EQ(prompt_quads_take_range(inputfixture::kTextVertices, inputfixture::kTextFirstVertex + 20, 4, out), 1u);
  EXPECT_EQ(out[0].code, 128);
  EXPECT_EQ(out[0].u_min, prompt_glyph_cell(128)->u0);
  EXPECT_FLOAT_EQ(out[0].x0, 50.0f);
  EXPECT_FLOAT_EQ(out[0].x1, 60.0f);
  EXPECT_EQ(out[0].color, 0xFF80C0E0u);
  const PromptWriterCounts& w = prompt_writer_counts();
  EXPECT_EQ(w.predicted, 12u);
  EXPECT_EQ(w.emitted, 12u);
  EXPECT_EQ(w.desyncs, 0u);
  EXPECT_EQ(w.body_calls, 1u);
}

TEST_F(PromptDrawGame, KeyCapOfTheGamesStringIsDrawnWhole) {
  write(text({"Hit ", "ESC", ""}, {154, 155}));
  ASSERT_EQ(emitted(), 8u);
  // H, i and t are glyphs 0 to 2. From glyph 3 on, both markers and the letters between them
  // collapse, because the key cap replaces the five together.
  for (uint32_t g = 0; g < 8; ++g) EXPECT_EQ(logged(g).x1 == logged(g).x0, g >= 3) << g;
  PromptQuad out[kPromptQueueCapacity];
  // All four quads are filed under the closing marker, glyph 7 (7 * 4 = 28). The cap runs from the
  // left edge of the opening marker at 30 to the right edge of the closing one at 80.
  ASSERT_EQ(prompt_quads_take_range(inputfixture::kTextVertices, inputfixture::kTextFirstVertex + 28, 4, out), 4u);
  EXPECT_FLOAT_EQ(out[0].x0, 30.0f);
  EXPECT_FLOAT_EQ(out[2].x1, 80.0f);
  EXPECT_EQ(prompt_writer_counts().keys_drawn, 1u);
}

TEST_F(PromptDrawGame, StringsWithAnUnplaceableCodeStayWhollyTheGames) {
  for (uint16_t stray : {140, 155}) {
    // Without this reset the vertex cursor would go on from the previous string and emitted()
    // would give 8 in the second round.
    LookAlike::get().reset();
    write(text({"ab", "c"}, {stray}));
    ASSERT_EQ(emitted(), 4u) << stray;
    for (uint32_t g = 0; g < 4; ++g) EXPECT_NE(logged(g).x1, logged(g).x0) << stray << " glyph " << g;
  }
  EXPECT_EQ(prompt_quads_pending(), 0u);
  // One for each round: 140 has no cell, and 155 has no opening marker before it. Either leaves
  // all four glyphs, the letters included, with their full rectangles.
  EXPECT_EQ(prompt_writer_counts().not_private, 2u);
  // 509 quads pending leave 3 places, and a key cap needs 4.
  std::vector<PromptQuad> fill(509);
  // The filler is filed under vertex array 1, so it takes up room in the queue without belonging
  // to the text's vertices.
  ASSERT_EQ(prompt_quads_put({1, 1}, fill.data(), 509), 1);
  LookAlike::get().reset();
  write(text({"", "ESC", ""}, {154, 155}));
  ASSERT_EQ(emitted(), 5u);
  for (uint32_t g = 0; g < 5; ++g) EXPECT_NE(logged(g).x1, logged(g).x0) << "glyph " << g;
  // Still 509: room for the whole key cap is required up front, so no part of it was queued when
  // only 3 places were left.
  EXPECT_EQ(prompt_quads_pending(), 509u);
  EXPECT_EQ(prompt_writer_counts().no_capacity, 1u);
  EXPECT_EQ(prompt_writer_counts().body_calls, 3u);
}

// The label routine answers the game's text at kLabelText; the resolver hands it on.
constexpr uint32_t kLabelText = 0x99C0C0;

TEST_F(PromptDrawGame, ResolverHandsOnTheComposedLabelAndTheProbeRecordsIt) {
  // One text for each outcome: a pad code in brackets, a key name in brackets, and plain text. The
  // second token repeats the first, so the report has to add two calls to one entry.
  const char* texts[] = {"[\x85]", "[SPACE]", "Jump"};
  const uint32_t tokens[] = {0x1234, 0x1234, 0x77};
  uint32_t answers[3] = {};
  for (int i = 0; i < 3; ++i) {
    // Each round overwrites the same guest text, terminator included, and the label routine is
    // told to answer with its address.
    memcpy(g_guest_memory_base + at(kLabelText), texts[i], strlen(texts[i]) + 1);
    LookAlike::answer(inputfixture::kBindingLabel, at(kLabelText));
    answers[i] = vd::input::game::call_cdecl(&cpu, at(inputfixture::kTokenResolverRoutine), {tokens[i]}).eax;
  }
  ASSERT_NE(prompt_label_buffer(), 0u);
  EXPECT_EQ(answers[0], prompt_label_buffer());
  EXPECT_EQ(answers[1], prompt_label_buffer()) << "the second label overwrites the first in the one buffer";
  EXPECT_EQ(answers[2], at(kLabelText)) << "plain text stays the game's";
  // The square brackets are replaced by the key-cap markers 154 and 155 (0x9a and 0x9b), so the
  // result is a run that the text writer can draw as a key.
  EXPECT_STREQ(reinterpret_cast<const char*>(g_guest_memory_base + prompt_label_buffer()), "\x9aSPACE\x9b");
  fixture::LogCapture log;
  prompt_tokens_report();
  prompt_labels_report();
  EXPECT_TRUE(log.has("  Menu token resolver FUN_004bd720: 3 call(s) for 2 distinct token id(s); 2 handed back one "
                      "of the port's composed labels"))
      << log.text();
  EXPECT_TRUE(log.has("           token 0x00001234  x2, 2 composed by the port\n"));
  // A token for which no composed label was ever handed back gets the FLAT TEXT mark; 0x1234 had
  // two and does not.
  EXPECT_TRUE(log.has("           token 0x00000077  x1, 0 composed by the port  <- FLAT TEXT"));
  EXPECT_TRUE(log.has("  Prompt labels: 1 keycap, 1 pad, 1 unchanged; 0 guest buffer allocation failure(s)"));
  EXPECT_TRUE(log.has("        asked for from 1 distinct call site(s):"));
  // Two labels were composed, yet one line is logged: a call site that asks again is not listed a
  // second time.
  EXPECT_EQ(log.count("our label consumed at"), 1);
}

// Player 0 playing with a gamepad, as the last sync resolved it; or no sync at all.
void player_zero_on_pad(bool on) {
  vd::input::players_reset_for_tests();
  vd::input::detail::PlayerState& p = vd::input::detail::player_state();
  // Without a last sync the player does not count as being on a gamepad. That is the state the
  // keyboard case below uses, since keyboard[0] is -1 either way.
  p.have_last = on;
  p.slot[0] = on ? 0 : -1;
  p.keyboard[0] = -1;
}

TEST_F(PromptDrawGame, TutorialTextIsRedirectedOnlyAtItsCallSiteWithAGamepad) {
  LookAlike::clear_log();
  // The two routines get different answers, so the value in EAX shows which of them served the
  // call.
  LookAlike::answer(inputfixture::kTextLookup, 0x1111);
  LookAlike::answer(inputfixture::kAssetReader, 0x2222);
  player_zero_on_pad(true);
  X86pCpu after = vd::input::game::call_cdecl(&cpu, at(inputfixture::kTutorialCaller), {});
  EXPECT_EQ(after.eax, 0x2222u) << "the asset text reader answered";
  const std::vector<inputfixture::Call> reads = LookAlike::log(inputfixture::kAssetReader);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].arg[0], at(0x685CBC));
  EXPECT_EQ(reads[0].arg[1], at(0x681968));
  // On entry to the reader the stack holds a return address and two arguments, 12 bytes. Adding
  // them gives the stack pointer the lookup was entered with, and ECX must be 28 above that.
  EXPECT_EQ(reads[0].ecx, reads[0].esp + 12 + 28) << "ECX = the lookup's entry ESP + 28";
  EXPECT_TRUE(LookAlike::log(inputfixture::kTextLookup).empty());
  // Called from elsewhere, or with the keyboard: the game's own lookup.
  after = vd::input::game::call_cdecl(&cpu, at(inputfixture::kTextLookupRoutine), {});
  EXPECT_EQ(after.eax, 0x1111u);
  player_zero_on_pad(false);
  after = vd::input::game::call_cdecl(&cpu, at(inputfixture::kTutorialCaller), {});
  EXPECT_EQ(after.eax, 0x1111u);
  // Still the single read of the first call: neither the foreign call site nor the missing gamepad
  // reached the asset reader.
  EXPECT_EQ(LookAlike::log(inputfixture::kAssetReader).size(), 1u);
  fixture::LogCapture log;
  dialog_prompts_report();
  EXPECT_TRUE(log.has("  Tutorial dialog text: 1 controller asset, 1 PC override, 1 unrelated localization lookup(s)"))
      << log.text();
}

using PromptDrawGameDeathTest = PromptDrawGame;

TEST_F(PromptDrawGameDeathTest, AReaderThatPopsWronglyStopsTheRun) {
  // This style runs the test binary again for the dying statement instead of going on from a fork,
  // which would carry over only the calling thread of a process that may have several.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The patched byte is the low half of the operand of the reader's ret, so the wrong number of
  // bytes is popped. The patch is made inside the statement, in the child process, and the other
  // tests keep the intact routine.
  EXPECT_DEATH(
      {
        player_zero_on_pad(true);
        g_guest_memory_base[at(inputfixture::kAssetReaderRet) + 1] = 4;  // ret 4
        vd::input::game::call_cdecl(&cpu, at(inputfixture::kTutorialCaller), {});
      },
      "DIALOG-PROMPTS: asset text reader returned with ESP 0x[0-9a-f]+, expected 0x[0-9a-f]+; refusing a "
      "corrupted guest stack");
}

// A stand-in libQVGfx.dll at the registered module's base: computeMatrix_Dx leaves the
// address of matrix `kind` of a table at its target; the non-indexed draw (thiscall: an
// unused word, primitive count, start vertex) calls the context state update inside.
struct Gfx {
  uint32_t base = 0;
  static constexpr uint32_t kDraw = 0x352D0, kUpdate = 0x34E60, kMatrix = 0x3EC10, kTable = 0x100000;
  Gfx() {
    base = x86_module_base("libQVGfx.dll");
    // The static keeps the mapping to one attempt per process, while the code and matrices below
    // are written again by each Gfx.
    static bool mapped = base && guest_memory_map_fixed(base, 0x200000, kGuestProtRead | kGuestProtWrite |
                                                                             kGuestProtExec) == 0;
    EXPECT_TRUE(mapped);
    if (!mapped) return;
    // On entry [esp+4] is the kind and [esp+8] the target. The shift by 6 multiplies by 64, the
    // size of a matrix of 16 floats, so kind 14 is at table + 896.
    const std::vector<uint8_t> matrix = {0x8B, 0x44, 0x24, 0x08,  // mov eax, [esp+8]
                                         0x8B, 0x54, 0x24, 0x04,  // mov edx, [esp+4]
                                         0xC1, 0xE2, 0x06,        // shl edx, 6
                                         0x81, 0xC2, 0, 0, 0, 0,  // add edx, table
                                         0x89, 0x10,              // mov [eax], edx
                                         0xC2, 0x08, 0x00};       // ret 8
    put(kMatrix, matrix);
    const uint32_t table = base + kTable;
    // The table's address is filled in after the bytes are placed, because it depends on the
    // module base. Its operand begins at 4 + 4 + 3 + 2 = 13.
    memcpy(g_guest_memory_base + base + kMatrix + 13, &table, 4);
    put(kUpdate, {0xC3});
    std::vector<uint8_t> draw = {0xE8, 0, 0, 0, 0, 0xC2, 0x0C, 0x00};  // call update; ret 12
    // A near call counts from the instruction after its own 5 bytes: 0x34E60 - 0x352D5 = -0x475.
    // The stub leaves ECX alone, so the update is entered with the draw's context.
    const int32_t rel = int32_t(kUpdate) - int32_t(kDraw + 5);
    memcpy(&draw[1], &rel, 4);
    put(kDraw, draw);
    // Matrices 0 (projection), 1 (world) and 14 (view): identities.
    for (uint32_t kind : {0u, 1u, 14u})
      for (int i = 0; i < 4; ++i) {
        // Twenty bytes are five floats, the step from one diagonal element to the next.
        const float one = 1.0f;
        memcpy(g_guest_memory_base + table + 64 * kind + 20 * uint32_t(i), &one, 4);
      }
  }
  void put(uint32_t rva, const std::vector<uint8_t>& code) {
    memcpy(g_guest_memory_base + base + rva, code.data(), code.size());
  }
};

TEST_F(PromptDrawGame, EngineDrawTakesExactlyItsVerticesOnceTheTransformIsComplete) {
  Gfx gfx;
  ASSERT_NE(gfx.base, 0u);
  const uint32_t context = k32test::kScratchBase + 0x3000, other = context + 0x400, array = 0x00AC0000;
  // Both contexts name the same vertex array, so a draw on either matches the quads queued below,
  // and what differs between them is the transform.
  memcpy(g_guest_memory_base + context + 0x1F0, &array, 4);
  memcpy(g_guest_memory_base + other + 0x1F0, &array, 4);
  const uint32_t s = 40, p = 6;
  PromptQuad q{};
  // With s = 40 and p = 6 the draw covers vertices 40 to 47. The quads at 39, 40, 47 and 48 test
  // both edges, just outside and just inside.
  for (uint32_t v : {s - 1, s, s + p + 1, s + p + 2}) {
    q.code = uint16_t(128 + v - (s - 1));
    ASSERT_EQ(prompt_quads_put({array, v}, &q, 1), 1);
  }
  uint32_t target = k32test::kScratchBase + 0x3800;
  for (uint32_t kind : {0u, 1u, 14u}) vd::input::game::call_thiscall(&cpu, gfx.base + Gfx::kMatrix, context, {kind, target});
  // A new context selected since: no complete transform for it, its quads stay undrawn.
  vd::input::game::call_thiscall(&cpu, gfx.base + Gfx::kMatrix, other, {0, target});
  vd::input::game::call_thiscall(&cpu, gfx.base + Gfx::kDraw, other, {0, p, s});
  EXPECT_EQ(prompt_quads_pending(), 2u) << "the draw took s .. s + p + 1 only";
  fixture::LogCapture log;
  prompt_glyph_batch_report();
  ui_transform_report();
  EXPECT_TRUE(log.has("1 draw call(s), 1 state finalizer call(s) total and 1 nested in this boundary; 1 nested "
                      "finalizer(s) carried prompt quads; 0 glyph quad(s) submitted, 2 refused because the matching "
                      "engine transform was unavailable"))
      << log.text();
  EXPECT_TRUE(log.has("  Engine UI transform: 4 computeMatrix_Dx call(s), 2 visual-context cache selection(s), 4 "
                      "world/view/projection capture(s)"));
  // Back on the first context with all three matrices again, a transform is published.
  for (uint32_t kind : {0u, 1u, 14u}) vd::input::game::call_thiscall(&cpu, gfx.base + Gfx::kMatrix, context, {kind, target});
  float mvp[16];
  ASSERT_EQ(ui_transform_current(context, mvp), 1);
  EXPECT_FLOAT_EQ(mvp[0], 1.0f);
  EXPECT_FLOAT_EQ(mvp[15], 1.0f);
}

}  // namespace
