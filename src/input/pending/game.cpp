// Stand-in until the game logic bridges exist: weak, the cutscene-skip section of the input
// probe is empty.
#include "input/input_services.h"

__attribute__((weak)) size_t cutscene_skip_probe_report(X86pCpu*, unsigned, uint32_t, char*, size_t) { return 0; }
