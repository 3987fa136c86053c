// What the touch area takes from the areas above it, declared here and defined there; a
// stand-in under touch/pending/ answers until its owner exists.
#pragma once

namespace vd::ui {

// The UI resource folder's path of a file: "<folder>/<name>" in one shared buffer, valid
// until the next call.
char* ui_resource_path(const char* name);

}  // namespace vd::ui
