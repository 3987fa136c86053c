// The script trace and spawn probe over the look-alike's script commands: the per-event
// lines with VD_SCRIPTS on and off and the end-of-run paragraph as text.
#include "game/script_trace.h"

#include <string>

#include "cutscene_world.h"
#include "guest/guest_calls.h"

using namespace gametest;
namespace fx = inputfixture;
namespace cs = inputfixture::cutscene;
namespace nv = vd::native;
using vd::guest::GuestCall;

namespace {

// Calls the look-alike's script commands at fixed guest addresses and compares the trace's output,
// word for word, with the expected text. SetUp maps the world and stores the address q at
// 0x717AAC; the conversation test then plants flags, line number and bitmap at offsets from q. A
// test first chooses what a command will answer, then makes the guest call, then reads the
// captured text through lines(). Since lines() also empties the log, a comparison covers what was
// logged after the previous one.
struct GameScriptTrace : GameTest {
  uint32_t q = kWorldBase + 0xD0000;
  inputfixture::Placement placement() const override { return inputfixture::Placement::kAtLinkedBase; }
  void SetUp() override {
    GameTest::SetUp();
    map_world();
    put32(0x717AAC, q);
    cs::clear_log();
  }
  // Drops log lines without the "[vd] " tag and cuts the rest just behind it, so a prefix before
  // the tag does not matter. Calling it twice in a row gives an empty string the second time.
  std::string lines() {
    std::string text;
    for (const std::string& line : log.lines()) {
      const size_t at = line.find("[vd] ");
      if (at != std::string::npos) text += line.substr(at + 5) + "\n";
    }
    log.clear();
    return text;
  }
  // The answer has to be set before the call: 0 makes the trace print FAILED, 1 makes it print
  // launch.
  void launch(const std::string& name, uint32_t launched) {
    cs::answer(fx::kScriptLaunch, launched);
    const uint32_t a = text(name);
    GuestCall::cdecl_call(&cpu, 0x4A1320, 1, &a);
  }
};

TEST_F(GameScriptTrace, ARunWithoutScripts) {
  nv::script_trace_report();
  EXPECT_EQ(lines(),
            "  scripts: NO script was launched in this run.\n           The override is compiled in and registered, "
            "so this is the game not asking, not the trace not looking.\n");
}

TEST_F(GameScriptTrace, EventsAndTheReport) {
  nv::script_trace_set_live(true);
  // 200 characters are more than the trace keeps; 95 survive, in the event line and in the report
  // alike.
  const std::string long_name(200, 'x');
  launch("intro.kav", 0);
  launch("intro.kav", 0);
  launch("intro.kav", 1);
  launch(long_name, 1);
  EXPECT_EQ(lines(),
            "SCRIPT: FAILED \"intro.kav\" at frame 0, caller 0xdeadbeef\n"
            "SCRIPT: FAILED \"intro.kav\" at frame 0, caller 0xdeadbeef\n"
            "SCRIPT: launch \"intro.kav\" at frame 0, caller 0xdeadbeef\n"
            "SCRIPT: launch \"" + long_name.substr(0, 95) + "\" at frame 0, caller 0xdeadbeef\n");

  put8(q + 0x21B24, 0x10);
  GuestCall::cdecl_call(&cpu, 0x4A5660, 0, nullptr);
  // The first call left the flags at 0x10, which the trace reports as no change. With this answer
  // the second call moves them to 0x12, so one of the two calls counts as a change in the report.
  LookAlike::set_byte(fx::kStartFlags, 0x12);
  GuestCall::cdecl_call(&cpu, 0x4A5660, 0, nullptr);
  GuestCall::cdecl_call(&cpu, 0x49F8C0, 0, nullptr);
  GuestCall::cdecl_call(&cpu, 0x455AF0, 0, nullptr);
  GuestCall::thiscall(&cpu, 0x48A7D0, 0x5E1F, {7, 8});
  // The start event prints both values before and after the command: 0x111 as the line, 0xF as the
  // first of five bitmap words. The look-alike alters neither, so both sides of the arrows agree.
  put32(q + 0x4BC, 0x111);
  put32(q + 0x21B48, 0xF);
  cs::answer(fx::kConversationStart, 1);
  GuestCall::thiscall(&cpu, 0x45C950, q, {text("")});
  cs::answer(fx::kConversationStart, 0);
  // A null name pointer has to print as "(null)", distinct from the empty string of the call
  // above.
  GuestCall::thiscall(&cpu, 0x45C950, q, {0});
  EXPECT_EQ(lines(),
            "SCRIPT: startConversation at frame 0 -- conversation flags 0x10 -> 0x10  (NO CHANGE: the command ran and "
            "the conversation did not start)\n"
            "SCRIPT: startConversation at frame 0 -- conversation flags 0x10 -> 0x12\n"
            "SCRIPT: lockControls at frame 0 (call #1)\n"
            "SCRIPT: conversation reset (vt+0x04) #1 at frame 0\n"
            "SCRIPT: spawner callback 0048a7d0 caller 0xdeadbeef, self 0x00005e1f, args 0x00000007/0x00000008 at "
            "frame 0\n"
            "SCRIPT: conversation start \"(empty)\" -> STARTED at frame 0 (flags 0x12 -> 0x12, line 0x00000111 -> "
            "0x00000111)\n"
            "        seen bitmap 0000000f 00000000 00000000 00000000 00000000 -> 0000000f 00000000 00000000 00000000 "
            "00000000\n"
            "SCRIPT: conversation start \"(null)\" -> REFUSED at frame 0 (flags 0x12 -> 0x12, line 0x00000111 -> "
            "0x00000111)\n"
            "        seen bitmap 0000000f 00000000 00000000 00000000 00000000 -> 0000000f 00000000 00000000 00000000 "
            "00000000\n");

  // With no entity created the trace must still print a line, with handle 0. The second spawn has
  // an entity, whose handle is the dword at offset 28: 0x2A prints as 42.
  cs::answer(fx::kEntityCreate, 0);
  GuestCall::cdecl_call(&cpu, 0x4A4420, 0, nullptr);
  const uint32_t entity = alloc(64);
  put32(entity + 28, 0x2A);
  cs::answer(fx::kEntityCreate, entity);
  GuestCall::cdecl_call(&cpu, 0x4A4420, 0, nullptr);
  char expected[128];
  snprintf(expected, sizeof expected, "spawn: Kavelt spawn #2, entity 0x%08x handle 42\n", entity);
  EXPECT_EQ(lines(), "spawn: Kavelt spawn #1, entity 0x00000000 handle 0\n" + std::string(expected));

  // The totals add up the calls above: three launches of intro.kav, two of them failed, plus one
  // of the long name make four launches over two names.
  const std::string report =
      "  scripts: 4 launch(es) over 2 distinct name(s), 2 of which failed to launch; last was \"" +
      long_name.substr(0, 95) + "\" from 0xdeadbeef\n" +
      "           intro.kav                                            3 launch(es) WITH FAILURES, first at frame 0\n"
      "           " + long_name.substr(0, 95) + " 1 launch(es), first at frame 0\n"
      "           startConversation: 2 call(s), 1 of which changed the conversation manager's flags\n"
      "           conversation start: 2 request(s), 1 started, 1 refused; the seen-line bitmap was reset 1 time(s)\n"
      "           lockControls: 1 call(s) -- this is the CONTROL: the level locks controls at entry, so 0 here means "
      "the command addresses are wrong, not that the game never asked\n";
  nv::script_trace_report();
  EXPECT_EQ(lines(), report);
  // Switching the live lines off silences the launch event, but the report is still written and
  // gains a hint that the exact text above does not have.
  nv::script_trace_set_live(false);
  launch("quiet.kav", 1);
  EXPECT_EQ(lines(), "") << "VD_SCRIPTS off: no per-event line";
  nv::script_trace_report();
  const std::string off = lines();
  EXPECT_NE(off.find("           set VD_SCRIPTS=1 to see each launch as it happens\n"), std::string::npos) << off;
}

TEST_F(GameScriptTrace, NamesPastTheTableAreCountedNotListed) {
  nv::script_trace_set_live(false);
  // 300 distinct names against a table of 256: name0 to name255 are listed, and the last 44 appear
  // as one total.
  for (int i = 0; i < 300; ++i) launch("name" + std::to_string(i), 1);
  nv::script_trace_report();
  const std::string text = lines();
  size_t listed = 0;
  for (size_t at = 0; (at = text.find(", first at frame 0\n", at)) != std::string::npos; ++at) ++listed;
  EXPECT_EQ(listed, 256u) << text;
  EXPECT_NE(text.find("name0 "), std::string::npos);
  EXPECT_EQ(text.find("name299 "), std::string::npos) << "a name past the table is not listed";
  EXPECT_NE(text.find(" launch(es) of names past the 256-name table, NOT listed above\n"), std::string::npos) << text;
}

}  // namespace
