// Stand-in for the in-game UI host until it is built, weak so the real one replaces it:
// the resource folder is VD_UI_RESOURCE_DIR when set, else "ui".
#include <cstdio>
#include <cstdlib>

#include "touch/services.h"

__attribute__((weak)) char* vd::ui::ui_resource_path(const char* name) {
  static char buffer[4096];
  const char* dir = getenv("VD_UI_RESOURCE_DIR");
  snprintf(buffer, sizeof buffer, "%s/%s", dir && dir[0] ? dir : "ui", name ? name : "");
  return buffer;
}
