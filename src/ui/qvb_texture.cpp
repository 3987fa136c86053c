// Atlas cells of the game's qvb images as overlay textures.
#include "ui/qvb_texture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "tarsel/log.h"
#include "ui/qvb.h"

namespace vd::ui {

// Names single cells of qvb atlases and turns such a name back into a texture. source_for gives
// each path a token and records the pair in both maps; LoadTexture accepts only a token found
// there, so source_for must run first on the same object. A load opens the file, takes its first
// image, decodes it to RGBA8, cuts out one cell with atlas_cell and passes the pixels to
// GenerateTexture. Names without the prefix go to the base renderer.
std::string QvbTextureRenderInterface::source_for(const std::string& path, int cell) {
  auto it = path_to_token_.find(path);
  if (it == path_to_token_.end()) {
    const std::string token = std::to_string(path_to_token_.size());
    it = path_to_token_.emplace(path, token).first;
    token_to_path_.emplace(token, path);
  }
  return "qvb:" + it->second + "#" + std::to_string(cell);
}

vd::gpu::GpuLayerTexture* QvbTextureRenderInterface::LoadTexture(int* width, int* height, const std::string& source) {
  if (source.rfind("qvb:", 0) != 0) return UiRenderer::LoadTexture(width, height, source);
  const size_t hash = source.find('#');
  const auto known = hash == std::string::npos ? token_to_path_.end() : token_to_path_.find(source.substr(4, hash - 4));
  if (known == token_to_path_.end()) {
    tarsel_log_error("ui", "qvb texture: %s was never issued\n", source.c_str());
    return nullptr;
  }
  const std::string& path = known->second;
  const int cell = atoi(source.c_str() + hash + 1);
  QvbFile file;
  if (qvb_open(&file, path.c_str()) != 0) {
    tarsel_log_error("ui", "qvb texture: cannot read %s\n", path.c_str());
    return nullptr;
  }
  vd::gpu::GpuLayerTexture* texture = nullptr;
  QvbImage image;
  if (qvb_find_images(&file, &image, 1) != 1) {
    tarsel_log_error("ui", "qvb texture: %s holds no image\n", path.c_str());
  } else {
    int size = 0;
    uint8_t* rgba = qvb_image_to_rgba(&image, &size);
    std::vector<uint8_t> pixels;
    int cw = 0, ch = 0;
    // A decoded buffer of any other size is refused here, because atlas_cell indexes it by width
    // and height alone.
    if (rgba && int64_t(size) == int64_t(image.width) * image.height * 4 &&
        atlas_cell(rgba, image.width, image.height, cell, &pixels, &cw, &ch)) {
      if (width) *width = cw;
      if (height) *height = ch;
      texture = GenerateTexture(pixels.data(), cw, ch);
    } else {
      tarsel_log_error("ui", "qvb texture: %s image %dx%d format %d has no cell %d\n", path.c_str(), image.width,
                       image.height, image.format, cell);
    }
    free(rgba);
  }
  qvb_close(&file);
  return texture;
}

bool atlas_cell(const uint8_t* rgba, int width, int height, int cell, std::vector<uint8_t>* out, int* cell_width,
                int* cell_height) {
  if (!rgba || !out || width <= 0 || height <= 0 || width % 4 || height % 4 || unsigned(cell) >= 16) return false;
  const int w = width / 4, h = height / 4, column = cell % 4, row = cell / 4;
  out->assign(size_t(w) * h * 4, 0);
  const float r = float(std::min(w, h)) / 2.0f;
  for (int i = 0; i < h; ++i) {
    // Rows are read backwards to turn the picture upright. For cell 6 of a 64 x 64 atlas, w and h
    // are 16, row is 1 and column is 2, so output row 0 reads stored row 64 - 1 - 16 - 0 = 47 from
    // pixel 32 on.
    const uint8_t* src = rgba + (size_t(height - 1 - h * row - i) * width + size_t(w) * column) * 4;
    uint8_t* dst = out->data() + size_t(i) * w * 4;
    for (int x = 0; x < w; ++x) {
      const float dx = float(x) + 0.5f - float(w) / 2.0f, dy = float(i) + 0.5f - float(h) / 2.0f;
      // c is how far the pixel centre lies inside the disc, clamped to 0..1 to give the soft edge:
      // in a 16 x 16 cell, x = 0 and i = 8 give 8 - 7.52 = 0.48.
      float c = r - std::sqrt(dx * dx + dy * dy);
      c = c < 0.0f ? 0.0f : (c > 1.0f ? 1.0f : c);
      const float a = float(src[x * 4 + 3]) / 255.0f * c;
      for (int k = 0; k < 3; ++k) dst[x * 4 + k] = uint8_t(std::round(float(src[x * 4 + k]) * a));
      dst[x * 4 + 3] = uint8_t(std::round(a * 255.0f));
    }
  }
  if (cell_width) *cell_width = w;
  if (cell_height) *cell_height = h;
  return true;
}

}  // namespace vd::ui
