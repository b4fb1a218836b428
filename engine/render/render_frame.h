// One step of the main thread's render loop: moves the window's input to the
// simulation thread as an EventBatch, takes the command buffers the
// simulation handed over (the superseded ones run without drawing the
// screen), draws the newest (or the kept one again), presents and counts the
// render rate. Sleeps 1 ms when no new tick was published since the last
// step and no buffer waits.
//
// EventBatch (one MessageBuffer on the render context's event queue): a u64
// event count, then that many 56-byte SDL_Event records as SDL_PollEvent
// filled them, in delivery order.
#pragma once
#include <SDL.h>

#include <cstdint>

struct RenderContext;

constexpr uint64_t EVENT_BATCH_RECORD_SIZE = 56;
static_assert(sizeof(SDL_Event) == EVENT_BATCH_RECORD_SIZE, "an event batch record is one SDL_Event");

// The number of superseded buffers taken this step (pending minus one, or 0).
int render_frame(RenderContext* ctx);
// Forgets the last drawn tick (as at process start).
void render_frame_reset();
