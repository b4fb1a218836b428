// Libraries opened on first use. The HTTP client (libcurl), the OpenAL mixer,
// the MP3 and Ogg Vorbis decoders, the image, font and PNG codecs and Xlib
// are not linked into the executable: their functions are small forwarders
// (dynlib_*.cpp) that open the library the first time one of them is called. A start that only prints the version,
// or a game that never makes a request, loads none of it.
//
// When a library cannot be opened, each forwarder returns that library's own
// failure value (null, an error code), so the caller takes its usual error
// path; the reason is logged once on "Engine" and left in SDL's error text.
#pragma once

struct DynLib {
  const char* soname;   // the library's run-time name, e.g. "libcurl.so.4"
  const char* feature;  // what needs it, for the error line
  void* handle;         // set once by dynlib_open; null when it failed
  bool tried;
};

// Opens the library once (thread-safe); false when it cannot be opened.
bool dynlib_open(DynLib* lib);
// The library's function `name`, opening the library first; null when either
// is missing.
void* dynlib_symbol(DynLib* lib, const char* name);
// Whether the library has been opened (for tests and the log).
bool dynlib_is_open(const DynLib* lib);

extern DynLib dynlib_curl;
extern DynLib dynlib_openal;
extern DynLib dynlib_mpg123;
extern DynLib dynlib_vorbisfile;
extern DynLib dynlib_lodepng;
extern DynLib dynlib_stb;
extern DynLib dynlib_x11;

// One forwarder: `ret name params` calls the library's `name` with `args`, or
// returns `fail` when it is missing (leave `fail` empty for void functions).
// The function-local static makes the lookup happen once, on first call.
#define DYNLIB_FORWARD(lib, ret, name, params, args, fail)                                  \
  extern "C" ret name params {                                                             \
    static const auto fn = reinterpret_cast<ret(*) params>(dynlib_symbol(&(lib), #name)); \
    if (!fn) return fail;                                                                  \
    return fn args;                                                                        \
  }
