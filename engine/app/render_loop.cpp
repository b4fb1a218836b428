// The main loop and the hand-over to shutdown.
#include "engine/app/render_loop.h"

#include <SDL.h>

#include <cstdlib>

#include "engine/app/engine.h"
#include "engine/app/interrupts.h"
#include "engine/app/shutdown.h"
#include "engine/app/sim_thread.h"
#include "engine/core/janitor.h"
#include "engine/core/msgbuf.h"
#include "engine/core/pacing_trace.h"
#include "engine/core/signals.h"
#include "engine/platform/x11_errors.h"
#include "engine/render/render_context.h"
#include "engine/render/render_frame.h"

namespace {

// How long the published tick may stand still before a pending quit request
// is delivered by the main loop itself.
constexpr uint32_t kStalledTickMs = 250;

// The frame polls events only when a new tick was published. When the
// framework's own work fails on every step, no tick is published, the quit
// event (window close, SIGINT, SIGTERM) would never reach the simulation and
// the process could not be ended: deliver it here instead.
struct QuitWatch {
  int32_t tick = -3;
  uint32_t since_ms = 0;
};

void deliver_quit_when_stalled(QuitWatch* w) {
  int32_t tick = SDL_AtomicGet(&engine_signals.last_published_tick);
  uint32_t now = SDL_GetTicks();
  if (tick != w->tick) {
    w->tick = tick;
    w->since_ms = now;
    return;
  }
  if (now - w->since_ms < kStalledTickMs) return;
  if (!x11_errors_display_lost()) SDL_PumpEvents();  // a lost display is not pumped again
  if (SDL_HasEvent(SDL_QUIT)) SDL_AtomicSet(&engine_signals.quit_flag, 1);
}

}  // namespace

bool render_loop_drive(RenderContext* ctx, const RenderLoopHooks* hooks) {
  SDL_AtomicSet(&engine_signals.reset_timing, 0);
  SDL_AtomicSet(&engine_signals.background_paused, 0);
  SDL_AtomicSet(&engine_signals.quit_flag, 0);

  // Draws the buffer start-up queued before the simulation exists.
  hooks->frame(ctx);

  SDL_Thread* sim = SDL_CreateThread(hooks->sim_body, "simulation", ctx);
  if (!sim) return false;

  QuitWatch watch;
  while (SDL_AtomicGet(&engine_signals.quit_flag) == 0) {
    interrupts_deliver_quit_request();
    hooks->frame(ctx);
    deliver_quit_when_stalled(&watch);
    janitor_run_main_thread_jobs();
  }

  SDL_WaitThread(sim, nullptr);
  hooks->frame(ctx);  // the last buffer handed over
  if (ctx) {
    msgbuf_release(ctx->kept_buffer);
    ctx->kept_buffer = nullptr;
  }
  return true;
}

void render_loop_run() {
  static const RenderLoopHooks hooks = {render_frame, sim_thread_main};
  if (!render_loop_drive(render_context_active, &hooks)) {
    engine_fatal("Couldn't create simulation thread: %s", SDL_GetError());
  }
  pacing_trace_finish();
  std::exit(engine_shutdown());
}
