// Writes the engine modules of the installation's `replacements` case with the PE writer:
// libQVSg.dll holding the look-alike bodies of the natively replaced routines
// (qvsg_bodies.bin, the assembled tools/fixture-game/qvsg_bodies.S, laid at RVA 0x1000: the
// routines at their linked addresses and their unregistered copies 0x20000 lower), and the
// exports the installation's other modules import (libQVSg_ping, argument + 3;
// libQVSg_self_pointer; libQVSg_host_calls, answering 0). The routines' data words stay zero:
// the case's program sets them.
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
constexpr uint32_t kExports = 0x140000, kRelocs = 0x141000, kSelfPointer = 0x142000, kSelfData = 0x142004;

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

std::vector<uint8_t> qvsg(const std::vector<uint8_t>& text) {
  fixture::PeWriter w(kLinked, kQvsgSize, true);
  w.put_bytes(0x1000, text);
  w.put_bytes(kEntry, {0xB8, 1, 0, 0, 0, 0xC2, 0x0C, 0x00});                // mov eax, 1; ret 12
  w.put_bytes(kPing, {0x8B, 0x44, 0x24, 0x04, 0x83, 0xC0, 0x03, 0xC3});     // eax = [esp+4] + 3; ret
  w.put_bytes(kHostCalls, {0x31, 0xC0, 0xC3});                             // xor eax, eax; ret
  w.entry_rva = kEntry;
  w.put32(kSelfData, 0x300);
  w.put32(kSelfPointer, kLinked + kSelfData);
  w.exports(kExports, "libQVSg.dll", {kPing, kSelfPointer, kHostCalls},
            {{"libQVSg_ping", 0}, {"libQVSg_self_pointer", 1}, {"libQVSg_host_calls", 2}});
  w.relocations(kRelocs, {kSelfPointer});
  w.section(0x1000, kQvsgSize - 0x1000, kQvsgSize - 0x1000);
  return w.build();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: make_replacement_modules DIRECTORY BODIES_DIRECTORY\n");
    return 2;
  }
  const std::string dir = argv[1], bodies = argv[2];
  std::vector<uint8_t> text;
  if (!read(bodies + "/qvsg_bodies.bin", &text)) return 1;
  if (text.size() > kExports - 0x1000) {
    fprintf(stderr, "make_replacement_modules: qvsg_bodies.bin runs into the export directory\n");
    return 1;
  }
  return write(dir + "/libQVSg.dll", qvsg(text)) ? 0 : 1;
}
