// The HUD hooks (see hud_hooks.h). Built with -ffp-contract=off: the portrait position's
// `long double` expressions are the game's x87 operations, one each, in its order.
#include "touch/hud_hooks.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "config/settings.h"
#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/boundary.h"
#include "guest/guest_call.h"
#include "guest/guest_clock.h"
#include "guest/modules.h"
#include "guest/win_entry.h"
#include "tarsel/cvar.h"
#include "tarsel/log.h"
#include "touch/display.h"
#include "touch/gameplay_gate.h"
#include "touch/touch_runtime.h"
#include "win32/paths/guest_paths.h"
#include "win32/user32/window_services.h"

namespace vd::native {
namespace {

using vd::presentation::HudPlacement;
using vd::presentation::HudRegions;
using vd::presentation::HudSpace;
using vd::presentation::HudTransform;
using vd::presentation::LayoutViewport;
using vd::presentation::Rect;

constexpr const char* kExe = "Vordo.exe";
constexpr uint32_t kLinkedBase = 0x400000;
constexpr uint32_t kDrawReportEvery = 300;
constexpr size_t kAtlasBytes = 512, kPowerNameMax = 255, kPowerStemMax = 251;

// The state of the group being drawn. The submission hooks read it to decide whether and how to
// move what the game submits. Each group hook saves it and puts it back after the game's body, so
// a nested group cannot leave its transform behind.
struct Scope {
  uint32_t active = 0;
  uint32_t group = 0;
  uint32_t portrait = 0;
  uint32_t captured = 0;
  HudTransform transform;
};

Scope g_scope;
LayoutViewport g_viewport;
HudSpace g_retail_space, g_space;
HudPlacement g_layout;
HudRegions g_regions;
// Stays -1 until menu_buttons_draw has measured the buttons. The layout therefore uses the row
// found by an earlier draw.
float g_menu_row_top = -1.0f;
int32_t g_icons[4] = {-1, -1, -1, -1};
char g_atlas[kAtlasBytes] = {};
// The key of the last power-slot result: the lead hero's address followed by bytes of its record.
// While it matches, input_map_update skips the lookup.
uint8_t g_source[kPowerKeyBytes] = {};
HudHookCounters g_counts{};
// One bit per group, so each group's transform is traced only once.
uint32_t g_trace_mask = 0;
HudPortraitMapper g_mapper = nullptr;
void* g_mapper_context = nullptr;

// Guest addresses: the game's linked addresses moved with the mapped image (the same
// address when it sits at its linked base).
uint32_t image_base() { return x86_module_base(kExe); }
uint32_t linked(uint32_t address) {
  const uint32_t base = image_base();
  return base ? base + (address - kLinkedBase) : address;
}
// Takes an image offset, unlike linked(), which takes a linked address.
uint32_t image(uint32_t offset) { return image_base() + offset; }

uint32_t read32(uint32_t address) {
  uint32_t v = 0;
  guest_memory_try_read(address, &v, 4);
  return v;
}
uint8_t read8(uint32_t address) {
  uint8_t v = 0;
  guest_memory_try_read(address, &v, 1);
  return v;
}
float readf(uint32_t address) {
  float f = 0;
  guest_memory_try_read(address, &f, 4);
  return f;
}
void storef(uint32_t address, float f, const char* what) {
  uint32_t bits;
  memcpy(&bits, &f, 4);
  win_store32(address, bits, what);
}
void store_floats(uint32_t address, const float* f, int n, const char* what) {
  for (int i = 0; i < n; ++i) storef(address + 4 * i, f[i], what);
}

// Takes the left and top from the first potion and the right and bottom from the second, so it
// spans both only while the first lies above and to the left of the second.
Rect potion_union(const HudPlacement& p) {
  return Rect{p.potions[0].left, p.potions[0].top, p.potions[1].right, p.potions[1].bottom};
}

// --- Frame geometry ---

bool prepare_space() {
  if (!vd::input::touch_runtime_viewport(&g_viewport)) return false;
  g_retail_space = vd::presentation::hud_space(readf(linked(kHudAspect)), readf(linked(kHudHorizontalScale)),
                                               readf(linked(kHudVerticalScale)));
  const vd::config::Settings& s = vd::config::settings_store();
  // The negated comparisons also catch NaN, and the upper limit keeps the conversions to uint32_t
  // below in range.
  if (!(g_viewport.width >= 0) || !(g_viewport.height >= 0) || g_viewport.width > 1e9f || g_viewport.height > 1e9f)
    return false;
  vd::presentation::AspectRect fit{};
  if (!vd::presentation::aspect_fit(uint32_t(g_viewport.width), uint32_t(g_viewport.height), s.width, s.height, &fit)) return false;
  if (fit.width == 0 || fit.height == 0) return false;
  // Extends the game's space from the fitted picture to the whole viewport. For a retail width of
  // 640, a fit at x = 240 and 1920 wide in a 2400-wide viewport, kx is 1/3: the left edge moves
  // out by 80 and the width becomes 800. The top is increased, not reduced, because the game's
  // vertical axis points up.
  const float kx = g_retail_space.width / float(fit.width), ky = g_retail_space.height / float(fit.height);
  g_space.left = g_retail_space.left - float(fit.x) * kx;
  g_space.top = g_retail_space.top + float(fit.y) * ky;
  g_space.width = kx * g_viewport.width;
  g_space.height = ky * g_viewport.height;
  // Raises an inset to cover the bar beside the fitted picture, replacing NaN too. In the example
  // above both side insets become at least 240.
  auto widen = [](float& inset, float at_least) {
    if (std::isnan(inset) || inset < at_least) inset = at_least;
  };
  widen(g_viewport.safe_left, float(fit.x));
  widen(g_viewport.safe_top, float(fit.y));
  widen(g_viewport.right_inset, g_viewport.width - float(fit.x + fit.width));
  widen(g_viewport.bottom_inset, g_viewport.height - float(fit.y + fit.height));
  return true;
}

// Makes the scope active with the transform that carries the source rectangle, in game units, onto
// the target in the viewport. Submissions made from here on are moved by it.
void placement(uint32_t group, const HudSpace& source, const Rect& target) {
  g_scope.active = 1;
  g_scope.group = group;
  g_scope.transform =
      vd::presentation::hud_fit(g_space, g_viewport.width, g_viewport.height, source, target);
  // Groups of 4 and up have no trace bit. The flag is looked up last, so it is no longer queried
  // once a group has been traced.
  if (group < 4 && !(g_trace_mask & (1u << group)) && tarsel_cvar_flag("hud.trace", 0)) {
    g_trace_mask |= 1u << group;
    tarsel_log_info("hud", "group %u source=(%g,%g %gx%g) affine=(%g,%g,%g)\n", group, double(source.left),
                    double(source.top), double(source.width), double(source.height), double(g_scope.transform.scale),
                    double(g_scope.transform.offset_x), double(g_scope.transform.offset_y));
  }
}

// Steps 1-2 of every group hook: the saved scope comes back from the caller; true when the
// mobile layout was built (and published).
bool layout_for_group(Scope& saved) {
  // The group starts from a cleared scope, which keeps an outer group's transform off it when no
  // layout is built. The caller must assign saved back to g_scope after the game's body, whatever
  // this returns.
  saved = g_scope;
  g_scope = Scope{};
  bool built = false;
  if (prepare_space()) {
    const vd::config::Settings& s = vd::config::settings_store();
    if (vd::presentation::hud_layout_mobile(&s.hud, vd::input::touch_runtime_active())) {
      built = vd::presentation::hud_layout_build(g_viewport, &s.hud, g_menu_row_top, &g_layout) == 1;
    }
  }
  // A null placement tells the touch runtime that there is no mobile layout for this draw.
  vd::input::touch_runtime_hud_placement(built ? &g_layout : nullptr);
  return built;
}

// Reads the active flag, so it has to follow placement() and come before the scope is restored.
void count_group(uint32_t group) {
  ++g_counts.total[group];
  if (g_scope.active) ++g_counts.placed[group];
}

// --- Group hooks ---

void party_draw(X86pCpu* cpu) {
  ++g_counts.root_calls;
  vd_gameplay_control_hud_drawn(guest_clock_now_s());
  // Party drawing starts a new pass. The regions gathered since the previous one are handed over
  // before their masks are cleared; the later hooks then set the bits again.
  vd::input::touch_runtime_hud_regions(&g_regions);
  g_regions.portrait_mask = g_regions.potion_mask = g_regions.menu_button_mask = 0;
  const uint32_t object = cpu->ecx;
  Scope saved;
  if (layout_for_group(saved)) {
    const float x = readf(object + 8), z = readf(object + 0x10);
    // A 48-unit square centred on the object's position. Its top is z + 24 because z grows
    // upwards.
    placement(kHudGroupParty, HudSpace{x - 24, z + 24, 48, 48}, g_layout.party);
  }
  count_group(kHudGroupParty);
  x86_guest_body(cpu, kExe, kHudPartyDraw);
  g_scope = saved;
  if (g_counts.root_calls % kDrawReportEvery == 0) hud_draw_report();
}

void vitals_draw(X86pCpu* cpu) {
  const uint32_t anchor = read32(cpu->esp + 8);
  Scope saved;
  if (layout_for_group(saved)) {
    const float x = readf(anchor), z = readf(anchor + 8);
    // An anchor in the right half is taken as the bar's right edge: x = 300 gives a left edge of
    // 169, while x = 100 is used as it is.
    placement(kHudGroupVitals, HudSpace{x >= 256 ? x - 131 : x, z + 11.8f, 131, 24}, g_layout.vitals);
  }
  count_group(kHudGroupVitals);
  x86_guest_body(cpu, kExe, kHudVitalsDraw);
  g_scope = saved;
}

void inventory_draw(X86pCpu* cpu) {
  Scope saved;
  if (layout_for_group(saved)) {
    // The game stores the potion position as a fraction of the retail width, so it is scaled by
    // the retail space and not by the extended one.
    const float left = g_retail_space.left + g_retail_space.width * readf(linked(kHudPotionPlace));
    placement(kHudGroupInventory, HudSpace{left, 202, 60, 40}, potion_union(g_layout));
  }
  count_group(kHudGroupInventory);
  x86_guest_body(cpu, kExe, kHudInventoryDraw);
  // The anchors are moved after the body has drawn, and the new values stay in guest memory. Each
  // 20-unit square around an anchor is fitted to its potion's icon, so the anchor lands at the
  // matching point in the mobile layout.
  if (g_scope.active) {
    const uint32_t anchors[2] = {linked(kHudFirstPotion), linked(kHudSecondPotion)};
    for (int k = 0; k < 2; ++k) {
      float p[3] = {readf(anchors[k]), readf(anchors[k] + 4), readf(anchors[k] + 8)};
      const HudTransform t =
          vd::presentation::hud_fit(g_space, g_viewport.width, g_viewport.height,
                                    HudSpace{p[0] - 10, p[2] + 10, 20, 20},
                                    vd::presentation::hud_potion_icon(g_layout.potions[k]));
      vd::presentation::hud_transform_point(t, p);
      store_floats(anchors[k], p, 3, "potion anchor");
      g_regions.potions[k] = g_layout.potions[k];
    }
    g_regions.potion_mask = 3;
  }
  g_scope = saved;
}

// Called from portrait_position with the position just computed. This is where the portrait group
// gets its transform, since the position is not known when portrait_draw starts. The captured flag
// is set only for the object being drawn.
void capture_portrait(void*, uint32_t object, const float position[3]) {
  if (object == g_scope.portrait) g_scope.captured = 1;
  const uint8_t slot = read8(object + 0x4C);
  if (slot < 4 && g_scope.active)
    placement(kHudGroupPortraits, HudSpace{position[0] - 40, position[2] + 40, 80, 80}, g_layout.portraits[slot]);
}

void portrait_draw(X86pCpu* cpu) {
  const uint32_t object = cpu->ecx;
  Scope saved;
  const bool built = layout_for_group(saved);
  // Set before any transform exists, because capture_portrait places the portrait only in an
  // active scope.
  g_scope.active = built ? 1 : 0;
  g_scope.portrait = object;
  count_group(kHudGroupPortraits);
  x86_guest_body(cpu, kExe, kHudPortraitDraw);
  const uint8_t slot = read8(object + 0x4C);
  // Without a capture the body never asked for this object's position, so neither the stored
  // position nor the region is touched.
  if (slot < 4 && g_scope.captured && g_viewport.width > 0) {
    // Each slot holds three floats, 12 bytes: slot 2 starts at offset 24.
    const uint32_t at = linked(kHudPortraitPositions) + 12 * slot;
    float p[3] = {readf(at), readf(at + 4), readf(at + 8)};
    // Kept before the transform overwrites p, because hud_output_rect below needs the game's own
    // coordinates.
    const float retail_x = p[0], retail_z = p[2];
    if (g_scope.active) {
      vd::presentation::hud_transform_point(g_scope.transform, p);
      store_floats(at, p, 3, "portrait position");
    }
    // A zero byte at +0x18 withdraws the slot's region. Otherwise the region is the mobile slot,
    // or the retail position with a half size of 20 when no layout was built.
    if (read8(object + 0x18) != 0) {
      g_regions.portraits[slot] =
          built ? g_layout.portraits[slot]
                : vd::presentation::hud_output_rect(g_space, g_viewport.width, g_viewport.height, retail_x, retail_z,
                                                    20);
      g_regions.portrait_mask |= 1u << slot;
    } else {
      g_regions.portrait_mask &= ~(1u << slot);
    }
  }
  g_scope = saved;
}

// --- Submission hooks ---

// The nearest integer, halves away from zero; a value that is no int32 keeps `keep`.
int32_t nearest(float v, int32_t keep) {
  // The limits are tested as floats before rounding. 2147483647.0f is really 2147483648, the first
  // value too large for int32, so the comparison has to include equality.
  if (!std::isfinite(v) || v >= 2147483647.0f || v <= -2147483648.0f) return keep;
  return int32_t(std::lround(v));
}

// Changes the caller's position and size in place, lets the game submit the sprite, then puts the
// old values back. Without the restore, data that the game submits again would be transformed
// twice.
void sprite_submit(X86pCpu* cpu) {
  ++g_counts.sprites;
  if (!g_scope.active) {
    x86_guest_body(cpu, kExe, kHudSpriteSubmit);
    return;
  }
  const uint32_t esp = cpu->esp;
  const uint32_t position = read32(esp + 4), size = read32(esp + 8), flag = read32(esp + 16);
  if (!guest_memory_is_writable(position, 12) || !guest_memory_is_writable(size, 8)) {
    x86_guest_body(cpu, kExe, kHudSpriteSubmit);  // the game's own fault, not ours to move
    return;
  }
  ++g_counts.sprites_moved;
  const float before[5] = {readf(position), readf(position + 4), readf(position + 8), readf(size), readf(size + 4)};
  HudTransform t = g_scope.transform;
  const bool potions = g_scope.group == kHudGroupInventory;
  if (potions) {
    // The sprite's own height tells the potions apart: z = 202 belongs to the first and 182 to the
    // second. The sprite's rectangle is then fitted to that potion's icon instead of using the
    // group transform.
    const Rect& slot = before[2] > 182.5f ? g_layout.potions[0] : g_layout.potions[1];
    t = vd::presentation::hud_fit(g_space, g_viewport.width, g_viewport.height,
                                  HudSpace{before[0], before[2], before[3], before[4]},
                                  vd::presentation::hud_potion_icon(slot));
  }
  float p[3] = {before[0], before[1], before[2]};
  vd::presentation::hud_transform_point(t, p);
  store_floats(position, p, 3, "sprite position");
  const float wh[2] = {before[3] * t.scale, before[4] * t.scale};
  store_floats(size, wh, 2, "sprite size");
  // Potion sprites are submitted with this argument cleared; its old value returns after the call.
  if (potions) win_store32(esp + 16, 0, "sprite argument");
  x86_guest_body(cpu, kExe, kHudSpriteSubmit);
  store_floats(position, before, 3, "sprite position");
  store_floats(size, before + 3, 2, "sprite size");
  if (potions) win_store32(esp + 16, flag, "sprite argument");
}

// Works like sprite_submit, but on stack arguments: four integers from ESP+8, of which the first
// two are a position and the others lengths that are only scaled, and a float scale at ESP+24.
void text_submit(X86pCpu* cpu) {
  ++g_counts.texts;
  if (!g_scope.active) {
    x86_guest_body(cpu, kExe, kHudTextSubmit);
    return;
  }
  ++g_counts.texts_moved;
  const uint32_t esp = cpu->esp;
  int32_t v[4];
  for (int i = 0; i < 4; ++i) v[i] = int32_t(read32(esp + 8 + 4 * i));
  // The raw bits are kept so that the restore is exact for any value, NaN included.
  const uint32_t scale_bits = read32(esp + 24);
  float scale_arg;
  memcpy(&scale_arg, &scale_bits, 4);
  HudTransform t = g_scope.transform;
  if (g_scope.group == kHudGroupInventory) {
    // Text at 173 or higher belongs to the first potion, lower text to the second.
    const Rect& slot = v[1] >= 173 ? g_layout.potions[0] : g_layout.potions[1];
    t = vd::presentation::hud_fit(g_space, g_viewport.width, g_viewport.height,
                                  HudSpace{float(v[0]), float(v[1]), 16, 16}, vd::presentation::hud_potion_count(slot));
  }
  float p[3] = {float(v[0]), 0, float(v[1])};
  vd::presentation::hud_transform_point(t, p);
  // A result that does not fit an int32 falls back to the game's own argument.
  const int32_t out[4] = {nearest(p[0], v[0]), nearest(p[2], v[1]), nearest(float(v[2]) * t.scale, v[2]),
                          nearest(float(v[3]) * t.scale, v[3])};
  for (int i = 0; i < 4; ++i) win_store32(esp + 8 + 4 * i, uint32_t(out[i]), "text argument");
  storef(esp + 24, t.scale * scale_arg, "text scale");
  x86_guest_body(cpu, kExe, kHudTextSubmit);
  for (int i = 0; i < 4; ++i) win_store32(esp + 8 + 4 * i, uint32_t(v[i]), "text argument");
  win_store32(esp + 24, scale_bits, "text scale");
}

// Transforms the caller's 16-float matrix for the length of the call only. An inactive scope or an
// unwritable matrix goes to the game unchanged.
void scene_matrix(X86pCpu* cpu) {
  ++g_counts.matrices;
  if (!g_scope.active) {
    x86_guest_body(cpu, kExe, kHudSceneMatrix);
    return;
  }
  const uint32_t matrix = read32(cpu->esp + 4);
  if (!guest_memory_is_writable(matrix, 64)) {
    x86_guest_body(cpu, kExe, kHudSceneMatrix);
    return;
  }
  ++g_counts.matrices_moved;
  float before[16] = {}, m[16];
  guest_memory_try_read(matrix, before, sizeof before);
  memcpy(m, before, sizeof m);
  vd::presentation::hud_transform_matrix(g_scope.transform, m);
  store_floats(matrix, m, 16, "scene matrix");
  x86_guest_body(cpu, kExe, kHudSceneMatrix);
  store_floats(matrix, before, 16, "scene matrix");
}

// --- Mouse menu buttons ---

void menu_buttons_draw(X86pCpu* cpu) {
  // The game's body runs first so that the button globals read below are those of this draw. A
  // second button at x = 0 means there is nothing to record, and the earlier regions remain.
  x86_guest_body(cpu, kExe, kHudMenuButtonsDraw);
  if (readf(linked(kHudSecondButtonX)) == 0) return;
  if (!prepare_space()) return;
  const float half = readf(linked(kHudButtonSize)) / 2;
  const uint32_t xs[2] = {linked(kHudFirstButtonX), linked(kHudSecondButtonX)};
  const uint32_t tops[2] = {linked(kHudFirstButtonTop), linked(kHudSecondButtonTop)};
  // NaN marks that no top has been found yet. Output coordinates grow downwards, so the smaller
  // top is the higher button.
  float row_top = NAN;
  for (int k = 0; k < 2; ++k) {
    // The stored x is a left edge and the stored top an upper edge, so the centre is x + half and
    // top - half.
    g_regions.menu_buttons[k] = vd::presentation::hud_output_rect(
        g_space, g_viewport.width, g_viewport.height, readf(xs[k]) + half, readf(tops[k]) - half, half);
    const float top = g_regions.menu_buttons[k].top;
    if (!std::isnan(top) && (std::isnan(row_top) || top < row_top)) row_top = top;
  }
  g_regions.menu_button_mask = 3;
  if (!std::isnan(row_top)) g_menu_row_top = row_top;
}

// --- Portrait position ---

PortraitAnchor anchor_of(uint32_t object) {
  return PortraitAnchor{readf(object + 8), readf(object + 12), readf(object + 16), readf(object + 20)};
}

// The game's mode word: its function at image+0x8DE40, then slot 1 of the result's table.
int32_t portrait_mode(const X86pCpu* cpu) {
  // Both calls run on copies of the registers, which leaves the hook's own record as the game
  // passed it. The second call passes the object in ECX.
  X86pCpu copy = *cpu;
  x86_guest_call_args(&copy, image(kPortraitMode), 0);
  const uint32_t object = copy.eax;
  const uint32_t method = object ? read32(read32(object) + 4) : 0;
  if (!method) return 2;  // nothing to ask: the game's own body answers
  copy = *cpu;
  copy.ecx = object;
  x86_guest_call_args(&copy, method, 0);
  return int32_t(copy.eax);
}

// Lets the check compare bit patterns: 0 and -0 differ, while identical NaNs match.
uint32_t bits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}

// Modes 0 and 1, or a negative mode, are computed natively; from 2 up the game's body answers.
// Both paths end with the position in out, which goes to the mapper and then to the caller's
// result.
void portrait_position(X86pCpu* cpu) {
  ++g_counts.portrait_calls;
  // Read before the body runs, since the return moves ESP and may change ECX.
  const uint32_t object = cpu->ecx, entry_esp = cpu->esp, result = read32(cpu->esp + 4);
  float out[3];
  if (portrait_mode(cpu) >= 2) {
    x86_guest_body(cpu, kExe, kHudPortraitPosition);
    for (int i = 0; i < 3; ++i) out[i] = readf(result + 4 * i);
  } else {
    hud_portrait_position(anchor_of(read32(object + 0x2C)), anchor_of(object), out);
    ++g_counts.portrait_native;
    // With hud.verify set, the game's body runs on a copy of the registers and must agree bit for
    // bit, also in EAX and ESP. A difference is logged and ends the process.
    if (tarsel_cvar_flag("hud.verify", 0)) {
      X86pCpu copy = *cpu;
      x86_guest_body(&copy, kExe, kHudPortraitPosition);
      ++g_counts.portrait_verified;
      float guest[3];
      for (int i = 0; i < 3; ++i) guest[i] = readf(result + 4 * i);
      bool same = copy.eax == result && copy.esp == entry_esp + 8;
      for (int i = 0; i < 3; ++i) same = same && bits(guest[i]) == bits(out[i]);
      if (!same) {
        ++g_counts.portrait_mismatches;
        tarsel_log_error("hud", "portrait position mismatch at %08x: native (%g,%g,%g), guest (%g,%g,%g)\n", object,
                         double(out[0]), double(out[1]), double(out[2]), double(guest[0]), double(guest[1]),
                         double(guest[2]));
        abort();
      }
    }
    // Mimics the routine's return: EAX holds the result pointer, and ESP rises by 8 for the return
    // address and the one argument.
    cpu->eax = result;
    cpu->esp = entry_esp + 8;
  }
  if (g_mapper) g_mapper(g_mapper_context, object, out);
  store_floats(result, out, 3, "portrait position");
}

// --- Power slots ---

void give_up_power_slots(uint8_t* key) {
  // The hero word is cleared so that the next successful lookup, whose hero address is never 0,
  // cannot match this key and rebuilds the slots.
  memset(key, 0, 4);
  g_atlas[0] = 0;
  for (int32_t& i : g_icons) i = -1;
}

// After the game's update, finds the lead hero's four power icons and the image file they come
// from, by calling the game's own functions. It runs only while touch is active and the word at
// +0x1C is 0.
void input_map_update(X86pCpu* cpu) {
  // Copied first, because the body pops its frame and may change the registers that the calls
  // below start from.
  const X86pCpu entry = *cpu;
  const uint32_t input_map = cpu->ecx;
  x86_guest_body(cpu, kExe, kHudInputMapUpdate);
  if (read32(input_map + 0x1C) != 0 || !vd::input::touch_runtime_active()) return;
  // A scratch word just below the entry stack pointer. It serves as a local variable whose address
  // the game's functions receive, and at times as an argument; further arguments go at s - 4.
  const uint32_t s = entry.esp - 4;
  // Each call starts from the entry registers with only ECX and ESP replaced, so one call's
  // leftovers cannot affect the next. Only EAX comes back.
  auto call = [&](uint32_t target, uint32_t ecx, uint32_t esp, uint32_t pops) {
    X86pCpu c = entry;
    c.ecx = ecx;
    c.esp = esp;
    x86_guest_call_args(&c, target, pops);
    return c.eax;
  };
  uint8_t key[kPowerKeyBytes] = {};
  const auto publish = [&] {
    memcpy(g_source, key, sizeof key);
    vd::input::touch_runtime_power_slots(g_icons);
  };
  win_store32(s, read32(image(kPowerProbeGlobal)), "power probe local");
  // Game, lead hero and record are looked up in turn, each needing the one before. A null anywhere
  // leaves p at 0 and clears the slots.
  const uint32_t g = call(image(kPowerGame), s, s, 0);
  uint32_t h = 0, p = 0;
  if (g) {
    win_store32(s, g, "power probe local");
    h = call(image(kPowerLeadHero), entry.ecx, s, 0);
  }
  if (h) p = call(image(kPowerRecord), h, entry.esp, 0);
  if (!p) {
    give_up_power_slots(key);
    publish();
    return;
  }
  memcpy(key, &h, 4);
  guest_memory_try_read(p + 0xC4, key + 4, kPowerKeyBytes - 4);
  // Nothing has changed, so the stored icons are published again without the four slot lookups or
  // another log line.
  if (memcmp(key, g_source, sizeof key) == 0) {
    publish();
    return;
  }
  char name[kPowerNameMax + 1] = {};
  bool named = false;
  for (uint32_t i = 0; i < 4; ++i) {
    win_store32(s, i, "power probe local");
    // The scratch word goes through three roles: first the slot index as an argument, then a
    // cleared local that kPowerKey receives in ECX together with the id u, and last the local
    // whose address is passed to kPowerObject. The stores must stay in this order.
    const uint32_t u = call(image(kPowerSlotId), p, s, 4);
    win_store32(s, 0, "power probe local");
    win_store32(s - 4, u, "power probe local");
    call(image(kPowerKey), s, s - 4, 4);
    win_store32(s - 4, s, "power probe local");
    const uint32_t q = call(image(kPowerObject), h, s - 4, 4);
    g_icons[i] = -1;
    if (!q) continue;
    g_icons[i] = read8(q + 0x13C);
    // One image file serves all four slots, so the first power with a readable name decides it;
    // later slots add only their icon.
    if (named) continue;
    const uint32_t descriptor = call(read32(read32(q) + 0xE0), q, entry.esp, 0);
    const uint32_t n = descriptor ? read32(descriptor + 0x68) : 0;
    if (!n) continue;
    // The low 24 bits of the id index a table of 4-byte offsets: 0x01000005 reads entry 5, at byte
    // 20. The offset is counted from kPowerStrings.
    const uint32_t offset = read32(image(kPowerStringOffsets) + 4 * (n & 0xFFFFFF));
    const uint32_t text = image(kPowerStrings) + offset;
    if (text == 0) continue;
    size_t len = 0;
    // Stops at the NUL, at an unreadable byte or after 255 characters, which leaves room for the
    // terminator.
    while (len < kPowerNameMax) {
      uint8_t c = 0;
      if (guest_memory_try_read(text + uint32_t(len), &c, 1) != 1 || c == 0) break;
      name[len++] = char(c);
    }
    name[len] = 0;
    named = true;
  }
  // The image file: the name without its extension, ".qvb" appended, mapped to a host path.
  char file[kPowerNameMax + 8] = {};
  const char* host = nullptr;
  if (named) {
    // Only the last dot counts, so "a.b.tga" becomes "a.b.qvb". An empty stem is refused, and 251
    // characters plus the five bytes copied below, NUL included, fit the buffer.
    const char* dot = strrchr(name, '.');
    const size_t stem = dot ? size_t(dot - name) : strlen(name);
    if (stem >= 1 && stem <= kPowerStemMax) {
      memcpy(file, name, stem);
      memcpy(file + stem, ".qvb", 5);
      host = win_path(file);
      // A path that would be cut off in g_atlas is treated as no file.
      if (host && (host[0] == 0 || strlen(host) >= kAtlasBytes)) host = nullptr;
    }
  }
  if (host) {
    snprintf(g_atlas, sizeof g_atlas, "%s", host);
  } else {
    g_atlas[0] = 0;
    // Icon numbers are of no use without their image, so they are withdrawn together with it.
    for (int32_t& icon : g_icons) icon = -1;
  }
  tarsel_log_info("touch", "power slots: atlas \"%s\" -> %s; icons %d %d %d %d\n", name, host ? g_atlas : "(none)",
                  g_icons[0], g_icons[1], g_icons[2], g_icons[3]);
  publish();
}

}  // namespace

// c = child scale, d = parent scale; each `long double` step is one extended-precision
// x87 operation, each float conversion one rounding to single.
void hud_portrait_position(const PortraitAnchor& parent, const PortraitAnchor& child, float out[3]) {
  using L = long double;
  // The roundings differ by axis and must stay that way for the bit-exact check: x rounds after
  // both products, y after each step, z after the first product and again after the sum. With c =
  // 2, d = 0.5, child.x = 10 and parent.x = 100, the result is 110.
  const float c = child.scale, d = parent.scale;
  const L cx = L(c) * L(child.x);
  const L cxd = cx * L(d);
  out[0] = parent.x + float(cxd);
  const float cy = child.y * c;
  const float cyd = cy * d;
  out[1] = cyd + parent.y;
  const float cz = c * child.z;
  const L dz = L(d) * L(cz);
  const L sum = dz + L(parent.z);
  out[2] = float(sum);
}

// Holds a single callback, so a new one replaces capture_portrait. Portrait capture, and with it
// the portrait regions, then stops; null turns the call off.
void hud_portrait_position_mapper(HudPortraitMapper callback, void* context) {
  g_mapper = callback;
  g_mapper_context = context;
}

// Points at the live buffer, which input_map_update rewrites. It is an empty string when there is
// no atlas.
const char* power_slots_atlas() { return g_atlas; }

void power_slots_icons(int32_t out[4]) { memcpy(out, g_icons, sizeof g_icons); }

HudHookCounters hud_hook_counters() { return g_counts; }
vd::presentation::HudRegions hud_hook_regions() { return g_regions; }
float hud_menu_row_top() { return g_menu_row_top; }
vd::presentation::HudSpace hud_hook_space() { return g_space; }

void hud_draw_report() {
  vd_log_info("HUD draw: %lu party draw(s), %lu in the mobile layout; this pass %u portrait(s), %u potion(s), %u "
              "menu button(s) recorded\n",
              (unsigned long)g_counts.root_calls, (unsigned long)g_counts.placed[kHudGroupParty],
              unsigned(__builtin_popcount(g_regions.portrait_mask)), unsigned(__builtin_popcount(g_regions.potion_mask)),
              unsigned(__builtin_popcount(g_regions.menu_button_mask)));
}

void touch_hud_report() {
  const HudHookCounters& c = g_counts;
  vd_log_info("HUD hooks: %lu party draw(s); placed/drawn party %lu/%lu, vitals %lu/%lu, potions %lu/%lu, portraits "
              "%lu/%lu\n",
              (unsigned long)c.root_calls, (unsigned long)c.placed[0], (unsigned long)c.total[0],
              (unsigned long)c.placed[1], (unsigned long)c.total[1], (unsigned long)c.placed[2],
              (unsigned long)c.total[2], (unsigned long)c.placed[3], (unsigned long)c.total[3]);
  vd_log_info("HUD hooks: %lu sprite(s) (%lu moved), %lu text(s) (%lu moved), %lu matrix(es) (%lu moved)\n",
              (unsigned long)c.sprites, (unsigned long)c.sprites_moved, (unsigned long)c.texts,
              (unsigned long)c.texts_moved, (unsigned long)c.matrices, (unsigned long)c.matrices_moved);
  vd_log_info("HUD hooks: %lu portrait position(s), %lu answered natively, %lu verified, %lu mismatch(es); power "
              "atlas %s\n",
              (unsigned long)c.portrait_calls, (unsigned long)c.portrait_native, (unsigned long)c.portrait_verified,
              (unsigned long)c.portrait_mismatches, g_atlas[0] ? g_atlas : "(none)");
}

void hud_hooks_reset_for_tests() {
  g_scope = Scope{};
  g_viewport = LayoutViewport{};
  g_retail_space = g_space = HudSpace{};
  g_layout = HudPlacement{};
  g_regions = HudRegions{};
  g_menu_row_top = -1.0f;
  for (int32_t& i : g_icons) i = -1;
  g_atlas[0] = 0;
  memset(g_source, 0, sizeof g_source);
  g_counts = HudHookCounters{};
  g_trace_mask = 0;
  // Returns to the mapper installed at registration, not to null, so portraits are still captured
  // after a reset.
  g_mapper = capture_portrait;
  g_mapper_context = nullptr;
}

}  // namespace vd::native

namespace {

// Runs during static initialisation, so the mapper and the ten overrides are in place before main.
[[maybe_unused]] const int g_registered = [] {
  using namespace vd::native;
  hud_portrait_position_mapper(capture_portrait, nullptr);
  x86_register_override("Vordo.exe", kHudPartyDraw, party_draw);
  x86_register_override("Vordo.exe", kHudVitalsDraw, vitals_draw);
  x86_register_override("Vordo.exe", kHudInventoryDraw, inventory_draw);
  x86_register_override("Vordo.exe", kHudPortraitDraw, portrait_draw);
  x86_register_override("Vordo.exe", kHudSpriteSubmit, sprite_submit);
  x86_register_override("Vordo.exe", kHudTextSubmit, text_submit);
  x86_register_override("Vordo.exe", kHudSceneMatrix, scene_matrix);
  x86_register_override("Vordo.exe", kHudMenuButtonsDraw, menu_buttons_draw);
  x86_register_override("Vordo.exe", kHudInputMapUpdate, input_map_update);
  x86_register_override("Vordo.exe", kHudPortraitPosition, portrait_position);
  return 10;
}();

}  // namespace
