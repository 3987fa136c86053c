// Stand-in for the extraction-pad revive's price until the revive is built, weak so the real
// one replaces it: the game's price rule (twice the level squared, at least 200), so the
// touch roster shows the price the revive will ask.
#include "game/extraction_revive.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK int32_t vd::extraction::revive_cost(int32_t level) {
  const int32_t c = static_cast<int32_t>(2u * static_cast<uint32_t>(level) * static_cast<uint32_t>(level));
  return c >= 201 ? c : 200;
}
