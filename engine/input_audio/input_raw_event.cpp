// The raw event Hash: every SDL event described to the runtime before it is
// dispatched. The Hash keys are symbols interned once per boot.
#include <mruby.h>
#include <mruby/hash.h>
#include <mruby/string.h>

#include <SDL.h>

#include <cstring>

#include "engine/core/rt_bridge.h"
#include "engine/core/rt_call.h"
#include "engine/input_audio/input_events.h"

namespace {

// Every key and symbol value of the raw Hashes; one line per name.
#define INPUT_EVENT_KEYS(X)                                                                             \
  X(type_enum) X(type) X(state) X(repeat) X(keysym) X(scancode) X(sym) X(mod) X(text) X(start)          \
  X(length) X(which) X(x) X(y) X(xrel) X(yrel) X(clicks) X(button) X(direction) X(precise_x)            \
  X(precise_y) X(file) X(key_down) X(text_editing) X(text_input) X(mouse_motion) X(mouse_button)        \
  X(mouse_wheel) X(joypad_button) X(controller_button) X(drop_file) X(drop_text) X(render_targets_reset) \
  X(render_device_reset) X(unknown) X(user_event)

// One mrb_value per name in INPUT_EVENT_KEYS holding its symbol, plus the method symbol raw_event.
// Symbols belong to one interpreter, so each boot must intern them again.
struct InputEventKeys {
#define INPUT_KEY_FIELD(name) mrb_value name;
  INPUT_EVENT_KEYS(INPUT_KEY_FIELD)
#undef INPUT_KEY_FIELD
  mrb_sym raw_event;
};

// Shared by every raw Hash built. input_intern_event_keys must fill it before the first raw event.
InputEventKeys keys;

mrb_value int_of(mrb_state* mrb, int64_t v) { return mrb_int_value(mrb, static_cast<mrb_int>(v)); }

// A fixed-size text field, read at most to its size.
mrb_value text_of(mrb_state* mrb, const char* field, size_t size) {
  // For example, an edit text with no terminator gives a string exactly as long as the field.
  return mrb_str_new(mrb, field, strnlen(field, size));
}

void put(mrb_state* mrb, mrb_value h, mrb_value key, mrb_value v) { mrb_hash_set(mrb, h, key, v); }

// The type symbol and the type's own keys.
void fill(mrb_state* mrb, mrb_value h, const SDL_Event* e) {
  // Every event gets a type symbol. Only the listed SDL types add further keys; all others are
  // tagged unknown.
  switch (e->type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      // Key down and key up share the key_down type, and state tells them apart. The keysym goes
      // as a nested Hash with scancode, sym and mod.
      put(mrb, h, keys.type, keys.key_down);
      put(mrb, h, keys.state, int_of(mrb, e->key.state));
      put(mrb, h, keys.repeat, int_of(mrb, e->key.repeat));
      mrb_value keysym = mrb_hash_new(mrb);
      put(mrb, keysym, keys.scancode, int_of(mrb, e->key.keysym.scancode));
      put(mrb, keysym, keys.sym, int_of(mrb, e->key.keysym.sym));
      put(mrb, keysym, keys.mod, int_of(mrb, e->key.keysym.mod));
      put(mrb, h, keys.keysym, keysym);
      break;
    }
    case SDL_TEXTEDITING:
      put(mrb, h, keys.type, keys.text_editing);
      put(mrb, h, keys.text, text_of(mrb, e->edit.text, sizeof e->edit.text));
      put(mrb, h, keys.start, int_of(mrb, e->edit.start));
      put(mrb, h, keys.length, int_of(mrb, e->edit.length));
      break;
    case SDL_TEXTINPUT:
      put(mrb, h, keys.type, keys.text_input);
      put(mrb, h, keys.text, text_of(mrb, e->text.text, sizeof e->text.text));
      break;
    case SDL_MOUSEMOTION:
      put(mrb, h, keys.type, keys.mouse_motion);
      put(mrb, h, keys.which, int_of(mrb, e->motion.which));
      put(mrb, h, keys.x, int_of(mrb, e->motion.x));
      put(mrb, h, keys.y, int_of(mrb, e->motion.y));
      put(mrb, h, keys.xrel, int_of(mrb, e->motion.xrel));
      put(mrb, h, keys.yrel, int_of(mrb, e->motion.yrel));
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      put(mrb, h, keys.type, keys.mouse_button);
      put(mrb, h, keys.x, int_of(mrb, e->button.x));
      put(mrb, h, keys.y, int_of(mrb, e->button.y));
      put(mrb, h, keys.clicks, int_of(mrb, e->button.clicks));
      put(mrb, h, keys.state, int_of(mrb, e->button.state));
      put(mrb, h, keys.which, int_of(mrb, e->button.which));
      put(mrb, h, keys.button, int_of(mrb, e->button.button));
      break;
    case SDL_MOUSEWHEEL:
      put(mrb, h, keys.type, keys.mouse_wheel);
      put(mrb, h, keys.which, int_of(mrb, e->wheel.which));
      put(mrb, h, keys.x, int_of(mrb, e->wheel.x));
      put(mrb, h, keys.y, int_of(mrb, e->wheel.y));
      put(mrb, h, keys.direction, int_of(mrb, e->wheel.direction));
      // The precise values are the same integer deltas converted to float.
      put(mrb, h, keys.precise_x, mrb_float_value(mrb, static_cast<mrb_float>(e->wheel.x)));
      put(mrb, h, keys.precise_y, mrb_float_value(mrb, static_cast<mrb_float>(e->wheel.y)));
      break;
    case SDL_JOYBUTTONDOWN:
    case SDL_JOYBUTTONUP:
      put(mrb, h, keys.type, keys.joypad_button);
      put(mrb, h, keys.which, int_of(mrb, e->jbutton.which));
      put(mrb, h, keys.button, int_of(mrb, e->jbutton.button));
      put(mrb, h, keys.state, int_of(mrb, e->jbutton.state));
      break;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
      put(mrb, h, keys.type, keys.controller_button);
      put(mrb, h, keys.which, int_of(mrb, e->cbutton.which));
      put(mrb, h, keys.button, int_of(mrb, e->cbutton.button));
      put(mrb, h, keys.state, int_of(mrb, e->cbutton.state));
      break;
    case SDL_DROPFILE:
    case SDL_DROPTEXT: {
      // A null path still produces the file key, holding a zero-length string. The string copies
      // the path, so the record's path can be freed after dispatch.
      const char* path = e->drop.file ? e->drop.file : "";
      put(mrb, h, keys.type, e->type == SDL_DROPFILE ? keys.drop_file : keys.drop_text);
      put(mrb, h, keys.file, mrb_str_new_cstr(mrb, path));
      break;
    }
    case SDL_RENDER_TARGETS_RESET:
      put(mrb, h, keys.type, keys.render_targets_reset);
      break;
    case SDL_RENDER_DEVICE_RESET:
      put(mrb, h, keys.type, keys.render_device_reset);
      break;
    default:
      // User events are not told apart from unknown ones.
      put(mrb, h, keys.type, keys.unknown);
      break;
  }
}

// Carries the event and the runtime receiver through rt_protect's void pointer to raw_body.
struct RawArgs {
  const SDL_Event* event;
  mrb_value runtime;
};

// type_enum holds SDL's numeric type for every event, and fill adds the rest. The Hash is the
// single argument to the runtime's raw_event, whose result is returned to rt_protect.
mrb_value raw_body(mrb_state* mrb, void* user) {
  auto* a = static_cast<RawArgs*>(user);
  mrb_value h = mrb_hash_new(mrb);
  put(mrb, h, keys.type_enum, int_of(mrb, a->event->type));
  fill(mrb, h, a->event);
  return mrb_funcall_argv(mrb, a->runtime, keys.raw_event, 1, &h);
}

}  // namespace

void input_intern_event_keys(mrb_state* mrb) {
// Each name becomes the symbol of the same spelling; X(mouse_wheel) sets keys.mouse_wheel to
// :mouse_wheel.
#define INPUT_KEY_INTERN(name) keys.name = mrb_symbol_value(mrb_intern_lit(mrb, #name));
  INPUT_EVENT_KEYS(INPUT_KEY_INTERN)
#undef INPUT_KEY_INTERN
  keys.raw_event = mrb_intern_lit(mrb, "raw_event");
}

// Does nothing without an interpreter or an event. The Hash is built and sent inside rt_protect
// under the label raw_event, with raw_body reading its arguments from the stack RawArgs.
void input_send_raw_event(RenderContext* ctx, const SDL_Event* event, RuntimeBridge* bridge) {
  mrb_state* mrb = bridge->interpreter;
  if (!mrb || !event) return;
  RawArgs a{event, bridge->runtime};
  rt_protect(mrb, "raw_event", raw_body, &a);
}
