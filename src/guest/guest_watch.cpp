// The guest watch cell, which the runtime library's memory routines test before a store
// and start-up arms from the environment.
#include <cstdint>

#include "guest/boundary.h"

uint32_t g_guest_watch_addr = 0;
