// "vdnative.conf": the reader (the whole file validated before any of it is applied, with
// the older per-player input keys migrated to device owners) and the writer (a temporary
// sibling flushed to disk, then moved over the file in one step).
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "config/settings.h"
#include "tarsel/platform.h"

namespace vd::config {

namespace {

// Room for a line of kSettingsLineMax (510) bytes, its line break and the terminating NUL.
constexpr std::size_t kLineBufferBytes = 512;
// Must begin with "#", since the reader takes any other line without "=" as an error.
constexpr const char* kHeader = "# vdnative settings -- edited by the in-game RmlUi menu";
constexpr const char* kWhiteSpace = " \t\n\v\f\r";

// The loader's ranges. Saving refuses values outside them too, so that a saved file
// always loads back.
constexpr std::uint32_t kWidthMin = 640, kWidthMax = 7680;
constexpr std::uint32_t kHeightMin = 480, kHeightMax = 4320;
// Zero lies outside this range and is allowed separately, as the automatic scale.
constexpr double kTextScaleMin = 0.5, kTextScaleMax = 4.0;

// Device choices of the older file form; they live only while a file is loaded, until
// migrate_legacy turns them into owners.
enum class LegacyDevice : std::uint32_t { none = 0, automatic = 1, keyboard = 2, gamepad = 3 };

// What the older keys said about one player. `gamepad` is filled only for LegacyDevice::gamepad;
// `profile` counts only for the automatic and keyboard choices, where it also names the preferred
// keyboard.
struct LegacyPlayer {
  LegacyDevice device;
  char gamepad[kControllerIdBytes];
  std::uint32_t profile;
};

// The attribute lets the compiler check the arguments against the format, which is parameter 3
// with its values from 4 on.
void message(char* buffer, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void message(char* buffer, std::size_t size, const char* format, ...) {
  // Callers may pass no buffer, so every result can be reported without a test at the call.
  if (!buffer || size == 0) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, size, format, args);
  va_end(args);
}

// strchr also finds the terminating NUL of its text, so '\0' must be excluded first; otherwise
// trim would run past the end of the string.
bool is_space(char c) { return c != '\0' && std::strchr(kWhiteSpace, c) != nullptr; }

// Shortens the text in place and returns a pointer into the same buffer. A text of white space
// alone becomes empty, because the second loop stops at `text`.
char* trim(char* text) {
  while (is_space(*text)) ++text;
  char* end = text + std::strlen(text);
  while (end > text && is_space(end[-1])) --end;
  *end = '\0';
  return text;
}

// An unsigned decimal of digits alone, without overflow, within low..high.
bool number(const char* text, std::uint64_t low, std::uint64_t high, std::uint64_t* out) {
  if (!text || !*text) return false;
  std::uint64_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    const unsigned digit = static_cast<unsigned>(*p - '0');
    // Tests before multiplying, as the product itself could wrap. With value 1844674407370955161 a
    // digit 5 gives exactly UINT64_MAX and passes; for a digit 6 the limit drops to
    // 1844674407370955160 and the text is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  if (value < low || value > high) return false;
  *out = value;
  return true;
}

// "unassigned" (-1) or a player 0..3.
bool parse_owner(const char* text, std::int8_t* out) {
  // The word is the only spelling for no owner: "-1" fails, since number takes digits alone.
  if (std::strcmp(text, "unassigned") == 0) {
    *out = -1;
    return true;
  }
  std::uint64_t v = 0;
  if (!number(text, 0, 3, &v)) return false;
  *out = static_cast<std::int8_t>(v);
  return true;
}

// Leaves `profile` alone, because it comes from a key of its own that may stand before or after
// this one.
bool parse_legacy_device(const char* text, LegacyPlayer* player) {
  static constexpr struct {
    const char* name;
    LegacyDevice device;
  } kDevices[] = {{"none", LegacyDevice::none}, {"auto", LegacyDevice::automatic}, {"keyboard", LegacyDevice::keyboard}};
  for (const auto& d : kDevices) {
    if (std::strcmp(text, d.name) == 0) {
      player->device = d.device;
      std::memset(player->gamepad, 0, sizeof player->gamepad);
      return true;
    }
  }
  constexpr const char* kGamepadPrefix = "gamepad:";
  const std::size_t prefix = std::strlen(kGamepadPrefix);
  if (std::strncmp(text, kGamepadPrefix, prefix) != 0) return false;
  const char* id = text + prefix;
  const std::size_t length = std::strlen(id);
  // The id needs at least one character and must leave room for the terminator in its field.
  if (length < 1 || length >= kControllerIdBytes) return false;
  player->device = LegacyDevice::gamepad;
  std::memset(player->gamepad, 0, sizeof player->gamepad);
  std::memcpy(player->gamepad, id, length);
  return true;
}

// A key "<prefix><digit 0..3><suffix>" with nothing after the suffix: the digit, or -1.
int indexed_key(const char* key, const char* prefix, const char* suffix) {
  const std::size_t n = std::strlen(prefix);
  if (std::strncmp(key, prefix, n) != 0) return -1;
  const char digit = key[n];
  // A key that ends right after the prefix has NUL here and is refused before anything beyond it
  // is read. "input.keyboard2.player" gives 2; "input.keyboard12.player" takes '1' as the digit,
  // and the rest "2.player" does not match the suffix.
  if (digit < '0' || digit > '3') return -1;
  return std::strcmp(key + n + 1, suffix) == 0 ? digit - '0' : -1;
}

// "input.profile%u.row%u", profile 0..3, row 0..41, value 0..65535.
bool parse_profile_binding(Settings* s, const char* key, const char* value) {
  // The caller has already matched "input.profile", so skipping its length stays within the key.
  const char* p = key + std::strlen("input.profile");
  const char* dot = std::strchr(p, '.');
  if (!dot || std::strncmp(dot, ".row", 4) != 0) return false;
  char profile_text[8] = {};
  const std::size_t profile_length = static_cast<std::size_t>(dot - p);
  // The profile number must be copied out, as number reads up to a NUL; seven digits plus the
  // terminator fit.
  if (profile_length == 0 || profile_length >= sizeof profile_text) return false;
  std::memcpy(profile_text, p, profile_length);
  std::uint64_t profile = 0, row = 0, binding = 0;
  if (!number(profile_text, 0, kKeyboardProfileCount - 1, &profile)) return false;
  if (!number(dot + 4, 0, kKeyboardProfileRows - 1, &row)) return false;
  if (!number(value, 0, 65535, &binding)) return false;
  // All three numbers are checked before the first store. "input.profile2.row17" with value 30
  // sets binding[17] of profile 2 to 30.
  s->profiles[profile].binding[row] = static_cast<std::uint16_t>(binding);
  // Set for a binding of 0 as well, so a row deliberately left unbound differs from one that was
  // not changed.
  s->profiles[profile].overridden[row] = 1;
  return true;
}

// A decimal floating-point number as the whole value: exactly 0, or 0.5..4.0.
bool parse_text_scale(const char* text, float* out) {
  // Limits the characters first, because strtod would also accept leading white space,
  // hexadecimal, "inf" and "nan".
  if (!*text || std::strspn(text, "0123456789.eE+-") != std::strlen(text)) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  // The whole text must be consumed, and a value too large or too small for a double is refused
  // through ERANGE, which is why errno is cleared before the call.
  if (end == text || *end != '\0' || errno == ERANGE) return false;
  if (!(v == 0.0 || (v >= kTextScaleMin && v <= kTextScaleMax))) return false;
  *out = static_cast<float>(v);
  return true;
}

// Collects a file's contents away from the caller's record. The two flags note which form of input
// keys appeared; settings_load refuses a file that has both.
struct LoadState {
  Settings settings;
  LegacyPlayer legacy[kPlayerCount];
  bool current_keys = false;
  bool legacy_keys = false;
};

// Handles one key and value, already trimmed. False, for an unknown key as for a bad value, makes
// settings_load reject the file. A repeated key overwrites the earlier value; rules that span
// several lines are checked after the last one.
bool apply_line(LoadState& st, const char* key, const char* value) {
  Settings& s = st.settings;
  std::uint64_t v = 0;
  if (std::strncmp(key, "ui.hud.", 7) == 0) return vd_hud_settings_parse(&s.hud, key + 7, value) != 0;
  if (std::strcmp(key, "video.width") == 0) {
    if (!number(value, kWidthMin, kWidthMax, &v)) return false;
    s.width = static_cast<std::uint32_t>(v);
    return true;
  }
  if (std::strcmp(key, "video.height") == 0) {
    if (!number(value, kHeightMin, kHeightMax, &v)) return false;
    s.height = static_cast<std::uint32_t>(v);
    return true;
  }
  if (std::strcmp(key, "video.mode") == 0) return window_mode_parse(value, &s.window_mode) != 0;
  if (std::strcmp(key, "video.dynamic_shadows") == 0) {
    if (!number(value, 0, 1, &v)) return false;
    s.dynamic_shadows = static_cast<std::uint8_t>(v);
    return true;
  }
  if (std::strcmp(key, "video.shadow_resolution") == 0) {
    // A power of two has a single bit set, so v & (v - 1) is 0; within the range that leaves 512,
    // 1024, 2048 and 4096. For 1536 the result is 1024, and the value is refused.
    if (!number(value, 512, 4096, &v) || (v & (v - 1)) != 0) return false;
    s.shadow_resolution = static_cast<std::uint16_t>(v);
    return true;
  }
  if (std::strcmp(key, "ui.text_scale") == 0) return parse_text_scale(value, &s.text_scale);
  if (std::strcmp(key, "boot.mode") == 0) return boot_mode_parse(value, &s.boot_mode) != 0;
  if (std::strcmp(key, "gameplay.extraction_revive") == 0)
    return extraction_revive_parse(value, &s.extraction_revive) != 0;
  if (std::strcmp(key, "input.touch_controls") == 0) {
    if (!number(value, 0, 2, &v)) return false;
    s.touch_controls = static_cast<std::uint8_t>(v);
    return true;
  }
  if (std::strcmp(key, "input.assignment_version") == 0) {
    // Marks the newer form before the version is compared; any version but "2" then fails the
    // line.
    st.current_keys = true;
    return std::strcmp(value, "2") == 0;
  }
  int i = -1;
  if ((i = indexed_key(key, "input.keyboard", ".player")) >= 0) {
    st.current_keys = true;
    return parse_owner(value, &s.keyboard_owner[i]);
  }
  if ((i = indexed_key(key, "input.controller", ".id")) >= 0) {
    st.current_keys = true;
    const std::size_t length = std::strlen(value);
    // An empty value is accepted and stands for a free record, which is how the writer stores one.
    if (length >= kControllerIdBytes) return false;
    std::memset(s.controllers[i].id, 0, kControllerIdBytes);
    std::memcpy(s.controllers[i].id, value, length);
    return true;
  }
  if ((i = indexed_key(key, "input.controller", ".player")) >= 0) {
    st.current_keys = true;
    return parse_owner(value, &s.controllers[i].owner);
  }
  if ((i = indexed_key(key, "input.player", ".device")) >= 0) {
    st.legacy_keys = true;
    return parse_legacy_device(value, &st.legacy[i]);
  }
  if ((i = indexed_key(key, "input.player", ".profile")) >= 0) {
    st.legacy_keys = true;
    if (!number(value, 0, kKeyboardProfileCount - 1, &v)) return false;
    st.legacy[i].profile = static_cast<std::uint32_t>(v);
    return true;
  }
  // Binding rows set neither form flag, so they may accompany the older or the newer input keys.
  if (std::strncmp(key, "input.profile", 13) == 0) return parse_profile_binding(&s, key, value);
  return false;
}

// The older form named a device per player; it becomes device owners here.
bool migrate_legacy(LoadState& st) {
  Settings& s = st.settings;
  KeyboardProfile as_read[kKeyboardProfileCount];
  std::memcpy(as_read, s.profiles, sizeof as_read);
  bool claimed[kKeyboardCount] = {};
  // Marks the keyboards whose profile some player asked for, so that a copied profile is not
  // placed over bindings that another player uses.
  for (const LegacyPlayer& p : st.legacy)
    if (p.device == LegacyDevice::automatic || p.device == LegacyDevice::keyboard) claimed[p.profile] = true;
  // Removes the default owner of keyboard 0, so that only the older keys decide the assignments.
  for (std::int8_t& owner : s.keyboard_owner) owner = -1;
  for (ControllerAssignment& record : s.controllers) {
    std::memset(record.id, 0, sizeof record.id);
    record.owner = -1;
  }
  // Player 0 must come first: the assign functions refuse any result in which player 0 has no
  // device. A file that gives player 0 none but a later player one therefore fails here.
  for (unsigned player = 0; player < kPlayerCount; ++player) {
    const LegacyPlayer& p = st.legacy[player];
    if (p.device == LegacyDevice::automatic || p.device == LegacyDevice::keyboard) {
      const unsigned k = p.profile;
      unsigned keyboard = k;
      // Keyboard k reads profile k, so two players on one profile need a copy of it. If players 0
      // and 1 both name profile 0, player 0 gets keyboard 0; player 1 gets the first unclaimed
      // free one, say keyboard 1, and profile 1 becomes a copy of profile 0.
      if (s.keyboard_owner[k] != -1) {
        keyboard = kKeyboardCount;
        for (unsigned j = 0; j < kKeyboardCount; ++j) {
          if (!claimed[j] && s.keyboard_owner[j] == -1) {
            keyboard = j;
            break;
          }
        }
        // kKeyboardCount means that no keyboard was found, and it would index past the profiles.
        if (keyboard == kKeyboardCount) return false;
        s.profiles[keyboard] = as_read[k];
      }
      if (!settings_assign_keyboard(&s, keyboard, static_cast<int>(player))) return false;
    } else if (p.device == LegacyDevice::gamepad) {
      if (!settings_assign_controller(&s, p.gamepad, static_cast<int>(player))) return false;
    }
  }
  return true;
}

// Everything beyond the validity rules that a file must hold to load back unchanged: the
// loader's ranges, and gamepad ids that survive a line of the file (no line breaks, no
// white space at either end, which the reader would trim).
bool savable(const Settings& s) {
  if (s.width < kWidthMin || s.width > kWidthMax || s.height < kHeightMin || s.height > kHeightMax) return false;
  // settings_valid does not look at the window mode, and a bad one would be written as "invalid",
  // which the reader refuses.
  if (static_cast<std::uint32_t>(s.window_mode) > 2) return false;
  const double scale = s.text_scale;
  // Phrased as what is allowed and then negated, so that a NaN, for which every comparison is
  // false, is refused as well.
  if (!(scale == 0.0 || (scale >= kTextScaleMin && scale <= kTextScaleMax))) return false;
  for (const ControllerAssignment& record : s.controllers) {
    const std::size_t length = strnlen(record.id, kControllerIdBytes);
    if (length == 0) continue;
    // strpbrk needs a terminated id; settings_save runs settings_valid first, which guarantees
    // that.
    if (std::strpbrk(record.id, "\n\r") != nullptr) return false;
    if (is_space(record.id[0]) || is_space(record.id[length - 1])) return false;
  }
  return true;
}

// Writes the two forms that parse_owner reads: the word for a negative owner, otherwise the player
// number.
void print_owner(FILE* f, const char* key, int owner) {
  if (owner < 0) std::fprintf(f, "%s=unassigned\n", key);
  else std::fprintf(f, "%s=%d\n", key, owner);
}

}  // namespace

// Reads into a local state that starts from the defaults, so keys absent from the file keep their
// default. `out` is written only on the two successful ways out: no file, or a file that passed
// every check.
int settings_load(Settings* out, const char* path, char* msg, std::size_t msg_size) {
  if (!out || !path) {
    message(msg, msg_size, "cannot open %s: %s", path ? path : "(null)", std::strerror(EINVAL));
    return 0;
  }
  LoadState st{};
  settings_defaults(&st.settings);
  // Starting point for an older file that leaves players out: player 0 gets keyboard 0
  // automatically and the others get nothing. It has no effect unless an older key is read.
  for (unsigned p = 0; p < kPlayerCount; ++p) {
    st.legacy[p].device = p == 0 ? LegacyDevice::automatic : LegacyDevice::none;
    st.legacy[p].profile = p;
  }
  FILE* f = vd_fopen_regular(path);
  if (!f) {
    // Only a file that does not exist counts as a first start. Any other failure to open is
    // reported, so an unreadable file is not mistaken for a missing one.
    if (errno == ENOENT) {
      *out = st.settings;
      message(msg, msg_size, "settings file does not exist; defaults loaded");
      return 1;
    }
    message(msg, msg_size, "cannot open %s: %s", path, vd_open_regular_error(errno));
    return 0;
  }
  char line[kLineBufferBytes];
  unsigned number_of_line = 0;
  while (std::fgets(line, sizeof line, f)) {
    ++number_of_line;
    std::size_t length = std::strlen(line);
    const bool ended = length > 0 && line[length - 1] == '\n';
    const std::size_t content = ended ? length - 1 : length;
    // A line without its line break is accepted only at the end of the file; otherwise fgets ran
    // out of room or a NUL byte hides the rest. A last line of 511 bytes reaches the end of the
    // file but is still over the limit of 510.
    if (content > kSettingsLineMax || (!ended && !std::feof(f))) {
      std::fclose(f);
      message(msg, msg_size, "%s:%u is longer than %zu bytes", path, number_of_line, kSettingsLineMax);
      return 0;
    }
    char* text = trim(line);
    // "#" starts a comment only at the beginning of a line; after a value it would be part of that
    // value.
    if (*text == '\0' || *text == '#') continue;
    // Splits at the first "=", so a gamepad id may contain further ones.
    char* equals = std::strchr(text, '=');
    bool ok = equals != nullptr;
    if (ok) {
      *equals = '\0';
      ok = apply_line(st, trim(text), trim(equals + 1));
    }
    if (!ok) {
      std::fclose(f);
      message(msg, msg_size, "%s:%u has an unknown key or invalid value", path, number_of_line);
      return 0;
    }
  }
  // fgets returns null for an error as well as for the end of the file, so the two are told apart
  // here. errno is kept because fclose may change it.
  const bool read_error = std::ferror(f) != 0;
  const int read_errno = errno;
  std::fclose(f);
  if (read_error) {
    message(msg, msg_size, "cannot read %s: %s", path, std::strerror(read_errno));
    return 0;
  }
  bool ok = true;
  // Migration waits for the whole file, since a player's device and profile are separate lines in
  // any order. A file with both forms is refused, as they could contradict each other.
  if (st.legacy_keys) ok = !st.current_keys && migrate_legacy(st);
  if (!ok || !settings_valid(&st.settings)) {
    message(msg, msg_size, "%s has invalid settings or conflicting device assignments", path);
    return 0;
  }
  *out = st.settings;
  message(msg, msg_size, "settings loaded");
  return 1;
}

// Every check comes before the first write, and the existing file is touched only by the final
// replacement, so an earlier failure leaves it as it was.
int settings_save(const Settings* s, const char* path, char* msg, std::size_t msg_size) {
  if (!s || !path || !settings_valid(s) || !savable(*s)) {
    message(msg, msg_size, "settings contain invalid values or conflicting device assignments");
    return 0;
  }
  char temporary[kSettingsPathBytes];
  const int n = std::snprintf(temporary, sizeof temporary, "%s.new", path);
  // snprintf returns the length it needed, so a cut-off name is noticed here. With ".new" and the
  // NUL, a path of up to 1195 bytes fits in 1200.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof temporary) {
    message(msg, msg_size, "settings path is too long");
    return 0;
  }
  // Opening with "w" empties any temporary file that an interrupted save left behind.
  FILE* f = std::fopen(temporary, "w");
  if (!f) {
    message(msg, msg_size, "cannot write %s: %s", temporary, std::strerror(errno));
    return 0;
  }
  // The fprintf results below are not tested one by one; the stream remembers an error, and ferror
  // finds it before the file is published.
  std::fprintf(f, "%s\n", kHeader);
  std::fprintf(f, "video.width=%u\nvideo.height=%u\nvideo.mode=%s\n", s->width, s->height,
               window_mode_name(s->window_mode));
  std::fprintf(f, "video.dynamic_shadows=%u\nvideo.shadow_resolution=%u\n", unsigned{s->dynamic_shadows},
               unsigned{s->shadow_resolution});
  // %g writes the automatic scale as "0" and 1.25 as "1.25", both within the characters that
  // parse_text_scale allows.
  std::fprintf(f, "ui.text_scale=%g\n", static_cast<double>(s->text_scale));
  if (!vd_hud_settings_write(&s->hud, f)) {
    std::fclose(f);
    message(msg, msg_size, "cannot write HUD settings");
    return 0;
  }
  std::fprintf(f, "boot.mode=%s\n", boot_mode_name(s->boot_mode));
  std::fprintf(f, "gameplay.extraction_revive=%s\n", extraction_revive_name(s->extraction_revive));
  std::fprintf(f, "input.touch_controls=%u\n", unsigned{s->touch_controls});
  // Must agree with the version that apply_line accepts, or saved files would no longer load.
  std::fprintf(f, "input.assignment_version=2\n");
  char key[64];
  for (unsigned k = 0; k < kKeyboardCount; ++k) {
    std::snprintf(key, sizeof key, "input.keyboard%u.player", k);
    print_owner(f, key, s->keyboard_owner[k]);
  }
  for (unsigned r = 0; r < kControllerRecordCount; ++r) {
    // The precision stops the output at 63 characters. A free record gives an empty value, which
    // reads back as free.
    std::fprintf(f, "input.controller%u.id=%.*s\n", r, static_cast<int>(kControllerIdBytes - 1), s->controllers[r].id);
    std::snprintf(key, sizeof key, "input.controller%u.player", r);
    print_owner(f, key, s->controllers[r].owner);
  }
  // Writes only overridden rows. Loading starts with none overridden, so a row left out returns to
  // the game's own binding.
  for (unsigned p = 0; p < kKeyboardProfileCount; ++p)
    for (unsigned row = 0; row < kKeyboardProfileRows; ++row)
      if (s->profiles[p].overridden[row])
        std::fprintf(f, "input.profile%u.row%u=%u\n", p, row, unsigned{s->profiles[p].binding[row]});

  // The new file reaches the disk before it replaces the old one: a crash leaves one or
  // the other, never an empty file.
  bool written = std::fflush(f) == 0 && !std::ferror(f) && ::fsync(fileno(f)) == 0;
  // Kept at once, because the fclose below may overwrite errno even when it succeeds.
  int error = errno;
  // The stream is closed in every case, but its error is recorded only if nothing failed before,
  // so the message names the first cause.
  if (std::fclose(f) != 0 && written) {
    written = false;
    error = errno;
  }
  // The old file is replaced only after the flush, sync and close have all succeeded.
  if (written && vd_replace_file(temporary, path) != 0) {
    written = false;
    error = errno;
  }
  if (!written) {
    message(msg, msg_size, "cannot publish %s: %s", path, std::strerror(error));
    return 0;
  }
  message(msg, msg_size, "settings saved");
  return 1;
}

}  // namespace vd::config
