// The touch zone router: capture on down, priority and edge rules, release and cancel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarsel/touch.h"

namespace {

using tarsel::touch::Contact;
using tarsel::touch::Event;
using tarsel::touch::Phase;
using tarsel::touch::Router;
using tarsel::touch::Zone;

constexpr Phase D = Phase::down, M = Phase::motion, U = Phase::up, C = Phase::cancel;

// One step feeds a batch of contacts (or, when `cancel` is set, cancels the router) and
// expects exactly these events back.
struct Step {
  // Passed to the router as one batch, in this order, which is also the order of the resulting
  // events. Unused when `cancel` is set.
  std::vector<Contact> contacts;
  std::vector<Event> expect;
  bool cancel = false;
};

struct Case {
  const char* name;
  std::vector<Zone> zones;
  std::vector<Step> steps;
  // The number of fingers still captured after the last step, which finds captures that were
  // leaked without any event.
  std::size_t captures_after = 0;
};

Contact c(long long id, float x, float y, Phase p) { return Contact{id, {x, y}, p}; }
// The first pair of coordinates is where the finger is now, the second is where it went down. The
// second pair stays the same through the whole capture.
Event e(long long id, unsigned zone, float x, float y, float sx, float sy, Phase p) {
  return Event{id, zone, {x, y}, {sx, sy}, p};
}

// Events are compared as text, so a failure prints all fields at once. Coordinates are compared to
// the six decimals that `to_string` prints.
std::string show(const Event& ev) {
  return "contact " + std::to_string(ev.contact) + " zone " + std::to_string(ev.zone) + " at (" +
         std::to_string(ev.position.x) + "," + std::to_string(ev.position.y) + ") from (" +
         std::to_string(ev.start.x) + "," + std::to_string(ev.start.y) + ") phase " +
         std::to_string(static_cast<int>(ev.phase));
}

// The numbers are the id, the minimum x and y, the maximum x and y, and the priority. The point
// (7, 7) used below lies in this zone and in both that overlap it.
const Zone kA{1, 0, 0, 10, 10, 0};      // low priority, given first
const Zone kB{2, 5, 5, 15, 15, 0};      // overlaps A, same priority
const Zone kHigh{3, 5, 5, 15, 15, 9};   // overlaps A, higher priority
// Covers the points used with it and has the highest priority here, so its id of 0 is the one
// thing that can stop it from capturing.
const Zone kNoId{0, 0, 0, 100, 100, 50};

// Each row gives a name, the zones, the steps and the final capture count. A step lists contacts
// and then the expected events. In the two-finger row, finger 5 goes down before finger 4, so the
// cancel reports 5 first even though 4 has the lower id and moved first.
std::vector<Case> cases() {
  return {
      {"equal priority: the zone given first captures",
       {kA, kB},
       {{{c(1, 7, 7, D)}, {e(1, 1, 7, 7, 7, 7, D)}}},
       1},
      {"equal priority in the other order",
       {kB, kA},
       {{{c(1, 7, 7, D)}, {e(1, 2, 7, 7, 7, 7, D)}}},
       1},
      {"higher priority wins regardless of order",
       {kA, kHigh},
       {{{c(1, 7, 7, D)}, {e(1, 3, 7, 7, 7, 7, D)}}},
       1},
      {"min edge inside, max edge outside",
       {kA},
       {{{c(1, 0, 0, D), c(2, 10, 5, D), c(3, 5, 10, D), c(4, 9.999f, 9.999f, D)},
         {e(1, 1, 0, 0, 0, 0, D), e(4, 1, 9.999f, 9.999f, 9.999f, 9.999f, D)}}},
       2},
      {"a zone with id 0 never captures, even alone under the finger",
       {kNoId},
       {{{c(1, 50, 50, D), c(1, 51, 51, M), c(1, 51, 51, U)}, {}}},
       0},
      {"id 0 zone above a real zone: the real zone captures",
       {kNoId, kA},
       {{{c(1, 5, 5, D)}, {e(1, 1, 5, 5, 5, 5, D)}}},
       1},
      {"down outside every zone then moving into one: no events at all",
       {kA},
       {{{c(1, 50, 50, D)}, {}}, {{c(1, 5, 5, M), c(1, 5, 5, U)}, {}}},
       0},
      {"a captured finger moved outside keeps its zone and start point",
       {kA},
       {{{c(1, 2, 3, D)}, {e(1, 1, 2, 3, 2, 3, D)}},
        {{c(1, 40, 40, M)}, {e(1, 1, 40, 40, 2, 3, M)}},
        {{c(1, 41, 42, U)}, {e(1, 1, 41, 42, 2, 3, U)}},
        {{c(1, 5, 5, M)}, {}}},
       0},
      {"a contact cancel reports and releases",
       {kA},
       {{{c(7, 1, 1, D), c(7, 2, 2, C), c(7, 3, 3, M)},
         {e(7, 1, 1, 1, 1, 1, D), e(7, 1, 2, 2, 1, 1, C)}}},
       0},
      {"two fingers in one zone; cancel reports both in down order with last positions",
       {kA},
       {{{c(5, 1, 1, D), c(4, 2, 2, D)}, {e(5, 1, 1, 1, 1, 1, D), e(4, 1, 2, 2, 2, 2, D)}},
        {{c(4, 30, 30, M), c(5, 8, 8, M)}, {e(4, 1, 30, 30, 2, 2, M), e(5, 1, 8, 8, 1, 1, M)}},
        {{}, {e(5, 1, 8, 8, 1, 1, C), e(4, 1, 30, 30, 2, 2, C)}, true},
        {{c(5, 9, 9, M)}, {}}},
       0},
      {"a second down for a captured finger replaces the capture silently",
       {kA, Zone{9, 20, 20, 30, 30, 0}},
       {{{c(1, 1, 1, D)}, {e(1, 1, 1, 1, 1, 1, D)}},
        {{c(1, 25, 25, D)}, {e(1, 9, 25, 25, 25, 25, D)}},
        {{c(1, 2, 2, M)}, {e(1, 9, 2, 2, 25, 25, M)}}},
       1},
      {"a second down outside every zone drops the old capture",
       {kA},
       {{{c(1, 1, 1, D)}, {e(1, 1, 1, 1, 1, 1, D)}}, {{c(1, 90, 90, D), c(1, 2, 2, M)}, {}}},
       0},
      {"releasing the first capture keeps the later one in place",
       {kA},
       {{{c(1, 1, 1, D), c(2, 2, 2, D), c(3, 3, 3, D)},
         {e(1, 1, 1, 1, 1, 1, D), e(2, 1, 2, 2, 2, 2, D), e(3, 1, 3, 3, 3, 3, D)}},
        {{c(1, 1, 1, U)}, {e(1, 1, 1, 1, 1, 1, U)}},
        {{}, {e(2, 1, 2, 2, 2, 2, C), e(3, 1, 3, 3, 3, 3, C)}, true}},
       0},
      {"an empty router ignores everything and cancels nothing",
       {},
       {{{c(1, 1, 1, D), c(1, 1, 1, M)}, {}}, {{}, {}, true}},
       0},
  };
}

TEST(TouchRouter, EdgeCases) {
  for (const Case& tc : cases()) {
    SCOPED_TRACE(tc.name);
    // A new router for each case, kept through its steps, so captures carry over from one step to
    // the next but not between cases.
    Router router;
    router.set_zones(tc.zones);
    for (std::size_t s = 0; s < tc.steps.size(); ++s) {
      SCOPED_TRACE("step " + std::to_string(s));
      const Step& step = tc.steps[s];
      std::vector<Event> got = step.cancel ? router.cancel() : router.route(step.contacts);
      // Stops the test on a different count, because the loop below indexes both lists with the
      // same number.
      ASSERT_EQ(got.size(), step.expect.size());
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(show(got[i]), show(step.expect[i]));
    }
    EXPECT_EQ(router.capture_count(), tc.captures_after);
  }
}

// A capture stores the zone id when the finger goes down and does not look at the zones again, so
// replacing them does not disturb a finger that is held.
TEST(TouchRouter, CaptureSurvivesZoneChanges) {
  Router router;
  const Zone first{1, 0, 0, 10, 10, 0};
  router.set_zones({&first, 1});
  ASSERT_EQ(router.route(std::vector<Contact>{c(1, 5, 5, D)}).size(), 1u);

  const Zone replacement{2, 0, 0, 10, 10, 0};
  router.set_zones({&replacement, 1});
  // One batch holds both sides of the rule: finger 1 moves under its old capture, and finger 2
  // goes down at the same point and is matched against the replacement.
  std::vector<Event> moved = router.route(std::vector<Contact>{c(1, 6, 6, M), c(2, 6, 6, D)});
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0].zone, 1u) << "the capture keeps the id of the zone that vanished";
  EXPECT_EQ(moved[1].zone, 2u) << "a new finger sees the new zones";
}

}  // namespace
