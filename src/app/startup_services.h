// Entry points of later subsystems that the start-up calls by name: the control console
// and live session, input recording and scripted input, DirectInput and DirectSound, the
// presentation's boot display mode, the renderer and Direct3D 8, and the engine-renderer
// replacement. Those not built yet have weak stand-ins in pending/ (one file per
// subsystem), so each subsystem's own definition replaces its stand-in.
#pragma once
#include <cstdint>

// Network services: the console port in use, 0 when off.
uint32_t control_start(uint32_t port);
namespace vd::native {
void live_session_set_directory(const char* directory);
// 1 started, 0 refused (logged).
int live_session_start(uint32_t port, const char* recording_path);
// The generated-assets directory of the live session, or null.
const char* live_session_overlay();
}  // namespace vd::native

// Input, sound and movies.
namespace vd::input {
void input_record_set_directory(const char* directory);
// 1 recording (or nothing to record), 0 refused (logged).
int input_record_start(const char* path);
const char* input_record_path();
}  // namespace vd::input
void dinput_report();
void dinput8_install();
void dinput8_report();
void dinput_script_start();
void dinput_pad_virtual_from_env();
namespace vd::native {
void dsound_install();
}

// Touch controls and presentation.
namespace vd::presentation {
void display_mode_seed_boot();
}

// Renderer: 0 when every self-test passed, else the first failing one's code; 77 when none
// could run.
int gpu_host_selftest();
void gpu_device_headless(int headless, uint32_t width, uint32_t height);
// Engine-renderer replacement: 0 armed, 1 not.
int qvvk_context_arm();

// Direct3D 8.
void d3d8_permissive(int on);
void d3d8_frame_table_install_signal();
namespace vd::d3d8 {
void d3d8_host_enable();
// Said by a d3d8_host_enable that could arm nothing (this build's stand-in), so that the
// start-up does not go on to say the host Direct3D 8 is armed.
void d3d8_host_enable_failed();
// True once d3d8_host_enable_failed was said.
bool d3d8_host_enable_has_failed();
// The number of failed checks.
int d3d8_host_selftest();
}  // namespace vd::d3d8
