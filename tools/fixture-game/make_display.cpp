// Writes the look-alike libQVDisplay.dll: the one fixture module whose code and data must sit
// at exact linked addresses, because the host's battery calls four of its bodies by address
// and checks their effects on data words at fixed image offsets and an import address table
// slot at a fixed offset. Everything else about it matches the compiled fixture modules: it
// asks for 0x10000000 and carries relocations, exports libQVDisplay_ping and
// libQVDisplay_self_pointer, imports libQVCore.dll and libQVGfx.dll, and its entry point
// returns 1.
//
// Usage: make_display OUTPUT [--enumerate-ret-4]
// The option writes an enumerateMouseAndKeyboard that pops one argument too few (a broken
// body for the battery to catch).
#include <cstdio>
#include <string>
#include <vector>

#include "pe_writer.h"

namespace {

constexpr uint32_t kBase = 0x10000000;
constexpr uint32_t kImageSize = 0x30000;

// Linked addresses the host's checks name.
constexpr uint32_t kZekInit = 0x2CC0;       // qvWindow::zekRegisterInitialize
constexpr uint32_t kFindMouse = 0x51C0;     // qvWin32ControllerManager::findMouse
constexpr uint32_t kEnumerate = 0x5660;     // qvWin32Window::enumerateMouseAndKeyboard
constexpr uint32_t kScreenSize = 0x6280;    // qvWin32Window::getScreenSize
constexpr uint32_t kCoreSlot = 0x91F4;      // the import address table slot bound to libQVCore
constexpr uint32_t kMouseWords = 0x21B34;   // four dwords copied from the controller object
constexpr uint32_t kWindowMeta = 0x21B80;   // the window class's meta object
constexpr uint32_t kEnumFlag = 0x21D4C;     // byte set by the enumeration
constexpr uint32_t kScreenWidth = 0x21D54;
constexpr uint32_t kScreenHeight = 0x21D58;
constexpr uint32_t kMetaImmediate = 0x2370;  // image-relative immediate stored by zekinit

// Other code and data of the fixture.
constexpr uint32_t kEntry = 0x1000;
constexpr uint32_t kPing = 0x1010;
constexpr uint32_t kHostCalls = 0x1020;
constexpr uint32_t kExports = 0x8000;
constexpr uint32_t kImports = 0x9000;
constexpr uint32_t kRelocs = 0xA000;
constexpr uint32_t kSelfPointer = 0x21000;
constexpr uint32_t kData = 0x21004;

class Code {
 public:
  Code(fixture::PeWriter& w, uint32_t rva, std::vector<uint32_t>& fixups) : w_(w), at_(rva), fixups_(fixups) {}
  Code& bytes(std::initializer_list<uint8_t> b) {
    for (uint8_t v : b) w_.put8(at_++, v);
    return *this;
  }
  // An absolute guest address of the image (linked), fixed up when the image moves.
  Code& absolute(uint32_t rva) {
    fixups_.push_back(at_);
    w_.put32(at_, kBase + rva);
    at_ += 4;
    return *this;
  }

 private:
  fixture::PeWriter& w_;
  uint32_t at_;
  std::vector<uint32_t>& fixups_;
};

}  // namespace

int main(int argc, char** argv) {
  bool short_ret = argc == 3 && std::string(argv[2]) == "--enumerate-ret-4";
  if (argc != 2 && !short_ret) {
    fprintf(stderr, "usage: make_display OUTPUT [--enumerate-ret-4]\n");
    return 2;
  }
  const uint8_t enumerate_pops = short_ret ? 4 : 8;
  fixture::PeWriter w(kBase, kImageSize, true);
  std::vector<uint32_t> fixups;
  w.entry_rva = kEntry;

  // DllMain: return 1 (stdcall, three arguments).
  Code(w, kEntry, fixups).bytes({0xB8, 1, 0, 0, 0, 0xC2, 0x0C, 0x00});
  // libQVDisplay_ping (cdecl): argument + 1, the module's serial.
  Code(w, kPing, fixups).bytes({0x8B, 0x44, 0x24, 0x04, 0x83, 0xC0, 0x01, 0xC3});
  // libQVDisplay_host_calls: jmp [the libQVCore slot]; never called at start-up.
  Code(w, kHostCalls, fixups).bytes({0xFF, 0x25}).absolute(kCoreSlot);

  // enumerateMouseAndKeyboard (stdcall, 2 arguments): flag := 1; xor eax,eax; ret 8.
  Code(w, kEnumerate, fixups)
      .bytes({0xC6, 0x05})
      .absolute(kEnumFlag)
      .bytes({0x01, 0x31, 0xC0, 0xC2, enumerate_pops, 0x00});
  // getScreenSize (stdcall, 2 out pointers): *w = [width]; *h = [height]; ret 8.
  Code(w, kScreenSize, fixups)
      .bytes({0x8B, 0x44, 0x24, 0x04, 0x8B, 0x0D})
      .absolute(kScreenWidth)
      .bytes({0x89, 0x08, 0x8B, 0x44, 0x24, 0x08, 0x8B, 0x0D})
      .absolute(kScreenHeight)
      .bytes({0x89, 0x08, 0xC2, 0x08, 0x00});
  // findMouse (stdcall, object and one more): copy obj+0x14..+0x20 into the image words;
  // xor eax,eax; ret 8.
  {
    Code c(w, kFindMouse, fixups);
    c.bytes({0x8B, 0x44, 0x24, 0x04});
    for (uint32_t k = 0; k < 4; ++k) {
      c.bytes({0x8B, 0x48, uint8_t(0x14 + 4 * k), 0x89, 0x0D}).absolute(kMouseWords + 4 * k);
    }
    c.bytes({0x31, 0xC0, 0xC2, 0x08, 0x00});
  }
  // zekRegisterInitialize (no arguments): eax = [meta]; [eax+0x3C] = image + 0x2370; ret.
  Code(w, kZekInit, fixups)
      .bytes({0xA1})
      .absolute(kWindowMeta)
      .bytes({0xC7, 0x40, 0x3C})
      .absolute(kMetaImmediate)
      .bytes({0xC3});

  // Data: the exported pointer to the module's own data word (serial 1 * 0x100).
  w.put32(kData, 0x100);
  w.put32(kSelfPointer, kBase + kData);
  fixups.push_back(kSelfPointer);

  w.exports(kExports, "libQVDisplay.dll", {kPing, kSelfPointer, kHostCalls},
            {{"libQVDisplay_ping", 0}, {"libQVDisplay_self_pointer", 1}, {"libQVDisplay_host_calls", 2}});

  // Imports: libQVCore's ping lands exactly in the slot the battery reads.
  std::vector<uint32_t> slots =
      w.imports(kImports, {{"libQVCore.dll", {{"libQVCore_ping"}}},
                           {"libQVGfx.dll", {{"libQVGfx_ping"}}},
                           {"KERNEL32.dll", {{"GetTickCount"}}}});
  // Move libQVCore's import address table onto the fixed slot.
  uint32_t core_desc = kImports;
  uint32_t old_iat = slots[0];
  w.put32(core_desc + 16, kCoreSlot);
  w.put32(kCoreSlot, w.image[old_iat] | (w.image[old_iat + 1] << 8) | (w.image[old_iat + 2] << 16) |
                         (uint32_t(w.image[old_iat + 3]) << 24));
  w.put32(kCoreSlot + 4, 0);

  w.relocations(kRelocs, fixups);

  w.section(0x1000, 0xA000, 0xA000);              // code, exports, imports, relocations
  w.section(0x21000, kImageSize - 0x21000, 0x1000);  // data (the rest zero-filled)

  std::vector<uint8_t> file = w.build();
  FILE* f = fopen(argv[1], "wb");
  if (!f || fwrite(file.data(), 1, file.size(), f) != file.size() || fclose(f) != 0) {
    perror(argv[1]);
    return 1;
  }
  return 0;
}
