// The display-mode seed: the configured video mode written into the registry value the game
// reads its resolution from, the game's own settings load checked to have picked it up
// (override of 0x619770), and the rewrite of the game's title display for a live change.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/settings.h"
#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/boundary.h"
#include "guest/guest_call.h"
#include "guest/modules.h"
#include "guest/write_watch.h"
#include "tarsel/log.h"
#include "touch/display.h"
#include "touch/presentation.h"
#include "win32/advapi32/registry_store.h"

namespace {
// The longest mode text, with its NUL.
constexpr size_t kModeTextMax = 32;
}  // namespace

namespace vd::presentation {

// The last mode known to be in the registry. Publishing sets it after a successful write, or when
// the text already matches. A refused write leaves the earlier record as it was, and 0x0 means
// nothing has been recorded yet.
DisplaySeedRecord g_display_seed{};

namespace {

// Bounds either dimension, so the longest text, "16384x16384", is 11 characters and fits
// kModeTextMax. The game's own buffer is shorter, and display_settings_load_override checks that
// limit separately.
constexpr uint32_t kModeMax = 16384;

int (*g_display_source)(int*, int*) = nullptr;

void record_seed(uint32_t width, uint32_t height) { g_display_seed = {width, height}; }

// The registry's text, or null when it holds none.
const char* read_current(char* buffer, int size) {
  return vd::native::advapi32_host_get_string(kDisplayKey, kDisplayValue, buffer, size) ? buffer : nullptr;
}

}  // namespace

int display_size_query(int* width, int* height) {
  return g_display_source ? g_display_source(width, height) : display_pixel_size(width, height);
}

void display_size_source_set_for_tests(int (*source)(int*, int*)) { g_display_source = source; }

void display_mode_seed_reset_for_tests() { record_seed(0, 0); }

// The clamp runs first and the low bit is cleared last, so the result is even. Within the limits a
// derived width of 853 becomes 852.
uint32_t display_mode_seed_width_for(uint32_t height, uint32_t display_width, uint32_t display_height) {
  uint32_t w = resolution_width_for(height, display_width, display_height);
  if (w < kSeedWidthMin) w = kSeedWidthMin;
  if (w > kSeedWidthMax) w = kSeedWidthMax;
  return w & ~1u;
}

// Returns 1 with the text in the buffer, or 0 with an empty string there. Callers rely on that
// empty string to tell an invalid mode from a valid one. Only a null buffer or a zero size leaves
// nothing written.
int display_mode_seed_format(uint32_t width, uint32_t height, char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  buffer[0] = 0;
  if (width < 1 || width > kModeMax || height < 1 || height > kModeMax) return 0;
  const int n = snprintf(buffer, size, "%ux%u", width, height);
  // snprintf returns the length it wanted to write, so a value of at least the buffer size means a
  // truncated text. It is wiped, because a cut-off "1920x10" would read as a valid but different
  // mode.
  if (n < 0 || size_t(n) >= size || size_t(n) >= kModeTextMax) {
    buffer[0] = 0;
    return 0;
  }
  return 1;
}

// Returns 1 only when a write is needed. A 0 means either an invalid mode or a matching registry
// text; the buffer is empty in the first case and holds the mode in the second. The comparison is
// exact, so "1920X1080" counts as different from "1920x1080".
int display_mode_seed_plan(const char* current, uint32_t width, uint32_t height, char* buffer, size_t size) {
  if (!display_mode_seed_format(width, height, buffer, size)) return 0;
  return !current || strcmp(current, buffer) != 0;
}

// Reads the registry again instead of using the seed record, so it also notices when something
// else has replaced the value since the last publish.
int display_mode_seed_is_current() {
  const vd::config::Settings& s = vd::config::settings_store();
  char want[kModeTextMax], have[64];
  if (!display_mode_seed_format(s.width, s.height, want, sizeof want)) return 0;
  const char* current = read_current(have, sizeof have);
  return current && strcmp(current, want) == 0;
}

// Returns 1 only when the registry was written. Since 0 covers an invalid mode, a matching value
// and a failed write alike, callers follow up with display_mode_seed_is_current to learn whether
// the mode is in place.
int display_mode_seed_publish() {
  const vd::config::Settings& s = vd::config::settings_store();
  char want[kModeTextMax], have[64];
  const char* current = read_current(have, sizeof have);
  if (!display_mode_seed_plan(current, s.width, s.height, want, sizeof want)) {
    if (want[0]) record_seed(s.width, s.height);  // valid and already there
    return 0;
  }
  if (!vd::native::advapi32_host_set_string(kDisplayKey, kDisplayValue, want)) return 0;
  record_seed(s.width, s.height);
  return 1;
}

// Changes the width in the settings store itself, keeping the configured height, before anything
// is formatted. The later check in display_settings_load_override reads the same store and so
// expects the same mode.
void display_mode_seed_boot() {
  vd::config::Settings& s = vd::config::settings_store();
  int dw = 0, dh = 0;
  // Both sizes must be positive before the casts to unsigned. Without a usable display size the
  // configured width stays in force.
  if (display_size_query(&dw, &dh) && dw > 0 && dh > 0)
    s.width = uint16_t(display_mode_seed_width_for(s.height, uint32_t(dw), uint32_t(dh)));
  const int wrote = display_mode_seed_publish();
  // The outcome is judged by reading the value back; the publish result only selects the wording.
  // A mismatch here is just a warning, whereas the settings-load override aborts on one.
  if (display_mode_seed_is_current())
    vd_log_info("DISPLAY SEED: %s video %ux%u against retail Display\\Resolution; the runtime settings-load bridge "
                "will verify the parsed value.\n",
                wrote ? "published" : "no change needed for", s.width, s.height);
  else
    vd_log_warn("DISPLAY SEED: REFUSED video %ux%u; retail Display\\Resolution does not contain the configured "
                "mode.\n",
                s.width, s.height);
}

}  // namespace vd::presentation

namespace vd::native {

namespace {

constexpr uint32_t kGameLinkedBase = 0x400000;
// A linked address, as the override registration expects. The constants below are offsets, to be
// added to game_image().
constexpr uint32_t kSettingsLoad = 0x619770;
// Image offsets of the title display and of the settings load's helpers.
constexpr uint32_t kDisplayWidth = 0x609FFC, kDisplayHeight = 0x60A000;
constexpr uint32_t kTitleObject = 0x60A138, kTitleVtable = 0x2A3A9C;
constexpr uint32_t kAspect = 0x60A148, kAspectScale = 0x60A14C, kCopyWidth = 0x60A158, kCopyHeight = 0x60A15C;
constexpr uint32_t kPixelScaleA = 0x60A178, kPixelScaleB = 0x60A17C;
constexpr uint32_t kContextConstructor = 0x216A70, kResolutionReader = 0x216E10;
constexpr uint32_t kContextVtable = 0x2A3A64, kContextRoot = 0x2A3A70, kContextRootAlt = 0x2A3A80;
constexpr uint32_t kContextRootFlag = 0x2F3C2D;
constexpr uint32_t kReaderKey = 0x2A4DCC, kReaderName = 0x2A4E40, kResolutionText = 0x668D9C;
// Includes the NUL, so nine characters fit: "1920x1080" passes, while "10000x1000" has ten and is
// refused.
constexpr uint32_t kResolutionCapacity = 10;

uint32_t game_image() { return x86_module_base_linked_at(kGameLinkedBase); }

// An unreadable address gives 0, which the checks in display_mode_runtime_apply then reject as a
// wrong type, a zero dimension or an unusable scale.
uint32_t load32(uint32_t address) {
  uint32_t v = 0;
  guest_memory_try_read(address, &v, 4);
  return v;
}
float loadf(uint32_t address) {
  uint32_t v = load32(address);
  float f;
  memcpy(&f, &v, 4);
  return f;
}
// The write watch is told before the memory changes. The write's result is not reported, so
// callers check that the range is writable first.
void store32(uint32_t address, uint32_t v) {
  vd_write_watch_store_check(address, v);
  guest_memory_try_write(address, &v, 4);
}
void storef(uint32_t address, float f) {
  uint32_t v;
  memcpy(&v, &f, 4);
  store32(address, v);
}

// Returns 0 so that a failing check can set its message and leave in one statement. A null or
// empty message buffer is allowed.
int say(char* message, size_t size, const char* text) {
  if (message && size) snprintf(message, size, "%s", text);
  return 0;
}

// Rejects NaN, infinities, zero and negatives. The old aspect is used as a divisor, and the other
// values are carried on by multiplication, so one bad value would persist through later changes.
bool usable(float f) { return std::isfinite(f) && f > 0.0f; }

[[noreturn]] void refuse(const char* reason, const char* expected, const char* got) {
  vd_log_error("DISPLAY RUNTIME: REFUSED: %s; expected '%s', got '%s'.\n", reason, expected ? expected : "?",
               got ? got : "?");
  abort();
}

}  // namespace

// Every check comes before the first store, so a refused call returns 0 and leaves the title's
// display state untouched.
int display_mode_runtime_apply(uint32_t width, uint32_t height, char* message, size_t size) {
  if (width == 0 || height == 0) return say(message, size, "title display dimensions must be non-zero");
  const uint32_t image = game_image();
  if (!image) return say(message, size, "Vordo.exe mapping is unavailable");
  // The height directly follows the width (0x609FFC + 4 = 0x60A000), so eight bytes cover both.
  if (!guest_memory_is_writable(image + kDisplayWidth, 8))
    return say(message, size, "title display globals are unavailable");
  // The 100 bytes reach from 0x60A138 to 0x60A19C and so include the aspect, the copied dimensions
  // and both pixel scales written below.
  if (!guest_memory_is_writable(image + kTitleObject, 100))
    return say(message, size, "title display singleton is unavailable");
  if (load32(image + kTitleObject) != image + kTitleVtable)
    return say(message, size, "title display singleton has an unexpected type");
  const uint32_t w0 = load32(image + kDisplayWidth), h0 = load32(image + kDisplayHeight);
  // The globals and the object's copies must agree, since the old height is the base for
  // rescaling.
  if (w0 == 0 || h0 == 0 || load32(image + kCopyWidth) != w0 || load32(image + kCopyHeight) != h0)
    return say(message, size, "title display dimensions disagree");
  const float aspect0 = loadf(image + kAspect), scale0 = loadf(image + kAspectScale);
  const float pixel_a = loadf(image + kPixelScaleA), pixel_b = loadf(image + kPixelScaleB);
  if (!usable(aspect0) || !usable(scale0) || !usable(pixel_a) || !usable(pixel_b))
    return say(message, size, "title display aspect or pixel scales are invalid");
  store32(image + kDisplayWidth, width);
  store32(image + kDisplayHeight, height);
  store32(image + kCopyWidth, width);
  store32(image + kCopyHeight, height);
  const float aspect = float(width) / float(height);
  // Uses the old height loaded before the stores. Going from 640x480 to 1280x720 gives k =
  // 480/720, about 0.667, so both pixel scales shrink by a third. The aspect goes from 1.333 to
  // 1.778, and the aspect scale grows by the same factor, keeping their ratio.
  const float k = float(h0) / float(height);
  storef(image + kAspect, aspect);
  storef(image + kAspectScale, (scale0 / aspect0) * aspect);
  storef(image + kPixelScaleA, pixel_a * k);
  storef(image + kPixelScaleB, k * pixel_b);
  if (message && size) snprintf(message, size, "title display state is now %ux%u (aspect %.6g)", width, height, aspect);
  return 1;
}

// Lets the game's load run first, since it may put defaults in the registry, then publishes the
// mode again and has the game's own reader parse it. Any step that fails ends the process through
// refuse.
void display_settings_load_override(X86pCpu* cpu) {
  x86_guest_body(cpu, "Vordo.exe", kSettingsLoad);
  const vd::config::Settings& s = vd::config::settings_store();
  char expected[kModeTextMax];
  const bool valid = vd::presentation::display_mode_seed_format(s.width, s.height, expected, sizeof expected);
  if (!valid || strlen(expected) >= kResolutionCapacity)
    refuse("configured mode exceeds the retail string capacity", valid ? expected : nullptr, nullptr);
  vd::presentation::display_mode_seed_publish();
  if (!vd::presentation::display_mode_seed_is_current())
    refuse("configured mode could not be republished after first-run defaults", expected, nullptr);
  const uint32_t image = game_image();
  if (!image) refuse("Vordo.exe mapping is unavailable", expected, nullptr);

  // The game's resolution reader, run again on the routine's record with the stack below
  // ESP as scratch: a registry context object at E-0x78 and the calls' arguments below it.
  const uint32_t e = cpu->esp;
  // The 0x88 bytes are the 0x78-byte object, which ends at ESP, plus 16 bytes for four arguments
  // beneath it.
  if (!guest_memory_is_writable(e - 0x88, 0x88)) refuse("the guest stack below ESP is unavailable", expected, nullptr);
  const uint32_t object = e - 0x78;
  static const uint8_t kZero[0x78] = {};
  guest_memory_try_write(object, kZero, sizeof kZero);
  // Selects the second constructor argument. If the byte cannot be read it stays 0 and
  // kContextRoot is used.
  uint8_t flag = 0;
  guest_memory_try_read(image + kContextRootFlag, &flag, 1);
  store32(e - 0x80, image + kContextVtable);
  store32(e - 0x7C, image + (flag ? kContextRootAlt : kContextRoot));
  // The calls run on a copy of the registers, so what they change never reaches the game's own
  // record.
  X86pCpu call = *cpu;
  call.ecx = object;
  call.esp = e - 0x80;
  x86_guest_call_args(&call, image + kContextConstructor, 8);
  if (call.eax != object) refuse("retail registry context constructor returned another object", expected, nullptr);

  // Starts again from the game's registers. The four arguments reuse the constructor's two slots
  // at E-0x80 and E-0x7C, so they can only be stored after that call.
  call = *cpu;
  store32(e - 0x88, image + kReaderKey);
  store32(e - 0x84, image + kReaderName);
  store32(e - 0x80, image + kResolutionText);
  store32(e - 0x7C, kResolutionCapacity);
  call.ecx = object;
  call.esp = e - 0x88;
  x86_guest_call_args(&call, image + kResolutionReader, 16);
  // One byte longer than the game's buffer, so the text is terminated even if all ten bytes are
  // filled. A failed read leaves it empty, which the comparison refuses.
  char got[kResolutionCapacity + 1] = {};
  guest_memory_try_read(image + kResolutionText, got, kResolutionCapacity);
  if (strcmp(got, expected) != 0) refuse("retail Resolution reader did not produce the configured mode", expected, got);
  vd_log_info("DISPLAY RUNTIME: retail settings resolved configured mode %s after first-run/default "
              "initialization.\n",
              expected);
}

}  // namespace vd::native

namespace {
// Before main runs; resolved once the game is mapped.
const int kSettingsLoadRegistered =
    x86_register_override("Vordo.exe", 0x619770, vd::native::display_settings_load_override);
}  // namespace
