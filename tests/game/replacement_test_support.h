// The native replacement tests: the execution engine with look-alike engine modules whose
// bodies (tools/fixture-game/*_bodies.S, assembled into flat binaries at build time) sit at
// the routines' linked addresses and, as an unregistered copy, 0x20000 lower; the modules are
// mapped away from their linked base. Helpers call a routine from the host, from translated
// code (a caller written into the image, so that a leaf can take the call), and lay out the
// guest objects the box driver reads.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "game/box_cull.h"
#include "guest/engine_test_support.h"
#include "guest/guest_call.h"
#include "tarsel/cvar.h"
#include "tools/fixture-game/engine_lookalike.h"
#include "tools/fixture-game/test_support.h"
#include "tools/input-fixture/lookalike.h"
#include "win32/kernel32/kernel32_test_support.h"

namespace replacementtest {

inline constexpr uint32_t kCopyDistance = 0x20000;  // libQVSg's unregistered copy lies this much lower
inline constexpr uint32_t kMathCopyDistance = 0x40000;  // libQVMath's this much higher
inline constexpr uint32_t kQvsgSize = 0x150000, kQvmathSize = 0x100000;
// libQVMath's result dwords (image offsets) and their values.
inline constexpr uint32_t kMathOkWord = 0x29220, kMathFailWord = 0x29224, kMathTiny = 0x29300;
inline constexpr uint32_t kMathOkValue = 0x600D600D, kMathFailValue = 0xBAD0BAD0;
inline constexpr uint32_t kCallerRva = 0x100000;  // callers written by the tests, 0x100 bytes each
inline constexpr uint32_t kCallerSlots = 256;

inline std::string bodies_path(const char* name) {
  return std::string(VD_BINARY_DIR) + "/replacement-bodies/" + name + "_bodies.bin";
}

inline fixture::EngineLookAlike& qvsg() {
  static fixture::EngineLookAlike m{"libQVSg.dll", kQvsgSize};
  return m;
}

// The bodies at RVA 0x1000 onward; the data words stay zero until a test sets them.
inline std::vector<uint8_t> qvsg_image() {
  const std::vector<uint8_t> text = fixture::read_flat_binary(bodies_path("qvsg"));
  EXPECT_FALSE(text.empty()) << "no " << bodies_path("qvsg");
  return fixture::engine_lookalike_image(kQvsgSize, [&](fixture::PeWriter& w, std::vector<uint32_t>&) {
    for (size_t i = 0; i < text.size(); ++i) w.put8(0x1000 + uint32_t(i), text[i]);
  });
}

inline fixture::EngineLookAlike& qvmath() {
  static fixture::EngineLookAlike m{"libQVMath.dll", kQvmathSize};
  return m;
}

// The bodies, the two result-dword addresses (moved with the image) and their values, 2^-126.
inline std::vector<uint8_t> qvmath_image() {
  const std::vector<uint8_t> text = fixture::read_flat_binary(bodies_path("qvmath"));
  EXPECT_FALSE(text.empty()) << "no " << bodies_path("qvmath");
  return fixture::engine_lookalike_image(kQvmathSize, [&](fixture::PeWriter& w, std::vector<uint32_t>& fixups) {
    for (size_t i = 0; i < text.size(); ++i) w.put8(0x1000 + uint32_t(i), text[i]);
    w.put32(0x29214, fixture::kEngineLinkedBase + kMathOkWord);
    w.put32(0x29218, fixture::kEngineLinkedBase + kMathFailWord);
    fixups.push_back(0x29214);
    fixups.push_back(0x29218);
    w.put32(kMathOkWord, kMathOkValue);
    w.put32(kMathFailWord, kMathFailValue);
    w.put32(kMathTiny, 0x00800000);
  });
}

inline constexpr uint32_t kQvgfxSize = 0x60000;
inline fixture::EngineLookAlike& qvgfx() {
  static fixture::EngineLookAlike m{"libQVGfx.dll", kQvgfxSize};
  return m;
}
inline std::vector<uint8_t> qvgfx_image() {
  const std::vector<uint8_t> text = fixture::read_flat_binary(bodies_path("qvgfx"));
  EXPECT_FALSE(text.empty()) << "no " << bodies_path("qvgfx");
  return fixture::engine_lookalike_image(kQvgfxSize, [&](fixture::PeWriter& w, std::vector<uint32_t>&) {
    for (size_t i = 0; i < text.size(); ++i) w.put8(0x1000 + uint32_t(i), text[i]);
  });
}

// The look-alike Vordo.exe (tools/input-fixture/lookalike.h) is mapped too, 1 MiB above its
// linked base, last, so that it is the Vordo.exe every look-up finds.
inline void engine_once() {
  static bool ok = [] {
    enginetest::configure_small_engine();
    k32test::map_once_with_heap();
    enginetest::register_game_modules(0, 0);
    for (fixture::EngineLookAlike* m : {&qvsg(), &qvmath(), &qvgfx()}) {
      const std::vector<uint8_t> image = m == &qvsg() ? qvsg_image() : m == &qvmath() ? qvmath_image() : qvgfx_image();
      if (!fixture::map_engine_lookalike(*m, image)) {
        fprintf(stderr, "the look-alike %s could not be mapped\n", m->name);
        return false;
      }
    }
    inputfixture::LookAlike::get(inputfixture::Placement::kAboveLinkedBase);
    return enginetest::start_engine();
  }();
  ASSERT_TRUE(ok);
}

inline void put32(uint32_t a, uint32_t v) { memcpy(g_guest_memory_base + a, &v, 4); }
inline void putf(uint32_t a, float f) { memcpy(g_guest_memory_base + a, &f, 4); }
inline uint32_t get32(uint32_t a) {
  uint32_t v;
  memcpy(&v, g_guest_memory_base + a, 4);
  return v;
}
inline float getf(uint32_t a) {
  float f;
  memcpy(&f, g_guest_memory_base + a, 4);
  return f;
}
inline void put_floats(uint32_t a, const float* f, uint32_t n) { memcpy(g_guest_memory_base + a, f, 4 * n); }
inline uint32_t bits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}
inline float from_bits(uint32_t u) {
  float f;
  memcpy(&f, &u, 4);
  return f;
}

// The box-culling data of libQVSg.
inline void set_box_data(float s, float g, float r) {
  putf(qvsg().image.base + vd::native::kBoxCullScaleOffset, s);
  putf(qvsg().image.base + vd::native::kBoxCullGuardOffset, g);
  putf(qvsg().image.base + vd::native::kBoxCullReferenceOffset, r);
}

// A cdecl call of `target` from the host with the given stack words.
inline void call(X86pCpu* cpu, uint32_t target, const std::vector<uint32_t>& args, uint32_t popped = 0) {
  cpu->esp -= 4 * uint32_t(args.size());
  uint32_t at = cpu->esp;
  for (uint32_t a : args) put32(at, a), at += 4;
  x86_guest_call_args(cpu, target, popped);
  cpu->esp += 4 * uint32_t(args.size()) - popped;
}
// A thiscall of `target` popping its stack words.
inline void thiscall(X86pCpu* cpu, uint32_t target, uint32_t object, const std::vector<uint32_t>& args) {
  cpu->ecx = object;
  call(cpu, target, args, 4 * uint32_t(args.size()));
}
inline void call(X86pCpu* cpu, uint32_t target, std::initializer_list<uint32_t> args) {
  call(cpu, target, std::vector<uint32_t>(args));
}

// A guest routine in the image that calls `target` `count` times with the `args` it was given
// (`nargs` stack words, cdecl or thiscall with the ECX it was entered with) and returns the
// last EAX: translated code making the call, so a registered leaf completes it in place.
inline uint32_t write_caller(uint32_t slot, uint32_t target, uint32_t nargs, uint32_t count, bool thiscall = false) {
  const uint32_t at = qvsg().image.base + kCallerRva + 0x100 * slot;
  std::vector<uint8_t> c = {0x53, 0x56, 0x8B, 0xF1, 0xBB};  // push ebx; push esi; mov esi, ecx; mov ebx, count
  for (int i = 0; i < 4; ++i) c.push_back(uint8_t(count >> (8 * i)));
  const size_t loop = c.size();
  for (uint32_t i = 0; i < nargs; ++i) c.insert(c.end(), {0xFF, 0x74, 0x24, uint8_t(4 * (nargs + 2))});  // push [esp+4n+8]
  c.insert(c.end(), {0x8B, 0xCE});  // mov ecx, esi (the object of a thiscall)
  c.push_back(0xE8);  // call rel32
  const uint32_t next = at + uint32_t(c.size()) + 4, rel = target - next;
  for (int i = 0; i < 4; ++i) c.push_back(uint8_t(rel >> (8 * i)));
  if (!thiscall) c.insert(c.end(), {0x83, 0xC4, uint8_t(4 * nargs)});  // add esp, 4n (cdecl)
  c.push_back(0x4B);                                    // dec ebx
  const int32_t back = int32_t(loop) - int32_t(c.size() + 6);
  c.insert(c.end(), {0x0F, 0x85});  // jnz loop
  for (int i = 0; i < 4; ++i) c.push_back(uint8_t(uint32_t(back) >> (8 * i)));
  c.insert(c.end(), {0x5E, 0x5B, 0xC3});  // pop esi; pop ebx; ret
  EXPECT_LE(c.size(), 0x100u);
  EXPECT_EQ(guest_memory_try_write(at, c.data(), c.size()), 1);
  return at;
}

// The switches of a replacement, set and re-read.
inline void set_flag(const char* name, bool on) { tarsel::cvar::set_arg(name, on ? "1" : "0"); }

// The guest objects of a box test: a test context whose composed matrix is current, the
// attribute state with its list and two attribute stacks, the box, and a corner buffer.
struct BoxScene {
  uint32_t context, state, list, elements, table, first_desc, second_desc, first_stack, second_stack;
  uint32_t first_attr[3], second_attr, box, corners, extent, minimum, matrix;

  explicit BoxScene(uint32_t base) {
    uint32_t next = base;
    auto alloc = [&](uint32_t n) {
      const uint32_t a = next;
      next += (n + 15) & ~15u;
      memset(g_guest_memory_base + a, 0, n);
      return a;
    };
    context = alloc(600), state = alloc(80), list = alloc(32), elements = alloc(16), table = alloc(32);
    first_desc = alloc(16), second_desc = alloc(16), first_stack = alloc(32), second_stack = alloc(32);
    for (uint32_t& a : first_attr) a = alloc(80);
    second_attr = alloc(80), box = alloc(32), corners = alloc(128), extent = alloc(16), minimum = alloc(16);
    matrix = alloc(64);
    put32(context + 52, state);
    put32(state + 16, list);
    put32(state + 68, table);
    put32(list + 16, elements);
    put32(elements, first_stack);
    put32(elements + 4, second_stack);
    put32(first_desc + 8, 3);
    put32(second_desc + 8, 5);
    put32(table + 12, 0);  // slot 3: list position 0
    put32(table + 20, 1);  // slot 5: list position 1
    // The first stack holds two attributes and no current index (the last is current); the
    // second is empty (its default element is current).
    const uint32_t array = alloc(16);
    put32(array, first_attr[0]);
    put32(array + 4, first_attr[1]);
    put32(first_stack + 8, 2);
    put32(first_stack + 16, array);
    put32(first_stack + 20, first_attr[2]);
    put32(first_stack + 24, 0xFFFFFFFFu);
    put32(second_stack + 8, 0);
    put32(second_stack + 20, second_attr);
    put32(second_stack + 24, 0xFFFFFFFFu);
    put32(qvsg().mapped(vd::native::kBoxCullFirstAttribute), first_desc);
    put32(qvsg().mapped(vd::native::kBoxCullSecondAttribute), second_desc);
    put32(context + 540, first_attr[1] + 12);
    put32(context + 544, second_attr + 12);
  }
  void set_matrix(const float m[16]) {
    put_floats(context + 476, m, 16);
    put_floats(first_attr[1] + 12, m, 16);
    put_floats(matrix, m, 16);
  }
  void set_box(const float b[6]) {
    put_floats(box + 8, b, 6);
    put_floats(minimum, b, 3);
    float e[3];
    vd::native::box_cull_extent(e, b);
    put_floats(extent, e, 3);
  }
  void set_corners(const float k[32]) { put_floats(corners, k, 32); }
};

}  // namespace replacementtest
