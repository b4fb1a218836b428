// The flags the main thread and the simulation thread share. The two loops
// never wait on each other through locks: they meet through the render
// context's two message queues and through these words, each read and
// written only with SDL's (sequentially consistent) atomic get and set.
#pragma once
#include <SDL.h>

struct EngineSignals {
  SDL_atomic_t quit_flag;            // the simulation has stopped; the main loop ends
  SDL_atomic_t background_paused;    // the application is in the background
  SDL_atomic_t reset_timing;         // restart the tick schedule from the current time
  SDL_atomic_t renderer_ready;       // a frame ran since the simulation began to wait
  SDL_atomic_t sim_must_wait;        // the simulation still has to wait for the renderer once
  SDL_atomic_t last_published_tick;  // the newest tick handed to the renderer
};

extern EngineSignals engine_signals;

// The first values start-up gives: renderer_ready 0, sim_must_wait 1,
// last_published_tick -1.
void signals_reset_for_startup();
