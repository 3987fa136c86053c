// Conversations during a cutscene skip over a look-alike conversation player: its states,
// the advance of a one-response conversation, the voice stop, nested skip levels and the
// swallowed line starts and responses.
#include "game/cutscene_dialogue.h"

#include "cutscene_world.h"
#include "guest/guest_calls.h"

using namespace gametest;
namespace fx = inputfixture;
namespace cs = inputfixture::cutscene;
namespace nv = vd::native;

namespace {

// Drives the native handling of conversations during a cutscene skip against a hand-built player
// and sound manager in guest memory. A test sets options, voice and active flag, calls the state
// query, the advance or the skip routines, then checks the stub calls and a snapshot of the
// counters. The skip level is kept outside the fixture, so a begin needs its matching end before
// the next test. Snapshots are compared as differences, since counts may carry over.
constexpr uint32_t kNoVoice = 0xFFFF0000;

// Two methods matter here: the player's slot 6, which chooses a response, and the sound manager's
// slot 29, which stops a voice. Both pop 4 bytes and so share one log id.
struct GameDialogue : GameTest {
  NodeSpace objects;
  uint32_t q = kWorldBase + 0xD0000;
  uint32_t sound = 0;
  inputfixture::Placement placement() const override { return inputfixture::Placement::kAtLinkedBase; }
  void SetUp() override {
    GameTest::SetUp();
    map_world();
    put32(nv::kConversationPlayerGlobal, q);
    put32(nv::kNoVoiceHandle, kNoVoice);
    const uint32_t vtable = objects.alloc(64);
    put32(q, vtable);
    put32(vtable + 24, LookAlike::pop_method(4));
    put32(q + nv::kConvVoice, kNoVoice);
    // The starting state is an active conversation with eight empty options, which reads as
    // waiting.
    options({});
    sound = objects.object(29, LookAlike::pop_method(4));
    cs::answer(fx::kSoundManagerStub, sound);
    cs::clear_log();
  }
  // All eight slots are emptied first, so options from an earlier call cannot remain. The count
  // word stays 8 whatever is held; what decides the state is how many slots are not 0xFFFFFFFF.
  void options(std::initializer_list<uint32_t> held, bool active = true) {
    for (uint32_t i = 0; i < 8; ++i) put32(q + nv::kConvOptions + 4 * i, 0xFFFFFFFF);
    uint32_t i = 0;
    for (uint32_t o : held) put32(q + nv::kConvOptions + 4 * i++, o);
    put32(q + nv::kConvOptionCount, 8);
    put8(q + nv::kConvState, active ? 2 : 0);
  }
  static nv::CutsceneDialogueSnapshot snap() {
    nv::CutsceneDialogueSnapshot s;
    nv::cutscene_dialogue_snapshot(&s);
    return s;
  }
  // Pairs the object with its first argument, in call order, so a test can see both which method
  // ran and that the voice was stopped before a response was chosen.
  static std::vector<std::pair<uint32_t, uint32_t>> pops() {
    std::vector<std::pair<uint32_t, uint32_t>> v;
    for (const fx::Call& c : LookAlike::log(LookAlike::pop_stub(4))) v.push_back({c.ecx, c.arg[0]});
    return v;
  }
};

TEST_F(GameDialogue, TheConversationStates) {
  EXPECT_EQ(nv::conversation_player_state(), nv::kConversationWaiting);
  options({5});
  EXPECT_EQ(nv::conversation_player_state(), nv::kConversationDeterministic);
  // An option value of 0 still counts as held, which makes two options and therefore a choice.
  options({5, 0});
  EXPECT_EQ(nv::conversation_player_state(), nv::kConversationChoice);
  // The active flag is decisive: one option is held, yet the state is inactive and not
  // deterministic.
  options({5}, false);
  EXPECT_EQ(nv::conversation_player_state(), nv::kConversationInactive);
  options({5});
  // The player has eight option slots, so a count of 9 cannot be right and the state is reported
  // as unreadable instead of reading past them.
  put32(q + nv::kConvOptionCount, 9);
  EXPECT_EQ(nv::conversation_player_state(), nv::kConversationUnreadable) << "an option count of 9";
  put32(nv::kConversationPlayerGlobal, 0);
  EXPECT_EQ(nv::conversation_player_state(), nv::kConversationUnreadable) << "no player";
  EXPECT_STREQ(nv::conversation_state_name(2), "deterministic");
}

TEST_F(GameDialogue, AOneResponseConversationIsAdvancedWithoutItsVoice) {
  options({3});
  // The response is a 16-bit field: 0xFFFE is -2, which must reach the 32-bit argument as
  // 0xFFFFFFFE and not as 0x0000FFFE.
  put16(q + nv::kConvResponse, 0xFFFE);
  put32(q + nv::kConvLookupWord, 0x4321);
  put32(q + nv::kConvVoice, 0x55);
  // Bit 0 is set so that its clearing can be seen: 0x03 becomes 0x02, and the other bit is kept.
  put8(q + nv::kConvVoiceFlags, 0x03);
  const uint32_t pointer = objects.alloc(4), presenter = objects.alloc(4);
  put32(pointer, presenter);
  put32(presenter, 0x50E5E000);
  cs::answer(fx::kLineLookupStub, pointer);
  const nv::CutsceneDialogueSnapshot before = snap();
  EXPECT_EQ(nv::cutscene_dialogue_advance(&cpu), 1);
  const std::vector<fx::Call> lookups = cs::log(fx::kLineLookupStub);
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].ecx, q);
  EXPECT_EQ(lookups[0].arg[0], 0x4321u);
  EXPECT_EQ(pops(), (std::vector<std::pair<uint32_t, uint32_t>>{{sound, 0x55}, {q, 0xFFFFFFFE}}))
      << "the voice stopped, then the response chosen with its value sign-extended";
  EXPECT_EQ(get32(q + nv::kConvVoice), kNoVoice);
  EXPECT_EQ(get8(q + nv::kConvVoiceFlags), 0x02);
  const nv::CutsceneDialogueSnapshot after = snap();
  EXPECT_EQ(after.advances, before.advances + 1);
  EXPECT_EQ(after.voices_stopped, before.voices_stopped + 1);
  EXPECT_EQ(after.last_stopped_handle, 0x55u);
  EXPECT_EQ(after.last_presenter, 0x50E5E000u) << "the dword at the address the lookup's answer holds";
  EXPECT_EQ(after.last_player, q);
  EXPECT_FALSE(nv::cutscene_dialogue_payload_active());
}

TEST_F(GameDialogue, AVoiceThatCannotBeStoppedRefusesTheAdvance) {
  options({3});
  put32(q + nv::kConvVoice, 0x55);
  // Without a sound manager the voice cannot be stopped. The advance then gives up before
  // choosing, and the handle stays in place so that the voice is not forgotten.
  cs::answer(fx::kSoundManagerStub, 0);
  EXPECT_EQ(nv::cutscene_dialogue_advance(&cpu), 0);
  EXPECT_TRUE(pops().empty()) << "nothing chosen";
  EXPECT_EQ(get32(q + nv::kConvVoice), 0x55u);
  options({3, 4});
  // The sound manager is back, so the refusal now comes from the two options alone. The voice 0x55
  // is still set and must not be stopped either.
  cs::answer(fx::kSoundManagerStub, sound);
  EXPECT_EQ(nv::cutscene_dialogue_advance(&cpu), 0) << "a choice is not advanced";
  EXPECT_TRUE(pops().empty());
}

TEST_F(GameDialogue, OnlyTheOutermostSkipEndStopsALeakedVoice) {
  const nv::CutsceneDialogueSnapshot before = snap();
  nv::cutscene_dialogue_skip_begin();
  nv::cutscene_dialogue_skip_begin();
  // The voice appears after the skip has begun, which is what makes it a leaked one. The inner end
  // reports success but leaves it playing; the stop waits until the level drops from 1 to 0.
  put32(q + nv::kConvVoice, 0x66);
  EXPECT_EQ(nv::cutscene_dialogue_skip_end(&cpu), 1);
  EXPECT_TRUE(pops().empty());
  EXPECT_EQ(nv::cutscene_dialogue_skip_end(&cpu), 1);
  EXPECT_EQ(pops(), (std::vector<std::pair<uint32_t, uint32_t>>{{sound, 0x66}}));
  EXPECT_EQ(snap().leaked_voices, before.leaked_voices + 1);
  EXPECT_EQ(nv::cutscene_dialogue_skip_end(&cpu), 0) << "no skip level left";
}

TEST_F(GameDialogue, LineStartsAndResponsesAreSwallowedWhileSkipping) {
  const nv::CutsceneDialogueSnapshot before = snap();
  put32(q + nv::kConvLinePending, 9);
  nv::cutscene_dialogue_skip_begin();
  // A copy of the registers lets the test seed eax and see which bytes the swallowed call changes.
  X86pCpu c = cpu;
  c.eax = 0x12345678;
  c.ecx = q;
  c.esp -= 4;
  put32(c.esp, 0x1234);
  x86_guest_call_args(&c, nv::kLineStart, 4);
  EXPECT_EQ(c.eax, 0x12345600u) << "the low byte 0, the upper bytes kept";
  // The pending word is cleared although the game's own routine was skipped, so no line is left
  // waiting.
  EXPECT_EQ(get32(q + nv::kConvLinePending), 0u);
  vd::guest::GuestCall::thiscall(&cpu, nv::kResponseStart, q, {1});
  EXPECT_EQ(cs::calls(fx::kLineStartBody) + cs::calls(fx::kResponseBody), 0u) << "the game's routines did not run";
  nv::cutscene_dialogue_skip_end(&cpu);
  nv::CutsceneDialogueSnapshot mid = snap();
  EXPECT_EQ(mid.suppressed_line_starts, before.suppressed_line_starts + 1);
  EXPECT_EQ(mid.suppressed_responses, before.suppressed_responses + 1);

  // With the skip ended, the game's routine runs again and its answer of 1 is passed through in
  // the low byte.
  cs::answer(fx::kLineStartBody, 1);
  EXPECT_EQ(vd::guest::GuestCall::thiscall(&cpu, nv::kLineStart, q, {1}) & 0xFF, 1u);
  LookAlike::set(fx::kResponseVoice, 0x77);
  vd::guest::GuestCall::thiscall(&cpu, nv::kResponseStart, q, {1});
  // Both calls leave voice 0x77. The first changes it from no voice and is counted; the second
  // finds it already there, so the body runs twice for one counted response.
  vd::guest::GuestCall::thiscall(&cpu, nv::kResponseStart, q, {1});
  EXPECT_EQ(cs::calls(fx::kResponseBody), 2u);
  const nv::CutsceneDialogueSnapshot after = snap();
  EXPECT_EQ(after.ordinary_line_starts, mid.ordinary_line_starts + 1);
  EXPECT_EQ(after.ordinary_responses, mid.ordinary_responses + 1) << "the second started no new voice";
}

TEST_F(GameDialogue, PublicationCountsReadableBanksOnly) {
  // The first flag decides whether a bank counts at all. The middle bank has the other two set but
  // is unreadable, so escape is 1 and not 2, and start is 2 and not 3.
  const nv::CutsceneSkipPublicationBank banks[3] = {{true, true, true}, {false, true, true}, {true, false, true}};
  nv::CutsceneSkipPublication p;
  nv::cutscene_skip_publication_classify(&p, banks);
  EXPECT_EQ(p.readable, 2u);
  EXPECT_EQ(p.escape, 1u);
  EXPECT_EQ(p.start, 2u);
}

}  // namespace
