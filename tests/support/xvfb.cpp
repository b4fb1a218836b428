/*
 * Starts a private Xvfb server for a test and queries it through Xlib. The constructor forks and
 * execs Xvfb with -displayfd 3, then reads the display number from a pipe until a newline, within
 * 20 seconds; if no display was reported it stops the server at once. stop sends SIGTERM, waits a
 * bounded time, and only then sends SIGKILL and waits again. Each query method loads Xlib's
 * functions through XlibCalls, opens its own connection, and closes it before returning.
 */
#include "tests/support/xvfb.h"

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace {

constexpr int kStartMs = 20000;
constexpr int kStopMs = 5000;

long ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Waits for the child to end, at most `bound_ms`; true when it did.
bool reap(pid_t pid, int bound_ms) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    // A waitpid error is also treated as ended, so the wait cannot go on forever.
    if (done == pid || done < 0) return true;
    if (ms_since(start) >= bound_ms) return false;
    usleep(5000);
  }
}

// Xlib is opened at run time: the engine under test interposes a few of its
// functions with forwarders of its own, which a test linking it would share.
struct XlibCalls {
  void* handle = nullptr;
  Display* (*open_display)(const char*) = nullptr;
  Window (*default_root_window)(Display*) = nullptr;
  Status (*query_tree)(Display*, Window, Window*, Window*, Window**, unsigned int*) = nullptr;
  int (*kill_client)(Display*, XID) = nullptr;
  int (*sync)(Display*, Bool) = nullptr;
  int (*free)(void*) = nullptr;
  int (*close_display)(Display*) = nullptr;
  long (*max_request_size)(Display*) = nullptr;
  long (*extended_max_request_size)(Display*) = nullptr;

  bool load() {
    // RTLD_LOCAL keeps these symbols out of the global namespace. Each function is looked up in
    // this handle directly, and load fails if any one is missing.
    handle = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    open_display = reinterpret_cast<decltype(open_display)>(dlsym(handle, "XOpenDisplay"));
    default_root_window = reinterpret_cast<decltype(default_root_window)>(dlsym(handle, "XDefaultRootWindow"));
    query_tree = reinterpret_cast<decltype(query_tree)>(dlsym(handle, "XQueryTree"));
    kill_client = reinterpret_cast<decltype(kill_client)>(dlsym(handle, "XKillClient"));
    sync = reinterpret_cast<decltype(sync)>(dlsym(handle, "XSync"));
    free = reinterpret_cast<decltype(free)>(dlsym(handle, "XFree"));
    close_display = reinterpret_cast<decltype(close_display)>(dlsym(handle, "XCloseDisplay"));
    max_request_size = reinterpret_cast<decltype(max_request_size)>(dlsym(handle, "XMaxRequestSize"));
    extended_max_request_size =
        reinterpret_cast<decltype(extended_max_request_size)>(dlsym(handle, "XExtendedMaxRequestSize"));
    return open_display && default_root_window && query_tree && kill_client && sync && free && close_display &&
           max_request_size && extended_max_request_size;
  }
};

}  // namespace

std::string xvfb_lsan_suppressions() { return std::string(QBK_SOURCE_DIR) + "/tests/support/x11_lsan.supp"; }

Xvfb::Xvfb() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error = "pipe failed";
    return;
  }
  pid_t child = fork();
  if (child == 0) {
    // The server writes its display number to fd 3 once it accepts clients.
    dup2(fds[1], 3);
    // The server's own output goes to /dev/null so it does not mix with the test's output.
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, STDIN_FILENO);
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
    }
    // -noreset keeps the server running when its last client disconnects, as kill_window_client
    // causes.
    execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x720x24", "-noreset",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent drops its write end so that a read returns end of file if Xvfb exits without
  // writing a number.
  close(fds[1]);
  if (child < 0) {
    close(fds[0]);
    error = "fork failed";
    return;
  }
  pid = child;
  std::string number;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Each poll waits at most the time left, so the loop ends within kStartMs even when bytes
    // trickle in.
    long left = kStartMs - ms_since(start);
    if (left <= 0) {
      error = "Xvfb did not report a display in time";
      break;
    }
    pollfd p = {fds[0], POLLIN, 0};
    // A timeout or an interrupted poll just goes around again, and the time check above ends the
    // loop.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char c = 0;
    ssize_t n = read(fds[0], &c, 1);
    // Digits are gathered until the newline: "99\n" gives the display ":99".
    if (n == 1 && c != '\n') {
      number += c;
      continue;
    }
    // End of file, a read error, or a newline before any digit means no display.
    if (n == 1 && !number.empty()) display = ":" + number;
    else error = "Xvfb ended before it reported a display (is the xvfb package installed?)";
    break;
  }
  close(fds[0]);
  // A server that never reported is stopped here so it does not outlive a failed start.
  if (display.empty()) stop();
}

Xvfb::~Xvfb() { stop(); }

void Xvfb::stop() {
  // Since pid is set to -1 below, calling stop again does nothing.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (!reap(pid, kStopMs)) {
    kill(pid, SIGKILL);
    reap(pid, kStopMs);
  }
  pid = -1;
}

// Returns the number of top-level windows seen, 0 when no connection could be made, and kills the
// client of the first window.
int Xvfb::kill_window_client() {
  XlibCalls x;
  if (display.empty() || !x.load()) return 0;
  Display* dpy = x.open_display(display.c_str());
  if (!dpy) return 0;
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  int found = 0;
  if (x.query_tree(dpy, x.default_root_window(dpy), &root_return, &parent, &children, &count) && children) {
    found = static_cast<int>(count);
    // One window is enough: its client loses its connection, and with it
    // every window it made (killing those again would be an error).
    if (count > 0) x.kill_client(dpy, children[0]);
    x.free(children);
  }
  // XSync makes the kill request reach the server before the connection closes.
  x.sync(dpy, False);
  x.close_display(dpy);
  return found;
}

// Counts the root window's children; the result is -1 when the display cannot be queried.
int Xvfb::top_level_windows() {
  XlibCalls x;
  if (display.empty() || !x.load()) return -1;
  Display* dpy = x.open_display(display.c_str());
  if (!dpy) return -1;
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  int found = -1;
  if (x.query_tree(dpy, x.default_root_window(dpy), &root_return, &parent, &children, &count)) {
    found = static_cast<int>(count);
    if (children) x.free(children);
  }
  x.close_display(dpy);
  return found;
}

// Xlib reports the limit in 4-byte units. The BIG-REQUESTS size is preferred, and the core size is
// used when it is 0, so 65535 units give 262140 bytes.
long Xvfb::max_request_bytes() {
  XlibCalls x;
  if (display.empty() || !x.load()) return 0;
  Display* dpy = x.open_display(display.c_str());
  if (!dpy) return 0;
  long words = x.extended_max_request_size(dpy);
  if (words <= 0) words = x.max_request_size(dpy);
  x.close_display(dpy);
  return words * 4;
}
