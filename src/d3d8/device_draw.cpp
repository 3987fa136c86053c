// The device methods the game calls thousands of times a frame: transforms, viewport,
// render and stage states, the vertex- and pixel-shader methods and the three draws, plus
// the two call-site censuses (SetVertexShader values, SetVertexShaderConstant callers).
#include <cstdio>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "d3d8/d3d8_log.h"
#include "d3d8/device.h"
#include "d3d8/device_draw.h"
#include "d3d8/draw.h"
#include "d3d8/vertex_shader.h"
#include "gpu/draw.h"
#include "gpu/frame.h"
#include "gpu/resources.h"
#include "guest/modules.h"

using vd::gpu::GpuDraw;

namespace {

// Guest calls reach these handlers through the method table that d3d8_device_draw_methods fills. A
// handler reads its arguments from the guest stack with d3d8_arg, checks guest pointers, reads or
// changes the shared D3D8State and answers through ret. Setters mostly just record; the three draw
// calls turn the recorded state into a D3D8DrawRequest, which draw_road builds, submits and
// releases. DrawPrimitiveUP also keeps one GPU vertex buffer between calls, until
// d3d8_device_draw_release. Beside this, two fixed tables of 16 entries count shader bindings and
// constant uploads for the line and report functions at the end.
struct VsSeen {
  uint32_t value, calls;
};
// First come, first kept: the first 16 distinct values get a slot, and calls with further values
// only raise g_vs_seen_dropped.
VsSeen g_vs_seen[16];
int g_vs_nseen = 0;
unsigned long g_vs_seen_dropped = 0;

// One guest call site, keyed by its return address `ret`. The registers it has written span lowest
// up to but not including highest. `callers` holds function entry addresses found on the stack,
// nearest first.
struct VscSite {
  uint32_t ret, calls, lowest, highest;
  uint32_t callers[6];
  uint32_t ncallers;
};
VscSite g_vsc[16];
int g_nvsc = 0;
// g_vsc_calls counts every call that reaches the census, so it equals the calls of all the table
// entries plus g_vsc_overflow.
unsigned long g_vsc_calls = 0, g_vsc_overflow = 0;

// The GPU buffer that DrawPrimitiveUP uploads into, and its size in bytes. Handle 0 means there is
// none, and the capacity is then 0 too.
uint32_t g_up_vertices = 0, g_up_capacity = 0;

D3D8State* st() { return d3d8_device_state(); }
// Folds every refusal into the one invalid-call code. It returns void, so handlers can write
// `return ret(cpu, 0)` to answer and leave in one statement.
void ret(X86pCpu* cpu, int ok) { d3d8_ret(cpu, ok ? kD3dOk : kD3dErrInvalidCall); }

void SetTransform(D3D8Object*, X86pCpu* cpu) {
  const uint32_t type = d3d8_arg(cpu, 0);
  // Bounds the index into the transforms and transform_set arrays, so it has to come before either
  // is touched.
  if (type >= kD3d8Transforms) return ret(cpu, 0);
  const void* m = d3d8_guest_ptr(d3d8_arg(cpu, 1), sizeof(D3DMATRIX), kD3d8Read, "matrix");
  if (!m) return ret(cpu, 0);
  memcpy(&st()->transforms[type], m, sizeof(D3DMATRIX));
  // Marked only after the copy, so a refused call leaves both the old matrix and its flag as they
  // were.
  st()->transform_set[type] = 1;
  // The world matrix is read by every draw afresh; the others are kept with their products.
  if (type != kD3dTsWorld) d3d8_state_changed(kD3d8ChangedTransforms);
  ret(cpu, 1);
}

void GetTransform(D3D8Object*, X86pCpu* cpu) {
  const uint32_t type = d3d8_arg(cpu, 0);
  if (type >= kD3d8Transforms) return ret(cpu, 0);
  void* m = d3d8_guest_ptr(d3d8_arg(cpu, 1), sizeof(D3DMATRIX), kD3d8Write, "matrix");
  if (!m) return ret(cpu, 0);
  memcpy(m, &st()->transforms[type], sizeof(D3DMATRIX));
  ret(cpu, 1);
}

void SetViewport(D3D8Object*, X86pCpu* cpu) {
  const void* p = d3d8_guest_ptr(d3d8_arg(cpu, 0), sizeof(D3DVIEWPORT8), kD3d8Read, "viewport");
  if (!p) return ret(cpu, 0);
  D3DVIEWPORT8 v;
  memcpy(&v, p, sizeof v);
  st()->viewport = v;
  st()->viewport_set = 1;
  // Unlike most setters here this one also goes to the renderer at once, so a change between two
  // draws takes effect in order. The mirror copy is what GetViewport answers from.
  gpu_frame_viewport(int32_t(v.x), int32_t(v.y), int32_t(v.width), int32_t(v.height), v.min_z, v.max_z);
  ret(cpu, 1);
}

void GetViewport(D3D8Object*, X86pCpu* cpu) {
  void* p = d3d8_guest_ptr(d3d8_arg(cpu, 0), sizeof(D3DVIEWPORT8), kD3d8Write, "viewport");
  if (!p) return ret(cpu, 0);
  memcpy(p, &st()->viewport, sizeof(D3DVIEWPORT8));
  ret(cpu, 1);
}

void SetRenderState(D3D8Object*, X86pCpu* cpu) {
  const uint32_t state = d3d8_arg(cpu, 0), value = d3d8_arg(cpu, 1);
  // Both log lines come before the state is set, so a value that d3d8_state_set_render then
  // refuses is logged as well.
  if (state == 139) vd::d3d8::d3d8_lightlog("SETRENDERSTATE", "AMBIENT=%08lx", (unsigned long)value);
  if (state == 137) vd::d3d8::d3d8_lightlog("SETRENDERSTATE", "LIGHTING=%lu", (unsigned long)value);
  ret(cpu, d3d8_state_set_render(st(), state, value));
}

void GetRenderState(D3D8Object*, X86pCpu* cpu) {
  const uint32_t state = d3d8_arg(cpu, 0);
  // The pointer is tested before the state is looked up, and the value is written only when both
  // succeed, so a failed call leaves the guest's word untouched.
  if (!d3d8_guest_ptr(d3d8_arg(cpu, 1), 4, kD3d8Write, "render state out-pointer")) return ret(cpu, 0);
  uint32_t value = 0;
  if (!d3d8_state_get_render(st(), state, &value)) return ret(cpu, 0);
  d3d8_put32(d3d8_arg(cpu, 1), value);
  ret(cpu, 1);
}

void SetTextureStageState(D3D8Object*, X86pCpu* cpu) {
  ret(cpu, d3d8_state_set_stage(st(), d3d8_arg(cpu, 0), d3d8_arg(cpu, 1), d3d8_arg(cpu, 2)));
}

void GetTextureStageState(D3D8Object*, X86pCpu* cpu) {
  if (!d3d8_guest_ptr(d3d8_arg(cpu, 2), 4, kD3d8Write, "stage state out-pointer")) return ret(cpu, 0);
  uint32_t value = 0;
  if (!d3d8_state_get_stage(st(), d3d8_arg(cpu, 0), d3d8_arg(cpu, 1), &value)) return ret(cpu, 0);
  d3d8_put32(d3d8_arg(cpu, 2), value);
  ret(cpu, 1);
}

// Answers one pass without looking at the current state, and returns OK even if the out-pointer is
// null or not writable.
void ValidateDevice(D3D8Object*, X86pCpu* cpu) {
  const uint32_t out = d3d8_arg(cpu, 0);
  if (out && d3d8_guest_ptr(out, 4, kD3d8Write, "passes")) d3d8_put32(out, 1);
  d3d8_ret(cpu, kD3dOk);
}

// Copies up to `count` guest words until `is_end` holds, page-tested; the words after an
// unreadable one stay 0, which no end test accepts.
template <typename End>
void copy_guest_words(uint32_t address, uint32_t* out, uint32_t count, End is_end) {
  // Callers pass static buffers, so without this clearing the words of an earlier shader would
  // show up behind a stream that stopped early.
  memset(out, 0, size_t(count) * 4);
  for (uint32_t i = 0; i < count; ++i) {
    // The address is computed in 64 bits so that a stream near the top of guest memory stops
    // instead of wrapping to 0. A word at 0xFFFFFFFC ends exactly at 0x100000000 and is still
    // read; the next one is refused.
    const uint64_t a = uint64_t(address) + 4ull * i;
    if (a + 4 > 0x100000000ull || !guest_memory_is_readable(uint32_t(a), 4)) return;
    out[i] = d3d8_get32(uint32_t(a));
    if (is_end(i, out[i])) return;
  }
}

void CreateVertexShader(D3D8Object*, X86pCpu* cpu) {
  const uint32_t decl = d3d8_arg(cpu, 0), function = d3d8_arg(cpu, 1), out = d3d8_arg(cpu, 2),
                 usage = d3d8_arg(cpu, 3);
  if (!decl) {
    d3d8_guest_ptr(0, 4, kD3d8Read, "declaration");
    return ret(cpu, 0);
  }
  // Tested before creation, so no shader is made whose handle could not be handed back.
  if (!d3d8_guest_ptr(out, 4, kD3d8Write, "shader handle out-pointer")) return ret(cpu, 0);
  if (!function) D3D8_INFO("d3d8: CreateVertexShader without a function: a declaration-only shader.\n");
  const uint32_t handle = d3d8_vs_create_guest(decl, function, usage);
  // Written on failure too: the guest then finds 0 in its handle and gets the invalid-call code.
  d3d8_put32(out, handle);
  ret(cpu, handle != 0);
}

void SetVertexShader(D3D8Object*, X86pCpu* cpu) {
  const uint32_t value = d3d8_arg(cpu, 0);
  int i = 0;
  // The census runs before the handle check below, so a refused value is counted like an accepted
  // one.
  for (; i < g_vs_nseen; ++i)
    if (g_vs_seen[i].value == value) break;
  if (i < g_vs_nseen)
    ++g_vs_seen[i].calls;
  else if (g_vs_nseen < 16)
    g_vs_seen[g_vs_nseen++] = {value, 1};
  else
    ++g_vs_seen_dropped;
  // Values above 0xF0000000 must name an existing shader; lower ones are stored unchecked as
  // vertex formats. A refusal keeps the earlier binding.
  if (value > 0xF0000000u && !d3d8_vs_get(value, "SetVertexShader")) return ret(cpu, 0);
  st()->vertex_shader = value;
  ret(cpu, 1);
}

void GetVertexShader(D3D8Object*, X86pCpu* cpu) {
  if (!d3d8_out32(d3d8_arg(cpu, 0), st()->vertex_shader, "vertex shader out-pointer")) return ret(cpu, 0);
  ret(cpu, 1);
}

void DeleteVertexShader(D3D8Object*, X86pCpu* cpu) {
  const uint32_t handle = d3d8_arg(cpu, 0);
  // Unbinds first, so the state does not go on naming a shader that the next line deletes.
  if (st()->vertex_shader == handle) st()->vertex_shader = 0;
  ret(cpu, d3d8_vs_delete(handle));
}

void census_constant_site(X86pCpu* cpu, uint32_t first, uint32_t count) {
  ++g_vsc_calls;
  // Relies on esp still pointing at the guest's return address, so the census has to be taken
  // before the handler answers through ret.
  const uint32_t site = d3d8_get32(cpu->esp);
  for (int i = 0; i < g_nvsc; ++i) {
    VscSite& s = g_vsc[i];
    if (s.ret != site) continue;
    ++s.calls;
    if (first < s.lowest) s.lowest = first;
    // One past the last register: first 4 with count 3 gives 7. A count of 0 adds no register.
    if (first + count > s.highest) s.highest = first + count;
    return;
  }
  if (g_nvsc >= 16) {
    ++g_vsc_overflow;
    return;
  }
  VscSite& s = g_vsc[g_nvsc++];
  s = {site, 1, first, first + count, {}, 0};
  // Runs only at the first sighting of a site, so the callers describe that first call and later
  // calls skip the cost. It looks at up to 127 words, esp+4 to esp+508, and stops at six callers
  // or at unreadable memory.
  for (uint32_t a = cpu->esp + 4; a < cpu->esp + 512 && s.ncallers < 6; a += 4) {
    if (!guest_memory_is_readable(a, 4)) break;
    const uint32_t word = d3d8_get32(a);
    // A word counts as a possible return address only if it lies in a loaded module and inside a
    // known function; other stack data is passed over.
    if (!x86_module_for(word)) continue;
    const uint32_t entry = x86_native_entry_containing(word, nullptr);
    if (!entry) continue;
    // Drops only direct repeats: entries found as A, A, B, A are kept as A, B, A.
    if (s.ncallers && s.callers[s.ncallers - 1] == entry) continue;
    s.callers[s.ncallers++] = entry;
  }
}

void SetVertexShaderConstant(D3D8Object*, X86pCpu* cpu) {
  const uint32_t first = d3d8_arg(cpu, 0), data = d3d8_arg(cpu, 1), count = d3d8_arg(cpu, 2);
  // Testing first on its own keeps 256 - first from wrapping. With first 250, a count of 6 reaches
  // the last register and 7 is refused.
  if (first > 255 || count > 256 - first) return ret(cpu, 0);
  // A count of 0 still needs a pointer good for one 16-byte register; the copy then moves nothing.
  const void* p = d3d8_guest_ptr(data, count ? count * 16 : 16, kD3d8Read, "shader constants");
  if (!p) return ret(cpu, 0);
  census_constant_site(cpu, first, count);
  memcpy(st()->vs_constants[first], p, size_t(count) * 16);
  ret(cpu, 1);
}

void GetVertexShaderConstant(D3D8Object*, X86pCpu* cpu) {
  const uint32_t first = d3d8_arg(cpu, 0), data = d3d8_arg(cpu, 1), count = d3d8_arg(cpu, 2);
  if (first > 255 || count > 256 - first) return ret(cpu, 0);
  void* p = d3d8_guest_ptr(data, count ? count * 16 : 16, kD3d8Write, "shader constants");
  if (!p) return ret(cpu, 0);
  memcpy(p, st()->vs_constants[first], size_t(count) * 16);
  ret(cpu, 1);
}

// Serves both getters in the usual two calls: with null data it stores the needed size, and with a
// buffer it copies. The caller's size word is an input in the second case and is not rewritten.
void copy_shader_bytes(X86pCpu* cpu, const char* name, bool function) {
  const uint32_t handle = d3d8_arg(cpu, 0), data = d3d8_arg(cpu, 1), size_ptr = d3d8_arg(cpu, 2);
  D3D8VertexShader* shader = d3d8_vs_get(handle, name);
  if (!shader || !d3d8_guest_ptr(size_ptr, 4, kD3d8Write, "size")) return ret(cpu, 0);
  uint32_t bytes = 0;
  const uint32_t* words = function ? d3d8_vs_function(shader, &bytes) : d3d8_vs_declaration(shader, &bytes);
  if (!data) {
    d3d8_put32(size_ptr, bytes);
    return ret(cpu, 1);
  }
  // A buffer that is too small is refused outright, with no partial copy.
  if (d3d8_get32(size_ptr) < bytes) return ret(cpu, 0);
  // An empty stream succeeds without the data pointer being tested.
  if (bytes) {
    void* out = d3d8_guest_ptr(data, bytes, kD3d8Write, "shader bytes");
    if (!out) return ret(cpu, 0);
    memcpy(out, words, bytes);
  }
  ret(cpu, 1);
}
void GetVertexShaderDeclaration(D3D8Object*, X86pCpu* cpu) {
  copy_shader_bytes(cpu, "GetVertexShaderDeclaration", false);
}
void GetVertexShaderFunction(D3D8Object*, X86pCpu* cpu) { copy_shader_bytes(cpu, "GetVertexShaderFunction", true); }

void SetPixelShader(D3D8Object*, X86pCpu* cpu) {
  const uint32_t handle = d3d8_arg(cpu, 0);
  // Zero, which unbinds, is the only value this method stores; any other handle is refused and
  // leaves the binding alone.
  if (handle == 0) {
    st()->pixel_shader = 0;
    return ret(cpu, 1);
  }
  D3D8_ERROR("d3d8: SetPixelShader(0x%08x) -- this host has never created a pixel shader, so that handle cannot be "
             "one of its.\n  There is no ps.1.x translator here; CreatePixelShader reports itself by name and is the "
             "work item.\n  Refusing rather than binding nothing, which would draw the fixed-function result in a "
             "shader's place.\n",
             handle);
  ret(cpu, 0);
}

void GetPixelShader(D3D8Object*, X86pCpu* cpu) {
  if (!d3d8_out32(d3d8_arg(cpu, 0), st()->pixel_shader, "pixel shader out-pointer")) return ret(cpu, 0);
  ret(cpu, 1);
}

// Steps 3 and 4 of every draw: build, hand to the renderer, release.
void draw_road(X86pCpu* cpu, const D3D8DrawRequest* request) {
  GpuDraw draw;
  // A failed build returns without d3d8_release_draw, so d3d8_build_draw must leave nothing to
  // release when it fails.
  if (!d3d8_build_draw(st(), request, &draw)) return ret(cpu, 0);
  // A draw the renderer turns down is left out of the count, but it is still released and the
  // guest still gets OK.
  if (gpu_draw(&draw)) d3d8_device_count_draw();
  d3d8_release_draw(&draw);
  ret(cpu, 1);
}

void DrawPrimitive(D3D8Object*, X86pCpu* cpu) {
  D3D8DrawRequest r;
  if (!fill_request(&r, st(), d3d8_arg(cpu, 0), d3d8_arg(cpu, 2), 0, 1)) return ret(cpu, 0);
  r.start_vertex = d3d8_arg(cpu, 1);
  draw_road(cpu, &r);
}

void DrawIndexedPrimitive(D3D8Object*, X86pCpu* cpu) {
  D3D8DrawRequest r;
  if (!fill_request(&r, st(), d3d8_arg(cpu, 0), d3d8_arg(cpu, 4), 1, 1)) return ret(cpu, 0);
  if (!r.index_buffer) {
    D3D8_ERROR("d3d8: DrawIndexedPrimitive with no index buffer bound.\n");
    return ret(cpu, 0);
  }
  r.min_index = d3d8_arg(cpu, 1);
  r.vertex_count = d3d8_arg(cpu, 2);
  r.start_index = d3d8_arg(cpu, 3);
  // D3D8 takes the base vertex with the index buffer, not with the draw, so it comes from the
  // state. The cast makes it signed: 0xFFFFFFFF means -1.
  r.base_vertex = int32_t(st()->base_vertex_index);
  draw_road(cpu, &r);
}

void DrawPrimitiveUP(D3D8Object*, X86pCpu* cpu) {
  const uint32_t type = d3d8_arg(cpu, 0), n = d3d8_arg(cpu, 1), data = d3d8_arg(cpu, 2), stride = d3d8_arg(cpu, 3);
  if (!data || !stride) {
    if (!data) d3d8_guest_ptr(0, 4, kD3d8Read, "vertex data");
    return ret(cpu, 0);
  }
  if (type < 1 || type > 6) {
    D3D8_ERROR("d3d8: DrawPrimitiveUP primitive type %u is outside D3D8's 1..6 range.\n", type);
    return ret(cpu, 0);
  }
  // Held in 64 bits because 3 * n can pass 32 bits. Ten primitives need 30 vertices as a triangle
  // list and 12 as a strip or fan, which share the default case since the type is already known to
  // be 1 to 6.
  uint64_t vertices;
  switch (type) {
    case kD3dPtPointList: vertices = n; break;
    case kD3dPtLineList: vertices = 2ull * n; break;
    case kD3dPtLineStrip: vertices = uint64_t(n) + 1; break;
    case kD3dPtTriangleList: vertices = 3ull * n; break;
    default: vertices = uint64_t(n) + 2; break;
  }
  if (vertices > 0xFFFFFFFFull) {
    D3D8_ERROR("d3d8: DrawPrimitiveUP vertex count overflow for %u primitive(s) of type %u.\n", n, type);
    return ret(cpu, 0);
  }
  // Both factors fit in 32 bits, so the product cannot overflow 64. Thirty vertices of stride 24
  // make 720 bytes.
  const uint64_t bytes64 = vertices * stride;
  if (bytes64 > 0xFFFFFFFFull) return ret(cpu, 0);
  const uint32_t bytes = uint32_t(bytes64);
  // A list of no primitives has 0 bytes, yet its pointer is still tested for one byte.
  const void* source = d3d8_guest_ptr(data, bytes ? bytes : 1, kD3d8Read, "vertex data");
  if (!source) return ret(cpu, 0);
  // The buffer is replaced only when too small, at exactly the new size: after 720 bytes, a draw
  // of 480 reuses it and one of 960 replaces it. If creation fails, handle and capacity are both 0
  // and the next call tries again.
  if (g_up_capacity < bytes || !g_up_vertices) {
    if (g_up_vertices) gpu_buffer_destroy(g_up_vertices);
    g_up_vertices = gpu_buffer_create(vd::gpu::kGpuBufferVertex, bytes);
    g_up_capacity = g_up_vertices ? bytes : 0;
  }
  if (!g_up_vertices || !gpu_buffer_upload(g_up_vertices, 0, source, bytes)) return ret(cpu, 0);
  D3D8DrawRequest r;
  fill_request(&r, st(), type, n, 0, 0);
  // Set after fill_request so that the draw uses the uploaded vertices and the caller's stride,
  // whatever was filled in before.
  r.vertex_buffer = g_up_vertices;
  r.vertex_guest = data;
  r.vertex_bytes = bytes;
  r.stride = stride;
  draw_road(cpu, &r);
}

}  // namespace

// The indices are the IDirect3DDevice8 vtable positions, so a wrong one sends a guest call to
// another method. Setter and getter order varies: SetRenderState precedes its getter, while
// GetTextureStageState precedes its setter. The table must reach at least slot 89, and slots not
// named here keep what they hold.
void d3d8_device_draw_methods(D3D8MethodFn* t) {
  t[37] = SetTransform;
  t[38] = GetTransform;
  t[40] = SetViewport;
  t[41] = GetViewport;
  t[42] = d3d8_dev_SetMaterial;
  t[44] = d3d8_dev_SetLight;
  t[46] = d3d8_dev_LightEnable;
  t[50] = SetRenderState;
  t[51] = GetRenderState;
  t[62] = GetTextureStageState;
  t[63] = SetTextureStageState;
  t[64] = ValidateDevice;
  t[70] = DrawPrimitive;
  t[71] = DrawIndexedPrimitive;
  t[72] = DrawPrimitiveUP;
  t[75] = CreateVertexShader;
  t[76] = SetVertexShader;
  t[77] = GetVertexShader;
  t[78] = DeleteVertexShader;
  t[79] = SetVertexShaderConstant;
  t[80] = GetVertexShaderConstant;
  t[81] = GetVertexShaderDeclaration;
  t[82] = GetVertexShaderFunction;
  t[88] = SetPixelShader;
  t[89] = GetPixelShader;
}

uint32_t d3d8_vs_create_guest(uint32_t declaration, uint32_t function, uint32_t usage) {
  // Static, so 17 KB stays off the host stack; each call overwrites them, so two calls must not
  // overlap.
  static uint32_t decl[256], code[4096];
  // A declaration ends at the word 0xFFFFFFFF, which is copied too. One with no end in its first
  // 256 words is cut there.
  copy_guest_words(declaration, decl, 256, [](uint32_t, uint32_t w) { return w == 0xFFFFFFFFu; });
  // A function ends at a word whose low half is 0xFFFF, such as 0x0000FFFF. The first word is the
  // version token, so it is not tested.
  if (function)
    copy_guest_words(function, code, 4096, [](uint32_t i, uint32_t w) { return i > 0 && (w & 0xFFFF) == 0xFFFF; });
  return d3d8_vs_create(decl, function ? code : nullptr, usage);
}

void d3d8_device_draw_release() {
  if (g_up_vertices) gpu_buffer_destroy(g_up_vertices);
  // Clearing both makes a second release harmless and lets the next DrawPrimitiveUP create a fresh
  // buffer.
  g_up_vertices = 0, g_up_capacity = 0;
}

uint32_t d3d8_up_capacity() { return g_up_capacity; }

size_t d3d8_vertex_shader_binding_line(char* buffer, size_t size) {
  if (!buffer || !size) return 0;
  int handles = 0;
  // Bit 0 marks a shader handle, so adding it up counts the handles.
  for (int i = 0; i < g_vs_nseen; ++i) handles += g_vs_seen[i].value & 1;
  int at = snprintf(buffer, size, "%d distinct SetVertexShader value(s), %u of them SHADER handles:", g_vs_nseen,
                    unsigned(handles));
  if (at < 0) return 0;
  // snprintf returns the length it wanted, not what it wrote; on a cut line the real length is
  // size - 1.
  if (size_t(at) >= size) return size - 1;
  if (!g_vs_nseen && size - size_t(at) >= 20) at += snprintf(buffer + at, size - size_t(at), " the engine bound NONE");
  // An entry takes at most 12 characters and a terminator, as in " 0xffffffff*". Asking for 20
  // free bytes means it fits, and size - at cannot wrap below zero.
  for (int i = 0; i < g_vs_nseen && size - size_t(at) >= 20; ++i)
    at += snprintf(buffer + at, size - size_t(at), " 0x%x%s", g_vs_seen[i].value, g_vs_seen[i].value & 1 ? "*" : "");
  // The NONE text is 22 characters long and can be cut when only 20 to 22 bytes were free, which
  // would leave `at` past the end; this brings it back to the length actually stored.
  return size_t(at) < size ? size_t(at) : size - 1;
}

void d3d8_vertex_shader_binding_report() {
  if (g_vs_seen_dropped)
    D3D8_INFO("  d3d8 SetVertexShader: %d distinct value(s), and %lu call(s) with further values this table could not "
              "hold\n",
              g_vs_nseen, g_vs_seen_dropped);
  else
    D3D8_INFO("  d3d8 SetVertexShader: %d distinct value(s)\n", g_vs_nseen);
  if (!g_vs_nseen)
    D3D8_INFO("        the engine NEVER bound a vertex format or a shader. Every draw used whatever was current at "
              "device creation.\n");
  for (int i = 0; i < g_vs_nseen; ++i)
    D3D8_INFO("        0x%08x  x%-8lu  %s\n", g_vs_seen[i].value, (unsigned long)g_vs_seen[i].calls,
              g_vs_seen[i].value & 1 ? "a SHADER HANDLE (D3DFVF_RESERVED0 set)" : "an FVF code");
}

size_t d3d8_vsconst_caller_line(char* buffer, size_t size) {
  if (!buffer || !size) return 0;
  const int at = snprintf(buffer, size, "SetVertexShaderConstant: %lu call(s) from %d distinct site(s)%s",
                          g_vsc_calls, g_nvsc, g_vsc_overflow ? " (MORE than the census holds)" : "");
  if (at < 0) return 0;
  return size_t(at) < size ? size_t(at) : size - 1;
}

namespace {
void place(uint32_t address, const char** module, uint32_t* offset, const char** name) {
  *module = "?", *offset = 0, *name = "(unnamed)";
  const char* export_name = nullptr;
  X86Module* m = x86_module_for(address);
  const uint32_t entry = x86_native_entry_containing(address, &export_name);
  // The offset is that of the containing function's entry if one is known, otherwise of the
  // address itself. With base 0x400000 and entry 0x401230, address 0x401256 gives 0x1230. Outside
  // any module it stays 0.
  if (m) {
    *module = m->name;
    *offset = (entry ? entry : address) - (m->base ? *m->base : 0);
  }
  if (export_name) *name = export_name;
}
}  // namespace

void d3d8_vsconst_caller_report() {
  D3D8_INFO("SetVertexShaderConstant: %lu call(s) from %d distinct call site(s) (census holds %d):\n", g_vsc_calls,
            g_nvsc, 16);
  if (!g_nvsc)
    D3D8_INFO("  NONE. Either no shader constant was ever set, or the census never ran -- not that the callers are "
              "unknown.\n");
  for (int i = 0; i < g_nvsc; ++i) {
    const VscSite& s = g_vsc[i];
    const char *module, *name;
    uint32_t offset;
    place(s.ret, &module, &offset, &name);
    const bool in_module = x86_module_for(s.ret) != nullptr;
    // The second register number is exclusive: a site that wrote only c4 to c6 prints c[4..7].
    D3D8_INFO("  ret 0x%08x  %10lu call(s)  c[%u..%u]  %s%s+0x%x  %s\n", s.ret, (unsigned long)s.calls, s.lowest,
              s.highest, module, in_module ? "!" : "", in_module ? offset : 0u, name);
    for (uint32_t k = 0; k < s.ncallers; ++k) {
      place(s.callers[k], &module, &offset, &name);
      D3D8_INFO("      above [%d] %s+0x%x  %s\n", int(k), module, offset, name);
    }
    if (!s.ncallers)
      D3D8_INFO("      (no caller above it was identified on the stack -- not that there is none)\n");
    D3D8_INFO("      ^ a STACK SCAN, not an unwind: a stale return address in a dead frame reads the same as a live "
              "one. Leads to confirm, not a call chain.\n");
  }
  if (g_vsc_overflow) D3D8_INFO("  and %lu call(s) from sites past the census.\n", g_vsc_overflow);
}

namespace vd::d3d8 {
void d3d8_device_draw_reset_for_tests() {
  memset(g_vs_seen, 0, sizeof g_vs_seen);
  g_vs_nseen = 0, g_vs_seen_dropped = 0;
  memset(g_vsc, 0, sizeof g_vsc);
  g_nvsc = 0, g_vsc_calls = 0, g_vsc_overflow = 0;
  // Only forgets the handle; destroying the GPU buffer is left to d3d8_device_draw_release.
  g_up_vertices = 0, g_up_capacity = 0;
}
}  // namespace vd::d3d8
