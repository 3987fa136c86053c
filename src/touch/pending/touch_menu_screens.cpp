// Stand-ins for the screen-specific touch views (shop, codex, world map, review paths,
// region and training) until they are built, weak so the real builders replace them: these
// screens get no touch menu, and the touch runtime keeps its other routes for them.
#include "touch/touch_menu_view.h"

#define VD_WEAK __attribute__((weak))

namespace vd::input {

using vd::menu::MenuSnapshot;
using vd::presentation::RetailScenePlane;

VD_WEAK std::optional<TouchMenuView> build_shop_view(const MenuSnapshot&, const RetailScenePlane&) { return {}; }
VD_WEAK std::optional<TouchMenuView> build_codex_view(const MenuSnapshot&, const RetailScenePlane&) { return {}; }
VD_WEAK std::optional<TouchMenuView> build_worldmap_view(const MenuSnapshot&, const RetailScenePlane&) { return {}; }
VD_WEAK std::optional<TouchMenuView> build_review_view(const MenuSnapshot&, const RetailScenePlane&) { return {}; }
VD_WEAK std::optional<TouchMenuView> build_region_view(const MenuSnapshot&, const RetailScenePlane&) { return {}; }
VD_WEAK std::optional<TouchMenuView> build_kestrum_view(const MenuSnapshot&, const RetailScenePlane&) { return {}; }

}  // namespace vd::input
