/* A Vordo.exe stand-in that drives the host Direct3D 8 the way the game starts it: a
 * 320x240 window (sized with MoveWindow), Direct3DCreate8(220), the adapter's mode count, a DXT1 format check and
 * the caps' vertex-shader version, a HAL device (software vertex processing, a 160x120
 * X8R8G8B8 back buffer with an automatic D24S8 depth buffer), then five frames of
 * BeginScene, Clear (target and depth) in a colour that cycles through three, the five draws
 * below, EndScene and Present, each followed by a PeekMessage drain. Every resource and both
 * objects are released and the program ends with ExitProcess(0); a failing step ends it with
 * its code from the list below (51..74).
 *
 * The draws of every frame, with ZENABLE and LIGHTING off and CULLMODE none, in this order:
 *   a. a red pre-transformed triangle (FVF 0x44) from a vertex buffer filled through
 *      Lock/Unlock, DrawPrimitive: (10,10), (70,10), (10,50);
 *   b. a green one by DrawPrimitiveUP: (90,10), (150,10), (150,50);
 *   c. a white quad (10,65)-(70,110) of FVF 0x144 sampling a 2x2 A8R8G8B8 texture (white,
 *      yellow / magenta, cyan, filled through LockRect) with point filtering, drawn through a
 *      16-bit index buffer by DrawIndexedPrimitive; the texture is unbound after it;
 *   d. a grey triangle fan of 4 from vertex 3 of a's buffer: centre (80,60), ring (74,54),
 *      (86,54), (86,66), (74,66), (74,54);
 *   e. with LIGHTING on, a lit FVF 0x12 triangle at NDC (0.2,-0.2), (0.9,-0.2), (0.9,-0.9),
 *      z 0.5, identity transforms, normals (0,0,-1), material diffuse (1, 0.5, 0, 1), no
 *      ambient, one white directional light shining along +z: it comes out (255,128,0). */
#include "programs.h"

PROG_DEFINE_PAD();

#include "d3d8_com.h"

/* FVF 0x44: XYZRHW | DIFFUSE. */
typedef struct ScreenVertex {
  float x, y, z, rhw;
  unsigned long colour;
} ScreenVertex;

/* FVF 0x144: XYZRHW | DIFFUSE | TEX1. */
typedef struct TexturedVertex {
  float x, y, z, rhw;
  unsigned long colour;
  float u, v;
} TexturedVertex;

/* FVF 0x12: XYZ | NORMAL. */
typedef struct LitVertex {
  float x, y, z;
  float nx, ny, nz;
} LitVertex;

enum {
  kFailWindow = 51,
  kFailCreate8,
  kFailModeCount,
  kFailFormat,
  kFailCaps,
  kFailDevice,
  kFailBeginScene,
  kFailClear,
  kFailEndScene,
  kFailPresent,
  kFailReleaseDevice,
  kFailReleaseD3d,
  kFailVertexBuffer,  /* 63: CreateVertexBuffer, Lock or Unlock */
  kFailTexture,       /* 64: CreateTexture, LockRect or UnlockRect */
  kFailIndexBuffer,   /* 65: CreateIndexBuffer, Lock or Unlock */
  kFailRenderState,   /* 66: SetRenderState or SetTextureStageState */
  kFailBinding,       /* 67: SetVertexShader, SetStreamSource, SetIndices or SetTexture */
  kFailLightSetup,    /* 68: SetTransform, SetMaterial, SetLight or LightEnable */
  kFailDrawA,         /* 69..73: the draw a..e */
  kFailDrawB,
  kFailDrawC,
  kFailDrawD,
  kFailDrawE,
  kFailReleaseResource, /* 74: a resource's Release did not end at 0 */
  kFailHugeTexture,     /* 75: a texture too large was not refused (d3d8_huge_texture.c) */
};

/* A program that includes this one may set its own frame count (d3d8_live_exit.c). */
#ifndef D3D8_FRAMES_COUNT
#define D3D8_FRAMES_COUNT 5
#endif
#define kFrames D3D8_FRAMES_COUNT

static const unsigned long kColours[3] = {0xFF2040C0ul, 0xFFC04020ul, 0xFF20C040ul};

/* a's triangle, then d's fan (centre and the closed ring) in the same buffer. */
static const ScreenVertex kScreenVertices[9] = {
    {10.0f, 10.0f, 0.5f, 1.0f, 0xFFFF0000ul}, {70.0f, 10.0f, 0.5f, 1.0f, 0xFFFF0000ul},
    {10.0f, 50.0f, 0.5f, 1.0f, 0xFFFF0000ul}, {80.0f, 60.0f, 0.5f, 1.0f, 0xFF808080ul},
    {74.0f, 54.0f, 0.5f, 1.0f, 0xFF808080ul}, {86.0f, 54.0f, 0.5f, 1.0f, 0xFF808080ul},
    {86.0f, 66.0f, 0.5f, 1.0f, 0xFF808080ul}, {74.0f, 66.0f, 0.5f, 1.0f, 0xFF808080ul},
    {74.0f, 54.0f, 0.5f, 1.0f, 0xFF808080ul},
};
#define kFanStart 3

static const ScreenVertex kGreenTriangle[3] = {
    {90.0f, 10.0f, 0.5f, 1.0f, 0xFF00FF00ul},
    {150.0f, 10.0f, 0.5f, 1.0f, 0xFF00FF00ul},
    {150.0f, 50.0f, 0.5f, 1.0f, 0xFF00FF00ul},
};

static const TexturedVertex kQuad[4] = {
    {10.0f, 65.0f, 0.5f, 1.0f, 0xFFFFFFFFul, 0.0f, 0.0f},
    {70.0f, 65.0f, 0.5f, 1.0f, 0xFFFFFFFFul, 1.0f, 0.0f},
    {70.0f, 110.0f, 0.5f, 1.0f, 0xFFFFFFFFul, 1.0f, 1.0f},
    {10.0f, 110.0f, 0.5f, 1.0f, 0xFFFFFFFFul, 0.0f, 1.0f},
};
static const unsigned short kQuadIndices[6] = {0, 1, 2, 0, 2, 3};

/* The 2x2 texture, row by row: white, yellow / magenta, cyan (A8R8G8B8). */
static const unsigned long kTexels[2][2] = {{0xFFFFFFFFul, 0xFFFFFF00ul},
                                            {0xFFFF00FFul, 0xFF00FFFFul}};

static const LitVertex kLitTriangle[3] = {
    {0.2f, -0.2f, 0.5f, 0.0f, 0.0f, -1.0f},
    {0.9f, -0.2f, 0.5f, 0.0f, 0.0f, -1.0f},
    {0.9f, -0.9f, 0.5f, 0.0f, 0.0f, -1.0f},
};

static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

static const Material kMaterial = {{1.0f, 0.5f, 0.0f, 1.0f}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, 0.0f};

static const Light kLight = {D3DLIGHT_DIRECTIONAL,
                             {1.0f, 1.0f, 1.0f, 1.0f},
                             {0, 0, 0, 0},
                             {0, 0, 0, 0},
                             {0.0f, 0.0f, 0.0f},
                             {0.0f, 0.0f, 1.0f},
                             0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};

static long __stdcall window_procedure(Handle window, unsigned message, unsigned wparam,
                                       long lparam) {
  return DefWindowProcA(window, message, wparam, lparam);
}

#define CHECK(call, code) \
  do {                     \
    if ((call) != 0) ExitProcess(code); \
  } while (0)

/* Word copy into memory the host handed out (a lock), without the runtime library. */
static void copy_words(void* to, const void* from, unsigned bytes) {
  volatile unsigned* d = (volatile unsigned*)to;
  const unsigned* s = (const unsigned*)from;
  for (unsigned i = 0; i < bytes / 4; ++i) d[i] = s[i];
}

static ProgComObject* filled_buffer(ProgComObject* device, int slot, unsigned fvf_or_format,
                                    const void* data, unsigned bytes, unsigned fail) {
  ProgComObject* buffer = 0;
  void* at = 0;
  CHECK(((CreateBuffer)SLOT(device, slot))(device, bytes, D3DUSAGE_WRITEONLY, fvf_or_format,
                                           D3DPOOL_MANAGED, &buffer),
        fail);
  if (buffer == 0) ExitProcess(fail);
  CHECK(((BufferLock)SLOT(buffer, BUF_LOCK))(buffer, 0, 0, &at, 0), fail);
  if (at == 0) ExitProcess(fail);
  /* Index data is a multiple of 4 bytes here (six 16-bit indices). */
  copy_words(at, data, bytes);
  CHECK(((ProgNoArg)SLOT(buffer, BUF_UNLOCK))(buffer), fail);
  return buffer;
}

static ProgComObject* filled_texture(ProgComObject* device) {
  ProgComObject* texture = 0;
  LockedRect locked = {0, 0};
  CHECK(((CreateTexture)SLOT(device, DEV_CREATE_TEXTURE))(device, 2, 2, 1, 0, D3DFMT_A8R8G8B8,
                                                          D3DPOOL_MANAGED, &texture),
        kFailTexture);
  if (texture == 0) ExitProcess(kFailTexture);
  CHECK(((TextureLock)SLOT(texture, TEX_LOCK_RECT))(texture, 0, &locked, 0, 0), kFailTexture);
  if (locked.bits == 0 || locked.pitch < 8) ExitProcess(kFailTexture);
  for (int row = 0; row < 2; ++row)
    copy_words((unsigned char*)locked.bits + row * locked.pitch, kTexels[row], 8);
  CHECK(((TextureUnlock)SLOT(texture, TEX_UNLOCK_RECT))(texture, 0), kFailTexture);
  return texture;
}

#ifdef D3D8_FRAMES_HUGE_TEXTURES
#define D3DERR_INVALIDCALL 0x8876086Cul
/* Every huge shape is refused with D3DERR_INVALIDCALL and leaves the out pointer null. */
static void huge_textures_refused(ProgComObject* device) {
  static const unsigned sides[] = {0x40000000u, 0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0xFFFFFFFFu};
  for (unsigned i = 0; i < sizeof sides / sizeof sides[0]; ++i)
    for (unsigned shape = 0; shape < 3; ++shape)
      for (unsigned levels = 0; levels < 2; ++levels) {
        unsigned w = shape != 1 ? sides[i] : 2, h = shape != 0 ? sides[i] : 1;
        ProgComObject* texture = (ProgComObject*)1;
        long hr = ((CreateTexture)SLOT(device, DEV_CREATE_TEXTURE))(device, w, h, levels, 0, D3DFMT_A8R8G8B8,
                                                                    D3DPOOL_MANAGED, &texture);
        if ((unsigned long)hr != D3DERR_INVALIDCALL || texture != 0) ExitProcess(kFailHugeTexture);
      }
}
#endif

static void render_state(ProgComObject* device, unsigned long state, unsigned long value) {
  CHECK(((SetTwo)SLOT(device, DEV_SET_RENDER_STATE))(device, state, value), kFailRenderState);
}

static void stage_state(ProgComObject* device, unsigned long type, unsigned long value) {
  CHECK(((SetThree)SLOT(device, DEV_SET_TEXTURE_STAGE_STATE))(device, 0, type, value),
        kFailRenderState);
}

static void bind(ProgComObject* device, unsigned long fvf, ProgComObject* stream, unsigned stride) {
  CHECK(((SetShader)SLOT(device, DEV_SET_VERTEX_SHADER))(device, fvf), kFailBinding);
  if (stream != 0)
    CHECK(((SetStream)SLOT(device, DEV_SET_STREAM_SOURCE))(device, 0, stream, stride), kFailBinding);
}

static void release_resource(ProgComObject* object) {
  if (((ComRelease)SLOT(object, D3D_RELEASE))(object) != 0) ExitProcess(kFailReleaseResource);
}

/* The five draws of one frame, after its Clear. */
static void draw_frame(ProgComObject* device, ProgComObject* screen_vb, ProgComObject* quad_vb,
                       ProgComObject* quad_ib, ProgComObject* texture) {
  render_state(device, D3DRS_ZENABLE, 0);
  render_state(device, D3DRS_LIGHTING, 0);
  render_state(device, D3DRS_CULLMODE, D3DCULL_NONE);

  /* a */
  bind(device, FVF_SCREEN, screen_vb, sizeof(ScreenVertex));
  CHECK(((DrawPrimitive)SLOT(device, DEV_DRAW_PRIMITIVE))(device, D3DPT_TRIANGLELIST, 0, 1),
        kFailDrawA);

  /* b */
  CHECK(((DrawUp)SLOT(device, DEV_DRAW_PRIMITIVE_UP))(device, D3DPT_TRIANGLELIST, 1, kGreenTriangle,
                                                      sizeof(ScreenVertex)),
        kFailDrawB);

  /* c */
  bind(device, FVF_TEXTURED, quad_vb, sizeof(TexturedVertex));
  CHECK(((SetIndices)SLOT(device, DEV_SET_INDICES))(device, quad_ib, 0), kFailBinding);
  CHECK(((SetObject)SLOT(device, DEV_SET_TEXTURE))(device, 0, texture), kFailBinding);
  stage_state(device, D3DTSS_MAGFILTER, D3DTEXF_POINT);
  stage_state(device, D3DTSS_MINFILTER, D3DTEXF_POINT);
  stage_state(device, D3DTSS_MIPFILTER, D3DTEXF_NONE);
  CHECK(((DrawIndexed)SLOT(device, DEV_DRAW_INDEXED_PRIMITIVE))(device, D3DPT_TRIANGLELIST, 0, 4, 0,
                                                                2),
        kFailDrawC);
  CHECK(((SetObject)SLOT(device, DEV_SET_TEXTURE))(device, 0, 0), kFailBinding);

  /* d */
  bind(device, FVF_SCREEN, screen_vb, sizeof(ScreenVertex));
  CHECK(((DrawPrimitive)SLOT(device, DEV_DRAW_PRIMITIVE))(device, D3DPT_TRIANGLEFAN, kFanStart, 4),
        kFailDrawD);

  /* e */
  render_state(device, D3DRS_LIGHTING, 1);
  render_state(device, D3DRS_AMBIENT, 0);
  CHECK(((SetTransform)SLOT(device, DEV_SET_TRANSFORM))(device, D3DTS_WORLD, kIdentity), kFailLightSetup);
  CHECK(((SetTransform)SLOT(device, DEV_SET_TRANSFORM))(device, D3DTS_VIEW, kIdentity), kFailLightSetup);
  CHECK(((SetTransform)SLOT(device, DEV_SET_TRANSFORM))(device, D3DTS_PROJECTION, kIdentity),
        kFailLightSetup);
  CHECK(((SetPointer)SLOT(device, DEV_SET_MATERIAL))(device, &kMaterial), kFailLightSetup);
  CHECK(((SetIndexed)SLOT(device, DEV_SET_LIGHT))(device, 0, &kLight), kFailLightSetup);
  CHECK(((SetTwo)SLOT(device, DEV_LIGHT_ENABLE))(device, 0, 1), kFailLightSetup);
  bind(device, FVF_LIT, 0, 0);
  CHECK(((DrawUp)SLOT(device, DEV_DRAW_PRIMITIVE_UP))(device, D3DPT_TRIANGLELIST, 1, kLitTriangle,
                                                      sizeof(LitVertex)),
        kFailDrawE);
}

int fixture_program_entry(void) {
  static unsigned caps[53];
  WindowClass window_class = {0, window_procedure, 0, 0, 0, 0, 0, 0, 0, "VordoD3d8Class"};
  Handle window;
  ProgComObject* d3d;
  ProgComObject* device = 0;
  ProgComObject *screen_vb, *quad_vb, *quad_ib, *texture;
  PresentParameters pp;
  Message message;
  int frame;

  if (RegisterClassA(&window_class) == 0) ExitProcess(kFailWindow);
  window = CreateWindowExA(0, "VordoD3d8Class", "Vordo d3d8 frames", WS_OVERLAPPEDWINDOW, 0, 0,
                           320, 240, 0, 0, 0, 0);
  if (window == 0) ExitProcess(kFailWindow);
  /* The host opens its window at the configured size; the program sizes it as the game does. */
  if (!MoveWindow(window, 0, 0, 320, 240, 0)) ExitProcess(kFailWindow);
  ShowWindow(window, SW_SHOWNORMAL);

  d3d = Direct3DCreate8(220);
  if (d3d == 0) ExitProcess(kFailCreate8);
  if (((ModeCount)SLOT(d3d, D3D_GET_ADAPTER_MODE_COUNT))(d3d, 0) < 18) ExitProcess(kFailModeCount);
  if (((CheckFormat)SLOT(d3d, D3D_CHECK_DEVICE_FORMAT))(d3d, 0, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, 0,
                                                         D3DRTYPE_TEXTURE, D3DFMT_DXT1) != 0)
    ExitProcess(kFailFormat);
  if (((GetCaps)SLOT(d3d, D3D_GET_DEVICE_CAPS))(d3d, 0, D3DDEVTYPE_HAL, caps) != 0 ||
      caps[kCapsVertexShaderVersion] != 0xFFFE0101u)
    ExitProcess(kFailCaps);

  windowed_parameters(&pp, window, 160, 120);
  if (((CreateDevice)SLOT(d3d, D3D_CREATE_DEVICE))(d3d, 0, D3DDEVTYPE_HAL, window,
                                                   D3DCREATE_SOFTWARE_VERTEXPROCESSING, &pp,
                                                   &device) != 0 ||
      device == 0)
    ExitProcess(kFailDevice);

  screen_vb = filled_buffer(device, DEV_CREATE_VERTEX_BUFFER, FVF_SCREEN, kScreenVertices,
                            sizeof(kScreenVertices), kFailVertexBuffer);
  quad_vb = filled_buffer(device, DEV_CREATE_VERTEX_BUFFER, FVF_TEXTURED, kQuad, sizeof(kQuad),
                          kFailVertexBuffer);
  quad_ib = filled_buffer(device, DEV_CREATE_INDEX_BUFFER, D3DFMT_INDEX16, kQuadIndices,
                          sizeof(kQuadIndices), kFailIndexBuffer);
#ifdef D3D8_FRAMES_HUGE_TEXTURES
  huge_textures_refused(device);
#endif
  texture = filled_texture(device);

  for (frame = 0; frame < kFrames; ++frame) {
    if (((ProgNoArg)SLOT(device, DEV_BEGIN_SCENE))(device) != 0) ExitProcess(kFailBeginScene);
    if (((Clear)SLOT(device, DEV_CLEAR))(device, 0, 0, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER,
                                         kColours[frame % 3], 1.0f, 0) != 0)
      ExitProcess(kFailClear);
    draw_frame(device, screen_vb, quad_vb, quad_ib, texture);
    if (((ProgNoArg)SLOT(device, DEV_END_SCENE))(device) != 0) ExitProcess(kFailEndScene);
    if (((Present)SLOT(device, DEV_PRESENT))(device, 0, 0, 0, 0) != 0) ExitProcess(kFailPresent);
    while (PeekMessageA(&message, 0, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
  }

#ifdef D3D8_FRAMES_EXIT_LIVE
  /* Leave with the device, its resources and their bindings all alive. */
  ExitProcess(0);
#endif
  /* Bound resources hold a reference: unbind them before their last Release. */
  CHECK(((SetStream)SLOT(device, DEV_SET_STREAM_SOURCE))(device, 0, 0, 0), kFailBinding);
  CHECK(((SetIndices)SLOT(device, DEV_SET_INDICES))(device, 0, 0), kFailBinding);
  release_resource(texture);
  release_resource(quad_ib);
  release_resource(quad_vb);
  release_resource(screen_vb);
  if (((ComRelease)SLOT(device, D3D_RELEASE))(device) != 0) ExitProcess(kFailReleaseDevice);
  if (((ComRelease)SLOT(d3d, D3D_RELEASE))(d3d) != 0) ExitProcess(kFailReleaseD3d);
  ExitProcess(0);
  return 0;
}
