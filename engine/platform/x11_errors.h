// X errors become an orderly quit. Xlib's own handlers end the process with
// exit(1) on any protocol error (a window destroyed from outside makes every
// later request on it one) and on a lost connection, skipping the shutdown:
// the game's quit, the audio device and the log. Installed only when SDL runs
// on X11; each error is logged and asks for the same quit as the close button.
//
// A lost connection (the server gone, or this client killed by another) is
// final: Xlib's default I/O error handler prints "X connection ... broken"
// and exits before anything else runs, so ours replaces it and returns, and
// the exit handler behind it returns too (Xlib then marks the display dead
// and hands back to its caller). From then on nothing may ask SDL for X work
// again: the frame stops drawing and polling, and shutdown leaves the window
// and the video subsystem as they are (see x11_errors_display_lost).
//
// Xlib's I/O error path leaves the display locked for the thread that met
// the break: once the handlers return, any other thread's next X call waits
// for that lock for good. So every X call the engine makes is made on the
// main thread (the clipboard too, see engine/services/clipboard.h), which is
// then the thread that meets the break and can still get through Xlib's
// clean-up; and after the shutdown the process ends without the libraries'
// exit-time clean-up (x11_errors_exit_if_display_lost).
#pragma once

#include <SDL.h>

#include <cstddef>

// Installs the handlers when the window is on X11; true when it did.
bool x11_errors_install(SDL_Window* window);

// Waits for the X server's answers to what was sent so far, so errors about a
// window already destroyed reach these handlers and not Xlib's default one
// (which SDL puts back before it closes the display). Call after the window
// is destroyed; nothing when not installed.
void x11_errors_settle();

// True once the connection to the X server was lost (any thread).
bool x11_errors_display_lost();

// The most bytes of 8-bit data one request can set as a window property on
// the display the handlers were installed for, as the X server told at
// connection (its big-request size when it has that extension); 0 when not
// installed (no X display: no such limit). A longer property (a clipboard
// text SDL sets in one request) is refused by the server with an error that
// ends the game. Any thread.
size_t x11_errors_property_limit();
// The same for a server whose largest request is `request_words` 4-byte units.
size_t x11_errors_property_limit_for(long request_words);

// The end of the process once the display is lost, called after the orderly
// shutdown: the exit-time clean-up of the libraries that still hold the dead
// display (libGL's destructor closes it, which is X work) must not run, so
// the process ends here with its standard streams flushed and, in a build
// that checks for leaks, the leak check run first. Returns when the display
// is not lost (the caller exits as usual), and in the thread-checking build,
// whose verdict is only given by the usual exit.
void x11_errors_exit_if_display_lost(int status);

// What the handlers do (for tests): each logs the error on "Engine" and pushes
// one SDL quit event (once per process); neither ends the process.
void x11_errors_report(int error_code, int request_code, int minor_code, unsigned long resource);
void x11_errors_connection_lost();
// The same, and the display counts as lost from then on (what Xlib's I/O
// error path calls). For tests: x11_errors_forget_lost_display() undoes it.
void x11_errors_mark_display_lost();
void x11_errors_forget_lost_display();
