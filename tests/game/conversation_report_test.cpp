// The conversation port's end-of-run paragraph as text: a run in which the port never ran,
// then one with a childless record, an index past the offered count and one poll.
#include "cutscene_world.h"
#include "game/conversation.h"
#include "guest/guest_calls.h"

using namespace gametest;

namespace {

// Renders the port's end-of-run report through the log and compares it with literal text: the
// whole paragraph for an idle run, selected lines once guest calls have moved the counters. The
// expected numbers are absolute, not differences, so the tests rely on counters that start from
// zero. Calls go to the ported routines by guest address, after the world is mapped and the
// player's address is stored at 0x717AAC.
struct GameConversationReport : GameTest {
  inputfixture::Placement placement() const override { return inputfixture::Placement::kAtLinkedBase; }
  // Clears the log first, so that just the report's own lines are collected. The cut falls 5
  // characters after the start of "[vd] ", which leaves the report's own indentation in the text;
  // the expected strings depend on those leading spaces.
  std::string report() {
    log.clear();
    conversation_report();
    std::string text;
    for (const std::string& line : log.lines()) {
      const size_t at = line.find("[vd] ");
      text += (at == std::string::npos ? line : line.substr(at + 5)) + "\n";
    }
    return text;
  }
};

TEST_F(GameConversationReport, ARunWithoutConversations) {
  EXPECT_EQ(report(),
            "  conversation (ported: launchScript, nextLine, chooseResponse, responseScripts, the two flag "
            "predicates):\n"
            "        script launches: 0 asked, 0 had an empty name, 0 reached the script manager -- none, so no "
            "conversation ever ran a script\n"
            "        nextLine: 0 call(s) -- 0 found a line, 0 found the record childless, 0 found no ELIGIBLE child\n"
            "        chooseResponse: 0 call(s) -- 0 applied, 0 refused by the engine, 0 with the index past the "
            "offered count\n"
            "        responseScripts: 0 record(s) walked for scriptCommand and scriptFile\n"
            "        update: 0 call(s) -- 0 with the subsystem disabled, 0 not visible, 0 applied a response, 0 ended "
            "it, 0 found no current line\n"
            "        accept gate: 0 evaluation(s), 0 with the button down, 0 of those inside the debounce, 0 advanced "
            "the conversation\n"
            "        flags: 0 poll(s) of the visible predicate, 0 change(s); last value 0x00 -- the predicate was NEVER "
            "asked, so this port did not run at all\n"
            "        nobody asked whether the conversation is visible in this run.\n");
}

TEST_F(GameConversationReport, ARunWithAPoll) {
  map_world();
  // The record's 0xB0 bytes reach just past the child count at 0xAC. No children are written, so
  // the count has to read zero for nextLine to take the childless branch.
  const uint32_t q = kWorldBase + 0xD0000, d = alloc(0xB0);
  put32(0x717AAC, q);
  put8(q + 0x21B24, 0x12);
  vd::guest::GuestCall::thiscall(&cpu, 0x45B6D0, d, {});
  // No options were written for this player, so its offered count is zero and index 0 is already
  // past it.
  vd::guest::GuestCall::thiscall(&cpu, 0x45D5D0, q, {0});
  vd::guest::GuestCall::thiscall(&cpu, 0x458010, q, {});
  const std::string text = report();
  for (const char* line :
       {"        nextLine: 1 call(s) -- 0 found a line, 1 found the record childless, 0 found no ELIGIBLE child\n",
        "        chooseResponse: 1 call(s) -- 0 applied, 0 refused by the engine, 1 with the index past the offered "
        "count\n",
        "        flags: 1 poll(s) of the visible predicate, 1 change(s); last value 0x12\n",
        "        asked from 0xdeadbeef -- a native override, through x86_guest_call (this port's own update): 1 "
        "time(s), last at poll 1 of 1 (0 poll(s) before the end)\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  EXPECT_EQ(text.find("nobody asked"), std::string::npos);
}

TEST_F(GameConversationReport, CallersPastTheTableAreCountedAsLost) {
  map_world();
  const uint32_t q = kWorldBase + 0xD0000;
  put32(0x717AAC, q);
  vd::guest::GuestCall::thiscall(&cpu, 0x458010, q, {});
  // The entry points lie 16 bytes apart, so every poll in the loop comes from a new call site.
  // Reported addresses step the same way: the first is 0x009e1f05 and the ninth 0x009e1f05 + 8 *
  // 16 = 0x009e1f85.
  for (uint32_t i = 0; i < inputfixture::kPredicateCallerCount; ++i)
    vd::guest::GuestCall::thiscall(&cpu, inputfixture::kPredicateCallers + 16 * i, q, {});
  const std::string text = report();
  EXPECT_NE(text.find("        asked from 0x009e1f05 -- Vordo.exe 0x009e1f05: 1 time(s)"), std::string::npos) << text;
  EXPECT_EQ(text.find("asked from 0x009e1f85"), std::string::npos) << "the ninth new caller is past the table";
  EXPECT_NE(text.find(" poll(s) from call sites past the table.\n"), std::string::npos) << text;
}

}  // namespace
