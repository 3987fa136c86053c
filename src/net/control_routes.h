// The console's routes and the per-poll services that the server and the control pump call
// by name. Every route runs on the server thread, takes the connected socket and (most) the
// request's query string, and writes one complete reply.
#pragma once

#include <cstdint>

struct X86pCpu;

namespace vd::native {
// Status, screenshots and reports.
void control_status_route(int sock, uint32_t requests, uint32_t keys_pressed, uint32_t keys_refused,
                          uint32_t shots);
void route_shot(int sock, const char* query);
void route_input(int sock, const char* query);
void control_save_route(int sock, const char* query);
void control_performance_reset_route(int sock, const char* query);
void control_performance_probe_route(int sock, const char* query);

// Game input and the host's own UI.
void control_route_key(int sock, const char* query);
void control_ui_key_route(int sock, const char* query);
void control_ui_click_route(int sock, const char* query);
void control_route_pad(int sock, const char* query);
void control_route_touch(int sock, const char* query);
void control_route_controls(int sock, const char* query);
void control_route_assignment(int sock, const char* query);

// The game console channel, run by the control pump on the guest thread.
void control_console_route(int sock, const char* query);
void control_console_pump(X86pCpu* cpu);

// LAN play: the route, and the poll the control pump runs at every keyboard read.
void lan_session_route(int sock, const char* query);
void lan_session_poll(X86pCpu* cpu, double t);
}  // namespace vd::native

namespace vd::control {
void script_route(int sock, const char* query);
void menu_route(int sock, const char* query);
void party_route(int sock, const char* query);
void entities_route(int sock, const char* query);
}  // namespace vd::control
