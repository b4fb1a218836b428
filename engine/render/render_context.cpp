// The render context record: creation, destruction, orientation.
#include "engine/render/render_context.h"

#include <cstring>

#include "engine/core/metadata.h"
#include "engine/core/msgbuf.h"
#include "engine/core/msgqueue.h"

RenderContext* render_context_active = nullptr;

void render_apply_orientation(RenderContext* ctx) {
  const char* current = game_metadata.orientation_current;
  bool portrait = current && std::strcmp(current, "portrait") == 0;
  ctx->landscape = portrait ? 0 : 1;
  ctx->orientation_w = portrait ? 720 : 1280;
  ctx->orientation_h = portrait ? 1280 : 720;
  ctx->logical_w = ctx->orientation_w;
  ctx->logical_h = ctx->orientation_h;
}

RenderContext* render_context_create(int dev_mode, int a11y_enabled) {
  auto* ctx = static_cast<RenderContext*>(SDL_calloc(1, sizeof(RenderContext)));
  if (!ctx) {
    SDL_OutOfMemory();
    return nullptr;
  }
  ctx->tick_count = -1;
  ctx->global_tick_count = -1;
  ctx->render_queue = msgqueue_create();
  ctx->event_queue = ctx->render_queue ? msgqueue_create() : nullptr;
  if (!ctx->render_queue || !ctx->event_queue) {
    if (!ctx->render_queue) SDL_SetError("Couldn't create the render queue");
    else SDL_SetError("Couldn't create the event queue");
    render_context_destroy(ctx);
    return nullptr;
  }
  render_apply_orientation(ctx);
  ctx->texture_scale = 1.0f;
  ctx->texture_scale_enum = 100;
  ctx->scale = 1.0f;
  ctx->render_w = ctx->window_width = ctx->orientation_w;
  ctx->render_h = ctx->window_height = ctx->orientation_h;
  ctx->keyboard_focus = 1;
  ctx->mouse_focus = 1;
  SDL_AtomicSet(&ctx->size_changed, 0);
  ctx->dev_mode = dev_mode;
  ctx->a11y_enabled = a11y_enabled;
  return ctx;
}

void render_context_destroy(RenderContext* ctx) {
  if (!ctx) return;
  if (ctx->renderer) SDL_DestroyRenderer(ctx->renderer);
  if (ctx->window) SDL_DestroyWindow(ctx->window);
  msgbuf_release(ctx->kept_buffer);
  ctx->kept_buffer = nullptr;
  msgqueue_release(ctx->render_queue);
  msgqueue_release(ctx->event_queue);
  SDL_free(ctx);
}
