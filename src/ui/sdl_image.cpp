// SDL_image opened on first use (see sdl_image.h).
#include "ui/sdl_image.h"

#include <SDL2/SDL_image.h>
#include <dlfcn.h>

#include <mutex>
#include <string>

namespace vd::ui {
namespace {

// Binds three SDL_image functions at run time. The first call to api() opens the library and looks
// them up, once for all threads, and the wrappers below call through the resulting table. g_api is
// filled only when both loaders were found; otherwise its pointers stay null and g_why keeps the
// reason.
struct Api {
  decltype(&::IMG_Load) load = nullptr;
  decltype(&::IMG_LoadTyped_RW) load_typed_rw = nullptr;
  decltype(&::IMG_GetError) get_error = nullptr;
};
Api g_api;
std::once_flag g_once;
std::string g_why;

const Api& api() {
  std::call_once(g_once, [] {
    const char* soname = "libSDL2_image-2.0.so.0";
    void* h = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* e = dlerror();
      g_why = std::string("SDL_image could not be loaded: ") + (e ? e : soname);
      return;
    }
    Api a;
    a.load = reinterpret_cast<decltype(a.load)>(dlsym(h, "IMG_Load"));
    a.load_typed_rw = reinterpret_cast<decltype(a.load_typed_rw)>(dlsym(h, "IMG_LoadTyped_RW"));
    a.get_error = reinterpret_cast<decltype(a.get_error)>(dlsym(h, "IMG_GetError"));
    // IMG_GetError is not required: without it sdl_image_error falls back to SDL_GetError.
    if (!a.load || !a.load_typed_rw) {
      g_why = std::string("SDL_image could not be loaded: ") + soname + " lacks its loaders";
      return;
    }
    g_api = a;
  });
  return g_api;
}

}  // namespace

SDL_Surface* sdl_image_load(const char* path) {
  const Api& a = api();
  return a.load ? a.load(path) : nullptr;
}

SDL_Surface* sdl_image_load_typed_rw(SDL_RWops* source, int free_source, const char* type) {
  const Api& a = api();
  if (!a.load_typed_rw) {
    // A nonzero free_source hands the stream over, so it is closed even when no loader can take
    // it.
    if (source && free_source) SDL_RWclose(source);
    return nullptr;
  }
  return a.load_typed_rw(source, free_source, type);
}

const char* sdl_image_error() {
  const Api& a = api();
  if (!a.load) return g_why.c_str();
  return a.get_error ? a.get_error() : SDL_GetError();
}

}  // namespace vd::ui
