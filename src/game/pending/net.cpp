// Stand-ins for the LAN session until the network area has it (weak, so the real ones
// replace them): no LAN game is offered, a loaded map is not noted, and the join command
// only returns to the game, popping its return address.
#include "cpu/cpu.h"
#include "game/services.h"

#define VD_WEAK __attribute__((weak))

VD_WEAK const char* vd::native::lan_session_join_label() { return nullptr; }
VD_WEAK void vd::native::lan_session_map_loaded(uint32_t, int) {}
VD_WEAK void vd::native::lan_join_command(X86pCpu* cpu) {
  if (cpu) cpu->esp += 4;
}
