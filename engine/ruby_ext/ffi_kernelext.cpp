// Kernel natives the linked interpreter lacks or gets wrong: a sound
// `send`/`__send__` for every object, `sleep`, a `Module#remove_method`
// that forgets the method everywhere, the `__printstr__` that `print`,
// `puts` and `p` write through, and the writes of every IO on the process's
// standard output and standard error.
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

// The interpreter's own IO#write, #syswrite and #pwrite, kept under these
// names for every descriptor but 1 and 2.
constexpr const char* k_io_write = "__io_write__";
constexpr const char* k_io_syswrite = "__io_syswrite__";
constexpr const char* k_io_pwrite = "__io_pwrite__";

// 1 or 2 when `io` writes to the process's standard output or standard
// error (by its descriptor, whatever object it is), else 0.
int standard_descriptor(mrb_state* mrb, mrb_value io) {
  mrb_value fd = mrb_funcall(mrb, io, "fileno", 0);  // IOError for a closed stream
  if (!mrb_integer_p(fd)) return 0;
  const mrb_int n = mrb_integer(fd);
  return n == 1 || n == 2 ? static_cast<int>(n) : 0;
}

// Raises as the interpreter's own write would (IOError for a stream not
// opened for writing) without writing a byte.
void check_writable(mrb_state* mrb, mrb_value io) {
  mrb_value nothing = mrb_str_new(mrb, nullptr, 0);
  mrb_funcall(mrb, io, k_io_syswrite, 1, nothing);
}

// Writes each object's String (#to_s) to the console writer of descriptor
// fd; the number of bytes.
mrb_int write_standard(mrb_state* mrb, int fd, const mrb_value* argv, mrb_int argc) {
  mrb_int total = 0;
  for (mrb_int i = 0; i < argc; i++) {
    mrb_value text = mrb_obj_as_string(mrb, argv[i]);
    if (fd == 2)
      log_console_error_output(RSTRING_PTR(text), static_cast<size_t>(RSTRING_LEN(text)));
    else
      log_console_output(RSTRING_PTR(text), static_cast<size_t>(RSTRING_LEN(text)));
    total += RSTRING_LEN(text);
  }
  return total;
}

// IO#write(*objects) -> Integer, and IO#syswrite(object): the interpreter's
// IO writes straight to the descriptor and waits for a reader, so a pipe or
// terminal nobody reads stopped the tick there, and a write to descriptor 1
// or 2 overtook what the console's queue still held. Every IO whose
// descriptor is 1 or 2 ($stdout, STDOUT, $stderr, STDERR, IO.new(1, "w"))
// writes through the console writer instead, bytes and order unchanged; its
// puts, print, printf and << all write through #write. Other descriptors
// keep the interpreter's own methods.
mrb_value io_write(mrb_state* mrb, mrb_value self) {
  const mrb_value* argv;
  mrb_int argc;
  mrb_get_args(mrb, "*", &argv, &argc);  // a copy held by the arena: the calls below cannot move it
  const int fd = standard_descriptor(mrb, self);
  if (fd == 0) return mrb_funcall_argv(mrb, self, mrb_intern_cstr(mrb, k_io_write), argc, argv);
  check_writable(mrb, self);
  return mrb_int_value(mrb, write_standard(mrb, fd, argv, argc));
}

mrb_value io_syswrite(mrb_state* mrb, mrb_value self) {
  mrb_value object = mrb_get_arg1(mrb);
  const int fd = standard_descriptor(mrb, self);
  if (fd == 0) return mrb_funcall(mrb, self, k_io_syswrite, 1, object);
  check_writable(mrb, self);
  return mrb_int_value(mrb, write_standard(mrb, fd, &object, 1));
}

// IO#pwrite(string, offset): a positioned write cannot wait in the queue;
// on descriptor 1 or 2 it comes after what is queued there (a file's queue
// is written first; a pipe or a terminal refuses it anyway).
mrb_value io_pwrite(mrb_state* mrb, mrb_value self) {
  const mrb_value* argv;
  mrb_int argc;
  mrb_get_args(mrb, "*", &argv, &argc);
  const int fd = standard_descriptor(mrb, self);
  if (fd != 0) log_console_wait_written(fd);
  return mrb_funcall_argv(mrb, self, mrb_intern_cstr(mrb, k_io_pwrite), argc, argv);
}

// Gives every IO the writes above, keeping the interpreter's own under the
// names they call (once per interpreter).
void route_standard_descriptors(mrb_state* mrb) {
  if (!mrb_class_defined(mrb, "IO")) return;
  RClass* io = mrb_class_get(mrb, "IO");
  const struct {
    const char* name;
    const char* original;
    mrb_func_t native;
    mrb_aspec spec;
  } rows[] = {
      {"write", k_io_write, io_write, MRB_ARGS_ANY()},
      {"syswrite", k_io_syswrite, io_syswrite, MRB_ARGS_REQ(1)},
      {"pwrite", k_io_pwrite, io_pwrite, MRB_ARGS_ANY()},
  };
  for (const auto& row : rows) {
    RClass* c = io;
    if (MRB_METHOD_UNDEF_P(mrb_method_search_vm(mrb, &c, mrb_intern_cstr(mrb, row.name)))) continue;
    c = io;
    if (MRB_METHOD_UNDEF_P(mrb_method_search_vm(mrb, &c, mrb_intern_cstr(mrb, row.original))))
      mrb_define_alias(mrb, io, row.original, row.name);
    mrb_define_method(mrb, io, row.name, row.native, row.spec);
  }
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
  route_standard_descriptors(mrb);
  mrb_gc_arena_restore(mrb, ai);
}
