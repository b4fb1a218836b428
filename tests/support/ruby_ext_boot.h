// Boots a RubyHarness the way the engine does for the library extensions:
// the framework image, then every ruby_ext registration in the boot order.
#pragma once
#include <memory>
#include <string>

#include "tests/support/ruby_harness.h"

// A harness with the framework image run and the ruby_ext natives
// registered; `error` receives "" or the first failure.
std::unique_ptr<RubyHarness> ruby_ext_boot(std::string* error = nullptr);

// One row of a table-driven Ruby test: a snippet and its expected result
// (the value's inspect, or "ExceptionClass: message").
struct RubyCase {
  const char* code;
  const char* expected;
};
