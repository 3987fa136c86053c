// Lays the look-alike Vordo.exe's bodies of the natively answered routines (the assembled
// vordo_bodies.bin, the .text of linked 0x401000 onward) into a fixture program linked as the
// installation's Vordo.exe, at the same linked addresses the in-process look-alike holds
// them: the storage device check, addVertex, the ADPCM decoders and the sound channel poll,
// each with its unregistered copy. Every range must lie in file-backed bytes of the image
// (the program's pad); the tool patches the file in place and is idempotent.
//
// Usage: place_replacement_bodies VORDO_EXE VORDO_BODIES_BIN
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tools/fixture-game/pe_file.h"
#include "tools/input-fixture/lookalike_replacements.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: place_replacement_bodies VORDO_EXE VORDO_BODIES_BIN\n");
    return 2;
  }
  fixture::Image img;
  if (!fixture::load(argv[1], &img)) {
    fprintf(stderr, "place_replacement_bodies: %s is not a PE32 image this tool can read\n", argv[1]);
    return 1;
  }
  std::vector<uint8_t> text;
  if (FILE* f = fopen(argv[2], "rb")) {
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.insert(text.end(), chunk, chunk + n);
    fclose(f);
  }
  bool changed = false;
  for (const inputfixture::BodyRange& r : inputfixture::kVordoBodyRanges) {
    // A range runs to its routine's end at most; the last one may end with the binary.
    if (r.from < inputfixture::kBodiesTextLinked || r.from - inputfixture::kBodiesTextLinked >= text.size()) {
      fprintf(stderr, "place_replacement_bodies: %s holds no bytes for 0x%08x\n", argv[2], r.from);
      return 1;
    }
    const uint32_t n = std::min<uint32_t>(r.to, inputfixture::kBodiesTextLinked + uint32_t(text.size())) - r.from;
    const long at = r.from >= img.base ? img.offset(r.from - img.base, n) : -1;
    if (at < 0) {
      fprintf(stderr, "place_replacement_bodies: %s has no file bytes at 0x%08x-0x%08x\n", argv[1], r.from, r.to);
      return 1;
    }
    const uint8_t* body = &text[r.from - inputfixture::kBodiesTextLinked];
    if (memcmp(&img.file[size_t(at)], body, n) != 0) {
      memcpy(&img.file[size_t(at)], body, n);
      changed = true;
    }
  }
  // Already in place: the file is left alone, so its time stamp says nothing changed.
  if (!changed) return 0;
  FILE* f = fopen(argv[1], "r+b");
  if (!f || fwrite(img.file.data(), 1, img.file.size(), f) != img.file.size() || fclose(f) != 0) {
    fprintf(stderr, "place_replacement_bodies: could not write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
