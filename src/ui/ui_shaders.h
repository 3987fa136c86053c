// The overlay's embedded SPIR-V (compiled from src/ui/shaders at build time).
#pragma once

#include "gpu/shader_code.h"

namespace vd::ui {

using UiShaderCode = vd::gpu::GpuShaderCode;

UiShaderCode ui_code_vert();
UiShaderCode ui_code_colour_frag();
UiShaderCode ui_code_texture_frag();

}  // namespace vd::ui
