// The selector probe: its draw-class setting, the lines it writes (meta, candidate, result)
// with their keys in order, the screen bounds of a draw, and the engine's matrix hooks on
// look-alike libQVGfx, libQVAttrs, libQVMath and libQVSg images whose bodies at the hooked
// linked addresses log their arguments.
#include "d3d8/selector_probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/overrides.h"
#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/engine_test_support.h"
#include "guest/guest_call.h"
#include "guest/modules.h"
#include "guest/overrides.h"
#include "guest/pe_loader.h"
#include "tools/fixture-game/engine_lookalike.h"
#include "tools/fixture-game/pe_writer.h"
#include "tests/d3d8/d3d8_test_support.h"
#include "tools/fixture-game/test_support.h"
#include "win32/kernel32/kernel32_test_support.h"

using namespace vd::d3d8;
using vd::config::ConfigOverride;

namespace {

// --- A small JSON reader, enough to check every line the probe writes ---

struct Json {
  // The reader fills only the field that matches kind and leaves the rest at their defaults. A
  // null therefore reads as number 0 and empty text, so a test that must tell null from an empty
  // value has to check kind.
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  // A vector of pairs instead of a map, so the keys stay in the order they were written; the
  // key-order tests depend on that. A repeated key is kept twice and a look-up finds the first.
  std::vector<std::pair<std::string, Json>> members;

  // A missing key records a test failure without stopping the test, and returns a shared null
  // value so that the expression around it can still be evaluated.
  const Json& operator[](const std::string& key) const {
    static const Json missing;
    for (const auto& m : members)
      if (m.first == key) return m.second;
    ADD_FAILURE() << "no key " << key;
    return missing;
  }
  // at() throws on an index past the end, so a short array cannot be read out of bounds.
  const Json& operator[](size_t i) const { return items.at(i); }
  std::vector<std::string> keys() const {
    std::vector<std::string> k;
    for (const auto& m : members) k.push_back(m.first);
    return k;
  }
};

// Recursive descent over NUL-terminated text. p is the read position shared by all the methods; ok
// turns false at the first error and is never set back, so the caller need only look at it once,
// at the end.
struct JsonReader {
  const char* p;
  bool ok = true;

  void space() {
    while (*p == ' ') ++p;
  }
  // Skips spaces, then steps forward only on a match. At the end of the text the NUL matches no
  // expected character, so p never moves past it.
  bool take(char c) {
    space();
    if (*p != c) return false;
    ++p;
    return true;
  }
  // Reads up to the next quote and decodes no backslash escapes. On a missing quote the comma
  // expression clears ok and returns what was read so far.
  std::string string() {
    std::string s;
    if (!take('"')) return ok = false, s;
    while (*p && *p != '"') s += *p++;
    if (*p != '"') return ok = false, s;
    ++p;
    return s;
  }
  Json value() {
    Json v;
    space();
    if (*p == '{') {
      v.kind = Json::kObject;
      ++p;
      if (take('}')) return v;
      // Each round reads one member, and the loop goes on only while ok holds, so bad input cannot
      // keep it running. A trailing comma is refused, because string() then meets '}' where it
      // needs a quote.
      do {
        std::string key = string();
        if (!take(':')) return ok = false, v;
        v.members.emplace_back(key, value());
      } while (ok && take(','));
      if (!take('}')) ok = false;
    } else if (*p == '[') {
      v.kind = Json::kArray;
      ++p;
      if (take(']')) return v;
      do v.items.push_back(value());
      while (ok && take(','));
      if (!take(']')) ok = false;
    } else if (*p == '"') {
      v.kind = Json::kString;
      v.text = string();
    } else if (!strncmp(p, "true", 4) || !strncmp(p, "false", 5)) {
      v.kind = Json::kBool;
      // The letter must be looked at before p moves; the same flag then picks how far to move, 4
      // for true or 5 for false.
      v.boolean = *p == 't';
      p += v.boolean ? 4 : 5;
    } else if (!strncmp(p, "null", 4)) {
      // kind already starts as kNull, so only the position changes.
      p += 4;
    } else {
      char* end = nullptr;
      // Anything not recognised above is tried as a number. When strtod takes no characters, end
      // stays equal to p and the text is refused; this is also how an array with a trailing comma
      // fails, on its ']'.
      v.kind = Json::kNumber;
      v.number = strtod(p, &end);
      if (end == p) ok = false;
      p = end;
    }
    return v;
  }
};

Json parse(const std::string& line) {
  // The second half of the check below asks that p has reached the NUL, so a line with anything
  // after its first value fails, even a single space.
  JsonReader r{line.c_str()};
  Json v = r.value();
  EXPECT_TRUE(r.ok && *r.p == 0) << "not one JSON object: " << line;
  return v;
}

// The form in which the probe writes guest addresses: eight lower-case hex digits, zero-padded,
// with no prefix.
std::string hex8(uint32_t v) {
  char t[16];
  snprintf(t, sizeof t, "%08x", v);
  return t;
}

// --- Guest data of the draws ---

constexpr uint32_t kFvfXyz = 0x002, kFvfXyzrhwDiffuse = 0x044;
// Serves only as a label that must come back in the candidate line; the tests store nothing at
// this address.
constexpr uint32_t kTextureObject = 0x00355000;

// The next free address, where 0 means that nothing has been handed out yet. There is no free:
// each fixture's SetUp puts this back to 0, so a guest address is good for one test only and later
// tests get the same addresses again.
uint32_t g_next = 0;
// Scratch guest memory, 16-byte aligned, from the top half of the test scratch area.
uint32_t guest_alloc(uint32_t bytes) {
  if (!g_next) g_next = k32test::kScratchBase + k32test::kScratchSize / 2;
  const uint32_t a = g_next;
  // Rounds the size up to a multiple of 16, so 20 bytes take 32 and 64 bytes take 64. The check
  // below reports an overrun of the scratch area but still returns the address.
  g_next += (bytes + 15) & ~15u;
  EXPECT_LE(g_next, k32test::kScratchBase + k32test::kScratchSize);
  return a;
}
uint32_t guest_floats(std::initializer_list<float> values) {
  const uint32_t a = guest_alloc(uint32_t(4 * values.size()));
  // A guest address becomes a host pointer by adding the base of guest memory; the returned value
  // is still the guest address.
  memcpy(g_guest_memory_base + a, values.begin(), 4 * values.size());
  return a;
}
void put_matrix(uint32_t at, float first) {
  float m[16];
  // Element i holds first + i, so one value tells both the matrix and the position: matrix(10) has
  // 13 at element 3, and matrix(20) has 35 at element 15.
  for (int i = 0; i < 16; ++i) m[i] = first + float(i);
  memcpy(g_guest_memory_base + at, m, sizeof m);
}

// A complete record of a 2D texture with one level. Only the size varies, since that is what the
// texture class compares; the fingerprint and revision are fixed so that the candidate line can be
// checked against them.
D3D8TextureProvenance provenance(uint32_t w, uint32_t h) {
  D3D8TextureProvenance p{};
  p.valid = 1;
  p.width = w;
  p.height = h;
  p.format = 21;
  p.levels = 1;
  p.faces = 1;
  p.level_mask = 1;
  p.upload_count = 2;
  p.level0_present = 1;
  p.level0_fingerprint = 0xE71FA2190541574Bull;
  p.level0_revision = 2;
  return p;
}

// A pre-transformed quad (a strip of two triangles) from (x0, y0) to (x1, y1).
D3D8DrawRequest quad(float x0, float y0, float x1, float y1) {
  D3D8DrawRequest r{};
  r.vertex_buffer = 1;
  // Five words a vertex: x, y, z, rhw and a diffuse colour of 0. That makes 20 bytes, which fits
  // kFvfXyzrhwDiffuse, and 80 bytes for the four. The order is top left, top right, bottom left,
  // bottom right, as a strip needs.
  r.vertex_guest = guest_floats({x0, y0, 0.5f, 1, 0, x1, y0, 0.5f, 1, 0, x0, y1, 0.5f, 1, 0, x1, y1, 0.5f, 1, 0});
  r.vertex_bytes = 80;
  r.stride = 20;
  r.primitive_type = kD3dPtTriangleStrip;
  r.primitive_count = 2;
  return r;
}

// Calls the probe directly with a hand-made state and request, without a device. Every test starts
// armed for 2x2 textures, with its output going to a new temporary directory, and re-arms if it
// needs another class.
class D3d8SelectorProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    // Guest memory has to be mapped before any quad is built, because guest_floats writes straight
    // into it.
    k32test::map_once_with_heap();
    g_next = 0;
    dir_ = fixture::make_temp_dir("vd-selector");
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/probe.jsonl";
    d3d8_state_reset(&state_);
    // Direct3D 8 passes a fixed-function vertex format in the vertex shader handle, so this tells
    // the probe how to read the vertices.
    state_.vertex_shader = kFvfXyzrhwDiffuse;
    arm("2x2");
  }
  void TearDown() override {
    // The reset closes the output file, so it comes before the file is removed. rmdir works only
    // on an empty directory and therefore comes last.
    d3d8_selector_probe_reset_for_tests();
    vd::config::config_override_unset(ConfigOverride::VD_SELECTOR_PROBE);
    vd::config::config_override_unset(ConfigOverride::VD_SELECTOR_TEXTURE);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  // Starts a new probe session. An empty path stands for the fixture's own file. A null cls
  // removes the class setting, which is a different case from setting it to empty text.
  void arm(const char* cls, const std::string& path = "") {
    d3d8_selector_probe_reset_for_tests();
    vd::config::config_override_set(ConfigOverride::VD_SELECTOR_PROBE, (path.empty() ? path_ : path).c_str(), 1);
    if (cls)
      vd::config::config_override_set(ConfigOverride::VD_SELECTOR_TEXTURE, cls, 1);
    else
      vd::config::config_override_unset(ConfigOverride::VD_SELECTOR_TEXTURE);
  }
  D3D8SelectorProbeTicket draw(const D3D8DrawRequest& r, uint32_t frame, int built = 1) {
    // The ticket starts with nines so that an armed value of 0 can only come from the probe
    // clearing it.
    D3D8SelectorProbeTicket t{9, 9, 9};
    d3d8_selector_probe_build_request(&state_, &r, frame, &t);
    // Called for every draw, armed or not. The record counts in the tests rely on a ticket that is
    // not armed producing no result line.
    d3d8_selector_probe_result(&t, built);
    return t;
  }
  // The texture size lives only in the provenance record; the geometry is always the same strip of
  // two triangles. That lets a test pair a matching primitive count with a texture, or a matching
  // texture with any count.
  D3D8DrawRequest textured(uint32_t w, uint32_t h) {
    D3D8DrawRequest r = quad(0, 0, 8, 8);
    r.texture0 = 3;
    r.texture0_guest = kTextureObject;
    r.provenance = provenance(w, h);
    return r;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string all;
    // Several tests read the file while the probe still has it open, so they also depend on
    // finished lines having reached the file by then.
    for (uint8_t c : fixture::read_file(path_)) all += char(c);
    size_t at = 0;
    while (at < all.size()) {
      size_t nl = all.find('\n', at);
      EXPECT_NE(nl, std::string::npos) << "every line ends with a newline";
      // An unfinished last line is reported as a failure but still returned, so the checks that
      // follow can show what it held.
      if (nl == std::string::npos) nl = all.size();
      out.push_back(all.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }
  std::vector<Json> records() const {
    std::vector<Json> out;
    for (const std::string& l : lines()) out.push_back(parse(l));
    return out;
  }
  // Reads and parses the whole file again on each call, so the result reflects the draws made up
  // to that moment.
  std::vector<Json> candidates() const {
    std::vector<Json> out;
    for (Json& j : records())
      if (j["event"].text == "candidate") out.push_back(j);
    return out;
  }

  std::string dir_, path_;
  D3D8State state_;
  fixture::LogCapture log_;
};

// The accepted form is digits, a lower-case x and digits, with nothing before, between or after.
// Both numbers must be at least 1 and fit in 32 bits: 4294967295 passes and 4294967296 is refused.
TEST(D3d8SelectorClass, TextureDimensionsParseOnlyWhenExact) {
  struct Case {
    const char* text;
    int ok;
    uint32_t w, h;
  } cases[] = {
      {"128x32", 1, 128, 32}, {"2x2", 1, 2, 2},     {"4294967295x1", 1, 0xFFFFFFFFu, 1},
      {"0x32", 0, 0, 0},      {"128x", 0, 0, 0},    {"x32", 0, 0, 0},
      {"128x0", 0, 0, 0},     {"128X32", 0, 0, 0},  {"128x32 ", 0, 0, 0},
      {" 128x32", 0, 0, 0},   {"+1x2", 0, 0, 0},    {"1x-2", 0, 0, 0},
      {"1x2x3", 0, 0, 0},     {"4294967296x1", 0, 0, 0}, {"", 0, 0, 0},
      {"untextured:3", 0, 0, 0},
  };
  for (const Case& c : cases) {
    // 77 appears nowhere in the table, so an output that was written can be told from one left
    // alone. For "128x" this shows that the width is not stored before the height has been read as
    // well.
    uint32_t w = 77, h = 77;
    EXPECT_EQ(d3d8_selector_texture_target_parse(c.text, &w, &h), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(w, c.w) << c.text;
      EXPECT_EQ(h, c.h) << c.text;
    } else {
      EXPECT_EQ(w, 77u) << "a refused text leaves the outputs: " << c.text;
    }
  }
}

// Covers both forms of the class: zero, missing, signed, overflowing and trailing text, a wrong
// capital, empty text and no setting at all.
TEST_F(D3d8SelectorProbe, AClassThatIsNotExactIsRefusedOnceAndNoFileIsWritten) {
  const char* refused[] = {"0x32", "128x", "untextured:0", "untextured:", "untextured:3x", "untextured:-1",
                           "untextured:4294967296", "Untextured:3", "", nullptr};
  for (const char* cls : refused) {
    // Clearing the log and arming again makes the count of 1 below hold for each class text: one
    // message for two draws.
    log_.clear();
    arm(cls);
    // Being enabled depends on the file name alone; a bad class shows only when a draw arrives.
    EXPECT_EQ(d3d8_selector_probe_enabled(), 1);
    EXPECT_EQ(draw(textured(2, 2), 1).armed, 0u) << (cls ? cls : "(unset)");
    EXPECT_EQ(draw(quad(0, 0, 1, 1), 1).armed, 0u);
    EXPECT_EQ(log_.count("selector probe: VD_SELECTOR_PROBE is armed, but VD_SELECTOR_TEXTURE must be an exact "
                         "positive WxH dimension such as 128x32 or untextured:N, where N is an exact primitive count; "
                         "refusing to guess a draw class."),
              1)
        << (cls ? cls : "(unset)") << log_.text();
    // access() failing means that the file was never created, so a refused class does not even
    // leave a meta line.
    EXPECT_NE(access(path_.c_str(), F_OK), 0) << "no file for " << (cls ? cls : "(unset)");
  }
}

TEST_F(D3d8SelectorProbe, WithoutAFileNameThereIsNoProbe) {
  // The cast gives both list elements the type const char*; a bare nullptr would have a type of
  // its own and the list could not be deduced.
  for (const char* value : {"", static_cast<const char*>(nullptr)}) {
    // arm() is not used here because it would replace the empty path with the fixture's file. The
    // class is still 2x2 from SetUp, so the missing file name alone switches the probe off.
    d3d8_selector_probe_reset_for_tests();
    if (value)
      vd::config::config_override_set(ConfigOverride::VD_SELECTOR_PROBE, value, 1);
    else
      vd::config::config_override_unset(ConfigOverride::VD_SELECTOR_PROBE);
    EXPECT_EQ(d3d8_selector_probe_enabled(), 0);
    EXPECT_EQ(draw(textured(2, 2), 1).armed, 0u);
    // With no output file the engine hooks are not registered either, hence a count of 0.
    EXPECT_EQ(selector_probe_register_matrix_source(), 0);
  }
  // This is the normal state of a run without the probe, so unlike a bad class it has to stay
  // silent.
  EXPECT_EQ(log_.count("selector probe"), 0) << log_.text();
}

TEST_F(D3d8SelectorProbe, AFileThatCannotBeOpenedSwitchesTheProbeOff) {
  // The parent directory does not exist, so opening must fail. The two draws are in different
  // frames, yet one message is expected: the failure is remembered and the file is not tried again
  // for each draw.
  arm("2x2", dir_ + "/no-such-directory/probe.jsonl");
  EXPECT_EQ(draw(textured(2, 2), 1).armed, 0u);
  EXPECT_EQ(draw(textured(2, 2), 2).armed, 0u);
  EXPECT_EQ(log_.count("selector probe: cannot open VD_SELECTOR_PROBE '" + dir_ +
                       "/no-such-directory/probe.jsonl'; no evidence will be recorded."),
            1)
      << log_.text();
}

// The lines are compared character by character, so a new, renamed or reordered field has to be
// changed here too. Both targets carry all the size and count fields, with 0 in those that do not
// apply.
TEST_F(D3d8SelectorProbe, TheMetaLineNamesTheClass) {
  struct Case {
    const char* cls;
    const char* line;
  } cases[] = {
      {"128x32",
       "{\"event\":\"meta\",\"version\":13,\"target\":\"texture-dimensions\",\"texture_width\":128,"
       "\"texture_height\":32,\"target_primitive_count\":0,\"identity_claim\":false,\"fingerprint_algorithm\":"
       "\"fnv1a64-v1\",\"fingerprint_scope\":\"2d-level0-after-successful-upload\"}"},
      {"untextured:12",
       "{\"event\":\"meta\",\"version\":13,\"target\":\"untextured-primitive-count\",\"texture_width\":0,"
       "\"texture_height\":0,\"target_primitive_count\":12,\"identity_claim\":false,\"fingerprint_algorithm\":"
       "\"fnv1a64-v1\",\"fingerprint_scope\":\"2d-level0-after-successful-upload\"}"},
  };
  for (const Case& c : cases) {
    // Both cases write to the same path and each expects a single line, so opening must replace
    // the old contents and not append to them.
    arm(c.cls);
    // An untextured quad of two primitives belongs to neither class. It is needed all the same,
    // since it is a draw that makes the probe open its file and write the meta line.
    draw(quad(0, 0, 1, 1), 1);
    d3d8_selector_probe_reset_for_tests();  // closes the file
    const std::vector<std::string> l = lines();
    ASSERT_EQ(l.size(), 1u) << c.cls;
    EXPECT_EQ(l[0], c.line);
  }
}

// Orders count every draw of the frame, not only those of the class, and start again at 1
// in the next frame; every candidate is followed by its result.
TEST_F(D3d8SelectorProbe, OrdersCountEveryDrawOfTheFrame) {
  // In frame 5 the 2x2 draws come second and fifth, so their orders are 2 and 5; the 4x2 and 2x4
  // draws between them are counted but not taken, which shows that both sides must match. In frame
  // 9 the untextured draw takes order 1 and the 2x2 draw gets 2.
  struct Step {
    D3D8DrawRequest r;
    uint32_t frame;
    int built;
    uint32_t armed, order;
  } steps[] = {
      {quad(0, 0, 1, 1), 5, 1, 0, 0},  {textured(2, 2), 5, 1, 1, 2}, {textured(4, 2), 5, 1, 0, 0},
      {textured(2, 4), 5, 1, 0, 0},    {textured(2, 2), 5, 0, 1, 5}, {textured(2, 2), 6, 1, 1, 1},
      {quad(0, 0, 1, 1), 9, 1, 0, 0},  {textured(2, 2), 9, 1, 1, 2},
  };
  for (const Step& s : steps) {
    D3D8SelectorProbeTicket t = draw(s.r, s.frame, s.built);
    EXPECT_EQ(t.armed, s.armed);
    if (s.armed) {
      EXPECT_EQ(t.frame, s.frame);
      EXPECT_EQ(t.order, s.order);
    }
  }
  const std::vector<Json> r = records();
  // One meta line, then four pairs of a candidate and its result.
  ASSERT_EQ(r.size(), 9u);
  EXPECT_EQ(r[0]["event"].text, "meta");
  struct Want {
    uint32_t frame, order;
    bool accepted;
  } want[] = {{5, 2, true}, {5, 5, false}, {6, 1, true}, {9, 2, true}};
  for (size_t i = 0; i < 4; ++i) {
    // With the meta line at index 0, pair i sits at 1 + 2i and 2 + 2i, so the last pair is at 7
    // and 8.
    const Json& c = r[1 + 2 * i];
    const Json& res = r[2 + 2 * i];
    EXPECT_EQ(c["event"].text, "candidate");
    EXPECT_EQ(c["frame"].number, want[i].frame);
    EXPECT_EQ(c["order"].number, want[i].order);
    EXPECT_EQ(res.keys(), (std::vector<std::string>{"event", "frame", "order", "accepted"}));
    EXPECT_EQ(res["event"].text, "result");
    EXPECT_EQ(res["frame"].number, want[i].frame);
    EXPECT_EQ(res["order"].number, want[i].order);
    EXPECT_EQ(res["accepted"].boolean, want[i].accepted);
  }
}

TEST_F(D3d8SelectorProbe, AnUntexturedClassTakesOnlyItsPrimitiveCount) {
  arm("untextured:2");
  EXPECT_EQ(draw(quad(0, 0, 1, 1), 1).armed, 1u);
  EXPECT_EQ(draw(textured(2, 2), 1).armed, 0u) << "textured, though of two primitives";
  // Despite its name this is a single triangle of a list: its primitive count is 1, so a class of
  // 2 must pass it over.
  D3D8DrawRequest three = quad(0, 0, 1, 1);
  three.primitive_count = 1;
  three.primitive_type = kD3dPtTriangleList;
  EXPECT_EQ(draw(three, 1).armed, 0u);
  ASSERT_EQ(candidates().size(), 1u);
  EXPECT_EQ(candidates()[0]["texture_guest"].text, "00000000");
  // Without a texture the fingerprint is a JSON null, not an empty string, so the kind is what has
  // to be checked.
  EXPECT_EQ(candidates()[0]["fingerprint"].kind, Json::kNull);
}

TEST_F(D3d8SelectorProbe, TheCandidateLineHoldsItsKeysInOrder) {
  D3D8DrawRequest r = textured(2, 2);
  // Each pair is a set flag followed by the value. The flag matters here, because a stored 0 must
  // be told from a state that was never set.
  state_.render[7] = {1, 0};   // zenable off
  state_.render[22] = {1, 1};  // cull none
  state_.stage[0][1] = {1, 2};  // colour op SELECTARG1
  draw(r, 3);
  const std::vector<Json> c = candidates();
  ASSERT_EQ(c.size(), 1u);
  const std::vector<std::string> keys = {
      "event", "frame", "order", "texture_guest", "texture_resolved", "texture_width", "texture_height",
      "texture_format", "texture_levels", "texture_faces", "fingerprint_available", "fingerprint",
      "fingerprint_revision", "primitive", "primitive_count", "elements", "indexed", "fvf", "layout_valid",
      "vertex_stride", "position_offset", "pretransformed", "world_matrix_source", "world_matrix_guest",
      "world_matrix_set_found", "world_matrix_set_caller", "world_matrix_set_source", "world_matrix_multiply_found",
      "world_matrix_multiply_caller", "world_matrix_multiply_left", "world_matrix_multiply_right",
      "world_matrix_multiply_inputs_readable", "vertex_bytes", "index_bytes", "bounds_valid", "min_x", "min_y",
      "min_z", "max_x", "max_y", "max_z", "elements_requested", "elements_used", "behind", "out_of_range",
      "unavailable", "position_samples", "positions_truncated", "mvp", "world_matrix_multiply_left_value",
      "world_matrix_multiply_right_value", "world_matrix_multiply_chain", "world_matrix_multiply_chain_truncated",
      "world", "view", "projection", "zenable", "zwrite", "zfunc", "zbias", "blend_enable", "src_blend",
      "dst_blend", "alpha_test", "alpha_ref", "alpha_func", "cull", "color_op", "color_arg1", "color_arg2",
      "alpha_op", "alpha_arg1", "alpha_arg2", "texcoord_index", "texture_transform", "address_u", "address_v",
      "mag_filter", "min_filter", "mip_filter"};
  // The whole list is compared, so a key that is added, dropped or moved in the probe's output has
  // to be changed above as well.
  EXPECT_EQ(c[0].keys(), keys);
  const Json& j = c[0];
  EXPECT_EQ(j["texture_guest"].text, hex8(kTextureObject));
  EXPECT_TRUE(j["texture_resolved"].boolean);
  EXPECT_EQ(j["texture_format"].number, 21);
  EXPECT_TRUE(j["fingerprint_available"].boolean);
  // Written as text because a JSON number read into a double keeps only 53 bits and would lose
  // part of a 64-bit fingerprint.
  EXPECT_EQ(j["fingerprint"].text, "e71fa2190541574b");
  EXPECT_EQ(j["fingerprint_revision"].number, 2);
  EXPECT_EQ(j["primitive"].number, kD3dPtTriangleStrip);
  // A strip of n triangles uses n + 2 vertices, so two primitives give four elements.
  EXPECT_EQ(j["elements"].number, 4);
  EXPECT_FALSE(j["indexed"].boolean);
  EXPECT_EQ(j["fvf"].number, kFvfXyzrhwDiffuse);
  EXPECT_TRUE(j["layout_valid"].boolean);
  EXPECT_EQ(j["vertex_stride"].number, 20);
  EXPECT_TRUE(j["pretransformed"].boolean);
  EXPECT_FALSE(j["world_matrix_multiply_found"].boolean) << "no engine hook ran";
  EXPECT_EQ(j["world_matrix_multiply_chain"].items.size(), 0u);
  EXPECT_EQ(j["mvp"].items.size(), 16u);
  EXPECT_EQ(j["world"][0].number, 1) << "a transform never set is the identity";
  EXPECT_EQ(j["world"][1].number, 0);
  // Pre-transformed samples are four raw words each.
  ASSERT_EQ(j["position_samples"].items.size(), 4u);
  // Sample 1 is the quad's top right vertex, (8, 0, 0.5, 1). The words are the raw bits of the
  // floats in hex, so no rounding can hide a difference.
  EXPECT_EQ(j["position_samples"][1].items.size(), 4u);
  EXPECT_EQ(j["position_samples"][1][0].text, "41000000") << "8.0f";
  EXPECT_EQ(j["position_samples"][1][2].text, "3f000000") << "0.5f";
  EXPECT_FALSE(j["positions_truncated"].boolean);
  // Render state: the value set, else the default.
  struct Want {
    const char* key;
    double value;
  } want[] = {{"zenable", 0}, {"zwrite", 1}, {"zfunc", 4}, {"cull", 1}, {"src_blend", 2}, {"alpha_func", 8},
              {"color_op", 2}, {"color_arg1", 2}, {"alpha_op", 4}, {"address_u", 1}, {"mag_filter", 2},
              {"mip_filter", 0}};
  // zenable, cull and color_op must show the values stored above. The other nine rows were never
  // set, so they check the defaults.
  for (const Want& w : want) EXPECT_EQ(j[w.key].number, w.value) << w.key;
}

TEST_F(D3d8SelectorProbe, APreTransformedQuadGivesItsScreenRectangle) {
  D3D8DrawRequest r = quad(0, 0, 64, 64);
  // Only the guest address and the provenance are filled in; texture0 stays 0, so the match with
  // the 2x2 class rests on these two fields.
  r.texture0_guest = kTextureObject;
  r.provenance = provenance(2, 2);
  draw(r, 1);
  const std::vector<Json> c = candidates();
  ASSERT_EQ(c.size(), 1u);
  const Json& j = c[0];
  // No viewport or transform is set in this test. Pre-transformed vertices are already in screen
  // space, so their x, y and z go into the bounds as they stand, whereas a transformed draw needs
  // a viewport.
  EXPECT_TRUE(j["bounds_valid"].boolean);
  EXPECT_EQ(j["min_x"].number, 0);
  EXPECT_EQ(j["max_x"].number, 64);
  EXPECT_EQ(j["min_y"].number, 0);
  EXPECT_EQ(j["max_y"].number, 64);
  EXPECT_EQ(j["min_z"].number, 0.5);
  EXPECT_EQ(j["elements_requested"].number, 4);
  EXPECT_EQ(j["elements_used"].number, 4);
  EXPECT_EQ(j["unavailable"].number, 0);
}

// Evidence for the bounds, filled as the build request fills it.
struct D3d8SelectorBounds : ::testing::Test {
  // The evidence only points at the state, request and world next to it, so a test may change
  // those members after SetUp and the next run() sees the change.
  D3D8State state;
  D3D8DrawRequest request{};
  D3D8SelectorDrawEvidence e{};
  D3D8SelectorWorldProvenance world{};

  // Besides the framework, a table test calls this once for each row, so it has to put back every
  // member that a row may have altered.
  void SetUp() override {
    k32test::map_once_with_heap();
    g_next = 0;
    d3d8_state_reset(&state);
    request = D3D8DrawRequest{};
    e = D3D8SelectorDrawEvidence{};
    world = D3D8SelectorWorldProvenance{};
    e.request = &request;
    e.state = &state;
    e.world = &world;
    e.layout_valid = 1;
    e.position_offset = 0;
    // Elements 0, 5, 10 and 15 are the diagonal, which makes this the identity matrix.
    for (int i = 0; i < 16; ++i) e.draw.mvp[i] = i % 5 == 0 ? 1.0f : 0.0f;
  }
  // The same bytes are described twice, as a guest address in the request and as a host pointer in
  // the evidence, and the two must agree. The default stride of 12 is three packed floats.
  void vertices(std::initializer_list<float> xyz, uint32_t stride = 12) {
    request.vertex_guest = guest_floats(xyz);
    request.vertex_bytes = uint32_t(4 * xyz.size());
    e.vertex_bytes = g_guest_memory_base + request.vertex_guest;
    e.vertex_size = request.vertex_bytes;
    e.draw.stride = stride;
  }
  // Besides the size, the set flag is needed: without it the elements count as out of range.
  void viewport(uint32_t w, uint32_t h) {
    state.viewport = {0, 0, w, h, 0.0f, 1.0f};
    state.viewport_set = 1;
  }
  D3D8SelectorBounds run(uint32_t elements) {
    e.elements = elements;
    D3D8SelectorBounds b;
    // The return value and the valid field have to agree, so they are compared on every run, along
    // with the rule that the four counters add up to the number of elements.
    const int placed = d3d8_selector_transformed_bounds(&e, &b);
    EXPECT_EQ(placed, int(b.valid));
    EXPECT_EQ(b.elements_requested, elements);
    EXPECT_EQ(b.elements_used + b.behind + b.out_of_range + b.unavailable, elements) << "every element is counted once";
    return b;
  }
};

TEST_F(D3d8SelectorBounds, IdentityTransformMapsTheClipSquareOntoTheViewport) {
  viewport(64, 32);
  // With w equal to 1, x from -1 to 1 maps to 0 to 64. y is turned over, so 1 maps to 0 and -1 to
  // 32. z passes through the 0 to 1 depth range unchanged. The third vertex lies in the middle and
  // must not move any edge.
  vertices({-1, 1, 0, 1, -1, 1, 0, 0, 0.5f});
  D3D8SelectorBounds b = run(3);
  EXPECT_TRUE(b.valid);
  EXPECT_FLOAT_EQ(b.min_x, 0);
  EXPECT_FLOAT_EQ(b.max_x, 64);
  EXPECT_FLOAT_EQ(b.min_y, 0);
  EXPECT_FLOAT_EQ(b.max_y, 32);
  EXPECT_FLOAT_EQ(b.min_z, 0);
  EXPECT_FLOAT_EQ(b.max_z, 1);
  EXPECT_EQ(b.elements_used, 3u);
}

TEST_F(D3d8SelectorBounds, AVertexWithClipWZeroIsBehindAndLeftOut) {
  viewport(64, 64);
  e.draw.mvp[15] = 0;  // clip w = z
  e.draw.mvp[11] = 1;
  e.draw.mvp[10] = 0;
  // With this matrix clip w is the vertex's own z. The first two vertices have w 1 and land at x
  // 32 and 64. The third has w 0; taken with w 1 it would have landed at 32 + 50 * 32 = 1632.
  vertices({0, 0, 1, 1, 1, 1, 50, 50, 0});
  D3D8SelectorBounds b = run(3);
  EXPECT_EQ(b.behind, 1u);
  EXPECT_EQ(b.elements_used, 2u);
  EXPECT_FLOAT_EQ(b.min_x, 32);
  EXPECT_FLOAT_EQ(b.max_x, 64) << "the vertex at x 50 would have widened it";
  // w below the threshold, negative, or not a number is behind too.
  vertices({0, 0, 1e-7f, 0, 0, -1, 0, 0, NAN});
  EXPECT_EQ(run(3).behind, 3u);
}

TEST_F(D3d8SelectorBounds, WhatCannotBePlacedIsCountedByItsReason) {
  // The rows fall into two groups. When the draw as a whole cannot be read, all three elements are
  // unavailable. When the draw is readable, each element is judged alone and counted as out of
  // range.
  struct Case {
    const char* what;
    // A plain function pointer is enough, as the lambdas capture nothing; each gets the fixture
    // through its parameter and changes one thing in it.
    void (*arrange)(D3d8SelectorBounds*);
    uint32_t used, out_of_range, unavailable;
  } cases[] = {
      {"unreadable vertex bytes", [](D3d8SelectorBounds* t) { t->e.vertex_bytes = nullptr; }, 0, 0, 3},
      {"no valid layout", [](D3d8SelectorBounds* t) { t->e.layout_valid = 0; }, 0, 0, 3},
      {"stride 0", [](D3d8SelectorBounds* t) { t->e.draw.stride = 0; }, 0, 0, 3},
      {"a vertex-shader draw", [](D3d8SelectorBounds* t) { t->e.draw.programmable = 1; }, 0, 0, 3},
      {"a stride shorter than the position", [](D3d8SelectorBounds* t) { t->e.draw.stride = 8; }, 0, 0, 3},
      {"pre-transformed needs 16 bytes", [](D3d8SelectorBounds* t) { t->e.draw.pretransformed = 1; }, 0, 0, 3},
      {"vertices past the stream", [](D3d8SelectorBounds* t) { t->request.start_vertex = 1; }, 2, 1, 0},
      {"a start vertex that overflows", [](D3d8SelectorBounds* t) { t->request.start_vertex = 0xFFFFFFFFu; }, 0, 3, 0},
      {"no viewport size", [](D3d8SelectorBounds* t) { t->state.viewport_set = 0; }, 0, 3, 0},
      {"a position that is not finite", [](D3d8SelectorBounds* t) { t->e.draw.mvp[12] = INFINITY; }, 0, 3, 0},
  };
  for (const Case& c : cases) {
    // The framework runs SetUp only once a test, so it is called by hand to stop one row's change
    // from reaching the next.
    SetUp();
    viewport(64, 64);
    // Unchanged, all three vertices would be placed. They fill 36 bytes, so a start vertex of 1
    // asks for vertices 1, 2 and 3 and the last is past the end. A start of 0xFFFFFFFF must not
    // wrap round in 32 bits, or elements 1 and 2 would become vertices 0 and 1.
    vertices({0, 0, 0, 0.5f, 0.5f, 0, 1, 1, 0});
    c.arrange(this);
    D3D8SelectorBounds b = run(3);
    EXPECT_EQ(b.elements_used, c.used) << c.what;
    EXPECT_EQ(b.out_of_range, c.out_of_range) << c.what;
    EXPECT_EQ(b.unavailable, c.unavailable) << c.what;
  }
}

TEST_F(D3d8SelectorBounds, IndexedElementsReadTheirIndexPlusTheBaseVertex) {
  viewport(64, 64);
  // Vertex 0 is there to catch a mistake: the base vertex of 1 means it is never used, and if it
  // were, its x of 9 would stretch the bounds to 320.
  vertices({9, 9, 9, -1, -1, 0, 1, 1, 0});
  const uint16_t indices[] = {7, 0, 1, 2, 0xFFFF};
  request.index_buffer = 1;
  request.index_guest = guest_alloc(sizeof indices);
  memcpy(g_guest_memory_base + request.index_guest, indices, sizeof indices);
  request.index_bytes = sizeof indices;
  e.index_bytes = g_guest_memory_base + request.index_guest;
  e.index_size = sizeof indices;
  // Counted in indices, not bytes: it skips the leading 7, which would otherwise ask for vertex 8.
  request.start_index = 1;
  request.base_vertex = 1;
  // Indices 0, 1, 2 + 1: vertices 1 and 2 placed, vertex 3 past the stream; the fourth and
  // fifth elements are 0xFFFF + 1 (past the stream) and past the index bytes.
  D3D8SelectorBounds b = run(5);
  EXPECT_EQ(b.elements_used, 2u);
  EXPECT_EQ(b.out_of_range, 3u);
  EXPECT_FLOAT_EQ(b.min_x, 0);
  EXPECT_FLOAT_EQ(b.max_x, 64);
  request.base_vertex = -1;  // index 0 - 1 is no vertex
  b = run(1);
  EXPECT_EQ(b.out_of_range, 1u);
  e.index_bytes = nullptr;  // an index buffer the probe cannot read
  request.base_vertex = 1;
  // An unreadable index buffer counts as out of range, unlike unreadable vertex bytes, which count
  // as unavailable.
  EXPECT_EQ(run(3).out_of_range, 3u);
}

// --- The engine hooks on look-alike modules ---

// The five hooked routines, each in its module at its linked address. Every body logs ECX,
// its first two stack words and its return address into a 32-entry log of its own, then
// answers a marker in EAX and returns as the engine's routine does.
struct Routine {
  const char* module;
  // An address in an image based at kLinkedBase. mapped() turns it into the address in use once
  // the module has been loaded elsewhere.
  uint32_t linked;
  uint16_t pops;  // argument bytes the routine pops
  // Different for each routine, so the value in EAX proves which body ran.
  uint32_t marker;
};
// These values index kRoutine, so the two must keep the same order; kRoutines, at the end, is the
// number of routines.
enum { kSetMatrix, kAttrSetMatrix, kMultiply, kCopy, kTransformSet, kRoutines };
constexpr Routine kRoutine[kRoutines] = {
    {"libQVGfx.dll", kSelectorSetMatrix, 8, 0x600D0001},
    {"libQVAttrs.dll", kSelectorAttrSetMatrix, 4, 0x600D0002},
    {"libQVMath.dll", kSelectorMatrixMultiply, 8, 0x600D0003},
    {"libQVMath.dll", kSelectorMatrixCopy, 0, 0x600D0004},
    {"libQVSg.dll", kSelectorTransformSetMatrix, 4, 0x600D0005},
};
constexpr uint32_t kLinkedBase = 0x10000000;
// Must be a power of two, because the bodies wrap the count with a mask. At 16 bytes an entry,
// plus a 16-byte header, the log takes 528 bytes and fits in its page.
constexpr uint32_t kLogEntries = 32;

struct LookAlikeModule {
  fixture::EngineLookAlike module;
  // An offset inside the image. Only libQVGfx has such room, since the provenance test assembles
  // its calling code there; 0 means that there is none.
  uint32_t driver_rva;  // room for test code
};
LookAlikeModule g_modules[] = {
    {{"libQVGfx.dll", 0x42000}, 0x30000},
    {{"libQVAttrs.dll", 0x8000}, 0},
    {{"libQVMath.dll", 0x1E000}, 0},
    {{"libQVSg.dll", 0x8000}, 0},
};
// Returns a reference to the shared record, so the image base filled in by mapping is visible to
// every later caller.
LookAlikeModule& module_named(const char* name) {
  for (LookAlikeModule& m : g_modules)
    if (!strcmp(m.module.name, name)) return m;
  abort();
}
// A routine's log follows the image's last 4 KiB page of code, one page per routine.
uint32_t log_rva(const LookAlikeModule& m, int routine) {
  // libQVMath is the one module with two routines, so the copy routine's log moves one page down.
  // In its image of 0x1E000 bytes the multiply logs at 0x1D000 and the copy at 0x1C000.
  return m.module.image_size - 0x1000 * uint32_t(1 + (routine == kCopy));
}

std::vector<uint8_t> lookalike_image(const LookAlikeModule& m) {
  // Assembles the routine bodies by hand. at is the write position shared by the three helpers;
  // fixups collects the places that hold absolute addresses, so that the image also works when it
  // is not loaded at its linked base.
  return fixture::engine_lookalike_image(m.module.image_size, [&](fixture::PeWriter& w, std::vector<uint32_t>& fixups) {
    uint32_t at = 0;
    auto b = [&](std::initializer_list<uint8_t> bytes) {
      for (uint8_t v : bytes) w.put8(at++, v);
    };
    auto imm = [&](uint32_t v) {
      w.put32(at, v);
      at += 4;
    };
    auto abs = [&](uint32_t rva) {
      // The position is noted before imm() moves it on. Without the entry, a moved body would
      // still use the log address of the linked base.
      fixups.push_back(at);
      imm(kLinkedBase + rva);
    };
    for (int k = 0; k < kRoutines; ++k) {
      const Routine& r = kRoutine[k];
      if (strcmp(r.module, m.module.name)) continue;
      const uint32_t log = log_rva(m, k);
      // Each body must start exactly at the hooked address, so the position jumps there instead of
      // following on from the previous routine.
      at = r.linked - kLinkedBase;
      b({0xA1}), abs(log);                   // mov eax, [count]
      // The count itself keeps rising; only the copy in EAX is wrapped. With a count of 33 this
      // gives 1, the shift gives 16, and the entry is at log + 32, just after entry 0.
      b({0x83, 0xE0, kLogEntries - 1});      // and eax, 31
      b({0xC1, 0xE0, 0x04});                 // shl eax, 4
      b({0x05}), abs(log + 16);              // add eax, entries
      b({0x89, 0x08});                       // mov [eax], ecx
      // The body pushes nothing, so its arguments are still at ESP + 4 and ESP + 8. A second word
      // is stored even for a routine that takes one argument, and then it is just whatever lies
      // there.
      b({0x8B, 0x54, 0x24, 0x04, 0x89, 0x50, 0x04});  // [eax+4] = [esp+4]
      b({0x8B, 0x54, 0x24, 0x08, 0x89, 0x50, 0x08});  // [eax+8] = [esp+8]
      b({0x8B, 0x14, 0x24, 0x89, 0x50, 0x0C});        // [eax+12] = return address
      b({0xFF, 0x05}), abs(log);             // inc dword [count]
      b({0xB8}), imm(r.marker);              // mov eax, marker
      // A routine that takes its arguments off the stack ends in ret n; the copy routine leaves
      // that to its caller and ends in a plain ret.
      if (r.pops)
        b({0xC2, uint8_t(r.pops), 0x00});
      else
        b({0xC3});
    }
  });
}

struct LoggedCall {
  // The order and size have to match the 16-byte entries the bodies write, as logged() copies them
  // in raw.
  uint32_t ecx, arg1, arg2, return_address;
};

class D3d8SelectorHooks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The work runs once and the result is kept. The order counts: the look-alikes are mapped
    // before their routines are hooked, and the file name is set before the hooks are registered,
    // because without one none would be.
    static bool ok = [] {
      enginetest::configure_small_engine();
      k32test::map_once_with_heap();
      // Records for every game module (the overrides other parts of the host register
      // resolve against them), then the look-alikes, which every look-up finds first.
      enginetest::register_game_modules(0, 0);
      for (LookAlikeModule& m : g_modules)
        if (!fixture::map_engine_lookalike(m.module, lookalike_image(m))) return false;
      // The null device arms the probe without leaving a file behind.
      vd::config::config_override_set(ConfigOverride::VD_SELECTOR_PROBE, "/dev/null", 1);
      d3d8_selector_probe_reset_for_tests();
      if (selector_probe_register_matrix_source() != 5) return false;
      return enginetest::start_engine();
    }();
    ASSERT_TRUE(ok);
  }
  void SetUp() override {
    // g_next starts again below, so new matrices get the addresses of earlier ones. Operations
    // remembered from before the reset would otherwise be matched to them.
    d3d8_selector_probe_reset_for_tests();
    g_next = 0;
    // Clearing a log's 16-byte header sets its count to 0, which is enough, since logged() never
    // reads entries beyond the count.
    for (LookAlikeModule& m : g_modules)
      for (int k = 0; k < kRoutines; ++k)
        if (!strcmp(kRoutine[k].module, m.module.name)) memset(g_guest_memory_base + m.module.image.base + log_rva(m, k), 0, 16);
  }

  static uint32_t mapped(int routine) { return module_named(kRoutine[routine].module).module.image.base + kRoutine[routine].linked - kLinkedBase; }
  static std::vector<LoggedCall> logged(int routine) {
    const LookAlikeModule& m = module_named(kRoutine[routine].module);
    const uint32_t log = m.module.image.base + log_rva(m, routine);
    uint32_t n = 0;
    memcpy(&n, g_guest_memory_base + log, 4);
    // Only the last 32 calls survive. After more than that the entries are no longer in call
    // order, so tests that read an entry by index must keep below the limit.
    std::vector<LoggedCall> out(n < kLogEntries ? n : kLogEntries);
    for (uint32_t i = 0; i < out.size(); ++i) memcpy(&out[i], g_guest_memory_base + log + 16 + 16 * i, 16);
    return out;
  }
  // The routine called from the host, as the engine calls it: ECX, then the stack words.
  X86pCpu call(int routine, uint32_t ecx, std::initializer_list<uint32_t> args) {
    X86pCpu cpu;
    x86p_cpu_reset(&cpu);
    cpu.esp = k32test::kStackBase + k32test::kStackSize - 1024;
    const uint32_t before = cpu.esp;
    cpu.esp -= 4 * uint32_t(args.size());
    uint32_t at = cpu.esp;
    // The first argument goes to the lowest address, next to where the return address will be, so
    // the order matches pushes made from right to left.
    for (uint32_t a : args) memcpy(g_guest_memory_base + at, &a, 4), at += 4;
    cpu.ecx = ecx;
    x86_guest_call_args(&cpu, mapped(routine), kRoutine[routine].pops);
    EXPECT_EQ(cpu.eax, kRoutine[routine].marker) << "the hook answers the body's EAX";
    // Where the routine pops its own arguments, ESP returns to its old value. The copy routine
    // pops nothing, so ESP stays 8 bytes lower.
    EXPECT_EQ(cpu.esp, before - 4 * uint32_t(args.size()) + kRoutine[routine].pops);
    return cpu;
  }
  // The engine's routine takes the output in ECX and the two operands on the stack.
  void multiply(uint32_t output, uint32_t left, uint32_t right) { call(kMultiply, output, {left, right}); }
  // The 1 is the transform type that stands for world; 0x7000 is a made-up object address that is
  // only logged.
  void set_world(uint32_t matrix) { call(kSetMatrix, 0x7000, {1, matrix}); }
  // A matrix of 64 bytes in guest memory, its floats counting up from `first`.
  static uint32_t matrix(float first) {
    const uint32_t a = guest_alloc(64);
    put_matrix(a, first);
    return a;
  }
};

TEST_F(D3d8SelectorHooks, EachHookIsBoundAndRunsTheEnginesBodyWithItsArguments) {
  for (int k = 0; k < kRoutines; ++k) {
    const LookAlikeModule& m = module_named(kRoutine[k].module);
    EXPECT_NE(m.module.image.base, 0u);
    // An owner of 0 or more means that a hook is bound at the address where the routine really
    // lies.
    EXPECT_EQ(vd::native::x86_override_owner(mapped(k)) >= 0, true) << kRoutine[k].module;
  }
  EXPECT_NE(module_named("libQVMath.dll").module.image.base, kLinkedBase) << "at least one look-alike is moved";
  const uint32_t a = matrix(1), b = matrix(100);
  // The small addresses stand for objects and outputs. The bodies only log them, so nothing has to
  // exist there.
  call(kSetMatrix, 0x7000, {1, a});
  call(kAttrSetMatrix, 0x7100, {a});
  call(kMultiply, 0x7200, {a, b});
  call(kCopy, 0, {0x7300, a});
  call(kTransformSet, 0x7400, {b});
  struct Want {
    int routine;
    uint32_t ecx, arg1;
  } want[] = {{kSetMatrix, 0x7000, 1}, {kAttrSetMatrix, 0x7100, a}, {kMultiply, 0x7200, a}, {kCopy, 0, 0x7300},
              {kTransformSet, 0x7400, b}};
  for (const Want& w : want) {
    const std::vector<LoggedCall> l = logged(w.routine);
    ASSERT_EQ(l.size(), 1u) << kRoutine[w.routine].linked;
    EXPECT_EQ(l[0].ecx, w.ecx);
    EXPECT_EQ(l[0].arg1, w.arg1);
    // 0xDEADBEEF is the return address that a call made from the host carries; it turns up again
    // as the matrix source in the candidate line.
    EXPECT_EQ(l[0].return_address, 0xDEADBEEFu) << "the body is entered with the caller's return address";
  }
  EXPECT_EQ(logged(kMultiply)[0].arg2, b);
  EXPECT_EQ(logged(kCopy)[0].arg2, a);
}

// Engine code of the look-alike libQVGfx builds a world matrix W = A x B, with A copied from
// T and keyed by a transform object, W the matrix of an attribute object, and hands W to the
// visual context: the provenance names every caller and operand.
TEST_F(D3d8SelectorHooks, TheWorldMatrixIsTracedToItsMultiplyCopyAndSets) {
  // Starting values ten apart make it visible which matrix a recorded value was read from.
  const uint32_t w = matrix(0), a = matrix(10), b = matrix(20), t = matrix(30), s = matrix(40), src = matrix(50);
  // The calls are made from guest code because each then has a return address of its own, and
  // those addresses are the callers that the provenance must name.
  enginetest::GuestAsm code(module_named("libQVGfx.dll").module.image.base + module_named("libQVGfx.dll").driver_rva, 0);
  // Each entry is the address right after a call instruction, which is the return address the
  // called routine sees.
  uint32_t after[5];
  // Arguments are pushed last first: the source T, then the destination A. The caller must drop
  // the 8 bytes afterwards, because the copy routine does not.
  code.push(t).push(a).call(mapped(kCopy));  // copy T into A
  after[0] = code.here();
  code.add_esp(8);
  code.push(b).push(a).bytes({0xB9}).d(w).call(mapped(kMultiply));  // W = A x B
  after[1] = code.here();
  // ECX is 32 bytes before A, so the matrix is expected at offset 32 of the transform object. This
  // call comes after the multiply, yet must still be found when the world matrix is set.
  code.push(s).bytes({0xB9}).d(a - 32).call(mapped(kTransformSet));  // the transform keyed by A
  after[2] = code.here();
  // In the attribute object the matrix lies at offset 12, so W - 12 is the object whose matrix is
  // W.
  code.push(src).bytes({0xB9}).d(w - 12).call(mapped(kAttrSetMatrix));  // the attribute holding W
  after[3] = code.here();
  code.push(w).push(1).bytes({0xB9}).d(0x7000).call(mapped(kSetMatrix));
  after[4] = code.here();
  code.ret().write();

  // A title builder around it: caller, object, translation, rotation and scale.
  X86pCpu builder;
  x86p_cpu_reset(&builder);
  // Laid out as the builder's stack on entry: return address, translation pointer and rotation
  // pointer, then the three scale floats by value from offset 12. ECX holds the object.
  builder.esp = guest_alloc(32);
  builder.ecx = 0x5150;
  const float scale[3] = {0.5f, 2.0f, 4.0f};
  const uint32_t words[3] = {0x00401000, 0x11110000, 0x22220000};
  memcpy(g_guest_memory_base + builder.esp, words, 12);
  memcpy(g_guest_memory_base + builder.esp + 12, scale, 12);
  // The same code runs twice over the same matrices, so the second pass must report its own
  // operations, with the builder attached, and not those left from the first.
  for (bool titled : {false, true}) {
    if (titled) d3d8_selector_probe_title_builder_enter(&builder);
    X86pCpu cpu;
    x86p_cpu_reset(&cpu);
    cpu.esp = k32test::kStackBase + k32test::kStackSize - 1024;
    x86_guest_call(&cpu, code.at);
    d3d8_selector_probe_title_builder_leave();

    const D3D8SelectorWorldProvenance& p = *d3d8_selector_world_provenance();
    EXPECT_EQ(p.caller, after[4]);
    EXPECT_EQ(p.matrix, w);
    EXPECT_EQ(p.set_found, 1u);
    EXPECT_EQ(p.set_caller, after[3]);
    EXPECT_EQ(p.set_source, src);
    EXPECT_EQ(p.multiply_found, 1u);
    EXPECT_EQ(p.multiply_caller, after[1]);
    EXPECT_EQ(p.multiply_left, a);
    EXPECT_EQ(p.multiply_right, b);
    EXPECT_EQ(p.multiply_inputs_readable, 1u);
    EXPECT_EQ(p.multiply_left_value[0], 10.0f);
    EXPECT_EQ(p.multiply_right_value[15], 35.0f);
    // The chain goes on through the right operand only. No multiply wrote B, so it ends after the
    // link for W.
    ASSERT_EQ(p.chain_links, 1u) << "nothing produced B";
    EXPECT_EQ(p.chain_truncated, 0u);
    const D3D8SelectorChainLink& l = p.chain[0];
    EXPECT_EQ(l.output, w);
    EXPECT_EQ(l.copy_found, 1u);
    EXPECT_EQ(l.copy_caller, after[0]);
    EXPECT_EQ(l.copy_source, t);
    EXPECT_EQ(l.copy_source_readable, 1u);
    EXPECT_EQ(l.copy_source_value[1], 31.0f);
    EXPECT_EQ(l.transform_set_found, 1u);
    EXPECT_EQ(l.transform_set_caller, after[2]);
    EXPECT_EQ(l.transform_set_source, s);
    EXPECT_EQ(l.title_builder.active, titled ? 1u : 0u);
    if (titled) {
      EXPECT_EQ(l.title_builder.caller, 0x00401000u);
      EXPECT_EQ(l.title_builder.object, 0x5150u);
      EXPECT_EQ(l.title_builder.translation, 0x11110000u);
      EXPECT_EQ(l.title_builder.rotation, 0x22220000u);
      EXPECT_EQ(l.title_builder.scale[2], 4.0f);
    }
  }
  // One call for each pass, which shows that the hooks watch the engine's routines without
  // replacing them.
  EXPECT_EQ(logged(kSetMatrix).size(), 2u) << "the engine's own bodies ran each time";
  EXPECT_EQ(logged(kSetMatrix)[0].return_address, after[4]);
  EXPECT_EQ(logged(kMultiply)[1].ecx, w);
}

TEST_F(D3d8SelectorHooks, OnlyAWorldMatrixSetRebuildsTheProvenance) {
  const uint32_t w = matrix(0), a = matrix(10), b = matrix(20);
  multiply(w, a, b);
  set_world(w);
  // Type 2 with a different matrix must leave the provenance of W as it was, which the next two
  // checks confirm.
  call(kSetMatrix, 0x7000, {2, a});  // another transform type
  EXPECT_EQ(d3d8_selector_world_provenance()->matrix, w);
  EXPECT_EQ(d3d8_selector_world_provenance()->multiply_found, 1u);
  // A is a plain input with no recorded multiply, so the new provenance must also drop what was
  // found for W.
  set_world(a);  // nothing produced A
  EXPECT_EQ(d3d8_selector_world_provenance()->matrix, a);
  EXPECT_EQ(d3d8_selector_world_provenance()->multiply_found, 0u);
  EXPECT_EQ(d3d8_selector_world_provenance()->chain_links, 0u);
}

TEST_F(D3d8SelectorHooks, TheMultiplyChainIsCutAtEightLinks) {
  struct Case {
    uint32_t multiplies, links;
    bool truncated;
  } cases[] = {{9, 8, true}, {12, 8, true}, {8, 8, false}, {3, 3, false}, {1, 1, false}};
  for (const Case& c : cases) {
    SetUp();
    // A_k = L_k x A_(k+1): each link continues with its right operand.
    std::vector<uint32_t> chain;
    // One matrix more than there are multiplies: the last is an input that nothing produced.
    for (uint32_t k = 0; k <= c.multiplies; ++k) chain.push_back(matrix(float(k)));
    // Runs from the deepest product outwards, so each right operand has been produced before it is
    // used. The left addresses are fixed and are never outputs, so they cannot start a chain.
    for (uint32_t k = c.multiplies; k-- > 0;) multiply(chain[k], 0x00350000 + 64 * k, chain[k + 1]);
    set_world(chain[0]);
    const D3D8SelectorWorldProvenance& p = *d3d8_selector_world_provenance();
    EXPECT_EQ(p.chain_links, c.links) << c.multiplies;
    // Truncated means that a further link existed. With 8 multiplies the search ends by itself at
    // chain[8]; with 9 it fills all eight links while chain[8] still has a producer.
    EXPECT_EQ(p.chain_truncated != 0, c.truncated) << c.multiplies;
    for (uint32_t k = 0; k < p.chain_links; ++k) {
      EXPECT_EQ(p.chain[k].output, chain[k]);
      EXPECT_EQ(p.chain[k].right, chain[k + 1]);
    }
  }
}

TEST_F(D3d8SelectorHooks, SearchesLookBackOverTheLast1024Operations) {
  // With 1023 later operations the multiply of W is the 1024th counting back and is still found;
  // one more pushes it out of reach.
  for (uint32_t others : {1023u, 1024u}) {
    SetUp();
    const uint32_t w = matrix(0), a = matrix(1), b = matrix(2);
    multiply(w, a, b);
    for (uint32_t i = 0; i < others; ++i) multiply(a, b, b);
    set_world(w);
    EXPECT_EQ(d3d8_selector_world_provenance()->multiply_found, others < 1024 ? 1u : 0u) << others;
  }
}

TEST_F(D3d8SelectorHooks, UnreadableOperandsAreRecordedAsUnreadable) {
  const uint32_t w = matrix(0), a = matrix(1);
  // An address without guest memory behind it. The bodies never follow their operands, so only the
  // probe's own reading is put to the test.
  const uint32_t unmapped = 0x7FFF0000;
  call(kCopy, 0, {a, unmapped});
  multiply(w, a, unmapped);
  set_world(w);
  const D3D8SelectorWorldProvenance& p = *d3d8_selector_world_provenance();
  EXPECT_EQ(p.multiply_found, 1u);
  EXPECT_EQ(p.multiply_inputs_readable, 0u);
  // A itself is readable and holds 2 at this element, so 0 shows that one bad operand blanks both
  // values.
  EXPECT_EQ(p.multiply_left_value[1], 0.0f) << "values are zero when either input is unreadable";
  ASSERT_EQ(p.chain_links, 1u);
  EXPECT_EQ(p.chain[0].copy_found, 1u);
  EXPECT_EQ(p.chain[0].copy_source_readable, 0u);
  EXPECT_EQ(p.chain[0].copy_source_value[0], 0.0f);
}

// The provenance reaches the candidate line: the chain's links with their keys in order.
TEST_F(D3d8SelectorHooks, TheCandidateLineCarriesTheChain) {
  const std::string dir = fixture::make_temp_dir("vd-selector");
  const std::string path = dir + "/hooks.jsonl";
  vd::config::config_override_set(ConfigOverride::VD_SELECTOR_PROBE, path.c_str(), 1);
  vd::config::config_override_set(ConfigOverride::VD_SELECTOR_TEXTURE, "untextured:2", 1);
  const uint32_t w = matrix(0), a = matrix(10), b = matrix(20), c = matrix(30);
  // B is itself a product, so the chain has two links, first W and then B. It stops at C, which
  // nothing produced.
  multiply(b, c, c);
  multiply(w, a, b);
  set_world(w);
  D3D8State state;
  d3d8_state_reset(&state);
  state.vertex_shader = kFvfXyzrhwDiffuse;
  D3D8DrawRequest r = quad(0, 0, 4, 4);
  D3D8SelectorProbeTicket t;
  d3d8_selector_probe_build_request(&state, &r, 7, &t);
  d3d8_selector_probe_result(&t, 1);
  // Closes the file, so that all its lines are there to be read.
  d3d8_selector_probe_reset_for_tests();
  std::vector<std::string> lines;
  std::string all;
  for (uint8_t ch : fixture::read_file(path)) all += char(ch);
  for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(all.substr(at, nl - at));
  // The files and settings are put back before the first ASSERT, because a failed ASSERT leaves
  // the test at once and would pass these settings on to later tests.
  unlink(path.c_str());
  rmdir(dir.c_str());
  vd::config::config_override_set(ConfigOverride::VD_SELECTOR_PROBE, "/dev/null", 1);
  vd::config::config_override_unset(ConfigOverride::VD_SELECTOR_TEXTURE);
  ASSERT_EQ(lines.size(), 3u);
  const Json j = parse(lines[1]);
  EXPECT_EQ(j["world_matrix_guest"].text, hex8(w));
  // The call came from the host, so the recorded caller is its fixed return address.
  EXPECT_EQ(j["world_matrix_source"].text, "deadbeef");
  EXPECT_TRUE(j["world_matrix_multiply_found"].boolean);
  EXPECT_EQ(j["world_matrix_multiply_left"].text, hex8(a));
  EXPECT_EQ(j["world_matrix_multiply_left_value"][3].number, 13);
  const Json& chain = j["world_matrix_multiply_chain"];
  ASSERT_EQ(chain.items.size(), 2u);
  EXPECT_FALSE(j["world_matrix_multiply_chain_truncated"].boolean);
  EXPECT_EQ(chain[0].keys(),
            (std::vector<std::string>{"output", "caller", "left", "right", "inputs_readable", "left_copy_found",
                                      "left_copy_caller", "left_copy_source", "left_copy_source_readable",
                                      "left_transform_set_found", "left_transform_set_caller",
                                      "left_transform_set_source", "title_builder_found", "title_builder_caller",
                                      "title_builder_this", "title_builder_translation", "title_builder_rotation",
                                      "title_builder_scale", "left_value", "right_value", "left_copy_source_value"}));
  EXPECT_EQ(chain[0]["output"].text, hex8(w));
  EXPECT_EQ(chain[1]["output"].text, hex8(b));
  EXPECT_EQ(chain[1]["left"].text, hex8(c));
  EXPECT_EQ(chain[1]["right_value"][0].number, 30);
  // No builder or copy was recorded for B, yet the arrays keep their full length, so a reader of
  // the file can rely on their size.
  EXPECT_EQ(chain[1]["title_builder_scale"].items.size(), 3u);
  EXPECT_EQ(chain[1]["left_copy_source_value"].items.size(), 16u);
}


// --- Through the device ---

// Draws through the device's vtable on lavapipe: the texture's own level-0 fingerprint and
// revision reach the candidate line, and the result says whether the build took the draw.
class D3d8SelectorDevice : public d3d8test::D3d8GpuTest {
 protected:
  // Vtable slots. kLockRect and kUnlockRect belong to the texture's interface and the others to
  // the device's, so only the latter may go through m().
  static constexpr int kCreateTexture = 20, kLockRect = 16, kUnlockRect = 17, kSetTexture = 61,
                       kSetRenderState = 50, kSetVertexShader = 76, kBeginScene = 34, kDrawPrimitiveUP = 72;
  // The probe's settings are made before the device starts and removed after it is gone:
  // the driver's threads read the environment.
  void SetUp() override {
    dir_ = fixture::make_temp_dir("vd-selector");
    path_ = dir_ + "/device.jsonl";
    vd::config::config_override_set(ConfigOverride::VD_SELECTOR_PROBE, path_.c_str(), 1);
    vd::config::config_override_set(ConfigOverride::VD_SELECTOR_TEXTURE, "2x2", 1);
    D3d8GpuTest::SetUp();
    d3d8_selector_probe_reset_for_tests();
    gpu();
    dev_ = device();
    ASSERT_NE(dev_, nullptr);
  }
  void TearDown() override {
    // Closes the output file first; it can be removed only at the end, after the device and the
    // settings are gone.
    d3d8_selector_probe_reset_for_tests();
    D3d8GpuTest::TearDown();
    vd::config::config_override_unset(ConfigOverride::VD_SELECTOR_PROBE);
    vd::config::config_override_unset(ConfigOverride::VD_SELECTOR_TEXTURE);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  uint32_t m(int slot, std::initializer_list<uint32_t> args = {}) { return d3d8test::call(dev_, slot, args); }
  // A w x h A8R8G8B8 texture whose level 0 is uploaded `uploads` times with these texels.
  uint32_t texture(uint32_t w, uint32_t h, const std::vector<uint32_t>& texels, int uploads) {
    const uint32_t out = d3d8test::scratch(8);
    EXPECT_EQ(m(kCreateTexture, {w, h, 1, 0, 21, 1, out}), kD3dOk) << log_.text();
    // The texture's address is saved first, because the same 8 bytes then receive the locked
    // rectangle: the pitch, and at offset 4 the pointer to the texels.
    const uint32_t tex = d3d8test::get32(out);
    for (int i = 0; i < uploads; ++i) {
      EXPECT_EQ(d3d8test::call(tex, kLockRect, {0, out, 0, 0}), kD3dOk);
      // One copy for all rows, so it relies on the pitch being exactly 4 * w bytes. Each round
      // writes the same texels, so repeated uploads raise the revision but not the fingerprint.
      memcpy(d3d8test::at(d3d8test::get32(out + 4)), texels.data(), 4 * texels.size());
      EXPECT_EQ(d3d8test::call(tex, kUnlockRect, {0}), kD3dOk);
    }
    return tex;
  }
  uint32_t quad_up() {
    // Four floats, a colour and two texture coordinates make 28 bytes, the stride passed to the
    // draw calls, and match the vertex format 0x144: transformed position, diffuse and one
    // coordinate set.
    struct V {
      float x, y, z, rhw;
      uint32_t colour;
      float u, v;
    } q[4] = {{0, 0, 0.5f, 1, ~0u, 0, 0}, {16, 0, 0.5f, 1, ~0u, 1, 0}, {0, 16, 0.5f, 1, ~0u, 0, 1},
              {16, 16, 0.5f, 1, ~0u, 1, 1}};
    const uint32_t a = d3d8test::scratch(sizeof q);
    memcpy(d3d8test::at(a), q, sizeof q);
    return a;
  }
  D3D8Object* dev_ = nullptr;
  std::string dir_, path_;
};

TEST_F(D3d8SelectorDevice, DrawsOfTheClassCarryTheirTexturesFingerprint) {
  const std::vector<uint32_t> texels = {0xFFFFFFFF, 0xFFFFFF00, 0xFFFF00FF, 0xFF00FFFF};
  // The small texture is uploaded twice so that its revision is 2 and cannot be mistaken for a
  // starting value. The 4x2 texture is outside the class.
  const uint32_t small = texture(2, 2, texels, 2), big = texture(4, 2, std::vector<uint32_t>(8, 0xFF102030), 1);
  ASSERT_EQ(m(kSetVertexShader, {0x144}), kD3dOk);
  ASSERT_EQ(m(kSetRenderState, {22, 1}), kD3dOk);
  ASSERT_EQ(m(kBeginScene), kD3dOk);
  const uint32_t vertices = quad_up();
  ASSERT_EQ(m(kSetTexture, {0, big}), kD3dOk);
  EXPECT_EQ(m(kDrawPrimitiveUP, {5, 2, vertices, 28}), kD3dOk) << log_.text();
  ASSERT_EQ(m(kSetTexture, {0, small}), kD3dOk);
  EXPECT_EQ(m(kDrawPrimitiveUP, {5, 2, vertices, 28}), kD3dOk) << log_.text();
  // Three lines need four vertices, so the data itself suffices and the refusal is due to the
  // primitive type. The probe must still write a candidate for this draw, followed by a result
  // that is not accepted.
  EXPECT_EQ(m(kDrawPrimitiveUP, {3, 3, vertices, 28}), kD3dErrInvalidCall) << "a line strip is refused";
  d3d8_selector_probe_reset_for_tests();

  std::vector<Json> r;
  std::string all;
  for (uint8_t c : fixture::read_file(path_)) all += char(c);
  for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
    r.push_back(parse(all.substr(at, nl - at)));
  // The meta line and two pairs, for the strip and for the refused line strip; the 4x2 draw writes
  // nothing.
  ASSERT_EQ(r.size(), 5u) << all;
  EXPECT_EQ(r[0]["version"].number, 13);
  char fingerprint[24];
  // The expected text is worked out from the texels given to the texture, as 16 zero-padded hex
  // digits, so the fingerprint has to cover exactly those 16 bytes.
  snprintf(fingerprint, sizeof fingerprint, "%016llx",
           static_cast<unsigned long long>(d3d8_fnv1a64(texels.data(), 4 * texels.size())));
  // Records 1 and 3 are the candidates, and 2 and 4 their results. The first candidate has order 2
  // and the second order 3.
  for (int k : {1, 3}) {
    const Json& c = r[size_t(k)];
    EXPECT_EQ(c["event"].text, "candidate");
    EXPECT_EQ(c["order"].number, k == 1 ? 2 : 3) << "the 4x2 draw was counted too";
    EXPECT_EQ(c["texture_guest"].text, hex8(small));
    EXPECT_TRUE(c["texture_resolved"].boolean);
    EXPECT_EQ(c["texture_width"].number, 2);
    EXPECT_EQ(c["texture_format"].number, 21);
    EXPECT_EQ(c["fingerprint"].text, fingerprint);
    EXPECT_EQ(c["fingerprint_revision"].number, 2);
    EXPECT_EQ(c["fvf"].number, 0x144);
    EXPECT_EQ(c["cull"].number, 1);
  }
  EXPECT_EQ(r[1]["max_x"].number, 16);
  EXPECT_TRUE(r[2]["accepted"].boolean);
  EXPECT_EQ(r[3]["primitive"].number, 3);
  EXPECT_FALSE(r[4]["accepted"].boolean) << "the build refused the line strip";
}

}  // namespace
