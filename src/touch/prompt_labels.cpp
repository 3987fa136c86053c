// Pad glyph names, binding rows, prompt labels, the tutorial text redirect and the token
// resolver probe, with their overrides of the game's routines.
#include "touch/prompt_labels.h"

#include <cstdlib>
#include <cstring>

#include "config/overrides.h"
#include "cpu/cpu.h"
#include "cpu/guest_memory.h"
#include "guest/boundary.h"
#include "guest/guest_call.h"
#include "guest/guest_heap.h"
#include "guest/modules.h"
#include "guest/win_entry.h"
#include "input/controller_slots.h"
#include "input/host_pads.h"
#include "input/players.h"
#include "tarsel/log.h"
#include "touch/prompt_codepoints.h"
#include "touch/prompt_keycap_labels.h"

namespace {

using namespace vd::native;

// Replaces five routines of Vordo.exe so that bindings show as prompt pictures. The pad name and
// binding row overrides answer for pads themselves and otherwise run the game's body. The label
// override runs the body first, then prompt_label_compose puts a rewritten copy of the answer into
// one shared guest buffer. The text lookup override sends one call site to the asset reader, and
// the token resolver override watches which results are that buffer. All of them count into
// g_labels, which the report functions print.
constexpr uint32_t kPadName = 0x6281F0, kBindingRow = 0x6294B0, kLabel = 0x619E30, kTextLookup = 0x629BF0,
                   kAssetReader = 0x564B70, kTokenResolver = 0x4BD720;
constexpr uint32_t kPadNameBuffer = 0x66AEC8;  // image offset of the game's two-byte name buffer
constexpr uint32_t kTutorialSite = 0x1EC066;   // image offset of the tutorial's lookup return
constexpr uint32_t kAssetItemA = 0x281968, kAssetItemB = 0x285CBC;  // image offsets of the reader's items
// A longer label is left alone. The longest rewritten one takes 34 bytes: a 31-byte name, its two
// key-cap codes and the terminator.
constexpr uint32_t kLabelBytes = 512, kLabelMax = 126;

struct Site {
  uint32_t address, count;
};
// composed counts those of the calls that returned the styled label buffer, so it never exceeds
// calls.
struct Token {
  uint32_t id, calls, composed;
};

// The *_past members count calls that found their table full, not distinct addresses or ids: a
// 17th call site that calls three times adds 3 to sites_past.
struct Labels {
  uint64_t pad_glyphs = 0, pad_names = 0;
  uint64_t rows = 0, rows_answered = 0, rows_left = 0;
  uint64_t keycap = 0, pad = 0, unchanged = 0, alloc_failures = 0;
  uint64_t controller_asset = 0, pc_text = 0, unrelated = 0;
  uint64_t resolver_calls = 0, resolver_composed = 0;
  Site sites[16] = {};
  uint32_t site_count = 0;
  uint64_t sites_past = 0;
  Token tokens[24] = {};
  uint32_t token_count = 0;
  uint64_t tokens_past = 0;
  Site consumers[8] = {};
  uint32_t consumer_count = 0;
  uint64_t consumers_past = 0;
};
Labels g_labels;
// Guest address of the buffer shared by all rewritten labels, 0 until the first one. Each rewrite
// overwrites the text of the one before. It lies outside Labels, so resetting the counters does
// not lose the guest block.
uint32_t g_styled_label = 0;
int g_probe = -1;  // -1 until read

bool read32(uint32_t address, uint32_t* out) { return guest_memory_try_read(address, out, 4) == 1; }

// Linear search by address. A new address takes the next free slot with a count of 1, and entries
// are never evicted, so the table keeps the first N addresses seen.
template <size_t N>
void record(Site (&table)[N], uint32_t& count, uint64_t& past, uint32_t address) {
  for (uint32_t i = 0; i < count; ++i)
    if (table[i].address == address) {
      ++table[i].count;
      return;
    }
  if (count < N)
    table[count++] = {address, 1};
  else
    ++past;
}

uint8_t probe_byte() {
  // The setting is parsed once and cached. The parsed value lies in 0..255, so it cannot be
  // mistaken for the -1 that means unread, and the warning is logged at most once between resets.
  if (g_probe < 0) {
    g_probe = pad_glyph_probe_parse(vd::config::config_override_get(vd::config::ConfigOverride::VD_PAD_GLYPH_PROBE));
    if (g_probe)
      vd_log_warn("PAD-GLYPHS: VD_PAD_GLYPH_PROBE -- every pad prompt will draw byte 0x%02x ('%c') instead of its "
                  "glyph. This is a diagnostic; unset it to see the real art.\n",
                  g_probe, g_probe >= 32 && g_probe <= 126 ? char(g_probe) : '.');
  }
  return uint8_t(g_probe);
}

// On entry the stack holds the return address, then device and control. Both are read without
// moving ESP, so the game's body can still run on the untouched frame.
void pad_name(X86pCpu* cpu) {
  uint32_t device = 0, control = 0;
  read32(cpu->esp + 4, &device);
  read32(cpu->esp + 8, &control);
  const uint8_t g = pad_glyph_code(control);
  // Devices 3..12 are controller slots 0..9, so device 7 asks for slot 4. Any other device gives
  // -1 and keeps the game's name.
  const int pad = device >= 3 && device <= 12 ? vd::input::dinput8_controller_host_pad_for_slot(int(device) - 3) : -1;
  const uint32_t image = x86_module_base("Vordo.exe");
  if (g && pad >= 0 && prompt_glyphs_enabled() && prompt_glyph_available(g) &&
      vd::input::dinput_pad_uses_xbox_glyphs(pad) && image) {
    // The probe replaces a glyph that has already passed the checks above, so names the game would
    // have written itself stay as they are.
    const uint8_t probe = probe_byte();
    const uint32_t buffer = image + kPadNameBuffer;
    // The name is a one-character string: the code, then a terminator, which fills the two-byte
    // buffer exactly.
    win_store8(buffer, probe ? probe : g, "pad glyph name");
    win_store8(buffer + 1, 0, "pad glyph name");
    win_ret(cpu, buffer, 2);
    ++g_labels.pad_glyphs;
    return;
  }
  ++g_labels.pad_names;
  x86_guest_body(cpu, "Vordo.exe", kPadName);
}

// Tries the row's four binding slots in order and answers with the first one bound to a pad that
// is the active source. If slot 0 holds a keyboard key and slot 2 an active pad, slot 2 is the
// answer. With no such slot the game's body runs on the unchanged stack.
void binding_row(X86pCpu* cpu) {
  ++g_labels.rows;
  uint32_t row = 0, device_out = 0, control_out = 0;
  read32(cpu->esp + 4, &row);
  read32(cpu->esp + 12, &device_out);
  read32(cpu->esp + 16, &control_out);
  if (row < 42 && prompt_glyphs_enabled()) {
    for (unsigned slot = 0; slot < 4; ++slot) {
      uint32_t device = 0, control = 0;
      if (!vd::input::input_bindings_read(cpu->ecx, row, slot, &device, &control)) continue;
      if (device < 3 || device > 12) continue;
      const int pad = vd::input::dinput8_controller_host_pad_for_slot(int(device) - 3);
      if (pad < 0 || !vd::input::player_input_pad_is_active_source(pad)) continue;
      // Either output pointer may be null, and its value is then not written.
      if (device_out) win_store32(device_out, device, "binding row device");
      if (control_out) win_store32(control_out, control, "binding row control");
      // Drops the return address and four stack arguments, 4 + 16 bytes, as the replaced body
      // would have on its return.
      cpu->esp += 20;  // EAX stays as it was
      ++g_labels.rows_answered;
      return;
    }
  }
  ++g_labels.rows_left;
  x86_guest_body(cpu, "Vordo.exe", kBindingRow);
}

void label(X86pCpu* cpu) {
  uint32_t ret = 0;
  // The return address has to be read before the body runs, because the body's return pops it from
  // the stack.
  read32(cpu->esp, &ret);
  x86_guest_body(cpu, "Vordo.exe", kLabel);
  cpu->eax = prompt_label_compose(cpu->eax, ret);
}

// Three outcomes: a call from any other site runs the game's lookup, the tutorial site without a
// gamepad does the same but is counted apart, and the tutorial site with a gamepad is answered by
// the asset reader.
void text_lookup(X86pCpu* cpu) {
  const uint32_t image = x86_module_base("Vordo.exe");
  const uint32_t entry = cpu->esp;
  uint32_t ret = 0;
  read32(entry, &ret);
  if (!image || ret != image + kTutorialSite) {
    ++g_labels.unrelated;
    x86_guest_body(cpu, "Vordo.exe", kTextLookup);
    return;
  }
  // Rebases the return address from where the image is loaded to base 0x400000, the form the
  // function compares with. The site has already matched, so the gamepad flag decides here.
  if (!dialog_prompts_use_asset_text(vd::input::player_input_uses_gamepad(0), ret - image + 0x400000)) {
    ++g_labels.pc_text;
    x86_guest_body(cpu, "Vordo.exe", kTextLookup);
    return;
  }
  cpu->ecx = entry + 28;
  // Builds the reader's frame below the lookup's own: two item addresses, then the return address
  // on top. With ESP at 0x1000 on entry, the reader starts at 0xFF4.
  const uint32_t pushes[3] = {image + kAssetItemA, image + kAssetItemB, ret};
  for (uint32_t value : pushes) {
    cpu->esp -= 4;
    win_store32(cpu->esp, value, "tutorial text reader argument");
  }
  x86_guest_body(cpu, "Vordo.exe", kAssetReader);
  // The reader must pop its return address and both arguments, 12 bytes, which brings ESP back to
  // entry. Any other value means the caller's frame would be misread.
  if (cpu->esp != entry) {
    vd_log_error("DIALOG-PROMPTS: asset text reader returned with ESP 0x%08x, expected 0x%08x; refusing a corrupted "
                 "guest stack.\n",
                 cpu->esp, entry);
    win_stop();
  }
  // Pops the lookup's own return address, which is still at entry. Whatever lies above it is left
  // to the caller.
  cpu->esp = entry + 4;
  ++g_labels.controller_asset;
}

// Observes without changing the answer: EAX stays as the game's body left it. The return address
// and token are read first, while they are still at known places on the stack.
void token_resolver(X86pCpu* cpu) {
  Labels& l = g_labels;
  ++l.resolver_calls;
  uint32_t ret = 0, token = 0;
  read32(cpu->esp, &ret);
  read32(cpu->esp + 4, &token);
  x86_guest_body(cpu, "Vordo.exe", kTokenResolver);
  // Compared after the body, since a label composed while it runs may have just created the
  // buffer. The non-zero test keeps a null answer from matching a buffer that does not exist yet.
  const bool composed = g_styled_label && cpu->eax == g_styled_label;
  if (composed) {
    ++l.resolver_composed;
    record(l.consumers, l.consumer_count, l.consumers_past, ret);
  }
  for (uint32_t i = 0; i < l.token_count; ++i)
    if (l.tokens[i].id == token) {
      ++l.tokens[i].calls;
      l.tokens[i].composed += composed;
      return;
    }
  if (l.token_count < 24)
    l.tokens[l.token_count++] = {token, 1, composed ? 1u : 0u};
  else
    ++l.tokens_past;
}

}  // namespace

namespace vd::native {

// A 0 means the control has no prompt code, and pad_name then keeps the game's name. The bound
// keeps the index inside the 31 entries.
uint8_t pad_glyph_code(uint32_t control) {
  static const uint8_t kTable[31] = {0,   148, 147, 146, 145, 134, 135, 152, 151, 150, 149,
                                     0,   0,   0,   0,   0,   0,   144, 143, 142, 141, 128,
                                     129, 130, 131, 132, 133, 137, 136, 138, 139};
  return control < 31 ? kTable[control] : 0;
}

// Examples: "A" and "0x41" both give 65, "0" gives 48 because no x follows, and "0x1FF" is masked
// to 255. "0x" with no digits gives 0, which leaves the probe off.
uint8_t pad_glyph_probe_parse(const char* text) {
  if (!text || !*text) return 0;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return uint8_t(strtoul(text + 2, nullptr, 16) & 0xFF);
  return uint8_t(text[0]);
}

int prompt_label_rewrite(const uint8_t* label, uint8_t* out, uint64_t capacity) {
  if (!label || !out || capacity == 0) return 0;
  const size_t n = strlen(reinterpret_cast<const char*>(label));
  // Tested before the key-cap form, which a three-byte label would also fit. "[", 148, "]" becomes
  // 148, 0. A code whose glyph is unavailable returns 0 here and does not fall through to a key
  // cap.
  if (n == 3 && label[0] == '[' && label[2] == ']' && label[1] >= 128 && label[1] <= 152) {
    if (capacity < 2 || !prompt_glyph_available(label[1])) return 0;
    out[0] = label[1];
    out[1] = 0;
    return 1;
  }
  // Needs both brackets and at least one character between them, so "[]" with n = 2 is refused.
  if (n < 3 || label[0] != '[' || label[n - 1] != ']') return 0;
  if (!prompt_glyph_available(kKeycapOpen) || !prompt_glyph_available(kKeycapClose)) return 0;
  const size_t name = n - 2;
  // The length limit also keeps the name inside run, which has room for 31 units and the two frame
  // codes.
  if (name > kKeycapNameMax || (name == 3 && memcmp(label + 1, "???", 3) == 0)) return 0;
  uint16_t run[kKeycapNameMax + 2];
  run[0] = kKeycapOpen;
  for (size_t i = 0; i < name; ++i) run[1 + i] = label[1 + i];
  run[name + 1] = kKeycapClose;
  // The run must be accepted at its full length. For "[Tab]" n is 5: three letters plus the
  // opening and closing codes that take the place of the brackets.
  if (keycap_run_length(run, uint32_t(name + 2), 0) != n) return 0;
  // Gets the art before the label is changed, because prompt_glyph_loop_step stops with an error
  // when a key-cap run has none at draw time.
  const vd_keycap_art* art = keycap_label_art(run + 1, uint32_t(name));
  // The output needs n + 1 bytes, as the two codes replace the two brackets and a terminator
  // follows: "[Tab]" takes 6.
  if (n >= capacity || !art) return 0;
  out[0] = kKeycapOpen;
  memcpy(out + 1, label + 1, name);
  out[name + 1] = kKeycapClose;
  out[name + 2] = 0;
  return 2;
}

uint32_t prompt_label_buffer() { return g_styled_label; }

uint32_t prompt_label_compose(uint32_t label, uint32_t return_address) {
  Labels& l = g_labels;
  // Recorded before any early return, so the site table covers unchanged labels too.
  record(l.sites, l.site_count, l.sites_past, return_address);
  if (label == 0 || !prompt_glyphs_enabled()) {
    ++l.unchanged;
    return label;
  }
  uint8_t copy[kLabelMax + 1];
  size_t n = 0;
  // Reads byte by byte and stops at the terminator, so memory past a short label is not touched. A
  // 126-character label ends with its terminator in copy[126]; a longer one leaves n at 127 and is
  // returned as it was.
  for (; n <= kLabelMax; ++n) {
    if (guest_memory_try_read(label + uint32_t(n), &copy[n], 1) != 1) {
      ++l.unchanged;
      return label;
    }
    if (copy[n] == 0) break;
  }
  if (n > kLabelMax) {
    ++l.unchanged;
    return label;
  }
  uint8_t out[kLabelBytes];
  // Composed in host memory first, so a refused label leaves the guest buffer untouched.
  const int result = prompt_label_rewrite(copy, out, sizeof out);
  if (result == 0) {
    ++l.unchanged;
    return label;
  }
  // Allocated when first needed. After a failure the address stays 0, so the next rewritten label
  // tries again.
  if (!g_styled_label) g_styled_label = guest_malloc(kLabelBytes);
  if (!g_styled_label) {
    ++l.alloc_failures;
    return label;
  }
  // Copies up to and including the terminator, which prompt_label_rewrite writes whenever its
  // result is not 0.
  for (uint32_t i = 0;; ++i) {
    win_store8(g_styled_label + i, out[i], "styled prompt label");
    if (!out[i]) break;
  }
  ++(result == 1 ? l.pad : l.keycap);
  return g_styled_label;
}

int dialog_prompts_use_asset_text(int uses_gamepad, uint32_t return_address) {
  return uses_gamepad && return_address == 0x400000 + kTutorialSite;
}

void pad_glyphs_report() {
  const Labels& l = g_labels;
  vd_log_info("  Xbox prompt names: %lu glyph(s), %lu original name(s); native prompt rendering %s\n",
              (unsigned long)l.pad_glyphs, (unsigned long)l.pad_names,
              prompt_glyphs_enabled() ? "enabled" : "disabled");
  vd_log_info("  Xbox prompt rows: %lu label read(s) -- %lu answered with the row's pad binding, %lu had none and used "
              "the game's own slot order\n",
              (unsigned long)l.rows, (unsigned long)l.rows_answered, (unsigned long)l.rows_left);
  prompt_labels_report();
}

void prompt_labels_report() {
  const Labels& l = g_labels;
  vd_log_info("  Prompt labels: %lu keycap, %lu pad, %lu unchanged; %lu guest buffer allocation failure(s)\n",
              (unsigned long)l.keycap, (unsigned long)l.pad, (unsigned long)l.unchanged,
              (unsigned long)l.alloc_failures);
  // prompt_label_compose records its caller before anything else, so an empty table means it was
  // not called since the last reset.
  if (l.site_count == 0) {
    vd_log_info("        asked for by NOBODY in this run -- 0 call(s) reached FUN_00619e30, so nothing here is evidence "
                "about where a label goes.\n");
    return;
  }
  vd_log_info("        asked for from %u distinct call site(s)%s:\n", l.site_count,
              l.sites_past ? " (TABLE FULL -- later sites went unrecorded)" : "");
  for (uint32_t i = 0; i < l.site_count; ++i)
    vd_log_info("           return to 0x%08x  x%lu\n", l.sites[i].address, (unsigned long)l.sites[i].count);
  if (l.sites_past) vd_log_info("           %lu call(s) from sites past the table\n", (unsigned long)l.sites_past);
}

void dialog_prompts_report() {
  const Labels& l = g_labels;
  vd_log_info("  Tutorial dialog text: %lu controller asset, %lu PC override, %lu unrelated localization lookup(s)\n",
              (unsigned long)l.controller_asset, (unsigned long)l.pc_text, (unsigned long)l.unrelated);
}

void prompt_tokens_report() {
  const Labels& l = g_labels;
  vd_log_info("  Menu token resolver FUN_004bd720: %lu call(s) for %u distinct token id(s); %lu handed back one of the "
              "port's composed labels\n",
              (unsigned long)l.resolver_calls, l.token_count, (unsigned long)l.resolver_composed);
  if (l.resolver_calls == 0) {
    vd_log_info("        the resolver was never entered, so this run says NOTHING about which tokens become "
                "prompts.\n");
    return;
  }
  for (uint32_t i = 0; i < l.token_count; ++i)
    vd_log_info("           token 0x%08x  x%lu, %lu composed by the port%s\n", l.tokens[i].id,
                (unsigned long)l.tokens[i].calls, (unsigned long)l.tokens[i].composed,
                l.tokens[i].composed ? "" : "  <- FLAT TEXT, no key cap and nothing a finger can press");
  if (l.tokens_past) vd_log_info("           %lu call(s) for token ids past the table\n", (unsigned long)l.tokens_past);
  for (uint32_t i = 0; i < l.consumer_count; ++i)
    vd_log_info("           our label consumed at 0x%08x  x%lu\n", l.consumers[i].address,
                (unsigned long)l.consumers[i].count);
  if (l.consumers_past) vd_log_info("           %lu consumer(s) past the table\n", (unsigned long)l.consumers_past);
}

// The next probe_byte call reads the setting again, while the next rewritten label reuses the
// guest block instead of allocating another.
void prompt_labels_reset_for_tests() {
  g_labels = Labels{};
  g_probe = -1;
}

}  // namespace vd::native

namespace {

// The initializer runs during static initialization and registers the overrides as a side effect.
// The value it returns merely gives the variable something to hold.
[[maybe_unused]] const int g_registered = [] {
  x86_register_override("Vordo.exe", kPadName, pad_name);
  x86_register_override("Vordo.exe", kBindingRow, binding_row);
  x86_register_override("Vordo.exe", kLabel, label);
  x86_register_override("Vordo.exe", kTextLookup, text_lookup);
  x86_register_override("Vordo.exe", kTokenResolver, token_resolver);
  return 5;
}();

}  // namespace
