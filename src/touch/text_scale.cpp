// Text scale, the font-tier answer, the dialogue selection scale and the texture probe (see
// text_scale.h).
#include "touch/text_scale.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "config/overrides.h"
#include "config/settings.h"
#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "d3d8/selector_probe.h"
#include "guest/boundary.h"
#include "guest/guest_call.h"
#include "guest/modules.h"
#include "guest/win_entry.h"
#include "tarsel/cvar.h"
#include "tarsel/log.h"
#include "touch/prompt_codepoints.h"
#include "touch/prompt_metrics.h"

namespace vd::native {
namespace {

// Overrides four routines of the game's executable, each wrapped around the game's own body. The
// font loader's override copies a record's metrics as loaded, then writes them back scaled;
// ui_text_scale_reapply later derives the same records afresh from those copies when the scale
// changes. The font-tier override replaces the body's answer, the dialogue override adjusts stack
// arguments before the body runs, and the optional texture override only counts callers. State
// lives in unlocked file globals, so every call has to come from the one guest thread.
constexpr const char* kExe = "Vordo.exe";
constexpr uint32_t kLinkedBase = 0x400000;

// The first held entries of originals are in use, one per record address. The scratch entry serves
// a font that finds the table full, and applied is the scale last used, negative until a font has
// loaded.
struct Fonts {
  FontOriginal originals[kFontOriginals];
  FontOriginal scratch;
  uint32_t held = 0;
  float applied = -1.0f;
  uint64_t scaled = 0, drawing = 0, without = 0, past = 0, questions = 0, pc_answers = 0;
};
Fonts* g_fonts = nullptr;  // made on first use (about 0.9 MB)
DialogSelectionCounters g_selection{};

struct Site {
  uint32_t address;
  uint64_t count;
};
Site g_sites[kTextureProbeSites];
uint32_t g_site_count = 0;
uint64_t g_probe_calls = 0;
bool g_probe_armed = false;

Fonts& fonts() {
  if (!g_fonts) g_fonts = new Fonts();
  return *g_fonts;
}

// Moves a linked address to where the module is loaded: with a base of 0x500000, 0xA0A000 becomes
// 0xB0A000. Without a known base the address is returned unchanged.
uint32_t linked(uint32_t address) {
  const uint32_t base = x86_module_base(kExe);
  return base ? base + (address - kLinkedBase) : address;
}
uint32_t read32(uint32_t address) {
  uint32_t v = 0;
  guest_memory_try_read(address, &v, 4);
  return v;
}
float readf(uint32_t address) {
  float f = 0;
  guest_memory_try_read(address, &f, 4);
  return f;
}
void storef(uint32_t address, float f, const char* what) {
  uint32_t bits;
  memcpy(&bits, &f, 4);
  win_store32(address, bits, what);
}

// A load-time value x scale, nearest with halves to even, held to the field's range.
int64_t scaled(int64_t value, float scale, int64_t low, int64_t high) {
  // Nearest with ties to even: 5 x 0.5 = 2.5 gives 2, and 7 x 0.5 = 3.5 gives 4. Zero returns
  // early, so an empty metric stays empty at every scale.
  if (value == 0) return 0;
  const double v = std::nearbyint(double(value) * double(scale));
  // The negated comparison also catches NaN, which would pass a plain "less than" test; such a
  // value keeps its load-time size.
  if (!(v >= double(low))) return std::isnan(v) ? value : low;
  if (v > double(high)) return high;
  return int64_t(v);
}

// Must see the record after the game has filled it and before write_font_record touches it, or
// scaled numbers would be kept as load-time ones and scaled again.
void capture(FontOriginal& o, uint32_t record) {
  o.record = record;
  guest_memory_try_read(record + 4, o.header, sizeof o.header);
  for (uint32_t g = 0; g < kFontGlyphs; ++g) {
    const uint32_t at = record + kFontGlyphTable + kFontGlyphBytes * g;
    guest_memory_try_read(at, o.glyph[g], sizeof o.glyph[g]);
    guest_memory_try_read(at + 8, &o.baseline[g], 4);
  }
}

void font_loader(X86pCpu* cpu) {
  // The register and the stack argument are read before the body runs, since the body may change
  // both. At entry esp points at the return address, so esp + 8 is the second stack argument.
  const uint32_t object = cpu->ecx, index = read32(cpu->esp + 8);
  const float s = ui_text_scale();
  x86_guest_body(cpu, kExe, kFontLoader);
  // A null object or a zero result in eax leaves nothing to capture or scale.
  if (object == 0 || cpu->eax == 0) return;
  Fonts& f = fonts();
  const uint32_t record = object + kFontRecordBytes * index;
  FontOriginal* copy = nullptr;
  // A font loaded again into the same record reuses its slot, so a later reapply cannot write the
  // previous font's metrics over it.
  for (uint32_t i = 0; i < f.held && !copy; ++i)
    if (f.originals[i].record == record) copy = &f.originals[i];
  if (!copy) {
    if (f.held < kFontOriginals) {
      copy = &f.originals[f.held++];
    } else {
      // The font is still scaled now, but the next overflowing one overwrites this copy and held
      // does not count it, so ui_text_scale_reapply never reaches it.
      copy = &f.scratch;
      ++f.past;
    }
  }
  capture(*copy, record);
  f.applied = s;
  // At exactly 1 the record already holds the right values and is not written; the copy is kept
  // all the same for a later change of scale.
  if (s != 1.0f) {
    const uint32_t glyphs = write_font_record(copy, s);
    ++f.scaled;
    f.drawing += glyphs;
    if (glyphs == 0) {
      ++f.without;
      vd_log_warn("UI TEXT: a font loaded with 0 drawing glyph(s) -- scaling it changes nothing.\n");
    }
    if (f.scaled == 1) {
      const vd::config::Settings& st = vd::config::settings_store();
      vd_log_info("UI TEXT: scaling every font the game loads by %.3f (%s, output %ux%u); first font %u drawing "
                  "glyph(s).\n",
                  double(s), ui_text_scale_source(), st.width, st.height, glyphs);
    }
  }
  // Comes after the scaling so that the record already has its final metrics when it is handed
  // over.
  if (prompt_glyphs_enabled()) prompt_glyph_publish_metrics(record);
}

// The body still runs, both for its own effects and so that its answer can be counted before eax
// is overwritten with 1.
void font_tier(X86pCpu* cpu) {
  x86_guest_body(cpu, kExe, kFontTier);
  Fonts& f = fonts();
  ++f.questions;
  if (cpu->eax == 0) ++f.pc_answers;
  cpu->eax = 1;
}

// Changes the arguments only for the call that returns to the selected-row site; other callers
// reach the body untouched. The selector probe's enter and leave must stay paired around the body.
void dialog_selection(X86pCpu* cpu) {
  ++g_selection.calls;
  vd::d3d8::d3d8_selector_probe_title_builder_enter(cpu);
  const uint32_t esp = cpu->esp;
  if (read32(esp) == linked(kDialogSelectionRowReturn)) {
    ++g_selection.selected_rows;
    const uint32_t height = read32(linked(kTitleDisplayHeight));
    const float r = dialog_selection_retail_scale(height), q = dialog_selection_scale(height);
    const uint32_t row = read32(esp + 4);
    const float a = readf(esp + 16), b = readf(esp + 20);
    // The arguments are replaced only if they look as expected: both scales within 0.00001 of the
    // retail formula and -720 at row + 4. Otherwise the call is counted as refused and the body
    // gets what the game passed.
    const bool expected = height != 0 && std::fabs(a - r) <= 1e-5f && std::fabs(b - r) <= 1e-5f &&
                          readf(row + 4) == -720.0f;
    if (!expected) {
      ++g_selection.refused;
    } else {
      storef(esp + 16, q, "dialog selection scale");
      storef(esp + 20, q, "dialog selection scale");
      // The row's offset moves together with the scale: at 1080 lines the scale goes from 0.58 to
      // 0.916 and 2.352 is added here.
      storef(row + 8, readf(row + 8) + dialog_selection_offset_correction(height), "dialog selection offset");
      if (a != q) ++g_selection.corrections;
    }
  }
  x86_guest_body(cpu, kExe, kDialogSelectionBuilder);
  vd::d3d8::d3d8_selector_probe_title_builder_leave();
}

// At entry the top of the stack is the return address, which identifies the caller and has to be
// read before the body runs. Once the table is full, new callers add to the total only.
void get_texture(X86pCpu* cpu) {
  ++g_probe_calls;
  const uint32_t ret = read32(cpu->esp);
  bool known = false;
  for (uint32_t i = 0; i < g_site_count && !known; ++i)
    if (g_sites[i].address == ret) {
      ++g_sites[i].count;
      known = true;
    }
  if (!known && g_site_count < kTextureProbeSites) {
    g_sites[g_site_count++] = {ret, 1};
    vd_log_info("TEXTURE PROBE: new caller site 0x%08x (%u distinct site(s) so far)\n", ret, g_site_count);
  }
  x86_guest_body(cpu, kExe, kGetTexture);
}

}  // namespace

float ui_text_scale() {
  const char* text = tarsel_cvar_text("text_scale");
  const vd::config::Settings& s = vd::config::settings_store();
  float v = text && text[0] ? float(atof(text)) : s.text_scale;
  // Zero, a negative number, NaN or text that atof cannot parse selects the automatic scale: 1440
  // lines give about 1.333. Console text that fails this way does not fall back to the setting.
  if (!(v > 0)) v = float(s.height) / 1080.0f;
  return v;
}

const char* ui_text_scale_source() {
  const char* text = tarsel_cvar_text("text_scale");
  if (text && text[0]) return "VD_TEXT_SCALE";
  if (vd::config::settings_store().text_scale > 0) return "ui.text_scale";
  return "auto, holding the retail 1080p size";
}

// Works from the load-time copy rather than the record, so repeated changes of scale do not pile
// up rounding errors.
uint32_t write_font_record(const FontOriginal* o, float s) {
  const uint32_t record = o->record;
  for (int m = 0; m < 4; ++m)
    win_store16(record + 4 + 2 * m, uint16_t(int16_t(scaled(o->header[m], s, -32768, 32767))), "font metric");
  uint32_t drawing = 0;
  for (uint32_t g = 0; g < kFontGlyphs; ++g) {
    const uint32_t at = record + kFontGlyphTable + kFontGlyphBytes * g;
    for (int k = 0; k < 4; ++k)
      win_store16(at + 2 * k, uint16_t(int16_t(scaled(o->glyph[g][k], s, -32768, 32767))), "font glyph");
    win_store32(at + 8, uint32_t(int32_t(scaled(o->baseline[g], s, INT32_MIN, INT32_MAX))), "font baseline");
    // Tests the original size, so a glyph still counts when scaling rounds it down to zero.
    if (o->glyph[g][0] != 0 || o->glyph[g][1] != 0) ++drawing;
  }
  return drawing;
}

uint32_t ui_text_scale_reapply() {
  const float s = ui_text_scale();
  Fonts& f = fonts();
  if (f.held == 0) return 0;
  // An exact comparison is enough, because an unchanged setting and height produce the same float
  // again.
  if (f.applied >= 0 && s == f.applied) return 0;
  for (uint32_t i = 0; i < f.held; ++i) {
    write_font_record(&f.originals[i], s);
    if (prompt_glyphs_enabled()) prompt_glyph_publish_metrics(f.originals[i].record);
  }
  const vd::config::Settings& st = vd::config::settings_store();
  vd_log_info("UI TEXT: output is %ux%u now; %u loaded font(s) re-derived from %.3f to %.3f (%s).\n", st.width,
              st.height, f.held, double(f.applied), double(s), ui_text_scale_source());
  f.applied = s;
  return f.held;
}

// A straight line in the height: 600 lines give 0.916 and 1080 give 0.58.
float dialog_selection_retail_scale(uint32_t height) { return float(1.336 - 0.0007 * double(height)); }
float dialog_selection_scale(uint32_t height) { return dialog_selection_retail_scale(std::min(height, 600u)); }
// Zero up to 600 lines, where both scales agree; at 900 lines (0.916 - 0.706) x 7 is 1.47.
float dialog_selection_offset_correction(uint32_t height) {
  return (dialog_selection_scale(height) - dialog_selection_retail_scale(height)) * 7.0f;
}

TextScaleCounters text_scale_counters() {
  const Fonts& f = fonts();
  return {f.scaled, f.drawing, f.without, f.past, f.questions, f.pc_answers, f.held, f.applied};
}
DialogSelectionCounters dialog_selection_counters() { return g_selection; }
TextureProbeCounters texture_probe_counters() { return {g_probe_calls, g_site_count}; }

// The flag keeps the override from being registered twice; text_scale_reset_for_tests leaves it
// set because the override stays in place.
void texture_probe_arm() {
  if (g_probe_armed) return;
  g_probe_armed = true;
  vd_log_info("TEXTURE PROBE: armed (VD_TEXTURE_PROBE); overriding Vordo.exe getTexture 0x%08x\n", kGetTexture);
  x86_register_override(kExe, kGetTexture, get_texture);
}

void ui_text_scale_report() {
  const Fonts& f = fonts();
  // Before any font has loaded there is no applied scale, so the one that would be used now is
  // reported.
  const float s = f.applied >= 0 ? f.applied : ui_text_scale();
  vd_log_info("UI TEXT: scale %.3f (%s); %lu font(s) scaled, %lu drawing glyph(s), %lu font(s) that had none.\n",
              double(s), ui_text_scale_source(), (unsigned long)f.scaled, (unsigned long)f.drawing,
              (unsigned long)f.without);
  vd_log_info("UI TEXT: the HD font set was asked for %lu time(s); the retail answer would have been the PC set %lu "
              "time(s).\n",
              (unsigned long)f.questions, (unsigned long)f.pc_answers);
  if (f.past)
    vd_log_info("UI TEXT: %lu font(s) loaded past the %u the port can re-derive; those keep the size of the resolution "
                "they loaded at.\n",
                (unsigned long)f.past, kFontOriginals);
}

void dialog_selection_scale_report() {
  vd_log_info("DIALOG SELECTION: %lu transform-builder call(s), %lu selected-row call(s), %lu high-resolution "
              "correction(s), %lu input mismatch(es) refused.\n",
              (unsigned long)g_selection.calls, (unsigned long)g_selection.selected_rows,
              (unsigned long)g_selection.corrections, (unsigned long)g_selection.refused);
}

void text_scale_reset_for_tests() {
  delete g_fonts;
  g_fonts = nullptr;
  g_selection = DialogSelectionCounters{};
  g_site_count = 0;
  g_probe_calls = 0;
}

}  // namespace vd::native

void vd_texture_probe_report() {
  using namespace vd::native;
  if (!g_probe_armed) return;
  vd_log_info("TEXTURE PROBE: %lu getTexture call(s), %u distinct return-site(s)%s\n", (unsigned long)g_probe_calls,
              g_site_count, g_site_count >= kTextureProbeSites ? " (TABLE FULL -- later sites went unrecorded)" : "");
  for (uint32_t i = 0; i < g_site_count; ++i)
    vd_log_info("TEXTURE PROBE:   return to 0x%08x  x%lu\n", g_sites[i].address, (unsigned long)g_sites[i].count);
}

namespace {

// Exists for its initialiser, which registers the overrides during static initialisation without a
// call from elsewhere. The probe is armed only when its configuration value is non-empty.
[[maybe_unused]] const int g_registered = [] {
  using namespace vd::native;
  x86_register_override("Vordo.exe", kFontLoader, font_loader);
  x86_register_override("Vordo.exe", kFontTier, font_tier);
  x86_register_override("Vordo.exe", kDialogSelectionBuilder, dialog_selection);
  const char* probe = vd::config::config_override_get(vd::config::ConfigOverride::VD_TEXTURE_PROBE);
  if (probe && probe[0]) texture_probe_arm();
  return 3;
}();

}  // namespace
