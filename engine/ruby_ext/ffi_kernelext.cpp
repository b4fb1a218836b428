// Kernel natives the linked interpreter lacks or gets wrong: a sound
// `send`/`__send__` for every object, `sleep`, a `Module#remove_method`
// that forgets the method everywhere, the `__printstr__` that `print`,
// `puts` and `p` write through, and the writes of STDOUT and STDERR.
//
// A note for whoever reads dynamic dispatch here: the interpreter's own
// `send`/`__send__`, given a name that no method answers, hands
// `method_missing` the right number of arguments but wrong values (nil, the
// receiver, or some unrelated live object): `h.send(:hp=, 10)` stored nil in
// a Hash, `args.state.send(:lives=, 3)` the same. Games use dynamic setters a
// lot, so both names are replaced on BasicObject by the native below: it
// looks the method up itself and, when none is found, calls method_missing
// with the name, the real arguments and the block. rbext_send is the same
// for natives that call a method by name (Fn.each_send).
#include <mruby.h>
#include <mruby/array.h>
#include <mruby/class.h>
#include <mruby/proc.h>
#include <mruby/string.h>
#include <mruby/variable.h>

#include <SDL.h>

#include <cmath>
#include <cstring>

#include "engine/core/log.h"
#include "engine/ruby_ext/ruby_ext.h"

mrb_value rbext_send(mrb_state* mrb, mrb_value recv, mrb_sym mid, mrb_int argc, const mrb_value* argv,
                     mrb_value blk) {
  RClass* c = mrb_class(mrb, recv);
  mrb_method_t m = mrb_method_search_vm(mrb, &c, mid);
  if (!MRB_METHOD_UNDEF_P(m)) return mrb_funcall_with_block(mrb, recv, mid, argc, argv, blk);
  // The name and the arguments in one Array (pinned in the arena): argv may
  // point into the VM stack, which the call can move.
  mrb_value args = mrb_ary_new_capa(mrb, argc + 1);
  mrb_ary_push(mrb, args, mrb_symbol_value(mid));
  for (mrb_int i = 0; i < argc; i++) mrb_ary_push(mrb, args, argv[i]);
  return mrb_funcall_with_block(mrb, recv, mrb_intern_lit(mrb, "method_missing"), RARRAY_LEN(args),
                                RARRAY_PTR(args), blk);
}

namespace {

// The interpreter's own send, kept for names a method answers: it calls the
// method from the running frame, where a call through mrb_funcall starts the
// virtual machine again (about 1.5 k instructions more per call, and
// Symbol#to_proc blocks such as `each(&:clear)` come through here).
mrb_func_t interpreter_send = nullptr;

// send(name, *args, &block)
mrb_value kernel_send(mrb_state* mrb, mrb_value self) {
  if (interpreter_send && mrb_get_argc(mrb) >= 1) {
    mrb_value first = mrb_get_argv(mrb)[0];
    if (mrb_symbol_p(first)) {
      RClass* c = mrb_class(mrb, self);
      if (!MRB_METHOD_UNDEF_P(mrb_method_search_vm(mrb, &c, mrb_symbol(first)))) return interpreter_send(mrb, self);
    }
  }
  mrb_value name;
  const mrb_value* argv;
  mrb_int argc;
  mrb_value blk = mrb_nil_value();
  mrb_get_args(mrb, "o*&", &name, &argv, &argc, &blk);
  mrb_sym mid = mrb_obj_to_sym(mrb, name);  // TypeError for anything but a Symbol or String
  return rbext_send(mrb, self, mid, argc, argv, blk);
}

// sleep(seconds = nil): blocks the calling thread; Integer seconds slept.
// Without an argument there is nothing to wake it here, so it returns at once.
mrb_value kernel_sleep(mrb_state* mrb, mrb_value) {
  mrb_value arg = mrb_nil_value();
  mrb_get_args(mrb, "|o", &arg);
  if (mrb_nil_p(arg)) return mrb_int_value(mrb, 0);
  double seconds;
  if (mrb_integer_p(arg)) {
    seconds = static_cast<double>(mrb_integer(arg));
  } else if (mrb_float_p(arg)) {
    seconds = mrb_float(arg);
  } else {
    mrb_raisef(mrb, E_TYPE_ERROR, "can't convert %C into time interval", mrb_obj_class(mrb, arg));
  }
  if (!(seconds >= 0)) mrb_raise(mrb, E_ARGUMENT_ERROR, "time interval must not be negative");
  uint32_t start = SDL_GetTicks();
  double ms = std::fmin(seconds * 1000.0, 4.0e9);
  SDL_Delay(static_cast<uint32_t>(ms));
  return mrb_int_value(mrb, static_cast<mrb_int>(std::lround((SDL_GetTicks() - start) / 1000.0)));
}

// Module#remove_method(*names) -> the module. The interpreter's own takes the
// method out of the method table but leaves the global method cache alone:
// a call site that looked the method up before keeps calling the removed
// body until some unrelated lookup or the collection of a class happens to
// evict that cache slot. Taking a test's or a game's singleton override away
// (`class << obj; remove_method :m; end`) then did nothing, or did something
// only now and then, depending on what else the step had looked up. Here the
// whole cache goes with every removal, as it does when a method is defined.
mrb_value module_remove_method(mrb_state* mrb, mrb_value mod) {
  const mrb_value* argv;
  mrb_int argc;
  // Without '!' the names come as a copy held by the arena, so the
  // method_removed calls below cannot move them.
  mrb_get_args(mrb, "*", &argv, &argc);
  mrb_check_frozen(mrb, mrb_obj_ptr(mod));
  for (mrb_int i = 0; i < argc; i++) {
    mrb_sym mid = mrb_obj_to_sym(mrb, argv[i]);  // TypeError for anything but a Symbol or String
    mrb_remove_method(mrb, mrb_class_ptr(mod), mid);  // NameError when the module has no such method
#ifndef MRB_NO_METHOD_CACHE
    std::memset(mrb->cache, 0, sizeof mrb->cache);
#endif
    mrb_funcall(mrb, mod, "method_removed", 1, mrb_symbol_value(mid));
  }
  return mod;
}

// __printstr__(text) -> text: what the interpreter's Kernel#print, #puts and
// #p (Ruby methods of its own) write each piece of text with. Its own version
// writes to standard output through the C library, which waits for a reader:
// on a pipe or terminal nobody reads the tick stopped there for good, and the
// quit with it. Here the bytes go to the console writer as they are, which
// never waits (log_console_output). Anything but a String is ignored.
mrb_value kernel_printstr(mrb_state* mrb, mrb_value) {
  mrb_value text = mrb_get_arg1(mrb);
  if (mrb_string_p(text)) log_console_output(RSTRING_PTR(text), static_cast<size_t>(RSTRING_LEN(text)));
  return text;
}

// write(*objects) -> Integer on STDOUT and STDERR (and so on $stdout and
// $stderr): the interpreter's IO writes straight to the descriptor and
// waits for a reader, so a pipe or terminal nobody reads stopped the tick
// there, and the quit with it. Its puts, print, printf and << all write
// through #write, so replacing #write (and #syswrite) on the two objects
// sends everything they print through the console writer, bytes and order
// unchanged. Each object becomes its String (#to_s) first.
template <void (*out)(const char*, size_t)>
mrb_value stream_write(mrb_state* mrb, mrb_value) {
  const mrb_value* argv;
  mrb_int argc;
  mrb_get_args(mrb, "*", &argv, &argc);  // a copy held by the arena: to_s cannot move it
  mrb_int total = 0;
  for (mrb_int i = 0; i < argc; i++) {
    mrb_value text = mrb_obj_as_string(mrb, argv[i]);
    out(RSTRING_PTR(text), static_cast<size_t>(RSTRING_LEN(text)));
    total += RSTRING_LEN(text);
  }
  return mrb_int_value(mrb, total);
}

// Gives the standard stream named `name` (STDOUT, STDERR) writes through `write`.
void route_standard_stream(mrb_state* mrb, const char* name, mrb_func_t write) {
  mrb_sym sym = mrb_intern_cstr(mrb, name);
  if (!mrb_const_defined(mrb, mrb_obj_value(mrb->object_class), sym)) return;
  mrb_value stream = mrb_const_get(mrb, mrb_obj_value(mrb->object_class), sym);
  if (mrb_immediate_p(stream)) return;
  mrb_define_singleton_method(mrb, mrb_obj_ptr(stream), "write", write, MRB_ARGS_ANY());
  mrb_define_singleton_method(mrb, mrb_obj_ptr(stream), "syswrite", write, MRB_ARGS_REQ(1));
}

}  // namespace

void kernelext_register(mrb_state* mrb) {
  int ai = mrb_gc_arena_save(mrb);
  RClass* basic = mrb_class_get(mrb, "BasicObject");
  RClass* kernel = mrb->kernel_module;
  mrb_method_t own = mrb_method_search_vm(mrb, &kernel, mrb_intern_lit(mrb, "send"));
  if (!MRB_METHOD_UNDEF_P(own) && MRB_METHOD_CFUNC_P(own) && MRB_METHOD_CFUNC(own) != kernel_send) {
    interpreter_send = MRB_METHOD_CFUNC(own);
  }
  mrb_define_method(mrb, basic, "__send__", kernel_send, MRB_ARGS_ANY());
  mrb_define_method(mrb, mrb->kernel_module, "send", kernel_send, MRB_ARGS_ANY());
  mrb_define_method(mrb, mrb->kernel_module, "sleep", kernel_sleep, MRB_ARGS_OPT(1));
  mrb_define_method(mrb, mrb->kernel_module, "__printstr__", kernel_printstr, MRB_ARGS_REQ(1));
  mrb_define_method(mrb, mrb->module_class, "remove_method", module_remove_method, MRB_ARGS_ANY());
  route_standard_stream(mrb, "STDOUT", stream_write<log_console_output>);
  route_standard_stream(mrb, "STDERR", stream_write<log_console_error_output>);
  mrb_gc_arena_restore(mrb, ai);
}
