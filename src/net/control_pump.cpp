// The hub that every keyboard state read calls on the guest thread: the autosave, revive and
// LAN polls run in every run; the game-console channel and the mailbox only while the console
// is on. Kept apart from the mailbox so that a program may define its own pump.
#include "game/autosave.h"
#include "game/extraction_revive.h"
#include "input/input_services.h"
#include "net/control.h"
#include "net/control_routes.h"
#include "net/mailbox.h"

void control_pump(X86pCpu* cpu, double t) {
  vd::native::autosave_runtime_poll(cpu);
  extraction_revive_poll(cpu, t);
  vd::native::lan_session_poll(cpu, t);
  if (vd::native::control_port() == 0) return;
  vd::native::control_console_pump(cpu);
  vd::native::control_mailbox_service(cpu, t);
}
