// The interrupt handlers: the first SIGINT/SIGTERM asks for an orderly quit
// (SDL turns it into a quit event), a second one ends the process at once
// after writing what the log still can, so a game whose tick never returns
// can be stopped.
#include "engine/app/interrupts.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <SDL.h>

#include "engine/core/log.h"

namespace {

struct sigaction previous_int;
struct sigaction previous_term;
struct sigaction ours;
int wake_pipe[2] = {-1, -1};
int interrupts_seen = 0;
int quit_request = 0;  // a first interrupt that no SDL handler took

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

// Waits for a second interrupt, then writes the log and ends the process.
// The alarm bounds the flush: a writer stuck for good still lets it end.
void* second_interrupt_watch(void*) {
  unsigned char code = 0;
  for (;;) {
    ssize_t n = read(wake_pipe[0], &code, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return nullptr;
  }
  alarm(3);
  log_errorf("Engine", "Second interrupt (signal %d): ending at once.", static_cast<int>(code));
  log_flush_for_exit();
  _exit(128 + code);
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
  ours = {};
  ours.sa_handler = on_interrupt;
  sigemptyset(&ours.sa_mask);
  sigaction(SIGINT, &ours, &previous_int);
  sigaction(SIGTERM, &ours, &previous_term);
  return true;
}

void interrupts_deliver_quit_request() {
  if (__atomic_exchange_n(&quit_request, 0, __ATOMIC_SEQ_CST) == 0) return;
  SDL_Event quit;
  SDL_zero(quit);
  quit.type = SDL_QUIT;
  quit.quit.timestamp = SDL_GetTicks();
  SDL_PushEvent(&quit);
}
