// Writes the engine modules of the installation's `replacements` case with the PE writer,
// each holding the look-alike bodies of its natively replaced routines (NAME_bodies.bin, the
// assembled tools/fixture-game/NAME_bodies.S, laid at RVA 0x1000: the routines at their linked
// addresses and their unregistered copies beside them) and the exports the installation's
// other modules import (MODULE_ping, argument + the module's serial; MODULE_self_pointer;
// MODULE_host_calls, answering 0):
// - libQVSg.dll (serial 3): the box-culling trio, copies 0x20000 lower; its data words stay
//   zero, the case's program sets them;
// - libQVMath.dll (serial 4): the matrix product and inverse, copies 0x40000 higher; the
//   success and failure result dwords (0x600D600D, 0xBAD0BAD0) at 0x29220 and 0x29224, their
//   addresses at 0x29214 and 0x29218, 2^-126 at 0x29300;
// - libQVGfx.dll (serial 6): the vertex colour swizzle, its copy 0x20000 lower.
//
// Usage: make_replacement_modules DIRECTORY BODIES_DIRECTORY
#include <cstdio>
#include <string>
#include <vector>

#include "pe_writer.h"

namespace {

constexpr uint32_t kLinked = 0x10000000;
constexpr uint32_t kQvsgSize = 0x150000;
constexpr uint32_t kEntry = 0x1100, kPing = 0x1200, kHostCalls = 0x1220;
// The export directory, relocations and the self-pointer word in the image's last 64 KiB.
constexpr uint32_t kTail = 0x10000, kRelocsAt = 0xF000, kSelfAt = 0xE000;

bool read(const std::string& path, std::vector<uint8_t>* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return perror(path.c_str()), false;
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out->insert(out->end(), chunk, chunk + n);
  fclose(f);
  return !out->empty();
}

bool write(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) {
    perror(path.c_str());
    return false;
  }
  return true;
}

struct Module {
  const char* name;  // without ".dll"
  uint32_t size, serial;
};

std::vector<uint8_t> module(const Module& m, const std::vector<uint8_t>& text) {
  const uint32_t kExports = m.size - kTail, kRelocs = m.size - kRelocsAt, kSelfPointer = m.size - kSelfAt,
                 kSelfData = kSelfPointer + 4;
  fixture::PeWriter w(kLinked, m.size, true);
  std::vector<uint32_t> fixups = {kSelfPointer};
  w.put_bytes(0x1000, text);
  w.put_bytes(kEntry, {0xB8, 1, 0, 0, 0, 0xC2, 0x0C, 0x00});                              // mov eax, 1; ret 12
  w.put_bytes(kPing, {0x8B, 0x44, 0x24, 0x04, 0x83, 0xC0, uint8_t(m.serial), 0xC3});      // eax = [esp+4] + serial
  w.put_bytes(kHostCalls, {0x31, 0xC0, 0xC3});                                           // xor eax, eax; ret
  w.entry_rva = kEntry;
  w.put32(kSelfData, m.serial * 0x100);
  w.put32(kSelfPointer, kLinked + kSelfData);
  if (std::string(m.name) == "libQVMath") {
    w.put32(0x29214, kLinked + 0x29220);
    w.put32(0x29218, kLinked + 0x29224);
    fixups.push_back(0x29214);
    fixups.push_back(0x29218);
    w.put32(0x29220, 0x600D600D);
    w.put32(0x29224, 0xBAD0BAD0);
    w.put32(0x29300, 0x00800000);
  }
  const std::string n = m.name;
  w.exports(kExports, n + ".dll", {kPing, kSelfPointer, kHostCalls},
            {{n + "_ping", 0}, {n + "_self_pointer", 1}, {n + "_host_calls", 2}});
  w.relocations(kRelocs, fixups);
  w.section(0x1000, m.size - 0x1000, m.size - 0x1000);
  return w.build();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: make_replacement_modules DIRECTORY BODIES_DIRECTORY\n");
    return 2;
  }
  const std::string dir = argv[1], bodies = argv[2];
  const Module modules[] = {{"libQVSg", 0x150000, 3}, {"libQVMath", 0x100000, 4}, {"libQVGfx", 0x190000, 6}};
  for (const Module& m : modules) {
    const std::string n = m.name;
    const std::string body = n == "libQVSg" ? "qvsg" : n == "libQVMath" ? "qvmath" : "qvgfx";
    std::vector<uint8_t> text;
    if (!read(bodies + "/" + body + "_bodies.bin", &text)) return 1;
    if (text.size() > m.size - kTail - 0x1000) {
      fprintf(stderr, "make_replacement_modules: %s_bodies.bin runs into the export directory\n", body.c_str());
      return 1;
    }
    if (!write(dir + "/" + m.name + ".dll", module(m, text))) return 1;
  }
  return 0;
}
