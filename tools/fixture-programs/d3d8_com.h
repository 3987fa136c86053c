/* The Direct3D 8 declarations that the Direct3D 8 fixture programs share beside the window
 * declarations of user32_window.h: the COM slots of IDirect3D8, the device and its
 * resources, the method types and records they pass, and the constants. */
#ifndef D3D8_COM_H
#define D3D8_COM_H

#include "programs.h"
#include "user32_window.h"

/* Gives back an object holding one reference, or null on failure, so callers test the pointer
   rather than a status code. d3d8_frames.c drops that reference last, after the device's. */
PROG_IMPORT ProgComObject* __stdcall Direct3DCreate8(unsigned sdk_version);

/* The Direct3D 8 slots this program calls (IDirect3D8, IDirect3DDevice8, the resources). */
#define D3D_RELEASE 2
/* Slot numbers are zero-based and count inherited methods, so IUnknown's three come first and
   Release is 2 on every interface. The prefix must match the object: 15 is CreateDevice on
   IDirect3D8 but Present on the device. */
#define D3D_GET_ADAPTER_MODE_COUNT 6
#define D3D_CHECK_DEVICE_FORMAT 10
#define D3D_GET_DEVICE_CAPS 13
#define D3D_CREATE_DEVICE 15
#define DEV_PRESENT 15
#define DEV_CREATE_TEXTURE 20
#define DEV_CREATE_VERTEX_BUFFER 23
#define DEV_CREATE_INDEX_BUFFER 24
#define DEV_BEGIN_SCENE 34
#define DEV_END_SCENE 35
#define DEV_CLEAR 36
#define DEV_SET_TRANSFORM 37
#define DEV_SET_MATERIAL 42
#define DEV_SET_LIGHT 44
#define DEV_LIGHT_ENABLE 46
#define DEV_SET_RENDER_STATE 50
#define DEV_SET_TEXTURE 61
#define DEV_SET_TEXTURE_STAGE_STATE 63
#define DEV_DRAW_PRIMITIVE 70
#define DEV_DRAW_INDEXED_PRIMITIVE 71
#define DEV_DRAW_PRIMITIVE_UP 72
#define DEV_SET_VERTEX_SHADER 76
#define DEV_SET_STREAM_SOURCE 83
#define DEV_SET_INDICES 85
/* A texture's own methods start later than a buffer's because the base texture interface adds
   methods between the common resource ones and these. */
#define TEX_LOCK_RECT 16
#define TEX_UNLOCK_RECT 17
#define BUF_LOCK 11
#define BUF_UNLOCK 12

typedef unsigned long(__stdcall* ComRelease)(ProgComObject* self);
/* Returns a count, not an HRESULT, so zero here means no modes rather than success. */
typedef unsigned(__stdcall* ModeCount)(ProgComObject* self, unsigned adapter);
typedef long(__stdcall* CheckFormat)(ProgComObject* self, unsigned adapter, unsigned type,
                                     unsigned adapter_format, unsigned long usage,
                                     unsigned resource_type, unsigned check_format);
typedef long(__stdcall* GetCaps)(ProgComObject* self, unsigned adapter, unsigned type, void* caps);
typedef long(__stdcall* CreateDevice)(ProgComObject* self, unsigned adapter, unsigned type,
                                      Handle focus, unsigned long behaviour, void* parameters,
                                      ProgComObject** out);
typedef long(__stdcall* Present)(ProgComObject* self, const void* source, const void* dest,
                                 Handle window, const void* dirty);
/* A zero count with null rects clears the whole viewport; flags choose which of colour, z and
   stencil are used. */
typedef long(__stdcall* Clear)(ProgComObject* self, unsigned long count, const void* rects,
                               unsigned long flags, unsigned long colour, float z,
                               unsigned long stencil);
typedef long(__stdcall* CreateTexture)(ProgComObject* self, unsigned width, unsigned height,
                                       unsigned levels, unsigned long usage, unsigned format,
                                       unsigned pool, ProgComObject** out);
/* Serves both buffer kinds, whose creation methods differ only in the fourth argument: an FVF code
   for vertices, an index format for indices. */
typedef long(__stdcall* CreateBuffer)(ProgComObject* self, unsigned length, unsigned long usage,
                                      unsigned fvf_or_format, unsigned pool, ProgComObject** out);
typedef long(__stdcall* SetTransform)(ProgComObject* self, unsigned type, const float* matrix);
typedef long(__stdcall* SetPointer)(ProgComObject* self, const void* record);
typedef long(__stdcall* SetIndexed)(ProgComObject* self, unsigned long index, const void* record);
typedef long(__stdcall* SetTwo)(ProgComObject* self, unsigned long first, unsigned long second);
typedef long(__stdcall* SetThree)(ProgComObject* self, unsigned long first, unsigned long second,
                                  unsigned long third);
typedef long(__stdcall* SetObject)(ProgComObject* self, unsigned long index, ProgComObject* object);
typedef long(__stdcall* SetStream)(ProgComObject* self, unsigned stream, ProgComObject* buffer,
                                   unsigned stride);
typedef long(__stdcall* SetIndices)(ProgComObject* self, ProgComObject* buffer, unsigned base_vertex);
typedef long(__stdcall* SetShader)(ProgComObject* self, unsigned long value);
/* The count is in primitives, not vertices. A fan of 4 starting at vertex 3 reads 4 + 2 = 6
   vertices, 3 to 8; a list of 1 reads three. */
typedef long(__stdcall* DrawPrimitive)(ProgComObject* self, unsigned type, unsigned start,
                                       unsigned count);
typedef long(__stdcall* DrawIndexed)(ProgComObject* self, unsigned type, unsigned min_index,
                                     unsigned vertices, unsigned start_index, unsigned count);
/* Reads vertices straight from the caller's memory and leaves stream 0 unset, so a later buffer
   draw must bind its stream again. */
typedef long(__stdcall* DrawUp)(ProgComObject* self, unsigned type, unsigned count,
                                const void* vertices, unsigned stride);
/* Offset 0 with size 0 locks the whole buffer. */
typedef long(__stdcall* BufferLock)(ProgComObject* self, unsigned offset, unsigned size,
                                    void** data, unsigned long flags);
typedef long(__stdcall* TextureLock)(ProgComObject* self, unsigned level, void* locked,
                                     const void* rect, unsigned long flags);
typedef long(__stdcall* TextureUnlock)(ProgComObject* self, unsigned level);

typedef struct LockedRect {
  /* Bytes from one row to the next, which may exceed the row's own size. A 2-texel A8R8G8B8 row
     needs 8 bytes, yet the second row starts at bits + pitch, so copy row by row. */
  int pitch;
  void* bits;
} LockedRect;

typedef struct ColourValue {
  float r, g, b, a;
} ColourValue;

typedef struct Material {
  ColourValue diffuse, ambient, specular, emissive;
  float power;
} Material;

/* The colour order is diffuse, specular, ambient, unlike Material, where ambient comes second.
   Initialisers are positional, so mixing them up compiles silently. A directional light uses
   direction and ignores position and range. */
typedef struct Light {
  unsigned type;
  ColourValue diffuse, specular, ambient;
  float position[3];
  float direction[3];
  float range, falloff, attenuation0, attenuation1, attenuation2, theta, phi;
} Light;

#define WS_OVERLAPPEDWINDOW 0x00CF0000ul
#define SW_SHOWNORMAL 1
#define PM_REMOVE 1u
#define D3DFMT_A8R8G8B8 21u
#define D3DFMT_X8R8G8B8 22u
#define D3DFMT_D24S8 75u
#define D3DFMT_INDEX16 101u
/* The characters D, X, T, 1 packed with the first in the lowest byte: 0x44, 0x58, 0x54, 0x31. */
#define D3DFMT_DXT1 0x31545844u
#define D3DDEVTYPE_HAL 1u
#define D3DRTYPE_TEXTURE 3u
#define D3DCREATE_SOFTWARE_VERTEXPROCESSING 0x40ul
#define D3DSWAPEFFECT_DISCARD 1u
#define D3DCLEAR_TARGET 1ul
#define D3DCLEAR_ZBUFFER 2ul
#define D3DPOOL_MANAGED 1u
#define D3DUSAGE_WRITEONLY 8ul
#define D3DPT_TRIANGLELIST 4u
#define D3DPT_TRIANGLEFAN 6u
#define D3DRS_ZENABLE 7ul
#define D3DRS_CULLMODE 22ul
#define D3DRS_LIGHTING 137ul
#define D3DRS_AMBIENT 139ul
#define D3DCULL_NONE 1ul
#define D3DTSS_MAGFILTER 16ul
#define D3DTSS_MINFILTER 17ul
#define D3DTSS_MIPFILTER 18ul
#define D3DTEXF_NONE 0ul
#define D3DTEXF_POINT 1ul
#define D3DTS_VIEW 2u
#define D3DTS_PROJECTION 3u
#define D3DTS_WORLD 256u
#define D3DLIGHT_DIRECTIONAL 3u
/* FVF codes are sums of bits: 0x04 pre-transformed position + 0x40 diffuse = 0x44, and one texture
   coordinate set adds 0x100. FVF_LIT is 0x02 untransformed position + 0x10 normal. The vertex
   struct and stride must match the code. */
#define FVF_SCREEN 0x44ul
#define FVF_TEXTURED 0x144ul
#define FVF_LIT 0x12ul
/* An index in 32-bit words, not bytes: word 49 lies at byte 196 of the caps record. */
#define kCapsVertexShaderVersion 49

/* Yields the raw entry only. The caller casts it to the method's exact type and passes the object
   again as self; under __stdcall the callee pops the arguments, so a wrong signature unbalances
   the stack. */
#define SLOT(object, slot) ((object)->vtbl[slot])

/* A windowed X8R8G8B8 back buffer with a D24S8 depth buffer, discarded at each present. */
static inline void windowed_parameters(PresentParameters* pp, Handle window, unsigned width, unsigned height) {
  /* Size of the back buffer, not of the window: d3d8_frames.c asks for 160x120 in a 320x240
     window. Callers may pass an uninitialised record, so a field left out here would hold stack
     garbage. */
  pp->width = width;
  pp->height = height;
  pp->format = D3DFMT_X8R8G8B8;
  pp->count = 1;
  pp->multisample = 0;
  pp->swap_effect = D3DSWAPEFFECT_DISCARD;
  pp->window = window;
  pp->windowed = 1;
  /* The device creates and binds the depth buffer itself, so D3DCLEAR_ZBUFFER works without
     further setup. depth_format is read only when this is set. */
  pp->auto_depth = 1;
  pp->depth_format = D3DFMT_D24S8;
  pp->flags = 0;
  /* Must be zero for a windowed device, which runs at the desktop's rate. */
  pp->refresh = 0;
  pp->interval = 0;
}

#endif
