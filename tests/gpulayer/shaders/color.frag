#version 450
layout(location = 0) in vec4 v_color;
layout(location = 0) out vec4 o_color;
layout(set = 3, binding = 0) uniform Tint { vec4 tint; };
void main() { o_color = v_color * tint; }
