#version 450
// The overlay's vertex stage: ImGui vertices (position, texture coordinate, straight-alpha
// colour) through the projection; the colour leaves premultiplied.
layout(location = 0) in vec2 in_position;
layout(location = 1) in vec4 in_colour;
layout(location = 2) in vec2 in_uv;
layout(set = 1, binding = 0) uniform UniformBlockTransform { mat4 Transform; };
layout(set = 1, binding = 1) uniform UniformBlockTranslate { vec2 Translate; };
layout(location = 0) out vec4 out_colour;
layout(location = 1) out vec2 out_uv;
void main() {
  out_colour = vec4(in_colour.rgb * in_colour.a, in_colour.a);
  out_uv = in_uv;
  gl_Position = Transform * vec4(in_position + Translate, 0.0, 1.0);
}
