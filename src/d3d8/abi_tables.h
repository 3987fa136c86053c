// The eleven Direct3D 8 interfaces in vtable order: each slot's method name and the number
// of 32-bit argument words after `this`, and the slot number each entry declares (checked
// against its position before any vtable is built).
#pragma once

#include "d3d8/com.h"

namespace vd::d3d8::abi {

// The table length becomes the interface's method count in com.cpp, so adding or dropping a row
// changes the size of the guest vtable and moves every later method. The first three rows are the
// IUnknown methods; dispatch still lets slots 0 to 2 through on an object already released to
// zero, so they must stay in front.
inline constexpr MethodAbi ABI_IDirect3D8[] = {
    {"QueryInterface", 2}, {"AddRef", 0}, {"Release", 0}, {"RegisterSoftwareDevice", 1},
    {"GetAdapterCount", 0}, {"GetAdapterIdentifier", 3}, {"GetAdapterModeCount", 1}, {"EnumAdapterModes", 3},
    {"GetAdapterDisplayMode", 2}, {"CheckDeviceType", 5}, {"CheckDeviceFormat", 6},
    {"CheckDeviceMultiSampleType", 5}, {"CheckDepthStencilMatch", 5}, {"GetDeviceCaps", 3},
    {"GetAdapterMonitor", 1}, {"CreateDevice", 6},
};
// The order check walks this array with the length of the ABI table beside it, so the two must
// have the same number of entries. Two neighbouring rows exchanged together with their numbers,
// say 4 before 3, count as two faults and stop the host.
inline constexpr int SLOTS_IDirect3D8[] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
};

// The counts are words, not C++ parameters: a float such as the depth given to Clear fills one
// word, like a pointer. The largest counts in these tables are the 8 of CreateVolumeTexture and
// DrawIndexedPrimitiveUP; with `this` that makes 9 words, well inside the 16 that dispatch can
// copy in one block.
inline constexpr MethodAbi ABI_IDirect3DDevice8[] = {
    {"QueryInterface", 2}, {"AddRef", 0}, {"Release", 0}, {"TestCooperativeLevel", 0},
    {"GetAvailableTextureMem", 0}, {"ResourceManagerDiscardBytes", 1}, {"GetDirect3D", 1},
    {"GetDeviceCaps", 1}, {"GetDisplayMode", 1}, {"GetCreationParameters", 1}, {"SetCursorProperties", 3},
    {"SetCursorPosition", 3}, {"ShowCursor", 1}, {"CreateAdditionalSwapChain", 2}, {"Reset", 1},
    {"Present", 4}, {"GetBackBuffer", 3}, {"GetRasterStatus", 1}, {"SetGammaRamp", 2}, {"GetGammaRamp", 1},
    {"CreateTexture", 7}, {"CreateVolumeTexture", 8}, {"CreateCubeTexture", 6}, {"CreateVertexBuffer", 5},
    {"CreateIndexBuffer", 5}, {"CreateRenderTarget", 6}, {"CreateDepthStencilSurface", 5},
    {"CreateImageSurface", 4}, {"CopyRects", 5}, {"UpdateTexture", 2}, {"GetFrontBuffer", 1},
    {"SetRenderTarget", 2}, {"GetRenderTarget", 1}, {"GetDepthStencilSurface", 1}, {"BeginScene", 0},
    {"EndScene", 0}, {"Clear", 6}, {"SetTransform", 2}, {"GetTransform", 2}, {"MultiplyTransform", 2},
    {"SetViewport", 1}, {"GetViewport", 1}, {"SetMaterial", 1}, {"GetMaterial", 1}, {"SetLight", 2},
    {"GetLight", 2}, {"LightEnable", 2}, {"GetLightEnable", 2}, {"SetClipPlane", 2}, {"GetClipPlane", 2},
    {"SetRenderState", 2}, {"GetRenderState", 2}, {"BeginStateBlock", 0}, {"EndStateBlock", 1},
    {"ApplyStateBlock", 1}, {"CaptureStateBlock", 1}, {"DeleteStateBlock", 1}, {"CreateStateBlock", 2},
    {"SetClipStatus", 1}, {"GetClipStatus", 1}, {"GetTexture", 2}, {"SetTexture", 2},
    {"GetTextureStageState", 3}, {"SetTextureStageState", 3}, {"ValidateDevice", 1}, {"GetInfo", 3},
    {"SetPaletteEntries", 2}, {"GetPaletteEntries", 2}, {"SetCurrentTexturePalette", 1},
    {"GetCurrentTexturePalette", 1}, {"DrawPrimitive", 3}, {"DrawIndexedPrimitive", 5},
    {"DrawPrimitiveUP", 4}, {"DrawIndexedPrimitiveUP", 8}, {"ProcessVertices", 5}, {"CreateVertexShader", 4},
    {"SetVertexShader", 1}, {"GetVertexShader", 1}, {"DeleteVertexShader", 1}, {"SetVertexShaderConstant", 3},
    {"GetVertexShaderConstant", 3}, {"GetVertexShaderDeclaration", 3}, {"GetVertexShaderFunction", 3},
    {"SetStreamSource", 3}, {"GetStreamSource", 3}, {"SetIndices", 2}, {"GetIndices", 2},
    {"CreatePixelShader", 2}, {"SetPixelShader", 1}, {"GetPixelShader", 1}, {"DeletePixelShader", 1},
    {"SetPixelShaderConstant", 3}, {"GetPixelShaderConstant", 3}, {"GetPixelShaderFunction", 3},
    {"DrawRectPatch", 3}, {"DrawTriPatch", 3}, {"DeletePatch", 1},
};
// Slots run from 0 to 96, 97 in all. com.cpp asserts that length at compile time for both this
// array and the ABI table.
inline constexpr int SLOTS_IDirect3DDevice8[] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28,
    29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54,
    55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80,
    81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 96,
};

// These 14 rows are repeated unchanged at the head of the three texture tables below, because a
// guest holding a base texture pointer calls the same slots on any of them. A change here must be
// made in all four.
inline constexpr MethodAbi ABI_IDirect3DBaseTexture8[] = {
    {"QueryInterface", 2}, {"AddRef", 0}, {"Release", 0}, {"GetDevice", 1}, {"SetPrivateData", 4},
    {"GetPrivateData", 3}, {"FreePrivateData", 1}, {"SetPriority", 1}, {"GetPriority", 0}, {"PreLoad", 0},
    {"GetType", 0}, {"SetLOD", 1}, {"GetLOD", 0}, {"GetLevelCount", 0},
};
inline constexpr int SLOTS_IDirect3DBaseTexture8[] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
};

// Slots 14 to 18 follow the shared base. The level comes first in LockRect, which is why it takes
// 4 words here and 3 on a surface.
inline constexpr MethodAbi ABI_IDirect3DTexture8[] = {
    {"QueryInterface", 2}, {"AddRef", 0}, {"Release", 0}, {"GetDevice", 1}, {"SetPrivateData", 4},
    {"GetPrivateData", 3}, {"FreePrivateData", 1}, {"SetPriority", 1}, {"GetPriority", 0}, {"PreLoad", 0},
    {"GetType", 0}, {"SetLOD", 1}, {"GetLOD", 0}, {"GetLevelCount", 0}, {"GetLevelDesc", 2},
    {"GetSurfaceLevel", 2}, {"LockRect", 4}, {"UnlockRect", 1}, {"AddDirtyRect", 1},
};
inline constexpr int SLOTS_IDirect3DTexture8[] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
};

// The layout matches the 2D texture, but a face is passed as well from slot 15 on, so each of
// those four methods takes one word more: LockRect has 5 where the 2D texture has 4. GetLevelDesc
// takes no face and stays at 2.
inline constexpr MethodAbi ABI_IDirect3DCubeTexture8[] = {
    {"QueryInterface", 2}, {"AddRef", 0}, {"Release", 0}, {"GetDevice", 1}, {"SetPrivateData", 4},
    {"GetPrivateData", 3}, {"FreePrivateData", 1}, {"SetPriority", 1}, {"GetPriority", 0}, {"PreLoad", 0},
    {"GetType", 0}, {"SetLOD", 1}, {"GetLOD", 0}, {"GetLevelCount", 0}, {"GetLevelDesc", 2},
    {"GetCubeMapSurface", 3}, {"LockRect", 5}, {"UnlockRect", 2}, {"AddDirtyRect", 2},
};
inline constexpr int SLOTS_IDirect3DCubeTexture8[] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
};

// The word counts equal those of the 2D texture in all 19 slots; the names differ in the last
// four, where boxes and volumes replace rectangles and surfaces.
inline constexpr MethodAbi ABI_IDirect3DVolumeTexture8[] = {
    {"QueryInterface", 2}, {"AddRef", 0}, {"Release", 0}, {"GetDevice", 1}, {"SetPrivateData", 4},
    {"GetPrivateData", 3}, {"FreePrivateData", 1}, {"SetPriority", 1}, {"GetPriority", 0}, {"PreLoad", 0},
    {"GetType", 0}, {"SetLOD", 1}, {"GetLOD", 0}, {"GetLevelCount", 0}, {"GetLevelDesc", 2},
    {"GetVolumeLevel", 2}, {"LockBox", 4}, {"UnlockBox", 1}, {"AddDirtyBox", 1},
};
inline constexpr int SLOTS_IDirect3DVolumeTexture8[] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
};

// Slots 0 to 10 are the resource methods the textures also have. From slot 11 the layouts part:
// Lock stands where a texture has SetLOD. Both this table and the base texture have 14 rows, so
// the length alone cannot tell them apart.
inline constexpr MethodAbi ABI_IDirect3DVertexBuffer8[] = {
    {"QueryInterface", 2}, {"AddRef", 0}, {"Release", 0}, {"GetDevice", 1}, {"SetPrivateData", 4},
    {"GetPrivateData", 3}, {"FreePrivateData", 1}, {"SetPriority", 1}, {"GetPriority", 0}, {"PreLoad", 0},
    {"GetType", 0}, {"Lock", 4}, {"Unlock", 0}, {"GetDesc", 1},
};
inline constexpr int SLOTS_IDirect3DVertexBuffer8[] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
};

// Row for row the same as the vertex buffer, yet a separate table gives the interface its own
// name, id and vtable, which dispatch compares with the object it is called on.
inline constexpr MethodAbi ABI_IDirect3DIndexBuffer8[] = {
    {"QueryInterface", 2}, {"AddRef", 0}, {"Release", 0}, {"GetDevice", 1}, {"SetPrivateData", 4},
    {"GetPrivateData", 3}, {"FreePrivateData", 1}, {"SetPriority", 1}, {"GetPriority", 0}, {"PreLoad", 0},
    {"GetType", 0}, {"Lock", 4}, {"Unlock", 0}, {"GetDesc", 1},
};
inline constexpr int SLOTS_IDirect3DIndexBuffer8[] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
};

// A surface shares slots 0 to 6 with the resources but has no priority methods, so slot 7 is
// GetContainer and the table ends at slot 10.
inline constexpr MethodAbi ABI_IDirect3DSurface8[] = {
    {"QueryInterface", 2}, {"AddRef", 0}, {"Release", 0}, {"GetDevice", 1}, {"SetPrivateData", 4},
    {"GetPrivateData", 3}, {"FreePrivateData", 1}, {"GetContainer", 2}, {"GetDesc", 1}, {"LockRect", 3},
    {"UnlockRect", 0},
};
inline constexpr int SLOTS_IDirect3DSurface8[] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
};

// The same shape and counts as the surface table, with LockBox and UnlockBox in slots 9 and 10.
inline constexpr MethodAbi ABI_IDirect3DVolume8[] = {
    {"QueryInterface", 2}, {"AddRef", 0}, {"Release", 0}, {"GetDevice", 1}, {"SetPrivateData", 4},
    {"GetPrivateData", 3}, {"FreePrivateData", 1}, {"GetContainer", 2}, {"GetDesc", 1}, {"LockBox", 3},
    {"UnlockBox", 0},
};
inline constexpr int SLOTS_IDirect3DVolume8[] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
};

// Present and GetBackBuffer take the same 4 and 3 words as on the device, but sit in slots 3 and 4
// here instead of 15 and 16.
inline constexpr MethodAbi ABI_IDirect3DSwapChain8[] = {
    {"QueryInterface", 2}, {"AddRef", 0}, {"Release", 0}, {"Present", 4}, {"GetBackBuffer", 3},
};
inline constexpr int SLOTS_IDirect3DSwapChain8[] = {
    0, 1, 2, 3, 4,
};

}  // namespace vd::d3d8::abi
