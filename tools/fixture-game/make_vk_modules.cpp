// Writes the two modules of the installation's `vk` case with the PE writer, because the
// --vk substitution finds their code and data at exact linked addresses: the stand-in
// libQVCore.dll (vk_core_image.h, as large as the addresses the host knows inside the real
// module) and the look-alike libQVGfx.dll (vk_gfx_image.h).
//
// Usage: make_vk_modules DIRECTORY
#include <cstdio>
#include <string>
#include <vector>

#include "vk_core_image.h"
#include "vk_gfx_image.h"

namespace {

constexpr uint32_t kCoreImageSize = 0x160000;

bool write(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) {
    perror(path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_vk_modules DIRECTORY\n");
    return 2;
  }
  const std::string dir = argv[1];
  if (!write(dir + "/libQVCore.dll", fixture::vkcore::image(kCoreImageSize, true))) return 1;
  if (!write(dir + "/libQVGfx.dll", fixture::vkgfx::image())) return 1;
  return 0;
}
