// The flags shared between the main thread and the simulation thread.
#include "engine/core/signals.h"

EngineSignals engine_signals;

void signals_reset_for_startup() {
  SDL_AtomicSet(&engine_signals.renderer_ready, 0);
  SDL_AtomicSet(&engine_signals.sim_must_wait, 1);
  SDL_AtomicSet(&engine_signals.last_published_tick, -1);
}
