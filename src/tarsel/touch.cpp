// tarsel touch: the zone router.
#include "tarsel/touch.h"

#include <algorithm>

namespace tarsel::touch {

namespace {

bool zone_holds(const Zone& zone, Point p) {
  // With max left out, neighbours that share an edge do not both match: for zones from x 0 to 10
  // and 10 to 20, x = 10 falls only in the second. A zone whose min equals its max holds nothing.
  return zone.min_x <= p.x && p.x < zone.max_x && zone.min_y <= p.y && p.y < zone.max_y;
}

}  // namespace

void Router::set_zones(std::span<const Zone> zones) {
  zones_.assign(zones.begin(), zones.end());
  // Descending order lets route() stop at the first zone that holds the point; a stable sort
  // settles ties by the order given.
  std::stable_sort(zones_.begin(), zones_.end(),
                   [](const Zone& a, const Zone& b) { return a.priority > b.priority; });
}

std::vector<Event> Router::route(std::span<const Contact> contacts) {
  std::vector<Event> events;
  events.reserve(contacts.size());
  for (const Contact& contact : contacts) {
    auto capture = std::find_if(captures_.begin(), captures_.end(),
                                [&](const auto& c) { return c.first == contact.id; });
    if (contact.phase == Phase::down) {
      // A second down for a captured finger restarts it silently.
      if (capture != captures_.end()) captures_.erase(capture);
      auto zone = std::find_if(zones_.begin(), zones_.end(), [&](const Zone& z) {
        return z.id != 0 && zone_holds(z, contact.position);
      });
      if (zone == zones_.end()) continue;  // ignored until the finger's next down
      // The capture keeps the zone's id rather than a pointer into zones_, so set_zones() can
      // replace the list while fingers are down.
      captures_.push_back({contact.id, Capture{zone->id, contact.position, contact.position}});
      events.push_back(Event{contact.id, zone->id, contact.position, contact.position, Phase::down});
      continue;
    }
    if (capture == captures_.end()) continue;
    Capture& held = capture->second;
    events.push_back(Event{contact.id, held.zone, contact.position, held.start, contact.phase});
    // cancel() receives no contacts, so it reports this stored position.
    held.latest = contact.position;
    // held refers into captures_, so the erase has to come after its last use.
    if (contact.phase == Phase::up || contact.phase == Phase::cancel) captures_.erase(capture);
  }
  return events;
}

std::vector<Event> Router::cancel() {
  std::vector<Event> events;
  events.reserve(captures_.size());
  for (const auto& [id, held] : captures_)
    events.push_back(Event{id, held.zone, held.latest, held.start, Phase::cancel});
  captures_.clear();
  return events;
}

}  // namespace tarsel::touch
