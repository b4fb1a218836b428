// The main thread's frame: event batches out, command buffers in and drawn.
#include "engine/render/render_frame.h"

#include <cstring>

#include "engine/core/cvar.h"
#include "engine/core/engine_state.h"
#include "engine/core/metadata.h"
#include "engine/core/msgbuf.h"
#include "engine/core/msgqueue.h"
#include "engine/core/pacing_trace.h"
#include "engine/core/shot_order.h"
#include "engine/core/signals.h"
#include "engine/input_audio/input_events.h"
#include "engine/platform/x11_errors.h"
#include "engine/render/render_context.h"
#include "engine/render/render_interpret.h"

namespace {

// The tick drawn last; -2 so that "nothing published yet" (-1) never matches.
int32_t last_drawn_tick = -2;

// Orientation follows the window's shape when the game allows both.
void follow_window_orientation(RenderContext* ctx) {
  int w = 0, h = 0;
  SDL_GetWindowSize(ctx->window, &w, &h);
  if (h <= 0) return;
  const double ratio = static_cast<float>(w) / static_cast<float>(h);
  if (ctx->landscape && ratio < 0.8) cvar_set_locked_by_name("game_metadata.orientation_current", "portrait");
  else if (!ctx->landscape && ratio > 0.8) cvar_set_locked_by_name("game_metadata.orientation_current", "landscape");
  render_apply_orientation(ctx);
}

void react_to_event(RenderContext* ctx, const SDL_Event& e) {
  switch (e.type) {
    case SDL_APP_WILLENTERBACKGROUND:
      SDL_AtomicSet(&engine_signals.background_paused, 1);
      SDL_AtomicSet(&engine_signals.reset_timing, 0);
      break;
    case SDL_APP_DIDENTERFOREGROUND:
      SDL_AtomicSet(&engine_signals.background_paused, 0);
      SDL_AtomicSet(&engine_signals.reset_timing, 1);
      break;
    case SDL_WINDOWEVENT:
      if (e.window.windowID == ctx->window_id && e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED && ctx->window) {
        if (game_metadata.orientation_both) follow_window_orientation(ctx);
        render_apply_scale(ctx);
      }
      break;
    default:
      break;
  }
}

// The next event of SDL's queue. Once the X display is lost SDL must not
// pump it again: only what is already queued (the quit) is taken.
bool next_event(SDL_Event* slot) {
  if (x11_errors_display_lost()) return SDL_PeepEvents(slot, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1;
  return SDL_PollEvent(slot) == 1;
}

// Polls SDL's queue straight into a pooled buffer and queues it for the tick.
void send_event_batch(RenderContext* ctx) {
  MessageBuffer* batch = msgbuf_acquire();
  if (!batch) {
    // The events stay in SDL's queue for the next step, but a quit (window
    // close, SIGINT, SIGTERM) must not wait for a buffer: it ends the loop.
    if (!x11_errors_display_lost()) SDL_PumpEvents();  // a lost display is not pumped again
    if (SDL_HasEvent(SDL_QUIT)) SDL_AtomicSet(&engine_signals.quit_flag, 1);
    return;
  }
  uint64_t count_at = batch->length;
  uint64_t count = 0;
  if (msgbuf_reserve(batch, 8)) {
    batch->length += 8;
    for (;;) {
      if (!msgbuf_reserve(batch, EVENT_BATCH_RECORD_SIZE)) break;
      auto* slot = reinterpret_cast<SDL_Event*>(batch->data + batch->length);
      if (!next_event(slot)) break;
      if (!x11_errors_display_lost()) react_to_event(ctx, *slot);  // no rescaling without a display
      batch->length += EVENT_BATCH_RECORD_SIZE;
      ++count;
    }
    std::memcpy(batch->data + count_at, &count, 8);
  }
  if (batch->error || count == 0) input_discard_batch(batch);
  else msgqueue_push(ctx->event_queue, batch);
}

// Without a display: the events still go to the tick (the quit among them)
// and the tick's buffers go back to the pool undrawn, so the simulation ends
// its last tick and the pool does not grow; nothing is drawn or presented.
int frame_without_display(RenderContext* ctx) {
  send_event_batch(ctx);
  SDL_AtomicSet(&engine_signals.renderer_ready, 1);
  while (MessageBuffer* buf = render_queue_pop(ctx)) msgbuf_release(buf);
  shot_order_buffers_done(ctx->buffers_popped);  // their screenshots are not taken
  last_drawn_tick = SDL_AtomicGet(&engine_signals.last_published_tick);
  SDL_Delay(1);
  return 0;
}

}  // namespace

void render_frame_reset() { last_drawn_tick = -2; }

int render_frame(RenderContext* ctx) {
  if (!ctx) return 0;
  const int32_t tick = SDL_AtomicGet(&engine_signals.last_published_tick);
  const int paused = SDL_AtomicGet(&engine_signals.background_paused);
  // Nothing new: unless buffers wait in the queue (a tick counter that stalls
  // must not stop event polling or let the queue grow).
  if (!paused && tick >= 0 && tick == last_drawn_tick && msgqueue_count(ctx->render_queue) == 0) {
    SDL_Delay(1);
    return 0;
  }

  if (x11_errors_display_lost()) return frame_without_display(ctx);
  send_event_batch(ctx);
  // The connection can break while the events are polled.
  if (x11_errors_display_lost()) return frame_without_display(ctx);

  const int32_t n = msgqueue_count(ctx->render_queue);
  SDL_AtomicSet(&engine_signals.renderer_ready, 1);
  if (ctx->renderer) SDL_SetRenderTarget(ctx->renderer, nullptr);
  int superseded = 0;
  MessageBuffer* newest = nullptr;
  int replay = 0;
  if (n >= 1) {
    msgbuf_release(ctx->kept_buffer);
    ctx->kept_buffer = nullptr;
    newest = render_queue_pop(ctx);
    for (int32_t i = 1; i < n && newest; ++i) {
      render_interpret(ctx, newest, 1, 0);
      msgbuf_release(newest);
      newest = render_queue_pop(ctx);
      ++superseded;
    }
  } else {
    newest = ctx->kept_buffer;
    replay = 1;
  }

  if (ctx->renderer) {
    if (!newest) {
      SDL_SetRenderDrawColor(ctx->renderer, 0, 0, 0, 255);
      SDL_RenderClear(ctx->renderer);
    } else {
      ctx->screen_uncleared = 1;
      render_interpret(ctx, newest, 0, replay);
      if (ctx->screen_uncleared) {
        SDL_SetRenderDrawColor(ctx->renderer, ctx->clear_r, ctx->clear_g, ctx->clear_b, 255);
        SDL_RenderClear(ctx->renderer);
      }
    }
  } else if (newest) {
    render_interpret(ctx, newest, 0, replay);
  }
  if (newest) {
    newest->read_pos = 0;
    ctx->kept_buffer = newest;
  }
  // A screenshot record that a buffer did not reach (it ended early) is not taken.
  shot_order_buffers_done(ctx->buffers_popped);
  if (ctx->renderer) SDL_RenderPresent(ctx->renderer);
  pacing_trace_frame(SDL_GetPerformanceCounter());

  // Ruby may set renderer.background_sleep on the simulation thread: read it once.
  const uint32_t background_sleep = cvar_load_u32(engine_cvars.background_sleep);
  if (ctx->keyboard_focus == 0 && background_sleep != 0) SDL_Delay(background_sleep);

  SDL_AtomicSet(&ctx->render_fps, util_fps_update(&ctx->fps_counter));
  last_drawn_tick = tick;
  return superseded;
}
