// Stand-in until the controller-manager mirror exists: weak, samples are not published.
#include "input/input_services.h"

__attribute__((weak)) void vd::input::tessary_controller_observe(int, const DirectInputControllerSample&, int32_t,
                                                                  int32_t) {}
