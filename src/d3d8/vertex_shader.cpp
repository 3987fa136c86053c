// Vertex shaders 1.1: 64 shader slots behind handles with generations, the declaration walk
// and instruction decoding into one internal program (matrix instructions expanded, relative
// constants kept relative), the GPU interpreter's encoding, and the vertex source of a
// programmable draw: the GPU program when the interpreter can fetch the inputs, else
// vertices computed on the host into a buffer of the draw's own.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cpu/guest_memory.h"
#include "d3d8/d3d8_log.h"
#include "d3d8/device_draw.h"
#include "d3d8/vertex_shader.h"
#include "gpu/pipeline.h"
#include "gpu/resources.h"

using vd::gpu::GpuDraw;

namespace {

// A slot is filled by d3d8_vs_create, translated when d3d8_vs_program first needs it, and given
// its GPU encoding by d3d8_vs_gpu_program. Pointers handed out by these functions point into this
// table, so they go stale once the slot is deleted and filled again.
D3D8VertexShader g_slots[kD3d8VsSlots];
// One counter for the whole table, not one per slot. Zero is skipped on wrap, so a created handle
// always carries a generation of at least 1.
uint16_t g_generation = 1;

// Running totals, with the beat_ fields holding the totals as of the last d3d8_vs_beat_report so
// that it can print the growth since then. The refused count rises for rejected creations and for
// every failed handle lookup, including those made by a draw.
struct VsCounters {
  uint64_t created, deleted, refused;
  uint64_t gpu_draws, gpu_vertices;
  uint64_t beat_gpu_draws, beat_gpu_vertices, beat_executions, beat_invocations;
};
VsCounters g_vc;

// Byte sizes indexed by the declaration's type field: one to four floats, two 4-byte groups, two
// shorts, four shorts. The walk rejects types 8 to 15 before it indexes here.
constexpr uint32_t kTypeSize[8] = {4, 8, 12, 16, 4, 4, 4, 8};
constexpr uint32_t kShort2 = 6, kShort4 = 7;

// The low byte of handle - 1 is the slot and the next 16 bits are the generation. Slot 3 with
// generation 2 gives 0xF0000204, and d3d8_vs_get subtracts 1 to read back 3 and 2. More than 256
// slots would spill into the generation.
uint32_t handle_of(uint32_t slot, uint16_t generation) { return slot + (uint32_t(generation) << 8) + 0xF0000001u; }

// Returns false so that each refusal in translate can mark the program and leave in one statement.
bool fail(D3D8VsProgram* p) {
  p->state = 2;
  return false;
}

// One source or destination operand onto the unified index; false (logged) when it has none.
bool map_register(uint32_t token, bool destination, D3D8VsSource* out) {
  // The type is split in the token: bits 28-30 are its low three bits and bits 11-12 its upper
  // two. Any type of 7 or more ends in the default case and is refused.
  const uint32_t type = ((token >> 28) & 7) | (((token >> 11) & 3) << 3);
  const uint32_t number = token & 0x7FF;
  // The relative bit counts for sources only, and only the constant case below acts on it.
  const bool relative = !destination && (token & (1u << 13));
  *out = {};
  bool ok = true;
  switch (type) {
    // Unified layout: temporaries 0-11, inputs 12-28, a0 at 29, position group 30-32, colours
    // 33-34, texture coordinates 35-42, constants from 43. So v5 becomes 17 and c4 becomes 47. The
    // index is stored even when the number is out of range, so callers must drop it on false.
    case 0: ok = number <= 11, out->index = uint16_t(number); break;
    case 1: ok = !destination && number <= 16, out->index = uint16_t(kD3d8VsRegInput0 + number); break;
    case 2:
      if (destination) {
        ok = false;
      } else if (relative) {
        // A relative operand keeps the bare constant number without the offset of 43, because the
        // final register depends on a0. The executor adds a0 and checks the range for each vertex.
        out->index = uint16_t(number), out->relative = 1;
      } else if (number > 255) {
        tarsel_log(d3d8_level(2), "d3d8", "VS 1.1 indexed constant c[%d] is outside the %d-register file; draw refused",
                        int(number), 256);
        // Leaves at once because the message is already logged; falling through would add the
        // generic warning below.
        return false;
      } else {
        out->index = uint16_t(kD3d8VsRegConst0 + number);
      }
      break;
    case 3: ok = number == 0, out->index = kD3d8VsRegA0; break;
    case 4: ok = number <= 2, out->index = uint16_t(kD3d8VsRegOPos + number); break;
    case 5: ok = number <= 1, out->index = uint16_t(kD3d8VsRegOD0 + number); break;
    case 6: ok = number <= 7, out->index = uint16_t(kD3d8VsRegOT0 + number); break;
    default: ok = false; break;
  }
  if (!ok) {
    if (destination)
      D3D8_WARN("d3d8: VS 1.1 destination register type %u number %u is unsupported.\n", type, number);
    else
      D3D8_WARN("d3d8: VS 1.1 source register type %u number %u is unsupported.\n", type, number);
  }
  return ok;
}

bool decode_source(uint32_t token, D3D8VsSource* out) {
  if (!map_register(token, false, out)) return false;
  const uint32_t swizzle = (token >> 16) & 0xFF;
  // Two bits per component, lowest first: 0xE4 decodes to 0, 1, 2, 3, the identity, and 0x00
  // replicates x.
  for (int c = 0; c < 4; ++c) out->swizzle[c] = uint8_t((swizzle >> (2 * c)) & 3);
  const uint32_t modifier = (token >> 24) & 0xF;
  // Modifier 0 is plain and 1 is negation, so the accepted value can be stored directly as the
  // negate flag.
  if (modifier > 1) {
    D3D8_WARN("d3d8: VS 1.1 source modifier %u is unsupported.\n", modifier);
    return false;
  }
  out->negate = uint8_t(modifier);
  return true;
}

// Walks the declaration into inputs, then the bytecode into instructions, then derives the
// registers to clear. The program is wiped first, so a repeated attempt starts from nothing. Any
// refusal leaves state 2, and the partly filled program must not be used.
bool translate(D3D8VertexShader* sh) {
  D3D8VsProgram* p = &sh->program;
  memset(p, 0, sizeof *p);
  // The declaration.
  uint32_t offset = 0, i = 0;
  // Offsets build up from token to token. A three-float element for v0 followed by a type 4
  // element for v5 gives bytes 0-12 and 12-16, and an extent of 16. With at most 256 tokens of at
  // most 60 bytes each, offsets fit in 16 bits.
  for (;; ++i) {
    if (i >= sh->declaration_count) {
      D3D8_ERROR("d3d8: scanned %u declaration token(s), but no END was reachable in the copied stream.\n",
                 unsigned(sh->declaration_count));
      return fail(p);
    }
    const uint32_t t = sh->declaration[i];
    if (t == 0xFFFFFFFFu) break;
    // Token type 0 carries no data and takes no room in the vertex.
    if (t < 0x20000000u) continue;
    const uint32_t kind = t >> 29;
    if (kind == 1) {
      if ((t & 0xF) != 0) {
        D3D8_WARN("d3d8: vertex declaration selects stream %u; the VS executor currently has only stream 0.\n",
                  t & 0xF);
        return fail(p);
      }
    } else if (kind == 2) {
      // A skip token moves the offset by whole dwords without declaring an input. The extent grows
      // only with real elements, so padding at the end of the vertex does not raise the stride a
      // draw needs.
      if (t & (1u << 28)) {
        offset += 4 * ((t >> 16) & 0xF);
        continue;
      }
      const uint32_t reg = t & 0x1F, type = (t >> 16) & 0xF;
      // Bit 19 is the top bit of the type field, so this test also keeps the kTypeSize index
      // within 0 to 7. Registers run from v0 to v16.
      if ((t & (1u << 19)) || reg > 16) {
        D3D8_WARN("d3d8: vertex declaration REG %u type %u cannot be represented.\n", reg, type);
        return fail(p);
      }
      const uint32_t end = offset + kTypeSize[type];
      // A register declared twice keeps its last element, while the extent still covers both.
      p->inputs[reg] = {1, uint8_t(type), uint16_t(offset), uint16_t(end)};
      offset = end;
      if (end > p->extent) p->extent = uint16_t(end);
    } else {
      D3D8_WARN("d3d8: vertex declaration token 0x%08x has unsupported token type %u.\n", t, kind);
      return fail(p);
    }
  }
  // A shader created without a function has no bytecode. It counts as translated, with its inputs
  // known and no instructions.
  if (sh->bytecode_count <= 1) {
    p->state = 1;
    return true;
  }
  // The instructions.
  const uint32_t n = sh->bytecode_count;
  const uint32_t* code = sh->bytecode;
  // Starts past the version token, which d3d8_vs_create has already checked.
  uint32_t h = 1;
  for (;;) {
    if (h >= n) {
      D3D8_ERROR("d3d8: VS 1.1 opcode %u at dword %u runs past the program's %u dword(s).\n", 0u, h, n);
      return fail(p);
    }
    const uint32_t op = code[h] & 0xFFFF;
    if (op == 0xFFFF) break;
    uint32_t sources, expansion = 1;
    switch (op) {
      case kVsMov: case kVsRcp: case kVsRsq: sources = 1; break;
      case kVsAdd: case kVsSub: case kVsMul: case kVsDp3: case kVsDp4: case kVsMin: case kVsMax: case kVsDst:
        sources = 2;
        break;
      case kVsMad: sources = 3; break;
      // Opcodes 20 to 24 are the matrix forms 4x4, 4x3, 3x4, 3x3 and 3x2. The expansion is the
      // number of rows, each of which becomes one dot product.
      case 20: sources = 2, expansion = 4; break;
      case 21: sources = 2, expansion = 3; break;
      case 22: sources = 2, expansion = 4; break;
      case 23: sources = 2, expansion = 3; break;
      case 24: sources = 2, expansion = 2; break;
      default:
        D3D8_WARN("d3d8: VS 1.1 opcode %u at dword %u is not implemented; the draw is refused.\n", op, h);
        return fail(p);
    }
    // The last operand sits at h + 1 + sources and must lie inside the copied code. For a
    // one-source instruction that is h + 2.
    if (h + sources + 1 >= n) {
      D3D8_ERROR("d3d8: VS 1.1 opcode %u at dword %u runs past the program's %u dword(s).\n", op, h, n);
      return fail(p);
    }
    // Room is demanded for every row, even rows the write mask will drop. At 125 instructions a
    // four-row matrix is refused, since 129 exceeds 128.
    if (p->count + expansion > kD3d8VsMaxInstructions) {
      D3D8_ERROR("d3d8: VS 1.1 program has more than the %u instruction slots the model allows.\n",
                 kD3d8VsMaxInstructions);
      return fail(p);
    }
    D3D8VsSource dest;
    if (!map_register(code[h + 1], true, &dest)) return fail(p);
    uint8_t mask = uint8_t((code[h + 1] >> 16) & 0xF);
    // An empty write mask is taken as all four components.
    if (!mask) mask = 0xF;
    D3D8VsSource src[3] = {};
    for (uint32_t k = 0; k < sources; ++k)
      if (!decode_source(code[h + 2 + k], &src[k])) return fail(p);
    if (op >= 20) {
      const uint8_t row_op = op <= 21 ? kVsDp4 : kVsDp3;
      // Row r takes constant c[n + r] and writes only component r of the destination. A 4x4
      // product with c4 therefore reads c4 to c7, and a mask of x and z emits rows 0 and 2 only.
      for (uint32_t row = 0; row < expansion; ++row) {
        if (!(mask & (1u << row))) continue;
        D3D8VsSource m = src[1];
        // Moving to the next row works on the bare number here, and the range check is left to run
        // time, when a0 is known.
        if (m.relative) {
          m.index = uint16_t(m.index + row);
        } else if (m.index >= kD3d8VsRegConst0 && m.index + row < kD3d8VsRegConst0 + 256) {
          m.index = uint16_t(m.index + row);
        } else {
          D3D8_ERROR("d3d8: VS 1.1 matrix row %u of register %u is not a constant.\n", row, unsigned(m.index));
          return fail(p);
        }
        D3D8VsInstruction& in = p->insn[p->count++];
        in = {row_op, uint8_t(1u << row), dest.index, {src[0], m, src[0]}};
      }
    } else {
      // Operand slots the opcode does not read are filled with the first source. The executor
      // ignores them, but the GPU encoding packs all three, so each needs a defined value.
      D3D8VsInstruction& in = p->insn[p->count++];
      in = {uint8_t(op), mask, dest.index, {src[0], sources > 1 ? src[1] : src[0], sources > 2 ? src[2] : src[0]}};
    }
    h += 2 + sources;
  }
  // The registers a batch must start at zero.
  uint64_t set = (1ull << kD3d8VsRegOPos) | (1ull << kD3d8VsRegOT0);
  for (uint32_t k = 0; k < p->count; ++k) {
    const D3D8VsInstruction& in = p->insn[k];
    // Both written and read registers join the set: a masked write leaves the other components as
    // they were, and a read may come before any write.
    if (in.dest < kD3d8VsRegisters) set |= 1ull << in.dest;
    for (uint32_t s = 0; s < d3d8_vs_source_count(in.opcode) && s < 3; ++s)
      if (!in.src[s].relative && in.src[s].index < kD3d8VsRegisters) set |= 1ull << in.src[s].index;
  }
  // Declared inputs are filled from the stream, so clearing them would be wasted. An undeclared
  // input that the program reads stays in the set and yields zeros.
  for (uint32_t r = 0; r < 17; ++r)
    if (p->inputs[r].present) set &= ~(1ull << (kD3d8VsRegInput0 + r));
  // The first colour starts at one instead of zero; the executor sets it separately.
  set &= ~(1ull << kD3d8VsRegOD0);
  p->zero_start = set;
  p->state = 1;
  return true;
}

// Bits 0-8 hold the index, 9-16 the swizzle, 17 the negation and 18 the relative flag. An absolute
// c5 with identity swizzle has index 48 and packs to 0x1C830. This layout has to match what the
// GPU interpreter unpacks.
uint32_t encode_source(const D3D8VsSource& s) {
  const uint32_t swizzle = uint32_t(s.swizzle[0]) | uint32_t(s.swizzle[1]) << 2 | uint32_t(s.swizzle[2]) << 4 |
                           uint32_t(s.swizzle[3]) << 6;
  return uint32_t(s.index) | swizzle << 9 | uint32_t(s.negate) << 17 | uint32_t(s.relative) << 18;
}

}  // namespace

// Matrix opcodes give 0 here; translate has already replaced them with dot products, so they do
// not occur in a translated program.
uint32_t d3d8_vs_source_count(uint32_t op) {
  static const uint8_t kCount[18] = {0, 1, 2, 2, 3, 2, 1, 1, 2, 2, 2, 2, 0, 0, 0, 0, 0, 2};
  return op < 18 ? kCount[op] : 0;
}

// Returns 0 on refusal, before any slot or generation is used. Both streams are copied, so the
// caller's arrays are not needed afterwards. Translation waits for first use, so an unsupported
// instruction does not make creation fail; it refuses the draw instead.
uint32_t d3d8_vs_create(const uint32_t* declaration, const uint32_t* function, uint32_t usage) {
  if (!declaration) {
    ++g_vc.refused;
    return 0;
  }
  uint32_t ndecl = 0;
  while (ndecl < 256 && declaration[ndecl] != 0xFFFFFFFFu) ++ndecl;
  // The end token must be among the first 256, which also bounds the copy to the slot's array.
  if (ndecl == 256) {
    D3D8_ERROR("d3d8: CreateVertexShader scanned %u declaration token(s) but found no D3DVSD_END; refusing an "
               "unterminated stream.\n",
               256u);
    ++g_vc.refused;
    return 0;
  }
  // Counts the end token too, because translate walks the copy until it meets that token.
  ++ndecl;
  uint32_t ncode = 0;
  if (function) {
    if (function[0] != 0xFFFE0101u) {
      D3D8_ERROR("d3d8: CreateVertexShader function begins 0x%08x, not the VS 1.1 version token 0xfffe0101.\n",
                 function[0]);
      ++g_vc.refused;
      return 0;
    }
    uint32_t i = 1;
    while (i < 4096 && (function[i] & 0xFFFF) != 0xFFFF) ++i;
    if (i == 4096) {
      D3D8_ERROR("d3d8: CreateVertexShader scanned %u bytecode dword(s) but found no D3DSIO_END; refusing an "
                 "unterminated program.\n",
                 4096u);
      ++g_vc.refused;
      return 0;
    }
    // Includes the end token. A null function leaves the count at 0 and is accepted as a shader
    // with a declaration only.
    ncode = i + 1;
  }
  uint32_t slot = 0;
  while (slot < kD3d8VsSlots && g_slots[slot].live) ++slot;
  if (slot == kD3d8VsSlots) {
    D3D8_ERROR("d3d8: CreateVertexShader found all %u shader slots live; refusing instead of losing an existing "
               "shader.\n",
               kD3d8VsSlots);
    ++g_vc.refused;
    return 0;
  }
  D3D8VertexShader& sh = g_slots[slot];
  // Clears the previous owner's translation and GPU state along with its tokens; otherwise a
  // reused slot would draw with the old program.
  memset(&sh, 0, sizeof sh);
  sh.live = 1;
  sh.generation = g_generation;
  g_generation = g_generation == 0xFFFF ? 1 : uint16_t(g_generation + 1);
  sh.usage = usage;
  memcpy(sh.declaration, declaration, ndecl * 4);
  sh.declaration_count = uint16_t(ndecl);
  if (ncode) memcpy(sh.bytecode, function, ncode * 4);
  sh.bytecode_count = uint16_t(ncode);
  ++g_vc.created;
  const uint32_t handle = handle_of(slot, sh.generation);
  std::string text;
  char word[16];
  for (uint32_t i = 0; i < ndecl; ++i) snprintf(word, sizeof word, " %08x", sh.declaration[i]), text += word;
  text += "\n      bytecode:";
  for (uint32_t i = 0; i < ncode; ++i) snprintf(word, sizeof word, " %08x", sh.bytecode[i]), text += word;
  D3D8_INFO("d3d8: CreateVertexShader -> 0x%08x (%u declaration token(s), %u bytecode dword(s), usage 0x%x)\n      "
            "declaration:%s\n",
            handle, ndecl, ncode, usage, text.c_str());
  return handle;
}

D3D8VertexShader* d3d8_vs_get(uint32_t handle, const char* caller) {
  // Real handles start at 0xF0000101, so anything up to 0xF0000000 is taken for a fixed-function
  // vertex format.
  if (handle <= 0xF0000000u) {
    D3D8_ERROR("d3d8: %s received 0x%08x, an FVF value rather than a created vertex-shader handle.\n", caller, handle);
    ++g_vc.refused;
    return nullptr;
  }
  const uint32_t slot = (handle - 1) & 0xFF, generation = ((handle - 1) >> 8) & 0xFFFF;
  // The slot byte can reach 255 in a malformed handle, so the bound is tested before the table is
  // read. The generation rejects an old handle whose slot now holds a newer shader.
  if (slot < kD3d8VsSlots && g_slots[slot].live && g_slots[slot].generation == generation) return &g_slots[slot];
  D3D8_ERROR("d3d8: %s received 0x%08x, which names no live vertex shader (slot %u, generation %u).\n", caller, handle,
             slot, generation);
  ++g_vc.refused;
  return nullptr;
}

int d3d8_vs_delete(uint32_t handle) {
  D3D8VertexShader* sh = d3d8_vs_get(handle, "DeleteVertexShader");
  if (!sh) return 0;
  // Only the live flag drops. The contents stay until the slot is reused and wiped.
  sh->live = 0;
  ++g_vc.deleted;
  return 1;
}

void d3d8_vs_reset() {
  // The generation counter is left running, so handles from before the reset do not match shaders
  // created after it.
  for (D3D8VertexShader& sh : g_slots) sh.live = 0;
}

const uint32_t* d3d8_vs_declaration(const D3D8VertexShader* sh, uint32_t* bytes) {
  if (bytes) *bytes = sh ? sh->declaration_count * 4u : 0;
  return sh ? sh->declaration : nullptr;
}

const uint32_t* d3d8_vs_function(const D3D8VertexShader* sh, uint32_t* bytes) {
  // A shader without a function reports null and 0 bytes, the same as a null shader.
  const bool has = sh && sh->bytecode_count;
  if (bytes) *bytes = has ? sh->bytecode_count * 4u : 0;
  return has ? sh->bytecode : nullptr;
}

// Builds the encoding once per shader and remembers the outcome, so a declined shader logs its
// reason a single time. The extent is written whenever translation succeeds, even if null is
// returned because the GPU cannot run the program.
const vd::gpu::GpuVsProgram* d3d8_vs_gpu_program(uint32_t handle, uint32_t* extent) {
  D3D8VertexShader* sh = d3d8_vs_get(handle, "draw");
  if (!sh) return nullptr;
  const D3D8VsProgram* p = vd::d3d8::d3d8_vs_program(sh);
  if (!p) return nullptr;
  if (extent) *extent = p->extent;
  if (sh->gpu_state == 1) return &sh->gpu;
  if (sh->gpu_state) return nullptr;
  if (p->inputs[16].present) {
    tarsel_log_info("d3d8", "VS 0x%08x declares input v%u; the GPU program has %u, so its draws run on the CPU "
                    "executor\n",
                    handle, 16u, 16u);
    sh->gpu_state = 0xFFFFFFFFu;
    return nullptr;
  }
  for (uint32_t r = 0; r < 16; ++r)
    if (p->inputs[r].present && (p->inputs[r].type == kShort2 || p->inputs[r].type == kShort4)) {
      tarsel_log_info("d3d8",
                      "VS 0x%08x input v%u has type %u, which the GPU program cannot fetch, so its draws run on the "
                      "CPU executor\n",
                      handle, r, unsigned(p->inputs[r].type));
      sh->gpu_state = 0xFFFFFFFFu;
      return nullptr;
    }
  // From here the build cannot be declined, so the state becomes 1 only after inputs, instructions
  // and count are all in place.
  memset(&sh->gpu, 0, sizeof sh->gpu);
  // The type is passed plus one so that 0 can mean an undeclared input; a single float, type 0,
  // goes in as 1.
  for (uint32_t r = 0; r < 16; ++r)
    vd::gpu::gpu_vs_program_set_input(&sh->gpu, r, p->inputs[r].present ? p->inputs[r].type + 1u : 0u,
                                      p->inputs[r].offset);
  for (uint32_t k = 0; k < p->count; ++k) {
    const D3D8VsInstruction& in = p->insn[k];
    uint32_t* w = sh->gpu.program.insn[k];
    // Opcode in bits 0-7, write mask in 8-15, destination from bit 16. A move to all of the
    // position register, index 30, packs to 0x001E0F01.
    w[0] = uint32_t(in.opcode) | uint32_t(in.write_mask) << 8 | uint32_t(in.dest) << 16;
    for (int s = 0; s < 3; ++s) w[1 + s] = encode_source(in.src[s]);
  }
  sh->gpu.program.info[0] = p->count;
  sh->gpu_state = 1;
  return &sh->gpu;
}

namespace vd::d3d8 {

const D3D8VsProgram* d3d8_vs_program(D3D8VertexShader* sh) {
  if (!sh) return nullptr;
  // Only success is cached. A shader in state 2 is walked again on each call and fails with the
  // same message.
  if (sh->program.state == 1) return &sh->program;
  return translate(sh) ? &sh->program : nullptr;
}

// Fills the vertex part of the draw for the executor asked for, with no fallback: a shader the GPU
// cannot run returns 0 here. The choice between the two is made in d3d8_vs_draw_source.
int d3d8_vs_draw_source_on(const D3D8State* s, const D3D8DrawRequest* r, D3D8VsExecutor executor, GpuDraw* d) {
  const uint32_t handle = s->vertex_shader;
  uint32_t extent = 0;
  const vd::gpu::GpuVsProgram* gpu = executor == kD3d8VsCpu ? nullptr : d3d8_vs_gpu_program(handle, &extent);
  if (executor != kD3d8VsCpu && !gpu) return 0;
  if (gpu) {
    if (r->stride == 0) {
      D3D8_ERROR("d3d8: programmable draw has a stream-0 stride of zero.\n");
      return 0;
    }
    // The stride must cover every declared element, or a vertex would read into the next one.
    if (r->stride < extent) {
      D3D8_ERROR("d3d8: the vertex declaration reads to byte %u, past stride %u.\n", extent, r->stride);
      return 0;
    }
    d->stride = r->stride;
    // The draw borrows the program from the shader's slot and the constants from the device state.
    // Neither is copied here, so both must stay unchanged until the draw has consumed them.
    d->vs_program = gpu;
    d->vs_constants = &s->vs_constants[0][0];
    d->position_offset = 0, d->pretransformed = 0, d->programmable = 1;
    d->diffuse_offset = 0, d->specular_offset = -1, d->texcoord_offset = 0, d->normal_offset = -1;
    ++g_vc.gpu_draws;
    g_vc.gpu_vertices += r->vertex_bytes / r->stride;
    return 1;
  }
  if (!r->vertex_guest || !r->vertex_bytes || !r->stride) {
    D3D8_ERROR("d3d8: programmable draw has no host-visible stream-0 bytes (guest=0x%08x bytes=%u stride=%u).\n",
               r->vertex_guest, r->vertex_bytes, r->stride);
    return 0;
  }
  const uint32_t n = r->vertex_bytes / r->stride;
  // The upper limit keeps 40 * n within 32 bits: 107374182 vertices make 4294967280 bytes, and one
  // more would wrap. A remainder shorter than a stride is ignored, so 100 bytes at stride 32 give
  // 3 vertices.
  if (r->vertex_bytes < r->stride || n > 107374182u) {
    D3D8_ERROR("d3d8: programmable draw derives %u vertices from %u bytes at stride %u.\n", n, r->vertex_bytes,
               r->stride);
    return 0;
  }
  std::vector<D3D8VSOutput> out;
  // An allocation failure refuses the draw instead of letting the exception reach the caller.
  try {
    out.resize(n);
  } catch (...) {
    return 0;
  }
  if (!d3d8_vs_execute(handle, &s->vs_constants[0][0], g_guest_memory_base + r->vertex_guest, r->vertex_bytes,
                       r->stride, 0, n, out.data()))
    return 0;
  // Created only after the executor has succeeded, so an upload failure is the one case that must
  // destroy it.
  const uint32_t buffer = gpu_buffer_create(vd::gpu::kGpuBufferVertex, 40u * n);
  if (!buffer) return 0;
  if (!gpu_buffer_upload(buffer, 0, out.data(), 40u * n)) {
    gpu_buffer_destroy(buffer);
    return 0;
  }
  d->vertex_buffer = buffer;
  // Hands the buffer over to the draw, which is then responsible for releasing it.
  d->owns_vertex_buffer = 1;
  d->stride = 40;
  d->vs_program = nullptr, d->vs_constants = nullptr;
  d->position_offset = 0, d->pretransformed = 0, d->programmable = 1;
  // Offsets and stride follow D3D8VSOutput: position at 0, colour at 16, texture coordinate at 32,
  // 40 bytes in all. A change to that struct has to be repeated here.
  d->diffuse_offset = 16, d->specular_offset = -1, d->texcoord_offset = 32, d->normal_offset = -1;
  return 1;
}

int d3d8_vs_draw_source(const D3D8State* s, const D3D8DrawRequest* r, GpuDraw* d) {
  uint32_t extent = 0;
  // The program lookup runs again inside the GPU path, but by then the result is cached in
  // gpu_state.
  const bool gpu = d3d8_vs_gpu_program(s->vertex_shader, &extent) != nullptr;
  return d3d8_vs_draw_source_on(s, r, gpu ? kD3d8VsGpu : kD3d8VsCpu, d);
}

void d3d8_vs_draw_gpu_counts(uint64_t* draws, uint64_t* vertices) {
  if (draws) *draws = g_vc.gpu_draws;
  if (vertices) *vertices = g_vc.gpu_vertices;
}

void d3d8_vs_reset_for_tests() {
  memset(g_slots, 0, sizeof g_slots);
  // Restarting the generation makes handles repeatable: the first shader created afterwards is
  // 0xF0000101 again.
  g_generation = 1;
  g_vc = {};
}

}  // namespace vd::d3d8

void d3d8_vs_beat_report() {
  uint64_t executions = 0, invocations = 0;
  vd::d3d8::d3d8_vs_execution_counts(&executions, &invocations);
  D3D8_INFO("[HB]           VS 1.1 on the GPU %lu draw(s) (+%lu) over %lu vertices (+%lu); CPU executor %lu draw(s) "
            "(+%lu), %lu vertex invocation(s) (+%lu)\n",
            (unsigned long)g_vc.gpu_draws, (unsigned long)(g_vc.gpu_draws - g_vc.beat_gpu_draws),
            (unsigned long)g_vc.gpu_vertices, (unsigned long)(g_vc.gpu_vertices - g_vc.beat_gpu_vertices),
            (unsigned long)executions, (unsigned long)(executions - g_vc.beat_executions),
            (unsigned long)invocations, (unsigned long)(invocations - g_vc.beat_invocations));
  // The snapshot is taken after printing; taken earlier, every increase would show as zero.
  g_vc.beat_gpu_draws = g_vc.gpu_draws, g_vc.beat_gpu_vertices = g_vc.gpu_vertices;
  g_vc.beat_executions = executions, g_vc.beat_invocations = invocations;
}

void d3d8_vs_report() {
  uint64_t executions = 0, invocations = 0;
  vd::d3d8::d3d8_vs_execution_counts(&executions, &invocations);
  unsigned live = 0;
  // The live flag is 0 or 1, so the sum is a count.
  for (const D3D8VertexShader& sh : g_slots) live += sh.live;
  D3D8_INFO("  d3d8: %lu vertex shader(s) created, %lu deleted, %u still live; %lu shader-lifecycle call(s) refused\n"
            "        VS 1.1 executor ran %lu draw(s), %lu vertex invocation(s)\n",
            (unsigned long)g_vc.created, (unsigned long)g_vc.deleted, live, (unsigned long)g_vc.refused,
            (unsigned long)executions, (unsigned long)invocations);
  if (g_vc.created && !executions && !g_vc.gpu_draws)
    D3D8_INFO("        NO created shader was executed -- this run proves the lifecycle only, not programmable "
              "drawing.\n");
  d3d8_vertex_shader_binding_report();
}
