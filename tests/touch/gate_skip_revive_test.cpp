// The gameplay gate's states and counts, the cutscene skip flags and button, and the revive
// prompt's requests, finger holding and announcements.
#include <gtest/gtest.h>

#include <thread>

#include "touch/cutscene_skip.h"
#include "touch/gameplay_gate.h"
#include "touch/revive_prompt.h"
#include "touch_test_support.h"

using tarsel::touch::Phase;
using namespace vd::input;

// The state is worked out from the time passed in, the last HUD draw and the lock. A stale HUD
// wins over the lock, and the lock over active.
TEST(GameplayGate, StatesFollowTheLastHudDrawAndTheLock) {
  vd_gameplay_control_reset();
  EXPECT_EQ(vd_gameplay_control_state(5.0), VD_GAMEPLAY_NEVER_SEEN);
  vd_gameplay_control_hud_drawn(10.0);
  // The one draw is at 10.0 and the limit is inclusive: 10.25 is still fresh, 10.2501 is stale.
  // The times go back and forth between rows, so an answer must not depend on the time asked
  // before it.
  struct Case {
    double now;
    int locked;
    int want;
  } cases[] = {
      {10.0, 0, 3}, {10.25, 0, 3}, {10.2501, 0, 1}, {10.25, 1, 2}, {10.2501, 1, 1}, {11.0, 0, 1},
  };
  for (const Case& c : cases) {
    vd_gameplay_control_set_cutscene_locked(c.locked);
    EXPECT_EQ(vd_gameplay_control_state(c.now), c.want) << c.now << " locked " << c.locked;
  }
  vd_gameplay_control_set_cutscene_locked(0);
  EXPECT_EQ(vd_gameplay_control_active(10.1), 1);
  EXPECT_EQ(vd_gameplay_control_active(10.3), 0);
  // Each state query adds one to the count of the state it answered, and the active calls count
  // too. Stale is three rows plus the query at 10.3, so 4; active is two rows plus the query at
  // 10.1, so 3.
  EXPECT_EQ(vd_gameplay_control_answers(0), 1u);
  EXPECT_EQ(vd_gameplay_control_answers(1), 4u);
  EXPECT_EQ(vd_gameplay_control_answers(2), 1u);
  EXPECT_EQ(vd_gameplay_control_answers(3), 3u);
  // A state outside 0 to 3 has no count and reads as 0.
  EXPECT_EQ(vd_gameplay_control_answers(4), 0u);
  EXPECT_STREQ(vd_gameplay_control_name(0), "never-seen");
  EXPECT_STREQ(vd_gameplay_control_name(1), "hud-stale");
  EXPECT_STREQ(vd_gameplay_control_name(2), "cutscene-locked");
  EXPECT_STREQ(vd_gameplay_control_name(3), "active");
  EXPECT_STREQ(vd_gameplay_control_name(4), "invalid");
  EXPECT_STREQ(vd_gameplay_control_name(-1), "invalid");
  vd_gameplay_control_reset();
  // 10.1 was active before the reset, so never-seen here shows that the draw time was forgotten
  // along with the counts.
  EXPECT_EQ(vd_gameplay_control_state(10.1), 0);
  EXPECT_EQ(vd_gameplay_control_answers(3), 0u);
}

// The offer, the pending request and the counts are global, so the test resets them at both ends
// to keep other tests independent of it.
TEST(CutsceneSkip, OffersRequestsAndTakes) {
  vd_cutscene_skip_reset();
  EXPECT_EQ(vd_cutscene_skip_request(), 0);  // nothing offered: refused
  EXPECT_EQ(vd_cutscene_skip_counts().refused, 1u);
  EXPECT_EQ(vd_cutscene_skip_counts().accepted, 0u);
  EXPECT_EQ(vd_cutscene_skip_offer(1), 0);
  EXPECT_EQ(vd_cutscene_skip_offer(1), 1);  // the previous offer
  EXPECT_EQ(vd_cutscene_skip_available(), 1);
  EXPECT_EQ(vd_cutscene_skip_request(), 1);
  // Taking consumes the request but leaves the offer standing, which is why the next request is
  // accepted without a new offer.
  EXPECT_EQ(vd_cutscene_skip_take_request(), 1);
  EXPECT_EQ(vd_cutscene_skip_take_request(), 0);
  // Withdrawing drops a pending request and reports it.
  EXPECT_EQ(vd_cutscene_skip_request(), 1);
  EXPECT_EQ(vd_cutscene_skip_offer(0), 1);
  EXPECT_EQ(vd_cutscene_skip_take_request(), 0);
  EXPECT_EQ(vd_cutscene_skip_offer(0), 0);
  VDCutsceneSkipCounts c = vd_cutscene_skip_counts();
  // The dropped request still counts as accepted but never as taken, hence 2 accepted against 1
  // taken.
  EXPECT_EQ(c.accepted, 2u);
  EXPECT_EQ(c.refused, 1u);
  EXPECT_EQ(c.taken, 1u);
  vd_cutscene_skip_reset();
  c = vd_cutscene_skip_counts();
  EXPECT_EQ(c.accepted + c.refused + c.taken, 0u);
  EXPECT_EQ(vd_cutscene_skip_available(), 0);
}

TEST(CutsceneSkip, TheButtonsEdgesAndItsHeldFinger) {
  vd_cutscene_skip_reset();
  vd::presentation::LayoutViewport v{1000, 800, 0, 20, 10, 0};
  vd::presentation::Rect r = SkipButton::place(v);
  // c = 28, h = 88, right edge 1000 - 10 - 28 = 962.
  EXPECT_FLOAT_EQ(r.right, 962);
  EXPECT_FLOAT_EQ(r.left, 962 - 2.4f * 88);
  // The top is 20 + 28 = 48, and the height of 88 puts the bottom at 136.
  EXPECT_FLOAT_EQ(r.top, 48);
  EXPECT_FLOAT_EQ(r.bottom, 136);

  SkipButton b;
  EXPECT_FALSE(b.press(1, r.left, r.top, Phase::down, v)) << "no skip offered";
  vd_cutscene_skip_offer(1);
  // The left and top edges belong to the button, the right and bottom edges do not.
  struct Case {
    float x, y;
    bool hit;
  } cases[] = {{r.left, r.top, true}, {r.right, r.top, false}, {r.left, r.bottom, false},
               {r.right - 0.01f, r.bottom - 0.01f, true}, {r.left - 0.01f, r.top, false}};
  for (const Case& c : cases) {
    // A button that holds a finger turns down another press, so each row needs its own.
    SkipButton fresh;
    EXPECT_EQ(fresh.press(1, c.x, c.y, Phase::down, v), c.hit) << c.x << "," << c.y;
  }
  // The rows that hit left a request pending. Without this reset the take below could succeed on
  // that one instead of on the press being tested.
  vd_cutscene_skip_reset();
  vd_cutscene_skip_offer(1);
  ASSERT_TRUE(b.press(5, r.left + 1, r.top + 1, Phase::down, v));
  EXPECT_EQ(vd_cutscene_skip_take_request(), 1);
  EXPECT_FALSE(b.press(6, r.left + 1, r.top + 1, Phase::down, v)) << "a second finger while held";
  // Once held, the finger is followed by its id wherever it goes; (0, 0) is far outside the
  // button.
  EXPECT_TRUE(b.press(5, 0, 0, Phase::motion, v));
  EXPECT_TRUE(b.held);
  EXPECT_TRUE(b.press(5, 0, 0, Phase::up, v));
  EXPECT_FALSE(b.held);
  EXPECT_FALSE(b.press(5, 0, 0, Phase::up, v));
  vd_cutscene_skip_reset();
}

namespace {

// Only the type, key and repeat flag are set. The rest stays zero, including the key state, which
// then reads as released, so the prompt has to go by the event type.
SDL_Event key(SDL_Keycode sym, bool repeat) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.keysym.sym = sym;
  e.key.repeat = repeat;
  return e;
}

SDL_Event pad_button(uint8_t button) {
  SDL_Event e{};
  e.type = SDL_CONTROLLERBUTTONDOWN;
  e.cbutton.button = button;
  return e;
}

}  // namespace

TEST(RevivePrompt, KeysAndPadRequestOnlyWhileOffered) {
  RevivePrompt p;
  EXPECT_FALSE(p.handle_event(key(SDLK_F3, false)));
  EXPECT_FALSE(p.request());
  p.offer("Revive your fallen heroes?", true);
  EXPECT_FALSE(p.handle_event(key(SDLK_F3, true))) << "a repeat alone";
  EXPECT_FALSE(p.take_request());
  EXPECT_TRUE(p.handle_event(key(SDLK_F3, false)));
  EXPECT_TRUE(p.take_request());
  EXPECT_FALSE(p.take_request());
  EXPECT_FALSE(p.handle_event(pad_button(SDL_CONTROLLER_BUTTON_A)));
  EXPECT_TRUE(p.handle_event(pad_button(SDL_CONTROLLER_BUTTON_LEFTSHOULDER)));
  // A key the prompt does not handle leaves the pending shoulder button request in place.
  EXPECT_FALSE(p.handle_event(key(SDLK_F4, false)));
  EXPECT_TRUE(p.take_request());
  EXPECT_TRUE(p.request());
  p.withdraw();
  EXPECT_FALSE(p.take_request()) << "withdrawing drops the request";
  RevivePromptView v = p.view();
  EXPECT_FALSE(v.offered);
  EXPECT_TRUE(v.affordable) << "affordable stays";
  EXPECT_EQ(v.text, "");
}

TEST(RevivePrompt, AFingerOnThePromptIsHeldUntilItsUp) {
  RevivePrompt p;
  using touchtest::finger;
  EXPECT_FALSE(p.handle_event(finger(1, 0.5f, 0.15f, Phase::down))) << "nothing offered";
  p.offer("Revive?", false);
  // Positions are fractions of the window. Unlike the skip button, the prompt also includes its
  // far corner: (0.7, 0.22) hits, while 0.221 is just below it.
  struct Case {
    float x, y;
    bool hit;
  } cases[] = {{0.3f, 0.13f, true}, {0.7f, 0.22f, true}, {0.29f, 0.15f, false}, {0.5f, 0.221f, false}};
  for (const Case& c : cases) {
    RevivePrompt q;
    q.offer("Revive?", false);
    EXPECT_EQ(q.handle_event(finger(1, c.x, c.y, Phase::down)), c.hit) << c.x << "," << c.y;
  }
  ASSERT_TRUE(p.handle_event(finger(9, 0.5f, 0.15f, Phase::down)));
  // The offer was made as not affordable, yet the touch still raises a request; affordability does
  // not block it here.
  EXPECT_TRUE(p.take_request());
  EXPECT_FALSE(p.handle_event(finger(8, 0.5f, 0.5f, Phase::motion))) << "another finger";
  EXPECT_TRUE(p.handle_event(finger(9, 0.9f, 0.9f, Phase::motion)));
  EXPECT_TRUE(p.handle_event(finger(9, 0.9f, 0.9f, Phase::motion)));
  EXPECT_TRUE(p.handle_event(finger(9, 0.9f, 0.9f, Phase::up)));
  EXPECT_FALSE(p.handle_event(finger(9, 0.9f, 0.9f, Phase::up))) << "released once";
  ASSERT_TRUE(p.handle_event(finger(4, 0.5f, 0.15f, Phase::down)));
  // A cancelled touch ends the hold just as an up does, so later motion of the same finger is no
  // longer consumed.
  EXPECT_TRUE(p.handle_event(finger(4, 0.5f, 0.15f, Phase::cancel)));
  EXPECT_FALSE(p.handle_event(finger(4, 0.5f, 0.15f, Phase::motion)));
}

TEST(RevivePrompt, AnnouncementsLastFourSecondsWhateverTheOffer) {
  RevivePrompt p;
  // Times are in nanoseconds, so 4.0 seconds is 4'000'000'000 and the announcement is already gone
  // at exactly that age.
  const int64_t t = 1'000'000'000'000;
  p.announce("Two heroes revived.", t);
  EXPECT_EQ(p.view(t + 3'999'999'999).announcement, "Two heroes revived.");
  EXPECT_EQ(p.view(t + 4'000'000'000).announcement, "") << "4.0 s after the announcement";
  p.offer("Revive?", true);
  p.announce("Revived Kael.");
  p.withdraw();
  RevivePromptView v = p.view();
  EXPECT_EQ(v.announcement, "Revived Kael.") << "withdrawing does not hide it";
  // Reset clears the announcement and the affordable flag, both of which survive a withdrawal.
  p.reset();
  EXPECT_EQ(p.view().announcement, "");
  EXPECT_FALSE(p.view().affordable);
  EXPECT_EQ(RevivePrompt::announce_seconds, 4.0);
}

TEST(RevivePrompt, TheSingletonAnswersThePump) {
  RevivePrompt& p = revive_prompt();
  p.reset();
  SDL_Event e = key(SDLK_F3, false);
  EXPECT_FALSE(revive_prompt_event(&e));
  EXPECT_FALSE(revive_prompt_event(nullptr));
  p.offer("Revive?", true);
  EXPECT_TRUE(revive_prompt_event(&e));
  EXPECT_TRUE(p.take_request());
  // Readers on other threads get copies while the guest thread changes it.
  std::thread reader([] {
    for (int i = 0; i < 2000; ++i) (void)revive_prompt().view();
  });
  // The text changes length on every pass, so a view that shared the string instead of copying it
  // under synchronisation would race with these writes.
  for (int i = 0; i < 2000; ++i) p.offer(i % 2 ? "a" : "bb", i % 2);
  // The thread must be joined before it goes out of scope, as destroying a joinable std::thread
  // terminates the program.
  reader.join();
  p.reset();
}
