// Key injection, the input FIFO and the key script (see key_injection.h).
#include "input/key_injection.h"

#include <SDL2/SDL.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/overrides.h"
#include "guest/guest_clock.h"
#include "input/dinput_device.h"
#include "input/dinput_device_internal.h"
#include "input/input_services.h"
#include "tarsel/log.h"

namespace vd::input {
namespace {

using vd::config::ConfigOverride;
using vd::config::config_override_get;

constexpr double kFifoRetrySeconds = 1.0;
constexpr size_t kFifoReadChunk = 256;
// Read at most this much at one keyboard read; a stream that brought no key name in this
// many bytes is not a list of key names and is no longer read.
constexpr size_t kFifoBarrenLimit = 4096;
// Complaints about the stream's names written one by one; the rest are counted.
constexpr uint64_t kFifoComplaintsShown = 8;
constexpr size_t kFifoReasonSize = 160;
constexpr double kScriptDefaultHoldMs = 100.0;
constexpr double kScriptDefaultHoldFrames = 10.0;
constexpr int kFifoNotOpen = -2;
constexpr int kFifoNone = -1;

struct HoldSlot {
  uint8_t dik;
  double release;
  int32_t down;     // the key was applied at the last keyboard read
  int32_t placed;   // placed since the last keyboard read, not applied yet
  char name[kKeyNameSize];
  const char* tag;  // null reads as "fifo"
};

HoldSlot g_fifo[kInjectionSlots];
int g_fifo_fd = kFifoNotOpen;
double g_fifo_next_try = 0.0;
char g_fifo_partial[kFifoNameLimit + 1];
int g_fifo_partial_len = 0;
size_t g_fifo_barren = 0;       // bytes read since the last key name
uint64_t g_fifo_complaints = 0;  // names refused (unknown, or no slot free)
bool g_fifo_missing_noted = false;

int g_script_parsed = 0;
int g_nscript = 0;
ScriptEvent g_script[kScriptEventLimit];
double g_script_t0 = 0.0;

const char* tag_of(const char* tag) { return tag ? tag : "fifo"; }

unsigned long frame_now() { return static_cast<unsigned long>(g_frames_source()); }

// The script clock, started now when nothing started it.
double script_clock() {
  double now = guest_clock_now_s();
  if (g_script_t0 == 0.0) g_script_t0 = now;
  return now - g_script_t0;
}

// --- Script -----------------------------------------------------------------------------

bool is_separator(char c) { return c == ' ' || c == '\t' || c == ','; }

struct ScriptItem {
  double from = 0, to = 0, every = 0, hold = 0;
  bool repeat = false;
  bool has_hold = false;
  char key[kKeyNameSize] = {};
  int consumed = 0;
};

// The item's body against the four forms, in order; false when none matches.
bool scan_item(const char* body, ScriptItem* item) {
  int n = 0;
  ScriptItem& it = *item;
  if (sscanf(body, "%lf-%lf/%lf+%lf:%23[^ ,\t]%n", &it.from, &it.to, &it.every, &it.hold, it.key, &n) == 5 && n > 0) {
    it.repeat = it.has_hold = true;
  } else if (n = 0, sscanf(body, "%lf-%lf/%lf:%23[^ ,\t]%n", &it.from, &it.to, &it.every, it.key, &n) == 4 &&
                        n > 0) {
    it.repeat = true;
  } else if (n = 0, sscanf(body, "%lf+%lf:%23[^ ,\t]%n", &it.from, &it.hold, it.key, &n) == 3 && n > 0) {
    it.has_hold = true;
  } else if (n = 0, sscanf(body, "%lf:%23[^ ,\t]%n", &it.from, it.key, &n) == 2 && n > 0) {
  } else {
    return false;
  }
  it.consumed = n;
  return true;
}

// Schedules what VD_INPUT_SCRIPT asks for; stops at the first item it cannot schedule.
void script_parse() {
  if (g_script_parsed) return;
  g_script_parsed = 1;
  g_nscript = 0;
  const char* text = config_override_get(ConfigOverride::VD_INPUT_SCRIPT);
  if (!text || !text[0]) return;
  const char* p = text;
  for (;;) {
    while (*p && is_separator(*p)) ++p;
    if (!*p) break;
    const char* item_text = p;
    bool frames = *p == 'F' || *p == 'f';
    const char* body = frames ? p + 1 : p;
    ScriptItem it;
    if (!scan_item(body, &it)) {
      tarsel_log_warn("vd",
                      "DINPUT8: VD_INPUT_SCRIPT could not be read at \"%s\" -- expected <time>[+<hold>]:<key> or a "
                      "repeat window. NOTHING after it was scheduled.",
                      item_text);
      return;
    }
    // Counted as a double first: a window of any size is refused below without overflow.
    double wanted = 1.0;
    if (it.repeat) {
      if (!(it.every > 0) || !(it.from <= it.to)) {
        tarsel_log_warn("vd",
                        "DINPUT8: VD_INPUT_SCRIPT has the repeat \"%s\", whose window is empty (from %g to %g every "
                        "%g). Refusing rather than scheduling a press that never happens.",
                        item_text, it.from, it.to, it.every);
        return;
      }
      wanted = std::floor((it.to - it.from) / it.every) + 1.0;
    }
    SDL_Scancode scancode = SDL_GetScancodeFromName(it.key);
    if (scancode == SDL_SCANCODE_UNKNOWN) {
      tarsel_log_warn("vd", "DINPUT8: VD_INPUT_SCRIPT names the key \"%s\", which SDL does not know. Refusing.", it.key);
      return;
    }
    uint32_t dik = dinput_system_dik(scancode);
    if (dik == 0) {
      tarsel_log_warn("vd", "DINPUT8: \"%s\" has no DirectInput DIK mapping, so the game could never see it. Refusing.",
                      it.key);
      return;
    }
    int left = kScriptEventLimit - g_nscript;
    if (!(wanted <= left)) {
      int count = wanted < INT_MAX ? static_cast<int>(wanted) : INT_MAX;
      tarsel_log_warn("vd",
                      "DINPUT8: VD_INPUT_SCRIPT needs %d more event(s) for \"%s\" and only %d of %d slot(s) are left. "
                      "Refusing rather than cutting off the tail.",
                      count, it.key, left, kScriptEventLimit);
      return;
    }
    int count = static_cast<int>(wanted);
    double hold = it.has_hold ? it.hold : (frames ? kScriptDefaultHoldFrames : kScriptDefaultHoldMs);
    if (!frames) hold /= 1000.0;
    double last = it.from;
    for (int k = 0; k < count; ++k) {
      ScriptEvent& e = g_script[g_nscript++];
      e = ScriptEvent{};
      e.start = it.from + k * it.every;
      e.end = e.start + hold;
      e.frame_based = frames ? 1 : 0;
      e.dik = static_cast<uint8_t>(dik);
      snprintf(e.name, sizeof e.name, "%s", it.key);
      last = e.start;
    }
    if (it.repeat && count > 1)
      vd_log_info("DINPUT8: VD_INPUT_SCRIPT -- \"%s\" repeats %d time(s), every %g %s from %g to %g.\n", it.key, count,
                  it.every, frames ? "frame(s)" : "second(s)", it.from, last);
    p = body + it.consumed;
  }
  if (g_nscript > 0)
    vd_log_info("DINPUT8: VD_INPUT_SCRIPT -- %d scripted key press(es) will be INJECTED; each is reported as it fires.\n",
                g_nscript);
}

void script_events_apply(uint8_t* state, uint32_t length, double t) {
  unsigned long frame = frame_now();
  for (int i = 0; i < g_nscript; ++i) {
    ScriptEvent& e = g_script[i];
    double d = e.frame_based ? static_cast<double>(frame) : t;
    bool inside = e.start <= d && d < e.end;
    if (inside) {
      if (e.dik < length) state[e.dik] = 0x80;
      if (!e.down)
        vd_log_info("DINPUT8: INJECTING \"%s\" (DIK 0x%02x) at t=%.2fs, frame %lu\n", e.name, e.dik, t, frame);
    } else if (e.down) {
      ++e.releases;
      if (e.releases == 1) vd_log_info("DINPUT8: released \"%s\" at t=%.2fs, frame %lu\n", e.name, t, frame);
    }
    e.down = inside ? 1 : 0;
  }
}

// --- FIFO -------------------------------------------------------------------------------

const char* fifo_path() { return config_override_get(ConfigOverride::VD_INPUT_FIFO); }

// What a file that is neither a FIFO nor a regular file is; null for those two.
const char* not_a_stream(mode_t mode) {
  if (S_ISFIFO(mode) || S_ISREG(mode)) return nullptr;
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

// The FIFO is given up for the run, with the reason said once.
void fifo_refuse(const char* path, const char* why) {
  tarsel_log_warn("vd", "DINPUT8: VD_INPUT_FIFO=%s %s; it is not read. It must name a FIFO or a regular file.", path,
                  why);
  g_fifo_fd = kFifoNone;
}

void fifo_open(double t) {
  if (g_fifo_fd != kFifoNotOpen || t < g_fifo_next_try) return;
  g_fifo_next_try = t + kFifoRetrySeconds;
  const char* path = fifo_path();
  if (!path || !path[0]) {
    g_fifo_fd = kFifoNone;
    return;
  }
  // Looked at before it is opened, so a device is never opened at all; checked again once
  // open, so nothing else put in its place since is read either.
  struct stat st;
  if (stat(path, &st) != 0) {
    if (errno != ENOENT) return fifo_refuse(path, (std::string("cannot be looked at: ") + strerror(errno)).c_str());
    if (!g_fifo_missing_noted)
      tarsel_log_warn("vd", "DINPUT8: VD_INPUT_FIFO=%s does not exist (yet); it is looked for again every second.",
                      path);
    g_fifo_missing_noted = true;
    return;
  }
  if (const char* kind = not_a_stream(st.st_mode)) return fifo_refuse(path, (std::string("is ") + kind).c_str());
  // A FIFO is opened for reading and writing, so that one with no writer yet neither blocks
  // the open nor reads as ended; non-blocking, so a read of an empty pipe ends at once.
  int fd = open(path, (S_ISFIFO(st.st_mode) ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;  // gone since the look: looked for again
    return fifo_refuse(path, (std::string("cannot be opened: ") + strerror(errno)).c_str());
  }
  const char* kind = fstat(fd, &st) != 0 ? "not a file" : not_a_stream(st.st_mode);
  if (kind) {
    close(fd);
    return fifo_refuse(path, (std::string("is ") + kind).c_str());
  }
  g_fifo_fd = fd;
  vd_log_info("DINPUT8: VD_INPUT_FIFO=%s is OPEN -- write a key name per line to press it.\n", path);
}

// One refused name: written for the first few, then counted.
void fifo_complain(const char* reason) {
  if (++g_fifo_complaints <= kFifoComplaintsShown)
    tarsel_log_warn("vd", "DINPUT8: VD_INPUT_FIFO: %s%s", reason,
                    g_fifo_complaints == kFifoComplaintsShown ? " (further complaints are counted, not written)" : "");
}

void fifo_press(double t) {
  const int length = g_fifo_partial_len;
  g_fifo_partial[length] = '\0';
  g_fifo_partial_len = 0;
  const char* name = g_fifo_partial;
  const bool text = strlen(name) == size_t(length);
  SDL_Scancode scancode = text ? SDL_GetScancodeFromName(name) : SDL_SCANCODE_UNKNOWN;
  if (scancode == SDL_SCANCODE_UNKNOWN || dinput_system_dik(scancode) == 0) {
    // Written with its unprintable bytes as '?': the stream may be anything.
    char shown[kFifoNameLimit + 1];
    size_t n = 0;
    for (; n < size_t(length); ++n) shown[n] = (name[n] > 0x20 && name[n] < 0x7F) ? name[n] : '?';
    shown[n] = '\0';
    char reason[kFifoReasonSize];
    snprintf(reason, sizeof reason,
             "\"%s\" has no DirectInput mapping (SDL knows no such key name, or it has no DIK code). NOT pressed.", shown);
    return fifo_complain(reason);
  }
  g_fifo_barren = 0;
  char reason[kFifoReasonSize];
  if (!dinput_inject_press(name, t, 0, "fifo", reason, sizeof reason)) fifo_complain(reason);
}

void fifo_read(double t) {
  if (g_fifo_fd < 0) return;
  char chunk[kFifoReadChunk];
  for (size_t taken = 0; taken < kFifoBarrenLimit;) {
    ssize_t got = read(g_fifo_fd, chunk, sizeof chunk);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      break;
    }
    taken += size_t(got);
    for (ssize_t i = 0; i < got; ++i) {
      unsigned char c = static_cast<unsigned char>(chunk[i]);
      ++g_fifo_barren;
      if (g_fifo_partial_len >= static_cast<int>(kFifoNameLimit)) {
        fifo_press(t);  // the name is complete; this byte is lost
      } else if (c == '\n' || c == '\r' || c == '\t' || c == ' ' || c == ',') {
        // Any other byte is part of the name: one that is not text names no key.
        if (g_fifo_partial_len > 0) fifo_press(t);
      } else {
        g_fifo_partial[g_fifo_partial_len++] = static_cast<char>(c);
      }
    }
    if (g_fifo_barren >= kFifoBarrenLimit) {
      const uint64_t unshown = g_fifo_complaints > kFifoComplaintsShown ? g_fifo_complaints - kFifoComplaintsShown : 0;
      tarsel_log_warn("vd",
                      "DINPUT8: VD_INPUT_FIFO=%s brought no key name in %zu bytes: it is not a list of key names and "
                      "is no longer read (%lu complaint(s) about its names, %lu of them not written).",
                      fifo_path(), kFifoBarrenLimit, static_cast<unsigned long>(g_fifo_complaints),
                      static_cast<unsigned long>(unshown));
      close(g_fifo_fd);
      g_fifo_fd = kFifoNone;
      g_fifo_partial_len = 0;
      return;
    }
  }
}

void slots_apply(uint8_t* state, uint32_t length, double t) {
  unsigned long frame = frame_now();
  for (HoldSlot& s : g_fifo) {
    bool held = t < s.release;
    if (held) {
      if (!s.down)
        vd_log_info("DINPUT8: INJECTING \"%s\" (DIK 0x%02x) at t=%.2fs, frame %lu  [%s]\n", s.name, s.dik, t, frame,
                    tag_of(s.tag));
      if (s.dik < length) state[s.dik] = 0x80;
    } else if (s.down) {
      vd_log_info("DINPUT8: released \"%s\" at t=%.2fs, frame %lu  [%s]\n", s.name, t, frame, tag_of(s.tag));
    }
    s.down = held ? 1 : 0;
    s.placed = 0;
  }
}

}  // namespace

int dinput_inject_press(const char* name, double now, double hold, const char* tag, char* reason,
                        size_t reason_size) {
  char scratch[kFifoReasonSize];
  if (!reason || reason_size == 0) reason = scratch, reason_size = sizeof scratch;
  if (!name) name = "";
  SDL_Scancode scancode = SDL_GetScancodeFromName(name);
  uint32_t dik = scancode == SDL_SCANCODE_UNKNOWN ? 0 : dinput_system_dik(scancode);
  if (dik == 0) {
    snprintf(reason, reason_size,
             "\"%s\" has no DirectInput mapping (SDL knows no such key name, or it has no DIK code). NOT pressed.", name);
    tarsel_log_warn("vd", "DINPUT8: %s [%s]", reason, tag_of(tag));
    return 0;
  }
  // A slot is free when its key is not being applied and no press waits in it for the next
  // read: one placed but not yet applied is never taken over, so a placed press is never lost.
  HoldSlot* slot = nullptr;
  for (HoldSlot& s : g_fifo) {
    if (s.down || s.placed) continue;
    if (!slot || s.release < slot->release) slot = &s;
  }
  if (!slot) {
    snprintf(reason, reason_size,
             "all %d injection slots are currently held down; DIK 0x%02x was NOT pressed. Wait for a hold to expire.",
             kInjectionSlots, dik);
    return 0;
  }
  slot->dik = static_cast<uint8_t>(dik);
  slot->release = now + (hold > 0 ? hold : kDefaultHoldSeconds);
  slot->tag = tag;
  slot->placed = 1;
  const char* key_name = dinput_system_dik_name(dik);
  snprintf(slot->name, sizeof slot->name, "%s", key_name && key_name[0] ? key_name : "unnamed key");
  return 1;
}

void dinput_fifo_apply(X86pCpu* cpu, uint8_t* state, uint32_t length, double t) {
  fifo_open(t);
  fifo_read(t);
  control_pump(cpu, t);
  slots_apply(state, length, t);
}

void dinput_script_apply(X86pCpu* cpu, uint8_t* state, uint32_t length) {
  script_parse();
  double t = script_clock();
  dinput_fifo_apply(cpu, state, length, t);
  script_events_apply(state, length, t);
}

const ScriptEvent* dinput_script_events(int* count) {
  script_parse();
  if (count) *count = g_nscript;
  return g_script;
}

uint64_t dinput_fifo_complaints_not_written() {
  return g_fifo_complaints > kFifoComplaintsShown ? g_fifo_complaints - kFifoComplaintsShown : 0;
}

void key_injection_report() {
  if (uint64_t more = dinput_fifo_complaints_not_written())
    vd_log_info("  VD_INPUT_FIFO: %lu more complaint(s) about its names, not logged one by one.\n",
                static_cast<unsigned long>(more));
}

void key_injection_reset_for_tests() {
  if (g_fifo_fd >= 0) close(g_fifo_fd);
  g_fifo_fd = kFifoNotOpen;
  g_fifo_next_try = 0.0;
  g_fifo_partial_len = 0;
  g_fifo_barren = 0;
  g_fifo_complaints = 0;
  g_fifo_missing_noted = false;
  memset(g_fifo, 0, sizeof g_fifo);
  g_script_parsed = 0;
  g_nscript = 0;
  g_script_t0 = 0.0;
}

}  // namespace vd::input

void dinput_script_start() {
  using namespace vd::input;
  // Parsed first: the clock starts once the script is ready, whatever naming its keys cost.
  script_parse();
  g_script_t0 = guest_clock_now_s();
  if (g_nscript > 0) vd_log_info("DINPUT8: the script's clock starts NOW; its times are seconds from here.\n");
}
