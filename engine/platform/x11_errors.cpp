// X error handling (see x11_errors.h). Depends on libX11 (the same library SDL
// loads), SDL's event queue and the log.
#include "engine/platform/x11_errors.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define QBK_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define QBK_LEAK_CHECKED 1
#endif
#endif
#ifdef QBK_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

#include "engine/core/log.h"

namespace {

SDL_atomic_t quit_pushed;
SDL_atomic_t display_lost;
Display* installed_display = nullptr;
std::atomic<size_t> property_limit{0};  // set once at install, read by any thread

void ask_for_quit() {
  if (SDL_AtomicCAS(&quit_pushed, 0, 1)) {
    SDL_Event e;
    SDL_zero(e);
    e.type = SDL_QUIT;
    e.quit.timestamp = SDL_GetTicks();
    SDL_PushEvent(&e);
  }
}

}  // namespace

void x11_errors_report(int error_code, int request_code, int minor_code, unsigned long resource) {
  static int logged = 0;
  log_limitedf(&logged, "Engine", LOG_ERROR, "X error %d (request %d.%d, resource 0x%lx): quitting", error_code,
               request_code, minor_code, resource);
  ask_for_quit();
}

void x11_errors_connection_lost() {
  static int logged = 0;
  log_limitedf(&logged, "Engine", LOG_ERROR, "The connection to the X server was lost: quitting");
  ask_for_quit();
}

bool x11_errors_display_lost() { return SDL_AtomicGet(&display_lost) != 0; }

size_t x11_errors_property_limit() { return property_limit.load(); }

size_t x11_errors_property_limit_for(long request_words) {
  // A ChangeProperty request is 6 units of header, one more for the length
  // of a big request, then the data padded to whole units.
  constexpr long header_words = 7;
  if (request_words <= header_words) return 0;
  return static_cast<size_t>(request_words - header_words) * 4;
}

void x11_errors_mark_display_lost() {
  // Set before anything is logged or pushed, so no thread that sees the quit
  // can still go on to ask for X work. Xlib reports the loss more than once.
  if (SDL_AtomicCAS(&display_lost, 0, 1)) x11_errors_connection_lost();
}

void x11_errors_forget_lost_display() { SDL_AtomicSet(&display_lost, 0); }

void x11_errors_exit_if_display_lost(int status) {
#if !defined(__SANITIZE_THREAD__)
  if (!x11_errors_display_lost()) return;
  std::fflush(nullptr);
#ifdef QBK_LEAK_CHECKED
  __lsan_do_leak_check();
#endif
  _exit(status);
#else
  (void)status;
#endif
}

namespace {

int on_error(Display*, XErrorEvent* event) {
  x11_errors_report(event->error_code, event->request_code, event->minor_code, event->resourceid);
  return 0;
}

// Called by Xlib (with the display unlocked) every time it finds the
// connection broken, which can happen more than once. Returning is what lets
// the exit handler below run instead of Xlib's default one, which exits.
int on_io_error(Display*) {
  x11_errors_mark_display_lost();
  return 0;
}

void on_io_exit(Display*, void*) { x11_errors_mark_display_lost(); }

}  // namespace

bool x11_errors_install(SDL_Window* window) {
  const char* driver = SDL_GetCurrentVideoDriver();
  if (!window || !driver || std::strcmp(driver, "x11") != 0) return false;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11 || !info.info.x11.display) return false;
  XSetErrorHandler(on_error);
  // Both must return: Xlib then marks the display dead and returns to its caller.
  XSetIOErrorHandler(on_io_error);
  XSetIOErrorExitHandler(info.info.x11.display, on_io_exit, nullptr);
  installed_display = info.info.x11.display;
  long words = XExtendedMaxRequestSize(installed_display);
  if (words <= 0) words = XMaxRequestSize(installed_display);
  property_limit = x11_errors_property_limit_for(words);
  // The request's size and the text it can carry differ by the request's header.
  log_debugf("Engine", "Largest X request: %ld bytes (a clipboard text of at most %zu bytes, and its header)",
             words * 4, property_limit.load());
  return true;
}

void x11_errors_settle() {
  if (installed_display && !x11_errors_display_lost()) XSync(installed_display, False);
  installed_display = nullptr;
}
