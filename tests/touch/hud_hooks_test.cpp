// The HUD hooks over the look-alike's HUD routines (mapped at the game's linked base, as the
// HUD globals are the game's fixed addresses): each group routine submits one sprite, one text
// and one matrix from its own argument block, so the submission stubs show what the game's
// code saw while the hooks held a placement, and the blocks show that every argument came
// back afterwards. A 1280 x 720 dummy window, video 1280 x 720, a 512 x 384 HUD space.
#include "touch/hud_hooks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "config/settings.h"
#include "guest/guest_clock.h"
#include "tarsel/cvar.h"
#include "tests/game/game_test_support.h"
#include "tests/touch/touch_test_support.h"
#include "touch/display.h"
#include "touch/gameplay_gate.h"
#include "touch/presentation.h"
#include "win32/user32/window_services.h"

namespace {

using namespace inputfixture;
using namespace vd::native;
using vd::presentation::HudPlacement;
using vd::presentation::HudSpace;
using vd::presentation::HudTransform;
using vd::presentation::Rect;

constexpr float kW = 1280, kH = 720;

float getf(uint32_t a) {
  float f;
  memcpy(&f, g_guest_memory_base + a, 4);
  return f;
}
uint32_t bits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}

struct Block {
  float pos[3], size[2];
  uint32_t flag;
  int32_t text[4];
  float scale;
  uint32_t unused;
  float matrix[16];
};
static_assert(sizeof(Block) == 112, "the block's layout is the look-alike's");
constexpr Block kBlock = {{200, 5, 150}, {32, 16}, 7, {210, 160, 40, 12}, 0.75f, 0,
                          {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 30, 0, 120, 1}};

void put_block(uint32_t group, const Block& b) {
  const uint32_t a = hud_block(group);
  memcpy(g_guest_memory_base + a, b.pos, 12);
  memcpy(g_guest_memory_base + a + 12, b.size, 8);
  gametest::put32(a + 20, b.flag);
  memcpy(g_guest_memory_base + a + 24, b.text, 16);
  gametest::putf(a + 40, b.scale);
  memcpy(g_guest_memory_base + a + 48, b.matrix, 64);
}
bool block_is(uint32_t group, const Block& b) {
  return memcmp(g_guest_memory_base + hud_block(group), &b, sizeof b) == 0;
}

struct Seen {
  float x, y, z, w, h;
  uint32_t flag;
};
Seen sprite_seen() {
  Seen s;
  const uint32_t n = hud_calls(kHudSpriteStub);
  memcpy(&s, g_guest_memory_base + kSpriteSeen + 32 * ((n - 1) & 15), sizeof s);
  return s;
}
std::vector<float> matrix_seen() {
  std::vector<float> m(16);
  const uint32_t n = hud_calls(kHudMatrixStub);
  memcpy(m.data(), g_guest_memory_base + kMatrixSeen + 64 * ((n - 1) & 3), 64);
  return m;
}

struct HudHooks : gametest::GameTest {
  SDL_Window* window = nullptr;

  inputfixture::Placement placement() const override { return inputfixture::Placement::kAtLinkedBase; }

  void SetUp() override {
    touchtest::sdl_once();
    GameTest::SetUp();
    touchtest::fresh_touch(2);
    vd::config::Settings& s = vd::config::settings_store();
    s.width = 1280;
    s.height = 720;
    vd_hud_settings_defaults(&s.hud);
    s.hud.layout = VD_HUD_LAYOUT_MOBILE;
    window = SDL_CreateWindow("hud", 0, 0, int(kW), int(kH), 0);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    vd::input::touch_runtime_window(window);
    hud_hooks_reset_for_tests();
    vd_gameplay_control_reset();
    tarsel::cvar::set_arg("hud.verify", "0");
    tarsel::cvar::set_arg("hud.trace", "0");
    LookAlike::set_float(0xA0A148, 4.0f / 3.0f);
    LookAlike::set_float(0xA0A180, 1);
    LookAlike::set_float(0xA0A184, 1);
    LookAlike::set_float(0xA0A190, 0.8f);
    for (uint32_t g = 0; g < 4; ++g) put_block(g, kBlock);
    clear_hud_log();
  }
  void TearDown() override {
    vd::input::touch_runtime_window(nullptr);
    if (window) SDL_DestroyWindow(window);
    vd::input::touch_runtime_reset_for_tests();
  }

  static HudPlacement layout() {
    HudPlacement p{};
    vd::presentation::LayoutViewport v{kW, kH, 0, 0, 0, 0};
    EXPECT_EQ(vd::presentation::hud_layout_build(v, &vd::config::settings_store().hud, -1.0f, &p), 1);
    return p;
  }
  // The HUD space over the window, as the hooks derived it.
  static HudSpace space() { return hud_hook_space(); }
  static HudTransform fit(const HudSpace& source, const Rect& target) {
    return vd::presentation::hud_fit(space(), kW, kH, source, target);
  }
  void thiscall(uint32_t routine, uint32_t object, std::initializer_list<uint32_t> args = {}) {
    cpu.ecx = object;
    replacementcall(routine, args);
  }
  // A call with stack words; `pops` of them are the callee's to remove.
  void replacementcall(uint32_t routine, std::initializer_list<uint32_t> args, uint32_t pops = 0) {
    cpu.esp -= 4 * uint32_t(args.size());
    uint32_t at = cpu.esp;
    for (uint32_t a : args) gametest::put32(at, a), at += 4;
    x86_guest_call_args(&cpu, routine, 4 * pops);
    cpu.esp += 4 * (uint32_t(args.size()) - pops);
  }
  // A portrait object (anchor, scale, visible byte, hero slot) under a parent anchor.
  uint32_t portrait(uint8_t slot, uint8_t visible, const PortraitAnchor& child, const PortraitAnchor& parent) {
    const uint32_t p = alloc(0x60), o = alloc(0x60);
    memcpy(g_guest_memory_base + p + 8, &parent, 16);
    memcpy(g_guest_memory_base + o + 8, &child, 16);
    gametest::put32(o + 0x2C, p);
    gametest::put8(o + 0x18, visible);
    gametest::put8(o + 0x4C, slot);
    return o;
  }
};

void expect_sprite(const Seen& s, const HudTransform& t, const Block& b) {
  EXPECT_FLOAT_EQ(s.x, b.pos[0] * t.scale + t.offset_x);
  EXPECT_FLOAT_EQ(s.y, b.pos[1]);
  EXPECT_FLOAT_EQ(s.z, b.pos[2] * t.scale + t.offset_y);
  EXPECT_FLOAT_EQ(s.w, b.size[0] * t.scale);
  EXPECT_FLOAT_EQ(s.h, b.size[1] * t.scale);
}

// Each group routine's submissions are moved by that group's placement while its body runs,
// and every argument is the game's own again afterwards.
TEST_F(HudHooks, GroupSubmissionsAreTransformedWhileTheBodyRunsAndRestoredAfter) {
  const HudPlacement p = layout();
  const uint32_t party = alloc(0x20), anchor = alloc(16);
  gametest::putf(party + 8, 256), gametest::putf(party + 0x10, 40);
  const float vitals[3] = {300, 0, 50};
  memcpy(g_guest_memory_base + anchor, vitals, 12);
  struct Case {
    const char* name;
    uint32_t group;
    HudSpace source;
    Rect target;
  } cases[] = {
      {"party", 0, {256 - 24, 40 + 24, 48, 48}, p.party},
      {"vitals", 1, {300 - 131, 50 + 11.8f, 131, 24}, p.vitals},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_hud_log();
    if (c.group == 0)
      thiscall(at(kHudPartyRoutine), party);
    else
      replacementcall(at(kHudVitalsRoutine), {0, anchor});
    const HudTransform t = fit(c.source, c.target);
    expect_sprite(sprite_seen(), t, kBlock);
    EXPECT_EQ(sprite_seen().flag, kBlock.flag) << "only potion sprites lose the flag";
    const std::vector<Call> text = hud_log(kHudTextStub);
    ASSERT_EQ(text.size(), 1u);
    EXPECT_EQ(int32_t(text[0].arg[1]), int32_t(std::lround(210 * t.scale + t.offset_x)));
    EXPECT_EQ(int32_t(text[0].arg[2]), int32_t(std::lround(160 * t.scale + t.offset_y)));
    EXPECT_EQ(int32_t(text[0].arg[3]), int32_t(std::lround(40 * t.scale)));
    float scale;
    memcpy(&scale, &text[0].arg[5], 4);
    EXPECT_FLOAT_EQ(scale, 0.75f * t.scale);
    const std::vector<float> m = matrix_seen();
    EXPECT_FLOAT_EQ(m[12], 30 * t.scale + t.offset_x);
    EXPECT_FLOAT_EQ(m[14], 120 * t.scale + t.offset_y);
    EXPECT_TRUE(block_is(c.group, kBlock)) << "an argument kept its rewritten value";
    // The party's place is a point outside the window: its own drawings collapse there.
    if (c.group == 0) {
      EXPECT_LT(sprite_seen().w, 1e-3f);
    }
  }
  const HudHookCounters n = hud_hook_counters();
  EXPECT_EQ(n.placed[0], 1u);
  EXPECT_EQ(n.placed[1], 1u);
  EXPECT_EQ(n.sprites_moved, 0u + n.sprites) << "every submission came inside a placed group";
  EXPECT_EQ(vd_gameplay_control_state(guest_clock_now_s()), VD_GAMEPLAY_ACTIVE) << "the party draw stamps the gate";
}

// A group routine inside another: the inner one's submissions take its placement, and the
// outer one's own submissions after it take the outer placement again.
TEST_F(HudHooks, NestedGroupsRestoreTheOuterScope) {
  const HudPlacement p = layout();
  const uint32_t party = alloc(0x20), anchor = alloc(16);
  gametest::putf(party + 8, 256), gametest::putf(party + 0x10, 40);
  gametest::putf(anchor, 100), gametest::putf(anchor + 8, 50);
  LookAlike::set(kPartyNestsVitals, 1);
  LookAlike::set(kPartyNestsVitals + 4, anchor);
  thiscall(at(kHudPartyRoutine), party);
  ASSERT_EQ(hud_calls(kHudSpriteStub), 2u);
  Seen inner, outer;
  memcpy(&inner, g_guest_memory_base + kSpriteSeen, sizeof inner);
  memcpy(&outer, g_guest_memory_base + kSpriteSeen + 32, sizeof outer);
  expect_sprite(inner, fit({100, 50 + 11.8f, 131, 24}, p.vitals), kBlock);
  expect_sprite(outer, fit({256 - 24, 40 + 24, 48, 48}, p.party), kBlock);
  EXPECT_TRUE(block_is(1, kBlock));
  EXPECT_TRUE(block_is(0, kBlock));
}

TEST_F(HudHooks, RetailLayoutLeavesEverySubmissionAlone) {
  vd::config::settings_store().hud.layout = VD_HUD_LAYOUT_RETAIL;
  const uint32_t party = alloc(0x20);
  thiscall(at(kHudPartyRoutine), party);
  const Seen s = sprite_seen();
  EXPECT_EQ(s.x, kBlock.pos[0]);
  EXPECT_EQ(s.z, kBlock.pos[2]);
  EXPECT_EQ(s.w, kBlock.size[0]);
  EXPECT_EQ(hud_log(kHudTextStub)[0].arg[1], uint32_t(kBlock.text[0]));
  EXPECT_EQ(hud_hook_counters().sprites_moved, 0u);
}

// Potion sprites go to the first potion above z = 182.5 and to the second at it; potion
// counts to the first from y = 173 on.
TEST_F(HudHooks, PotionSplitAtZ182_5AndCountsAtY173) {
  const HudPlacement p = layout();
  struct Case {
    float z;
    int32_t y;
    int sprite_potion, text_potion;
  } cases[] = {{182.5f, 173, 1, 0}, {182.51f, 172, 0, 1}, {NAN, 200, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "z " << c.z << " y " << c.y);
    Block b = kBlock;
    b.pos[2] = c.z;
    b.text[1] = c.y;
    put_block(2, b);
    clear_hud_log();
    replacementcall(at(kHudInventoryRoutine), {});
    const Seen s = sprite_seen();
    EXPECT_EQ(s.flag, 0u) << "a potion sprite's flag argument is zeroed";
    if (!std::isnan(c.z)) {
      const HudTransform t =
          fit({b.pos[0], b.pos[2], b.size[0], b.size[1]}, vd::presentation::hud_potion_icon(p.potions[c.sprite_potion]));
      expect_sprite(s, t, b);
    }
    const HudTransform tt = fit({float(b.text[0]), float(c.y), 16, 16},
                                vd::presentation::hud_potion_count(p.potions[c.text_potion]));
    const Call text = hud_log(kHudTextStub).at(0);
    EXPECT_EQ(int32_t(text.arg[1]), int32_t(std::lround(float(b.text[0]) * tt.scale + tt.offset_x)));
    EXPECT_EQ(int32_t(text.arg[2]), int32_t(std::lround(float(c.y) * tt.scale + tt.offset_y)));
    EXPECT_EQ(memcmp(g_guest_memory_base + hud_block(2), &b, sizeof b), 0);
  }
  EXPECT_EQ(hud_hook_regions().potion_mask, 3u);
  EXPECT_EQ(hud_hook_regions().potions[1], p.potions[1]);
  // The potion anchors are moved into their icons and stay there.
  const float anchor[3] = {300, 1, 190};
  memcpy(g_guest_memory_base + 0xA0A118, anchor, 12);
  replacementcall(at(kHudInventoryRoutine), {});
  const HudTransform t = fit({290, 200, 20, 20}, vd::presentation::hud_potion_icon(p.potions[1]));
  EXPECT_FLOAT_EQ(getf(0xA0A118), 300 * t.scale + t.offset_x);
  EXPECT_FLOAT_EQ(getf(0xA0A118 + 4), 1);
  EXPECT_FLOAT_EQ(getf(0xA0A118 + 8), 190 * t.scale + t.offset_y);
}

TEST_F(HudHooks, PortraitIsPlacedInItsHeroSlotAndRecorded) {
  const HudPlacement p = layout();
  const PortraitAnchor parent{100, 0, 300, 1}, child{20, 0, -40, 1};
  const uint32_t o = portrait(1, 1, child, parent);
  thiscall(at(kHudPortraitRoutine), o);
  // Native position (120, 0, 260), then the placement of group 3 around it.
  const HudTransform t = fit({120 - 40, 260 + 40, 80, 80}, p.portraits[1]);
  const uint32_t entry = kHudPortraitTable + 12;
  EXPECT_FLOAT_EQ(getf(entry), 120 * t.scale + t.offset_x);
  EXPECT_FLOAT_EQ(getf(entry + 8), 260 * t.scale + t.offset_y);
  expect_sprite(sprite_seen(), t, kBlock);
  vd::presentation::HudRegions r = hud_hook_regions();
  EXPECT_EQ(r.portrait_mask, 2u);
  EXPECT_EQ(r.portraits[1], p.portraits[1]);
  // Hidden: the bit goes; a hero slot past 3 records nothing.
  thiscall(at(kHudPortraitRoutine), portrait(1, 0, child, parent));
  EXPECT_EQ(hud_hook_regions().portrait_mask, 0u);
  thiscall(at(kHudPortraitRoutine), portrait(5, 1, child, parent));
  EXPECT_EQ(hud_hook_regions().portrait_mask, 0u);
}

TEST_F(HudHooks, RetailPortraitAndMenuButtonRegions) {
  vd::config::settings_store().hud.layout = VD_HUD_LAYOUT_RETAIL;
  thiscall(at(kHudPortraitRoutine), portrait(2, 1, {20, 0, -40, 1}, {100, 0, 300, 1}));
  EXPECT_EQ(getf(kHudPortraitTable + 24), 120.0f) << "the retail position stays";
  EXPECT_EQ(hud_hook_regions().portraits[2], vd::presentation::hud_output_rect(space(), kW, kH, 120, 260, 20));
  EXPECT_EQ(hud_hook_regions().portrait_mask, 4u);

  // A second button at x = 0: nothing recorded; then both buttons, the row top the smaller.
  LookAlike::set_float(0xA83FFC, 24);
  LookAlike::set_float(0xA0A10C, 400), LookAlike::set_float(0xA0A114, 60);
  LookAlike::set_float(0xA0A124, 0), LookAlike::set_float(0xA0A12C, 70);
  replacementcall(at(kHudMenuButtonsRoutine), {});
  EXPECT_EQ(hud_hook_regions().menu_button_mask, 0u);
  EXPECT_EQ(hud_menu_row_top(), -1.0f);
  LookAlike::set_float(0xA0A124, 430);
  replacementcall(at(kHudMenuButtonsRoutine), {});
  const vd::presentation::HudRegions r = hud_hook_regions();
  EXPECT_EQ(r.menu_button_mask, 3u);
  EXPECT_EQ(r.menu_buttons[0], vd::presentation::hud_output_rect(space(), kW, kH, 412, 48, 12));
  EXPECT_EQ(r.menu_buttons[1], vd::presentation::hud_output_rect(space(), kW, kH, 442, 58, 12));
  EXPECT_EQ(hud_menu_row_top(), r.menu_buttons[1].top);
  EXPECT_EQ(hud_calls(kHudMenuButtonsStub), 2u);
}

// The native portrait position equals the game's body bit for bit (hud.verify compares every
// call and would end the run), also where extended precision and single rounding differ.
TEST_F(HudHooks, PortraitPositionIsTheGamesBitsUnderVerify) {
  tarsel::cvar::set_arg("hud.verify", "1");
  const PortraitAnchor anchors[][2] = {
      {{100, 0, 300, 1}, {20, 0, -40, 1}},
      {{123.456f, -7.25f, 333.3f, 0.9f}, {17.3f, 3.1f, -41.7f, 1.1f}},
      {{1e-3f, 1e7f, -1e7f, 3.3333333f}, {16777215, 0.1f, 16777213, 0.7f}},
      {{-0.0f, 2.5e-38f, 1e30f, 1e-20f}, {3e38f, -1e-30f, 7e-39f, 1e10f}},
  };
  const uint32_t result = alloc(16);
  for (const auto& a : anchors) {
    const uint32_t o = portrait(0, 1, a[1], a[0]);
    cpu.ecx = o;
    replacementcall(at(kHudPortraitPositionRoutine), {result}, 1);
    float native[3];
    hud_portrait_position(a[0], a[1], native);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bits(getf(result + 4 * i)), bits(native[i])) << i;
    EXPECT_EQ(cpu.eax, result);
  }
  const HudHookCounters n = hud_hook_counters();
  EXPECT_EQ(n.portrait_verified, 4u);
  EXPECT_EQ(n.portrait_mismatches, 0u);
  EXPECT_EQ(hud_calls(kHudPortraitPositionStub), 4u) << "verify runs the game's body beside the native answer";
  // Mode 2 or more: the game's body answers alone.
  tarsel::cvar::set_arg("hud.verify", "0");
  hud_answer(kHudPortraitModeStub, 2);
  cpu.ecx = portrait(0, 1, anchors[1][1], anchors[1][0]);
  replacementcall(at(kHudPortraitPositionRoutine), {result}, 1);
  EXPECT_EQ(hud_hook_counters().portrait_native, 4u);
  EXPECT_EQ(hud_calls(kHudPortraitPositionStub), 5u);
}

TEST_F(HudHooks, PortraitVerifyMismatchEndsTheRun) {
  tarsel::cvar::set_arg("hud.verify", "1");
  g_guest_memory_base[g_portrait_z_add] = 0x62;  // the body subtracts the parent's z
  const uint32_t o = portrait(0, 1, {20, 0, -40, 1}, {100, 0, 300, 1}), result = alloc(16);
  EXPECT_DEATH(
      {
        tarsel::set_sink({});  // the message reaches stderr
        cpu.ecx = o;
        replacementcall(at(kHudPortraitPositionRoutine), {result}, 1);
      },
      "portrait position mismatch at [0-9a-f]{8}: native \\(120,0,260\\), guest \\(120,0,-340\\)");
}

// The power probe: the first pass walks the game's four slots and names the atlas; with the
// same hero and power record the cached icons are published again without the game's loop;
// a 252-character name gives no atlas.
TEST_F(HudHooks, PowerSlotsAreProbedOnceAndCached) {
  const uint32_t input_map = alloc(0x40), hero = alloc(0x800), record = alloc(0x200);
  gametest::put32(hero + 0x7F0, record);
  for (uint32_t k = 0; k < 0x54; ++k) gametest::put8(record + 0xC4 + k, uint8_t(k));
  hud_answer(kPowerLeadHeroStub, hero);
  uint32_t objects[4];
  const uint32_t descriptor = alloc(0x80);
  gametest::put32(descriptor + 0x68, 0x05000002);
  for (uint32_t i = 0; i < 4; ++i) {
    objects[i] = i == 2 ? 0 : alloc(0x200);
    if (objects[i]) {
      gametest::put32(objects[i], at(kPowerObjectVtable));
      gametest::put8(objects[i] + 0x13C, uint8_t(10 + i));
      gametest::put32(objects[i] + 0x140, descriptor);
    }
    LookAlike::set(kPowerObjects + 4 * ((0x10 + i) & 3), objects[i]);
  }
  LookAlike::set(0xA2C444 + 4 * 2, 0x40);
  LookAlike::set_text(0xA30448 + 0x40, "art\\powers_fire.tga");

  LookAlike::answer(kHeroActor, 0x1234);
  thiscall(at(kHudInputMapRoutine), input_map);
  int32_t icons[4];
  power_slots_icons(icons);
  EXPECT_EQ(icons[0], 10);
  EXPECT_EQ(icons[1], 11);
  EXPECT_EQ(icons[2], -1);
  EXPECT_EQ(icons[3], 13);
  const std::string atlas = power_slots_atlas();
  EXPECT_NE(atlas.find("powers_fire.qvb"), std::string::npos) << atlas;
  EXPECT_EQ(hud_calls(kPowerSlotIdStub), 4u);
  EXPECT_EQ(hud_calls(kPowerDescriptorStub), 1u) << "the name is looked up until found";
  EXPECT_TRUE(log.has("power slots: atlas \"art\\powers_fire.tga\" -> ")) << log.text();

  clear_hud_log();
  thiscall(at(kHudInputMapRoutine), input_map);
  EXPECT_EQ(hud_calls(kPowerSlotIdStub), 0u) << "an unchanged hero and record use the cache";
  power_slots_icons(icons);
  EXPECT_EQ(icons[3], 13);

  // A changed record: probed again; a stem of 252 characters names no image.
  gametest::put8(record + 0xC4, 0xEE);
  LookAlike::set_text(0xA30448 + 0x40, std::string(252, 'n') + ".tga");
  thiscall(at(kHudInputMapRoutine), input_map);
  power_slots_icons(icons);
  EXPECT_EQ(icons[0], -1);
  EXPECT_EQ(icons[1], -1);
  EXPECT_STREQ(power_slots_atlas(), "");

  // Busy input map or touch controls off: nothing probed.
  clear_hud_log();
  gametest::put32(input_map + 0x1C, 1);
  thiscall(at(kHudInputMapRoutine), input_map);
  gametest::put32(input_map + 0x1C, 0);
  vd::config::settings_store().touch_controls = 0;
  thiscall(at(kHudInputMapRoutine), input_map);
  EXPECT_EQ(hud_calls(kPowerLeadHeroStub), 0u);
  EXPECT_EQ(hud_calls(kHudInputMapStub), 2u) << "the game's update runs either way";
}

TEST_F(HudHooks, TraceLogsTheFirstPlacementOfEachGroup) {
  tarsel::cvar::set_arg("hud.trace", "1");
  const uint32_t party = alloc(0x20);
  thiscall(at(kHudPartyRoutine), party);
  thiscall(at(kHudPartyRoutine), party);
  EXPECT_EQ(log.count("group 0 source=(-24,24 48x48) affine="), 1) << log.text();
}

}  // namespace

namespace {

TEST_F(HudHooks, EveryThreeHundredthPartyDrawReports) {
  const uint32_t party = alloc(0x20);
  for (int i = 0; i < 599; ++i) thiscall(at(kHudPartyRoutine), party);
  EXPECT_EQ(log.count("HUD draw: 300 party draw(s), 300 in the mobile layout;"), 1) << log.text();
  EXPECT_EQ(log.count("HUD draw: "), 1);
}

}  // namespace
