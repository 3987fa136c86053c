// Stand-in until the HUD's power slots exist (weak, so the real one replaces it): no atlas,
// so power buttons show no icon.
#include "touch/display.h"

namespace vd::native {

__attribute__((weak)) const char* power_slots_atlas() { return ""; }

}  // namespace vd::native
