// Guest paths onto host paths. Drive "S:" is the save directory; every other drive letter,
// a rooted path and a relative path lie below the installation (GAME_PC_DIR, else "."). Each
// component is matched without regard to ASCII case against what the host directory really
// holds, through a cache of directory listings. Opens that only read try two replacement
// trees first: VD_ASSETS, then the generated-assets directory.
//
// Containment: a mapped path never leaves its base. A ".." component, a component that is
// only "." and a component that names a symbolic link whose target lies outside the base are
// refused, and so is every "S:" path while there is no save directory: such a path maps to
// kRefusedPath, below a file that is no directory, so every open, creation or listing of it
// fails the ordinary way.
//
// Every open is counted and the first open of each name is listed; the "files" runtime
// variable (VD_FILES) turns on one trace line per call. No lock of its own: all callers hold
// the guest lock. Returned path texts live until the next call of the same function.
#pragma once

#include <cstddef>
#include <cstdint>

struct X86pCpu;

// Host path buffers hold this many bytes (terminator included).
inline constexpr size_t kHostPathMax = 1024;
// What a refused guest path is mapped to.
inline constexpr const char* kRefusedPath = "/dev/null/vd-refused-path";

// The host path for a guest path, or null for a null argument.
const char* win_path(const char* guest_path);

// Resolves the 1024-byte host path in place, component by component, keeping the base
// prefix as it is; 1 when every component was found and the result exists, else 0 with the
// buffer untouched.
int resolve_case_insensitive(char* path, const char* base_prefix);

// The entry of the directory whose name equals the component ignoring ASCII case, spelt as
// the directory spells it; null when none (or the directory cannot be listed).
const char* host_dir_lookup(const char* directory, const char* component, size_t length);
// Drops the cached listing of the path's parent directory (every listing for a path
// without '/').
void host_dir_forget_for(const char* host_path);
void host_dir_clear();
void host_dir_cache_stats(unsigned long* listings, unsigned long* hits, unsigned long* misses);

// The host path an open should use: a replacement for read-only opens, else win_path.
const char* k32_open_path(const char* guest_path, int writing);
// 1 when a read-only open of the name is served from a replacement tree.
int k32_open_replaced(const char* guest_path, int writing);
// Bookkeeping after each open attempt.
void k32_open_note(const char* guest_path, int succeeded, int replaced, const char* host_path);
// The generated-assets root (at most 511 characters; null clears it).
void k32_set_generated_assets(const char* directory);
// The scene gate of the capture diagnostics: 1 when VD_SHOT_AFTER_FILE is unset or empty,
// else whether a guest open has matched it.
int k32_file_gate_open();
// One trace entry when file tracing is on.
void k32_file_trace(const char* operation, const char* guest_path, const char* host_path, const char* result);
// 1 when file tracing is on (read from "files" on first use).
int k32_file_tracing();
// The end-of-run file paragraph.
void k32_asset_report();

// SHELL32: SHGetFolderPathA hands the guest "S:" for the per-user data folders.
void shell32_install();
void shell32_report();
void imp_SHELL32_SHGetFolderPathA(X86pCpu* cpu);

namespace vd::native {
// Forgets every listing, counter, list and remembered switch; file tracing off, the
// generated-assets root empty (tests only).
void guest_paths_reset_for_tests();
void guest_paths_set_tracing_for_tests(bool on);
}  // namespace vd::native

namespace vd::save {
// The save trace: told of every guest file open and whether it succeeded.
void save_trace_asset_open(const char* guest_path, int opened);
}  // namespace vd::save
