// The cutscene-skip probe report over the look-alike's bindings and input object, as text,
// alone and inside the input probe report.
#include <string>

#include "cutscene_world.h"
#include "game/cutscene_dialogue.h"
#include "input/input_probe.h"
#include "input/input_services.h"

using namespace gametest;
namespace fx = inputfixture;
namespace cs = inputfixture::cutscene;

namespace {

struct GameDialogueProbe : GameTest {
  inputfixture::Placement placement() const override { return inputfixture::Placement::kAtLinkedBase; }
  void SetUp() override {
    GameTest::SetUp();
    map_world();
    LookAlike::construct_controllers(12);  // the menu bank of player 1 (controller 12) is missing
    LookAlike::set_binding(0, 17, 0, 1, 1);   // master: Escape
    LookAlike::set_binding(0, 17, 2, 4, 28);  // and Start
    LookAlike::set_binding(4, 17, 1, 1, 1);   // working: Escape only
    LookAlike::set(fx::kRowTable + 4 * 19, 17);
    LookAlike::set(fx::kRowTable + 4 * 20, 17);
    cs::answer(fx::kFmvMask, 1u << 19);
    LookAlike::answer(fx::kPadButtons, 0x00000003);
    put32(vd::native::kConversationPlayerGlobal, 0);
  }
};

const char* const kReport =
    "cutscene skip input boundary -- player 1\n"
    "  host modal UI capture: no\n"
    "  retail map: FMV action 19 -> row 17; scripted cinematic action 20 -> row 17  (both Pause)\n"
    "  master  controller 0 row 17: Escape yes, Start yes\n"
    "  working controller 4 row 17: Escape yes, Start no\n"
    "  menu    controller 12 row 17: Escape no, Start no  (UNREADABLE)\n"
    "  publication: Escape 2/3 banks (MISSING); Start 1/3 banks (MISSING); 2/3 readable\n"
    "  FMV mask       0x00080000: action 19 DOWN\n"
    "  cinematic mask 0x00000003: action 20 up\n"
    "Cutscene player: active 0 sequence 0; 0 owned Kavelt context(s)\n"
    "  input: 0 poll(s), 0 skip edge(s); policy: 0 request(s), 0 invocation(s), 0 completion(s)\n"
    "  work: 0 authored step(s) (0 Kavelt, 0 event), 0 conversation payload(s); contexts: 0 allocation(s), 0 "
    "inherited, 0 freed\n"
    "  timed events: window inactive owner 0x00000000, refused 0, 0 insertion fault(s)\n"
    "                last event target 0x00000000 descriptor 0x00000000\n"
    "  control release: 0 authored, 0 consumed on the private cutscene timeline\n"
    "  one-step invariant: 0 same-frame, 0 same-guest-time; results "
    "completed/inactive/choice/no-progress/runaway/error 0/0/0/0/0/0\n"
    "  dialogue presentation: 0 ordinary response, 0 ordinary line start(s); skip stopped 0 active voice(s), "
    "suppressed 0 response and 0 line start(s), leaked 0; last line presenter 0x00000000\n"
    "                         manager 0x00000000, last stopped handle 0x00000000\n"
    "  script sound commands: 0 ordinary, 0 silent; last context 0x00000000\n"
    "  boundary: controls released; conversation payload unreadable\n"
    "  boundary rule: an action 20 edge asks the ported cutscene player to finish its control-lock epoch. It drains "
    "only causally owned timed events and Kavelt fibers; deterministic conversation records are subordinate "
    "payloads and a branch refuses completion.\n\n";

TEST_F(GameDialogueProbe, TheReportAsText) {
  char buffer[8192];
  const size_t n = cutscene_skip_probe_report(&cpu, 4, fx::kInputSingleton, buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n), kReport) << "controller 4 is player 1";
  EXPECT_EQ(cutscene_skip_probe_report(&cpu, 0, fx::kInputSingleton, buffer, 0), 0u);

  // Without a CPU record both masks are unreadable.
  const size_t m = cutscene_skip_probe_report(nullptr, 0, fx::kInputSingleton, buffer, sizeof buffer);
  const std::string text(buffer, m);
  EXPECT_NE(text.find("  FMV mask: UNREADABLE at input vtable +0x12c\n"
                      "  cinematic mask: UNREADABLE at input vtable +0x140\n"),
            std::string::npos)
      << text;

  // A small buffer holds what fits.
  char small[64];
  const size_t k = cutscene_skip_probe_report(&cpu, 0, fx::kInputSingleton, small, sizeof small);
  EXPECT_LT(k, sizeof small);
  EXPECT_EQ(std::string(small, k), std::string(kReport).substr(0, k));
}

TEST_F(GameDialogueProbe, TheInputProbeReportHoldsTheSection) {
  static char buffer[65536];
  const size_t n = vd::input::input_probe_report(&cpu, 0, buffer, sizeof buffer);
  const std::string text(buffer, n);
  EXPECT_NE(text.find(kReport), std::string::npos) << text;
}

}  // namespace
