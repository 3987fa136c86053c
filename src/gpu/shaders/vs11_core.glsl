// The VS 1.1 interpreter: a translated program in a uniform block, run per vertex over a
// 43-register file (see Vs11Program in gpu/shader_interface.h for the numbering). Its
// arithmetic is precise and in the host executor's order, so both give the same bits.
layout(std140, set = 1, binding = 1) uniform Vs11Program {
  uvec4 insn[128];
  uvec4 input_type[4];
  uvec4 info;
} vs11_prog[1];

layout(std140, set = 1, binding = 2) uniform Vs11Constants {
  vec4 c[256];
} vs11_consts[1];
// Read through an index the compiler cannot see (always 0), as the vertex stage's block is.
#define prog vs11_prog[gl_InstanceIndex]
#define consts vs11_consts[gl_InstanceIndex]

layout(location = 0) in vec4 vs11_in0;
layout(location = 1) in vec4 vs11_in1;
layout(location = 2) in vec4 vs11_in2;
layout(location = 3) in vec4 vs11_in3;
layout(location = 4) in vec4 vs11_in4;
layout(location = 5) in vec4 vs11_in5;
layout(location = 6) in vec4 vs11_in6;
layout(location = 7) in vec4 vs11_in7;
layout(location = 8) in vec4 vs11_in8;
layout(location = 9) in vec4 vs11_in9;
layout(location = 10) in vec4 vs11_in10;
layout(location = 11) in vec4 vs11_in11;
layout(location = 12) in vec4 vs11_in12;
layout(location = 13) in vec4 vs11_in13;
layout(location = 14) in vec4 vs11_in14;
layout(location = 15) in vec4 vs11_in15;

vec4 vs11_reg[43];

vec4 vs11_input(uint i, vec4 value) {
  uint type = prog.input_type[i >> 2u][i & 3u];
  if (type == 0u) return vec4(0.0);
  if (type == 5u) return value.zyxw;
  if (type == 6u) return round(value * 255.0);
  return value;
}

vec4 vs11_source(uint word) {
  uint index = word & 0x1ffu;
  vec4 r = vec4(0.0);
  if ((word & (1u << 18)) != 0u) {
    float base = floor(vs11_reg[29].x + 0.5);
    if (base > -65536.0 && base < 65536.0) {
      int n = int(index) + int(base);
      if (n >= 0 && n < 256) r = consts.c[n];
    }
  } else if (index >= 43u) {
    if (index - 43u < 256u) r = consts.c[index - 43u];
  } else {
    r = vs11_reg[index];
  }
  uint sw = (word >> 9) & 0xffu;
  vec4 s = vec4(r[sw & 3u], r[(sw >> 2) & 3u], r[(sw >> 4) & 3u], r[(sw >> 6) & 3u]);
  if ((word & (1u << 17)) != 0u) s = -s;
  return s;
}

float vs11_min(float a, float b) { return a < b ? a : b; }
float vs11_max(float a, float b) { return b <= a ? a : b; }

void vs11_run() {
  for (int i = 0; i < 43; ++i) vs11_reg[i] = vec4(0.0);
  vs11_reg[33] = vec4(1.0);
  vs11_reg[12] = vs11_input(0u, vs11_in0);
  vs11_reg[13] = vs11_input(1u, vs11_in1);
  vs11_reg[14] = vs11_input(2u, vs11_in2);
  vs11_reg[15] = vs11_input(3u, vs11_in3);
  vs11_reg[16] = vs11_input(4u, vs11_in4);
  vs11_reg[17] = vs11_input(5u, vs11_in5);
  vs11_reg[18] = vs11_input(6u, vs11_in6);
  vs11_reg[19] = vs11_input(7u, vs11_in7);
  vs11_reg[20] = vs11_input(8u, vs11_in8);
  vs11_reg[21] = vs11_input(9u, vs11_in9);
  vs11_reg[22] = vs11_input(10u, vs11_in10);
  vs11_reg[23] = vs11_input(11u, vs11_in11);
  vs11_reg[24] = vs11_input(12u, vs11_in12);
  vs11_reg[25] = vs11_input(13u, vs11_in13);
  vs11_reg[26] = vs11_input(14u, vs11_in14);
  vs11_reg[27] = vs11_input(15u, vs11_in15);
  uint count = min(prog.info.x, 128u);
  for (uint k = 0u; k < count; ++k) {
    uvec4 ins = prog.insn[k];
    uint op = ins.x & 0xffu;
    uint mask = (ins.x >> 8) & 0xfu;
    uint dst = ins.x >> 16;
    vec4 a = vs11_source(ins.y);
    vec4 b = vs11_source(ins.z);
    vec4 c = vs11_source(ins.w);
    precise vec4 r;
    if (op == 1u) {
      r = a;
    } else if (op == 2u) {
      r = a + b;
    } else if (op == 3u) {
      r = a - b;
    } else if (op == 4u) {
      precise vec4 p = a * b;
      r = p + c;
    } else if (op == 5u) {
      r = a * b;
    } else if (op == 6u) {
      r = vec4(a.w == 1.0 ? 1.0 : 1.0 / a.w);
    } else if (op == 7u) {
      r = vec4(a.w == 1.0 ? 1.0 : 1.0 / sqrt(abs(a.w)));
    } else if (op == 8u) {
      precise float x = a.x * b.x;
      precise float y = a.y * b.y;
      precise float z = a.z * b.z;
      precise float d = x + y;
      d = d + z;
      r = vec4(d);
    } else if (op == 9u) {
      precise float x = a.x * b.x;
      precise float y = a.y * b.y;
      precise float z = a.z * b.z;
      precise float w = a.w * b.w;
      precise float d = x + y;
      d = d + z;
      d = d + w;
      r = vec4(d);
    } else if (op == 10u) {
      r = vec4(vs11_min(a.x, b.x), vs11_min(a.y, b.y), vs11_min(a.z, b.z), vs11_min(a.w, b.w));
    } else if (op == 11u) {
      r = vec4(vs11_max(a.x, b.x), vs11_max(a.y, b.y), vs11_max(a.z, b.z), vs11_max(a.w, b.w));
    } else {
      precise float y = a.y * b.y;
      r = vec4(1.0, y, a.z, b.w);
    }
    if (dst < 43u) {
      vec4 old = vs11_reg[dst];
      vs11_reg[dst] = vec4((mask & 1u) != 0u ? r.x : old.x, (mask & 2u) != 0u ? r.y : old.y,
                           (mask & 4u) != 0u ? r.z : old.z, (mask & 8u) != 0u ? r.w : old.w);
    }
  }
}
