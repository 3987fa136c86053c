// Whether the host Direct3D 8 could be armed: told by d3d8_host_enable, asked by the
// start-up. A file of its own, so that a stand-in that tells it pulls in nothing else.
#include "app/startup_services.h"

namespace {
bool g_failed = false;
}  // namespace

void vd::d3d8::d3d8_host_enable_failed() { g_failed = true; }
bool vd::d3d8::d3d8_host_enable_has_failed() { return g_failed; }
