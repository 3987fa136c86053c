// The save trace: its ring, counters, refusals and report on a trace of the test's own, the
// process-wide entry points, and the thirteen trace overrides entered from the look-alike.
#include "game/save_trace.h"

#include <string>
#include <vector>

#include "game_test_support.h"
#include "guest/boundary.h"

using namespace gametest;
using namespace vd::save;
namespace fx = inputfixture;

namespace {

// Fetches a report in two calls: a null buffer yields the size, then a string of that size is
// filled. The size counts the NUL, so the last byte is dropped before the text is returned. The
// trace must not change between the calls, or the size may no longer fit.
std::string report_of(const SaveTrace* t) {
  size_t needed = 0;
  save_trace_report(t, nullptr, 0, &needed);
  std::string out(needed, '\0');
  EXPECT_EQ(save_trace_report(t, out.data(), out.size(), &needed), 0);
  out.resize(needed - 1);
  return out;
}

// Returns the lines that start with the prefix, without their line feeds. The text has to end in a
// line feed, because the scan resumes one character past the one it found.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
    at = end + 1;
  }
  return out;
}

TEST(GameSaveTrace, RingKeepsTheLast64) {
  SaveTrace t;
  save_trace_init(&t, true);
  // One mark more than the ring holds. Even values of i give 33 menu_build marks and odd ones 32
  // lock_combat marks.
  for (int i = 0; i < 65; ++i)
    ASSERT_EQ(save_trace_mark(&t, i % 2 ? kPointLockCombat : kPointMenuBuild, kAnswerYes, "x"), kTraceRecorded);
  EXPECT_EQ(save_trace_event_count(&t), 64u);
  SaveTraceEvent e;
  ASSERT_TRUE(save_trace_event_at(&t, 0, &e));
  // Index 0 is the oldest event still held. Numbers start at 1, and the 65th mark overwrote event
  // 1, so the ring runs from 2 to 65.
  EXPECT_EQ(e.seq, 2u);
  ASSERT_TRUE(save_trace_event_at(&t, 63, &e));
  EXPECT_EQ(e.seq, 65u);
  EXPECT_FALSE(save_trace_event_at(&t, 64, &e));
  std::string r = report_of(&t);
  EXPECT_EQ(lines_with(r, "save-trace ")[0],
            "save-trace enabled=1 attempts=65 recorded=65 retained=64/64 overwritten=1 refused-disabled=0 "
            "refused-invalid=0 truncated-labels=0");
  std::vector<std::string> events = lines_with(r, "event ");
  ASSERT_EQ(events.size(), 64u);
  EXPECT_EQ(events[0].rfind("event seq=2 point=lock_combat answer=yes", 0), 0u) << events[0];
  // The overwritten event was a menu_build mark, yet the count stays 33: the counters cover the
  // whole run and not just what the ring still holds.
  EXPECT_EQ(lines_with(r, "point menu_build ")[0], "point menu_build observed=33/33 refused=0 yes=33 no=0 unknown=0");
}

TEST(GameSaveTrace, LabelsAreCleanedAndCut) {
  // A label keeps 47 characters, and only a longer one is flagged as cut. Tab, line feed and
  // carriage return become spaces, which keeps an event on one report line. Other control
  // characters and 0x7F become '?', bytes from 0x80 up pass through, and null is stored as an
  // empty label.
  struct Case {
    const char* label;
    const char* stored;
    bool truncated;
  } cases[] = {
      {"123456789012345678901234567890123456789012345678", "12345678901234567890123456789012345678901234567", true},
      {"12345678901234567890123456789012345678901234567", "12345678901234567890123456789012345678901234567", false},
      {"a\tb\nc\rd", "a b c d", false},
      {"bell\x07 del\x7f hi\xc3\xa9", "bell? del? hi\xc3\xa9", false},
      {nullptr, "", false},
  };
  SaveTrace t;
  save_trace_init(&t, true);
  for (const Case& c : cases) {
    ASSERT_EQ(save_trace_mark(&t, kPointMenuOpen, kAnswerUnknown, c.label), kTraceRecorded);
    SaveTraceEvent e;
    // The newest event has the highest index, so this reads back the mark just made.
    ASSERT_TRUE(save_trace_event_at(&t, save_trace_event_count(&t) - 1, &e));
    EXPECT_STREQ(e.label, c.stored);
    EXPECT_EQ(e.truncated, c.truncated ? 1u : 0u);
  }
  EXPECT_EQ(t.truncated_labels, 1u);
  std::string r = report_of(&t);
  EXPECT_EQ(lines_with(r, "event seq=1 ")[0],
            "event seq=1 point=menu_open answer=unknown mode=0 state=0 device=0 selection=0 buffer=0x00000000 "
            "label=12345678901234567890123456789012345678901234567 [truncated]");
  EXPECT_EQ(lines_with(r, "event seq=3 ")[0],
            "event seq=3 point=menu_open answer=unknown mode=0 state=0 device=0 selection=0 buffer=0x00000000 "
            "label=a b c d");
}

TEST(GameSaveTrace, RefusalsAreCounted) {
  SaveTrace t;
  save_trace_init(&t, true);
  EXPECT_EQ(save_trace_mark(&t, kSaveTracePoints, kAnswerYes, "x"), kTraceRefusedInvalid);
  EXPECT_EQ(save_trace_mark(&t, kPointMenuOpen, 3, "x"), kTraceRefusedInvalid);
  // Without a trace there is nothing to count in, so this call is missing from the totals below.
  EXPECT_EQ(save_trace_mark(nullptr, kPointMenuOpen, 0, "x"), kTraceRefusedInvalid);
  EXPECT_EQ(save_trace_point_stats(&t, kPointMenuOpen).observed, 0u);  // an invalid answer is not observed
  save_trace_set_enabled(&t, false);
  // A valid mark on a disabled trace is still observed at its point, then refused. This is the
  // refused=1 that menu_open shows in the report.
  EXPECT_EQ(save_trace_mark(&t, kPointMenuOpen, kAnswerNo, "x"), kTraceRefusedDisabled);
  EXPECT_EQ(save_trace_load_manager(&t, kAnswerYes, 1, 2, 3, 4, 5), kTraceRefusedDisabled);
  save_trace_set_enabled(&t, true);
  EXPECT_EQ(save_trace_load_manager(&t, kAnswerYes, 1, 2, 3, uint32_t(-1), 0xABCDEF), kTraceRecorded);
  EXPECT_EQ(save_trace_mode_cycle(&t, 7, 9), kTraceRecorded);
  // Two invalid marks, two refused while disabled and two recorded make 6.
  EXPECT_EQ(t.attempts, 6u);
  EXPECT_EQ(t.refused_invalid, 2u);
  EXPECT_EQ(t.refused_disabled, 2u);
  SaveTracePointStats s = save_trace_point_stats(&t, kPointLoad004aed10);
  // The call made while disabled and the recorded one were both observed, but only the second was
  // recorded.
  EXPECT_EQ(s.observed, 2u);
  EXPECT_EQ(s.recorded, 1u);
  EXPECT_EQ(s.yes, 1u);
  // An unknown point or a null trace gives zeroed statistics, so callers needn't check first.
  EXPECT_EQ(save_trace_point_stats(&t, 99).observed, 0u);
  EXPECT_EQ(save_trace_point_stats(nullptr, 0).observed, 0u);
  EXPECT_EQ(save_trace_point_name(14), std::string("extraction_save_command"));
  EXPECT_EQ(save_trace_point_name(15), nullptr);
  std::string r = report_of(&t);
  EXPECT_EQ(lines_with(r, "point menu_open ")[0], "point menu_open observed=0/1 refused=1 yes=0 no=0 unknown=0");
  // Only recorded events take a number, so the first one has seq=1 although four attempts were
  // counted before it. The selection is printed as unsigned, which turns -1 into 4294967295.
  EXPECT_EQ(lines_with(r, "event seq=1 ")[0],
            "event seq=1 point=load_004aed10 answer=yes mode=1 state=2 device=3 selection=4294967295 "
            "buffer=0x00abcdef label=");
  // A mode cycle has no fields of its own: the mode before goes into mode and the mode after into
  // state, here 7 and 9.
  EXPECT_EQ(lines_with(r, "event seq=2 ")[0],
            "event seq=2 point=save_mode_cycle answer=unknown mode=7 state=9 device=0 selection=0 "
            "buffer=0x00000000 label=");
}

TEST(GameSaveTrace, ReportSizes) {
  SaveTrace t;
  save_trace_init(&t, true);
  save_trace_mark(&t, kPointMenuOpen, kAnswerYes, "one");
  size_t needed = 0;
  // 3 means that the buffer is too small. The size is still delivered, which is what report_of
  // relies on.
  EXPECT_EQ(save_trace_report(&t, nullptr, 0, &needed), 3);
  const std::string full = report_of(&t);
  EXPECT_EQ(needed, full.size() + 1);
  // One byte short: the text would fit but its NUL would not. The buffer must come back empty and
  // not hold part of a report.
  std::string buffer(needed - 1, 'Q');
  EXPECT_EQ(save_trace_report(&t, buffer.data(), buffer.size(), &needed), 3);
  EXPECT_EQ(buffer[0], '\0');
  std::string exact(needed, 'Q');
  EXPECT_EQ(save_trace_report(&t, exact.data(), exact.size(), &needed), 0);
  EXPECT_EQ(std::string(exact.c_str()), full);
  char small[4] = "abc";
  // 2 means that there is no trace. The size is then 0 and the buffer is emptied.
  EXPECT_EQ(save_trace_report(nullptr, small, sizeof small, &needed), 2);
  EXPECT_EQ(needed, 0u);
  EXPECT_EQ(small[0], '\0');
  // Every point has its line, in order, after the heading.
  std::vector<std::string> points = lines_with(full, "point ");
  ASSERT_EQ(points.size(), size_t(kSaveTracePoints));
  for (uint32_t p = 0; p < kSaveTracePoints; ++p)
    EXPECT_EQ(points[p].rfind(std::string("point ") + save_trace_point_name(p) + " ", 0), 0u);
}

TEST(GameSaveTrace, SwitchAndAssetPath) {
  // Only the exact value "0" switches the trace off. Unset, empty, "00" and "0 " leave it on.
  struct Switch {
    const char* value;
    bool on;
  } switches[] = {{nullptr, true}, {"1", true}, {"00", true}, {"", true}, {"0", false}, {"0 ", true}};
  for (const Switch& s : switches) EXPECT_EQ(save_trace_enabled_by(s.value), s.on) << (s.value ? s.value : "unset");

  // Case and the kind of slash don't matter, and leading "./" steps are dropped, even several in a
  // row. Another folder in front, "../" or a different ending makes it another file.
  struct Path {
    const char* path;
    bool counts;
  } paths[] = {{"ui/menus/main.engb", true},     {"UI\\MENUS\\MAIN.ENGB", true}, {"./ui/menus/main.engb", true},
               {".\\./ui/Menus/main.engb", true}, {"ui/menus/main.engb.bak", false}, {"ui/menus/main.eng", false},
               {"data/ui/menus/main.engb", false}, {"../ui/menus/main.engb", false}, {nullptr, false}};
  for (const Path& p : paths) EXPECT_EQ(save_trace_is_main_engb(p.path), p.counts) << (p.path ? p.path : "null");
}

TEST(GameSaveTrace, ProcessWideEntryPoints) {
  SaveTrace* t = save_trace();
  ASSERT_TRUE(save_trace_enabled());  // the test runs without VD_SAVE_TRACE
  // The trace is shared by the whole process and may already hold events from other tests, so the
  // checks compare with this count.
  const uint64_t before = t->recorded;
  save_trace_menu_open();
  save_trace_map_return(0x12345678, true);
  save_trace_map_return(0x9, false);
  save_trace_asset_open("UI\\menus\\main.engb", 0);
  save_trace_asset_open("ui/menus/other.engb", 1);
  // Five calls but four records: opening other.engb isn't traced.
  ASSERT_EQ(t->recorded, before + 4);
  // The map's value is written into the label with eight digits, and the asset's path keeps the
  // caller's spelling even though the match ignores case.
  struct Want {
    uint32_t point, answer;
    const char* label;
  } want[] = {{kPointMenuOpen, kAnswerUnknown, "CMenuMain::Show"},
              {kPointMap00484ce0, kAnswerYes, "map=0x12345678"},
              {kPointMap00484ce0, kAnswerNo, "map=0x00000009"},
              {kPointMainEngbOpen, kAnswerNo, "UI\\menus\\main.engb"}};
  size_t n = save_trace_event_count(t);
  for (size_t i = 0; i < 4; ++i) {
    // Counting back from the newest event works whether or not the ring has wrapped.
    SaveTraceEvent e;
    ASSERT_TRUE(save_trace_event_at(t, n - 4 + i, &e));
    EXPECT_EQ(e.point, want[i].point);
    EXPECT_EQ(e.answer, want[i].answer);
    EXPECT_STREQ(e.label, want[i].label);
  }
  char buffer[16384];
  size_t length = save_trace_runtime_report(buffer, sizeof buffer);
  ASSERT_GT(length, 0u);
  EXPECT_EQ(strlen(buffer), length);
  EXPECT_EQ(std::string(buffer).rfind("save-trace enabled=1 ", 0), 0u);
  // A buffer that is too small gives 0, never a partial length.
  EXPECT_EQ(save_trace_runtime_report(buffer, 10), 0u);
  EXPECT_EQ(save_trace_runtime_report(nullptr, 0), 0u);
  // The capture has to exist before the print, or the lines would be gone.
  fixture::LogCapture capture;
  save_trace_runtime_print();
  // These are totals for the process. Another test that calls save_trace_map_return before this
  // one would change the 2/2.
  EXPECT_TRUE(capture.has("point map_00484ce0 observed=2/2 refused=0 yes=1 no=1 unknown=0")) << capture.text();
}

// Calls routines of the game image by linked address, so that the installed overrides run as they
// would for the game. SetUp stops a test unless the full number of overrides is registered, since
// a missing one would look like a call that records nothing.
struct GameSaveTraceGuest : GameTest {
  void SetUp() override {
    GameTest::SetUp();
    ASSERT_EQ(save_trace_registered_overrides(), kSaveTraceOverrides);
    fx::clear_save_log();
  }
  // The game calls `routine` with ECX and the stack arguments; EAX afterwards, ESP checked.
  uint32_t game_calls(uint32_t routine, uint32_t ecx, std::vector<uint32_t> args, uint32_t pops) {
    // The call works on a copy of the registers, so the fixture's own stay as they were for the
    // next call.
    X86pCpu copy = cpu;
    copy.ecx = ecx;
    copy.esp -= uint32_t(4 * args.size());
    // The first argument goes to the lowest address, where a callee expects it.
    for (size_t i = 0; i < args.size(); ++i) put32(copy.esp + uint32_t(4 * i), args[i]);
    const uint32_t esp = copy.esp;
    x86_guest_call_args(&copy, at(routine), pops);
    // pops is the number of bytes the routine itself removes from the stack. An override that got
    // this wrong would leave the game's stack shifted after it returns.
    EXPECT_EQ(copy.esp, esp + pops);
    return copy.eax;
  }
  static SaveTraceEvent last(size_t back = 0) {
    SaveTraceEvent e{};
    size_t n = save_trace_event_count(save_trace());
    // The comparison comes first because n - 1 - back is unsigned and would wrap if too few events
    // are held.
    EXPECT_TRUE(n > back && save_trace_event_at(save_trace(), n - 1 - back, &e));
    return e;
  }
};

TEST_F(GameSaveTraceGuest, EachOverrideRecordsThenRunsTheGamesBody) {
  const uint32_t m = alloc(0x100);
  put32(m + 0xD4, 6);    // mode
  put32(m + 0xD8, 27);   // state: saving
  put8(m + 0xDC, 2);     // device
  put8(m + 0xDD, 0xFF);  // selection -1
  put32(m + 0xE0, 0xB0FFE4);
  // img() takes the distance from the image base: 0x63BC40 + 0x400000 is the linked 0xA3BC40.
  put8(img(0x63BC40), 1);  // the load flag (linked 0xA3BC40)
  put32(img(0x35CC98), 0x1D);
  const uint32_t name = text("Kestrum Gate");
  // The image needn't sit at its linked address, so the expected return address is translated like
  // the one the trace sees.
  auto returns_at = [](uint32_t linked) {
    char l[32];
    snprintf(l, sizeof l, "return=0x%08x", at(linked));
    return std::string(l);
  };
  // Where routine and traced differ, the call goes through the game's own caller, so the traced
  // routine sees that caller's return address and answers yes. The same routine called straight
  // from the test returns somewhere else and answers no. The selection byte 0xFF is expected
  // widened with its sign to 0xFFFFFFFF.
  struct Case {
    uint32_t routine;  // what the game calls
    uint32_t traced;   // the traced routine whose body runs
    uint32_t ecx;
    std::vector<uint32_t> args;
    uint32_t point, answer;
    std::string label;
    uint32_t mode, state, device, selection, buffer;
  } cases[] = {
      {0x5C9970, 0x5C9970, m, {}, kPointMenuBuild, kAnswerUnknown, "CMenuMain::Build", 0, 0, 0, 0, 0},
      {0x55FCD0, 0x55FCD0, m, {1, name}, kPointLoad0055fcd0, kAnswerUnknown, "Kestrum Gate", 0, 0, 0, 0, 0},
      {0x55FCD0, 0x55FCD0, m, {1, 0}, kPointLoad0055fcd0, kAnswerUnknown, "", 0, 0, 0, 0, 0},
      {0x4AED10, 0x4AED10, m, {}, kPointLoad004aed10, kAnswerYes, "", 6, 27, 2, 0xFFFFFFFF, 0xB0FFE4},
      {0x46E2B0, 0x46E2B0, 0, {0x1000, 3}, kPointLoad0046e2b0, kAnswerUnknown, "buffer=0x00001000 kind=3", 0, 0, 0,
       0, 0},
      {0x49F140, 0x49F140, 0, {}, kPointLoad0049f140, kAnswerUnknown, "state=0x0000001d", 0, 0, 0, 0, 0},
      {0x4B15B0, 0x4B15B0, m, {}, kPointSave004b15b0, kAnswerYes, "state=0x0000001b", 0, 0, 0, 0, 0},
      {0x46BAF0, 0x46BAF0, 0, {}, kPointSave004b1746, kAnswerNo, "return=0x", 0, 0, 0, 0, 0},
      {fx::kSlotWriteCaller, 0x46BAF0, 0, {}, kPointSave004b1746, kAnswerYes, returns_at(0x4B174C), 0, 0, 0, 0, 0},
      {fx::kFinishCaller, 0x55FE70, 0, {}, kPointSave004b177a, kAnswerYes, returns_at(0x4B177D), 0, 0, 0, 0, 0},
      {0x55FE70, 0x55FE70, 0, {}, kPointSave004b177a, kAnswerNo, "return=0x", 0, 0, 0, 0, 0},
      {0x49F860, 0x49F860, 0, {}, kPointLockCombat, kAnswerUnknown, "lockCombat", 0, 0, 0, 0, 0},
      {0x4A6B50, 0x4A6B50, 0, {}, kPointExtractionSaveCommand, kAnswerUnknown, "extractionPoint entry", 0, 0, 0, 0, 0},
      {fx::kExtractionQueueCaller, 0x5604F0, 0, {}, kPointExtractionSaveCommand, kAnswerYes,
       "queued saveloadProcess(4)", 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.routine);
    fx::SaveStub stub{};
    uint16_t pops = 0;
    for (const fx::SaveRoutine& r : fx::kSaveRoutines)
      if (r.linked == c.traced) stub = r.id, pops = r.pops;
    if (c.routine != c.traced) pops = 0;  // the callers pop nothing
    fx::clear_save_log();
    // A different result for each point shows that EAX comes from the body and that the override
    // neither replaces nor loses it.
    fx::save_answer(stub, 0x5150 + c.point);
    const uint64_t before = save_trace()->recorded;
    EXPECT_EQ(game_calls(c.routine, c.ecx, c.args, pops), 0x5150 + c.point) << "the body's result stands";
    EXPECT_EQ(fx::save_calls(stub), 1u);
    // The body ran once and one event was added, so the override neither skips the game's work nor
    // records twice.
    ASSERT_EQ(save_trace()->recorded, before + 1);
    SaveTraceEvent e = last();
    EXPECT_EQ(e.point, c.point);
    EXPECT_EQ(e.answer, c.answer);
    // A label ending in "0x" stands for a return address inside the test's own call, which isn't
    // known beforehand, so only the start is compared.
    if (c.label.size() >= 2 && c.label.compare(c.label.size() - 2, 2, "0x") == 0)
      EXPECT_EQ(std::string(e.label).rfind(c.label, 0), 0u) << e.label;  // a prefix
    else
      EXPECT_EQ(e.label, c.label);
    EXPECT_EQ(e.mode, c.mode);
    EXPECT_EQ(e.state, c.state);
    EXPECT_EQ(e.device, c.device);
    EXPECT_EQ(e.selection, c.selection);
    EXPECT_EQ(e.buffer, c.buffer);
  }
  // Outside the game's own return site the extraction's queue call records nothing.
  const uint64_t before = save_trace()->recorded;
  // The same routine answered yes above when it was reached through the extraction's caller. Here
  // the return address is different.
  game_calls(0x5604F0, 0, {4}, 4);
  EXPECT_EQ(save_trace()->recorded, before);
  // Not in the saving state: "no".
  put32(m + 0xD8, 26);
  game_calls(0x4B15B0, m, {}, 0);
  EXPECT_EQ(last().answer, kAnswerNo);
  // The answer for the load follows the flag byte and not the manager's fields, which are
  // unchanged apart from the state.
  put8(img(0x63BC40), 0);
  game_calls(0x4AED10, m, {}, 0);
  EXPECT_EQ(last().answer, kAnswerNo);
}

TEST_F(GameSaveTraceGuest, ModeCyclesRecordTheModeAroundTheBody) {
  const uint32_t m = alloc(0x100);
  put32(m + 0xD4, 2);
  game_calls(0x4AEB80, m, {5}, 4);  // the body stores the requested mode
  // This routine leaves two events: the request first, then the cycle, so the request is one back
  // from the newest.
  SaveTraceEvent cycle = last(), request = last(1);
  EXPECT_EQ(request.point, kPointSave004aeb80);
  EXPECT_STREQ(request.label, "requested-mode=0x00000005");
  EXPECT_EQ(cycle.point, kPointSaveModeCycle);
  // The mode has to be read both before and after the body: 2 was stored above, and 5 is what the
  // body wrote.
  EXPECT_EQ(cycle.mode, 2u);
  EXPECT_EQ(cycle.state, 5u);
  game_calls(0x4AE990, m, {}, 0);  // the body advances the mode
  EXPECT_EQ(last().point, kPointSaveModeCycle);
  // The manager still holds the 5 from the previous call, and the body moves it on to 6.
  EXPECT_EQ(last().mode, 5u);
  EXPECT_EQ(last().state, 6u);
  // With ECX 0 there is no manager to read a mode from, yet the event is still recorded.
  game_calls(0x4AE990, 0, {}, 0);  // no manager: both 0
  EXPECT_EQ(last().mode, 0u);
  EXPECT_EQ(last().state, 0u);
  // Both calls to 0x4AE990 reached the body, including the one without a manager.
  EXPECT_EQ(fx::save_calls(fx::kTraceModeCycle), 2u);
}

}  // namespace
