/* The Direct3D 8 frames program cut short: two frames, then ExitProcess(0) with the device,
 * its buffers and its texture still alive and bound, as a game that quits without cleaning
 * up does. The host must finish the GPU work and end with the guest's status and its
 * end-of-run reports. Failing steps end it with the frames program's codes (51..74). */
#define D3D8_FRAMES_COUNT 2
#define D3D8_FRAMES_EXIT_LIVE 1
#include "d3d8_frames.c"
