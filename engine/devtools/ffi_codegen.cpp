// Ruby bindings of the code-generation tools: FFI::Compiler#dump_codegen (the
// older name), QBK::Codegen.dump and QBK::Codegen.eval_hash.
#include <mruby.h>
#include <mruby/class.h>
#include <mruby/string.h>
#include <mruby/variable.h>

#include "engine/core/log.h"
#include "engine/devtools/devtools_codegen.h"

namespace {

// QBK::Codegen.dump(source) -> nil; the listing goes to standard output.
mrb_value codegen_dump(mrb_state* mrb, mrb_value self) {
  const char* source = nullptr;
  mrb_get_args(mrb, "z", &source);
  devtools_dump_codegen(mrb, source);
  return mrb_nil_value();
}

// FFI::Compiler#dump_codegen(source) -> nil, with a deprecation warning.
mrb_value compiler_dump_codegen(mrb_state* mrb, mrb_value self) {
  const char* source = nullptr;
  mrb_get_args(mrb, "z", &source);
  log_warnf("Engine", "* WARNING: ~FFI::Compiler#dump_codegen~ is deprecated. Use ~QBK::Codegen.dump~ instead.");
  devtools_dump_codegen(mrb, source);
  return mrb_nil_value();
}

// QBK::Codegen.eval_hash(source) -> the literal's value
mrb_value codegen_eval_hash(mrb_state* mrb, mrb_value self) {
  mrb_value source;
  mrb_get_args(mrb, "S", &source);
  const int ai = mrb_gc_arena_save(mrb);
  char message[DEVTOOLS_CODEGEN_MESSAGE_CAP];
  mrb_value value;
  // The Ruby string is taken with "S" rather than "z", so the evaluator gets an explicit length
  // and embedded NUL bytes reach it too.
  const bool ok = devtools_eval_literal(mrb, RSTRING_PTR(source), static_cast<size_t>(RSTRING_LEN(source)), &value,
                                        message, sizeof message);
  mrb_gc_arena_restore(mrb, ai);
  if (!ok) mrb_raise(mrb, E_RUNTIME_ERROR, message);
  // An exception that is still pending after a successful evaluation is cleared from the state,
  // then raised, so it reaches the Ruby caller.
  if (mrb->exc) {
    mrb_value exc = mrb_obj_value(mrb->exc);
    mrb->exc = nullptr;
    mrb_exc_raise(mrb, exc);
  }
  // Restoring the arena dropped the result's protection, so it is pushed back to keep it alive
  // until it is returned.
  mrb_gc_protect(mrb, value);
  return value;
}

// Raises if the top-level constant is missing or is not a module, so FFI and QBK must exist before
// registration.
RClass* module_named(mrb_state* mrb, const char* name) {
  mrb_value v = mrb_const_get(mrb, mrb_obj_value(mrb->object_class), mrb_intern_cstr(mrb, name));
  mrb_check_type(mrb, v, MRB_TT_MODULE);
  return mrb_class_ptr(v);
}

}  // namespace

void devtools_register_codegen(mrb_state* mrb) {
  const int ai = mrb_gc_arena_save(mrb);
  RClass* compiler = mrb_define_class_under(mrb, module_named(mrb, "FFI"), "Compiler", mrb->object_class);
  mrb_define_method(mrb, compiler, "dump_codegen", compiler_dump_codegen, MRB_ARGS_REQ(1));
  mrb_gc_arena_restore(mrb, ai);
  RClass* codegen = mrb_define_class_under(mrb, module_named(mrb, "QBK"), "Codegen", mrb->object_class);
  mrb_define_class_method(mrb, codegen, "dump", codegen_dump, MRB_ARGS_REQ(1));
  mrb_define_class_method(mrb, codegen, "eval_hash", codegen_eval_hash, MRB_ARGS_REQ(1));
  mrb_gc_arena_restore(mrb, ai);
}
