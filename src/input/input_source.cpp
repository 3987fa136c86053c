// The SDL keyboard and mouse source (see input_source.h).
#include "input/input_source.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace vd::input {
namespace {

// Zero means no thread has been named, so may_pump falls back to the main-thread test.
SDL_threadID g_window_thread = 0;

class SdlInputSource final : public InputSource {
 public:
  bool video_up() override { return SDL_WasInit(SDL_INIT_VIDEO) != 0; }
  bool may_pump() override {
    if (g_window_thread != 0) return SDL_ThreadID() == g_window_thread;
    // On Linux the main thread's id equals the process id, so other threads fail this.
    return syscall(SYS_gettid) == getpid();
  }
  void pump() override { SDL_PumpEvents(); }
  // SDL owns this array; callers must not free it.
  const uint8_t* keyboard(int* count) override { return SDL_GetKeyboardState(count); }
  uint32_t relative_mouse(int* dx, int* dy) override { return SDL_GetRelativeMouseState(dx, dy); }
};

SdlInputSource g_sdl;
InputSource* g_source = &g_sdl;

}  // namespace

InputSource& input_source() { return *g_source; }

// Only the pointer is kept, so a source must outlive its installation.
void input_source_set(InputSource* source) { g_source = source ? source : &g_sdl; }

void input_source_set_window_thread(SDL_threadID thread) { g_window_thread = thread; }

}  // namespace vd::input
