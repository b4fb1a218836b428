/*
 * Wraps an mruby state so C++ tests can run Ruby and get text back. Each entry point runs its work
 * through mrb_protect_error with a small body function, clears the pending exception on failure
 * and turns it into "Class: message" via ruby_exception_text; eval and load_quill share eval_body.
 */
#include "tests/support/ruby_harness.h"

#include <mruby/compile.h>
#include <mruby/error.h>
#include <mruby/irep.h>
#include <mruby/string.h>
#include <mruby/variable.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

extern "C" const uint8_t qbk_framework_image[];

namespace {

struct EvalCall {
  const char* code;
  size_t len;
  const char* filename;
};

mrb_value eval_body(mrb_state* mrb, void* ud) {
  auto* call = static_cast<EvalCall*>(ud);
  // A named context makes compile and runtime errors name the file; it is freed before any
  // re-raise so the unwind does not leak it.
  mrbc_context* cxt = mrbc_context_new(mrb);
  mrbc_filename(mrb, cxt, call->filename);
  mrb_value v = mrb_load_nstring_cxt(mrb, call->code, call->len, cxt);
  mrbc_context_free(mrb, cxt);
  if (mrb->exc) {
    mrb_value exc = mrb_obj_value(mrb->exc);
    mrb->exc = nullptr;
    mrb_exc_raise(mrb, exc);
  }
  // The inspect string is built under protection too, so a raising inspect is reported like any
  // other error.
  return mrb_inspect(mrb, v);
}

mrb_value image_body(mrb_state* mrb, void*) {
  mrb_load_irep(mrb, qbk_framework_image);
  if (mrb->exc) {
    mrb_value exc = mrb_obj_value(mrb->exc);
    mrb->exc = nullptr;
    mrb_exc_raise(mrb, exc);
  }
  return mrb_nil_value();
}

mrb_value fn_body(mrb_state* mrb, void* ud) {
  (*static_cast<const std::function<void(mrb_state*)>*>(ud))(mrb);
  return mrb_nil_value();
}

mrb_value exc_text_body(mrb_state* mrb, void* ud) {
  // Run under protection because message is a Ruby call that may itself raise.
  mrb_value exc = *static_cast<mrb_value*>(ud);
  mrb_value cls = mrb_str_new_cstr(mrb, mrb_obj_classname(mrb, exc));
  mrb_str_cat_lit(mrb, cls, ": ");
  mrb_str_concat(mrb, cls, mrb_funcall(mrb, exc, "message", 0));
  return cls;
}

}  // namespace

std::string ruby_exception_text(mrb_state* mrb, mrb_value exc) {
  mrb_bool error = FALSE;
  mrb_value s = mrb_protect_error(mrb, exc_text_body, &exc, &error);
  if (error || !mrb_string_p(s)) {
    mrb->exc = nullptr;
    return "<unprintable exception>";
  }
  return std::string(RSTRING_PTR(s), RSTRING_LEN(s));
}

RubyHarness::RubyHarness() {
  mrb = mrb_open();
  if (!mrb) throw std::runtime_error("mrb_open failed");
}

RubyHarness::~RubyHarness() {
  if (mrb) mrb_close(mrb);
}

std::string RubyHarness::eval(const std::string& code) {
  // Saving and restoring the arena keeps objects from each call from piling up as GC roots over
  // many evals.
  int ai = mrb_gc_arena_save(mrb);
  EvalCall call{code.data(), code.size(), "(test)"};
  mrb_bool error = FALSE;
  mrb_value v = mrb_protect_error(mrb, eval_body, &call, &error);
  std::string out;
  if (error) {
    // Cleared so the failure does not stay pending into the next call.
    mrb->exc = nullptr;
    out = ruby_exception_text(mrb, v);
  } else {
    out.assign(RSTRING_PTR(v), RSTRING_LEN(v));
  }
  mrb_gc_arena_restore(mrb, ai);
  return out;
}

std::string RubyHarness::load_quill(const std::string& relative) {
  std::string path = std::string(QBK_SOURCE_DIR) + "/quill/" + relative;
  std::ifstream in(path, std::ios::binary);
  if (!in) return "missing " + path;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string code = ss.str();
  int ai = mrb_gc_arena_save(mrb);
  EvalCall call{code.data(), code.size(), path.c_str()};
  mrb_bool error = FALSE;
  mrb_value v = mrb_protect_error(mrb, eval_body, &call, &error);
  // Unlike eval, success returns "" and the value is discarded.
  std::string out;
  if (error) {
    mrb->exc = nullptr;
    out = ruby_exception_text(mrb, v);
  }
  mrb_gc_arena_restore(mrb, ai);
  return out;
}

std::string RubyHarness::load_framework_image() {
  mrb_bool error = FALSE;
  mrb_value v = mrb_protect_error(mrb, image_body, nullptr, &error);
  if (!error) return "";
  mrb->exc = nullptr;
  return ruby_exception_text(mrb, v);
}

std::string RubyHarness::run(const std::function<void(mrb_state*)>& fn) {
  mrb_bool error = FALSE;
  // mrb_protect_error takes a void pointer, so the const is cast away; fn_body casts it back to
  // const.
  mrb_value v = mrb_protect_error(mrb, fn_body, const_cast<std::function<void(mrb_state*)>*>(&fn), &error);
  if (!error) return "";
  mrb->exc = nullptr;
  return ruby_exception_text(mrb, v);
}
