// Stand-ins for the touch runtime's entry points when it is not linked: weak, so its own
// definitions replace them: no control lock, no skip offer, no skip request.
#include "game/game_services.h"

extern "C" {
__attribute__((weak)) void vd_gameplay_control_set_cutscene_locked(int) {}
__attribute__((weak)) int vd_cutscene_skip_offer(int) { return 0; }
__attribute__((weak)) int vd_cutscene_skip_take_request() { return 0; }
}
