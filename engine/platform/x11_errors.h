// X errors become an orderly quit. Xlib's own handlers end the process with
// exit(1) on any protocol error (a window destroyed from outside makes every
// later request on it one) and on a lost connection, skipping the shutdown:
// the game's quit, the audio device and the log. Installed only when SDL runs
// on X11; each error is logged and asks for the same quit as the close button.
#pragma once

#include <SDL.h>

// Installs the handlers when the window is on X11; true when it did.
bool x11_errors_install(SDL_Window* window);

// Waits for the X server's answers to what was sent so far, so errors about a
// window already destroyed reach these handlers and not Xlib's default one
// (which SDL puts back before it closes the display). Call after the window
// is destroyed; nothing when not installed.
void x11_errors_settle();

// What the handlers do (for tests): each logs the error on "Engine" and pushes
// one SDL quit event (once per process); neither ends the process.
void x11_errors_report(int error_code, int request_code, int minor_code, unsigned long resource);
void x11_errors_connection_lost();
