// Fuzzes the literal evaluation that save-state loading reads files with: any
// text either comes back as a value or is refused, and none of it runs code.
// The methods a payload would reach for are trip wires that abort, and the
// working directory must hold the same entries after every input.
#include <mruby.h>
#include <mruby/compile.h>

#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "engine/devtools/devtools_codegen.h"

namespace {

mrb_value trip_wire(mrb_state*, mrb_value) {
  std::fprintf(stderr, "a literal ran a method\n");
  std::abort();
}

// The number of entries in the working directory; -1 when it cannot be read.
long entries_here() {
  DIR* d = opendir(".");
  if (!d) return -1;
  long count = 0;
  while (readdir(d)) ++count;
  closedir(d);
  return count;
}

mrb_state* open_interpreter() {
  mrb_state* mrb = mrb_open();
  const char* kernel_methods[] = {"system", "`", "exec", "spawn", "eval", "require", "load", "open",
                                  "puts", "print", "p", "instance_eval", "send", "__send__", "method_missing"};
  for (const char* name : kernel_methods) mrb_define_method(mrb, mrb->kernel_module, name, trip_wire, MRB_ARGS_ANY());
  for (const char* cls : {"File", "IO"}) {
    if (!mrb_class_defined(mrb, cls)) continue;
    RClass* c = mrb_class_get(mrb, cls);
    for (const char* name : {"open", "new", "write", "read", "popen", "sysopen", "binwrite"}) {
      mrb_define_class_method(mrb, c, name, trip_wire, MRB_ARGS_ANY());
    }
  }
  return mrb;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static mrb_state* mrb = open_interpreter();
  static const long entries = entries_here();
  const int ai = mrb_gc_arena_save(mrb);
  mrb_value value;
  char message[DEVTOOLS_CODEGEN_MESSAGE_CAP];
  devtools_eval_literal(mrb, reinterpret_cast<const char*>(data), size, &value, message, sizeof message);
  mrb->exc = nullptr;
  mrb_gc_arena_restore(mrb, ai);
  if (entries_here() != entries) {
    std::fprintf(stderr, "a literal created a file\n");
    std::abort();
  }
  return 0;
}
