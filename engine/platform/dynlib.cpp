// Libraries opened on first use: the loader behind the forwarders of
// dynlib_curl.cpp, dynlib_openal.cpp and dynlib_codecs.cpp.
#include "engine/platform/dynlib.h"

#include <SDL2/SDL.h>
#include <dlfcn.h>

#include <mutex>

#include "engine/core/log.h"

// Each library starts untried with no handle; the sonames carry their major version, the name that
// runtime packages install, so no development symlink is needed.
DynLib dynlib_curl = {"libcurl.so.4", "HTTP requests", nullptr, false};
DynLib dynlib_openal = {"libopenal.so.1", "Audio", nullptr, false};
DynLib dynlib_mpg123 = {"libmpg123.so.0", "MP3 decoding", nullptr, false};
DynLib dynlib_vorbisfile = {"libvorbisfile.so.3", "Ogg Vorbis decoding", nullptr, false};
DynLib dynlib_lodepng = {"liblodepng.so.0", "PNG encoding", nullptr, false};
DynLib dynlib_stb = {"libstb.so.0", "Image and font decoding", nullptr, false};
DynLib dynlib_x11 = {"libX11.so.6", "Handling X errors", nullptr, false};

namespace {

// Guards the handle and tried fields of every DynLib, since forwarders on any thread can make a
// library's first call.
std::mutex open_lock;

}  // namespace

bool dynlib_open(DynLib* lib) {
  char reason[512] = {};
  {
    std::lock_guard<std::mutex> hold(open_lock);
    // tried is set before dlopen, so a library that failed is never opened again and only the
    // first failing call logs; later calls just return false.
    if (lib->tried) return lib->handle != nullptr;
    lib->tried = true;
    lib->handle = dlopen(lib->soname, RTLD_NOW | RTLD_LOCAL);
    if (lib->handle) return true;
    const char* why = dlerror();
    SDL_snprintf(reason, sizeof reason, "%s", why ? why : "unknown error");
  }
  // The error text and the log line are written after the lock is released, from the copy of
  // dlerror's text made while it was held.
  SDL_SetError("%s needs %s, which could not be loaded: %s", lib->feature, lib->soname, reason);
  log_errorf("Engine", "%s needs %s, which could not be loaded: %s", lib->feature, lib->soname, reason);
  return false;
}

void* dynlib_symbol(DynLib* lib, const char* name) {
  if (!dynlib_open(lib)) {
    SDL_SetError("%s needs %s, which could not be loaded", lib->feature, lib->soname);
    return nullptr;
  }
  void* fn = dlsym(lib->handle, name);
  if (!fn) {
    SDL_SetError("%s: %s has no function %s", lib->feature, lib->soname, name);
    log_errorf("Engine", "%s: %s has no function %s", lib->feature, lib->soname, name);
  }
  return fn;
}

bool dynlib_is_open(const DynLib* lib) {
  std::lock_guard<std::mutex> hold(open_lock);
  return lib->handle != nullptr;
}
