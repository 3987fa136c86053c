// The save trace's ring, counters and report, and the process-wide trace.
#include "game/save_trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/overrides.h"
#include "game/autosave.h"
#include "game/load_game_menu.h"
#include "tarsel/log.h"

namespace vd::save {

using vd::config::config_override_get;

namespace {

// Counts and stores trace events, and turns them into text. The mark functions all end in record,
// which checks the point and answer, updates the counters and writes one ring slot. The report is
// rendered twice by the same code, first to measure and then to write. The process-wide trace is
// set up by a static initialiser at the end, which reads the setting and then registers the
// overrides that feed it. This name table is indexed by SaveTracePoint, so its order must follow
// that enum.
constexpr const char* kPointName[kSaveTracePoints] = {
    "menu_build",      "menu_open",       "main_engb_open",  "load_0055fcd0",  "load_004aed10",
    "load_0046e2b0",   "load_0049f140",   "save_004aeb80",   "save_004b15b0",  "save_004b1746",
    "save_004b177a",   "save_mode_cycle", "map_00484ce0",    "lock_combat",    "extraction_save_command",
};
// Indexed by SaveTraceAnswer, so the order must follow that enum.
constexpr const char* kAnswerName[kSaveTraceAnswers] = {"unknown", "no", "yes"};

struct Values {
  uint32_t mode = 0, state = 0, device = 0, selection = 0, buffer = 0;
};

// Each call on a non-null trace ends in one of three ways, so attempts = recorded +
// refused_disabled + refused_invalid. A point's observed count rises before the enabled test,
// which makes observed - recorded the number refused while the trace was off. An invalid point
// touches no point counters, as it has no entry in the array.
int record(SaveTrace* trace, uint32_t point, uint32_t answer, const char* label, const Values& v) {
  if (!trace) return kTraceRefusedInvalid;
  ++trace->attempts;
  if (point >= kSaveTracePoints || answer >= kSaveTraceAnswers) {
    ++trace->refused_invalid;
    return kTraceRefusedInvalid;
  }
  SaveTracePointStats& stats = trace->points[point];
  ++stats.observed;
  if (!trace->enabled) {
    ++trace->refused_disabled;
    return kTraceRefusedDisabled;
  }
  size_t slot;
  // When full, the oldest event at head is replaced and head moves on: the 65th event goes to slot
  // 0, and head becomes 1. Before that, the free slot is head + count. Thus recorded = count +
  // overwritten from a fresh trace on.
  if (trace->count == kSaveTraceRing) {
    slot = size_t(trace->head);
    trace->head = (trace->head + 1) % kSaveTraceRing;
    ++trace->overwritten;
  } else {
    slot = size_t((trace->head + trace->count) % kSaveTraceRing);
    ++trace->count;
  }
  SaveTraceEvent& e = trace->ring[slot];
  // Clears what the slot held before; the label's terminating NUL comes from here, since the copy
  // below writes none.
  memset(&e, 0, sizeof e);
  e.seq = trace->recorded + 1;
  e.point = point;
  e.answer = answer;
  e.mode = v.mode;
  e.state = v.state;
  e.device = v.device;
  e.selection = v.selection;
  e.buffer = v.buffer;
  const char* text = label ? label : "";
  size_t n = 0;
  // Stops after 47 characters to leave room for the NUL. If text remains, the label was cut: 47
  // characters fit whole, 48 set truncated.
  for (; text[n] && n < kSaveTraceLabelBytes - 1; ++n) {
    // As a signed char, a byte from 0x80 up would be negative and be replaced as a control
    // character; unsigned, it is kept. Line breaks and tabs become blanks so that an event stays
    // on one report line.
    unsigned char c = static_cast<unsigned char>(text[n]);
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    else if (c < 0x20 || c == 0x7F) c = '?';
    e.label[n] = char(c);
  }
  if (text[n]) {
    e.truncated = 1;
    ++trace->truncated_labels;
  }
  ++trace->recorded;
  ++stats.recorded;
  if (answer == kAnswerYes) ++stats.yes;
  else if (answer == kAnswerNo) ++stats.no;
  else ++stats.unknown;
  return kTraceRecorded;
}

// total grows by the full length of each piece even when it does not fit, so a pass without a
// buffer yields the size needed.
struct ReportWriter {
  char* buffer;  // null: measure only
  size_t capacity;
  size_t total;
};

// With no buffer or no room left, vsnprintf gets a null pointer and size 0, which is allowed and
// still returns the length the text would have.
__attribute__((format(printf, 2, 3))) void emit(ReportWriter& w, const char* format, ...) {
  char* at = nullptr;
  size_t room = 0;
  if (w.buffer && w.total < w.capacity) {
    at = w.buffer + w.total;
    room = w.capacity - w.total;
  }
  va_list args;
  va_start(args, format);
  int n = vsnprintf(at, room, format, args);
  va_end(args);
  if (n > 0) w.total += size_t(n);
}

void render_report(const SaveTrace* t, ReportWriter& w) {
  emit(w,
       "save-trace enabled=%d attempts=%llu recorded=%llu retained=%zu/%u overwritten=%llu refused-disabled=%llu "
       "refused-invalid=%llu truncated-labels=%llu\n",
       int(t->enabled), (unsigned long long)t->attempts, (unsigned long long)t->recorded, size_t(t->count),
       unsigned(kSaveTraceRing), (unsigned long long)t->overwritten, (unsigned long long)t->refused_disabled,
       (unsigned long long)t->refused_invalid, (unsigned long long)t->truncated_labels);
  for (uint32_t p = 0; p < kSaveTracePoints; ++p) {
    const SaveTracePointStats& s = t->points[p];
    // A point seen 5 times and recorded 3 times prints observed=3/5 refused=2.
    emit(w, "point %s observed=%llu/%llu refused=%llu yes=%llu no=%llu unknown=%llu\n", kPointName[p],
         (unsigned long long)s.recorded, (unsigned long long)s.observed,
         (unsigned long long)(s.observed - s.recorded), (unsigned long long)s.yes, (unsigned long long)s.no,
         (unsigned long long)s.unknown);
  }
  // Goes from oldest to newest: with head 1 and 64 events, i = 0 reads slot 1 and i = 63 reads
  // slot 0.
  for (size_t i = 0; i < t->count; ++i) {
    const SaveTraceEvent& e = t->ring[(t->head + i) % kSaveTraceRing];
    const char* answer = e.answer < kSaveTraceAnswers ? kAnswerName[e.answer] : "invalid";
    const char* point = e.point < kSaveTracePoints ? kPointName[e.point] : "invalid";
    emit(w,
         "event seq=%llu point=%s answer=%s mode=%u state=%u device=%u selection=%u buffer=0x%08x label=%s%s\n",
         (unsigned long long)e.seq, point, answer, e.mode, e.state, e.device, e.selection, e.buffer, e.label,
         e.truncated ? " [truncated]" : "");
  }
}

SaveTrace g_trace;
// The decision made at registration. save_trace_set_enabled changes the flag inside a trace, not
// this one.
bool g_trace_enabled = false;

}  // namespace

void save_trace_init(SaveTrace* trace, bool enabled) {
  if (!trace) return;
  memset(trace, 0, sizeof *trace);
  trace->enabled = enabled ? 1 : 0;
}

// Events and counters stay; save_trace_init is what clears them.
void save_trace_set_enabled(SaveTrace* trace, bool enabled) {
  if (trace) trace->enabled = enabled ? 1 : 0;
}

int save_trace_mark(SaveTrace* trace, uint32_t point, uint32_t answer, const char* label) {
  return record(trace, point, answer, label, Values{});
}

int save_trace_load_manager(SaveTrace* trace, uint32_t answer, uint32_t mode, uint32_t state, uint32_t device,
                            uint32_t selection, uint32_t buffer) {
  return record(trace, kPointLoad004aed10, answer, nullptr, Values{mode, state, device, selection, buffer});
}

// Reuses two fields of the event: for this point, mode in the report is the mode before and state
// the mode after.
int save_trace_mode_cycle(SaveTrace* trace, uint32_t mode_before, uint32_t mode_after) {
  Values v;
  v.mode = mode_before;
  v.state = mode_after;
  return record(trace, kPointSaveModeCycle, kAnswerUnknown, nullptr, v);
}

const char* save_trace_point_name(uint32_t point) { return point < kSaveTracePoints ? kPointName[point] : nullptr; }

SaveTracePointStats save_trace_point_stats(const SaveTrace* trace, uint32_t point) {
  if (!trace || point >= kSaveTracePoints) return SaveTracePointStats{};
  return trace->points[point];
}

size_t save_trace_event_count(const SaveTrace* trace) { return trace ? size_t(trace->count) : 0; }

bool save_trace_event_at(const SaveTrace* trace, size_t index, SaveTraceEvent* out) {
  if (!trace || !out || index >= trace->count) return false;
  *out = trace->ring[(trace->head + index) % kSaveTraceRing];
  return true;
}

// A report of 500 characters needs 501 bytes with its NUL: capacity 501 is enough, 500 returns 3.
// Calling with a null buffer is the way to ask for the size.
int save_trace_report(const SaveTrace* trace, char* buffer, size_t capacity, size_t* needed) {
  if (!trace) {
    if (buffer && capacity > 0) buffer[0] = '\0';
    if (needed) *needed = 0;
    return 2;
  }
  ReportWriter measure{nullptr, 0, 0};
  render_report(trace, measure);
  if (needed) *needed = measure.total + 1;
  if (!buffer || capacity < measure.total + 1) {
    if (buffer && capacity > 0) buffer[0] = '\0';
    return 3;
  }
  ReportWriter w{buffer, capacity, 0};
  render_report(trace, w);
  return 0;
}

SaveTrace* save_trace() { return &g_trace; }
bool save_trace_enabled() { return g_trace_enabled; }

void save_trace_menu_open() { save_trace_mark(&g_trace, kPointMenuOpen, kAnswerUnknown, "CMenuMain::Show"); }

void save_trace_map_return(uint32_t loader, bool succeeded) {
  char label[32];
  snprintf(label, sizeof label, "map=0x%08x", loader);
  save_trace_mark(&g_trace, kPointMap00484ce0, succeeded ? kAnswerYes : kAnswerNo, label);
}

// Skips leading "./" or ".\" pairs, then compares with '\' read as '/' and ASCII letters lowered,
// so ".\UI\Menus\Main.engb" matches. A shorter path fails at its NUL, before anything behind it is
// read, and a longer one fails the last test.
bool save_trace_is_main_engb(const char* path) {
  if (!path) return false;
  while (path[0] == '.' && (path[1] == '/' || path[1] == '\\')) path += 2;
  static const char kWanted[] = "ui/menus/main.engb";
  for (size_t i = 0; i < sizeof kWanted - 1; ++i) {
    char c = path[i];
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != kWanted[i]) return false;
  }
  return path[sizeof kWanted - 1] == '\0';
}

void save_trace_asset_open(const char* guest_path, int opened) {
  // Filtering before the mark keeps other file opens out of the counters too, not just out of the
  // ring.
  if (!save_trace_is_main_engb(guest_path)) return;
  save_trace_mark(&g_trace, kPointMainEngbOpen, opened ? kAnswerYes : kAnswerNo, guest_path);
}

size_t save_trace_runtime_report(char* buffer, size_t size) {
  size_t needed = 0;
  // The null buffer makes this return 3, but it fills needed, which counts the NUL; the text
  // length is therefore needed - 1.
  save_trace_report(&g_trace, nullptr, 0, &needed);
  if (needed == 0 || !buffer || size < needed) return 0;
  if (save_trace_report(&g_trace, buffer, size, &needed) != 0) return 0;
  size_t length = needed - 1;
  // Each appended report is written over the terminating NUL of the text before it.
  size_t added = vd::native::autosave_runtime_report(buffer + length, size - length);
  // A report of length 0 counts as failure, and the whole buffer is emptied so that no partial
  // text is taken for the full report.
  if (added == 0) {
    buffer[0] = '\0';
    return 0;
  }
  length += added;
  added = vd::native::load_game_menu_runtime_report(buffer + length, size - length);
  if (added == 0) {
    buffer[0] = '\0';
    return 0;
  }
  return length + added;
}

void save_trace_runtime_print() {
  size_t needed = 0;
  save_trace_report(&g_trace, nullptr, 0, &needed);
  char* text = static_cast<char*>(malloc(needed));
  if (!text) {
    vd_log_error("save-trace: report allocation of %zu bytes failed\n", needed);
    return;
  }
  // The text goes through "%s" because labels may contain percent signs.
  if (save_trace_report(&g_trace, text, needed, &needed) == 0) tarsel_log_info("vd", "%s", text);
  free(text);
}

// Unset, empty and even "00" leave the trace on.
bool save_trace_enabled_by(const char* value) { return !(value && strcmp(value, "0") == 0); }

int vd_save_trace_register() {
  g_trace_enabled = save_trace_enabled_by(config_override_get(vd::config::ConfigOverride::VD_SAVE_TRACE));
  // Initialising wipes the trace, so it comes before the overrides that could record into it. With
  // the trace off no overrides are registered, but the menu, map and asset calls still reach
  // record and are counted as refused.
  save_trace_init(&g_trace, g_trace_enabled);
  return g_trace_enabled ? save_trace_register_overrides() : 0;
}

namespace {
// Before main runs; the overrides are resolved once the game is mapped.
const int kSaveTraceRegistered = vd_save_trace_register();
}  // namespace

int save_trace_registered_overrides() { return kSaveTraceRegistered; }

}  // namespace vd::save
