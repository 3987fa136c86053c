// State blocks: 32 slots of whole-state copies, tokens (slot + 1) | generation << 8, capture,
// apply (with its light and material statistics and the VD_SB_DUMP lines), delete, the
// device methods, the report and the binding self-test.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "config/overrides.h"
#include "cpu/guest_memory.h"
#include "d3d8/d3d8_log.h"
#include "d3d8/device.h"
#include "d3d8/draw.h"
#include "d3d8/state.h"
#include "guest/guest_heap.h"

namespace {

// Keeps whole copies of the device state in a fixed table and puts them back on request. The
// device methods at the guest end unpack their arguments and call the d3d8_sb_ functions, which
// find the slot through check_token before they touch it. A token joins the slot number with a
// generation, so a token kept after its block was deleted is told apart from the slot's next
// owner. Apply compares the two states for its statistics before it overwrites the current one.
// The self-test at the end checks the reference counts of the three binding setters through the
// vtable.
struct D3D8StateBlock {
  uint32_t live;
  uint32_t generation;
  uint32_t type;
  D3D8State state;
  uint32_t applies;
  uint32_t captures;
};

D3D8StateBlock g_sb[SB_MAX];
// One counter serves all slots and moves on with each created block. The first block, in slot 0
// with generation 1, gets token 0x101; slot 2 with generation 5 would give 3 | 0x500 = 0x503.
uint32_t g_gen = 1;
unsigned long g_created, g_captured, g_applied, g_deleted, g_refused;
unsigned long g_apply_light_changed, g_apply_light_darkened, g_apply_material_changed;
// -1 means the setting has not been read yet; 0 means no dump lines.
long g_dump_limit = -1;  // VD_SB_DUMP, read once
long g_dumped = 0;

// The tests depend on their order: the index must be in range before g_sb is read, and the
// generation says something only about a live slot. Token 0 fails the first test, so it can stand
// for "no block". Each refusal is counted once here, so the callers just pass the failure on. The
// pointer returned is into g_sb itself.
D3D8StateBlock* check_token(const char* method, uint32_t token) {
  const uint32_t b = token & 0xFF;
  if (b < 1 || b > uint32_t(SB_MAX)) {
    D3D8_WARN("d3d8: %s was given 0x%08x, which is not a state-block token (index %u is outside 1..%d).\n", method,
              token, b, SB_MAX);
  } else if (!g_sb[b - 1].live) {
    D3D8_WARN("d3d8: %s was given 0x%08x, whose slot %u holds no live block -- it was deleted, or never created.\n",
              method, token, b - 1);
  } else if ((token >> 8) != g_sb[b - 1].generation) {
    D3D8_WARN("d3d8: %s was given 0x%08x, a STALE token: slot %u now holds generation %u, not %u. The block it "
              "names was deleted and the slot reused.\n",
              method, token, b - 1, g_sb[b - 1].generation, token >> 8);
  } else {
    return &g_sb[b - 1];
  }
  ++g_refused;
  return nullptr;
}

// A NaN counts as nonzero and -0.0 as zero.
bool nonzero(float v) { return v != 0.0f || std::isnan(v); }

// Counts the lights that are both enabled and have some red, green or blue in their diffuse
// colour. Alpha, ambient and specular play no part, so an enabled light with only an ambient
// colour is not counted.
int lit_lights(const D3D8State* s) {
  int n = 0;
  for (uint32_t i = 0; i < kD3d8Lights; ++i) {
    const D3DCOLORVALUE& d = s->lights[i].diffuse;
    if (s->light_enable[i] && (nonzero(d.r) || nonzero(d.g) || nonzero(d.b))) ++n;
  }
  return n;
}

long dump_limit() {
  if (g_dump_limit < 0) {
    // Set before the lookup, so a missing, non-numeric or negative setting leaves 0 and the lookup
    // is not repeated.
    g_dump_limit = 0;
    if (const char* v = vd::config::config_override_get(vd::config::ConfigOverride::VD_SB_DUMP)) {
      const long n = strtol(v, nullptr, 10);
      if (n > 0) g_dump_limit = n;
    }
  }
  return g_dump_limit;
}

// Has to run before the block is copied over the current state, or both sides would be equal. The
// comparison covers the whole light table, but the colours printed are those of light 7, so a line
// can announce a change and show the same numbers twice.
void dump_apply(const D3D8State* now, const D3D8State* block) {
  const long n = dump_limit();
  // With the default limit of 0 this returns at the first call, before any comparison is made.
  if (g_dumped >= n) return;
  const long k = ++g_dumped;
  const D3DCOLORVALUE& a = now->lights[7].diffuse;
  const D3DCOLORVALUE& b = block->lights[7].diffuse;
  const bool lights_differ = memcmp(now->lights, block->lights, sizeof now->lights) != 0 ||
                             memcmp(now->light_enable, block->light_enable, sizeof now->light_enable) != 0;
  if (lights_differ)
    D3D8_INFO("d3d8 sb apply %ld/%ld: THE LIGHT TABLE CHANGES. light[7] diffuse %.3f %.3f %.3f -> %.3f %.3f %.3f, "
              "light_on[7] %u -> %u\n",
              k, n, a.r, a.g, a.b, b.r, b.g, b.b, now->light_enable[7], block->light_enable[7]);
  else
    D3D8_INFO("d3d8 sb apply %ld/%ld: light table unchanged (light[7] diffuse %.3f %.3f %.3f)\n", k, n, a.r, a.g, a.b);
  const D3DCOLORVALUE& m = now->material.diffuse;
  const D3DCOLORVALUE& mb = block->material.diffuse;
  if (memcmp(&now->material, &block->material, sizeof now->material) != 0)
    D3D8_INFO("d3d8 sb apply %ld/%ld: material %.3f %.3f %.3f  ->  %.3f %.3f %.3f   (block captured when "
              "material_set=%d)\n",
              k, n, m.r, m.g, m.b, mb.r, mb.g, mb.b, int(block->material_set));
  else
    D3D8_INFO("d3d8 sb apply %ld/%ld: material UNCHANGED (%.3f %.3f %.3f)\n", k, n, m.r, m.g, m.b);
}

}  // namespace

// Takes the first free slot and returns 1, or returns 0 and leaves *token unwritten when the type
// is not supported or the table is full. Callers therefore set the token to 0 beforehand.
int d3d8_sb_create(uint32_t type, const D3D8State* state, uint32_t* token) {
  if (type != kD3dSbtAll) {
    D3D8_WARN("d3d8: CreateStateBlock(type=%u) -- only D3DSBT_ALL (1) is implemented.\n  %s captures a documented "
              "SUBSET of the state, and capturing everything instead would\n  replay state the engine meant to keep. "
              "See src/d3d8/d3d8_stateblock.\n",
              type, type == 3 ? "D3DSBT_VERTEXSTATE" : type == 2 ? "D3DSBT_PIXELSTATE" : "that type");
    ++g_refused;
    return 0;
  }
  for (int i = 0; i < SB_MAX; ++i) {
    D3D8StateBlock& b = g_sb[i];
    if (b.live) continue;
    b.live = 1;
    b.generation = g_gen++;
    b.type = kD3dSbtAll;
    // The copy includes the guest addresses of bound textures and buffers as plain words; no
    // reference is added for them here.
    b.state = *state;
    // The slot may have served an earlier block, so its counts start again.
    b.applies = b.captures = 0;
    *token = uint32_t(i + 1) | b.generation << 8;
    ++g_created;
    return 1;
  }
  D3D8_WARN("d3d8: CreateStateBlock -- all %d state-block slots are live. Raise SB_MAX in src/d3d8/d3d8_stateblock; "
            "this is a fixed table, not a leak report.\n",
            SB_MAX);
  ++g_refused;
  return 0;
}

// Replaces the whole saved state. The generation stays as it is, so the guest's token remains
// valid afterwards.
int d3d8_sb_capture(uint32_t token, const D3D8State* state) {
  D3D8StateBlock* b = check_token("CaptureStateBlock", token);
  if (!b) return 0;
  b->state = *state;
  ++b->captures;
  ++g_captured;
  return 1;
}

// Everything that compares old with new stands above the assignment, because afterwards the two
// states are the same. A refused token returns before the state is touched.
int d3d8_sb_apply(uint32_t token, D3D8State* state) {
  D3D8StateBlock* b = check_token("ApplyStateBlock", token);
  if (!b) return 0;
  if (memcmp(state->lights, b->state.lights, sizeof state->lights) != 0 ||
      memcmp(state->light_enable, b->state.light_enable, sizeof state->light_enable) != 0)
    ++g_apply_light_changed;
  // Compares the number of lit lights, not which ones: going from lights 0 and 1 to light 2 alone
  // counts as darkened, swapping light 0 for light 1 does not.
  if (lit_lights(&b->state) < lit_lights(state)) ++g_apply_light_darkened;
  if (memcmp(&state->material, &b->state.material, sizeof state->material) != 0) ++g_apply_material_changed;
  dump_apply(state, &b->state);
  *state = b->state;
  // The copy bypasses the individual setters, so the change notice has to cover the whole state.
  d3d8_state_changed(kD3d8ChangedAll);
  ++b->applies;
  ++g_applied;
  return 1;
}

// Clears just the live mark. Until the slot is reused the old token is refused as naming no live
// block; after that its generation no longer matches and it is refused as stale.
int d3d8_sb_delete(uint32_t token) {
  D3D8StateBlock* b = check_token("DeleteStateBlock", token);
  if (!b) return 0;
  b->live = 0;
  ++g_deleted;
  return 1;
}

void d3d8_sb_report() {
  // Both counts must be zero, so a run in which every creation was refused still gets its report.
  if (g_created == 0 && g_refused == 0) {
    D3D8_INFO("  d3d8: no state block was ever created.\n");
    return;
  }
  unsigned live = 0;
  for (const D3D8StateBlock& b : g_sb) live += b.live ? 1 : 0;
  D3D8_INFO("  d3d8: %lu state block(s) created, %lu applied, %lu re-captured, %lu deleted, %u still live\n",
            g_created, g_applied, g_captured, g_deleted, live);
  if (g_created && !g_applied)
    D3D8_INFO("        NONE of them was ever applied -- the engine captured state it never restored, so whatever those "
              "blocks were protecting is being drawn with whatever came after.\n");
  if (g_refused)
    D3D8_INFO("        %lu call(s) were REFUSED (unsupported type, exhausted table, or a token naming no live block); "
              "each said which.\n",
              g_refused);
  D3D8_INFO("        of those %lu applies, %lu changed the light table (%lu of them left FEWER lights both enabled and "
            "non-black than were there before) and %lu changed the material.\n",
            g_applied, g_apply_light_changed, g_apply_light_darkened, g_apply_material_changed);
}

// The out-pointer is checked first, so a null one cannot use up a slot whose token nobody would
// receive. On refusal the guest gets token 0, which a created block never has because its low byte
// is at least 1.
void d3d8_dev_CreateStateBlock(D3D8Object*, X86pCpu* cpu) {
  const uint32_t type = d3d8_arg(cpu, 0), out = d3d8_arg(cpu, 1);
  if (!d3d8_guest_ptr(out, 4, kD3d8Write, "state-block token")) return d3d8_ret(cpu, kD3dErrInvalidCall);
  uint32_t token = 0;
  const int ok = d3d8_sb_create(type, d3d8_device_state(), &token);
  d3d8_put32(out, ok ? token : 0);
  d3d8_ret(cpu, ok ? kD3dOk : kD3dErrInvalidCall);
}

void d3d8_dev_CaptureStateBlock(D3D8Object*, X86pCpu* cpu) {
  d3d8_ret(cpu, d3d8_sb_capture(d3d8_arg(cpu, 0), d3d8_device_state()) ? kD3dOk : kD3dErrInvalidCall);
}

// The bindings are recorded first because the apply overwrites them. d3d8_bound_objects_follow
// then has both the old bindings and the new state to work from. After a refusal the state is
// unchanged, so that step is skipped.
void d3d8_dev_ApplyStateBlock(D3D8Object*, X86pCpu* cpu) {
  D3D8State* s = d3d8_device_state();
  D3D8BoundObjects before;
  d3d8_bound_objects_snapshot(&before, s);
  if (!d3d8_sb_apply(d3d8_arg(cpu, 0), s)) return d3d8_ret(cpu, kD3dErrInvalidCall);
  d3d8_bound_objects_follow(s, &before);
  d3d8_ret(cpu, kD3dOk);
}

void d3d8_dev_DeleteStateBlock(D3D8Object*, X86pCpu* cpu) {
  d3d8_ret(cpu, d3d8_sb_delete(d3d8_arg(cpu, 0)) ? kD3dOk : kD3dErrInvalidCall);
}

namespace {

// These readers look at stage 1 and stream 1, the same numbers bind_through passes to the setters.
uint32_t read_stage1_texture(const D3D8State* s) { return s->textures[1]; }
uint32_t read_stream1(const D3D8State* s) { return s->streams[1].vertex_buffer; }
uint32_t read_index_buffer(const D3D8State* s) { return s->index_buffer; }

// Pairs a setter's vtable slot with the kind of object it binds and the state field where the
// binding must show up.
struct BindingSetter {
  const char* name;
  int slot;
  int iface;
  uint32_t (*read)(const D3D8State*);
};
// The slot numbers must agree with the entries d3d8_device_install fills for the same setters.
constexpr BindingSetter kSetters[] = {
    {"SetTexture", 61, kIfaceTexture, read_stage1_texture},
    {"SetStreamSource", 83, kIfaceVertexBuffer, read_stream1},
    {"SetIndices", 85, kIfaceIndexBuffer, read_index_buffer},
};

// Places the object where each setter expects it: after the stage or stream number, or first for
// SetIndices. The 16 is the stream's stride and the last 0 the base vertex index. A value of 0
// unbinds.
uint32_t bind_through(const BindingSetter& s, uint32_t device, uint32_t value) {
  if (s.slot == 61) {
    const uint32_t args[2] = {1, value};
    return vd::d3d8::d3d8_selftest_call(device, s.slot, args, 2);
  }
  if (s.slot == 83) {
    const uint32_t args[3] = {1, value, 16};
    return vd::d3d8::d3d8_selftest_call(device, s.slot, args, 3);
  }
  const uint32_t args[2] = {value, 0};
  return vd::d3d8::d3d8_selftest_call(device, s.slot, args, 2);
}

}  // namespace

// Works without CreateDevice: the device object has no record of its own, and d3d8_device_state
// points at static storage. Returns the number of failed checks.
int d3d8_binding_selftest() {
  D3D8_INFO("\n");
  D3D8_INFO("=== d3d8 binding selftest: device references through the vtable ===\n");
  d3d8_device_install();
  D3D8Object* dev = d3d8_object_new(kIfaceDevice, nullptr);
  if (!dev) {
    D3D8_ERROR("d3d8 binding selftest: FAILED -- no device object.\n");
    return 1;
  }
  const uint32_t device = d3d8_object_guest(dev);
  const D3D8State* st = d3d8_device_state();
  int failures = 0;
  for (const BindingSetter& s : kSetters) {
    // Counts through the steps below: a starts at 1, goes to 2 when bound, stays 2 when bound
    // again, drops to 1 when released and to 0 when b takes its place. Meanwhile b goes from 1 to
    // 2, then back to 1 at the unbind.
    D3D8Object* a = d3d8_object_new(s.iface, nullptr);
    D3D8Object* b = d3d8_object_new(s.iface, nullptr);
    const uint32_t ga = d3d8_object_guest(a), gb = d3d8_object_guest(b);
    // Mapped guest memory filled with zeros: it can be read, but lacks the object magic, so it
    // tests the refusal of a pointer that is no object.
    const uint32_t plain = guest_malloc(16);
    if (plain) memset(g_guest_memory_base + plain, 0, 16);
    // A failed check is counted and the sequence goes on, so one run can show several faults of a
    // setter.
    auto check = [&](bool ok, const char* what) {
      if (ok) return;
      D3D8_ERROR("d3d8 binding selftest: FAILED -- %s: %s.\n", s.name, what);
      ++failures;
    };
    // Starts from an empty binding, so that nothing bound earlier disturbs the counts.
    bind_through(s, device, 0);
    uint32_t hr = bind_through(s, device, ga);
    check(hr == 0 && s.read(st) == ga && d3d8_object_refs(a) == 2, "binding a takes a reference");
    hr = bind_through(s, device, ga);
    check(hr == 0 && d3d8_object_refs(a) == 2, "rebinding a keeps exactly that reference");
    // Gives up the creation reference. From here the binding alone keeps a alive, and a setter
    // that released the old object before taking the new one would drop it to zero on the next
    // rebind.
    d3d8_object_release(a);
    hr = bind_through(s, device, ga);
    check(hr == 0 && s.read(st) == ga && d3d8_object_refs(a) == 1, "rebinding a the guest has released succeeds");
    {
      D3d8ExpectedRefusals refused;
      hr = bind_through(s, device, plain);
    }
    check(hr == kD3dErrInvalidCall && s.read(st) == ga && d3d8_object_refs(a) == 1,
          "a pointer that is no object is refused");
    hr = bind_through(s, device, gb);
    // Reading a's count after it reached zero works because host records outlive the release.
    check(hr == 0 && s.read(st) == gb && d3d8_object_refs(a) == 0 && d3d8_object_refs(b) == 2,
          "binding b gives a's reference back");
    hr = bind_through(s, device, 0);
    check(hr == 0 && s.read(st) == 0 && d3d8_object_refs(b) == 1, "binding NULL gives b's reference back");
    d3d8_object_release(b);
    if (plain) guest_free(plain);
  }
  if (failures) return failures;
  D3D8_INFO("d3d8 binding selftest: PASSED -- %u setters hold one reference per binding\n", 3u);
  return 0;
}

namespace vd::d3d8 {
// Tokens issued before the reset must not be used after it: the generation starts at 1 again, so
// an old 0x101 would match the first new block. The dump setting is read afresh at the next apply.
void d3d8_stateblocks_reset_for_tests() {
  memset(g_sb, 0, sizeof g_sb);
  g_gen = 1;
  g_created = g_captured = g_applied = g_deleted = g_refused = 0;
  g_apply_light_changed = g_apply_light_darkened = g_apply_material_changed = 0;
  g_dump_limit = -1;
  g_dumped = 0;
}
}  // namespace vd::d3d8
