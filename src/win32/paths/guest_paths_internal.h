// Pieces of the guest path layer shared between its files (not for other callers).
#pragma once

#include <cstddef>

namespace vd::native::paths {

void cache_clear();
void cache_stats(unsigned long* listings, unsigned long* hits, unsigned long* misses);
void cache_reset_counters();

// Whether the host path lies below the base: it starts with the base, holds no ".."
// component, and every existing link along it resolves below the base.
bool path_inside(const char* host_path, const char* base);
// Whether a guest path (either separator) holds a ".." component.
bool has_parent_component(const char* path);
// keep_found_prefix: when a component is missing, the ones found before it still take the
// directory's spelling (the rest stays as given); otherwise the path is left untouched.
int resolve(char* path, const char* base_prefix, bool keep_found_prefix);
// The regular file that replaces the guest path under the root, or null.
const char* replacement_under(const char* root, const char* guest_path);
// GAME_PC_DIR when set and not empty, else null.
const char* installation();
// The base directory win_path maps the guest path below (the save directory for "S:").
const char* guest_base(const char* guest_path);
// The generated-assets root ("" when none).
const char* generated_root();

}  // namespace vd::native::paths
