// The overlay renderer that also serves cells of the game's 4 x 4 icon atlases: a document
// asks source_for(path, cell) for a source name "qvb:<token>#<cell>" and loads it like an
// image file. Every other source name is loaded from its file by the base renderer.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ui/ui_renderer.h"

namespace vd::ui {

class QvbTextureRenderInterface : public UiRenderer {
 public:
  using UiRenderer::UiRenderer;
  ~QvbTextureRenderInterface() override = default;

  // "qvb:" + the path's token (the count of paths issued before it) + "#" + the cell.
  std::string source_for(const std::string& path, int cell);
  vd::gpu::GpuLayerTexture* LoadTexture(int* width, int* height, const std::string& source) override;

 private:
  std::map<std::string, std::string> path_to_token_, token_to_path_;
};

// One cell of a 4 x 4 atlas of decoded RGBA8 pixels (first stored row = the picture's bottom
// row), flipped upright, clipped to a disc with a one-pixel soft edge and premultiplied.
// False (nothing written) unless the sizes are multiples of 4 and the cell is below 16.
bool atlas_cell(const uint8_t* rgba, int width, int height, int cell, std::vector<uint8_t>* out, int* cell_width,
                int* cell_height);

}  // namespace vd::ui
