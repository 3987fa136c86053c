// The FFmpeg table (see ffmpeg_api.h): the five libraries of the version the build saw,
// opened by their sonames in dependency order, each function looked up by name.
#include "movie/ffmpeg_api.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <mutex>
#include <string>

#include "tarsel/log.h"

namespace vd::media {
namespace {

// The major number comes from the FFmpeg headers this was compiled with, so the library opened at
// run time has the struct layouts the player's code was built for.
#define VD_SONAME(lib, major) "lib" lib ".so." AV_STRINGIFY(major)
const char* const kLibraries[] = {
    VD_SONAME("avutil", LIBAVUTIL_VERSION_MAJOR),       VD_SONAME("swresample", LIBSWRESAMPLE_VERSION_MAJOR),
    VD_SONAME("swscale", LIBSWSCALE_VERSION_MAJOR),     VD_SONAME("avcodec", LIBAVCODEC_VERSION_MAJOR),
    VD_SONAME("avformat", LIBAVFORMAT_VERSION_MAJOR)};
#undef VD_SONAME
constexpr int kLibraryCount = int(sizeof kLibraries / sizeof kLibraries[0]);

FfmpegApi g_api;
std::once_flag g_once;
std::atomic<int> g_loaded{0};
std::string g_why;

// Runs once, under g_once. A failure leaves its reason in g_why and g_loaded at 0.
void load_once() {
  void* handles[kLibraryCount] = {};
  for (int i = 0; i < kLibraryCount; ++i) {
    handles[i] = dlopen(kLibraries[i], RTLD_NOW | RTLD_LOCAL);
    if (!handles[i]) {
      const char* e = dlerror();
      g_why = std::string("FFmpeg could not be loaded: ") + (e ? e : kLibraries[i]);
      return;
    }
  }
  // Asks each library in turn, so the function list need not say which one holds a name.
  auto find = [&](const char* name) -> void* {
    for (void* h : handles)
      if (void* f = dlsym(h, name)) return f;
    g_why = std::string("FFmpeg could not be loaded: ") + name + " is missing from its libraries";
    return nullptr;
  };
  // The assignment comes before the test of all, so each name is looked up even after a miss, and
  // g_why ends up with the last one missing.
  bool all = true;
#define VD_FFMPEG_FIND(name)                                                   \
  g_api.name = reinterpret_cast<decltype(g_api.name)>(find(#name));           \
  all = all && g_api.name != nullptr;
  VD_FFMPEG_FUNCTIONS(VD_FFMPEG_FIND)
#undef VD_FFMPEG_FIND
  if (!all) return;
  // Set only once the table is full: ffmpeg() reads this flag without going through g_once.
  g_loaded = 1;
  tarsel_log_info("vd", "movie: FFmpeg opened for the first movie (%s).\n", kLibraries[kLibraryCount - 1]);
}

}  // namespace

int ffmpeg_load(char* why, size_t why_size) {
  // A failed load returns normally, so call_once counts it as done and later calls do not try
  // again.
  std::call_once(g_once, load_once);
  if (!g_loaded && why && why_size) snprintf(why, why_size, "%s", g_why.c_str());
  return g_loaded;
}

const FfmpegApi& ffmpeg() {
  if (!g_loaded) {
    char why[256];
    if (!ffmpeg_load(why, sizeof why)) {
      tarsel_log_error("vd", "movie: %s; a movie decoder was called before FFmpeg was opened. Aborting.\n", why);
      abort();
    }
  }
  return g_api;
}

}  // namespace vd::media
