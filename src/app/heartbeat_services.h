// The counters and reports of the other subsystems that the heartbeat and its end-of-run
// sequence call, declared for it. Those not built yet have weak stand-ins in
// pending/ (one file per subsystem), so each subsystem's own definition replaces its stand-in.
#pragma once

#include <cstddef>
#include <cstdint>

// Renderer.
int gpu_frame_limit_reached();
void gpu_draw_counts(uint64_t* submitted, uint64_t* refused);
namespace vd::gpu {
void gpu_frame_timing_report_interval();
void gpu_prompt_glyphs_report();
}  // namespace vd::gpu

// Direct3D 8.
int d3d8_device_counts(uint64_t* scenes, uint64_t* presents, uint64_t* clears, uint64_t* draws);
void d3d8_buffer_lock_counts(uint32_t* locks, uint32_t* discard_locks, uint32_t* nooverwrite_locks,
                             uint32_t* unlocks, uint32_t* bytes_moved, uint32_t* relocks,
                             uint32_t* new_generations);
void d3d8_drawcall_combiner_args(uint64_t* default_args, uint64_t* other_args, uint32_t first_other[4]);
void d3d8_drawcall_multistage(uint64_t* draws, int* most_extra_stages);
size_t d3d8_vertex_shader_binding_line(char* buffer, size_t size);
size_t d3d8_vsconst_caller_line(char* buffer, size_t size);
void d3d8_vs_beat_report();
void d3d8_vsconst_caller_report();
namespace vd::d3d8 {
void d3d8_host_report();
}

// Input, sound and movies.
void dinput_pad_poll_report();
void dinput_device_report();
void dinput_pad_report();
namespace vd::input {
void touch_runtime_report(const char* prefix);
void tessary_controller_report();
void input_record_report();
}  // namespace vd::input
namespace vd::native {
void stick_axis_report();
void dsound_audio_beat_report();
void dsound_report();
void movie_beat_report();
void movie_report();
}  // namespace vd::native

// Game logic bridges.
void conversation_report();
namespace vd::native {
void script_trace_report();
}

// Touch controls and presentation.
void vd_texture_probe_report();
namespace vd::presentation {
size_t boot_blackout_report(char* buffer, size_t size);
}
namespace vd::native {
void prompt_draw_report();
void keycap_labels_report();
void prompt_glyph_metrics_report();
void prompt_quads_report();
void prompt_glyph_batch_report();
void prompt_tokens_report();
void ui_transform_report();
void ui_text_scale_report();
void dialog_selection_scale_report();
void touch_hud_report();
void pad_glyphs_report();
void dialog_prompts_report();
}  // namespace vd::native

// Network services.
void control_report();
namespace vd::native {
void live_session_stop();
}
