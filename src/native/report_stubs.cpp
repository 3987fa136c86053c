// Stand-ins for the counters and reports of subsystems not built yet, so the heartbeat and
// its end-of-run sequence can call every one by name. Each is weak, so the subsystem's own
// definition replaces it; counters read zero and reports print nothing.
#include <cstring>

#include "native/heartbeat_services.h"

#define VD_WEAK __attribute__((weak))

namespace {
template <typename T>
void zero(T* p) {
  if (p) *p = 0;
}
}  // namespace

// Stand-in: no draw path yet, so no draws.
VD_WEAK void gpu_draw_counts(uint64_t* s, uint64_t* r) { zero(s), zero(r); }
VD_WEAK void vd::gpu::gpu_prompt_glyphs_report() {}

// Stand-in: no Direct3D 8 device exists.
VD_WEAK int d3d8_device_counts(uint64_t* a, uint64_t* b, uint64_t* c, uint64_t* d) {
  zero(a), zero(b), zero(c), zero(d);
  return 0;
}
VD_WEAK void d3d8_buffer_lock_counts(uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d, uint32_t* e, uint32_t* f,
                                     uint32_t* g) {
  zero(a), zero(b), zero(c), zero(d), zero(e), zero(f), zero(g);
}
VD_WEAK void d3d8_drawcall_combiner_args(uint64_t* a, uint64_t* b, uint32_t first[4]) {
  zero(a), zero(b);
  if (first) memset(first, 0, 4 * sizeof(uint32_t));
}
VD_WEAK void d3d8_drawcall_multistage(uint64_t* draws, int* most) { zero(draws), zero(most); }
VD_WEAK size_t d3d8_vertex_shader_binding_line(char* buffer, size_t size) {
  if (buffer && size) buffer[0] = 0;
  return 0;
}
VD_WEAK size_t d3d8_vsconst_caller_line(char* buffer, size_t size) {
  if (buffer && size) buffer[0] = 0;
  return 0;
}
VD_WEAK void d3d8_vs_beat_report() {}
VD_WEAK void d3d8_vsconst_caller_report() {}
VD_WEAK void vd::d3d8::d3d8_host_report() {}

// Stand-in: no input, sound or movie devices yet.
VD_WEAK void dinput_pad_poll_report() {}
VD_WEAK void dinput_device_report() {}
VD_WEAK void dinput_pad_report() {}
VD_WEAK void vd::input::touch_runtime_report(const char*) {}
VD_WEAK void vd::input::tessary_controller_report() {}
VD_WEAK void vd::input::input_record_report() {}
VD_WEAK void vd::native::stick_axis_report() {}
VD_WEAK void vd::native::dsound_audio_beat_report() {}
VD_WEAK void vd::native::dsound_report() {}
VD_WEAK void vd::native::movie_beat_report() {}
VD_WEAK void vd::native::movie_report() {}

// Stand-in: no game logic bridges yet.
VD_WEAK void conversation_report() {}
VD_WEAK void vd::native::script_trace_report() {}

// Stand-in: no touch controls or presentation reports yet.
VD_WEAK void vd_texture_probe_report() {}
VD_WEAK size_t vd::presentation::boot_blackout_report(char* buffer, size_t size) {
  if (buffer && size) buffer[0] = 0;
  return 0;
}
VD_WEAK void vd::native::prompt_draw_report() {}
VD_WEAK void vd::native::keycap_labels_report() {}
VD_WEAK void vd::native::prompt_glyph_metrics_report() {}
VD_WEAK void vd::native::prompt_quads_report() {}
VD_WEAK void vd::native::prompt_glyph_batch_report() {}
VD_WEAK void vd::native::prompt_tokens_report() {}
VD_WEAK void vd::native::ui_transform_report() {}
VD_WEAK void vd::native::ui_text_scale_report() {}
VD_WEAK void vd::native::dialog_selection_scale_report() {}
VD_WEAK void vd::native::touch_hud_report() {}
VD_WEAK void vd::native::pad_glyphs_report() {}
VD_WEAK void vd::native::dialog_prompts_report() {}

// Stand-in: no control console or live session yet.
VD_WEAK void control_report() {}
VD_WEAK void vd::native::live_session_stop() {}
