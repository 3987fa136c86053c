// The stick-axis override of the game's action-value routine and the input probe report,
// against the look-alike game.
#include "lookalike_test_support.h"

#include "cpu/x87.h"

using namespace vd::input;
using inputfixture::at;
using inputtest::GameInput;
using inputtest::Guest;
using inputtest::LookAlike;
using inputtest::TestPad;

namespace {

// The three guest addresses are the memory arguments of the simulated call: a 4-byte bit mask, an
// array with room for 16 floats, and a selector word. frame keeps the stack pointer at entry so
// that tests can check what was popped.
struct StickAxis : GameInput {
  uint32_t mask = 0, array = 0, selector = 0;
  uint32_t frame = 0;

  void SetUp() override {
    GameInput::SetUp();
    mask = g.alloc(4);
    array = g.alloc(64);
    selector = g.alloc(4);
    Guest::put32(selector, 0x55);
    LookAlike::construct_controllers();
  }
  // The game's call (mask, array, C, h, selector, scale) with its return address; the
  // override runs on the record as the dispatcher enters it.
  void call(uint32_t index, float scale, uint32_t h = 0x77) {
    // The reset clears what the previous call left in the registers and on the x87 stack, so each
    // result read afterwards comes from this call alone.
    x86p_cpu_reset(&cpu);
    // Starting 4096 bytes below the top of the stack leaves room above for the seven words, and
    // the rest of the stack below for whatever the routine pushes.
    frame = k32test::kStackBase + k32test::kStackSize - 4096;
    // The scale travels as a 4-byte stack word, so its bits are copied rather than its value
    // converted to an integer.
    uint32_t scale_bits;
    memcpy(&scale_bits, &scale, 4);
    // Word 0 is the return address, and ESP points at it just as after a CALL. The arguments
    // follow from ESP+4: mask at +4, array at +8, index at +12, h at +16, selector at +20 and
    // scale at +24.
    uint32_t words[7] = {0x00401234, mask, array, index, h, selector, scale_bits};
    for (int i = 0; i < 7; ++i) Guest::put32(frame + 4 * i, words[i]);
    cpu.esp = frame;
    vd::native::resolve_action(&cpu);
  }
  float array_at(uint32_t i) {
    uint32_t v = Guest::get32(array + 4 * i);
    float f;
    memcpy(&f, &v, 4);
    return f;
  }
  // x86 calling conventions return a float on top of the x87 stack. The check that the register
  // can be read tells a missing result apart from a genuine 0.
  float st0() {
    long double v = 0;
    EXPECT_EQ(x86p_x87_get(&cpu.x87, 0, &v), 1);
    return float(v);
  }
};

TEST_F(StickAxis, AnAnalogValuePassesThroughScaledAndSetsItsBit) {
  // The stored value is the magnitude times the scale: -0.9 at scale 2 gives 1.8. The last case
  // fixes the edge of the count: exactly 0.75 still counts as below, so two of the three cases do.
  struct Case {
    float v, scale;
    float stored;
    uint64_t below;
  } cases[] = {{0.5f, 1.0f, 0.5f, 1}, {-0.9f, 2.0f, 1.8f, 0}, {0.75f, 1.0f, 0.75f, 1}};
  uint64_t below = 0;
  for (const Case& c : cases) {
    // Clearing the mask each time proves that the bit seen afterwards, 1 << 3 = 8, was set by this
    // call.
    Guest::put32(mask, 0);
    LookAlike::answer_float(inputfixture::kEvaluate, c.v);
    call(3, c.scale);
    below += c.below;
    EXPECT_FLOAT_EQ(array_at(3), c.stored) << c.v;
    EXPECT_EQ(Guest::get32(mask), 1u << 3);
    EXPECT_FLOAT_EQ(st0(), c.stored);
    EXPECT_EQ(cpu.eax, array);
    // The callee removes 4 bytes only. The six arguments stay for the caller to drop, and popping
    // them here would unbalance the game's stack.
    EXPECT_EQ(cpu.esp, frame + 4) << "cdecl: only the return address";
  }
  EXPECT_EQ(stick_axis_counts().axis_calls, 3u);
  EXPECT_EQ(stick_axis_counts().below_retail, below);
}

TEST_F(StickAxis, AReleasedStickLeavesTheOutputsAndAnswersTheOldValue) {
  float old = 0.25f;
  uint32_t bits;
  memcpy(&bits, &old, 4);
  // array + 8 is element 2, the one the call below names. The mask starts with an unrelated bit,
  // so wrongly setting bit 2 would show as 0x14, and clearing the mask would show as 0.
  Guest::put32(array + 8, bits);
  Guest::put32(mask, 0x10);
  LookAlike::answer_float(inputfixture::kEvaluate, 0.0f);
  call(2, 1.0f);
  EXPECT_EQ(Guest::get32(mask), 0x10u);
  EXPECT_FLOAT_EQ(array_at(2), 0.25f);
  EXPECT_FLOAT_EQ(st0(), 0.25f);
  // A zero value still counts as an axis call, but not as one below the gate.
  EXPECT_EQ(stick_axis_counts().axis_calls, 1u);
  EXPECT_EQ(stick_axis_counts().below_retail, 0u);
}

TEST_F(StickAxis, TheControllerIsTheGroupsEntryForThePlayer) {
  // Controllers are numbered group * 4 + player, so group 1 and player 2 must select binding 6.
  LookAlike::set(inputfixture::kGroup, 1);
  LookAlike::answer(inputfixture::kSelectorToPlayer, 2);
  LookAlike::answer_float(inputfixture::kEvaluate, 1.0f);
  call(0, 1.0f, 0x1234);
  auto selectors = LookAlike::log(inputfixture::kSelectorToPlayer);
  ASSERT_EQ(selectors.size(), 1u);
  // The routine passes on the word stored at the selector address, 0x55, not the address itself.
  // ECX carries the object the game's method is called on.
  EXPECT_EQ(selectors[0].arg[0], 0x55u);
  EXPECT_EQ(selectors[0].ecx, at(inputfixture::kPads));
  auto evaluations = LookAlike::log(inputfixture::kEvaluate);
  ASSERT_EQ(evaluations.size(), 1u);
  EXPECT_EQ(evaluations[0].ecx, at(LookAlike::binding(6)));
  // h goes through unchanged as the first argument of the evaluation.
  EXPECT_EQ(evaluations[0].arg[0], 0x1234u);
}

TEST_F(StickAxis, ButtonActionsAndEarlyCallsRunTheGamesBody) {
  // A scale of 0 is what marks a button or trigger action. The other cases use scale 1 but break
  // one step on the way to the binding object, and each must fall back to the game's body instead
  // of failing. The lambdas capture nothing, which lets them convert to plain function pointers.
  struct Case {
    const char* what;
    void (*arrange)();
    float scale;
  } cases[] = {
      {"a button or trigger action", [] {}, 0.0f},
      {"no pad manager yet", [] { LookAlike::answer(inputfixture::kPadManager, 0); }, 1.0f},
      {"a player index outside 0..3", [] { LookAlike::answer(inputfixture::kSelectorToPlayer, 4); }, 1.0f},
      {"a group outside 0..3", [] { LookAlike::set(inputfixture::kGroup, 4); }, 1.0f},
      {"no controller yet", [] { LookAlike::construct_controllers(0); }, 1.0f},
      {"an unreadable binding object", [] { LookAlike::set(inputfixture::kControllerTable, 0x7FFF0000); }, 1.0f},
  };
  uint64_t n = 0;
  for (const Case& c : cases) {
    // The order matters: reset clears the previous case, a complete setup follows, and arrange
    // comes last so that it can break one part of it. The call counters are not cleared by this,
    // so other_calls grows with n.
    LookAlike::get().reset();
    LookAlike::construct_controllers();
    // 0.125 is set only as the body's answer, so finding it in st0 shows that the result came from
    // there.
    LookAlike::answer_float(inputfixture::kRetailBody, 0.125f);
    c.arrange();
    call(1, c.scale);
    ++n;
    EXPECT_EQ(LookAlike::calls(inputfixture::kRetailBody), 1u) << c.what;
    EXPECT_EQ(LookAlike::calls(inputfixture::kEvaluate), 0u) << c.what;
    EXPECT_FLOAT_EQ(st0(), 0.125f) << c.what;
    EXPECT_EQ(cpu.eax, array) << c.what;
    EXPECT_EQ(cpu.esp, frame + 4) << c.what;
    EXPECT_EQ(stick_axis_counts().other_calls, n) << c.what;
  }
  EXPECT_EQ(stick_axis_counts().axis_calls, 0u);
}

TEST_F(StickAxis, TheReportCountsEachKind) {
  // 0.5 is under 0.75, so the scale 1 call counts both as native and as below the gate. The scale
  // 0 call goes to the body and adds only to the third number.
  LookAlike::answer_float(inputfixture::kEvaluate, 0.5f);
  call(0, 1.0f);
  call(0, 0.0f);
  vd::native::stick_axis_report();
  EXPECT_TRUE(log.has("stick axes: 1 axis resolution(s) native, 1 of them below retail's 0.75 gate; 1 "
                      "button/trigger resolution(s) by the retail body"));
}

struct InputProbe : GameInput {
  // Both checks hold for every report: the returned length excludes the terminator and fits the
  // buffer, and no zero byte sits inside the text. The default size is large enough for the full
  // report.
  std::string probe(unsigned controller, X86pCpu* on, size_t size = 16384) {
    std::vector<char> text(size);
    size_t n = input_probe_report(on, controller, text.data(), text.size());
    EXPECT_LT(n, size);
    EXPECT_EQ(n, strlen(text.data()));
    return std::string(text.data(), n);
  }
  static bool has(const std::string& t, const std::string& s) { return t.find(s) != std::string::npos; }
};

TEST_F(InputProbe, AControllerThatDoesNotExistIsRefusedWithItsReason) {
  LookAlike::construct_controllers();
  // 16 is one past the last controller, as the valid indices are 0 to 15.
  std::string t = probe(16, &cpu);
  EXPECT_TRUE(has(t, "REFUSED: controller 16 does not exist: the game keeps 16.\n0 of 42 binding rows and 0 of 52 "
                     "actions could be read for controller 16. This is the probe saying it cannot see, not the game "
                     "saying nothing is bound.\n"))
      << t;
}

TEST_F(InputProbe, BeforeTheControllersExistOnlyTheLifecycleAndTheRefusalAreSaid) {
  // The controllers are deliberately not constructed. The connected pad shows that the host side
  // is still reported when the game side has nothing to read.
  TestPad a;
  std::string t = probe(0, &cpu);
  EXPECT_TRUE(has(t, "input probe -- frame "));
  EXPECT_TRUE(has(t, "controller inventory generation "));
  EXPECT_TRUE(has(t, ": 1 connected\n  slot 0 live-guid "));
  EXPECT_TRUE(has(t, "(session) name Test Pad\n"));
  EXPECT_TRUE(has(t, "  resolved players: P1=keyboard/none P2=keyboard/none P3=keyboard/none P4=keyboard/none\n\n"));
  EXPECT_TRUE(has(t, "REFUSED: the game has not constructed controller 0 yet"));
  EXPECT_FALSE(has(t, "binding table 0x"));
}

TEST_F(InputProbe, WithoutACpuOnlyTheTableAddressIsGiven) {
  LookAlike::construct_controllers();
  // Reading action states means calling into the game, which needs a CPU. The address of the table
  // does not, so the report can still give it.
  std::string t = probe(2, nullptr);
  char want[200];
  snprintf(want, sizeof want, "(input vtable +0x138) can be asked. The binding table alone is at 0x%08x.\n",
           at(LookAlike::binding(2)));
  EXPECT_TRUE(has(t, "REFUSED: no guest CPU at this call site")) << t;
  EXPECT_TRUE(has(t, want));
}

TEST_F(InputProbe, TheFullReportWalksFromThePadsToTheActions) {
  TestPad a;
  // The pad is refreshed and then enumerated by the game before the probe runs, so the report has
  // both a host pad and the game's view to describe.
  dinput_pad_refresh();
  game_enumerates();
  LookAlike::construct_controllers(5);
  LookAlike::set_binding(1, 0, 0, 1, 0x11);  // row 0: W on the keyboard
  LookAlike::set_binding(1, 0, 1, 3, 0x04);  // and Y- on game slot 0
  LookAlike::set_byte(inputfixture::kDownTable + 0, 1);
  LookAlike::set(inputfixture::kManager + 0x129CC, 1);
  // Button 2 has pad code 0x17: button codes start at 21, and 21 + 2 = 23. The code float set
  // further down uses the same 23, so the device line and the code table must agree.
  LookAlike::set_byte(inputfixture::kManager + 0x520 + 2, 0x80);  // device 0 button 2
  LookAlike::set_byte(inputfixture::kManager + 0x25E4 + 0x1E, 0x80);
  LookAlike::set(inputfixture::kManager + 0x129C8, 1);
  LookAlike::set(inputfixture::kManager + 0x129D0, at(LookAlike::controller(1)));
  LookAlike::set_float(inputfixture::kCodeFloats + 4 * 23, 1.0f);
  // Eight bytes cover the six of "Press ", the control byte and the terminator. The report must
  // print the control byte as a dot in the text but as 01 in the byte list.
  memcpy(g_guest_memory_base + at(inputfixture::kPromptLabel), "Press \x01", 8);
  LookAlike::set(inputfixture::kHeroHandles, 0x44);
  LookAlike::answer(inputfixture::kHeroActor, 0x9000);
  std::string t = probe(1, &cpu);
  // One buffer serves all expected lines that contain an address, so each must be checked before
  // the next snprintf overwrites it.
  char want[256];
  snprintf(want, sizeof want, "controller 1 binding table 0x%08x -- 42 rows x 4 slots  (a MASTER set: edited and "
           "persisted, copied into 4..7 and 12..15)\n\n", at(LookAlike::binding(1)));
  EXPECT_TRUE(has(t, want)) << t;
  EXPECT_TRUE(has(t, "action  row  name              slot0     slot1     slot2/pad  slot3     state\n"));
  EXPECT_TRUE(has(t, " 0x00    0  Forward           kb1:0x11  pad3:0x04 --         --        DOWN\n")) << t;
  EXPECT_TRUE(has(t, " 0x01    1  Backward          --        --        --         --        .\n"));
  // 42 rows of 4 slots make 168, and the two bindings set above are in the same row, one on the
  // keyboard and one on a pad.
  EXPECT_TRUE(has(t, "\n2 of 168 slots populated: 1 row(s) carry a pad binding, 1 carry a keyboard one.\n"));
  EXPECT_TRUE(has(t, "42 of 52 actions resolve to a row; 10 resolve to none.\n"));
  EXPECT_TRUE(has(t, "1 of 42 resolved actions read DOWN through input vtable +0x138 at this instant.\n"));
  snprintf(want, sizeof want, "game DirectInput wrapper 0x%08x: joystick answer mask 0x00000001\n  device 0 block "
           "0x%08x buttons down: 2(code 0x17)\n", at(inputfixture::kManager), at(inputfixture::kManager + 0x4F0));
  EXPECT_TRUE(has(t, want)) << t;
  EXPECT_TRUE(has(t, "  keyboard DIK down: 0x1e\n  registered for binding evaluation: 1\n"));
  EXPECT_TRUE(has(t, "    0x17 X              +1.000\n    1 of 52 codes are non-zero\n")) << t;
  EXPECT_TRUE(has(t, "retail participation manager 0x"));
  snprintf(want, sizeof want, "\nprompt label at 0x%08x: \"Press .\"  bytes: 50 72 65 73 73 20 01\n",
           at(inputfixture::kPromptLabel));
  EXPECT_TRUE(has(t, want)) << t;
  EXPECT_TRUE(has(t, "current player index 0\n  player   handle 0x00000044 -> actor 0x00009000\n"));
  EXPECT_TRUE(has(t, "5 of 5 hero handle(s) resolve to an actor.\n"));
  snprintf(want, sizeof want, "    1       0x%08x    2      1         1   <- the table above\n",
           at(LookAlike::binding(1)));
  EXPECT_TRUE(has(t, want)) << t;
  EXPECT_TRUE(has(t, "5 of 16 controller objects are constructed.\n"));
  EXPECT_TRUE(has(t, "host pad 0 \"Test Pad\": 10 button(s), POV 0xffffffff, down: none\n"));
  EXPECT_TRUE(has(t, "host pad 0 axes (game range -1000..1000): X 0 Y 0 Z 0 RX 0 RY 0 RZ 0\n"));
  EXPECT_TRUE(has(t, "  dinput8 poll side (manager 0x"));
}

TEST_F(InputProbe, AbsencesAreSaidAsAbsences) {
  // One controller exists, so the report gets past its refusal. The three parts taken away next
  // must then each be named as missing, without ending the report early.
  LookAlike::construct_controllers(1);
  LookAlike::answer(inputfixture::kSingleton, 0);
  LookAlike::answer(inputfixture::kPadManager, 0);
  LookAlike::set(inputfixture::kWrapperGlobal, 0);
  std::string t = probe(0, &cpu);
  EXPECT_TRUE(has(t, "the input singleton (FUN_005d8920) returned 0, so NO action was asked for its state"));
  char want[200];
  snprintf(want, sizeof want, "the game's DirectInput wrapper ([0x%08x]) is not constructed, so NO device state was "
           "read.\n", at(inputfixture::kWrapperGlobal));
  EXPECT_TRUE(has(t, want));
  EXPECT_TRUE(has(t, " (empty -- nothing has composed a label)\n"));
  EXPECT_TRUE(has(t, "current player: the pad manager is not constructed, so there is no index to read.\n"));
  EXPECT_TRUE(has(t, "host: no pad is connected, so every pad binding above is unreachable by construction.\n"));
  EXPECT_TRUE(has(t, "  (a MASTER set"));
}

TEST_F(InputProbe, TheReportNeverPassesItsBuffer) {
  LookAlike::construct_controllers();
  // 63 bytes is one less than the smallest size accepted below. Such a buffer, or a null one, gets
  // 0.
  char small[63];
  EXPECT_EQ(input_probe_report(&cpu, 0, small, sizeof small), 0u);
  EXPECT_EQ(input_probe_report(&cpu, 0, nullptr, 4096), 0u);
  for (size_t size : {64u, 300u, 2000u}) {
    std::string t = probe(0, &cpu, size);
    // The full text is longer than each of these sizes, so a cut report fills the buffer up to its
    // last byte, which holds the terminator.
    EXPECT_EQ(t.size(), size - 1);
  }
}

TEST(InputProbeNames, PadCodes) {
  // Codes 1 to 20 are axis and POV directions, odd ones positive and even ones negative. The 32
  // buttons follow from 21, so 31 is button 10 and 52 is button 31; 0 and 53 lie just outside and
  // give "?". Names are compared exactly, including the trailing space in "X- ".
  struct Case {
    uint32_t code;
    const char* name;
  } cases[] = {{1, "X+"}, {2, "X- "}, {5, "Z+ LT"}, {16, "S1-"}, {17, "POV X+"}, {20, "POV Y-"},
               {21, "A"}, {28, "Start"}, {30, "RS click"}, {31, "button 10"}, {52, "button 31"}, {53, "?"}, {0, "?"}};
  for (const Case& c : cases) EXPECT_STREQ(pad_code_name(c.code), c.name) << c.code;
}

}  // namespace
