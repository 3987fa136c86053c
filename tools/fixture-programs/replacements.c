/* replacements: drives the natively replaced engine routines of the installation's
 * look-alike libQVSg.dll and libQVMath.dll from translated code over generated inputs (signed
 * zeros, subnormals, infinities, NaNs, values near rounding boundaries, ordinary values) and
 * compares every answer with the module's unregistered copy of the same body (libQVSg's
 * 0x20000 below each routine, libQVMath's 0x40000 above), which always runs as guest code:
 * the box-culling trio, the matrix product (with the destination apart, equal to an
 * operand, or 32 bytes past one), the inverse, and blend and rigid skinning (1 to 8
 * vertices, 1 to 4 influences, output strides 8 to 32), 20000 inputs each; libQVGfx's
 * vertex colour swizzle and libQVSg's attribute set reset, 5000 each, their results compared
 * byte for byte. Then the look-alike Vordo.exe bodies laid into this program's own pad at the
 * game's linked addresses (this program is the installation's Vordo.exe): the storage device
 * check, addVertex, both ADPCM decoders and the sound channel poll over live DirectSound
 * buffers, each against its unregistered copy.
 * The driver's scenes hold a test context, its attribute state and two attribute stacks, and
 * now and then a stale cached attribute address (the game's body recomposes the matrix).
 * ExitProcess(0) when every answer agreed; 120 and up name the failing step. */
#include "programs.h"

PROG_DEFINE_PAD();

#define SG_DRIVER 0x47470
#define SG_CORNERS 0x47570
#define SG_CLASSIFY 0x478E0
#define SG_COPY 0x20000
#define SG_S 0x77BA8
#define SG_G 0x14F4EC
#define SG_R 0x7BB0C
#define SG_FIRST 0x70314
#define SG_SECOND 0x70310
#define MATH_MULTIPLY 0x19520
#define MATH_INVERT 0x1B540
#define MATH_COPY 0x40000
#define MATH_BLEND 0x22DF0
#define MATH_RIGID 0x22E80
#define INPUTS 20000
#define GFX_SWIZZLE 0x46CE0
#define SG_SET_RESET 0x34D30

typedef void(__cdecl* CornersFn)(float* out, const float* minimum, const float* extent, const float* matrix);
typedef unsigned(__cdecl* ClassifyFn)(const float* corners);
typedef unsigned(__cdecl* DriverFn)(unsigned char* context, unsigned char* box);
typedef unsigned(__cdecl* SkinFn)(const float* positions, unsigned count, const float* weights,
                                  const unsigned char* bones, unsigned per_vertex, const float* palette, float* output,
                                  unsigned stride);
typedef void(__attribute__((thiscall)) * SwizzleFn)(unsigned char* buffer, unsigned* descriptor, unsigned flags);
typedef void(__attribute__((thiscall)) * SetResetFn)(unsigned char* set);
typedef unsigned(__attribute__((thiscall)) * MultiplyFn)(float* out, const float* a, const float* b);
typedef unsigned(__attribute__((thiscall)) * InvertFn)(float* out, unsigned* result, const float* source);

static unsigned g_seed = 0x2545F491u;
static unsigned next(void) {
  g_seed ^= g_seed << 13;
  g_seed ^= g_seed >> 17;
  g_seed ^= g_seed << 5;
  return g_seed;
}
static unsigned below(unsigned n) { return next() % n; }

/* Float bit patterns: mostly values of magnitude 2^-4..2^3, with every special class. */
static unsigned value_bits(void) {
  const unsigned sign = (next() & 1u) << 31;
  switch (below(20)) {
    case 0: return sign;
    case 1: return sign | (1 + below(0x7FFFFF));
    case 2: return sign | 0x7F800000u;
    case 3: return sign | 0x7FC00000u | below(0x400000);
    case 4: return sign | 0x3F800000u | (below(5) - 2u + 0x800000u) % 0x800000u;
    case 5: return sign | (1 + below(254)) << 23 | below(0x800000);
    default: return sign | (123 + below(7)) << 23 | below(0x800000);
  }
}
static float as_float(unsigned u) {
  union {
    unsigned u;
    float f;
  } v;
  v.u = u;
  return v.f;
}
static unsigned word(const void* p, int i) { return ((const unsigned*)p)[i]; }
static void put(void* p, int i, unsigned v) { ((unsigned*)p)[i] = v; }

/* The scene: context +52 state, +476 matrix, +540/+544 attribute value addresses. */
static unsigned char g_context[600], g_state[80], g_list[32], g_table[32];
static unsigned g_elements[2], g_array[2];
static unsigned char g_desc1[16], g_desc2[16], g_stack1[32], g_stack2[32], g_attr[3][80], g_attr2[80];
static unsigned char g_box[32];
static float g_corners_a[32], g_corners_b[32], g_minimum[3], g_extent[3], g_matrix[16];

static void scene(unsigned char* sg) {
  put(g_context + 52, 0, (unsigned)g_state);
  put(g_state + 16, 0, (unsigned)g_list);
  put(g_state + 68, 0, (unsigned)g_table);
  put(g_list + 16, 0, (unsigned)g_elements);
  g_elements[0] = (unsigned)g_stack1;
  g_elements[1] = (unsigned)g_stack2;
  put(g_desc1 + 8, 0, 3);
  put(g_desc2 + 8, 0, 5);
  put(g_table, 3, 0);
  put(g_table, 5, 1);
  g_array[0] = (unsigned)g_attr[0];
  g_array[1] = (unsigned)g_attr[1];
  put(g_stack1 + 8, 0, 2);
  put(g_stack1 + 16, 0, (unsigned)g_array);
  put(g_stack1 + 20, 0, (unsigned)g_attr[2]);
  put(g_stack1 + 24, 0, 0xFFFFFFFFu);
  put(g_stack2 + 8, 0, 0);
  put(g_stack2 + 20, 0, (unsigned)g_attr2);
  put(g_stack2 + 24, 0, 0xFFFFFFFFu);
  put(sg + SG_FIRST, 0, (unsigned)g_desc1);
  put(sg + SG_SECOND, 0, (unsigned)g_desc2);
}

static void set_data(unsigned char* sg, unsigned s, unsigned g, unsigned r) {
  put(sg + SG_S, 0, s);
  put(sg + SG_G, 0, g);
  put(sg + SG_R, 0, r);
}

/* The look-alike Vordo.exe's bodies, at the game's linked addresses in this program's pad. */
#define VORDO_DEVICE_CHECK 0x4AEE50u
#define VORDO_DEVICE_CHECK_COPY 0x9E0000u
#define VORDO_DEVICE_RECORD 0x9E8000u
#define VORDO_ADD_VERTEX 0x5840A0u
#define VORDO_ADD_VERTEX_COPY 0x9E0100u
#define VORDO_ADPCM_MONO 0x616770u
#define VORDO_ADPCM_STEREO 0x616880u
#define VORDO_ADPCM_MONO_COPY 0x9E0200u
#define VORDO_ADPCM_STEREO_COPY 0x9E0310u
#define VORDO_CHANNEL_POLL 0x594500u
#define VORDO_CHANNEL_POLL_COPY 0x9E0800u
#define VORDO_SOUND_TABLES 0x804098u /* voice slots, then 24 channels at 0x804198 */
#define VORDO_SOUND_TABLES_END 0x804334u
#define VORDO_CHANNELS 0x804198u
#define VORDO_POLL_OFF 0x80431Cu

typedef unsigned(__attribute__((thiscall)) * AddVertexFn)(unsigned char* builder, const unsigned* position,
                                                           const unsigned* texture, unsigned colour);
typedef unsigned(__cdecl* AdpcmFn)(short* out, const unsigned char* in, int count, int* predictor, int* index);
typedef unsigned(__cdecl* PollFn)(void);

/* The device check called from one site with fixed ESI and EDI, so that the native entry and
 * the game's own leave comparable stack images. */
static unsigned __attribute__((noinline)) device_check(unsigned routine, unsigned device) {
  unsigned eax = routine;
  __asm__ volatile(
      "pushl %%esi\n\tpushl %%edi\n\tmovl $0x51515151, %%esi\n\tmovl $0xD1D1D1D1, %%edi\n\t"
      "call *%%eax\n\tpopl %%edi\n\tpopl %%esi"
      : "+a"(eax), "+c"(device)
      :
      : "edx", "memory");
  return eax;
}

static void copy_bytes(unsigned char* to, const unsigned char* from, unsigned n) {
  for (unsigned i = 0; i < n; ++i) to[i] = from[i];
}

/* Runs `body` on the arena as it is now, keeps what it left and its answer, puts the arena
 * back, runs `copy`, and compares. */
static unsigned char g_before[0x3000], g_after[0x3000];

/* DirectSound: the buffers the channel table refers to. */
typedef long HResult;
typedef struct ComObject {
  void** vtable;
} ComObject;
typedef struct WaveFormat {
  unsigned short tag, channels;
  unsigned samples_per_sec, avg_bytes_per_sec;
  unsigned short block_align, bits, extra;
} WaveFormat;
typedef struct BufferDesc {
  unsigned size, flags, bytes, reserved;
  WaveFormat* format;
} BufferDesc;
PROG_IMPORT HResult __stdcall DirectSoundCreate(const void* guid, ComObject** out, void* outer);
typedef HResult(__stdcall* CreateBufferFn)(ComObject*, const BufferDesc*, ComObject**, void*);
typedef unsigned long(__stdcall* AddRefFn)(ComObject*);
typedef HResult(__stdcall* PlayFn)(ComObject*, unsigned, unsigned, unsigned);
#define COM(o, slot, T) ((T)((o)->vtable[slot]))

static int vordo_bodies(void) {
  /* The storage device check: the native entry skips the settle spin; the game's code after
   * it finds the same registers and stack image. */
  static unsigned char device[64];
  const unsigned* record = (const unsigned*)VORDO_DEVICE_RECORD;
  for (int n = 0; n < 20; n++) {
    unsigned seen[2][6];
    for (int run = 0; run < 2; run++) {
      seen[run][0] = device_check(run ? VORDO_DEVICE_CHECK_COPY : VORDO_DEVICE_CHECK, (unsigned)device);
      for (int i = 0; i < 5; i++) seen[run][1 + i] = record[i];
    }
    for (int i = 0; i < 6; i++)
      if (seen[0][i] != seen[1][i]) return 134;
    if (seen[0][0] != 1 || seen[0][1] != (unsigned)device || seen[0][2] != 0xD1D1D1D1u) return 134;
  }

  /* addVertex over builders near and at their capacity, with and without texture
   * coordinates, strides 0 to 60. */
  static unsigned char arena[0x3000];
  AddVertexFn add[2] = {(AddVertexFn)VORDO_ADD_VERTEX, (AddVertexFn)VORDO_ADD_VERTEX_COPY};
  for (int n = 0; n < INPUTS; n++) {
    for (int i = 0; i < 0x3000; i++) arena[i] = (unsigned char)next();
    unsigned char* b = arena;
    const int count = (int)below(64), base = (int)below(64) - 8;
    put(b + 12, 0, (unsigned)(base + count + (int)below(4) - 1 + (below(3) ? 8 : 0)));
    put(b + 20, 0, (unsigned)base);
    put(b + 32, 0, (unsigned)count);
    put(b + 36, 0, below(4) - 1u);
    put(b + 40, 0, (unsigned)(arena + 0x400 + 4 * below(64)));
    put(b + 44, 0, (unsigned)(arena + 0x800 + 4 * below(64)));
    put(b + 48, 0, (unsigned)(arena + 0xC00 + 4 * below(64)));
    put(b + 72, 0, 4 * below(16)), put(b + 100, 0, 4 * below(16)), put(b + 128, 0, 4 * below(16));
    const unsigned* position = (const unsigned*)(arena + 0x1000 + 4 * below(64));
    const unsigned* texture = (const unsigned*)(arena + 0x1400 + 4 * below(64));
    const unsigned colour = next();
    copy_bytes(g_before, arena, sizeof arena);
    unsigned eax[2];
    for (int run = 0; run < 2; run++) {
      if (run) copy_bytes(g_after, arena, sizeof arena), copy_bytes(arena, g_before, sizeof arena);
      eax[run] = add[run](b, position, texture, colour);
    }
    if (eax[0] != eax[1] || !prog_same_bytes(g_after, arena, sizeof arena)) return 135;
  }

  /* Both ADPCM decoders: random nibbles, predictors past the 16-bit clamps, step indices in
   * and (now and then) past 0..88, counts 0 to 1024. */
  AdpcmFn adpcm[2][2] = {{(AdpcmFn)VORDO_ADPCM_MONO, (AdpcmFn)VORDO_ADPCM_MONO_COPY},
                         {(AdpcmFn)VORDO_ADPCM_STEREO, (AdpcmFn)VORDO_ADPCM_STEREO_COPY}};
  for (int n = 0; n < 4000; n++) {
    const int stereo = n & 1;
    for (int i = 0; i < 0x3000; i++) arena[i] = (unsigned char)next();
    int* predictor = (int*)(arena + 0x2800);
    int* index = (int*)(arena + 0x2810);
    for (int c = 0; c < 2; c++) {
      predictor[c] = (int)below(80000) - 40000;
      index[c] = below(16) ? (int)below(89) : 89 + (int)below(8);
    }
    const int count = below(8) ? (int)below(1025) : (int)below(4);
    copy_bytes(g_before, arena, sizeof arena);
    unsigned eax[2];
    for (int run = 0; run < 2; run++) {
      if (run) copy_bytes(g_after, arena, sizeof arena), copy_bytes(arena, g_before, sizeof arena);
      eax[run] = adpcm[stereo][run]((short*)arena, arena + 0x2000, count, predictor, index);
    }
    if (eax[0] != eax[1] || !prog_same_bytes(g_after, arena, sizeof arena)) return 136;
  }

  /* The sound channel poll over live buffers: four looping ones that play on, four never
   * played. Every buffer a channel refers to gets two more references before each run, so a
   * release (one per run, two under the verify switch) never ends it. */
  ComObject* sound = 0;
  if (DirectSoundCreate(0, &sound, 0) != 0 || sound == 0) return 137;
  WaveFormat mono = {1, 1, 22050, 44100, 2, 16, 0};
  BufferDesc desc = {sizeof(BufferDesc), 0, 4096, 0, &mono};
  ComObject* buffers[8];
  for (int i = 0; i < 8; i++) {
    buffers[i] = 0;
    if (COM(sound, 3, CreateBufferFn)(sound, &desc, &buffers[i], 0) != 0 || buffers[i] == 0) return 137;
    if (i < 4 && COM(buffers[i], 12, PlayFn)(buffers[i], 0, 0, 1) != 0) return 137;
  }
  PollFn poll[2] = {(PollFn)VORDO_CHANNEL_POLL, (PollFn)VORDO_CHANNEL_POLL_COPY};
  unsigned char* tables = (unsigned char*)VORDO_SOUND_TABLES;
  const unsigned table_bytes = VORDO_SOUND_TABLES_END - VORDO_SOUND_TABLES;
  for (int n = 0; n < 2000; n++) {
    for (unsigned i = 0; i < table_bytes; i++) tables[i] = (unsigned char)next();
    for (int c = 0; c < 24; c++) {
      unsigned char* ch = (unsigned char*)VORDO_CHANNELS + 16 * c;
      ch[0] = (unsigned char)(below(5) ? 2 : below(4));
      ch[1] = (unsigned char)below(4);
      ch[3] = (unsigned char)below(128);
      ComObject* buffer = below(6) ? buffers[below(8)] : 0;
      put(ch + 12, 0, (unsigned)buffer);
    }
    put((void*)VORDO_POLL_OFF, 0, below(10) ? 0 : 1);
    copy_bytes(g_before, tables, table_bytes);
    unsigned eax[2];
    for (int run = 0; run < 2; run++) {
      if (run) copy_bytes(g_after, tables, table_bytes), copy_bytes(tables, g_before, table_bytes);
      for (int c = 0; c < 24; c++) {
        ComObject* buffer = (ComObject*)word((unsigned char*)VORDO_CHANNELS + 16 * c, 3);
        if (buffer) COM(buffer, 1, AddRefFn)(buffer), COM(buffer, 1, AddRefFn)(buffer);
      }
      eax[run] = poll[run]();
    }
    if (eax[0] != eax[1] || !prog_same_bytes(g_after, tables, table_bytes)) return 138;
  }
  return 0;
}

int fixture_program_entry(void) {
  unsigned char* sg = (unsigned char*)GetModuleHandleA("libQVSg.dll");
  if (!sg) ExitProcess(120);
  scene(sg);
  CornersFn corners = (CornersFn)(sg + SG_CORNERS), corners_copy = (CornersFn)(sg + SG_CORNERS - SG_COPY);
  ClassifyFn classify = (ClassifyFn)(sg + SG_CLASSIFY), classify_copy = (ClassifyFn)(sg + SG_CLASSIFY - SG_COPY);
  DriverFn driver = (DriverFn)(sg + SG_DRIVER), driver_copy = (DriverFn)(sg + SG_DRIVER - SG_COPY);

  for (int n = 0; n < INPUTS; n++) {
    for (int i = 0; i < 16; i++) put(g_matrix, i, below(6) ? value_bits() : 0);
    for (int i = 0; i < 3; i++) put(g_minimum, i, value_bits()), put(g_extent, i, value_bits());
    set_data(sg, below(2) ? 0 : value_bits(), 0x40000000u, 0x3F800000u);
    corners(g_corners_a, g_minimum, g_extent, g_matrix);
    corners_copy(g_corners_b, g_minimum, g_extent, g_matrix);
    for (int i = 0; i < 32; i++)
      if (word(g_corners_a, i) != word(g_corners_b, i)) ExitProcess(121);
  }

  for (int n = 0; n < INPUTS; n++) {
    /* Corners near the clip planes: w in [0.25, 4), x, y, z = w times a factor near +-1. */
    for (int i = 0; i < 8; i++) {
      const unsigned w = (125 + below(3)) << 23 | below(0x800000);
      put(g_corners_a, 4 * i + 3, below(20) ? w : w | 0x80000000u);
      for (int c = 0; c < 3; c++) {
        const unsigned f = (122 + below(6)) << 23 | below(0x800000) | (next() & 1u) << 31;
        g_corners_a[4 * i + c] = below(8) ? as_float(w) * as_float(f) : as_float(w);
      }
    }
    if (below(10) == 0) put(g_corners_a, below(32), value_bits());
    const unsigned g = (124 + below(4)) << 23 | below(0x800000);
    set_data(sg, 0, g, below(10) ? 0x3F800000u : g);
    if (classify(g_corners_a) != classify_copy(g_corners_a)) ExitProcess(122);
  }

  for (int n = 0; n < INPUTS; n++) {
    static const float view[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -1, 0, 0, 0, 4};
    for (int i = 0; i < 16; i++) {
      g_matrix[i] = view[i];
      if (below(4) == 0) put(g_matrix, i, value_bits());
    }
    for (int i = 0; i < 16; i++) put(g_context + 476, i, word(g_matrix, i)), put(g_attr[1] + 12, i, word(g_matrix, i));
    for (int c = 0; c < 3; c++) {
      put(g_box + 8, c, value_bits());
      put(g_box + 20, c, value_bits());
    }
    set_data(sg, below(6) ? 0 : value_bits(), (124 + below(3)) << 23 | below(0x800000), 0x3F800000u);
    const int stale = below(20) == 0;
    put(g_context + 540, 0, stale ? 0 : (unsigned)(g_attr[1] + 12));
    put(g_context + 544, 0, (unsigned)(g_attr2 + 12));
    const unsigned a = driver(g_context, g_box);
    for (int i = 0; i < 16; i++) put(g_context + 476, i, word(g_matrix, i));
    put(g_context + 540, 0, stale ? 0 : (unsigned)(g_attr[1] + 12));
    if (a != driver_copy(g_context, g_box)) ExitProcess(123);
  }
  unsigned char* math = (unsigned char*)GetModuleHandleA("libQVMath.dll");
  if (!math) ExitProcess(124);
  MultiplyFn multiply = (MultiplyFn)(math + MATH_MULTIPLY), multiply_copy = (MultiplyFn)(math + MATH_MULTIPLY + MATH_COPY);
  InvertFn invert = (InvertFn)(math + MATH_INVERT), invert_copy = (InvertFn)(math + MATH_INVERT + MATH_COPY);
  static float m[3][32], keep[2][16], got[2][16];
  for (int n = 0; n < INPUTS; n++) {
    for (int i = 0; i < 16; i++) put(keep[0], i, below(6) ? value_bits() : 0), put(keep[1], i, value_bits());
    const unsigned layout = below(8);
    unsigned results[2];
    for (int run = 0; run < 2; run++) {
      for (int i = 0; i < 16; i++) put(m[0], i, word(keep[0], i)), put(m[1], i, word(keep[1], i)), put(m[2], i, 0);
      float* dest = layout == 0 ? m[0] : layout == 1 ? m[1] : layout == 2 ? m[0] + 8 : m[2];
      results[run] = (run ? multiply_copy : multiply)(dest, m[0], m[1]);
      for (int i = 0; i < 16; i++) put(got[run], i, word(dest, i));
    }
    if (results[0] != results[1]) ExitProcess(125);
    for (int i = 0; i < 16; i++)
      if (word(got[0], i) != word(got[1], i)) ExitProcess(125);
  }
  for (int n = 0; n < INPUTS; n++) {
    for (int i = 0; i < 16; i++) put(m[0], i, below(5) ? value_bits() : 0);
    if (below(4) == 0)
      for (int i = 0; i < 4; i++) m[0][4 + i] = m[0][i] * 2.0f;
    unsigned result[2] = {0, 0}, eax[2];
    for (int run = 0; run < 2; run++) {
      for (int i = 0; i < 16; i++) put(m[1 + run], i, 0x7F7F7F7Fu);
      eax[run] = (run ? invert_copy : invert)(m[1 + run], &result[run], m[0]);
    }
    if (result[0] != result[1] || (eax[0] == (unsigned)&result[0]) != (eax[1] == (unsigned)&result[1])) ExitProcess(126);
    for (int i = 0; i < 16; i++)
      if (word(m[1], i) != word(m[2], i)) ExitProcess(127);
  }
  SkinFn skins[2][2] = {{(SkinFn)(math + MATH_BLEND), (SkinFn)(math + MATH_BLEND + MATH_COPY)},
                        {(SkinFn)(math + MATH_RIGID), (SkinFn)(math + MATH_RIGID + MATH_COPY)}};
  static float positions[32] __attribute__((aligned(16))), palette[256] __attribute__((aligned(16)));
  static float weights[32], outputs[2][64];
  static unsigned char bones[32];
  for (int n = 0; n < 2 * INPUTS; n++) {
    const unsigned vertices = 1 + below(8), influences = 1 + below(4), stride = 8 + 4 * below(7);
    for (int i = 0; i < 32; i++) put(positions, i, value_bits()), put(weights, i, below(5) ? value_bits() : 0x3F800000u);
    for (int i = 0; i < 32; i++) bones[i] = (unsigned char)below(16);
    for (int i = 0; i < 256; i++) put(palette, i, below(10) ? value_bits() : 0);
    const int rigid = n & 1;
    const unsigned per_vertex = rigid ? below(3) : influences;
    unsigned eax[2];
    for (int run = 0; run < 2; run++) {
      for (int i = 0; i < 64; i++) put(outputs[run], i, 0);
      eax[run] = skins[rigid][run](positions, vertices, weights, bones, per_vertex, palette, outputs[run], stride);
    }
    if (eax[0] != eax[1]) ExitProcess(128);
    for (int i = 0; i < 64; i++)
      if (word(outputs[0], i) != word(outputs[1], i)) ExitProcess(129);
  }
  unsigned char* gfx = (unsigned char*)GetModuleHandleA("libQVGfx.dll");
  if (!gfx) ExitProcess(130);
  SwizzleFn swizzles[2] = {(SwizzleFn)(gfx + GFX_SWIZZLE), (SwizzleFn)(gfx + GFX_SWIZZLE - SG_COPY)};
  static unsigned char vb[2][128], vdata[2][4096], resource[2][128];
  static unsigned descriptor[4];
  for (int n = 0; n < 5000; n++) {
    const unsigned stride = 4 + 4 * below(12), offset = below(stride - 3), flags = below(4);
    const unsigned char state = (unsigned char)below(256), counter = (unsigned char)below(256);
    descriptor[1] = below(8) ? 2 : below(4), descriptor[2] = below(32), descriptor[3] = below(32);
    const unsigned seed = next();
    for (int run = 0; run < 2; run++) {
      g_seed = seed;
      for (int i = 0; i < 4096; i++) vdata[run][i] = (unsigned char)next();
      put(vb[run] + 8, 0, (unsigned)resource[run]);
      put(resource[run] + 80, 0, (unsigned)vdata[run]);
      vb[run][56] = (unsigned char)stride, vb[run][59] = (unsigned char)offset;
      vb[run][96] = state, vb[run][104] = counter;
      swizzles[run](vb[run], descriptor, flags);
    }
    if (vb[0][96] != vb[1][96] || vb[0][104] != vb[1][104]) ExitProcess(131);
    for (int i = 0; i < 4096; i++)
      if (vdata[0][i] != vdata[1][i]) ExitProcess(132);
  }

  SetResetFn resets[2] = {(SetResetFn)(sg + SG_SET_RESET), (SetResetFn)(sg + SG_SET_RESET - SG_COPY)};
  static unsigned char sets[2][0x1000];
  for (int n = 0; n < 5000; n++) {
    const unsigned stacks = below(6), seed = next();
    for (int run = 0; run < 2; run++) {
      unsigned char* s = sets[run];
      g_seed = seed;
      for (int i = 0; i < 0x1000; i++) s[i] = (unsigned char)next();
      put(s + 12, 0, below(5) ? stacks : 0xFFFFFFFEu);
      put(s + 16, 0, (unsigned)(s + 0x100));
      put(s + 0x100 + 16, 0, (unsigned)(s + 0x200));
      for (unsigned i = 0; i < 8; i++) put(s + 0x200, i, (unsigned)(s + 0x400 + 0x40 * i));
      const unsigned offsets[6] = {24, 28, 36, 40, 44, 64};
      for (int k = 0; k < 6; k++) put(s + offsets[k], 0, below(4) ? (unsigned)(s + 0x800 + 0x40 * k) : 0);
      resets[run](s);
    }
    for (int i = 0; i < 0x1000; i++)
      if (sets[0][i] != sets[1][i]) {
        /* the set's own pointers differ by the distance between the two copies; compare the rest */
        const unsigned a = (unsigned)(i & ~3);
        const unsigned w0 = word(sets[0] + a, 0), w1 = word(sets[1] + a, 0);
        if (w1 - w0 != (unsigned)(sets[1] - sets[0])) ExitProcess(133);
      }
  }
  ExitProcess(vordo_bodies());
  return 0;
}
