// The price of reviving a fallen hero at an extraction pad.
#pragma once

#include <cstdint>

namespace vd::extraction { int32_t revive_cost(int32_t level); }
