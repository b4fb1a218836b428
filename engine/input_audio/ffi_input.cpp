// Bindings of the raw-joystick natives over input_joystick and controller.
#include <mruby.h>

#include <SDL.h>

#include "engine/input_audio/ffi_input.h"
#include "engine/input_audio/input_joystick.h"

namespace {

// close_raw_joystick(instance id) -> nil; only a joystick opened raw is
// closed, every reference to it, so its events stop.
mrb_value misc_close_raw_joystick(mrb_state* mrb, mrb_value self) {
  mrb_int id = 0;
  mrb_get_args(mrb, "i", &id);
  while (input_rawjoy_close(static_cast<SDL_JoystickID>(id))) {
  }
  return mrb_nil_value();
}

// convert_rawjoystick_to_controller(instance id) -> nil; a raw joystick that
// SDL recognises is closed and opened again as a player's game controller.
mrb_value misc_convert_rawjoystick_to_controller(mrb_state* mrb, mrb_value self) {
  mrb_int id = 0;
  mrb_get_args(mrb, "i", &id);
  input_rawjoy_convert(static_cast<SDL_JoystickID>(id));
  return mrb_nil_value();
}

}  // namespace

void ffi_input_define_close_raw_joystick(mrb_state* mrb, RClass* misc_class) {
  mrb_define_method(mrb, misc_class, "close_raw_joystick", misc_close_raw_joystick, MRB_ARGS_REQ(1));
}

void ffi_input_define_convert_rawjoystick(mrb_state* mrb, RClass* misc_class) {
  mrb_define_method(mrb, misc_class, "convert_rawjoystick_to_controller", misc_convert_rawjoystick_to_controller,
                    MRB_ARGS_REQ(1));
}
