/*
 * Builds a harness with the framework image run and, only if that succeeded, the ruby_ext natives
 * registered in a fixed order; the harness is returned even on failure.
 */
#include "tests/support/ruby_ext_boot.h"

#include "engine/ruby_ext/ruby_ext.h"

std::unique_ptr<RubyHarness> ruby_ext_boot(std::string* error) {
  auto rb = std::make_unique<RubyHarness>();
  std::string err = rb->load_framework_image();
  if (err.empty()) {
    err = rb->run([](mrb_state* mrb) {
      kernelext_register(mrb);
      arrayext_register_fn(mrb);
      geom_register(mrb);
      matrix_register(mrb);
      arrayext_register_array(mrb);
      hashattr_register(mrb);
      arrayext_register_enumerable(mrb);
    });
  }
  if (error) *error = err;
  return rb;
}
