/*
 * Syntax checks for the developer tools and the MRB class. devtools_syntax_check parses without
 * running and formats the recorded errors through devtools_format_parse_errors; MRB#parse returns
 * its result or DEVTOOLS_SYNTAX_OK. MRB#eval runs text at top level and raises again whatever the
 * text raised.
 */
#include <mruby.h>
#include <mruby/compile.h>
#include <mruby/string.h>

#include <cstdio>
#include <cstring>

#include "engine/devtools/devtools_eval.h"

size_t devtools_format_parse_errors(const mrb_parser_state* p, char* out, size_t cap) {
  if (cap == 0) return 0;
  size_t used = 0;
  out[0] = '\0';
  // Only the first ten recorded errors are formatted, each cut to 254 characters and then to the
  // room left, so out always ends with a NUL within cap.
  size_t recorded = p->nerr < 10 ? p->nerr : 10;
  for (size_t i = 0; i < recorded; ++i) {
    const mrb_parser_message& m = p->error_buffer[i];
    char line[255];
    int n = std::snprintf(line, sizeof line, "line %d:%d: %s\n", m.lineno, m.column,
                          m.message ? m.message : "");
    if (n < 0) continue;
    size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    size_t room = cap - 1 - used;
    if (len > room) len = room;
    std::memcpy(out + used, line, len);
    used += len;
    out[used] = '\0';
  }
  return used;
}

bool devtools_syntax_check(mrb_state* mrb, const char* source, size_t length, char* out, size_t cap,
                           size_t* out_length) {
  *out_length = 0;
  mrbc_context* cxt = mrbc_context_new(mrb);
  cxt->capture_errors = TRUE;
  // The parse is not run, and its errors are recorded instead of printed.
  cxt->no_exec = TRUE;
  mrb_parser_state* p = mrb_parse_nstring(mrb, source, length, cxt);
  bool ok = p && p->nerr == 0;
  if (p && !ok) *out_length = devtools_format_parse_errors(p, out, cap);
  if (p) mrb_parser_free(p);
  mrbc_context_free(mrb, cxt);
  // A parser that could not be created gives one fixed error line, cut to fit out.
  if (!p) {
    const char* msg = "line 0:0: the parser ran out of memory\n";
    *out_length = std::strlen(msg) < cap ? std::strlen(msg) : cap - 1;
    std::memcpy(out, msg, *out_length);
    out[*out_length] = '\0';
  }
  return ok;
}

// MRB#eval(source): runs the text at top level; its value is dropped.
static mrb_value mrb_class_eval(mrb_state* mrb, mrb_value self) {
  mrb_value src;
  mrb_get_args(mrb, "S", &src);
  // strnlen stops at the first NUL, so text after an embedded NUL is neither copied nor run.
  size_t len = strnlen(RSTRING_PTR(src), RSTRING_LEN(src));
  // Copy: the code may change or free the String while it runs.
  mrb_value copy = mrb_str_new(mrb, RSTRING_PTR(src), len);
  mrb_load_nstring(mrb, RSTRING_PTR(copy), len);
  // The load leaves an error pending. It is cleared and raised again so the Ruby caller receives
  // it as an ordinary exception.
  if (mrb->exc) {
    mrb_value exc = mrb_obj_value(mrb->exc);
    mrb->exc = nullptr;
    mrb_exc_raise(mrb, exc);
  }
  return mrb_nil_value();
}

// MRB#parse(source): "Syntax OK", or the parser's error lines.
static mrb_value mrb_class_parse(mrb_state* mrb, mrb_value self) {
  mrb_value src;
  mrb_get_args(mrb, "S", &src);
  size_t len = strnlen(RSTRING_PTR(src), RSTRING_LEN(src));
  char errors[DEVTOOLS_PARSE_ERRORS_CAP];
  size_t n = 0;
  if (devtools_syntax_check(mrb, RSTRING_PTR(src), len, errors, sizeof errors, &n)) {
    return mrb_str_new_cstr(mrb, DEVTOOLS_SYNTAX_OK);
  }
  return mrb_str_new(mrb, errors, n);
}

void devtools_define_mrb(mrb_state* mrb) {
  int ai = mrb_gc_arena_save(mrb);
  RClass* cls = mrb_define_class(mrb, "MRB", mrb->object_class);
  mrb_define_method(mrb, cls, "eval", mrb_class_eval, MRB_ARGS_REQ(1));
  mrb_define_method(mrb, cls, "parse", mrb_class_parse, MRB_ARGS_REQ(1));
  mrb_gc_arena_restore(mrb, ai);
}
