// The script loader: QBKRuntime#reload_requested_ruby_files_synchronously.
// The framework queues paths in its reload list (app/main.rb at start, every
// required file, every file hot reload finds changed); this native loads each,
// compiling Ruby source or running precompiled bytecode (".rbc"), and tells
// the framework when the run is complete.
#include <mruby.h>
#include <mruby/array.h>
#include <mruby/compile.h>
#include <mruby/dump.h>
#include <mruby/irep.h>
#include <mruby/proc.h>
#include <mruby/string.h>
#include <mruby/variable.h>

#include <SDL.h>
#include <strings.h>

#include <cstring>

#include "engine/app/rt_host.h"
#include "engine/core/rt_call.h"
#include "engine/core/rt_symbols.h"
#include "engine/core/vfs.h"
#include "engine/devtools/devtools_eval.h"

namespace {

bool is_bytecode_path(const char* path) {
  const char* dot = std::strrchr(path, '.');
  return dot && strcasecmp(dot, ".rbc") == 0;
}

struct SourceRun {
  mrb_parser_state* parser;
  mrbc_context* cxt;
};

// Generates and runs a parsed file at top level in Object (frees the parser).
mrb_value run_source_body(mrb_state* mrb, void* user) {
  auto* run = static_cast<SourceRun*>(user);
  mrb_parser_state* p = run->parser;
  run->parser = nullptr;
  run->cxt->target_class = mrb->object_class;
  return mrb_load_exec(mrb, p, run->cxt);
}

struct BytecodeRun {
  const char* bytes;
  size_t length;
  bool unreadable;
};

mrb_value run_bytecode_body(mrb_state* mrb, void* user) {
  auto* run = static_cast<BytecodeRun*>(user);
  mrb_irep* irep = mrb_read_irep_buf(mrb, run->bytes, run->length);
  if (!irep) {
    run->unreadable = true;
    return mrb_nil_value();
  }
  RProc* proc = mrb_proc_new(mrb, irep);
  proc->c = nullptr;
  mrb_irep_decref(mrb, irep);
  MRB_PROC_SET_TARGET_CLASS(proc, mrb->object_class);
  return mrb_top_run(mrb, proc, mrb_top_self(mrb), 0);
}

}  // namespace

mrb_value rt_reload_requested_ruby_files_synchronously(mrb_state* mrb, mrb_value self) {
  mrb_get_args(mrb, "");
  mrb_value list = mrb_funcall_id(mrb, self, rt_symbols.get_ruby_reload_list, 0);
  if (!mrb_array_p(list)) return mrb_nil_value();
  mrb_int queued = RARRAY_LEN(list);

  // Exceptions raised by the files' own code: the first is raised in the
  // caller once every path has loaded and the run is complete.
  mrb_value raised = mrb_ary_new(mrb);
  int ai = mrb_gc_arena_save(mrb);

  while (RARRAY_LEN(list) > 0) {
    mrb_gc_arena_restore(mrb, ai);
    mrb_value path_value = mrb_obj_as_string(mrb, mrb_ary_shift(mrb, list));
    const char* path = mrb_string_cstr(mrb, path_value);

    size_t length = 0;
    char* bytes = vfs_read_file(path, &length);
    if (!bytes) continue;  // an unreadable file is skipped

    mrb_value exc = mrb_nil_value();
    if (is_bytecode_path(path)) {
      BytecodeRun run{bytes, length, false};
      rt_protect_capture(mrb, run_bytecode_body, &run, &exc);
      vfs_free(bytes);
      if (run.unreadable) {
        // The interpreter may have left the reason pending; raise it.
        if (mrb->exc) {
          mrb_value pending = mrb_obj_value(mrb->exc);
          mrb->exc = nullptr;
          mrb_exc_raise(mrb, pending);
        }
        continue;
      }
    } else {
      mrbc_context* cxt = mrbc_context_new(mrb);
      mrbc_filename(mrb, cxt, path);
      cxt->capture_errors = TRUE;
      mrb_parser_state* p = mrb_parse_nstring(mrb, bytes, length, cxt);
      if (!p || p->nerr > 0) {
        char errors[DEVTOOLS_PARSE_ERRORS_CAP];
        errors[0] = '\0';
        if (p) devtools_format_parse_errors(p, errors, sizeof errors);
        if (p) mrb_parser_free(p);
        mrbc_context_free(mrb, cxt);
        vfs_free(bytes);
        SDL_Log("* Failed to load/reload %s\n%s", path, errors);
        // A RuntimeError, so a game's plain rescue around require catches it;
        // the framework tells its own file's parse failure by @path.
        mrb_value exc = mrb_exc_new_str(mrb, E_RUNTIME_ERROR, mrb_str_new_cstr(mrb, errors));
        mrb_iv_set(mrb, exc, mrb_intern_lit(mrb, "@path"), path_value);
        mrb_exc_raise(mrb, exc);
      }
      SourceRun run{p, cxt};
      rt_protect_capture(mrb, run_source_body, &run, &exc);
      if (run.parser) mrb_parser_free(run.parser);
      mrbc_context_free(mrb, cxt);
      vfs_free(bytes);
    }
    if (!mrb_nil_p(exc)) mrb_ary_push(mrb, raised, exc);
  }
  mrb_gc_arena_restore(mrb, ai);

  if (queued > 0) mrb_funcall_id(mrb, self, rt_symbols.reload_complete, 0);
  if (RARRAY_LEN(raised) > 0) mrb_exc_raise(mrb, mrb_ary_entry(raised, 0));
  return mrb_nil_value();
}
