// Xlib, opened when the X11 video driver is in use and the engine installs
// its error handlers (see dynlib.h and x11_errors.h). SDL opens the same
// library for its own X11 driver, so this finds the copy already loaded.
#include <X11/Xlib.h>

#include "engine/platform/dynlib.h"

#define X11_FORWARD(ret, name, params, args, fail) DYNLIB_FORWARD(dynlib_x11, ret, name, params, args, fail)

X11_FORWARD(XErrorHandler, XSetErrorHandler, (XErrorHandler handler), (handler), nullptr)
X11_FORWARD(XIOErrorHandler, XSetIOErrorHandler, (XIOErrorHandler handler), (handler), nullptr)
X11_FORWARD(void, XSetIOErrorExitHandler, (Display * display, XIOErrorExitHandler handler, void* data),
            (display, handler, data), )
X11_FORWARD(int, XSync, (Display * display, Bool discard), (display, discard), 0)
X11_FORWARD(long, XMaxRequestSize, (Display * display), (display), 0)
X11_FORWARD(long, XExtendedMaxRequestSize, (Display * display), (display), 0)
