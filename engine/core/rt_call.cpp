/*
 * Runs native calls into Ruby under mrb_protect_error, so a raise comes back as a value instead of
 * unwinding into C. rt_call packs the receiver, method and arguments for call_body. Both rt_call
 * and rt_protect go through rt_protect_capture, which first clears a stale pending exception, then
 * runs the body inside guarded_body and hands any exception back separately. Logging turns the
 * exception into text with two further protected bodies, one for "Class: message" and one for the
 * backtrace. Each is copied into a fixed stack buffer, so a raise while formatting is contained.
 */
#include <mruby.h>
#include <mruby/array.h>
#include <mruby/error.h>
#include <mruby/string.h>

#include <cstdio>
#include <cstring>

#include "engine/core/log.h"
#include "engine/core/rt_call.h"

namespace {

struct CallArgs {
  mrb_value recv;
  mrb_sym mid;
  mrb_int argc;
  const mrb_value* argv;
};

mrb_value call_body(mrb_state* mrb, void* user) {
  auto* c = static_cast<CallArgs*>(user);
  return mrb_funcall_argv(mrb, c->recv, c->mid, c->argc, c->argv);
}

// A body that returned with an exception pending counts as having raised.
struct Guarded {
  mrb_protect_error_func* body;
  void* user;
};

mrb_value guarded_body(mrb_state* mrb, void* user) {
  auto* g = static_cast<Guarded*>(user);
  mrb_value v = g->body(mrb, g->user);
  // The pending exception is cleared before the re-raise, so it is raised once and is not left
  // pending as well.
  if (mrb->exc) {
    mrb_value exc = mrb_obj_value(mrb->exc);
    mrb->exc = nullptr;
    mrb_exc_raise(mrb, exc);
  }
  return v;
}

mrb_value message_body(mrb_state* mrb, void* user) {
  mrb_value exc = *static_cast<mrb_value*>(user);
  mrb_value text = mrb_str_new_cstr(mrb, mrb_obj_classname(mrb, exc));
  mrb_str_cat_lit(mrb, text, ": ");
  // mrb_obj_as_string turns a message that is not a String into text.
  mrb_str_concat(mrb, text, mrb_obj_as_string(mrb, mrb_funcall(mrb, exc, "message", 0)));
  return text;
}

mrb_value backtrace_body(mrb_state* mrb, void* user) {
  mrb_value exc = *static_cast<mrb_value*>(user);
  mrb_value bt = mrb_funcall(mrb, exc, "backtrace", 0);
  mrb_value text = mrb_str_new_lit(mrb, "");
  // A backtrace that is not an Array yields empty text instead of an error.
  if (!mrb_array_p(bt)) return text;
  for (mrb_int i = 0; i < RARRAY_LEN(bt); ++i) {
    // Each frame goes on its own line, indented four spaces under the message.
    mrb_str_cat_lit(mrb, text, "\n    ");
    mrb_str_concat(mrb, text, mrb_obj_as_string(mrb, mrb_ary_entry(bt, i)));
  }
  return text;
}

// Runs a text-building body; the text is copied into out. Never raises.
void text_of(mrb_state* mrb, mrb_protect_error_func* body, mrb_value exc, char* out, size_t cap) {
  if (cap == 0) return;
  out[0] = '\0';
  mrb_bool error = FALSE;
  int ai = mrb_gc_arena_save(mrb);
  mrb_value s = mrb_protect_error(mrb, body, &exc, &error);
  // If building the text raises, the pending exception is cleared and only the original
  // exception's class name is written.
  if (error) {
    mrb->exc = nullptr;
    std::snprintf(out, cap, "%s", mrb_obj_classname(mrb, exc));
  } else if (mrb_string_p(s)) {
    size_t n = static_cast<size_t>(RSTRING_LEN(s));
    // The text is cut to cap - 1 bytes. Example: a 3000-byte message in the 2048-byte buffer keeps
    // 2047 bytes plus the terminator.
    if (n >= cap) n = cap - 1;
    std::memcpy(out, RSTRING_PTR(s), n);
    out[n] = '\0';
  }
  mrb_gc_arena_restore(mrb, ai);
}

}  // namespace

void rt_exception_text(mrb_state* mrb, mrb_value exc, char* out, size_t cap) {
  text_of(mrb, message_body, exc, out, cap);
}

void rt_log_exception(mrb_state* mrb, const char* what, mrb_value exc) {
  char message[2048];
  char backtrace[4096];
  text_of(mrb, message_body, exc, message, sizeof message);
  text_of(mrb, backtrace_body, exc, backtrace, sizeof backtrace);
  log_errorf("Engine", "Ruby exception in %s: %s%s", what, message, backtrace);
}

mrb_value rt_protect_capture(mrb_state* mrb, mrb_protect_error_func* body, void* user, mrb_value* exc) {
  *exc = mrb_nil_value();
  if (mrb->exc) {
    // Nothing should be pending here; never let a stale exception answer for this call.
    rt_log_exception(mrb, "an earlier call", mrb_obj_value(mrb->exc));
    mrb->exc = nullptr;
  }
  Guarded g{body, user};
  mrb_bool error = FALSE;
  // guarded_body turns a pending exception into a raise, so both ways of failing land in error.
  mrb_value v = mrb_protect_error(mrb, guarded_body, &g, &error);
  if (!error) return v;
  // Cleared so no exception stays pending for later calls. The exception object itself is returned
  // through *exc.
  mrb->exc = nullptr;
  *exc = v;
  return mrb_nil_value();
}

mrb_value rt_protect(mrb_state* mrb, const char* what, mrb_protect_error_func* body, void* user, bool* ok) {
  mrb_value exc;
  mrb_value v = rt_protect_capture(mrb, body, user, &exc);
  bool good = mrb_nil_p(exc);
  if (!good) rt_log_exception(mrb, what, exc);
  if (ok) *ok = good;
  return v;
}

mrb_value rt_call(mrb_state* mrb, mrb_value recv, mrb_sym mid, mrb_int argc, const mrb_value* argv, bool* ok) {
  CallArgs c{recv, mid, argc, argv};
  mrb_value exc;
  mrb_value v = rt_protect_capture(mrb, call_body, &c, &exc);
  bool good = mrb_nil_p(exc);
  if (!good) {
    char what[160];
    mrb_int len = 0;
    const char* name = mrb_sym_name_len(mrb, mid, &len);
    // The log label is "#" followed by the method name, for example "#exit_status".
    std::snprintf(what, sizeof what, "#%.*s", static_cast<int>(len), name ? name : "?");
    rt_log_exception(mrb, what, exc);
  }
  if (ok) *ok = good;
  return v;
}
