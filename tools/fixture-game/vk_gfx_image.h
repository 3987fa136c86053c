// The look-alike libQVGfx.dll of the --vk renderer's tests: linked at 0x10000000 with
// relocations, holding at their linked addresses the three visual-context meta slots (each
// pointing to an abstract meta object of the image), the 334-slot qvDx8VisualContext vtable
// mixing bodies with the pure-virtual stub (every slot s with s % 4 == 1 is a body, among them
// slots 29 and 217), the status words and their pointers, the current-context and
// frame-counter words, and at every other engine address the substitution names a small
// thiscall body that pops its arguments and counts its calls, its `this` and its arguments in
// a record of the image. It also exports libQVGfx_ping (argument + 6) and
// libQVGfx_self_pointer, as the compiled fixture module does, and, for the program of the
// installation's `vk` case, the qvVisualContext meta slot, the frame counter and the
// current-context word as data.
#pragma once

#include <cstdint>
#include <vector>

#include "pe_writer.h"

namespace fixture::vkgfx {

inline constexpr uint32_t kLinked = 0x10000000;
inline constexpr uint32_t kImageSize = 0x18A000;

inline constexpr uint32_t kVisualMetaSlot = 0x188BA0, kDxMetaSlot = 0x189048, kDx8MetaSlot = 0x189450;
inline constexpr uint32_t kVisualMeta = 0x186000, kDxMeta = 0x186100, kDx8Meta = 0x186200;
inline constexpr uint32_t kDx8Vtable = 0xDD0A0, kPureStub = 0xCE258;
inline constexpr uint32_t kStatusOkPointer = 0xCF4D4, kStatusFailPointer = 0xCF4D0;
inline constexpr uint32_t kStatusOkWord = 0x187000, kStatusFailWord = 0x187004;
inline constexpr uint32_t kStatusOk = 0x5A, kStatusFail = 0xA5;
inline constexpr uint32_t kCurrentContext = 0x1895A8, kFrameCounter = 0x1895B0;
inline constexpr uint32_t kParentRegister = 0x14A60, kParentMeta = 0x9870;
inline constexpr int kSlots = 334;
inline constexpr uint32_t kSlot29Body = 0x1100, kSlot217Body = 0x1180;
inline constexpr uint32_t kRecords = 0x185000, kRecordBytes = 0x40;
inline constexpr uint32_t kPing = 0x1200, kSelfPointer = 0x187100, kSelfData = 0x187104;
inline constexpr uint32_t kExports = 0x160000, kRelocs = 0x170000;

// A counted body: its address (image-relative), the arguments it pops and what it returns.
struct Body {
  uint32_t rva;
  int args;
  uint32_t result;
};

// Record k (of kBodies[k]): +0 calls, +4 the last `this`, +8 + 4i the last argument i.
inline constexpr Body kBodies[] = {
    {0x247F0, 1, 0x1111},  // base userInstantiate
    {0x2C410, 0, 0x2222},  // userRelease
    {0x2C970, 1, 0x3333},  // setNativeWindowHandle
    {0x2C9D0, 1, 0x4444},  // setNativeDeviceHandle
    {0x2AD40, 3, 0x5555},  // setRenderDestinationSize
    {0x2EC70, 6, 0x6666},  // setViewport
    {0x2FA60, 0, 0},       // the body open calls after slot 29
    {0x2C3A0, 0, 0},       // initDefaultDxDeviceParameters
    {0x2A760, 0, 0},       // initRenderDestinations
    {0x41480, 0, 0},       // initTexture
    {0x44B30, 0, 0},       // initTextureStages
    {0x3CD60, 0, 0},       // initLighting
    {0x3DC40, 0, 0},       // initMaterial
    {0x3E700, 0, 0},       // initMatrices
    {0x94490, 0, 0},       // the unnamed helper called twice
    {0x2DEA0, 0, 0},       // initRenderLists
    {0x34590, 0, 0},       // initGeometry
    {0x49000, 0, 0},       // initVertexShader
    {0x3FC30, 0, 0},       // initPixelShader
    {0x2D230, 0, 0},       // the unnamed last helper
    {kSlot29Body, 0, 0},   // vtable slot 29
    {kSlot217Body, 1, 0},  // vtable slot 217
};
inline constexpr int kBodyCount = int(sizeof kBodies / sizeof kBodies[0]);

inline int body_index(uint32_t rva) {
  for (int k = 0; k < kBodyCount; k++)
    if (kBodies[k].rva == rva) return k;
  return -1;
}
inline uint32_t record_rva(uint32_t body_rva) { return kRecords + kRecordBytes * uint32_t(body_index(body_rva)); }

inline bool slot_is_body(int slot) { return slot % 4 == 1; }

inline std::vector<uint8_t> image() {
  PeWriter w(kLinked, kImageSize, true);
  std::vector<uint32_t> fixups;
  auto absolute = [&](uint32_t at, uint32_t rva) {
    w.put32(at, kLinked + rva);
    fixups.push_back(at);
  };
  // Code writer: bytes at a cursor, absolute image addresses fixed up.
  struct Code {
    PeWriter& w;
    std::vector<uint32_t>& fixups;
    uint32_t at;
    Code& b(std::initializer_list<uint8_t> bytes) {
      for (uint8_t v : bytes) w.put8(at++, v);
      return *this;
    }
    Code& abs(uint32_t rva) {
      w.put32(at, kLinked + rva);
      fixups.push_back(at);
      at += 4;
      return *this;
    }
    Code& imm(uint32_t v) {
      w.put32(at, v);
      at += 4;
      return *this;
    }
  };

  w.entry_rva = 0x1000;
  Code{w, fixups, 0x1000}.b({0xB8, 1, 0, 0, 0, 0xC2, 0x0C, 0x00});  // DllMain: return 1
  Code{w, fixups, kPing}.b({0x8B, 0x44, 0x24, 0x04, 0x83, 0xC0, 0x06, 0xC3});
  Code{w, fixups, kPureStub}.b({0x31, 0xC0, 0xC3});
  Code{w, fixups, kParentRegister}.b({0x31, 0xC0, 0xC3});
  Code{w, fixups, kParentMeta}.b({0x31, 0xC0, 0xC3});
  // An inherited slot's body other than 29 and 217 (never called by the tests).
  constexpr uint32_t kInherited = 0x1300;
  Code{w, fixups, kInherited}.b({0x31, 0xC0, 0xC3});

  for (int k = 0; k < kBodyCount; k++) {
    const Body& body = kBodies[k];
    const uint32_t rec = kRecords + kRecordBytes * uint32_t(k);
    Code c{w, fixups, body.rva};
    c.b({0xFF, 0x05}).abs(rec);        // inc dword [rec]
    c.b({0x89, 0x0D}).abs(rec + 4);    // mov [rec+4],ecx
    for (int i = 0; i < body.args; i++) {
      c.b({0x8B, 0x44, 0x24, uint8_t(4 + 4 * i)});  // mov eax,[esp+4+4i]
      c.b({0xA3}).abs(rec + 8 + 4 * uint32_t(i));   // mov [rec+8+4i],eax
    }
    c.b({0xB8}).imm(body.result);  // mov eax,result
    if (body.args)
      c.b({0xC2, uint8_t(4 * body.args), 0x00});
    else
      c.b({0xC3});
  }

  for (int s = 0; s < kSlots; s++) {
    uint32_t target = s == 29 ? kSlot29Body : s == 217 ? kSlot217Body : slot_is_body(s) ? kInherited : kPureStub;
    absolute(kDx8Vtable + 4u * uint32_t(s), target);
  }
  absolute(kVisualMetaSlot, kVisualMeta);
  absolute(kDxMetaSlot, kDxMeta);
  absolute(kDx8MetaSlot, kDx8Meta);
  w.put32(kStatusOkWord, kStatusOk);
  w.put32(kStatusFailWord, kStatusFail);
  absolute(kStatusOkPointer, kStatusOkWord);
  absolute(kStatusFailPointer, kStatusFailWord);
  w.put32(kSelfData, 0x600);
  absolute(kSelfPointer, kSelfData);

  w.exports(kExports, "libQVGfx.dll", {kPing, kSelfPointer, kVisualMetaSlot, kFrameCounter, kCurrentContext},
            {{"libQVGfx_ping", 0},
             {"libQVGfx_self_pointer", 1},
             {"libQVGfx_visual_meta_slot", 2},
             {"libQVGfx_frame_counter", 3},
             {"libQVGfx_current_context", 4}});
  w.relocations(kRelocs, fixups);
  w.section(0x1000, kImageSize - 0x1000, kImageSize - 0x1000);
  return w.build();
}

}  // namespace fixture::vkgfx
