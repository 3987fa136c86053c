// The overlay's embedded SPIR-V (compiled from src/ui/shaders at build time).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vd::ui {

struct UiShaderCode {
  const uint8_t* code;
  size_t size;
};

UiShaderCode ui_code_vert();
UiShaderCode ui_code_colour_frag();
UiShaderCode ui_code_texture_frag();

}  // namespace vd::ui
