// The replaceable sources in front of the gate and the revive prompt.
#include "game/services.h"

namespace vd::game {

namespace {
// Sends each call to a source that a test has installed, or to the real entry point when that
// pointer is null. Setting a source to null therefore brings the real one back.
GateSource g_gate_source = nullptr;
// Held as a pointer, so the struct must outlive its use here, and each of its four functions must
// be set, because none is tested before the call.
const RevivePromptSource* g_prompt_source = nullptr;
JoinLabelSource g_join_label_source = nullptr;
}  // namespace

int gameplay_control_state(double now) {
  return g_gate_source ? g_gate_source(now) : vd_gameplay_control_state(now);
}
void gameplay_control_source_set_for_tests(GateSource source) { g_gate_source = source; }

void revive_prompt_offer(const char* text, bool affordable) {
  if (g_prompt_source) g_prompt_source->offer(text, affordable ? 1 : 0);
  else vd::input::revive_prompt_offer(text, affordable ? 1 : 0);
}
void revive_prompt_withdraw() {
  if (g_prompt_source) g_prompt_source->withdraw();
  else vd::input::revive_prompt_withdraw();
}
bool revive_prompt_take_request() {
  return (g_prompt_source ? g_prompt_source->take_request() : vd::input::revive_prompt_take_request()) != 0;
}
void revive_prompt_announce(const char* text) {
  if (g_prompt_source) g_prompt_source->announce(text);
  else vd::input::revive_prompt_announce(text);
}
void revive_prompt_source_set_for_tests(const RevivePromptSource* source) { g_prompt_source = source; }

const char* lan_session_join_label() {
  return g_join_label_source ? g_join_label_source() : vd::native::lan_session_join_label();
}
void lan_join_label_source_set_for_tests(JoinLabelSource source) { g_join_label_source = source; }

}  // namespace vd::game
