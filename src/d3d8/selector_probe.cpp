// The selector probe: which engine code produced a given draw. Every draw of the chosen
// class gets a candidate line (texture identity, geometry and screen bounds, the
// transforms, the engine's matrix operations behind the world matrix, the render state),
// and after the build a result line. The engine's matrix routines are hooked while the
// probe is armed: each hook records its arguments into a ring and runs the engine's own
// body; the visual context's world-matrix set then traces the matrix it was handed back
// through the multiplies, copies and transform sets that made it.
#include "d3d8/selector_probe.h"

#include <cmath>
#include <cstring>

#include "config/overrides.h"
#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "d3d8/d3d8_log.h"
#include "guest/boundary.h"
#include "guest/guest_call.h"

namespace vd::d3d8 {
namespace {

using vd::config::ConfigOverride;

// These index the device state's transforms and transform_set arrays. In Direct3D 8 the first
// world matrix is transform 256, so those arrays have to reach past it.
constexpr uint32_t kTsView = 2, kTsProjection = 3, kTsWorld = 256;
constexpr uint32_t kWorldMatrixType = 1;        // the visual context's type of the world matrix
constexpr uint32_t kAttributeMatrixOffset = 12;  // an attribute object keeps its matrix here
constexpr uint32_t kTransformKeyOffset = 32;     // and a transform object its key
constexpr float kBehindW = 1e-6f;

// --- Engine operation rings ---

struct AttrSet {
  // object is ecx on entry, caller the return address and source the first stack argument. All
  // three are guest addresses, so they are compared and printed but not dereferenced later.
  uint32_t object, caller, source;
};
struct Multiply {
  // The two values are copies taken as the multiply starts. The addresses alone would not do,
  // since the guest may have overwritten that memory by the time a draw is written out.
  uint32_t output, caller, left, right, inputs_readable;
  float left_value[16], right_value[16];
};
struct Copy {
  uint32_t destination, caller, source, source_readable;
  float source_value[16];
};
struct TransformSet {
  // key is the object's address plus kTransformKeyOffset, not the object itself, so that it can be
  // compared directly with the left operand address of a multiply: an object at 0x2000 is filed
  // under 0x2020.
  uint32_t key, caller, source;
  D3D8SelectorTitleBuilder title_builder;
};

// Written in turn; the count grows without bound and the newest entry is count - 1.
template <typename T>
struct Ring {
  T entries[kSelectorRingEntries];
  uint64_t count;

  // The slot is cleared before it is handed out, so nothing of the entry it replaces shows
  // through. It counts as the newest entry at once, before the caller has filled it.
  T& next() {
    T& e = entries[count % kSelectorRingEntries];
    e = T{};
    ++count;
    return e;
  }
  // The newest entry the test accepts, looking back over at most the ring's size.
  template <typename Test>
  const T* newest(Test test) const {
    // back stays at or below count, so the subtraction cannot wrap. If a ring held 4 entries and
    // count were 6, back would run from 1 to 4 and visit slots 1, 0, 3 and 2, newest first.
    const uint64_t n = count < kSelectorRingEntries ? count : kSelectorRingEntries;
    for (uint64_t back = 1; back <= n; ++back) {
      const T& e = entries[(count - back) % kSelectorRingEntries];
      if (test(e)) return &e;
    }
    return nullptr;
  }
};

Ring<AttrSet> g_attr_sets;
Ring<Multiply> g_multiplies;
Ring<Copy> g_copies;
Ring<TransformSet> g_transform_sets;
// Rebuilt whenever the engine sets its world matrix and read by each draw request after that, so
// draws that share a world matrix set also share this record.
D3D8SelectorWorldProvenance g_world;
D3D8SelectorTitleBuilder g_title_builder;

// --- Settings and output ---

struct Probe {
  int state;  // 0 settings not read yet, 1 writing, -1 off for the run
  int untextured;
  uint32_t width, height, primitive_count;
  FILE* file;
  // frame_seen separates "no request yet" from a genuine frame 0, because frame also starts at
  // zero.
  uint32_t frame, order, frame_seen;
};
Probe g_probe;
int g_enabled = -1;

// An unreadable word comes back as 0, so a zero address in the output may mean either a null
// argument or a stack slot that could not be read.
uint32_t guest_word(uint32_t address) {
  uint32_t v = 0;
  if (!guest_memory_try_read(address, &v, 4)) return 0;
  return v;
}
float guest_float(uint32_t address) {
  const uint32_t bits = guest_word(address);
  float f;
  memcpy(&f, &bits, 4);
  return f;
}
// 1 with the 16 floats, or 0 with zeros when the 64 bytes are not all readable.
uint32_t guest_matrix(uint32_t address, float out[16]) {
  if (guest_memory_is_readable(address, 64) && guest_memory_try_read(address, out, 64)) return 1;
  memset(out, 0, 16 * sizeof(float));
  return 0;
}

// Positive decimal digits to the end of the text, fitting in 32 bits.
int parse_positive(const char* text, const char* end, uint32_t* out) {
  // end is exclusive. The range test after every digit keeps v within 32 bits before the next
  // multiply, so the 64-bit sum cannot overflow: 4294967295 passes and 4294967296 fails. Empty
  // text and zero are refused, leading zeros are accepted, and *out is written on success alone.
  if (text == end) return 0;
  uint64_t v = 0;
  for (const char* p = text; p < end; ++p) {
    if (*p < '0' || *p > '9') return 0;
    v = v * 10 + uint64_t(*p - '0');
    if (v > 0xFFFFFFFFull) return 0;
  }
  if (v == 0) return 0;
  *out = uint32_t(v);
  return 1;
}

// sizeof counts the terminating zero, hence the - 1: 11 characters are compared and skipped.
// "untextured:2" gives 2, while a bare "untextured:" fails because no digits are left.
int parse_untextured(const char* text, uint32_t* count) {
  static constexpr char kPrefix[] = "untextured:";
  if (strncmp(text, kPrefix, sizeof kPrefix - 1) != 0) return 0;
  const char* digits = text + sizeof kPrefix - 1;
  return parse_positive(digits, digits + strlen(digits), count);
}

// First use: the class, then the file, then the meta line. 1 when the probe writes.
int probe_start() {
  if (g_probe.state) return g_probe.state > 0;
  // Set to off before anything is checked, so each early return below leaves the probe off. Later
  // requests then stop at the test above, and the warning or error is logged once rather than per
  // draw.
  g_probe.state = -1;
  const char* cls = vd::config::config_override_get(ConfigOverride::VD_SELECTOR_TEXTURE);
  const char* path = vd::config::config_override_get(ConfigOverride::VD_SELECTOR_PROBE);
  uint32_t a = 0, b = 0;
  // The kind of target that was not chosen keeps its zero fields, so an untextured target shows
  // width and height 0 in the meta line and a texture target shows primitive count 0.
  if (cls && parse_untextured(cls, &a)) {
    g_probe.untextured = 1;
    g_probe.primitive_count = a;
  } else if (cls && d3d8_selector_texture_target_parse(cls, &a, &b)) {
    g_probe.width = a;
    g_probe.height = b;
  } else {
    D3D8_WARN("selector probe: VD_SELECTOR_PROBE is armed, but VD_SELECTOR_TEXTURE must be an exact positive WxH "
              "dimension such as 128x32 or untextured:N, where N is an exact primitive count; refusing to guess a draw "
              "class.\n");
    return 0;
  }
  // Mode "w" empties an existing file. Opening it after the class has parsed means that a mistyped
  // class leaves the previous run's output alone.
  FILE* f = path && path[0] ? fopen(path, "w") : nullptr;
  if (!f) {
    D3D8_ERROR("selector probe: cannot open VD_SELECTOR_PROBE '%s'; no evidence will be recorded.\n", path ? path : "");
    return 0;
  }
  // setvbuf has to come before any other operation on the stream, so it stands ahead of the meta
  // line. Line buffering asks for each JSON line to be passed on at its newline.
  setvbuf(f, nullptr, _IOLBF, 0);
  g_probe.file = f;
  g_probe.state = 1;
  fprintf(f,
          "{\"event\":\"meta\",\"version\":%u,\"target\":\"%s\",\"texture_width\":%u,\"texture_height\":%u,"
          "\"target_primitive_count\":%u,\"identity_claim\":false,\"fingerprint_algorithm\":\"fnv1a64-v1\","
          "\"fingerprint_scope\":\"2d-level0-after-successful-upload\"}\n",
          kSelectorMetaVersion, g_probe.untextured ? "untextured-primitive-count" : "texture-dimensions",
          g_probe.width, g_probe.height, g_probe.primitive_count);
  return 1;
}

// --- JSON ---

// One object's members, the separators written as they go.
struct Json {
  FILE* f;
  bool first = true;

  // Writes the comma, if one is due, and the name; the caller must follow with exactly one value.
  // Names are not escaped, so they must be plain text without quotes, backslashes or control
  // characters.
  void key(const char* k) {
    fprintf(f, first ? "\"%s\":" : ",\"%s\":", k);
    first = false;
  }
  // For members whose writer prints its own name, such as print_matrix: this supplies the comma
  // alone and keeps first up to date.
  void sep() {
    if (!first) fputc(',', f);
    first = false;
  }
  void u(const char* k, uint64_t v) {
    key(k);
    fprintf(f, "%llu", static_cast<unsigned long long>(v));
  }
  void i(const char* k, int64_t v) {
    key(k);
    fprintf(f, "%lld", static_cast<long long>(v));
  }
  void b(const char* k, uint32_t v) {
    key(k);
    fputs(v ? "true" : "false", f);
  }
  // JSON has no hexadecimal numbers, so addresses go out as strings of eight digits: 0x1234
  // becomes "00001234".
  void hex(const char* k, uint32_t v) {
    key(k);
    fprintf(f, "\"%08x\"", v);
  }
  void num(const char* k, float v) {
    key(k);
    number(f, v);
  }
  void matrix(const char* k, const float m[16]) {
    sep();
    print_matrix(f, k, m);
  }
  // Nine significant digits are enough to read a 32-bit float back exactly. JSON cannot express
  // infinity or NaN, so those become null and the line still parses.
  static void number(FILE* f, float v) {
    if (std::isfinite(v))
      fprintf(f, "%.9g", double(v));
    else
      fputs("null", f);
  }
};

void identity(float m[16]) {
  memset(m, 0, 16 * sizeof(float));
  m[0] = m[5] = m[10] = m[15] = 1.0f;
}
// A transform whose set flag is clear is printed as identity, whatever its stored matrix holds.
void state_transform(const D3D8State* s, uint32_t type, float out[16]) {
  if (s->transform_set[type])
    memcpy(out, s->transforms[type].m, 16 * sizeof(float));
  else
    identity(out);
}
uint32_t render_state(const D3D8State* s, uint32_t index, uint32_t fallback) {
  return s->render[index].set ? s->render[index].value : fallback;
}
uint32_t stage0_state(const D3D8State* s, uint32_t type, uint32_t fallback) {
  return s->stage[0][type].set ? s->stage[0][type].value : fallback;
}

// --- Vertex positions ---

bool positions_available(const D3D8SelectorDrawEvidence* e) {
  // element_position relies on this test having passed: it converts position_offset to unsigned,
  // which would go badly wrong for -1. The position must also fit inside one vertex, so offset 16
  // with 12 bytes needs a stride of at least 28. Programmable draws are refused because no FVF
  // says where their position lies.
  const uint32_t stride = e->draw.stride;
  const uint32_t position = e->draw.pretransformed ? 16 : 12;
  return e->vertex_bytes && e->layout_valid && stride && !e->draw.programmable && e->position_offset >= 0 &&
         uint64_t(stride) >= uint64_t(e->position_offset) + position;
}

// The position words of element i: 1 read (3 words, 4 pre-transformed), 0 out of range.
int element_position(const D3D8SelectorDrawEvidence* e, uint32_t i, uint32_t words[4]) {
  // For an indexed draw with 16-bit indices, start_index 6 and i 2 read the index at byte 16. If
  // that index is 3 and base_vertex is 10, the vertex is 13; with stride 24 and offset 0 its
  // position starts at byte 312, and three words need vertex_size to be at least 324.
  const D3D8DrawRequest* r = e->request;
  uint64_t vertex;
  if (r->index_buffer) {
    const uint64_t width = r->index_32bit ? 4 : 2;
    const uint64_t at = (uint64_t(r->start_index) + i) * width;
    if (!e->index_bytes || at + width > e->index_size) return 0;
    // Cleared first because a 16-bit index fills just the low two bytes on a little-endian host;
    // the upper half has to be zero already.
    uint32_t index = 0;
    memcpy(&index, e->index_bytes + at, width);
    // Added in signed 64 bits, so a negative base vertex or a sum past 32 bits is caught by the
    // next test instead of wrapping round to some other vertex.
    const int64_t v = int64_t(index) + int64_t(r->base_vertex);
    if (v < 0 || v > int64_t(0xFFFFFFFF)) return 0;
    vertex = uint64_t(v);
  } else {
    vertex = uint64_t(r->start_vertex) + i;
    if (vertex > 0xFFFFFFFFull) return 0;
  }
  const uint32_t n = e->draw.pretransformed ? 4 : 3;
  // Both factors fit in 32 bits, so the product and the small additions stay within 64 bits and
  // the comparison with vertex_size can be trusted for any index.
  const uint64_t at = vertex * e->draw.stride + uint64_t(e->position_offset);
  if (at + 4 * n > e->vertex_size) return 0;
  memcpy(words, e->vertex_bytes + at, 4 * n);
  return 1;
}

// Positions travel as raw words so that the samples can be printed bit for bit; the bounds are
// where they are turned into floats.
float word_float(uint32_t w) {
  float f;
  memcpy(&f, &w, 4);
  return f;
}

// --- Lines ---

void write_candidate(const D3D8SelectorDrawEvidence* e, const D3D8SelectorProbeTicket* t) {
  // The whole candidate is one JSON object on one line. Its frame and order are repeated by the
  // result line, and that pair is how a reader joins the two.
  FILE* f = g_probe.file;
  const D3D8DrawRequest* r = e->request;
  const D3D8State* s = e->state;
  const D3D8TextureProvenance& p = r->provenance;
  const D3D8SelectorWorldProvenance& w = *e->world;
  D3D8SelectorBounds bounds;
  d3d8_selector_transformed_bounds(e, &bounds);
  // Without a recorded level 0 the fingerprint is written as null, so that a missing hash cannot
  // be mistaken for a hash of zero.
  const bool fingerprint = p.valid && p.level0_present;

  fputc('{', f);
  Json j{f};
  j.key("event");
  fputs("\"candidate\"", f);
  j.u("frame", t->frame);
  j.u("order", t->order);
  j.hex("texture_guest", r->texture0_guest);
  // Separate from the guest address above: a draw can have a texture bound by the game and still
  // have no texture handle in the request.
  j.b("texture_resolved", r->texture0 != 0);
  j.u("texture_width", p.valid ? p.width : 0);
  j.u("texture_height", p.valid ? p.height : 0);
  j.u("texture_format", p.valid ? p.format : 0);
  j.u("texture_levels", p.valid ? p.levels : 0);
  j.u("texture_faces", p.valid ? p.faces : 0);
  j.b("fingerprint_available", fingerprint);
  j.key("fingerprint");
  if (fingerprint)
    fprintf(f, "\"%016llx\"", static_cast<unsigned long long>(p.level0_fingerprint));
  else
    fputs("null", f);
  j.u("fingerprint_revision", p.valid ? p.level0_revision : 0);
  j.u("primitive", r->primitive_type);
  j.u("primitive_count", r->primitive_count);
  j.u("elements", e->elements);
  j.b("indexed", r->index_buffer != 0);
  // In Direct3D 8 this state holds either an FVF code or a vertex shader handle. The raw value is
  // printed, and layout_valid tells whether it was decoded as an FVF.
  j.u("fvf", s->vertex_shader);
  j.b("layout_valid", e->layout_valid);
  j.u("vertex_stride", e->draw.stride);
  j.i("position_offset", e->position_offset);
  j.b("pretransformed", e->draw.pretransformed);
  // This is the return address of the call that set the world matrix, so it names code, not data.
  // The next member is the address of the matrix itself.
  j.hex("world_matrix_source", w.caller);
  j.hex("world_matrix_guest", w.matrix);
  j.b("world_matrix_set_found", w.set_found);
  j.hex("world_matrix_set_caller", w.set_caller);
  j.hex("world_matrix_set_source", w.set_source);
  j.b("world_matrix_multiply_found", w.multiply_found);
  j.hex("world_matrix_multiply_caller", w.multiply_caller);
  j.hex("world_matrix_multiply_left", w.multiply_left);
  j.hex("world_matrix_multiply_right", w.multiply_right);
  j.b("world_matrix_multiply_inputs_readable", w.multiply_inputs_readable);
  j.u("vertex_bytes", r->vertex_bytes);
  j.u("index_bytes", r->index_bytes);
  j.b("bounds_valid", bounds.valid);
  j.num("min_x", bounds.valid ? bounds.min_x : 0.0f);
  j.num("min_y", bounds.valid ? bounds.min_y : 0.0f);
  j.num("min_z", bounds.valid ? bounds.min_z : 0.0f);
  j.num("max_x", bounds.valid ? bounds.max_x : 0.0f);
  j.num("max_y", bounds.valid ? bounds.max_y : 0.0f);
  j.num("max_z", bounds.valid ? bounds.max_z : 0.0f);
  j.u("elements_requested", bounds.elements_requested);
  j.u("elements_used", bounds.elements_used);
  j.u("behind", bounds.behind);
  j.u("out_of_range", bounds.out_of_range);
  j.u("unavailable", bounds.unavailable);

  j.key("position_samples");
  fputc('[', f);
  const uint32_t samples = e->elements < kSelectorPositionSamples ? e->elements : kSelectorPositionSamples;
  const bool available = positions_available(e);
  const uint32_t n = e->draw.pretransformed ? 4 : 3;
  for (uint32_t i = 0; i < samples; ++i) {
    if (i) fputc(',', f);
    uint32_t words[4];
    // A sample that cannot be read is written as null instead of being left out, so a sample's
    // place in the array is still its element number.
    if (!available || !element_position(e, i, words)) {
      fputs("null", f);
      continue;
    }
    fputc('[', f);
    for (uint32_t k = 0; k < n; ++k) fprintf(f, k ? ",\"%08x\"" : "\"%08x\"", words[k]);
    fputc(']', f);
  }
  fputc(']', f);
  j.b("positions_truncated", e->elements > kSelectorPositionSamples);

  j.matrix("mvp", e->draw.mvp);
  j.matrix("world_matrix_multiply_left_value", w.multiply_left_value);
  j.matrix("world_matrix_multiply_right_value", w.multiply_right_value);
  // The chain writer prints its own name without a comma, so the separator has to be written here.
  j.sep();
  d3d8_selector_probe_print_multiply_chain(f, e);
  j.b("world_matrix_multiply_chain_truncated", w.chain_truncated);
  float m[16];
  state_transform(s, kTsWorld, m);
  j.matrix("world", m);
  state_transform(s, kTsView, m);
  j.matrix("view", m);
  state_transform(s, kTsProjection, m);
  j.matrix("projection", m);

  // index is the Direct3D state number, and fallback is what is printed when the state's set flag
  // is clear. The line does not tell the two apart: zfunc reads 4 both when it was set to 4 and
  // when it was not set.
  struct Named {
    const char* key;
    uint32_t index, fallback;
  };
  static constexpr Named kRender[] = {
      {"zenable", 7, 1},     {"zwrite", 14, 1},   {"zfunc", 23, 4},     {"zbias", 47, 0},
      {"blend_enable", 27, 0}, {"src_blend", 19, 2}, {"dst_blend", 20, 1}, {"alpha_test", 15, 0},
      {"alpha_ref", 24, 0},  {"alpha_func", 25, 8}, {"cull", 22, 3},
  };
  static constexpr Named kStage0[] = {
      {"color_op", 1, 4},         {"color_arg1", 2, 2},         {"color_arg2", 3, 1},   {"alpha_op", 4, 4},
      {"alpha_arg1", 5, 2},       {"alpha_arg2", 6, 1},         {"texcoord_index", 11, 0},
      {"texture_transform", 24, 0}, {"address_u", 13, 1},       {"address_v", 14, 1},   {"mag_filter", 16, 2},
      {"min_filter", 17, 2},      {"mip_filter", 18, 0},
  };
  for (const Named& n : kRender) j.u(n.key, render_state(s, n.index, n.fallback));
  for (const Named& n : kStage0) j.u(n.key, stage0_state(s, n.index, n.fallback));
  fputs("}\n", f);
}

// --- World-matrix provenance ---

void take_multiply(const Multiply& m, uint32_t* caller, uint32_t* left, uint32_t* right, uint32_t* readable,
                   float left_value[16], float right_value[16]) {
  *caller = m.caller;
  *left = m.left;
  *right = m.right;
  *readable = m.inputs_readable;
  memcpy(left_value, m.left_value, sizeof m.left_value);
  memcpy(right_value, m.right_value, sizeof m.right_value);
}

// Looks backwards through the rings from the matrix address just set. The separate multiply fields
// and the first chain link describe the same multiply, since both start from the newest one that
// wrote to this address.
void rebuild_world_provenance(uint32_t caller, uint32_t matrix) {
  D3D8SelectorWorldProvenance& w = g_world;
  w = D3D8SelectorWorldProvenance{};
  w.caller = caller;
  w.matrix = matrix;
  // The matrix is embedded in the attribute object, so the object's address plus 12 must equal it:
  // an object at 0x1000 owns the matrix at 0x100C.
  if (const AttrSet* a = g_attr_sets.newest([&](const AttrSet& e) { return e.object + kAttributeMatrixOffset == matrix; })) {
    w.set_found = 1;
    w.set_caller = a->caller;
    w.set_source = a->source;
  }
  auto producing = [](uint32_t address) {
    return g_multiplies.newest([&](const Multiply& e) { return e.output == address; });
  };
  if (const Multiply* m = producing(matrix)) {
    w.multiply_found = 1;
    take_multiply(*m, &w.multiply_caller, &w.multiply_left, &w.multiply_right, &w.multiply_inputs_readable,
                  w.multiply_left_value, w.multiply_right_value);
  }
  uint32_t current = matrix;
  // The walk follows right operands. If W = A x P and P = B x Q, the links are W (left A, right
  // P), then P (left B, right Q), and it ends when no recorded multiply wrote Q. The cap also
  // stops a multiply whose output is its own right operand, which would otherwise find the same
  // entry forever.
  while (w.chain_links < kSelectorChainLinks) {
    const Multiply* m = producing(current);
    if (!m) break;
    D3D8SelectorChainLink& link = w.chain[w.chain_links++];
    link.output = m->output;
    take_multiply(*m, &link.caller, &link.left, &link.right, &link.inputs_readable, link.left_value,
                  link.right_value);
    // A left operand is not followed through further multiplies. It is explained by the newest
    // copy into that address and by the newest transform set filed under it; either, both or
    // neither may be found.
    if (const Copy* c = g_copies.newest([&](const Copy& e) { return e.destination == m->left; })) {
      link.copy_found = 1;
      link.copy_caller = c->caller;
      link.copy_source = c->source;
      link.copy_source_readable = c->source_readable;
      memcpy(link.copy_source_value, c->source_value, sizeof link.copy_source_value);
    }
    if (const TransformSet* t = g_transform_sets.newest([&](const TransformSet& e) { return e.key == m->left; })) {
      link.transform_set_found = 1;
      link.transform_set_caller = t->caller;
      link.transform_set_source = t->source;
      link.title_builder = t->title_builder;
    }
    current = m->right;
  }
  // Cut only when the chain goes on past its last link.
  w.chain_truncated = w.chain_links == kSelectorChainLinks && producing(current) != nullptr;
}

}  // namespace

// --- Settings ---

int d3d8_selector_probe_enabled() {
  // The answer is kept from the first call until the test reset. It covers the output path alone;
  // the draw class and the file itself are checked by probe_start at the first request, so this
  // can return 1 for a probe that then turns itself off.
  if (g_enabled < 0) {
    const char* path = vd::config::config_override_get(ConfigOverride::VD_SELECTOR_PROBE);
    g_enabled = path && path[0] ? 1 : 0;
  }
  return g_enabled;
}

// Splits at the first x, and both sides must be all digits: "128x32" gives 128 and 32, while
// "128x32x1" and "128 x 32" fail. Null text is refused, and neither output is written unless both
// numbers parse.
int d3d8_selector_texture_target_parse(const char* text, uint32_t* width, uint32_t* height) {
  if (!text) return 0;
  const char* x = strchr(text, 'x');
  if (!x) return 0;
  uint32_t w = 0, h = 0;
  if (!parse_positive(text, x, &w) || !parse_positive(x + 1, x + 1 + strlen(x + 1), &h)) return 0;
  *width = w;
  *height = h;
  return 1;
}

// The size comes from the provenance record, so a bound texture without a valid record does not
// match, whatever size was asked for.
int d3d8_selector_request_matches(const D3D8SelectorDrawEvidence* e, uint32_t width, uint32_t height) {
  const D3D8TextureProvenance& p = e->request->provenance;
  return e->request->texture0_guest && p.valid && p.width == width && p.height == height;
}

// Tests the guest address and not the resolved texture, so a texture that was bound but not
// resolved still counts as textured.
int d3d8_selector_request_is_untextured(const D3D8SelectorDrawEvidence* e) { return e->request->texture0_guest == 0; }

// --- The build's calls ---

void d3d8_selector_probe_build_request(const D3D8State* state, const D3D8DrawRequest* request, uint32_t frame,
                                       D3D8SelectorProbeTicket* ticket) {
  *ticket = {};
  // The ticket is already cleared, so leaving here hands back an unarmed one, which
  // d3d8_selector_probe_result ignores. State 0 is let through because the settings are read
  // further down, in probe_start.
  if (!d3d8_selector_probe_enabled() || g_probe.state < 0 || !state || !request) return;
  D3D8SelectorDrawEvidence e{};
  e.request = request;
  e.state = state;
  e.frame = frame;
  e.world = &g_world;
  const uint32_t shader = state->vertex_shader;
  D3D8FvfLayout layout{};
  // Stays -1 for a programmable shader and for an FVF that cannot be decoded, which makes
  // positions_available refuse the draw.
  e.position_offset = -1;
  if (shader > 0xF0000000u) {
    e.draw.programmable = 1;
  } else if (d3d8_fvf_layout(shader, &layout)) {
    e.layout_valid = 1;
    e.position_offset = layout.position_offset;
    e.draw.pretransformed = layout.pretransformed;
  }
  // A request stride of 0 means the stride implied by the FVF. A programmable draw has no decoded
  // layout, so its stride then remains 0.
  e.draw.stride = request->stride ? request->stride : layout.stride;
  d3d8_combine_transform(state, e.draw.mvp);
  // The pointer stays null unless the whole range is readable, and all positions are then counted
  // as unavailable. It points straight into guest memory without a copy, which suits evidence that
  // lives no longer than this call.
  if (request->vertex_guest && request->vertex_bytes &&
      guest_memory_is_readable(request->vertex_guest, request->vertex_bytes)) {
    e.vertex_bytes = g_guest_memory_base + request->vertex_guest;
    e.vertex_size = request->vertex_bytes;
  }
  // Unreadable indices are reported differently from unreadable vertices: the pointer stays null,
  // element_position fails for each element, and they are counted as out of range.
  if (request->index_guest && request->index_bytes &&
      guest_memory_is_readable(request->index_guest, request->index_bytes)) {
    e.index_bytes = g_guest_memory_base + request->index_guest;
    e.index_size = request->index_bytes;
  }
  e.elements = d3d8_element_count(request->primitive_type, request->primitive_count);
  e.viewport_width = state->viewport.width;
  e.viewport_height = state->viewport.height;
  d3d8_selector_probe_request(&e, ticket);
}

void d3d8_selector_probe_request(const D3D8SelectorDrawEvidence* e, D3D8SelectorProbeTicket* ticket) {
  *ticket = {};
  if (!probe_start()) return;
  // The order restarts with each new frame number. It is raised before the class test, so it gives
  // the draw's place among all the frame's requests, starting at 1, not its place among the
  // matching ones.
  if (!g_probe.frame_seen || g_probe.frame != e->frame) {
    g_probe.frame_seen = 1;
    g_probe.frame = e->frame;
    g_probe.order = 0;
  }
  ++g_probe.order;
  const bool in_class = g_probe.untextured
                            ? d3d8_selector_request_is_untextured(e) && e->request->primitive_count == g_probe.primitive_count
                            : d3d8_selector_request_matches(e, g_probe.width, g_probe.height);
  if (!in_class) return;
  *ticket = {1, e->frame, g_probe.order};
  write_candidate(e, ticket);
}

void d3d8_selector_probe_result(const D3D8SelectorProbeTicket* ticket, int built) {
  if (!ticket || !ticket->armed || !g_probe.file) return;
  fprintf(g_probe.file, "{\"event\":\"result\",\"frame\":%u,\"order\":%u,\"accepted\":%s}\n", ticket->frame,
          ticket->order, built ? "true" : "false");
}

// --- Bounds ---

int d3d8_selector_transformed_bounds(const D3D8SelectorDrawEvidence* e, D3D8SelectorBounds* out) {
  *out = D3D8SelectorBounds{};
  const uint32_t n = e->elements;
  // The counters always account for every element: either all are unavailable, or used, behind and
  // out_of_range add up to the number requested.
  out->elements_requested = n;
  if (!positions_available(e)) {
    out->unavailable = n;
    return 0;
  }
  const D3D8State* s = e->state;
  // Until a viewport has been set, the evidence's width and height are used with the origin at 0,0
  // and a depth range of 0 to 1.
  float vx = 0, vy = 0, vw = float(e->viewport_width), vh = float(e->viewport_height), min_z = 0, max_z = 1;
  if (s->viewport_set) {
    vx = float(s->viewport.x);
    vy = float(s->viewport.y);
    vw = float(s->viewport.width);
    vh = float(s->viewport.height);
    min_z = s->viewport.min_z;
    max_z = s->viewport.max_z;
  }
  const float* m = e->draw.mvp;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t words[4];
    if (!element_position(e, i, words)) {
      ++out->out_of_range;
      continue;
    }
    const float x = word_float(words[0]), y = word_float(words[1]), z = word_float(words[2]);
    // Pre-transformed positions are already in screen space, so they skip the matrix and the
    // viewport.
    float sx = x, sy = y, sz = z;
    if (!e->draw.pretransformed) {
      const float w = x * m[3] + y * m[7] + z * m[11] + m[15];
      // Written as a negated test so that a NaN w is rejected too. Points at or behind the eye
      // have to be dropped before the divide, which would mirror them or throw them far off screen
      // and ruin the bounds.
      if (!(w > kBehindW)) {
        ++out->behind;
        continue;
      }
      if (!(vw > 0) || !(vh > 0)) {
        ++out->out_of_range;
        continue;
      }
      // Clip space to pixels, with y turned over because screen y grows downwards. In a 640x480
      // viewport at the origin, clip x 1, y 1 and w 2 give sx = (0.5 + 1) x 0.5 x 640 = 480 and sy
      // = (1 - 0.5) x 0.5 x 480 = 120.
      sx = ((x * m[0] + y * m[4] + z * m[8] + m[12]) / w + 1.0f) * 0.5f * vw + vx;
      sy = (1.0f - (x * m[1] + y * m[5] + z * m[9] + m[13]) / w) * 0.5f * vh + vy;
      sz = (max_z - min_z) * (x * m[2] + y * m[6] + z * m[10] + m[14]) / w + min_z;
    }
    if (!std::isfinite(sx) || !std::isfinite(sy) || !std::isfinite(sz)) {
      ++out->out_of_range;
      continue;
    }
    // The first usable element seeds both ends. Starting from the zeroed struct would stretch the
    // box to include the screen origin.
    if (!out->elements_used) {
      out->min_x = out->max_x = sx;
      out->min_y = out->max_y = sy;
      out->min_z = out->max_z = sz;
    } else {
      out->min_x = std::fmin(out->min_x, sx), out->max_x = std::fmax(out->max_x, sx);
      out->min_y = std::fmin(out->min_y, sy), out->max_y = std::fmax(out->max_y, sy);
      out->min_z = std::fmin(out->min_z, sz), out->max_z = std::fmax(out->max_z, sz);
    }
    ++out->elements_used;
  }
  out->valid = out->elements_used > 0;
  return int(out->valid);
}

// --- JSON writers ---

void print_matrix(FILE* f, const char* key, const float m[16]) {
  // Prints the 16 floats in storage order with no leading comma, so inside an object the caller
  // writes the separator first.
  fprintf(f, "\"%s\":[", key);
  for (int i = 0; i < 16; ++i) {
    if (i) fputc(',', f);
    Json::number(f, m[i]);
  }
  fputc(']', f);
}

void d3d8_selector_probe_print_multiply_chain(FILE* f, const D3D8SelectorDrawEvidence* e) {
  const D3D8SelectorWorldProvenance& w = *e->world;
  fputs("\"world_matrix_multiply_chain\":[", f);
  for (uint32_t i = 0; i < w.chain_links && i < kSelectorChainLinks; ++i) {
    const D3D8SelectorChainLink& l = w.chain[i];
    fputs(i ? ",{" : "{", f);
    Json j{f};
    j.hex("output", l.output);
    j.hex("caller", l.caller);
    j.hex("left", l.left);
    j.hex("right", l.right);
    j.b("inputs_readable", l.inputs_readable);
    j.b("left_copy_found", l.copy_found);
    j.hex("left_copy_caller", l.copy_caller);
    j.hex("left_copy_source", l.copy_source);
    j.b("left_copy_source_readable", l.copy_source_readable);
    j.b("left_transform_set_found", l.transform_set_found);
    j.hex("left_transform_set_caller", l.transform_set_caller);
    j.hex("left_transform_set_source", l.transform_set_source);
    const D3D8SelectorTitleBuilder& t = l.title_builder;
    // The builder counts as found only if a transform set was matched and that set was recorded
    // while the builder was running. Otherwise the members that follow are still written, as
    // zeros, so every link has the same shape.
    j.b("title_builder_found", l.transform_set_found && t.active);
    j.hex("title_builder_caller", t.caller);
    j.hex("title_builder_this", t.object);
    j.hex("title_builder_translation", t.translation);
    j.hex("title_builder_rotation", t.rotation);
    j.key("title_builder_scale");
    fputc('[', f);
    for (int k = 0; k < 3; ++k) {
      if (k) fputc(',', f);
      Json::number(f, t.scale[k]);
    }
    fputc(']', f);
    j.matrix("left_value", l.left_value);
    j.matrix("right_value", l.right_value);
    j.matrix("left_copy_source_value", l.copy_source_value);
    fputc('}', f);
  }
  fputc(']', f);
}

// --- Engine hooks ---

void selector_probe_set_matrix(X86pCpu* cpu) {
  // On entry esp points at the return address, with the arguments from esp + 4 on. They are read
  // before the body runs because the engine's code is free to move esp and reuse those slots.
  const uint32_t caller = guest_word(cpu->esp), type = guest_word(cpu->esp + 4), matrix = guest_word(cpu->esp + 8);
  x86_guest_body(cpu, kSelectorGfxModule, kSelectorSetMatrix);
  // Traced after the body, so any hooked operation the body itself performs is already in the
  // rings. Other matrix types leave the last world record as it is.
  if (type == kWorldMatrixType) rebuild_world_provenance(caller, matrix);
}

void selector_probe_attr_set_matrix(X86pCpu* cpu) {
  AttrSet& a = g_attr_sets.next();
  a.object = cpu->ecx;
  a.caller = guest_word(cpu->esp);
  a.source = guest_word(cpu->esp + 4);
  x86_guest_body(cpu, kSelectorAttrsModule, kSelectorAttrSetMatrix);
}

void selector_probe_matrix_multiply(X86pCpu* cpu) {
  Multiply& m = g_multiplies.next();
  m.output = cpu->ecx;
  m.caller = guest_word(cpu->esp);
  m.left = guest_word(cpu->esp + 4);
  m.right = guest_word(cpu->esp + 8);
  // Read before the body runs because the output may be the same matrix as one of the inputs and
  // would overwrite it.
  const uint32_t left = guest_matrix(m.left, m.left_value), right = guest_matrix(m.right, m.right_value);
  m.inputs_readable = left && right;
  // If either input is unreadable both are zeroed, so that one real matrix is not shown beside an
  // empty one as if the pair were complete.
  if (!m.inputs_readable) {
    memset(m.left_value, 0, sizeof m.left_value);
    memset(m.right_value, 0, sizeof m.right_value);
  }
  x86_guest_body(cpu, kSelectorMathModule, kSelectorMatrixMultiply);
}

void selector_probe_matrix_copy(X86pCpu* cpu) {
  Copy& c = g_copies.next();
  c.caller = guest_word(cpu->esp);
  c.destination = guest_word(cpu->esp + 4);
  c.source = guest_word(cpu->esp + 8);
  // The source is captured when the copy happens, so it can differ from the left value recorded
  // later by the multiply if the destination was changed in between.
  c.source_readable = guest_matrix(c.source, c.source_value);
  x86_guest_body(cpu, kSelectorMathModule, kSelectorMatrixCopy);
}

void selector_probe_transform_set_matrix(X86pCpu* cpu) {
  TransformSet& t = g_transform_sets.next();
  t.key = cpu->ecx + kTransformKeyOffset;
  t.caller = guest_word(cpu->esp);
  t.source = guest_word(cpu->esp + 4);
  // Copied by value, because the live record is overwritten by the next builder call while this
  // entry may still be in the ring.
  if (g_title_builder.active) t.title_builder = g_title_builder;
  x86_guest_body(cpu, kSelectorSgModule, kSelectorTransformSetMatrix);
}

// With the probe off nothing is registered and the engine's routines run unhooked. The return
// value is the number of routines hooked, 5 or 0.
int selector_probe_register_matrix_source() {
  if (!d3d8_selector_probe_enabled()) return 0;
  x86_register_override(kSelectorGfxModule, kSelectorSetMatrix, selector_probe_set_matrix);
  x86_register_override(kSelectorAttrsModule, kSelectorAttrSetMatrix, selector_probe_attr_set_matrix);
  x86_register_override(kSelectorMathModule, kSelectorMatrixMultiply, selector_probe_matrix_multiply);
  x86_register_override(kSelectorMathModule, kSelectorMatrixCopy, selector_probe_matrix_copy);
  x86_register_override(kSelectorSgModule, kSelectorTransformSetMatrix, selector_probe_transform_set_matrix);
  D3D8_INFO("selector probe: the engine's matrix set, attribute set, multiply, copy and transform set are hooked\n");
  return 5;
}

// Must be called at the builder's entry, while esp still points at its return address. The scale
// is three floats passed on the stack at esp + 12, 16 and 20. There is one record and no stack of
// them, so each enter needs its leave before the next enter.
void d3d8_selector_probe_title_builder_enter(const X86pCpu* cpu) {
  D3D8SelectorTitleBuilder& t = g_title_builder;
  t.active = 1;
  t.caller = guest_word(cpu->esp);
  t.object = cpu->ecx;
  t.translation = guest_word(cpu->esp + 4);
  t.rotation = guest_word(cpu->esp + 8);
  for (int k = 0; k < 3; ++k) t.scale[k] = guest_float(cpu->esp + 12 + 4 * uint32_t(k));
}

// Clearing the flag is enough: the old addresses and scale stay behind, but transform sets copy
// the record only while it is active.
void d3d8_selector_probe_title_builder_leave() { g_title_builder.active = 0; }

// Returns the live record, not a snapshot; the next world matrix set rewrites it in place.
const D3D8SelectorWorldProvenance* d3d8_selector_world_provenance() { return &g_world; }

// Setting the counts to zero empties the rings, since searches stop at the count and next() clears
// each slot before reuse. The settings are read again on next use, but registered hooks stay in
// place.
void d3d8_selector_probe_reset_for_tests() {
  if (g_probe.file) fclose(g_probe.file);
  g_probe = Probe{};
  g_enabled = -1;
  g_attr_sets.count = g_multiplies.count = g_copies.count = g_transform_sets.count = 0;
  g_world = D3D8SelectorWorldProvenance{};
  g_title_builder = D3D8SelectorTitleBuilder{};
}

}  // namespace vd::d3d8
