// The menu Start/Back override and the world map's footer override: the decision alone over
// a scripted dispatch, then both overrides entered from the look-alike game's own code.
#include "game/menu_overrides.h"
#include "game_test_support.h"
#include "guest/boundary.h"

using namespace gametest;
using namespace vd::native;
using inputfixture::Stub;
namespace fx = inputfixture;

namespace {

// A dispatch answering from a script and noting the operations asked, in order.
struct ScriptedStart final : MenuStartDispatch {
  // Each operation adds its name to asked, so one string comparison checks which were asked, in
  // what order and how often.
  uint32_t start = 0, back = 0;
  bool base = false, focused = false, held = false;
  std::string asked;
  uint32_t run_start() override {
    asked += "start ";
    return start;
  }
  bool start_is_base_handler() override {
    asked += "base ";
    return base;
  }
  bool from_focused_item() override {
    asked += "focused ";
    return focused;
  }
  bool back_pressed() override {
    asked += "held ";
    return held;
  }
  uint32_t run_back() override {
    asked += "back ";
    return back;
  }
};

// Each case stops at a different question. Start's own answer wins when it is not 0; after that
// the first false ends the questions with 0, and Back runs only when base, focused and held are
// all true.
TEST(GameMenuOverrides, TheStartDecisionTable) {
  struct Case {
    uint32_t start;
    bool base, focused, held;
    uint32_t result;
    const char* asked;
  } cases[] = {
      {5, true, true, true, 5, "start "},
      {0, true, true, true, 0x42, "start base focused held back "},
      {0, true, true, false, 0, "start base focused held "},
      {0, true, false, true, 0, "start base focused "},
      {0, false, true, true, 0, "start base "},
  };
  for (const Case& c : cases) {
    ScriptedStart d;
    d.start = c.start;
    d.base = c.base;
    d.focused = c.focused;
    d.held = c.held;
    // Set in every case, so a result of 0x42 can only have come from run_back().
    d.back = 0x42;
    EXPECT_EQ(resolve_menu_start(d), c.result) << c.asked;
    EXPECT_EQ(d.asked, c.asked);
  }
}

constexpr uint32_t kBackBit = 1u << 21;
// Hiding a footer adds 0x04 to these flags, so 0x08 becomes 0x0C.
constexpr uint8_t kNavFlags = 0x08;

// Runs the overrides the way the game reaches them: game_calls() enters a look-alike routine by a
// guest call, the stubs give the answers set by the test, and the log keeps each stub call with
// its ECX. transcript() reduces that log to the ids in order.
struct GameMenuOverridesGuest : GameTest {
  uint32_t pool2 = 0, next_id = 1, next_offset = 0;
  void SetUp() override {
    GameTest::SetUp();
    pool2 = alloc(0x1008 + 7168);
    put32(img(0x60A81C), pool2);
    // The log belongs to the look-alike and not to the fixture, so it has to be emptied before
    // each test.
    LookAlike::clear_log();
  }
  // Same packing as a real pool: the offset goes into the table and the text behind the previous
  // NUL. Ids start at 1 and keep growing over the cases of one test.
  uint32_t id(const std::string& t) {
    uint32_t i = next_id++;
    put32(pool2 + 4 + 4 * i, next_offset);
    put_text(pool2 + 0x1008 + next_offset, t);
    next_offset += uint32_t(t.size()) + 1;
    return i;
  }
  uint32_t menu(uint32_t vtable) {
    uint32_t m = alloc(0x1900);
    put32(m, at(vtable));
    return m;
  }
  // A text item with its label from pool 2.
  uint32_t item(uint32_t m, uint32_t slot, const std::string& name, const std::string& label, uint8_t flags) {
    uint32_t i = alloc(0xF0);
    put32(i, at(0x6A10CC));
    put32(i + 0x08, id(name));
    put32(i + 0x9C, id(label));
    put8(i + 0x54, flags);
    put32(m + 0x160C + 4 * slot, i);
    put8(m + 0x15F0 + slot / 8, uint8_t(get8(m + 0x15F0 + slot / 8) | (1u << (slot % 8))));
    put32(m + 0x1608, get32(m + 0x1608) + 1);
    return i;
  }
  // The game calls a routine with ECX = the menu; EAX afterwards.
  uint32_t game_calls(uint32_t routine, uint32_t self) {
    // The call works on a copy, so the fixture's registers are the same for every call.
    X86pCpu copy = cpu;
    copy.ecx = self;
    // A filler that no case expects: a routine that leaves EAX untouched cannot pass for one that
    // answered 0.
    copy.eax = 0xCCCCCCCC;
    x86_guest_call(&copy, at(routine));
    // The stack pointer must come back where it was, whether or not an override ran Start or Back
    // on the way.
    EXPECT_EQ(copy.esp, cpu.esp);
    return copy.eax;
  }
  static std::vector<uint32_t> transcript() {
    std::vector<uint32_t> ids;
    for (const fx::Call& c : LookAlike::log()) ids.push_back(c.id);
    return ids;
  }
};

TEST_F(GameMenuOverridesGuest, AStartFromTheFocusedItemWithBackHeldRunsBack) {
  struct Case {
    const char* what;
    uint32_t caller;
    uint32_t menu_class;
    // input_object is a linked address, or 0 for none. The buttons show that the Back bit alone
    // decides: one case adds another button to it, and ~kBackBit holds down everything except
    // Back.
    uint32_t start_answer, input_object, buttons;
    uint32_t result;
    // The expected calls also show where the questions stop: without an input object the buttons
    // are not asked for, and from another caller not even the input object is.
    std::vector<uint32_t> calls;
  } cases[] = {
      {"the game's Start accepts", fx::kFocusedStartCallerRoutine, 0x69E41C, 7, fx::kInputSingleton, kBackBit, 7,
       {fx::kFocusedStartCaller, fx::kMenuStart}},
      {"declined with Back held", fx::kFocusedStartCallerRoutine, 0x69E41C, 0, fx::kInputSingleton, kBackBit | 1,
       0x42, {fx::kFocusedStartCaller, fx::kMenuStart, fx::kSingleton, fx::kPadButtons, fx::kBack}},
      {"declined with Back clear", fx::kFocusedStartCallerRoutine, 0x69E41C, 0, fx::kInputSingleton, ~kBackBit, 0,
       {fx::kFocusedStartCaller, fx::kMenuStart, fx::kSingleton, fx::kPadButtons}},
      {"no input object", fx::kFocusedStartCallerRoutine, 0x69E41C, 0, 0, kBackBit, 0,
       {fx::kFocusedStartCaller, fx::kMenuStart, fx::kSingleton}},
      {"from elsewhere", fx::kOtherStartCallerRoutine, 0x69E41C, 0, fx::kInputSingleton, kBackBit, 0,
       {fx::kOtherStartCaller, fx::kMenuStart}},
      {"a class with its own Start", fx::kFocusedStartCallerRoutine, fx::kMenuMainVtable, 0, fx::kInputSingleton,
       kBackBit, 0, {fx::kFocusedStartCaller, fx::kOwnStart}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LookAlike::get().reset();
    LookAlike::clear_log();
    LookAlike::answer(fx::kMenuStart, c.start_answer);
    // Only a real object goes through at(); 0 has to stay 0 to mean that there is none.
    LookAlike::answer(fx::kSingleton, c.input_object ? at(c.input_object) : 0);
    LookAlike::answer(fx::kPadButtons, c.buttons);
    LookAlike::answer(fx::kBack, 0x42);
    uint32_t m = menu(c.menu_class);
    EXPECT_EQ(game_calls(c.caller, m), c.result);
    EXPECT_EQ(transcript(), c.calls);
    // These loops check nothing when the stub was not called. The transcript above already settles
    // whether it should have been.
    for (const fx::Call& call : LookAlike::log(fx::kBack)) EXPECT_EQ(call.ecx, m) << "Back runs on the menu";
    for (const fx::Call& call : LookAlike::log(fx::kSingleton)) EXPECT_EQ(call.ecx, 0u);
    for (const fx::Call& call : LookAlike::log(fx::kPadButtons)) EXPECT_EQ(call.ecx, at(fx::kInputSingleton));
  }
}

TEST_F(GameMenuOverridesGuest, TheWorldMapShowsOneBackFooter) {
  struct Case {
    const char* what;
    uint32_t menu_class;
    // The Back text may stand anywhere in a label, as in "[$MENU_BACK]". The second footer is
    // hidden only when both labels contain it and the menu has the world map's class.
    std::string first, second;
    uint8_t second_flags;
    uint8_t second_after;
  } cases[] = {
      {"both show Back", 0x69ECE4, "$MENU_BACK Back", "[$MENU_BACK]", kNavFlags, kNavFlags | 0x04},
      {"the second already hidden", 0x69ECE4, "$MENU_BACK", "$MENU_BACK", kNavFlags | 0x04, kNavFlags | 0x04},
      {"only the first shows Back", 0x69ECE4, "$MENU_BACK", "$MENU_SELECT", kNavFlags, kNavFlags},
      {"another menu class", 0x69E41C, "$MENU_BACK", "$MENU_BACK", kNavFlags, kNavFlags},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LookAlike::clear_log();
    uint32_t m = menu(c.menu_class);
    uint32_t first = item(m, 0, "desctext1", c.first, kNavFlags);
    // Has the second footer's name but shows no Back. If the lookup stopped at this item, the
    // first case would find only one Back and hide nothing.
    uint32_t stale = item(m, 1, "desctext2", "$MENU_SELECT", kNavFlags);
    uint32_t second = item(m, 2, "desctext2", c.second, c.second_flags);  // the last of the name counts
    // A value that the override would not produce itself, so it must have been passed on from the
    // game's routine.
    LookAlike::answer(fx::kWorldMap, 0x99);
    EXPECT_EQ(game_calls(fx::kWorldMapRoutine, m), 0x99u) << "the routine's own result stands";
    EXPECT_EQ(LookAlike::calls(fx::kWorldMap), 1u);
    EXPECT_EQ(get8(second + 0x54), c.second_after);
    EXPECT_EQ(get8(first + 0x54), kNavFlags);
    EXPECT_EQ(get8(stale + 0x54), kNavFlags);
  }
  EXPECT_FALSE(log.has("unreadable"));
}

TEST_F(GameMenuOverridesGuest, AnUnreadableWorldMapKeepsBothBacksAndSaysSo) {
  uint32_t m = menu(0x69ECE4);
  item(m, 0, "desctext1", "$MENU_BACK", kNavFlags);
  uint32_t second = item(m, 1, "desctext2", "$MENU_BACK", kNavFlags);
  // One above the highest count that a menu read accepts. The items themselves are sound, so the
  // count alone makes the read fail.
  put32(m + 0x1608, 176);
  // Called twice on purpose: the message is expected once for each call, not only the first time.
  game_calls(fx::kWorldMapRoutine, m);
  game_calls(fx::kWorldMapRoutine, m);
  EXPECT_EQ(get8(second + 0x54), kNavFlags);
  char line[96];
  snprintf(line, sizeof line, "[menu:error] world map 0x%08x unreadable, both Backs stay", m);
  EXPECT_EQ(log.count(line), 2) << log.text();
}

}  // namespace
