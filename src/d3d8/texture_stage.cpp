// The texture stages: the game's eight stage states lowered onto the renderer's stage 0
// (one colour and one alpha combiner) and stage 1 (a second texture modulated in, addressed
// by camera-space normals), the textures of a draw request, and the statistics of what the
// game asked for and what was drawn.
#include <cstring>

#include "d3d8/d3d8_log.h"
#include "d3d8/device.h"
#include "d3d8/draw.h"
#include "gpu/resources.h"

using vd::gpu::GpuDraw;

namespace {

// D3DTEXTURESTAGESTATETYPE numbers, used as the second index of D3D8State::stage.
enum : uint32_t {
  kTssColorOp = 1, kTssColorArg1 = 2, kTssColorArg2 = 3, kTssAlphaOp = 4, kTssAlphaArg1 = 5, kTssAlphaArg2 = 6,
  kTssTexCoordIndex = 11, kTssAddressU = 13, kTssMagFilter = 16, kTssMinFilter = 17, kTssMipFilter = 18,
  kTssLodBias = 19, kTssMaxAnisotropy = 21, kTssTransformFlags = 24,
};
// Operations with handling of their own; in stage 0's colour any other value is drawn as MODULATE.
enum : uint32_t { kOpDisable = 1, kOpSelectArg1 = 2, kOpSelectArg2 = 3, kOpModulate = 4, kOpAdd = 7 };
// The low four bits of an argument. Higher bits are modifiers, which d3d8_texture_arg refuses.
enum : uint32_t { kArgDiffuse = 0, kArgCurrent = 1, kArgTexture = 2, kArgTfactor = 3 };
constexpr uint32_t kRsTextureFactor = 60;
// Indices into the state's transforms, for the texture matrices of stages 0 and 1.
constexpr uint32_t kTsTexture0 = 16, kTsTexture1 = 17;

// One distinct stage 0 request among draws whose texture was missing, with the number of such
// draws.
struct CensusEntry {
  uint32_t op, arg1, arg2;
  uint64_t draws;
};

// Running totals, cleared only by the test reset. The operation counters go up in step 1 of the
// lowering, so they include draws that a later step refuses.
struct Stats {
  uint64_t modulate, select_texture, select_arg2, add, other_as_modulate, untextured_none, untextured_disabled;
  CensusEntry census[12];
  int census_used;
  uint64_t census_dropped;
  uint64_t default_args, other_args;
  uint32_t first_other[4];
  uint64_t unresolved;
  // The reported fields are once-only latches for messages, so a condition met on every draw does
  // not flood the log.
  uint32_t unresolved_reported[kD3d8Stages];
  uint32_t arg_reported, op_reported, cube_reported;
};
Stats g_st;

// For states whose default is not 0: the stored value counts only once the game has set it.
uint32_t stage_value(const D3D8State* s, uint32_t stage, uint32_t type, uint32_t fallback) {
  const D3D8SetValue& v = s->stage[stage][type];
  return v.set ? v.value : fallback;
}
// Reads the value without looking at the set flag, unlike stage_value.
uint32_t stored(const D3D8State* s, uint32_t stage, uint32_t type) { return s->stage[stage][type].value; }

// Ignores modifier bits, so 0x12 still names the texture (0x12 & 0xF = 2).
bool names_texture(uint32_t arg) { return (arg & 0xF) == kArgTexture; }

void identity(float m[16]) {
  memset(m, 0, 16 * sizeof(float));
  m[0] = m[5] = m[10] = m[15] = 1.0f;
}
void transform_or_identity(const D3D8State* s, uint32_t type, float out[16]) {
  if (s->transform_set[type])
    memcpy(out, s->transforms[type].m, 16 * sizeof(float));
  else
    identity(out);
}

// Every call adds either to one entry's draws or to census_dropped, so the entries' draws plus the
// dropped ones equal untextured_none.
void census_untextured(uint32_t op, uint32_t a1, uint32_t a2) {
  ++g_st.untextured_none;
  for (int i = 0; i < g_st.census_used; ++i) {
    CensusEntry& e = g_st.census[i];
    if (e.op == op && e.arg1 == a1 && e.arg2 == a2) {
      ++e.draws;
      return;
    }
  }
  // With 12 combinations held, a new one is only counted as dropped; those already listed go on
  // counting.
  if (g_st.census_used < 12)
    g_st.census[g_st.census_used++] = {op, a1, a2, 1};
  else
    ++g_st.census_dropped;
}

float as_float(uint32_t u) {
  float f;
  // The stage state carries the float's bit pattern in an integer: 0x3F800000 is 1.0, not
  // 1065353216.
  memcpy(&f, &u, 4);
  return f;
}

const char* generator_name(uint32_t tci) {
  // The generator is in the upper half of TEXCOORDINDEX, so 0x10000 gives 1, the normal.
  switch (tci >> 16) {
    case 1: return "camera-space NORMAL";
    case 2: return "camera-space POSITION";
    case 3: return "camera-space REFLECTION VECTOR";
    default: return "none -- the vertex's own texture coordinates";
  }
}

const char* arg_name(uint32_t arg) {
  switch (arg & 0xF) {
    case kArgDiffuse: return "DIFFUSE";
    case kArgCurrent: return "CURRENT";
    case kArgTexture: return "TEXTURE";
    case kArgTfactor: return "TFACTOR";
    default: return "?";
  }
}

// Sampler fields of one stage: clamp, point, filters, anisotropy and bias.
void sampler_fields(const D3D8State* s, uint32_t stage, uint32_t* clamp, uint32_t* point, uint32_t* min_filter,
                    uint32_t* mip_filter, uint32_t* max_anisotropy, float* lod_bias) {
  *clamp = stored(s, stage, kTssAddressU) == 3 ? 1 : 0;
  *point = stored(s, stage, kTssMagFilter) == 1 ? 1 : 0;
  *min_filter = stage_value(s, stage, kTssMinFilter, 1);
  *mip_filter = stage_value(s, stage, kTssMipFilter, 0);
  *max_anisotropy = stage_value(s, stage, kTssMaxAnisotropy, 1);
  *lod_bias = s->stage[stage][kTssLodBias].set ? as_float(s->stage[stage][kTssLodBias].value) : 0.0f;
}

// 1 when the filters are ones the sampler has; 0 refused, with the message.
int sampler_filters_ok(uint32_t stage, const uint32_t* min_filter, const uint32_t* mip_filter) {
  // The value is unsigned, so one comparison covers the whole range; 0 (NONE) is allowed for mip
  // filtering.
  if (*mip_filter > 2) {
    D3D8_ERROR("d3d8: stage %u MIPFILTER %d is not NONE, POINT, or LINEAR; draw refused.\n", stage,
               int(*mip_filter));
    return 0;
  }
  // Unlike the mip filter, 0 (NONE) is refused here.
  if (*min_filter < 1 || *min_filter > 3) {
    D3D8_ERROR("d3d8: stage %u MINFILTER %d is not POINT, LINEAR, or ANISOTROPIC; draw refused.\n", stage,
               int(*min_filter));
    return 0;
  }
  return 1;
}

// Sampler fields of one stage: clamp, point, filters, anisotropy and bias; 0 refused.
int sampler(const D3D8State* s, uint32_t stage, uint32_t* clamp, uint32_t* point, uint32_t* min_filter,
            uint32_t* mip_filter, uint32_t* max_anisotropy, float* lod_bias) {
  sampler_fields(s, stage, clamp, point, min_filter, mip_filter, max_anisotropy, lod_bias);
  return sampler_filters_ok(stage, min_filter, mip_filter);
}

// What stage 0 of a draw takes from the stage states, the texture factor and the stage's
// texture matrix, read once: the stage's values with their defaults. Kept for the device's
// state while its stage states, render states and transforms keep their generations.
struct StagePlan {
  uint32_t op, a1, a2, aa1, aa2;
  // The set flags travel with the values because an unset TEXCOORDINDEX or ALPHAOP takes its own
  // path in the lowering.
  uint32_t tci_set, tci, flags, alpha_op_set, alpha_op;
  float tfactor[4];
  uint32_t clamp, point, min_filter, mip_filter, max_anisotropy;
  float lod_bias;
  float texture_matrix[16];
};
// The plan is valid while the state pointer and all three generations match. A further input to
// make_plan must be covered by one of them, or draws would use old values.
struct KeptPlan {
  const D3D8State* state;
  uint64_t stage, render, transforms;
  StagePlan plan;
};
KeptPlan g_kept_plan{};

void make_plan(const D3D8State* s, StagePlan* p) {
  // Defaults describe a stage that was never touched: MODULATE of TEXTURE with CURRENT, for colour
  // and alpha arguments alike.
  p->op = stage_value(s, 0, kTssColorOp, kOpModulate);
  p->a1 = stage_value(s, 0, kTssColorArg1, kArgTexture);
  p->a2 = stage_value(s, 0, kTssColorArg2, kArgCurrent);
  p->aa1 = stage_value(s, 0, kTssAlphaArg1, kArgTexture);
  p->aa2 = stage_value(s, 0, kTssAlphaArg2, kArgCurrent);
  p->tci_set = s->stage[0][kTssTexCoordIndex].set;
  p->tci = s->stage[0][kTssTexCoordIndex].value;
  p->flags = stage_value(s, 0, kTssTransformFlags, 0);
  p->alpha_op_set = s->stage[0][kTssAlphaOp].set;
  p->alpha_op = s->stage[0][kTssAlphaOp].value;
  // An unset texture factor is opaque white, which leaves a modulated colour unchanged.
  d3d8_argb_to_rgba(s->render[kRsTextureFactor].set ? s->render[kRsTextureFactor].value : 0xFFFFFFFFu, p->tfactor);
  // Takes the filters unchecked; d3d8_texture_stages_lower tests them on every draw, so a kept
  // plan with a bad filter is still refused each time.
  sampler_fields(s, 0, &p->clamp, &p->point, &p->min_filter, &p->mip_filter, &p->max_anisotropy, &p->lod_bias);
  transform_or_identity(s, kTsTexture0, p->texture_matrix);
}

// Returns the kept plan when nothing it depends on has changed, otherwise a new one. The result
// points either at the shared plan, which a later call may rewrite, or at the caller's scratch,
// which must live as long as the plan is used.
const StagePlan* stage_plan(const D3D8State* s, StagePlan* scratch) {
  const D3D8StateGenerations& g = g_d3d8_state_generations;
  KeptPlan& k = g_kept_plan;
  if (k.state == s && k.stage == g.stage && k.render == g.render && k.transforms == g.transforms) return &k.plan;
  // The generations follow the device's state only. Another state could change its contents at the
  // same address without moving them, so its plan is built afresh and never kept.
  if (s != d3d8_device_state()) {
    make_plan(s, scratch);
    return scratch;
  }
  make_plan(s, &k.plan);
  // The key is stored together with the plan; updating one without the other would make the next
  // comparison accept the wrong plan.
  k.state = s, k.stage = g.stage, k.render = g.render, k.transforms = g.transforms;
  return &k.plan;
}

// The first stage past stage 1 whose COLOROP is set to something other than DISABLE, or 0.
// Kept for the device's state while its stage states keep their generation.
uint32_t first_enabled_past_one(const D3D8State* s) {
  static const D3D8State* kept_state = nullptr;
  static uint64_t kept_generation = 0;
  static uint32_t kept = 0;
  const uint64_t generation = g_d3d8_state_generations.stage;
  // A kept 0 is as good an answer as a stage number, so the usual case of no such stage skips the
  // scan as well.
  if (s == kept_state && generation == kept_generation) return kept;
  // 0 can mean none because the scan starts at stage 2; the loop stops at the first hit.
  uint32_t first = 0;
  for (uint32_t stage = 2; stage < kD3d8Stages && !first; ++stage) {
    const D3D8SetValue& v = s->stage[stage][kTssColorOp];
    if (v.set && v.value != kOpDisable) first = stage;
  }
  // As with the plan, only the device's own state is remembered; any other is scanned on each
  // call.
  if (s == d3d8_device_state()) kept_state = s, kept_generation = generation, kept = first;
  return first;
}

}  // namespace

uint32_t d3d8_texture_stage_resolve(uint32_t stage, uint32_t texture_guest) {
  // No texture bound is a normal case, so it is neither counted nor reported as unresolved.
  if (!texture_guest) return 0;
  return d3d8_texture_stage_resolve_object(stage, texture_guest, d3d8_object_from_guest(texture_guest));
}

uint32_t d3d8_texture_stage_resolve_object(uint32_t stage, uint32_t texture_guest, D3D8Object* obj) {
  if (!texture_guest) return 0;
  uint32_t handle = 0;
  // Only 2D and cube texture objects are asked for a GPU texture. A null object, another interface
  // or a texture without a handle all end in the unresolved path with handle 0.
  if (obj && (d3d8_object_iface(obj) == kIfaceTexture || d3d8_object_iface(obj) == kIfaceCubeTexture))
    handle = d3d8_resource_texture(obj);
  if (handle) return handle;
  ++g_st.unresolved;
  // The count rises on every failure, while the warning appears once per stage. The bound check
  // also protects the array from a stage number outside it.
  if (stage < kD3d8Stages && !g_st.unresolved_reported[stage]) {
    g_st.unresolved_reported[stage] = 1;
    D3D8_WARN("d3d8: texture stage %u binds guest 0x%08x, but it has no GPU texture; draws using it cannot sample "
              "that stage. Reported once.\n",
              stage, texture_guest);
  }
  return 0;
}

uint64_t d3d8_texture_stage_unresolved(uint64_t* count) {
  if (count) *count = g_st.unresolved;
  return g_st.unresolved;
}

int d3d8_texture_arg(uint32_t value, const char* name) {
  // Translates to the renderer's numbering, which differs: DIFFUSE 0 becomes 1, CURRENT 1 becomes
  // 4, while TEXTURE and TFACTOR keep 2 and 3. The whole value is compared, so TEXTURE with a
  // modifier, such as 0x12, gives -1.
  switch (value) {
    case kArgDiffuse: return 1;
    case kArgCurrent: return 4;
    case kArgTexture: return 2;
    case kArgTfactor: return 3;
    default: break;
  }
  // One latch serves all argument names, so only the first unsupported argument is logged; later
  // ones still return -1 and refuse their draws.
  if (!g_st.arg_reported) {
    g_st.arg_reported = 1;
    D3D8_WARN("d3d8: %s = 0x%x is an unsupported combiner argument (SPECULAR, TEMP, or a modifier).\n", name, value);
  }
  return -1;
}

// Fills the draw step by step and returns 1, or 0 when something cannot be drawn. A refusal can
// come after many fields are written, so on 0 the draw must not be used.
int d3d8_texture_stages_lower(const D3D8State* s, const D3D8DrawRequest* request, GpuDraw* draw) {
  const bool bound = request->texture0 != 0;
  StagePlan scratch;
  const StagePlan& plan = *stage_plan(s, &scratch);
  const uint32_t op = plan.op, a1 = plan.a1, a2 = plan.a2, aa1 = plan.aa1, aa2 = plan.aa2;

  // 1. The colour operation.
  if (op == kOpDisable) {
    // Renderer codes for texture_op: 0 untextured, 1 modulate, 2 first argument, 3 add, 4 second
    // argument.
    draw->texture_op = 0;
    if (bound)
      ++g_st.untextured_disabled;
    else
      census_untextured(op, a1, a2);
  } else if (op == kOpSelectArg1) {
    // A select needs the texture only if the argument it selects names it. SELECTARG1 of DIFFUSE
    // with nothing bound keeps its operation.
    if (names_texture(a1) && !bound) {
      draw->texture_op = 0;
      census_untextured(op, a1, a2);
    } else {
      draw->texture_op = 2;
      ++g_st.select_texture;
    }
  } else if (op == kOpSelectArg2) {
    if (names_texture(a2) && !bound) {
      draw->texture_op = 0;
      census_untextured(op, a1, a2);
    } else {
      draw->texture_op = 4;
      ++g_st.select_arg2;
    }
  } else if (!bound && (names_texture(a1) || names_texture(a2))) {
    // Tested before ADD and MODULATE because either argument of a two-argument operation may name
    // the missing texture. The default stage, MODULATE of TEXTURE and CURRENT, lands here when
    // nothing is bound.
    draw->texture_op = 0;
    census_untextured(op, a1, a2);
  } else if (op == kOpAdd) {
    draw->texture_op = 3;
    ++g_st.add;
  } else if (op == kOpModulate) {
    draw->texture_op = 1;
    ++g_st.modulate;
  } else {
    draw->texture_op = 1;
    // Counted on each draw, though the warning below is given once.
    ++g_st.other_as_modulate;
    if (!g_st.op_reported) {
      g_st.op_reported = 1;
      D3D8_WARN("d3d8: texture stage operation %u is not one this shader implements; the stage is treated as "
                "MODULATE. Reported once, and it is a KNOWN WRONG colour, not a refusal.\n",
                op);
    }
  }

  // 2. The coordinate source.
  draw->texgen = 0;
  if (plan.tci_set) {
    // The renderer numbers its generators differently: normal 1 becomes 2, position 2 becomes 3,
    // reflection 3 becomes 1. Anything else leaves 0, the vertex's own coordinates.
    switch (plan.tci >> 16) {
      case 1: draw->texgen = 2; break;
      case 2: draw->texgen = 3; break;
      case 3: draw->texgen = 1; break;
      default: break;
    }
    // Generated coordinates are in camera space, so the world-view matrix is needed only when a
    // generator is active.
    if (draw->texgen) d3d8_worldview_transform(s, draw->worldview);
  }

  // 3. The texture transform.
  const uint32_t flags = plan.flags;
  // The low byte is the coordinate count, 0 to 4, and 256 is the PROJECTED bit. So 0x102 (COUNT2,
  // projected) passes, while 5 and 0x200 are refused.
  if (flags >= 512 || (flags & 0xFF) >= 5) {
    D3D8_WARN("d3d8: stage 0 asks TEXTURETRANSFORMFLAGS 0x%x; COUNT1..4 and PROJECTED are implemented. Draw "
              "refused.\n",
              flags);
    return 0;
  }
  draw->texture_transform = flags;
  memcpy(draw->texture_matrix, plan.texture_matrix, sizeof draw->texture_matrix);

  // 4. The combiner statistics.
  const bool dflt = a1 == kArgTexture && (a2 == kArgDiffuse || a2 == kArgCurrent) && aa1 == kArgTexture &&
                    (aa2 == kArgDiffuse || aa2 == kArgCurrent);
  if (dflt) {
    ++g_st.default_args;
  } else {
    // The counter is tested before it rises, so only the first unusual combination is kept, as
    // colour 1, colour 2, alpha 1, alpha 2.
    if (g_st.other_args++ == 0) {
      g_st.first_other[0] = a1, g_st.first_other[1] = a2;
      g_st.first_other[2] = aa1, g_st.first_other[3] = aa2;
    }
  }

  // 5. The arguments.
  draw->color_arg1 = d3d8_texture_arg(a1, "COLORARG1");
  draw->color_arg2 = d3d8_texture_arg(a2, "COLORARG2");
  draw->alpha_arg1 = d3d8_texture_arg(aa1, "ALPHAARG1");
  draw->alpha_arg2 = d3d8_texture_arg(aa2, "ALPHAARG2");
  // All four must translate, even one that the chosen operation does not read: SELECTARG1 with an
  // unsupported COLORARG2 is refused too.
  if (draw->color_arg1 < 0 || draw->color_arg2 < 0 || draw->alpha_arg1 < 0 || draw->alpha_arg2 < 0) return 0;

  // 6. The alpha operation.
  if (!plan.alpha_op_set) {
    // An ALPHAOP never set is lowered to 1, modulate.
    draw->alpha_op = 1;
  } else {
    switch (plan.alpha_op) {
      case kOpDisable: draw->alpha_op = 0; break;
      case kOpSelectArg1: draw->alpha_op = 2; break;
      case kOpAdd: draw->alpha_op = 3; break;
      default: draw->alpha_op = 1; break;
    }
  }

  // 7, 8. The texture factor and the texture.
  memcpy(draw->tfactor, plan.tfactor, sizeof draw->tfactor);
  // Passed on whatever texture_op became, so a disabled stage can still carry a texture handle.
  draw->texture0 = request->texture0;
  if (request->provenance.valid) {
    const vd::d3d8::D3D8TextureProvenance& p = request->provenance;
    // The tex0 details are written only when the request's provenance is valid; readers must look
    // at tex0_info_valid first.
    draw->tex0_info_valid = 1;
    draw->tex0_width = p.width, draw->tex0_height = p.height, draw->tex0_format = p.format;
    draw->tex0_levels = p.levels, draw->tex0_faces = p.faces, draw->tex0_uploads = p.upload_count;
    draw->tex0_level_mask = p.level_mask, draw->tex0_hash = p.level0_fingerprint;
    draw->tex0_revision = p.level0_revision, draw->tex0_base_present = p.level0_present;
  }

  // 9. The first cube.
  if (request->texture0 && !g_st.cube_reported && gpu_texture_is_cube(request->texture0)) {
    g_st.cube_reported = 1;
    const uint32_t tci = stored(s, 0, kTssTexCoordIndex);
    D3D8_INFO("d3d8: the first CUBE-textured draw: FVF 0x%08x, COLOROP %u, TEXCOORDINDEX 0x%08x (generator %s), "
              "TEXTURETRANSFORMFLAGS 0x%x.\n  A cube is addressed by a direction; that field says where this one "
              "comes from. Reported once.\n",
              s->vertex_shader, op, tci, generator_name(tci), stored(s, 0, kTssTransformFlags));
  }

  // 10, 11. The sampler.
  draw->clamp = plan.clamp, draw->point = plan.point, draw->min_filter = plan.min_filter;
  draw->mip_filter = plan.mip_filter, draw->max_anisotropy = plan.max_anisotropy, draw->lod_bias = plan.lod_bias;
  // Checks the draw's own copies, so a bad filter refuses and logs each draw, kept plan or not.
  if (!sampler_filters_ok(0, &draw->min_filter, &draw->mip_filter)) return 0;

  // 12. Stage 1 and the stages beyond it.
  return d3d8_texture_stage1_lower(s, request->texture1, draw);
}

// The last step of the lowering; its result becomes the result of the whole draw. Stage 1 takes
// part only when its COLOROP is set, is not DISABLE and a texture was resolved. Without a texture,
// an enabled stage 1 is left out rather than refused.
int d3d8_texture_stage1_lower(const D3D8State* s, uint32_t texture1, GpuDraw* draw) {
  const D3D8SetValue& op = s->stage[1][kTssColorOp];
  if (op.set && op.value != kOpDisable && texture1) {
    const uint32_t alpha_op = stored(s, 1, kTssAlphaOp), flags = stored(s, 1, kTssTransformFlags);
    // One combination is accepted: MODULATE for both colour and alpha, with transform flags 0 or
    // COUNT2. An ALPHAOP left unset is refused unless its stored value happens to be MODULATE.
    if (op.value != kOpModulate || alpha_op != kOpModulate || (flags != 0 && flags != 2)) {
      D3D8_WARN("d3d8: stage 1 asks COLOROP %u, ALPHAOP %u, TEXTURETRANSFORMFLAGS 0x%x; only the observed "
                "MODULATE/MODULATE with disabled or COUNT2 texture transform is implemented. Draw refused.\n",
                op.value, alpha_op, flags);
      return 0;
    }
    const uint32_t tci = stored(s, 1, kTssTexCoordIndex);
    // This range is every value whose upper half is 1, the camera-space normal; the lower half may
    // be anything.
    if (tci < 0x10000 || tci > 0x1FFFF) {
      D3D8_WARN("d3d8: stage 1 needs a bound 2D texture and CAMERASPACENORMAL coordinates (got texture %u, "
                "TEXCOORDINDEX 0x%x). Draw refused.\n",
                texture1, tci);
      return 0;
    }
    draw->texture1 = texture1;
    draw->stage1_color_op = 1;
    draw->stage1_alpha_op = 1;
    draw->stage1_color_arg1 = d3d8_texture_arg(stored(s, 1, kTssColorArg1), "stage 1 COLORARG1");
    draw->stage1_color_arg2 = d3d8_texture_arg(stored(s, 1, kTssColorArg2), "stage 1 COLORARG2");
    draw->stage1_alpha_arg1 = d3d8_texture_arg(stored(s, 1, kTssAlphaArg1), "stage 1 ALPHAARG1");
    draw->stage1_alpha_arg2 = d3d8_texture_arg(stored(s, 1, kTssAlphaArg2), "stage 1 ALPHAARG2");
    if (draw->stage1_color_arg1 < 0 || draw->stage1_color_arg2 < 0 || draw->stage1_alpha_arg1 < 0 ||
        draw->stage1_alpha_arg2 < 0)
      return 0;
    // The same code stage 0 uses for the camera-space normal.
    draw->texgen1 = 2;
    draw->texture_transform1 = flags & 0xFF;
    transform_or_identity(s, kTsTexture1, draw->texture_matrix1);
    // Stage 0 fills this matrix only when it has a generator of its own, so it is set here as
    // well. Both calls derive it from the same state, so repeating it does no harm.
    d3d8_worldview_transform(s, draw->worldview);
    // Stage 1 has no kept plan, so its sampler is read from the state and checked in one go.
    if (!sampler(s, 1, &draw->clamp1, &draw->point1, &draw->min_filter1, &draw->mip_filter1,
                 &draw->max_anisotropy1, &draw->lod_bias1))
      return 0;
  } else {
    // Marks the stage as unused; the other stage 1 fields keep what the caller put there.
    draw->texture1 = 0;
  }
  // Runs whether or not stage 1 is in use, so an enabled stage 2 refuses even a draw with a single
  // texture.
  if (const uint32_t stage = first_enabled_past_one(s)) {
    D3D8_WARN("d3d8: texture stage %u is enabled; this host implements stages 0 and 1. Draw refused.\n", stage);
    return 0;
  }
  return 1;
}

void d3d8_drawcall_combiner_args(uint64_t* default_args, uint64_t* other_args, uint32_t first_other[4]) {
  // Each pointer may be null when the caller does not want that figure.
  if (default_args) *default_args = g_st.default_args;
  if (other_args) *other_args = g_st.other_args;
  if (first_other) memcpy(first_other, g_st.first_other, sizeof g_st.first_other);
}

void d3d8_texture_stage_report() {
  D3D8_INFO("        texture stage: %lu modulate, %lu select-texture, %lu select-arg2, %lu add (environment map), %lu "
            "other-op-as-modulate, %lu UNTEXTURED (%lu with no texture bound, %lu with the stage disabled)\n",
            (unsigned long)g_st.modulate, (unsigned long)g_st.select_texture, (unsigned long)g_st.select_arg2,
            (unsigned long)g_st.add, (unsigned long)g_st.other_as_modulate,
            (unsigned long)(g_st.untextured_none + g_st.untextured_disabled), (unsigned long)g_st.untextured_none,
            (unsigned long)g_st.untextured_disabled);
  uint64_t sum = 0;
  // Adds up the listed combinations only, so once the table has overflowed this is less than the
  // count of draws with no texture bound.
  for (int i = 0; i < g_st.census_used; ++i) sum += g_st.census[i].draws;
  D3D8_INFO("        untextured draws, by what their texture stage ASKED for (%lu draw(s), %d distinct "
            "combination(s)%s):\n",
            (unsigned long)sum, g_st.census_used, g_st.census_dropped ? ", TABLE FULL -- more exist" : "");
  if (!g_st.census_used)
    D3D8_INFO("          none -- no draw reached this backend with no texture bound.\n");
  for (int i = 0; i < g_st.census_used; ++i) {
    const CensusEntry& e = g_st.census[i];
    // Marks the entries whose request was not plain vertex colour: the operation is not DISABLE
    // and the first argument is not DIFFUSE.
    const bool note = e.op != kOpDisable && (e.arg1 & 0xF) != kArgDiffuse;
    D3D8_INFO("          COLOROP %2u  ARG1 %-7s ARG2 %-7s  x%lu%s\n", e.op, arg_name(e.arg1), arg_name(e.arg2),
              (unsigned long)e.draws, note ? "   <- NOT the vertex colour; this backend draws it as one" : "");
  }
}

namespace vd::d3d8 {
void d3d8_stages_reset_for_tests() {
  g_st = {};
  // Clears the state pointer too, so the next draw rebuilds its plan even if a test reuses the
  // same generations.
  g_kept_plan = {};
}
}  // namespace vd::d3d8
