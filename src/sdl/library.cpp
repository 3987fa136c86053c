// SDL 2 opened on first use (see library.h). Every SDL function a program calls is a
// stub that jumps through a slot (generated from the library's exports at configure time,
// cmake/sdl_lazy.cmake); a slot starts at a binder that calls vd_sdl_bind, which opens the
// library once, runs the open hooks, looks the function up, stores it in the slot and hands
// it back, so that later calls jump straight into SDL. SDL_WasInit's slot starts at an
// answer of its own: while SDL is not open, nothing of it was initialised.
#include "sdl/library.h"

#include <dlfcn.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "tarsel/log.h"

extern "C" {
extern void* vd_sdl_slots[];
extern const char* const vd_sdl_names[];
extern const uint32_t vd_sdl_count;
extern const uint32_t vd_sdl_was_init_index;
extern const char vd_sdl_soname[];

void* vd_sdl_bind(uint32_t index);
uint32_t vd_sdl_was_init_before_open(uint32_t flags);
}

namespace {

constexpr int kMaxHooks = 4;

std::atomic<void*> g_library{nullptr};
std::once_flag g_open_once;
std::mutex g_hooks_lock;
void (*g_hooks[kMaxHooks])() = {};
int g_hook_count = 0;
// 0 the hooks have not run, 1 running on g_hooks_thread, 2 done.
std::atomic<int> g_hooks_state{0};
std::thread::id g_hooks_thread;

[[noreturn]] void give_up() { _exit(127); }

void open_library() {
  void* handle = dlopen(vd_sdl_soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    vd_log_error("SDL: cannot open %s (%s); this program needs SDL 2 to go on.\n", vd_sdl_soname,
                 why ? why : "no reason given");
    give_up();
  }
  g_library.store(handle, std::memory_order_release);
}

// The first thread here runs the hooks; SDL calls they make come back here on the same
// thread and go on; any other thread waits for them to finish.
void run_hooks_once() {
  int state = g_hooks_state.load(std::memory_order_acquire);
  if (state == 2) return;
  int expected = 0;
  if (state == 0 && g_hooks_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    void (*hooks[kMaxHooks])();
    int count;
    {
      std::lock_guard<std::mutex> hold(g_hooks_lock);
      g_hooks_thread = std::this_thread::get_id();
      count = g_hook_count;
      for (int i = 0; i < count; ++i) hooks[i] = g_hooks[i];
    }
    for (int i = 0; i < count; ++i) hooks[i]();
    g_hooks_state.store(2, std::memory_order_release);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(g_hooks_lock);
    if (g_hooks_thread == std::this_thread::get_id()) return;
  }
  while (g_hooks_state.load(std::memory_order_acquire) != 2) sched_yield();
}

}  // namespace

void* vd_sdl_bind(uint32_t index) {
  std::call_once(g_open_once, open_library);
  run_hooks_once();
  if (index >= vd_sdl_count) {
    vd_log_error("SDL: no function %u among the %u the library exported when this program was built.\n", index,
                 vd_sdl_count);
    give_up();
  }
  void* function = dlsym(g_library.load(std::memory_order_acquire), vd_sdl_names[index]);
  if (!function) {
    vd_log_error("SDL: %s has no %s, which this program calls; is it an older SDL 2 than the one it was built "
                 "with?\n",
                 vd_sdl_soname, vd_sdl_names[index]);
    give_up();
  }
  __atomic_store_n(&vd_sdl_slots[index], function, __ATOMIC_RELEASE);
  return function;
}

uint32_t vd_sdl_was_init_before_open(uint32_t flags) {
  if (!g_library.load(std::memory_order_acquire)) return 0;
  auto was_init = reinterpret_cast<uint32_t (*)(uint32_t)>(vd_sdl_bind(vd_sdl_was_init_index));
  return was_init(flags);
}

namespace vd::sdl {

bool library_opened() { return g_library.load(std::memory_order_acquire) != nullptr; }

void when_opened(void (*fn)()) {
  if (!fn) return;
  {
    std::lock_guard<std::mutex> hold(g_hooks_lock);
    if (g_hooks_state.load(std::memory_order_acquire) == 0) {
      if (g_hook_count == kMaxHooks) {
        vd_log_warn("SDL: more than %d open hooks; this one is run at once.\n", kMaxHooks);
      } else {
        g_hooks[g_hook_count++] = fn;
        return;
      }
    }
  }
  fn();
}

}  // namespace vd::sdl
