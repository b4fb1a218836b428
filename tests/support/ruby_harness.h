// Ruby-level test helper: an interpreter in which tests evaluate snippets and
// read back their `inspect`, or "ExceptionClass: message" when they raise.
#pragma once
#include <mruby.h>

#include <functional>
#include <string>

struct RubyHarness {
  RubyHarness();
  ~RubyHarness();
  RubyHarness(const RubyHarness&) = delete;
  RubyHarness& operator=(const RubyHarness&) = delete;

  // Runs `code` at top level; returns result.inspect or "Class: message".
  std::string eval(const std::string& code);
  // Loads quill/<relative> from the source tree as Ruby source; returns "" or the error.
  std::string load_quill(const std::string& relative);
  // Runs the compiled framework image; returns "" or the error.
  std::string load_framework_image();
  // Runs `fn` (which may raise) under protection; returns "" or the error.
  std::string run(const std::function<void(mrb_state*)>& fn);

  mrb_state* mrb = nullptr;
};

// "Class: message" for an exception object (never raises).
std::string ruby_exception_text(mrb_state* mrb, mrb_value exc);
