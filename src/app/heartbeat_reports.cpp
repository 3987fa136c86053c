// The end-of-run report sequence of the heartbeat (interrupt or frame limit), in its fixed
// order, and the guest address-space layout report.
#include <cstdint>

#include "cpu/guest_memory.h"
#include "guest/diag_dump.h"
#include "guest/engine_glue.h"
#include "guest/guest_heap.h"
#include "win32/paths/guest_paths.h"
#include "app/heartbeat.h"
#include "app/heartbeat_services.h"
#include "win32/kernel32/kernel32_sync.h"
#include "guest/leaves.h"
#include "guest/probes.h"
#include "guest/threads.h"
#include "input/key_injection.h"
#include "win32/ws2_32/ws2_32.h"
#include "tarsel/log.h"

namespace vd::native {
namespace {

// Prints the closing reports of the run, among them how far each fixed part of the guest address
// space was used. heartbeat_thread calls interrupt_reports once, just before it ends the process,
// and that function calls the subsystems one by one, with guest_layout_report among them. The
// layout report walks the region table and asks the guest memory for each region's page use.
// Nothing here stops the guest, so two reports may show slightly different moments.
struct LayoutRegion {
  const char* name;
  uint32_t start;
  uint64_t end;
};

// The regions are in ascending order without gaps or overlaps, each starting where the one before
// ends, and together they cover all 4 GiB. An end is exclusive, and the last, 0x100000000, needs
// the 64-bit field.
constexpr LayoutRegion kLayoutRegions[] = {
    {"image", 0x00000000, 0x20000000},   {"modules", 0x20000000, 0x22000000}, {"reserve", 0x22000000, 0x26000000},
    {"runtime", 0x26000000, 0x27000000}, {"heap", 0x27000000, 0x33000000},    {"views", 0x33000000, 0x35000000},
    {"above", 0x35000000, 0x100000000ull},
};

constexpr double kMiB = 1024.0 * 1024.0;

}  // namespace

void guest_layout_report() {
  for (const LayoutRegion& r : kLayoutRegions) {
    // The query takes 32-bit bounds, so the last region's end is cut to 0xFFFFFFFF; the other ends
    // pass unchanged.
    uint32_t high = r.end > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(r.end);
    GuestRegionUse use = guest_memory_region_use(r.start, high);
    // An untouched region has no highest address to measure from, so it gets a short line instead
    // of the subtraction below.
    if (use.touched_pages == 0) {
      vd_log_info("  guest layout %-7s 0x%08x-0x%09llx: never mapped\n", r.name, r.start, (unsigned long long)r.end);
      continue;
    }
    // Reached is a distance from the region's start, not an amount in use. For the heap, a highest
    // end of 0x28000000 prints 16.0 of 192.0 MB, though far fewer pages may be mapped; 256 pages
    // of 4096 bytes count as 1.0 MB.
    vd_log_info(
        "  guest layout %-7s 0x%08x-0x%09llx: reached 0x%08llx (%.1f of %.1f MB), %.1f MB ever mapped, %.1f MB now\n",
        r.name, r.start, (unsigned long long)r.end, (unsigned long long)use.highest_touched_end,
        double(use.highest_touched_end - r.start) / kMiB, double(r.end - r.start) / kMiB,
        double(use.touched_pages) * 4096.0 / kMiB, double(use.mapped_pages) * 4096.0 / kMiB);
  }
}

void interrupt_reports(int interrupted) {
  vd_texture_probe_report();
  prompt_draw_report();
  keycap_labels_report();
  prompt_glyph_metrics_report();
  prompt_quads_report();
  prompt_glyph_batch_report();
  prompt_tokens_report();
  ui_transform_report();
  vd::gpu::gpu_prompt_glyphs_report();
  // The text is logged only when the call reports a length above 0, so an unfilled buffer is not
  // read.
  char blackout[256];
  if (vd::presentation::boot_blackout_report(blackout, sizeof blackout) > 0) vd_log_info("        %s", blackout);
  engine_report();
  x86_override_leaves_report();
  vd::d3d8::d3d8_host_report();
  guest_heap_report();
  guest_layout_report();
  guest_thread_report();
  guest_engine_thread_report();
  k32_critsec_report();
  ui_text_scale_report();
  dialog_selection_scale_report();
  touch_hud_report();
  vd::input::touch_runtime_report("");
  dinput_device_report();
  vd::input::key_injection_report();
  dinput_pad_report();
  stick_axis_report();
  vd::input::tessary_controller_report();
  vd::input::input_record_report();
  // Called explicitly because the _exit that follows these reports runs no destructor or exit
  // handler that could do it later.
  live_session_stop();
  pad_glyphs_report();
  dialog_prompts_report();
  dsound_report();
  movie_report();
  k32_asset_report();
  ws2_report();
  conversation_report();
  script_trace_report();
  x86_profiler_report();
  shell32_report();
  d3d8_vsconst_caller_report();
  x86_epcount_report();
  if (interrupted)
    x86_diag_dump_at(1);  // an interrupt is asked for: where the run was is information
  else
    vd_log_info(
        "  (the boundary ring is not dumped: this run stopped because it reached VD_MAX_FRAMES, so there is no spin to "
        "locate.)\n");
}

}  // namespace vd::native
