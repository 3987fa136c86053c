/* The Direct3D 8 frames program asking first for textures far too large: sides from 2^30 to
 * 2^32-1 on one axis or both, with one level or the full chain. Each must be refused at once
 * with D3DERR_INVALIDCALL and no texture (a side of 2^31 once spun the host for ever
 * counting its chain); the program then draws its frames and cleans up as usual. Code 75
 * when a huge texture was not refused; else the frames program's codes (51..74). */
#define D3D8_FRAMES_COUNT 2
#define D3D8_FRAMES_HUGE_TEXTURES 1
#include "d3d8_frames.c"
