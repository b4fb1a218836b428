// Input events to the runtime: every SDL event the main thread collected into
// an EventBatch is described to the runtime as a raw Hash (`raw_event`) and
// then, for the types the engine understands, turned into the runtime's
// input callbacks (keyboard, text, mouse, wheel, touch, focus, raw joysticks,
// game-controller hot-plug, quit). Window coordinates become canvas
// coordinates on the way, through the render context's scale and letterbox.
// Reads controller.config_ui. Runs on the simulation thread inside the tick.
#pragma once
#include <mruby.h>

#include <SDL.h>

#include <cstdint>

struct RenderContext;
struct RuntimeBridge;
struct MessageBuffer;

// The last mouse position and relative motion the dispatch recorded; handed
// to a rebooted runtime by the tick.
struct LastMouseMotion {
  int32_t x, y, xrel, yrel;
};
extern LastMouseMotion last_mouse_motion;

// One finger on a touch device; a doubly linked list headed in the render context.
struct TouchPoint {
  int64_t touch_id;
  int64_t finger_id;
  int32_t number;  // the finger number handed to Ruby
  TouchPoint* prev;
  TouchPoint* next;
};

// Interns the raw-event Hash keys for this interpreter (once per boot).
void input_intern_event_keys(mrb_state* mrb);
// Builds the raw Hash for `event` and hands it to the runtime's raw_event.
void input_send_raw_event(RenderContext* ctx, const SDL_Event* event, RuntimeBridge* bridge);
// The raw event, then the runtime calls of the event's type.
void input_dispatch_event(RenderContext* ctx, const SDL_Event* event);

// Dispatches every record of one EventBatch in order and returns the batch to
// the pool. Records past what the batch holds are never read.
void input_dispatch_batch(RenderContext* ctx, MessageBuffer* batch);
// Returns a batch to the pool without dispatching it, freeing what its
// records own (the paths of dropped files and text).
void input_discard_batch(MessageBuffer* batch);
// Frees what one event record owns (drop paths); other records own nothing.
void input_free_event(SDL_Event* event);

// Touch points of the render context: lookup by (touch id, finger id).
TouchPoint* input_touch_find(RenderContext* ctx, int64_t touch_id, int64_t finger_id);
// Frees every touch point (shutdown).
void input_touch_free_all(RenderContext* ctx);
// Shutdown of the input side of the render context: discards undispatched
// batches and frees the touch points. Call before the context is destroyed.
void input_shutdown(RenderContext* ctx);

// Window-to-canvas conversion (results truncated toward zero).
void input_mouse_to_canvas(const RenderContext* ctx, int32_t wx, int32_t wy, int32_t* x, int32_t* y);
void input_touch_to_canvas(const RenderContext* ctx, float nx, float ny, int32_t* x, int32_t* y);
