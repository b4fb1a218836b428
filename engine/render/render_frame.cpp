// The main thread's frame: event batches out, command buffers in.
#include "engine/render/render_frame.h"

#include <cstring>

#include "engine/core/msgbuf.h"
#include "engine/core/msgqueue.h"
#include "engine/core/pacing_trace.h"
#include "engine/core/signals.h"
#include "engine/input_audio/input_events.h"
#include "engine/render/render_context.h"

namespace {

// The tick drawn last; -2 so that "nothing published yet" (-1) never matches.
int32_t last_drawn_tick = -2;

void react_to_event(const SDL_Event& e) {
  switch (e.type) {
    case SDL_APP_WILLENTERBACKGROUND:
      SDL_AtomicSet(&engine_signals.background_paused, 1);
      SDL_AtomicSet(&engine_signals.reset_timing, 0);
      break;
    case SDL_APP_DIDENTERFOREGROUND:
      SDL_AtomicSet(&engine_signals.background_paused, 0);
      SDL_AtomicSet(&engine_signals.reset_timing, 1);
      break;
    default:
      break;
  }
}

// Polls SDL's queue straight into a pooled buffer and queues it for the tick.
void send_event_batch(RenderContext* ctx) {
  MessageBuffer* batch = msgbuf_acquire();
  if (!batch) return;  // the events stay in SDL's queue for the next step
  uint64_t count_at = batch->length;
  uint64_t count = 0;
  if (msgbuf_reserve(batch, 8)) {
    batch->length += 8;
    for (;;) {
      if (!msgbuf_reserve(batch, EVENT_BATCH_RECORD_SIZE)) break;
      auto* slot = reinterpret_cast<SDL_Event*>(batch->data + batch->length);
      if (!SDL_PollEvent(slot)) break;
      react_to_event(*slot);
      batch->length += EVENT_BATCH_RECORD_SIZE;
      ++count;
    }
    std::memcpy(batch->data + count_at, &count, 8);
  }
  if (batch->error || count == 0) input_discard_batch(batch);
  else msgqueue_push(ctx->event_queue, batch);
}

}  // namespace

int render_frame(RenderContext* ctx) {
  if (!ctx) return 0;
  int32_t tick = SDL_AtomicGet(&engine_signals.last_published_tick);
  int paused = SDL_AtomicGet(&engine_signals.background_paused);
  if (!paused && tick >= 0 && tick == last_drawn_tick) {
    SDL_Delay(1);
    return 0;
  }

  send_event_batch(ctx);

  int32_t n = msgqueue_count(ctx->render_queue);
  SDL_AtomicSet(&engine_signals.renderer_ready, 1);
  int superseded = 0;
  if (n >= 1) {
    msgbuf_release(ctx->kept_buffer);
    ctx->kept_buffer = nullptr;
    MessageBuffer* newest = msgqueue_pop(ctx->render_queue);
    for (int32_t i = 1; i < n; ++i) {
      msgbuf_release(newest);
      newest = msgqueue_pop(ctx->render_queue);
      ++superseded;
    }
    if (newest) {
      newest->read_pos = 0;
      ctx->kept_buffer = newest;
    }
  }

  pacing_trace_frame(SDL_GetPerformanceCounter());
  SDL_AtomicSet(&ctx->render_fps, util_fps_update(&ctx->fps_counter));
  last_drawn_tick = tick;
  return superseded;
}
