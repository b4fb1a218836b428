// The main loop: after start-up the main thread draws frames and runs the
// janitor's main-thread jobs while the simulation thread ticks; when the
// simulation stops, it joins the thread, draws the last buffer and shuts the
// engine down.
// Depends on: signals, the frame, the simulation thread, janitor, shutdown.
#pragma once

struct RenderContext;

// What the loop runs: the frame and the simulation thread's body.
struct RenderLoopHooks {
  int (*frame)(RenderContext* ctx);
  int (*sim_body)(void* ctx);
};

// Runs the loop until the simulation stops: resets the flags, draws one
// frame, starts the thread "simulation", draws frames until quit_flag is set,
// joins the thread, draws once more and returns the kept buffer to the pool.
// False when the thread could not be created (SDL's error text says why).
bool render_loop_drive(RenderContext* ctx, const RenderLoopHooks* hooks);

// The loop over the process's render context, then shutdown and exit(0).
[[noreturn]] void render_loop_run();
