// The state mirror: reset, the bounded accessors, render-state names, the state report and
// the three binding setters with their reference rule.
#include "d3d8/state.h"

#include <cstdio>
#include <cstring>

#include "d3d8/d3d8_log.h"
#include "d3d8/device.h"
#include "d3d8/draw.h"

namespace {

// Keeps the host's copy of the device state and the reference counts of the objects bound in it.
// The render-state and stage-state setters check the index, store the value with a set flag and
// raise that part's generation, so data derived from an older generation can be recognised as
// stale. The three binding setters go through bind, which moves a reference from the old object to
// the new one and records the resolved object in g_bound, where the bound-object getters find it
// without a lookup. Code that overwrites bindings in bulk takes a snapshot first and calls
// d3d8_bound_objects_follow afterwards to settle the counts.
struct RenderStateName {
  uint32_t value;
  const char* name;
};
// Searched front to back, so the order is not relied on. Numbers in the gaps, such as 11 to 13,
// get the numeric form from d3d8_render_state_name.
constexpr RenderStateName NAMES[] = {
    {7, "D3DRS_ZENABLE"},
    {8, "D3DRS_FILLMODE"},
    {9, "D3DRS_SHADEMODE"},
    {10, "D3DRS_LINEPATTERN"},
    {14, "D3DRS_ZWRITEENABLE"},
    {15, "D3DRS_ALPHATESTENABLE"},
    {16, "D3DRS_LASTPIXEL"},
    {19, "D3DRS_SRCBLEND"},
    {20, "D3DRS_DESTBLEND"},
    {22, "D3DRS_CULLMODE"},
    {23, "D3DRS_ZFUNC"},
    {24, "D3DRS_ALPHAREF"},
    {25, "D3DRS_ALPHAFUNC"},
    {26, "D3DRS_DITHERENABLE"},
    {27, "D3DRS_ALPHABLENDENABLE"},
    {28, "D3DRS_FOGENABLE"},
    {29, "D3DRS_SPECULARENABLE"},
    {30, "D3DRS_ZVISIBLE"},
    {34, "D3DRS_FOGCOLOR"},
    {35, "D3DRS_FOGTABLEMODE"},
    {36, "D3DRS_FOGSTART"},
    {37, "D3DRS_FOGEND"},
    {38, "D3DRS_FOGDENSITY"},
    {40, "D3DRS_EDGEANTIALIAS"},
    {47, "D3DRS_ZBIAS"},
    {48, "D3DRS_RANGEFOGENABLE"},
    {52, "D3DRS_STENCILENABLE"},
    {53, "D3DRS_STENCILFAIL"},
    {54, "D3DRS_STENCILZFAIL"},
    {55, "D3DRS_STENCILPASS"},
    {56, "D3DRS_STENCILFUNC"},
    {57, "D3DRS_STENCILREF"},
    {58, "D3DRS_STENCILMASK"},
    {59, "D3DRS_STENCILWRITEMASK"},
    {60, "D3DRS_TEXTUREFACTOR"},
    {128, "D3DRS_WRAP0"},
    {129, "D3DRS_WRAP1"},
    {130, "D3DRS_WRAP2"},
    {131, "D3DRS_WRAP3"},
    {132, "D3DRS_WRAP4"},
    {133, "D3DRS_WRAP5"},
    {134, "D3DRS_WRAP6"},
    {135, "D3DRS_WRAP7"},
    {136, "D3DRS_CLIPPING"},
    {137, "D3DRS_LIGHTING"},
    {139, "D3DRS_AMBIENT"},
    {140, "D3DRS_FOGVERTEXMODE"},
    {141, "D3DRS_COLORVERTEX"},
    {142, "D3DRS_LOCALVIEWER"},
    {143, "D3DRS_NORMALIZENORMALS"},
    {145, "D3DRS_DIFFUSEMATERIALSOURCE"},
    {146, "D3DRS_SPECULARMATERIALSOURCE"},
    {147, "D3DRS_AMBIENTMATERIALSOURCE"},
    {148, "D3DRS_EMISSIVEMATERIALSOURCE"},
    {151, "D3DRS_VERTEXBLEND"},
    {152, "D3DRS_CLIPPLANEENABLE"},
    {153, "D3DRS_SOFTWAREVERTEXPROCESSING"},
    {154, "D3DRS_POINTSIZE"},
    {155, "D3DRS_POINTSIZE_MIN"},
    {156, "D3DRS_POINTSPRITEENABLE"},
    {157, "D3DRS_POINTSCALEENABLE"},
    {158, "D3DRS_POINTSCALE_A"},
    {159, "D3DRS_POINTSCALE_B"},
    {160, "D3DRS_POINTSCALE_C"},
    {161, "D3DRS_MULTISAMPLEANTIALIAS"},
    {162, "D3DRS_MULTISAMPLEMASK"},
    {163, "D3DRS_PATCHEDGESTYLE"},
    {164, "D3DRS_PATCHSEGMENTS"},
    {165, "D3DRS_DEBUGMONITORTOKEN"},
    {166, "D3DRS_POINTSIZE_MAX"},
    {167, "D3DRS_INDEXEDVERTEXBLENDENABLE"},
    {168, "D3DRS_COLORWRITEENABLE"},
    {170, "D3DRS_TWEENFACTOR"},
    {171, "D3DRS_BLENDOP"},
    {172, "D3DRS_POSITIONORDER"},
    {173, "D3DRS_NORMALORDER"},
};

// Returns 0 so that a bounds check can log and fail in one statement. The limit itself is already
// outside: render[256] would land on stage[0][0], the next field of D3D8State.
int refuse(const char* what, uint32_t index, uint32_t limit) {
  D3D8_WARN("d3d8: %s %u is outside the %u this device keeps. Refusing rather than wrapping -- a wrapped index "
            "would overwrite an unrelated state and draw wrong later.\n",
            what, index, limit);
  return 0;
}

// Both indices need their own check: stage 1 with type 32 would otherwise address the entry of
// stage 2, type 0.
int stage_bounds(uint32_t stage, uint32_t type) {
  if (stage >= kD3d8Stages) return refuse("texture stage", stage, kD3d8Stages);
  if (type >= kD3d8StageStates) return refuse("texture stage state", type, kD3d8StageStates);
  return 1;
}

// The object each device binding slot was last bound to by its setter, by slot: the index
// buffer, then the streams, then the textures. The record answers for the guest address it
// holds while the objects epoch stands (an object keeps its guest address for its life); any
// other address, written by a state block, a reset or a test, is looked up.
constexpr int kSlotIndexBuffer = 0, kSlotStreams = 1, kSlotTextures = kSlotStreams + int(kD3d8Streams);
// The numbering gives slot 0 to the index buffer, 1 to 16 to the streams and 17 to 24 to the
// textures, 25 entries in all. Texture stage 3, for example, is slot 20.
struct BoundSlot {
  uint32_t guest;
  uint64_t epoch;
  D3D8Object* obj;
};
BoundSlot g_bound[kSlotTextures + kD3d8Stages];

D3D8Object* bound_object(int slot, uint32_t guest) {
  if (!guest) return nullptr;
  const BoundSlot& b = g_bound[slot];
  // The address alone is not enough, since an entry from an earlier epoch may point to an object
  // that is gone. A mismatch in either falls through to the lookup, so a stale entry costs time
  // but is not used.
  if (b.guest == guest && b.epoch == d3d8_objects_epoch()) return b.obj;
  return d3d8_object_from_guest(guest);
}

// The reference rule shared by the three setters: 1 when the binding is (now) `value`,
// 0 when `value` is not a host object (nothing changed). `which` is the slot's place in the
// setters' record.
int bind(int which, uint32_t* slot, uint32_t value) {
  // Unbinding leaves the g_bound entry as it is; bound_object answers null for address 0 before it
  // looks there.
  if (value == 0) {
    if (D3D8Object* old = bound_object(which, *slot)) d3d8_object_release(old);
    *slot = 0;
    return 1;
  }
  // Binding the same object again must not add a reference, because the slot holds just one and
  // will release just one.
  if (value == *slot) return 1;
  D3D8Object* next = d3d8_object_from_guest(value);
  // Nothing has been changed up to here, so a refused address leaves the old binding and its
  // reference in place.
  if (!next) return 0;
  d3d8_object_addref(next);
  // The draw that follows reads the object's record: start fetching it now.
  if (const char* record = static_cast<const char*>(d3d8_object_ctx(next))) {
    // These cover the first 192 bytes in 64-byte steps. A prefetch is only a hint and does not
    // fault if the record is shorter.
    __builtin_prefetch(record);
    __builtin_prefetch(record + 64);
    __builtin_prefetch(record + 128);
  }
  // The old object has to be resolved before the slot and its g_bound entry are overwritten, as
  // both are needed to find it.
  if (D3D8Object* old = bound_object(which, *slot)) d3d8_object_release(old);
  *slot = value;
  // The epoch is read after the release, so a change of epoch during that release would not make
  // the new entry stale at once.
  g_bound[which] = {value, d3d8_objects_epoch(), next};
  return 1;
}

}  // namespace

// Starting at 1 leaves 0 free: a cache that begins with generation 0 cannot match before its first
// build.
D3D8StateGenerations g_d3d8_state_generations{1, 1, 1, 1, 1};

// The bits are independent, so one call can report several parts: render and lights together are 1
// | 8 = 9 and raise those two counters by one each.
void d3d8_state_changed(uint32_t parts) {
  D3D8StateGenerations& g = g_d3d8_state_generations;
  if (parts & kD3d8ChangedRender) ++g.render;
  if (parts & kD3d8ChangedStage) ++g.stage;
  if (parts & kD3d8ChangedTransforms) ++g.transforms;
  if (parts & kD3d8ChangedLights) ++g.lights;
  if (parts & kD3d8ChangedMaterial) ++g.material;
}

void d3d8_state_reset(D3D8State* state) {
  memset(state, 0, sizeof *state);
  d3d8_state_changed(kD3d8ChangedAll);
  // With max_z left at 0 the depth range would collapse to 0..0. The viewport_set flag stays 0, so
  // the report still says the viewport was never set.
  state->viewport.max_z = 1.0f;
}

int d3d8_state_set_render(D3D8State* state, uint32_t index, uint32_t value) {
  if (index >= kD3d8RenderStates) return refuse("render state", index, kD3d8RenderStates);
  state->render[index] = {1, value};
  // The generation rises even when the value equals the stored one, as no comparison is made.
  d3d8_state_changed(kD3d8ChangedRender);
  return 1;
}

int d3d8_state_get_render(const D3D8State* state, uint32_t index, uint32_t* value) {
  // On refusal *value is left untouched, so the caller must check the result. A state that was
  // never set reads as 0, not as a Direct3D default.
  if (index >= kD3d8RenderStates) return refuse("render state", index, kD3d8RenderStates);
  *value = state->render[index].value;
  return 1;
}

int d3d8_state_set_stage(D3D8State* state, uint32_t stage, uint32_t type, uint32_t value) {
  if (!stage_bounds(stage, type)) return 0;
  state->stage[stage][type] = {1, value};
  d3d8_state_changed(kD3d8ChangedStage);
  return 1;
}

int d3d8_state_get_stage(const D3D8State* state, uint32_t stage, uint32_t type, uint32_t* value) {
  if (!stage_bounds(stage, type)) return 0;
  *value = state->stage[stage][type].value;
  return 1;
}

const char* d3d8_render_state_name(uint32_t value) {
  for (const RenderStateName& n : NAMES)
    if (n.value == value) return n.name;
  // Shared by all calls that find no name: the text, "D3DRS #200" for 200, lasts only until the
  // next such call, so use or copy it first.
  static char text[32];
  snprintf(text, sizeof text, "D3DRS #%d", int(value));
  return text;
}

void d3d8_state_report(const D3D8State* s) {
  int renders = 0, stages = 0, transforms = 0, lights = 0;
  // Counts the set flags, not the values, so a state explicitly set to 0 is included.
  for (const auto& r : s->render) renders += r.set ? 1 : 0;
  for (const auto& st : s->stage)
    for (const auto& v : st) stages += v.set ? 1 : 0;
  for (uint32_t f : s->transform_set) transforms += f ? 1 : 0;
  for (uint32_t f : s->light_set) lights += f ? 1 : 0;
  D3D8_INFO("  d3d8 state the engine set: %d render state(s), %d texture stage state(s),\n        %d transform(s), "
            "%d light(s), material %s, viewport %s\n",
            renders, stages, transforms, lights, s->material_set ? "set" : "never set",
            s->viewport_set ? "set" : "never set");
  if (renders == 0)
    D3D8_INFO("        NOTHING was set. Either the engine never reached its state setup, or the setters are not "
              "wired to this mirror.\n");
  bool heading = false;
  int renders_read = 0;
  for (uint32_t i = 0; i < kD3d8RenderStates; ++i) {
    if (!s->render[i].set) continue;
    if (d3d8_drawcall_reads_state(i)) {
      ++renders_read;
      continue;
    }
    // The heading waits for the first unread state, so an empty list prints none.
    if (!heading) D3D8_INFO("        set, and NOT read by this backend -- each is missing from the picture:\n");
    heading = true;
    D3D8_INFO("          %-24s = %u (0x%08x)\n", d3d8_render_state_name(i), s->render[i].value, s->render[i].value);
  }
  D3D8_INFO("        %d of the %d render state(s) the engine set are read by the draw path; %d are not.\n",
            renders_read, renders, renders - renders_read);
  heading = false;
  int read = 0, unread = 0;
  for (uint32_t i = 0; i < kD3d8Transforms; ++i) {
    if (!s->transform_set[i]) continue;
    // 256 is world matrix 0, 2 is the view and 3 the projection. Further world matrices count as
    // unread: 257 is listed as D3DTS_WORLDMATRIX(1).
    if (i == 256 || i == 2 || i == 3) {
      ++read;
      continue;
    }
    ++unread;
    if (!heading) D3D8_INFO("        transform(s) the engine set that the draw path does NOT read:\n");
    heading = true;
    if (i <= 255)
      D3D8_INFO("          D3DTS #%d\n", int(i));
    else
      D3D8_INFO("          D3DTS_WORLDMATRIX(%d)\n", int(i - 256));
  }
  D3D8_INFO("        %d of the %d transform(s) the engine set are read (WORLD, VIEW, PROJECTION); %d are not.\n", read,
            transforms, unread);
}

D3D8Object* d3d8_bound_vertex_buffer(const D3D8State* state) {
  // g_bound describes the device's own slots, so any other D3D8State, such as a state block's
  // copy, is resolved by address.
  if (state != d3d8_device_state()) return d3d8_object_from_guest(state->streams[0].vertex_buffer);
  return bound_object(kSlotStreams, state->streams[0].vertex_buffer);
}
D3D8Object* d3d8_bound_index_buffer(const D3D8State* state) {
  if (state != d3d8_device_state()) return d3d8_object_from_guest(state->index_buffer);
  return bound_object(kSlotIndexBuffer, state->index_buffer);
}
D3D8Object* d3d8_bound_texture0(const D3D8State* state) {
  if (state != d3d8_device_state()) return d3d8_object_from_guest(state->textures[0]);
  return bound_object(kSlotTextures, state->textures[0]);
}

// Copies addresses only and takes no references, so it must run before the bindings are
// overwritten.
void d3d8_bound_objects_snapshot(D3D8BoundObjects* out, const D3D8State* state) {
  out->index_buffer = state->index_buffer;
  for (uint32_t i = 0; i < kD3d8Streams; ++i) out->streams[i] = state->streams[i].vertex_buffer;
  for (uint32_t i = 0; i < kD3d8Stages; ++i) out->textures[i] = state->textures[i];
}

void d3d8_bound_objects_follow(const D3D8State* state, const D3D8BoundObjects* snapshot) {
  // Each changed slot is settled separately, the new object gaining its reference before the old
  // one loses its own. Both are looked up by address because this path does not go through
  // g_bound.
  auto follow = [](uint32_t now, uint32_t before) {
    if (now == before) return;
    if (D3D8Object* next = d3d8_object_from_guest(now)) d3d8_object_addref(next);
    if (D3D8Object* old = d3d8_object_from_guest(before)) d3d8_object_release(old);
  };
  follow(state->index_buffer, snapshot->index_buffer);
  for (uint32_t i = 0; i < kD3d8Streams; ++i) follow(state->streams[i].vertex_buffer, snapshot->streams[i]);
  for (uint32_t i = 0; i < kD3d8Stages; ++i) follow(state->textures[i], snapshot->textures[i]);
}

void d3d8_dev_SetTexture(D3D8Object*, X86pCpu* cpu) {
  const uint32_t stage = d3d8_arg(cpu, 0), texture = d3d8_arg(cpu, 1);
  D3D8State* s = d3d8_device_state();
  // Must come before bind, which uses the stage to index both the state and g_bound without
  // checking it.
  if (stage >= kD3d8Stages) return d3d8_ret(cpu, kD3dErrInvalidCall);
  if (!bind(kSlotTextures + int(stage), &s->textures[stage], texture)) {
    D3D8_WARN("d3d8: SetTexture(%u, 0x%08x) -- that is not a texture this host made.\n", stage, texture);
    return d3d8_ret(cpu, kD3dErrInvalidCall);
  }
  d3d8_ret(cpu, kD3dOk);
}

void d3d8_dev_SetStreamSource(D3D8Object*, X86pCpu* cpu) {
  const uint32_t stream = d3d8_arg(cpu, 0), buffer = d3d8_arg(cpu, 1), stride = d3d8_arg(cpu, 2);
  D3D8State* s = d3d8_device_state();
  if (stream >= kD3d8Streams) return d3d8_ret(cpu, kD3dErrInvalidCall);
  if (!bind(kSlotStreams + int(stream), &s->streams[stream].vertex_buffer, buffer)) {
    D3D8_WARN("d3d8: SetStreamSource was given 0x%08x, which is not a buffer this host made.\n", buffer);
    return d3d8_ret(cpu, kD3dErrInvalidCall);
  }
  // Written only after bind succeeds, so a refused buffer keeps its old stride too. Rebinding the
  // same buffer still updates the stride, since bind returns 1 for it.
  s->streams[stream].stride = stride;
  d3d8_ret(cpu, kD3dOk);
}

void d3d8_dev_SetIndices(D3D8Object*, X86pCpu* cpu) {
  const uint32_t buffer = d3d8_arg(cpu, 0), base = d3d8_arg(cpu, 1);
  D3D8State* s = d3d8_device_state();
  if (!bind(kSlotIndexBuffer, &s->index_buffer, buffer)) {
    D3D8_WARN("d3d8: SetIndices was given 0x%08x, which is not a buffer this host made.\n", buffer);
    return d3d8_ret(cpu, kD3dErrInvalidCall);
  }
  // As with the stride, the base changes even when the buffer stays the same, and is left alone
  // when the buffer is refused.
  s->base_vertex_index = base;
  d3d8_ret(cpu, kD3dOk);
}
