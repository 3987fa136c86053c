// vdnative_main: the process entry. The start-up runs in a fixed order: packaged-product
// detection, the command line, the project ".env", the run log, the SDL host set-up, the
// runtime variables, the first-run installation, the guest address space and engine, the
// self-test modes, the game's images mapped and their overrides resolved, the engine's
// check, the runtime's low guest pages and heap, the emulated DLLs published, every import
// bound, the main stack and TEB, the DLL entry points, the renderer, and finally the game's
// entry point under the guest lock. Each step either succeeds or ends the run with its
// status: 0 success, 1 failure, 2 refused or bad usage, 77 nothing to run.
#include <SDL.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>

#include "config/config_dir.h"
#include "config/overrides.h"
#include "config/project_env.h"
#include "config/runtime_config.h"
#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "d3d8/selector_probe.h"
#include "diagnostics/run_log.h"
#include "win32/advapi32/advapi32.h"
#include "guest/class_registry.h"
#include "guest/engine_glue.h"
#include "guest/engine_reports.h"
#include "guest/guest_stacks.h"
#include "guest/threads.h"
#include "guest/fault.h"
#include "win32/gdi32/gdi32.h"
#include "guest/guest_clock.h"
#include "guest/guest_heap.h"
#include "win32/paths/guest_paths.h"
#include "app/heartbeat.h"
#include "app/heartbeat_services.h"
#include "guest/host_imports.h"
#include "app/host_setup.h"
#include "win32/kernel32/kernel32_locale.h"
#include "guest/modules.h"
#include "win32/msvcrt/msvcr71.h"
#include "win32/msvcrt/msvcr71_setjmp.h"
#include "app/options.h"
#include "guest/overrides.h"
#include "guest/probes.h"
#include "win32/user32/report_box.h"
#include "app/selftest.h"
#include "app/startup.h"
#include "app/startup_package.h"
#include "app/startup_services.h"
#include "guest/teb.h"
#include "guest/thunks.h"
#include "win32/user32/user32.h"
#include "win32/winmm/winmm.h"
#include "guest/write_watch.h"
#include "tarsel/cvar.h"
#include "tarsel/log.h"

namespace vd::native {
namespace {

constexpr int kStatusOk = 0;
constexpr int kStatusFailure = 1;
constexpr int kStatusRefused = 2;
constexpr int kStatusNothingToRun = 77;
constexpr size_t kEngineMessageSize = 256;
constexpr size_t kSessionPathSize = 512;

// Kept for the whole run.
VDNativeOptions g_options;
int g_main_stack_placed = 0;


const char* program_path(int argc, char** argv) { return argc > 0 ? argv[0] : nullptr; }

// Steps 12-15: the control console, recording and live-session directories, input
// recording and the live session. 0 goes on, else the status.
int start_session_services() {
  uint32_t port = control_start(g_options.control_port);
  if (g_options.packaged && vd::config::config_directory_ensure() == 0) {
    const char* dir = vd::config::config_directory();
    char recordings[kSessionPathSize];
    char live[kSessionPathSize];
    snprintf(recordings, sizeof recordings, "%s/recordings", dir ? dir : "");
    snprintf(live, sizeof live, "%s/run", dir ? dir : "");
    vd::input::input_record_set_directory(recordings);
    live_session_set_directory(live);
  }
  const char* live_dir = tarsel_cvar_text("live.directory");
  if (live_dir && live_dir[0]) live_session_set_directory(live_dir);
  if (g_options.record_input && !vd::input::input_record_start(g_options.record_input)) {
    vd_log_error("vdnative: input recording was requested but could not start. REFUSING an unrecorded run.\n");
    return kStatusRefused;
  }
  if (port != 0) {
    if (!live_session_start(port, vd::input::input_record_path())) return kStatusRefused;
    k32_set_generated_assets(live_session_overlay());
  }
  return kStatusOk;
}

// Step 16: the self-test modes that need no installation. -1 when none was asked for.
int early_selftest() {
  if (g_options.dialog_selftest) {
    win32_sdl_hide_windows(1);
    return report_box_selftest();
  }
  if (g_options.fault_selftest) return vd::fault::fault_selftest();
  if (g_options.fault_selftest_child >= 0) return vd::fault::selftest_child(g_options.fault_selftest_child);
  if (g_options.vk_selftest) return gpu_host_selftest();
  if (g_options.d3d8_selftest) {
    if (guest_heap_init(kGuestHeapBase, kGuestHeapSize) != 0) return kStatusFailure;
    return vd::d3d8::d3d8_host_selftest();
  }
  return -1;
}

// Step 27: exit handlers (run in reverse order) and the installs that publish native
// exports before binding.
void register_reports_and_installs() {
  atexit(guest_heap_report);
  atexit(dinput_report);
  dinput8_install();
  atexit(dinput8_report);
  dsound_install();
  atexit(dsound_report);
  shell32_install();
  advapi32_install();
  atexit(advapi32_report);
  vd::presentation::display_mode_seed_boot();
  atexit(kernel32_narrowing_report);
  atexit(winmm_report);
  atexit(guest_thread_report);
  atexit(guest_clock_exit_report);
  atexit(gdi32_report);
  atexit(dinput_device_report);
  atexit(dinput_pad_report);
  atexit(crt_rtti_report);
  atexit(x86_native_export_report);
  atexit(x86_engine_code_write_report);
}

// Step 36: a real window can be made, or the headless set-up. 0 goes on, else the status.
int window_check() {
  if (const char* reason = sdl_host_windowless_reason()) {
    vd_log_info("SDL: no window can be seen: %s. Running as --no-window does: the guest's own window is created "
                "HIDDEN and the renderer goes off-screen; sound still plays where a playback device opens.\n",
                reason);
    win32_sdl_hide_windows_no_display();
    gpu_device_headless(1, 0, 0);
    return kStatusOk;
  }
  if (!g_options.window) {
    vd_log_info("SDL: window skipped (--no-window); the guest's own window will be created HIDDEN and the renderer "
                "goes off-screen\n");
    win32_sdl_hide_windows(1);
    gpu_device_headless(1, 0, 0);
    return kStatusOk;
  }
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    vd_log_error("vdnative: SDL_Init failed: %s\n", SDL_GetError());
    return kStatusFailure;
  }
  SDL_Window* window = SDL_CreateWindow("vdnative", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 800, 600, 0);
  if (!window) {
    vd_log_error("vdnative: SDL_CreateWindow failed: %s\n", SDL_GetError());
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return kStatusFailure;
  }
  vd_log_info("SDL: a real window exists; this is where the USER32/DINPUT/D3D8 surface lands.\n");
  SDL_DestroyWindow(window);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  return kStatusOk;
}

// Step 37: the renderer. 0 goes on, else the status.
int arm_renderer() {
  if (g_options.d3d8 && g_options.vk) {
    vd_log_error("vdnative: --d3d8 and --vk are two different renderers for the same engine. Pick one: --vk replaces "
                 "qvVisualContext's vtable, --d3d8 answers the DirectX the engine's own vtable calls.\n");
    return kStatusRefused;
  }
  if (g_options.d3d8) {
    if (g_options.d3d8_permissive) {
      d3d8_permissive(1);
      vd_log_info("d3d8: PERMISSIVE MODE -- unimplemented D3D8 methods will be IGNORED (returning 0) instead of "
                  "stopping.\n  This exists to see what the engine asks for NEXT. Anything drawn is missing whatever "
                  "those methods do; the list is printed at exit.\n");
    }
    vd::d3d8::d3d8_host_enable();
    atexit(vd::d3d8::d3d8_host_report);
    // A build that could arm nothing has said so; neither the device nor its frame table
    // exists, so nothing more is promised.
    const bool armed = !vd::d3d8::d3d8_host_enable_has_failed();
    if (armed) vd_log_info("d3d8: host Direct3D 8 armed on d3d8.dll!Direct3DCreate8\n");
    d3d8_frame_table_install_signal();
    if (armed)
      vd_log_info("d3d8: press F9 (or send SIGUSR1) to dump every draw of the next frame -- its screen rectangle, "
                  "format, lighting and OBJECT-SPACE EXTENTS, which is what tells a flat mesh from a flat "
                  "transform.\n");
    g_options.run = 1;
  } else if (g_options.vk) {
    if (g_options.vk_permissive) {
      qvvk_vtable_permissive(1);
      atexit(qvvk_vtable_permissive_report);
      vd_log_info("qvVk: PERMISSIVE MODE -- unimplemented renderer slots will be IGNORED (returning 0, popping their "
                  "arguments) instead of stopping.\n  This exists to drive the engine THROUGH the state calls that "
                  "are not written yet and see whether it reaches the frame boundary.\n  Anything it draws is "
                  "missing whatever those slots do. The list is printed at exit.\n");
    }
    if (qvvk_context_arm() != 0) return kStatusFailure;
    g_options.run = 1;
  }
  return kStatusOk;
}

// "guest_watch": 0x hexadecimal, a leading 0 octal, else decimal.
void arm_diagnostics() {
  heartbeat_start();
  guest_quantum_from_env();
  char hotep[32];
  snprintf(hotep, sizeof hotep, "%ld", long(tarsel_cvar_number("hotep", 0)));
  x86_hotep_arm(hotep);
  x86_profiler_start(vd::config::config_override_get(vd::config::ConfigOverride::VD_PROFILE));
  const char* watch = tarsel_cvar_text("guest_watch");
  if (watch && watch[0]) g_guest_watch_addr = uint32_t(strtoul(watch, nullptr, 0));
  x86_write_watch_arm(tarsel_cvar_text("write_watch"));
  dinput_script_start();
  dinput_pad_virtual_from_env();
}

// The main stack: its top at 0x26100000, as large as the program image asks (at least the
// usual 1 MiB), with a no-access guard page below it.
bool place_main_stack() {
  ProgramModule program{};
  uint32_t asked = startup_program_module(&program) ? guest_stack_reserve_of_image(program.base) : 0;
  guest_stack_set_image_reserve(asked);
  uint32_t bytes = guest_stack_image_reserve();
  if (bytes < kMainStackSize) bytes = kMainStackSize;
  if (bytes > kMainStackReserveMax) {
    tarsel_log_warn("vd", "vdnative: the program asks for a %u-byte stack; the main thread gets %u bytes, all there is room for "
                "below 0x%08x\n",
                asked, kMainStackReserveMax, kMainStackTop);
    bytes = kMainStackReserveMax;
  }
  uint32_t low = kMainStackTop - bytes;
  if (pe_map_anon_low(low - kGuestStackGuardBytes, bytes + kGuestStackGuardBytes) != 0) return false;
  if (guest_memory_protect(low - kGuestStackGuardBytes, kGuestStackGuardBytes, 0) != 0) return false;
  guest_stack_note(low, bytes, kMainThreadId, true);
  vd_log_info("vdnative: main guest stack 0x%08x-0x%08x (%u KiB; the program asks %u), guard page below it\n", low,
              kMainStackTop, bytes >> 10, asked);
  return true;
}

// Steps 17-33: the installation mapped, checked, laid out, published and bound. 0 goes on,
// else the status.
int prepare_guest(const char* install_dir) {
  // The guest's environment is its own copy of the host's, taken before any guest code runs.
  vd::config::guest_environment_seed();
  if (guest_modules_register() != 0) return kStatusFailure;
  if (!x86_modules()) {
    vd_log_error("vdnative: NO module was registered -- this binary would check nothing\n");
    return kStatusFailure;
  }
  if (int status = startup_map_modules(install_dir)) return status;
  g_imgbase = x86_module_base("libQVDisplay.dll");
  // Armed only by VD_SELECTOR_PROBE, which the command line and .env may have set just now.
  vd::d3d8::selector_probe_register_matrix_source();
  x86_overrides_resolve();
  if (g_options.override_selftest) return override_selftest();
  if (engine_selftest() != 1) return kStatusFailure;
  if (!poison_init()) return kStatusFailure;
  if (!vd::fault::install_handlers()) return kStatusFailure;
  if (pe_map_anon_low(kNativeDataPage, kNativeDataPageSize) != 0) return kStatusFailure;
  if (guest_heap_init(kGuestHeapBase, kGuestHeapSize) != 0) return kStatusFailure;
  register_reports_and_installs();
  x86_native_data_arena(kNativeDataPage, kNativeDataPageSize);
  host_imports_register_all();
  uint32_t tables = 0, entries = 0;
  host_imports_report(&tables, &entries);
  vd_log_info("host imports: %u entries across %u DLL surfaces\n", entries, tables);
  if (startup_bind_modules() != 0) return kStatusFailure;
  vd_log_info("imports: %d bound (to another guest module or to this host), %d unresolved and poisoned (using one "
              "faults by name)\n",
              startup_imports_bound(), startup_imports_poisoned());
  if (!place_main_stack()) {
    vd_log_error("vdnative: could not place the guest stack\n");
    return kStatusFailure;
  }
  g_main_stack_placed = 1;
  g_guest_stack_top = kMainStackTop;
  g_fsbase = guest_teb_main_init();
  if (g_fsbase == 0) return kStatusFailure;
  return kStatusOk;
}

// Steps 39-45: the game's entry point on the main stack under the guest lock.
int run_program() {
  ProgramModule program;
  if (!startup_program_module(&program)) {
    vd_log_error("vdnative: --run needs an EXE module linked in, and none is\n");
    return kStatusFailure;
  }
  arm_diagnostics();
  const char* export_name = x86_native_name_at(program.entry);
  vd_log_info("\nrun: %s entry 0x%08x %s\n", program.name, program.entry,
              export_name ? export_name : "(the guest's own code)");
  X86pCpu cpu;
  x86p_cpu_reset(&cpu);
  cpu.esp = kProgramEntryEsp;
  uint32_t sentinel = kGuestCallSentinel;
  vd_write_watch_store_check(kProgramEntryEsp, sentinel);
  guest_memory_try_write(kProgramEntryEsp, &sentinel, 4);
  engine_program_entry(program.entry);
  guest_lock();
  x86_dispatch(&cpu, program.entry);
  guest_unlock();
  vd_log_info("run: returned eax=0x%08x\n", cpu.eax);
  // A --vk run whose engine never called createInstance says that nothing was substituted.
  if (g_options.vk && !g_options.zek_probe) x86_triggers_report();
  if (g_options.zek_probe) {
    int rc = qvvk_zek_probe_result();
    if (rc != 0 || x86_triggers_report() != 0) {
      vd_log_info("zek-probe: FAILED (rc=%d)\n", rc);
      startup_unmap_images();
      return kStatusFailure;
    }
  }
  startup_unmap_images();
  return kStatusOk;
}

}  // namespace
}  // namespace vd::native


int vdnative_main(int argc, char** argv) {
  using namespace vd::native;
  // Interrupts are taken by one waiting thread: block them before any thread exists, so
  // every later thread inherits the mask (one that arrives before the waiter starts stays
  // pending until then).
  vd::fault::block_interrupts();
  // A closed standard output or error (a pipe into head) must not end the run: the host's
  // writes then fail with EPIPE and the log stops writing there.
  signal(SIGPIPE, SIG_IGN);
  android_log_stdio();

  int packaged = 0;
  int bundle = macos_bundle_init(program_path(argc, argv));
  if (!bundle) packaged = windows_package_init();
  int status = vdnative_options_parse(argc, argv, &g_options);
  if (status != 0 || g_options.help) return status;
  if (bundle || packaged) g_options.packaged = 1;

  if (vdnative_options_uses_project_env(&g_options) && load_project_env(program_path(argc, argv)) < 0)
    return kStatusRefused;
  // The guest's file names are mapped onto GAME_PC_DIR: it names the installation mapped,
  // also when that came from the command line. This is the start-up's last write of the
  // process environment; every thread starts after it.
  if (g_options.install_dir)
    vd::config::config_override_set(vd::config::ConfigOverride::GAME_PC_DIR, g_options.install_dir, 1);
  vd::fault::start_interrupt_waiter();

  vd::diagnostics::Startup::begin(vd::config::config_directory());

  if (!sdl_host_setup(g_options.window)) return kStatusFailure;

  vd::config::runtime_config_init(argc, argv);
  atexit(x86_setjmp_report);

  int chosen = install_setup_resolve_env(g_options.first_run_setup && g_options.packaged,
                                         g_options.install_dir != nullptr);
  if (chosen == 1) return kStatusOk;
  if (chosen != 0) return kStatusFailure;

  if (guest_memory_init() != 0) return kStatusFailure;
  char message[kEngineMessageSize] = "";
  if (engine_init(message, sizeof message) != 1) {
    vd_log_error("vdnative: %s\n", message);
    return kStatusFailure;
  }
  if (g_options.unbounded) guest_clock_set_unbounded(1);

  if ((status = start_session_services()) != 0) return status;
  if ((status = early_selftest()) >= 0) return status;

  const char* install_dir = g_options.install_dir;
  if (!install_dir) install_dir = vd::config::config_override_get(vd::config::ConfigOverride::GAME_PC_DIR);
  if (!install_dir || !install_dir[0]) {
    vd_log_info(
        "SKIP vdnative: no install directory given and GAME_PC_DIR is unset, so there is nothing to map. NOTHING was "
        "checked.\n");
    return kStatusNothingToRun;
  }

  if ((status = prepare_guest(install_dir)) != 0 || g_options.override_selftest) return status;

  g_selftest = g_options.selftest;
  if (g_options.selftest) {
    // The battery calls into the mapped images, so they are released only after it.
    status = run_battery();
    startup_unmap_images();
    return status;
  }

  vd_log_info("modules: initialising (dependencies first)\n");
  if (modules_init() != 0) {
    vd_log_error("vdnative: module initialisation failed -- globals are not built, so nothing below would mean "
                 "anything\n");
    return kStatusFailure;
  }

  if ((status = window_check()) != 0) return status;
  if ((status = arm_renderer()) != 0) return status;

  if (g_options.zek_probe) {
    if (qvvk_zek_probe_arm() != 0) return kStatusFailure;
  } else if (!g_options.run) {
    vd_log_info("\n");
    status = run_battery();
    startup_unmap_images();
    return status;
  }
  return run_program();
}
