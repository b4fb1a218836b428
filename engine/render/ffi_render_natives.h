// The FFI::File and FFI::Misc natives that need the renderer's modules:
// FFI::File#load_image (image loading) and FFI::Misc#calcstringbox /
// #calcspritebox (font table and texture cache). Registered from the rows of
// ffi_file.cpp and ffi_misc.cpp.
#pragma once
#include <mruby.h>

// load_image(path) -> [pixels, width, height] or nil
mrb_value ffi_file_load_image(mrb_state* mrb, mrb_value self);
// calcstringbox(text, size_enum, font) -> [width, height]
mrb_value ffi_misc_calcstringbox(mrb_state* mrb, mrb_value self);
// calcspritebox(path) -> [width, height] or nil
mrb_value ffi_misc_calcspritebox(mrb_state* mrb, mrb_value self);
