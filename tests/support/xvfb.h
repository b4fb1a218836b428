// A private X server for tests that run the engine on a real display: Xvfb
// (Debian's xvfb package) on a display number it chooses itself, so tests
// running side by side never share one. Stopped by the destructor.
//
// Engines run under it are checked for leaks like every other engine
// process, with the suppressions of x11_lsan.supp for the system libraries
// SDL's X11 driver loads.
#pragma once
#include <sys/types.h>

#include <string>

struct Xvfb {
  Xvfb();  // starts the server and waits until it accepts clients
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool running() const { return pid > 0; }

  // Disconnects the client that owns the first top-level window, as a
  // window manager's "kill" does (XKillClient): the server closes its
  // connection. Returns how many top-level windows there were.
  int kill_window_client();
  // How many top-level windows there are (mapped or not); -1 when no
  // connection can be made.
  int top_level_windows();
  // Ends the server (the X server going away under its clients).
  void stop();
  // The longest request a client may send, in bytes, as the server tells a
  // new connection (with its big-request extension when it has it); 0 when
  // no connection can be made.
  long max_request_bytes();

  std::string display;  // ":N"
  std::string error;    // why it did not start
  pid_t pid = -1;
};

// The path of the leak suppressions for engines run under X.
std::string xvfb_lsan_suppressions();
