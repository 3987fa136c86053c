// Write watch hook.
#include "native/write_watch.h"

uint32_t vd_write_watch_addr = 0;

// Stub until the write watch is built: nothing arms it, so the hook has nothing to report.
void vd_write_watch_fire(uint32_t address, uint32_t value) {
  (void)address;
  (void)value;
}
