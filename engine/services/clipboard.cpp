// The clipboard, always worked on the main thread (see clipboard.h).
#include "engine/services/clipboard.h"

#include <SDL.h>

#include <atomic>
#include <cstring>
#include <new>

#include "engine/core/janitor.h"
#include "engine/core/log.h"
#include "engine/core/signals.h"
#include "engine/platform/x11_errors.h"

namespace {

enum class ClipboardOp { Get, Set };

// One call handed to the main thread. Shared by the caller and the job: the
// last of the two to let go frees it, so a caller that gave up leaves the
// job nothing dangling.
struct ClipboardRequest {
  ClipboardOp op;
  char* text;        // Set: a copy of the text; Get: the answer (owned here until taken)
  bool ok;           // Set: SDL took the text
  SDL_sem* done;     // posted once the job has run
  std::atomic<int> holders;
  std::atomic<bool> abandoned;
};

void release(ClipboardRequest* req) {
  if (req->holders.fetch_sub(1) != 1) return;
  SDL_free(req->text);
  SDL_DestroySemaphore(req->done);
  delete req;
}

bool display_gone() {
  if (!x11_errors_display_lost()) return false;
  static int logged = 0;
  log_limitedf(&logged, "Engine", LOG_WARN, "The clipboard is not available: the X display is gone");
  return true;
}

// The SDL call itself; main thread only (or no main loop at all).
void run_on_this_thread(ClipboardRequest* req) {
  if (display_gone()) return;
  if (req->op == ClipboardOp::Get) {
    req->text = SDL_GetClipboardText();
  } else {
    req->ok = SDL_SetClipboardText(req->text) == 0;
  }
}

int clipboard_job(void* argument) {
  auto* req = static_cast<ClipboardRequest*>(argument);
  // A caller that gave up (the quit) wants nothing more from X.
  if (!req->abandoned.load()) run_on_this_thread(req);
  SDL_SemPost(req->done);
  release(req);
  return 0;
}

// Waits for the job in short steps, so the wait ends as soon as the main
// loop can no longer answer: the display lost, the loop ending, or time up.
bool wait_for_main_thread(ClipboardRequest* req) {
  const Uint64 until = SDL_GetTicks64() + CLIPBOARD_WAIT_MS;
  for (;;) {
    if (SDL_SemWaitTimeout(req->done, 5) == 0) return true;
    if (x11_errors_display_lost() || SDL_AtomicGet(&engine_signals.quit_flag) != 0) return false;
    if (SDL_GetTicks64() >= until) {
      static int logged = 0;
      log_limitedf(&logged, "Engine", LOG_WARN, "The clipboard did not answer within %u ms", CLIPBOARD_WAIT_MS);
      return false;
    }
  }
}

// Runs the request where X work may be done; false when it was not run.
bool run(ClipboardRequest* req) {
  if (display_gone()) return false;
  if (janitor_on_main_thread()) {
    run_on_this_thread(req);
    return true;
  }
  req->done = SDL_CreateSemaphore(0);
  if (!req->done) return false;
  req->holders = 2;
  if (!janitor_submit(clipboard_job, req, JANITOR_TARGET_MAIN, false)) {
    // No main loop to hand it to (no janitor running): no X thread to guard.
    req->holders = 1;
    run_on_this_thread(req);
    return true;
  }
  if (wait_for_main_thread(req)) return true;
  req->abandoned = true;
  return false;
}

}  // namespace

char* clipboard_get_text() {
  auto* req = new (std::nothrow) ClipboardRequest{ClipboardOp::Get, nullptr, false, nullptr, {1}, {false}};
  if (!req) return nullptr;
  char* text = nullptr;
  if (run(req)) {
    text = req->text;
    req->text = nullptr;
  }
  release(req);
  return text;
}

bool clipboard_set_text(const char* text) {
  if (!text) text = "";
  // SDL puts the whole text into one X request; the server answers a longer
  // one with an error, which ends the game.
  const size_t length = std::strlen(text);
  const size_t limit = x11_errors_property_limit();
  if (limit > 0 && length > limit) {
    static int logged = 0;
    log_limitedf(&logged, "Engine", LOG_ERROR,
                 "The clipboard cannot take %zu bytes of text: one X request carries at most %zu bytes of text "
                 "(the server's largest request less its header)",
                 length, limit);
    return false;
  }
  char* copy = SDL_strdup(text);
  if (!copy) return false;
  auto* req = new (std::nothrow) ClipboardRequest{ClipboardOp::Set, copy, false, nullptr, {1}, {false}};
  if (!req) {
    SDL_free(copy);
    return false;
  }
  bool ok = run(req) && req->ok;
  release(req);
  return ok;
}
