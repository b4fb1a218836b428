// Ruby harness with the data-format natives: a bare FFI::Misc class carrying
// the parse natives (instance in $misc) and the Zlib class.
#pragma once
#include <mruby.h>

#include "tests/support/ruby_harness.h"

struct FormatsRuby : RubyHarness {
  FormatsRuby();
};
