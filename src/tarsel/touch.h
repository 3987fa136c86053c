// tarsel touch: routes raw touch contacts to rectangular zones. A finger that goes down is
// captured by the highest-priority zone under it and reports to that zone, wherever it
// moves, until it is lifted or cancelled (or the router cancels every capture).
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tarsel::touch {

struct Point {
  float x = 0.0f;
  float y = 0.0f;
};

enum class Phase : std::int32_t { down = 0, motion = 1, up = 2, cancel = 3 };

// A zone with id 0 never captures. The rectangle holds min inclusive, max exclusive.
struct Zone {
  std::uint32_t id = 0;
  float min_x = 0.0f;
  float min_y = 0.0f;
  float max_x = 0.0f;
  float max_y = 0.0f;
  std::int32_t priority = 0;  // higher wins; equal priorities keep the order given
};

struct Contact {
  std::int64_t id = 0;  // the finger's identity
  Point position;
  Phase phase = Phase::down;
};

struct Event {
  std::int64_t contact = 0;
  std::uint32_t zone = 0;  // the capturing zone's id
  Point position;          // the finger's current position
  Point start;             // where the finger went down
  Phase phase = Phase::down;
};

class Router {
 public:
  struct Capture {
    std::uint32_t zone = 0;
    Point start;
    Point latest;
  };

  // Replaces the zones (sorted stably by descending priority). Captures stay as they are.
  void set_zones(std::span<const Zone> zones);
  // At most one event per contact, in the order of the contacts.
  std::vector<Event> route(std::span<const Contact> contacts);
  // One cancel event per capture, in the order the captures were made; drops them all.
  std::vector<Event> cancel();

  std::size_t capture_count() const { return captures_.size(); }

 private:
  std::vector<Zone> zones_;
  std::vector<std::pair<std::int64_t, Capture>> captures_;  // creation order
};

}  // namespace tarsel::touch
