// Fuzzes the literal evaluation that save-state loading reads files with: any
// text either comes back as a value or is refused, and none of it runs code.
// The methods a payload would reach for are trip wires that abort, and the
// directory it runs in must hold the same entries after every input.
//
// Whatever the direct reader takes must also parse, pass the tree check and
// build into an equal value from the tree. An input whose first byte is '@'
// is a large flat literal: the rest, as one element, repeated into an Array of
// up to 80,000 elements (more strings and symbols than a compiled literal can
// hold), which must read back with every element.
#include <mruby.h>
#include <mruby/array.h>
#include <mruby/class.h>
#include <mruby/compile.h>
#include <mruby/error.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "engine/devtools/devtools_codegen.h"

namespace {

constexpr mrb_sym kMaxSymbols = 20000;

mrb_value trip_wire(mrb_state*, mrb_value) {
  std::fprintf(stderr, "a literal ran a method\n");
  std::abort();
}

// The number of entries in a directory; -1 when it cannot be read.
long entries_in(const char* path) {
  DIR* d = opendir(path);
  if (!d) return -1;
  long count = 0;
  while (readdir(d)) ++count;
  closedir(d);
  return count;
}

// Each input is evaluated inside an empty directory of the run's own, so that
// only a literal can change what it holds (the directory the fuzzer was
// started from is shared with builds and other runs, and its corpus paths are
// relative to it); removed at exit when it is still empty.
char work_dir[] = "/tmp/qbk_codegen_fuzz_XXXXXX";
void remove_work_dir() { rmdir(work_dir); }

long make_work_dir() {
  if (!mkdtemp(work_dir)) {
    std::perror("codegen_fuzz: no directory of its own");
    std::abort();
  }
  std::atexit(remove_work_dir);
  return entries_in(work_dir);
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

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

struct Direct {
  const char* text;
  size_t length;
  bool read;
};

mrb_value direct_body(mrb_state* mrb, void* user) {
  auto* d = static_cast<Direct*>(user);
  mrb_value v;
  d->read = devtools_read_literal(mrb, d->text, d->length, &v);
  return v;
}

mrb_value build_body(mrb_state* mrb, void* user) {
  return devtools_build_literal(mrb, static_cast<const mrb_ast_node*>(user));
}

mrb_value eql_body(mrb_state* mrb, void* user) {
  auto* pair = static_cast<mrb_value*>(user);
  return mrb_bool_value(mrb_eql(mrb, pair[0], pair[1]));
}

// The direct reader's value for `text` must be the tree's; where it raises
// RangeError for an integer that does not fit, so must the tree.
void compare_with_tree(mrb_state* mrb, const char* text, size_t size) {
  Direct d{text, size, false};
  mrb_bool raised = FALSE;
  mrb_value direct = mrb_protect_error(mrb, direct_body, &d, &raised);
  const bool overflowed = raised && mrb_obj_is_kind_of(mrb, direct, E_RANGE_ERROR);
  if (!overflowed && (raised || !d.read)) return;
  mrbc_context* cxt = mrbc_context_new(mrb);
  cxt->capture_errors = TRUE;
  mrb_parser_state* p = mrb_parse_nstring(mrb, text, size, cxt);
  if (!p || p->nerr > 0) fail("the direct reader took text that does not parse");
  if (devtools_check_hash_ast(p->tree) != DEVTOOLS_AST_OK) fail("the direct reader took text the check refuses");
  mrb_value tree = mrb_protect_error(mrb, build_body, p->tree, &raised);
  mrb_parser_free(p);
  mrbc_context_free(mrb, cxt);
  if (overflowed) {
    if (!raised || !mrb_obj_is_kind_of(mrb, tree, E_RANGE_ERROR)) fail("the direct reader overflowed where the tree did not");
    return;
  }
  if (raised) fail("the tree raised where the direct reader read a value");
  mrb_value pair[2] = {direct, tree};
  mrb_value same = mrb_protect_error(mrb, eql_body, pair, &raised);
  if (raised || !mrb_test(same)) fail("the direct reader and the tree disagree");
}

// '[' + element * n joined by ',' + ']' read directly, where the element
// alone is read directly.
void check_flat(mrb_state* mrb, const char* element, size_t size) {
  Direct d{element, size, false};
  mrb_bool raised = FALSE;
  mrb_protect_error(mrb, direct_body, &d, &raised);
  if (raised || !d.read || size == 0) return;
  const size_t count = 80000 / (size + 1) < 1000 ? 1000 : 80000 / (size + 1) > 80000 ? 80000 : 80000 / (size + 1);
  const size_t length = 2 + count * (size + 1);
  char* text = static_cast<char*>(std::malloc(length));
  size_t at = 0;
  text[at++] = '[';
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(text + at, element, size);
    at += size;
    text[at++] = i + 1 < count ? ',' : ' ';
  }
  text[at++] = ']';
  Direct all{text, at, false};
  mrb_value v = mrb_protect_error(mrb, direct_body, &all, &raised);
  std::free(text);
  if (raised) return;  // the element may end in a way a neighbour changes
  if (all.read && (!mrb_array_p(v) || RARRAY_LEN(v) != static_cast<mrb_int>(count))) {
    fail("a large flat literal lost elements");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static mrb_state* mrb = open_interpreter();
  static const long entries = make_work_dir();
  static const int start_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Symbols are never freed, and the interpreter's symbol lookup slows down
  // as its table grows: a run of millions of inputs would end up measuring
  // that. A fresh interpreter once the table is large keeps inputs fast.
  if (mrb->symidx > kMaxSymbols) {
    mrb_close(mrb);
    mrb = open_interpreter();
  }
  const char* text = reinterpret_cast<const char*>(data);
  if (start_dir < 0 || chdir(work_dir) != 0) std::abort();
  const int ai = mrb_gc_arena_save(mrb);
  if (size > 0 && text[0] == '@') {
    check_flat(mrb, text + 1, size - 1);
  } else {
    // Past a few kilobytes only what the direct reader takes is evaluated:
    // the parser's list building is quadratic.
    Direct d{text, size, false};
    mrb_bool raised = FALSE;
    if (size > 4096) mrb_protect_error(mrb, direct_body, &d, &raised);
    if (size <= 4096 || d.read) {
      mrb_value value;
      char message[DEVTOOLS_CODEGEN_MESSAGE_CAP];
      devtools_eval_literal(mrb, text, size, &value, message, sizeof message);
      mrb->exc = nullptr;
      if (size <= 4096) compare_with_tree(mrb, text, size);
    }
  }
  mrb->exc = nullptr;
  mrb_gc_arena_restore(mrb, ai);
  if (fchdir(start_dir) != 0) std::abort();
  if (entries_in(work_dir) != entries) {
    std::fprintf(stderr, "a literal created a file\n");
    std::abort();
  }
  return 0;
}
