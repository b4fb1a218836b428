// X error handling (see x11_errors.h). Depends on libX11 (the same library SDL
// loads), SDL's event queue and the log.
#include "engine/platform/x11_errors.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>

#include <cstring>

#include "engine/core/log.h"

namespace {

SDL_atomic_t quit_pushed;
Display* installed_display = nullptr;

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

namespace {

int on_error(Display*, XErrorEvent* event) {
  x11_errors_report(event->error_code, event->request_code, event->minor_code, event->resourceid);
  return 0;
}

void on_io_exit(Display*, void*) { x11_errors_connection_lost(); }

}  // namespace

bool x11_errors_install(SDL_Window* window) {
  const char* driver = SDL_GetCurrentVideoDriver();
  if (!window || !driver || std::strcmp(driver, "x11") != 0) return false;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11 || !info.info.x11.display) return false;
  XSetErrorHandler(on_error);
  // Xlib marks the display dead and returns to its caller when this returns.
  XSetIOErrorExitHandler(info.info.x11.display, on_io_exit, nullptr);
  installed_display = info.info.x11.display;
  return true;
}

void x11_errors_settle() {
  if (installed_display) XSync(installed_display, False);
  installed_display = nullptr;
}
