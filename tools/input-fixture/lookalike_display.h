// The look-alike Vordo.exe's display settings load, laid into the mapped image by a test
// (`lay_display()`, again after every `LookAlike::reset()`), so that it stays out of the
// image the other tests map: the settings load 0x619770, the registry-context constructor
// 0x616A70 and the Resolution reader 0x616E10 each jump to a body at 0xA70000-0xA702FF that
// records its call in the block at 0xA77000:
// - the settings load counts its calls and returns (no arguments);
// - the constructor (thiscall, two words, popped) keeps ECX and its words and answers ECX
//   plus the word at kCtorDelta;
// - the reader (thiscall, four words, popped) keeps ECX and its words and copies the text at
//   kReaderSource into its third word's buffer.
// The title display's globals and object (image+0x609FFC onward) are the test's to set.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "cpu/guest_memory.h"
#include "tools/input-fixture/lookalike.h"

namespace inputfixture {

inline constexpr uint32_t kSettingsLoadRoutine = 0x619770;
inline constexpr uint32_t kContextCtorRoutine = 0x616A70, kResolutionReaderRoutine = 0x616E10;
inline constexpr uint32_t kDisplayBodies = 0xA70000;  // constructor, reader +0x100, settings load +0x200
inline constexpr uint32_t kDisplayData = 0xA77000;
inline constexpr uint32_t kCtorDelta = kDisplayData;          // added to the constructor's answer
inline constexpr uint32_t kCtorRecord = kDisplayData + 0x10;  // ECX, two words, calls
inline constexpr uint32_t kReaderRecord = kDisplayData + 0x20;  // ECX, four words, calls
inline constexpr uint32_t kSettingsLoadCalls = kDisplayData + 0x40;
inline constexpr uint32_t kReaderSource = kDisplayData + 0x100;  // at most 31 characters

namespace display_detail {

struct Code {
  uint32_t pc;  // linked
  std::vector<uint8_t> bytes;
  Code& b(std::initializer_list<uint8_t> v) {
    bytes.insert(bytes.end(), v);
    return *this;
  }
  Code& d(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  Code& abs(uint32_t linked) { return d(at(linked)); }
  void lay() const { memcpy(g_guest_memory_base + at(pc), bytes.data(), bytes.size()); }
};

// A jump between two linked addresses.
inline void jump(uint32_t from, uint32_t to) {
  Code c{from, {}};
  c.b({0xE9}).d(to - (from + 5));  // relative: the same wherever the image lies
  c.lay();
}

}  // namespace display_detail

inline void lay_display() {
  using display_detail::Code;
  Code ctor{kDisplayBodies, {}};
  ctor.b({0x89, 0x0D}).abs(kCtorRecord);                               // mov [ecx record], ecx
  for (uint8_t k = 0; k < 2; ++k) {
    ctor.b({0x8B, 0x44, 0x24, uint8_t(4 + 4 * k)});                    // mov eax, [esp+4+4k]
    ctor.b({0xA3}).abs(kCtorRecord + 4 + 4 * k);                       // mov [word k], eax
  }
  ctor.b({0xFF, 0x05}).abs(kCtorRecord + 12);                          // inc dword [calls]
  ctor.b({0x89, 0xC8});                                                // mov eax, ecx
  ctor.b({0x03, 0x05}).abs(kCtorDelta);                                // add eax, [delta]
  ctor.b({0xC2, 0x08, 0x00});                                          // ret 8
  ctor.lay();

  Code reader{kDisplayBodies + 0x100, {}};
  reader.b({0x89, 0x0D}).abs(kReaderRecord);
  for (uint8_t k = 0; k < 4; ++k) {
    reader.b({0x8B, 0x44, 0x24, uint8_t(4 + 4 * k)});
    reader.b({0xA3}).abs(kReaderRecord + 4 + 4 * k);
  }
  reader.b({0xFF, 0x05}).abs(kReaderRecord + 20);
  reader.b({0x56, 0x57});                                              // push esi; push edi
  reader.b({0xBE}).abs(kReaderSource);                                 // mov esi, source
  reader.b({0x8B, 0x7C, 0x24, 0x14});                                  // mov edi, [esp+0x14] (third word)
  reader.b({0x8A, 0x06, 0x88, 0x07, 0x46, 0x47, 0x84, 0xC0, 0x75, 0xF6});  // copy through the NUL
  reader.b({0x5F, 0x5E});                                              // pop edi; pop esi
  reader.b({0xC2, 0x10, 0x00});                                        // ret 16
  reader.lay();

  Code load{kDisplayBodies + 0x200, {}};
  load.b({0xFF, 0x05}).abs(kSettingsLoadCalls).b({0xC3});             // inc dword [calls]; ret
  load.lay();

  display_detail::jump(kContextCtorRoutine, kDisplayBodies);
  display_detail::jump(kResolutionReaderRoutine, kDisplayBodies + 0x100);
  display_detail::jump(kSettingsLoadRoutine, kDisplayBodies + 0x200);
}

}  // namespace inputfixture
