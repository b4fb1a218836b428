// Ruby bindings of FFI::Misc's general services: the clipboard, controller
// mappings added by the game, the local IP address, logging from Ruby,
// console variables, the locale, random UUIDs, and the fixed answers for
// features this platform does not have.
#pragma once
#include <mruby.h>

struct RClass;

// Defines the natives of FFI::Misc as instance methods of `misc_class`, in the
// class's fixed order, the data-format natives among them.
void ffi_misc_define(mrb_state* mrb, RClass* misc_class);
