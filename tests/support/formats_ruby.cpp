/*
 * This sets up a Ruby harness with an empty FFI::Misc class that receives the format natives and
 * Zlib. Any setup error is thrown.
 */
#include "tests/support/formats_ruby.h"

#include <mruby/class.h>

#include <stdexcept>

#include "engine/services/ffi_formats.h"

FormatsRuby::FormatsRuby() {
  // The class must exist before mrb_class_get_under looks it up.
  eval("module FFI; class Misc; end; end");
  std::string err = run([](mrb_state* mrb) {
    RClass* ffi = mrb_module_get(mrb, "FFI");
    ffi_formats_define(mrb, mrb_class_get_under(mrb, ffi, "Misc"));
    zlib_register(mrb);
  });
  if (!err.empty()) throw std::runtime_error(err);
  eval("$misc = FFI::Misc.new");
}
