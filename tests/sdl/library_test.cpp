// SDL opened by the first call into it: nothing is mapped before, the open hooks run before
// the call that opened it, arguments of every kind reach SDL through the binder, and many
// threads meeting unbound functions at once get their answers with the hooks run once.
// Each test runs in a process of its own (SDL is opened once per process).
#include "sdl/library.h"

#include <SDL2/SDL.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

bool sdl_mapped() {
  void* h = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

std::atomic<int> g_hook_runs{0};
std::atomic<bool> g_opened_in_hook{false};

void hook() {
  g_hook_runs++;
  g_opened_in_hook = vd::sdl::library_opened();
  SDL_SetHint("VD_TEST_HINT", "set by the open hook");
}

TEST(SdlLibrary, NothingIsMappedUntilTheFirstCallAndTheHooksRunFirst) {
  EXPECT_FALSE(sdl_mapped());
  EXPECT_FALSE(vd::sdl::library_opened());
  // Asking what was initialised answers without opening SDL.
  EXPECT_EQ(SDL_WasInit(SDL_INIT_EVERYTHING), 0u);
  EXPECT_FALSE(sdl_mapped());
  vd::sdl::when_opened(hook);
  EXPECT_EQ(g_hook_runs, 0);

  const char* hint = SDL_GetHint("VD_TEST_HINT");
  ASSERT_NE(hint, nullptr) << "the hook did not run before the call that opened SDL";
  EXPECT_STREQ(hint, "set by the open hook");
  EXPECT_EQ(g_hook_runs, 1);
  EXPECT_TRUE(g_opened_in_hook);
  EXPECT_TRUE(sdl_mapped());
  EXPECT_TRUE(vd::sdl::library_opened());
  EXPECT_EQ(SDL_WasInit(SDL_INIT_EVERYTHING), 0u);  // now SDL's own answer

  int late = 0;
  static int* late_at = &late;
  vd::sdl::when_opened([] { (*late_at)++; });
  EXPECT_EQ(late, 1) << "a hook given once SDL is open runs at once";
  EXPECT_EQ(g_hook_runs, 1);
}

TEST(SdlLibrary, VariadicArgumentsReachSdlThroughTheBinder) {
  ASSERT_FALSE(vd::sdl::library_opened());
  // The first call of SDL_snprintf goes through its binder: more integer arguments than
  // registers, more doubles than vector registers (both spill to the stack), al set.
  char text[256];
  int n = SDL_snprintf(text, sizeof text, "%d %d %d %d %d %d %d %d | %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f",
                       1, 2, 3, 4, 5, 6, 7, 8, 0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5);
  const std::string want = "1 2 3 4 5 6 7 8 | 0.5 1.5 2.5 3.5 4.5 5.5 6.5 7.5 8.5 9.5";
  EXPECT_EQ(std::string(text), want);
  EXPECT_EQ(n, int(want.size()));
  // A second unbound function, bound while SDL is already open.
  SDL_SetError("%s %d %.3f", "error", -7, 1.25);
  EXPECT_STREQ(SDL_GetError(), "error -7 1.250");
}

TEST(SdlLibrary, ThreadsMeetingUnboundFunctionsAtOnce) {
  ASSERT_FALSE(vd::sdl::library_opened());
  vd::sdl::when_opened(hook);
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<size_t> lengths(kThreads);
  std::vector<std::string> printed(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready++;
      while (!go) std::this_thread::yield();
      std::string s(size_t(i + 1), 'x');
      lengths[i] = SDL_strlen(s.c_str());
      char text[32];
      SDL_snprintf(text, sizeof text, "%d/%.2f", i, i * 0.25);
      printed[i] = text;
    });
  }
  while (ready < kThreads) std::this_thread::yield();
  go = true;
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(lengths[i], size_t(i + 1));
    char want[32];
    snprintf(want, sizeof want, "%d/%.2f", i, i * 0.25);
    EXPECT_EQ(printed[i], want);
  }
  EXPECT_EQ(g_hook_runs, 1);
  EXPECT_STREQ(SDL_GetHint("VD_TEST_HINT"), "set by the open hook");
}

}  // namespace
