// The notice's text as the overlay asks for it.
#include <utility>

#include "game/autosave_notice.h"

std::string vd::save::AutosaveNotice::text() { return std::as_const(*this).text(); }
