// Ruby bindings of FFI::File, the class through which the framework and games
// reach files: reads, listings and stats through the virtual file system,
// writes and appends under the game or base directory kept at registration,
// deletes in the write directory, and extra mounts.
#pragma once
#include <mruby.h>

struct RClass;

// Defines the file natives as instance methods of `file_class` (FFI::File).
void ffi_file_define(mrb_state* mrb, RClass* file_class);
