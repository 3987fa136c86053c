// What the overlay takes from the autosave notice, which is not built yet: the weak
// stand-in in saves.cpp beside this header shows no notice until the real one replaces it
// (and its header replaces this one).
#pragma once

#include <string>

namespace vd::save {

// The process-wide autosave notice (only what the overlay reads of it).
class AutosaveNotice {
 public:
  // The notice's text while it shows, else empty; copied under the notice's own lock.
  std::string text();
};
AutosaveNotice& autosave_notice();

}  // namespace vd::save
