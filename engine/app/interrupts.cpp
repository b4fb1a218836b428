// The interrupt handlers: the first SIGINT/SIGTERM asks for an orderly quit
// (SDL turns it into a quit event), a second one ends the process at once,
// so a game whose tick never returns, or whose output waits for a slow disk,
// can be stopped.
//
// The end at once: the watcher thread writes the log's last lines to the log
// file without waiting for the console (log_end_at_once) and calls _exit with
// 128 + the signal number. An alarm bounds that: when it rings first (a log
// file on a disk that does not answer), its handler ends the process with
// the same status. The engine's own end (interrupts_claim_the_end, before it
// tears down the log and the file system, and at exit) stops meanwhile until
// the watcher ends the process, so the status is the signal's and nothing
// the watcher uses is torn down under it; a second interrupt that comes once
// the engine's own end has begun ends the process at once without writing.
#include "engine/app/interrupts.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <SDL.h>

#include "engine/core/log.h"

namespace {

// How long the end at once may take before the alarm ends it anyway.
constexpr unsigned k_end_bound_s = 3;

struct sigaction previous_int;
struct sigaction previous_term;
struct sigaction ours;
int wake_pipe[2] = {-1, -1};
int interrupts_seen = 0;
int quit_request = 0;  // a first interrupt that no SDL handler took

// Who ends the process: nobody yet, the watcher (a second interrupt), or
// the engine's own end. The first to claim it wins.
enum : int { k_running = 0, k_interrupted = 1, k_exiting = 2 };
int ending = k_running;
int ending_status = 0;  // the watcher's status, set before it claims the end

// From interrupts_end_at_once: every interrupt ends the process at once.
int end_at_once = 0;
pid_t end_at_once_pid = 0;  // the process that asked for it (a forked copy ends only itself)

// Hands the signal to SDL's handler, which turns it into a quit event. False
// when there is none behind ours: SDL installs it only over the default
// action, so not when the signal was ignored at start (a shell's background
// job) or when its hint turned signal handlers off.
bool chain(int sig, const struct sigaction& prev) {
  if (prev.sa_flags & SA_SIGINFO) return false;  // SDL installs a plain handler
  if (prev.sa_handler == SIG_DFL || prev.sa_handler == SIG_IGN || !prev.sa_handler) return false;
  prev.sa_handler(sig);
  // SDL's handler installs itself again: put ours back in front.
  sigaction(sig, &ours, nullptr);
  return true;
}

void on_interrupt(int sig) {
  if (__atomic_load_n(&end_at_once, __ATOMIC_SEQ_CST)) _exit(128 + sig);
  int seen = __atomic_add_fetch(&interrupts_seen, 1, __ATOMIC_SEQ_CST);
  if (seen == 1) {
    if (!chain(sig, sig == SIGINT ? previous_int : previous_term)) {
      __atomic_store_n(&quit_request, 1, __ATOMIC_SEQ_CST);
    }
    return;
  }
  unsigned char code = static_cast<unsigned char>(sig);
  if (wake_pipe[1] < 0 || write(wake_pipe[1], &code, 1) != 1) _exit(128 + sig);
}

void on_alarm(int) { _exit(__atomic_load_n(&ending_status, __ATOMIC_SEQ_CST)); }

void claim_at_exit() { interrupts_claim_the_end(); }

// Waits for a second interrupt, then writes the log and ends the process.
void* second_interrupt_watch(void*) {
  unsigned char code = 0;
  for (;;) {
    ssize_t n = read(wake_pipe[0], &code, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return nullptr;
  }
  const int status = 128 + code;
  __atomic_store_n(&ending_status, status, __ATOMIC_SEQ_CST);
  // The alarm's handler runs on this thread (it blocks every other signal)
  // or on any other that takes SIGALRM.
  struct sigaction alarm_action = {};
  alarm_action.sa_handler = on_alarm;
  sigemptyset(&alarm_action.sa_mask);
  sigaction(SIGALRM, &alarm_action, nullptr);
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
  alarm(k_end_bound_s);
  int expected = k_running;
  if (!__atomic_compare_exchange_n(&ending, &expected, k_interrupted, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    _exit(status);  // the exit has begun: what it frees cannot be used any more
  }
  char message[64];
  SDL_snprintf(message, sizeof message, "Second interrupt (signal %d): ending at once.", static_cast<int>(code));
  log_end_at_once(message);
  _exit(status);
}

// In the copy of the process SDL forks to show a message box: the box ends
// with the process that waits for it, however that one ends.
void box_follows_its_parent() {
  if (!__atomic_load_n(&end_at_once, __ATOMIC_SEQ_CST)) return;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != end_at_once_pid) _exit(1);  // the parent ended before the line above
}

}  // namespace

bool interrupts_install_handlers() {
  if (wake_pipe[0] >= 0) return true;
  if (pipe(wake_pipe) != 0) return false;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  // The watcher must never take a signal meant for the engine's own threads.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  int created = pthread_create(&thread, &attr, second_interrupt_watch, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (created != 0) return false;
  atexit(claim_at_exit);
  ours = {};
  ours.sa_handler = on_interrupt;
  sigemptyset(&ours.sa_mask);
  sigaction(SIGINT, &ours, &previous_int);
  sigaction(SIGTERM, &ours, &previous_term);
  return true;
}

void interrupts_claim_the_end() {
  int expected = k_running;
  if (__atomic_compare_exchange_n(&ending, &expected, k_exiting, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return;
  if (expected != k_interrupted) return;  // claimed before
  // The watcher ends the process (the alarm bounds it).
  for (;;) pause();
}

void interrupts_deliver_quit_request() {
  if (__atomic_exchange_n(&quit_request, 0, __ATOMIC_SEQ_CST) == 0) return;
  SDL_Event quit;
  SDL_zero(quit);
  quit.type = SDL_QUIT;
  quit.quit.timestamp = SDL_GetTicks();
  SDL_PushEvent(&quit);
}

void interrupts_end_at_once() {
  if (__atomic_load_n(&end_at_once, __ATOMIC_SEQ_CST)) return;
  end_at_once_pid = getpid();
  pthread_atfork(nullptr, nullptr, box_follows_its_parent);
  __atomic_store_n(&end_at_once, 1, __ATOMIC_SEQ_CST);
  // Ours may not be installed yet (a failure before the handlers' step), and
  // SDL's (which only queues a quit event) must not take the signal.
  struct sigaction now = {};
  now.sa_handler = on_interrupt;
  sigemptyset(&now.sa_mask);
  sigaction(SIGINT, &now, nullptr);
  sigaction(SIGTERM, &now, nullptr);
}
