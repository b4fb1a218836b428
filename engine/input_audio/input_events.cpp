// The dispatch table: what each SDL event type does after its raw event, the
// canvas conversions, the touch list and the event batches.
#include <mruby.h>
#include <mruby/string.h>

#include <SDL.h>

#include <climits>
#include <cstring>
#include <initializer_list>

#include "engine/core/engine_state.h"
#include "engine/core/log.h"
#include "engine/core/msgbuf.h"
#include "engine/core/msgqueue.h"
#include "engine/core/rt_bridge.h"
#include "engine/core/rt_call.h"
#include "engine/core/rt_symbols.h"
#include "engine/input_audio/controller.h"
#include "engine/input_audio/input_events.h"
#include "engine/input_audio/input_joystick.h"
#include "engine/render/render_context.h"
#include "engine/render/render_frame.h"

// Overwritten by every mouse motion not synthesised from touches. It holds canvas x and y but
// SDL's relative deltas unchanged, and keeps its last value across batches.
LastMouseMotion last_mouse_motion;

namespace {

// SDL's id for mouse events it synthesises from touches, and for touch
// events it synthesises from the mouse.
constexpr uint32_t TOUCH_MOUSE_ID = SDL_TOUCH_MOUSEID;
// Touch events carrying this touch id came from the mouse. The finger handlers drop them, so the
// mouse reaches the runtime only through its own button, motion and wheel callbacks.
constexpr int64_t MOUSE_TOUCH_ID = -1;

// The int64_t parameter takes signed and unsigned SDL fields alike (ids, keysyms, deltas, button
// numbers) before the cast to mrb_int.
mrb_value int_of(mrb_state* mrb, int64_t v) { return mrb_int_value(mrb, static_cast<mrb_int>(v)); }

// Every typed callback of the dispatch goes to the runtime object of the bridge, through rt_call,
// with the bridge's interpreter.
void call(mrb_sym mid, mrb_int argc, const mrb_value* argv) {
  rt_call(rt_bridge.interpreter, rt_bridge.runtime, mid, argc, argv);
}

// argv holds at most four values, and every caller passes one to four. For example, finger_down's
// {number, x, y} gives n = 3. A fifth value would overrun argv.
void call_ints(mrb_sym mid, std::initializer_list<int64_t> values) {
  mrb_state* mrb = rt_bridge.interpreter;
  mrb_value argv[4];
  mrb_int n = 0;
  for (int64_t v : values) argv[n++] = int_of(mrb, v);
  call(mid, n, argv);
}

void call_bool(mrb_sym mid, bool v) {
  mrb_value arg = mrb_bool_value(v);
  call(mid, 1, &arg);
}

// Only events of the context's own window count. Each focus change sets the context flag first,
// then tells the runtime the new boolean.
void window_event(RenderContext* ctx, const SDL_WindowEvent& w) {
  if (w.windowID != ctx->window_id) return;
  switch (w.event) {
    case SDL_WINDOWEVENT_ENTER:
      ctx->mouse_focus = 1;
      call_bool(rt_symbols.window_mouse_focus_changed, true);
      break;
    case SDL_WINDOWEVENT_LEAVE:
      ctx->mouse_focus = 0;
      call_bool(rt_symbols.window_mouse_focus_changed, false);
      break;
    case SDL_WINDOWEVENT_HIDDEN:
      // A hidden window has lost the mouse too, though not every video
      // driver says so with a leave event; the runtime then lets go of the
      // buttons held in it.
      if (ctx->mouse_focus) {
        // Only when focus was still held, so a leave already reported is not followed by a second
        // false.
        ctx->mouse_focus = 0;
        call_bool(rt_symbols.window_mouse_focus_changed, false);
      }
      break;
    case SDL_WINDOWEVENT_FOCUS_GAINED:
      ctx->keyboard_focus = 1;
      call_bool(rt_symbols.window_keyboard_focus_changed, true);
      break;
    case SDL_WINDOWEVENT_FOCUS_LOST:
      ctx->keyboard_focus = 0;
      call_bool(rt_symbols.window_keyboard_focus_changed, false);
      break;
    default:
      break;
  }
}

// SDL's text field is a fixed char array. strnlen caps the read at its size, so text filling it
// without a terminator still gives a bounded Ruby string.
void text_input(const SDL_TextInputEvent& t) {
  mrb_state* mrb = rt_bridge.interpreter;
  mrb_value text = mrb_str_new(mrb, t.text, strnlen(t.text, sizeof t.text));
  call(rt_symbols.textinput, 1, &text);
}

// Motion synthesised from touches is skipped. The absolute position is mapped to the canvas, while
// xrel and yrel pass through in window units, both to the runtime and into last_mouse_motion.
void mouse_motion(RenderContext* ctx, const SDL_MouseMotionEvent& m) {
  if (m.which == TOUCH_MOUSE_ID) return;
  int32_t x = 0, y = 0;
  input_mouse_to_canvas(ctx, m.x, m.y, &x, &y);
  last_mouse_motion = LastMouseMotion{x, y, m.xrel, m.yrel};
  call_ints(rt_symbols.mouse_move_relative, {x, y, m.xrel, m.yrel});
}

// The deltas go unchanged. The third argument is true only when SDL marks the direction as
// flipped.
void mouse_wheel(const SDL_MouseWheelEvent& w) {
  if (w.which == TOUCH_MOUSE_ID) return;
  mrb_state* mrb = rt_bridge.interpreter;
  mrb_value argv[3] = {int_of(mrb, w.x), int_of(mrb, w.y), mrb_bool_value(w.direction == SDL_MOUSEWHEEL_FLIPPED)};
  call(rt_symbols.mouse_wheel, 3, argv);
}

// Removes p from the doubly linked list, moving the head when p was first, then frees it. p must
// be in ctx's list and is invalid afterwards.
void touch_unlink(RenderContext* ctx, TouchPoint* p) {
  if (p->prev) p->prev->next = p->next;
  else ctx->touch_head = p->next;
  if (p->next) p->next->prev = p->prev;
  SDL_free(p);
}

// The finger-up of a known touch point: the runtime hears of it, then it goes.
void touch_release(RenderContext* ctx, TouchPoint* p) {
  call_ints(rt_symbols.finger_up, {p->number});
  touch_unlink(ctx, p);
}

void finger_down(RenderContext* ctx, const SDL_TouchFingerEvent& f) {
  if (f.touchId == MOUSE_TOUCH_ID) return;
  // A pair still down lifts first, so no ghost finger stays behind.
  if (TouchPoint* old = input_touch_find(ctx, f.touchId, f.fingerId)) touch_release(ctx, old);
  // A failed allocation drops the finger silently. Later motion and up events for the same pair
  // then find no point and are ignored too.
  auto* p = static_cast<TouchPoint*>(SDL_calloc(1, sizeof(TouchPoint)));
  if (!p) return;
  int32_t counter = ctx->touch_counter;
  // Finger numbers start at 1 and rise by one per touch; counter 0 gives 1 and counter 5 gives 6.
  // A negative counter, or one at INT32_MAX, restarts at 1, so the number stays positive and the
  // +1 never overflows.
  p->number = (counter < 0 || counter == INT32_MAX) ? 1 : counter + 1;
  ctx->touch_counter = p->number;
  p->touch_id = f.touchId;
  p->finger_id = f.fingerId;
  // New points go at the head, so the list runs from newest to oldest.
  p->next = ctx->touch_head;
  if (p->next) p->next->prev = p;
  ctx->touch_head = p;
  int32_t x = 0, y = 0;
  input_touch_to_canvas(ctx, f.x, f.y, &x, &y);
  // The runtime identifies the finger by this number, never by SDL's touch and finger ids.
  call_ints(rt_symbols.finger_down, {p->number, x, y});
}

// An up for a pair not in the list (never seen, or dropped when allocation failed) does nothing.
void finger_up(RenderContext* ctx, const SDL_TouchFingerEvent& f) {
  if (f.touchId == MOUSE_TOUCH_ID) return;
  if (TouchPoint* p = input_touch_find(ctx, f.touchId, f.fingerId)) touch_release(ctx, p);
}

// Motion of an unknown finger is not reported, so the runtime never sees a move without a down
// before it.
void finger_motion(RenderContext* ctx, const SDL_TouchFingerEvent& f) {
  if (f.touchId == MOUSE_TOUCH_ID) return;
  TouchPoint* p = input_touch_find(ctx, f.touchId, f.fingerId);
  if (!p) return;
  int32_t x = 0, y = 0;
  input_touch_to_canvas(ctx, f.x, f.y, &x, &y);
  call_ints(rt_symbols.finger_move, {p->number, x, y});
}

// With controller_config_ui at zero or below, the device is handed to a player at once. Above zero
// it is left to the joystick-added path, which opens it raw for the configuration UI.
void controller_added(int32_t index) {
  const char* name = SDL_GameControllerNameForIndex(index);
  log_infof("Engine", "Game controller connect: idx=%d (%s)", index, name ? name : "");
  if (engine_cvars.controller_config_ui <= 0) controller_open(index);
}

void act(RenderContext* ctx, const SDL_Event* e) {
  switch (e->type) {
    // Quit makes no runtime call. It sets the quit slot of the first player's key states in the
    // bridge to 1, the went-down state.
    case SDL_QUIT: rt_bridge.player_key_states[0][SIM_QUIT_SLOT] = 1; break;
    case SDL_WINDOWEVENT: window_event(ctx, e->window); break;
    // Each key sends two calls, keycode first and scancode second, both carrying the modifier
    // mask.
    case SDL_KEYDOWN:
      call_ints(rt_symbols.key_down_raw, {e->key.keysym.sym, e->key.keysym.mod});
      call_ints(rt_symbols.scancode_down_raw, {e->key.keysym.scancode, e->key.keysym.mod});
      break;
    case SDL_KEYUP:
      call_ints(rt_symbols.key_up_raw, {e->key.keysym.sym, e->key.keysym.mod});
      call_ints(rt_symbols.scancode_up_raw, {e->key.keysym.scancode, e->key.keysym.mod});
      break;
    case SDL_TEXTINPUT: text_input(e->text); break;
    case SDL_MOUSEMOTION: mouse_motion(ctx, e->motion); break;
    // Buttons SDL synthesised from touches are skipped here, as the finger events already report
    // those contacts.
    case SDL_MOUSEBUTTONDOWN:
      if (e->button.which != TOUCH_MOUSE_ID) call_ints(rt_symbols.mouse_button_pressed, {e->button.button});
      break;
    case SDL_MOUSEBUTTONUP:
      if (e->button.which != TOUCH_MOUSE_ID) call_ints(rt_symbols.mouse_button_up, {e->button.button});
      break;
    case SDL_MOUSEWHEEL: mouse_wheel(e->wheel); break;
    case SDL_JOYAXISMOTION:
      call_ints(rt_symbols.rawjoystick_axis, {e->jaxis.which, e->jaxis.axis, e->jaxis.value});
      break;
    case SDL_JOYHATMOTION:
      call_ints(rt_symbols.rawjoystick_hat, {e->jhat.which, e->jhat.hat, e->jhat.value});
      break;
    case SDL_JOYBUTTONDOWN:
    // Down and up share one callback; the boolean third argument is true for a press.
    case SDL_JOYBUTTONUP: {
      mrb_state* mrb = rt_bridge.interpreter;
      mrb_value argv[3] = {int_of(mrb, e->jbutton.which), int_of(mrb, e->jbutton.button),
                           mrb_bool_value(e->jbutton.state == SDL_PRESSED)};
      call(rt_symbols.rawjoystick_button, 3, argv);
      break;
    }
    case SDL_JOYDEVICEADDED: input_rawjoy_added(e->jdevice.which); break;
    // The raw handle is closed before the runtime hears of the disconnect.
    case SDL_JOYDEVICEREMOVED:
      log_infof("Engine", "Joystick jid %u disconnected.", static_cast<unsigned>(e->jdevice.which));
      input_rawjoy_removed(e->jdevice.which);
      call_ints(rt_symbols.rawjoystick_disconnected, {e->jdevice.which});
      break;
    case SDL_CONTROLLERDEVICEADDED: controller_added(e->cdevice.which); break;
    case SDL_CONTROLLERDEVICEREMOVED: controller_remove(e->cdevice.which); break;
    case SDL_FINGERDOWN: finger_down(ctx, e->tfinger); break;
    case SDL_FINGERUP: finger_up(ctx, e->tfinger); break;
    case SDL_FINGERMOTION: finger_motion(ctx, e->tfinger); break;
    default: break;
  }
}

// The event count of a batch and how many records it really holds.
uint64_t batch_records(const MessageBuffer* batch) {
  // A batch is a uint64 count followed by fixed-size records. The count is clamped to what the
  // length holds. For example, a length of 8 bytes plus 2.5 records with a stored count of 5 gives
  // 2. A buffer shorter than the count field gives 0.
  uint64_t count = 0;
  if (batch->length < sizeof count) return 0;
  std::memcpy(&count, batch->data, sizeof count);
  uint64_t available = (batch->length - sizeof count) / EVENT_BATCH_RECORD_SIZE;
  return count < available ? count : available;
}

SDL_Event batch_record(const MessageBuffer* batch, uint64_t i) {
  SDL_Event e;
  // Copies the record out with memcpy, so the dispatch works on its own SDL_Event whatever the
  // record's alignment in the buffer.
  std::memcpy(&e, batch->data + sizeof(uint64_t) + i * EVENT_BATCH_RECORD_SIZE, sizeof e);
  return e;
}

// Float to int32, truncated toward zero; out-of-range and NaN values clamp.
int32_t trunc_i32(float f) {
  // f == f is false only for NaN, which maps to 0.
  if (!(f == f)) return 0;
  // 2147483647.0f rounds to 2^31 as a float, so every value at or above it clamps. The cast below
  // only sees values that fit.
  if (f >= 2147483647.0f) return INT32_MAX;
  if (f <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(f);
}

// The scale (1 when unset) and the letterbox offsets of the context.
struct CanvasMapping {
  float s, ox, oy;
};

// A scale of zero would divide by zero in both conversions, so it becomes 1. The integer offsets
// are turned to float once here.
CanvasMapping canvas_mapping(const RenderContext* ctx) {
  float s = ctx->scale;
  int32_t ox = ctx->offset_x;
  int32_t oy = ctx->offset_y;
  return CanvasMapping{s != 0.0f ? s : 1.0f, static_cast<float>(ox), static_cast<float>(oy)};
}

}  // namespace

// The letterbox offset and the position are both divided by the scale. With scale 2 and offset_x
// 40, wx 140 gives 140/2 - 40/2 = 70. y gets 1 added before truncation.
void input_mouse_to_canvas(const RenderContext* ctx, int32_t wx, int32_t wy, int32_t* x, int32_t* y) {
  auto [s, ox, oy] = canvas_mapping(ctx);
  *x = trunc_i32(static_cast<float>(wx) / s - ox / s);
  *y = trunc_i32(static_cast<float>(wy) / s - oy / s + 1.0f);
}

// Touch positions arrive normalised to 0..1 and are first multiplied by the context's render size.
// Then they are mapped like the mouse, without the extra 1 on y. With render_w 800, scale 2 and
// offset_x 0, nx 0.5 gives 200.
void input_touch_to_canvas(const RenderContext* ctx, float nx, float ny, int32_t* x, int32_t* y) {
  auto [s, ox, oy] = canvas_mapping(ctx);
  int32_t output_w = ctx->render_w;
  int32_t output_h = ctx->render_h;
  float w = static_cast<float>(output_w), h = static_cast<float>(output_h);
  *x = trunc_i32(w * nx / s - ox / s);
  *y = trunc_i32(h * ny / s - oy / s);
}

// A linear scan over the pair (touch id, finger id). finger_down keeps at most one entry per pair,
// so the first match is the only one.
TouchPoint* input_touch_find(RenderContext* ctx, int64_t touch_id, int64_t finger_id) {
  for (TouchPoint* p = ctx->touch_head; p; p = p->next) {
    if (p->touch_id == touch_id && p->finger_id == finger_id) return p;
  }
  return nullptr;
}

// Unlinking the head until none is left empties the list. A null context is ignored.
void input_touch_free_all(RenderContext* ctx) {
  if (!ctx) return;
  while (ctx->touch_head) touch_unlink(ctx, ctx->touch_head);
}

// Nothing happens without a context, an event and a live interpreter. The raw Hash always goes
// before the typed callbacks. The GC arena is restored afterwards, so the Ruby values each event
// makes do not pile up across a batch.
void input_dispatch_event(RenderContext* ctx, const SDL_Event* event) {
  mrb_state* mrb = rt_bridge.interpreter;
  if (!ctx || !event || !mrb) return;
  int ai = mrb_gc_arena_save(mrb);
  input_send_raw_event(ctx, event, &rt_bridge);
  act(ctx, event);
  mrb_gc_arena_restore(mrb, ai);
}

// Only drop events own heap memory, the path SDL allocated. The pointer is cleared after the free,
// so a second call frees nothing.
void input_free_event(SDL_Event* event) {
  if ((event->type == SDL_DROPFILE || event->type == SDL_DROPTEXT) && event->drop.file) {
    SDL_free(event->drop.file);
    event->drop.file = nullptr;
  }
}

// Each record's drop path is freed right after its dispatch; the raw Hash took a Ruby copy of it.
// The batch returns to the pool even when it held no records.
void input_dispatch_batch(RenderContext* ctx, MessageBuffer* batch) {
  if (!batch) return;
  uint64_t n = batch_records(batch);
  for (uint64_t i = 0; i < n; ++i) {
    SDL_Event e = batch_record(batch, i);
    input_dispatch_event(ctx, &e);
    input_free_event(&e);
  }
  msgbuf_release(batch);
}

// Frees the same per-record memory as the dispatch path, so discarded drop paths do not leak.
void input_discard_batch(MessageBuffer* batch) {
  if (!batch) return;
  uint64_t n = batch_records(batch);
  for (uint64_t i = 0; i < n; ++i) {
    SDL_Event e = batch_record(batch, i);
    input_free_event(&e);
  }
  msgbuf_release(batch);
}

// Every batch still queued is discarded undispatched before the touch points are freed.
void input_shutdown(RenderContext* ctx) {
  if (!ctx) return;
  if (ctx->event_queue) {
    while (MessageBuffer* batch = msgqueue_pop(ctx->event_queue)) input_discard_batch(batch);
  }
  input_touch_free_all(ctx);
}
