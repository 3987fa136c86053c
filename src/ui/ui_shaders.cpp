// The embedded SPIR-V arrays, generated at build time.
#include "ui/ui_shaders.h"

#include "ui_colour_frag_code.h"
#include "ui_texture_frag_code.h"
#include "ui_vert_code.h"

namespace vd::ui {

namespace {
template <size_t N>
UiShaderCode code(const uint32_t (&words)[N]) {
  return {reinterpret_cast<const uint8_t*>(words), N * sizeof(uint32_t)};
}
}  // namespace

UiShaderCode ui_code_vert() { return code(ui_vert_code); }
UiShaderCode ui_code_colour_frag() { return code(ui_colour_frag_code); }
UiShaderCode ui_code_texture_frag() { return code(ui_texture_frag_code); }

}  // namespace vd::ui
