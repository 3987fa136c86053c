#version 450
// Premultiplied colour times a premultiplied texture.
layout(location = 0) in vec4 in_colour;
layout(location = 1) in vec2 in_uv;
layout(set = 2, binding = 0) uniform sampler2D Texture;
layout(location = 0) out vec4 out_colour;
void main() { out_colour = in_colour * texture(Texture, in_uv); }
