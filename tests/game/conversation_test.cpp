// The conversation manager port over a look-alike conversation player: launching scripts,
// the next line, choosing responses, the flag predicates and the per-frame update.
#include "game/conversation.h"

#include "cutscene_world.h"
#include "game/cutscene_dialogue.h"
#include "guest/guest_calls.h"

using namespace gametest;
namespace fx = inputfixture;
namespace cs = inputfixture::cutscene;
namespace nv = vd::native;

namespace {

// Calls the ported conversation routines at their guest addresses over a hand-built player and
// script manager, whose method tables lead to recording stubs. Prepared answers steer a routine
// into the wanted branch; the test then checks the calls made, the guest memory left behind and
// the counters. Counters are mostly compared as differences from a copy taken at the start, so
// earlier counts do not matter. The answers and the log are shared by the stubs, so a test clears
// the log between steps that it checks separately.
constexpr uint32_t kNoVoice = 0xFFFF0000;

// Holds the player q and the script manager used by the tests. Stub methods that pop the same
// number of bytes log under one id, whichever object they belong to, so a test tells them apart by
// ecx, by argument or by the number of calls.
struct GameConversation : GameTest {
  NodeSpace objects;
  uint32_t q = kWorldBase + 0xD0000, manager = 0, qvtable = 0;
  inputfixture::Placement placement() const override { return inputfixture::Placement::kAtLinkedBase; }
  // The world must be mapped before guest memory is written. The log is cleared last, so that a
  // transcript starts with the test's own calls.
  void SetUp() override {
    GameTest::SetUp();
    map_world();
    put32(nv::kConversationPlayerGlobal, q);
    put32(nv::kNoVoiceHandle, kNoVoice);
    qvtable = objects.alloc(64);
    put32(q, qvtable);
    // Table offsets are four times the slot number: 24 is slot 6, with one argument to pop, and 32
    // is slot 8, with none.
    put32(qvtable + 24, LookAlike::pop_method(4));
    put32(qvtable + 32, LookAlike::pop_method(0));
    // The player starts with the same handle that is stored as the no-voice value, so no voice
    // counts as playing until a test sets one.
    put32(q + nv::kConvVoice, kNoVoice);
    // The script manager: slots 5 and 6 (pop 4), 7 and 8 (pop 0), 15 (pop 8).
    manager = objects.alloc(16);
    const uint32_t mv = objects.alloc(64);
    put32(manager, mv);
    put32(mv + 20, LookAlike::pop_method(4));
    put32(mv + 24, LookAlike::pop_method(4));
    put32(mv + 28, LookAlike::pop_method(0));
    put32(mv + 32, LookAlike::pop_method(0));
    // Offset 60 is slot 15, the one script launches go through. It pops two arguments, so launches
    // are found in the log under the stub that pops 8.
    put32(mv + 60, LookAlike::pop_method(8));
    cs::answer(fx::kConvScriptManager, manager);
    cs::answer(fx::kNameLookup, 0);
    put32(q + 0x4B0, objects.alloc(4));  // the name look-up's stub reads what its first argument points at
    cs::clear_log();
  }
  // Lists the ids of all logged calls in order, so comparing it also catches an extra call or a
  // changed sequence.
  static std::vector<uint32_t> transcript() {
    std::vector<uint32_t> ids;
    for (const fx::Call& c : LookAlike::log()) ids.push_back(c.id);
    return ids;
  }
  // There is room for eight values between 0x4C0 and the count at 0x4E0; a ninth would land on the
  // count word. The count includes empty values of 0xFFFFFFFF.
  void options(std::initializer_list<uint32_t> values) {
    uint32_t i = 0;
    for (uint32_t v : values) put32(q + 0x4C0 + 4 * i++, v);
    put32(q + 0x4E0, i);
  }
  // Child i gets the value 0xC0000000 + i, so a result shows which child was picked. The array at
  // 0x8C has room for eight before the count at 0xAC. A condition of 0 means the record names no
  // condition script.
  uint32_t record(uint32_t children, uint32_t condition = 0) {
    const uint32_t d = objects.alloc(0xB0);
    for (uint32_t i = 0; i < children; ++i) put32(d + 0x8C + 4 * i, 0xC0000000 + i);
    put32(d + 0xAC, children);
    put32(d + 0x2C, condition);
    put32(d + 0x14, objects.text("file.scr"));
    put32(d + 0x24, objects.text(""));
    return d;
  }
};

TEST_F(GameConversation, ChooseResponseBranches) {
  const nv::ConversationCounters before = nv::conversation_counters();
  // The index counts the values that are not empty: 0 gives 41 and 1 gives 42. The past-the-count
  // branch is reached with index 4, equal to the four slots written, although two of them are
  // empty.
  options({0xFFFFFFFF, 41, 0xFFFFFFFF, 42});
  put16(q + nv::kConvResponse, 1);
  put16(q + 0x21B28, 2);
  const uint32_t line = objects.alloc(256);
  // Seeded with a nonzero value so that the clearing shows. Selection 1 with 2 shown is the last
  // one, as 1 + 1 reaches 2.
  put32(line + 132, 77);
  cs::answer(fx::kLineLookupStub, line);

  vd::guest::GuestCall::thiscall(&cpu, 0x45D5D0, q, {4});
  EXPECT_EQ(transcript(), (std::vector<uint32_t>{fx::kAfterChoice})) << "index equal to the count";
  cs::clear_log();
  // An answer of 1 from the line start means refusal and 0 means acceptance. The after-choice call
  // follows in both cases, as it does for an index past the count.
  cs::answer(fx::kLineStartBody, 1);
  vd::guest::GuestCall::thiscall(&cpu, 0x45D5D0, q, {1});
  EXPECT_EQ(transcript(), (std::vector<uint32_t>{fx::kLineStartBody, fx::kAfterChoice})) << "refused by the engine";
  EXPECT_EQ(cs::log(fx::kLineStartBody)[0].arg[0], 42u) << "the second value, past the empty options";
  cs::clear_log();
  cs::answer(fx::kLineStartBody, 0);
  vd::guest::GuestCall::thiscall(&cpu, 0x45D5D0, q, {0});
  EXPECT_EQ(transcript(), (std::vector<uint32_t>{fx::kLineStartBody, fx::kLineLookupStub, fx::kApplyResponse,
                                                 fx::kAfterChoice}));
  EXPECT_EQ(cs::log(fx::kApplyResponse)[0].arg[0], 41u);
  EXPECT_EQ(get32(line + 132), 0u) << "selected + 1 reaches the number shown";
  const nv::ConversationCounters after = nv::conversation_counters();
  EXPECT_EQ(after.choose, before.choose + 3);
  EXPECT_EQ(after.past_count, before.past_count + 1);
  EXPECT_EQ(after.refused, before.refused + 1);
  EXPECT_EQ(after.applied, before.applied + 1);
}

TEST_F(GameConversation, NextLineFindsTheFirstEligibleChild) {
  const nv::ConversationCounters before = nv::conversation_counters();
  const uint32_t d = record(3, objects.text("cond.scr"));
  EXPECT_EQ(vd::guest::GuestCall::thiscall(&cpu, 0x45B6D0, d, {}), 0xC0000000u);
  // The mask becomes 0x3F although the record has three children, so it is not cut down to the
  // child count. The stubbed condition launch leaves it alone, and the first child wins.
  EXPECT_EQ(get32(q + 0x239C0), 0x3Fu);
  // The condition launch and the file script (the empty command is skipped).
  const std::vector<fx::Call> launches = LookAlike::log(LookAlike::pop_stub(8));
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(launches[0].arg[0], get32(d + 0x2C));
  EXPECT_EQ(launches[0].arg[1], 1u);
  EXPECT_EQ(launches[1].arg[0], get32(d + 0x14));
  EXPECT_EQ(vd::guest::GuestCall::thiscall(&cpu, 0x45B6D0, record(0), {}), 0u) << "childless";

  // A condition script that clears every child bit.
  put32(get32(manager) + 60, fx::kClearEligibleRoutine);
  // Slot 15 now clears the eligibility bits during the condition launch. The mask is therefore set
  // before that launch; set afterwards, it would make child 0 eligible again.
  EXPECT_EQ(vd::guest::GuestCall::thiscall(&cpu, 0x45B6D0, record(2, objects.text("none.scr")), {}), 0u);
  const nv::ConversationCounters after = nv::conversation_counters();
  EXPECT_EQ(after.next_line, before.next_line + 3);
  EXPECT_EQ(after.lines_found, before.lines_found + 1);
  EXPECT_EQ(after.childless, before.childless + 1);
  EXPECT_EQ(after.no_eligible, before.no_eligible + 1);
  // Three calls but one record walked: the response scripts run for the call that found a line,
  // not for the childless or ineligible ones.
  EXPECT_EQ(after.response_records, before.response_records + 1);
}

TEST_F(GameConversation, LaunchScriptSetsTheOwner) {
  const uint32_t owner = objects.alloc(32);
  put32(owner + 28, 0x0DDBA11);
  put32(q + 0x21B30, owner);
  LookAlike::answer(LookAlike::pop_stub(8), 0x101);
  const uint32_t name = objects.text("go.scr");
  // Works on a copy of the registers so that eax can be seeded and the fixture's stack pointer
  // stays put. The two arguments take 8 bytes, with the name at the lower address.
  X86pCpu c = cpu;
  c.eax = 0xAAAAAAAA;
  c.ecx = q;
  c.esp -= 8;
  put32(c.esp, name);
  put32(c.esp + 4, 0);
  x86_guest_call_args(&c, 0x455600, 8);
  // Just the low byte of eax is replaced: the launch answered 0x101, its low byte is 01, and the
  // seeded upper bytes AAAAAA survive.
  EXPECT_EQ(c.eax, 0xAAAAAA01u);
  std::vector<std::pair<uint32_t, uint32_t>> fours;
  for (const fx::Call& call : LookAlike::log(LookAlike::pop_stub(4))) fours.push_back({call.ecx, call.arg[0]});
  EXPECT_EQ(fours, (std::vector<std::pair<uint32_t, uint32_t>>{{manager, 0x0DDBA11}, {manager, 0}}))
      << "the owner's word, then no target";
  EXPECT_EQ(LookAlike::log(LookAlike::pop_stub(0)).size(), 2u) << "slots 7 and 8 after the launch";
}

TEST_F(GameConversation, TheUpdateMovesTheSelectionAndDrawsThePrompt) {
  const nv::ConversationCounters before = nv::conversation_counters();
  put8(q + nv::kConvState, 0x12);  // enabled and visible
  LookAlike::answer(LookAlike::pop_stub(0), 1);  // shown
  const uint32_t panel = objects.alloc(0x500), other = objects.alloc(0x500);
  put32(q + 0x21B38, panel);
  put32(q + 0x21B3C, other);
  putf(panel + 0x400, 3.0f);
  const uint32_t line = objects.object(0, at(0x629630));
  cs::answer(fx::kLineLookupStub, line);
  put16(q + nv::kConvResponse, 0);
  put16(q + 0x21B28, 3);
  // The byte is read as signed, so 0xFF is -1. From option 0 of 3 the selection wraps round to 2.
  LookAlike::set_byte(fx::kMoveByte, 0xFF);  // up
  cs::answer(fx::kUiFocus, 0x55);
  cs::answer(fx::kPromptPlayer, q);
  const uint32_t a2 = objects.alloc(4), a0 = objects.alloc(4);
  putf(a2, 100.0f);
  putf(a0, 50.0f);
  cs::answer_queue(fx::kLayoutPoint, {a2, a0});
  cs::answer(fx::kColour, 0xC0C0);
  cs::answer(fx::kPack, 0x9ACE);
  const uint32_t view = objects.object(11, LookAlike::pop_method(8));
  LookAlike::answer(fx::kPlayerObject, view);

  vd::guest::GuestCall::thiscall(&cpu, 0x45D1A0, q, {0});
  EXPECT_EQ(half(q + nv::kConvResponse), 2) << "up from option 0 of 3";
  EXPECT_EQ(get32(panel + 0x400), 0u);
  const std::vector<fx::Call> draw = cs::log(fx::kDrawText);
  ASSERT_EQ(draw.size(), 1u);
  // Arguments are logged as raw 32-bit words, so the float is compared by its bits. The eighth
  // argument is the packed colour.
  EXPECT_EQ(std::vector<uint32_t>(draw[0].arg, draw[0].arg + 9),
            (std::vector<uint32_t>{panel + 0x43C, 14, 116, 32, 32, fbits(1.0f), 10, 0x9ACE, 0x68603C}));
  std::vector<uint32_t> focus;
  for (const fx::Call& c : cs::log(fx::kUiSetFocus)) focus.push_back(c.arg[0]);
  // Focus is first set to 0xFFFFFFFF, then put back to the 0x55 that the focus query answered.
  EXPECT_EQ(focus, (std::vector<uint32_t>{0xFFFFFFFF, 0x55}));
  EXPECT_EQ(cs::log(fx::kInputFeedback).size(), 1u) << "the selection changed";
  EXPECT_EQ(cs::log(fx::kInputFeedback)[0].arg[0], 0u);
  // Script launches share this stub id, so the count of four also shows that no script was
  // started.
  EXPECT_EQ(LookAlike::log(LookAlike::pop_stub(8)).size(), 4u) << "four views";
  const uint32_t entry = cpu.esp - 8;  // below the argument and the return address
  EXPECT_EQ(cs::log(fx::kInputMove)[0].arg[0], entry - 32 + 16) << "the scratch area below the entry";
  EXPECT_EQ(nv::conversation_counters().accept_evaluations, before.accept_evaluations + 1);
  EXPECT_EQ(nv::conversation_counters().advanced, before.advanced);
}

TEST_F(GameConversation, TheUpdateAppliesAPendingResponse) {
  // 0x10 is enabled without the visible bit 0x02, so the pending response has to be applied even
  // when the conversation is not visible.
  put8(q + nv::kConvState, 0x10);
  LookAlike::answer(LookAlike::pop_stub(0), 1);
  put32(q + 0x239A0, 0x33);
  put32(q + nv::kConvVoice, 0x44);
  const uint32_t sound = objects.alloc(16), sv = objects.alloc(128);
  put32(sound, sv);
  // Slots 24 and 29, the playing query and the stop, log under the same id. One logged call
  // therefore means that the query was made and the stop was not.
  put32(sv + 96, LookAlike::pop_method(4));  // answers 0: not playing
  put32(sv + 116, LookAlike::pop_method(4));
  cs::answer(fx::kSoundManagerStub, sound);
  vd::guest::GuestCall::thiscall(&cpu, 0x45D1A0, q, {0});
  EXPECT_EQ(LookAlike::log(LookAlike::pop_stub(4)).size(), 1u) << "asked, not stopped";
  EXPECT_EQ(get32(q + nv::kConvVoice), kNoVoice) << "the no-voice value is stored in any case";
  EXPECT_EQ(cs::log(fx::kApplyResponse)[0].arg[0], 0x33u);
  EXPECT_EQ(cs::calls(fx::kAfterChoice), 1u);
}

TEST_F(GameConversation, TheFlagPredicates) {
  put8(q + nv::kConvState, 0x06);
  // The predicates answer in the low byte, so the upper bytes of eax are masked off.
  EXPECT_EQ(vd::guest::GuestCall::thiscall(&cpu, 0x458010, q, {}) & 0xFF, 1u);
  EXPECT_EQ(vd::guest::GuestCall::thiscall(&cpu, 0x458020, q, {}) & 0xFF, 1u);
  put8(q + nv::kConvState, 0x00);
  EXPECT_EQ(vd::guest::GuestCall::thiscall(&cpu, 0x458010, q, {}) & 0xFF, 0u);
  EXPECT_NE(log.text().find("conversation: flags 0x06 -> 0x00  [speaking=0 visible=0 ending=0 enabled=0]"),
            std::string::npos)
      << log.text();
  // Changes past 64 are counted, not logged.
  const nv::ConversationCounters before = nv::conversation_counters();
  // Even steps write 0x11 and odd ones 0x10, starting from a last polled value of 0x00, so all 140
  // polls see a change. The limit of 64 applies to the running total, so the log line checked
  // above needs fewer than 64 changes before it.
  for (int i = 0; i < 140; ++i) {
    put8(q + nv::kConvState, uint8_t(i & 1 ? 0x10 : 0x11));
    vd::guest::GuestCall::thiscall(&cpu, 0x458010, q, {});
  }
  const nv::ConversationCounters after = nv::conversation_counters();
  EXPECT_EQ(after.flag_changes, before.flag_changes + 140);
  EXPECT_EQ(after.changes_unprinted, after.flag_changes - 64);
}

TEST_F(GameConversation, TheGuestCallHelpers) {
  EXPECT_EQ(vd::guest::GuestCall::exe_address(0x317AAC), 0x717AACu);
  EXPECT_EQ(vd::guest::GuestCall::call_ftol(&cpu, 41.75L), 41u) << "the game's conversion truncates";
  // Truncation goes toward zero: -2.5 becomes -2, where rounding down would give -3. The result
  // comes back as an unsigned word.
  EXPECT_EQ(vd::guest::GuestCall::call_ftol(&cpu, -2.5L), uint32_t(-2));
  cs::answer(fx::kConvCreate, 0);
  EXPECT_EQ(nv::conv_singleton(&cpu), q);
  EXPECT_EQ(cs::calls(fx::kConvCreate), 0u);
  // With the global at zero the create routine is called. Its prepared answer is 0, so the call is
  // checked and not the returned address.
  put32(nv::kConversationPlayerGlobal, 0);
  nv::conv_singleton(&cpu);
  EXPECT_EQ(cs::calls(fx::kConvCreate), 1u) << "created when there is none";
}

}  // namespace
