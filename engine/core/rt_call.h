// The one way native code calls into Ruby from outside any Ruby frame (start-up,
// the tick, shutdown, listeners). A call that raises is caught: the exception's
// class, message and backtrace are logged on "Engine", the interpreter is left
// with no pending exception, and the caller gets nil and ok = false. Nothing a
// game raises can abort the process or leave a stale exception behind that
// would poison the calls after it.
#pragma once
#include <mruby.h>
#include <mruby/error.h>

// recv.mid(*argv) under protection.
mrb_value rt_call(mrb_state* mrb, mrb_value recv, mrb_sym mid, mrb_int argc, const mrb_value* argv,
                  bool* ok = nullptr);
inline mrb_value rt_call0(mrb_state* mrb, mrb_value recv, mrb_sym mid, bool* ok = nullptr) {
  return rt_call(mrb, recv, mid, 0, nullptr, ok);
}

// Runs `body(mrb, user)` under protection; `what` names it in the log line.
// A body may raise, or return with an exception pending: both count as raised.
mrb_value rt_protect(mrb_state* mrb, const char* what, mrb_protect_error_func* body, void* user,
                     bool* ok = nullptr);

// Like rt_protect, but an exception is not logged: it comes back in *exc (nil
// when none), cleared from the interpreter. For callers that re-raise it.
mrb_value rt_protect_capture(mrb_state* mrb, mrb_protect_error_func* body, void* user, mrb_value* exc);

// Writes "Ruby exception in <what>: Class: message" and the backtrace on
// "Engine" at error level. Never raises.
void rt_log_exception(mrb_state* mrb, const char* what, mrb_value exc);

// "Class: message" of an exception into `out` (never raises).
void rt_exception_text(mrb_state* mrb, mrb_value exc, char* out, size_t cap);
