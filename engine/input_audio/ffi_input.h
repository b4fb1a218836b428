// The raw-joystick natives of FFI::Misc: closing a joystick the controller
// configuration UI had opened raw, and turning one that SDL now recognises
// into a player's game controller. Each is defined at its place in the class.
#pragma once
#include <mruby.h>

// close_raw_joystick(instance id) -> nil
void ffi_input_define_close_raw_joystick(mrb_state* mrb, RClass* misc_class);
// convert_rawjoystick_to_controller(instance id) -> nil
void ffi_input_define_convert_rawjoystick(mrb_state* mrb, RClass* misc_class);
