// Ruby bindings of FFI::Misc's general services: the clipboard, controller
// mappings added by the game, the local IP address, logging from Ruby,
// console variables, the locale, random UUIDs, and the fixed answers for
// features this platform does not have.
#pragma once
#include <mruby.h>

struct RClass;

// Defines these natives as instance methods of `misc_class` (FFI::Misc).
void ffi_misc_define(mrb_state* mrb, RClass* misc_class);
