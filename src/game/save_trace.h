// The save trace: which of the game's save and load routines ran, with the save manager's
// mode and state, in a ring of the last 64 events, with per-point counters and a text report
// for the control console. It is on unless VD_SAVE_TRACE is exactly "0"; thirteen trace
// overrides of Vordo.exe feed it (each records, then runs the game's own body unchanged), and
// three calls from elsewhere: the main menu's show, the map-load return and the file layer's
// opens of "ui/menus/main.engb". Guest thread only; no locks; fixed memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vd::save {

enum SaveTracePoint : uint32_t {
  kPointMenuBuild = 0,
  kPointMenuOpen,
  kPointMainEngbOpen,
  kPointLoad0055fcd0,
  kPointLoad004aed10,
  kPointLoad0046e2b0,
  kPointLoad0049f140,
  kPointSave004aeb80,
  kPointSave004b15b0,
  kPointSave004b1746,
  kPointSave004b177a,
  kPointSaveModeCycle,
  kPointMap00484ce0,
  kPointLockCombat,
  kPointExtractionSaveCommand,
  kSaveTracePoints
};

enum SaveTraceAnswer : uint32_t { kAnswerUnknown = 0, kAnswerNo = 1, kAnswerYes = 2, kSaveTraceAnswers };

inline constexpr size_t kSaveTraceRing = 64;
inline constexpr size_t kSaveTraceLabelBytes = 48;

struct SaveTraceEvent {
  uint64_t seq;
  uint32_t point, answer;
  uint32_t mode, state, device, selection, buffer;
  uint32_t truncated;
  char label[kSaveTraceLabelBytes];
};

struct SaveTracePointStats {
  uint64_t observed, recorded, yes, no, unknown;
};

struct SaveTrace {
  uint32_t enabled;
  uint64_t attempts, recorded, refused_disabled, refused_invalid, overwritten, truncated_labels;
  uint64_t head, count;
  SaveTracePointStats points[kSaveTracePoints];
  SaveTraceEvent ring[kSaveTraceRing];
};

// Status of the record operations.
inline constexpr int kTraceRecorded = 0, kTraceRefusedDisabled = 1, kTraceRefusedInvalid = 2;

void save_trace_init(SaveTrace* trace, bool enabled);
void save_trace_set_enabled(SaveTrace* trace, bool enabled);
int save_trace_mark(SaveTrace* trace, uint32_t point, uint32_t answer, const char* label);
int save_trace_load_manager(SaveTrace* trace, uint32_t answer, uint32_t mode, uint32_t state, uint32_t device,
                            uint32_t selection, uint32_t buffer);
int save_trace_mode_cycle(SaveTrace* trace, uint32_t mode_before, uint32_t mode_after);

const char* save_trace_point_name(uint32_t point);
SaveTracePointStats save_trace_point_stats(const SaveTrace* trace, uint32_t point);
size_t save_trace_event_count(const SaveTrace* trace);
bool save_trace_event_at(const SaveTrace* trace, size_t index, SaveTraceEvent* out);

// 0 written; 2 null trace (buffer emptied, needed 0); 3 no buffer or too small (emptied when
// it has room), with `needed` = the report's length + 1.
int save_trace_report(const SaveTrace* trace, char* buffer, size_t capacity, size_t* needed);

// The process-wide trace, decided at start-up.
SaveTrace* save_trace();
bool save_trace_enabled();
void save_trace_menu_open();
void save_trace_map_return(uint32_t loader, bool succeeded);
void save_trace_asset_open(const char* guest_path, int opened);
// Whether a guest path names the main menu's asset "ui/menus/main.engb".
bool save_trace_is_main_engb(const char* guest_path);

// The trace report followed by the autosave and load-game menu reports: the length, or 0
// when the buffer cannot hold all of them.
size_t save_trace_runtime_report(char* buffer, size_t size);
// The trace report into the log.
void save_trace_runtime_print();

// Reads VD_SAVE_TRACE, sets up the trace and, when it is on, registers the trace overrides:
// how many were registered.
int vd_save_trace_register();
// Registers the trace overrides: how many (save_trace_overrides.cpp).
int save_trace_register_overrides();
// The trace overrides that registration installs.
inline constexpr int kSaveTraceOverrides = 13;
// Whether a VD_SAVE_TRACE value (null: unset) leaves the trace on: all but exactly "0".
bool save_trace_enabled_by(const char* value);
// What the start-up registration installed.
int save_trace_registered_overrides();

}  // namespace vd::save
