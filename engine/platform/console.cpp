// Console attach: nothing to do on Linux, where a process keeps the standard
// streams it was started with. Console writes that never wait (console.h).
#include "engine/platform/console.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <mutex>

namespace {

// How the console behind one descriptor is written without waiting.
enum class NoWaitWay {
  Plain,   // its writes do not wait anyway (a file, or already non-blocking)
  Own,     // through our own non-blocking descriptor on the same terminal or pipe
  Send,    // a socket: send with MSG_DONTWAIT
  Toggle,  // no descriptor of our own could be opened: non-blocking for each write only
};

struct NoWaitConsole {
  int source = -1;  // the descriptor this was set up for
  ino_t inode = 0;  // and what it pointed to then
  dev_t device = 0;
  NoWaitWay way = NoWaitWay::Plain;
  int own = -1;
};

// One record per descriptor written (standard output and error, a test's
// pipe): a few at most, the oldest replaced when a new one comes. Guarded by
// the mutex: the log's writer and the console's queue both write here.
constexpr int k_consoles = 4;
NoWaitConsole consoles[k_consoles];
int next_replaced = 0;
std::mutex consoles_mutex;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

void release(NoWaitConsole& console) {
  if (console.own >= 0) close(console.own);
  console = NoWaitConsole{};
}

// The record set up for fd as it is now, made anew when fd changed.
NoWaitConsole& find(int fd, const struct stat& st);

void set_up(NoWaitConsole& console, int fd, const struct stat& st) {
  release(console);
  console.source = fd;
  console.inode = st.st_ino;
  console.device = st.st_dev;
  console.way = NoWaitWay::Plain;
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) return;
  if (S_ISSOCK(st.st_mode)) {
    console.way = NoWaitWay::Send;
    return;
  }
  if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) return;  // files and block devices
  // Opening the descriptor's /proc link opens the terminal or the pipe anew:
  // a file description of our own, whose non-blocking flag no one else sees.
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat own_st;
  if (own >= 0 && fstat(own, &own_st) == 0 && same_file(own_st, st)) {
    console.way = NoWaitWay::Own;
    console.own = own;
    return;
  }
  if (own >= 0) close(own);
  console.way = NoWaitWay::Toggle;
}

NoWaitConsole& find(int fd, const struct stat& st) {
  for (NoWaitConsole& console : consoles) {
    if (console.source != fd) continue;
    if (st.st_ino != console.inode || st.st_dev != console.device) set_up(console, fd, st);
    return console;
  }
  for (NoWaitConsole& console : consoles) {
    if (console.source < 0) {
      set_up(console, fd, st);
      return console;
    }
  }
  NoWaitConsole& replaced = consoles[next_replaced];
  next_replaced = (next_replaced + 1) % k_consoles;
  set_up(replaced, fd, st);
  return replaced;
}

ssize_t write_toggled(int fd, const void* bytes, size_t n) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  ssize_t wrote = write(fd, bytes, n);
  const int saved = errno;
  fcntl(fd, F_SETFL, flags);  // the shared description gets its flags back at once
  errno = saved;
  return wrote;
}

}  // namespace

bool console_attach_or_allocate() { return true; }

void console_open_closed_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is the closed one; dup2 covers any other.
    const int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null < 0 || null == fd) continue;
    dup2(null, fd);
    close(null);
  }
}

ssize_t console_write_nowait(int fd, const void* bytes, size_t n) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  std::lock_guard lock(consoles_mutex);
  const NoWaitConsole& console = find(fd, st);
  switch (console.way) {
    case NoWaitWay::Own:
      return write(console.own, bytes, n);
    case NoWaitWay::Send:
      return send(fd, bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    case NoWaitWay::Toggle:
      return write_toggled(fd, bytes, n);
    case NoWaitWay::Plain:
      break;
  }
  return write(fd, bytes, n);
}

bool console_always_takes(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return true;
  // The memory devices: major 1, minors 3 (null), 5 (zero) and 7 (full).
  if (!S_ISCHR(st.st_mode) || major(st.st_rdev) != 1) return false;
  const unsigned minor_number = minor(st.st_rdev);
  return minor_number == 3 || minor_number == 5 || minor_number == 7;
}

void console_stop_waiting_at_exit() {
  struct stat st;
  if (fstat(STDOUT_FILENO, &st) != 0) return;
  std::lock_guard lock(consoles_mutex);
  const NoWaitConsole& console = find(STDOUT_FILENO, st);
  if (console.way == NoWaitWay::Own) dup2(console.own, STDOUT_FILENO);
}

void console_release() {
  std::lock_guard lock(consoles_mutex);
  for (NoWaitConsole& console : consoles) release(console);
}
