// libFuzzer harness for the PE32 loader: every input is written to a file, mapped (with
// the preferred bases taken on odd inputs, so relocation runs too) and, when it maps,
// read back through every reader and the static TLS registration. Not part of the normal
// build; from the source tree, with a built tree in build/ for the support libraries:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc \
//     tools/fixture-game/pe_map_fuzz.cpp src/guest/pe_loader.cpp src/guest/pe_image.cpp \
//     src/guest/teb.cpp src/guest/guest_heap.cpp src/guest/write_watch.cpp \
//     src/cpu/guest_memory.cpp \
//     -Wl,--start-group build/libvd_tarsel.a build/libvd_config.a -Wl,--end-group -lpthread \
//     -o pe_map_fuzz
//   mkdir corpus && cp build/fixture-game/*.dll corpus/
//   ./pe_map_fuzz -max_len=80000 corpus
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "cpu/guest_memory.h"
#include "guest/diag_dump.h"
#include "guest/pe_loader.h"
#include "guest/teb.h"
#include "tarsel/log.h"

// The guest heap's fatal reports end with the engine's diagnostic dump; the harness runs
// no engine, so there is nothing to dump.
void x86_diag_dump() {}

namespace {

uint32_t resolver(const char*, const char* name, int, uint16_t ordinal, void*) {
  return name ? 0xC0000 + (uint32_t(name[0]) << 4) : 0x90000 + ordinal;
}

const std::string& path() {
  static const std::string p = "/tmp/pe_map_fuzz." + std::to_string(getpid()) + ".dll";
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    tarsel::set_sink([](tarsel::Level, std::string_view) {});
    return guest_memory_init() == 0;
  }();
  if (!ready) return 0;
  FILE* f = fopen(path().c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  bool occupy = size % 2 == 1;
  if (occupy) {
    guest_memory_map_fixed(0x10000000, 0x1000, 3);
    guest_memory_map_fixed(0x400000, 0x1000, 3);
  }
  PeImage image;
  if (pe_map(path().c_str(), &image) == 0) {
    const char* name = nullptr;
    pe_export_rva(image.base, "libQVCore_ping");
    pe_export_containing(image.base, 0xFFFFFFFF, &name);
    pe_bind_imports(image.base, resolver, nullptr, nullptr, nullptr);
    pe_imports_module(image.base, "KERNEL32.dll");
    PeTlsDirectory tls;
    pe_tls_directory(image.base, &tls);
    pe_entry_rva(image.base);
    pe_is_dll(image.base);
    vd::native::guest_teb_clear_for_tests();
    vd::native::guest_teb_register_image(image.base);
    pe_unmap(&image);
  }
  if (occupy) {
    guest_memory_release(0x10000000, 0x1000);
    guest_memory_release(0x400000, 0x1000);
  }
  return 0;
}
