// Stand-in for the autosave notice until it exists (weak, so the real one replaces it): no
// notice to show.
#include "ui/pending/saves.h"

#define VD_WEAK __attribute__((weak))

namespace vd::save {

VD_WEAK std::string AutosaveNotice::text() { return {}; }
VD_WEAK AutosaveNotice& autosave_notice() {
  static AutosaveNotice notice;
  return notice;
}

}  // namespace vd::save
