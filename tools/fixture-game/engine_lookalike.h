// Look-alike engine DLLs for in-process tests: a PE32 image linked at 0x10000000 written with
// the PE writer (DllMain returning 1 at RVA 0x1100, one section from RVA 0x1000 to the image's
// end, a relocation directory at RVA 0x1000), its code and data laid down by the caller; then
// mapped where the loader puts it (moved when 0x10000000 is taken) and registered under its
// file name, so that every later look-up of that name finds it first.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "guest/modules.h"
#include "guest/pe_loader.h"
#include "tools/fixture-game/pe_writer.h"
#include "tools/fixture-game/test_support.h"

namespace fixture {

inline constexpr uint32_t kEngineLinkedBase = 0x10000000;

struct EngineLookAlike {
  const char* name;
  uint32_t image_size;
  PeImage image{};
  uint32_t base_word = 0;
  X86Module record{};

  // A linked address of the image, moved to where it is mapped.
  uint32_t mapped(uint32_t linked) const { return image.base + (linked - kEngineLinkedBase); }
};

// The image's file bytes: `fill(writer, fixups)` lays down code and data (the writer's image is
// the virtual layout) and lists the RVAs of the absolute words the loader must move. The
// caller's code must leave RVA 0x1100-0x110B (the entry and a relocated word) free.
template <class Fill>
std::vector<uint8_t> engine_lookalike_image(uint32_t image_size, Fill fill) {
  PeWriter w(kEngineLinkedBase, image_size, true);
  std::vector<uint32_t> fixups;
  fill(w, fixups);
  w.entry_rva = 0x1100;
  const uint8_t dll_main[] = {0xB8, 1, 0, 0, 0, 0xC2, 0x0C, 0x00};  // mov eax, 1; ret 12
  for (uint32_t i = 0; i < sizeof dll_main; ++i) w.put8(0x1100 + i, dll_main[i]);
  // A moved image needs a relocation directory: one word pointing at itself when the caller has none.
  if (fixups.empty()) {
    w.put32(0x1108, kEngineLinkedBase + 0x1108);
    fixups.push_back(0x1108);
  }
  w.relocations(0x1000, fixups);
  w.section(0x1000, image_size - 0x1000, image_size - 0x1000);
  return w.build();
}

// Maps the bytes and registers the module record: false when the loader refuses them.
inline bool map_engine_lookalike(EngineLookAlike& m, const std::vector<uint8_t>& bytes) {
  TempFile file(bytes, m.name);
  if (pe_map(file.path().c_str(), &m.image) != 0) return false;
  m.base_word = m.image.base;
  m.record = {m.name, &m.base_word, m.image.linked_base, m.image.image_size, nullptr};
  x86_module_register(&m.record);
  return true;
}

// A flat binary file (the .text of an assembled bodies file), empty when it cannot be read.
inline std::vector<uint8_t> read_flat_binary(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    uint8_t buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    fclose(f);
  }
  return bytes;
}

}  // namespace fixture
