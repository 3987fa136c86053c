#version 450
// Position moved by two vertex uniform slots: slot 0 (scale xy, offset zw), slot 1 (offset xy).
layout(location = 0) in vec3 in_pos;
layout(location = 1) in vec4 in_color;
layout(location = 0) out vec4 v_color;
layout(set = 1, binding = 0) uniform Transform { vec4 scale_offset; };
layout(set = 1, binding = 1) uniform Shift { vec4 shift; };
void main() {
  gl_Position = vec4(in_pos.xy * scale_offset.xy + scale_offset.zw + shift.xy, in_pos.z, 1.0);
  v_color = in_color;
}
