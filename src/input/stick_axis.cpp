// The game's action-value routine, answered natively for analog actions: the stick's
// magnitude passes through scaled instead of being gated at 0.75, so a partial deflection
// moves the player partially. Button and trigger actions (scale 0) run the game's body.
#include <cmath>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "cpu/x87.h"
#include "guest/boundary.h"
#include "guest/guest_call.h"
#include "guest/thunks.h"
#include "guest/win_entry.h"
#include "input/game_addresses.h"
#include "input/input_probe.h"
#include "tarsel/log.h"

namespace {

constexpr float kRetailGate = 0.75f;
vd::input::StickAxisCounts g_counts{};

void run_retail_body(X86pCpu* cpu) {
  ++g_counts.other_calls;
  x86_guest_body(cpu, vd::input::game::kModule, vd::input::game::kResolveAction);
}

}  // namespace

namespace vd::native {

using namespace vd::input;

void resolve_action(X86pCpu* cpu) {
  const uint32_t mask_address = win_arg(cpu, 1), array = win_arg(cpu, 2), index = win_arg(cpu, 3),
                 h = win_arg(cpu, 4), selector_address = win_arg(cpu, 5), scale_bits = win_arg(cpu, 6);
  float scale;
  memcpy(&scale, &scale_bits, 4);
  if (scale == 0.0f) return run_retail_body(cpu);

  // Too early in the run (no pad manager, no controller yet) or an index out of the game's
  // ranges: the game's own body answers, as it would have.
  uint32_t pad_manager_fn = game::mapped(game::kPadManager), table = game::mapped(game::kControllerTable),
           group_address = game::mapped(game::kControllerGroup), evaluate = game::mapped(game::kBindingEvaluate);
  if (!pad_manager_fn || !table || !group_address || !evaluate) return run_retail_body(cpu);
  uint32_t pads = game::call_cdecl(cpu, pad_manager_fn, {}).eax;
  uint32_t vtable = 0, to_player = 0, selector = 0, group = 0, controller = 0;
  if (!pads || !game::read32(pads, &vtable) || !game::read32(vtable + game::kPadSelectorToPlayer, &to_player) ||
      !to_player)
    return run_retail_body(cpu);
  selector = win_load32(selector_address, "the action-value routine's player selector");
  uint32_t player = game::call_thiscall(cpu, to_player, pads, {selector}).eax;
  if (!game::read32(group_address, &group) || player > 3 || group > 3) return run_retail_body(cpu);
  if (!game::read32(table + 4 * (group * 4 + player), &controller) || !controller) return run_retail_body(cpu);
  uint32_t binding = controller + game::kBindingObject;
  if (!guest_memory_is_readable(binding, game::kBindingRows * game::kBindingRowBytes)) return run_retail_body(cpu);

  X86pCpu out = game::call_thiscall(cpu, evaluate, binding, {h});
  float v = game::st0(&out, "0x00629630 returned no action value");
  ++g_counts.axis_calls;
  const uint32_t slot = array + 4 * index;
  if (v != 0.0f) {
    if (std::fabs(v) <= kRetailGate) ++g_counts.below_retail;
    uint32_t mask = win_load32(mask_address, "the action-value routine's output mask");
    // The bit number is taken modulo 32, as the processor's own shift does.
    win_store32(mask_address, mask | (1u << (index & 31)), "the action-value routine's output mask");
    float stored = scale * std::fabs(v);
    uint32_t bits;
    memcpy(&bits, &stored, 4);
    win_store32(slot, bits, "the action-value routine's output array");
  }
  uint32_t now_bits = win_load32(slot, "the action-value routine's output array");
  float now;
  memcpy(&now, &now_bits, 4);
  if (!x86p_x87_push(&cpu->x87, now)) x87_fault("x87 stack overflow");
  win_ret_cdecl(cpu, array);
}

int stick_axis_register_overrides() {
  x86_register_override(game::kModule, game::kResolveAction, resolve_action);
  return 1;
}

void stick_axis_report() {
  vd_log_info("stick axes: %lu axis resolution(s) native, %lu of them below retail's 0.75 gate; %lu button/trigger "
              "resolution(s) by the retail body\n",
              static_cast<unsigned long>(g_counts.axis_calls), static_cast<unsigned long>(g_counts.below_retail),
              static_cast<unsigned long>(g_counts.other_calls));
}

}  // namespace vd::native

// Registered before main runs; resolved once the game is mapped.
static const int kStickAxisRegistered = vd::native::stick_axis_register_overrides();

namespace vd::input {

StickAxisCounts stick_axis_counts() {
  (void)kStickAxisRegistered;
  return g_counts;
}

void stick_axis_reset_for_tests() { g_counts = {}; }

}  // namespace vd::input
