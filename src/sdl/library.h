// SDL 2 opened by the first call into it rather than by the dynamic loader at start, so a
// windowless, silent run never maps it (nor the display, sound and codec libraries behind
// it). Programs call SDL as usual; see src/sdl/library.cpp for how.
#pragma once

namespace vd::sdl {

// Whether SDL is open (some SDL function was called).
bool library_opened();

// Runs `fn` when SDL is opened, before the function whose call opened it (at once when SDL
// is open already): the place for hints and SDL's log output, which must be in place before
// SDL does anything. At most four; SDL calls from `fn` itself go straight through.
void when_opened(void (*fn)());

}  // namespace vd::sdl
