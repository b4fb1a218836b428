/*
 * Lets framework Ruby run in a bare mruby interpreter. quill_install_stand_ins runs the framework
 * image, then evaluates Ruby classes that keep their effects in globals such as $files, $log and
 * $written, and defines a C loader on QBKRuntime that runs queued $files entries; tests read the
 * globals back.
 */
#include "tests/support/quill_stand_ins.h"

#include <mruby/array.h>
#include <mruby/compile.h>
#include <mruby/error.h>
#include <mruby/hash.h>
#include <mruby/string.h>
#include <mruby/variable.h>

namespace {

const char* kStandIns = R"RUBY(
$log = []
$files = {}
$mtimes = {}
$written = {}
$cvar_values = {}
$responses = []
$audio_syncs = 0
module FFI
  class File
    def read(path); $files[path]; end
    def mtime(path); $files.key?(path) ? ($mtimes[path] || 1) : -1; end
    def write_root(name, data); $written[name] = data; true; end
    def write(name, data); $written[name] = data; true; end
  end
  class Misc
    def log(channel, level, message); $log << [channel, level, message]; nil; end
    def cvar_get(name); $cvar_values[name]; end
    def cvar_set(name, value); $cvar_values[name] = value; true; end
    def http_respond(handle, status, body, lines); $responses << [handle, status, body, lines]; nil; end
    def httpserver_init(port, remote); $server = [port, remote]; nil; end
  end
  class Draw
    def set_window_scale(scale); $window_scale = scale; nil; end
  end
end
class MRB
  def parse(source)
    $framework_parses = ($framework_parses || 0) + 1
    source.include?("SYNTAX_ERROR") ? "line 2:7: syntax error, unexpected end of file\n" : "Syntax OK"
  end
end
class QBK::Runtime
  def update_simulation_audio_state
    $audio_syncs += 1
    $audio_gains = args.audio.values.map { |e| e[:gain] } if args.audio.is_a?(Hash)
    nil
  end
end
def log_texts; $log.map { |entry| entry[2] }; end
def log_has?(text); log_texts.any? { |line| line.include?(text) }; end
)RUBY";

struct LoadCall {
  mrb_value source;
  mrbc_context* cxt;
};

// A raise inside the script unwinds straight out of this body, so the
// compile context is owned by the caller.
mrb_value load_body(mrb_state* mrb, void* ud) {
  auto* call = static_cast<LoadCall*>(ud);
  mrb_load_nstring_cxt(mrb, RSTRING_PTR(call->source), RSTRING_LEN(call->source), call->cxt);
  // mrb_load_nstring_cxt leaves a script's exception in mrb->exc instead of raising it, so it is
  // cleared and re-raised for mrb_protect_error to catch.
  if (mrb->exc) {
    mrb_value exc = mrb_obj_value(mrb->exc);
    mrb->exc = nullptr;
    mrb_exc_raise(mrb, exc);
  }
  return mrb_nil_value();
}

// Runs every queued path found in $files; a script that raises does not stop
// the others; reload_complete follows a non-empty list; then the first
// exception is raised in the caller.
mrb_value stand_in_reload(mrb_state* mrb, mrb_value self) {
  mrb_value list = mrb_funcall(mrb, self, "get_ruby_reload_list", 0);
  // Counted before the loop empties the list by shifting, since calling reload_complete depends on
  // whether anything was queued.
  mrb_int n = RARRAY_LEN(list);
  mrb_value files = mrb_gv_get(mrb, mrb_intern_lit(mrb, "$files"));
  mrb_value pending = mrb_nil_value();
  while (RARRAY_LEN(list) > 0) {
    mrb_value path = mrb_obj_as_string(mrb, mrb_ary_shift(mrb, list));
    mrb_value source = mrb_hash_get(mrb, files, path);
    // Paths with no string in $files are skipped silently.
    if (!mrb_string_p(source)) continue;
    // A matching source raises before any later path runs, so the rest stay in the list and
    // reload_complete is not called.
    if (mrb_test(mrb_funcall(mrb, source, "include?", 1, mrb_str_new_lit(mrb, "SYNTAX_ERROR")))) {
      // As the engine's loader: a parse failure raises at once, naming the file.
      mrb_value exc = mrb_exc_new_str(mrb, E_RUNTIME_ERROR,
                                      mrb_str_new_lit(mrb, "line 2:7: syntax error, unexpected end of file\n"));
      mrb_iv_set(mrb, exc, mrb_intern_lit(mrb, "@path"), path);
      mrb_exc_raise(mrb, exc);
    }
    LoadCall call{source, mrbc_context_new(mrb)};
    mrbc_filename(mrb, call.cxt, mrb_string_value_cstr(mrb, &path));
    mrb_bool error = FALSE;
    mrb_value result = mrb_protect_error(mrb, load_body, &call, &error);
    // Freed whether or not the script raised, since load_body unwinds without freeing it.
    mrbc_context_free(mrb, call.cxt);
    if (error) {
      mrb->exc = nullptr;
      // Only the first failure is kept; later scripts still run and their exceptions are dropped.
      if (mrb_nil_p(pending)) pending = result;
    }
  }
  if (n > 0) mrb_funcall(mrb, self, "reload_complete", 0);
  if (!mrb_nil_p(pending)) mrb_exc_raise(mrb, pending);
  return mrb_nil_value();
}

}  // namespace

std::string quill_install_stand_ins(RubyHarness& rb) {
  std::string error = rb.load_framework_image();
  if (!error.empty()) return error;
  std::string result = rb.eval(kStandIns);
  // A def evaluates to its name's symbol, so a successful run of kStandIns inspects as :log_has?;
  // any other text is an exception message.
  if (result != "nil" && result != ":log_has?") return result;
  return rb.run([](mrb_state* mrb) {
    RClass* runtime = mrb_class_get(mrb, "QBKRuntime");
    mrb_define_method(mrb, runtime, "reload_requested_ruby_files_synchronously", stand_in_reload,
                      MRB_ARGS_NONE());
  });
}

std::string quill_new_runtime(const std::string& argv) {
  // argv is spliced into a single-quoted Ruby literal, so the default gives the binary path
  // followed by mygame.
  return "QBKRuntime.new('Linux', false, 0, 1280, 720, '" + argv +
         "', '/opt/qb/quillbrook', -43.0, :landscape, false, false)";
}
