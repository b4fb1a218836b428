/*
 * Evaluates a snippet in the host's interpreter through rt_protect and returns its inspect string.
 * The GC arena is restored afterwards, so repeated calls do not keep growing it.
 */
#include <mruby.h>
#include <mruby/compile.h>
#include <mruby/string.h>

#include "engine/core/rt_bridge.h"
#include "engine/core/rt_call.h"
#include "tests/support/host_eval.h"

namespace {

mrb_value eval_body(mrb_state* mrb, void* code) {
  return mrb_inspect(mrb, mrb_load_string(mrb, static_cast<const char*>(code)));
}

}  // namespace

std::string host_eval(const char* code) {
  mrb_state* mrb = rt_bridge.interpreter;
  int ai = mrb_gc_arena_save(mrb);
  bool ok = false;
  mrb_value v = rt_protect(mrb, "a test snippet", eval_body, const_cast<char*>(code), &ok);
  // A non-string result is also reported as "<raised>".
  std::string out = ok && mrb_string_p(v) ? std::string(RSTRING_PTR(v), RSTRING_LEN(v)) : "<raised>";
  mrb_gc_arena_restore(mrb, ai);
  return out;
}
