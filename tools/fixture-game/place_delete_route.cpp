// Places the look-alike Vordo.exe's operator delete[] route at the linked address the host
// knows inside the retail executable (0x672538): a `jmp [slot]` through the image's own
// import address table slot of MSVCR71.dll!free, so a call there frees its argument with
// the cdecl contract, as the retail route does. The address lies inside the image's
// file-backed pad; the tool patches the linked file in place and is idempotent.
//
// Usage: place_delete_route VORDO_EXE
#include <strings.h>

#include "pe_file.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kRouteVa = 0x672538;
constexpr char kDll[] = "MSVCR71.dll";
constexpr char kTarget[] = "free";

using fixture::Image;
using fixture::load;

// The guest address of the import address table slot of dll!name, or 0.
uint32_t iat_slot(const Image& img) {
  uint32_t pe = 0, imports = 0;
  img.u32(0x3C, &pe);
  if (!img.u32(pe + 24 + 104, &imports) || imports == 0) return 0;
  for (uint32_t d = imports;; d += 20) {
    long off = img.offset(d, 20);
    if (off < 0) return 0;
    uint32_t lookup = 0, name = 0, iat = 0;
    img.u32(uint32_t(off), &lookup);
    img.u32(uint32_t(off) + 12, &name);
    img.u32(uint32_t(off) + 16, &iat);
    if (name == 0 && iat == 0) return 0;
    const char* dll = img.text(name);
    if (!dll || strcasecmp(dll, kDll) != 0) continue;
    uint32_t thunks = lookup ? lookup : iat;
    for (uint32_t k = 0;; k++) {
      long t = img.offset(thunks + 4 * k, 4);
      uint32_t entry = 0;
      if (t < 0 || !img.u32(uint32_t(t), &entry) || entry == 0) break;
      if (entry & 0x80000000u) continue;
      const char* import = img.text(entry + 2);
      if (import && strcmp(import, kTarget) == 0) return img.base + iat + 4 * k;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: place_delete_route VORDO_EXE\n");
    return 2;
  }
  Image img;
  if (!load(argv[1], &img)) {
    fprintf(stderr, "place_delete_route: %s is not a PE32 image this tool can read\n", argv[1]);
    return 1;
  }
  uint32_t slot = iat_slot(img);
  long at = kRouteVa >= img.base ? img.offset(kRouteVa - img.base, 6) : -1;
  if (slot == 0 || at < 0) {
    fprintf(stderr, "place_delete_route: %s has no %s!%s import slot or no file bytes at 0x%08x\n", argv[1], kDll,
            kTarget, kRouteVa);
    return 1;
  }
  uint8_t jmp[6] = {0xFF, 0x25};
  memcpy(jmp + 2, &slot, 4);
  // Already in place: the file is left alone, so its time stamp says nothing changed.
  if (memcmp(&img.file[size_t(at)], jmp, sizeof jmp) == 0) return 0;
  FILE* f = fopen(argv[1], "r+b");
  if (!f || fseek(f, at, SEEK_SET) != 0 || fwrite(jmp, 1, sizeof jmp, f) != sizeof jmp || fclose(f) != 0) {
    fprintf(stderr, "place_delete_route: could not write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
