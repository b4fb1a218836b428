// The tick until the Ruby runtime drives it: takes a command buffer, drains
// the input event batches, hands the buffer over, publishes the log lines and
// the tick count, and stops on SDL's quit event.
#include "engine/core/sim_tick.h"

#include <SDL.h>

#include <cstring>

#include "engine/core/engine.h"
#include "engine/core/log.h"
#include "engine/core/msgbuf.h"
#include "engine/core/msgqueue.h"
#include "engine/core/signals.h"
#include "engine/render/render_context.h"
#include "engine/render/render_frame.h"

namespace {

int32_t ticks_run = 0;

// True when the batch holds SDL's quit event.
bool batch_has_quit(const MessageBuffer* batch) {
  if (batch->length < 8) return false;
  uint64_t count;
  std::memcpy(&count, batch->data, 8);
  uint64_t available = (batch->length - 8) / EVENT_BATCH_RECORD_SIZE;
  if (count > available) count = available;
  for (uint64_t i = 0; i < count; ++i) {
    SDL_Event e;
    std::memcpy(&e, batch->data + 8 + i * EVENT_BATCH_RECORD_SIZE, sizeof e);
    if (e.type == SDL_QUIT) return true;
  }
  return false;
}

}  // namespace

int sim_tick() {
  if (SDL_AtomicGet(&engine_signals.background_paused)) return 1;
  RenderContext* ctx = render_context_active;
  MessageBuffer* buf = msgbuf_acquire();
  if (!buf || !ctx) {
    msgbuf_release(buf);
    return 0;
  }
  current_command_buffer = buf;
  msgbuf_write_i32(buf, 0);
  msgbuf_write_i32(buf, 1);

  bool quit = false;
  while (MessageBuffer* batch = msgqueue_pop(ctx->event_queue)) {
    if (batch_has_quit(batch)) quit = true;
    msgbuf_release(batch);
  }

  if (buf->error) msgbuf_release(buf);
  else msgqueue_push(ctx->render_queue, buf);
  current_command_buffer = nullptr;

  log_publish(nullptr, nullptr);

  ctx->tick_count = ticks_run;
  ctx->global_tick_count = ticks_run;
  SDL_AtomicSet(&engine_signals.last_published_tick, ticks_run);
  ++ticks_run;
  return quit ? 0 : 1;
}
