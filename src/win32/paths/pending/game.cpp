// Stand-in for the save trace of the game's save bridge until that bridge exists: it is
// told of every guest file open and keeps nothing. Delete this file when the bridge lands.
#include "win32/paths/guest_paths.h"

void vd::save::save_trace_asset_open(const char*, int) {}
