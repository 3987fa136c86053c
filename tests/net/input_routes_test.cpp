// The input and host-UI routes: their usage texts and refusals, the arguments they post to
// the mailbox (scripted here), their answers, the SDL events they push, and the /controls
// text.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "gpu/frame.h"
#include "net/control_routes.h"
#include "net/input_routes.h"
#include "route_test_support.h"

using namespace vd::native;
using routetest::call;
using routetest::Reply;

namespace {

struct Posted {
  std::string kind, name;
  double first = 0, second = 0;  // hold; value and hold; x and y; pad
  int phase = -1;
  uint32_t player = 0;
  bool operator==(const Posted&) const = default;
};

std::vector<Posted> g_posted;
// What the guest answers to each post in turn; none left: the post times out (-1).
std::deque<std::pair<int, std::string>> g_answers;

int answer(char* result, size_t size) {
  if (g_answers.empty()) return -1;
  auto [r, text] = g_answers.front();
  g_answers.pop_front();
  snprintf(result, size, "%s", text.c_str());
  return r;
}

const ControlPosts kScripted = {
    [](const char* name, double hold, char* result, size_t size) {
      g_posted.push_back({"key", name, hold});
      return answer(result, size);
    },
    [](const char* name, double value, double hold, char* result, size_t size) {
      g_posted.push_back({"pad", name, value, hold});
      return answer(result, size);
    },
    [](double x, double y, int phase, char* result, size_t size) {
      g_posted.push_back({"touch", "", x, y, phase});
      return answer(result, size);
    },
    [](uint32_t player, double pad, char* result, size_t size) {
      g_posted.push_back({"assignment", "", pad, 0, -1, player});
      return answer(result, size);
    },
    [](void (*)(void*), void*) { return -1; },
};

using Route = void (*)(int, const char*);

struct NetInputRoutes : ::testing::Test {
  void SetUp() override {
    g_posted.clear();
    g_answers.clear();
    control_posts_set_for_tests(&kScripted);
  }
  void TearDown() override { control_posts_set_for_tests(nullptr); }
  static Reply get(Route route, const char* query) {
    return call([&](int sock) { route(sock, query); });
  }
  static std::string frame() { return std::to_string(gpu_frames_presented()); }
};

constexpr const char* kKeyUsage =
    "no key named. Use /key?name=Return[&hold=0.3].\nNames are SDL scancode names: Return, Escape, Up, Down,\n"
    "Left, Right, Space, A, 1, F1 ...\n";
constexpr const char* kPadUsage =
    "no button or axis named.\n  /pad?button=a[&hold=0.3]\n  /pad?axis=leftx&value=-1[&hold=0.5]\n"
    "Buttons: a b x y back start leftstick rightstick leftshoulder rightshoulder\n"
    "D-pad: up down left right, held like a button\n"
    "Axes: leftx lefty rightx righty lefttrigger righttrigger, value -1..1\n";
constexpr const char* kTouchUsage =
    "no contact position.\n  /touch?x=0.5&y=0.9[&phase=down|motion|up|cancel]\n"
    "x and y are fractions of the window, 0..1. The default is a whole tap: press then release.\n";
constexpr const char* kPlayerUsage = "use /assignment?player=1..4&pad=N or &clear=1\n";
constexpr const char* kPadNumberUsage = "name a live pad with &pad=0..7, or &clear=1\n";
constexpr const char* kUiKeyUsage =
    "no key named. Use /ui/key?name=F2.\nNames are SDL key names: F2, Tab, Return, Escape,\n"
    "Up, Down, Left, Right, Space ...\n";
constexpr const char* kUiClickUsage =
    "no point given. Use /ui/click?x=279&y=97.\nCoordinates are window pixels, the same frame a /screenshot is in.\n";

TEST_F(NetInputRoutes, MalformedArgumentsAreAnsweredWithTheRoutesTextAndPostNothing) {
  struct Case {
    Route route;
    const char* query;
    const char* body;
  } cases[] = {
      {control_route_key, "", kKeyUsage},
      {control_route_key, "name=", kKeyUsage},
      {control_route_key, "hold=1", kKeyUsage},
      {control_route_key, "name=A&hold=nan", kKeyUsage},
      {control_route_key, "name=A&hold=inf", kKeyUsage},
      {control_route_key, "name=A&hold=-inf", kKeyUsage},
      {control_route_key, "name=A&hold=1e999", kKeyUsage},
      {control_route_key, "name=A&hold=3600.5", kKeyUsage},
      {control_route_pad, "", kPadUsage},
      {control_route_pad, "value=1", kPadUsage},
      {control_route_pad, "button=a&value=inf", kPadUsage},
      {control_route_pad, "button=a&value=nan", kPadUsage},
      {control_route_pad, "axis=leftx&hold=nan", kPadUsage},
      {control_route_pad, "button=a&hold=4000", kPadUsage},
      {control_route_touch, "x=0.5", kTouchUsage},
      {control_route_touch, "y=0.5", kTouchUsage},
      {control_route_touch, "x=nan&y=0.5", kTouchUsage},
      {control_route_touch, "x=0.5&y=inf", kTouchUsage},
      {control_route_touch, "x=1.01&y=0", "x=1.01 y=0 is outside the window; both are fractions of it, 0..1\n"},
      {control_route_touch, "x=0.5&y=-0.1", "x=0.5 y=-0.1 is outside the window; both are fractions of it, 0..1\n"},
      {control_route_touch, "x=0.5&y=0.5&phase=Down", "no such phase \"Down\"; use down, motion, up or cancel\n"},
      {control_route_touch, "x=0.5&y=0.5&phase=", "no such phase \"\"; use down, motion, up or cancel\n"},
      {control_route_assignment, "", kPlayerUsage},
      {control_route_assignment, "player=0&pad=1", kPlayerUsage},
      {control_route_assignment, "player=5&clear=1", kPlayerUsage},
      {control_route_assignment, "player=2x&clear=1", kPlayerUsage},
      {control_route_assignment, "player=2&clear=0", kPadNumberUsage},
      {control_route_assignment, "player=2&pad=8", kPadNumberUsage},
      {control_route_assignment, "player=2&clear=yes&pad=-1", kPadNumberUsage},
      {control_ui_key_route, "", kUiKeyUsage},
      {control_ui_key_route, "name=", kUiKeyUsage},
      {control_ui_key_route, "name=NoSuchKey", "SDL does not know a key named \"NoSuchKey\".\n"},
      {control_ui_click_route, "x=10", kUiClickUsage},
      {control_ui_click_route, "x=nan&y=20", kUiClickUsage},
      {control_ui_click_route, "x=10&y=32768", kUiClickUsage},
      {control_ui_click_route, "x=-1e999&y=20", kUiClickUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = get(c.route, c.query);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.reason, "Bad Request");
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_TRUE(g_posted.empty()) << "a refused request posts nothing";
}

TEST_F(NetInputRoutes, KeyPostsItsHoldAndReportsTheHoldTheInjectorUses) {
  struct Case {
    const char* query;
    double posted;
    const char* held;
  } cases[] = {
      {"name=Return", 0, "0.30"},        {"name=Return&hold=0", 0, "0.30"},       {"name=Return&hold=-2", -2, "0.30"},
      {"name=Return&hold=1.5", 1.5, "1.50"}, {"name=Return&hold=abc", 0, "0.30"}, {"name=Return&hold=3600", 3600, "3600.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    g_posted.clear();
    g_answers = {{1, ""}};
    Reply r = get(control_route_key, c.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string("pressed \"Return\" for ") + c.held + "s at frame " + frame() + "\n");
    EXPECT_EQ(g_posted, (std::vector<Posted>{{"key", "Return", c.posted}}));
  }
  g_answers = {{0, "no key is named \"Nope\""}};
  Reply refused = get(control_route_key, "name=Nope");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.reason, "Conflict");
  EXPECT_EQ(refused.body, "no key is named \"Nope\"\n");
  Reply late = get(control_route_key, "name=A");
  EXPECT_EQ(late.status, 504);
  EXPECT_EQ(late.reason, "Gateway Timeout");
  EXPECT_EQ(late.body,
            "the guest did not poll its keyboard within 5s, so the key was NOT pressed.\nThat is a statement about "
            "the RUN, not about this channel: the game is stuck, still loading, or has not reached its input "
            "loop.\n");
  std::string long_name(40, 'k');
  g_answers = {{0, "refused"}};
  get(control_route_key, ("name=" + long_name).c_str());
  EXPECT_EQ(g_posted.back().name, std::string(31, 'k')) << "names are cut to 31 characters";
}

TEST_F(NetInputRoutes, PadTakesTheButtonBeforeTheAxisWithItsDefaults) {
  struct Case {
    const char* query;
    Posted posted;
  } cases[] = {
      {"axis=leftx&button=a", {"pad", "a", 1, 0}},
      {"button=", {"pad", "", 1, 0}},
      {"axis=leftx&value=-1&hold=0.5", {"pad", "leftx", -1, 0.5}},
      {"axis=lefty&value=0.25&hold=-1", {"pad", "lefty", 0.25, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    g_posted.clear();
    g_answers = {{1, "held for 0.30s"}};
    Reply r = get(control_route_pad, c.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "pad \"" + c.posted.name + "\" set at frame " + frame() + " -- held for 0.30s\n");
    EXPECT_EQ(g_posted, std::vector<Posted>{c.posted});
  }
  g_answers = {{0, "this run has no synthetic pad to press"}};
  Reply refused = get(control_route_pad, "button=a");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "this run has no synthetic pad to press\n");
  Reply late = get(control_route_pad, "button=a");
  EXPECT_EQ(late.status, 504);
  EXPECT_EQ(late.body, "the guest did not poll within 5s, so the pad was NOT set.\n");
}

TEST_F(NetInputRoutes, TouchPhasesArePostedAsSentAndEchoTheTexts) {
  struct Case {
    const char* query;
    double x, y;
    int phase;
    const char* body;  // after the frame
  } cases[] = {
      {"x=1&y=0&phase=down", 1, 0, 0, "down at 1,0, frame F -- the contact was routed\n"},
      {"x=0.25&y=0.5&phase=motion", 0.25, 0.5, 1, "motion at 0.25,0.5, frame F -- the contact was routed\n"},
      {"x=abc&y=1&phase=up", 0, 1, 2, "up at abc,1, frame F -- the contact was routed\n"},
      {"x=0&y=0.5&phase=cancel", 0, 0.5, 3, "cancel at 0,0.5, frame F -- the contact was routed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    g_posted.clear();
    g_answers = {{1, "the contact was routed"}};
    Reply r = get(control_route_touch, c.query);
    std::string body = c.body;
    body.replace(body.find("frame F"), 7, "frame " + frame());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(g_posted, (std::vector<Posted>{{"touch", "", c.x, c.y, c.phase}}));
  }
  g_answers = {{0, "NOTHING routed it"}};
  Reply refused = get(control_route_touch, "x=0.5&y=0.5&phase=cancel");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "NOTHING routed it\n");
  Reply late = get(control_route_touch, "x=0.5&y=0.5&phase=down");
  EXPECT_EQ(late.status, 504);
  EXPECT_EQ(late.body, "the guest did not pump within 5s, so the contact was NOT delivered\n");
}

TEST_F(NetInputRoutes, ATapIsAPressAndThenAReleaseAtTheSamePoint) {
  const std::string frame_text = frame();
  struct Case {
    const char* what;
    std::deque<std::pair<int, std::string>> answers;
    size_t posts;
    int status;
    std::string body;
  } cases[] = {
      {"both routed", {{1, "routed"}, {1, "routed"}}, 2, 200,
       "tapped 0.5,0.9 at frame " + frame_text + " -- press and release routed\n"},
      {"the release times out", {{1, "routed"}}, 2, 409,
       "the press was routed but the RELEASE was not, so a finger is still down: the guest stopped pumping\n"},
      {"the release is not routed", {{1, "routed"}, {0, "NOTHING routed it"}}, 2, 409,
       "the press was routed but the RELEASE was not, so a finger is still down: NOTHING routed it\n"},
      {"the press is not routed", {{0, "NOTHING routed it"}}, 1, 409, "NOTHING routed it\n"},
      {"the press times out", {}, 1, 504, "the guest did not pump within 5s, so the press was NOT delivered\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_posted.clear();
    g_answers = c.answers;
    Reply r = get(control_route_touch, "x=0.5&y=0.9");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    ASSERT_EQ(g_posted.size(), c.posts);
    EXPECT_EQ(g_posted[0], (Posted{"touch", "", 0.5, 0.9, 0}));
    if (c.posts == 2) {
      EXPECT_EQ(g_posted[1], (Posted{"touch", "", 0.5, 0.9, 2}));
    }
  }
}

TEST_F(NetInputRoutes, AssignmentPostsThePlayerIndexAndClearWinsOverPad) {
  struct Case {
    const char* query;
    uint32_t index;
    double pad;
    const char* answer;
    const char* body;
  } cases[] = {
      {"player=2&clear=1&pad=3", 1, -1, "session assignment cleared", "player 2: session assignment cleared\n"},
      {"player=4&clear=-7", 3, -1, "session assignment cleared", "player 4: session assignment cleared\n"},
      {"player=1&clear=0&pad=0", 0, 0, "session assignment applied", "player 1: session assignment applied\n"},
      {"player=3&pad=7", 2, 7, "session assignment applied", "player 3: session assignment applied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    g_posted.clear();
    g_answers = {{1, c.answer}};
    Reply r = get(control_route_assignment, c.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(g_posted, (std::vector<Posted>{{"assignment", "", c.pad, 0, -1, c.index}}));
  }
  g_answers = {{0, "that live pad cannot be assigned to that player"}};
  Reply refused = get(control_route_assignment, "player=1&pad=6");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "that live pad cannot be assigned to that player\n");
  Reply late = get(control_route_assignment, "player=1&pad=6");
  EXPECT_EQ(late.status, 504);
  EXPECT_EQ(late.body, "the guest did not poll within 5s, so the assignment was NOT applied\n");
}

// The host-UI routes over SDL's own event queue.
struct NetInputRoutesHostUi : NetInputRoutes {
  void SetUp() override {
    NetInputRoutes::SetUp();
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_EVENTS), 0) << SDL_GetError();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  }
  void TearDown() override {
    SDL_SetEventFilter(nullptr, nullptr);
    SDL_QuitSubSystem(SDL_INIT_EVENTS);
    NetInputRoutes::TearDown();
  }
  static std::vector<SDL_Event> queued() {
    std::vector<SDL_Event> out;
    SDL_Event e;
    while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_KEYDOWN, SDL_MOUSEWHEEL) == 1) out.push_back(e);
    return out;
  }
};

TEST_F(NetInputRoutesHostUi, AKeyIsPushedAsAPressAndThenARelease) {
  Reply r = get(control_ui_key_route, "name=F2");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "pushed host \"F2\" (down and up) at frame " + frame() + "\n");
  std::vector<SDL_Event> events = queued();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, uint32_t(SDL_KEYDOWN));
  EXPECT_EQ(events[0].key.state, SDL_PRESSED);
  EXPECT_EQ(events[1].type, uint32_t(SDL_KEYUP));
  EXPECT_EQ(events[1].key.state, SDL_RELEASED);
  for (const SDL_Event& e : events) {
    EXPECT_EQ(e.key.keysym.sym, SDLK_F2);
    EXPECT_EQ(e.key.keysym.scancode, SDL_SCANCODE_F2);
    EXPECT_EQ(e.key.keysym.mod, KMOD_NONE);
    EXPECT_EQ(e.key.repeat, 0);
    EXPECT_EQ(e.key.windowID, 0u);
  }
  EXPECT_LE(events[0].key.timestamp, events[1].key.timestamp);
  EXPECT_EQ(get(control_ui_key_route, "name=NoSuchKey").status, 400);
  EXPECT_TRUE(queued().empty()) << "an unknown name pushes nothing";
}

TEST_F(NetInputRoutesHostUi, AClickIsAMoveAPressAndAReleaseAtTheRoundedPoint) {
  Reply r = get(control_ui_click_route, "x=10.4&y=20.6");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "clicked host (10, 21) at frame " + frame() + "\n");
  std::vector<SDL_Event> events = queued();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, uint32_t(SDL_MOUSEMOTION));
  EXPECT_EQ(events[0].motion.x, 10);
  EXPECT_EQ(events[0].motion.y, 21);
  EXPECT_EQ(events[0].motion.state, 0u);
  EXPECT_EQ(events[0].motion.xrel, 0);
  EXPECT_EQ(events[1].type, uint32_t(SDL_MOUSEBUTTONDOWN));
  EXPECT_EQ(events[1].button.state, SDL_PRESSED);
  EXPECT_EQ(events[2].type, uint32_t(SDL_MOUSEBUTTONUP));
  EXPECT_EQ(events[2].button.state, SDL_RELEASED);
  for (int k = 1; k < 3; ++k) {
    EXPECT_EQ(events[k].button.button, SDL_BUTTON_LEFT);
    EXPECT_EQ(events[k].button.clicks, 1);
    EXPECT_EQ(events[k].button.x, 10);
    EXPECT_EQ(events[k].button.y, 21);
  }
  Reply half = get(control_ui_click_route, "x=2.5&y=0");
  EXPECT_EQ(half.body, "clicked host (3, 0) at frame " + frame() + "\n") << "the text names the point the events carry";
  EXPECT_EQ(queued()[1].button.x, 3);
  Reply edge = get(control_ui_click_route, "x=-32767&y=32767");
  EXPECT_EQ(edge.status, 200);
  EXPECT_EQ(edge.body, "clicked host (-32767, 32767) at frame " + frame() + "\n");
}

TEST_F(NetInputRoutesHostUi, AnEventSdlRefusesIsA503AndWhatWasPushedStays) {
  // The filter refuses releases: the press stays queued.
  SDL_SetEventFilter([](void*, SDL_Event* e) { return int(e->type != SDL_KEYUP && e->type != SDL_MOUSEBUTTONUP); },
                     nullptr);
  Reply key = get(control_ui_key_route, "name=Tab");
  EXPECT_EQ(key.status, 503);
  EXPECT_EQ(key.reason, "Service Unavailable");
  EXPECT_EQ(key.body.rfind("the press was delivered but SDL refused the release: ", 0), 0u) << key.body;
  Reply click = get(control_ui_click_route, "x=1&y=2");
  EXPECT_EQ(click.status, 503);
  EXPECT_EQ(click.body.rfind("the press was delivered but SDL refused the release: ", 0), 0u) << click.body;
  std::vector<SDL_Event> events = queued();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, uint32_t(SDL_KEYDOWN));
  EXPECT_EQ(events[1].type, uint32_t(SDL_MOUSEMOTION));
  EXPECT_EQ(events[2].type, uint32_t(SDL_MOUSEBUTTONDOWN));
  SDL_SetEventFilter([](void*, SDL_Event*) { return 0; }, nullptr);
  EXPECT_EQ(get(control_ui_key_route, "name=Tab").body.rfind("SDL refused the press: ", 0), 0u);
  EXPECT_EQ(get(control_ui_click_route, "x=1&y=2").body.rfind("SDL refused the pointer move: ", 0), 0u);
}

TEST(NetInputRoutesControls, TheTextListsVisualsOrTheSkipButtonOrExplainsWhyNothingIsDrawn) {
  vd::input::TouchRuntimeSnapshot s;
  s.active = true;
  s.overlay_visible = true;
  EXPECT_EQ(controls_text(s, "hud-stale"),
            "the overlay is drawing no control at this moment.\n  touch play: ACTIVE\n  gameplay controls: "
            "hud-stale\n  overlay: visible, but it published no zone\nGameplay draws its controls and every other "
            "screen the menu pad, both only in touch play; a cinematic draws only its Skip button.\n");
  s.active = false;
  s.overlay_visible = false;
  EXPECT_NE(controls_text(s, "never-seen").find("touch play: NOT active\n  gameplay controls: never-seen\n  "
                                                "overlay: NOT visible\n"),
            std::string::npos);
  s.window = true;
  s.skip_shown = true;
  s.skip_rect = {700, 20, 780, 60};
  s.skip_pressed = true;
  EXPECT_EQ(controls_text(s, "active"), "skip button 700,20 80x40 held\n");
  s.skip_pressed = false;
  EXPECT_EQ(controls_text(s, "active"), "skip button 700,20 80x40\n");
  s.viewport.width = 1280;
  s.viewport.height = 720;
  vd::input::TouchVisual stick{};
  stick.zone = 1;
  stick.left = 40.5f;
  stick.top = 400;
  stick.right = 240.5f;
  stick.bottom = 600;
  stick.stick = 1;
  stick.action = 0;
  stick.deflect_x = 0.25f;
  stick.deflect_y = -1;
  vd::input::TouchVisual button{};
  button.zone = 7;
  button.left = 1100;
  button.top = 500;
  button.right = 1180;
  button.bottom = 580;
  button.action = 0;
  s.visuals = {stick, button};
  const std::string action = vd::input::touch_runtime_action_name(0);
  EXPECT_EQ(controls_text(s, "active"), "viewport 1280x720\n1 stick 40.5,400 200x200 " + action +
                                            " deflect 0.250,-1.000\n7 button 1100,500 80x80 " + action + "\n");
  s.window = false;
  EXPECT_EQ(controls_text(s, "active").rfind("1 stick ", 0), 0u) << "no viewport line without a window";
}

TEST(NetInputRoutesControls, TheRouteAnswersFromThePublishedCopyWithoutTheGuest) {
  Reply r = call([](int sock) { control_route_controls(sock, ""); });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(r.body.rfind("the overlay is drawing no control at this moment.\n", 0), 0u) << r.body;
}

}  // namespace
