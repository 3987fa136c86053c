// qvVkVisualContext's lifecycle slots (construction, open, the window, release) and frame
// slots (frame boundaries, clears, viewports, render-destination binds) on the renderer's
// frame. Each is thiscall: `this` in ECX, the arguments above the return address, popped by
// the slot. The engine object's fields and its render-destination pool are read page-tested:
// an unreadable pool or record counts as absent.
#include <cmath>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "gpu/frame.h"
#include "gpu/qvvk_context.h"
#include "guest/class_registry.h"
#include "guest/guest_heap.h"
#include "tarsel/log.h"
#include "win32/user32/user32.h"

namespace vd::gpu {
namespace {

namespace f = qvvk_field;
namespace l = qvvk_linked;

// Index 0 is the word at esp+4 and index 1 the one at esp+8, since the return address lies at esp.
// This holds only while ESP still has its value from the slot's entry. An unreadable stack word
// comes back as 0.
uint32_t arg(const X86pCpu* cpu, int index) { return qvvk_load(cpu->esp + 4u + 4u * uint32_t(index)); }

uint32_t float_bits(float value) {
  uint32_t bits;
  memcpy(&bits, &value, sizeof bits);
  return bits;
}

// A NaN comes out as 0, because fmaxf returns its other operand when one is NaN.
float clamp01(float value) { return fminf(fmaxf(value, 0.0f), 1.0f); }

// Calls a virtual slot of the object's own vtable (nothing when the entry cannot be read).
void call_own_slot(uint32_t object, int slot, const uint32_t* args, int count) {
  // The entry is looked up in guest memory at call time, so a slot replaced in this object's
  // vtable is the one that runs. Slot 29 is read at vtable+116 and slot 217 at vtable+868.
  uint32_t vtable = qvvk_load(object);
  uint32_t fn = vtable ? qvvk_load(vtable + 4u * uint32_t(slot)) : 0;
  if (fn) zek_call_this(fn, object, args, count);
}

// The object's viewport, its depth range clamped to [0, 1], applied to the frame.
void apply_object_viewport(uint32_t object) {
  QvvkFrameCalls& calls = qvvk_frame_calls_mut();
  // The values come from the object's fields, not from a slot's arguments, so callers must let the
  // engine's own setViewport body run first if the fields are to change. They are recorded in the
  // frame-call record and the same values go on to the frame.
  for (int i = 0; i < 4; i++) calls.viewport[i] = int32_t(qvvk_load(object + f::kViewport + 4u * uint32_t(i)));
  calls.min_z = clamp01(qvvk_fieldf(object, f::kViewportMinZ));
  calls.max_z = clamp01(qvvk_fieldf(object, f::kViewportMaxZ));
  calls.viewports++;
  gpu_frame_viewport(calls.viewport[0], calls.viewport[1], calls.viewport[2], calls.viewport[3], calls.min_z,
                     calls.max_z);
}

// --- Lifecycle ---

// Takes a zeroed guest block for a parameter block pointer left 0: false when none was
// available.
bool ensure_block(uint32_t object, uint32_t offset, uint32_t bytes) {
  // A pointer that is already set is kept and its block is not cleared, so a second call allocates
  // nothing.
  if (qvvk_load(object + offset) != 0) return true;
  uint32_t block = guest_malloc(bytes);
  if (block == 0) {
    vd_log_error("qvVk: no guest memory for the parameter block at +0x%x\n", offset);
    return false;
  }
  // Clears in 4-byte words, so 52 bytes take 13 stores and 212 bytes take 53. The pointer is
  // stored only afterwards, and a failed allocation leaves the field at 0.
  for (uint32_t at = 0; at < bytes; at += 4) qvvk_store(block + at, 0);
  qvvk_store(object + offset, block);
  return true;
}

// Reads the fields back and logs them as a construction check. An unreadable field also reads as 0
// and is counted among the zeros.
void list_fields(uint32_t object) {
  static const struct {
    uint32_t offset;
    const char* label;
  } kFields[] = {
      {0x014, "qvVisualContext list entry   (base userInstantiate)"},
      {0x018, "driver-data memory pool      (getDriverDataMemoryPool)"},
      {0x140, "IDirect3D8                   (NULL BY DESIGN)"},
      {0x144, "IDirect3DDevice8             (NULL BY DESIGN)"},
      {0x148, "D3DCAPS8 block               (allocated, LEFT ZEROED)"},
      {0x150, "present parameters           (allocated here)"},
      {0x154, "present parameters 2         (allocated here)"},
      {0x178, "render destination pool      (initRenderDestinations)"},
      {0x330, "texture state block          (initTexture)"},
      {0x35c, "texture data list            (initTexture)"},
      {0x534, "capability manager           (constructor)"},
      {0x53c, "vertex/pixel shader manager  (constructor)"},
  };
  vd_log_info("qvVk: the constructed qvVkVisualContext at 0x%08x --\n", object);
  int zeros = 0;
  for (const auto& field : kFields) {
    uint32_t value = qvvk_load(object + field.offset);
    if (value == 0) zeros++;
    vd_log_info("        +0x%03x  %08x  %s\n", field.offset, value, field.label);
  }
  vd_log_info("      %d of %zu are zero. The two marked BY DESIGN are meant to be;\n      any other zero is a "
              "construction step that did not happen, and it will\n      fault somewhere that does not mention "
              "construction.\n",
              zeros, sizeof kFields / sizeof kFields[0]);
}

void user_instantiate(X86pCpu* cpu) {
  const uint32_t self = cpu->ecx;
  // The engine's own body runs first and its result is what the caller gets on both return paths,
  // whether or not the steps added here complete.
  uint32_t result = qvvk_super(cpu, l::kUserInstantiate, 1);
  gpu_device_create();
  // All three blocks must exist before the construction helpers run. The first one that cannot be
  // had ends the slot early, with no helper called and no notice logged.
  if (!ensure_block(self, f::kPresent, 52) || !ensure_block(self, f::kPresent2, 52) ||
      !ensure_block(self, f::kCaps, 212)) {
    zek_ret(cpu, result, 1);
    return;
  }
  size_t ran = 0;
  for (const QvvkHelper& helper : kQvvkHelpers) {
    // A helper whose address cannot be mapped is logged and passed over while the rest still run
    // in table order, so the count can end below the table's 14.
    uint32_t fn = qvvk_gfx(helper.linked);
    if (fn == 0) {
      vd_log_error("qvVk: cannot map %s\n", helper.name);
      continue;
    }
    zek_call_this(fn, self, nullptr, 0);
    ran++;
  }
  if (qvvk_first(kOnceHelpersRan))
    vd_log_info("qvVk: ran %zu of the engine's construction helpers; initDesktopDisplayFormat, initCg and the "
                "[this+0x534] and [this+0x53c] virtual calls are still owed\n",
                ran);
  if (qvvk_first(kOnceFieldListing)) list_fields(self);
  zek_ret(cpu, result, 1);
}

// The report has to come before the destroy, while there is still a device to report on. The
// engine's release body runs last and supplies the result.
void user_release(X86pCpu* cpu) {
  gpu_device_report();
  gpu_device_destroy();
  zek_ret(cpu, qvvk_super(cpu, l::kUserRelease, 0), 0);
}

void detect_driver_database_properties(X86pCpu* cpu) {
  if (qvvk_first(kOnceDriverDatabase))
    vd_log_info("qvVk: detectDriverDatabaseProperties -- no DirectX adapter to identify, so no driver-quirk entry "
                "applies and the engine's defaults stand.\n");
  zek_ret(cpu, 0, 1);
}

// The status goes back through the caller's out pointer, the slot's single stack argument. A
// refusal returns before any engine call, so the current-context global keeps its old value.
void open(X86pCpu* cpu) {
  const uint32_t self = cpu->ecx, out = arg(cpu, 0);
  if (!gpu_device_ready()) {
    vd_log_error("qvVk: open() refused -- there is no GPU device.\n");
    qvvk_ret_status(cpu, out, qvvk_status_fail(), 1);
    return;
  }
  // The order here is slot 29, the engine's open body, then slot 217 with all 32 bits set. Only
  // after these does the object become the engine's current context.
  call_own_slot(self, 29, nullptr, 0);
  if (uint32_t body = qvvk_gfx(l::kOpenBody)) zek_call_this(body, self, nullptr, 0);
  if (qvvk_first(kOnceOpenSetupAll))
    vd_log_info("qvVk: open() skips setupAll -- it pushes cached render state into a D3D device, and there is none. "
                "That state reaches the GPU when the state mirror exists.\n");
  const uint32_t all = 0xFFFFFFFFu;
  call_own_slot(self, 217, &all, 1);
  if (uint32_t current = qvvk_gfx(l::kCurrentContext)) qvvk_store(current, self);
  if (qvvk_first(kOnceOpenCreateDevice))
    vd_log_info("qvVk: open() -- the host device already exists, so the engine's createDevice is the one call "
                "skipped; the rest of its body ran.\n");
  qvvk_ret_status(cpu, out, qvvk_status_ok(), 1);
}

// Reports 0 while the GPU device is ready and 1 otherwise; nothing is latched, so the answer
// follows the device's state at the time of the call.
void get_last_error(X86pCpu* cpu) { zek_ret(cpu, gpu_device_ready() ? 0 : 1, 0); }

void set_native_window_handle(X86pCpu* cpu) {
  // Read before the engine's body runs, for the log line only. The engine gets the handle through
  // the forwarded call, while the device is attached to the host's SDL window.
  const uint32_t handle = arg(cpu, 0);
  uint32_t result = qvvk_super(cpu, l::kSetNativeWindowHandle, 1);
  if (qvvk_first(kOnceWindowHandle))
    vd_log_info("qvVk: setNativeWindowHandle(0x%08x) -- the swapchain follows the host's SDL window, not this "
                "handle\n",
                handle);
  // The provider is registered as a function and then called once for the attach, so the device
  // can ask for the window again later.
  gpu_device_set_window_provider(win32_sdl_window);
  gpu_device_attach_window(win32_sdl_window());
  zek_ret(cpu, result, 1);
}

void set_native_device_handle(X86pCpu* cpu) { zek_ret(cpu, qvvk_super(cpu, l::kSetNativeDeviceHandle, 1), 1); }

void set_video_mode(X86pCpu* cpu) {
  // Two arguments: the out pointer for the status, then a pointer to the mode block. Only the
  // block's first byte and the word at +20 are read, and only for the one-time message; a null
  // block logs as 0 and 0.
  const uint32_t out = arg(cpu, 0), mode = arg(cpu, 1);
  if (qvvk_first(kOnceVideoMode)) {
    uint8_t first = 0;
    if (mode) guest_memory_try_read(mode, &first, 1);
    vd_log_info("qvVk: setVideoMode(mode=%u, flags=0x%x) accepted; the swapchain follows the host window and is not "
                "resized to match.\n",
                unsigned(first), mode ? qvvk_load(mode + 20) : 0u);
  }
  qvvk_ret_status(cpu, out, qvvk_status_ok(), 2);
}

// --- Frame ---

void set_render_destination(X86pCpu* cpu) {
  // Only the low 16 bits select a record, so 0x10002 means record 2. The slot pops two arguments
  // although only the first is used.
  const uint32_t self = cpu->ecx, index = arg(cpu, 0) & 0xFFFFu;
  const uint32_t pool = qvvk_load(self + f::kDestinationPool);
  const uint32_t records = pool ? qvvk_load(pool + f::kPoolArray) : 0;
  // Records are 56 bytes apart: index 3 starts at records+168 and has its kind word at
  // records+196.
  const uint32_t record = records + f::kPoolRecordSize * index;
  bool readable = false;
  uint32_t kind = 0;
  if (records) {
    uint8_t whole[f::kPoolRecordSize];
    // The comparison rejects an address that wrapped past 32 bits. The whole 56-byte record must
    // be readable, not just the kind word, before it counts as present.
    readable = record >= records && guest_memory_try_read(record, whole, sizeof whole) != 0;
    if (readable) memcpy(&kind, whole + f::kPoolRecordKind, sizeof kind);
  }
  // For an absent or unbindable record nothing changes: the frame keeps its target, the object
  // keeps its current destination, and the caller still gets 0.
  if (readable && kind != f::kKindNotBindable) {
    QvvkFrameCalls& calls = qvvk_frame_calls_mut();
    calls.bound_target = index;
    calls.binds++;
    gpu_frame_bind_target(index);
    qvvk_store(self + f::kCurrentDestination, index);
    if (uint32_t body = qvvk_gfx(l::kSetViewport)) {
      uint32_t args[6];
      // The engine's setViewport body is run with the object's own rectangle and the full depth
      // range 0 to 1. The frame's viewport is then taken from the object's fields after that call,
      // so both sides agree.
      for (int i = 0; i < 4; i++) args[i] = qvvk_load(self + f::kViewport + 4u * uint32_t(i));
      args[4] = float_bits(0.0f);
      args[5] = float_bits(1.0f);
      zek_call_this(body, self, args, 6);
    }
    apply_object_viewport(self);
  }
  zek_ret(cpu, 0, 2);
}

void set_render_destination_size(X86pCpu* cpu) {
  zek_ret(cpu, qvvk_super(cpu, l::kSetRenderDestinationSize, 3), 3);
}

// Returns 1 only when the device is ready and the frame began. Without a device, gpu_frame_begin
// is not called at all.
void begin_draw(X86pCpu* cpu) { zek_ret(cpu, gpu_device_ready() && gpu_frame_begin() ? 1 : 0, 0); }

void end_draw(X86pCpu* cpu) {
  const uint32_t self = cpu->ecx;
  // A non-zero suppress byte skips both the frame counter and the frame end. The profiling byte
  // only decides whether the warning is given; the path through the slot is the same either way.
  uint8_t suppress = 0, profiling = 0;
  guest_memory_try_read(self + f::kSuppressEndDraw, &suppress, 1);
  if (suppress == 0) {
    guest_memory_try_read(self + f::kProfiling, &profiling, 1);
    if (profiling && qvvk_first(kOnceFrameProfiling))
      vd_log_warn("qvVk: the engine has frame profiling ON (this+0x3c), and this backend does NOT reproduce "
                  "endDraw's timing branch -- calling the timer at this+0x38 needs an FPU return path the "
                  "guest-call helper does not have. Frame times the engine reports will be wrong, not merely "
                  "absent.\n");
    if (uint32_t counter = qvvk_gfx(l::kFrameCounter)) {
      // The engine's counter is 64 bits kept as two words. The carry moves up only when the low
      // word wraps: low 0xFFFFFFFF with high 0 becomes low 0 with high 1.
      uint32_t low = qvvk_load(counter), high = qvvk_load(counter + 4);
      if (++low == 0) qvvk_store(counter + 4, high + 1);
      qvvk_store(counter, low);
    }
    gpu_frame_end();
  }
  zek_ret(cpu, 0, 0);
}

void clear_render_destination(X86pCpu* cpu) {
  const uint32_t self = cpu->ecx;
  QvvkFrameCalls& calls = qvvk_frame_calls_mut();
  // Just the three lowest flag bits are passed on, so 0xF becomes 7. Colour, depth and stencil are
  // not arguments; they come from the object's fields as they stand at this call.
  calls.clear_flags = arg(cpu, 0) & 7u;
  for (int i = 0; i < 4; i++) calls.clear[i] = qvvk_fieldf(self, f::kClearColor + 4u * uint32_t(i));
  calls.clear_depth = qvvk_fieldf(self, f::kClearDepth);
  calls.clear_stencil = qvvk_load(self + f::kClearStencil);
  calls.clears++;
  gpu_frame_clear(calls.clear_flags, calls.clear[0], calls.clear[1], calls.clear[2], calls.clear[3],
                  calls.clear_depth, calls.clear_stencil);
  zek_ret(cpu, 0, 1);
}

void set_viewport(X86pCpu* cpu) {
  // The engine's body handles the six arguments first; the frame then gets what the object's
  // fields hold, with the depth range clamped.
  uint32_t result = qvvk_super(cpu, l::kSetViewport, 6);
  apply_object_viewport(cpu->ecx);
  zek_ret(cpu, result, 6);
}

}  // namespace
}  // namespace vd::gpu

using namespace vd::gpu;

// The numbers are vtable indices and must stay below kQvvkSlots. A body must pop exactly what its
// slot's caller pushes, or the guest stack is left misaligned after the call.
void qvvk_install_lifecycle() {
  qvvk_slot(7, user_instantiate, "userInstantiate");
  qvvk_slot(8, user_release, "userRelease");
  qvvk_slot(25, detect_driver_database_properties, "detectDriverDatabaseProperties");
  qvvk_slot(30, open, "open");
  qvvk_slot(34, get_last_error, "getLastError");
  qvvk_slot(36, set_native_window_handle, "setNativeWindowHandle");
  qvvk_slot(38, set_native_device_handle, "setNativeDeviceHandle");
  qvvk_slot(254, set_video_mode, "setVideoMode");
}

void qvvk_install_frame() {
  // The argument counts differ between neighbours: beginDraw and endDraw pop none,
  // clearRenderDestination one, setRenderDestination two, setRenderDestinationSize three and
  // setViewport six, which is 24 bytes.
  qvvk_slot(47, set_render_destination, "setRenderDestination");
  qvvk_slot(50, set_render_destination_size, "setRenderDestinationSize");
  qvvk_slot(174, begin_draw, "beginDraw");
  qvvk_slot(175, end_draw, "endDraw");
  qvvk_slot(177, clear_render_destination, "clearRenderDestination");
  qvvk_slot(186, set_viewport, "setViewport");
}
